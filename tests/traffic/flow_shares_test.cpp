// The shares of the exit's sessions between origins, on a real engine and task
// processor with a fake clock: at the total cap an origin below its share
// takes the place of the flows of the origin that holds the most, those that
// lose least first, and a connection that must go is reset towards its
// client; half-open flows go early only while the exit is nearly full. No
// socket here sends anything.

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>

#include "Socket.h"
#include "engine_support.h"

using namespace engine_test;

namespace {

using Udp = Engine::sessionInformationUdp;
using Tcp = Engine::sessionInformationTcp;
constexpr int64_t kSecond = 1'000'000'000;

TaskProcessor::sockaddr_union v4(const char* ip, uint16_t port) {
    TaskProcessor::sockaddr_union a{};
    a.sin.sin_family = AF_INET;
    a.sin.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin.sin_addr);
    return a;
}

uint32_t get32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// An origin's device: keeps what the engine writes to it (on the worker).
class Recorder : public TrafficAdapter::CVpnWrapper {
public:
    TrafficAdapter::VpnResult Start(bool, uint32_t, uint32_t, uint8_t, uint32_t, const TaskProcessor::sockaddr_union&,
                                    const std::vector<TrafficAdapter::routePrefix>&,
                                    const std::vector<TrafficAdapter::routePrefix6>&,
                                    std::shared_ptr<CLogTransfer>) override {
        return {};
    }
    TrafficAdapter::VpnResult WritePacket(const uint8_t* data, size_t length) override {
        packets.emplace_back(data, data + length);
        return {};
    }
    TrafficAdapter::VpnResult ReadLoop(const PacketFunction&, const BurstEndFunction&) override { return {}; }
    TrafficAdapter::VpnResult Noop(size_t) override { return {}; }
    void RequestStop() override {}
    TrafficAdapter::VpnResult ReplaceRoutes(const std::vector<TrafficAdapter::routePrefix>&) override { return {}; }
    std::vector<std::vector<uint8_t>> packets;
};

struct SharesRig {
    FakeClock clock;
    EngineRig rig{hashAuth(), &clock};
    uint16_t nextPort = 50000;

    SharesRig(size_t cap) {
        rig.onWorker([&](Engine& e) {
            Access::sessionCapsFitted(e) = true;
            Access::sessionCap(e) = cap;
        });
    }
    int64_t steady() const { return clock.ns.load(); }
    void advanceSeconds(int64_t s) {
        clock.ns += s * kSecond;
        clock.seconds += s;
    }
    static Engine::packetSession device(const std::shared_ptr<Recorder>& recorder) {
        auto s = std::make_shared<Engine::vpnSessionInformation>();
        s->adapter = recorder;
        return s;
    }
    // A TCP flow as the forwarding files it, counted against origin (none:
    // a session of no origin that only takes a place).
    std::shared_ptr<Tcp> tcpFlow(const Engine::packetSession* origin, bool forwarding) {
        std::shared_ptr<Tcp> s;
        rig.onWorker([&](Engine& e) {
            s = Access::createTcpSession(e, 2, steady(), 0);
            s->logContextId = 0;
            s->destination = v4("203.0.113.5", 443);
            s->name = "203.0.113.5:443";
            s->clientSource = v4("172.30.0.7", nextPort++);
            s->listenerAddress = v4("172.30.0.1", nextPort);
            s->natSource = v4("172.30.255.253", nextPort);
            s->forwarding = forwarding;
            Access::tcpSessionsByFlow(e)[Engine::FlowKey(s->clientSource, s->destination)] = s;
            Access::tcpSessionsByFlow(e)[Engine::FlowKey(s->listenerAddress, s->natSource)] = s;
            if (origin != nullptr) Access::adoptSessionOrigin(e, *s, *origin);
        });
        return s;
    }
    std::shared_ptr<Udp> udpFlow(const Engine::packetSession& origin) {
        std::shared_ptr<Udp> s;
        rig.onWorker([&](Engine& e) {
            s = Access::createUdpSession(e, 1, steady(), 0);
            s->logContextId = 0;
            s->protocol = 17;
            s->sourceAddress = v4("172.30.0.7", nextPort++);
            s->destination = v4("198.51.100.10", 7);
            s->name = "198.51.100.10:7";
            Access::udpSessionsByFlow(e)[Engine::FlowKey(s->sourceAddress, s->destination)] = s;
            Access::adoptSessionOrigin(e, *s, origin);
            Access::noteUdpFlowActivity(e, *s, true);
        });
        return s;
    }
    bool erased(uint64_t id) {
        return rig.onWorker([&](Engine& e) { return Access::sessionRegistry(e).sessions.count(id) == 0; });
    }
    bool admit(const Engine::packetSession& origin, int32_t type) {
        return rig.onWorker([&](Engine& e) { return Access::admitNewSession(e, origin, type); });
    }
};

TEST(FlowShares, AtTheTotalCapTheLargestOriginGivesWayLeastLossFirst) {
    SharesRig r(16);
    auto largeDevice = std::make_shared<Recorder>();
    const Engine::packetSession large = SharesRig::device(largeDevice);
    const Engine::packetSession small = SharesRig::device(std::make_shared<Recorder>());
    // The large origin holds its half: one flow of each kind that can go and
    // more connections, the first one made first so that it is the least
    // recently active (the clock stands).
    auto connection = r.tcpFlow(&large, true);
    r.rig.onWorker([&](Engine&) {
        connection->hostSequenceSeen = true;
        connection->hostNextSequence = 0x01020304;
    });
    auto handshake = r.tcpFlow(&large, false);
    auto datagrams = r.udpFlow(large);
    auto closed = r.tcpFlow(&large, false);
    r.rig.onWorker([&](Engine& e) { Access::closeTcpSession(e, closed.get(), false); });
    for (int i = 0; i < 4; ++i) r.tcpFlow(&large, true);
    // Places of no origin fill the rest.
    for (int i = 0; i < 8; ++i) r.tcpFlow(nullptr, false);

    // Each flow of the small origin takes one place of the large one's.
    struct Step {
        const char* what;
        uint64_t goes;
        int32_t type;
    };
    const Step steps[] = {
        {"the closed flow", closed->id, Udp::kType},
        {"the half-open flow", handshake->id, Tcp::kType},
        {"the UDP flow", datagrams->id, Tcp::kType},
        {"the connection", connection->id, Udp::kType},
    };
    std::vector<uint64_t> gone;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_TRUE(r.admit(small, step.type));
        EXPECT_TRUE(r.erased(step.goes));
        for (uint64_t id : {closed->id, handshake->id, datagrams->id, connection->id})
            if (id != step.goes && std::find(gone.begin(), gone.end(), id) == gone.end()) {
                EXPECT_FALSE(r.erased(id));
            }
        gone.push_back(step.goes);
        if (step.type == Udp::kType)
            r.udpFlow(small);
        else
            r.tcpFlow(&small, false);
    }
    // The connection's client was told, at the host stack's next number.
    r.rig.onWorker([&](Engine&) {
        ASSERT_EQ(largeDevice->packets.size(), 1u);
        const std::vector<uint8_t>& reset = largeDevice->packets[0];
        ASSERT_EQ(reset.size(), 40u);
        EXPECT_EQ(std::vector<uint8_t>(reset.begin() + 12, reset.begin() + 16),
                  std::vector<uint8_t>({203, 0, 113, 5}));
        EXPECT_EQ(std::vector<uint8_t>(reset.begin() + 16, reset.begin() + 20), std::vector<uint8_t>({172, 30, 0, 7}));
        EXPECT_EQ((reset[20] << 8) | reset[21], 443);
        EXPECT_EQ(get32(&reset[24]), 0x01020304u);
        EXPECT_EQ(reset[33], 0x04);  // RST
    });
    EXPECT_GE(r.rig.logs.count(" closed to make room for a new flow"), 1u);
    // Both hold four now: the small origin's next flow takes the place of
    // one of its own, and the large one keeps its connections.
    EXPECT_TRUE(r.admit(small, Tcp::kType));
    EXPECT_TRUE(r.rig.onWorker([&](Engine& e) {
        const auto& perOrigin = Access::sessionsPerOrigin(e);
        auto it = perOrigin.find(std::get<0>(large).get());
        return it != perOrigin.end() && it->second.tcpForwarding.size() == 4 && it->second.total() == 4;
    }));
}

TEST(FlowShares, AnOriginsBudgetCountsBothKinds) {
    SharesRig r(8);
    const Engine::packetSession device = SharesRig::device(std::make_shared<Recorder>());
    r.tcpFlow(&device, true);
    r.tcpFlow(&device, true);
    auto datagrams = r.udpFlow(device);
    auto handshake = r.tcpFlow(&device, false);
    // At its half, a new flow of either kind takes the place of its own UDP
    // flow, never of its own handshake or connection.
    EXPECT_TRUE(r.admit(device, Tcp::kType));
    EXPECT_TRUE(r.erased(datagrams->id));
    r.tcpFlow(&device, false);
    EXPECT_FALSE(r.admit(device, Tcp::kType));
    EXPECT_FALSE(r.admit(device, Udp::kType));
    EXPECT_FALSE(r.erased(handshake->id));
    EXPECT_EQ(r.rig.logs.count("Traffic session refused"), 1u);
}

TEST(FlowShares, HalfOpenFlowsIdleFiveSecondsGoOnlyWhileNearlyFull) {
    struct Case {
        const char* what;
        size_t taken;  // places of 8 taken in all
        int64_t idleSeconds;
        bool handshakeCloses;
    };
    const Case cases[] = {
        {"half full, idle 6 s", 4, 6, false},
        {"three quarters, idle 6 s", 6, 6, false},
        {"seven of eight, idle 4 s", 7, 4, false},
        {"seven of eight, idle 6 s", 7, 6, true},
        {"full, idle 6 s", 8, 6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharesRig r(8);
        const Engine::packetSession device = SharesRig::device(std::make_shared<Recorder>());
        auto handshake = r.tcpFlow(&device, false);
        auto connection = r.tcpFlow(&device, true);
        for (size_t i = 2; i < c.taken; ++i) r.tcpFlow(nullptr, false);
        r.advanceSeconds(c.idleSeconds);
        r.rig.onWorker([](Engine& e) { Access::sweepSessions(e); });
        r.rig.onWorker([&](Engine&) {
            EXPECT_EQ(handshake->closedAt != 0, c.handshakeCloses);
            EXPECT_EQ(connection->closedAt, 0);
        });
    }
}

}  // namespace
