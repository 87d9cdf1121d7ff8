#pragma once
// A server-mode engine to flood with the datagrams, packets and answers that
// each write a line, and those inputs, written here from RFC 791, RFC 9293 and
// RFC 1035. Used by the line flood tests and benchmark.

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "MemoryAdapter.h"
#include "engine_support.h"

namespace flood_rig {

using namespace engine_test;

inline TaskProcessor::sockaddr_union v4(const char* text, uint16_t port = 0) {
    TaskProcessor::sockaddr_union a{};
    a.sin.sin_family = AF_INET;
    a.sin.sin_port = htons(port);
    inet_pton(AF_INET, text, &a.sin.sin_addr);
    return a;
}

inline uint32_t sum16(const uint8_t* d, size_t n, uint32_t s = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>((d[i] << 8) | d[i + 1]);
    if (n & 1) s += static_cast<uint32_t>(d[n - 1] << 8);
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return s;
}

// An IPv4 packet of the protocol with a transport part as given; for TCP the
// checksum is filled in.
inline std::vector<uint8_t> ipPacket(const char* src, const char* dst, uint8_t protocol, std::vector<uint8_t> transport) {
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

inline std::vector<uint8_t> udp(const char* src, const char* dst) {
    return ipPacket(src, dst, 17, {0x9c, 0x40, 0x00, 0x35, 0x00, 0x0a, 0x00, 0x00, 0x01, 0x02});
}

inline std::vector<uint8_t> syn(const char* src, const char* dst) {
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
inline std::vector<uint8_t> dnsAnswer(size_t n) {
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
// "tablet" (id 7, with its tunnel), on a clock the test moves unless it runs
// on the real one.
struct FloodRig {
    FakeClock clock;
    EngineRig rig;
    std::shared_ptr<velmo_test::MemoryAdapter> adapter = std::make_shared<velmo_test::MemoryAdapter>();
    std::shared_ptr<Engine::peerSessionInformation> tablet;
    std::shared_ptr<Engine::sessionInformationUdp> dnsFlow;

    explicit FloodRig(bool realClock = false) : rig(hashAuth(), realClock ? nullptr : &clock) {
        rig.start("backend.test", true, kNetwork);
        rig.onWorker([this](Engine& e) {
            Access::status(e).ownTunnelId = 5;
            Access::network(e).localAddress4 = v4("172.30.0.5").sin.sin_addr;
            Access::relayAddress(e) = v4("127.0.0.1", 4000);
            auto s = std::make_shared<Engine::vpnSessionInformation>();
            s->adapter = adapter;
            Access::mainSession(e) = s;
            dnsFlow = Access::createUdpSession(e, 1, 0, 0);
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
    // A datagram on the relay socket, by default from the relay.
    void relayDatagram(std::vector<uint8_t> bytes, TaskProcessor::sockaddr_union from = v4("127.0.0.1", 4000)) {
        TaskProcessor::CSocketEvent event;
        event.data = bytes.data();
        event.bytes = bytes.size();
        event.address = from;
        // As the receive's completion leaves it before the datagram is handled.
        Access::relayReadStarted(*rig.engine).store(false);
        Access::processRelaySocketEvent(*rig.engine, event);
    }
};

// A relay's answer (type 1) acknowledging the beat, cut to the length.
inline std::vector<uint8_t> relayAnswer(uint64_t acked, size_t length = 100) {
    std::vector<uint8_t> d(100, 0);
    d[0] = 0x41, d[1] = 0x15, d[2] = 0x69, d[3] = 0x9f;
    d[4] = 1;
    for (int i = 0; i < 8; ++i) d[13 + i] = static_cast<uint8_t>(acked >> (56 - 8 * i));
    d[28] = 2;  // instance id 2
    d.resize(length);
    return d;
}

inline std::vector<uint8_t> wireguard(uint32_t tunnelId, size_t length) {
    std::vector<uint8_t> d(length, 0x5a);
    d[0] = 4;
    d[1] = static_cast<uint8_t>(tunnelId >> 16);
    d[2] = static_cast<uint8_t>(tunnelId >> 8);
    d[3] = static_cast<uint8_t>(tunnelId);
    return d;
}

}  // namespace flood_rig
