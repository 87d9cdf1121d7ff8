// TCP forwarding of server mode. The host stack terminates each client
// connection: the client's packets are rewritten to come from the NAT address
// and go to a listener of the session's own on the server's virtual address;
// the host stack's answers are rewritten back and go to the flow's origin. An
// outbound socket connects to the real destination, and the two byte streams
// are copied both ways. Everything here runs on the worker.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "Log.h"
#include "NetPacket.h"
#include "OperationResult.h"
#include "TrafficProcessor.h"

std::atomic<int64_t> CTrafficProcessor::tcpDnsDropLogTime{0};

namespace {

// A segment that may open a flow: SYN without ACK, and neither FIN nor RST,
// which no opening segment carries (the host's own stack drops such a SYN).
constexpr uint8_t kOpeningFlags = 0x17;  // FIN, SYN, RST, ACK
constexpr uint8_t kSynOnly = 0x02;

using Endpoints::portOf;
using Endpoints::sameEndpoint;

// Read errors of a connection that was reset, aborted, timed out or cut
// locally: routine, so they are logged at level 4.
bool routineReadError(int32_t code) {
    switch (code) {
        case ECONNRESET:
        case ECONNABORTED:
        case ETIMEDOUT:
        case EPIPE:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case ECANCELED:
        case ESHUTDOWN:
            return true;
        default:
            return false;
    }
}

int64_t wallSecondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// One copying direction; its handlers hold it, and through it the engine,
// both sockets and the session's token.
struct CTrafficProcessor::StreamDirection {
    std::shared_ptr<CTrafficProcessor> engine;
    std::shared_ptr<socketInformation> record;
    std::shared_ptr<sessionInformationTcp> session;
    std::shared_ptr<TaskProcessor::CSocket> from;
    std::shared_ptr<TaskProcessor::CSocket> to;
    std::shared_ptr<void> token;  // the session closes in order when both copies are gone
    bool natToRemote = false;
};

bool CTrafficProcessor::resetTcpClient(const packetSession& sender, const uint8_t* packet, size_t length) {
    assertWorker();
    uint8_t reset[NetPacket::kTcpResetLength];
    const size_t size = NetPacket::BuildTcpReset(packet, length, reset, sizeof reset);
    if (size == 0) return false;
    return writePacketToSession(sender, reset, size);
}

void CTrafficProcessor::answerStaleSegment(const packetSession& sender, const uint8_t* packet, size_t length,
                                           const uint8_t* tcpHeader) {
    assertWorker();
    if (NetPacket::TcpFlags(tcpHeader) & NetPacket::kTcpRst) return;
    // The limit is asked before the checksum is summed: a flood costs a test.
    const int64_t now = activityNow();
    if (!staleResets.available(now) || !NetPacket::IpHeaderChecksumValid(packet, length) ||
        !NetPacket::TcpChecksumValid(packet, length, tcpHeader))
        return;
    uint8_t reset[NetPacket::kTcpResetLength];
    const size_t size = NetPacket::BuildTcpReset(packet, length, reset, sizeof reset);
    if (size == 0 || !staleResets.take(now)) return;
    writePacketToSession(sender, reset, size);
}

bool CTrafficProcessor::processVpnXTcpData(const packetSession& sender, const char* originName,
                                           const TaskProcessor::sockaddr_union& source,
                                           const TaskProcessor::sockaddr_union& destination, uint8_t* packet,
                                           size_t length, const uint8_t* tcpHeader) {
    assertWorker();
    if (destination.sa.sa_family != AF_INET || source.sa.sa_family != AF_INET) return false;
    if (destination.sin.sin_addr.s_addr == virtualNetwork.dnsAddress4.s_addr) {
        const int64_t now = wallSecondsNow();
        int64_t last = tcpDnsDropLogTime.load(std::memory_order_relaxed);
        if (last + 60 < now && tcpDnsDropLogTime.compare_exchange_strong(last, now, std::memory_order_relaxed))
            CLogLine(log, 0).Write(LogLevel::Info, "Drop DNS connection over TCP");
        return false;
    }

    const uint8_t flags = NetPacket::TcpFlags(tcpHeader);
    const bool pureSyn = (flags & kOpeningFlags) == kSynOnly;
    // The established flow is the hot path: no reference counts are taken,
    // the packet is not parsed again and its payload is not read.
    const std::shared_ptr<vpnSessionInformation>& hostSide = mainSession;

    auto found = tcpSessionsByFlow.find(FlowKey(source, destination));
    if (found != tcpSessionsByFlow.end()) {
        sessionInformationTcp& session = *found->second;
        const bool clientSide = sameEndpoint(source, session.clientSource) &&
                                sameEndpoint(destination, session.destination);
        const bool hostStackSide = !clientSide && sameEndpoint(source, session.listenerAddress) &&
                                   sameEndpoint(destination, session.natSource);
        if (clientSide && pureSyn && session.closedAt != 0 && NetPacket::TcpChecksumValid(packet, length, tcpHeader)) {
            // The client reuses the port of a closed flow, also one of an
            // origin gone with a rebuild: a new session at once. The record
            // goes with the map entry; the reference is not used again.
            eraseClosedSession(TrafficSessionRef(std::in_place_index<1>, found->second));
        } else if (clientSide && originKey(sender) != originKey(session.origin)) {
            // A spoofed source would inject into another peer's flow: the
            // client key only from the flow's origin.
            logDroppedPacket(RateLimitedLine::OtherOrigin, "TCP packet of another origin dropped: ", originName);
            // For this sender there is no such flow (one from before a
            // rebuild): it learns so, as from a host with no such socket.
            answerStaleSegment(sender, packet, length, tcpHeader);
            return false;
        } else if (hostStackSide && (sender.index() != 0 || std::get<0>(sender) != hostSide)) {
            // The host key only from the adapter.
            logDroppedPacket(RateLimitedLine::NatAddressPacket, "TCP packet of the NAT address dropped: ", originName);
            return false;
        } else if (!clientSide && !hostStackSide) {
            return false;
        } else if (clientSide && (flags & NetPacket::kTcpRst) && !session.forwarding && session.closedAt == 0 &&
                   NetPacket::TcpChecksumValid(packet, length, tcpHeader)) {
            // The client refuses the handshake (its kernel knows no such
            // connection): the outbound connection goes now, not in 60 s.
            closeTcpSession(&session, false, true);
            return true;
        } else {
            session.lastActivity = activityNow();
            session.packetCount += 1;
            if (clientSide) {
                if (!NetPacket::RewriteParsedTcpEndpoints(session.natSource, session.listenerAddress, packet, length,
                                                          tcpHeader))
                    return false;
                return writePacketToSession(hostSide, packet, length);
            }
            // What a reset of the exit's own must carry to be taken.
            session.hostNextSequence =
                NetPacket::TcpSequence(tcpHeader) + NetPacket::TcpSegmentLength(packet, length, tcpHeader);
            session.hostSequenceSeen = true;
            if (!NetPacket::RewriteParsedTcpEndpoints(session.destination, session.clientSource, packet, length,
                                                      tcpHeader))
                return false;
            // A write into a tunnel may end the peer and with it this session,
            // so the receiver is held for the call; an adapter write cannot.
            if (session.origin.index() == 0) return writePacketToSession(std::get<0>(session.origin), packet, length);
            const packetSession receiver = session.origin;
            return writePacketToSession(receiver, packet, length);
        }
    }

    // A segment of no flow that opens none (of a flow closed, made room for,
    // or from before a rebuild) is answered as a host answers it.
    // A SYN without ACK that is no pure SYN is dropped, as a listener drops it.
    if (!pureSyn) {
        if ((flags & (NetPacket::kTcpSyn | NetPacket::kTcpAck)) != NetPacket::kTcpSyn)
            answerStaleSegment(sender, packet, length, tcpHeader);
        return false;
    }
    // A new flow. A SYN whose checksums are wrong or whose header runs past
    // its end was damaged or forged: it is dropped without an answer, as the
    // host's own stack drops it, and opens nothing towards a third party.
    if (!NetPacket::IpHeaderChecksumValid(packet, length) || !NetPacket::TcpDataOffsetInside(packet, length, tcpHeader) ||
        !NetPacket::TcpChecksumValid(packet, length, tcpHeader))
        return false;
    if (destination.sin.sin_addr.s_addr == virtualNetwork.natAddress4.s_addr) {
        if (uint64_t leftOut = 0; admitDatagramLine(RateLimitedLine::InternalAddressSyn, leftOut)) {
            CLogLine line(log, 0);
            line.Write(LogLevel::Error, "TCP packet with internal address dropped.");
            writeLeftOut(line, leftOut);
        }
        return false;
    }
    // From here on a SYN that is not passed on is answered with a RST, so the
    // client learns at once that nothing will take it.
    if (refusedDestination(destination) || !admitNewSession(sender, sessionInformationTcp::kType)) {
        resetTcpClient(sender, packet, length);
        return false;
    }
    auto tp = processor();
    if (!tp) return false;

    DnsRecordPtr record = findDnsRecordByAddress(destination);
    const uint64_t flowNumber = flowCounter++;
    const std::string name = (record ? record->name : NetPacket::AddressToText(destination)) + ":" +
                             std::to_string(portOf(destination));

    // Out of descriptors, every SYN comes here.
    auto socketError = [&](const char* what, int code, bool withCode) {
        if (uint64_t leftOut = 0; admitDatagramLine(RateLimitedLine::TcpSocketFailed, leftOut)) {
            CLogLine line(log, 0);
            line.Write(LogLevel::Error, "TCP " + name + " - socket cannot be created: " + what);
            if (withCode)
                line.Write(LogLevel::Error,
                           "(" + std::to_string(code) + ") " + systemErrorText(static_cast<uint32_t>(code)));
            writeLeftOut(line, leftOut);
        }
        resetTcpClient(sender, packet, length);
        return false;
    };
    auto listener = TaskProcessor::CSocket::Create(tp, AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (!listener) return socketError("", errno, true);
    listener->MarkBound();
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = virtualNetwork.localAddress4;
    local.sin_port = 0;
    if (::bind(listener->NativeHandle(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        const int code = errno;
        listener->Close();
        return socketError("could not bind socket ", code, true);
    }
    if (::listen(listener->NativeHandle(), SOMAXCONN) != 0) {
        listener->Close();
        return socketError("could not listen socket", 0, false);
    }
    TaskProcessor::sockaddr_union listenerAddress{};
    socklen_t addressLength = sizeof listenerAddress;
    if (::getsockname(listener->NativeHandle(), &listenerAddress.sa, &addressLength) != 0) {
        listener->Close();
        return socketError("could not get name", 0, false);
    }
    TaskProcessor::sockaddr_union natSource = destination;
    natSource.sin.sin_addr = virtualNetwork.natAddress4;
    natSource.sin.sin_port = listenerAddress.sin.sin_port;

    auto session = createSession<sessionInformationTcp>(flowNumber, monotonicNow(), wallNow());
    session->listenerAddress = listenerAddress;
    session->natSource = natSource;
    session->destination = destination;
    session->name = name;
    session->originName = originName ? originName : "";
    session->target = destination;
    session->clientSource = source;
    session->logContextId = 0;
    adoptSessionOrigin(*session, sender);
    auto listenerRecord = registerSocket(listener, session);
    session->socketIds.push_back(listenerRecord->id);
    session->sockets.push_back(listener);
    tcpSessionsByFlow[FlowKey(source, destination)] = session;
    tcpSessionsByFlow[FlowKey(listenerAddress, natSource)] = session;
    CLogLine(log, session->logContextId)
        .Write(LogLevel::Info, session->typeName())
        .Write(LogLevel::Info, " connection from ")
        .Write(LogLevel::Info, session->originName);

    if (!processStreamSocketRemoteConnection(session, session->target)) {
        closeTcpSession(session.get(), false);
        resetTcpClient(sender, packet, length);
        return false;
    }
    std::weak_ptr<CTrafficProcessor> weak = weak_from_this();
    listener->Accept([weak, listenerRecord, listener](const TaskProcessor::CSocketEvent& event) {
        if (auto self = weak.lock()) self->onTcpSessionSocketEvent(listenerRecord, listener, event);
    });

    if (!NetPacket::RewriteParsedTcpEndpoints(natSource, listenerAddress, packet, length, tcpHeader)) return false;
    return writePacketToSession(hostSide, packet, length);
}

bool CTrafficProcessor::processStreamSocketRemoteConnection(const std::shared_ptr<sessionInformationTcp>& session,
                                                            const TaskProcessor::sockaddr_union& target) {
    assertWorker();
    auto tp = processor();
    auto socket = tp ? TaskProcessor::CSocket::Create(tp, target.sa.sa_family, SOCK_STREAM, IPPROTO_TCP) : nullptr;
    if (!socket) {
        const int code = errno;
        if (uint64_t leftOut = 0; admitDatagramLine(RateLimitedLine::TcpRemoteSocketFailed, leftOut)) {
            CLogLine line(log, session->logContextId);
            line.Write(LogLevel::Error, session->typeName())
                .Write(LogLevel::Error, " cannot initialize connection - remote socket could not be created - ")
                .Write(LogLevel::Error,
                       "socket creation failed with error: " + systemErrorText(static_cast<uint32_t>(code)));
            writeLeftOut(line, leftOut);
            line.Write(LogLevel::Debug, sessionSuffix(*session, wallNow()));
        }
        return false;
    }
    session->state = connecting;
    auto record = registerSocket(socket, session);
    session->socketIds.push_back(record->id);
    session->sockets.push_back(socket);
    CLogLine(log, session->logContextId)
        .Write(LogLevel::Info, session->typeName())
        .Write(LogLevel::Info, " open ")
        .Write(LogLevel::Debug, sessionSuffix(*session, wallNow()));
    auto self = shared_from_this();
    const OperationResult result =
        socket->Connect(target, TaskProcessor::CSocket::AddressLength(target),
                        [self, record, session, socket, target](const TaskProcessor::CSocketEvent& event) {
                            self->onStreamRemoteConnected(record, session, socket, target, event);
                        });
    if (!result.ok()) {
        CLogLine(log, session->logContextId)
            .Write(LogLevel::Error, session->typeName())
            .Write(LogLevel::Error, ": " + result.message)
            .Write(LogLevel::Debug, sessionSuffix(*session, wallNow()));
        return false;
    }
    return true;
}

void CTrafficProcessor::onStreamRemoteConnected(const std::shared_ptr<socketInformation>& record,
                                                const std::shared_ptr<sessionInformationTcp>& session,
                                                const std::shared_ptr<TaskProcessor::CSocket>& socket,
                                                const TaskProcessor::sockaddr_union& target,
                                                const TaskProcessor::CSocketEvent& event) {
    assertWorker();
    if (event.isError) {
        if (session->closedAt != 0) return;
        CLogLine(log, session->logContextId)
            .Write(LogLevel::Error, session->typeName())
            .Write(LogLevel::Error, " connot connect to ")
            .Write(LogLevel::Error, NetPacket::AddressToText(target))
            .Write(LogLevel::Debug, sessionSuffix(*session, wallNow()));
        // The host stack has completed the client's handshake: the aborts of
        // the close reset the client instead of leaving it connected to nothing.
        closeTcpSession(session.get(), false);
        return;
    }
    CLogLine(log, session->logContextId)
        .Write(LogLevel::Info, session->typeName())
        .Write(LogLevel::Info, " connection established to ")
        .Write(LogLevel::Info, NetPacket::AddressToText(target))
        .Write(LogLevel::Debug, sessionSuffix(*session, wallNow()));
    session->remoteSocket = socket;
    session->lastActivity = monotonicNow();
    processStreamSocketEvent(record, event);
}

void CTrafficProcessor::onTcpSessionSocketEvent(const std::shared_ptr<socketInformation>& record,
                                                const std::shared_ptr<TaskProcessor::CSocket>& listener,
                                                const TaskProcessor::CSocketEvent& event) {
    assertWorker();
    auto* session = std::get_if<1>(&record->session);
    if (!event.isError && session && *session && (*session)->closedAt == 0) {
        // Only the host stack's side of this flow may take it: a local process
        // or another peer must not.
        auto accepted = event.AcceptedSocket();
        if (!sameEndpoint(event.address, (*session)->natSource)) {
            if (accepted) accepted->Abort();
            uint64_t leftOut = 0;
            if (log->Admits(LogLevel::Debug) && admitDatagramLine(RateLimitedLine::ForeignListenerPeer, leftOut)) {
                CLogLine line(log, (*session)->logContextId);
                line.Write(LogLevel::Debug, (*session)->typeName())
                    .Write(LogLevel::Debug, " foreign connection to the listener reset: ")
                    .Write(LogLevel::Debug, NetPacket::AddressToText(event.address));
                writeLeftOut(line, leftOut);
            }
            std::weak_ptr<CTrafficProcessor> weak = weak_from_this();
            listener->Accept([weak, record, listener](const TaskProcessor::CSocketEvent& next) {
                if (auto self = weak.lock()) self->onTcpSessionSocketEvent(record, listener, next);
            });
            return;
        }
    }
    processStreamSocketEvent(record, event);
    // A listener serves exactly one connection.
    listener->Close();
}

bool CTrafficProcessor::processStreamSocketEvent(const std::shared_ptr<socketInformation>& record,
                                                 const TaskProcessor::CSocketEvent& event) {
    assertWorker();
    if (record->session.index() == 0) return processUdpSessionSocketEvent(std::get<0>(record->session), event);
    std::shared_ptr<sessionInformationTcp> session = std::get<1>(record->session);
    session->lastActivity = monotonicNow();
    if (event.isError) {
        if (session->closedAt != 0) return true;
        const char* what = event.op == TaskProcessor::SocketOp::Accept
                               ? " cannot be processed - socket cannot be accepted: ("
                           : event.op == TaskProcessor::SocketOp::Connect
                               ? " cannot be processed - socket cannot be connected: ("
                               : " failed with error: (";
        CLogLine(log, session->logContextId)
            .Write(LogLevel::Error, session->typeName())
            .Write(LogLevel::Error, what)
            .Write(LogLevel::Error, std::to_string(event.errorCode) + ") " +
                                        systemErrorText(static_cast<uint32_t>(event.errorCode)))
            .Write(LogLevel::Debug, sessionSuffix(*session, wallNow()));
        closeTcpSession(session.get(), false);
        return false;
    }
    if (session->closedAt != 0) {
        if (event.op == TaskProcessor::SocketOp::Accept)
            if (auto accepted = event.AcceptedSocket()) accepted->Abort();
        return true;
    }
    if (event.op == TaskProcessor::SocketOp::Connect) session->state = connected;
    if (event.op == TaskProcessor::SocketOp::Accept) {
        session->natSocket = event.AcceptedSocket();
        if (session->natSocket) session->socketIds.push_back(registerSocket(session->natSocket, session)->id);
        session->state = accepted;
    }
    if (session->natSocket && session->remoteSocket && !session->forwarding) {
        session->forwarding = 1;
        moveTcpFlow(*session, &OriginFlows::tcpForwarding);
        auto self = shared_from_this();
        // Both directions hold the token; when the last one ends, both ended
        // in order and the session closes without a reset.
        std::shared_ptr<void> token(nullptr, [self, session](void*) {
            if (self->onWorker()) self->closeTcpSession(session.get(), false, false);
        });
        auto toRemote = std::make_shared<StreamDirection>(
            StreamDirection{self, record, session, session->natSocket, session->remoteSocket, token, true});
        auto toNat = std::make_shared<StreamDirection>(
            StreamDirection{self, record, session, session->remoteSocket, session->natSocket, token, false});
        token.reset();
        processStreamSocketForwarding(toRemote);
        processStreamSocketForwarding(toNat);
    }
    return true;
}

void CTrafficProcessor::processStreamSocketForwarding(const std::shared_ptr<StreamDirection>& direction) {
    direction->from->Recv(kTcpForwardChunk, [direction](const TaskProcessor::CSocketEvent& event) {
        onForwardRead(direction, event);
    });
}

void CTrafficProcessor::onForwardRead(const std::shared_ptr<StreamDirection>& direction,
                                      const TaskProcessor::CSocketEvent& event) {
    direction->engine->assertWorker();
    if (event.isError) {
        failForwarding(*direction, event, true);
        return;
    }
    sessionInformationTcp& session = *direction->session;
    if (event.bytes > 0) {
        if (direction->natToRemote)
            session.bytesSent += event.bytes;
        else
            session.bytesReceived += event.bytes;
        direction->to->Send(event.data, event.bytes, [direction](const TaskProcessor::CSocketEvent& sent) {
            onForwardWrite(direction, sent);
        });
        return;
    }
    // End of stream: the half-close goes on to the other side; this
    // direction ends and its token copy goes.
    if (session.closedAt == 0) ::shutdown(direction->to->NativeHandle(), SHUT_WR);
}

void CTrafficProcessor::onForwardWrite(const std::shared_ptr<StreamDirection>& direction,
                                       const TaskProcessor::CSocketEvent& event) {
    direction->engine->assertWorker();
    if (event.isError) {
        failForwarding(*direction, event, false);
        return;
    }
    processStreamSocketForwarding(direction);
}

void CTrafficProcessor::failForwarding(const StreamDirection& direction, const TaskProcessor::CSocketEvent& event,
                                       bool reading) {
    CTrafficProcessor& engine = *direction.engine;
    sessionInformationTcp& session = *direction.session;
    session.lastActivity = engine.monotonicNow();
    // Expected read failures (resets and the like, or any after the close)
    // are debug lines; a write that fails after the close writes none.
    const bool routine = reading && (routineReadError(event.errorCode) || session.closedAt != 0);
    const LogLevel level = routine ? LogLevel::Debug : LogLevel::Error;
    // A read names the socket it reads, a write the one it writes.
    const char* socketName = direction.natToRemote == reading ? " NAT" : " remote";
    if (reading || session.closedAt == 0)
        CLogLine(engine.log, session.logContextId)
            .Write(level, session.typeName())
            .Write(level, socketName)
            .Write(level, std::string(" socket ") + (reading ? "read" : "write") + " failed with error: (" +
                              std::to_string(event.errorCode) + ") " +
                              systemErrorText(static_cast<uint32_t>(event.errorCode)))
            .Write(LogLevel::Debug, engine.sessionSuffix(session, engine.wallNow()));
    engine.closeTcpSession(&session, false);
}
