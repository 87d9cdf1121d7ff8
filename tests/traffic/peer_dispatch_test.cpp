// Peer sessions with their tunnels, the IP dispatch and the source rule of
// packets out of a tunnel, on one engine with an in-memory adapter and a
// loopback socket in the relay's place.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "EngineLab.h"
#include "MemoryAdapter.h"
#include "NetPacket.h"
#include "engine_support.h"

namespace {

using namespace engine_test;
using velmo_test::udpPacket;
using Session = Engine::peerSessionInformation;
using Special = Engine::packetSessionSpecial;

// A fresh key pair is made on each call, so every peer gets a distinct, readable public key. The
// base64 text is copied into the string before freeKeyText releases it.
std::string newPublicKey() {
    WireGuardKey secret = WireGuardEngine::generateSecretKey();
    char* text = WireGuardEngine::keyToBase64(WireGuardEngine::derivePublicKey(secret));
    std::string key = text;
    WireGuardEngine::freeKeyText(text);
    return key;
}

// Builds peer parameters that the engine turns into a session. Both secured and live are true,
// since TransitionsOfThePeerSet shows that either flag off removes the session. An empty key draws
// a fresh one; a non-empty text, readable or not, is used as given.
Engine::peerParameters peer(uint32_t id, const std::string& name, bool server = false, std::string key = "") {
    Engine::peerParameters p;
    p.tunnelId = id;
    p.name = name;
    p.server = server;
    p.publicKey = key.empty() ? newPublicKey() : key;
    p.secured = true;
    p.live = true;
    return p;
}

// All bytes start at zero; only the IPv4 family, the port in network order and the address are
// filled in.
TaskProcessor::sockaddr_union v4(const std::string& text, uint16_t port = 0) {
    TaskProcessor::sockaddr_union a{};
    a.sin.sin_family = AF_INET;
    a.sin.sin_port = htons(port);
    inet_pton(AF_INET, text.c_str(), &a.sin.sin_addr);
    return a;
}

TaskProcessor::sockaddr_union v6(const std::string& text, uint16_t port = 0) {
    TaskProcessor::sockaddr_union a{};
    a.sin6.sin6_family = AF_INET6;
    a.sin6.sin6_port = htons(port);
    inet_pton(AF_INET6, text.c_str(), &a.sin6.sin6_addr);
    return a;
}

// A loopback UDP socket in the relay's place.
struct Sink {
    int fd = -1;
    uint16_t port = 0;
    // Binding to port 0 lets the kernel choose a free loopback port, and getsockname reads it back
    // so the rig can aim the relay address at it. The 2 s receive timeout makes receive return an
    // empty vector instead of blocking.
    Sink() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        auto a = v4("127.0.0.1");
        bind(fd, &a.sa, sizeof a.sin);
        socklen_t n = sizeof a.sin;
        getsockname(fd, &a.sa, &n);
        port = ntohs(a.sin.sin_port);
        timeval tv{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Sink() { close(fd); }
    std::vector<uint8_t> receive() {
        // 70000 bytes exceed the largest IPv4 datagram of 65535, so no datagram is cut. A timeout
        // or an error gives size 0.
        std::vector<uint8_t> b(70000);
        ssize_t n = recv(fd, b.data(), b.size(), 0);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }
};

// One engine with keys, an own id of 5, an adapter session and optionally a
// relay socket to a sink.
struct Rig : EngineRig {
    // The same adapter becomes the main session's adapter, so tests read what the engine wrote
    // toward the host through it.
    std::shared_ptr<velmo_test::MemoryAdapter> adapter = std::make_shared<velmo_test::MemoryAdapter>();
    std::vector<Engine::LocalPacket> local;
    std::vector<std::vector<uint8_t>> localBytes;

    explicit Rig(bool server, bool withSink = false, Sink* sink = nullptr, FakeClock* clock = nullptr)
        : EngineRig(hashAuth(), clock) {
        start("backend.test", server, server ? kNetwork : "laptop");
        // Each packet's bytes are copied out of the LocalPacket. Returning true counts the packet
        // as taken, and tests check localBytes to see which packets reached the local handling.
        engine->setLocalHandlerForTesting([this](const Engine::LocalPacket& p) {
            localBytes.emplace_back(p.packet, p.packet + p.length);
            return true;
        });
        onWorker([this](Engine& e) {
            Access::status(e).ownTunnelId = 5;
            Access::network(e).localAddress4 = v4("172.30.0.5").sin.sin_addr;
            auto s = std::make_shared<Engine::vpnSessionInformation>();
            s->adapter = adapter;
            Access::mainSession(e) = s;
        });
        // Without a sink no relay socket is created. IpDispatch.LinesAndSilentDrops relies on this
        // for its line about the relay socket.
        if (withSink) {
            onWorker([&](Engine& e) { Access::relayAddress(e) = v4("127.0.0.1", sink->port); });
            EXPECT_TRUE(Access::createRelaySocket(*engine));
        }
    }
    // Returns false when a peer's key cannot be read; the sessions of the other peers are still
    // set up.
    bool replace(const Engine::PeerMap& peers) { return Access::replacePeerSessions(*engine, peers); }
    std::shared_ptr<Session> session(uint32_t id) {
        return onWorker([id](Engine& e) {
            auto& m = Access::peerSessions(e);
            auto it = m.find(id);
            return it == m.end() ? std::shared_ptr<Session>() : it->second;
        });
    }
    size_t sessions() {
        return onWorker([](Engine& e) { return Access::peerSessions(e).size(); });
    }
    // The packet is taken by value, so the caller's vector stays as built whatever processIpPacket
    // does with the buffer.
    bool dispatch(Engine::packetSession sender, const char* name, std::vector<uint8_t> packet) {
        return Access::processIpPacket(*engine, sender, name, packet.data(), packet.size());
    }
};

// ---- PeerSessions ------------------------------------------------------------------

TEST(PeerSessions, TransitionsOfThePeerSet) {
    // A client-mode rig. Each new session gets both a tunnel and a tick timer, and one "Connection
    // with" line.
    Rig rig(false);
    auto a = peer(7, "tablet");
    auto b = peer(9, "phone");
    EXPECT_TRUE(rig.replace({{7, a}, {9, b}}));
    ASSERT_EQ(rig.sessions(), 2u);
    auto s7 = rig.session(7);
    ASSERT_TRUE(s7 && s7->tunnel && s7->tickTimer);
    EXPECT_EQ(rig.logs.count("Connection with tablet"), 1u);

    // stopped and os alone keep the session, tunnel and timer, and the old copy.
    auto changed = a;
    // Changing only stopped and os keeps the same tunnel pointer and no close line. The session
    // also keeps its old peer copy, so peer.stopped still reads false.
    changed.stopped = true;
    changed.os = 9;
    auto tunnel = s7->tunnel;
    EXPECT_TRUE(rig.replace({{7, changed}, {9, b}}));
    EXPECT_EQ(rig.session(7)->tunnel, tunnel);
    EXPECT_FALSE(rig.session(7)->peer.stopped);
    EXPECT_EQ(rig.logs.count("Connection closed with tablet"), 0u);

    // A new key renews: old timer closed, new tunnel and timer.
    auto rekeyed = a;
    // A new key closes the old session (one close line) and opens a new one. This gives a second
    // connection line and a different tunnel pointer.
    rekeyed.publicKey = newPublicKey();
    EXPECT_TRUE(rig.replace({{7, rekeyed}, {9, b}}));
    EXPECT_EQ(rig.logs.count("Connection closed with tablet"), 1u);
    EXPECT_EQ(rig.logs.count("Connection with tablet"), 2u);
    EXPECT_NE(rig.session(7)->tunnel, tunnel);
    EXPECT_TRUE(rig.session(7)->tickTimer);

    // The server flag renews too.
    auto server = rekeyed;
    server.server = true;
    EXPECT_TRUE(rig.replace({{7, server}, {9, b}}));
    EXPECT_EQ(rig.logs.count("Connection with tablet"), 3u);
    EXPECT_TRUE(rig.session(7)->peer.server);

    // A flag off: the session goes.
    auto notLive = b;
    // Either flag off removes the session and writes a close line for that peer.
    notLive.live = false;
    EXPECT_TRUE(rig.replace({{7, server}, {9, notLive}}));
    EXPECT_FALSE(rig.session(9));
    EXPECT_EQ(rig.logs.count("Connection closed with phone"), 1u);
    auto notSecured = b;
    notSecured.secured = false;
    EXPECT_TRUE(rig.replace({{7, server}, {9, notSecured}}));
    EXPECT_FALSE(rig.session(9));

    // An unreadable key: a new peer gets no session; a known peer loses its.
    auto unreadable = peer(11, "broken", false, "not a key");
    // An unreadable key on a new peer makes replace return false and creates no session. Peer 7 in
    // the same set is left as it was.
    EXPECT_FALSE(rig.replace({{7, server}, {11, unreadable}}));
    EXPECT_FALSE(rig.session(11));
    auto brokenKey = server;
    brokenKey.publicKey = "still not a key";
    // For a known peer, an unreadable key removes its session instead of keeping the old tunnel.
    EXPECT_FALSE(rig.replace({{7, brokenKey}}));
    EXPECT_FALSE(rig.session(7));
    // The next set tries again.
    EXPECT_TRUE(rig.replace({{7, server}}));
    // The next good set rebuilds session 7, so a failed key does not block later sets.
    EXPECT_TRUE(rig.session(7));

    // The status carries the set; an empty set closes everything.
    EXPECT_EQ(rig.onWorker([](Engine& e) { return Access::status(e).peers.size(); }), 1u);
    // An empty set closes every session.
    EXPECT_TRUE(rig.replace({}));
    EXPECT_EQ(rig.sessions(), 0u);
}

// Weak pointers show that the map held the last references. Once replace drops the session, both
// the session and its timer are freed. eventually polls, because the release may come after
// replace returns.
TEST(PeerSessions, SessionAndTimerAreFreedWithTheMap) {
    Rig rig(false);
    EXPECT_TRUE(rig.replace({{7, peer(7, "tablet")}}));
    std::weak_ptr<Session> weak = rig.session(7);
    std::weak_ptr<TaskProcessor::CTaskProcessor::CTimer> timer = rig.session(7)->tickTimer;
    EXPECT_TRUE(rig.replace({}));
    EXPECT_TRUE(eventually([&] { return weak.expired() && timer.expired(); }));
}

// Tunnel id 300 is above 255, so the byte order shows: 300 is 0x00012C, and bytes 1 to 3 must read
// 00 01 2C. The 4 in byte 0 and the length of 64 set this datagram apart from others the tunnel
// may send. The loop tries up to 20 receives of at most 2 s each.
TEST(PeerSessions, DatagramCarriesTheTunnelIdBigEndian) {
    Sink sink;
    Rig rig(false, true, &sink);
    EXPECT_TRUE(rig.replace({{300, peer(300, "far")}}));
    auto s = rig.session(300);
    ASSERT_TRUE(s);
    std::vector<uint8_t> datagram(64, 0);
    datagram[0] = 4;
    EXPECT_TRUE(Access::processWireguardResult(*rig.engine, WireGuardResultKind::WriteToNetwork, s, datagram.data(),
                                               datagram.size()));
    // The sink may see the tunnel's own handshake first; find ours.
    bool found = false;
    for (int i = 0; i < 20 && !found; ++i) {
        auto got = sink.receive();
        if (got.size() == 64 && got[0] == 4) {
            found = true;
            EXPECT_EQ(got[1], 0x00);
            EXPECT_EQ(got[2], 0x01);
            EXPECT_EQ(got[3], 0x2C);
        }
    }
    EXPECT_TRUE(found);
    // upRaw must count at least the 64 bytes sent to the relay.
    EXPECT_TRUE(eventually([&] { return rig.onWorker([&](Engine&) { return s->upRaw; }) >= 64; }));
}

// Result kinds 3, 5 and 7 return true with no effect checked. The Error kind returns false and
// writes a line for the tablet that ends in 6.
TEST(PeerSessions, OtherKindsChangeNothingAndErrorsAreLogged) {
    Rig rig(false);
    EXPECT_TRUE(rig.replace({{7, peer(7, "tablet")}}));
    auto s = rig.session(7);
    uint8_t data[8] = {};
    for (uint32_t kind : {3u, 5u, 7u})
        EXPECT_TRUE(Access::processWireguardResult(*rig.engine, static_cast<WireGuardResultKind>(kind), s, data, 8));
    EXPECT_FALSE(Access::processWireguardResult(*rig.engine, WireGuardResultKind::Error, s, data, 6));
    EXPECT_TRUE(rig.logs.has("WG error on tablet: 6"));
    // A datagram the tunnel refuses counts downRaw only.
    std::vector<uint8_t> junk(48, 0x11);
    junk[0] = 4;
    Access::receivePeerDatagram(*rig.engine, s, junk.data(), junk.size());
    auto snap = rig.onWorker([&](Engine&) { return s->snapshotValue(); });
    EXPECT_EQ(snap.downRaw, 48u);
    EXPECT_EQ(snap.lastDownActivityTime, 0);
    EXPECT_EQ(rig.adapter->HostPacketCount(), 0u);
}

// The stopping flag is set directly. From then on, a WriteToNetwork result returns false with the
// "after stop" line.
TEST(PeerSessions, ResultsAndSetsAfterTheStopAreDropped) {
    Rig rig(false);
    EXPECT_TRUE(rig.replace({{7, peer(7, "tablet")}}));
    auto s = rig.session(7);
    Access::stopping(*rig.engine).store(true);
    uint8_t data[8] = {};
    EXPECT_FALSE(Access::processWireguardResult(*rig.engine, WireGuardResultKind::WriteToNetwork, s, data, 8));
    EXPECT_TRUE(rig.logs.has("WG timer appears after stop for tablet"));
    EXPECT_TRUE(rig.replace({}));
    // setPeers accepts the set, yet no session appears. The empty onWorker call first gives any
    // work that setPeers queued on the worker its turn.
    EXPECT_TRUE(Access::setPeers(*rig.engine, {{9, peer(9, "late")}}));
    rig.onWorker([](Engine&) {});
    EXPECT_EQ(rig.sessions(), 0u);
}

// The status is 3 before the datagram. A forged datagram from a server peer must leave it at 3,
// and must leave lastServerDataTime at 0.
TEST(PeerSessions, ForgedDatagramDoesNotMakeTheClientReady) {
    Rig rig(false);
    Access::setStatusUnlessStopping(*rig.engine, 3, "");
    EXPECT_TRUE(rig.replace({{2, peer(2, kNetwork, true)}}));
    auto s = rig.session(2);
    std::vector<uint8_t> forged(32, 0x22);
    forged[0] = 4;
    Access::receivePeerDatagram(*rig.engine, s, forged.data(), forged.size());
    EXPECT_EQ(Access::statusCode(*rig.engine), 3);
    EXPECT_EQ(rig.onWorker([](Engine& e) { return Access::status(e).lastServerDataTime; }), 0);
}

// ---- IpDispatch ----------------------------------------------------------------------

TEST(IpDispatch, FindPacketSessionInBothModes) {
    // Both modes get the same set: one plain peer, 7, and two server peers, 3 and 4.
    for (bool server : {false, true}) {
        Rig rig(server);
        EXPECT_TRUE(rig.replace({{7, peer(7, "tablet")}, {3, peer(3, kNetwork, true)}, {4, peer(4, kNetwork, true)}}));
        auto s3 = rig.session(3), s7 = rig.session(7);
        auto main = rig.onWorker([](Engine& e) { return Access::mainSession(e); });
        struct Case {
            TaskProcessor::sockaddr_union d;
            Engine::packetSession client, server;
        } cases[] = {
            {v4("172.30.0.5"), main, main},
            {v4("172.30.0.7"), s7, s7},
            {v4("172.30.255.255"), Special::Drop, Special::Drop},
            {v4("255.255.255.255"), Special::Drop, Special::Drop},
            {v4("0.0.0.0"), Special::Drop, Special::Drop},
            {v4("224.0.0.251"), Special::Drop, Special::Drop},
            {v4("8.8.8.8"), s3, Special::LocalHandling},  // lowest server id
            {v4("172.30.0.77"), s3, Special::NoSession},
            {v4("172.30.0.0"), s3, Special::NoSession},
            {v4("172.30.255.253"), s3, Special::LocalHandling},
            {v4("172.30.255.254"), s3, Special::LocalHandling},
            {v6("fd0d:86fa:c3bc::7"), Special::NoSession, Special::NoSession},
            {v6("2001:db8::1"), s3, Special::LocalHandling},
        };
        // packetSession is compared whole with ==, so a session pointer and a Special value never
        // match each other.
        for (const auto& c : cases) {
            auto got = Access::findPacketSession(*rig.engine, c.d);
            EXPECT_TRUE(got == (server ? c.server : c.client))
                << NetPacket::AddressToText(c.d) << (server ? " server" : " client");
        }
        // Without a server peer the client has nowhere to send the internet.
        EXPECT_TRUE(rig.replace({{7, peer(7, "tablet")}}));
        // Once peers 3 and 4 are gone, a client has no session for 8.8.8.8.
        if (!server) {
            EXPECT_TRUE(Access::findPacketSession(*rig.engine, v4("8.8.8.8")) ==
                        Engine::packetSession(Special::NoSession));
        }
    }
}

// A peer (or the adapter) that floods broken packets gets one line a second;
// the next line written says how many were left out, its text and level
// otherwise the same.
TEST(IpDispatch, BrokenPacketLinesAreWrittenOnceASecond) {
    // With the FakeClock, the once-a-second limit can be crossed without waiting.
    FakeClock clock;
    Rig rig(true, false, nullptr, &clock);
    Engine::packetSession host = rig.onWorker([](Engine& e) { return Access::mainSession(e); });
    auto fragment = udpPacket("172.30.0.5", 1, "8.8.8.8", 2, {1, 2});
    fragment[6] = 0x20;  // more fragments
    const std::string text = "IP packet cannot be parsed: Fragmentation is not supported for IPv4";
    // 1000 fragments and one short packet write only the first line, at level 1. After one second,
    // the next fragment's line reports 1000 left out: 999 further fragments plus the short packet.
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(rig.dispatch(host, "localhost", fragment));
    EXPECT_FALSE(rig.dispatch(host, "localhost", {0x45, 0, 0}));  // another broken packet, the same line
    ASSERT_EQ(rig.logs.lines().size(), 1u);
    EXPECT_EQ(rig.logs.lines()[0].text, text);
    EXPECT_EQ(rig.logs.lines()[0].level, 1);
    clock.advance(1s);
    EXPECT_FALSE(rig.dispatch(host, "localhost", fragment));
    ASSERT_EQ(rig.logs.lines().size(), 2u);
    EXPECT_EQ(rig.logs.lines()[1].text, text + " (1000 more since the last)");
    EXPECT_EQ(rig.logs.lines()[1].level, 1);
    // A line of another kind has a limit of its own: the broken packets do
    // not hold it back.
    EXPECT_FALSE(rig.dispatch(host, "localhost", udpPacket("172.30.0.5", 1, "172.30.0.77", 2, {1, 2})));
    EXPECT_FALSE(rig.dispatch(host, "localhost", udpPacket("172.30.0.5", 1, "172.30.0.77", 2, {1, 2})));
    EXPECT_EQ(rig.logs.count("VPN session cannot be found for 172.30.0.77"), 1u);
}

// Refused packets return false and write a line. Silent drops return true and write nothing.
TEST(IpDispatch, LinesAndSilentDrops) {
    Rig rig(true);
    Engine::packetSession host = rig.onWorker([](Engine& e) { return Access::mainSession(e); });
    // Refused with lines.
    EXPECT_FALSE(rig.dispatch(host, "localhost", udpPacket("172.30.0.5", 1, "172.30.0.77", 2, {1, 2})));
    EXPECT_TRUE(rig.logs.has("VPN session cannot be found for 172.30.0.77"));
    auto fragment = udpPacket("172.30.0.5", 1, "8.8.8.8", 2, {1, 2});
    fragment[6] = 0x20;  // more fragments
    EXPECT_FALSE(rig.dispatch(host, "localhost", fragment));
    EXPECT_TRUE(rig.logs.has("IP packet cannot be parsed: Fragmentation is not supported for IPv4"));
    EXPECT_FALSE(rig.dispatch(host, "localhost", {0x45, 0, 0}));
    // Silent drops, all true.
    rig.logs.clear();
    EXPECT_TRUE(rig.dispatch(host, "localhost", udpPacket("172.30.0.5", 1, "172.30.255.255", 2, {1})));
    EXPECT_TRUE(rig.dispatch(host, "localhost", udpPacket("172.30.0.5", 1, "224.0.0.1", 2, {1})));
    EXPECT_TRUE(rig.dispatch(host, "localhost", udpPacket("172.30.0.5", 1, "172.30.255.253", 2, {1})));
    EXPECT_EQ(rig.logs.lines().size(), 0u);
    EXPECT_TRUE(rig.localBytes.empty());
    // UDP to the DNS address and to the internet go to the local handling.
    auto dns = udpPacket("172.30.0.5", 1, "172.30.255.254", 53, {1});
    // The DNS packet reaches the local handler byte for byte, so localBytes[0] equals what was
    // sent.
    EXPECT_TRUE(rig.dispatch(host, "localhost", dns));
    ASSERT_EQ(rig.localBytes.size(), 1u);
    EXPECT_EQ(rig.localBytes[0], dns);
    // Before the relay socket exists, a packet for a peer is dropped with a line.
    EXPECT_TRUE(rig.replace({{7, peer(7, "tablet")}}));
    EXPECT_TRUE(rig.dispatch(host, "localhost", udpPacket("172.30.0.5", 1, "172.30.0.7", 2, {1})));
    EXPECT_TRUE(rig.logs.has("Ignore data to VPN before relay socket initialized"));
}

TEST(IpDispatch, StopPacketFromAPeerIsNotedOnly) {
    Rig rig(true);
    EXPECT_TRUE(rig.replace({{7, peer(7, "tablet")}}));
    auto s7 = rig.session(7);
    auto p = udpPacket("172.30.0.7", 1, "8.8.8.8", 2, std::vector<uint8_t>(3, 0));
    // Protocol 255 with "velmo stop" and a zero byte behind the IPv4 header.
    std::vector<uint8_t> packet(p.begin(), p.begin() + 20);
    const char text[] = "velmo stop";
    packet.insert(packet.end(), text, text + 11);
    packet[2] = 0, packet[3] = static_cast<uint8_t>(packet.size());
    packet[9] = 255;
    // The checksum bytes are zeroed before the 20 header bytes are summed. The complement of the
    // folded sum is then written into bytes 10 and 11, big-endian.
    packet[10] = packet[11] = 0;
    uint32_t sum = NetPacket::ChecksumFold(NetPacket::ChecksumAdd(packet.data(), 20, 0));
    uint16_t check = static_cast<uint16_t>(~sum);
    packet[10] = static_cast<uint8_t>(check >> 8), packet[11] = static_cast<uint8_t>(check);
    EXPECT_TRUE(rig.dispatch(s7, "tablet", packet));
    EXPECT_TRUE(rig.logs.has("Stop packet processed"));
    rig.logs.clear();
    Engine::packetSession host = rig.onWorker([](Engine& e) { return Access::mainSession(e); });
    packet[12] = 172, packet[13] = 30, packet[14] = 0, packet[15] = 5;
    packet[10] = packet[11] = 0;
    sum = NetPacket::ChecksumFold(NetPacket::ChecksumAdd(packet.data(), 20, 0));
    check = static_cast<uint16_t>(~sum);
    packet[10] = static_cast<uint8_t>(check >> 8), packet[11] = static_cast<uint8_t>(check);
    EXPECT_TRUE(rig.dispatch(host, "localhost", packet));
    EXPECT_FALSE(rig.logs.has("Stop packet processed"));
    EXPECT_TRUE(rig.localBytes.empty());
}

TEST(IpDispatch, ReplyPacketsAreBuiltWithChecksumsAndCounted) {
    Rig rig(true);
    EXPECT_TRUE(rig.replace({{7, peer(7, "tablet")}}));
    Engine::packetSession host = rig.onWorker([](Engine& e) { return Access::mainSession(e); });
    std::vector<uint8_t> payload = {9, 8, 7, 6, 5};
    // An IPv4 source with an IPv6 destination is refused.
    EXPECT_FALSE(Access::writeReplyPacket(*rig.engine, host, v4("172.30.0.5", 4000), v6("::1", 53), 17,
                                          payload.data(), payload.size()));
    // The reply is 33 bytes: a 20-byte IPv4 header, an 8-byte UDP header and 5 payload bytes. A
    // header with a correct checksum folds to 0xFFFF.
    ASSERT_TRUE(Access::writeReplyPacket(*rig.engine, host, v4("172.30.0.5", 4000), v4("172.30.255.254", 53), 17,
                                         payload.data(), payload.size()));
    auto got = rig.adapter->WaitForHostPacket(1000ms);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 28u + payload.size());
    EXPECT_EQ(NetPacket::ChecksumFold(NetPacket::ChecksumAdd(got->data(), 20, 0)), 0xFFFFu);
    // UDP checksum over the pseudo-header, header and payload.
    uint8_t pseudo[12] = {};
    // The pseudo-header copies the source and destination addresses from header bytes 12 to 19. A
    // zero byte follows, then protocol 17, then the UDP length of 8 + 5 = 13.
    std::memcpy(pseudo, got->data() + 12, 8);
    pseudo[9] = 17;
    pseudo[10] = 0, pseudo[11] = static_cast<uint8_t>(8 + payload.size());
    uint32_t sum = NetPacket::ChecksumAdd(pseudo, 12, 0);
    sum = NetPacket::ChecksumAdd(got->data() + 20, 8 + payload.size(), sum);
    EXPECT_EQ(NetPacket::ChecksumFold(sum), 0xFFFFu);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), got->begin() + 28));

    // Into a peer's tunnel: upClean and packetsWithoutAck move.
    Engine::packetSession s7 = rig.session(7);
    EXPECT_TRUE(Access::writeReplyPacket(*rig.engine, s7, v4("172.30.0.7", 4000), v4("8.8.8.8", 53), 17,
                                         payload.data(), payload.size()));
    auto snap = rig.onWorker([&](Engine&) { return std::get<1>(s7)->snapshotValue(); });
    // upClean counts the whole 33-byte packet. packetsWithoutAck counts the replies sent into the
    // tunnel since the last packet came out of it.
    EXPECT_EQ(snap.upClean, 33u);
    EXPECT_EQ(snap.packetsWithoutAck, 1u);
    EXPECT_TRUE(Access::writeReplyPacket(*rig.engine, s7, v4("172.30.0.7", 4000), v4("8.8.8.8", 53), 17,
                                         payload.data(), payload.size()));
    snap = rig.onWorker([&](Engine&) { return std::get<1>(s7)->snapshotValue(); });
    EXPECT_EQ(snap.packetsWithoutAck, 2u);
    // A packet out of the tunnel resets it.
    EXPECT_TRUE(rig.dispatch(s7, "tablet", udpPacket("172.30.0.7", 1, "172.30.0.5", 2, {1})));
    snap = rig.onWorker([&](Engine&) { return std::get<1>(s7)->snapshotValue(); });
    EXPECT_EQ(snap.packetsWithoutAck, 0u);
    // The packet out of the tunnel adds 29 bytes to downClean: 20 + 8 + 1 payload byte.
    EXPECT_EQ(snap.downClean, 29u);
}

TEST(IpDispatch, NoAdapterSessionIsAFailedWrite) {
    Rig rig(false);
    EXPECT_TRUE(rig.replace({{7, peer(7, "tablet")}}));
    auto s7 = rig.session(7);
    // First the adapter is removed, which gives a failed write with a line. Then the main session
    // itself is removed, and the dispatch fails again.
    rig.onWorker([](Engine& e) { Access::mainSession(e)->adapter.reset(); });
    EXPECT_FALSE(rig.dispatch(s7, "tablet", udpPacket("172.30.0.7", 1, "172.30.0.5", 2, {1})));
    EXPECT_TRUE(rig.logs.has("Cannot write data to VPN"));
    rig.onWorker([](Engine& e) { Access::mainSession(e).reset(); });
    EXPECT_FALSE(rig.dispatch(s7, "tablet", udpPacket("172.30.0.7", 1, "172.30.0.5", 2, {1})));
}

// ---- CryptokeyRouting ----------------------------------------------------------------

TEST(CryptokeyRouting, SourcesAllowedByModeAndSender) {
    // In server mode, a plain peer may only use its own 172.30.0.<id> source. In client mode,
    // server peer 3 may carry any source except the engine's own address, while plain peer 7 is
    // held to its own address.
    struct Case {
        bool serverMode;
        uint32_t sender;  // 3 is a server peer, 7 a plain peer
        std::string source, destination;
        bool delivered;
    } cases[] = {
        {true, 7, "172.30.0.7", "172.30.0.5", true},
        {true, 7, "172.30.0.8", "172.30.0.5", false},
        {true, 7, "8.8.8.8", "172.30.0.5", false},
        {true, 7, "172.30.0.5", "172.30.0.5", false},
        {false, 3, "8.8.8.8", "172.30.0.5", true},         // the internet through the exit node
        {false, 3, "172.30.255.254", "172.30.0.5", true},  // its DNS answers
        {false, 3, "172.30.0.9", "172.30.0.5", true},      // a peer it relays
        {false, 3, "172.30.0.5", "172.30.0.5", false},     // never our own address
        {false, 7, "172.30.0.7", "172.30.0.5", true},
        {false, 7, "8.8.8.8", "172.30.0.5", false},
        {false, 7, "172.30.0.3", "172.30.0.5", false},     // posing as the server
    };
    for (const auto& c : cases) {
        // Each case gets a new rig, so HostPacketCount and the logs start empty. A count of 1
        // means that the packet reached the host.
        Rig rig(c.serverMode);
        EXPECT_TRUE(rig.replace({{3, peer(3, kNetwork, true)}, {7, peer(7, "tablet")}}));
        auto sender = rig.session(c.sender);
        ASSERT_TRUE(sender);
        auto packet = udpPacket(c.source, 1, c.destination, 2, {1, 2, 3});
        rig.dispatch(sender, sender->peer.name.c_str(), packet);
        bool got = rig.adapter->HostPacketCount() == 1;
        EXPECT_EQ(got, c.delivered) << c.serverMode << " " << c.sender << " " << c.source;
        if (!c.delivered) {
            EXPECT_TRUE(rig.logs.has("Source address not allowed for " + sender->peer.name + ": " + c.source));
        }
    }
}

// Every forged or hairpinned packet returns true but goes nowhere. This is checked by the lines
// written and by upClean staying unchanged for both peers.
TEST(CryptokeyRouting, HairpinAndForeignSourcesToOthersAreDropped) {
    Sink sink;
    FakeClock clock;
    Rig rig(true, true, &sink, &clock);
    EXPECT_TRUE(rig.replace({{7, peer(7, "tablet")}, {9, peer(9, "phone")}}));
    auto s7 = rig.session(7), s9 = rig.session(9);
    auto upBefore = rig.onWorker([&](Engine&) { return s9->upClean + s7->upClean; });
    // Back into its own tunnel.
    EXPECT_TRUE(rig.dispatch(s7, "tablet", udpPacket("172.30.0.7", 1, "172.30.0.7", 2, {1})));
    EXPECT_TRUE(rig.logs.has("Source address not allowed for tablet: 172.30.0.7"));
    // To another peer with a forged source; to the local handling too.
    // Each a second after the last: the line is written once a second.
    clock.advance(1s);
    EXPECT_TRUE(rig.dispatch(s7, "tablet", udpPacket("172.30.0.9", 1, "172.30.0.9", 2, {1})));
    clock.advance(1s);
    EXPECT_TRUE(rig.dispatch(s7, "tablet", udpPacket("172.30.0.9", 1, "8.8.8.8", 2, {1})));
    EXPECT_TRUE(rig.localBytes.empty());
    EXPECT_EQ(rig.logs.count("Source address not allowed for tablet: 172.30.0.9"), 2u);
    // The own source goes on to the local handling.
    EXPECT_TRUE(rig.dispatch(s7, "tablet", udpPacket("172.30.0.7", 1, "8.8.8.8", 2, {1})));
    EXPECT_EQ(rig.localBytes.size(), 1u);
    EXPECT_EQ(rig.onWorker([&](Engine&) { return s9->upClean + s7->upClean; }), upBefore);
}

}  // namespace
