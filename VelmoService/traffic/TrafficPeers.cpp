// The peer set of the last backend result and the engine's peer sessions:
// which peers keep a session, their WireGuard tunnels and timers, the receive
// path of relay datagrams and the effect of every WireGuard result.

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <type_traits>

#include "Log.h"
#include "NetPacket.h"
#include "RelayWire.h"
#include "TrafficProcessor.h"

namespace {

constexpr uint16_t kPersistentKeepalive = 40;
constexpr int64_t kPeerTimerMs = 100;

// The session's name around a call into the WireGuard engine, for its lines.
struct PeerNameScope {
    explicit PeerNameScope(const std::string& name) { wireguardLogPeerName = name; }
    ~PeerNameScope() { wireguardLogPeerName.clear(); }
};

}  // namespace

bool CTrafficProcessor::setPeers(PeerMap peers) {
    auto tp = processor();
    if (!tp) return false;
    tp->PostAsync([weak = weak_from_this(), peers = std::move(peers)] {
        auto self = weak.lock();
        // A set that arrives after the stop would make timers nobody closes.
        if (!self || self->stopping.load()) return;
        self->replacePeerSessions(peers);
    });
    return true;
}

bool CTrafficProcessor::replacePeerSessions(PeerMap peers) {
    assertWorker();
    status.peers = peers;
    bool result = true;
    PeerSessionMap leftover = peerSessions;
    for (const auto& [id, peer] : peers) {
        if (!(peer.secured && peer.live)) continue;
        leftover.erase(id);
        auto it = peerSessions.find(id);
        if (it != peerSessions.end()) {
            if (!updatePeerSession(peer, it->second, false)) {
                // The old tunnel would keep the routing rights of a key the
                // backend replaced: the session goes, the next set tries again.
                closePeerSession(it->second);
                peerSessions.erase(it);
                result = false;
            }
            continue;
        }
        auto session = std::make_shared<peerSessionInformation>();
        session->tunnelId = id;
        session->connectTime = wallNow();
        if (updatePeerSession(peer, session, true)) {
            peerSessions.emplace(id, std::move(session));
        } else {
            result = false;
        }
    }
    for (const auto& [id, session] : leftover) {
        closePeerSession(session);
        peerSessions.erase(id);
    }
    return result;
}

bool CTrafficProcessor::updatePeerSession(const peerParameters& peer,
                                          const std::shared_ptr<peerSessionInformation>& session, bool isNew) {
    assertWorker();
    const peerParameters& held = session->peer;
    if (!isNew && held.tunnelId == peer.tunnelId && held.server == peer.server && held.name == peer.name &&
        held.publicKey == peer.publicKey)
        return true;
    if (!isNew) closePeerSession(session);
    session->peer = peer;
    WireGuardTunnelHandle handle = WireGuardEngine::createTunnel(status.privateKey.c_str(),
                                                                 peer.publicKey.c_str(), nullptr,
                                                                 kPersistentKeepalive, 0);
    if (handle == nullptr) return false;
    session->tunnel = std::shared_ptr<WireGuardTunnel>(handle, WireGuardEngine::freeTunnel);
    auto tp = processor();
    if (!session->tickTimer && tp) {
        // The session owns its timer: the timer holds it weakly, or the two
        // would keep each other (and the processor) alive.
        auto timer = std::make_shared<TaskProcessor::CTaskProcessor::CTimer>(
            kPeerTimerMs, kPeerTimerMs,
            [weakEngine = weak_from_this(), weakSession = std::weak_ptr<peerSessionInformation>(session)] {
                auto self = weakEngine.lock();
                auto s = weakSession.lock();
                if (self && s) self->peerTimerTick(s);
            },
            tp);
        if (timer->Start()) session->tickTimer = std::move(timer);
    }
    CLogLine(log, kLogContextEngine).Write(2, "Connection with ") << peer.name;
    return true;
}

void CTrafficProcessor::closePeerSession(const std::shared_ptr<peerSessionInformation>& session) {
    assertWorker();
    std::shared_ptr<TaskProcessor::CTaskProcessor::CTimer> timer = std::move(session->tickTimer);
    session->tickTimer.reset();
    if (timer) {
        CLogLine(log, kLogContextEngine).Write(2, "Connection closed with ") << session->peer.name;
        timer->CloseTimer();
    }
    closeSessionsOfOrigin(session);
}

void CTrafficProcessor::peerTimerTick(const std::shared_ptr<peerSessionInformation>& session) {
    assertWorker();
    if (!session->tunnel) return;
    uint8_t* buffer = encapsulateBuffer.get();
    WireGuardResult r;
    {
        PeerNameScope scope(session->peer.name);
        r = WireGuardEngine::tick(session->tunnel.get(), buffer, kWireguardBufferSize);
    }
    processWireguardResult(r.kind, session, buffer, static_cast<size_t>(r.size));
}

void CTrafficProcessor::periodicTick() {
    assertWorker();
    sweepSessions();
    uint8_t* buffer = encapsulateBuffer.get();
    PeerSessionMap sessions = peerSessions;  // a result may change the map
    for (const auto& [id, session] : sessions) {
        if (!session->tunnel) continue;
        WireGuardResult r;
        {
            PeerNameScope scope(session->peer.name);
            r = WireGuardEngine::tick(session->tunnel.get(), buffer, kWireguardBufferSize);
        }
        processWireguardResult(r.kind, session, buffer, static_cast<size_t>(r.size));
    }
}

bool CTrafficProcessor::processWireguardResult(WireGuardResultKind kind,
                                               const std::shared_ptr<peerSessionInformation>& session,
                                               uint8_t* data, size_t size, uint32_t flow) {
    assertWorker();
    if (stopping.load()) {
        // A batch delivered after the stop brings one per datagram.
        if (uint64_t leftOut = 0; admitDatagramLine(RateLimitedLine::AfterStop, leftOut)) {
            CLogLine line(log, kLogContextGeneral);
            line.Write(1, "WG timer appears after stop for ") << session->peer.name;
            writeLeftOut(line, leftOut);
        }
        return false;
    }
    switch (kind) {
        case WireGuardResultKind::WriteToNetwork: {
            if (size < RelayWire::WireguardLayout::tunnelId + 3) return true;
            // A reply past the engine's budget is dropped like one lost on
            // the way: the peer's initiation is tried again.
            if (data[RelayWire::WireguardLayout::messageType] == RelayWire::kCookieReplyMessage &&
                !cookieReplies.take(activityNow()))
                return true;
            RelayWire::setTunnelId(data, session->tunnelId);
            if (relaySocket) {
                // Sent per datagram: the completion stays in the function
                // object's inline storage (trivially copyable, 16 bytes), so
                // the send allocates nothing. The relay socket keeps the record
                // for as long as any of its completions exists; the session is
                // looked up again when it runs.
                auto sent = [link = relayLink, tunnelId = session->tunnelId,
                             length = static_cast<uint32_t>(size)](const TaskProcessor::CSocketEvent& e) {
                    if (auto self = link->engine.lock()) self->onTunnelDatagramSent(tunnelId, length, e);
                };
                static_assert(std::is_trivially_copyable_v<decltype(sent)> && sizeof(sent) <= 16);
                relaySocket->SendTo(data, size, relayAddress, 0, sent, flow);
            }
            return true;
        }
        case WireGuardResultKind::Error:
            // A forged or stale datagram gives one: its rate is the sender's.
            if (uint64_t leftOut = 0; admitDatagramLine(RateLimitedLine::WireguardError, leftOut)) {
                CLogLine line(log, kLogContextGeneral);
                line.Write(1, "WG error on ") << session->peer.name << ": " << static_cast<uint64_t>(size);
                writeLeftOut(line, leftOut);
            }
            return false;
        case WireGuardResultKind::WriteToTunnelIpv4:
        case WireGuardResultKind::WriteToTunnelIpv6: {
            if (!tunnelPacketAllowed(*session, data, size)) return true;
            capture->WritePacket(data, size);
            if (!writeToAdapter(data, size)) {
                logAdapterWriteFailed();
                return false;
            }
            session->downClean += size;
            session->packetsWithoutAck = 0;
            return true;
        }
        default:
            return true;
    }
}

void CTrafficProcessor::onTunnelDatagramSent(uint32_t tunnelId, size_t size, const TaskProcessor::CSocketEvent& event) {
    assertWorker();
    if (event.isError) {
        // A refused burst, a cancelled queue or a full one fails many sends at
        // once: one line a second. A datagram dropped at the socket's cap
        // (ENOBUFS) is congestion, the way TCP through us learns the link's
        // rate, not a fault: a debug line.
        const int32_t level = beatSendErrors != 0 || event.errorCode == ENOBUFS ? 4 : 1;
        uint64_t leftOut = 0;
        if (!log->Admits(level) || !admitDatagramLine(RateLimitedLine::TunnelSendFailed, leftOut)) return;
        CLogLine line(log, kLogContextGeneral);
        line.Write(level, "Cannot write data to VPN socket with error ")
            << event.errorCode << " len=" << static_cast<uint64_t>(size);
        writeLeftOut(line, leftOut);
        return;
    }
    // A session that is gone in the meantime counts nothing any more.
    auto it = peerSessions.find(tunnelId);
    if (it == peerSessions.end()) return;
    it->second->upRaw += size;
    it->second->lastUpActivityTime = wallNow();
}

bool CTrafficProcessor::receivePeerDatagram(const std::shared_ptr<peerSessionInformation>& session, uint8_t* data,
                                            size_t length) {
    assertWorker();
    session->downRaw += length;
    if (!session->tunnel || length == 0) return false;
    uint8_t* buffer = decapsulateBuffer.get();
    WireGuardResult r;
    {
        PeerNameScope scope(session->peer.name);
        if (cryptoBatch)
            r = WireGuardEngine::decapsulateBatched(cryptoBatch.get(), session->tunnel.get(), data,
                                                    static_cast<uint32_t>(length), buffer, kWireguardBufferSize);
        else
            r = WireGuardEngine::decapsulate(session->tunnel.get(), data, static_cast<uint32_t>(length), buffer,
                                             kWireguardBufferSize);
    }
    if (r.kind == WireGuardResultKind::Queued) {
        cryptoQueued(r, session, 0);
        return true;
    }
    return acceptedPeerDatagram(session, r, buffer);
}

bool CTrafficProcessor::acceptedPeerDatagram(const std::shared_ptr<peerSessionInformation>& session,
                                             WireGuardResult r, uint8_t* buffer) {
    assertWorker();
    if (r.kind == WireGuardResultKind::Error) return processWireguardResult(r.kind, session, buffer, r.size);
    session->lastDownActivityTime = wallNow();
    // Only a datagram the tunnel accepted proves that the server is there: a
    // forged one must not make the run ready or silence its watchdog.
    if (status.isClient && session->peer.server) {
        connectionReport();
        status.lastServerDataTime = monotonicNow();
    }
    if (r.kind == WireGuardResultKind::WriteToTunnelIpv4 || r.kind == WireGuardResultKind::WriteToTunnelIpv6) {
        packetSession sender = session;
        return processIpPacket(sender, session->peer.name.c_str(), buffer, static_cast<size_t>(r.size));
    }
    return processWireguardResult(r.kind, session, buffer, static_cast<size_t>(r.size));
}

// ---- cryptokey routing -------------------------------------------------------

bool CTrafficProcessor::sourceAllowed(const peerSessionInformation& session,
                                      const TaskProcessor::sockaddr_union& source) const {
    if (status.isClient && session.peer.server) {
        // The exit node speaks for the internet, the DNS address and relayed
        // peers; only our own address is never its to use.
        if (source.sa.sa_family == AF_INET) return source.sin.sin_addr.s_addr != virtualNetwork.localAddress4.s_addr;
        if (source.sa.sa_family == AF_INET6)
            return std::memcmp(&source.sin6.sin6_addr, &virtualNetwork.localAddress6, 16) != 0;
        return false;
    }
    if (source.sa.sa_family == AF_INET)
        return source.sin.sin_addr.s_addr == (virtualNetwork.network4.s_addr | htonl(session.tunnelId));
    if (source.sa.sa_family == AF_INET6) {
        in6_addr own = virtualNetwork.template6;
        uint32_t idBe = htonl(session.tunnelId);
        std::memcpy(own.s6_addr + 12, &idBe, 4);
        return std::memcmp(&source.sin6.sin6_addr, &own, 16) == 0;
    }
    return false;
}

bool CTrafficProcessor::tunnelPacketAllowed(const peerSessionInformation& session, const uint8_t* packet,
                                            size_t length) {
    TaskProcessor::sockaddr_union source{};
    if (length >= NetPacket::kIpv4HeaderLength && (packet[0] >> 4) == 4) {
        source.sin.sin_family = AF_INET;
        std::memcpy(&source.sin.sin_addr, packet + 12, 4);
    } else if (length >= NetPacket::kIpv6HeaderLength && (packet[0] >> 4) == 6) {
        source.sin6.sin6_family = AF_INET6;
        std::memcpy(&source.sin6.sin6_addr, packet + 8, 16);
    }
    if (sourceAllowed(session, source)) return true;
    logSourceNotAllowed(session.peer.name.c_str(), source);
    return false;
}
