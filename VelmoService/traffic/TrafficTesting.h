/*
 * Reaches CTrafficProcessor's private state and steps so tests can drive the engine. Accessors
 * return references, so a test reads or overwrites members in place with no checks or side
 * effects. The worker members are meant to be used inside onWorker; the atomics can be used from
 * any thread. Steps either go through onWorker, which blocks until the step has run on the worker
 * and then copies its result out, or call the member directly on the calling thread. When the
 * worker cannot take a step, a wrapper returns the value it started with: false, failed, NoSession
 * or an empty list.
 */
#pragma once
// Test hooks of the traffic engine: a per-engine clock, and private steps run
// on the engine's worker. Not used by the service.

#include <memory>
#include <utility>

#include "TrafficProcessor.h"

namespace TrafficTesting {

// Lets the first-seen rule of relay configuration ids start afresh (it is
// process-wide).
void resetFirstConfigSecond();

struct Access {
    using E = CTrafficProcessor;
    // Re-exported so test code can compute its waits from the same spacing the engine uses.
    static constexpr auto kRelayExchangeSpacing = E::kRelayExchangeSpacing;

    // Before the engine is used by any other thread.
    static void setClock(E& e, int64_t (*monotonicNs)(void*), int64_t (*wallSeconds)(void*), void* context) {
        // The activity clock gets the same function as the monotonic one, so both advance together
        // under the test's control.
        e.clock.monotonicNs = monotonicNs;
        e.clock.activityNs = monotonicNs;
        e.clock.wallSeconds = wallSeconds;
        // The context pointer is stored as given, alongside the two functions.
        e.clock.context = context;
    }

    // Runs f(engine) on the worker; false when the worker cannot take it.
    template <class F>
    static bool onWorker(E& e, F&& f) {
        // Without a task processor, f is not run and false comes back.
        auto tp = e.processor();
        // RunSync waits for f, which is why capturing f and e by reference is sound here.
        return tp && tp->RunSync([&] { f(e); }).ok();
    }

    // Private state; call these from inside onWorker unless noted.
    static E::StatusInfo& status(E& e) { return e.status; }
    static E::PeerSessionMap& peerSessions(E& e) { return e.peerSessions; }
    static E::virtualNetworkAddresses& network(E& e) { return e.virtualNetwork; }
    static TaskProcessor::sockaddr_union& relayAddress(E& e) { return e.relayAddress; }
    static TaskProcessor::sockaddr_union& backendAddress(E& e) { return e.backendAddress; }
    static std::shared_ptr<TaskProcessor::CSocket>& relaySocket(E& e) { return e.relaySocket; }
    static uint64_t& relayToken(E& e) { return e.relayToken; }
    static uint64_t& relayConfigId(E& e) { return e.relayConfigId; }
    static uint64_t& relayInstanceId(E& e) { return e.relayInstanceId; }
    static uint64_t& beatCounter(E& e) { return e.beatCounter; }
    static uint64_t& acknowledgedBeat(E& e) { return e.acknowledgedBeat; }
    static uint64_t& unacknowledgedBeats(E& e) { return e.unacknowledgedBeats; }
    static uint64_t& beatSendErrors(E& e) { return e.beatSendErrors; }
    static uint64_t& relayReadErrors(E& e) { return e.relayReadErrors; }
    static bool& rebuilding(E& e) { return e.rebuilding; }
    static int64_t& relayNoDataLimit(E& e) { return e.relayNoDataLimit; }
    static int64_t& lastRelayData(E& e) { return e.lastRelayData; }
    static int64_t& appliedResultStamp(E& e) { return e.appliedResultStamp; }
    static std::shared_ptr<E::vpnSessionInformation>& mainSession(E& e) { return e.mainSession; }
    // A test can reseed this generator to make the engine's random choices repeatable.
    static std::mt19937& generator(E& e) { return e.generator; }
    // Traffic sessions and the name table.
    static E::SessionRegistry& sessionRegistry(E& e) { return e.sessionRegistry; }
    static E::SocketRegistry& socketRegistry(E& e) { return e.socketRegistry; }
    static auto& udpSessionsByFlow(E& e) { return e.udpSessionsByFlow; }
    static auto& tcpSessionsByFlow(E& e) { return e.tcpSessionsByFlow; }
    static auto& sessionsPerOrigin(E& e) { return e.sessionsPerOrigin; }
    static size_t& sessionCap(E& e) { return e.sessionCap; }
    static size_t& udpSessionCap(E& e) { return e.udpSessionCap; }
    static size_t& tcpSessionCapPerOrigin(E& e) { return e.tcpSessionCapPerOrigin; }
    static size_t& udpSessionCapPerOrigin(E& e) { return e.udpSessionCapPerOrigin; }
    static size_t& udpSessionCount(E& e) { return e.udpSessionCount; }
    static bool& sessionCapsFitted(E& e) { return e.sessionCapsFitted; }
    static auto& dnsRecordsByName(E& e) { return e.dnsRecordsByName; }
    static auto& dnsRecordsByIpv4(E& e) { return e.dnsRecordsByIpv4; }
    static auto& dnsRecordsByIpv6(E& e) { return e.dnsRecordsByIpv6; }
    static auto& dnsExpiryOrder(E& e) { return e.dnsExpiryOrder; }
    // This counter is static, shared by every engine in the process, so it takes no engine
    // argument.
    static std::atomic<uint32_t>& dnsSweepCallCount() { return E::dnsSweepCallCount; }
    // flow, steady and wall become the session's flow number and its monotonic and wall creation
    // times. processVpnXTcpData passes flowCounter++, monotonicNow() and wallNow() in the same
    // way.
    static std::shared_ptr<E::sessionInformationUdp> createUdpSession(E& e, uint64_t flow, int64_t steady, int64_t wall) {
        return e.createSession<E::sessionInformationUdp>(flow, steady, wall);
    }
    static std::shared_ptr<E::sessionInformationTcp> createTcpSession(E& e, uint64_t flow, int64_t steady, int64_t wall) {
        return e.createSession<E::sessionInformationTcp>(flow, steady, wall);
    }
    // This and the next wrapper have separate names, so a test picks the UDP or TCP overload of
    // registerSocket without a cast.
    static std::shared_ptr<E::socketInformation> registerUdpSocket(E& e, std::shared_ptr<TaskProcessor::CSocket> s,
                                                                   std::shared_ptr<E::sessionInformationUdp> session) {
        return e.registerSocket(std::move(s), std::move(session));
    }
    static std::shared_ptr<E::socketInformation> registerTcpSocket(E& e, std::shared_ptr<TaskProcessor::CSocket> s,
                                                                   std::shared_ptr<E::sessionInformationTcp> session) {
        return e.registerSocket(std::move(s), std::move(session));
    }
    static bool closeUdpSession(E& e, E::sessionInformationUdp* s) { return e.closeUdpSession(s); }
    // abortive defaults to true here. The stream code's orderly close passes false explicitly.
    static bool closeTcpSession(E& e, E::sessionInformationTcp* s, bool unknownReason, bool abortive = true) {
        return e.closeTcpSession(s, unknownReason, abortive);
    }
    static bool checkTcpSessionTimeout(E& e, E::sessionInformationTcp* s, int64_t now) {
        return e.checkTcpSessionTimeout(s, now);
    }
    static void sweepSessions(E& e) { e.sweepSessions(); }
    static void closeAllSessions(E& e) { e.closeAllSessions(); }
    static void closePeerSession(E& e, const std::shared_ptr<E::peerSessionInformation>& session) {
        e.closePeerSession(session);
    }
    static void closeSessionsOfOrigin(E& e, const std::shared_ptr<E::peerSessionInformation>& origin) {
        e.closeSessionsOfOrigin(origin);
    }
    static void eraseClosedSession(E& e, const E::TrafficSessionRef& s) { e.eraseClosedSession(s); }
    // madeRoom is an optional out flag; it stays null when the test does not ask.
    static bool admitNewSession(E& e, const E::packetSession& origin, int32_t type, bool* madeRoom = nullptr) {
        return e.admitNewSession(origin, type, madeRoom);
    }
    static void adoptSessionOrigin(E& e, E::dynamicSessionInformation& s, const E::packetSession& origin) {
        e.adoptSessionOrigin(s, origin);
    }
    static void noteUdpFlowActivity(E& e, E::sessionInformationUdp& s, bool fromOrigin) {
        e.noteUdpFlowActivity(s, fromOrigin);
    }
    static int32_t processDnsRequest(E& e, const TaskProcessor::sockaddr_union& source,
                                     const TaskProcessor::sockaddr_union& remote, int32_t context, const uint8_t* p,
                                     size_t n) {
        return e.processDnsRequest(source, remote, context, p, n);
    }
    static void learnDnsAnswer(E& e, const E::sessionInformationUdp& s, const uint8_t* p, size_t n) {
        e.learnDnsAnswer(s, p, n);
    }
    // One packet through the IP dispatch, as the adapter or a tunnel hands it over.
    static bool dispatch(E& e, E::packetSession& sender, const char* name, uint8_t* packet, size_t length) {
        // Unlike processIpPacket further down, this runs on the calling thread and passes sender
        // by reference. Call it from inside onWorker.
        return e.processIpPacket(sender, name, packet, length);
    }
    // One TCP packet of server mode's local handling, parsed by the caller.
    static bool tcpData(E& e, const E::packetSession& sender, const char* name, const TaskProcessor::sockaddr_union& s,
                        const TaskProcessor::sockaddr_union& d, uint8_t* p, size_t n, const uint8_t* tcp) {
        // processVpnXTcpData begins with assertWorker, so this must run inside onWorker. The
        // packet's endpoints are rewritten in place when it is forwarded.
        return e.processVpnXTcpData(sender, name, s, d, p, n, tcp);
    }
    static E::DnsRecordPtr findDnsRecordByAddress(E& e, const TaskProcessor::sockaddr_union& a) {
        return e.findDnsRecordByAddress(a);
    }
    // One payload of a UDP flow, through its socket or its queue.
    static bool sendDataToUdpSessionSocket(E& e, const std::shared_ptr<E::sessionInformationUdp>& s,
                                           const uint8_t* p, size_t n) {
        return e.sendDataToUdpSessionSocket(s, p, n);
    }
    static auto& pendingBytesPerOrigin(E& e) { return e.pendingBytesPerOrigin; }
    // The destinations server mode refuses, and the watch of this host's addresses.
    static bool refusedDestination(E& e, const TaskProcessor::sockaddr_union& d) { return e.refusedDestination(d); }
    static std::shared_ptr<TaskProcessor::CSocket>& addressWatchSocket(E& e) { return e.addressWatchSocket; }
    // The next n reads of the address watch fail with ENOBUFS, their message lost.
    static int& addressWatchReadFailures(E& e) { return e.addressWatchReadFailures; }
    // Any thread.
    static std::atomic<bool>& stopping(E& e) { return e.stopping; }
    static std::atomic<bool>& relayReadStarted(E& e) { return e.relayReadStarted; }
    static std::atomic<bool>& backendReached(E& e) { return e.backendReached; }
    static std::atomic<uint16_t>& backendRequestsInFlight(E& e) { return e.backendRequestsInFlight; }
    static std::atomic<int32_t>& connectAttempts(E& e) { return e.connectAttempts; }
    static std::atomic<int64_t>& lastBackendExchangeStart(E& e) { return e.lastBackendExchangeStart; }
    static std::atomic<bool>& relayAddressChanged(E& e) { return e.relayAddressChanged; }
    // This reads through the engine's accessor rather than a field, so it can be called from any
    // thread like the atomics above.
    static int32_t statusCode(E& e) { return e.statusCode(); }
    static std::string statusMessage(E& e) { return e.statusMessage(); }
    static void setStatus(E& e, int32_t code, const std::string& message) { e.setStatus(code, message); }
    static void setStatusUnlessStopping(E& e, int32_t code, const std::string& message) {
        e.setStatusUnlessStopping(code, message);
    }
    // This runs on the calling thread, as the stop guard's destructor does on whichever thread
    // drops the guard last.
    static void releaseTaskProcessor(E& e) { e.releaseTaskProcessor(); }

    // Steps. Worker steps are run there; the others on the calling thread.
    static void applyStartParameters(E& e, const std::string& host, bool isServer, const std::string& name) {
        // onWorker's result is dropped: if the worker cannot take the step, the parameters are not
        // applied and nothing reports it.
        onWorker(e, [&](E& x) { x.applyStartParameters(host, isServer, name); });
    }
    static void generateKeyPair(E& e) { onWorker(e, [](E& x) { x.generateKeyPair(); }); }
    // This runs on the calling thread, as stopNotifyBackend calls it from its own detached thread.
    static E::dbRequestResult makeDbRequestSync(E& e, bool get, E::dbRequestReinitRelaySocket reinit) {
        return e.makeDbRequestSync(get, reinit);
    }
    // applyDbResult on a hand-built client; the exchange input is the
    // engine's own state at the time of the call.
    static E::dbRequestResult applyDbResult(E& e, const OperationResult& outcome, const std::string& errType,
                                            const CBackendClient& client, E::dbRequestReinitRelaySocket reinit,
                                            int64_t startStamp) {
        // r starts as failed, so a worker that cannot run the lambda yields failed.
        E::dbRequestResult r = E::dbRequestResult::failed;
        onWorker(e, [&](E& x) {
            E::ExchangeInput input;
            // The input is copied from live engine state at the moment the lambda runs on the
            // worker. It takes the backend context, address, host and server flag.
            input.context = x.status.backendContext;
            input.backendAddress = x.backendAddress;
            input.host = x.status.backendHost;
            input.isServer = x.status.isServer;
            r = x.applyDbResult(input, outcome, errType, client, reinit, startStamp);
        });
        return r;
    }
    static bool reInitRelayConnection(E& e) { return e.reInitRelayConnection(); }
    static bool createRelaySocket(E& e) {
        bool r = false;
        // createRelaySocket takes a completion; this wrapper passes one that does nothing.
        onWorker(e, [&](E& x) { r = x.createRelaySocket([] {}); });
        return r;
    }
    static void stopRelaySocket(E& e) { onWorker(e, [](E& x) { x.stopRelaySocket(); }); }
    // sendBeat, like checkRelayActivity below, calls the member on the calling thread.
    static void sendBeat(E& e) { e.SendBeatPacketToRelay(); }
    static void checkRelayActivity(E& e) { e.checkRelayActivity(); }
    // The socket re-creation thread's body (it waits 2 s first), on the calling thread.
    static void relayReinitThreadEntry(std::shared_ptr<E> e) { E::relayReinitThreadEntry(std::move(e)); }
    static void restartRelayConnection(E& e) { onWorker(e, [](E& x) { x.restartRelayConnection(); }); }
    static void scheduleDbRequestAfterRestart(E& e) { e.scheduleDbRequestAfterRestart(); }
    static void scheduleDbRequestForRebuild(E& e) { e.scheduleDbRequestForRebuild(); }
    static void scheduleDbRequestForConfig(E& e, uint64_t newId, uint64_t oldId) {
        e.scheduleDbRequestForConfig(newId, oldId);
    }
    // setPeers runs on the calling thread, whereas replacePeerSessions goes to the worker.
    // handleStopVPN passes an empty map to the latter to drop every peer session.
    static bool setPeers(E& e, E::PeerMap peers) { return e.setPeers(std::move(peers)); }
    static bool replacePeerSessions(E& e, E::PeerMap peers) {
        bool r = false;
        // peers is captured by reference and moved from inside the lambda. This is sound because
        // onWorker returns only after the lambda has run.
        onWorker(e, [&](E& x) { r = x.replacePeerSessions(std::move(peers)); });
        return r;
    }
    // One receive completion as the relay socket would report it.
    static bool processRelaySocketEvent(E& e, const TaskProcessor::CSocketEvent& event) {
        bool r = false;
        // The event is processed with a null socket argument.
        onWorker(e, [&](E& x) { r = x.processRelaySocketEvent(nullptr, event); });
        return r;
    }
    // The judgement of the answers that runs before each beat.
    static void judgeRelayAnswers(E& e) { onWorker(e, [](E& x) { x.judgeRelayAnswers(); }); }
    static bool processRelayControlPacket(E& e, const uint8_t* data, size_t length) {
        bool r = false;
        onWorker(e, [&](E& x) { r = x.processRelayControlPacket(data, length); });
        return r;
    }

    // Peer sessions, tunnels and the dispatch.
    static bool updatePeerSession(E& e, const E::peerParameters& peer,
                                  const std::shared_ptr<E::peerSessionInformation>& session, bool isNew) {
        bool r = false;
        onWorker(e, [&](E& x) { r = x.updatePeerSession(peer, session, isNew); });
        return r;
    }
    static void periodicTick(E& e) { onWorker(e, [](E& x) { x.periodicTick(); }); }
    static bool processWireguardResult(E& e, WireGuardResultKind kind,
                                       const std::shared_ptr<E::peerSessionInformation>& session, uint8_t* data,
                                       size_t size) {
        bool r = false;
        onWorker(e, [&](E& x) { r = x.processWireguardResult(kind, session, data, size); });
        return r;
    }
    static bool receivePeerDatagram(E& e, const std::shared_ptr<E::peerSessionInformation>& session, uint8_t* data,
                                    size_t length) {
        bool r = false;
        onWorker(e, [&](E& x) { r = x.receivePeerDatagram(session, data, length); });
        return r;
    }
    static bool processIpPacket(E& e, E::packetSession sender, const char* name, uint8_t* packet, size_t length) {
        bool r = false;
        onWorker(e, [&](E& x) { r = x.processIpPacket(sender, name, packet, length); });
        return r;
    }
    static E::packetSession findPacketSession(E& e, const TaskProcessor::sockaddr_union& destination) {
        // NoSession is what comes back if the worker cannot run the lookup.
        E::packetSession r = E::packetSessionSpecial::NoSession;
        onWorker(e, [&](E& x) { r = x.findPacketSession(destination); });
        return r;
    }
    static bool writePacketToSession(E& e, E::packetSession receiver, const uint8_t* packet, size_t length) {
        bool r = false;
        onWorker(e, [&](E& x) { r = x.writePacketToSession(receiver, packet, length); });
        return r;
    }
    static bool writeReplyPacket(E& e, E::packetSession receiver, const TaskProcessor::sockaddr_union& destination,
                                 const TaskProcessor::sockaddr_union& source, uint8_t protocol,
                                 const uint8_t* payload, size_t payloadLength) {
        bool r = false;
        onWorker(e, [&](E& x) {
            r = x.writeReplyPacket(receiver, destination, source, protocol, payload, payloadLength);
        });
        return r;
    }
    // The list stays empty if the worker cannot run the step.
    static std::vector<E::routePrefix> currentRouteList(E& e) {
        std::vector<E::routePrefix> r;
        onWorker(e, [&](E& x) { r = x.currentRouteList(); });
        return r;
    }
    // The step runs directly on the worker, skipping stopVPN's status change on the caller's
    // thread. A second call takes the stopHandled path; both calls return true when the worker
    // runs them.
    static bool handleStopVPN(E& e, const std::string& message) {
        bool r = false;
        onWorker(e, [&](E& x) { r = x.handleStopVPN(message); });
        return r;
    }
    // The timer references let a test install timers and check what handleStopVPN does: it closes
    // each one that is not null.
    static std::shared_ptr<TaskProcessor::CTaskProcessor::CTimer>& tickTimer(E& e) { return e.tickTimer; }
    static std::shared_ptr<TaskProcessor::CTaskProcessor::CTimer>& relayWatchdogTimer(E& e) {
        return e.relayWatchdogTimer;
    }
};

}  // namespace TrafficTesting
