// IP dispatch: every packet from the adapter or out of a peer's tunnel goes to
// the adapter, into the tunnel of the peer that owns its destination, to the
// local handling of server mode, or nowhere. Also the two ways the engine
// writes a packet to a session: unchanged, or as a reply it builds itself.

#include <arpa/inet.h>

#include <cstring>

#include "Log.h"
#include "NetPacket.h"
#include "RelayWire.h"
#include "TrafficProcessor.h"

namespace {

// IP protocol number that, with the text below as payload, marks a peer's stop packet.
constexpr uint8_t kStopProtocol = 255;
constexpr char kStopText[] = "velmo stop";  // ten characters and the zero byte
// sizeof counts the terminating zero, so the payload must hold 11 bytes, zero included.
constexpr size_t kStopPayload = sizeof kStopText;
// Offset of the protocol byte in an IPv4 header.
constexpr uint8_t kProtocolField = 9;  // IPv4 header byte

// True only when both hold alternative 1 with the same pointer. Adapter sessions and special
// values never compare equal.
bool sameSession(const CTrafficProcessor::packetSession& a, const CTrafficProcessor::packetSession& b) {
    using Peer = std::shared_ptr<CTrafficProcessor::peerSessionInformation>;
    const Peer* x = std::get_if<1>(&a);
    const Peer* y = std::get_if<1>(&b);
    return x && y && *x == *y;
}

}  // namespace

// Returns false for unparsable packets, NoSession, unsupported families and failed writes. Returns
// true for packets dropped on purpose. The peer's counters and the capture are updated before
// parsing, so they also count packets that fail to parse.
bool CTrafficProcessor::processIpPacket(packetSession& sender, const char* name, uint8_t* packet, size_t length) {
    assertWorker();
    // While stopping, every packet is swallowed and reported as handled.
    if (stopping.load()) return true;
    auto* peer = std::get_if<1>(&sender);
    if (peer) {
        (*peer)->downClean += length;
        (*peer)->packetsWithoutAck = 0;
    }
    capture->WritePacket(packet, length);
    auto logUnsupportedProtocol = [this] {
        if (uint64_t leftOut = 0; admitDatagramLine(RateLimitedLine::UnsupportedProtocol, leftOut)) {
            CLogLine line(log, kLogContextEngine);
            line.Write(1, "Unsupported network protocol");
            writeLeftOut(line, leftOut);
        }
    };

    TaskProcessor::sockaddr_union source{}, destination{};
    uint8_t protocol = 0;
    uint8_t* transport = nullptr;
    uint8_t* payload = nullptr;
    size_t payloadLength = 0;
    const char* errorText = nullptr;
    if (!NetPacket::ParseIpPacket(packet, length, source, destination, protocol, transport, payload, payloadLength,
                                  errorText)) {
        if (uint64_t leftOut = 0; admitDatagramLine(RateLimitedLine::IpPacketUnparsed, leftOut)) {
            CLogLine line(log, kLogContextEngine);
            line.Write(1, "IP packet cannot be parsed: ") << (errorText ? errorText : "");
            writeLeftOut(line, leftOut);
        }
        return false;
    }
    // A peer speaks only for its own address: a destination-only dispatch
    // would let one peer pose as another.
    if (peer && !sourceAllowed(**peer, source)) {
        logSourceNotAllowed(name, source);
        return true;
    }

    // Alternative 0 is the adapter session, 1 a peer session, 2 a packetSessionSpecial.
    packetSession receiver = findPacketSession(destination);
    switch (receiver.index()) {
        case 0:
            return writePacketToSession(receiver, packet, length);
        case 1:
            if (sameSession(sender, receiver)) {
                // Back into the tunnel it came from: nobody gains, a loop may.
                logSourceNotAllowed(name, source);
                return true;
            }
            return writePacketToSession(receiver, packet, length);
        default:
            break;
    }
    // Only alternative 2 reaches this point.
    switch (std::get<2>(receiver)) {
        case packetSessionSpecial::NoSession:
            // Admits(4) is tested first, so the rate limiter is not consulted when level 4 is off.
            if (uint64_t leftOut = 0; log->Admits(4) && admitDatagramLine(RateLimitedLine::NoVpnSession, leftOut)) {
                CLogLine line(log, kLogContextEngine);
                line.Write(4, "VPN session cannot be found for ") << NetPacket::AddressToText(destination);
                writeLeftOut(line, leftOut);
            }
            return false;
        case packetSessionSpecial::Drop:
            return true;
        case packetSessionSpecial::LocalHandling:
            break;
    }

    // Local handling covers IPv4 to IPv4 only.
    if (source.sa.sa_family == AF_INET) {
        if (destination.sa.sa_family != AF_INET) {
            logUnsupportedProtocol();
            return false;
        }
        uint8_t firstOctet = reinterpret_cast<const uint8_t*>(&destination.sin.sin_addr)[0];
        if (firstOctet >= 224) return true;
        LocalPacket local{&sender, name, source, destination, protocol, packet, length, transport, payload,
                          payloadLength};
        if (protocol == NetPacket::kProtocolTcp) return handleLocalPacket(local);
        if (protocol == NetPacket::kProtocolUdp) {
            // UDP addressed to the NAT address itself is dropped.
            if (destination.sin.sin_addr.s_addr == virtualNetwork.natAddress4.s_addr) return true;
            return handleLocalPacket(local);
        }
        // Nothing else is carried (ICMP included); a peer's stop packet is noted.
        if (peer && packet[kProtocolField] == kStopProtocol && payloadLength >= kStopPayload &&
            std::memcmp(payload, kStopText, kStopPayload) == 0) {
            if (uint64_t leftOut = 0; admitDatagramLine(RateLimitedLine::StopPacket, leftOut)) {
                CLogLine line(log, kLogContextGeneral);
                line.Write(1, "Stop packet processed");
                writeLeftOut(line, leftOut);
            }
        }
        return true;
    }
    if (source.sa.sa_family == AF_INET6) {
        // IPv6 to IPv6 is accepted and dropped. A mixed pair of families is unsupported.
        if (destination.sa.sa_family == AF_INET6) return true;
        logUnsupportedProtocol();
        return false;
    }
    logUnsupportedProtocol();
    return false;
}

// Returns the first server peer in peerSessions' iteration order.
std::shared_ptr<CTrafficProcessor::peerSessionInformation> CTrafficProcessor::firstServerPeer() const {
    for (const auto& [id, session] : peerSessions)
        if (session->peer.server) return session;
    return nullptr;
}

// In IPv4, the host part of the destination is the key into peerSessions, and the engine's own
// host part is status.ownTunnelId.
CTrafficProcessor::packetSession CTrafficProcessor::findPacketSession(const TaskProcessor::sockaddr_union& destination) {
    assertWorker();
    // Destinations outside the virtual network are handled locally in server mode, and otherwise
    // go to a server peer.
    auto outside = [this]() -> packetSession {
        if (status.isServer) return packetSessionSpecial::LocalHandling;
        if (auto server = firstServerPeer()) return server;
        return packetSessionSpecial::NoSession;
    };
    if (destination.sa.sa_family == AF_INET) {
        uint32_t address = destination.sin.sin_addr.s_addr;
        uint32_t hostOrder = ntohl(address);
        if (hostOrder == 0 || hostOrder == 0xFFFFFFFFu || (hostOrder >> 28) == 0xE) return packetSessionSpecial::Drop;
        uint32_t mask = virtualNetwork.netmask4.s_addr;
        // Both sides are masked in network order, so no conversion is needed for the test.
        if ((address & mask) != (virtualNetwork.routePrefix4.s_addr & mask)) return outside();
        uint32_t host = ntohl(address & ~mask);
        // All host bits set is the subnet broadcast. For a /24, ntohl(~mask) is 255.
        if (host == ntohl(~mask)) return packetSessionSpecial::Drop;
        if (host != 0 && host == status.ownTunnelId) {
            if (mainSession) return mainSession;
            // The adapter session is gone (stopped) or not made yet.
            return packetSessionSpecial::NoSession;
        }
        if (host != 0) {
            auto it = peerSessions.find(host);
            if (it != peerSessions.end()) return it->second;
        }
        // A client sends any unknown host inside the network to its server peer.
        if (status.isClient) {
            if (auto server = firstServerPeer()) return server;
            return packetSessionSpecial::NoSession;
        }
        // Otherwise only the NAT and DNS addresses are handled locally.
        if (address == virtualNetwork.natAddress4.s_addr || address == virtualNetwork.dnsAddress4.s_addr)
            return packetSessionSpecial::LocalHandling;
        return packetSessionSpecial::NoSession;
    }
    if (destination.sa.sa_family == AF_INET6) {
        const uint8_t* d = destination.sin6.sin6_addr.s6_addr;
        const uint8_t* p = virtualNetwork.routePrefix6.s6_addr;
        const uint8_t* m = virtualNetwork.netmask6.s6_addr;
        bool inside = true;
        for (int i = 0; i < 16 && inside; ++i) inside = (d[i] & m[i]) == (p[i] & m[i]);
        // Addresses inside the IPv6 prefix have no sessions. Only outside ones go on to outside().
        if (inside) return packetSessionSpecial::NoSession;
        return outside();
    }
    return packetSessionSpecial::NoSession;
}

bool CTrafficProcessor::writeToAdapter(const uint8_t* packet, size_t length) {
    return writeToAdapter(mainSession, packet, length);
}

bool CTrafficProcessor::writeToAdapter(const std::shared_ptr<vpnSessionInformation>& session, const uint8_t* packet,
                                       size_t length) {
    // No adapter session, or one the stop emptied, is a failed write.
    if (!session || !session->adapter) return false;
    // Only failed == 1 counts as a failed write.
    return session->adapter->WritePacket(packet, length).failed != 1;
}

bool CTrafficProcessor::encapsulateTo(const std::shared_ptr<peerSessionInformation>& session, const uint8_t* packet,
                                      size_t length) {
    // A peer whose tunnel is gone takes nothing, and the write fails.
    if (!session->tunnel) return false;
    uint8_t* buffer = encapsulateBuffer.get();
    // The relay socket's cap takes from the busiest flow, not from this one.
    const uint32_t flow = NetPacket::FlowNumber(packet, length);
    WireGuardResult r;
    // Holds the peer's name for the span of the engine call only, and is cleared right after.
    wireguardLogPeerName = session->peer.name;
    // With a batch, transport data can come back Queued and finish later in cryptoDelivered.
    // Without one, the result is final here.
    if (cryptoBatch)
        r = WireGuardEngine::encapsulateBatched(cryptoBatch.get(), session->tunnel.get(), packet,
                                                static_cast<uint32_t>(length), buffer, kWireguardBufferSize);
    else
        r = WireGuardEngine::encapsulate(session->tunnel.get(), packet, static_cast<uint32_t>(length), buffer,
                                         kWireguardBufferSize);
    wireguardLogPeerName.clear();
    if (r.kind == WireGuardResultKind::Queued) {
        cryptoQueued(r, session, flow);
        return true;
    }
    // Without a keypair the packet waits in the tunnel and what comes back
    // is a handshake initiation: the tunnel's own message, which must not be
    // the one dropped when this flow fills the relay socket's queue.
    const bool carriesPacket = r.kind == WireGuardResultKind::WriteToNetwork && r.size > 0 &&
                               buffer[RelayWire::WireguardLayout::messageType] == RelayWire::kTransportMessage;
    // Messages that carry no transport data get flow 0.
    return processWireguardResult(r.kind, session, buffer, static_cast<size_t>(r.size), carriesPacket ? flow : 0);
}

bool CTrafficProcessor::writePacketToSession(const packetSession& receiver, const uint8_t* packet, size_t length) {
    assertWorker();
    // The adapter overload writes the capture itself, so every packet is captured once on either
    // path.
    if (receiver.index() == 0) return writePacketToSession(std::get<0>(receiver), packet, length);
    capture->WritePacket(packet, length);
    if (auto* peer = std::get_if<1>(&receiver)) {
        if (!relaySocket) {
            // Every packet for a peer comes here while the link is down.
            if (uint64_t leftOut = 0; log->Admits(4) && admitDatagramLine(RateLimitedLine::NoRelaySocket, leftOut)) {
                CLogLine line(log, kLogContextGeneral);
                line.Write(4, "Ignore data to VPN before relay socket initialized");
                writeLeftOut(line, leftOut);
            }
            // Dropped, yet reported as handled.
            return true;
        }
        return encapsulateTo(*peer, packet, length);
    }
    // Special values are not written and count as failures.
    return false;
}

bool CTrafficProcessor::writePacketToSession(const std::shared_ptr<vpnSessionInformation>& receiver,
                                             const uint8_t* packet, size_t length) {
    assertWorker();
    capture->WritePacket(packet, length);
    if (!writeToAdapter(receiver, packet, length)) {
        logAdapterWriteFailed();
        return false;
    }
    return true;
}

bool CTrafficProcessor::writeReplyPacket(packetSession& receiver, const TaskProcessor::sockaddr_union& destination,
                                         const TaskProcessor::sockaddr_union& source, uint8_t protocol,
                                         const uint8_t* payload, size_t payloadLength) {
    assertWorker();
    // One IP header cannot hold addresses of two families.
    if (destination.sa.sa_family != source.sa.sa_family) return false;
    size_t headerLength = NetPacket::kInvalidHeaderLength;
    // The first call, with no buffer, only measures the header length.
    NetPacket::BuildIpPacket(source, destination, protocol, payload, payloadLength, false, nullptr, 0, headerLength);
    if (headerLength == NetPacket::kInvalidHeaderLength) return false;
    size_t total = headerLength + payloadLength;
    // Must fit replyBuffer. For example, a 20-byte IPv4 header plus a 40-byte payload makes 60.
    if (total > kWireguardBufferSize) return false;
    uint8_t* buffer = replyBuffer.get();
    if (!NetPacket::BuildIpPacket(source, destination, protocol, payload, payloadLength, true, buffer, total,
                                  headerLength))
        return false;
    capture->WritePacket(buffer, total);
    // Only peer replies update upClean and packetsWithoutAck. A special receiver gets nothing and
    // the call still returns true.
    if (receiver.index() == 0) return writeToAdapter(std::get<0>(receiver), buffer, total);
    if (auto* peer = std::get_if<1>(&receiver)) {
        (*peer)->upClean += total;
        (*peer)->packetsWithoutAck += 1;
        return encapsulateTo(*peer, buffer, total);
    }
    return true;
}
