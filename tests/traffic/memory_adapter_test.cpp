// The in-memory adapter that the engine tests stand on: its stop request is
// sticky and its read loop hands over injected packets while the host inbox
// keeps what was written.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "MemoryAdapter.h"

namespace {

using namespace std::chrono_literals;
using velmo_test::MemoryAdapter;

// RequestStop is called before ReadLoop starts, so the stop must already be in place when the loop
// begins, and the loop has to return within 5 s. A failed count of 0 shows that ending on a stop
// is not reported as a failure.
TEST(MemoryAdapter, StopBeforeTheReadLoopEndsItAtOnce) {
    auto adapter = std::make_shared<MemoryAdapter>();
    adapter->RequestStop();
    auto loop = std::async(std::launch::async, [&] { return adapter->ReadLoop([](uint8_t*, size_t) {}); });
    ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(loop.get().failed, 0u);
}

TEST(MemoryAdapter, InjectedPacketsReachTheLoopAndWritesTheInbox) {
    auto adapter = std::make_shared<MemoryAdapter>();
    std::promise<std::vector<uint8_t>> seen;
    auto loop = std::async(std::launch::async, [&] {
        bool first = true;
        return adapter->ReadLoop([&](uint8_t* data, size_t length) {
            // The promise is set only for the first packet, because a second set_value on a
            // std::promise throws std::future_error.
            if (first) seen.set_value({data, data + length});
            first = false;
        });
    });
    // Inject runs only after WaitForReadLoop reports that the loop is running.
    ASSERT_TRUE(adapter->WaitForReadLoop(5s));
    adapter->Inject({0x45, 1, 2, 3});
    auto future = seen.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get(), (std::vector<uint8_t>{0x45, 1, 2, 3}));

    const uint8_t packet[] = {0x45, 9};
    // One scripted failure hits the first write and the second one succeeds. A zero-length write
    // fails by itself. The first packet in the inbox must be the one successful write.
    adapter->FailNextWrites(1);
    EXPECT_EQ(adapter->WritePacket(packet, sizeof packet).failed, 1u);
    EXPECT_EQ(adapter->WritePacket(packet, sizeof packet).failed, 0u);
    EXPECT_EQ(adapter->WritePacket(packet, 0).failed, 1u);
    auto written = adapter->WaitForHostPacket(5s);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, (std::vector<uint8_t>{0x45, 9}));

    adapter->RequestStop();
    ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(adapter->ReadLoopRunning());
}

// There are two scripted failures, then a success. The hook counts all three calls, failed or not.
// StartCalls records every call's arguments, and the third call's ownAddress is the fifth
// argument, 3.
TEST(MemoryAdapter, ScriptedStartFailuresThenSuccessAndTheHook) {
    auto adapter = std::make_shared<MemoryAdapter>();
    int hookRuns = 0;
    adapter->SetStartHook([&] { ++hookRuns; });
    adapter->FailNextStarts(2);
    const TaskProcessor::sockaddr_union relay{};
    const std::vector<TrafficAdapter::routePrefix> routes{{0, 0}};
    for (uint32_t expected : {1u, 1u, 0u}) {
        EXPECT_EQ(adapter->Start(false, 1, 2, 16, 3, relay, routes, {}, nullptr).failed, expected);
    }
    EXPECT_EQ(hookRuns, 3);
    ASSERT_EQ(adapter->StartCalls().size(), 3u);
    EXPECT_EQ(adapter->StartCalls()[2].ownAddress, 3u);
    EXPECT_EQ(adapter->StartCalls()[2].routes.size(), 1u);
}

}  // namespace
