// The engine's crypto threads. One set is open at a time; its caller and the
// threads that find it take indices from one counter, so each call runs once.
// Idle threads sleep on a futex: sets are large (MinParallel), so a wake-up
// per set is cheap beside it, where spinning between sets would burn a core
// each.
#include "WireGuardPool.h"
#include "WireGuardCrypto.h"
#include "WireGuardLog.h"

#include "CpuRelax.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

namespace WireGuardPool {
namespace {

// Threads of a large machine beyond this find too little to do in one batch.
constexpr unsigned MaxThreads = 15;
// Indices per thread woken: fewer calls are not worth a wake-up.
constexpr uint32_t IndicesPerWake = 8;


// A thread that could not be made is tried again at a later set, no sooner
// than this: the cause (a limit of threads or memory) may pass.
constexpr uint64_t StartRetryNs = 5ull * 1000000000ull;

struct Pool {
    std::mutex startMutex; // guards the start of the threads and the plain fields from `wanted` to `startFailing`
    std::atomic<bool> started{false};
    std::atomic<unsigned> threads{0}; // running; grows only, under startMutex
    unsigned wanted = 0;              // written once, under startMutex, before `started`
    unsigned threadsWanted = 0;       // tests; 0: from the cores
    uint64_t lastStartNs = 0;         // the last attempt to make threads
    uint64_t retryNs = StartRetryNs;  // tests may shorten it
    unsigned startsToFail = 0;        // tests: the next starts fail as a limit would fail them
    bool startFailing = false;        // a failure was reported and the pool is not whole since
    std::atomic<bool> whole{false};   // every wanted thread runs: nothing left to try
    std::atomic<uint32_t> minParallel{MinParallel}; // tests may lower it

    // Held by the caller whose set is open; a second caller works alone.
    std::mutex publish;
    // The open set: written by its caller only while `open` is false and no
    // thread is inside, read by the threads inside while it is open.
    Work work = nullptr;
    void* context = nullptr;
    uint32_t count = 0;
    std::atomic<uint32_t> next{0};
    std::atomic<uint32_t> finished{0};
    std::atomic<bool> open{false};
    std::atomic<uint32_t> inside{0};     // threads that may read the set
    std::atomic<uint32_t> generation{0}; // bumped by each set; the futex word
    std::atomic<uint32_t> sleepers{0};
};

Pool& pool() {
    // Never freed: its threads wait for sets until the process ends.
    static Pool* p = new Pool;
    return *p;
}

long futex(std::atomic<uint32_t>& word, int op, uint32_t value) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op, value, nullptr, nullptr, 0);
}

// Takes indices of the open set until none is left.
void takePart(Pool& p, Work work, void* context, uint32_t count) {
    for (;;) {
        uint32_t i = p.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= count)
            return;
        work(context, i);
        p.finished.fetch_add(1, std::memory_order_release);
    }
}

// Spins on a condition; past a while yields the core, which a preempted
// thread that holds the last index may be waiting for.
template <typename Done>
void waitUntil(Done done) {
    for (unsigned spins = 0; !done(); ++spins) {
        if (spins < 4096)
            CpuRelax::pause();
        else
            sched_yield();
    }
}

void threadLoop() {
    Pool& p = pool();
    uint32_t seen = p.generation.load(std::memory_order_acquire);
    for (;;) {
        if (p.generation.load(std::memory_order_acquire) == seen) {
            // Going to sleep: no key stays behind in this thread's contexts.
            WireGuardCrypto::forgetThreadKeys();
            p.sleepers.fetch_add(1, std::memory_order_seq_cst);
            if (p.generation.load(std::memory_order_seq_cst) == seen)
                futex(p.generation, FUTEX_WAIT_PRIVATE, seen);
            p.sleepers.fetch_sub(1, std::memory_order_relaxed);
            continue; // woken, or the word changed: look again
        }
        seen = p.generation.load(std::memory_order_acquire);
        p.inside.fetch_add(1, std::memory_order_seq_cst);
        if (p.open.load(std::memory_order_seq_cst))
            takePart(p, p.work, p.context, p.count);
        p.inside.fetch_sub(1, std::memory_order_release);
    }
}

unsigned usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return unsigned(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

uint64_t clockNs(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// Makes the threads still missing; under startMutex. A failure is reported
// once through the log hook, and so is the pool being whole again after it.
void startThreads(Pool& p) {
    p.lastStartNs = clockNs(CLOCK_MONOTONIC);
    unsigned made = p.threads.load(std::memory_order_relaxed);
    const char* failure = nullptr;
    char reason[128];
    for (; made < p.wanted; ++made) {
        try {
            if (p.startsToFail > 0) {
                --p.startsToFail;
                throw std::system_error(EAGAIN, std::generic_category());
            }
            std::thread thread(threadLoop);
            pthread_setname_np(thread.native_handle(), "velmo-crypto");
            thread.detach();
        } catch (const std::system_error& e) {
            snprintf(reason, sizeof reason, "%s", e.what());
            failure = reason; // fewer threads; the callers do the rest
            break;
        }
        p.threads.store(made + 1, std::memory_order_release);
    }
    char line[256];
    if (failure && !p.startFailing) {
        p.startFailing = true;
        snprintf(line, sizeof line, "Cannot start a crypto thread (%u of %u running), trying again later: %s", made,
                 p.wanted, failure);
        WireGuardLog::write(clockNs(CLOCK_REALTIME), line);
    } else if (!failure && p.startFailing) {
        p.startFailing = false;
        snprintf(line, sizeof line, "Crypto threads started (%u of %u running)", made, p.wanted);
        WireGuardLog::write(clockNs(CLOCK_REALTIME), line);
    }
    p.whole.store(made == p.wanted, std::memory_order_release);
}

// False when the pool has no thread. The first set makes the threads; a
// later one tries again for those that could not be made, without waiting
// for a start that another caller makes.
bool ensureStarted(Pool& p) {
    if (p.started.load(std::memory_order_acquire)) {
        if (!p.whole.load(std::memory_order_acquire)) {
            std::unique_lock lock(p.startMutex, std::try_to_lock);
            if (lock.owns_lock() && !p.whole.load(std::memory_order_relaxed) &&
                clockNs(CLOCK_MONOTONIC) - p.lastStartNs >= p.retryNs)
                startThreads(p);
        }
        return p.threads.load(std::memory_order_acquire) != 0;
    }
    std::lock_guard lock(p.startMutex);
    if (!p.started.load(std::memory_order_relaxed)) {
        p.wanted = p.threadsWanted ? p.threadsWanted : std::min(usableCores() - 1, MaxThreads);
        startThreads(p);
        p.started.store(true, std::memory_order_release);
    }
    return p.threads.load(std::memory_order_acquire) != 0;
}

} // namespace

void runAll(Work work, void* context, uint32_t count) {
    Pool& p = pool();
    if (count < p.minParallel.load(std::memory_order_relaxed) || !ensureStarted(p) || !p.publish.try_lock()) {
        for (uint32_t i = 0; i < count; ++i)
            work(context, i);
        return;
    }
    p.work = work;
    p.context = context;
    p.count = count;
    p.next.store(0, std::memory_order_relaxed);
    p.finished.store(0, std::memory_order_relaxed);
    p.open.store(true, std::memory_order_seq_cst);
    p.generation.fetch_add(1, std::memory_order_seq_cst);
    if (p.sleepers.load(std::memory_order_seq_cst) != 0)
        futex(p.generation, FUTEX_WAKE_PRIVATE,
              int(std::min(p.threads.load(std::memory_order_relaxed), count / IndicesPerWake + 1)));
    takePart(p, work, context, count);
    waitUntil([&] { return p.finished.load(std::memory_order_acquire) == count; });
    // Closed before the fields change again: a thread still inside has taken
    // its last index and only leaves.
    p.open.store(false, std::memory_order_seq_cst);
    waitUntil([&] { return p.inside.load(std::memory_order_seq_cst) == 0; });
    p.publish.unlock();
}

unsigned threadCount() {
    Pool& p = pool();
    ensureStarted(p);
    return p.threads.load(std::memory_order_acquire);
}

void configureForTesting(unsigned threads, uint32_t minParallel) {
    Pool& p = pool();
    std::lock_guard lock(p.startMutex);
    if (!p.started.load(std::memory_order_relaxed))
        p.threadsWanted = threads;
    p.minParallel.store(minParallel, std::memory_order_relaxed);
}

void failThreadStartsForTesting(unsigned starts, uint64_t retryNs) {
    Pool& p = pool();
    std::lock_guard lock(p.startMutex);
    p.startsToFail = starts;
    p.retryNs = retryNs;
}

} // namespace WireGuardPool
