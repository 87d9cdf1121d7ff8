// TCP segments of IPv4 as the exit's forwarding reads and writes them outside
// the NAT rewrite: the checks a segment passes before it may open a flow, the
// few fields the flow table looks at, and the resets that answer a segment no
// flow takes or end a flow the exit gives up. Nothing is allocated: a reset is
// written field by field into the caller's buffer.

#include <cstring>

#include "ByteOrder.h"
#include "NetPacket.h"

namespace NetPacket {

namespace {

// RFC 791 3.1, without options.
struct Ipv4Header {
    static constexpr size_t versionAndLength = 0;  // version 4 in the high nibble, 32-bit words in the low
    static constexpr size_t serviceType = 1;
    static constexpr size_t totalLength = 2;
    static constexpr size_t identification = 4;
    static constexpr size_t fragment = 6;  // flags and offset
    static constexpr size_t timeToLive = 8;
    static constexpr size_t protocol = 9;
    static constexpr size_t checksum = 10;
    static constexpr size_t source = 12;
    static constexpr size_t destination = 16;
    static constexpr size_t addressLength = 4;
    static constexpr uint8_t plainVersionAndLength = 0x45;
    static constexpr uint16_t dontFragment = 0x4000;
    static constexpr uint8_t resetTimeToLive = 64;
};

// RFC 9293 3.1, without options: NetPacket::TcpHeaderFields and the data
// offset of a header without options.
using TcpHeader = TcpHeaderFields;
constexpr uint8_t kPlainDataOffset = (kTcpHeaderLength / 4) << 4;

// The TCP pseudo-header's fields beside the addresses (RFC 9293 3.1).
constexpr size_t kPseudoZeroAndProtocol = kProtocolTcp;

size_t ipv4HeaderLength(const uint8_t* packet) {
    return static_cast<size_t>(packet[Ipv4Header::versionAndLength] & 0x0f) * 4;
}

// One reset: addresses and ports in network byte order as they lie in a
// header, numbers in host order.
struct ResetFields {
    const uint8_t* sourceAddress;
    const uint8_t* destinationAddress;
    const uint8_t* sourcePort;
    const uint8_t* destinationPort;
    uint32_t sequence;
    uint32_t acknowledgment;
    uint8_t flags;
};

size_t writeReset(const ResetFields& f, uint8_t* out) {
    uint8_t* ip = out;
    ip[Ipv4Header::versionAndLength] = Ipv4Header::plainVersionAndLength;
    ip[Ipv4Header::serviceType] = 0;
    ByteOrder::store16be(ip + Ipv4Header::totalLength, static_cast<uint16_t>(kTcpResetLength));
    ByteOrder::store16be(ip + Ipv4Header::identification, 0);
    ByteOrder::store16be(ip + Ipv4Header::fragment, Ipv4Header::dontFragment);
    ip[Ipv4Header::timeToLive] = Ipv4Header::resetTimeToLive;
    ip[Ipv4Header::protocol] = kProtocolTcp;
    ByteOrder::store16be(ip + Ipv4Header::checksum, 0);
    std::memcpy(ip + Ipv4Header::source, f.sourceAddress, Ipv4Header::addressLength);
    std::memcpy(ip + Ipv4Header::destination, f.destinationAddress, Ipv4Header::addressLength);
    ByteOrder::store16be(ip + Ipv4Header::checksum,
                         static_cast<uint16_t>(~ChecksumAdd(ip, kIpv4HeaderLength, 0)));

    uint8_t* tcp = out + kIpv4HeaderLength;
    std::memcpy(tcp + TcpHeader::sourcePort, f.sourcePort, TcpHeader::portLength);
    std::memcpy(tcp + TcpHeader::destinationPort, f.destinationPort, TcpHeader::portLength);
    ByteOrder::store32be(tcp + TcpHeader::sequence, f.sequence);
    ByteOrder::store32be(tcp + TcpHeader::acknowledgment, f.acknowledgment);
    tcp[TcpHeader::dataOffset] = kPlainDataOffset;
    tcp[TcpHeader::flags] = f.flags;
    ByteOrder::store16be(tcp + TcpHeader::window, 0);
    ByteOrder::store16be(tcp + TcpHeader::checksum, 0);
    ByteOrder::store16be(tcp + TcpHeader::urgent, 0);
    // The pseudo-header: both addresses, zero and the protocol, the TCP length.
    uint32_t sum = ChecksumAdd(ip + Ipv4Header::source, 2 * Ipv4Header::addressLength, 0);
    sum = ChecksumFold(sum + kPseudoZeroAndProtocol + kTcpHeaderLength);
    ByteOrder::store16be(tcp + TcpHeader::checksum, static_cast<uint16_t>(~ChecksumAdd(tcp, kTcpHeaderLength, sum)));
    return kTcpResetLength;
}

}  // namespace

bool IpHeaderChecksumValid(const uint8_t* packet, size_t length) {
    if (packet == nullptr || length == 0) return false;
    const int version = packet[Ipv4Header::versionAndLength] >> 4;
    if (version == 6) return true;
    if (version != 4 || length < kIpv4HeaderLength) return false;
    const size_t header = ipv4HeaderLength(packet);
    if (header < kIpv4HeaderLength || header > length) return false;
    return ChecksumAdd(packet, header, 0) == 0xffff;
}

size_t BuildTcpReset(const uint8_t* segment, size_t length, uint8_t* out, size_t outSize) {
    if (segment == nullptr || out == nullptr || outSize < kTcpResetLength || length < kIpv4HeaderLength) return 0;
    if ((segment[Ipv4Header::versionAndLength] >> 4) != 4 || segment[Ipv4Header::protocol] != kProtocolTcp) return 0;
    const size_t ipHeader = ipv4HeaderLength(segment);
    const size_t total = ByteOrder::load16be(segment + Ipv4Header::totalLength);
    if (ipHeader < kIpv4HeaderLength || total > length || total < ipHeader + kTcpHeaderLength) return 0;
    const uint8_t* tcp = segment + ipHeader;
    if (!TcpDataOffsetInside(segment, total, tcp)) return 0;
    const uint8_t flags = TcpFlags(tcp);
    if (flags & kTcpRst) return 0;

    ResetFields f{segment + Ipv4Header::destination, segment + Ipv4Header::source, tcp + TcpHeader::destinationPort,
                  tcp + TcpHeader::sourcePort, 0, 0, kTcpRst};
    if (flags & kTcpAck) {
        f.sequence = ByteOrder::load32be(tcp + TcpHeader::acknowledgment);
    } else {
        f.acknowledgment = TcpSequence(tcp) + TcpSegmentLength(segment, total, tcp);
        f.flags = kTcpRst | kTcpAck;
    }
    return writeReset(f, out);
}

size_t BuildTcpResetFrom(const TaskProcessor::sockaddr_union& source, const TaskProcessor::sockaddr_union& destination,
                         uint32_t seq, uint8_t* out, size_t outSize) {
    if (out == nullptr || outSize < kTcpResetLength || source.sa.sa_family != AF_INET ||
        destination.sa.sa_family != AF_INET)
        return 0;
    const ResetFields f{reinterpret_cast<const uint8_t*>(&source.sin.sin_addr),
                        reinterpret_cast<const uint8_t*>(&destination.sin.sin_addr),
                        reinterpret_cast<const uint8_t*>(&source.sin.sin_port),
                        reinterpret_cast<const uint8_t*>(&destination.sin.sin_port),
                        seq,
                        0,
                        kTcpRst};
    return writeReset(f, out);
}

}  // namespace NetPacket
