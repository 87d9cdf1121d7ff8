#pragma once
// An adapter that lives in memory, for engine tests without TUN or root: it
// records each Start, fails the Starts and writes it is told to, keeps what the
// engine writes to the host in an inbox and hands injected packets to the read
// loop as the host's. Every member may be called from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "VpnWrapper.h"

namespace velmo_test {

class MemoryAdapter final : public TrafficAdapter::CVpnWrapper {
public:
    using Bytes = std::vector<uint8_t>;

    struct StartCall {
        bool isServer = false;
        uint32_t network = 0;
        uint32_t netmask = 0;
        uint8_t prefixLength = 0;
        uint32_t ownAddress = 0;
        TaskProcessor::sockaddr_union relay{};
        std::vector<TrafficAdapter::routePrefix> routes;
        size_t routes6 = 0;
    };

    TrafficAdapter::VpnResult Start(bool isServer, uint32_t network, uint32_t netmask, uint8_t prefixLength,
                                    uint32_t ownAddress, const TaskProcessor::sockaddr_union& relay,
                                    const std::vector<TrafficAdapter::routePrefix>& routes,
                                    const std::vector<TrafficAdapter::routePrefix6>& routes6,
                                    std::shared_ptr<CLogTransfer> log) override;
    TrafficAdapter::VpnResult WritePacket(const uint8_t* data, size_t length) override;
    using TrafficAdapter::CVpnWrapper::ReadLoop;
    TrafficAdapter::VpnResult ReadLoop(const PacketFunction& onPacket, const BurstEndFunction& onBurstEnd) override;
    // With BuildInRoom, as the TUN adapter builds segments: each packet is
    // copied into the room the caller lends (when it lends one) and handed on
    // from there.
    TrafficAdapter::VpnResult ReadLoop(const PacketFunction& onPacket, const BurstEndFunction& onBurstEnd,
                                       const RoomFunction& room) override;
    TrafficAdapter::VpnResult Noop(size_t) override { return {}; }
    void RequestStop() override;
    TrafficAdapter::VpnResult ReplaceRoutes(const std::vector<TrafficAdapter::routePrefix>& routes) override;

    // Scripts: the next n Starts fail with "scripted failure"; the next n
    // writes fail; the hook runs inside every Start before its outcome.
    void FailNextStarts(int n);
    void FailNextWrites(int n);
    void SetStartHook(std::function<void()> hook);
    // Set before the read loop starts.
    void BuildInRoom(bool on) { buildInRoom = on; }

    // The host side.
    void Inject(Bytes packet);
    // Packets that the read loop finds all at once, as one burst.
    void InjectBurst(std::vector<Bytes> packets);
    std::optional<Bytes> WaitForHostPacket(std::chrono::milliseconds timeout);
    size_t HostPacketCount() const;
    // Injected packets that the read loop has not taken yet.
    size_t PendingFromHost() const;

    std::vector<StartCall> StartCalls() const;
    std::vector<std::vector<TrafficAdapter::routePrefix>> ReplacedRoutes() const;
    bool StopRequested() const { return stopRequested.load(); }
    bool ReadLoopRunning() const { return readLoops.load() > 0; }
    // Waits until a read loop runs (or the timeout passes).
    bool WaitForReadLoop(std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex;  // guards everything below but the atomics
    mutable std::condition_variable changed;
    std::vector<StartCall> starts;
    std::vector<std::vector<TrafficAdapter::routePrefix>> replaced;
    std::function<void()> startHook;
    int startFailures = 0;
    int writeFailures = 0;
    std::deque<Bytes> toHost;
    std::deque<Bytes> fromHost;
    std::atomic<bool> stopRequested{false};
    std::atomic<int> readLoops{0};
    std::atomic<bool> buildInRoom{false};
};

}  // namespace velmo_test
