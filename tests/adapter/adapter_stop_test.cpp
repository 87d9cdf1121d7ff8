// The stop request against the read loop: while it waits, before and during
// Start, under a flood; release after the last reference; and a server Start
// short of descriptors or threads, which fails with its reason, leaves a stop
// that returns at once and lets a later Start, with room, come up watched.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "FirewallWatch.h"
#include "Log.h"
#include "MemoryFirewall.h"
#include "OperationResult.h"
#include "ThreadTesting.h"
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

// While it lives, no new descriptor can be made (EMFILE).
struct NoDescriptors {
    rlimit saved{};
    NoDescriptors() {
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit tight = saved;
        tight.rlim_cur = 0;
        EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    }
    ~NoDescriptors() { setrlimit(RLIMIT_NOFILE, &saved); }
};

// Runs f on a thread of its own and waits for it up to the limit. A call that
// does not return is left behind with what it holds: it may never return.
bool returnsWithin(std::function<void()> f, std::chrono::milliseconds limit) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> returned = done->get_future();
    std::thread([f = std::move(f), done]() mutable {
        f();
        f = nullptr;  // what it held goes before the caller hears of the return
        done->set_value();
    }).detach();
    return returned.wait_for(limit) == std::future_status::ready;
}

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

// Made where no descriptor can be. The same construction with room comes
// first, so that a sanitizer's type checks of these calls need no descriptor
// of their own under the limit.
std::shared_ptr<CWintunVpn> madeWithoutDescriptors(const std::shared_ptr<CFirewallBackend>& firewall) {
    std::make_shared<CWintunVpn>(firewall).reset();
    NoDescriptors none;
    return std::make_shared<CWintunVpn>(firewall);
}

TEST_F(AdapterStop, ServerStartWithoutTheWatchsStopEventFailsAndTheStopReturns) {
    auto firewall = std::make_shared<CMemoryFirewall>();
    std::shared_ptr<CWintunVpn> vpn = madeWithoutDescriptors(firewall);
    TrafficAdapter::VpnResult started = start(*vpn, true);
    EXPECT_EQ(started.failed, 1u);
    EXPECT_EQ(started.message, "Failed to create event error=" + systemErrorText(EMFILE));
    EXPECT_FALSE(linkExists("velmo-server"));
    ASSERT_TRUE(returnsWithin([vpn] { vpn->RequestStop(); }, 5s)) << "the stop hangs";
    EXPECT_TRUE(firewall->rules.empty()) << "no rule without a watch that can be stopped";
    // A client needs no watch: its Start comes up.
    std::shared_ptr<CWintunVpn> client = madeWithoutDescriptors(firewall);
    started = start(*client, false);
    EXPECT_EQ(started.failed, 0u) << started.message;
    EXPECT_TRUE(linkExists("velmo-client"));
}

// The watch's thread or its notification socket cannot be made: the Start
// fails and keeps nothing running; the next Start, with room, has both.
TEST_F(AdapterStop, ServerStartWhoseWatchCannotBeMadeFailsAndTheNextOneWatches) {
    struct Case {
        const char* what;
        bool descriptors;  // else the thread
        std::string message;
    } cases[] = {
        {"thread", false, "Firewall watch thread cannot be made error=" + systemErrorText(EAGAIN)},
        {"socket", true, "Firewall watch socket cannot be made error=" + systemErrorText(EMFILE)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto vpn = std::make_shared<CWintunVpn>(std::make_shared<CMemoryFirewall>());
        TrafficAdapter::VpnResult started;
        if (c.descriptors) {
            NoDescriptors none;
            started = start(*vpn, true);
        } else {
            ThreadTesting::refuse(CFirewallWatch::kThreadSite, 1);
            started = start(*vpn, true);
            ThreadTesting::refuse(CFirewallWatch::kThreadSite, 0);
        }
        EXPECT_EQ(started.failed, 1u);
        EXPECT_EQ(started.message, c.message);
        EXPECT_FALSE(linkExists("velmo-server"));

        started = start(*vpn, true);
        ASSERT_EQ(started.failed, 0u) << started.message;
        EXPECT_TRUE(linkExists("velmo-server"));
        ASSERT_EQ(run("nft add table inet velmoshort && nft delete table inet velmoshort"), 0);
        EXPECT_TRUE(waitFor([&] { return vpn->firewallNotifications() > 0; }))
            << "the watch of the second Start hears the ruleset";
        EXPECT_TRUE(returnsWithin([vpn] { vpn->RequestStop(); }, 5s)) << "the stop hangs";
    }
}

}  // namespace
