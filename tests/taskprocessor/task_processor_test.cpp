// The task processor's contract: where and when work, timers and RunSync run,
// how timers close, and that teardown leaves neither thread nor descriptor.

#include <dirent.h>
#include <sys/resource.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "TaskProcessor.h"
#include "ThreadTesting.h"
#include "test_support.h"

using TaskProcessor::CTaskProcessor;
using Timer = TaskProcessor::CTaskProcessor::CTimer;
using namespace tptest;

namespace {

// Counts a directory's entries, skipping any name that starts with a dot, such as "." and "..". It
// returns 0 if the directory cannot be opened.
int countEntries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}
// On Linux, /proc/self/task holds one entry per thread of the process, and /proc/self/fd holds one
// per open descriptor.
int threadCount() { return countEntries("/proc/self/task"); }
int fdCount() { return countEntries("/proc/self/fd"); }

}  // namespace

// A soft RLIMIT_NOFILE of 0 makes Init's first descriptor call fail. The limit is restored right
// after Init, before any assertion could return early.
TEST(TaskProcessor, InitFailureNamesTheLinuxCallAndLeavesTheProcessorUnusable) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    auto tp = std::make_shared<CTaskProcessor>();
    rlimit tight = saved;
    tight.rlim_cur = 0;  // every new descriptor fails with EMFILE
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    OperationResult r = tp->Init();
    setrlimit(RLIMIT_NOFILE, &saved);

    // The message names the failed call and the errno text. After that, RunSync, PostAsync and
    // timer Start are all refused, and nothing runs.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.systemError, static_cast<uint32_t>(EMFILE));
    EXPECT_EQ(r.message, "epoll_create1 failed. LastError: error=" + systemErrorText(EMFILE));

    bool ran = false;
    EXPECT_EQ(tp->RunSync([&] { ran = true; }).status, 1);
    EXPECT_EQ(tp->PostAsync([&] { ran = true; }).status, 1);
    auto timer = std::make_shared<Timer>(0, 1, [&] { ran = true; }, tp);
    EXPECT_FALSE(timer->Start());
    EXPECT_FALSE(ran);
}

// Worker thread creation is made to fail during Init only. The processor then refuses work but
// keeps its descriptors for a later Init.
TEST(TaskProcessor, InitWithoutRoomForTheWorkerFailsAndRefusesWorkWithoutHanging) {
    const int fds = fdCount();
    {
        auto tp = std::make_shared<CTaskProcessor>();
        ThreadTesting::refuse(CTaskProcessor::kWorkerThreadSite, 1);
        OperationResult r = tp->Init();
        ThreadTesting::refuse(CTaskProcessor::kWorkerThreadSite, 0);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.message, "pthread_create failed. LastError: error=" + systemErrorText(EAGAIN));
        bool ran = false;
        EXPECT_EQ(tp->RunSync([&] { ran = true; }).status, 1);
        EXPECT_EQ(tp->PostAsync([&] { ran = true; }).status, 1);
        EXPECT_FALSE(ran);
        // The descriptors held after the failed Init are the baseline for the retry.
        const int held = fdCount();
        // A second Init, with room, starts the worker on the same descriptors.
        ASSERT_TRUE(tp->Init().ok());
        EXPECT_EQ(fdCount(), held);
        EXPECT_TRUE(tp->RunSync([&] { ran = true; }).ok());
        EXPECT_TRUE(ran);
    }
    EXPECT_EQ(fdCount(), fds) << "the epoll set and the wake-up go with the processor";
}

// Without Init, every entry point returns status 1 at once rather than blocking.
TEST(TaskProcessor, NeverInitialisedProcessorRefusesWorkWithoutHanging) {
    auto tp = std::make_shared<CTaskProcessor>();
    bool ran = false;
    OperationResult sync = tp->RunSync([&] { ran = true; });
    EXPECT_EQ(sync.status, 1);
    EXPECT_FALSE(sync.message.empty());
    EXPECT_EQ(tp->PostAsync([&] { ran = true; }).status, 1);
    // Refused: the caller's context is never called back, not even unrun.
    auto mark = [](void* context, bool) noexcept { *static_cast<bool*>(context) = true; };
    EXPECT_EQ(tp->PostItem(mark, &ran).status, 1);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(tp->IsWorkerThread());
}

// Over 100 rounds, each RunSync returns only after its lambda ran on the worker, so value already
// equals i + 1 when it is read here.
TEST(TaskProcessor, RunSyncFromForeignThreadReturnsAfterTheFunctionRanOnTheWorker) {
    auto tp = MakeProcessor();
    std::thread::id worker;
    int value = 0;
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(tp->RunSync([&] {
                          worker = std::this_thread::get_id();
                          EXPECT_TRUE(tp->IsWorkerThread());
                          value = i + 1;  // plain int: TSan checks the hand-over
                      })
                        .ok());
        ASSERT_EQ(value, i + 1);
    }
    EXPECT_NE(worker, std::this_thread::get_id());
    EXPECT_FALSE(tp->IsWorkerThread());
}

// Callers hand over named, const function objects as well as lambdas.
TEST(TaskProcessor, RunSyncTakesConstFunctionObjects) {
    auto tp = MakeProcessor();
    int runs = 0;
    const std::function<void()> named = [&] { ++runs; };
    const auto lambda = [&] { ++runs; };
    EXPECT_TRUE(tp->RunSync(named).ok());
    EXPECT_TRUE(tp->RunSync(lambda).ok());
    // Inside the worker both calls run inline, which brings the total to 4.
    tp->RunSync([&] {
        tp->RunSync(named);  // inline
        tp->RunSync(lambda);
    });
    EXPECT_EQ(runs, 4);
}

// Four threads make 2000 RunSync calls each. All of them run on the single worker, so the
// unguarded counter ends at 8000.
TEST(TaskProcessor, RunSyncFromManyThreadsSerialisesOnTheWorker) {
    auto tp = MakeProcessor();
    long counter = 0;  // unguarded on purpose: only the worker touches it
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) ASSERT_TRUE(tp->RunSync([&] { ++counter; }).ok());
        });
    for (auto& t : threads) t.join();
    long seen = -1;
    // The counter is read on the worker too, so the read needs no lock either.
    tp->RunSync([&] { seen = counter; });
    EXPECT_EQ(seen, 8000);
}

// RunSync inside every kind of callback of the same processor runs inline.
TEST(TaskProcessor, RunSyncInsideAnyCallbackRunsInline) {
    auto tp = MakeProcessor();
    struct Probe {
        bool inlineRun = false;
        bool ok = false;
    };
    // probe records whether RunSync ran its function before returning, and whether it reported ok.
    auto probe = [&](Probe& p) {
        bool ran = false;
        p.ok = tp->RunSync([&] { ran = true; }).ok();
        p.inlineRun = ran;  // set before RunSync returned
    };

    // There are three contexts: a posted callback, a one-shot timer due in 1 ms, and a RunSync
    // nested in another RunSync.
    Probe posted, timer, nested;
    Signal done;
    int finished = 0;
    tp->PostAsync([&] {
        probe(posted);
        done.Notify([&] { ++finished; });
    });
    auto t = std::make_shared<Timer>(1, 0, [&] {
        probe(timer);
        done.Notify([&] { ++finished; });
    }, tp);
    ASSERT_TRUE(t->Start());
    tp->RunSync([&] { tp->RunSync([&] { probe(nested); }); });
    // Only the posted and timer probes notify. The nested probe finishes within the outer RunSync.
    ASSERT_TRUE(done.WaitFor([&] { return finished == 2; }));
    t->CloseTimer();
    for (Probe* p : {&posted, &timer, &nested}) {
        EXPECT_TRUE(p->ok);
        EXPECT_TRUE(p->inlineRun);
    }
}

// 5000 posts, interleaved with a RunSync at each i % 1000 == 500 and a PostItem at each i % 1000
// == 700, must run in exactly the order they were issued.
TEST(TaskProcessor, PostsRunOnceInTheOrderTheyWereQueued) {
    auto tp = MakeProcessor();
    std::vector<int> order;
    Signal done;
    bool last = false;
    constexpr int kPosts = 5000;
    // Items posted without allocation keep their place too; each runs once,
    // as run, on the worker.
    struct Item {
        std::vector<int>* order;
        int value;
        bool onWorker = false;
    };
    std::vector<Item> items;
    // There is one Item per thousand posts, with values 100000, 101000 and so on up to 104000.
    for (int i = 0; i < kPosts; i += 1000) items.push_back({&order, 100000 + i});
    // The item records its thread whatever execute says, and adds its value only when told to
    // execute.
    auto runItem = [](void* context, bool execute) noexcept {
        auto* item = static_cast<Item*>(context);
        item->onWorker = CTaskProcessor::OnAnyWorker();
        if (execute) item->order->push_back(item->value);
    };
    for (int i = 0; i < kPosts; ++i) {
        if (i % 1000 == 500) tp->RunSync([&, i] { order.push_back(-i); });  // sync work keeps its place
        if (i % 1000 == 700) {
            // Item k is posted when i = 1000k + 700.
            ASSERT_TRUE(tp->PostItem(runItem, &items[static_cast<size_t>(i / 1000)]).ok());
        }
        ASSERT_TRUE(tp->PostAsync([&, i] { order.push_back(i); }).ok());
    }
    // This post runs only after every earlier post, since posts run in order.
    tp->PostAsync([&] { done.Notify([&] { last = true; }); });
    ASSERT_TRUE(done.WaitFor([&] { return last; }));
    std::vector<int> expected;
    for (int i = 0; i < kPosts; ++i) {
        if (i % 1000 == 500) expected.push_back(-i);
        // For i = 1700, the expected value is 100000 + 1700 - 700 = 101000, the item posted in
        // that thousand.
        if (i % 1000 == 700) expected.push_back(100000 + i - 700);
        expected.push_back(i);
    }
    std::vector<int> seen;
    // order is copied on the worker, the only thread that wrote it.
    tp->RunSync([&] { seen = order; });
    EXPECT_EQ(seen, expected);
    for (const Item& item : items) EXPECT_TRUE(item.onWorker) << item.value;
}

// A post made inside a callback waits in the queue until that callback returns, so 1 is pushed
// before 2.
TEST(TaskProcessor, PostFromTheWorkerRunsAfterTheCurrentCallback) {
    auto tp = MakeProcessor();
    std::vector<int> order;
    tp->RunSync([&] {
        tp->PostAsync([&] { order.push_back(2); });
        order.push_back(1);
    });
    tp->RunSync([] {});  // FIFO: the post has run
    std::vector<int> seen;
    tp->RunSync([&] { seen = order; });
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(TaskProcessor, TimerFirstExpiryAfterDueThenPeriodic) {
    auto tp = MakeProcessor();
    Signal s;
    std::vector<std::chrono::steady_clock::time_point> runs;
    auto start = std::chrono::steady_clock::now();
    // Timer(30, 10) is first due 30 ms after Start and then every 10 ms. Five expiries are
    // awaited.
    auto t = std::make_shared<Timer>(30, 10, [&] {
        s.Notify([&] { runs.push_back(std::chrono::steady_clock::now()); });
    }, tp);
    ASSERT_TRUE(t->Start());
    EXPECT_TRUE(t->Start());  // armed once; a second Start changes nothing
    ASSERT_TRUE(s.WaitFor([&] { return runs.size() >= 5; }));
    t->CloseTimer();
    tp->RunSync([] {});  // a running expiry has finished
    // runs is read under the Signal's mutex, the same lock the callback wrote it under.
    std::lock_guard lock(s.mutex());
    // Expiry k is due 30 + 10k ms after Start and never runs early.
    for (size_t k = 0; k < runs.size(); ++k)
        EXPECT_GE(runs[k] - start, std::chrono::milliseconds(30 + 10 * k)) << "expiry " << k;
}

// Two 1 ms periodic timers share one processor. The inside counter shows whether one body started
// while the other was still sleeping.
TEST(TaskProcessor, TwoTimersNeverRunAtTheSameTime) {
    auto tp = MakeProcessor();
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::atomic<int> runs{0};
    auto body = [&] {
        if (inside.fetch_add(1) != 0) overlap = true;
        std::this_thread::sleep_for(std::chrono::microseconds(300));  // widen the window
        inside.fetch_sub(1);
        runs.fetch_add(1);
    };
    auto a = std::make_shared<Timer>(1, 1, body, tp);
    auto b = std::make_shared<Timer>(1, 1, body, tp);
    ASSERT_TRUE(a->Start());
    ASSERT_TRUE(b->Start());
    // At least 60 runs give many chances for an overlap to show.
    EXPECT_TRUE(Eventually([&] { return runs.load() >= 60; }));
    a->CloseTimer();
    b->CloseTimer();
    tp->RunSync([] {});
    EXPECT_FALSE(overlap.load());
}

namespace {

// Fires once, `afterMs` from now, on `tp`: runs after every expiry that was
// due before it, so a timer that has not run by then did not run at all.
void waitForSentinel(const std::shared_ptr<CTaskProcessor>& tp, int64_t afterMs) {
    Signal s;
    bool fired = false;
    // A due time of afterMs and period 0 make the sentinel fire once. It is closed afterwards so
    // it stays registered no longer.
    auto sentinel = std::make_shared<Timer>(afterMs, 0, [&] { s.Notify([&] { fired = true; }); }, tp);
    ASSERT_TRUE(sentinel->Start());
    ASSERT_TRUE(s.WaitFor([&] { return fired; }));
    sentinel->CloseTimer();
}

}  // namespace

// A timer closed before Start cannot be armed: Start still returns true, but no expiry runs before
// a sentinel 30 ms later.
TEST(TaskProcessor, CloseTimerBeforeStartMakesALaterStartANoOp) {
    auto tp = MakeProcessor();
    std::atomic<int> runs{0};
    auto t = std::make_shared<Timer>(1, 1, [&] { ++runs; }, tp);
    EXPECT_TRUE(t->CloseTimer());
    EXPECT_TRUE(t->Start());
    waitForSentinel(tp, 30);
    EXPECT_EQ(runs.load(), 0);
}

// The timer is due in 20 ms. Closing it (twice) and dropping it first leaves nothing to fire by
// the 60 ms sentinel.
TEST(TaskProcessor, CloseTimerBeforeTheFirstExpiryStopsIt) {
    auto tp = MakeProcessor();
    std::atomic<int> runs{0};
    auto t = std::make_shared<Timer>(20, 5, [&] { ++runs; }, tp);
    ASSERT_TRUE(t->Start());
    EXPECT_TRUE(t->CloseTimer());
    EXPECT_TRUE(t->CloseTimer());  // twice is fine
    t.reset();
    waitForSentinel(tp, 60);
    EXPECT_EQ(runs.load(), 0);
}

// The callback closes its own timer on its third run. CloseTimer returns from inside the expiry,
// and no fourth run follows.
TEST(TaskProcessor, CloseTimerFromItsOwnCallbackReturnsAndStopsIt) {
    auto tp = MakeProcessor();
    std::atomic<int> runs{0};
    std::atomic<bool> closeResult{false};
    std::shared_ptr<Timer> t;
    // t is captured by reference and assigned before Start, so the callback can reach its own
    // timer.
    t = std::make_shared<Timer>(1, 1, [&] {
        if (++runs == 3) closeResult = t->CloseTimer();
    }, tp);
    ASSERT_TRUE(t->Start());
    ASSERT_TRUE(Eventually([&] { return runs.load() >= 3; }));
    waitForSentinel(tp, 30);
    EXPECT_TRUE(closeResult.load());
    EXPECT_EQ(runs.load(), 3);
    // The closed timer's function (and what it holds) has been let go.
    std::weak_ptr<Timer> weak = t;
    t.reset();
    // Dropping the test's reference frees the timer at once, so nothing else still holds it after
    // the close.
    EXPECT_TRUE(weak.expired());
}

// The callback blocks until released. CloseTimer from the test thread must return while it is
// blocked, and the blocked expiry stays the only run.
TEST(TaskProcessor, CloseTimerFromAnotherThreadDoesNotWaitForTheRunningExpiry) {
    auto tp = MakeProcessor();
    Signal s;
    bool entered = false, release = false;
    int runs = 0;
    std::shared_ptr<Timer> t;
    t = std::make_shared<Timer>(1, 1, [&] {
        {
            std::lock_guard lock(s.mutex());
            ++runs;
            entered = true;
        }
        s.Notify();
        ASSERT_TRUE(s.WaitFor([&] { return release; }));
    }, tp);
    ASSERT_TRUE(t->Start());
    ASSERT_TRUE(s.WaitFor([&] { return entered; }));
    EXPECT_TRUE(t->CloseTimer());  // returns although the callback is still blocked
    s.Notify([&] { release = true; });
    waitForSentinel(tp, 30);
    std::lock_guard lock(s.mutex());
    EXPECT_EQ(runs, 1);
}

TEST(TaskProcessor, TimerDroppedWithoutCloseStopsFiringAndIsFreed) {
    auto tp = MakeProcessor();
    std::atomic<int> runs{0};
    auto t = std::make_shared<Timer>(1, 1, [&] { ++runs; }, tp);
    std::weak_ptr<Timer> weak = t;
    ASSERT_TRUE(t->Start());
    ASSERT_TRUE(Eventually([&] { return runs.load() >= 2; }));
    // Expiries also run on the worker, so a reset done there falls between two of them. No later
    // expiry runs, and the timer is freed.
    tp->RunSync([&] { t.reset(); });  // between two expiries
    int seen = runs.load();
    waitForSentinel(tp, 30);
    EXPECT_EQ(runs.load(), seen);
    EXPECT_TRUE(weak.expired());
}

// Each of 20 rounds posts 50 items and drops the processor, alternately from this thread and from
// inside a worker callback. Queued work still runs, and the thread and descriptor counts return to
// the baseline.
TEST(TaskProcessor, TeardownRunsQueuedWorkAndLeavesNoThreadOrDescriptor) {
    MakeProcessor().reset();  // a sanitizer may start a helper thread of its own on the first thread
    const int threads = threadCount();
    const int fds = fdCount();
    for (int round = 0; round < 20; ++round) {
        auto tp = MakeProcessor();
        std::atomic<int> ran{0};
        for (int i = 0; i < 50; ++i) tp->PostAsync([&] { ++ran; });
        if (round % 2 == 0) {
            tp.reset();  // joined from this thread
        } else {
            // The last reference goes inside the processor's own callback.
            tp->PostAsync([keep = tp] {});
            tp.reset();
        }
        EXPECT_TRUE(Eventually([&] { return ran.load() == 50; }));
    }
    EXPECT_TRUE(Eventually([&] { return threadCount() == threads; })) << threadCount() << " vs " << threads;
    EXPECT_TRUE(Eventually([&] { return fdCount() == fds; })) << fdCount() << " vs " << fds;
}

// A started timer holds its processor. Dropping the test's reference leaves the processor alive
// until the timer is closed and released.
TEST(TaskProcessor, ProcessorHeldByAStartedTimerOutlivesItsOwner) {
    auto tp = MakeProcessor();
    std::weak_ptr<CTaskProcessor> weak = tp;
    std::atomic<int> runs{0};
    auto t = std::make_shared<Timer>(1, 1, [&] { ++runs; }, tp);
    ASSERT_TRUE(t->Start());
    tp.reset();
    ASSERT_TRUE(Eventually([&] { return runs.load() >= 2; }));
    EXPECT_FALSE(weak.expired());
    t->CloseTimer();
    // The timer may still be referenced by a running expiry, so the processor's release is awaited
    // with Eventually.
    t.reset();  // an expiry that is running still holds the timer
    EXPECT_TRUE(Eventually([&] { return weak.expired(); }));
}

using TaskProcessorDeathTest = ::testing::Test;

TEST_F(TaskProcessorDeathTest, ExceptionLeavingACallbackEndsTheProcess) {
    // The threadsafe style re-runs the test binary for each death statement, which suits a process
    // that starts worker threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An exception escaping a posted callback must end the process. The sleep only keeps the child
    // alive long enough for that, and the empty pattern matches any output.
    EXPECT_DEATH(
        {
            auto tp = MakeProcessor();
            tp->PostAsync([] { throw std::runtime_error("posted"); });
            tp->RunSync([] {});  // the worker dies before this returns
            std::this_thread::sleep_for(10s);
        },
        "");
    // The same holds for an exception escaping a timer expiry due at once.
    EXPECT_DEATH(
        {
            auto tp = MakeProcessor();
            auto t = std::make_shared<Timer>(0, 0, [] { throw std::runtime_error("timer"); }, tp);
            t->Start();
            std::this_thread::sleep_for(10s);
        },
        "");
}
