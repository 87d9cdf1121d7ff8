#include "Socket.h"

#include <errno.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "Reactor.h"

namespace TaskProcessor {
namespace detail {

enum class IoKind { Recv, RecvFrom, Send, SendTo, Accept, Connect };

// One started operation; owned by the socket's queue or by the posted
// completion until that has run. Holding `socket` keeps the socket alive.
struct IoContext {
    IoKind kind;
    SocketOp op;
    sockaddr_union address{};
    socklen_t addressLength = sizeof(sockaddr_union);
    std::shared_ptr<CSocket> socket;
    SocketCompletion completion;
    std::unique_ptr<uint8_t[]> buffer;
    size_t length = 0;  // buffer size, or bytes to send
    size_t done = 0;    // bytes of a Send already written
    std::shared_ptr<CSocket> accepted;

    bool failed = false;
    int error = 0;
    uint64_t bytes = 0;

    void Fail(int code) {
        failed = true;
        error = code;
    }

    CSocketEvent Event() {
        CSocketEvent e;
        e.op = op;
        if (failed) {
            e.isError = true;
            e.errorCode = error;
            e.bytes = ~uint64_t{0};
            return e;
        }
        e.bytes = bytes;
        switch (kind) {
            case IoKind::Recv:
            case IoKind::Send:
                e.data = buffer.get();
                break;
            case IoKind::RecvFrom:
            case IoKind::SendTo:
                e.data = buffer.get();
                e.address = address;
                break;
            case IoKind::Accept:
                e.data = reinterpret_cast<uint8_t*>(&accepted);
                break;
            case IoKind::Connect:
                break;
        }
        return e;
    }
};

struct SocketAccess {
    static void OnEvents(CSocket& s, uint32_t events) { s.OnEvents(events); }
    static std::shared_ptr<CSocket> Adopt(const std::shared_ptr<CTaskProcessor>& p, int fd, int kind) {
        return CSocket::Adopt(p, fd, kind);
    }
};

void DispatchSocketEvents(const std::shared_ptr<CSocket>& socket, uint32_t events) noexcept {
    SocketAccess::OnEvents(*socket, events);
}

namespace {

void runCompletion(IoContext* context) noexcept {
    if (context->completion) {
        CSocketEvent event = context->Event();
        context->completion(event);
    }
}

// Posted completion: runs on the worker, then frees the context, which may
// drop the last reference to the socket right here.
void runPostedCompletion(void* context, bool execute) noexcept {
    std::unique_ptr<IoContext> owned(static_cast<IoContext*>(context));
    if (execute) runCompletion(owned.get());
}

bool isTransientAcceptError(int e) {
    // Linux hands pending network errors of the new connection to accept().
    switch (e) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

// Runs one transfer call, repeated on EINTR. True when it is finished (bytes
// or failure in the context), false when it would block.
template <typename Call>
bool transferOnce(IoContext& c, Call call) {
    for (;;) {
        ssize_t n = call();
        if (n >= 0) {
            c.bytes = static_cast<uint64_t>(n);
            return true;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        c.Fail(errno);
        return true;
    }
}

// One non-blocking try of the operation. True when it is finished (the result
// is in the context), false when it would block.
bool attempt(IoContext& c, int fd, const std::shared_ptr<CTaskProcessor>& processor) {
    switch (c.kind) {
        case IoKind::Recv:
            return transferOnce(c, [&] { return ::recv(fd, c.buffer.get(), c.length, 0); });
        case IoKind::RecvFrom:
            return transferOnce(c, [&] {
                c.addressLength = sizeof(sockaddr_union);
                return ::recvfrom(fd, c.buffer.get(), c.length, 0, &c.address.sa, &c.addressLength);
            });
        case IoKind::Send:
            // A stream may take only part; the send completes when all of it
            // is written.
            do {
                ssize_t n = ::send(fd, c.buffer.get() + c.done, c.length - c.done, MSG_NOSIGNAL);
                if (n >= 0) {
                    c.done += static_cast<size_t>(n);
                    continue;
                }
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
                c.Fail(errno);
                return true;
            } while (c.done < c.length);
            c.bytes = c.length;
            return true;
        case IoKind::SendTo:
            return transferOnce(c, [&] {
                return ::sendto(fd, c.buffer.get(), c.length, MSG_NOSIGNAL, &c.address.sa, c.addressLength);
            });
        case IoKind::Accept:
            for (;;) {
                int accepted = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (accepted >= 0) {
                    c.accepted = SocketAccess::Adopt(processor, accepted, 1);
                    if (!c.accepted) c.Fail(errno);
                    return true;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
                if (isTransientAcceptError(errno)) continue;
                c.Fail(errno);
                return true;
            }
        case IoKind::Connect: {
            int error = 0;
            socklen_t len = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) < 0) error = errno;
            if (error != 0) {
                c.Fail(error);
                return true;
            }
            sockaddr_union peer{};
            socklen_t peerLength = sizeof peer;
            if (::getpeername(fd, &peer.sa, &peerLength) == 0) return true;
            if (errno == ENOTCONN) return false;  // still connecting
            c.Fail(errno);
            return true;
        }
    }
    return true;
}

constexpr uint32_t kBaseEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

socklen_t normalizedLength(const sockaddr_union& address, socklen_t length) {
    if (length == 0) return CSocket::AddressLength(address);
    return length > sizeof(sockaddr_union) ? static_cast<socklen_t>(sizeof(sockaddr_union)) : length;
}

}  // namespace
}  // namespace detail

using detail::IoContext;
using detail::IoKind;

std::shared_ptr<CSocket> CSocketEvent::AcceptedSocket() const {
    if (op != SocketOp::Accept || isError || data == nullptr) return {};
    return *reinterpret_cast<const std::shared_ptr<CSocket>*>(data);
}

socklen_t CSocket::AddressLength(const sockaddr_union& address) {
    return address.sa.sa_family == AF_INET ? static_cast<socklen_t>(sizeof(sockaddr_in))
                                           : static_cast<socklen_t>(sizeof(sockaddr_in6));
}

CSocket::CSocket(Token, std::shared_ptr<CTaskProcessor> owner, int fd, int socketKind)
    : processor(std::move(owner)), kind(socketKind), sock(fd) {}

std::shared_ptr<CSocket> CSocket::Adopt(const std::shared_ptr<CTaskProcessor>& processor, int fd, int kind) {
    std::shared_ptr<CSocket> s;
    try {
        s = std::make_shared<CSocket>(Token{}, processor, fd, kind);
        s->registration = new detail::Registration{s};
    } catch (const std::bad_alloc&) {
        if (!s) ::close(fd);
        errno = ENOMEM;
        return {};
    }
    epoll_event event{};
    event.events = detail::kBaseEvents;
    event.data.ptr = s->registration;
    if (::epoll_ctl(processor->reactor().epollFd(), EPOLL_CTL_ADD, fd, &event) < 0) {
        int e = errno;
        delete s->registration;
        s->registration = nullptr;
        s.reset();  // closes the fd
        errno = e;
        return {};
    }
    return s;
}

std::shared_ptr<CSocket> CSocket::Create(const std::shared_ptr<CTaskProcessor>& processor, int family, int type,
                                         int protocol) {
    if (!processor || processor->reactor().epollFd() < 0) {
        errno = EINVAL;
        return {};
    }
    int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0) return {};
    int kind = ((type & 0xf) == SOCK_STREAM || protocol == IPPROTO_TCP) ? 1 : 2;
    return Adopt(processor, fd, kind);
}

CSocket::~CSocket() {
    // No operation is pending: each would hold a reference.
    if (sock >= 0) {
        if (registration != nullptr) ::epoll_ctl(processor->reactor().epollFd(), EPOLL_CTL_DEL, sock, nullptr);
        if (!closed.exchange(true)) ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        sock = -1;
    }
    if (registration != nullptr) processor->reactor().Retire(registration);
}

int CSocket::NativeHandle() const {
    std::lock_guard lock(mutex);
    return sock;
}

void CSocket::SetWantWriteLocked(bool want) {
    if (want == wantWrite || sock < 0) return;
    epoll_event event{};
    event.events = detail::kBaseEvents | (want ? EPOLLOUT : 0u);
    event.data.ptr = registration;
    if (::epoll_ctl(processor->reactor().epollFd(), EPOLL_CTL_MOD, sock, &event) == 0) wantWrite = want;
}

void CSocket::CompleteLocked(IoContext* context) {
    // Posting under the socket's lock keeps the completions in the order the
    // operations finished. A socket holds its processor, so the post only
    // fails if the processor was never running; then nothing would run it.
    // (The caller holds the socket too, so this delete never destroys it.)
    if (!processor->reactor().Post(detail::WorkItem{&detail::runPostedCompletion, context})) delete context;
}

void CSocket::Start(std::unique_ptr<IoContext> context, bool readSide) {
    const bool onWorker = processor->IsWorkerThread();
    context->socket = shared_from_this();
    std::unique_ptr<IoContext> inlineFailure;
    {
        std::lock_guard lock(mutex);
        auto& queue = readSide ? readQueue : writeQueue;
        bool& ready = readSide ? readable : writable;
        bool finished = false;
        if (cancelled || sock < 0) {
            context->Fail(ESHUTDOWN);
            finished = true;
        } else if (queue.empty() && ready && !(readSide && connecting)) {
            finished = detail::attempt(*context, sock, processor);
            if (!finished) ready = false;
        }
        if (!finished) {
            queue.push_back(context.release());
            if (!readSide) SetWantWriteLocked(true);
        } else if (context->failed && onWorker) {
            inlineFailure = std::move(context);
        } else {
            CompleteLocked(context.release());
        }
    }
    if (inlineFailure) detail::runCompletion(inlineFailure.get());
}

void CSocket::DrainLocked(bool readSide) {
    // A receive on a connecting socket would take the error of a failed
    // connect, which then could never complete.
    if (readSide && connecting) return;
    auto& queue = readSide ? readQueue : writeQueue;
    bool& ready = readSide ? readable : writable;
    while (!queue.empty() && ready) {
        IoContext* context = queue.front();
        if (!detail::attempt(*context, sock, processor)) {
            ready = false;
            break;
        }
        queue.pop_front();
        if (context->kind == IoKind::Connect) connecting = false;
        CompleteLocked(context);
    }
    if (!readSide && queue.empty()) SetWantWriteLocked(false);
}

void CSocket::OnEvents(uint32_t events) {
    std::lock_guard lock(mutex);
    if (sock < 0) return;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable = true;
    DrainLocked(true);
    const bool wasConnecting = connecting;
    DrainLocked(false);
    // Receives that waited for the connect go now, behind its completion.
    if (wasConnecting && !connecting) DrainLocked(true);
}

void CSocket::CancelAllLocked(int error) {
    for (auto* queue : {&readQueue, &writeQueue}) {
        for (IoContext* context : *queue) {
            context->Fail(error);
            CompleteLocked(context);
        }
        queue->clear();
    }
    connecting = false;
    SetWantWriteLocked(false);
}

OperationResult CSocket::Connect(const sockaddr_union& address, socklen_t addressLength, SocketCompletion completion) {
    const bool onWorker = processor->IsWorkerThread();
    const socklen_t length = detail::normalizedLength(address, addressLength);
    auto context = std::make_unique<IoContext>();
    context->kind = IoKind::Connect;
    context->op = SocketOp::Connect;
    context->completion = std::move(completion);
    context->socket = shared_from_this();

    std::unique_ptr<IoContext> inlineCompletion;
    OperationResult result = OperationResult::Success();
    {
        std::lock_guard lock(mutex);
        int error = 0;
        if (cancelled || sock < 0) {
            error = ESHUTDOWN;
        } else if (!bound.load(std::memory_order_acquire)) {
            sockaddr_union any{};
            any.sa.sa_family = address.sa.sa_family;
            if (::bind(sock, &any.sa, AddressLength(any)) < 0)
                return OperationResult::SystemFailure("socket cannot be bound ", errno);
            bound.store(true, std::memory_order_release);
        }
        if (kind != 1) {
            if (error == 0 && ::connect(sock, &address.sa, length) < 0) error = errno;
            if (error != 0) {
                context->Fail(error);
                result = OperationResult::SystemFailure("socket cannot be conected ", error);
            }
            // Datagram connects complete at once; on the worker inline.
            if (onWorker)
                inlineCompletion = std::move(context);
            else
                CompleteLocked(context.release());
        } else {
            if (error == 0 && ::connect(sock, &address.sa, length) < 0) error = errno;
            if (error == 0) {
                CompleteLocked(context.release());
            } else if (error == EINPROGRESS || error == EINTR) {
                writable = false;
                connecting = true;
                writeQueue.push_back(context.release());
                SetWantWriteLocked(true);
            } else {
                context->completion = nullptr;  // dropped without a call
                result = OperationResult::SystemFailure("socket cannot be connected ", error);
            }
        }
    }
    if (inlineCompletion) detail::runCompletion(inlineCompletion.get());
    return result;
}

bool CSocket::Accept(SocketCompletion completion) {
    auto context = std::make_unique<IoContext>();
    context->kind = IoKind::Accept;
    context->op = SocketOp::Accept;
    context->completion = std::move(completion);
    context->socket = shared_from_this();
    int error = 0;
    {
        std::lock_guard lock(mutex);
        if (cancelled || sock < 0) {
            error = ESHUTDOWN;
        } else if (readQueue.empty() && readable) {
            if (!detail::attempt(*context, sock, processor)) {
                readable = false;
                readQueue.push_back(context.release());
            } else if (context->failed) {
                error = context->error;
            } else {
                CompleteLocked(context.release());
            }
        } else {
            readQueue.push_back(context.release());
        }
    }
    if (error == 0) return true;
    context.reset();  // completion dropped without a call
    errno = error;
    return false;
}

void CSocket::Recv(size_t length, SocketCompletion completion) {
    auto context = std::make_unique<IoContext>();
    context->kind = IoKind::Recv;
    context->op = SocketOp::Recv;
    context->completion = std::move(completion);
    context->length = length;
    context->buffer = std::make_unique<uint8_t[]>(length);  // zeroed
    Start(std::move(context), true);
}

void CSocket::RecvFrom(SocketCompletion completion) {
    auto context = std::make_unique<IoContext>();
    context->kind = IoKind::RecvFrom;
    context->op = SocketOp::Recv;
    context->completion = std::move(completion);
    context->length = kRecvFromBufferSize;
    context->buffer.reset(new uint8_t[kRecvFromBufferSize]);  // filled by the receive; no need to zero 64 KiB
    Start(std::move(context), true);
}

void CSocket::Send(const void* data, size_t length, SocketCompletion completion) {
    auto context = std::make_unique<IoContext>();
    context->kind = IoKind::Send;
    context->op = SocketOp::Send;
    context->completion = std::move(completion);
    context->length = length;
    context->buffer.reset(new uint8_t[length > 0 ? length : 1]);
    if (length > 0) std::memcpy(context->buffer.get(), data, length);
    Start(std::move(context), false);
}

void CSocket::SendTo(const void* data, size_t length, const sockaddr_union& address, socklen_t addressLength,
                     SocketCompletion completion) {
    auto context = std::make_unique<IoContext>();
    context->kind = IoKind::SendTo;
    context->op = SocketOp::Send;
    context->completion = std::move(completion);
    context->address = address;
    context->addressLength = detail::normalizedLength(address, addressLength);
    context->length = length;
    context->buffer.reset(new uint8_t[length > 0 ? length : 1]);
    if (length > 0) std::memcpy(context->buffer.get(), data, length);
    Start(std::move(context), false);
}

void CSocket::Cancel() {
    std::lock_guard lock(mutex);
    cancelled = true;
    if (sock >= 0) ::shutdown(sock, SHUT_RDWR);
    // A shutdown alone leaves a pending UDP receive waiting; finish them all.
    CancelAllLocked(ECANCELED);
}

void CSocket::CancelPending() {
    std::lock_guard lock(mutex);
    CancelAllLocked(ECANCELED);
}

void CSocket::CloseOnWorker() {
    std::lock_guard lock(mutex);
    if (sock < 0) return;
    // Out of epoll before the number can be handed to a new socket.
    ::epoll_ctl(processor->reactor().epollFd(), EPOLL_CTL_DEL, sock, nullptr);
    ::close(sock);
    sock = -1;
    processor->reactor().Retire(registration);
    registration = nullptr;
}

void CSocket::Close() {
    Cancel();
    if (closed.exchange(true)) return;
    if (processor->IsWorkerThread()) {
        CloseOnWorker();
        return;
    }
    std::shared_ptr<CSocket> self = shared_from_this();
    if (!processor->PostAsync([self] { self->CloseOnWorker(); }).ok()) CloseOnWorker();
}

}  // namespace TaskProcessor
