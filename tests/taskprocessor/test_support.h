#pragma once
// Small helpers for the task-processor tests: bounded waits and a processor
// that is known to be running.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "TaskProcessor.h"

namespace tptest {

using namespace std::chrono_literals;

// Waits until `done` holds, checking again whenever Notify is called; false
// after `limit`.
class Signal {
public:
    // Notifies under the lock: the waiter may destroy the Signal as soon as
    // it sees the change.
    void Notify(std::function<void()> change = {}) {
        std::lock_guard lock(mutex_);
        if (change) change();
        cv_.notify_all();
    }
    template <class Pred>
    bool WaitFor(Pred done, std::chrono::milliseconds limit = 5000ms) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, done);
    }
    std::mutex& mutex() { return mutex_; }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
};

inline std::shared_ptr<TaskProcessor::CTaskProcessor> MakeProcessor() {
    auto tp = std::make_shared<TaskProcessor::CTaskProcessor>();
    OperationResult r = tp->Init();
    EXPECT_TRUE(r.ok()) << r.message;
    return tp;
}

// Polls `done` (a cheap, thread-safe check) until it holds or `limit` passes.
template <class Pred>
bool Eventually(Pred done, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace tptest
