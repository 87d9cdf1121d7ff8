#pragma once
// CTrafficProcessor: one VPN run. It owns the relay link, the peer sessions,
// the adapter session, the backend exchanges of the run and the status that
// the control channel reports. Always held by std::shared_ptr; its threads,
// timers and completions hold strong or weak references of it.
//
// Threads. Engine state lives on the task processor's worker: completions,
// timers, posted work, the applying of backend results and the status copy
// run there one at a time, and other threads hop there (RunSync/PostAsync)
// for everything they read or write. The exceptions are marked where they are
// declared: the status code and message (statusMutex), and a few atomics.
//
// Its records (peer and traffic sessions, flow keys, registries, DNS table)
// are in TrafficRecords.h; the class names them as its own.
//
// One class over several files, one per concern:
//   TrafficProcessor.cpp   object, status and its copy, keys, start parameters
//   TrafficExchanges.cpp   backend exchanges and their schedulers
//   TrafficRelayLink.cpp   relay socket, receive chain, beats, watchdogs
//   TrafficPeers.cpp       peer set, peer sessions and their tunnels, WireGuard results
//   TrafficStart.cpp       start of a run: arguments, start thread, adapter read thread
//   TrafficStop.cpp        stop of a run and its two notification threads
//   TrafficDispatch.cpp    IP dispatch: routing decision, writes to sessions, replies
//   TrafficCrypto.cpp      the tunnels' crypto batch: queued jobs, the run after the item, delivery
//   TrafficLocal.cpp       the local handling of server mode: UDP, TCP and DNS to their paths
//   TrafficSessions.cpp    traffic session records, registries, closes and upkeep
//   TrafficEviction.cpp    caps and shares of traffic sessions, the flows that give way
//   TrafficDnsNames.cpp    DNS queries and answers seen in server mode, the name table

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ByteOrder.h"
#include "BackendClient.h"
#include "BackendRecords.h"
#include "LineRateLimit.h"
#include "SendRateLimit.h"
#include "OperationResult.h"
#include "PcapCapture.h"
#include "RelayAnswerWatch.h"
#include "SecretString.h"
#include "SockaddrUnion.h"
#include "StderrLine.h"
#include "Socket.h"
#include "TaskProcessor.h"
#include "TrafficRecords.h"
#include "VpnWrapper.h"
#include "WireGuardEngine.h"

class CLogTransfer;

namespace TrafficTesting {
struct Access;
}

class CTrafficProcessor : public std::enable_shared_from_this<CTrafficProcessor> {
public:
    // ---- the adapter interface, under the engine's names ----------------------
    using CVpnWrapper = TrafficAdapter::CVpnWrapper;
    using VpnResult = TrafficAdapter::VpnResult;
    using routePrefix = TrafficAdapter::routePrefix;
    using routePrefix6 = TrafficAdapter::routePrefix6;
    using vpnSessionInformation = TrafficAdapter::vpnSessionInformation;

    // ---- records of the run -----------------------------------------------------
    // The private network, addresses in network byte order.
    struct virtualNetworkAddresses {
        in_addr network4{};
        in_addr localAddress4{};
        in6_addr template6{};
        in6_addr localAddress6{};
        in_addr natAddress4{};
        in6_addr natAddress6{};
        in_addr dnsAddress4{};
        in_addr routePrefix4{};
        in6_addr routePrefix6{};
        in_addr netmask4{};
        in6_addr netmask6{};

        // The defaults of a run, with the NAT and DNS addresses derived from
        // network4 and netmask4.
        static virtualNetworkAddresses defaults();
    };

    // ---- records of TrafficRecords.h, under the engine's names --------------
    // Peers and the dispatch's sessions.
    using peerParameters = TrafficRecords::peerParameters;
    using PeerMap = TrafficRecords::PeerMap;
    using peerSessionInformation = TrafficRecords::peerSessionInformation;
    using PeerSessionMap = TrafficRecords::PeerSessionMap;
    using packetSessionSpecial = TrafficRecords::packetSessionSpecial;
    using packetSession = TrafficRecords::packetSession;

    // Traffic sessions of server mode (TrafficSessions.cpp).
    using SessionState = TrafficRecords::SessionState;
    using enum TrafficRecords::SessionState;
    using sessionInformationBase = TrafficRecords::sessionInformationBase;
    using dynamicSessionInformation = TrafficRecords::dynamicSessionInformation;
    using sessionInformationUdp = TrafficRecords::sessionInformationUdp;
    using sessionInformationTcp = TrafficRecords::sessionInformationTcp;
    using TrafficSessionRef = TrafficRecords::TrafficSessionRef;
    using socketInformation = TrafficRecords::socketInformation;
    using FlowKey = TrafficRecords::FlowKey;
    using SessionRegistry = TrafficRecords::SessionRegistry;
    using SocketRegistry = TrafficRecords::SocketRegistry;
    using OriginFlows = TrafficRecords::OriginFlows;
    static constexpr size_t kMaxSessions = TrafficRecords::kMaxSessions;
    static constexpr size_t kMaxUdpSessions = TrafficRecords::kMaxUdpSessions;
    static constexpr size_t kMaxTcpSessionsPerOrigin = TrafficRecords::kMaxTcpSessionsPerOrigin;
    static constexpr size_t kMaxUdpSessionsPerOrigin = TrafficRecords::kMaxUdpSessionsPerOrigin;
    // RSTs a second for segments that no flow takes, from all origins.
    static constexpr uint32_t kStaleResetsPerSecond = 200;
    // Cookie replies a second that leave the engine, from all its tunnels.
    static constexpr uint32_t kCookieRepliesPerSecond = 20;

    // DNS names of server mode (TrafficDnsNames.cpp).
    using DnsRecord = TrafficRecords::DnsRecord;
    using DnsRecordPtr = TrafficRecords::DnsRecordPtr;
    static constexpr size_t kMaxDnsNames = TrafficRecords::kMaxDnsNames;
    static constexpr size_t kMaxDnsAddressesPerFamily = TrafficRecords::kMaxDnsAddressesPerFamily;
    static constexpr size_t kMaxDnsDumpBytes = TrafficRecords::kMaxDnsDumpBytes;

    // Outcome of a backend exchange of the engine; callers compare with succeeded.
    enum class dbRequestResult : int32_t { failed = 0, succeeded = 1 };
    // What a successful exchange does to the relay socket.
    enum class dbRequestReinitRelaySocket : int32_t { always = 1, ifRelayChanged = 2, never = 3 };

    // The run's status and configuration. In the engine it is worker state,
    // except statusCode and statusMessage, which statusMutex guards.
    struct StatusInfo {
        dbRequestContext backendContext;
        std::string backendHost;
        std::string nodeName;
        bool isServer = false;
        bool isClient = false;
        int64_t lastServerDataTime = 0;  // monotonic ns
        SecretString privateKey;
        std::string publicKey;
        uint32_t ownTunnelId = 0xFFFFFFFF;
        PeerMap peers;
        PeerSessionMap peerSessions;  // empty in the engine; the live sessions in a copy
        int32_t statusCode = 0;
        bool wasRunning = false;
        std::string statusMessage;

        explicit StatusInfo(const authParameters& auth);
        StatusInfo(const StatusInfo&) = default;
        ~StatusInfo() = default;
    };

    // Clocks of one engine; tests replace them (TrafficTesting.h).
    struct Clock {
        int64_t (*monotonicNs)(void* context) = nullptr;  // steady clock, ns
        int64_t (*wallSeconds)(void* context) = nullptr;  // seconds since 1970
        // The steady clock at tick resolution, for the activity stamps of the
        // packet path: idle limits are seconds, and a fine read costs as much
        // as the rest of a forwarded segment.
        int64_t (*activityNs)(void* context) = nullptr;
        void* context = nullptr;
    };

    // ---- object and status -------------------------------------------------------
    CTrafficProcessor(std::shared_ptr<CLogTransfer> logger, std::shared_ptr<TaskProcessor::CTaskProcessor> taskProcessor,
                      const authParameters& auth, const std::string& instanceKey);
    // Releases the members and nothing else; a run is stopped before.
    ~CTrafficProcessor();
    CTrafficProcessor(const CTrafficProcessor&) = delete;
    CTrafficProcessor& operator=(const CTrafficProcessor&) = delete;

    // A copy of the status taken on the worker, without secrets; empty once
    // the engine has released its task processor.
    std::shared_ptr<StatusInfo> getStatusInfoCopy();

    // ---- start of a run (public part) ------------------------------------------
    // Checks the arguments, stores the run's configuration and a new key pair
    // and starts the start thread. False when the arguments are refused or the
    // engine has no task processor; true otherwise, also when the start thread
    // cannot be made (the status tells).
    bool startVPN(const std::string& host, const std::string& name, bool isServer,
                  std::shared_ptr<CVpnWrapper> adapter);
    // The threads of a start (ThreadStart sites).
    static constexpr const char* kStartThreadSite = "engine start";
    static constexpr const char* kReadThreadSite = "adapter read";

    // The route list of the adapter, under the engine's names.
    static std::vector<routePrefix> buildRouteList(const std::vector<routePrefix>& include,
                                                   const std::vector<routePrefix>& exclude);
    static std::vector<routePrefix> subtractPrefix(routePrefix a, routePrefix b);

    // Names a node in the process's record of the newest run of each node:
    // backend host, network and node name.
    struct RunKey {
        std::string host;
        std::string network;
        std::string node;
        bool operator<(const RunKey& o) const;
    };

    // ---- stop of a run (public part) -------------------------------------------
    // Marks the run as stopping and hands the stop sequence to the worker.
    void stopVPN(const std::string& message);

    // ---- local handling of server mode -------------------------------------------
    // What the dispatch hands to the local handling: one packet of a peer or
    // of the host that server mode carries itself. Pointers into the packet.
    struct LocalPacket {
        const packetSession* sender = nullptr;
        const char* name = nullptr;
        TaskProcessor::sockaddr_union source{};
        TaskProcessor::sockaddr_union destination{};
        uint8_t protocol = 0;
        uint8_t* packet = nullptr;
        size_t length = 0;
        uint8_t* transportHeader = nullptr;
        uint8_t* payload = nullptr;
        size_t payloadLength = 0;
    };
    // Replaces the local handling (tests: a recorder that sends nothing). Set
    // before the run starts; called on the worker.
    using LocalHandler = std::function<bool(const LocalPacket&)>;
    void setLocalHandlerForTesting(LocalHandler handler) { localHandlerOverride = std::move(handler); }

private:
    friend struct TrafficTesting::Access;

    // ---- object and status (TrafficProcessor.cpp) ------------------------------
    int64_t monotonicNow() const;
    int64_t activityNow() const;  // clock.activityNs
    int64_t wallNow() const;
    std::shared_ptr<TaskProcessor::CTaskProcessor> processor() const {
        std::lock_guard lock(taskProcessorMutex);
        return taskProcessor;
    }
    bool onWorker() const;
    void assertWorker() const;

    // Codes 1 and 3: one locked step that leaves a stopping run (2) alone.
    void setStatusUnlessStopping(int32_t code, const std::string& message);
    // Codes 2 and 4: written without that test.
    void setStatus(int32_t code, const std::string& message);
    int32_t statusCode() const;
    std::string statusMessage() const;

    std::shared_ptr<StatusInfo> copyStatusInfo();  // worker
    void applyStartParameters(const std::string& host, bool isServer, const std::string& name);  // worker
    void generateKeyPair();  // worker
    // Drops the engine's reference to its task processor: the end of a stop.
    void releaseTaskProcessor();

    // ---- backend exchanges (TrafficExchanges.cpp) -----------------------------
    // What one exchange runs on: copied from the engine on the worker, so that
    // overlapping exchanges and the status copy never share a context.
    struct ExchangeInput {
        dbRequestContext context;
        TaskProcessor::sockaddr_union backendAddress{};
        std::string host;
        bool isServer = false;
        uint32_t sessionId = 0;
        SecretString instanceKey;
        bool startOfRun = false;  // no adapter session yet: the start's own exchange
    };

    dbRequestResult makeDbRequestSync(bool get, dbRequestReinitRelaySocket reinit);  // not on the worker
    dbRequestResult applyDbResult(ExchangeInput& input, const OperationResult& outcome, const std::string& errType,
                                  const CBackendClient& client, dbRequestReinitRelaySocket reinit,
                                  int64_t startStamp);  // worker
    // The three schedulers of the relay link. Their exchanges run on one
    // scheduler thread, one at a time and each at least
    // kRelayExchangeSpacing after the start of the one before; what is asked
    // meanwhile is merged into the one that runs next (a rebuild covers a
    // restart and a newer configuration, a restart a newer configuration).
    void scheduleDbRequestAfterRestart();
    void scheduleDbRequestForRebuild();
    void scheduleDbRequestForConfig(uint64_t newConfigId, uint64_t oldConfigId);
    // One try of the rebuild's exchange; a failed one asks for the next try.
    void rebuildAfterInactivity();
    // What the scheduler thread has still to run, merged.
    struct RelayExchangeRequests {
        bool rebuild = false;
        bool afterRestart = false;
        bool config = false;
        uint64_t configId = 0;        // the largest newer id asked for
        uint64_t configRebuilds = 0;  // rebuildCount when it was asked
        bool any() const { return rebuild || afterRestart || config; }
    };
    static constexpr std::chrono::seconds kRelayExchangeSpacing{3};
    // Adds to the requests and starts the scheduler thread unless it lives
    // (counted in connectAttempts); false (with its line, the requests
    // dropped) when refused or when the thread cannot be made.
    bool requestRelayExchange(const std::function<void(RelayExchangeRequests&)>& ask);
    void runRelayExchanges();  // the scheduler thread
    void runRelayExchange(const RelayExchangeRequests& job);  // the scheduler thread
    // The stop ends the scheduler thread's wait.
    void wakeRelayExchanges();
    // Runs a small update of worker state from a scheduler thread.
    void updateOnWorker(const std::function<void()>& update);

    // ---- relay link (TrafficRelayLink.cpp) ------------------------------------
    // What the completions of a relay socket's receives and tunnel sends
    // hold: a plain pointer to one record per socket, so that they fit in the
    // function object's inline storage and posting one allocates nothing for
    // it. Counted by hand: one count for the engine while the socket is its
    // relay socket, one per posted receive (each completes exactly once), one
    // for the socket itself (CSocket::Attach: it outlives every completion of
    // the socket, run or dropped unrun); the last one frees it.
    struct RelayLinkContext {
        std::weak_ptr<CTrafficProcessor> engine;
        std::atomic<uint32_t> holds{1};

        void hold() { holds.fetch_add(1, std::memory_order_relaxed); }
        static void release(RelayLinkContext* context) {
            if (context != nullptr && context->holds.fetch_sub(1, std::memory_order_acq_rel) == 1) delete context;
        }
    };
    bool initRelayConnection(std::function<void()>&& onCreated);  // worker
    bool createRelaySocket(std::function<void()>&& onCreated);    // worker
    bool reInitRelayConnection();  // any thread; runs whole on the worker
    bool reInitRelayConnectionOnWorker();
    void stopRelaySocket();  // worker
    bool startRelaySocketRead();  // worker
    bool startRelaySocketAsyncRead();
    void onRelayRead(const TaskProcessor::CSocketEvent& event);
    bool processRelaySocketEvent(const std::shared_ptr<peerSessionInformation>& session,
                                 const TaskProcessor::CSocketEvent& event);  // worker
    bool processRelayControlPacket(const uint8_t* data, size_t length);  // worker
    // A datagram accepted from the relay: the link is alive.
    void noteRelayData();  // worker
    void connectionReport();  // worker
    void SendBeatPacketToRelay();  // any thread; sends on the worker
    void sendBeatOnWorker();
    // A new instance (the rebuild) or configuration id from the answers so far.
    void judgeRelayAnswers();  // worker
    void onBeatSent(const TaskProcessor::CSocketEvent& event, uint64_t serial);  // worker
    void onStopDatagramSent(const TaskProcessor::CSocketEvent& event);
    void restartRelayConnection();  // worker
    void checkRelayActivity();  // any thread; runs on the worker
    void checkRelayActivityOnWorker();
    static void relayReinitThreadEntry(std::shared_ptr<CTrafficProcessor> engine);

    // ---- peer set and sessions (TrafficPeers.cpp) -----------------------------
    bool setPeers(PeerMap peers);
    bool replacePeerSessions(PeerMap peers);  // worker
    bool updatePeerSession(const peerParameters& peer, const std::shared_ptr<peerSessionInformation>& session,
                           bool isNew);  // worker
    void closePeerSession(const std::shared_ptr<peerSessionInformation>& session);  // worker
    void peerTimerTick(const std::shared_ptr<peerSessionInformation>& session);  // worker
    void periodicTick();  // worker
    // flow: NetPacket::FlowNumber of the packet that was encapsulated, 0 for
    // the tunnel's own messages (handshakes, keepalives): at the relay
    // socket's cap the flow with the most bytes waiting loses first.
    bool processWireguardResult(WireGuardResultKind kind, const std::shared_ptr<peerSessionInformation>& session,
                                uint8_t* data, size_t size, uint32_t flow = 0);  // worker
    void onTunnelDatagramSent(uint32_t tunnelId, size_t size, const TaskProcessor::CSocketEvent& event);  // worker
    // The receive path of a relay WireGuard datagram whose session was found by
    // its tunnel id; bytes 1-3 are already zero.
    bool receivePeerDatagram(const std::shared_ptr<peerSessionInformation>& session, uint8_t* data,
                             size_t length);  // worker
    // The rest of the receive path once the tunnel accepted the datagram.
    bool acceptedPeerDatagram(const std::shared_ptr<peerSessionInformation>& session, WireGuardResult r,
                              uint8_t* data);  // worker

    // ---- the tunnels' crypto batch (TrafficCrypto.cpp) --------------------------
    // A queued job's session (and flow), and the batch's run once the worker's
    // current item has returned, so that a burst is crypted together.
    void cryptoQueued(const WireGuardResult& r, const std::shared_ptr<peerSessionInformation>& session,
                      uint32_t flow);  // worker
    static void runCryptoBatch(void* engine) noexcept;  // worker
    static void cryptoDelivered(void* engine, uint32_t job, WireGuardResult r, uint8_t* data);  // worker
    // Whether a packet out of the session's tunnel may carry this source.
    bool sourceAllowed(const peerSessionInformation& session, const TaskProcessor::sockaddr_union& source) const;
    // The same on the raw packet, with the drop line when it may not.
    bool tunnelPacketAllowed(const peerSessionInformation& session, const uint8_t* packet, size_t length);

    // ---- traffic sessions (TrafficSessions.cpp) ------------------------------
    // A new session of either kind (sessionInformationUdp or
    // sessionInformationTcp) with the registry's next id, stored there.
    template <class Session>
    std::shared_ptr<Session> createSession(uint64_t flowNumber, int64_t steadyNow, int64_t wallNow);
    // Either kind of session converts to the reference; its alternative is the kind.
    std::shared_ptr<socketInformation> registerSocket(std::shared_ptr<TaskProcessor::CSocket> socket,
                                                      TrafficSessionRef session);
    void eraseSessionSockets(dynamicSessionInformation& session);
    void markSessionClosed(dynamicSessionInformation& session, bool unknownReason);
    // abortive: both sockets reset (SO_LINGER {1,0}); only a connection whose
    // two directions ended closes them in order.
    bool closeTcpSession(sessionInformationTcp* session, bool unknownReason, bool abortive = true);
    bool closeUdpSession(sessionInformationUdp* session);
    // The close of either kind, for walks over both (TCP: not unknown).
    bool closeTrafficSession(sessionInformationUdp& session);
    bool closeTrafficSession(sessionInformationTcp& session);
    // The " closed (" line of both kinds.
    void logSessionClosed(const dynamicSessionInformation& session);
    bool checkTcpSessionTimeout(sessionInformationTcp* session, int64_t steadyNow);
    void sweepSessionRegistry(int64_t steadyNow);
    void sweepSessions();
    // Closes every socket of the sessions and the address watch; any thread
    // (the engine's destructor).
    void releaseSessionSockets();
    // The stop of a run: every session closed with its stop line; entries stay.
    void closeAllSessions();
    // The flows of a peer session that goes, each with its close line.
    void closeSessionsOfOrigin(const std::shared_ptr<peerSessionInformation>& origin);
    // The idle or peer-gone line of a session.
    void logSessionEnd(const dynamicSessionInformation& session, int64_t wallNow);
    // A closed session whose flow comes back: its records go at once, so the
    // new flow gets a session of its own.
    void eraseClosedSession(const TrafficSessionRef& session);

    // ---- caps, shares and eviction of traffic sessions (TrafficEviction.cpp) ---
    // The caps of a new session of the kind (sessionInformationUdp::kType or
    // sessionInformationTcp::kType) for one origin; false (with a level-2
    // line at most once a minute) when the flow must be refused. A flow over
    // its origin's budget first lets one of the origin's own flows make room;
    // at the total cap, a flow of an origin below its share takes the place of
    // one of the origin that holds the most. madeRoom tells whether a flow went.
    bool admitNewSession(const packetSession& origin, int32_t type, bool* madeRoom = nullptr);
    // Erases at once the origin's UDP flow that gives way first (spent, else
    // the least recently active), with a rate-limited line; false when it has none.
    bool makeRoomForUdpFlow(OriginFlows& flows);
    // Erases at once the origin's flow that loses least, of those `from`
    // allows: its closed TCP flows only; its own closed flows, then UDP as
    // makeRoomForUdpFlow takes it; or, from the origin that holds the most,
    // closed flows, half-open TCP, UDP and last the least recently active
    // forwarding TCP flow, whose client gets a RST. False when it has none.
    enum class RoomFrom { ClosedTcp, OwnFlows, LargestOrigin };
    bool makeRoomInOrigin(OriginFlows& flows, RoomFrom from);
    // Ends a TCP flow that must give way: a RST to its client when its copying
    // runs, the abortive close, the records gone at once.
    void evictTcpFlow(const std::shared_ptr<sessionInformationTcp>& session);
    // While the total is over three quarters full: half-open TCP flows
    // without activity for 5 s go. Once a second from the upkeep.
    void closeIdleHalfOpenFlows(int64_t steadyNow);
    // A datagram of the flow: from its origin (a DNS query counts as one to
    // be answered) or from its remote (an answer). Keeps the flow's place in
    // its origin's order; no allocation.
    void noteUdpFlowActivity(sessionInformationUdp& session, bool fromOrigin);
    // Moves the flow to its origin's spent flows (closed: to their front).
    void markUdpFlowSpent(sessionInformationUdp& session, bool closed);
    // Moves a TCP flow to one of its origin's orders (flows->tcpClosed, ...).
    void moveTcpFlow(sessionInformationTcp& session, std::list<sessionInformationTcp*> OriginFlows::*order);
    // Fits the caps to RLIMIT_NOFILE (3 fds per session, 256 spare).
    void fitSessionCaps();
    static const void* originKey(const packetSession& origin);
    // Sets the flow's origin and counts the session against it.
    void adoptSessionOrigin(dynamicSessionInformation& session, const packetSession& origin);
    void forgetSession(dynamicSessionInformation& session);  // registry entry gone
    std::string sessionSuffix(const dynamicSessionInformation& session, int64_t wallNow) const;

    // ---- DNS names (TrafficDnsNames.cpp) ------------------------------------------
    // atCap: the flow opens only because another made room, so even its
    // request line is rate-limited.
    int32_t processDnsRequest(const TaskProcessor::sockaddr_union& source, const TaskProcessor::sockaddr_union& remote,
                              int32_t logContextId, const uint8_t* payload, size_t length, bool atCap = false);
    void learnDnsAnswer(const sessionInformationUdp& session, const uint8_t* data, size_t length);
    DnsRecordPtr findDnsRecordByAddress(const TaskProcessor::sockaddr_union& address);
    DnsRecordPtr findOrCreateDnsRecord(const std::string& name);
    DnsRecordPtr createDnsRecord(const std::string& name);
    void refreshDnsRecord(DnsRecord& record, uint32_t timeToLive);
    void indexDnsRecord(const DnsRecordPtr& record);
    void sweepDnsRecords();
    // Drops a record and the address entries that point at it.
    void dropDnsRecord(const DnsRecordPtr& record);

    // ---- UDP forwarding of server mode (TrafficUdp.cpp) -------------------------
    bool processUdpPacket(const packetSession& sender, const char* name, const TaskProcessor::sockaddr_union& source,
                          const TaskProcessor::sockaddr_union& destination, uint8_t* packet, size_t length,
                          uint8_t* udpHeader, uint8_t* payload, size_t payloadLength);
    bool processUdpSocketRemoteConnect(const std::shared_ptr<sessionInformationUdp>& session,
                                       const TaskProcessor::sockaddr_union& remote);
    void onUdpRemoteConnected(const std::shared_ptr<sessionInformationUdp>& session,
                              const std::shared_ptr<TaskProcessor::CSocket>& socket);
    bool sendDataToUdpSessionSocket(const std::shared_ptr<sessionInformationUdp>& session, const uint8_t* data,
                                    size_t length);
    bool processUdpSessionSocketEvent(const std::shared_ptr<sessionInformationUdp>& session,
                                      const TaskProcessor::CSocketEvent& event);
    void startUdpSessionReceive(const std::shared_ptr<sessionInformationUdp>& session);
    // The level-1 line of a socket that cannot be made, at most once a minute. Worker.
    void logUdpSocketFailure(const sessionInformationUdp& session, int code);
    // Empties the flow's queue and takes it off its origin's queued bytes.
    std::vector<std::vector<uint8_t>> takePendingDatagrams(sessionInformationUdp& session);

    // ---- TCP forwarding of server mode (TrafficTcp.cpp) -------------------------
    // The host stack terminates each flow on a listener of its own, reached by
    // rewriting the client's packets to come from the NAT address; an outbound
    // socket carries the bytes on. Worker only.
    bool processVpnXTcpData(const packetSession& sender, const char* originName,
                            const TaskProcessor::sockaddr_union& source,
                            const TaskProcessor::sockaddr_union& destination, uint8_t* packet, size_t length,
                            const uint8_t* tcpHeader);
    bool processStreamSocketEvent(const std::shared_ptr<socketInformation>& record,
                                  const TaskProcessor::CSocketEvent& event);
    bool processStreamSocketRemoteConnection(const std::shared_ptr<sessionInformationTcp>& session,
                                             const TaskProcessor::sockaddr_union& target);
    void onStreamRemoteConnected(const std::shared_ptr<socketInformation>& record,
                                 const std::shared_ptr<sessionInformationTcp>& session,
                                 const std::shared_ptr<TaskProcessor::CSocket>& socket,
                                 const TaskProcessor::sockaddr_union& target, const TaskProcessor::CSocketEvent& event);
    void onTcpSessionSocketEvent(const std::shared_ptr<socketInformation>& record,
                                 const std::shared_ptr<TaskProcessor::CSocket>& listener,
                                 const TaskProcessor::CSocketEvent& event);
    struct StreamDirection;
    static void processStreamSocketForwarding(const std::shared_ptr<StreamDirection>& direction);
    static void onForwardRead(const std::shared_ptr<StreamDirection>& direction, const TaskProcessor::CSocketEvent& event);
    static void onForwardWrite(const std::shared_ptr<StreamDirection>& direction,
                               const TaskProcessor::CSocketEvent& event);
    // A failed read or write of a copying direction: the activity stamp, the
    // failure line and the abortive close.
    static void failForwarding(const StreamDirection& direction, const TaskProcessor::CSocketEvent& event,
                               bool reading);
    // A RST to the client for a SYN that is not passed on; false when none
    // could be built or written.
    bool resetTcpClient(const packetSession& sender, const uint8_t* packet, size_t length);
    // A segment that no flow takes (closed, evicted, from before a rebuild)
    // is answered as a host answers one for no socket, within staleResets;
    // a RST or a segment whose checksum is wrong is not.
    void answerStaleSegment(const packetSession& sender, const uint8_t* packet, size_t length,
                            const uint8_t* tcpHeader);
    // Process-wide, seconds since 1970: the last "Drop DNS connection over TCP".
    static std::atomic<int64_t> tcpDnsDropLogTime;  // relaxed; two engines may run
    // The copy buffer of one forwarded direction.
    static constexpr size_t kTcpForwardChunk = 65536;

    // ---- destinations server mode refuses (TrafficUdp.cpp) -----------------------
    // This host's loopback, unspecified, link-local (cloud metadata) and own
    // addresses: services that trust local callers must stay out of reach.
    bool refusedDestination(const TaskProcessor::sockaddr_union& destination);
    void refreshOwnAddresses();
    void watchOwnAddresses();

    // ---- start of a run (private part) -----------------------------------------
    void startVpnThread(const std::shared_ptr<CVpnWrapper>& adapter);  // start thread
    bool handleVPN(const std::shared_ptr<CVpnWrapper>& adapter);       // start thread
    void vpnProcessorThread(const std::shared_ptr<CVpnWrapper>& adapter);  // adapter read thread
    void vpnPacketFromAdapter(uint8_t* data, size_t length);           // worker
    // The routes of the current backend and relay addresses.
    std::vector<routePrefix> currentRouteList() const;  // worker
    // After an exchange moved the relay or the backend: the adapter's routes
    // follow, so that the link's own traffic never enters the tunnel.
    void followMovedEndpoints();  // worker
    RunKey runKey() const;
    bool isNewestRun() const;  // any thread
    // Waits (bounded) until no older run of the node has a backend try in flight.
    // The wait is logged and shown in the status message.
    void waitForOlderRuns();
    // Around each stop notification try: false (no try) once a newer run of
    // the node has started.
    bool beginStopTry() const;
    void endStopTry() const;

    // ---- stop of a run (private part) ------------------------------------------
    bool handleStopVPN(const std::string& message);  // worker
    struct Reseter2;
    void stopNotifyBackend();  // backend-notification thread
    void stopNotifyRelay(std::shared_ptr<TaskProcessor::CSocket> socket, TaskProcessor::sockaddr_union relay,
                         uint64_t token, uint32_t ownId);  // relay-notification thread

    // ---- dispatch (TrafficDispatch.cpp) ----------------------------------------
    bool processIpPacket(packetSession& sender, const char* name, uint8_t* packet, size_t length);  // worker
    packetSession findPacketSession(const TaskProcessor::sockaddr_union& destination);  // worker
    bool writePacketToSession(const packetSession& receiver, const uint8_t* packet, size_t length);  // worker
    bool writePacketToSession(const std::shared_ptr<vpnSessionInformation>& receiver, const uint8_t* packet,
                              size_t length);  // worker; an adapter session
    bool writeReplyPacket(packetSession& receiver, const TaskProcessor::sockaddr_union& destination,
                          const TaskProcessor::sockaddr_union& source, uint8_t protocol, const uint8_t* payload,
                          size_t payloadLength);  // worker
    std::shared_ptr<peerSessionInformation> firstServerPeer() const;  // worker
    bool encapsulateTo(const std::shared_ptr<peerSessionInformation>& session, const uint8_t* packet,
                       size_t length);  // worker
    bool writeToAdapter(const uint8_t* packet, size_t length);  // worker; mainSession
    bool writeToAdapter(const std::shared_ptr<vpnSessionInformation>& session, const uint8_t* packet,
                        size_t length);  // worker

    // ---- local handling of server mode (TrafficLocal.cpp) ----------------------
    // The one entry of the dispatch into server mode's own handling.
    bool handleLocalPacket(const LocalPacket& packet);  // worker

    // ==== members, in the order of declaration ==================================
    // Object.
    Clock clock;  // set before the engine is shared; read by every thread
    uint32_t randomSeed = 0;
    std::mt19937 generator;                 // worker
    std::atomic<int32_t> connectAttempts{0};  // live scheduler threads
    // A mutex, not std::atomic<std::shared_ptr>: libstdc++ 12's atomic load
    // unlocks with relaxed order, so a load racing the stop's release is a
    // data race.
    mutable std::mutex taskProcessorMutex;
    std::shared_ptr<TaskProcessor::CTaskProcessor> taskProcessor;  // guarded by taskProcessorMutex
    virtualNetworkAddresses virtualNetwork;  // worker
    SecretString instanceKey;                // read-only after construction
    std::shared_ptr<vpnSessionInformation> mainSession;  // worker
    PeerSessionMap peerSessions;                         // worker

    // Relay link (worker unless marked).
    std::atomic<bool> relayReadStarted{false};
    std::shared_ptr<TaskProcessor::CSocket> relaySocket;
    RelayLinkContext* relayLink = nullptr;  // the engine's hold for relaySocket
    uint64_t beatCounter = 0;
    uint64_t acknowledgedBeat = 0;
    uint64_t relayInstanceId = 0;
    bool rebuilding = false;
    // Counts the rebuilds: a configuration exchange begun before one belongs
    // to the replaced relay and must not bring its id back.
    uint64_t rebuildCount = 0;
    uint64_t relayReadErrors = 0;
    uint64_t beatSendErrors = 0;
    uint64_t unacknowledgedBeats = 0;
    // Every beat sent gets the next serial; a datagram from the relay answers
    // all beats sent before it, also those whose send completion runs later.
    uint64_t beatSerial = 0;
    uint64_t answeredBeatSerial = 0;
    // The answers to this socket's beats: when an id of the relay changed.
    RelayAnswerWatch relayAnswers;
    int64_t relayNoDataLimit = 10'000'000'000;  // ns

    // Per-datagram lines, each at most once a second (worker).
    LineRateLimit datagramLines;
    // Cookie replies of every tunnel together (worker). Each tunnel answers
    // an initiation at most once per 5 s and 20 a second; but whoever knows
    // this node's public key can make a valid mac1 for every tunnel id, so
    // per tunnel alone the bound would grow with the peers.
    SendRateLimit cookieReplies{kCookieRepliesPerSecond};
    // True when the line may be written now; leftOut as LineRateLimit::admit.
    bool admitDatagramLine(RateLimitedLine line, uint64_t& leftOut);
    // A level-4 line of a dropped packet: text, then the sender's name.
    void logDroppedPacket(RateLimitedLine line, const char* text, const char* name);
    // "Source address not allowed for " name ": " source, level 4.
    void logSourceNotAllowed(const char* name, const TaskProcessor::sockaddr_union& source);
    // "Cannot write data to VPN", level 1: a full device fails every packet a peer sends.
    void logAdapterWriteFailed();
    int64_t lastRelayData = 0;                  // monotonic ns

    // Backend exchanges.
    std::atomic<int64_t> lastBackendExchangeStart{0};  // monotonic ns; any thread
    int64_t appliedResultStamp = 0;                    // monotonic ns; worker
    std::atomic<uint16_t> backendRequestsInFlight{0};
    std::atomic<bool> backendReached{false};
    TaskProcessor::sockaddr_union backendAddress{};  // worker
    TaskProcessor::sockaddr_union relayAddress{};    // worker
    std::atomic<bool> relayAddressChanged{false};
    uint64_t relayConfigId = 0;  // worker
    uint64_t relayToken = 0;     // worker
    // The scheduler thread of the relay link's exchanges.
    std::mutex relayExchangeMutex;
    std::condition_variable relayExchangeWake;  // the stop
    RelayExchangeRequests relayExchangeRequests;  // guarded by relayExchangeMutex
    bool relayExchangeThread = false;             // guarded by relayExchangeMutex: the thread lives
    std::chrono::steady_clock::time_point lastRelayExchange{};  // guarded by relayExchangeMutex

    // Start of a run.
    std::shared_ptr<TaskProcessor::CTaskProcessor::CTimer> tickTimer;          // worker
    std::shared_ptr<TaskProcessor::CTaskProcessor::CTimer> relayWatchdogTimer;  // worker
    uint64_t runNumber = 0;              // set by startVPN before any thread of the run
    RunKey runIdentity;                  // the same
    bool adapterStarted = false;         // worker
    // Why the start cannot get on (its backend, its adapter), on stderr for
    // the administrator: once per distinct failure, not at every retry. Its
    // own lock; written by the worker and the start thread.
    StderrLine::Changes startFailureLines;
    void reportStartFailure(const std::string& line);  // any thread; nothing once stopping
    TaskProcessor::sockaddr_union routedBackend{};  // worker: what the adapter's routes exclude
    TaskProcessor::sockaddr_union routedRelay{};    // worker

    // Stop of a run.
    std::atomic<bool> stopping{false};
    bool stopHandled = false;  // worker

    // Dispatch and WireGuard calls (worker). Two reused buffers, not zeroed:
    // only the result's size bytes are read. The decapsulation buffer may still
    // hold a packet that the dispatch encapsulates into the other.
    static constexpr size_t kWireguardBufferSize = 65600;
    std::unique_ptr<uint8_t[]> decapsulateBuffer;
    std::unique_ptr<uint8_t[]> encapsulateBuffer;
    std::unique_ptr<uint8_t[]> replyBuffer;
    // The tunnels' crypto batch (worker; null when it could not be made: the
    // calls are then made one by one) and, by job number, the session and
    // flow of each queued job until it is delivered.
    std::unique_ptr<WireGuardBatch, void (*)(WireGuardBatch*)> cryptoBatch{nullptr, WireGuardEngine::freeBatch};
    std::array<std::shared_ptr<peerSessionInformation>, WIREGUARD_BATCH_JOBS> cryptoSessions;  // worker
    std::array<uint32_t, WIREGUARD_BATCH_JOBS> cryptoFlows{};                                   // worker
    bool cryptoRunQueued = false;                                                               // worker
    std::unique_ptr<PcapCapture> capture;  // worker; off unless captureDirectory is set

    // Forwarding of server mode.
    LocalHandler localHandlerOverride;  // tests only; set before the run

    // Traffic sessions (worker unless marked).
    SessionRegistry sessionRegistry;
    SocketRegistry socketRegistry;  // its mutex is the engine's one lock
    std::map<FlowKey, std::shared_ptr<sessionInformationUdp>> udpSessionsByFlow;
    std::map<FlowKey, std::shared_ptr<sessionInformationTcp>> tcpSessionsByFlow;
    uint64_t flowCounter = 1;
    // Registry entries and the UDP order by origin; a map, so that the
    // records stay put while UDP sessions point at them.
    std::map<const void*, OriginFlows> sessionsPerOrigin;
    size_t udpSessionCount = 0;  // UDP registry entries counted against an origin
    size_t sessionCap = kMaxSessions;
    size_t udpSessionCap = kMaxUdpSessions;
    size_t tcpSessionCapPerOrigin = kMaxTcpSessionsPerOrigin;
    size_t udpSessionCapPerOrigin = kMaxUdpSessionsPerOrigin;
    bool sessionCapsFitted = false;
    SendRateLimit staleResets{kStaleResetsPerSecond};  // the RSTs of answerStaleSegment
    int64_t lastCapLineTime = 0;  // monotonic ns; 0 never
    int64_t lastSocketFailureLineTime = 0;  // monotonic ns; 0 never
    std::map<const void*, size_t> pendingBytesPerOrigin;  // queued UDP payload bytes by origin

    // Destinations refused by server mode (worker).
    std::set<uint32_t> ownAddresses4;  // host order: local and broadcast addresses of this host
    bool ownAddressesWatched = false;
    std::shared_ptr<TaskProcessor::CSocket> addressWatchSocket;  // rtnetlink address changes
    int64_t ownAddressesRefreshed = 0;  // monotonic ns
    int addressWatchReadFailures = 0;   // tests only: the next reads fail as after an overrun
    int64_t lastRefusedLineTime = 0;    // monotonic ns; 0 never
    TaskProcessor::sockaddr_union dnsServerAddress{};  // never set: the virtual DNS address goes nowhere

    // DNS names (worker unless marked).
    std::map<std::string, DnsRecordPtr> dnsRecordsByName;
    std::map<uint32_t, DnsRecordPtr> dnsRecordsByIpv4;  // keyed by the address in host order
    std::map<std::array<uint8_t, 16>, DnsRecordPtr> dnsRecordsByIpv6;
    std::set<std::pair<int64_t, DnsRecord*>> dnsExpiryOrder;  // every named record, soonest first
    // Process-wide in behaviour: every 16th lookup of any engine sweeps.
    static std::atomic<uint32_t> dnsSweepCallCount;  // relaxed; two engines may run

    // Log and status.
    std::shared_ptr<CLogTransfer> logger;
    CLogTransfer* log;  // never null while the engine exists
    mutable std::mutex statusMutex;  // guards status.statusCode and status.statusMessage
    StatusInfo status;
};
