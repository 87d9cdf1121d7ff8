#pragma once
// Sockets bound to one task processor. Every operation may be started from any
// thread; its completion runs on the processor's worker with a CSocketEvent:
//
//   auto s = TaskProcessor::CSocket::Create(tp, AF_INET, SOCK_DGRAM, IPPROTO_UDP);
//   s->RecvFrom([s](const TaskProcessor::CSocketEvent& e) { ... s->RecvFrom(...); });
//   s->SendTo(data, n, to, 0, [](const TaskProcessor::CSocketEvent& e) { ... });
//
// Rules callers may rely on:
// - A success never completes inside the call that started it. An immediate
//   failure of Recv/RecvFrom/Send/SendTo (and a datagram Connect) completes
//   inline only when started on the worker; from another thread it is posted.
//   Receives are read on the worker right before their completion runs, so
//   their failures always arrive that way.
// - Completions of one socket's receives (and of its sends) run in the order
//   the operations were started; only an inline failure on the worker runs at
//   once, and a datagram dropped at the cap (below) completes when dropped. Operations are one-shot. Receives started while a stream Connect
//   is pending wait for it and complete after it.
// - Send writes every byte (MSG_NOSIGNAL) before it completes. Send and SendTo
//   hand the bytes to the kernel in the call when it takes them at once and
//   copy only what has to wait, so the caller may reuse its buffer at once.
// - What waits on a datagram socket is capped at kQueuedSendBuffers times its
//   kernel send buffer (SO_SNDBUF, read when a first send waits): a datagram
//   past the cap is dropped, as the kernel drops what overflows a receive
//   buffer, and completes with ENOBUFS. One flow never takes the others'
//   room: on a batching socket the flow with the most bytes waiting loses (the
//   newcomer when that is its own flow, else that flow's oldest waiting
//   datagram, which then completes out of turn); other sockets drop the
//   newcomer. Streams wait whole (their caller has one send outstanding).
// - A receive holds no buffer while it waits. Up to kRecvFromBufferSize bytes
//   are read into a buffer of the worker, which `data` points into during the
//   completion; a receive started inside that completion is read only after
//   it has returned.
// - A pending operation holds its socket, and an open socket holds its
//   processor; a closed (or aborted) one lets go of it once the fd is closed.
// - Cancel shuts the socket down both ways and completes every pending
//   operation with ECANCELED; later operations fail with ESHUTDOWN.
//   CancelPending completes the pending ones alike but leaves the socket open.
// - Close cancels, then (once) takes the fd out of epoll and closes it on the
//   worker. Abort completes pending operations alike, but closes without a
//   shutdown and with SO_LINGER {1, 0}, so a stream peer sees a reset.
// - Error codes are errno values. The owner may call bind, listen, setsockopt,
//   getsockname and shutdown on NativeHandle(); after its own bind it calls
//   MarkBound so that Connect does not bind again. Sockets are non-blocking
//   from Create on; FIONBIO and SO_UPDATE_CONNECT_CONTEXT have nothing to do.

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "OperationResult.h"
#include "SockaddrUnion.h"
#include "TaskProcessor.h"

namespace TaskProcessor {

namespace detail {
struct Registration;
struct IoContext;
struct SocketAccess;
struct Request;
struct DatagramBatch;
class Reactor;

// Operations in the order they were started, linked through the contexts.
struct IoQueue {
    IoContext* head = nullptr;
    IoContext* tail = nullptr;
};
}  // namespace detail

enum class SocketOp : int32_t { Recv = 0, Send = 1, Accept = 2, Connect = 3 };

// What a completed operation reports; valid only during the completion call.
struct CSocketEvent {
    bool isError = false;
    int32_t errorCode = 0;      // errno of a failed operation, 0 on success
    uint8_t* data = nullptr;    // received bytes; Accept: a std::shared_ptr<CSocket>*; null for sends
    uint64_t bytes = 0;         // all bits set on error
    SocketOp op = SocketOp::Recv;
    sockaddr_union address{};   // sender of a RecvFrom, destination of a SendTo, peer of an Accept; else zero

    // The accepted socket of a successful Accept, else empty.
    std::shared_ptr<CSocket> AcceptedSocket() const;
};

using SocketCompletion = std::function<void(const CSocketEvent&)>;

class CSocket : public std::enable_shared_from_this<CSocket> {
public:
    // The worker's receive buffer: room for any UDP datagram. A Recv of more
    // gets a buffer of its own while it is read.
    static constexpr size_t kRecvFromBufferSize = 65600;

    // A non-blocking socket registered on the processor; empty on failure,
    // with errno telling why.
    static std::shared_ptr<CSocket> Create(const std::shared_ptr<CTaskProcessor>& processor, int family,
                                           int type, int protocol);
    ~CSocket();
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;

    // Binds to the any-address first unless bound. Datagram: connects at once
    // and completes (inline on the worker). Stream: completes on the worker;
    // an error that the system reports at once fails the result and drops the
    // completion.
    OperationResult Connect(const sockaddr_union& address, socklen_t addressLength, SocketCompletion completion);
    // On a listening stream socket. False (completion dropped, errno set) when
    // the accept cannot be started. The completion's address is the peer's.
    bool Accept(SocketCompletion completion);
    void Recv(size_t length, SocketCompletion completion);
    void RecvFrom(SocketCompletion completion);
    void Send(const void* data, size_t length, SocketCompletion completion);
    // addressLength 0: 16 for AF_INET, 28 otherwise.
    void SendTo(const void* data, size_t length, const sockaddr_union& address, socklen_t addressLength,
                SocketCompletion completion);
    // The same for a datagram of one of the flows a batching socket carries:
    // at the cap the flow with the most bytes waiting loses its datagrams
    // first. Flow 0 (and every send without a flow) is the socket's own,
    // never shared with a numbered flow. Other sockets ignore the flow.
    void SendTo(const void* data, size_t length, const sockaddr_union& address, socklen_t addressLength,
                SocketCompletion completion, uint32_t flow);

    // How many kernel send buffers' worth of datagrams may wait (see above):
    // enough to ride out a burst, little enough that what waits leaves within
    // a fraction of a second on a slow uplink.
    static constexpr size_t kQueuedSendBuffers = 2;
    // The waiting datagrams of this socket, for tests and benchmarks.
    struct SendQueueCounters {
        uint64_t queuedBytes = 0;       // datagram bytes waiting for the kernel now
        uint64_t peakQueuedBytes = 0;   // the most that ever waited at once
        uint64_t limitBytes = 0;        // the cap; 0 until a first datagram had to wait
        uint64_t droppedDatagrams = 0;  // dropped at the cap
    };
    SendQueueCounters SendQueue() const;

    // Datagram sockets that carry bursts (the relay link): receives are read
    // with recvmmsg into a batch of the socket's own (UDP_GRO trains cut into
    // their datagrams where the device coalesces), and the SendTo's started
    // on the worker wait until the end of the work item that started them,
    // then leave together: UDP_SEGMENT for a run of equal sizes to one
    // address, sendmmsg for the rest. Completions stay one per datagram, in
    // order; a Cancel sends what waits first. Call before the first
    // operation. False (errno set) when the batch cannot be made.
    bool EnableBatching();
    // What the batched path did so far, for the packets-per-call figures.
    struct BatchCounters {
        uint64_t receiveCalls = 0;       // recvmmsg calls, those that found nothing included
        uint64_t datagramsReceived = 0;  // datagrams handed to completions
        uint64_t sendCalls = 0;          // sendmsg/sendmmsg calls of the batches
        uint64_t datagramsSent = 0;      // datagrams those calls carried
        uint64_t segmentedSends = 0;     // messages sent as one UDP_SEGMENT train
        uint64_t refusedTrains = 0;      // trains the kernel refused (then sent apart)
    };
    BatchCounters Counters() const;
    // False once the kernel refused UDP_SEGMENT on this socket (its sends then
    // go as separate datagrams of a sendmmsg). A train refused as too large
    // for the path (EINVAL, or EMSGSIZE) instead keeps trains to smaller segments after it.
    bool Segmenting() const;

    void Cancel();
    void CancelPending();
    void Close();
    // Abortive close: pending operations complete with ECANCELED and the fd is
    // closed with SO_LINGER {1, 0} and no shutdown (a stream peer gets RST).
    void Abort();

    int NativeHandle() const;
    void MarkBound() { bound.store(true, std::memory_order_release); }
    bool IsBound() const { return bound.load(std::memory_order_acquire); }
    bool IsStream() const { return kind == 1; }
    // Empty once the socket is closed.
    std::shared_ptr<CTaskProcessor> Processor() const;
    // Keeps `value` until the socket is destroyed (once per socket: a second
    // call is refused with false). Every completion runs, or
    // is destroyed unrun, while its operation still holds the socket, so a
    // completion may point into `value` without a reference of its own (and
    // stay small enough for the function object's inline storage).
    bool Attach(std::shared_ptr<void> value);

    // The length of an address of this family: 16 for AF_INET, 28 otherwise.
    static socklen_t AddressLength(const sockaddr_union& address);

private:
    // One class over several files: Socket.cpp (object, contexts, cancel and
    // close), SocketStart.cpp (start and completion of operations, writes),
    // SocketReceive.cpp (the read pass), SocketStream.cpp (connect, accept,
    // abort); their shared internals are in SocketContext.h.
    friend struct detail::SocketAccess;
    struct Token {};

public:
    CSocket(Token, std::shared_ptr<CTaskProcessor> processor, int fd, int kind);

private:
    static std::shared_ptr<CSocket> Adopt(const std::shared_ptr<CTaskProcessor>& processor, int fd, int kind);

    // The one way an operation starts. Returns the error of an immediate
    // failure when `refuse` is set (the completion is then dropped), else 0.
    int Start(const detail::Request& request, SocketCompletion&& completion, bool refuse);
    detail::IoContext* TakeContextLocked(const detail::Request& request, SocketCompletion&& completion);
    void KeepContext(detail::IoContext* context) noexcept;
    void DiscardLocked(detail::IoContext* context) noexcept;
    // Onto the spare list unless it is full; false then (the caller frees it).
    bool KeepSpareLocked(detail::IoContext* context) noexcept;
    bool PostCompletionLocked(detail::IoContext* context);
    void OnEvents(uint32_t events);
    void DrainWritesLocked();
    // SocketSendQueue.cpp: a send that has to wait, copied from `data` (its
    // remaining c->length bytes) behind the others, or dropped at the cap.
    void QueueWriteLocked(detail::IoContext* context, const uint8_t* data);
    bool AdmitWaitingDatagramLocked(detail::IoContext* context);
    void DropLocked(detail::IoContext* context);
    void TookWaitingLocked(const detail::IoContext* context);
    void ForgetWaitingLocked();
    void ScheduleReadPassLocked();
    void ReadPass();
    void DropReadPass();
    void CancelAllLocked(int error);
    void SetWantWriteLocked(bool want);
    void CloseOnce();
    void CloseOnWorker();
    // SocketBatch.cpp
    void QueueBatchedSendLocked(detail::IoContext* context, const uint8_t* data);
    void FlushSendsLocked();
    void FlushSends();

    const std::shared_ptr<detail::Reactor> reactor;  // outlives the hold on the processor
    std::atomic<bool> bound{false};
    const int kind;  // 1 stream, 2 datagram

    mutable std::mutex mutex;  // guards everything below
    std::shared_ptr<CTaskProcessor> processor;  // released once the fd is closed
    int sock;                  // -1 after closing
    detail::Registration* registration = nullptr;
    detail::IoQueue readQueue;   // Recv, RecvFrom, Accept
    detail::IoQueue writeQueue;  // Send, SendTo, stream Connect
    detail::IoContext* spare = nullptr;  // finished contexts kept for reuse
    int spareCount = 0;
    bool readable = true;                       // false after EAGAIN until the next edge
    bool writable = true;
    bool wantWrite = false;  // EPOLLOUT in the interest set
    bool connecting = false; // a stream Connect is pending: receives wait for it
    bool cancelled = false;
    bool readPassPosted = false;            // a read pass is queued or running on the worker
    std::shared_ptr<CSocket> readPassHold;  // keeps the socket for that pass
    std::unique_ptr<detail::DatagramBatch> batch;  // batching sockets only
    bool flushQueued = false;  // the reactor flushes the send batch after the current item
    // Datagram bytes in writeQueue, their peak, the cap (0: not read yet) and
    // the datagrams dropped at it.
    size_t queuedBytes = 0;
    size_t peakQueuedBytes = 0;
    size_t queueLimit = 0;
    uint64_t droppedDatagrams = 0;
    std::shared_ptr<void> attached;  // see Attach; let go of with the socket only

    std::atomic<bool> closed{false};
};

}  // namespace TaskProcessor
