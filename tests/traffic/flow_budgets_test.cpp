// What a device's flows may take from the exit node, with real kernel stacks
// in the namespaces of ForwardingLab.h: DNS from new source ports beside TCP
// connections (UDP flows have budgets of their own, and at the cap an idle
// flow makes room), and the SYNs that may open an outbound connection.
// Without CAP_NET_ADMIN the tests skip.

#include <arpa/inet.h>

#include <chrono>

#include "DnsFlood.h"
#include "FloodRig.h"

using namespace engine_test;

namespace {

class FlowBudgets : public velmo_test::FloodForwardingTest {
protected:
    size_t tcpSessions() {
        return rig->onWorker([](Engine& e) { return Access::tcpSessionsByFlow(e).size(); });
    }
};

TEST_F(FlowBudgets, DnsFromNewPortsNeverLocksOutTcp) {
    rig->onWorker([](Engine& e) {
        Access::sessionCapsFitted(e) = true;
        Access::udpSessionCapPerOrigin(e) = 64;
    });
    const auto start = std::chrono::steady_clock::now();
    velmo_test::FloodFigures f;
    asClient([&] { f = velmo_test::runDnsFlood(400, 0, kTcpPort, 20, 10); });
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(f.tcpTries, 10u);
    EXPECT_EQ(f.tcpRefused, 0u) << f.tcpTries << " connections";
    EXPECT_EQ(f.queries, 400u);
    EXPECT_EQ(f.answered, f.queries);
    EXPECT_EQ(rig->logs.count("Traffic session refused"), 0u);
    // The flows that made room went at once; the origin holds its budget.
    rig->onWorker([](Engine& e) {
        EXPECT_LE(Access::udpSessionCount(e), 64u);
        EXPECT_LE(Access::udpSessionsByFlow(e).size(), 64u);
    });
    // One line a second of the flows that gave way, whatever their number.
    EXPECT_GE(rig->logs.count(" closed to make room for a new flow"), 1u);
    EXPECT_LE(rig->logs.count(" closed to make room for a new flow"), static_cast<size_t>(seconds.count()) + 2);
}

// One IPv4 TCP segment from the client to the server's port, checksums right
// unless told.
std::vector<uint8_t> segment(uint16_t sport, uint8_t flags, bool breakChecksum) {
    std::vector<uint8_t> t(20, 0);
    t[0] = static_cast<uint8_t>(sport >> 8);
    t[1] = static_cast<uint8_t>(sport);
    t[2] = static_cast<uint8_t>(FlowBudgets::kTcpPort >> 8);
    t[3] = static_cast<uint8_t>(FlowBudgets::kTcpPort);
    t[7] = 1;  // sequence 1
    t[12] = 5 << 4;
    t[13] = flags;
    t[14] = 0xFF;  // window
    auto p = flood_rig::ipPacket(velmo_test::kForwardClient, velmo_test::kForwardServer, 6, t);
    if (breakChecksum) p[20 + 16] ^= 0x01;
    return p;
}

TEST_F(FlowBudgets, OnlyAnIntactSynOpensAConnection) {
    constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08;
    struct Case {
        const char* what;
        uint8_t flags;
        bool breakChecksum;
    };
    const Case cases[] = {
        {"SYN+RST", kSyn | kRst, false},
        {"SYN+FIN", kSyn | kFin, false},
        {"SYN+FIN+RST", kSyn | kFin | kRst, false},
        {"SYN, checksum wrong", kSyn, true},
        {"SYN+PSH, checksum wrong", kSyn | kPsh, true},
    };
    const uint64_t writtenBefore = client->written.load();
    uint16_t port = 50000;
    for (const auto& c : cases) {
        inject(clientOrigin, segment(port++, c.flags, c.breakChecksum));
        EXPECT_EQ(tcpSessions(), 0u) << c.what;
    }
    // Dropped without an answer: nothing went back to the client.
    EXPECT_EQ(client->written.load(), writtenBefore);
    // An intact SYN behind them opens its connection; by the time it is
    // accepted, any connect of the others would have been too.
    inject(clientOrigin, segment(port, kSyn | kPsh, false));
    EXPECT_EQ(tcpSessions(), 2u);  // the client side and the host side of one session
    ASSERT_TRUE(eventually([&] { return servers->accepted.load() >= 1; }));
    EXPECT_EQ(servers->accepted.load(), 1u);
    EXPECT_EQ(rig->logs.count(" connection from client"), 1u);
}

}  // namespace
