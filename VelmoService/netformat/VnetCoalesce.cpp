/*
 * Merges consecutive TCP packets of one flow into a superpacket with a virtio_net_hdr. inspect
 * checks each packet alone and notes its offsets, sequence and flags. continues compares a
 * candidate with the run's first and previous packet. Coalesce extends the run from packets[0]
 * until a test or a limit fails, then writes the first packet's headers, every payload, the new
 * lengths and checksums, and the header.
 */
#include "VnetCoalesce.h"

#include <cstring>

#include "ByteOrder.h"
#include "NetPacket.h"
#include "VnetSegment.h"

namespace VnetCoalesce {
namespace {

using ByteOrder::load16be;
using ByteOrder::load32be;
using ByteOrder::store16be;
using VnetSegment::VnetHeaderLayout;

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kUrg = 0x20, kCwr = 0x80;

using TcpView = NetPacket::TcpHeaderFields;

// One packet's place in a run, or not a candidate at all.
struct Segment {
    // True only for a packet that may be merged; the other fields may be set even when it is
    // false.
    bool ok = false;
    bool v4 = false;
    size_t l4 = 0;       // transport header start
    size_t headers = 0;  // IP and TCP headers
    size_t payload = 0;
    uint32_t sequence = 0;
    uint8_t flags = 0;
};

// The pseudo-header's sum, unfolded: both addresses (IPv4 bytes 12 to 19, IPv6 bytes 8 to 39), the
// protocol, and the transport length split into 16-bit halves.
uint32_t pseudoSum(const uint8_t* p, bool v4, size_t l4Length) {
    uint32_t sum = v4 ? NetPacket::ChecksumAdd(p + 12, 8, 0) : NetPacket::ChecksumAdd(p + 8, 32, 0);
    return sum + NetPacket::kProtocolTcp + static_cast<uint32_t>(l4Length >> 16) +
           static_cast<uint32_t>(l4Length & 0xFFFF);
}

Segment inspect(const PacketView& packet) {
    Segment s;
    const uint8_t* p = packet.data;
    const size_t n = packet.length;
    if (n < 1) return s;
    const unsigned version = p[0] >> 4;
    if (version == 4) {
        if (n < NetPacket::kIpv4HeaderLength) return s;
        const size_t ihl = static_cast<size_t>(p[0] & 0x0F) * 4;
        // Whole, unfragmented TCP with a header checksum that holds.
        if (ihl < NetPacket::kIpv4HeaderLength || ihl > n || load16be(p + 2) != n || p[9] != NetPacket::kProtocolTcp ||
            (load16be(p + 6) & 0x3FFF) != 0 || NetPacket::ChecksumFold(NetPacket::ChecksumAdd(p, ihl, 0)) != 0xFFFF)
            return s;
        s.v4 = true;
        s.l4 = ihl;
    } else if (version == 6) {
        // IPv6 needs TCP as the next header, so no extension header lies between, and a payload
        // length field that matches the bytes read.
        if (n < NetPacket::kIpv6HeaderLength || load16be(p + 4) != n - NetPacket::kIpv6HeaderLength ||
            p[6] != NetPacket::kProtocolTcp)
            return s;
        s.l4 = NetPacket::kIpv6HeaderLength;
    } else {
        return s;
    }
    if (n - s.l4 < NetPacket::kTcpHeaderLength) return s;
    const uint8_t* t = p + s.l4;
    // The data offset must give at least 20 bytes and end inside the packet; TCP options count as
    // headers, not payload.
    const size_t tcpLength = static_cast<size_t>(t[TcpView::dataOffset] >> 4) * 4;
    if (tcpLength < NetPacket::kTcpHeaderLength || tcpLength > n - s.l4) return s;
    s.headers = s.l4 + tcpLength;
    s.payload = n - s.headers;
    s.flags = t[TcpView::flags];
    s.sequence = load32be(t + TcpView::sequence);
    // Empty segments and those with SYN, RST or URG are never merged.
    if (s.payload == 0 || (s.flags & (kSyn | kRst | kUrg)) != 0) return s;
    // Only segments whose checksum holds are merged: the superpacket's is
    // the kernel's to trust. A zero field would come back as 0xFFFF.
    if (load16be(t + TcpView::checksum) == 0 ||
        NetPacket::ChecksumFold(NetPacket::ChecksumAdd(t, n - s.l4, pseudoSum(p, s.v4, n - s.l4))) != 0xFFFF)
        return s;
    s.ok = true;
    return s;
}

bool sameBytes(const uint8_t* a, const uint8_t* b, size_t from, size_t to) {
    return std::memcmp(a + from, b + from, to - from) == 0;
}

// Whether `cur` may follow `prev` in the run that `first` began.
bool continues(const PacketView& firstPacket, const Segment& first, const PacketView& prevPacket, const Segment& prev,
               const PacketView& curPacket, const Segment& cur) {
    const uint8_t* a = firstPacket.data;
    const uint8_t* c = curPacket.data;
    // Equal header lengths put the payload at the same offset in every packet, which the copy in
    // Coalesce relies on.
    if (!cur.ok || cur.v4 != first.v4 || cur.l4 != first.l4 || cur.headers != first.headers) return false;
    if (first.v4) {
        // The IP header but its length, id and checksum; ids count up.
        if (!sameBytes(a, c, 0, 2) || !sameBytes(a, c, 6, 10) || !sameBytes(a, c, 12, first.l4)) return false;
        // The id must be the previous one plus 1, modulo 65536: 0xFFFF is followed by 0.
        if (load16be(c + 4) != static_cast<uint16_t>(load16be(prevPacket.data + 4) + 1)) return false;
    } else {
        // IPv6: everything but the payload length, bytes 4 and 5, must match.
        if (!sameBytes(a, c, 0, 4) || !sameBytes(a, c, 6, first.l4)) return false;
    }
    const uint8_t* ta = a + first.l4;
    const uint8_t* tc = c + first.l4;
    const size_t tcpLength = first.headers - first.l4;
    // TCP: ports, acknowledgment with data offset, window, and urgent pointer with options;
    // sequence, flags and checksum may differ.
    if (!sameBytes(ta, tc, TcpView::sourcePort, TcpView::sequence) || !sameBytes(ta, tc, TcpView::acknowledgment, TcpView::flags) ||
        !sameBytes(ta, tc, TcpView::window, TcpView::checksum) || !sameBytes(ta, tc, TcpView::urgent, tcpLength))
        return false;
    // Sequences must be adjacent, with 32-bit wraparound: a prev at 0xFFFFFF00 with 0x100 bytes is
    // followed by 0.
    if (cur.sequence != prev.sequence + static_cast<uint32_t>(prev.payload)) return false;
    constexpr uint8_t kLastOnly = kFin | kPsh | kCwr;
    // Beyond FIN, PSH and CWR the flags match the first's; CWR may appear on the first only, and
    // FIN or PSH end the run through the loop's check in Coalesce.
    if ((cur.flags & ~kLastOnly) != (first.flags & ~kLastOnly) || (cur.flags & kCwr) != 0) return false;
    // A payload larger than the first's would not survive a cut at gsoSize.
    return cur.payload <= first.payload;
}

}  // namespace

size_t Coalesce(const PacketView* packets, size_t count, uint8_t* out, size_t outSize, size_t& written) {
    written = 0;
    if (count == 0) return 0;
    // With room for the header and kMaxSuperpacket bytes, the copies below need no bounds checks,
    // since total never exceeds that.
    if (outSize < VnetHeaderLayout::size + kMaxSuperpacket) return 1;
    const Segment first = inspect(packets[0]);
    // A first packet with FIN or PSH must end its own run, so it goes alone.
    if (!first.ok || (first.flags & (kFin | kPsh)) != 0) return 1;

    size_t run = 1;
    size_t total = first.headers + first.payload;
    Segment prev = first;
    while (run < count && run < kMaxSegments) {
        // A shorter segment, or one with PSH or FIN, ends the run.
        if (prev.payload != first.payload || (prev.flags & (kFin | kPsh)) != 0) break;
        const Segment cur = inspect(packets[run]);
        if (!continues(packets[0], first, packets[run - 1], prev, packets[run], cur)) break;
        if (total + cur.payload > kMaxSuperpacket) break;
        total += cur.payload;
        prev = cur;
        ++run;
    }
    if (run == 1) return 1;

    uint8_t* header = out;
    uint8_t* super = out + VnetHeaderLayout::size;
    std::memcpy(super, packets[0].data, first.headers);
    size_t at = first.headers;
    for (size_t i = 0; i < run; ++i) {
        const size_t payload = packets[i].length - first.headers;
        std::memcpy(super + at, packets[i].data + first.headers, payload);
        at += payload;
    }
    uint8_t* t = super + first.l4;
    // The first has no FIN or PSH, so those come from the last segment only; CWR stays from the
    // first.
    t[TcpView::flags] = static_cast<uint8_t>(first.flags | (prev.flags & (kFin | kPsh)));
    if (first.v4) {
        // The first id stays; Cut rebuilds the others as first id plus index, as continues
        // required.
        store16be(super + 2, static_cast<uint16_t>(total));
        store16be(super + 10, 0);
        store16be(super + 10, static_cast<uint16_t>(~NetPacket::ChecksumFold(NetPacket::ChecksumAdd(super, first.l4, 0))));
    } else {
        store16be(super + 4, static_cast<uint16_t>(total - NetPacket::kIpv6HeaderLength));
    }
    // As the kernel expects with NEEDS_CSUM: the pseudo-header's sum, folded
    // and not complemented; the rest is summed from csum_start.
    store16be(t + TcpView::checksum,
              static_cast<uint16_t>(NetPacket::ChecksumFold(pseudoSum(super, first.v4, total - first.l4))));

    std::memset(header, 0, VnetHeaderLayout::size);
    header[VnetHeaderLayout::flags] = VnetSegment::kNeedsChecksum;
    header[VnetHeaderLayout::gsoType] = static_cast<uint8_t>((first.v4 ? VnetSegment::kGsoTcpV4 : VnetSegment::kGsoTcpV6) |
                                                             ((first.flags & kCwr) ? VnetSegment::kGsoEcn : 0));
    const uint16_t hdrLen = static_cast<uint16_t>(first.headers);
    // Every segment but the last carries first.payload, so cutting at it restores the boundaries:
    // three packets of 52 header and 1448 payload bytes give total 4396, hdrLen 52, gsoSize 1448.
    const uint16_t gsoSize = static_cast<uint16_t>(first.payload);
    const uint16_t csumStart = static_cast<uint16_t>(first.l4);
    const uint16_t csumOffset = TcpView::checksum;
    // The header's 16-bit fields go in host byte order, the order in which Cut reads them with
    // load16host.
    std::memcpy(header + VnetHeaderLayout::hdrLen, &hdrLen, 2);
    std::memcpy(header + VnetHeaderLayout::gsoSize, &gsoSize, 2);
    std::memcpy(header + VnetHeaderLayout::csumStart, &csumStart, 2);
    std::memcpy(header + VnetHeaderLayout::csumOffset, &csumOffset, 2);
    written = VnetHeaderLayout::size + total;
    return run;
}

}  // namespace VnetCoalesce
