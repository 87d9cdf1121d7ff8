// UDP forwarding of server mode: every flow (source and destination socket
// addresses) gets a session with a connected UDP socket of its own; datagrams
// that come back are written to the flow's origin as replies from the
// destination. Also the destinations that server mode refuses. Worker state.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Log.h"
#include "NetPacket.h"
#include "OperationResult.h"
#include "TrafficProcessor.h"

namespace {

constexpr size_t kMaxPendingDatagrams = 10;
constexpr int64_t kRefusedLineIntervalNs = 60'000'000'000;
constexpr int64_t kSocketFailureLineIntervalNs = 60'000'000'000;
// Without address-change notifications the set is read again this often.
constexpr int64_t kOwnAddressesMaxAgeNs = 5'000'000'000;

using Endpoints::portOf;
using Endpoints::sameEndpoint;

// Only these families get a socket; the virtual DNS address's remote has none.
bool canOpenSocket(const TaskProcessor::sockaddr_union& remote) {
    return remote.sa.sa_family == AF_INET || remote.sa.sa_family == AF_INET6;
}

// A read of the address watch that failed because its socket is gone: asking
// again would fail at once, and inline on the worker.
bool watchSocketGone(int code) { return code == ECANCELED || code == ESHUTDOWN || code == EBADF; }

}  // namespace

// ---- refused destinations ----------------------------------------------------------

void CTrafficProcessor::refreshOwnAddresses() {
    ownAddressesRefreshed = monotonicNow();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return;
    std::set<uint32_t> found;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET)
            found.insert(ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr));
        if ((it->ifa_flags & IFF_BROADCAST) && it->ifa_broadaddr && it->ifa_broadaddr->sa_family == AF_INET)
            found.insert(ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_broadaddr)->sin_addr.s_addr));
    }
    ::freeifaddrs(list);
    ownAddresses4 = std::move(found);
}

void CTrafficProcessor::watchOwnAddresses() {
    ownAddressesWatched = true;
    auto tp = processor();
    if (!tp) return;
    auto socket = TaskProcessor::CSocket::Create(tp, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    if (!socket) return;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR;
    if (::bind(socket->NativeHandle(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        socket->Close();
        return;
    }
    socket->MarkBound();
    addressWatchSocket = socket;
    std::weak_ptr<CTrafficProcessor> weak = weak_from_this();
    // Any message of the group means the set may have changed: read it again.
    struct Reader {
        std::weak_ptr<CTrafficProcessor> engine;
        std::shared_ptr<TaskProcessor::CSocket> socket;
        void operator()(const TaskProcessor::CSocketEvent& event) const {
            auto self = engine.lock();
            if (!self || self->addressWatchSocket != socket) return;
            bool failed = event.isError;
            int code = event.errorCode;
            if (!failed && self->addressWatchReadFailures > 0) {
                --self->addressWatchReadFailures;
                failed = true;
                code = ENOBUFS;
            }
            if (failed && watchSocketGone(code)) {
                // Left to the periodic reads of the set.
                socket->Close();
                self->addressWatchSocket.reset();
                self->refreshOwnAddresses();
                return;
            }
            // After a failed read (ENOBUFS: the kernel dropped notifications)
            // the watch is armed again first, so that no later change is
            // missed, and the whole set is read again for what was lost.
            socket->RecvFrom(*this);
            self->refreshOwnAddresses();
        }
    };
    socket->RecvFrom(Reader{weak, socket});
}

bool CTrafficProcessor::refusedDestination(const TaskProcessor::sockaddr_union& destination) {
    if (destination.sa.sa_family != AF_INET) return false;
    const uint32_t address = ntohl(destination.sin.sin_addr.s_addr);
    const uint32_t first = address >> 24;
    bool refused = first == 0 || first == 127 || (address >> 16) == 0xA9FE;
    if (!refused) {
        if (!ownAddressesWatched) {
            watchOwnAddresses();
            refreshOwnAddresses();
        } else if (!addressWatchSocket && monotonicNow() - ownAddressesRefreshed > kOwnAddressesMaxAgeNs) {
            refreshOwnAddresses();
        }
        refused = ownAddresses4.count(address) != 0;
    }
    if (refused) {
        const int64_t now = monotonicNow();
        if (lastRefusedLineTime == 0 || now - lastRefusedLineTime >= kRefusedLineIntervalNs) {
            lastRefusedLineTime = now;
            CLogLine(log, kLogContextEngine)
                .Write(LogLevel::Info, "Traffic to a local address of the server refused: ")
                .Write(LogLevel::Info, NetPacket::AddressToText(destination));
        }
    }
    return refused;
}

// ---- forwarding --------------------------------------------------------------------------

bool CTrafficProcessor::processUdpPacket(const packetSession& sender, const char* name,
                                         const TaskProcessor::sockaddr_union& source,
                                         const TaskProcessor::sockaddr_union& destination, uint8_t* /*packet*/,
                                         size_t /*length*/, uint8_t* /*udpHeader*/, uint8_t* payload,
                                         size_t payloadLength) {
    assertWorker();
    const FlowKey key(source, destination);
    auto found = udpSessionsByFlow.find(key);
    if (found != udpSessionsByFlow.end()) {
        std::shared_ptr<sessionInformationUdp> session = found->second;
        // Only the flow's own origin may feed it: a spoofed source would
        // inject into another peer's flow.
        if (originKey(session->origin) != originKey(sender)) {
            logDroppedPacket(RateLimitedLine::OtherOrigin, "UDP datagram of another origin dropped: ", name);
            return true;
        }
        if (session->closedAt == 0) {
            session->lastActivity = activityNow();
            noteUdpFlowActivity(*session, true);
            return sendDataToUdpSessionSocket(session, payload, payloadLength);
        }
        // The flow comes back after its session closed: a new session at
        // once, instead of losing its datagrams until the upkeep erases it.
        eraseClosedSession(TrafficSessionRef(std::in_place_index<0>, session));
    }

    if (refusedDestination(destination)) return true;
    bool atCap = false;
    if (!admitNewSession(sender, sessionInformationUdp::kType, &atCap)) return true;

    DnsRecordPtr record = findDnsRecordByAddress(destination);
    TaskProcessor::sockaddr_union remote = destination;
    if (destination.sa.sa_family == AF_INET && destination.sin.sin_addr.s_addr == virtualNetwork.dnsAddress4.s_addr)
        remote = dnsServerAddress;
    processDnsRequest(source, remote, 0, payload, payloadLength, atCap);

    const std::string host = record ? record->name : NetPacket::AddressToText(remote);
    const std::string sessionName = host + ":" + std::to_string(portOf(remote));
    const uint64_t flowNumber = flowCounter++;
    // A flow that opens by taking another's place writes its opening lines
    // under the rate limit: such flows come as fast as datagrams do.
    uint64_t leftOut = 0;
    const bool openingLines = !atCap || admitDatagramLine(RateLimitedLine::UdpFlowAtCap, leftOut);
    if (openingLines && log->Admits(LogLevel::Debug)) {
        CLogLine line(log, 0, LogLevel::Debug);
        line << "UDP ";
        line.WriteAddress(remote);
        line << " (" << sessionName << ")";
    }

    auto session = createSession<sessionInformationUdp>(flowNumber, monotonicNow(), wallNow());
    session->sourceAddress = source;
    session->destination = destination;
    session->remoteAddress = remote;
    session->protocol = NetPacket::kProtocolUdp;
    session->logContextId = 0;
    session->name = sessionName;
    session->dnsFlow = portOf(remote) == 53;
    session->openedAtCap = atCap;
    adoptSessionOrigin(*session, sender);
    udpSessionsByFlow[key] = session;
    noteUdpFlowActivity(*session, true);

    if (portOf(destination) != 53 && openingLines) {
        CLogLine line(log, 0);
        line.Write(LogLevel::Info, session->typeName())
            .Write(LogLevel::Info, " UDP connection from ")
            .Write(LogLevel::Info, name ? name : "");
        writeLeftOut(line, leftOut);
        if (log->Admits(LogLevel::Debug)) line.Write(LogLevel::Debug, " (" + session->description(wallNow()) + ")");
    }
    processUdpSocketRemoteConnect(session, remote);
    return sendDataToUdpSessionSocket(session, payload, payloadLength);
}

bool CTrafficProcessor::processUdpSocketRemoteConnect(const std::shared_ptr<sessionInformationUdp>& session,
                                                      const TaskProcessor::sockaddr_union& remote) {
    assertWorker();
    session->remoteAddress = remote;
    // No socket for an address of no family: the flow stays open, carries
    // nothing and queues nothing.
    if (!canOpenSocket(remote)) return false;
    auto tp = processor();
    std::shared_ptr<TaskProcessor::CSocket> socket;
    if (tp) socket = TaskProcessor::CSocket::Create(tp, remote.sa.sa_family, SOCK_DGRAM, IPPROTO_UDP);
    if (!socket) {
        const int code = errno;
        // A flow without its socket would never idle out while its client
        // keeps sending: it closes, and a later datagram tries a new one.
        if (tp) logUdpSocketFailure(*session, code);
        closeUdpSession(session.get());
        return false;
    }
    session->socketIds.push_back(registerSocket(socket, session)->id);

    std::weak_ptr<CTrafficProcessor> weak = weak_from_this();
    const OperationResult connected = socket->Connect(
        remote, TaskProcessor::CSocket::AddressLength(remote),
        [weak, session, socket](const TaskProcessor::CSocketEvent&) {
            if (auto self = weak.lock()) self->onUdpRemoteConnected(session, socket);
        });
    if (!connected.ok()) {
        uint64_t leftOut = 0;
        if (!session->openedAtCap || admitDatagramLine(RateLimitedLine::UdpFlowErrorAtCap, leftOut)) {
            CLogLine line(log, session->logContextId);
            line.Write(LogLevel::Error, session->typeName()).Write(LogLevel::Error, " socket cannot be connected");
            writeLeftOut(line, leftOut);
            line.Write(LogLevel::Debug, " (" + session->description(wallNow()) + ")");
        }
        return false;
    }
    return true;
}

void CTrafficProcessor::logUdpSocketFailure(const sessionInformationUdp& session, int code) {
    assertWorker();
    const int64_t now = monotonicNow();
    if (lastSocketFailureLineTime != 0 && now - lastSocketFailureLineTime < kSocketFailureLineIntervalNs) return;
    lastSocketFailureLineTime = now;
    CLogLine(log, session.logContextId)
        .Write(LogLevel::Error, "Cannot create UDP socket for session: ")
        .Write(LogLevel::Error, systemErrorText(static_cast<uint32_t>(code)))
        .Write(LogLevel::Debug, sessionSuffix(session, wallNow()));
}

std::vector<std::vector<uint8_t>> CTrafficProcessor::takePendingDatagrams(sessionInformationUdp& session) {
    assertWorker();
    std::vector<std::vector<uint8_t>> pending = std::move(session.pendingDatagrams);
    session.pendingDatagrams.clear();
    size_t bytes = 0;
    for (const auto& datagram : pending) bytes += datagram.size();
    auto it = pendingBytesPerOrigin.find(originKey(session.origin));
    if (it != pendingBytesPerOrigin.end()) {
        it->second -= std::min(it->second, bytes);
        if (it->second == 0) pendingBytesPerOrigin.erase(it);
    }
    return pending;
}

void CTrafficProcessor::onUdpRemoteConnected(const std::shared_ptr<sessionInformationUdp>& session,
                                             const std::shared_ptr<TaskProcessor::CSocket>& socket) {
    assertWorker();
    // Closed while the connect was under way (made room for another flow):
    // nothing will close a socket it takes now.
    if (session->closedAt != 0) {
        socket->Close();
        return;
    }
    session->connectedSocket = socket;
    startUdpSessionReceive(session);
    session->state = connected;
    uint64_t leftOut = 0;
    if (log->Admits(LogLevel::Debug) &&
        (!session->openedAtCap || admitDatagramLine(RateLimitedLine::UdpFlowAtCap, leftOut)))
        CLogLine(log, session->logContextId)
            .Write(LogLevel::Debug, session->typeName())
            .Write(LogLevel::Debug, " open")
            .Write(LogLevel::Debug, " (" + session->description(wallNow()) + ")");
    const std::vector<std::vector<uint8_t>> pending = takePendingDatagrams(*session);
    for (const auto& datagram : pending) sendDataToUdpSessionSocket(session, datagram.data(), datagram.size());
}

bool CTrafficProcessor::sendDataToUdpSessionSocket(const std::shared_ptr<sessionInformationUdp>& session,
                                                   const uint8_t* data, size_t length) {
    if (session->connectedSocket) {
        // The handler keeps the session alive until the byte count is in.
        session->connectedSocket->SendTo(data, length, session->remoteAddress, 0,
                                         [session](const TaskProcessor::CSocketEvent& event) {
                                             if (!event.isError) session->bytesSent += event.bytes;
                                         });
        return true;
    }
    // Only a flow whose socket is still to come waits for it, and what all
    // flows of one origin hold is bounded.
    if (session->closedAt != 0 || !canOpenSocket(session->remoteAddress)) return true;
    if (session->pendingDatagrams.size() >= kMaxPendingDatagrams) return true;
    const void* origin = originKey(session->origin);
    auto it = pendingBytesPerOrigin.find(origin);
    const size_t queued = it == pendingBytesPerOrigin.end() ? 0 : it->second;
    if (length > TrafficRecords::kMaxPendingBytesPerOrigin - queued) return true;
    session->pendingDatagrams.emplace_back(data, data + length);
    pendingBytesPerOrigin[origin] = queued + length;
    return true;
}

void CTrafficProcessor::startUdpSessionReceive(const std::shared_ptr<sessionInformationUdp>& session) {
    if (!session->connectedSocket) return;
    std::weak_ptr<CTrafficProcessor> weak = weak_from_this();
    session->connectedSocket->RecvFrom([weak, session](const TaskProcessor::CSocketEvent& event) {
        if (auto self = weak.lock()) self->processUdpSessionSocketEvent(session, event);
    });
}

bool CTrafficProcessor::processUdpSessionSocketEvent(const std::shared_ptr<sessionInformationUdp>& session,
                                                     const TaskProcessor::CSocketEvent& event) {
    assertWorker();
    session->lastActivity = monotonicNow();
    if (event.isError) {
        if (session->closedAt == 0) {
            uint64_t leftOut = 0;
            if (!session->openedAtCap || admitDatagramLine(RateLimitedLine::UdpFlowErrorAtCap, leftOut)) {
                CLogLine line(log, session->logContextId);
                line.Write(LogLevel::Error, session->typeName())
                    .Write(LogLevel::Error, " cannot be processed because of error on socket: ")
                    .Write(LogLevel::Error, std::to_string(event.errorCode));
                writeLeftOut(line, leftOut);
                line.Write(LogLevel::Debug, " (" + session->description(wallNow()) + ")");
            }
            closeUdpSession(session.get());
        }
        return true;
    }
    if (event.op == TaskProcessor::SocketOp::Send) return true;
    if (session->closedAt != 0) return true;

    // After a failed connect the socket is unconnected and would take
    // datagrams from anyone.
    if (!sameEndpoint(event.address, session->remoteAddress)) {
        uint64_t leftOut = 0;
        if (log->Admits(LogLevel::Debug) && admitDatagramLine(RateLimitedLine::OtherUdpSender, leftOut)) {
            CLogLine line(log, session->logContextId);
            line.Write(LogLevel::Debug, session->typeName()).Write(LogLevel::Debug, " datagram from another sender dropped");
            writeLeftOut(line, leftOut);
        }
        startUdpSessionReceive(session);
        return true;
    }
    noteUdpFlowActivity(*session, false);
    if (portOf(session->remoteAddress) == 53) learnDnsAnswer(*session, event.data, event.bytes);
    session->bytesReceived += event.bytes;
    if (!writeReplyPacket(session->origin, session->sourceAddress, session->destination, session->protocol,
                          event.data, event.bytes)) {
        // Only this datagram is lost; the flow keeps listening.
        uint64_t leftOut = 0;
        if (log->Admits(LogLevel::Debug) && admitDatagramLine(RateLimitedLine::ReplyNotWritten, leftOut)) {
            CLogLine line(log, session->logContextId);
            line.Write(LogLevel::Debug, session->typeName()).Write(LogLevel::Debug, " reply cannot be written back");
            writeLeftOut(line, leftOut);
        }
    }
    if (!session->connectedSocket) return false;
    startUdpSessionReceive(session);
    return true;
}
