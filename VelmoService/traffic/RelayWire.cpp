/*
 * Reads and writes the relay link's datagrams: classify sorts a received datagram by its first
 * byte and tag, readControl takes the fields of a control datagram, buildBeat and buildStop fill a
 * fixed-size control datagram, and the tunnel-id helpers read and write a WireGuard datagram's
 * 24-bit tunnel id in big-endian order. parseRelayAddress turns the relay's configured text
 * address into a socket address, and isRelaySender compares a sender against it by family, port
 * and address.
 */
#include "RelayWire.h"

#include <arpa/inet.h>

#include <cstring>

#include "ByteOrder.h"

namespace RelayWire {

namespace {

bool hasKindTag(const uint8_t* p) {
    // Accepted in both byte orders: 41 15 69 9f and 9f 69 15 41.
    uint32_t v = ByteOrder::load32be(p + ControlLayout::tag);
    return v == 0x4115699fu || v == 0x9f691541u;
}

}  // namespace

DatagramKind classify(const uint8_t* data, size_t length) {
    // An empty datagram has its own kind; one shorter than the WireGuard minimum is Other,
    // whatever it holds.
    if (length == 0) return DatagramKind::Empty;
    if (length < WireguardLayout::minimumSize) return DatagramKind::Other;
    uint8_t first = data[WireguardLayout::messageType];
    // WireGuard message types 1 to 4; tunnel id 0 is kept apart so that it can be reported on its
    // own.
    if (first >= 1 && first <= 4) {
        return tunnelIdOf(data) != 0 ? DatagramKind::Wireguard : DatagramKind::ZeroTunnelId;
    }
    // Only a first byte of 0x41 or 0x9f leads to the full tag check.
    if ((first == 0x41 || first == 0x9f) && hasKindTag(data)) return DatagramKind::Control;
    return DatagramKind::Other;
}

ControlFields readControl(const uint8_t* data, size_t length) {
    ControlFields f;
    // Too short to hold even the type: every field keeps its default.
    if (length <= ControlLayout::type) return f;
    f.type = data[ControlLayout::type];
    if (f.type == static_cast<uint8_t>(RelayPacketType::BeatAnswer) ||
        f.type == static_cast<uint8_t>(RelayPacketType::Stop)) {
        // Beat answers and stops carry the acknowledgement fields; a shorter one keeps its type
        // but is marked tooShort, and its other fields stay at their defaults.
        if (length < ControlLayout::answerSize) {
            f.tooShort = true;
            return f;
        }
        f.hasAck = true;
        f.configId = ByteOrder::load64be(data + ControlLayout::configId);
        f.ackedBeat = ByteOrder::load64be(data + ControlLayout::ackedBeat);
        f.instanceId = ByteOrder::load64be(data + ControlLayout::instanceId);
    }
    return f;
}

void buildBeat(uint8_t (&out)[ControlLayout::size], uint64_t token, uint32_t ownId, uint64_t number) {
    // Zeroing first leaves every byte not written below at 0, and in a stop the beat number field
    // stays 0.
    std::memset(out, 0, sizeof out);
    std::memcpy(out + ControlLayout::tag, kKindTag, sizeof kKindTag);
    out[ControlLayout::type] = static_cast<uint8_t>(RelayPacketType::Beat);
    ByteOrder::store64be(out + ControlLayout::token, token);
    ByteOrder::store32be(out + ControlLayout::ownId, ownId);
    ByteOrder::store64be(out + ControlLayout::beatNumber, number);
}

void buildStop(uint8_t (&out)[ControlLayout::size], uint64_t token, uint32_t ownId) {
    std::memset(out, 0, sizeof out);
    std::memcpy(out + ControlLayout::tag, kKindTag, sizeof kKindTag);
    out[ControlLayout::type] = static_cast<uint8_t>(RelayPacketType::Stop);
    ByteOrder::store64be(out + ControlLayout::token, token);
    ByteOrder::store32be(out + ControlLayout::ownId, ownId);
}

uint32_t tunnelIdOf(const uint8_t* datagram) { return ByteOrder::load24be(datagram + WireguardLayout::tunnelId); }

void setTunnelId(uint8_t* datagram, uint32_t tunnelId) {
    // Only the low 24 bits fit: 0x1234567 is stored as 0x234567.
    ByteOrder::store24be(datagram + WireguardLayout::tunnelId, tunnelId & 0xFFFFFFu);
}

bool parseRelayAddress(const std::string& ip, uint16_t port, const TaskProcessor::sockaddr_union& base,
                       TaskProcessor::sockaddr_union& out) {
    if (port == 0) return false;
    std::string text = ip;
    static const char kMapped[] = "::ffff:";
    if (text.compare(0, sizeof kMapped - 1, kMapped) == 0) text.erase(0, sizeof kMapped - 1);
    // inet_pton reads c_str only up to the first NUL, so a text with an embedded NUL would
    // otherwise be judged by its prefix alone.
    if (text.find('\0') != std::string::npos) return false;
    // The fields neither branch sets keep base's values, and `out` is written only on success.
    TaskProcessor::sockaddr_union result = base;
    // A colon selects IPv6 parsing; any other text is tried as dotted IPv4.
    if (text.find(':') != std::string::npos) {
        in6_addr a{};
        if (inet_pton(AF_INET6, text.c_str(), &a) != 1) return false;
        result.sin6.sin6_family = AF_INET6;
        result.sin6.sin6_port = htons(port);
        result.sin6.sin6_addr = a;
    } else {
        in_addr a{};
        if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
        result.sin.sin_family = AF_INET;
        result.sin.sin_port = htons(port);
        result.sin.sin_addr = a;
    }
    out = result;
    return true;
}

bool isRelaySender(const TaskProcessor::sockaddr_union& sender, const TaskProcessor::sockaddr_union& relay) {
    // Flow info and scope id of IPv6 are not compared; a family other than IPv4 or IPv6 never
    // matches.
    if (sender.sa.sa_family != relay.sa.sa_family) return false;
    if (relay.sa.sa_family == AF_INET)
        return sender.sin.sin_port == relay.sin.sin_port &&
               std::memcmp(&sender.sin.sin_addr, &relay.sin.sin_addr, 4) == 0;
    if (relay.sa.sa_family == AF_INET6)
        return sender.sin6.sin6_port == relay.sin6.sin6_port &&
               std::memcmp(&sender.sin6.sin6_addr, &relay.sin6.sin6_addr, 16) == 0;
    return false;
}

}  // namespace RelayWire
