// Our engine against wireguard-go (a WireGuard implementation we did not
// write), in two network namespaces: ping and TCP both ways, with either side
// starting the handshake.
#include "netns_lab.h"

#include "WireGuardTesting.h"

#include <gtest/gtest.h>
#include <memory>

using namespace wglab;


class WireGuardInterop : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for network namespaces";
        if (!haveTool("wireguard-go") || !haveTool("wg") || !haveTool("ip"))
            GTEST_SKIP() << "wireguard-go, wireguard-tools or iproute2 missing";
        if (access("/dev/net/tun", R_OK | W_OK) != 0)
            GTEST_SKIP() << "no /dev/net/tun";
    }
};

TEST_P(WireGuardInterop, PingAndTcpBothWays) {
    const bool oursInitiates = GetParam();
    Lab lab(oursInitiates ? "o" : "t");
    ASSERT_TRUE(lab.setUp());
    WireGuardKey ourSecret = WireGuardEngine::generateSecretKey();
    WireGuardKey theirSecret = WireGuardEngine::generateSecretKey();
    std::string ourPublic = keyText(WireGuardEngine::derivePublicKey(ourSecret));
    std::string theirPublic = keyText(WireGuardEngine::derivePublicKey(theirSecret));
    ASSERT_TRUE(lab.startTheirs(keyText(theirSecret), ourPublic, 51821, 51820)) << lab.log(lab.theirsIf + ".log");
    ASSERT_TRUE(lab.startOurs(WG_INTEROP_PEER, keyText(ourSecret), theirPublic, 51821, 51820))
        << lab.log("ours.log");

    // The first packet of the starting side triggers the handshake.
    if (oursInitiates) {
        EXPECT_GE(ping(lab.ours, Lab::TheirsTunnel, 3, 20), 3) << lab.log("ours.log");
        EXPECT_GE(ping(lab.theirs, Lab::OursTunnel, 3, 10), 3);
    } else {
        EXPECT_GE(ping(lab.theirs, Lab::OursTunnel, 3, 20), 3) << lab.log("ours.log");
        EXPECT_GE(ping(lab.ours, Lab::TheirsTunnel, 3, 10), 3);
    }
    EXPECT_TRUE(tcpTransfer(lab.ours, lab.theirs, Lab::TheirsTunnel, 5001, 2 << 20)) << lab.log("ours.log");
    EXPECT_TRUE(tcpTransfer(lab.theirs, lab.ours, Lab::OursTunnel, 5002, 2 << 20)) << lab.log("ours.log");
    // Our log never shows a key.
    std::string log = lab.log("ours.log");
    EXPECT_EQ(log.find(keyText(ourSecret)), std::string::npos);
    // The roles were as intended: the first handshake line tells who started.
    size_t sent = log.find("Sending handshake initiation"), received = log.find("Received handshake initiation");
    if (oursInitiates)
        EXPECT_LT(sent, received) << log;
    else
        EXPECT_LT(received, sent) << log;
}

INSTANTIATE_TEST_SUITE_P(WireGuardGo, WireGuardInterop, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? std::string("OursInitiates") : std::string("TheirsInitiates");
                         });

namespace {
struct ManualClock {
    uint64_t mono = 0, wall = 0;
    static uint64_t monoFn(void* c) { return static_cast<ManualClock*>(c)->mono; }
    static uint64_t wallFn(void* c) { return static_cast<ManualClock*>(c)->wall; }
};
uint64_t realtimeNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}
} // namespace

// wireguard-go under a flood of initiations answers with cookie replies; our
// engine must open them (XChaCha20-Poly1305 under the peer's cookie key) and
// its next initiation, carrying mac2, must be answered although the peer is
// still under load.
TEST_F(WireGuardInterop, CookieReplyUnderLoadAndMac2Admits) {
    Lab lab("c");
    ASSERT_TRUE(lab.setUp());
    WireGuardKey ourSecret = WireGuardEngine::generateSecretKey();
    WireGuardKey theirSecret = WireGuardEngine::generateSecretKey();
    std::string ourPublic = keyText(WireGuardEngine::derivePublicKey(ourSecret));
    std::string theirPublic = keyText(WireGuardEngine::derivePublicKey(theirSecret));
    ASSERT_TRUE(lab.startTheirs(keyText(theirSecret), ourPublic, 51821, 51820));

    ManualClock clock{1000000000000ull, realtimeNs()};
    WireGuardTunnelHandle tunnel =
        WireGuardEngine::createTunnel(keyText(ourSecret).c_str(), theirPublic.c_str(), nullptr, 0, 0);
    ASSERT_NE(tunnel, nullptr);
    std::unique_ptr<WireGuardTunnel, void (*)(WireGuardTunnelHandle)> guard(tunnel, &wireguard_free_tunnel);
    wireguard_tunnel_set_clock(tunnel, &ManualClock::monoFn, &ManualClock::wallFn, &clock);

    int udp = socketIn(lab.ours, AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(udp, 0);
    sockaddr_in local = address(Lab::OursVeth, 51821), peer = address(Lab::TheirsVeth, 51820);
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    int big = 8 << 20;
    setsockopt(udp, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    std::vector<uint8_t> out(65600), in(65600);
    uint8_t packet[40] = {0x45, 0, 0, 40};
    WireGuardResult r = WireGuardEngine::encapsulate(tunnel, packet, sizeof packet, out.data(), 65600);
    ASSERT_EQ(r.kind, WireGuardResultKind::WriteToNetwork);
    std::vector<uint8_t> first(out.begin(), out.begin() + long(r.size));

    // Floods of the same initiation (valid mac1) until a cookie reply comes back.
    auto flood = [&](const std::vector<uint8_t>& msg, int count) {
        for (int i = 0; i < count; ++i)
            sendto(udp, msg.data(), msg.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    };
    // Reads replies for up to `ms`; returns the first of the wanted type (and
    // receiver index, when one is given).
    auto await = [&](uint8_t type, int ms, const uint8_t* receiver = nullptr) -> std::vector<uint8_t> {
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < deadline) {
            pollfd p{udp, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            ssize_t n = recv(udp, in.data(), in.size(), 0);
            size_t at = type == 3 ? 4 : 8;
            if (n > 12 && in[0] == type && (!receiver || std::memcmp(in.data() + at, receiver, 4) == 0))
                return std::vector<uint8_t>(in.begin(), in.begin() + n);
        }
        return {};
    };
    std::vector<uint8_t> cookie;
    for (int round = 0; round < 20 && cookie.empty(); ++round) {
        flood(first, 3000);
        cookie = await(3, 300);
    }
    ASSERT_EQ(cookie.size(), 64u) << "wireguard-go never went under load";
    WireGuardResult c = WireGuardEngine::decapsulate(tunnel, cookie.data(), 64, out.data(), 65600);
    ASSERT_EQ(c.kind, WireGuardResultKind::Done) << "cookie reply refused, error " << c.size;

    // The retransmission carries mac2; keep the peer busy and look for its response.
    clock.mono += 5500000000ull;
    clock.wall = realtimeNs();
    r = WireGuardEngine::tick(tunnel, out.data(), 65600);
    ASSERT_EQ(r.kind, WireGuardResultKind::WriteToNetwork);
    std::vector<uint8_t> second(out.begin(), out.begin() + long(r.size));
    ASSERT_EQ(second[0], 1);
    // The same message without mac2 gets a cookie reply: the peer is under load.
    std::vector<uint8_t> noMac2 = second;
    std::fill(noMac2.begin() + 132, noMac2.end(), 0);
    std::vector<uint8_t> response;
    bool refusedWithoutMac2 = false;
    for (int round = 0; round < 10 && response.empty(); ++round) {
        flood(first, 2000);
        flood(noMac2, 1);
        if (await(3, 300, second.data() + 4).empty())
            continue;
        refusedWithoutMac2 = true;
        flood(second, 1);
        response = await(2, 500, second.data() + 4);
    }
    EXPECT_TRUE(refusedWithoutMac2);
    ASSERT_EQ(response.size(), 92u);
    WireGuardResult k = WireGuardEngine::decapsulate(tunnel, response.data(), 92, out.data(), 65600);
    EXPECT_EQ(k.kind, WireGuardResultKind::WriteToNetwork);
    EXPECT_EQ(k.size, 32u);
    close(udp);
}

namespace {

// An IPv4 ICMP echo request from our tunnel address to theirs.
std::vector<uint8_t> echoRequest(uint16_t seq) {
    std::vector<uint8_t> p(84, 0);
    p[0] = 0x45;
    p[3] = 84;
    p[8] = 64;
    p[9] = 1;
    inet_pton(AF_INET, Lab::OursTunnel, &p[12]);
    inet_pton(AF_INET, Lab::TheirsTunnel, &p[16]);
    auto checksum = [&](size_t from, size_t len, size_t at) {
        uint32_t sum = 0;
        for (size_t i = from; i < from + len; i += 2)
            sum += uint32_t(p[i]) << 8 | p[i + 1];
        while (sum >> 16)
            sum = (sum & 0xffff) + (sum >> 16);
        p[at] = uint8_t(~sum >> 8);
        p[at + 1] = uint8_t(~sum);
    };
    checksum(0, 20, 10);
    p[20] = 8; // echo request
    p[24] = 0x12;
    p[25] = 0x34;
    p[26] = uint8_t(seq >> 8);
    p[27] = uint8_t(seq);
    checksum(20, 64, 22);
    return p;
}

// Our engine in this process on a fake clock, over a UDP socket in the lab.
struct InProcessPeer {
    ManualClock clock{1000000000000ull, realtimeNs()};
    WireGuardTunnelHandle tunnel = nullptr;
    int udp = -1;
    sockaddr_in peer{};
    std::vector<uint8_t> out = std::vector<uint8_t>(65600), in = std::vector<uint8_t>(65600);

    ~InProcessPeer() {
        if (udp >= 0)
            close(udp);
        WireGuardEngine::freeTunnel(tunnel);
    }
    bool open(Lab& lab, const std::string& secret, const std::string& theirPublic) {
        tunnel = WireGuardEngine::createTunnel(secret.c_str(), theirPublic.c_str(), nullptr, 0, 0);
        if (!tunnel)
            return false;
        wireguard_tunnel_set_clock(tunnel, &ManualClock::monoFn, &ManualClock::wallFn, &clock);
        udp = socketIn(lab.ours, AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local = address(Lab::OursVeth, 51821);
        peer = address(Lab::TheirsVeth, 51820);
        return udp >= 0 && bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    }
    void advance(uint64_t ns) {
        clock.mono += ns;
        clock.wall = realtimeNs();
    }
    // Sends a result's datagram, if any; returns its message type (0 for none).
    uint8_t send(WireGuardResult r) {
        if (r.kind != WireGuardResultKind::WriteToNetwork)
            return 0;
        sendto(udp, out.data(), r.size, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
        return out[0];
    }
    uint8_t encapsulate(const std::vector<uint8_t>& p) {
        return send(WireGuardEngine::encapsulate(tunnel, p.data(), uint32_t(p.size()), out.data(), 65600));
    }
    uint8_t tick() { return send(WireGuardEngine::tick(tunnel, out.data(), 65600)); }
    // Receives and handles datagrams for up to ms; true once an echo reply
    // with this sequence number came out of the tunnel.
    bool awaitEcho(uint16_t seq, int ms) {
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < deadline) {
            pollfd p{udp, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            ssize_t n = recv(udp, in.data(), in.size(), 0);
            if (n <= 0)
                continue;
            WireGuardResult r = WireGuardEngine::decapsulate(tunnel, in.data(), uint32_t(n), out.data(), 65600);
            if (r.kind == WireGuardResultKind::WriteToTunnelIpv4 && r.size >= 28 && out[9] == 1 && out[20] == 0 &&
                out[26] == uint8_t(seq >> 8) && out[27] == uint8_t(seq))
                return true;
            send(r);
        }
        return false;
    }
    // Handles datagrams for up to ms; true once a handshake response was taken.
    bool awaitResponse(int ms) {
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < deadline) {
            pollfd p{udp, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            ssize_t n = recv(udp, in.data(), in.size(), 0);
            if (n <= 0)
                continue;
            uint8_t type = in[0];
            WireGuardResult r = WireGuardEngine::decapsulate(tunnel, in.data(), uint32_t(n), out.data(), 65600);
            bool taken = type == 2 && r.kind == WireGuardResultKind::WriteToNetwork;
            send(r);
            if (taken)
                return true;
        }
        return false;
    }
    // Sends echo requests until one is answered. Between attempts our clock
    // moves on by a rekey timeout, so a lost initiation is sent again (the
    // peer ignores initiations that come too close together in real time).
    bool ping(uint16_t& seq, int attempts) {
        for (int i = 0; i < attempts; ++i) {
            ++seq;
            encapsulate(echoRequest(seq));
            if (awaitEcho(seq, 400))
                return true;
            advance(5100ull * 1000000ull);
        }
        return false;
    }
};

} // namespace

// Our engine rekeys with wireguard-go after 120 s of its own clock, keeps
// talking across the change, and after 180 s refuses its expired keypair and
// makes a new session.
TEST_F(WireGuardInterop, RekeyAndExpiryAgainstWireguardGo) {
    Lab lab("r");
    ASSERT_TRUE(lab.setUp());
    WireGuardKey ourSecret = WireGuardEngine::generateSecretKey();
    WireGuardKey theirSecret = WireGuardEngine::generateSecretKey();
    std::string ourPublic = keyText(WireGuardEngine::derivePublicKey(ourSecret));
    std::string theirPublic = keyText(WireGuardEngine::derivePublicKey(theirSecret));
    ASSERT_TRUE(lab.startTheirs(keyText(theirSecret), ourPublic, 51821, 51820));
    InProcessPeer us;
    ASSERT_TRUE(us.open(lab, keyText(ourSecret), theirPublic));

    uint16_t seq = 0;
    ASSERT_EQ(us.encapsulate(echoRequest(++seq)), 1); // dropped for the initiation
    ASSERT_TRUE(us.ping(seq, 10));

    us.advance(121ull * 1000000000ull);
    ASSERT_EQ(us.encapsulate(echoRequest(++seq)), 4); // the old keypair still sends
    ASSERT_TRUE(us.awaitEcho(seq, 2000));
    // The rekey goes out; a peer that took the first initiation only a moment
    // ago (in real time) ignores it, so it is sent again until answered.
    bool rekeyed = false;
    for (int i = 0; i < 10 && !rekeyed; ++i) {
        us.tick();
        rekeyed = us.awaitResponse(400);
        if (!rekeyed)
            us.advance(5100ull * 1000000ull);
    }
    ASSERT_TRUE(rekeyed);
    ASSERT_TRUE(us.ping(seq, 10)); // on the new keypair

    // Far beyond the new keypair's life: no send on it, a fresh handshake instead.
    us.advance(181ull * 1000000000ull);
    EXPECT_EQ(us.encapsulate(echoRequest(++seq)), 1);
    EXPECT_TRUE(us.ping(seq, 10));
}
