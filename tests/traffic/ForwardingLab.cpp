// The forwarding tests' namespaces and fixture: see ForwardingLab.h.

#include "ForwardingLab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "MemoryFirewall.h"

namespace velmo_test {

using namespace std::chrono_literals;

// Both directions get the same limit, so a blocking recv or send on a test socket fails after the
// given seconds instead of hanging the test.
void setTimeouts(int fd, int seconds) {
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The caller runs this inside net, where kForwardServer sits on the loopback. True only when the
// TCP bind, the listen and the UDP bind all succeed; tcp and udp are written either way.
bool bindForwardServer(uint16_t port, int backlog, int& tcp, int& udp) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, kForwardServer, &a.sin_addr);
    tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // SO_REUSEADDR lets the listener bind the port again while sockets of an earlier run linger in
    // TIME_WAIT.
    setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    return bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(tcp, backlog) == 0 &&
           bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

ClientTun::~ClientTun() {
    if (fd >= 0) close(fd);
}

// openClientTun already set up the TUN, so every argument is ignored and Start reports success.
TrafficAdapter::VpnResult ClientTun::Start(bool, uint32_t, uint32_t, uint8_t, uint32_t,
                                           const TaskProcessor::sockaddr_union&,
                                           const std::vector<TrafficAdapter::routePrefix>&,
                                           const std::vector<TrafficAdapter::routePrefix6>&,
                                           std::shared_ptr<CLogTransfer>) {
    return TrafficAdapter::VpnResult::Success();
}

TrafficAdapter::VpnResult ClientTun::WritePacket(const uint8_t* data, size_t length) {
    // Takes one scripted failure off writeFailures atomically: the loop retries while another
    // writer changed the count meanwhile, and failures ends as the value it decremented from, or
    // zero. With writeFailures 2, two calls fail and the third writes.
    int failures = writeFailures.load();
    while (failures > 0 && !writeFailures.compare_exchange_weak(failures, failures - 1)) {
    }
    if (failures > 0) return TrafficAdapter::VpnResult::Failure("scripted write failure");
    // A short write counts as a failure; written counts only whole packets handed to the cli
    // kernel.
    if (write(fd, data, length) != static_cast<ssize_t>(length)) return TrafficAdapter::VpnResult::Failure("write");
    written++;
    return TrafficAdapter::VpnResult::Success();
}

bool ForwardingNamespaces::make(const std::string& tag) {
    back = std::make_unique<NetnsReturn>();
    srv = std::make_unique<Netns>("s");
    net = std::make_unique<Netns>("n");
    cli = std::make_unique<Netns>("c");
    return srv->ok && net->ok && cli->ok && joinWithVeth(*srv, "10.203.0.1/24", *net, "10.203.0.2/24", tag) &&
           net->run(std::string("ip addr add ") + kForwardServer + "/32 dev lo") &&
           net->run("ip route add 172.30.0.0/16 via 10.203.0.1") &&
           srv->run("ip route add 198.51.100.0/24 via 10.203.0.2") &&
           srv->run("ip route add 203.0.113.0/24 via 10.203.0.2") &&
           srv->run("ip route add unreachable 203.0.113.99/32") &&
           srv->run("sysctl -qw net.ipv4.conf.all.rp_filter=1 net.ipv4.conf.default.rp_filter=1 "
                    "net.ipv4.ip_forward=0");
}

int ForwardingNamespaces::openClientTun(const std::string& name) const {
    int result = -1;
    // A TUN device is made in the namespace of the thread that issues TUNSETIFF, so this runs in a
    // thread inside cli; the fd keeps working on the calling thread afterwards.
    inNamespace(*cli, [&] {
        int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        ifreq r{};
        // IFF_NO_PI: reads and writes carry bare IP packets, with no packet-information header in
        // front.
        r.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::snprintf(r.ifr_name, IFNAMSIZ, "%s", name.c_str());
        if (fd >= 0 && ioctl(fd, TUNSETIFF, &r) == 0) result = fd;
        else if (fd >= 0) close(fd);
    });
    if (result < 0) return -1;
    // Any failed address, link or route step closes the fd, so a -1 leaves nothing open.
    if (!cli->run(std::string("ip addr add ") + kForwardClient + "/16 dev " + name) ||
        !cli->run("ip link set " + name + " mtu 1300 up") || !cli->run("ip route add default dev " + name)) {
        close(result);
        return -1;
    }
    return result;
}

void ForwardingNamespaces::remove() {
    cli.reset();
    net.reset();
    srv.reset();
    back.reset();
}

// HasFatalFailure is checked after each hook because an ASSERT inside a virtual hook only returns
// from that hook, not from SetUp. The client TUN is opened before srv is entered.
void ForwardingTest::SetUp() {
    if (!canMakeNamespaces()) GTEST_SKIP() << "needs CAP_NET_ADMIN and ip(8)";
    ASSERT_TRUE(ns.make("t"));
    startServices();
    if (HasFatalFailure()) return;
    prepareServerHost();
    if (HasFatalFailure() || IsSkipped()) return;

    client = std::make_shared<ClientTun>();
    // The pid keeps parallel test processes apart; modulo 100000 it has at most five digits, so
    // "vtc" plus the digits is at most 8 characters, well inside IFNAMSIZ.
    client->fd = ns.openClientTun("vtc" + std::to_string(getpid() % 100000));
    ASSERT_GE(client->fd, 0);

    // The worker and every socket it makes live in srv.
    ASSERT_TRUE(srv->enter());
    rig = std::make_unique<engine_test::EngineRig>();
    adapter = makeServerAdapter();
    // Network, mask and own address go in network byte order as inet_pton writes them; the relay
    // stays zeroed and no routes are given.
    in_addr network{}, mask{}, own{};
    inet_pton(AF_INET, "172.30.0.0", &network);
    inet_pton(AF_INET, "255.255.0.0", &mask);
    inet_pton(AF_INET, "172.30.0.1", &own);
    TaskProcessor::sockaddr_union relay{};
    auto started = adapter->Start(true, network.s_addr, mask.s_addr, 16, own.s_addr, relay, {}, {}, rig->logs.log);
    ASSERT_EQ(started.failed, 0u) << started.message;
    // On the worker the engine turns server, the server adapter becomes mainSession, and
    // clientOrigin wraps the client TUN as a second session that inject and the client pump both
    // use.
    rig->onWorker([&](Engine& e) {
        Access::status(e).isServer = true;
        Access::network(e).localAddress4 = own;
        auto session = std::make_shared<Engine::vpnSessionInformation>();
        session->adapter = adapter;
        Access::mainSession(e) = session;
        auto origin = std::make_shared<Engine::vpnSessionInformation>();
        origin->adapter = client;
        clientOrigin = origin;
    });
    // The pumps start last, once mainSession and clientOrigin are set, since both read them.
    startPumps();
}

std::shared_ptr<CWintunVpn> ForwardingTest::makeServerAdapter() {
    return std::make_shared<CWintunVpn>(std::make_shared<CMemoryFirewall>());
}

// Each pump hands packets over through tp->RunSync; clientPump reuses its one buffer only after
// that call returns.
void ForwardingTest::startPumps() {
    auto engine = rig->engine;
    auto tp = rig->tp;
    hostPump = std::thread([this, engine, tp] {
        adapter->ReadLoop([&](uint8_t* data, size_t length) {
            tp->RunSync([&] {
                Engine::packetSession sender = Access::mainSession(*engine);
                Access::dispatch(*engine, sender, "localhost", data, length);
            });
        });
    });
    clientPump = std::thread([this, engine, tp] {
        std::vector<uint8_t> buffer(2048);
        // The 300 s deadline ends the client pump even if pumpStop is never set.
        const auto end = std::chrono::steady_clock::now() + 300s;
        while (!pumpStop && std::chrono::steady_clock::now() < end) {
            pollfd p{client->fd, POLLIN, 0};
            // A 20 ms poll lets pumpStop be seen within about 20 ms; timeouts, errors and empty
            // reads just loop.
            if (poll(&p, 1, 20) <= 0) continue;
            ssize_t n = read(client->fd, buffer.data(), buffer.size());
            if (n <= 0) continue;
            tp->RunSync([&] {
                Engine::packetSession sender = clientOrigin;
                Access::dispatch(*engine, sender, "client", buffer.data(), static_cast<size_t>(n));
            });
        }
    });
}

// Both pumps are stopped and joined before the engine they dispatch into goes; sessions are closed
// on the worker before the rig is destroyed, services stop once the engine is gone, and the
// namespaces go last.
void ForwardingTest::TearDown() {
    pumpStop = true;
    if (adapter) adapter->RequestStop();
    if (hostPump.joinable()) hostPump.join();
    if (clientPump.joinable()) clientPump.join();
    if (rig) {
        rig->onWorker([](Engine& e) { Access::closeAllSessions(e); });
        rig.reset();
    }
    adapter.reset();
    client.reset();
    stopServices();
    ns.remove();
}

void ForwardingTest::inject(const Engine::packetSession& from, std::vector<uint8_t> packet) {
    rig->onWorker([&](Engine& e) {
        Engine::packetSession sender = from;
        // The label follows the sender: "client" only for clientOrigin, "localhost" for any other
        // session.
        Access::dispatch(e, sender, from == clientOrigin ? "client" : "localhost", packet.data(), packet.size());
    });
}

// mainSession is read on the worker, where the engine's state lives.
ForwardingTest::Engine::packetSession ForwardingTest::hostOrigin() {
    return rig->onWorker([](Engine& e) { return Engine::packetSession(Access::mainSession(e)); });
}

}  // namespace velmo_test
