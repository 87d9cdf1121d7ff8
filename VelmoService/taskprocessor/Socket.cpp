// CSocket: the object, its contexts, cancelling and closing. The start and
// completion of operations are in SocketStart.cpp, the read pass in
// SocketReceive.cpp, accept, connect and abort in SocketStream.cpp.
#include "Socket.h"

#include <errno.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "Reactor.h"
#include "SocketBatch.h"
#include "SocketContext.h"

namespace TaskProcessor {
namespace detail {

// Reaches the private OnEvents through SocketAccess, the friend struct, so the reactor needs no
// other access to CSocket.
void DispatchSocketEvents(const std::shared_ptr<CSocket>& socket, uint32_t events) noexcept {
    SocketAccess::OnEvents(*socket, events);
}

// A length of 0 takes the family's own length (16 for AF_INET), and a length over the union is
// clamped to its size, so later use of the copied address never runs past it.
socklen_t normalizedLength(const sockaddr_union& address, socklen_t length) {
    if (length == 0) return CSocket::AddressLength(address);
    return length > sizeof(sockaddr_union) ? static_cast<socklen_t>(sizeof(sockaddr_union)) : length;
}

}  // namespace detail

using detail::IoContext;
using detail::Request;

// The size promised to callers must match the reactor's buffer, which receives are read into.
static_assert(CSocket::kRecvFromBufferSize == detail::Reactor::kReceiveBufferSize);

// For an Accept, data points at a shared_ptr; copying it hands the caller its own reference.
// Errors and other operations give an empty pointer.
std::shared_ptr<CSocket> CSocketEvent::AcceptedSocket() const {
    if (op != SocketOp::Accept || isError || data == nullptr) return {};
    return *reinterpret_cast<const std::shared_ptr<CSocket>*>(data);
}

// Every family other than AF_INET, AF_UNSPEC included, gets the sockaddr_in6 size.
socklen_t CSocket::AddressLength(const sockaddr_union& address) {
    return address.sa.sa_family == AF_INET ? static_cast<socklen_t>(sizeof(sockaddr_in))
                                           : static_cast<socklen_t>(sizeof(sockaddr_in6));
}

CSocket::CSocket(Token, std::shared_ptr<CTaskProcessor> owner, int fd, int socketKind)
    : reactor(owner->reactorHandle()), kind(socketKind), processor(std::move(owner)), sock(fd) {}

// Owns fd from the first line. If make_shared throws, fd is closed here; once the socket exists,
// dropping s closes fd through the destructor. The registration holds only a weak_ptr, so the
// epoll data never keeps the socket alive.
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
        // The registration is cleared before the reset, so the destructor neither removes an fd
        // that was never added nor retires a freed registration. errno is saved because that
        // destructor closes fd.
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
    // The 0xf mask strips flags such as SOCK_CLOEXEC from the type: SOCK_STREAM|SOCK_CLOEXEC gives
    // 1 (stream), and a UDP datagram socket gives 2.
    int kind = ((type & 0xf) == SOCK_STREAM || protocol == IPPROTO_TCP) ? 1 : 2;
    return Adopt(processor, fd, kind);
}

// The shutdown runs only when CloseOnce never claimed the socket. The registration goes to the
// worker, not to delete, because an epoll batch in progress may still name it.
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

bool CSocket::Attach(std::shared_ptr<void> value) {
    std::lock_guard lock(mutex);
    // Completions may point into what is attached already: it stays.
    if (attached) return false;
    attached = std::move(value);
    return true;
}

// wantWrite changes only when the epoll change succeeds, so a failed change is tried again on the
// next call.
void CSocket::SetWantWriteLocked(bool want) {
    if (want == wantWrite || sock < 0) return;
    epoll_event event{};
    event.events = detail::kBaseEvents | (want ? EPOLLOUT : 0u);
    event.data.ptr = registration;
    if (::epoll_ctl(reactor->epollFd(), EPOLL_CTL_MOD, sock, &event) == 0) wantWrite = want;
}

// A context comes from the spare list when there is one. length counts down what remains and total
// keeps the whole request. The shared_from_this reference is how a pending operation holds its
// socket.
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
    if (batch) c->flowSlot = detail::DatagramBatch::slotOf(request.flow);
    if (request.address != nullptr) {
        c->address = *request.address;
        c->addressLength = detail::normalizedLength(*request.address, request.addressLength);
    }
    return c;
}

void CSocket::KeepContext(IoContext* context) noexcept {
    {
        std::lock_guard lock(mutex);
        if (KeepSpareLocked(context)) return;
    }
    delete context;
}

void CSocket::DiscardLocked(IoContext* context) noexcept {
    // The caller holds the socket, so the context's reference is not the last.
    context->socket.reset();
    context->Clear();
    if (!KeepSpareLocked(context)) delete context;
}

bool CSocket::KeepSpareLocked(IoContext* context) noexcept {
    if (spareCount >= detail::kSpareContexts) return false;
    context->next = spare;
    spare = context;
    ++spareCount;
    return true;
}

// The queues are emptied in order: reads, then batched sends, then writes. A context whose
// completion cannot be posted is discarded. Afterwards the batch counts, the waiting bytes,
// connecting and EPOLLOUT are reset, so nothing still refers to the freed contexts.
void CSocket::CancelAllLocked(int error) {
    detail::IoQueue none;
    detail::IoQueue& batched = batch ? batch->pending : none;
    for (detail::IoQueue* queue : {&readQueue, &batched, &writeQueue}) {
        while (!detail::empty(*queue)) {
            IoContext* c = detail::pop(*queue);
            c->Fail(error);
            if (!PostCompletionLocked(c)) DiscardLocked(c);
        }
    }
    if (batch) {
        batch->pendingCount = 0;
        batch->used = 0;
    }
    ForgetWaitingLocked();
    connecting = false;
    SetWantWriteLocked(false);
}

// The flush runs before cancelled is set and while the fd is open; otherwise the sends of the
// current burst would be failed instead of sent.
void CSocket::Cancel() {
    std::lock_guard lock(mutex);
    // Sends of the current burst were as good as handed to the kernel.
    if (batch && !cancelled && sock >= 0) FlushSendsLocked();
    cancelled = true;
    if (sock >= 0) ::shutdown(sock, SHUT_RDWR);
    // A shutdown alone leaves a pending UDP receive waiting; finish them all.
    CancelAllLocked(ECANCELED);
}

// Unlike Cancel, this does not shut the socket down and does not set cancelled.
void CSocket::CancelPending() {
    std::lock_guard lock(mutex);
    CancelAllLocked(ECANCELED);
}

// The processor is moved out under the lock and released after the lock is dropped, so its
// teardown never runs while the socket mutex is held.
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

// The closed exchange makes a second call return at once. Off the worker, the posted close holds
// self until it runs. With no processor, or when the post fails, the close runs on the caller's
// thread.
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

// Cancel comes first, so pending operations complete with ECANCELED and batched sends leave while
// the fd is still open.
void CSocket::Close() {
    Cancel();
    CloseOnce();
}

}  // namespace TaskProcessor
