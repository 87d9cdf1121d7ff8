// Drills of TCP forwarding with live flows through real kernel stacks (the
// namespaces of ForwardingLab.h): a local socket racing a held SYN for its
// listener, sockets that cannot be had (EMFILE), and a stop or a peer's close
// while flows are open. A first server start raises the fd limit.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "EngineLab.h"
#include "ForwardingLab.h"
#include "WireGuardEngine.h"

using namespace engine_test;
using velmo_test::kForwardServer;

namespace {

constexpr uint16_t kEchoPort = 7;  // TCP and UDP: echoes until EOF

// The echo servers of net. A TCP connection that ends with ECONNRESET is
// counted: a flow cut by the engine must look cut, not finished.
class EchoServers {
public:
    explicit EchoServers(const velmo_test::Netns& ns) {
        thread = std::thread([this, &ns] {
            int tcp = -1, udp = -1;
            if (ns.enter()) ready = velmo_test::bindForwardServer(kEchoPort, 64, tcp, udp);
            started = true;
            const auto end = std::chrono::steady_clock::now() + 300s;
            std::vector<uint8_t> buffer(65536);
            while (!stop && ready && std::chrono::steady_clock::now() < end) {
                pollfd p[2] = {{tcp, POLLIN, 0}, {udp, POLLIN, 0}};
                if (poll(p, 2, 20) <= 0) continue;
                if (p[1].revents & POLLIN) {
                    sockaddr_in from{};
                    socklen_t n = sizeof from;
                    ssize_t got = recvfrom(udp, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
                    if (got > 0) sendto(udp, buffer.data(), static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), n);
                }
                if (!(p[0].revents & POLLIN)) continue;
                int c = accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                velmo_test::setTimeouts(c, 30);
                std::lock_guard lock(mutex);
                workers.emplace_back([this, c] { serve(c); });
            }
            if (tcp >= 0) close(tcp);
            if (udp >= 0) close(udp);
        });
        eventually([&] { return started.load(); });
    }
    ~EchoServers() {
        stop = true;
        thread.join();
        std::lock_guard lock(mutex);
        for (auto& w : workers) w.join();
    }

    std::atomic<bool> started{false}, ready{false}, stop{false};
    std::atomic<int> resets{0};

private:
    void serve(int c) {
        std::vector<uint8_t> buffer(65536);
        for (;;) {
            ssize_t n = recv(c, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == ECONNRESET) resets++;
            if (n <= 0) break;
            if (send(c, buffer.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        shutdown(c, SHUT_WR);
        close(c);
    }

    std::thread thread;
    std::mutex mutex;
    std::vector<std::thread> workers;
};

// The server's TUN with two switches: while holding, writes wait (in order)
// until release() writes them; failNextWrite makes the next write fail.
class SwitchedAdapter final : public TrafficAdapter::CVpnWrapper {
public:
    explicit SwitchedAdapter(std::shared_ptr<TrafficAdapter::CVpnWrapper> tun) : inner(std::move(tun)) {}

    TrafficAdapter::VpnResult Start(bool s, uint32_t n, uint32_t m, uint8_t p, uint32_t o,
                                    const TaskProcessor::sockaddr_union& r,
                                    const std::vector<TrafficAdapter::routePrefix>& a,
                                    const std::vector<TrafficAdapter::routePrefix6>& b,
                                    std::shared_ptr<CLogTransfer> l) override {
        return inner->Start(s, n, m, p, o, r, a, b, std::move(l));
    }
    TrafficAdapter::VpnResult WritePacket(const uint8_t* data, size_t length) override {
        {
            std::lock_guard lock(mutex);
            if (failing) {
                failing = false;
                return TrafficAdapter::VpnResult::Failure("scripted write failure");
            }
            if (holding) {
                held.emplace_back(data, data + length);
                return TrafficAdapter::VpnResult::Success();
            }
        }
        return inner->WritePacket(data, length);
    }
    TrafficAdapter::VpnResult ReadLoop(const PacketFunction& f, const BurstEndFunction& end) override {
        return inner->ReadLoop(f, end);
    }
    TrafficAdapter::VpnResult Noop(size_t n) override { return inner->Noop(n); }
    void RequestStop() override { inner->RequestStop(); }
    TrafficAdapter::VpnResult ReplaceRoutes(const std::vector<TrafficAdapter::routePrefix>& r) override {
        return inner->ReplaceRoutes(r);
    }

    void holdNext() {
        std::lock_guard lock(mutex);
        holding = true;
    }
    void failNextWrite() {
        std::lock_guard lock(mutex);
        failing = true;
    }
    size_t heldCount() {
        std::lock_guard lock(mutex);
        return held.size();
    }
    // On the worker, where the engine's own writes run.
    void release() {
        std::deque<std::vector<uint8_t>> out;
        {
            std::lock_guard lock(mutex);
            holding = false;
            out.swap(held);
        }
        for (auto& p : out) inner->WritePacket(p.data(), p.size());
    }

private:
    std::shared_ptr<TrafficAdapter::CVpnWrapper> inner;
    std::mutex mutex;  // guards the switches and held
    bool holding = false;
    bool failing = false;
    std::deque<std::vector<uint8_t>> held;
};

// The far end of a peer session: a client device's WireGuard tunnel behind a
// relay stub on srv's loopback. The engine's datagrams for the peer are
// opened and their packets written into the client's TUN; the tunnel's own
// datagrams go back as the relay would forward them, with the peer's tunnel
// id in bytes 1-3. The stub thread alone uses the tunnel.
class PeerEnd {
public:
    static constexpr uint32_t kTunnelId = 7;  // 172.30.0.7, the client's address

    PeerEnd(int tunFd, const std::string& enginePublicKey) : tun(tunFd) {
        WireGuardKey secret = WireGuardEngine::generateSecretKey();
        WireGuardKey own = WireGuardEngine::derivePublicKey(secret);
        char* secretText = WireGuardEngine::keyToBase64(secret);
        char* publicText = WireGuardEngine::keyToBase64(own);
        publicKey = publicText;
        tunnel = WireGuardEngine::createTunnel(secretText, enginePublicKey.c_str(), nullptr, 0, 0);
        WireGuardEngine::freeKeyText(secretText);
        WireGuardEngine::freeKeyText(publicText);
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        address.sin.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &address.sin.sin_addr);
        socklen_t n = sizeof(sockaddr_in);
        ok = tunnel != nullptr && bind(fd, &address.sa, n) == 0 && getsockname(fd, &address.sa, &n) == 0;
        if (ok) thread = std::thread([this] { run(); });
    }
    ~PeerEnd() {
        stop = true;
        if (thread.joinable()) thread.join();
        if (fd >= 0) close(fd);
        if (tunnel) WireGuardEngine::freeTunnel(tunnel);
    }

    bool ok = false;
    std::string publicKey;
    TaskProcessor::sockaddr_union address{};  // the relay the engine talks to
    std::atomic<bool> initiate{false};        // set once the engine has the peer's session
    std::atomic<bool> established{false};     // the engine answered our initiation
    std::atomic<uint64_t> delivered{0};       // packets written into the TUN

private:
    void run() {
        std::vector<uint8_t> in(2048), out(2048);
        sockaddr_in engine{};
        bool engineKnown = false, initiated = false;
        const auto end = std::chrono::steady_clock::now() + 300s;
        while (!stop && std::chrono::steady_clock::now() < end) {
            if (engineKnown && initiate && !initiated) {
                // Any packet opens the handshake; it is itself dropped.
                uint8_t probe[20] = {0x45};
                initiated = true;
                handle(WireGuardEngine::encapsulate(tunnel, probe, sizeof probe, out.data(), out.size()), out, engine);
            }
            if (engineKnown) handle(WireGuardEngine::tick(tunnel, out.data(), out.size()), out, engine);
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t n = sizeof from;
            ssize_t got = recvfrom(fd, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
            if (got <= 0) continue;
            engine = from;  // the engine's relay socket: beats come first
            engineKnown = true;
            if (got < 32 || in[0] < 1 || in[0] > 4) continue;  // not WireGuard: a beat
            in[1] = in[2] = in[3] = 0;
            if (in[0] == 2) established = true;  // the handshake response
            handle(WireGuardEngine::decapsulate(tunnel, in.data(), static_cast<uint32_t>(got), out.data(), out.size()),
                   out, engine);
        }
    }
    void handle(WireGuardResult r, std::vector<uint8_t>& out, const sockaddr_in& engine) {
        if (r.kind == WireGuardResultKind::WriteToNetwork && r.size >= 4) {
            out[1] = static_cast<uint8_t>(kTunnelId >> 16);
            out[2] = static_cast<uint8_t>(kTunnelId >> 8);
            out[3] = static_cast<uint8_t>(kTunnelId);
            sendto(fd, out.data(), r.size, 0, reinterpret_cast<const sockaddr*>(&engine), sizeof engine);
        } else if (r.kind == WireGuardResultKind::WriteToTunnelIpv4) {
            if (write(tun, out.data(), r.size) == static_cast<ssize_t>(r.size)) delivered++;
        }
    }

    int tun;
    int fd = -1;
    WireGuardTunnelHandle tunnel = nullptr;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// A kernel TCP client of cli: its socket is made in cli, so the calls on it
// may come from any thread, also while the process may open no fd.
struct Flow {
    int fd = -1;
    int error = 0;
    Flow() = default;
    Flow(Flow&& o) noexcept : fd(std::exchange(o.fd, -1)), error(o.error) {}
    Flow(const Flow&) = delete;
    Flow& operator=(const Flow&) = delete;
    ~Flow() {
        if (fd >= 0) close(fd);
    }
    bool connect(uint16_t port = kEchoPort, const char* address = kForwardServer) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, address, &a.sin_addr);
        error = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
        return error == 0;
    }
    // Sends text and reads as many bytes back; the bytes read.
    std::string roundTrip(const std::string& text) {
        if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return "";
        std::string back;
        char buffer[256];
        while (back.size() < text.size()) {
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            back.append(buffer, static_cast<size_t>(n));
        }
        return back;
    }
    // What the next read gives: the byte count, or -errno.
    ssize_t readResult() {
        char buffer[64];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        return n >= 0 ? n : -errno;
    }
};

size_t openFds() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n - 1;  // the listing's own
}

// Keeps RLIMIT_NOFILE and puts it back.
struct FdLimitGuard {
    rlimit saved{};
    FdLimitGuard() { getrlimit(RLIMIT_NOFILE, &saved); }
    ~FdLimitGuard() { setrlimit(RLIMIT_NOFILE, &saved); }
};

class TcpForwardingDrills : public velmo_test::ForwardingTest {
protected:
    void startServices() override {
        servers = std::make_unique<EchoServers>(*net);
        ASSERT_TRUE(servers->ready);
    }
    void stopServices() override { servers.reset(); }

    void SetUp() override {
        ForwardingTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        switched = std::make_shared<SwitchedAdapter>(adapter);
        rig->onWorker([&](Engine& e) { Access::mainSession(e)->adapter = switched; });
    }

    Flow clientSocket(int timeoutSeconds = 5) {
        Flow f;
        asClient([&] { f.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
        velmo_test::setTimeouts(f.fd, timeoutSeconds);
        return f;
    }
    std::vector<std::shared_ptr<Engine::sessionInformationTcp>> tcpSessions() {
        return rig->onWorker([](Engine& e) {
            std::vector<std::shared_ptr<Engine::sessionInformationTcp>> v;
            for (auto& [id, ref] : Access::sessionRegistry(e).sessions)
                if (ref.index() == 1) v.push_back(std::get<1>(ref));
            return v;
        });
    }

    // A relay stub with the peer's far end, the engine's relay link to it and
    // the peer's session, its handshake done; null when a step failed.
    std::shared_ptr<Engine::peerSessionInformation> joinPeer(std::unique_ptr<PeerEnd>& far) {
        Access::generateKeyPair(*rig->engine);
        const std::string enginePublic = rig->onWorker([](Engine& e) { return Access::status(e).publicKey; });
        far = std::make_unique<PeerEnd>(client->fd, enginePublic);
        if (!far->ok) return nullptr;
        rig->onWorker([&](Engine& e) {
            Access::relayAddress(e) = far->address;
            Access::relayToken(e) = 0x5eed;
            Access::status(e).ownTunnelId = 1;
        });
        if (!Access::reInitRelayConnection(*rig->engine)) return nullptr;
        Engine::peerParameters tablet;
        tablet.name = "tablet";
        tablet.publicKey = far->publicKey;
        tablet.secured = tablet.live = true;
        tablet.tunnelId = PeerEnd::kTunnelId;
        if (!Access::setPeers(*rig->engine, {{PeerEnd::kTunnelId, tablet}})) return nullptr;
        std::shared_ptr<Engine::peerSessionInformation> peer;
        auto sessionMade = [&] {
            peer = rig->onWorker([](Engine& e) {
                auto it = Access::peerSessions(e).find(PeerEnd::kTunnelId);
                return it == Access::peerSessions(e).end() ? nullptr : it->second;
            });
            return peer != nullptr;
        };
        if (!eventually(sessionMade)) return nullptr;
        far->initiate = true;
        if (!eventually([&] { return far->established.load(); }, 10000ms)) return nullptr;
        return peer;
    }
    // An echo round trip of a new flow whose packets come from origin.
    std::string echoFrom(Engine::packetSession origin, const std::string& text) {
        const Engine::packetSession previous = rig->onWorker([&](Engine&) { return std::exchange(clientOrigin, origin); });
        Flow f = clientSocket(10);
        std::string back = f.connect() ? f.roundTrip(text) : "";
        rig->onWorker([&](Engine&) { clientOrigin = previous; });
        return back;
    }

    std::unique_ptr<EchoServers> servers;
    std::shared_ptr<SwitchedAdapter> switched;
};

TEST_F(TcpForwardingDrills, SrvSocketRacingAHeldSynIsResetAndTheClientStillGetsItsEcho) {
    switched->holdNext();
    std::string echoed;
    int connectError = -1;
    std::thread client([&] {
        asClient([&] {
            Flow f;
            f.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            velmo_test::setTimeouts(f.fd, 10);
            if (!f.connect()) {
                connectError = f.error;
                return;
            }
            connectError = 0;
            echoed = f.roundTrip("race");
        });
    });
    // The rewritten SYN waits; its listener is open.
    ASSERT_TRUE(eventually([&] { return switched->heldCount() >= 1; }));
    auto sessions = tcpSessions();
    ASSERT_EQ(sessions.size(), 1u);
    const TaskProcessor::sockaddr_union listener = rig->onWorker([&](Engine&) { return sessions[0]->listenerAddress; });

    // A process of srv takes the listener's port first (the test thread is in srv).
    Flow foreign;
    foreign.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    velmo_test::setTimeouts(foreign.fd, 5);
    char address[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &listener.sin.sin_addr, address, sizeof address);
    ASSERT_TRUE(foreign.connect(ntohs(listener.sin.sin_port), address)) << strerror(foreign.error);
    EXPECT_EQ(foreign.readResult(), -ECONNRESET);
    EXPECT_TRUE(rig->logs.waitFor(" foreign connection to the listener reset: 172.30.0.1"));

    rig->onWorker([&](Engine&) { switched->release(); });
    client.join();
    EXPECT_EQ(connectError, 0) << strerror(connectError);
    EXPECT_EQ(echoed, "race");
    EXPECT_EQ(tcpSessions().size(), 1u);
}

TEST_F(TcpForwardingDrills, SynWhoseWriteFailsIsCarriedByTheClientsRetransmission) {
    switched->failNextWrite();
    std::string echoed;
    asClient([&] {
        Flow f;
        f.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        velmo_test::setTimeouts(f.fd, 10);
        if (f.connect()) echoed = f.roundTrip("again");
    });
    EXPECT_EQ(echoed, "again");
    EXPECT_EQ(rig->logs.count(" connection from client"), 1u);
}

TEST_F(TcpForwardingDrills, FlowThatCannotGetASocketIsResetAndTheRestGoesOn) {
    // A relay link with a peer, and an established flow, which also starts
    // the engine's address watch.
    std::unique_ptr<PeerEnd> far;
    auto peer = joinPeer(far);
    ASSERT_TRUE(peer);
    Flow established = clientSocket();
    ASSERT_TRUE(established.connect()) << strerror(established.error);
    ASSERT_EQ(established.roundTrip("one"), "one");

    struct Case {
        int freeFds;       // what the engine may still open
        const char* line;  // the failed step's line
    };
    const Case cases[] = {
        {0, "TCP 198.51.100.10:7 - socket cannot be created: (24) 24 (Too many open files)"},
        {1, "198.51.100.10:7 cannot initialize connection - remote socket could not be created - "
            "socket creation failed with error: 24 (Too many open files) ("},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.freeFds);
        Flow refused = clientSocket();
        {
            FdLimitGuard guard;
            // The lowest free numbers: with the limit at the (k+1)-th, k remain.
            std::vector<int> probe;
            for (int i = 0; i <= k.freeFds; ++i) probe.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
            for (int fd : probe) close(fd);
            rlimit tight = guard.saved;
            tight.rlim_cur = static_cast<rlim_t>(probe.back());
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
            EXPECT_FALSE(refused.connect());
        }
        EXPECT_EQ(refused.error, ECONNREFUSED) << strerror(refused.error);
        ASSERT_TRUE(rig->logs.waitFor(k.line)) << k.line;
        EXPECT_EQ(rig->logs.find(k.line)->level, 1);
    }
    // The established flow, new flows and the relay link go on.
    EXPECT_EQ(established.roundTrip("two"), "two");
    EXPECT_EQ(echoFrom(clientOrigin, "three"), "three");
    EXPECT_EQ(echoFrom(peer, "over the relay"), "over the relay");
    Access::stopRelaySocket(*rig->engine);
}

TEST_F(TcpForwardingDrills, StopClosesLiveFlowsWithTheirLinesAndFds) {
    const size_t baseline = openFds();
    std::vector<Flow> flows;
    flows.reserve(3);
    for (int i = 0; i < 3; ++i) {
        flows.push_back(clientSocket());
        ASSERT_TRUE(flows.back().connect()) << strerror(flows.back().error);
        ASSERT_EQ(flows.back().roundTrip("live " + std::to_string(i)), "live " + std::to_string(i));
    }
    // A UDP flow beside them.
    int udp = -1;
    std::string udpEcho;
    asClient([&] {
        udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        velmo_test::setTimeouts(udp, 5);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kEchoPort);
        inet_pton(AF_INET, kForwardServer, &a.sin_addr);
        connect(udp, reinterpret_cast<sockaddr*>(&a), sizeof a);
        send(udp, "dgram", 5, 0);
        char buffer[16];
        ssize_t n = recv(udp, buffer, sizeof buffer, 0);
        if (n > 0) udpEcho.assign(buffer, static_cast<size_t>(n));
    });
    ASSERT_EQ(udpEcho, "dgram");
    // Client and server ends: 3 + 3 + 1; the engine: two sockets per TCP flow, one per UDP flow.
    EXPECT_GE(openFds(), baseline + 7 + 7);

    rig->engine->stopVPN("");
    ASSERT_TRUE(rig->logs.waitFor("Stop VPN: traffic sessions erased"));
    auto line = rig->logs.find("TCP 198.51.100.10:7 closed (Velmo stopped)");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, 2);
    EXPECT_EQ(rig->logs.count("TCP 198.51.100.10:7 closed (Velmo stopped)"), 3u);
    auto udpLine = rig->logs.find("UDP 198.51.100.10:7 closed (Velmo stopped)");
    ASSERT_TRUE(udpLine);
    EXPECT_EQ(udpLine->level, 3);
    // Each server end sees its flow cut, not finished; the stopped engine
    // carries nothing more, so no client reads an end of stream either.
    EXPECT_TRUE(eventually([&] { return servers->resets.load() == 3; }));
    for (auto& f : flows) {
        velmo_test::setTimeouts(f.fd, 1);
        EXPECT_NE(f.readResult(), 0);
    }
    // What is left open are the test's own client ends.
    EXPECT_TRUE(eventually([&] { return openFds() == baseline + 4; })) << openFds() << " vs " << baseline + 4;
    close(udp);
}

TEST_F(TcpForwardingDrills, PeerCloseResetsThatPeersFlowsAndOtherFlowsGoOn) {
    // A flow of another origin (the client TUN's own session) is open first.
    Flow other = clientSocket();
    ASSERT_TRUE(other.connect()) << strerror(other.error);
    ASSERT_EQ(other.roundTrip("other"), "other");
    const Engine::packetSession otherOrigin = clientOrigin;

    // The peer: a relay stub and the client's WireGuard tunnel.
    std::unique_ptr<PeerEnd> far;
    auto peer = joinPeer(far);
    ASSERT_TRUE(peer);

    // The client's next flow comes through the peer, its answers go back through the tunnel.
    rig->onWorker([&](Engine&) { clientOrigin = peer; });
    Flow ofPeer = clientSocket(10);
    ASSERT_TRUE(ofPeer.connect()) << strerror(ofPeer.error);
    ASSERT_EQ(ofPeer.roundTrip("through the peer"), "through the peer");
    EXPECT_GT(far->delivered.load(), 0u);
    rig->onWorker([&](Engine&) { clientOrigin = otherOrigin; });

    rig->onWorker([&](Engine& e) { Access::closePeerSession(e, peer); });
    auto line = rig->logs.find("198.51.100.10:7 close, ");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, 3);
    EXPECT_EQ(rig->logs.count("198.51.100.10:7 close, "), 1u);
    // The peer's client sees its flow cut, not finished, and so does the server.
    EXPECT_EQ(ofPeer.readResult(), -ECONNRESET);
    EXPECT_TRUE(eventually([&] { return servers->resets.load() == 1; }));
    // The other origin's flow goes on.
    EXPECT_EQ(other.roundTrip("still here"), "still here");
    Access::stopRelaySocket(*rig->engine);
}

// A first server start raises the soft fd limit to the hard one and fits the
// caps to it: 3 fds a session, 256 spare.
TEST(TcpForwardingLimits, FirstServerStartRaisesTheFdLimitAndFitsTheCaps) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to put the hard limit back";
    FdLimitGuard guard;
    rlimit tight{1000, 2000};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    size_t cap = 0, perOrigin = 0, udpCap = 0;
    rlimit during{};
    {
        velmo_test::EngineLab lab;
        auto& server = lab.add("net", true);
        ASSERT_TRUE(lab.start(server));
        ASSERT_TRUE(lab.waitStatus(server, 1));
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &during), 0);
        Access::onWorker(*server.engine, [&](Engine& e) {
            cap = Access::sessionCap(e);
            perOrigin = Access::tcpSessionCapPerOrigin(e);
            udpCap = Access::udpSessionCap(e);
        });
        lab.stop(server);
    }
    EXPECT_EQ(during.rlim_cur, 2000u);
    EXPECT_EQ(cap, (2000u - 256u) / 3u);
    EXPECT_EQ(perOrigin, cap);
    EXPECT_EQ(udpCap, cap / 2);
}

}  // namespace
