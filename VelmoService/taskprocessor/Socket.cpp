#include "Socket.h"

#include <errno.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cassert>
#include <vector>

#include "Reactor.h"

namespace TaskProcessor {
namespace detail {

enum class IoKind { Recv, RecvFrom, Send, SendTo, Accept, Connect };

// What a caller asks for; lives for the call only.
struct Request {
    IoKind kind;
    SocketOp op;
    const uint8_t* data = nullptr;  // a send's bytes, the caller's
    size_t length = 0;              // bytes to receive or to send
    const sockaddr_union* address = nullptr;
    socklen_t addressLength = 0;
};

// One started operation; owned by the socket's queue or by the posted
// completion until that has run, then kept by the socket for its next
// operation. Holding `socket` keeps the socket alive.
struct IoContext {
    IoContext* next = nullptr;  // in a queue or the spare list of the socket
    IoKind kind = IoKind::Recv;
    SocketOp op = SocketOp::Recv;
    sockaddr_union address{};
    socklen_t addressLength = 0;
    std::shared_ptr<CSocket> socket;
    SocketCompletion completion;
    // The bytes of a send that has to wait, or the buffer of a Recv longer
    // than the worker's; empty otherwise.
    std::vector<uint8_t> own;
    size_t length = 0;  // bytes to receive; bytes of a send still in `own`
    size_t total = 0;   // bytes of a Send, for its completion
    size_t done = 0;    // bytes of `own` already written
    uint8_t* received = nullptr;  // where a finished receive's bytes are
    std::shared_ptr<CSocket> accepted;

    bool failed = false;
    int error = 0;
    uint64_t bytes = 0;

    void Fail(int code) {
        failed = true;
        error = code;
    }

    // Back to the state of a new context; the captures go here.
    void Clear() noexcept {
        completion = nullptr;
        accepted.reset();
        // A large copy (a stream send that waited) is not worth keeping.
        if (own.capacity() > 4096) std::vector<uint8_t>().swap(own);
        own.clear();
        // `address` is written by whatever operation reads it next.
        addressLength = 0;
        length = total = done = 0;
        received = nullptr;
        failed = false;
        error = 0;
        bytes = 0;
        next = nullptr;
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
                e.data = received;
                break;
            case IoKind::RecvFrom:
                e.data = received;
                e.address = address;
                break;
            case IoKind::SendTo:
                e.address = address;
                break;
            case IoKind::Accept:
                e.data = reinterpret_cast<uint8_t*>(&accepted);
                e.address = address;
                break;
            case IoKind::Send:
            case IoKind::Connect:
                break;
        }
        return e;
    }
};

bool empty(const IoQueue& q) { return q.head == nullptr; }

void push(IoQueue& q, IoContext* c) {
    c->next = nullptr;
    if (q.tail != nullptr)
        q.tail->next = c;
    else
        q.head = c;
    q.tail = c;
}

IoContext* pop(IoQueue& q) {
    IoContext* c = q.head;
    q.head = c->next;
    if (q.head == nullptr) q.tail = nullptr;
    c->next = nullptr;
    return c;
}

struct SocketAccess {
    static void OnEvents(CSocket& s, uint32_t events) { s.OnEvents(events); }
    static std::shared_ptr<CSocket> Adopt(const std::shared_ptr<CTaskProcessor>& p, int fd, int kind) {
        return CSocket::Adopt(p, fd, kind);
    }
    static void ReadPass(CSocket& s) { s.ReadPass(); }
    static void DropReadPass(CSocket& s) { s.DropReadPass(); }
    static void Keep(CSocket& s, IoContext* c) noexcept { s.KeepContext(c); }
};

void DispatchSocketEvents(const std::shared_ptr<CSocket>& socket, uint32_t events) noexcept {
    SocketAccess::OnEvents(*socket, events);
}

namespace {

// Enough for a busy socket's peak of finished sends waiting to complete; a
// socket keeps no more than it once had in flight.
constexpr int kSpareContexts = 64;
// Receives one read pass completes before the other work of the worker gets
// its turn.
constexpr int kReadsPerPass = 32;

void runCompletion(IoContext* context) noexcept {
    if (context->completion) {
        CSocketEvent event = context->Event();
        context->completion(event);
    }
}

// After its completion: the context goes back to its socket, which may be
// destroyed right here when that was its last reference.
void finish(IoContext* context) noexcept {
    std::shared_ptr<CSocket> owner = std::move(context->socket);
    context->Clear();
    if (owner)
        SocketAccess::Keep(*owner, context);
    else
        delete context;
}

// Posted completion: runs on the worker, then lets the context go.
void runPostedCompletion(void* context, bool execute) noexcept {
    auto* c = static_cast<IoContext*>(context);
    if (execute) runCompletion(c);
    finish(c);
}

void runReadPass(void* context, bool execute) noexcept {
    auto* s = static_cast<CSocket*>(context);
    if (execute)
        SocketAccess::ReadPass(*s);
    else
        SocketAccess::DropReadPass(*s);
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

// One non-blocking try of the operation. `source` is where a send's bytes
// are (the caller's on the first try); `buffer` is the worker's receive
// buffer, given only on the worker. True when it is finished (the result is
// in the context), false when it would block.
bool attempt(IoContext& c, int fd, const std::shared_ptr<CTaskProcessor>& processor, const uint8_t* source,
             uint8_t* buffer) {
    switch (c.kind) {
        case IoKind::Recv:
        case IoKind::RecvFrom:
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
        case IoKind::Send:
            // A stream may take only part; the send completes when all of it
            // is written.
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
        case IoKind::SendTo:
            return transferOnce(c, [&] {
                return ::sendto(fd, source, c.length, MSG_NOSIGNAL, &c.address.sa, c.addressLength);
            });
        case IoKind::Accept:
            for (;;) {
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

bool isReadSide(IoKind kind) { return kind == IoKind::Recv || kind == IoKind::RecvFrom || kind == IoKind::Accept; }

constexpr uint32_t kBaseEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

socklen_t normalizedLength(const sockaddr_union& address, socklen_t length) {
    if (length == 0) return CSocket::AddressLength(address);
    return length > sizeof(sockaddr_union) ? static_cast<socklen_t>(sizeof(sockaddr_union)) : length;
}

}  // namespace
}  // namespace detail

using detail::IoContext;
using detail::IoKind;
using detail::Request;

static_assert(CSocket::kRecvFromBufferSize == detail::Reactor::kReceiveBufferSize);

std::shared_ptr<CSocket> CSocketEvent::AcceptedSocket() const {
    if (op != SocketOp::Accept || isError || data == nullptr) return {};
    return *reinterpret_cast<const std::shared_ptr<CSocket>*>(data);
}

socklen_t CSocket::AddressLength(const sockaddr_union& address) {
    return address.sa.sa_family == AF_INET ? static_cast<socklen_t>(sizeof(sockaddr_in))
                                           : static_cast<socklen_t>(sizeof(sockaddr_in6));
}

CSocket::CSocket(Token, std::shared_ptr<CTaskProcessor> owner, int fd, int socketKind)
    : reactor(owner->reactorHandle()), kind(socketKind), processor(std::move(owner)), sock(fd) {}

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
        if (registration != nullptr) ::epoll_ctl(reactor->epollFd(), EPOLL_CTL_DEL, sock, nullptr);
        if (!closed.exchange(true)) ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        sock = -1;
    }
    if (registration != nullptr) reactor->Retire(registration);
    while (spare != nullptr) {
        IoContext* c = spare;
        spare = c->next;
        delete c;
    }
}

int CSocket::NativeHandle() const {
    std::lock_guard lock(mutex);
    return sock;
}

std::shared_ptr<CTaskProcessor> CSocket::Processor() const {
    std::lock_guard lock(mutex);
    return processor;
}

void CSocket::SetWantWriteLocked(bool want) {
    if (want == wantWrite || sock < 0) return;
    epoll_event event{};
    event.events = detail::kBaseEvents | (want ? EPOLLOUT : 0u);
    event.data.ptr = registration;
    if (::epoll_ctl(reactor->epollFd(), EPOLL_CTL_MOD, sock, &event) == 0) wantWrite = want;
}

IoContext* CSocket::TakeContextLocked(const Request& request, SocketCompletion&& completion) {
    IoContext* c = spare;
    if (c != nullptr) {
        spare = c->next;
        --spareCount;
        c->next = nullptr;
    } else {
        c = new IoContext;
    }
    c->kind = request.kind;
    c->op = request.op;
    c->completion = std::move(completion);
    c->socket = shared_from_this();
    c->length = request.length;
    c->total = request.length;
    if (request.address != nullptr) {
        c->address = *request.address;
        c->addressLength = detail::normalizedLength(*request.address, request.addressLength);
    }
    return c;
}

void CSocket::KeepContext(IoContext* context) noexcept {
    {
        std::lock_guard lock(mutex);
        if (spareCount < detail::kSpareContexts) {
            context->next = spare;
            spare = context;
            ++spareCount;
            return;
        }
    }
    delete context;
}

void CSocket::DiscardLocked(IoContext* context) noexcept {
    // The caller holds the socket, so the context's reference is not the last.
    context->socket.reset();
    context->Clear();
    if (spareCount < detail::kSpareContexts) {
        context->next = spare;
        spare = context;
        ++spareCount;
    } else {
        delete context;
    }
}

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
    } else if (detail::empty(queue) && ready) {
        // The kernel takes the bytes from the caller's buffer, if it can.
        finished = detail::attempt(*c, sock, processor, request.data, nullptr);
        if (!finished) ready = false;
    }
    if (!finished) {
        if (!readSide) {
            // Copy only what has to wait.
            c->own.assign(request.data + c->done, request.data + c->length);
            c->length -= c->done;
            c->done = 0;
        }
        detail::push(queue, c);
        if (readSide)
            ScheduleReadPassLocked();
        else
            SetWantWriteLocked(true);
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
        if (!detail::attempt(*c, sock, processor, nullptr, buffer)) {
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

void CSocket::DrainWritesLocked() {
    while (!detail::empty(writeQueue) && writable) {
        IoContext* c = writeQueue.head;
        if (!detail::attempt(*c, sock, processor, c->own.data(), nullptr)) {
            writable = false;
            break;
        }
        detail::pop(writeQueue);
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

void CSocket::CancelAllLocked(int error) {
    for (detail::IoQueue* queue : {&readQueue, &writeQueue}) {
        while (!detail::empty(*queue)) {
            IoContext* c = detail::pop(*queue);
            c->Fail(error);
            if (!PostCompletionLocked(c)) DiscardLocked(c);
        }
    }
    connecting = false;
    SetWantWriteLocked(false);
}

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
    int error = Start(Request{IoKind::Accept, SocketOp::Accept}, std::move(completion), true);
    if (error == 0) return true;
    errno = error;
    return false;
}

void CSocket::Recv(size_t length, SocketCompletion completion) {
    Start(Request{IoKind::Recv, SocketOp::Recv, nullptr, length}, std::move(completion), false);
}

void CSocket::RecvFrom(SocketCompletion completion) {
    Start(Request{IoKind::RecvFrom, SocketOp::Recv, nullptr, kRecvFromBufferSize}, std::move(completion), false);
}

void CSocket::Send(const void* data, size_t length, SocketCompletion completion) {
    Start(Request{IoKind::Send, SocketOp::Send, static_cast<const uint8_t*>(data), length}, std::move(completion),
          false);
}

void CSocket::SendTo(const void* data, size_t length, const sockaddr_union& address, socklen_t addressLength,
                     SocketCompletion completion) {
    Start(Request{IoKind::SendTo, SocketOp::Send, static_cast<const uint8_t*>(data), length, &address, addressLength},
          std::move(completion), false);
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

void CSocket::CloseOnWorker() {
    std::shared_ptr<CTaskProcessor> released;
    {
        std::lock_guard lock(mutex);
        if (sock >= 0) {
            // Out of epoll before the number can be handed to a new socket.
            ::epoll_ctl(reactor->epollFd(), EPOLL_CTL_DEL, sock, nullptr);
            ::close(sock);
            sock = -1;
            reactor->Retire(registration);
            registration = nullptr;
        }
        released = std::move(processor);
    }
}  // the processor may go here, which ends its worker once it has drained

void CSocket::CloseOnce() {
    if (closed.exchange(true)) return;
    if (reactor->OnWorker()) {
        CloseOnWorker();
        return;
    }
    std::shared_ptr<CTaskProcessor> owner = Processor();
    std::shared_ptr<CSocket> self = shared_from_this();
    if (!owner || !owner->PostAsync([self] { self->CloseOnWorker(); }).ok()) CloseOnWorker();
}

void CSocket::Close() {
    Cancel();
    CloseOnce();
}

}  // namespace TaskProcessor
