// A server Start short of descriptors or threads: it fails with its reason,
// the stop returns at once, nothing keeps the rule after the stop, and a later
// Start, with room again, brings the adapter and its firewall watch up.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "FirewallWatch.h"
#include "Log.h"
#include "MemoryFirewall.h"
#include "OperationResult.h"
#include "ThreadTesting.h"
#include "WintunVpn.h"
#include "adapter_lab.h"

using namespace adapterlab;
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

struct AdapterShortage : ::testing::Test {
    std::shared_ptr<CLogTransfer> log = std::make_shared<CLogTransfer>();
    std::shared_ptr<CMemoryFirewall> firewall = std::make_shared<CMemoryFirewall>();
    void SetUp() override { ADAPTER_NEEDS_NAMESPACE(); }
    void TearDown() override { ThreadTesting::refuse(CFirewallWatch::kThreadSite, 0); }
    TrafficAdapter::VpnResult start(CWintunVpn& vpn, bool server) {
        TaskProcessor::sockaddr_union relay{};
        return vpn.Start(server, kNetwork, ip("255.255.0.0"), 16, kOwn, relay, {{kNetwork, 16}}, {}, log);
    }
};

TEST_F(AdapterShortage, ServerStartWithoutTheWatchsStopEventFailsAndTheStopReturns) {
    std::shared_ptr<CWintunVpn> vpn;
    {
        NoDescriptors none;
        vpn = std::make_shared<CWintunVpn>(firewall);
    }
    TrafficAdapter::VpnResult started = start(*vpn, true);
    EXPECT_EQ(started.failed, 1u);
    EXPECT_EQ(started.message, "Failed to create event error=" + systemErrorText(EMFILE));
    EXPECT_FALSE(linkExists("velmo-server"));
    ASSERT_TRUE(returnsWithin([vpn] { vpn->RequestStop(); }, 5s)) << "the stop hangs";
    EXPECT_TRUE(firewall->rules.empty()) << "no rule without a watch that can be stopped";
    // A client needs no watch: its Start comes up.
    std::shared_ptr<CWintunVpn> client;
    {
        NoDescriptors none;
        client = std::make_shared<CWintunVpn>(firewall);
    }
    started = start(*client, false);
    EXPECT_EQ(started.failed, 0u) << started.message;
    EXPECT_TRUE(linkExists("velmo-client"));
}

// The watch's thread or its notification socket cannot be made: the Start
// fails and keeps nothing running; the next Start, with room, has both.
TEST_F(AdapterShortage, ServerStartWhoseWatchCannotBeMadeFailsAndTheNextOneWatches) {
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
        auto vpn = std::make_shared<CWintunVpn>(firewall);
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
