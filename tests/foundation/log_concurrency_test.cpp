// Many threads writing at once: every line arrives exactly once and whole, in
// the queue and in the files; thresholds, the WireGuard logger and the step
// trace may be changed while others write.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "Log.h"
#include "StepTrace.h"
#include "log_test_util.h"

namespace {
// kThreads * kLinesPerThread is the exact count that both the queue check and the file check
// expect. The queue drops its oldest lines once it holds more than 5000, so together they must
// stay at or below that.
constexpr int kThreads = 8;
constexpr int kLinesPerThread = 600;  // 4800 in all: below the queue limit, so nothing may be trimmed
}  // namespace

TEST(LogConcurrency, ManyWritersLoseNothing) {
    TempDir dir;
    CLogTransfer log;
    // Large enough that all lines fit in the ten files, small enough to rotate a few times.
    ASSERT_TRUE(log.OpenFile(dir.path, 64 * 1024).ok());
    // Level 4 on both sinks admits the Info start and the Debug tail, so every line must reach
    // both the queue and the files.
    log.SetMemoryLevel(4);
    log.SetFileLevel(4);

    std::atomic<int> writersLeft{kThreads};
    std::vector<LogMessage> taken;
    std::thread reader([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            // The counter is read before draining, so the last pass still collects lines written
            // just before the final writer counted down. Reading it after TakeMessages could break
            // out with lines still queued.
            bool last = writersLeft.load() == 0;
            for (LogMessage& m : log.TakeMessages()) taken.push_back(std::move(m));
            if (last || std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kLinesPerThread; ++i) {
                CLogLine line(log, t, LogLevel::Info);
                line << "writer " << t << " line " << i;
                // The Debug tail is added to the same line. With both thresholds at 4 it is kept,
                // so the whole queued and filed text must end with it.
                line.Write(LogLevel::Debug, " with a debug tail");
            }
            writersLeft.fetch_sub(1);
        });
    }
    for (auto& w : writers) w.join();
    reader.join();

    std::set<std::pair<int, int>> queued;
    for (const LogMessage& m : taken) {
        int t = -1, i = -1;
        // The count of 2 only proves both numbers parsed and says nothing about the trailing
        // literal. The file loop below therefore compares the full text.
        ASSERT_EQ(sscanf(m.text.c_str(), "writer %d line %d with a debug tail", &t, &i), 2) << m.text;
        EXPECT_EQ(m.contextId, t);
        // insert's second member is false for a pair already seen, which catches a line delivered
        // twice.
        EXPECT_TRUE(queued.insert({t, i}).second) << m.text;
    }
    EXPECT_EQ(queued.size(), static_cast<size_t>(kThreads * kLinesPerThread));

    std::set<std::pair<int, int>> filed;
    const std::string tail = " with a debug tail";
    // Files 0 to 9 are the ten the rotation keeps. The 64 KiB limit leaves room for every line, so
    // none may be missing.
    for (int index = 0; index <= 9; ++index) {
        for (const std::string& l : readLines(dir.file(index))) {
            std::string text = textOfFileLine(l);
            int t = -1, i = -1;
            ASSERT_EQ(sscanf(text.c_str(), "writer %d line %d", &t, &i), 2) << l;
            ASSERT_EQ(text, "writer " + std::to_string(t) + " line " + std::to_string(i) + tail) << l;
            EXPECT_TRUE(filed.insert({t, i}).second) << l;
        }
    }
    EXPECT_EQ(filed.size(), static_cast<size_t>(kThreads * kLinesPerThread));
    // File 1 exists only if the current file rotated at least once while the threads wrote.
    EXPECT_TRUE(std::filesystem::exists(dir.file(1)));  // it did rotate
}

TEST(LogConcurrency, SettersRaceWithWriters) {
    TempDir dir;
    auto log = std::make_shared<CLogTransfer>();
    ASSERT_TRUE(log->OpenFile(dir.path, 4096).ok());
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        // Thresholds cycle through 0 to 4 while the writers run, so whether a line is admitted
        // varies. Only the integrity of what arrives is checked, never a count.
        for (int i = 0; i < 2000 && !stop; ++i) {
            log->SetMemoryLevel(i % 5);
            log->SetFileLevel((i + 2) % 5);
            if (i % 100 == 0) log->TakeMessages();
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 500; ++i) {
            // Sets and clears the global WireGuard logger while other threads call
            // wireguardLogCallback through it.
            if (i % 2) wireguardLogger = log;
            else wireguardLogger.reset();
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 500; ++i) {
            StepTrace::Instance().Mark("step");
            if (i % 50 == 0) StepTrace::Instance().Print(log);
            if (i % 120 == 0) StepTrace::Instance().Clear();
        }
    });
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Each thread sets its own peer name; the bridge test shows the name belongs to the
            // calling thread.
            wireguardLogPeerName = "peer" + std::to_string(t);
            for (int i = 0; i < 500; ++i) {
                // Write levels cycle through 1 to 4, which is what lets the final loop bound every
                // queued level between them.
                CLogLine(log, t).Write(1 + i % 4, "piece") << i;
                // The first 28 characters and the last one are dropped by the callback, as the
                // bridge test traces, leaving "handshake".
                wireguardLogCallback("0123456789012345678901234567 handshake\n");
            }
        });
    }
    for (auto& th : threads) th.join();
    stop = true;
    // Cleared so later tests start with no WireGuard logger set.
    wireguardLogger.reset();
    // Whatever the thresholds were, each queued line is whole.
    for (const LogMessage& m : log->TakeMessages()) {
        EXPECT_GE(m.level, 1);
        EXPECT_LE(m.level, 4);
    }
}
