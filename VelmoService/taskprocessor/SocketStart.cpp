// CSocket: the one start path of every operation, its completion, and the
// writes that wait for the socket to take them.
#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include "Reactor.h"
#include "Socket.h"
#include "SocketBatch.h"
#include "SocketContext.h"

namespace TaskProcessor {
namespace detail {

void runCompletion(IoContext* context) noexcept {
    if (context->completion) {
        CSocketEvent event = context->Event();
        context->completion(event);
    }
}

void finish(IoContext* context) noexcept {
    std::shared_ptr<CSocket> owner = std::move(context->socket);
    context->Clear();
    if (owner)
        SocketAccess::Keep(*owner, context);
    else
        delete context;
}

void runPostedCompletion(void* context, bool execute) noexcept {
    auto* c = static_cast<IoContext*>(context);
    if (execute) runCompletion(c);
    finish(c);
}

namespace {

bool attemptSend(IoContext& c, int fd, const uint8_t* source) {
    // A stream may take only part; the send completes when all of it is
    // written.
    do {
        ssize_t n = ::send(fd, source + c.done, c.length - c.done, MSG_NOSIGNAL);
        if (n >= 0) {
            c.done += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        c.Fail(errno);
        return true;
    } while (c.done < c.length);
    c.bytes = c.total;
    return true;
}

}  // namespace

bool attempt(IoContext& c, int fd, const std::shared_ptr<CTaskProcessor>& processor, const uint8_t* source,
             uint8_t* buffer) {
    switch (c.kind) {
        case IoKind::Recv:
        case IoKind::RecvFrom:
            return attemptReceive(c, fd, buffer);
        case IoKind::Send:
            return attemptSend(c, fd, source);
        case IoKind::SendTo:
            return transferOnce(c, [&] {
                return ::sendto(fd, source, c.length, MSG_NOSIGNAL, &c.address.sa, c.addressLength);
            });
        case IoKind::Accept:
            return attemptAccept(c, fd, processor);
        case IoKind::Connect:
            return attemptConnect(c, fd);
    }
    return true;
}

}  // namespace detail

using detail::IoContext;
using detail::IoKind;
using detail::Request;

bool CSocket::PostCompletionLocked(IoContext* context) {
    // Posting under the socket's lock keeps the completions in the order the
    // operations finished. False only when no worker runs any more.
    return reactor->Post(detail::WorkItem{&detail::runPostedCompletion, context});
}

int CSocket::Start(const Request& request, SocketCompletion&& completion, bool refuse) {
    const bool onWorker = reactor->OnWorker();
    const bool readSide = detail::isReadSide(request.kind);
    std::unique_lock lock(mutex);
    IoContext* c = TakeContextLocked(request, std::move(completion));
    detail::IoQueue& queue = readSide ? readQueue : writeQueue;
    bool& ready = readSide ? readable : writable;
    bool finished = false;
    const bool batched = batch && request.kind == IoKind::SendTo && onWorker &&
                         request.length <= detail::DatagramBatch::kSendAreaBytes;
    // Any other send goes behind what the current burst collected.
    if (!readSide && !batched && batch && !detail::empty(batch->pending) && !cancelled && sock >= 0)
        FlushSendsLocked();
    if (cancelled || sock < 0) {
        c->Fail(ESHUTDOWN);
        finished = true;
    } else if (readSide) {
        // Receives are read by a pass on the worker, into its buffer, right
        // before their completion. An accept needs no buffer and is tried now.
        if (request.kind == IoKind::Accept && detail::empty(queue) && ready) {
            finished = detail::attempt(*c, sock, processor, nullptr, nullptr);
            if (!finished) ready = false;
        }
    } else if (batched && detail::empty(queue)) {
        // A burst's datagrams leave together once the worker's current item
        // is done.
        QueueBatchedSendLocked(c, request.data);
        return 0;
    } else if (detail::empty(queue) && ready) {
        // The kernel takes the bytes from the caller's buffer, if it can.
        finished = detail::attempt(*c, sock, processor, request.data, nullptr);
        if (!finished) ready = false;
    }
    if (!finished) {
        if (readSide) {
            detail::push(queue, c);
            ScheduleReadPassLocked();
            return 0;
        }
        // Copy only what has to wait.
        const uint8_t* rest = request.data + c->done;
        c->length -= c->done;
        c->done = 0;
        QueueWriteLocked(c, rest);
        return 0;
    }
    if (c->failed && refuse) {
        int error = c->error;
        DiscardLocked(c);
        return error;
    }
    if ((!c->failed || !onWorker) && PostCompletionLocked(c)) return 0;
    // A failure on the worker completes inline; so does one that no worker
    // would ever run.
    lock.unlock();
    detail::runCompletion(c);
    detail::finish(c);
    return 0;
}

void CSocket::DrainWritesLocked() {
    while (!detail::empty(writeQueue) && writable) {
        IoContext* c = writeQueue.head;
        if (!detail::attempt(*c, sock, processor, c->own.data(), nullptr)) {
            writable = false;
            break;
        }
        detail::pop(writeQueue);
        TookWaitingLocked(c);
        if (c->kind == IoKind::Connect) connecting = false;
        if (!PostCompletionLocked(c)) DiscardLocked(c);
    }
    if (detail::empty(writeQueue)) SetWantWriteLocked(false);
}

void CSocket::OnEvents(uint32_t events) {
    std::lock_guard lock(mutex);
    if (sock < 0) return;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable = true;
    DrainWritesLocked();
    // After the writes, so that receives that waited for a connect complete
    // behind its completion.
    ScheduleReadPassLocked();
}

void CSocket::Send(const void* data, size_t length, SocketCompletion completion) {
    Start(Request{IoKind::Send, SocketOp::Send, static_cast<const uint8_t*>(data), length}, std::move(completion),
          false);
}

void CSocket::SendTo(const void* data, size_t length, const sockaddr_union& address, socklen_t addressLength,
                     SocketCompletion completion) {
    SendTo(data, length, address, addressLength, std::move(completion), 0);
}

void CSocket::SendTo(const void* data, size_t length, const sockaddr_union& address, socklen_t addressLength,
                     SocketCompletion completion, uint32_t flow) {
    Start(Request{IoKind::SendTo, SocketOp::Send, static_cast<const uint8_t*>(data), length, &address, addressLength,
                  flow},
          std::move(completion), false);
}

}  // namespace TaskProcessor
