// What a device's flows may take from the exit node, with real kernel stacks
// in the namespaces of ForwardingLab.h: DNS from new source ports beside TCP
// connections (UDP flows have budgets of their own, and at the cap an idle
// flow makes room), and the SYNs that may open an outbound connection.
// Without CAP_NET_ADMIN the tests skip.

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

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

// What a segment has wrong, if anything.
enum class Broken { Nothing, TcpChecksum, IpChecksum, DataOffset };

// One IPv4 TCP segment from the client to the server's port, checksums right
// unless told.
std::vector<uint8_t> segment(uint16_t sport, uint8_t flags, Broken broken) {
    std::vector<uint8_t> t(20, 0);
    t[0] = static_cast<uint8_t>(sport >> 8);
    t[1] = static_cast<uint8_t>(sport);
    t[2] = static_cast<uint8_t>(FlowBudgets::kTcpPort >> 8);
    t[3] = static_cast<uint8_t>(FlowBudgets::kTcpPort);
    t[7] = 1;  // sequence 1
    // Past the end: 15 words of header in a 20-byte segment (the TCP
    // checksum still right).
    t[12] = broken == Broken::DataOffset ? 0xf0 : 5 << 4;
    t[13] = flags;
    t[14] = 0xFF;  // window
    // From an address of the client's device that its kernel does not hold:
    // it drops the host stack's answer instead of refusing it with a RST,
    // which would end the handshake before its connection is accepted.
    auto p = flood_rig::ipPacket("172.30.0.8", velmo_test::kForwardServer, 6, t);
    if (broken == Broken::TcpChecksum) p[20 + 16] ^= 0x01;
    if (broken == Broken::IpChecksum) p[10] ^= 0x01;
    return p;
}

TEST_F(FlowBudgets, OnlyAnIntactSynOpensAConnection) {
    constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08;
    struct Case {
        const char* what;
        uint8_t flags;
        Broken broken;
    };
    const Case cases[] = {
        {"SYN+RST", kSyn | kRst, Broken::Nothing},
        {"SYN+FIN", kSyn | kFin, Broken::Nothing},
        {"SYN+FIN+RST", kSyn | kFin | kRst, Broken::Nothing},
        {"SYN, checksum wrong", kSyn, Broken::TcpChecksum},
        {"SYN+PSH, checksum wrong", kSyn | kPsh, Broken::TcpChecksum},
        {"SYN, IPv4 header checksum wrong", kSyn, Broken::IpChecksum},
        {"SYN, data offset past the end", kSyn, Broken::DataOffset},
    };
    const uint64_t writtenBefore = client->written.load();
    uint16_t port = 50000;
    for (const auto& c : cases) {
        inject(clientOrigin, segment(port++, c.flags, c.broken));
        EXPECT_EQ(tcpSessions(), 0u) << c.what;
    }
    // Dropped without an answer: nothing went back to the client.
    EXPECT_EQ(client->written.load(), writtenBefore);
    // An intact SYN behind them opens its connection; by the time it is
    // accepted, any connect of the others would have been too.
    inject(clientOrigin, segment(port, kSyn | kPsh, Broken::Nothing));
    EXPECT_EQ(tcpSessions(), 2u);  // the client side and the host side of one session
    ASSERT_TRUE(eventually([&] { return servers->accepted.load() >= 1; }));
    EXPECT_EQ(servers->accepted.load(), 1u);
    EXPECT_EQ(rig->logs.count(" connection from client"), 1u);
}


// An origin that floods, beside the kernel client: its packets are handed to
// the dispatch, what the exit sends back to it is kept (on the worker).
class FloodDevice : public TrafficAdapter::CVpnWrapper {
public:
    TrafficAdapter::VpnResult Start(bool, uint32_t, uint32_t, uint8_t, uint32_t, const TaskProcessor::sockaddr_union&,
                                    const std::vector<TrafficAdapter::routePrefix>&,
                                    const std::vector<TrafficAdapter::routePrefix6>&,
                                    std::shared_ptr<CLogTransfer>) override {
        return {};
    }
    TrafficAdapter::VpnResult WritePacket(const uint8_t* data, size_t length) override {
        if (kept.size() < 64) kept.emplace_back(data, data + length);
        ++written;
        return {};
    }
    TrafficAdapter::VpnResult ReadLoop(const PacketFunction&, const BurstEndFunction&) override { return {}; }
    TrafficAdapter::VpnResult Noop(size_t) override { return {}; }
    void RequestStop() override {}
    TrafficAdapter::VpnResult ReplaceRoutes(const std::vector<TrafficAdapter::routePrefix>&) override { return {}; }
    std::vector<std::vector<uint8_t>> kept;  // the first ones
    uint64_t written = 0;
};

struct Flooder {
    const char* address;
    std::shared_ptr<FloodDevice> device = std::make_shared<FloodDevice>();
    Engine::packetSession origin;
    explicit Flooder(const char* a) : address(a) {
        auto s = std::make_shared<Engine::vpnSessionInformation>();
        s->adapter = device;
        origin = s;
    }
};

// A segment of the flooder to the server's TCP port.
std::vector<uint8_t> floodSegment(const char* from, uint16_t sport, uint8_t flags, uint32_t seq) {
    std::vector<uint8_t> t(20, 0);
    t[0] = static_cast<uint8_t>(sport >> 8);
    t[1] = static_cast<uint8_t>(sport);
    t[2] = static_cast<uint8_t>(FlowBudgets::kTcpPort >> 8);
    t[3] = static_cast<uint8_t>(FlowBudgets::kTcpPort);
    for (int i = 0; i < 4; ++i) t[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    t[12] = 5 << 4;
    t[13] = flags;
    t[14] = 0xFF;
    return flood_rig::ipPacket(from, velmo_test::kForwardServer, 6, t);
}

// A datagram of the flooder from a port of its own to the server's port 53.
std::vector<uint8_t> floodDatagram(const char* from, uint16_t sport) {
    std::vector<uint8_t> u = {static_cast<uint8_t>(sport >> 8), static_cast<uint8_t>(sport), 0, 53, 0, 12, 0, 0,
                              'f', 'l', 'o', 'o'};
    return flood_rig::ipPacket(from, velmo_test::kForwardServer, 17, u);
}

size_t flowsOf(Engine& e, const Engine::packetSession& origin) {
    const auto& perOrigin = Access::sessionsPerOrigin(e);
    auto it = perOrigin.find(std::get<0>(origin).get());
    return it == perOrigin.end() ? 0 : it->second.total();
}

// Two origins flood SYNs (never answering the host stack's SYN-ACKs) and
// datagrams from new ports while the kernel client resolves and connects:
// none of the client's queries or connections is refused, and no origin
// holds more than half of the exit's sessions.
TEST_F(FlowBudgets, FloodingOriginsLeaveAnotherItsFlows) {
    constexpr size_t kCap = 240;
    rig->onWorker([&](Engine& e) {
        Access::sessionCapsFitted(e) = true;
        Access::sessionCap(e) = kCap;
    });
    Flooder one("172.30.0.9"), two("172.30.0.10");
    std::atomic<bool> stop{false};
    std::atomic<size_t> mostHeld{0}, totalHeld{0};
    std::atomic<uint64_t> injected{0};
    auto flood = [&] {
        uint16_t port = 20000;
        // Bounded: at most 40,000 packets, whether or not the client ends.
        for (int i = 0; i < 10000 && !stop; ++i, ++port) {
            for (Flooder* f : {&one, &two}) {
                inject(f->origin, floodSegment(f->address, port, 0x02, 1000));
                inject(f->origin, floodDatagram(f->address, port));
            }
            injected += 4;
            rig->onWorker([&](Engine& e) {
                mostHeld = std::max({mostHeld.load(), flowsOf(e, one.origin), flowsOf(e, two.origin)});
                totalHeld = std::max(totalHeld.load(), Access::sessionRegistry(e).sessions.size());
            });
        }
    };
    // The flooders fill the exit first.
    std::thread filler([&] {
        uint16_t port = 10000;
        for (int i = 0; i < 400; ++i, ++port)
            for (Flooder* f : {&one, &two}) {
                inject(f->origin, floodSegment(f->address, port, 0x02, 1000));
                inject(f->origin, floodDatagram(f->address, port));
            }
    });
    filler.join();
    EXPECT_EQ(rig->onWorker([](Engine& e) { return Access::sessionRegistry(e).sessions.size(); }), kCap);
    std::thread flooding(flood);
    velmo_test::FloodFigures f;
    asClient([&] { f = velmo_test::runDnsFlood(60, 0, kTcpPort, 20, 20); });
    stop = true;
    flooding.join();

    EXPECT_GE(f.tcpTries, 20u);
    EXPECT_EQ(f.tcpRefused, 0u) << f.tcpTries << " connections";
    EXPECT_EQ(f.queries, 60u);
    EXPECT_EQ(f.answered, f.queries);
    EXPECT_GT(injected.load(), 0u);
    EXPECT_LE(mostHeld.load(), kCap / 2);
    EXPECT_LE(totalHeld.load(), kCap);
    EXPECT_GE(rig->logs.count(" closed to make room for a new flow"), 1u);
    // The flooders heard about what they were refused: RSTs, not silence.
    rig->onWorker([&](Engine&) {
        EXPECT_GT(one.device->written, 0u);
        EXPECT_GT(two.device->written, 0u);
    });
}

// A SYN whose client answers the host stack's SYN-ACK with a RST (its kernel
// knows no such connection) ends its session and outbound connection at once.
TEST_F(FlowBudgets, ClientResetOfAHandshakeClosesItsConnectionAtOnce) {
    Flooder one("172.30.0.9");
    inject(one.origin, floodSegment(one.address, 21000, 0x02, 5000));
    auto session = rig->onWorker([&](Engine& e) {
        auto it = Access::tcpSessionsByFlow(e).find(
            Engine::FlowKey(flood_rig::v4(one.address, 21000), flood_rig::v4(velmo_test::kForwardServer, kTcpPort)));
        return it == Access::tcpSessionsByFlow(e).end() ? nullptr : it->second;
    });
    ASSERT_TRUE(session);
    // The host stack's SYN-ACK reaches the flooder; the outbound connection is up.
    std::vector<uint8_t> synAck;
    ASSERT_TRUE(eventually([&] {
        return rig->onWorker([&](Engine&) {
            for (const auto& p : one.device->kept)
                if (p.size() >= 40 && p[9] == 6 && p[33] == 0x12) synAck = p;
            return !synAck.empty() && session->remoteSocket != nullptr;
        });
    }));
    const uint32_t ack = (uint32_t{synAck[28]} << 24) | (uint32_t{synAck[29]} << 16) | (uint32_t{synAck[30]} << 8) |
                         synAck[31];
    EXPECT_EQ(ack, 5001u);
    inject(one.origin, floodSegment(one.address, 21000, 0x04, ack));
    rig->onWorker([&](Engine&) {
        EXPECT_NE(session->closedAt, 0);
        for (const auto& socket : session->sockets) EXPECT_EQ(socket->NativeHandle(), -1);
    });
    // A RST is never answered.
    const uint64_t written = rig->onWorker([&](Engine&) { return one.device->written; });
    inject(one.origin, floodSegment(one.address, 21001, 0x04, 1));
    EXPECT_EQ(rig->onWorker([&](Engine&) { return one.device->written; }), written);
}

}  // namespace
