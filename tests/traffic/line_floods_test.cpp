// Lines that one datagram, packet or answer can write: a flood of each kind
// writes a handful of lines, the next one after a second says how many were
// left out, and the log's history survives the flood. Packets are written
// here from RFC 791, RFC 9293 and RFC 1035.

#include <arpa/inet.h>

#include <functional>

#include "MemoryAdapter.h"
#include "engine_support.h"

using namespace engine_test;

namespace {

using Session = Engine::peerSessionInformation;

TaskProcessor::sockaddr_union v4(const char* text, uint16_t port = 0) {
    TaskProcessor::sockaddr_union a{};
    a.sin.sin_family = AF_INET;
    a.sin.sin_port = htons(port);
    inet_pton(AF_INET, text, &a.sin.sin_addr);
    return a;
}

uint32_t sum16(const uint8_t* d, size_t n, uint32_t s = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>((d[i] << 8) | d[i + 1]);
    if (n & 1) s += static_cast<uint32_t>(d[n - 1] << 8);
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return s;
}

// An IPv4 packet of the protocol with a transport part as given; for TCP the
// checksum is filled in.
std::vector<uint8_t> ipPacket(const char* src, const char* dst, uint8_t protocol, std::vector<uint8_t> transport) {
    std::vector<uint8_t> p(20, 0);
    p[0] = 0x45;
    const size_t total = 20 + transport.size();
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    p[8] = 64;
    p[9] = protocol;
    inet_pton(AF_INET, src, &p[12]);
    inet_pton(AF_INET, dst, &p[16]);
    const uint16_t ip = static_cast<uint16_t>(~sum16(p.data(), 20));
    p[10] = static_cast<uint8_t>(ip >> 8);
    p[11] = static_cast<uint8_t>(ip);
    if (protocol == 6) {
        const uint8_t pseudo[12] = {p[12], p[13], p[14], p[15], p[16], p[17], p[18], p[19], 0, 6,
                                    static_cast<uint8_t>(transport.size() >> 8), static_cast<uint8_t>(transport.size())};
        const uint16_t c = static_cast<uint16_t>(~sum16(transport.data(), transport.size(), sum16(pseudo, 12)));
        transport[16] = static_cast<uint8_t>(c >> 8);
        transport[17] = static_cast<uint8_t>(c);
    }
    p.insert(p.end(), transport.begin(), transport.end());
    return p;
}

std::vector<uint8_t> udp(const char* src, const char* dst) {
    return ipPacket(src, dst, 17, {0x9c, 0x40, 0x00, 0x35, 0x00, 0x0a, 0x00, 0x00, 0x01, 0x02});
}

std::vector<uint8_t> syn(const char* src, const char* dst) {
    std::vector<uint8_t> tcp(20, 0);
    tcp[0] = 0x9c;
    tcp[2] = 0x00;
    tcp[3] = 80;
    tcp[12] = 5 << 4;
    tcp[13] = 0x02;
    tcp[14] = 0xFF;
    return ipPacket(src, dst, 6, tcp);
}

// A DNS answer for flood.example with n A records.
std::vector<uint8_t> dnsAnswer(size_t n) {
    std::vector<uint8_t> m = {0x12, 0x34, 0x81, 0x80, 0, 1, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0, 0, 0, 0};
    m.push_back(5);
    for (char c : std::string("flood")) m.push_back(static_cast<uint8_t>(c));
    m.push_back(7);
    for (char c : std::string("example")) m.push_back(static_cast<uint8_t>(c));
    m.insert(m.end(), {0, 0, 1, 0, 1});
    for (size_t i = 0; i < n; ++i)
        m.insert(m.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 1, 0, 0, 4, 10, static_cast<uint8_t>(i >> 16),
                           static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
    return m;
}

// A server-mode engine (own id 5) with an adapter session and the peer
// "tablet" (id 7, with its tunnel), on a clock the test moves.
struct FloodRig {
    FakeClock clock;
    EngineRig rig{hashAuth(), &clock};
    std::shared_ptr<velmo_test::MemoryAdapter> adapter = std::make_shared<velmo_test::MemoryAdapter>();
    std::shared_ptr<Session> tablet;
    std::shared_ptr<Engine::sessionInformationUdp> dnsFlow;

    FloodRig() {
        rig.start("backend.test", true, kNetwork);
        rig.onWorker([this](Engine& e) {
            Access::status(e).ownTunnelId = 5;
            Access::network(e).localAddress4 = v4("172.30.0.5").sin.sin_addr;
            Access::relayAddress(e) = v4("127.0.0.1", 4000);
            auto s = std::make_shared<Engine::vpnSessionInformation>();
            s->adapter = adapter;
            Access::mainSession(e) = s;
            dnsFlow = Access::createUdpSession(e, 1, FakeClock::mono(&clock), FakeClock::wall(&clock));
            dnsFlow->name = "198.51.100.10:53";
        });
        Engine::peerParameters p;
        p.tunnelId = 7;
        p.name = "tablet";
        char* key = WireGuardEngine::keyToBase64(WireGuardEngine::derivePublicKey(WireGuardEngine::generateSecretKey()));
        p.publicKey = key;
        WireGuardEngine::freeKeyText(key);
        p.secured = true;
        p.live = true;
        EXPECT_TRUE(Access::replacePeerSessions(*rig.engine, {{7, p}}));
        tablet = rig.onWorker([](Engine& e) { return Access::peerSessions(e).at(7); });
    }
    void dispatch(const Engine::packetSession& from, std::vector<uint8_t> packet) {
        rig.onWorker([&](Engine& e) {
            Engine::packetSession sender = from;
            Access::dispatch(e, sender, from.index() == 1 ? "tablet" : "localhost", packet.data(), packet.size());
        });
    }
    Engine::packetSession host() {
        return rig.onWorker([](Engine& e) { return Engine::packetSession(Access::mainSession(e)); });
    }
    void relayDatagram(std::vector<uint8_t> bytes) {
        TaskProcessor::CSocketEvent event;
        event.data = bytes.data();
        event.bytes = bytes.size();
        event.address = v4("127.0.0.1", 4000);
        Access::processRelaySocketEvent(*rig.engine, event);
    }
};

std::vector<uint8_t> wireguard(uint32_t tunnelId, size_t length) {
    std::vector<uint8_t> d(length, 0x5a);
    d[0] = 4;
    d[1] = static_cast<uint8_t>(tunnelId >> 16);
    d[2] = static_cast<uint8_t>(tunnelId >> 8);
    d[3] = static_cast<uint8_t>(tunnelId);
    return d;
}

TEST(LineFloods, EachKindWritesAHandfulAndCountsTheRest) {
    constexpr size_t kFlood = 1000;
    struct Case {
        const char* text;
        size_t written;  // lines of the flood: the kind's lines per second
        std::function<void(FloodRig&)> once;
        std::function<void(FloodRig&)> flood;  // empty: kFlood times once
    };
    const Case cases[] = {
        {"WG error on tablet: ", 1, [](FloodRig& r) { r.relayDatagram(wireguard(7, 64)); }, {}},
        {"Wireguard packet with unknown tunnel id 77", 1, [](FloodRig& r) { r.relayDatagram(wireguard(77, 64)); }, {}},
        {"Unknown packet from relay: L=12", 1, [](FloodRig& r) { r.relayDatagram(std::vector<uint8_t>(12, 7)); }, {}},
        {"Source address not allowed for tablet: 172.30.0.9", 1,
         [](FloodRig& r) { r.dispatch(r.tablet, udp("172.30.0.9", "8.8.8.8")); }, {}},
        // Out of the tunnel, before the dispatch: the same line.
        {"Source address not allowed for tablet: 172.30.0.9", 1,
         [](FloodRig& r) {
             auto p = udp("172.30.0.9", "172.30.0.5");
             Access::processWireguardResult(*r.rig.engine, WireGuardResultKind::WriteToTunnelIpv4, r.tablet, p.data(),
                                            p.size());
         },
         {}},
        {"VPN session cannot be found for 172.30.0.77", 1,
         [](FloodRig& r) { r.dispatch(r.host(), udp("172.30.0.5", "172.30.0.77")); }, {}},
        {"Stop packet processed", 1,
         [](FloodRig& r) {
             const char text[] = "velmo stop";
             r.dispatch(r.tablet, ipPacket("172.30.0.7", "8.8.8.8", 255, std::vector<uint8_t>(text, text + sizeof text)));
         },
         {}},
        {"TCP packet with internal address dropped.", 1,
         [](FloodRig& r) { r.dispatch(r.tablet, syn("172.30.0.7", "172.30.255.253")); }, {}},
        {"Could not process DNS request with error: ", 1,
         [](FloodRig& r) {
             std::vector<uint8_t> broken = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 63, 'a'};
             r.rig.onWorker([&](Engine& e) {
                 Access::processDnsRequest(e, v4("172.30.0.7", 40000), v4("198.51.100.10", 53), 0, broken.data(),
                                           broken.size());
             });
         },
         {}},
        // One answer of a thousand records is the flood.
        {"DNS for flood.example (IPv4) is ", 4,
         [](FloodRig& r) {
             auto m = dnsAnswer(1);
             r.rig.onWorker([&](Engine& e) { Access::learnDnsAnswer(e, *r.dnsFlow, m.data(), m.size()); });
         },
         [](FloodRig& r) {
             auto m = dnsAnswer(kFlood);
             r.rig.onWorker([&](Engine& e) { Access::learnDnsAnswer(e, *r.dnsFlow, m.data(), m.size()); });
         }},
    };
    for (const auto& c : cases) {
        FloodRig r;
        if (c.flood)
            c.flood(r);
        else
            for (size_t i = 0; i < kFlood; ++i) c.once(r);
        EXPECT_EQ(r.rig.logs.count(c.text), c.written) << c.text;
        r.clock.advance(std::chrono::seconds(1));
        c.once(r);
        const std::string more = " (" + std::to_string(kFlood - c.written) + " more since the last)";
        auto lines = r.rig.logs.lines();
        ASSERT_FALSE(lines.empty()) << c.text;
        size_t found = 0;
        for (const auto& m : lines)
            if (m.text.find(c.text) != std::string::npos && m.text.find(more) != std::string::npos) ++found;
        EXPECT_EQ(found, 1u) << c.text << more;
        EXPECT_EQ(r.rig.logs.count(c.text), c.written + 1) << c.text;
    }
}

TEST(LineFloods, HistorySurvivesAFlood) {
    FloodRig r;
    CLogLine(r.rig.logs.log, kLogContextGeneral).Write(1, "before the flood");
    // More lines than the log's queue keeps, all in one go on the worker.
    auto forged = udp("172.30.0.9", "8.8.8.8");
    r.rig.onWorker([&](Engine& e) {
        for (size_t i = 0; i < 2 * CLogTransfer::kQueueLimit; ++i) {
            auto p = forged;
            Engine::packetSession sender = r.tablet;
            Access::dispatch(e, sender, "tablet", p.data(), p.size());
        }
    });
    EXPECT_TRUE(r.rig.logs.has("before the flood"));
    EXPECT_EQ(r.rig.logs.count("Source address not allowed for tablet: "), 1u);
}

}  // namespace
