#pragma once
// The records of the traffic engine: peer sessions and what the dispatch
// names a packet's session by, the traffic sessions of server mode with their
// flow key and registries, and the DNS name table's records with the caps of
// these tables. CTrafficProcessor names each of them as its own
// (CTrafficProcessor::sessionInformationUdp and so on). Worker state of the
// engine unless marked.

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "ByteOrder.h"
#include "SockaddrUnion.h"
#include "Socket.h"
#include "TaskProcessor.h"
#include "VpnWrapper.h"
#include "WireGuardEngine.h"

namespace TrafficRecords {

// ---- peers and the dispatch's sessions (TrafficPeers.cpp, TrafficDispatch.cpp)

// One peer as the engine keeps it.
struct peerParameters {
    std::string name;
    std::string publicKey;
    bool secured = false;
    bool server = false;
    bool live = false;
    bool stopped = false;
    uint32_t tunnelId = 0;
    uint8_t os = 0;

    bool operator==(const peerParameters&) const = default;
};
using PeerMap = std::map<uint32_t, peerParameters>;

// One live peer session. The counters are plain: only the worker touches
// them; the status copy takes a snapshot of them there.
struct peerSessionInformation {
    uint32_t tunnelId = 0;
    int64_t connectTime = 0;  // seconds since 1970
    std::shared_ptr<WireGuardTunnel> tunnel;  // deleter WireGuardEngine::freeTunnel
    std::shared_ptr<TaskProcessor::CTaskProcessor::CTimer> tickTimer;
    peerParameters peer;
    uint64_t upRaw = 0;
    uint64_t downRaw = 0;
    uint64_t downClean = 0;
    uint64_t upClean = 0;
    uint64_t packetsWithoutAck = 0;
    int64_t lastDownActivityTime = 0;
    int64_t lastUpActivityTime = 0;

    // Counters, times and peer; no tunnel, no timer.
    peerSessionInformation snapshotValue() const;
};
using PeerSessionMap = std::map<uint32_t, std::shared_ptr<peerSessionInformation>>;

// Why a packet of the dispatch has no session.
enum class packetSessionSpecial : int32_t { NoSession = 0, LocalHandling = 1, Drop = 2 };
using packetSession = std::variant<std::shared_ptr<TrafficAdapter::vpnSessionInformation>,
                                   std::shared_ptr<peerSessionInformation>, packetSessionSpecial>;

// ---- traffic sessions of server mode (TrafficSessions.cpp) --------------------

// One forwarded flow. Records are worker state; no lock guards them.
enum SessionState : int32_t { created = 1, connecting = 3, accepted = 4, connected = 5, closed = 7 };

struct sessionInformationBase {
    uint64_t id = 0;
    int32_t type = 0;          // 1 UDP, 4 TCP
    int64_t lastActivity = 0;  // monotonic ns
    int64_t createdAt = 0;     // monotonic ns
    int64_t createdTime = 0;   // seconds since 1970
    uint64_t flowNumber = 0;
    int32_t state = created;
};

struct dynamicSessionInformation : sessionInformationBase {
    dynamicSessionInformation(uint64_t id, int32_t type, uint64_t flowNumber, int64_t steadyNow, int64_t wallNow);
    virtual ~dynamicSessionInformation() = default;
    dynamicSessionInformation(const dynamicSessionInformation&) = delete;
    dynamicSessionInformation& operator=(const dynamicSessionInformation&) = delete;

    virtual std::string typeName() const;
    // wallNow gives the age of a closed session in the text.
    virtual std::string description(int64_t wallNow) const;

    TaskProcessor::sockaddr_union destination{};
    std::string name;
    TaskProcessor::sockaddr_union remoteAddress{};
    uint64_t bytesSent = 0;
    uint64_t bytesReceived = 0;
    std::string originName;
    std::vector<uint64_t> socketIds;
    std::vector<std::shared_ptr<TaskProcessor::CSocket>> sockets;
    int64_t closedTime = 0;  // seconds since 1970; texts only
    // When the session closed, monotonic ns (0 while open): the erasure is
    // timed on it, so a wall clock stepped back cannot keep fds.
    int64_t closedAt = 0;
    int32_t logContextId = -1;
    packetSession origin{packetSessionSpecial::NoSession};

protected:
    std::string baseDescription(int64_t wallNow) const;
};

struct sessionInformationUdp;
struct sessionInformationTcp;

// What one origin holds: its sessions of each kind (registry entries, closed
// ones until they are erased) and the order in which its flows give way when
// a new one finds a cap reached (TrafficEviction.cpp). `spent` holds the UDP
// flows that lose nothing when they go (closed ones at the front, then DNS
// flows whose every query has been answered, in the order they became so),
// `live` the others, the least recently active first. The TCP flows are
// `tcpClosed`, `tcpOpening` (no copying yet: half-open, or one side still to
// come), oldest first, and `tcpForwarding`. A flow moves within them by
// splicing its own node, so keeping the order allocates nothing per packet.
struct OriginFlows {
    size_t tcp = 0;
    size_t udp = 0;
    std::list<sessionInformationUdp*> spent;
    std::list<sessionInformationUdp*> live;
    std::list<sessionInformationTcp*> tcpClosed;
    std::list<sessionInformationTcp*> tcpOpening;
    std::list<sessionInformationTcp*> tcpForwarding;
    size_t total() const { return tcp + udp; }
};

struct sessionInformationUdp : dynamicSessionInformation {
    static constexpr int32_t kType = 1;
    using dynamicSessionInformation::dynamicSessionInformation;
    std::string typeName() const override;
    std::string description(int64_t wallNow) const override;

    TaskProcessor::sockaddr_union sourceAddress{};
    uint8_t protocol = 0;
    std::shared_ptr<TaskProcessor::CSocket> connectedSocket;
    std::vector<std::vector<uint8_t>> pendingDatagrams;

    // Its place in its origin's order while it counts against the origin
    // (null otherwise); the list is flows->spent when spent, else flows->live.
    OriginFlows* flows = nullptr;
    std::list<sessionInformationUdp*>::iterator place;
    bool spent = false;
    bool dnsFlow = false;             // its remote is port 53
    uint32_t unansweredQueries = 0;   // DNS flows: datagrams sent that no answer has followed
    // It opened only because another flow made room: its lines are held to
    // the rate of LineRateLimit, since such flows come as fast as datagrams.
    bool openedAtCap = false;
};

struct sessionInformationTcp : dynamicSessionInformation {
    static constexpr int32_t kType = 4;
    using dynamicSessionInformation::dynamicSessionInformation;
    std::string typeName() const override;
    std::string description(int64_t wallNow) const override;

    TaskProcessor::sockaddr_union listenerAddress{};
    TaskProcessor::sockaddr_union natSource{};
    TaskProcessor::sockaddr_union clientSource{};
    TaskProcessor::sockaddr_union target{};
    uint64_t packetCount = 0;
    std::shared_ptr<TaskProcessor::CSocket> natSocket;
    std::shared_ptr<TaskProcessor::CSocket> remoteSocket;
    uint8_t forwarding = 0;

    // Its place in its origin's TCP order while it counts against the origin
    // (null otherwise): one of flows->tcpClosed, tcpOpening, tcpForwarding.
    OriginFlows* flows = nullptr;
    std::list<sessionInformationTcp*>* order = nullptr;
    std::list<sessionInformationTcp*>::iterator place;
    // The host stack's next sequence number towards the client, from its last
    // segment: a flow the exit must end is reset with it.
    uint32_t hostNextSequence = 0;
    bool hostSequenceSeen = false;
};

using TrafficSessionRef = std::variant<std::shared_ptr<sessionInformationUdp>, std::shared_ptr<sessionInformationTcp>>;

struct socketInformation {
    uint64_t id = 0;
    std::shared_ptr<TaskProcessor::CSocket> socket;
    TrafficSessionRef session;  // its alternative is the stream kind: 0 UDP, 1 TCP
};

// Source then destination, each as family (2 bytes), port (2), address
// (16, IPv4 in the first 4) and IPv6 scope (4), the rest zero; ordered
// bytewise, as the socket-address layout orders. Made per packet, so it
// stays small.
struct FlowKey {
    static constexpr size_t kSideBytes = 24;
    std::array<uint8_t, 2 * kSideBytes> bytes{};
    FlowKey() = default;
    FlowKey(const TaskProcessor::sockaddr_union& source, const TaskProcessor::sockaddr_union& destination);
    // Inline: the flow maps compare keys several times per packet.
    bool operator<(const FlowKey& other) const {
        // Big-endian 64-bit words order as the bytes do.
        for (size_t i = 0; i < bytes.size(); i += 8) {
            const uint64_t a = ByteOrder::load64be(bytes.data() + i), b = ByteOrder::load64be(other.bytes.data() + i);
            if (a != b) return a < b;
        }
        return false;
    }
    bool operator==(const FlowKey& other) const { return bytes == other.bytes; }
};

struct SessionRegistry {
    uint64_t nextId = 1;
    std::map<uint64_t, TrafficSessionRef> sessions;
    // Ids of the closed sessions still in `sessions`: the upkeep erases
    // from these instead of walking every session.
    std::set<uint64_t> closedIds;
};
struct SocketRegistry {
    uint64_t nextId = 0;
    std::recursive_mutex mutex;  // guards sockets
    std::map<uint64_t, std::shared_ptr<socketInformation>> sockets;
};

// Bounds on the sessions of a run, before they are fitted to the fd limit.
// Each kind has budgets of its own, so that UDP flows (one per source port, as
// resolvers send queries) cannot lock out TCP: UDP may take at most half of
// all sessions, and each origin has a TCP budget and a UDP budget. One
// origin's flows of both kinds together take at most half of all sessions, so
// that no origin locks out the others. A flow that finds its origin's budget
// spent takes the place of one of its origin's own flows that loses least
// (`OriginFlows`); a TCP flow that finds none is refused. When all sessions
// are taken, a flow of an origin below its share takes the place of a flow of
// the origin that holds the most.
inline constexpr size_t kMaxSessions = 16384;
inline constexpr size_t kMaxUdpSessions = kMaxSessions / 2;
inline constexpr size_t kMaxTcpSessionsPerOrigin = 4096;
inline constexpr size_t kMaxUdpSessionsPerOrigin = 4096;
// Payload bytes that the UDP flows of one origin may hold while their sockets
// are still to come.
inline constexpr size_t kMaxPendingBytesPerOrigin = size_t{1} << 20;

// ---- DNS names of server mode (TrafficDnsNames.cpp) ---------------------------

struct DnsRecord {
    std::string name;
    std::set<uint32_t> addresses4;  // in host order, so ordered by numeric value
    std::set<std::array<uint8_t, 16>> addresses6;
    int64_t expiresAt = 0;  // seconds since 1970
};
using DnsRecordPtr = std::shared_ptr<DnsRecord>;

// Peers choose the servers whose answers fill the table and the dump.
inline constexpr size_t kMaxDnsNames = 10000;
inline constexpr size_t kMaxDnsAddressesPerFamily = 64;
inline constexpr size_t kMaxDnsDumpBytes = 512;

}  // namespace TrafficRecords
