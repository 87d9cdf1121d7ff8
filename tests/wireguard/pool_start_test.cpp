// The crypto pool when its threads cannot be made: the failure is reported
// through the engine's log hook, every set still runs whole on its caller, and
// the missing threads are tried again until they run. Its own process: the
// pool starts once per process.
#include "WireGuardEngine.h"
#include "WireGuardPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex linesMutex;
std::vector<std::string> lines;
void record(const char* line) {
    std::lock_guard<std::mutex> lock(linesMutex);
    lines.emplace_back(line + 28); // past the time prefix
}
std::vector<std::string> linesSoFar() {
    std::lock_guard<std::mutex> lock(linesMutex);
    return lines;
}

// Each index's runs and whether any ran on a thread other than the caller.
struct Set {
    std::vector<std::atomic<int>> runs;
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> elsewhere{false};
    explicit Set(size_t n) : runs(n) {}
    static void work(void* context, uint32_t i) {
        auto* s = static_cast<Set*>(context);
        s->runs[i].fetch_add(1);
        if (std::this_thread::get_id() != s->caller)
            s->elsewhere.store(true);
        // Long enough that a woken thread finds indices left.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    bool eachOnce() const {
        for (const auto& r : runs)
            if (r.load() != 1)
                return false;
        return true;
    }
};

} // namespace

TEST(WireGuardPool, AThreadThatCannotBeMadeIsReportedAndTriedAgain) {
    ASSERT_TRUE(WireGuardEngine::setLogCallback(&record));
    // Two threads wanted; the first three starts fail, and a failed start is
    // tried again at the next set.
    WireGuardPool::configureForTesting(2, 4);
    WireGuardPool::failThreadStartsForTesting(3, 0);

    Set first(200);
    WireGuardPool::runAll(&Set::work, &first, 200);
    EXPECT_TRUE(first.eachOnce());
    EXPECT_FALSE(first.elsewhere.load()) << "no thread could be made, yet another one ran";
    std::vector<std::string> after = linesSoFar();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0], "Cannot start a crypto thread (0 of 2 running), trying again later: Resource temporarily "
                        "unavailable\n");

    // Two more sets meet the two starts left to fail: no second line for them.
    for (int set = 0; set < 2; ++set) {
        Set s(200);
        WireGuardPool::runAll(&Set::work, &s, 200);
        EXPECT_TRUE(s.eachOnce()) << set;
    }
    EXPECT_EQ(linesSoFar().size(), 1u);
    EXPECT_EQ(WireGuardPool::threadCount(), 2u);
    after = linesSoFar();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1], "Crypto threads started (2 of 2 running)\n");

    // The threads it made take part in the sets.
    bool shared = false;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !shared && std::chrono::steady_clock::now() < deadline;) {
        Set s(400);
        WireGuardPool::runAll(&Set::work, &s, 400);
        ASSERT_TRUE(s.eachOnce());
        shared = s.elsewhere.load();
    }
    EXPECT_TRUE(shared) << "no set ran on the pool's threads";
    EXPECT_EQ(linesSoFar().size(), 2u);
}
