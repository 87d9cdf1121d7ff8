// UDP forwarding of server mode through real sockets, in the namespaces of
// ForwardingLab.h: the engine's worker lives in "srv"; "net" holds an echo
// server and a DNS responder on 198.51.100.10 and a closed port. Kernel UDP
// clients in "cli" send through the client TUN and read the replies the
// engine writes back into it. The cases a kernel client cannot produce (a
// spoofed origin, a peer's flows, an engine dropped with open flows) feed an
// in-memory adapter instead, which reads the replies as packets. Without
// CAP_NET_ADMIN the tests skip.

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "ForwardingLab.h"
#include "MemoryAdapter.h"
#include "Socket.h"

using namespace engine_test;
using velmo_test::MemoryAdapter;

namespace {

constexpr uint16_t kEchoPort = 7;
constexpr uint16_t kClosedPort = 9;
constexpr uint16_t kDnsPort = 53;
const char kServer[] = "198.51.100.10";
const char kAnswer[] = "203.0.113.50";  // what the DNS responder answers

uint16_t checksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>((p[i] << 8) | p[i + 1]);
    if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// An IPv4/UDP packet, UDP checksum 0 (none).
std::vector<uint8_t> udpPacket(const char* src, uint16_t sport, const char* dst, uint16_t dport,
                               const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> p(28 + payload.size(), 0);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[6] = 0x40;
    p[8] = 64;
    p[9] = 17;
    inet_pton(AF_INET, src, &p[12]);
    inet_pton(AF_INET, dst, &p[16]);
    const uint16_t c = checksum(p.data(), 20);
    p[10] = static_cast<uint8_t>(c >> 8);
    p[11] = static_cast<uint8_t>(c);
    p[20] = static_cast<uint8_t>(sport >> 8);
    p[21] = static_cast<uint8_t>(sport);
    p[22] = static_cast<uint8_t>(dport >> 8);
    p[23] = static_cast<uint8_t>(dport);
    const size_t udpLength = 8 + payload.size();
    p[24] = static_cast<uint8_t>(udpLength >> 8);
    p[25] = static_cast<uint8_t>(udpLength);
    std::copy(payload.begin(), payload.end(), p.begin() + 28);
    return p;
}

struct Reply {
    std::string src, dst;
    uint16_t sport = 0, dport = 0;
    std::vector<uint8_t> payload;
};

std::optional<Reply> parseReply(const std::vector<uint8_t>& p) {
    if (p.size() < 28 || p[0] != 0x45 || p[9] != 17 || checksum(p.data(), 20) != 0) return std::nullopt;
    Reply r;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &p[12], text, sizeof text);
    r.src = text;
    inet_ntop(AF_INET, &p[16], text, sizeof text);
    r.dst = text;
    r.sport = static_cast<uint16_t>((p[20] << 8) | p[21]);
    r.dport = static_cast<uint16_t>((p[22] << 8) | p[23]);
    r.payload.assign(p.begin() + 28, p.end());
    return r;
}

std::vector<uint8_t> textBytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A query for name, type A, written from RFC 1035.
std::vector<uint8_t> dnsQuery(const std::string& name) {
    std::vector<uint8_t> m = {0x42, 0x42, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        m.push_back(static_cast<uint8_t>(dot - start));
        m.insert(m.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    m.insert(m.end(), {0, 0, 1, 0, 1});
    return m;
}

// Echo on kEchoPort and an A-answering DNS responder on kDnsPort, in "net".
class NetServers {
public:
    explicit NetServers(const velmo_test::Netns& ns) {
        thread = std::thread([this, &ns] {
            std::vector<int> fds;
            if (ns.enter()) {
                for (uint16_t port : {kEchoPort, kDnsPort}) {
                    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                    sockaddr_in a{};
                    a.sin_family = AF_INET;
                    a.sin_port = htons(port);
                    inet_pton(AF_INET, kServer, &a.sin_addr);
                    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) fds.push_back(fd);
                }
            }
            ready = fds.size() == 2;
            started = true;
            const auto end = std::chrono::steady_clock::now() + 120s;
            while (!stop && std::chrono::steady_clock::now() < end && ready) {
                pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
                if (poll(p, 2, 20) <= 0) continue;
                for (int i = 0; i < 2; ++i) {
                    if (!(p[i].revents & POLLIN)) continue;
                    uint8_t buffer[2048];
                    sockaddr_in from{};
                    socklen_t fromLength = sizeof from;
                    ssize_t n = recvfrom(fds[i], buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                                         &fromLength);
                    if (n <= 0) continue;
                    received++;
                    std::vector<uint8_t> out(buffer, buffer + n);
                    if (i == 1) out = answer(out);
                    if (!out.empty())
                        sendto(fds[i], out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
                }
            }
            for (int fd : fds) close(fd);
        });
        eventually([&] { return started.load(); });
    }
    ~NetServers() {
        stop = true;
        thread.join();
    }
    // The question, then one A answer through a pointer to the question name.
    static std::vector<uint8_t> answer(const std::vector<uint8_t>& q) {
        size_t at = 12;
        while (at < q.size() && q[at] != 0) at += q[at] + 1u;
        at += 5;
        if (q.size() < 12 || at > q.size()) return {};
        std::vector<uint8_t> r(q.begin(), q.begin() + static_cast<long>(at));
        r[2] = 0x81;
        r[3] = 0x80;
        r[7] = 1;
        r.insert(r.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4});
        uint8_t a[4];
        inet_pton(AF_INET, kAnswer, a);
        r.insert(r.end(), a, a + 4);
        return r;
    }

    std::atomic<bool> started{false}, ready{false}, stop{false};
    std::atomic<int> received{0};

private:
    std::thread thread;
};

// The UDP session of a flow, or null.
std::shared_ptr<Engine::sessionInformationUdp> flowSession(EngineRig& rig, const char* src, uint16_t sport,
                                                           const char* dst, uint16_t dport) {
    TaskProcessor::sockaddr_union s{}, d{};
    s.sin.sin_family = d.sin.sin_family = AF_INET;
    s.sin.sin_port = htons(sport);
    d.sin.sin_port = htons(dport);
    inet_pton(AF_INET, src, &s.sin.sin_addr);
    inet_pton(AF_INET, dst, &d.sin.sin_addr);
    return rig.onWorker([&](Engine& e) {
        auto& flows = Access::udpSessionsByFlow(e);
        auto it = flows.find(Engine::FlowKey(s, d));
        return it == flows.end() ? std::shared_ptr<Engine::sessionInformationUdp>() : it->second;
    });
}

class UdpForwarding : public ::testing::Test {
protected:
    void SetUp() override {
        if (!velmo_test::canMakeNamespaces()) GTEST_SKIP() << "needs CAP_NET_ADMIN and ip(8)";
        ASSERT_TRUE(ns.make("u"));
        servers = std::make_unique<NetServers>(*ns.net);
        ASSERT_TRUE(servers->ready);
        // The worker and every socket it makes live in srv.
        ASSERT_TRUE(ns.srv->enter());
        rig = std::make_unique<EngineRig>();
        adapter = std::make_shared<MemoryAdapter>();
        rig->onWorker([&](Engine& e) {
            Access::status(e).isServer = true;
            auto session = std::make_shared<Engine::vpnSessionInformation>();
            session->adapter = adapter;
            Access::mainSession(e) = session;
        });
    }
    void TearDown() override {
        if (rig) {
            rig->onWorker([](Engine& e) { Access::closeAllSessions(e); });
            rig.reset();
        }
        servers.reset();
        ns.remove();
    }

    Engine::packetSession adapterOrigin() {
        return rig->onWorker([](Engine& e) { return Engine::packetSession(Access::mainSession(e)); });
    }
    void send(const Engine::packetSession& from, const char* src, uint16_t sport, const char* dst, uint16_t dport,
              const std::vector<uint8_t>& payload) {
        auto packet = udpPacket(src, sport, dst, dport, payload);
        rig->onWorker([&](Engine& e) {
            Engine::packetSession sender = from;
            Access::dispatch(e, sender, from.index() == 0 ? "localhost" : "peer", packet.data(), packet.size());
        });
    }
    void sendFromHost(const char* dst, uint16_t dport, const std::vector<uint8_t>& payload, uint16_t sport = 40000) {
        send(adapterOrigin(), "172.30.0.7", sport, dst, dport, payload);
    }
    std::optional<Reply> nextReply(std::chrono::milliseconds limit = 3000ms) {
        auto p = adapter->WaitForHostPacket(limit);
        if (!p) return std::nullopt;
        return parseReply(*p);
    }
    size_t sessions() {
        return rig->onWorker([](Engine& e) { return Access::sessionRegistry(e).sessions.size(); });
    }
    std::shared_ptr<Engine::sessionInformationUdp> session(const char* src, uint16_t sport, const char* dst,
                                                           uint16_t dport) {
        return flowSession(*rig, src, sport, dst, dport);
    }

    velmo_test::ForwardingNamespaces ns;
    std::unique_ptr<NetServers> servers;
    std::unique_ptr<EngineRig> rig;
    std::shared_ptr<MemoryAdapter> adapter;
};

TEST_F(UdpForwarding, AnotherOriginCannotFeedAFlow) {
    sendFromHost(kServer, kEchoPort, textBytes("mine"));
    ASSERT_TRUE(nextReply());
    auto peer = std::make_shared<Engine::peerSessionInformation>();
    peer->peer.name = "intruder";
    peer->tunnelId = 7;  // the dispatch lets it speak for 172.30.0.7: only the flow's origin check is left
    const int before = servers->received.load();
    send(Engine::packetSession(peer), "172.30.0.7", 40000, kServer, kEchoPort, textBytes("spoof"));
    EXPECT_EQ(sessions(), 1u);
    EXPECT_FALSE(nextReply(300ms));
    EXPECT_EQ(servers->received.load(), before);
    EXPECT_TRUE(rig->logs.has("UDP datagram of another origin dropped: peer"));
}

TEST_F(UdpForwarding, FlowWithoutASocketClosesWithOneLineAndALaterDatagramOpensIt) {
    // The caps are not fitted to the fd limit here: fitting raises it.
    rig->onWorker([](Engine& e) { Access::sessionCapsFitted(e) = true; });
    // A flow that opens, answers and closes first: a sanitizer's type checks
    // of the same calls then need no fd of their own in the tight section.
    sendFromHost(kServer, kEchoPort, textBytes("warm"), 40002);
    ASSERT_TRUE(nextReply());
    auto warm = session("172.30.0.7", 40002, kServer, kEchoPort);
    ASSERT_TRUE(warm);
    rig->onWorker([&](Engine& e) { Access::closeUdpSession(e, warm.get()); });
    {
        // The limit at the lowest free fd number: no socket can be made.
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
        const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(probe, 0);
        close(probe);
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(probe);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
        for (int i = 0; i < 3; ++i) sendFromHost(kServer, kEchoPort, textBytes("lost"));
        sendFromHost(kServer, kEchoPort, textBytes("lost too"), 40001);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    }
    // One line for all of them, at level 1.
    const std::string text = "Cannot create UDP socket for session: " + std::to_string(EMFILE) + " (" +
                             strerrordesc_np(EMFILE) + ")";
    EXPECT_EQ(rig->logs.count(text), 1u) << text;
    auto line = rig->logs.find("Cannot create UDP socket for session: ");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, 1);
    // Each flow's session closed, holding nothing.
    for (uint16_t port : {uint16_t{40000}, uint16_t{40001}}) {
        auto s = session("172.30.0.7", port, kServer, kEchoPort);
        ASSERT_TRUE(s) << port;
        rig->onWorker([&](Engine&) {
            EXPECT_NE(s->closedTime, 0) << port;
            EXPECT_FALSE(s->connectedSocket) << port;
            EXPECT_TRUE(s->pendingDatagrams.empty()) << port;
        });
    }
    EXPECT_EQ(servers->received.load(), 1);
    // With fds again, the flow's next datagram gets a socket and its echo.
    sendFromHost(kServer, kEchoPort, textBytes("back"));
    auto r = nextReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload, textBytes("back"));
    EXPECT_EQ(sessions(), 3u);
}

TEST_F(UdpForwarding, QueuedBytesAreBoundedPerOriginAndNothingWaitsWithoutASocketToCome) {
    auto peer = std::make_shared<Engine::peerSessionInformation>();
    peer->peer.name = "tablet";
    const std::vector<uint8_t> payload(60000, 0x5a);
    // Flows whose socket is still to come, as they stand before the connect.
    auto flow = [&](const Engine::packetSession& origin, int family) {
        return rig->onWorker([&](Engine& e) {
            auto s = Access::createUdpSession(e, 1, 0, 0);
            s->remoteAddress.sa.sa_family = static_cast<sa_family_t>(family);
            Access::adoptSessionOrigin(e, *s, origin);
            return s;
        });
    };
    auto queue = [&](const std::shared_ptr<Engine::sessionInformationUdp>& s, int times) {
        rig->onWorker([&](Engine& e) {
            for (int i = 0; i < times; ++i) Access::sendDataToUdpSessionSocket(e, s, payload.data(), payload.size());
        });
        return rig->onWorker([&](Engine&) { return s->pendingDatagrams.size(); });
    };
    const Engine::packetSession host = adapterOrigin();
    auto first = flow(host, AF_INET), second = flow(host, AF_INET6), ofPeer = flow(Engine::packetSession(peer), AF_INET);
    EXPECT_EQ(queue(first, 12), 10u);  // ten a flow
    // What the origin holds stays under its bound: 10 + 7 payloads of 60000 bytes.
    EXPECT_EQ(queue(second, 10), 7u);
    auto held = [&](const void* origin) {
        return rig->onWorker([&](Engine& e) {
            auto& bytes = Access::pendingBytesPerOrigin(e);
            auto it = bytes.find(origin);
            return it == bytes.end() ? size_t{0} : it->second;
        });
    };
    EXPECT_EQ(held(std::get<0>(host).get()), 17u * payload.size());
    EXPECT_LE(17u * payload.size(), TrafficRecords::kMaxPendingBytesPerOrigin);
    // Another origin has a bound of its own.
    EXPECT_EQ(queue(ofPeer, 10), 10u);
    EXPECT_EQ(held(peer.get()), 10u * payload.size());
    // A close gives the bytes back.
    rig->onWorker([&](Engine& e) { Access::closeUdpSession(e, first.get()); });
    EXPECT_EQ(rig->onWorker([&](Engine&) { return first->pendingDatagrams.size(); }), 0u);
    EXPECT_EQ(queue(second, 3), 10u);
    // Nothing waits where no socket will be made: a closed flow, a remote of no family.
    EXPECT_EQ(queue(first, 1), 0u);
    EXPECT_EQ(queue(flow(host, AF_UNSPEC), 1), 0u);
    rig->onWorker([&](Engine& e) {
        Access::closeUdpSession(e, second.get());
        Access::closeUdpSession(e, ofPeer.get());
        EXPECT_TRUE(Access::pendingBytesPerOrigin(e).empty());
    });
}

TEST_F(UdpForwarding, AddressWatchReadsTheSetAgainAfterAFailedRead) {
    auto address = [](const char* text) {
        TaskProcessor::sockaddr_union a{};
        a.sin.sin_family = AF_INET;
        a.sin.sin_port = htons(kEchoPort);
        inet_pton(AF_INET, text, &a.sin.sin_addr);
        return a;
    };
    auto refused = [&](const char* text) {
        return rig->onWorker([&](Engine& e) { return Access::refusedDestination(e, address(text)); });
    };
    // The first test starts the watch.
    ASSERT_FALSE(refused("10.77.0.1"));
    ASSERT_TRUE(rig->onWorker([](Engine& e) { return Access::addressWatchSocket(e) != nullptr; }));
    // The notification of the next address is lost with a failed read.
    rig->onWorker([](Engine& e) { Access::addressWatchReadFailures(e) = 1; });
    ASSERT_TRUE(ns.srv->run("ip addr add 10.77.0.1/32 dev lo"));
    ASSERT_TRUE(eventually([&] { return rig->onWorker([](Engine& e) { return Access::addressWatchReadFailures(e); }) == 0; }));
    EXPECT_TRUE(eventually([&] { return refused("10.77.0.1"); }, 3000ms));
    // The watch goes on: a later address is refused too.
    ASSERT_TRUE(ns.srv->run("ip addr add 10.77.0.2/32 dev lo"));
    EXPECT_TRUE(eventually([&] { return refused("10.77.0.2"); }, 3000ms));
    EXPECT_TRUE(rig->onWorker([](Engine& e) { return Access::addressWatchSocket(e) != nullptr; }));
}

TEST_F(UdpForwarding, StopClosesFlowsAndTheirSockets) {
    sendFromHost(kServer, kEchoPort, textBytes("a"));
    ASSERT_TRUE(nextReply());
    auto s = session("172.30.0.7", 40000, kServer, kEchoPort);
    ASSERT_TRUE(s);
    rig->onWorker([](Engine& e) { Access::closeAllSessions(e); });
    EXPECT_TRUE(rig->logs.has("UDP 198.51.100.10:7 closed (Velmo stopped)"));
    EXPECT_NE(s->closedTime, 0);
}

TEST_F(UdpForwarding, PeerCloseEndsOnlyThatPeersFlows) {
    auto peer = std::make_shared<Engine::peerSessionInformation>();
    peer->peer.name = "tablet";
    peer->tunnelId = 9;
    send(Engine::packetSession(peer), "172.30.0.9", 41000, kServer, kEchoPort, textBytes("peer"));
    EXPECT_TRUE(rig->logs.has("UDP 198.51.100.10:7 UDP connection from peer"));
    sendFromHost(kServer, kEchoPort, textBytes("host"));
    ASSERT_TRUE(nextReply());
    auto ofPeer = session("172.30.0.9", 41000, kServer, kEchoPort);
    ASSERT_TRUE(ofPeer);
    rig->onWorker([&](Engine& e) { Access::closePeerSession(e, peer); });
    EXPECT_NE(ofPeer->closedTime, 0);
    EXPECT_EQ(rig->logs.count("UDP 198.51.100.10:7 close, "), 1u);
    // The host's flow goes on.
    sendFromHost(kServer, kEchoPort, textBytes("still"));
    auto r = nextReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload, textBytes("still"));
    EXPECT_EQ(session("172.30.0.7", 40000, kServer, kEchoPort)->closedTime, 0);
}

TEST_F(UdpForwarding, EngineDroppedWithOpenFlowsClosesTheirSockets) {
    sendFromHost(kServer, kEchoPort, textBytes("a"));
    ASSERT_TRUE(nextReply());
    sendFromHost("127.0.0.1", kEchoPort, textBytes("b"));  // starts the address watch
    auto socket = session("172.30.0.7", 40000, kServer, kEchoPort)->connectedSocket;
    ASSERT_TRUE(socket);
    std::weak_ptr<TaskProcessor::CTaskProcessor> processor = rig->tp;
    rig.reset();  // no stop: the engine goes with its flows open
    EXPECT_TRUE(eventually([&] { return socket->NativeHandle() == -1; }));
    EXPECT_TRUE(eventually([&] { return processor.expired(); }));
}

// Kernel clients in cli: UDP sockets bound to 172.30.0.7, whose datagrams
// reach the engine through the client TUN.
class KernelUdpForwarding : public velmo_test::ForwardingTest {
protected:
    void startServices() override {
        servers = std::make_unique<NetServers>(*net);
        ASSERT_TRUE(servers->ready);
    }
    void stopServices() override {
        for (int fd : sockets) close(fd);
        servers.reset();
    }

    // A UDP socket made in cli, bound to 172.30.0.7:port; closed at the end.
    int clientSocket(uint16_t port) {
        int fd = -1;
        asClient([&] {
            fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            inet_pton(AF_INET, velmo_test::kForwardClient, &a.sin_addr);
            if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close(fd);
                fd = -1;
            }
        });
        EXPECT_GE(fd, 0) << "port " << port;
        if (fd >= 0) sockets.push_back(fd);
        return fd;
    }
    static bool sendTo(int fd, const char* dst, uint16_t dport, const std::vector<uint8_t>& payload) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(dport);
        inet_pton(AF_INET, dst, &a.sin_addr);
        return sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
               static_cast<ssize_t>(payload.size());
    }
    // The next datagram with its sender, or nothing within the limit.
    static std::optional<Reply> receive(int fd, std::chrono::milliseconds limit = 3000ms) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
        uint8_t buffer[2048];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) return std::nullopt;
        Reply r;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        r.src = text;
        r.sport = ntohs(from.sin_port);
        r.payload.assign(buffer, buffer + n);
        return r;
    }
    size_t sessions() {
        return rig->onWorker([](Engine& e) { return Access::sessionRegistry(e).sessions.size(); });
    }
    std::shared_ptr<Engine::sessionInformationUdp> session(uint16_t sport, const char* dst, uint16_t dport) {
        return flowSession(*rig, velmo_test::kForwardClient, sport, dst, dport);
    }

    std::unique_ptr<NetServers> servers;
    std::vector<int> sockets;
};

TEST_F(KernelUdpForwarding, EchoComesBackFromTheDestination) {
    int fd = clientSocket(40000);
    ASSERT_TRUE(sendTo(fd, kServer, kEchoPort, textBytes("hello")));
    auto r = receive(fd);
    ASSERT_TRUE(r);
    // The kernel took it: checksums right, and the source is the destination.
    EXPECT_EQ(r->src, kServer);
    EXPECT_EQ(r->sport, kEchoPort);
    EXPECT_EQ(r->payload, textBytes("hello"));
    EXPECT_TRUE(rig->logs.has("UDP 198.51.100.10:7 UDP connection from client"));

    // The same flow keeps its session and socket; another port makes another.
    ASSERT_TRUE(sendTo(fd, kServer, kEchoPort, textBytes("again")));
    r = receive(fd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload, textBytes("again"));
    EXPECT_EQ(sessions(), 1u);
    auto first = session(40000, kServer, kEchoPort);
    ASSERT_TRUE(first);
    EXPECT_EQ(rig->onWorker([&](Engine&) { return first->socketIds.size(); }), 1u);
    EXPECT_TRUE(eventually([&] { return rig->onWorker([&](Engine&) { return first->bytesSent; }) == 10u; }));
    EXPECT_EQ(rig->onWorker([&](Engine&) { return first->bytesReceived; }), 10u);
    int other = clientSocket(40001);
    ASSERT_TRUE(sendTo(other, kServer, kEchoPort, textBytes("other")));
    r = receive(other);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload, textBytes("other"));
    EXPECT_EQ(sessions(), 2u);
    EXPECT_FALSE(receive(fd, 100ms));  // nothing of the other flow leaks into the first
}

TEST_F(KernelUdpForwarding, ManyFlowsEachGetTheirOwnEcho) {
    constexpr int kFlows = 40;
    std::vector<int> fds;
    for (int i = 0; i < kFlows; ++i) fds.push_back(clientSocket(static_cast<uint16_t>(41000 + i)));
    for (int i = 0; i < kFlows; ++i)
        ASSERT_TRUE(sendTo(fds[i], kServer, kEchoPort, textBytes("flow " + std::to_string(i))));
    int good = 0;
    for (int i = 0; i < kFlows; ++i) {
        auto r = receive(fds[i]);
        good += r && r->payload == textBytes("flow " + std::to_string(i));
    }
    EXPECT_EQ(good, kFlows);
    EXPECT_EQ(sessions(), static_cast<size_t>(kFlows));
}

TEST_F(KernelUdpForwarding, DnsIsLoggedAndNamesLaterFlows) {
    int fd = clientSocket(40000);
    ASSERT_TRUE(sendTo(fd, kServer, kDnsPort, dnsQuery("www.example.com")));
    auto r = receive(fd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->sport, kDnsPort);
    EXPECT_EQ(r->payload, NetServers::answer(dnsQuery("www.example.com")));
    EXPECT_TRUE(rig->logs.has("DNS request www.example.com (IPv4) via DNS server 198.51.100.10:53"));
    EXPECT_TRUE(rig->logs.waitFor("DNS for www.example.com (IPv4) is 203.0.113.50"));
    EXPECT_FALSE(rig->logs.has(" UDP connection from "));
    // A later flow to the answered address carries the name.
    ASSERT_TRUE(sendTo(fd, kAnswer, kEchoPort, textBytes("x")));
    EXPECT_TRUE(rig->logs.waitFor("UDP 203.0.113.50:7 (www.example.com:7)"));
    EXPECT_TRUE(rig->logs.waitFor("UDP www.example.com:7 UDP connection from client"));
}

TEST_F(KernelUdpForwarding, VirtualDnsAddressSendsNothingAndQueuesNothing) {
    int fd = clientSocket(40000);
    const int before = servers->received.load();
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(sendTo(fd, "172.30.255.254", kDnsPort, dnsQuery("a.example")));
    // An echo behind them: once it is back, the twelve have been handled.
    int other = clientSocket(40001);
    ASSERT_TRUE(sendTo(other, kServer, kEchoPort, textBytes("behind")));
    ASSERT_TRUE(receive(other));
    auto s = session(40000, "172.30.255.254", kDnsPort);
    ASSERT_TRUE(s);
    rig->onWorker([&](Engine&) {
        EXPECT_FALSE(s->connectedSocket);
        EXPECT_TRUE(s->socketIds.empty());
        EXPECT_TRUE(s->pendingDatagrams.empty());
        EXPECT_EQ(s->closedTime, 0);  // one session for the flow, open: no socket is tried per datagram
    });
    EXPECT_EQ(sessions(), 2u);
    EXPECT_FALSE(rig->logs.has("Cannot create UDP socket"));
    EXPECT_FALSE(receive(fd, 200ms));
    EXPECT_EQ(servers->received.load(), before + 1);
}

TEST_F(KernelUdpForwarding, RefusedPortClosesAndTheNextDatagramReopens) {
    int fd = clientSocket(40000);
    ASSERT_TRUE(sendTo(fd, kServer, kClosedPort, textBytes("knock")));
    ASSERT_TRUE(rig->logs.waitFor(" cannot be processed because of error on socket: " + std::to_string(ECONNREFUSED)));
    auto closed = session(40000, kServer, kClosedPort);
    ASSERT_TRUE(closed);
    EXPECT_NE(rig->onWorker([&](Engine&) { return closed->closedTime; }), 0);
    // The same flow at once again: a new session, the old one gone with its fd.
    ASSERT_TRUE(sendTo(fd, kServer, kClosedPort, textBytes("knock")));
    std::shared_ptr<Engine::sessionInformationUdp> reopened;
    ASSERT_TRUE(eventually([&] {
        reopened = session(40000, kServer, kClosedPort);
        return reopened && reopened != closed;
    }));
    EXPECT_GT(reopened->id, closed->id);
    EXPECT_EQ(sessions(), 1u);
    EXPECT_EQ(closed->connectedSocket->NativeHandle(), -1);
    // And it is refused again, on its own.
    EXPECT_TRUE(rig->logs.waitFor(" cannot be processed because of error on socket: " + std::to_string(ECONNREFUSED),
                                  2));
}

TEST_F(KernelUdpForwarding, FailedWriteBackLosesOnlyThatDatagram) {
    int fd = clientSocket(40000);
    client->failNextWrites(1);
    ASSERT_TRUE(sendTo(fd, kServer, kEchoPort, textBytes("lost")));
    EXPECT_TRUE(eventually([&] { return servers->received.load() >= 1; }));
    EXPECT_TRUE(eventually([&] {
        auto s = session(40000, kServer, kEchoPort);
        return s && rig->onWorker([&](Engine&) { return s->bytesReceived; }) == 4u;
    }));
    EXPECT_FALSE(receive(fd, 200ms));
    for (const char* text : {"kept", "still"}) {
        ASSERT_TRUE(sendTo(fd, kServer, kEchoPort, textBytes(text)));
        auto r = receive(fd);
        ASSERT_TRUE(r) << text;
        EXPECT_EQ(r->payload, textBytes(text));
    }
}

TEST_F(KernelUdpForwarding, LocalDestinationsReachNothing) {
    // A listener on every address of srv: the refused destinations must not
    // reach it.
    std::atomic<int> local{0};
    std::atomic<bool> stop{false}, bound{false};
    std::thread listener([&] {
        velmo_test::NetnsReturn back;
        if (!srv->enter()) return;
        int l = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kEchoPort);
        bound = l >= 0 && bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (bound && !stop && std::chrono::steady_clock::now() < end) {
            pollfd p{l, POLLIN, 0};
            if (poll(&p, 1, 20) > 0 && recv(l, nullptr, 0, 0) >= 0) local++;
        }
        if (l >= 0) close(l);
    });
    ASSERT_TRUE(eventually([&] { return bound.load(); }, 2000ms));
    int fd = clientSocket(40000);
    for (const char* dst : {"10.203.0.1", "169.254.169.254"})
        ASSERT_TRUE(sendTo(fd, dst, kEchoPort, textBytes("x")));
    // What a kernel client cannot send out of its TUN.
    for (const char* dst : {"127.0.0.1", "0.1.2.3"})
        inject(clientOrigin, udpPacket(velmo_test::kForwardClient, 40000, dst, kEchoPort, textBytes("x")));
    EXPECT_FALSE(receive(fd, 300ms));
    EXPECT_EQ(sessions(), 0u);
    EXPECT_EQ(rig->logs.count("Traffic to a local address of the server refused: "), 1u);
    EXPECT_EQ(local.load(), 0);
    // The LAN stays reachable.
    ASSERT_TRUE(sendTo(fd, kServer, kEchoPort, textBytes("lan")));
    EXPECT_TRUE(receive(fd));
    stop = true;
    listener.join();
    EXPECT_EQ(local.load(), 0);
}

TEST_F(KernelUdpForwarding, LoweredCapRefusesFlowsOfAnOriginWithNoneToGive) {
    rig->onWorker([](Engine& e) {
        Access::sessionCapsFitted(e) = true;
        Access::sessionCap(e) = 1;
    });
    int one = clientSocket(40000), two = clientSocket(40001);
    ASSERT_TRUE(sendTo(one, kServer, kEchoPort, textBytes("one")));
    ASSERT_TRUE(receive(one));
    // Another origin has no flow that could make room: refused.
    auto peer = std::make_shared<Engine::peerSessionInformation>();
    peer->peer.name = "tablet";
    peer->tunnelId = 9;
    inject(Engine::packetSession(peer), udpPacket("172.30.0.9", 41000, kServer, kEchoPort, textBytes("peer")));
    EXPECT_TRUE(rig->logs.waitFor("Traffic session refused"));
    EXPECT_EQ(sessions(), 1u);
    // The admitted flow goes on.
    ASSERT_TRUE(sendTo(one, kServer, kEchoPort, textBytes("three")));
    auto r = receive(one);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload, textBytes("three"));
    // A new flow of the same origin takes the place of its idle one, which
    // is erased at once with its socket.
    auto first = session(40000, kServer, kEchoPort);
    ASSERT_TRUE(first);
    ASSERT_TRUE(sendTo(two, kServer, kEchoPort, textBytes("two")));
    r = receive(two);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload, textBytes("two"));
    EXPECT_EQ(sessions(), 1u);
    EXPECT_FALSE(session(40000, kServer, kEchoPort));
    EXPECT_TRUE(eventually([&] { return first->connectedSocket->NativeHandle() == -1; }));
    EXPECT_TRUE(rig->logs.has("UDP 198.51.100.10:7 closed to make room for a new flow"));
}

}  // namespace
