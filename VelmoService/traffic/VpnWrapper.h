#pragma once
// The engine's view of the virtual adapter: the interface that the TUN adapter
// (velmo_adapter) implements and that tests replace with an in-memory adapter.
// CTrafficProcessor names these types as its own members (CTrafficProcessor::
// CVpnWrapper and so on); they live here so the adapter needs no engine header.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SockaddrUnion.h"

class CLogTransfer;

namespace TrafficAdapter {

// Outcome of an adapter call. failed is 1 on failure, 0 on success; callers
// look at failed and message only.
struct VpnResult {
    std::string message;
    uint32_t code = 0;
    uint32_t failed = 0;

    static VpnResult Success() { return {}; }
    static VpnResult Failure(std::string text) { return {std::move(text), 0, 1}; }
};

// One IPv4 route: address in network byte order and its prefix length. Bit 0
// of the prefix is the most significant bit of the first address byte.
struct routePrefix {
    uint32_t address = 0;
    uint8_t prefixLength = 0;
};

// One IPv6 route entry; the engine always passes an empty list of these.
struct routePrefix6 {
    uint8_t address[16] = {};
    uint8_t prefixLength = 0;
};

// The virtual adapter. Made and released through shared pointers of the
// implementation's own type; Start runs on the start thread, ReadLoop on the
// adapter read thread, WritePacket on the engine's worker, RequestStop on any
// thread (it must be safe against all of them).
class CVpnWrapper {
public:
    using PacketFunction = std::function<void(uint8_t* data, size_t length)>;
    using BurstEndFunction = std::function<void()>;

    // Brings the adapter up with its address and routes (and, in server mode,
    // the firewall rule). Addresses in network byte order.
    virtual VpnResult Start(bool isServer, uint32_t network, uint32_t netmask, uint8_t prefixLength,
                            uint32_t ownAddress, const TaskProcessor::sockaddr_union& relay,
                            const std::vector<routePrefix>& routes, const std::vector<routePrefix6>& routes6,
                            std::shared_ptr<CLogTransfer> log) = 0;
    // Writes one IP packet to the host.
    virtual VpnResult WritePacket(const uint8_t* data, size_t length) = 0;
    // Blocks and calls onPacket for every packet from the host until the
    // adapter is closed or a stop is requested. onBurstEnd (when set) runs
    // each time no further packet is at hand, right before the loop would
    // wait for one, so that a caller collecting packets hands them on then.
    virtual VpnResult ReadLoop(const PacketFunction& onPacket, const BurstEndFunction& onBurstEnd) = 0;
    VpnResult ReadLoop(const PacketFunction& onPacket) { return ReadLoop(onPacket, {}); }
    // The same, for a caller that keeps the packets: room(length) lends room
    // for a packet of up to length bytes (null when it has none), valid until
    // the loop's next call of onPacket or room. An adapter that builds a
    // packet itself (a segment of a superpacket) may build it there and hand
    // that pointer to onPacket, which then has nothing to copy. An adapter
    // that builds none ignores the room.
    using RoomFunction = std::function<uint8_t*(size_t length)>;
    virtual VpnResult ReadLoop(const PacketFunction& onPacket, const BurstEndFunction& onBurstEnd,
                               const RoomFunction& room) {
        (void)room;
        return ReadLoop(onPacket, onBurstEnd);
    }
    // Nothing in the engine calls it.
    virtual VpnResult Noop(size_t) = 0;
    // Sticky stop request: a ReadLoop running now or started later returns.
    virtual void RequestStop() = 0;
    // Replaces the route list of a started adapter: adds the new routes that
    // are missing first, then deletes the old ones no longer listed.
    virtual VpnResult ReplaceRoutes(const std::vector<routePrefix>& routes) = 0;

protected:
    // Released through the implementation's own shared pointer.
    ~CVpnWrapper() = default;
};

// The adapter session of a run (the engine's mainSession).
struct vpnSessionInformation {
    int64_t created = 0;       // monotonic ns
    int64_t lastActivity = 0;  // monotonic ns, equal to created at creation
    int64_t createdTime = 0;   // seconds since 1970
    std::shared_ptr<CVpnWrapper> adapter;  // emptied by the stop
    uint32_t sessionId = 0;    // 1..0x7FFFFFFF, sent to the backend as "vpn_s_id"
};

}  // namespace TrafficAdapter
