#pragma once
// The virtual adapter: a TUN device (IFF_TUN, IFF_NO_PI) named "velmo-server"
// or "velmo-client" with its address, MTU and routes set over rtnetlink, and,
// in server mode, the inbound firewall rule.

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FirewallBackend.h"
#include "FirewallWatch.h"
#include "Netlink.h"
#include "OperationResult.h"
#include "VpnWrapper.h"

class CLogTransfer;

// The adapter state of one Start. Made and opened on the start thread, then
// published; released when its last holder drops it (the device goes with
// the TUN fd).
struct WTInstanceEx {
    using MessageCallback = void (*)(WTInstanceEx& instance, int level, const char* text);

    static constexpr uint32_t kMtu = 1300;
    static constexpr uint32_t kTxQueueLength = 3226;  // 4 MiB in 1300-byte packets
    static constexpr uint32_t kRouteMetric = 200;
    static constexpr size_t kReadBufferSize = 65535;
    // With offloads a read is a virtio_net_hdr and up to 64 KiB of
    // superpacket, cut into MTU-sized packets in a buffer of the read loop.
    static constexpr size_t kVnetReadSize = 10 + 65535;
    static constexpr size_t kReportSize = 512;

    WTInstanceEx() = default;
    ~WTInstanceEx();
    WTInstanceEx(const WTInstanceEx&) = delete;
    WTInstanceEx& operator=(const WTInstanceEx&) = delete;

    int stopEvent = -1;              // eventfd, signalled to end the read loop's wait
    std::atomic<uint32_t> stopFlag{0};
    int readWaitEvent = -1;          // the TUN fd itself, polled
    int adapter = -1;                // TUN fd
    int ifindex = 0;
    std::string name;
    bool session = false;            // link up; set before the instance is published
    // IFF_VNET_HDR with checksum, TSO and (where the kernel has it) USO
    // offloads; false where the kernel refused them: one packet per read.
    bool offloads = false;
    MessageCallback messageCallback = nullptr;
    std::weak_ptr<CLogTransfer> logger;

    // Set during open on the start thread; afterwards routes and the netlink
    // socket are touched only under routeMutex.
    std::mutex routeMutex;
    AdapterNetlink::CNetlinkSocket netlink;  // guarded by routeMutex
    std::vector<TrafficAdapter::routePrefix> addedRoutes;  // guarded by routeMutex
    uint32_t ownAddress = 0;

    OperationResult open(bool isServer, uint32_t network, uint8_t prefixLength, uint32_t ownAddress,
                         const std::vector<TrafficAdapter::routePrefix>& routes, std::shared_ptr<CLogTransfer> log);
    OperationResult addRoute(const TrafficAdapter::routePrefix& route);  // caller holds routeMutex
    // Opens /dev/net/tun as the named device, with offloads when `offload`.
    OperationResult openDevice(bool offload);
    // Flags and signals the read loop.
    void signalStop();

    // printf-style, cut to 511 characters, to messageCallback. Levels: 0
    // info, 1 warning, 2 error.
    void report(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // "Packet read failed: <text> (Code N/0xH)", or without a text
    // "Packet read failed:  Code N/0xH", at level 2.
    void reportReadError(uint32_t code);
};

// The instance's messages into its run's log: context 0, Info for levels 0
// and 1, Error for level 2.
void instanceLogCallback(WTInstanceEx& instance, int level, const char* text);

// The published instance: load, store and exchange of a shared pointer, each
// taken whole. It stands in for std::atomic<std::shared_ptr>, whose lock in
// this standard library (GCC 12) is a pointer bit that ThreadSanitizer cannot
// see, so every test of the stop would report a race.
class CInstanceSlot {
public:
    std::shared_ptr<WTInstanceEx> load() const {
        std::lock_guard lock(mutex);
        return current;
    }
    void store(std::shared_ptr<WTInstanceEx> next) { exchange(std::move(next)); }
    std::shared_ptr<WTInstanceEx> exchange(std::shared_ptr<WTInstanceEx> next) {
        std::lock_guard lock(mutex);
        current.swap(next);
        return next;  // released by the caller, outside the lock
    }

private:
    mutable std::mutex mutex;  // guards current
    std::shared_ptr<WTInstanceEx> current;
};

class CWintunVpn final : public TrafficAdapter::CVpnWrapper, public std::enable_shared_from_this<CWintunVpn> {
public:
    using VpnResult = TrafficAdapter::VpnResult;

    // firewall: the one place of the server's rule; when empty, the host's
    // firewalls (firewalld, nftables, legacy iptables).
    explicit CWintunVpn(std::shared_ptr<CFirewallBackend> firewall = nullptr);
    // The host firewalls to adjust, in this order.
    explicit CWintunVpn(std::vector<std::shared_ptr<CHostFirewall>> firewalls);
    ~CWintunVpn();

    VpnResult Start(bool isServer, uint32_t network, uint32_t netmask, uint8_t prefixLength, uint32_t ownAddress,
                    const TaskProcessor::sockaddr_union& relay, const std::vector<TrafficAdapter::routePrefix>& routes,
                    const std::vector<TrafficAdapter::routePrefix6>& routes6,
                    std::shared_ptr<CLogTransfer> log) override;
    VpnResult WritePacket(const uint8_t* data, size_t length) override;
    using TrafficAdapter::CVpnWrapper::ReadLoop;
    VpnResult ReadLoop(const PacketFunction& onPacket, const BurstEndFunction& onBurstEnd) override;
    // With offloads, the segments of a superpacket are built in the room the
    // caller lends.
    VpnResult ReadLoop(const PacketFunction& onPacket, const BurstEndFunction& onBurstEnd,
                       const RoomFunction& room) override;
    VpnResult Noop(size_t) override;
    void RequestStop() override;
    VpnResult ReplaceRoutes(const std::vector<TrafficAdapter::routePrefix>& routes) override;

    // Calls into the device and the packets they carried, for the
    // packets-per-call figures.
    struct IoCounters {
        uint64_t reads = 0;           // reads that returned data
        uint64_t packetsRead = 0;     // IP packets handed to the read loop's function
        uint64_t writes = 0;          // write calls
        uint64_t packetsWritten = 0;  // IP packets they carried
    };
    IoCounters Counters() const;
    // True when the current instance's device has its offloads.
    bool Offloading() const;

    static constexpr const char* kServerName = "velmo-server";
    static constexpr const char* kClientName = "velmo-client";

    // The text of the rule's local addresses for a network and prefix length.
    static std::string localAddressesOf(uint32_t network, uint8_t prefixLength);
    // Waits for the ruleset watch of a server run (tests).
    uint64_t firewallNotifications() const { return firewallWatch.notifications(); }

private:
    std::shared_ptr<WTInstanceEx> createInstance(const std::shared_ptr<CLogTransfer>& log);

    // Replaced on the start thread, read by every other call: each call works
    // on its own copy.
    CInstanceSlot instance;
    // Sticky: a stop requested before or during a Start still ends the read loop.
    std::atomic<bool> stopRequested{false};
    // The server's rule: made sure of on the start thread at each server
    // Start, then kept by the watch's thread until the run stops. Neither is
    // the engine's worker: every nft, iptables and firewall-cmd call stays
    // off it.
    void ensureFirewalls(const std::shared_ptr<CLogTransfer>& log, bool fromWatch, bool notified);
    void stopFirewallWatch();
    int firewallStopError = 0;  // errno when firewallStop could not be made
    // eventfd: ends the watch and any tool call in flight. Made at
    // construction; while it is -1 every server Start fails.
    int firewallStop = -1;
    std::vector<std::shared_ptr<CHostFirewall>> firewalls;  // fixed at construction
    std::string firewallAddresses;                          // set before the watch starts, then read only
    std::weak_ptr<CLogTransfer> firewallLog;                // likewise
    std::mutex firewallMutex;                               // guards lastFirewallFailures
    std::vector<std::string> lastFirewallFailures;          // per firewall, as the watch last logged it
    CFirewallWatch firewallWatch{firewallStop};
    std::vector<TrafficAdapter::routePrefix6> routes6;  // copied, never applied; start thread only
    // With offloads, the writes of one burst of the worker wait here (their
    // bytes copied) until its current item is done, then leave coalesced:
    // runs of one TCP flow as superpackets, the rest one by one.
    struct WriteBatch;
    std::unique_ptr<WriteBatch> writeBatch;  // worker only
    VpnResult writeNow(WTInstanceEx& device, const uint8_t* data, size_t length);
    void flushWrites();  // worker only
    static void flushWritesOf(void* self) noexcept;

    // Written by the read thread (reads) and the worker (writes), read anywhere.
    std::atomic<uint64_t> reads{0}, packetsRead{0}, writes{0}, packetsWritten{0};
};
