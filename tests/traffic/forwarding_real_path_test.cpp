// The whole forwarding path with nothing in memory: kernel clients in "cli"
// send through a client engine's TUN (velmo-client), over WireGuard through
// the test relay, to an exit engine in "srv" whose TUN is velmo-server, and on
// to the servers of "net". The backend and the relay listen in srv on a veth
// that cli reaches directly; cli reaches net only through the tunnel (srv:
// rp_filter 1, ip_forward 0). So the reply path into a peer session, the
// origin check of a peer and the close of a peer's flows run for real.
// Without CAP_NET_ADMIN the tests skip.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "EngineLab.h"
#include "ForwardingLab.h"
#include "InetServices.h"
#include "MemoryFirewall.h"
#include "WintunVpn.h"

namespace {

using namespace std::chrono_literals;
using velmo_test::EngineLab;
using velmo_test::endpoint;
using velmo_test::inNamespace;
using velmo_test::kForwardServer;

constexpr char kRelayAddress[] = "10.204.0.1";  // srv's end of the cli link
constexpr uint16_t kResetPort = 10;            // reads a byte, then resets

// A TCP server in net that resets each connection after its first bytes.
class ResetServer {
public:
    explicit ResetServer(const velmo_test::Netns& ns) {
        thread = std::thread([this, &ns] {
            int l = -1;
            if (ns.enter()) {
                l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a = endpoint(kForwardServer, kResetPort);
                int one = 1;
                setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
                ready = l >= 0 && bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(l, 16) == 0;
            }
            started = true;
            const auto end = std::chrono::steady_clock::now() + 120s;
            while (ready && !stop && std::chrono::steady_clock::now() < end) {
                pollfd p{l, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0) continue;
                int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                pollfd r{c, POLLIN, 0};
                char byte;
                if (poll(&r, 1, 5000) > 0) (void)recv(c, &byte, 1, 0);
                linger abort{1, 0};
                setsockopt(c, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                close(c);
            }
            if (l >= 0) close(l);
        });
        engine_test::eventually([&] { return started.load(); });
    }
    ~ResetServer() {
        stop = true;
        thread.join();
    }
    std::atomic<bool> started{false}, ready{false}, stop{false};

private:
    std::thread thread;
};

class RealPath : public ::testing::Test {
protected:
    void SetUp() override {
        if (!velmo_test::canMakeNamespaces()) GTEST_SKIP() << "needs CAP_NET_ADMIN and ip(8)";
        ASSERT_TRUE(ns.make("r"));
        ASSERT_TRUE(velmo_test::joinWithVeth(*ns.srv, std::string(kRelayAddress) + "/24", *ns.cli, "10.204.0.2/24",
                                             "r"));
        inet = std::make_unique<e2e::InetServices>(ns.net->name, kForwardServer);
        ASSERT_TRUE(inet->start()) << inet->error();
        reset = std::make_unique<ResetServer>(*ns.net);
        ASSERT_TRUE(reset->ready);

        // The backend, the relay and the exit engine live in srv.
        ASSERT_TRUE(ns.srv->enter());
        EngineLab::Options options;
        options.address = kRelayAddress;
        lab = std::make_unique<EngineLab>(options);
        exitNode = &lab->add("net", true, std::make_shared<CWintunVpn>(std::make_shared<CMemoryFirewall>()));
        ASSERT_TRUE(lab->start(*exitNode));
        ASSERT_TRUE(lab->waitStatus(*exitNode, 1)) << "exit engine not ready";

        // The client engine's processor, start thread and TUN live in cli.
        bool started = false;
        inNamespace(*ns.cli, [&] {
            clientNode =
                &lab->add("laptop", false, std::make_shared<CWintunVpn>(std::make_shared<CMemoryFirewall>()));
            started = lab->start(*clientNode);
        });
        ASSERT_TRUE(started);
        ASSERT_TRUE(EngineLab::eventually([&] { return clientNode->ownId() != 0xFFFFFFFF; }, 20s));
        lab->relay()->raiseConfig();
        ASSERT_TRUE(lab->waitSessions(*exitNode, 1, 30s));
        ASSERT_TRUE(lab->waitSessions(*clientNode, 1, 30s));
        ASSERT_TRUE(lab->waitStatus(*clientNode, 1, 30s)) << "client engine not ready";
        clientAddress = "172.30.0." + std::to_string(clientNode->ownId());
        // The first packets start the tunnel's handshake: wait until a whole
        // echo passes.
        ASSERT_GE(e2e::probe(ns.cli->name, kForwardServer, 30), 0) << "no path from cli to net";
    }

    void TearDown() override {
        lab.reset();  // stops both engines, their TUNs go with them
        reset.reset();
        inet.reset();
        ns.remove();
    }

    template <class F>
    void asClient(F&& f) {
        inNamespace(*ns.cli, std::forward<F>(f));
    }

    // The exit's close lines of TCP flows to the echo port (by address or
    // by a name the DNS answers taught).
    size_t tcpClosedLines() {
        size_t n = 0;
        for (const auto& m : exitNode->lines())
            n += m.text.rfind("UDP ", 0) != 0 && m.text.find(":7 closed (") != std::string::npos;
        return n;
    }

    velmo_test::ForwardingNamespaces ns;
    std::unique_ptr<e2e::InetServices> inet;
    std::unique_ptr<ResetServer> reset;
    std::unique_ptr<EngineLab> lab;
    EngineLab::Node* exitNode = nullptr;
    EngineLab::Node* clientNode = nullptr;
    std::string clientAddress;
};

TEST_F(RealPath, TcpEchoHalfCloseAndRemoteResetThroughTheTunnel) {
    // Echo with the client closing first: every byte back, then EOF.
    std::string sent(200000, '\0');
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>((i * 2654435761u) >> 11);
    std::string echoed;
    int connectError = -1;
    asClient([&] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        velmo_test::setTimeouts(fd, 10);
        sockaddr_in a = endpoint(kForwardServer, e2e::kEchoPort);
        connectError = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
        if (connectError == 0) {
            std::thread writer([&] {
                size_t at = 0;
                while (at < sent.size()) {
                    ssize_t n = send(fd, sent.data() + at, sent.size() - at, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    at += static_cast<size_t>(n);
                }
                shutdown(fd, SHUT_WR);
            });
            char buffer[65536];
            for (;;) {
                ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                echoed.append(buffer, static_cast<size_t>(n));
            }
            writer.join();
        }
        close(fd);
    });
    ASSERT_EQ(connectError, 0) << strerror(connectError);
    EXPECT_EQ(echoed.size(), sent.size());
    EXPECT_TRUE(echoed == sent);
    EXPECT_TRUE(exitNode->waitFor("198.51.100.10:7 connection from laptop"));

    // A reset by the remote reaches the kernel client as a reset, not EOF.
    ssize_t result = 1;
    int error = 0;
    asClient([&] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        velmo_test::setTimeouts(fd, 10);
        sockaddr_in a = endpoint(kForwardServer, kResetPort);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            send(fd, "x", 1, MSG_NOSIGNAL);
            char buffer[16];
            result = recv(fd, buffer, sizeof buffer, 0);
        }
        error = errno;
        close(fd);
    });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, ECONNRESET) << strerror(error);
    // net saw only srv's own address: the flows left through the host stack.
    EXPECT_EQ(inet->sources(), std::set<std::string>{"10.203.0.1"});
}

TEST_F(RealPath, UdpAndDnsThroughTheTunnelThenThePeersFlowsCloseWithIt) {
    e2e::UdpResult echoes = e2e::udpEchoes(ns.cli->name, kForwardServer, e2e::kEchoPort, 50, 5000);
    EXPECT_EQ(echoes.back, 50);
    EXPECT_EQ(echoes.corrupt, 0);
    EXPECT_TRUE(exitNode->waitFor("UDP 198.51.100.10:7 UDP connection from laptop"));

    e2e::DnsAnswer answer = e2e::dnsQuery(ns.cli->name, kForwardServer, e2e::kKnownName, 5000);
    EXPECT_EQ(answer.rcode, 0);
    EXPECT_EQ(answer.addresses, std::vector<std::string>{kForwardServer});
    EXPECT_TRUE(exitNode->waitFor(std::string("DNS for ") + e2e::kKnownName + " (IPv4) is 198.51.100.10"));

    // A source the peer does not own, sent from inside its own tunnel, is
    // dropped at the exit's origin check.
    ASSERT_TRUE(ns.cli->run("ip addr add 172.30.0.200/32 dev velmo-client"));
    asClient([&] {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in from = endpoint("172.30.0.200", 0);
        sockaddr_in to = endpoint(kForwardServer, e2e::kEchoPort);
        if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0)
            sendto(fd, "spoof", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        close(fd);
    });
    EXPECT_TRUE(exitNode->waitFor("Source address not allowed for laptop: 172.30.0.200"));
    EXPECT_EQ(exitNode->count("UDP connection from laptop"), 1u);

    // A TCP flow held open across the client's stop.
    int held = -1;
    asClient([&] {
        held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        velmo_test::setTimeouts(held, 10);
        sockaddr_in a = endpoint(kForwardServer, e2e::kEchoPort);
        char buffer[8];
        if (connect(held, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || send(held, "held", 4, MSG_NOSIGNAL) != 4 ||
            recv(held, buffer, sizeof buffer, MSG_WAITALL) != 4) {
            close(held);
            held = -1;
        }
    });
    ASSERT_GE(held, 0);
    // The name the DNS answer taught labels the new flow.
    EXPECT_TRUE(exitNode->waitFor(std::string(e2e::kKnownName) + ":7 connection from laptop"));
    const size_t tcpClosedBefore = tcpClosedLines();

    // The client goes: once the exit reads the peer set again, it closes the
    // peer's flows at once (long before the idle limits of 30 and 60 s and
    // the TCP time-outs).
    lab->stop(*clientNode);
    EXPECT_TRUE(lab->released(*clientNode));
    const auto stopped = std::chrono::steady_clock::now();
    lab->relay()->raiseConfig();
    EXPECT_TRUE(exitNode->waitFor("UDP 198.51.100.10:7 close, ", 20s));
    EXPECT_TRUE(exitNode->waitFor("UDP 198.51.100.10:53 close, ", 20s));
    EXPECT_TRUE(EngineLab::eventually([&] { return tcpClosedLines() == tcpClosedBefore + 1; }, 20s));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 25s);
    close(held);
}


// A rebuild in the middle of a transfer: the relay restarts under another
// instance, both engines rebuild their tunnels and the exit's flows of the
// old one are gone. The client's connection, held open across it, ends with a
// reset at its next segment once the tunnel is back instead of hanging.
TEST_F(RealPath, ARebuildMidTransferEndsTheClientsFlowWithAReset) {
    int held = -1;
    asClient([&] {
        held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        velmo_test::setTimeouts(held, 20);
        sockaddr_in a = endpoint(kForwardServer, e2e::kEchoPort);
        char buffer[6];
        if (connect(held, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            send(held, "before", 6, MSG_NOSIGNAL) != 6 || recv(held, buffer, sizeof buffer, MSG_WAITALL) != 6) {
            close(held);
            held = -1;
        }
    });
    ASSERT_GE(held, 0);
    const size_t rebuildsBefore = exitNode->count("The tunnel will be rebuilt");
    lab->relay()->restart();
    ASSERT_TRUE(EngineLab::eventually(
        [&] { return exitNode->count("The tunnel will be rebuilt") > rebuildsBefore; }, 60s))
        << "the exit did not rebuild";
    // The tunnel is back when a whole echo passes again.
    ASSERT_GE(e2e::probe(ns.cli->name, kForwardServer, 60), 0) << "no path from cli to net after the rebuild";

    // The next segment of the old flow draws a reset: the read ends with
    // ECONNRESET long before the socket's 20 s time-out.
    const auto sent = std::chrono::steady_clock::now();
    ssize_t result = 1;
    int error = 0;
    if (send(held, "after", 5, MSG_NOSIGNAL) == 5) {
        char buffer[16];
        result = recv(held, buffer, sizeof buffer, 0);
    }
    error = errno;
    close(held);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, ECONNRESET) << strerror(error);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s);
    std::printf("[ time ] stale flow after a rebuild: reset %.3f s after its next segment\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count());
}

}  // namespace
