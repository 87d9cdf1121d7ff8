// The client watch's test of the flock mark never takes the lock: clients
// that start while it looks are never turned away.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include "NamedMutex.h"

TEST(MarkConcurrency, TestingTheFlockMarkNeverTurnsAClientAway) {
    char pattern[] = "/tmp/velmo-mark-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string path = dir + "/velmo.lock";
    {
        NamedMutex maker;
        ASSERT_EQ(maker.TakeFlock(path, 0640), 0);
    }
    std::atomic<bool> done{false};
    std::atomic<int> tests{0};
    std::thread watch([&] {
        while (!done.load()) {
            (void)NamedMutex::TestFlock(path);
            tests.fetch_add(1);
        }
    });
    // Each take meets the watch at work; a test that took the lock, even
    // shared, would refuse some of them.
    constexpr int kTakes = 3000;
    int refused = 0;
    bool watchRuns = true;
    for (int i = 0; i < kTakes && watchRuns; ++i) {
        const int before = tests.load();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (tests.load() == before && std::chrono::steady_clock::now() < end) std::this_thread::yield();
        watchRuns = tests.load() != before;
        NamedMutex client;
        if (client.TakeExistingFlock(path) != 0) ++refused;
    }
    done.store(true);
    watch.join();
    EXPECT_TRUE(watchRuns);
    EXPECT_EQ(refused, 0);
    std::filesystem::remove_all(dir);
}
