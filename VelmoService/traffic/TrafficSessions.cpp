// Traffic sessions of server mode: the records of forwarded flows, their texts,
// the two registries, the closes and the upkeep that runs once a second (the
// caps on new sessions are in TrafficEviction.cpp). All of it is worker
// state; the socket registry's mutex is the engine's one lock and is held
// only around its map operations.

#include <algorithm>
#include <cstring>

#include "Log.h"
#include "NetPacket.h"
#include "SockaddrUnion.h"
#include "TrafficProcessor.h"

namespace {

using Endpoints::portOf;

// Time stamps in this file are in nanoseconds; steady-clock values are compared against these
// limits, and wall-clock values only feed texts and lifetimes.
constexpr int64_t kSecondNs = 1'000'000'000;
// A closed session stays in the flow maps and the registry until its steady close stamp is more
// than 10 s old; only then does the upkeep erase it.
constexpr int64_t kErasureDelayNs = 10 * kSecondNs;
// Applies to a TCP session that has a remote socket but no NAT-side socket yet.
constexpr int64_t kTcpNoHostSideLimitNs = 60 * kSecondNs;
// Applies to a TCP session that has no remote socket, whether or not its NAT side exists.
constexpr int64_t kTcpNoRemoteLimitNs = 300 * kSecondNs;
// Checked before the other TCP limits, so a session idle this long closes whatever sockets it
// holds.
constexpr int64_t kTcpIdleLimitNs = 3600 * kSecondNs;

// The idle limit depends on the destination port: 53 gives 30 s, 443 gives 60 s, and any other
// port gives 120 s. For example, a flow to port 53 last active at t=0 is closed by the first
// upkeep whose steady time is above 30e9 ns.
int64_t udpIdleLimitNs(const TaskProcessor::sockaddr_union& destination) {
    switch (portOf(destination)) {
        case 53:
            return 30 * kSecondNs;
        case 443:
            return 60 * kSecondNs;
        default:
            return 120 * kSecondNs;
    }
}

}  // namespace

// ---- records -------------------------------------------------------------------

TrafficRecords::dynamicSessionInformation::dynamicSessionInformation(uint64_t id_, int32_t type_,
                                                                     uint64_t flowNumber_, int64_t steadyNow,
                                                                     int64_t wallNow) {
    // lastActivity and createdAt take the steady time, used by the timeouts; createdTime takes the
    // wall time, used in logged lifetimes.
    id = id_;
    type = type_;
    flowNumber = flowNumber_;
    lastActivity = steadyNow;
    createdAt = steadyNow;
    createdTime = wallNow;
    state = created;
}

std::string TrafficRecords::dynamicSessionInformation::typeName() const { return "UNK " + name; }

std::string TrafficRecords::dynamicSessionInformation::description(int64_t wallNow) const {
    return baseDescription(wallNow);
}

// A closedTime of 0 means open; any other value prints the wall time since the close. For example,
// closedTime=100 with wallNow=250 gives ", closed 150".
std::string TrafficRecords::dynamicSessionInformation::baseDescription(int64_t wallNow) const {
    std::string text = "id: " + std::to_string(id) + "/" + std::to_string(flowNumber) + ", type: " +
                       std::to_string(type);
    if (closedTime == 0)
        text += ", opened";
    else
        text += ", closed " + std::to_string(wallNow - closedTime);
    text += ", remote: " + NetPacket::AddressToText(remoteAddress) + "/" + NetPacket::AddressToText(destination);
    text += ", data: " + std::to_string(bytesSent) + "/" + std::to_string(bytesReceived);
    // "ls" is the count of socket-registry ids the session holds, not the count of open sockets.
    text += ", ls: " + std::to_string(socketIds.size());
    return text;
}

std::string TrafficRecords::sessionInformationUdp::typeName() const { return "UDP " + name; }

std::string TrafficRecords::sessionInformationUdp::description(int64_t wallNow) const {
    std::string text = baseDescription(wallNow);
    text += ", uid: " + std::to_string(logContextId) + ", local: " + NetPacket::AddressToText(sourceAddress);
    text += ", proto: " + std::to_string(protocol);
    // Prints 0 when the session has no connected socket.
    text += ", us: " + std::to_string(connectedSocket ? connectedSocket->NativeHandle() : 0);
    text += ", sd: " + std::to_string(pendingDatagrams.size());
    return text;
}

std::string TrafficRecords::sessionInformationTcp::typeName() const { return name; }

std::string TrafficRecords::sessionInformationTcp::description(int64_t wallNow) const {
    std::string text = baseDescription(wallNow);
    const std::string nat = NetPacket::AddressToText(natSource);
    text += ", uid: " + std::to_string(logContextId) + ", nat: " + nat + "/" + nat + "/" +
            NetPacket::AddressToText(clientSource);
    text += ", cnt: " + std::to_string(packetCount) + ", op: 0";
    return text;
}

namespace {
// One side of a flow key; bytes not written stay zero.
void putFlowSide(uint8_t* out, const TaskProcessor::sockaddr_union& address) {
    // Layout of one side: the family in host order at offset 0, the port at 2, and the address at
    // 4. IPv6 adds the scope id at 20. Other families write only the family.
    const uint16_t family = address.sa.sa_family;
    std::memcpy(out, &family, 2);
    if (family == AF_INET) {
        std::memcpy(out + 2, &address.sin.sin_port, 2);
        std::memcpy(out + 4, &address.sin.sin_addr, 4);
    } else if (family == AF_INET6) {
        std::memcpy(out + 2, &address.sin6.sin6_port, 2);
        std::memcpy(out + 4, &address.sin6.sin6_addr, 16);
        std::memcpy(out + 20, &address.sin6.sin6_scope_id, 4);
    }
}
}  // namespace

// The source side fills the first kSideBytes bytes and the destination side the rest, so swapping
// the two endpoints gives a different key.
TrafficRecords::FlowKey::FlowKey(const TaskProcessor::sockaddr_union& source,
                                 const TaskProcessor::sockaddr_union& destination) {
    putFlowSide(bytes.data(), source);
    putFlowSide(bytes.data() + kSideBytes, destination);
}

// ---- registries ------------------------------------------------------------------

template <class Session>
std::shared_ptr<Session> CTrafficProcessor::createSession(uint64_t flowNumber, int64_t steadyNow, int64_t wallNow) {
    // Sessions are made and registered only on the worker, which is why the id counter needs no
    // lock.
    assertWorker();
    auto session = std::make_shared<Session>(0, Session::kType, flowNumber, steadyNow, wallNow);
    // The constructor's id of 0 is replaced here. Ids are never below 100 and rise with each
    // session; for example, nextId 0 gives id 100 and leaves nextId at 101.
    session->id = std::max<uint64_t>(sessionRegistry.nextId, 100);
    sessionRegistry.nextId = session->id + 1;
    // The registry holds its own shared reference, so the session lives until the registry entry
    // is erased even after the caller drops its pointer.
    sessionRegistry.sessions[session->id] = TrafficSessionRef(session);
    return session;
}
// Explicit instantiations for the two session types let other files call createSession without
// seeing the template body.
template std::shared_ptr<CTrafficProcessor::sessionInformationUdp>
CTrafficProcessor::createSession<CTrafficProcessor::sessionInformationUdp>(uint64_t, int64_t, int64_t);
template std::shared_ptr<CTrafficProcessor::sessionInformationTcp>
CTrafficProcessor::createSession<CTrafficProcessor::sessionInformationTcp>(uint64_t, int64_t, int64_t);

// Socket ids come from their own counter, with the same floor of 100 as session ids. The counter
// is touched only on the worker, outside the lock.
std::shared_ptr<CTrafficProcessor::socketInformation> CTrafficProcessor::registerSocket(
    std::shared_ptr<TaskProcessor::CSocket> socket, TrafficSessionRef session) {
    assertWorker();
    auto record = std::make_shared<socketInformation>();
    record->id = std::max<uint64_t>(socketRegistry.nextId, 100);
    socketRegistry.nextId = record->id + 1;
    record->socket = std::move(socket);
    record->session = std::move(session);
    // The lock covers only the map insert, as the file's locking rule requires.
    std::lock_guard lock(socketRegistry.mutex);
    socketRegistry.sockets[record->id] = record;
    return record;
}

// Erasing an id that is already absent is a no-op. The session's socketIds list itself is left
// unchanged.
void CTrafficProcessor::eraseSessionSockets(dynamicSessionInformation& session) {
    std::lock_guard lock(socketRegistry.mutex);
    for (uint64_t id : session.socketIds) socketRegistry.sockets.erase(id);
}

// ---- closes ---------------------------------------------------------------------------

std::string CTrafficProcessor::sessionSuffix(const dynamicSessionInformation& session, int64_t wallNow) const {
    return " (" + session.description(wallNow) + ")";
}

// The state is set on every call, but the stamps, the log line and the closed-id entry happen only
// on the first close, because either stamp being set returns early.
void CTrafficProcessor::markSessionClosed(dynamicSessionInformation& session, bool unknownReason) {
    session.state = closed;
    if (session.closedTime != 0 || session.closedAt != 0) return;
    const int64_t wall = wallNow();
    if (unknownReason) {
        CLogLine(log, session.logContextId)
            .Write(LogLevel::Error, session.typeName())
            .Write(LogLevel::Error, " closed with unknown reason")
            .Write(LogLevel::Debug, sessionSuffix(session, wall));
    }
    // A wall clock at 0 would read as open; the steady stamp decides anyway.
    session.closedTime = wall != 0 ? wall : 1;
    // closedAt, taken from the steady clock, is what the erasure delay and every "already closed"
    // test read.
    session.closedAt = monotonicNow();
    // Listing the id lets sweepSessionRegistry visit only closed sessions instead of the whole
    // registry.
    sessionRegistry.closedIds.insert(session.id);
}

// Returns false for null or for an already-closed session, so each session is closed and logged
// once. The session is marked closed and its flow moved to the closed set before any socket is
// ended.
bool CTrafficProcessor::closeTcpSession(sessionInformationTcp* session, bool unknownReason, bool abortive) {
    assertWorker();
    if (session == nullptr || session->closedAt != 0) return false;
    markSessionClosed(*session, unknownReason);
    moveTcpFlow(*session, &OriginFlows::tcpClosed);
    // Missing sockets are skipped; abortive chooses Abort over Close for all three kinds of
    // socket.
    auto end = [abortive](const std::shared_ptr<TaskProcessor::CSocket>& socket) {
        if (!socket) return;
        if (abortive)
            socket->Abort();
        else
            socket->Close();
    };
    end(session->natSocket);
    end(session->remoteSocket);
    for (const auto& socket : session->sockets) end(socket);
    logSessionClosed(*session);
    return true;
}

// Returns false for null or for an already-closed session. After marking it closed, the flow is
// marked spent, queued datagrams are dropped and the pending receive is cancelled.
bool CTrafficProcessor::closeUdpSession(sessionInformationUdp* session) {
    assertWorker();
    if (session == nullptr || session->closedAt != 0) return false;
    markSessionClosed(*session, false);
    markUdpFlowSpent(*session, true);
    // Nothing it still holds will be sent.
    takePendingDatagrams(*session);
    // The fd stays open until the upkeep erases the session; the cancelled
    // receive completes with an error that the closed session ignores.
    if (session->connectedSocket) session->connectedSocket->Cancel();
    // lastActivity is stamped again at the close.
    session->lastActivity = monotonicNow();
    logSessionClosed(*session);
    return true;
}

void CTrafficProcessor::logSessionClosed(const dynamicSessionInformation& session) {
    CLogLine(log, session.logContextId)
        .Write(LogLevel::Debug, session.typeName())
        .Write(LogLevel::Debug, " closed (")
        .Write(LogLevel::Debug, session.description(wallNow()))
        .Write(LogLevel::Debug, ")");
}

// These overloads let the std::visit lambdas close either session type by one name. The TCP form
// passes unknownReason as false.
bool CTrafficProcessor::closeTrafficSession(sessionInformationUdp& session) { return closeUdpSession(&session); }

bool CTrafficProcessor::closeTrafficSession(sessionInformationTcp& session) {
    return closeTcpSession(&session, false);
}

// The lifetime is the given wall time minus the session's wall creation time.
void CTrafficProcessor::logSessionEnd(const dynamicSessionInformation& session, int64_t wall) {
    CLogLine(log, session.logContextId)
        .Write(LogLevel::Info, session.typeName())
        .Write(LogLevel::Info, " close, ")
        .Write(LogLevel::Info, std::to_string(session.bytesSent))
        .Write(LogLevel::Info, " sent, ")
        .Write(LogLevel::Info, std::to_string(session.bytesReceived))
        .Write(LogLevel::Info, " received, lifetime ")
        .Write(LogLevel::Info, formatDuration(wall - session.createdTime))
        .Write(LogLevel::Debug, sessionSuffix(session, wall));
}

// Returns true when the session is closed, whether before the call or by it, and false when it is
// kept. The idle limit is tested first, then the case with only a remote socket (60 s), then the
// case without a remote socket (300 s). For example, a session with a NAT socket but no remote
// socket, last active at 0, is closed at steady 301e9 with a "could not connect" log.
bool CTrafficProcessor::checkTcpSessionTimeout(sessionInformationTcp* session, int64_t steadyNow) {
    assertWorker();
    if (session->closedAt != 0) return true;
    // The comparison is strict, so a session exactly at its limit is kept for another tick.
    auto passed = [&](int64_t limit) { return session->lastActivity + limit < steadyNow; };
    if (passed(kTcpIdleLimitNs)) {
        closeTcpSession(session, true);
        return true;
    }
    if (!session->natSocket && session->remoteSocket) {
        if (!passed(kTcpNoHostSideLimitNs)) return false;
        CLogLine(log, session->logContextId)
            .Write(LogLevel::Info, session->typeName())
            .Write(LogLevel::Info, " timed out before the completion")
            .Write(LogLevel::Debug, sessionSuffix(*session, wallNow()));
        closeTcpSession(session, false);
        return true;
    }
    // With both sockets present, only the idle limit can close the session.
    if (session->natSocket && session->remoteSocket) return false;
    if (!passed(kTcpNoRemoteLimitNs)) return false;
    CLogLine(log, session->logContextId)
        .Write(LogLevel::Error, session->typeName())
        .Write(LogLevel::Error, " timed out: could not connect to ")
        .Write(LogLevel::Error, session->typeName())
        .Write(LogLevel::Debug, sessionSuffix(*session, wallNow()));
    closeTcpSession(session, false);
    return true;
}

// Ends the sockets without marking any session closed or touching the maps. Variant index 0 is a
// UDP session, whose socket is closed; index 1 is TCP, whose sockets are aborted.
void CTrafficProcessor::releaseSessionSockets() {
    if (addressWatchSocket) addressWatchSocket->Close();
    for (const auto& [id, ref] : sessionRegistry.sessions) {
        (void)id;
        if (ref.index() == 0) {
            if (auto& socket = std::get<0>(ref)->connectedSocket) socket->Close();
        } else {
            const auto& tcp = std::get<1>(ref);
            if (tcp->natSocket) tcp->natSocket->Abort();
            if (tcp->remoteSocket) tcp->remoteSocket->Abort();
            for (const auto& socket : tcp->sockets) socket->Abort();
        }
    }
}

// Sessions stay in the registry and the flow maps. The "stopped" line is logged only for sessions
// still open, and closing an already-closed session does nothing.
void CTrafficProcessor::closeAllSessions() {
    assertWorker();
    if (addressWatchSocket) {
        addressWatchSocket->Close();
        addressWatchSocket.reset();
    }
    for (const auto& [id, ref] : sessionRegistry.sessions) {
        (void)id;
        std::visit(
            [&](const auto& session) {
                constexpr bool udp = std::is_same_v<std::decay_t<decltype(*session)>, sessionInformationUdp>;
                if (session->closedAt == 0)
                    CLogLine(log, session->logContextId)
                        .Write(udp ? LogLevel::Info : LogLevel::Event,
                               (udp ? "UDP " : "TCP ") + session->name + " closed (Velmo stopped)");
                closeTrafficSession(*session);
                // No upkeep runs after a stop to close what a UDP close only
                // cancelled: its fd goes now.
                if constexpr (udp)
                    if (session->connectedSocket) session->connectedSocket->Close();
            },
            ref);
    }
}

// The registry is walked twice, first for variant kind 0 (UDP) and then for kind 1 (TCP). A
// session matches when alternative 1 of its origin holds the same peer pointer; sessions already
// closed are skipped.
void CTrafficProcessor::closeSessionsOfOrigin(const std::shared_ptr<peerSessionInformation>& origin) {
    assertWorker();
    const int64_t wall = wallNow();
    // The UDP flows first, then the TCP ones.
    for (size_t kind : {size_t(0), size_t(1)}) {
        for (const auto& [id, ref] : sessionRegistry.sessions) {
            (void)id;
            if (ref.index() != kind) continue;
            std::visit(
                [&](const auto& session) {
                    auto* peer = std::get_if<1>(&session->origin);
                    if (peer == nullptr || *peer != origin || session->closedAt != 0) return;
                    // The totals are logged before the close, using one wall time for every
                    // session in the walk.
                    logSessionEnd(*session, wall);
                    closeTrafficSession(*session);
                },
                ref);
        }
    }
}

// Null or still-open sessions are ignored. Otherwise the session's sockets, its flow-map entries
// and its registry entry go, and a UDP session's fd is closed.
void CTrafficProcessor::eraseClosedSession(const TrafficSessionRef& ref) {
    assertWorker();
    std::visit(
        [&](const auto& session) {
            if (!session || session->closedAt == 0) return;
            eraseSessionSockets(*session);
            using S = std::decay_t<decltype(*session)>;
            if constexpr (std::is_same_v<S, sessionInformationUdp>) {
                // A flow's one entry is keyed by its source and destination;
                // only a record entered otherwise takes the walk.
                auto entry = udpSessionsByFlow.find(FlowKey(session->sourceAddress, session->destination));
                // The entry is erased by key only when it points at this same session; another
                // session under that key is left alone.
                if (entry != udpSessionsByFlow.end() && entry->second == session)
                    udpSessionsByFlow.erase(entry);
                else
                    for (auto it = udpSessionsByFlow.begin(); it != udpSessionsByFlow.end();)
                        it = it->second == session ? udpSessionsByFlow.erase(it) : std::next(it);
                if (session->connectedSocket) session->connectedSocket->Close();
            } else {
                // Its two entries are keyed by the client side and by the host
                // side; only a record entered otherwise takes the walk.
                size_t erased = 0;
                for (const FlowKey& key : {FlowKey(session->clientSource, session->destination),
                                           FlowKey(session->listenerAddress, session->natSource)}) {
                    auto entry = tcpSessionsByFlow.find(key);
                    if (entry != tcpSessionsByFlow.end() && entry->second == session) {
                        tcpSessionsByFlow.erase(entry);
                        ++erased;
                    }
                }
                // When fewer than two entries matched by key, the whole map is walked so that no
                // entry referring to this session remains.
                if (erased != 2)
                    for (auto it = tcpSessionsByFlow.begin(); it != tcpSessionsByFlow.end();)
                        it = it->second == session ? tcpSessionsByFlow.erase(it) : std::next(it);
            }
            // forgetSession and the removal from closedIds run only when the session is still
            // registered.
            auto found = sessionRegistry.sessions.find(session->id);
            if (found != sessionRegistry.sessions.end()) {
                forgetSession(*session);
                sessionRegistry.sessions.erase(found);
                sessionRegistry.closedIds.erase(session->id);
            }
        },
        ref);
}

// ---- upkeep -----------------------------------------------------------------------------

// Only closed sessions can go, so only their ids are walked, in id order as
// the registry is.
void CTrafficProcessor::sweepSessionRegistry(int64_t steadyNow) {
    // An id whose session has already left the registry is dropped. A closed session is erased
    // once its close is more than 10 s old, and any other is kept for a later tick.
    auto& closedIds = sessionRegistry.closedIds;
    for (auto id = closedIds.begin(); id != closedIds.end();) {
        auto it = sessionRegistry.sessions.find(*id);
        if (it == sessionRegistry.sessions.end()) {
            id = closedIds.erase(id);
            continue;
        }
        dynamicSessionInformation* session =
            std::visit([](const auto& s) -> dynamicSessionInformation* { return s.get(); }, it->second);
        if (session->closedAt != 0 && session->closedAt + kErasureDelayNs < steadyNow) {
            forgetSession(*session);
            sessionRegistry.sessions.erase(it);
            id = closedIds.erase(id);
        } else {
            ++id;
        }
    }
}

// One walk of each flow map and of the closed ids; an entry's session is
// read through the map's own reference, which is moved out only where the
// entry goes.
void CTrafficProcessor::sweepSessions() {
    // A single wall time and a single steady time are used for the whole tick. An open UDP flow
    // that passes its idle limit is closed here but stays in the map until it expires. For
    // example, a session closed at steady 5e9 is erased at 15.1e9, because 5e9+10e9 < 15.1e9.
    assertWorker();
    const int64_t wall = wallNow();
    const int64_t steady = monotonicNow();
    auto expired = [&](const dynamicSessionInformation& s) {
        return s.closedAt != 0 && s.closedAt + kErasureDelayNs < steady;
    };

    for (auto it = udpSessionsByFlow.begin(); it != udpSessionsByFlow.end();) {
        sessionInformationUdp& session = *it->second;
        if (session.closedAt != 0) {
            if (expired(session)) {
                eraseSessionSockets(session);
                // Moving the reference out keeps the session alive through the erase, so its fd
                // can still be closed afterwards.
                const std::shared_ptr<sessionInformationUdp> held = std::move(it->second);
                it = udpSessionsByFlow.erase(it);
                if (held->connectedSocket) held->connectedSocket->Close();
                continue;
            }
        } else if (session.lastActivity + udpIdleLimitNs(session.destination) < steady) {
            logSessionEnd(session, wall);
            closeUdpSession(&session);
        }
        // Open sessions and closed but unexpired sessions keep their entries.
        ++it;
    }

    for (auto it = tcpSessionsByFlow.begin(); it != tcpSessionsByFlow.end();) {
        sessionInformationTcp& session = *it->second;
        // The sockets of an expired TCP session were already ended at its close, so only the
        // registry ids and the map entry go here.
        if (expired(session)) {
            eraseSessionSockets(session);
            it = tcpSessionsByFlow.erase(it);
            continue;
        }
        // The result is unused; a session closed here is erased from this map after the delay.
        checkTcpSessionTimeout(&session, steady);
        ++it;
    }

    // This runs with the same steady time and the same 10 s rule as the flow-map walks, so an
    // expired session leaves the maps and the registry in one tick.
    sweepSessionRegistry(steady);
    closeIdleHalfOpenFlows(steady);
}
