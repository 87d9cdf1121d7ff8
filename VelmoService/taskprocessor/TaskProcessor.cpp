#include "TaskProcessor.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <new>
#include <system_error>

#include "CpuRelax.h"
#include "Reactor.h"
#include "ThreadStart.h"

namespace TaskProcessor {
namespace detail {

namespace {

thread_local const Reactor* currentReactor = nullptr;

OperationResult notRunning() {
    return OperationResult::SystemFailure("task processor takes no work. LastError: ", ESHUTDOWN);
}

}  // namespace

struct TimerAccess {
    static bool closing(const CTaskProcessor::CTimer& t) { return t.closing.load(std::memory_order_acquire); }
    static uint64_t period(const CTaskProcessor::CTimer& t) { return t.periodMs; }
    static void run(CTaskProcessor::CTimer& t) noexcept {
        if (t.function) t.function();
    }
    // A closed timer's function goes on the worker, so that what it captures
    // (often the owner of the timer) is released where it lives.
    static void release(CTaskProcessor::CTimer& t) noexcept {
        std::function<void()> gone;
        gone.swap(t.function);
    }
};

Reactor::~Reactor() {
    // Only items that nobody can wait for are left here; free them unrun.
    for (WorkItem& item : pending_) item.run(item.context, false);
    for (Registration* r : retired_) delete r;
    if (evfd_ >= 0) ::close(evfd_);
    if (epfd_ >= 0) ::close(epfd_);
}

OperationResult Reactor::Open() {
    std::lock_guard lock(mutex_);
    if (accepting_) return OperationResult::Success();
    if (epfd_ >= 0) {
        // Made by an Init whose worker could not start: taken up again.
        accepting_ = true;
        return OperationResult::Success();
    }
    if (!receiveBuffer_) {
        // Not zeroed: only the pages that datagrams reach become resident.
        receiveBuffer_.reset(new (std::nothrow) uint8_t[kReceiveBufferSize]);
        if (!receiveBuffer_) return OperationResult::SystemFailure("receive buffer cannot be made. LastError: ", ENOMEM);
    }
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return OperationResult::SystemFailure("epoll_create1 failed. LastError: ", errno);
    int ev = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ev < 0) {
        int e = errno;
        ::close(ep);
        return OperationResult::SystemFailure("eventfd failed. LastError: ", e);
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;  // the wake-up; sockets carry their Registration
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, ev, &event) < 0) {
        int e = errno;
        ::close(ev);
        ::close(ep);
        return OperationResult::SystemFailure("epoll_ctl failed. LastError: ", e);
    }
    epfd_ = ep;
    evfd_ = ev;
    accepting_ = true;
    return OperationResult::Success();
}

void Reactor::Abandon() {
    std::lock_guard lock(mutex_);
    accepting_ = false;
}

bool Reactor::OnWorker() const noexcept { return currentReactor == this; }

void Reactor::QueueFlush(void (*flush)(void*) noexcept, std::shared_ptr<void> owner) {
    flushList_.push_back({flush, std::move(owner)});
}

void Reactor::RunFlushes() noexcept {
    // A flush may queue another (an adapter write that sends): run until none.
    while (!flushList_.empty()) {
        flushing_.swap(flushList_);
        for (const PendingFlush& f : flushing_) f.flush(f.owner.get());
        flushing_.clear();
    }
}

void Reactor::Wake() {
    uint64_t one = 1;
    // EAGAIN only when the counter is saturated, which still wakes the worker.
    [[maybe_unused]] ssize_t n = ::write(evfd_, &one, sizeof one);
}

bool Reactor::Post(WorkItem item) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (!accepting_) return false;
        pending_.push_back(item);
        posts_.fetch_add(1, std::memory_order_relaxed);
        if (sleeping_ && !OnWorker()) {
            sleeping_ = false;
            wake = true;
        }
    }
    if (wake) Wake();
    return true;
}

void Reactor::PushTimerLocked(std::weak_ptr<CTaskProcessor::CTimer> timer, Clock::time_point deadline) {
    timers_.push_back(TimerEntry{deadline, timerSequence_++, std::move(timer)});
    std::push_heap(timers_.begin(), timers_.end(), Later{});
}

bool Reactor::AddTimer(std::weak_ptr<CTaskProcessor::CTimer> timer, Clock::time_point deadline) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (!accepting_) return false;
        PushTimerLocked(std::move(timer), deadline);
        // A sleeping worker has to look at its time-out again.
        if (sleeping_ && !OnWorker()) {
            sleeping_ = false;
            wake = true;
        }
    }
    if (wake) Wake();
    return true;
}

void Reactor::Retire(Registration* registration) {
    if (registration == nullptr) return;
    std::lock_guard lock(mutex_);
    retired_.push_back(registration);
}

void Reactor::RequestStop() {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        if (sleeping_) {
            sleeping_ = false;
            wake = !OnWorker();
        }
    }
    if (wake) Wake();
}

void Reactor::RunTimer(const TimerEntry& entry) noexcept {
    std::shared_ptr<CTaskProcessor::CTimer> timer = entry.timer.lock();
    if (!timer) return;  // dropped without CloseTimer: lazy removal
    if (TimerAccess::closing(*timer)) {
        TimerAccess::release(*timer);
        return;
    }
    TimerAccess::run(*timer);
    uint64_t period = TimerAccess::period(*timer);
    if (period == 0) return;
    if (TimerAccess::closing(*timer)) {
        TimerAccess::release(*timer);
        return;
    }
    // Keep the cadence, but never queue a burst of missed expiries.
    Clock::time_point next = entry.deadline + std::chrono::milliseconds(period);
    Clock::time_point now = Clock::now();
    if (next <= now) next = now + std::chrono::milliseconds(period);
    std::lock_guard lock(mutex_);
    PushTimerLocked(entry.timer, next);
}

void Reactor::Run() noexcept {
    currentReactor = this;
    constexpr int kEvents = 128;
    constexpr int kRoundsPerPoll = 16;
    epoll_event events[kEvents];
    std::vector<WorkItem> batch;
    std::vector<TimerEntry> due;
    std::vector<Registration*> retired;
    int timeout = 0;
    for (;;) {
        int n = ::epoll_wait(epfd_, events, kEvents, timeout);
        if (n < 0) n = 0;  // EINTR
        for (int i = 0; i < n; ++i) {
            auto* registration = static_cast<Registration*>(events[i].data.ptr);
            if (registration == nullptr) {
                uint64_t count;
                [[maybe_unused]] ssize_t r = ::read(evfd_, &count, sizeof count);
                continue;
            }
            if (std::shared_ptr<CSocket> socket = registration->socket.lock())
                DispatchSocketEvents(socket, events[i].events);
        }
        RunFlushes();
        // Work that the callbacks post runs in further rounds before the next
        // look at the sockets, which saves an epoll_wait per completion under
        // load; the bound keeps the sockets from starving.
        for (int round = 0; round < kRoundsPerPoll; ++round) {
            {
                std::lock_guard lock(mutex_);
                sleeping_ = false;
                // Every registration retired so far left the epoll set before
                // the epoll_wait above, and the events of that call are handled.
                retired.swap(retired_);
                Clock::time_point now = Clock::now();
                while (!timers_.empty() && timers_.front().deadline <= now) {
                    std::pop_heap(timers_.begin(), timers_.end(), Later{});
                    due.push_back(std::move(timers_.back()));
                    timers_.pop_back();
                }
                batch.swap(pending_);
            }
            for (Registration* r : retired) delete r;
            retired.clear();
            if (due.empty() && batch.empty()) break;
            for (const TimerEntry& entry : due) {
                RunTimer(entry);
                RunFlushes();
            }
            due.clear();
            for (WorkItem& item : batch) {
                item.run(item.context, true);
                if (item.streamed) NoteServedSync();
                RunFlushes();
            }
            batch.clear();
        }

        // A thread that makes one RunSync or PostItem after another (the
        // adapter's read loop) finds the worker still awake when it spins briefly after
        // serving one, which saves the eventfd and the wake-up on both sides.
        if (servedSync_) {
            servedSync_ = false;
            uint64_t seen = posts_.load(std::memory_order_relaxed);
            auto until = Clock::now() + std::chrono::microseconds(kSyncSpinMicros);
            for (int i = 1; posts_.load(std::memory_order_relaxed) == seen; ++i) {
                CpuRelax::pause();
                if ((i & 15) == 0 && Clock::now() >= until) break;
            }
        }

        std::lock_guard lock(mutex_);
        if (!pending_.empty()) {
            timeout = 0;
            continue;
        }
        if (stop_) {
            accepting_ = false;
            break;
        }
        if (timers_.empty()) {
            timeout = -1;
        } else {
            auto wait = timers_.front().deadline - Clock::now();
            if (wait <= Clock::duration::zero()) {
                timeout = 0;
            } else {
                auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
                timeout = static_cast<int>(std::min<int64_t>(ms, INT_MAX));
            }
        }
        sleeping_ = timeout != 0;
    }
    RunFlushes();
    // Dropped timers may still sit in the heap; they are weak, nothing to run.
    std::lock_guard lock(mutex_);
    timers_.clear();
    for (Registration* r : retired_) delete r;
    retired_.clear();
}

namespace {

// The work of one RunSync, on the caller's stack. `state` is the caller's
// thread-local word: 0 queued, 2 caller asleep on it, 1 ran, 3 dropped unrun.
struct SyncWork {
    void (*invoke)(void*) noexcept;
    void* function;
    std::atomic<uint32_t>* state;
};

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

void futexWait(std::atomic<uint32_t>* word, uint32_t value) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}
void futexWake(std::atomic<uint32_t>* word) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void runSyncWork(void* context, bool execute) noexcept {
    auto* work = static_cast<SyncWork*>(context);
    if (currentReactor != nullptr) currentReactor->NoteServedSync();
    std::atomic<uint32_t>* state = work->state;
    if (execute) work->invoke(work->function);
    // After this exchange the caller may return and `work` is gone.
    if (state->exchange(execute ? 1u : 3u, std::memory_order_acq_rel) == 2u) futexWake(state);
}

void runAsyncWork(void* context, bool execute) noexcept {
    std::unique_ptr<CTaskProcessor::CAsyncWork> work(static_cast<CTaskProcessor::CAsyncWork*>(context));
    if (execute && work->function) work->function();
    // The function (and what it captured) goes here, on the worker.
}

}  // namespace
}  // namespace detail

CTaskProcessor::CTaskProcessor() : reactor_(std::make_shared<detail::Reactor>()) {}

CTaskProcessor::~CTaskProcessor() {
    if (!worker_.joinable()) return;
    reactor_->RequestStop();
    // The last reference may go inside one of our own callbacks.
    if (IsWorkerThread())
        worker_.detach();
    else
        worker_.join();
}

OperationResult CTaskProcessor::Init() {
    if (worker_.joinable()) return OperationResult::Success();
    OperationResult opened = reactor_->Open();
    if (!opened.ok()) return opened;
    try {
        worker_ = ThreadStart::make(kWorkerThreadSite, [reactor = reactor_] { reactor->Run(); });
    } catch (const std::system_error& e) {
        reactor_->Abandon();
        return OperationResult::SystemFailure("pthread_create failed. LastError: ",
                                              static_cast<uint32_t>(e.code().value()));
    }
    return OperationResult::Success();
}

bool CTaskProcessor::FlushAfterCurrentItem(void (*flush)(void*) noexcept, std::shared_ptr<void> owner) {
    detail::Reactor* reactor = const_cast<detail::Reactor*>(detail::currentReactor);
    if (reactor == nullptr || !owner) return false;
    reactor->QueueFlush(flush, std::move(owner));
    return true;
}

bool CTaskProcessor::OnAnyWorker() { return detail::currentReactor != nullptr; }

bool CTaskProcessor::IsWorkerThread() const { return reactor_->OnWorker(); }

OperationResult CTaskProcessor::RunSyncErased(void (*invoke)(void*) noexcept, void* function) {
    thread_local std::atomic<uint32_t> state{0};
    detail::SyncWork work{invoke, function, &state};
    state.store(0, std::memory_order_relaxed);
    if (!reactor_->Post(detail::WorkItem{&detail::runSyncWork, &work})) return detail::notRunning();

    // A short spin saves the futex round trip when the worker is quick.
    auto spinUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    for (int i = 1;; ++i) {
        uint32_t s = state.load(std::memory_order_acquire);
        if (s != 0) return s == 1 ? OperationResult::Success() : detail::notRunning();
        CpuRelax::pause();
        if ((i & 63) == 0 && std::chrono::steady_clock::now() >= spinUntil) break;
    }
    uint32_t expected = 0;
    if (state.compare_exchange_strong(expected, 2, std::memory_order_acq_rel)) {
        while (state.load(std::memory_order_acquire) == 2) detail::futexWait(&state, 2);
    }
    return state.load(std::memory_order_acquire) == 1 ? OperationResult::Success() : detail::notRunning();
}

OperationResult CTaskProcessor::PostAsync(std::function<void()> function) {
    auto* work = new CAsyncWork(std::move(function));
    if (!reactor_->Post(detail::WorkItem{&detail::runAsyncWork, work})) {
        delete work;
        return detail::notRunning();
    }
    return OperationResult::Success();
}

OperationResult CTaskProcessor::PostItem(void (*run)(void* context, bool execute) noexcept, void* context) {
    if (!reactor_->Post(detail::WorkItem{run, context, true})) return detail::notRunning();
    return OperationResult::Success();
}

CTaskProcessor::CTimer::CTimer(int64_t due, uint64_t period, std::function<void()> fn,
                               std::shared_ptr<CTaskProcessor> owner)
    : dueMs(due), periodMs(std::min<uint64_t>(period, UINT32_MAX)), processor(std::move(owner)),
      function(std::move(fn)) {}

bool CTaskProcessor::CTimer::Start() {
    std::lock_guard lock(guard);
    if (started.exchange(true, std::memory_order_acq_rel)) return true;  // armed once
    if (closing.load(std::memory_order_acquire)) return true;
    std::weak_ptr<CTimer> self = weak_from_this();
    if (!processor || self.expired()) {
        started.store(false, std::memory_order_release);
        return false;
    }
    auto deadline = detail::Reactor::Clock::now() + std::chrono::milliseconds(std::clamp<int64_t>(dueMs, 0, UINT32_MAX));
    if (!processor->reactor().AddTimer(std::move(self), deadline)) {
        started.store(false, std::memory_order_release);
        return false;
    }
    return true;
}

bool CTaskProcessor::CTimer::CloseTimer() {
    std::shared_ptr<CTaskProcessor> owner;
    bool armed = false;
    {
        std::lock_guard lock(guard);
        if (closing.exchange(true, std::memory_order_acq_rel)) return true;
        owner = std::move(processor);
        armed = started.load(std::memory_order_acquire);
    }
    // An armed timer's function may be running on the worker right now, so it
    // is released there, after that expiry. The processor goes when `owner`
    // does, at the end of this call.
    if (armed && owner) {
        if (std::shared_ptr<CTimer> self = weak_from_this().lock()) {
            OperationResult posted = owner->PostAsync([self] { detail::TimerAccess::release(*self); });
            if (posted.ok()) return true;
        }
    }
    // Never armed, or no worker runs any more: nothing can be running it.
    if (!armed || !owner || !owner->reactor().OnWorker()) {
        std::function<void()> gone;
        gone.swap(function);
    }
    return true;
}

}  // namespace TaskProcessor
