#pragma once
// Ordinary DNS use as resolvers send it, each query from a new source port,
// with TCP connections opened beside it: the load under which a device's UDP
// flows once locked out its TCP. Used by the flow budget tests and by the
// flood benchmark, over the namespaces of ForwardingLab.h.

#include <atomic>
#include <cstdint>
#include <thread>

#include "ForwardingLab.h"
#include "Netns.h"

namespace velmo_test {

// In "net": a DNS responder on kForwardServer:53 that answers every query
// with one A record, and a TCP port that accepts and closes.
class FloodServers {
public:
    FloodServers(const Netns& net, uint16_t tcpPort);
    ~FloodServers();
    FloodServers(const FloodServers&) = delete;
    FloodServers& operator=(const FloodServers&) = delete;

    bool ready() const { return up.load(); }
    std::atomic<uint64_t> queries{0};
    std::atomic<uint64_t> accepted{0};

private:
    std::thread thread;
    std::atomic<bool> started{false}, up{false}, stop{false};
};

// The forwarding fixture with FloodServers in "net".
class FloodForwardingTest : public ForwardingTest {
public:
    static constexpr uint16_t kTcpPort = 8080;

protected:
    void startServices() override {
        servers = std::make_unique<FloodServers>(*net, kTcpPort);
        ASSERT_TRUE(servers->ready());
    }
    void stopServices() override { servers.reset(); }
    std::unique_ptr<FloodServers> servers;
};

struct FloodFigures {
    uint64_t queries = 0;
    uint64_t answered = 0;
    uint64_t tcpTries = 0;
    uint64_t tcpRefused = 0;  // refused or timed out
};

// Run inside "cli": count queries to kForwardServer:53 at ratePerSecond (0:
// as fast as they go), each from a socket of its own that waits up to 2 s for
// its answer; beside them a TCP connection to tcpPort every tcpIntervalMs,
// at least minTcpTries of them.
FloodFigures runDnsFlood(uint64_t count, uint64_t ratePerSecond, uint16_t tcpPort, int tcpIntervalMs,
                         uint64_t minTcpTries);

}  // namespace velmo_test
