// CSocket: connect (both kinds; a stream connect waits in the write queue),
// accept, and the abortive close.
#include <errno.h>
#include <sys/socket.h>

#include "Reactor.h"
#include "Socket.h"
#include "SocketContext.h"

namespace TaskProcessor {
namespace detail {
namespace {

// Linux passes failures that a pending connection hit before it was taken on to accept().
// Returning true makes attemptAccept try the next connection instead of failing the whole accept,
// and EINTR is retried the same way.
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

}  // namespace

// Returns true once the operation is finished, with a new socket or a failure. It returns false
// when no connection is pending, so Start clears readable and the accept waits in the read queue
// for the next event.
bool attemptAccept(IoContext& c, int fd, const std::shared_ptr<CTaskProcessor>& processor) {
    for (;;) {
        // Reset on every pass, because accept4 overwrites it with the length of the address it
        // returned.
        c.addressLength = sizeof(sockaddr_union);
        int accepted = ::accept4(fd, &c.address.sa, &c.addressLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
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
}

// Checks a connect that waited in the write queue. SO_ERROR reports a failed handshake. Otherwise
// getpeername tells a finished connect (true) from one still in progress (ENOTCONN, false), which
// keeps waiting for the next writable event.
bool attemptConnect(IoContext& c, int fd) {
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

}  // namespace detail

using detail::IoContext;
using detail::IoKind;
using detail::Request;

OperationResult CSocket::Connect(const sockaddr_union& address, socklen_t addressLength, SocketCompletion completion) {
    const bool onWorker = reactor->OnWorker();
    Request request{IoKind::Connect, SocketOp::Connect};
    std::unique_lock lock(mutex);
    IoContext* c = TakeContextLocked(request, std::move(completion));
    const socklen_t length = detail::normalizedLength(address, addressLength);
    int error = 0;
    const char* what = kind == 1 ? "socket cannot be connected " : "socket cannot be conected ";
    if (cancelled || sock < 0) {
        error = ESHUTDOWN;
    } else if (!bound.load(std::memory_order_acquire)) {
        sockaddr_union any{};
        any.sa.sa_family = address.sa.sa_family;
        if (::bind(sock, &any.sa, AddressLength(any)) < 0) {
            error = errno;
            what = "socket cannot be bound ";
        } else {
            bound.store(true, std::memory_order_release);
        }
    }
    if (error == 0 && ::connect(sock, &address.sa, length) < 0) error = errno;

    if (kind != 1) {
        // Datagram connects complete at once, failed or not; on the worker inline.
        OperationResult result = OperationResult::Success();
        if (error != 0) {
            c->Fail(error);
            result = OperationResult::SystemFailure(what, static_cast<uint32_t>(error));
        }
        // Off the worker the completion is posted. On the worker, or when the post is refused, it
        // runs inline after the lock is released.
        if (!onWorker && PostCompletionLocked(c)) return result;
        lock.unlock();
        detail::runCompletion(c);
        detail::finish(c);
        return result;
    }
    if (error == 0) {
        if (!PostCompletionLocked(c)) DiscardLocked(c);
        return OperationResult::Success();
    }
    // The handshake continues in the kernel. Clearing writable makes DrainWritesLocked retry
    // attemptConnect only after the next writable event, and it clears connecting when the connect
    // completes.
    if (error == EINPROGRESS || error == EINTR) {
        writable = false;
        connecting = true;
        detail::push(writeQueue, c);
        SetWantWriteLocked(true);
        return OperationResult::Success();
    }
    DiscardLocked(c);  // a stream connect that fails at once drops its completion
    return OperationResult::SystemFailure(what, static_cast<uint32_t>(error));
}

bool CSocket::Accept(SocketCompletion completion) {
    // With refuse set, an accept that fails at once returns its error without running the
    // completion. That error is handed back in errno.
    int error = Start(Request{IoKind::Accept, SocketOp::Accept}, std::move(completion), true);
    if (error == 0) return true;
    errno = error;
    return false;
}

// Once cancelled is set, Start fails new operations with ESHUTDOWN. Waiting operations get
// ECANCELED under the same lock, and CloseOnce runs after the lock is released.
void CSocket::Abort() {
    {
        std::lock_guard lock(mutex);
        cancelled = true;
        if (sock >= 0 && !closed.load()) {
            // A zero linger makes close() drop what is unsent and reset.
            linger reset{1, 0};
            ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        CancelAllLocked(ECANCELED);
    }
    CloseOnce();
}

}  // namespace TaskProcessor
