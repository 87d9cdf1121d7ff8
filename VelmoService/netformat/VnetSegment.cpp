/*
 * Cuts a superpacket carrying a virtio_net_hdr back into packets. Cut checks the segmentation
 * type, the checksum place and the IP and transport headers against the packet. Then, for each
 * gsoSize slice of the payload, it copies the headers and sets the IP length, the IPv4 id and
 * header checksum, the TCP sequence and flags or the UDP length, and a full transport checksum.
 * Every check comes before the first emit, so an error text means nothing was emitted; nullptr
 * means success. A packet without segmentation only gets its checksum completed when NEEDS_CSUM
 * asks for it.
 */
#include "VnetSegment.h"

#include <cstring>

#include "ByteOrder.h"
#include "NetPacket.h"

namespace VnetSegment {
namespace {

using ByteOrder::load16be;
using ByteOrder::load32be;
using ByteOrder::store16be;
using ByteOrder::store32be;

struct Ipv4Layout {
    static constexpr size_t versionIhl = 0;
    static constexpr size_t totalLength = 2;
    static constexpr size_t id = 4;
    static constexpr size_t protocol = 9;
    static constexpr size_t checksum = 10;
    static constexpr size_t addresses = 12;  // source, then destination
    static constexpr size_t addressBytes = 8;
};

struct Ipv6Layout {
    static constexpr size_t payloadLength = 4;
    static constexpr size_t nextHeader = 6;
    static constexpr size_t addresses = 8;
    static constexpr size_t addressBytes = 32;
};

struct TcpLayout {
    static constexpr size_t sequence = 4;
    static constexpr size_t dataOffset = 12;  // high nibble, in 32-bit words
    static constexpr size_t flags = 13;
    static constexpr size_t checksum = 16;
    static constexpr uint8_t fin = 0x01;
    static constexpr uint8_t psh = 0x08;
    static constexpr uint8_t cwr = 0x80;
};

struct UdpLayout {
    static constexpr size_t length = 4;
    static constexpr size_t checksum = 6;
};

// Reads a 16-bit field in host byte order from any alignment, as Coalesce writes the
// virtio_net_hdr fields.
uint16_t load16host(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The complemented checksum; a result of zero goes out as 0xFFFF, its other
// form, since zero means "none" to UDP over IPv4 (as the kernel writes it).
uint16_t finish(uint32_t sum) {
    uint16_t c = static_cast<uint16_t>(~NetPacket::ChecksumFold(sum));
    return c == 0 ? 0xFFFF : c;
}

}  // namespace

void WritePlainHeader(uint8_t* header) { std::memset(header, 0, VnetHeaderLayout::size); }

const char* Cut(const uint8_t* header, uint8_t* packet, size_t length, uint8_t* scratch, size_t scratchSize,
                Emit emit, void* context, Room room) {
    const uint8_t flags = header[VnetHeaderLayout::flags];
    // The ECN bit is dropped before the type is compared, so a superpacket marked ECN is cut like
    // any other.
    const uint8_t type = static_cast<uint8_t>(header[VnetHeaderLayout::gsoType] & ~kGsoEcn);
    const size_t gsoSize = load16host(header + VnetHeaderLayout::gsoSize);
    const size_t csumStart = load16host(header + VnetHeaderLayout::csumStart);
    const size_t csumOffset = load16host(header + VnetHeaderLayout::csumOffset);

    if (type == kGsoNone) {
        if (flags & kNeedsChecksum) {
            // csumStart is tested first so that length - csumStart cannot wrap.
            if (csumStart >= length || csumOffset + 2 > length - csumStart)
                return "checksum place past the packet";
            // The field holds the pseudo-header's sum already: summing from
            // csum_start over the rest completes it.
            uint8_t* field = packet + csumStart + csumOffset;
            store16be(field, finish(NetPacket::ChecksumAdd(packet + csumStart, length - csumStart, 0)));
        }
        emit(context, packet, length);
        return nullptr;
    }

    if (type != kGsoTcpV4 && type != kGsoTcpV6 && type != kGsoUdpL4) return "unknown segmentation type";
    if (gsoSize == 0) return "segment size 0";
    if (length < 1) return "empty superpacket";
    const unsigned version = packet[0] >> 4;
    const bool v4 = version == 4;
    if (!v4 && version != 6) return "superpacket of no IP version";
    // UDP_L4 takes either version; the TCP types must match the packet's.
    if ((type == kGsoTcpV4 && !v4) || (type == kGsoTcpV6 && v4)) return "superpacket of another IP version";
    const bool tcp = type != kGsoUdpL4;

    // The transport header starts at csum_start; it must be right behind the
    // IP header (its IPv4 options included; IPv6 extension headers are not
    // taken, as the engine carries no IPv6).
    uint8_t protocol;
    if (v4) {
        if (length < NetPacket::kIpv4HeaderLength) return "superpacket shorter than its IP header";
        // csum_start must equal IHL x 4: an IHL of 6, with one option word, gives 24.
        if (static_cast<size_t>(packet[Ipv4Layout::versionIhl] & 0x0Fu) * 4 != csumStart || csumStart < NetPacket::kIpv4HeaderLength)
            return "transport header not behind the IP header";
        protocol = packet[Ipv4Layout::protocol];
    } else {
        if (length < NetPacket::kIpv6HeaderLength) return "superpacket shorter than its IP header";
        if (csumStart != NetPacket::kIpv6HeaderLength) return "transport header not behind the IP header";
        protocol = packet[Ipv6Layout::nextHeader];
    }
    // An IHL can put it past a packet that is no longer than its bare header.
    if (csumStart >= length) return "transport header past the packet";
    if (protocol != (tcp ? NetPacket::kProtocolTcp : NetPacket::kProtocolUdp)) return "superpacket of another protocol";
    // csum_offset must point at the protocol's checksum: 16 for TCP, 6 for UDP.
    if (csumOffset != (tcp ? TcpLayout::checksum : UdpLayout::checksum)) return "checksum place of another protocol";

    size_t headers;
    if (tcp) {
        if (length - csumStart < NetPacket::kTcpHeaderLength) return "TCP header past the packet";
        // TCP options belong to the headers copied into every segment.
        const size_t tcpLength = static_cast<size_t>(packet[csumStart + TcpLayout::dataOffset] >> 4) * 4;
        if (tcpLength < NetPacket::kTcpHeaderLength) return "TCP data offset too small";
        if (tcpLength > length - csumStart) return "TCP header past the packet";
        headers = csumStart + tcpLength;
    } else {
        if (length - csumStart < NetPacket::kUdpHeaderLength) return "UDP header past the packet";
        headers = csumStart + NetPacket::kUdpHeaderLength;
    }
    const size_t payload = length - headers;
    // Without payload the loop would emit nothing.
    if (payload == 0) return "superpacket without payload";
    // Scratch must hold the largest segment, headers plus gsoSize; the test is ordered so the
    // subtraction cannot wrap.
    if (gsoSize > scratchSize || headers > scratchSize - gsoSize) return "segment larger than the buffer";

    // The first segment's id, sequence and flags are the base the loop counts from.
    const uint16_t firstId = v4 ? load16be(packet + Ipv4Layout::id) : 0;
    const uint32_t firstSequence = tcp ? load32be(packet + csumStart + TcpLayout::sequence) : 0;
    const uint8_t tcpFlags = tcp ? packet[csumStart + TcpLayout::flags] : 0;
    // The addresses' share of every segment's pseudo-header.
    const uint32_t addressSum =
        v4 ? NetPacket::ChecksumAdd(packet + Ipv4Layout::addresses, Ipv4Layout::addressBytes, 0)
           : NetPacket::ChecksumAdd(packet + Ipv6Layout::addresses, Ipv6Layout::addressBytes, 0);

    size_t offset = 0;
    for (uint32_t index = 0; offset < payload; ++index) {
        // Each slice is gsoSize bytes except the last: a payload of 3000 with gsoSize 1400 gives
        // 1400, 1400 and 200, at sequences first, first+1400 and first+2800, with ids first,
        // first+1 and first+2.
        const size_t segment = payload - offset < gsoSize ? payload - offset : gsoSize;
        const bool last = offset + segment == payload;
        const size_t total = headers + segment;
        const size_t l4Length = total - csumStart;
        // room may give a buffer of total bytes for this packet; without one, scratch serves and
        // is written over by the next segment.
        uint8_t* out = room != nullptr ? room(context, total) : nullptr;
        if (out == nullptr) out = scratch;
        uint8_t* l4 = out + csumStart;
        // The headers again each time: the receiver may have rewritten the
        // last segment in place.
        std::memcpy(out, packet, headers);
        std::memcpy(out + headers, packet + headers + offset, segment);

        if (v4) {
            store16be(out + Ipv4Layout::totalLength, static_cast<uint16_t>(total));
            store16be(out + Ipv4Layout::id, static_cast<uint16_t>(firstId + index));
            store16be(out + Ipv4Layout::checksum, 0);
            // The header checksum is recomputed over the IP header with its options, after the
            // field is zeroed.
            store16be(out + Ipv4Layout::checksum,
                      static_cast<uint16_t>(~NetPacket::ChecksumFold(NetPacket::ChecksumAdd(out, csumStart, 0))));
        } else {
            // With no extension headers, the IPv6 payload length equals the transport length.
            store16be(out + Ipv6Layout::payloadLength, static_cast<uint16_t>(l4Length));
        }
        // The pseudo-header for this segment: the addresses, the protocol and its own transport
        // length.
        uint32_t sum = addressSum + protocol + static_cast<uint32_t>(l4Length >> 16) +
                       static_cast<uint32_t>(l4Length & 0xFFFF);
        if (tcp) {
            store32be(l4 + TcpLayout::sequence, firstSequence + static_cast<uint32_t>(offset));
            uint8_t f = tcpFlags;
            // FIN and PSH stay on the last segment only, CWR on the first only, matching what
            // Coalesce merges.
            if (!last) f = static_cast<uint8_t>(f & ~(TcpLayout::fin | TcpLayout::psh));
            if (index != 0) f = static_cast<uint8_t>(f & ~TcpLayout::cwr);
            l4[TcpLayout::flags] = f;
            store16be(l4 + TcpLayout::checksum, 0);
            // The field is zeroed so the old value does not enter the sum; finish gives 0xFFFF for
            // a zero result.
            store16be(l4 + TcpLayout::checksum, finish(NetPacket::ChecksumAdd(l4, l4Length, sum)));
        } else {
            // UDP gets its length field set per segment; the same finish keeps a zero checksum
            // from reading as none.
            store16be(l4 + UdpLayout::length, static_cast<uint16_t>(l4Length));
            store16be(l4 + UdpLayout::checksum, 0);
            store16be(l4 + UdpLayout::checksum, finish(NetPacket::ChecksumAdd(l4, l4Length, sum)));
        }
        emit(context, out, total);
        offset += segment;
    }
    return nullptr;
}

}  // namespace VnetSegment
