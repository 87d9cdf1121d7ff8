// The server's firewall rule against real host firewalls: each runs in srv
// (a namespace of its own, with a private mount namespace over copies of its
// configuration: tests/fixtures/firewall), drops inbound traffic by default,
// and a server-mode engine in srv must still carry a client's TCP flow (whose
// segments the engine hands to the host stack through velmo-server) and a
// UDP flow (whose replies the host admits as established). The rule must be
// the only change to the host's listing, two starts must leave one rule, and
// the firewall's own reload must be undone within 5 s. With firewalld's
// default zone block, a LAN host that routes the virtual network through the
// server must not reach the server's virtual address before, during or
// after a run.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "ForwardingLab.h"
#include "HostFirewall.h"

using namespace std::chrono_literals;
using velmo_test::HostFirewall;
using velmo_test::inNamespace;
using velmo_test::setTimeouts;

namespace {

constexpr uint16_t kPort = 7;
constexpr const char* kOurs = "Allow velmo server to work";
constexpr const char* kRichRule = "rule family=\"ipv4\" destination address=\"172.30.0.0/16\" protocol value=\"tcp\" accept";
constexpr const char* kRestored = "Firewall rule restored after a ruleset change";

sockaddr_in serverAddress() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    inet_pton(AF_INET, velmo_test::kForwardServer, &a.sin_addr);
    return a;
}

// TCP and UDP echo on 198.51.100.10:7 in net, on one thread.
class EchoServers {
public:
    explicit EchoServers(const velmo_test::Netns& ns) {
        thread = std::thread([this, &ns] {
            int tcp = -1, udp = -1;
            if (ns.enter()) ready = velmo_test::bindForwardServer(kPort, 16, tcp, udp);
            started = true;
            const auto end = std::chrono::steady_clock::now() + 300s;
            while (ready && !stop && std::chrono::steady_clock::now() < end) {
                pollfd p[2] = {{tcp, POLLIN, 0}, {udp, POLLIN, 0}};
                if (poll(p, 2, 20) <= 0) continue;
                char buffer[2048];
                if (p[1].revents & POLLIN) {
                    sockaddr_in from{};
                    socklen_t length = sizeof from;
                    ssize_t n = recvfrom(udp, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
                    if (n > 0) sendto(udp, buffer, n, 0, reinterpret_cast<sockaddr*>(&from), length);
                }
                if (p[0].revents & POLLIN) {
                    int c = accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c < 0) continue;
                    setTimeouts(c, 5);
                    ssize_t n;
                    while ((n = read(c, buffer, sizeof buffer)) > 0)
                        if (write(c, buffer, n) != n) break;
                    close(c);
                }
            }
            if (tcp >= 0) close(tcp);
            if (udp >= 0) close(udp);
        });
        while (!started) std::this_thread::sleep_for(5ms);
    }
    ~EchoServers() {
        stop = true;
        thread.join();
    }
    std::atomic<bool> started{false}, ready{false}, stop{false};

private:
    std::thread thread;
};

template <class F>
bool eventually(F&& f, std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return f();
}

class HostFirewallTest : public velmo_test::ForwardingTest {
protected:
    virtual HostFirewall::Kind kind() const = 0;
    virtual void configure(HostFirewall&) {}

    void startServices() override {
        servers = std::make_unique<EchoServers>(*net);
        ASSERT_TRUE(servers->ready);
    }
    void stopServices() override { servers.reset(); }
    void prepareServerHost() override {
        firewall = std::make_unique<HostFirewall>(kind(), srv->name);
        configure(*firewall);
        std::string why;
        if (!firewall->setUp(why)) {
            if (kind() == HostFirewall::IptablesLegacy && why.rfind("this kernel", 0) == 0) GTEST_SKIP() << why;
            FAIL() << why;
        }
        // firewall-cmd, run by the adapter, finds firewalld's own bus, and
        // never the bus of the host running the tests.
        std::string bus = firewall->busAddress().empty() ? "unix:path=" + firewall->dir() + "/no-system-bus"
                                                         : firewall->busAddress();
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);
        before = firewall->listingWithout(ours());
    }
    std::shared_ptr<CWintunVpn> makeServerAdapter() override { return std::make_shared<CWintunVpn>(); }
    void TearDown() override {
        ForwardingTest::TearDown();
        firewall.reset();
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

    const char* ours() const { return kind() == HostFirewall::Firewalld ? kRichRule : kOurs; }

    // A TCP exchange from the client through the engine; the echoed text.
    std::string tcpEcho(const std::string& text) {
        std::string echoed;
        asClient([&] {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            setTimeouts(fd, 5);
            sockaddr_in a = serverAddress();
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
                shutdown(fd, SHUT_WR);
                char buffer[256];
                ssize_t n;
                while ((n = read(fd, buffer, sizeof buffer)) > 0) echoed.append(buffer, n);
            }
            close(fd);
        });
        return echoed;
    }
    // Two UDP datagrams of one flow from the client; true when both come back.
    bool udpEchoTwice() {
        bool ok = false;
        asClient([&] {
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            setTimeouts(fd, 3);
            sockaddr_in a = serverAddress();
            ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            for (const char* text : {"first", "second"}) {
                char buffer[64] = {};
                ok = ok && send(fd, text, strlen(text), 0) > 0 && recv(fd, buffer, sizeof buffer, 0) ==
                                                                      static_cast<ssize_t>(strlen(text));
            }
            close(fd);
        });
        return ok;
    }

    std::unique_ptr<EchoServers> servers;
    std::unique_ptr<HostFirewall> firewall;
    std::string before;
};

class HostFirewallFlow : public HostFirewallTest, public ::testing::WithParamInterface<HostFirewall::Kind> {
protected:
    HostFirewall::Kind kind() const override { return GetParam(); }
};

TEST_P(HostFirewallFlow, FlowsPassOneRuleIsTheOnlyChangeAndAReloadIsUndone) {
    EXPECT_EQ(firewall->count(ours()), 1);
    EXPECT_EQ(firewall->listingWithout(ours()), before) << "nothing but our rule changes";
    EXPECT_EQ(tcpEcho("through the host firewall"), "through the host firewall");
    EXPECT_TRUE(udpEchoTwice());

    // A second start of a server on this host finds the rule and adds none
    // (its device stays with the first one).
    {
        auto second = std::make_shared<CWintunVpn>();
        in_addr network{}, mask{}, own{};
        inet_pton(AF_INET, "172.30.0.0", &network);
        inet_pton(AF_INET, "255.255.0.0", &mask);
        inet_pton(AF_INET, "172.30.0.1", &own);
        TaskProcessor::sockaddr_union relay{};
        second->Start(true, network.s_addr, mask.s_addr, 16, own.s_addr, relay, {}, {}, rig->logs.log);
        second->RequestStop();
    }
    EXPECT_EQ(firewall->count(ours()), 1) << "two starts leave one rule";
    EXPECT_FALSE(rig->logs.has("Could not adjust"));

    ASSERT_TRUE(firewall->reload());
    const auto reloaded = std::chrono::steady_clock::now();
    bool back = eventually([&] { return firewall->count(ours()) == 1; }, 5s);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - reloaded).count();
    ASSERT_TRUE(back) << "not restored within 5 s";
    std::printf("[ %s ] rule back %.2f s after the reload\n", HostFirewall::nameOf(kind()), seconds);
    EXPECT_EQ(firewall->count(ours()), 1);
    // ufw's reload rewrites only its own chains and leaves the rule in INPUT.
    if (kind() != HostFirewall::Ufw) {
        EXPECT_TRUE(eventually([&] { return rig->logs.has(kRestored); }, 2s)) << "the restore is logged";
    }
    EXPECT_EQ(firewall->listingWithout(ours()), before);
    EXPECT_EQ(tcpEcho("after the reload"), "after the reload");
    EXPECT_TRUE(udpEchoTwice());
}

INSTANTIATE_TEST_SUITE_P(Firewalls, HostFirewallFlow,
                         ::testing::Values(HostFirewall::NftDefaultDeny, HostFirewall::IptablesNftUfwShape,
                                           HostFirewall::IptablesLegacy, HostFirewall::Ufw,
                                           HostFirewall::Firewalld),
                         [](const auto& info) { return std::string(HostFirewall::nameOf(info.param)); });

// firewalld whose default zone is block: every interface of no zone (the
// LAN's) lands there, so the rule must not. "lan" routes 172.30.0.0/16
// through the server, which listens on 0.0.0.0:2222.
class FirewalldDefaultBlock : public HostFirewallTest {
protected:
    static constexpr uint16_t kLanPort = 2222;

    HostFirewall::Kind kind() const override { return HostFirewall::Firewalld; }
    void configure(HostFirewall& f) override { f.setDefaultZone("block"); }
    void prepareServerHost() override {
        HostFirewallTest::prepareServerHost();
        if (HasFatalFailure()) return;
        lan = std::make_unique<velmo_test::Netns>("lan");
        ASSERT_TRUE(lan->ok);
        ASSERT_TRUE(velmo_test::joinWithVeth(*srv, "192.0.2.1/24", *lan, "192.0.2.2/24", "ln"));
        ASSERT_TRUE(lan->run("ip route add 172.30.0.0/16 via 192.0.2.1"));
        inNamespace(*srv, [&] {
            listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_port = htons(kLanPort);
            int one = 1;
            setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || listen(listener, 16) != 0) {
                close(listener);
                listener = -1;
            }
        });
        ASSERT_GE(listener, 0);
        // Before the run: the server's virtual address, local for a moment.
        ASSERT_TRUE(srv->run("ip addr add 172.30.0.1/32 dev lo"));
        EXPECT_FALSE(lanReaches("192.0.2.1")) << "the firewall refuses the LAN";
        EXPECT_FALSE(lanReaches("172.30.0.1")) << "before the run";
        ASSERT_TRUE(srv->run("ip addr del 172.30.0.1/32 dev lo"));
    }
    void TearDown() override {
        if (listener >= 0) close(listener);
        HostFirewallTest::TearDown();
        lan.reset();
    }
    // Whether a TCP connection from lan to address:2222 is accepted.
    bool lanReaches(const char* address) {
        bool reached = false;
        inNamespace(*lan, [&] {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            setTimeouts(fd, 3);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(kLanPort);
            inet_pton(AF_INET, address, &a.sin_addr);
            reached = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            close(fd);
        });
        return reached;
    }

    std::unique_ptr<velmo_test::Netns> lan;
    int listener = -1;
};

TEST_F(FirewalldDefaultBlock, TheLanNeverReachesTheVirtualAddressAndThePeersTcpPasses) {
    EXPECT_EQ(firewall->count(ours()), 1);
    EXPECT_EQ(firewall->capture("firewall-cmd --get-zone-of-interface=velmo-server"), "drop\n")
        << "block is the default zone: drop is the free refusing one";
    EXPECT_EQ(firewall->capture("firewall-cmd --zone=block --list-rich-rules"), "\n");
    auto failure = rig->logs.find("Could not adjust");
    EXPECT_FALSE(failure.has_value()) << (failure ? failure->text : "");
    EXPECT_EQ(tcpEcho("through the zone of its own"), "through the zone of its own");
    EXPECT_FALSE(lanReaches("172.30.0.1")) << "during the run";

    adapter->RequestStop();
    // After the run the rule stays in firewalld's runtime configuration.
    ASSERT_TRUE(srv->run("ip addr add 172.30.0.1/32 dev lo"));
    EXPECT_FALSE(lanReaches("172.30.0.1")) << "after the run";
    EXPECT_EQ(firewall->count(ours()), 1);
}

}  // namespace
