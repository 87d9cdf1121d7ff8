// The server's firewall rule against real host firewalls: each runs in srv
// (a namespace of its own, with a private mount namespace over copies of its
// configuration: tests/fixtures/firewall), drops inbound traffic by default,
// and a server-mode engine in srv must still carry a client's TCP flow (whose
// segments the engine hands to the host stack through velmo-server) and a
// UDP flow (whose replies the host admits as established). The rule must be
// the only change to the host's listing, two starts must leave one rule, and
// the firewall's own reload must be undone within 5 s.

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

class HostFirewallFlow : public velmo_test::ForwardingTest,
                         public ::testing::WithParamInterface<HostFirewall::Kind> {
protected:
    void startServices() override {
        servers = std::make_unique<EchoServers>(*net);
        ASSERT_TRUE(servers->ready);
    }
    void stopServices() override { servers.reset(); }
    void prepareServerHost() override {
        firewall = std::make_unique<HostFirewall>(GetParam(), srv->name);
        std::string why;
        if (!firewall->setUp(why)) {
            if (GetParam() == HostFirewall::IptablesLegacy && why.rfind("this kernel", 0) == 0) GTEST_SKIP() << why;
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

    const char* ours() const { return GetParam() == HostFirewall::Firewalld ? kRichRule : kOurs; }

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
    std::printf("[ %s ] rule back %.2f s after the reload\n", HostFirewall::nameOf(GetParam()), seconds);
    EXPECT_EQ(firewall->count(ours()), 1);
    // ufw's reload rewrites only its own chains and leaves the rule in INPUT.
    if (GetParam() != HostFirewall::Ufw) {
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

}  // namespace
