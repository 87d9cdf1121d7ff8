// The engine wrapper's runs and state lines, with fake runs behind its seam.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "EngineWrapper.h"
#include "StatusReply.h"
#include "ThreadTesting.h"
#include "fake_run.h"

using namespace hosttest;

namespace {

// Each test starts from the state CommandStateFixture restores: a settings file naming
// backend.test, the fake run maker behind the wrapper, no run, no pending reset and an empty log
// queue.
class EngineWrapper : public CommandStateFixture {
protected:
    CEngineWrapper& wrapper() { return CEngineWrapper::Instance(); }
    authParameters auth() { return authParameters::makePassword("net", "pw", false, "", ""); }
    // Stop leaves the run's reset to another thread, so tests wait for PendingResets to reach zero
    // (within waitUntil's 5 s default) before they check what the stop left.
    void settle() { ASSERT_TRUE(waitUntil([&] { return wrapper().PendingResets() == 0; })); }
};

}  // namespace

// Even with no run, Stop writes both of its lines and leaves the node type at 0.
TEST_F(EngineWrapper, StopWithoutARun) {
    TakeLines();
    EXPECT_TRUE(wrapper().Stop());
    settle();
    EXPECT_EQ(TakeLines(), (std::vector<std::string>{"Stopping...", "Work is stopped"}));
    EXPECT_EQ(wrapper().EngineState(), CEngineWrapper::Stopped);
    EXPECT_EQ(wrapper().NodeType(), 0);
}

TEST_F(EngineWrapper, StartThenStopWritesTheLinesInOrder) {
    TakeLines();
    // The fake run records the host it was given, so "backend.test" in its calls shows that Start
    // read the fixture's settings file.
    ASSERT_TRUE(wrapper().Start(true, "node", auth(), "key"));
    auto run = runs.Last();
    ASSERT_TRUE(run);
    EXPECT_EQ(wrapper().Logger()->MemoryLevel(), 4);
    EXPECT_EQ(wrapper().Logger()->FileLevel(), 4);
    wrapper().Stop();
    settle();
    EXPECT_EQ(TakeLines(), (std::vector<std::string>{"Initialization started", "Stopping...", "Server stopped"}));
    // The adapter is told to stop before the run itself.
    EXPECT_EQ(run->Calls(), (std::vector<std::string>{"start backend.test node server", "adapter-stop", "stop"}));
    EXPECT_EQ(wrapper().GetStatusInfo(), nullptr);
    EXPECT_EQ(wrapper().NodeType(), 0);
}

TEST_F(EngineWrapper, StopWithoutARoomForTheResetThreadResetsAtOnce) {
    ASSERT_TRUE(wrapper().Start(true, "node", auth(), "key"));
    TakeLines();
    // With the reset thread refused once, Stop does the reset itself: PendingResets is already
    // zero and the status is gone without settle().
    ThreadTesting::refuse(CEngineWrapper::kResetThreadSite, 1);
    EXPECT_TRUE(wrapper().Stop());
    ThreadTesting::refuse(CEngineWrapper::kResetThreadSite, 0);
    EXPECT_EQ(wrapper().PendingResets(), 0);
    EXPECT_EQ(TakeLines(), (std::vector<std::string>{"Stopping...", "Server stopped"}));
    EXPECT_EQ(wrapper().GetStatusInfo(), nullptr);
    ASSERT_TRUE(wrapper().Start(false, "next", auth(), ""));
    EXPECT_EQ(wrapper().EngineState(), CEngineWrapper::Initializing);
}

TEST_F(EngineWrapper, StopThenStartKeepsTheNewRun) {
    {
        // Both commands run before the reset of the stop gets its turn.
        std::lock_guard lock(commandMutex());
        wrapper().Start(false, "first", auth(), "");
        wrapper().Stop();
        wrapper().Start(false, "second", auth(), "");
    }
    settle();
    ASSERT_EQ(runs.Count(), 2u);
    auto second = runs.Last();
    EXPECT_NE(wrapper().GetStatusInfo(), nullptr);
    EXPECT_EQ(wrapper().EngineState(), CEngineWrapper::Initializing);
    // Node type follows the last start: 1 for a client here, 2 for a server in
    // SecondStartStopsTheFirst, 0 once no run is left.
    EXPECT_EQ(wrapper().NodeType(), 1);
    EXPECT_EQ(second->Calls(), std::vector<std::string>{"start backend.test second client"});
    // And it can still be stopped.
    wrapper().Stop();
    settle();
    EXPECT_EQ(second->Calls().back(), "stop");
    EXPECT_EQ(wrapper().GetStatusInfo(), nullptr);
}

TEST_F(EngineWrapper, SecondStartStopsTheFirst) {
    wrapper().Start(false, "one", auth(), "");
    auto first = runs.Last();
    wrapper().Start(true, "two", auth(), "");
    auto second = runs.Last();
    ASSERT_NE(first, second);
    // No settle() here: the first run's adapter-stop and stop are already recorded when the second
    // Start returns.
    EXPECT_EQ(first->Calls(), (std::vector<std::string>{"start backend.test one client", "adapter-stop", "stop"}));
    EXPECT_EQ(second->Calls(), std::vector<std::string>{"start backend.test two server"});
    EXPECT_EQ(wrapper().NodeType(), 2);
}

TEST_F(EngineWrapper, RunThatCannotBeMadeLeavesTheErrorAndNoEngine) {
    // With failWith set, the maker returns no run and this text, which becomes the wrapper's
    // message.
    runs.failWith = "Init failed: error=24 Too many open files";
    TakeLines();
    EXPECT_FALSE(wrapper().Start(false, "node", auth(), ""));
    EXPECT_EQ(wrapper().EngineState(), CEngineWrapper::Error);
    EXPECT_EQ(wrapper().Message(), "Init failed: error=24 Too many open files");
    EXPECT_EQ(wrapper().GetStatusInfo(), nullptr);
    EXPECT_EQ(TakeLines(), std::vector<std::string>{"Initialization started"});
    std::lock_guard lock(commandMutex());
    statusSnapshot s = statusCommand();
    EXPECT_EQ(s.current, kReportedError);
    EXPECT_EQ(s.lastError, "Init failed: error=24 Too many open files");
    // The status still reports the client node type the failed start asked for, next to the
    // reported-error state.
    EXPECT_EQ(s.nodeType, 1);
}

TEST_F(EngineWrapper, SettingsThatDoNotLoadStopTheStart) {
    FILE* f = std::fopen(configPath.c_str(), "w");
    std::fputs("{not json", f);
    std::fclose(f);
    // Unreadable settings fail the start before the maker is ever called, so no run is counted.
    EXPECT_FALSE(wrapper().Start(false, "node", auth(), ""));
    EXPECT_EQ(wrapper().EngineState(), CEngineWrapper::Error);
    EXPECT_FALSE(wrapper().Message().empty());
    EXPECT_EQ(runs.Count(), 0u);
}

TEST_F(EngineWrapper, SameStateIsLoggedOnceAndErrorWritesNone) {
    TakeLines();
    // Trace: 3 writes a line, the second 3 writes none, 4 writes none, and 3 again writes one
    // since the state changed in between.
    wrapper().LogState(3);
    wrapper().LogState(3);
    wrapper().LogState(4);
    wrapper().LogState(3);
    wrapper().SetState(4, "x", 0);
    // Only the message changes with repeated SetState calls: the last text, "y", is kept.
    wrapper().SetState(4, "y", 0);
    EXPECT_EQ(TakeLines(), (std::vector<std::string>{"Initialization started", "Initialization started"}));
    EXPECT_EQ(wrapper().Message(), "y");
}

TEST_F(EngineWrapper, ConcurrentCommandsAndResetsStayConsistent) {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    const char* requests[] = {
        R"({"req":100,"start":{"isServer":false,"nodeName":"n","serverName":"s","type":"password"}})",
        R"({"req":100,"stop":1})",
        R"({"req":100,"status":1})",
        R"({"req":100,"data":1,"level":3})",
        R"({"req":100,"bad":1})",
    };
    for (int t = 0; t < 5; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 200; ++i) {
                // Indexing by (t + i) % 5 sends every thread through all five requests, each from
                // a different one, so starts, stops and the bad request overlap; every reply, the
                // bad one included, carries "rpl":100.
                std::string reply = processCommand(requests[(t + i) % 5]);
                ASSERT_NE(reply.find("\"rpl\":100"), std::string::npos);
            }
        });
    }
    go.store(true);
    for (auto& t : threads) t.join();
    StopAndSettle();
    EXPECT_EQ(wrapper().EngineState(), CEngineWrapper::Stopped);
    EXPECT_EQ(wrapper().GetStatusInfo(), nullptr);
    // Every run that was made was also stopped.
    std::lock_guard lock(runs.mutex);
    // Each run ever made ends with "stop", whichever thread's command made it.
    for (auto& run : runs.made) EXPECT_EQ(run->Calls().back(), "stop");
}
