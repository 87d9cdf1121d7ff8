// The stop request against the read loop: while it waits, before and during
// Start, under a flood; and release after the last reference.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "Log.h"
#include "MemoryFirewall.h"
#include "WintunVpn.h"
#include "adapter_lab.h"

using namespace adapterlab;
using TrafficAdapter::routePrefix;
using namespace std::chrono_literals;

static ::testing::Environment* const namespaceEnvironment =
    ::testing::AddGlobalTestEnvironment(new NamespaceEnvironment);

namespace {

const uint32_t kNetwork = ip("172.30.0.0");
const uint32_t kOwn = ip("172.30.0.5");

struct AdapterStop : ::testing::Test {
    std::shared_ptr<CLogTransfer> log = std::make_shared<CLogTransfer>();
    TaskProcessor::sockaddr_union relay{};
    void SetUp() override { ADAPTER_NEEDS_NAMESPACE(); }
    TrafficAdapter::VpnResult start(CWintunVpn& vpn, bool server = true) {
        return vpn.Start(server, kNetwork, ip("255.255.0.0"), 16, kOwn, relay, {{kNetwork, 16}}, {}, log);
    }
};

// Runs ReadLoop on its own thread; done() tells whether it returned.
struct LoopThread {
    std::future<TrafficAdapter::VpnResult> result;
    LoopThread(CWintunVpn& vpn, CWintunVpn::PacketFunction f = [](uint8_t*, size_t) {}) {
        result = std::async(std::launch::async, [&vpn, f] { return vpn.ReadLoop(f); });
    }
    bool returnsWithin(std::chrono::milliseconds limit) { return result.wait_for(limit) == std::future_status::ready; }
};

TEST_F(AdapterStop, RequestDuringTheWaitEndsTheLoop) {
    CWintunVpn vpn(std::make_shared<CMemoryFirewall>());
    ASSERT_EQ(start(vpn).failed, 0u);
    LoopThread loop(vpn);
    EXPECT_FALSE(loop.returnsWithin(200ms)) << "the loop waits for packets";
    vpn.RequestStop();
    ASSERT_TRUE(loop.returnsWithin(2000ms));
    EXPECT_EQ(loop.result.get().failed, 0u);
}

TEST_F(AdapterStop, StopBeforeStartEndsTheLoopAtOnce) {
    CWintunVpn vpn(std::make_shared<CMemoryFirewall>());
    vpn.RequestStop();
    ASSERT_EQ(start(vpn).failed, 0u);
    LoopThread loop(vpn);
    ASSERT_TRUE(loop.returnsWithin(2000ms));
    EXPECT_EQ(loop.result.get().failed, 0u);
}

TEST_F(AdapterStop, StopRacingStartEndsTheLoopAtOnce) {
    for (int round = 0; round < 20; ++round) {
        CWintunVpn vpn(std::make_shared<CMemoryFirewall>());
        std::atomic<bool> go{false};
        std::thread stopper([&] {
            while (!go.load()) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::microseconds(round * 150));
            vpn.RequestStop();
        });
        go.store(true);
        auto started = start(vpn);
        stopper.join();
        ASSERT_EQ(started.failed, 0u) << started.message;
        LoopThread loop(vpn);
        ASSERT_TRUE(loop.returnsWithin(2000ms)) << "round " << round;
        EXPECT_EQ(loop.result.get().failed, 0u);
    }
}

TEST_F(AdapterStop, PacketFunctionThatStopsSeesNoFurtherPacket) {
    CWintunVpn vpn(std::make_shared<CMemoryFirewall>());
    ASSERT_EQ(start(vpn).failed, 0u);
    std::atomic<bool> stopped{false};
    std::atomic<int> seen{0}, afterStop{0};
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        int fd = udpSocket(kOwn, 0);
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (flooding.load() && std::chrono::steady_clock::now() < deadline)
            for (int i = 0; i < 64; ++i) sendUdp(fd, ip("172.30.7.7"), 9, std::string(200, 'x'));
        ::close(fd);
    });
    LoopThread loop(vpn, [&](uint8_t*, size_t) {
        if (stopped.load()) ++afterStop;
        if (++seen == 200) {
            vpn.RequestStop();
            stopped.store(true);
        }
    });
    bool returned = loop.returnsWithin(8000ms);
    flooding.store(false);
    flood.join();
    ASSERT_TRUE(returned);
    EXPECT_EQ(loop.result.get().failed, 0u);
    EXPECT_EQ(seen.load(), 200);
    EXPECT_EQ(afterStop.load(), 0);
}

TEST_F(AdapterStop, LastReferenceRemovesLinkRoutesAndFds) {
    // One warm-up cycle: the first use of the log and the firewall may keep
    // process-wide state.
    {
        auto vpn = std::make_shared<CWintunVpn>(std::make_shared<CMemoryFirewall>());
        ASSERT_EQ(start(*vpn).failed, 0u);
    }
    size_t fds = openFdCount();
    for (int cycle = 0; cycle < 50; ++cycle) {
        auto vpn = std::make_shared<CWintunVpn>(std::make_shared<CMemoryFirewall>());
        auto started = start(*vpn, cycle % 2 == 0);
        ASSERT_EQ(started.failed, 0u) << started.message;
        {
            LoopThread loop(*vpn);
            vpn->RequestStop();
            ASSERT_TRUE(loop.returnsWithin(2000ms));
        }
        vpn.reset();
        ASSERT_FALSE(linkExists("velmo-server")) << "cycle " << cycle;
        ASSERT_FALSE(linkExists("velmo-client")) << "cycle " << cycle;
        ASSERT_EQ(capture("ip -4 route show table main proto static"), "") << "cycle " << cycle;
        ASSERT_EQ(openFdCount(), fds) << "cycle " << cycle;
    }
}

}  // namespace
