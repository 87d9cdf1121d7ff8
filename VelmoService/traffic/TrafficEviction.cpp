// Caps and shares of the traffic sessions of server mode, and the flows that
// give way. Each origin (the adapter or a peer session) may hold at most half
// of all sessions, TCP and UDP together, within its budget of each kind. A new
// flow over its origin's budget takes the place of one of the origin's own
// flows that loses nothing (a closed one) or little (a UDP flow); when all
// sessions are taken, a flow of an origin below its share takes the place of
// one of the origin that holds the most: its closed flows first, then its
// half-open TCP flows, its UDP flows, and last its forwarding TCP flows, whose
// clients get a RST. All of it is worker state.

#include <sys/resource.h>

#include <algorithm>

#include "Log.h"
#include "NetPacket.h"
#include "TrafficProcessor.h"

namespace {

constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int64_t kCapLineIntervalNs = 60 * kSecondNs;
// While the total is over three quarters full, a half-open flow idle this long goes.
constexpr int64_t kHalfOpenIdleNs = 5 * kSecondNs;
// Each session may hold up to three fds (listener, accepted, remote); the
// relay, the adapter and the log need some of their own.
constexpr uint64_t kFdsPerSession = 3;
constexpr uint64_t kSpareFds = 256;

}  // namespace

// ---- caps ------------------------------------------------------------------------

const void* CTrafficProcessor::originKey(const packetSession& origin) {
    if (auto* adapter = std::get_if<0>(&origin)) return adapter->get();
    if (auto* peer = std::get_if<1>(&origin)) return peer->get();
    return nullptr;
}

void CTrafficProcessor::fitSessionCaps() {
    if (sessionCapsFitted) return;
    sessionCapsFitted = true;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY) return;
    const uint64_t usable = limit.rlim_cur > kSpareFds ? (limit.rlim_cur - kSpareFds) / kFdsPerSession : 0;
    sessionCap = std::min<uint64_t>(sessionCap, std::max<uint64_t>(usable, 1));
    udpSessionCap = std::min<size_t>(udpSessionCap, std::max<size_t>(sessionCap / 2, 1));
    tcpSessionCapPerOrigin = std::min(tcpSessionCapPerOrigin, sessionCap);
    udpSessionCapPerOrigin = std::min(udpSessionCapPerOrigin, udpSessionCap);
}

bool CTrafficProcessor::admitNewSession(const packetSession& origin, int32_t type, bool* madeRoom) {
    assertWorker();
    fitSessionCaps();
    if (madeRoom != nullptr) *madeRoom = false;
    const bool udp = type == sessionInformationUdp::kType;
    const void* key = originKey(origin);
    const size_t originCap = std::max<size_t>(sessionCap / 2, 1);
    auto flowsOf = [&]() -> OriginFlows* {
        auto it = sessionsPerOrigin.find(key);
        return it == sessionsPerOrigin.end() ? nullptr : &it->second;
    };
    // The origin with the most flows of the count other than this one, when
    // this one holds less than its share of `places` among the origins.
    auto largerOrigin = [&](size_t places, size_t (*count)(const OriginFlows&)) -> OriginFlows* {
        const OriginFlows* own = flowsOf();
        const size_t origins = sessionsPerOrigin.size() + (own == nullptr ? 1 : 0);
        const size_t share = std::min(originCap, places / std::max<size_t>(origins, 1));
        const size_t ownCount = own != nullptr ? count(*own) : 0;
        if (ownCount >= share) return nullptr;
        OriginFlows* most = nullptr;
        for (auto& [other, flows] : sessionsPerOrigin)
            if (other != key && (most == nullptr || count(flows) > count(*most))) most = &flows;
        return most != nullptr && count(*most) > ownCount ? most : nullptr;
    };
    auto total = [](const OriginFlows& f) { return f.total(); };
    auto udpCount = [](const OriginFlows& f) { return f.udp; };

    // Each turn erases one session or ends the walk, so the turns are bounded
    // by the sessions there are.
    bool admitted = false;
    for (size_t turn = 0, turns = sessionRegistry.sessions.size() + 1; turn < turns; ++turn) {
        OriginFlows* flows = flowsOf();  // gone with the origin's last session
        bool room = false;
        if (flows != nullptr && udp && flows->udp >= udpSessionCapPerOrigin) {
            room = makeRoomForUdpFlow(*flows);
        } else if (flows != nullptr && !udp && flows->tcp >= tcpSessionCapPerOrigin) {
            room = makeRoomInOrigin(*flows, RoomFrom::ClosedTcp);
        } else if (flows != nullptr && flows->total() >= originCap) {
            room = makeRoomInOrigin(*flows, RoomFrom::OwnFlows);
        } else if (sessionRegistry.sessions.size() >= sessionCap) {
            OriginFlows* most = largerOrigin(sessionCap, total);
            room = most != nullptr    ? makeRoomInOrigin(*most, RoomFrom::LargestOrigin)
                   : flows != nullptr ? makeRoomInOrigin(*flows, RoomFrom::OwnFlows)
                                      : false;
        } else if (udp && udpSessionCount >= udpSessionCap) {
            OriginFlows* most = largerOrigin(udpSessionCap, udpCount);
            room = most != nullptr ? makeRoomForUdpFlow(*most) : flows != nullptr && makeRoomForUdpFlow(*flows);
        } else {
            admitted = true;
            break;
        }
        if (!room) break;
        if (madeRoom != nullptr) *madeRoom = true;
    }
    if (!admitted) {
        const int64_t now = monotonicNow();
        if (lastCapLineTime == 0 || now - lastCapLineTime >= kCapLineIntervalNs) {
            lastCapLineTime = now;
            const size_t kindCap = udp ? udpSessionCapPerOrigin : tcpSessionCapPerOrigin;
            CLogLine(log, kLogContextEngine)
                .Write(LogLevel::Event, "Traffic session refused: limit of ")
                .Write(LogLevel::Event, std::to_string(sessionCap) + " sessions, " +
                                            std::to_string(std::min(kindCap, originCap)) + " per origin reached");
        }
    }
    return admitted;
}

// ---- the flows that give way -------------------------------------------------------

bool CTrafficProcessor::makeRoomForUdpFlow(OriginFlows& flows) {
    assertWorker();
    std::list<sessionInformationUdp*>& order = flows.spent.empty() ? flows.live : flows.spent;
    if (order.empty()) return false;
    sessionInformationUdp* first = order.front();
    auto found = sessionRegistry.sessions.find(first->id);
    if (found == sessionRegistry.sessions.end() || found->second.index() != 0 || std::get<0>(found->second).get() != first)
        return false;
    // Held for the steps below: the registry's reference goes with the erasure.
    const std::shared_ptr<sessionInformationUdp> session = std::get<0>(found->second);
    uint64_t leftOut = 0;
    if (log->Admits(LogLevel::Info) && admitDatagramLine(RateLimitedLine::UdpFlowMadeRoom, leftOut)) {
        CLogLine line(log, session->logContextId);
        line.Write(LogLevel::Info, session->typeName()).Write(LogLevel::Info, " closed to make room for a new flow");
        writeLeftOut(line, leftOut);
        if (log->Admits(LogLevel::Debug)) line.Write(LogLevel::Debug, sessionSuffix(*session, wallNow()));
    }
    if (session->closedAt == 0) {
        markSessionClosed(*session, false);
        takePendingDatagrams(*session);
    }
    // Erased at once, its socket closed: the idle limits would keep it 40 s
    // and more.
    eraseClosedSession(TrafficSessionRef(std::in_place_index<0>, session));
    return true;
}

bool CTrafficProcessor::makeRoomInOrigin(OriginFlows& flows, RoomFrom from) {
    assertWorker();
    auto registered = [&](sessionInformationTcp* s) -> std::shared_ptr<sessionInformationTcp> {
        auto found = sessionRegistry.sessions.find(s->id);
        if (found == sessionRegistry.sessions.end() || found->second.index() != 1 ||
            std::get<1>(found->second).get() != s)
            return nullptr;
        return std::get<1>(found->second);
    };
    auto evictFirst = [&](std::list<sessionInformationTcp*>& order) {
        if (order.empty()) return false;
        const std::shared_ptr<sessionInformationTcp> held = registered(order.front());
        if (!held) return false;
        evictTcpFlow(held);
        return true;
    };
    if (from == RoomFrom::ClosedTcp) return evictFirst(flows.tcpClosed);
    // Closed flows lose nothing.
    if (!flows.spent.empty() && flows.spent.front()->closedAt != 0) return makeRoomForUdpFlow(flows);
    if (evictFirst(flows.tcpClosed)) return true;
    // An origin's own handshakes never give way to its next one: a flood of
    // SYNs is refused at its budget instead of turning its sockets over.
    if (from == RoomFrom::LargestOrigin && evictFirst(flows.tcpOpening)) return true;
    if (makeRoomForUdpFlow(flows)) return true;
    if (from != RoomFrom::LargestOrigin || flows.tcpForwarding.empty()) return false;
    // Last a connection, the least recently active: a walk, at the total cap only.
    auto least = std::min_element(flows.tcpForwarding.begin(), flows.tcpForwarding.end(),
                                  [](const sessionInformationTcp* a, const sessionInformationTcp* b) {
                                      return a->lastActivity < b->lastActivity;
                                  });
    const std::shared_ptr<sessionInformationTcp> held = registered(*least);
    if (!held) return false;
    evictTcpFlow(held);
    return true;
}

void CTrafficProcessor::evictTcpFlow(const std::shared_ptr<sessionInformationTcp>& held) {
    assertWorker();
    sessionInformationTcp& session = *held;
    if (session.closedAt == 0) {
        uint64_t leftOut = 0;
        if (log->Admits(LogLevel::Info) && admitDatagramLine(RateLimitedLine::UdpFlowMadeRoom, leftOut)) {
            CLogLine line(log, session.logContextId);
            line.Write(LogLevel::Info, session.typeName()).Write(LogLevel::Info, " closed to make room for a new flow");
            writeLeftOut(line, leftOut);
            if (log->Admits(LogLevel::Debug)) line.Write(LogLevel::Debug, sessionSuffix(session, wallNow()));
        }
        // The host stack's own reset of the aborted socket would find no
        // entry once the records are gone: the client's reset is built here,
        // at the host stack's next sequence number.
        if (session.hostSequenceSeen) {
            uint8_t reset[NetPacket::kTcpResetLength];
            const size_t size = NetPacket::BuildTcpResetFrom(session.destination, session.clientSource,
                                                             session.hostNextSequence, reset, sizeof reset);
            if (size != 0) {
                const packetSession receiver = session.origin;
                writePacketToSession(receiver, reset, size);
            }
        }
        closeTcpSession(&session, false, true);
    }
    eraseClosedSession(TrafficSessionRef(std::in_place_index<1>, held));
}

void CTrafficProcessor::closeIdleHalfOpenFlows(int64_t steadyNow) {
    assertWorker();
    if (sessionRegistry.sessions.size() * 4 <= sessionCap * 3) return;
    for (auto& [key, flows] : sessionsPerOrigin) {
        (void)key;
        // A close moves the flow to tcpClosed: the next place is taken first.
        for (auto it = flows.tcpOpening.begin(); it != flows.tcpOpening.end();) {
            sessionInformationTcp* session = *it++;
            if (session->closedAt != 0 || session->lastActivity + kHalfOpenIdleNs >= steadyNow) continue;
            uint64_t leftOut = 0;
            if (log->Admits(LogLevel::Info) && admitDatagramLine(RateLimitedLine::HalfOpenClosed, leftOut)) {
                CLogLine line(log, session->logContextId);
                line.Write(LogLevel::Info, session->typeName())
                    .Write(LogLevel::Info, " closed half-open: the exit is nearly full");
                writeLeftOut(line, leftOut);
            }
            closeTcpSession(session, false, true);
        }
    }
}

// ---- the origins' orders -------------------------------------------------------------

void CTrafficProcessor::noteUdpFlowActivity(sessionInformationUdp& session, bool fromOrigin) {
    assertWorker();
    OriginFlows* flows = session.flows;
    if (flows == nullptr || session.closedAt != 0) return;
    if (session.dnsFlow) {
        if (fromOrigin)
            ++session.unansweredQueries;
        else if (session.unansweredQueries > 0)
            --session.unansweredQueries;
        if (session.unansweredQueries == 0) {
            markUdpFlowSpent(session, false);
            return;
        }
    }
    std::list<sessionInformationUdp*>& from = session.spent ? flows->spent : flows->live;
    flows->live.splice(flows->live.end(), from, session.place);
    session.spent = false;
}

void CTrafficProcessor::markUdpFlowSpent(sessionInformationUdp& session, bool closed) {
    assertWorker();
    OriginFlows* flows = session.flows;
    if (flows == nullptr) return;
    std::list<sessionInformationUdp*>& from = session.spent ? flows->spent : flows->live;
    flows->spent.splice(closed ? flows->spent.begin() : flows->spent.end(), from, session.place);
    session.spent = true;
}

void CTrafficProcessor::moveTcpFlow(sessionInformationTcp& session,
                                    std::list<sessionInformationTcp*> OriginFlows::*order) {
    assertWorker();
    if (session.flows == nullptr) return;
    std::list<sessionInformationTcp*>& to = session.flows->*order;
    if (&to == session.order) return;
    to.splice(to.end(), *session.order, session.place);
    session.order = &to;
}

void CTrafficProcessor::adoptSessionOrigin(dynamicSessionInformation& session, const packetSession& origin) {
    forgetSession(session);
    session.origin = origin;
    const void* key = originKey(origin);
    if (key == nullptr) return;
    OriginFlows& flows = sessionsPerOrigin[key];
    if (session.type != sessionInformationUdp::kType) {
        auto& tcp = static_cast<sessionInformationTcp&>(session);
        ++flows.tcp;
        tcp.flows = &flows;
        tcp.order = tcp.closedAt != 0 ? &flows.tcpClosed : tcp.forwarding ? &flows.tcpForwarding : &flows.tcpOpening;
        tcp.place = tcp.order->insert(tcp.order->end(), &tcp);
        return;
    }
    auto& udp = static_cast<sessionInformationUdp&>(session);
    ++flows.udp;
    ++udpSessionCount;
    udp.flows = &flows;
    udp.spent = udp.closedAt != 0;
    udp.place = udp.spent ? flows.spent.insert(flows.spent.begin(), &udp) : flows.live.insert(flows.live.end(), &udp);
}

void CTrafficProcessor::forgetSession(dynamicSessionInformation& session) {
    auto it = sessionsPerOrigin.find(originKey(session.origin));
    if (it == sessionsPerOrigin.end()) return;
    OriginFlows& flows = it->second;
    if (session.type == sessionInformationUdp::kType) {
        auto& udp = static_cast<sessionInformationUdp&>(session);
        if (udp.flows != &flows) return;  // never counted here
        (udp.spent ? flows.spent : flows.live).erase(udp.place);
        udp.flows = nullptr;
        --flows.udp;
        --udpSessionCount;
    } else {
        auto& tcp = static_cast<sessionInformationTcp&>(session);
        if (tcp.flows != &flows) return;
        tcp.order->erase(tcp.place);
        tcp.flows = nullptr;
        tcp.order = nullptr;
        --flows.tcp;
    }
    if (flows.tcp == 0 && flows.udp == 0) sessionsPerOrigin.erase(it);
}
