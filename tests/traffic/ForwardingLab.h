#pragma once
// The namespaces of the forwarding tests, with real kernel stacks at both
// ends: "srv" holds the engine's worker and the TUN velmo-server 172.30.0.1/16
// (the adapter session, the host stack that terminates each TCP flow), a veth
// to "net" (routes to 198.51.100.0/24 and 203.0.113.0/24, an unreachable route
// to 203.0.113.99, rp_filter 1, ip_forward 0). "net" holds 198.51.100.10 on
// its loopback for the test's servers. "cli" holds a second TUN 172.30.0.7/16
// as its default route: the client origin, whose kernel opens the flows.
//
// The main thread enters srv before the engine's processor is made, so the
// worker and its sockets live there; a pump hands what each TUN reads to the
// dispatch. Without CAP_NET_ADMIN the tests skip.

#include <arpa/inet.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "Netns.h"
#include "VpnWrapper.h"
#include "WintunVpn.h"
#include "engine_support.h"

namespace velmo_test {

inline constexpr char kForwardServer[] = "198.51.100.10";
inline constexpr char kForwardClient[] = "172.30.0.7";

void setTimeouts(int fd, int seconds);
// An IPv4 socket address from its text and port.
inline sockaddr_in endpoint(const char* address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}
// Inside net: a TCP listener and a UDP socket on kForwardServer:port for the
// test's servers; false when either cannot be bound.
bool bindForwardServer(uint16_t port, int backlog, int& tcp, int& udp);

// Runs f in a thread inside ns and waits for it.
template <class F>
void inNamespace(const Netns& ns, F&& f) {
    std::thread t([&] {
        NetnsReturn back;
        if (ns.enter()) f();
    });
    t.join();
}

// The client origin: a plain TUN in "cli", written by the engine's worker.
// failNextWrites makes the next writes fail, as a full or gone device would.
class ClientTun : public TrafficAdapter::CVpnWrapper {
public:
    ~ClientTun();
    TrafficAdapter::VpnResult Start(bool, uint32_t, uint32_t, uint8_t, uint32_t, const TaskProcessor::sockaddr_union&,
                                    const std::vector<TrafficAdapter::routePrefix>&,
                                    const std::vector<TrafficAdapter::routePrefix6>&,
                                    std::shared_ptr<CLogTransfer>) override;
    TrafficAdapter::VpnResult WritePacket(const uint8_t* data, size_t length) override;
    TrafficAdapter::VpnResult ReadLoop(const PacketFunction&, const BurstEndFunction&) override { return {}; }
    TrafficAdapter::VpnResult Noop(size_t) override { return {}; }
    void RequestStop() override {}
    TrafficAdapter::VpnResult ReplaceRoutes(const std::vector<TrafficAdapter::routePrefix>&) override { return {}; }

    void failNextWrites(int n) { writeFailures = n; }

    int fd = -1;  // set before the pumps start, closed by the destructor
    std::atomic<int> writeFailures{0};
    std::atomic<uint64_t> written{0};
};

// The three namespaces and their links, without an engine: also the ground of
// the real-path cases, which run engines of their own.
struct ForwardingNamespaces {
    std::unique_ptr<NetnsReturn> back;  // the test thread's own namespace
    std::unique_ptr<Netns> srv, net, cli;

    // False when a step failed (the test asserts it).
    bool make(const std::string& tag);
    // Opens a TUN named name in cli with 172.30.0.7/16 as its default route;
    // the fd, or -1.
    int openClientTun(const std::string& name) const;
    void remove();
};

// The fixture: namespaces, the server's TUN as mainSession, the client TUN as
// a second session, an engine in server mode and both pumps.
class ForwardingTest : public ::testing::Test {
protected:
    using Engine = engine_test::Engine;
    using Access = engine_test::Access;

    void SetUp() override;
    void TearDown() override;
    // The test's servers in net: started once the namespaces stand, stopped
    // after the engine is gone.
    virtual void startServices() {}
    virtual void stopServices() {}
    // The host's own setup of srv before the server's adapter starts there
    // (a host firewall); may skip the test.
    virtual void prepareServerHost() {}
    // The server's adapter: over an in-memory firewall unless a test needs
    // the host's.
    virtual std::shared_ptr<CWintunVpn> makeServerAdapter();

    // Runs f as a kernel client in cli.
    template <class F>
    void asClient(F&& f) {
        inNamespace(*ns.cli, std::forward<F>(f));
    }
    // Hands a packet to the dispatch as if it came from the session.
    void inject(const Engine::packetSession& from, std::vector<uint8_t> packet);
    Engine::packetSession hostOrigin();

    ForwardingNamespaces ns;
    std::unique_ptr<Netns>& srv = ns.srv;
    std::unique_ptr<Netns>& net = ns.net;
    std::unique_ptr<Netns>& cli = ns.cli;
    std::unique_ptr<engine_test::EngineRig> rig;
    std::shared_ptr<CWintunVpn> adapter;
    std::shared_ptr<ClientTun> client;
    Engine::packetSession clientOrigin{Engine::packetSessionSpecial::NoSession};

private:
    void startPumps();

    std::thread hostPump, clientPump;
    std::atomic<bool> pumpStop{false};
};

}  // namespace velmo_test
