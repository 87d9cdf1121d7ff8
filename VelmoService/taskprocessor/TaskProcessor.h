#pragma once
// The service's asynchronous runtime: one worker thread per processor on which
// work items, timer expiries and socket completions (Socket.h) run one at a
// time, so that the engine's state needs no lock.
//
//   auto tp = std::make_shared<TaskProcessor::CTaskProcessor>();
//   if (!tp->Init().ok()) ...;
//   tp->RunSync([&] { ... });          // waits; inline when already on the worker
//   tp->PostAsync([] { ... });         // queued, FIFO, returns at once
//   auto t = std::make_shared<CTaskProcessor::CTimer>(100, 100, fn, tp);
//   t->Start(); ... t->CloseTimer();   // CloseTimer never waits
//
// RunSync and PostAsync fail (status 1, the function never runs) only when the
// processor cannot take work: never initialised, or torn down. A thread that
// the worker waits for must not call RunSync. An exception that leaves a
// callback ends the process. When the last reference goes the worker drains
// its queue and exits; open timers and sockets hold the processor, so they
// have to be closed (or dropped) first. A closed timer or socket lets go of
// the processor at once, even while its owner still holds it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "OperationResult.h"

namespace TaskProcessor {

class CSocket;

namespace detail {
class Reactor;
struct TimerAccess;
}  // namespace detail

class CTaskProcessor : public std::enable_shared_from_this<CTaskProcessor> {
public:
    class CTimer;
    class CAsyncWork;

    CTaskProcessor();
    ~CTaskProcessor();
    CTaskProcessor(const CTaskProcessor&) = delete;
    CTaskProcessor& operator=(const CTaskProcessor&) = delete;

    // Makes the epoll set, the wake-up eventfd and the worker thread.
    OperationResult Init();
    static constexpr const char* kWorkerThreadSite = "task processor worker";  // ThreadStart site

    // Runs `function` on the worker and returns after it has returned.
    template <class F>
    OperationResult RunSync(F&& function) {
        if (IsWorkerThread()) {
            function();
            return OperationResult::Success();
        }
        using Fn = std::remove_reference_t<F>;
        // Fn keeps its const, so a const callable is called as const.
        return RunSyncErased([](void* f) noexcept { (*static_cast<Fn*>(f))(); },
                             const_cast<void*>(static_cast<const void*>(std::addressof(function))));
    }

    // Queues `function` to run once on the worker.
    OperationResult PostAsync(std::function<void()> function);
    // Queues run(context, true) to run once on the worker with nothing
    // allocated, for a caller that posts one item after another on its hot
    // path (the worker spins briefly for the next, as after a RunSync):
    // `context` stays the caller's and must live until run has been called.
    // Items left queued on a torn-down processor get run(context, false)
    // instead.
    OperationResult PostItem(void (*run)(void* context, bool execute) noexcept, void* context);

    // True on this processor's worker thread (inside any of its callbacks).
    bool IsWorkerThread() const;

    // On a worker thread: flush(owner) runs once the worker's current item
    // (work item, completion, timer, socket events) has returned, so that
    // what one burst collected leaves together and nothing waits for a later
    // one. Holds `owner` until then. False on any other thread.
    static bool FlushAfterCurrentItem(void (*flush)(void*) noexcept, std::shared_ptr<void> owner);
    // True on the worker thread of any processor.
    static bool OnAnyWorker();

    // The reactor behind the sockets and timers; not for other callers.
    detail::Reactor& reactor() const { return *reactor_; }
    // The same, for a socket that outlives its hold on the processor.
    const std::shared_ptr<detail::Reactor>& reactorHandle() const { return reactor_; }

private:
    OperationResult RunSyncErased(void (*invoke)(void*) noexcept, void* function);

    std::shared_ptr<detail::Reactor> reactor_;
    std::thread worker_;
};

// One posted function; it is freed after it has run.
class CTaskProcessor::CAsyncWork {
public:
    explicit CAsyncWork(std::function<void()> f) : function(std::move(f)) {}
    std::function<void()> function;
};

// A periodic timer: first expiry `dueMs` after Start, then every `periodMs`
// (0: once). Started once; CloseTimer stops it for good from any thread,
// including its own callback, without waiting: an expiry that has not begun
// does not run, a running one completes. CloseTimer lets go of the processor
// at once; the function is destroyed on the worker after any running expiry.
// The worker holds timers weakly, so a timer dropped without CloseTimer stops
// firing as well.
class CTaskProcessor::CTimer : public std::enable_shared_from_this<CTaskProcessor::CTimer> {
public:
    CTimer(int64_t dueMs, uint64_t periodMs, std::function<void()> function,
           std::shared_ptr<CTaskProcessor> processor);

    // False only when the processor cannot take the timer.
    bool Start();
    // Always true.
    bool CloseTimer();

private:
    friend struct detail::TimerAccess;

    std::mutex guard;  // orders Start against CloseTimer; guards `processor`
    std::atomic<bool> started{false};
    std::atomic<bool> closing{false};
    int64_t dueMs;
    uint64_t periodMs;
    std::shared_ptr<CTaskProcessor> processor;  // empty once closing
    std::function<void()> function;  // run and released on the worker only, once started
};

}  // namespace TaskProcessor
