// CSocket: the receive path. A pending receive holds no buffer; a read pass
// on the worker reads each queued receive into the worker's one buffer right
// before its completion runs.
#include <errno.h>
#include <sys/socket.h>

#include <cassert>

#include "Reactor.h"
#include "Socket.h"
#include "SocketBatch.h"
#include "SocketContext.h"

namespace TaskProcessor {
namespace detail {

bool attemptReceive(IoContext& c, int fd, uint8_t* buffer) {
    if (c.length > Reactor::kReceiveBufferSize) {
        if (c.own.size() != c.length) c.own.resize(c.length);
        buffer = c.own.data();
    }
    c.received = buffer;
    if (c.kind == IoKind::Recv) return transferOnce(c, [&] { return ::recv(fd, buffer, c.length, 0); });
    return transferOnce(c, [&] {
        c.addressLength = sizeof(sockaddr_union);
        return ::recvfrom(fd, buffer, c.length, 0, &c.address.sa, &c.addressLength);
    });
}

void runReadPass(void* context, bool execute) noexcept {
    auto* s = static_cast<CSocket*>(context);
    if (execute)
        SocketAccess::ReadPass(*s);
    else
        SocketAccess::DropReadPass(*s);
}

}  // namespace detail

using detail::IoContext;
using detail::IoKind;
using detail::Request;

void CSocket::ScheduleReadPassLocked() {
    if (readPassPosted || detail::empty(readQueue) || !readable || connecting || sock < 0) return;
    if (!reactor->Post(detail::WorkItem{&detail::runReadPass, this})) return;  // no worker runs any more
    readPassPosted = true;
    readPassHold = shared_from_this();
}

void CSocket::ReadPass() {
    // Worker only: the receive buffer is the worker's.
    assert(reactor->OnWorker());
    std::shared_ptr<CSocket> hold;
    std::unique_lock lock(mutex);
    uint8_t* buffer = reactor->ReceiveBuffer();
    for (int budget = detail::kReadsPerPass; budget > 0; --budget) {
        if (detail::empty(readQueue) || !readable || connecting || sock < 0) break;
        IoContext* c = readQueue.head;
        const bool finished = batch ? detail::attemptBatchedReceive(*c, sock, *batch)
                                    : detail::attempt(*c, sock, processor, nullptr, buffer);
        if (!finished) {
            readable = false;
            break;
        }
        detail::pop(readQueue);
        // The completion runs without the lock; a receive it starts waits in
        // the queue and is read only after it has returned.
        lock.unlock();
        detail::runCompletion(c);
        detail::finish(c);
        lock.lock();
    }
    if (!detail::empty(readQueue) && readable && !connecting && sock >= 0 &&
        reactor->Post(detail::WorkItem{&detail::runReadPass, this}))
        return;  // more to read: again after the others' work, with the hold
    readPassPosted = false;
    hold = std::move(readPassHold);
    lock.unlock();
}  // `hold` may destroy the socket here

void CSocket::DropReadPass() {
    std::shared_ptr<CSocket> hold;
    std::lock_guard lock(mutex);
    readPassPosted = false;
    hold = std::move(readPassHold);
}

void CSocket::Recv(size_t length, SocketCompletion completion) {
    Start(Request{IoKind::Recv, SocketOp::Recv, nullptr, length}, std::move(completion), false);
}

void CSocket::RecvFrom(SocketCompletion completion) {
    Start(Request{IoKind::RecvFrom, SocketOp::Recv, nullptr, kRecvFromBufferSize}, std::move(completion), false);
}

}  // namespace TaskProcessor
