#pragma once
// Internals of the task processor, shared by TaskProcessor.cpp and the
// socket's files (Socket*.cpp).
// Nothing outside this folder uses them.

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "OperationResult.h"
#include "TaskProcessor.h"

namespace TaskProcessor::detail {

// One queued callback. `run` executes it (or, with execute false, only frees
// it) and must not throw.
struct WorkItem {
    void (*run)(void* context, bool execute) noexcept;
    void* context;
    // Posted by a thread that posts one after another (PostItem): the worker
    // spins briefly for the next, as after a RunSync.
    bool streamed = false;
};

// What the epoll data of one socket points at. Freed by the worker only, after
// the epoll batch that might still name it has been handled.
struct Registration {
    std::weak_ptr<CSocket> socket;
};

// Runs the readiness `events` of one socket on the worker (Socket.cpp).
void DispatchSocketEvents(const std::shared_ptr<CSocket>& socket, uint32_t events) noexcept;
// Sends what the socket's send batch holds (SocketBatch.cpp).
void FlushSocketSends(void* socket) noexcept;

struct TimerAccess;

class Reactor {
public:
    using Clock = std::chrono::steady_clock;
    // The worker's receive buffer: room for any UDP datagram.
    static constexpr size_t kReceiveBufferSize = 65600;

    Reactor() = default;
    ~Reactor();
    Reactor(const Reactor&) = delete;
    Reactor& operator=(const Reactor&) = delete;

    // Makes the epoll set and the eventfd and starts taking work.
    OperationResult Open();
    // Undoes Open after a later failure of Init; the next Open takes up the
    // same epoll set and eventfd.
    void Abandon();
    // The worker loop; returns after RequestStop once the queue is drained.
    void Run() noexcept;
    void RequestStop();

    // Queues an item; false when the reactor takes no work.
    bool Post(WorkItem item);
    bool AddTimer(std::weak_ptr<CTaskProcessor::CTimer> timer, Clock::time_point deadline);
    // Hands a registration whose fd has left the epoll set to the worker to free.
    void Retire(Registration* registration);
    // Worker only: the socket's batched sends leave once the current item (a
    // work item, a completion, a socket event) has returned, so a burst goes
    // out together and nothing waits for a later one.
    void QueueFlush(void (*flush)(void*) noexcept, std::shared_ptr<void> owner);

    bool OnWorker() const noexcept;
    // Worker only: a RunSync of another thread has just been served.
    void NoteServedSync() const noexcept { servedSync_ = true; }
    int epollFd() const noexcept { return epfd_; }
    // Worker only: the one buffer that receives are read into, right before
    // their completion runs; valid until that completion returns.
    uint8_t* ReceiveBuffer() const noexcept { return receiveBuffer_.get(); }

private:
    struct TimerEntry {
        Clock::time_point deadline;
        uint64_t sequence;
        std::weak_ptr<CTaskProcessor::CTimer> timer;
    };
    struct Later {
        bool operator()(const TimerEntry& a, const TimerEntry& b) const {
            return a.deadline != b.deadline ? a.deadline > b.deadline : a.sequence > b.sequence;
        }
    };

    void RunFlushes() noexcept;
    void PushTimerLocked(std::weak_ptr<CTaskProcessor::CTimer> timer, Clock::time_point deadline);
    void RunTimer(const TimerEntry& entry) noexcept;
    void Wake();

    static constexpr int kSyncSpinMicros = 20;

    int epfd_ = -1;
    int evfd_ = -1;
    std::unique_ptr<uint8_t[]> receiveBuffer_;  // made by Open; used on the worker only
    std::atomic<uint64_t> posts_{0};  // bumped by every Post; watched by the spin
    mutable bool servedSync_ = false;  // worker only
    struct PendingFlush {
        void (*flush)(void*) noexcept;
        std::shared_ptr<void> owner;  // passed to flush; held until it ran
    };
    std::vector<PendingFlush> flushList_;  // worker only
    std::vector<PendingFlush> flushing_;   // worker only

    std::mutex mutex_;
    std::vector<WorkItem> pending_;
    std::vector<TimerEntry> timers_;  // min-heap by Later
    std::vector<Registration*> retired_;
    uint64_t timerSequence_ = 0;
    bool sleeping_ = false;
    bool stop_ = false;
    bool accepting_ = false;
};

}  // namespace TaskProcessor::detail
