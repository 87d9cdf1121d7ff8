// Cutting what a TUN device with offloads hands over: superpackets into
// segments with their own lengths, ids, sequence numbers, flags and
// checksums; a packet whose checksum was left to us completed; bad headers
// dropped without a packet handed on. Checksums are verified here from
// scratch (PacketFixtures), not with the code under test.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "PacketFixtures.h"
#include "VnetSegment.h"

using namespace fixture;
using VnetSegment::VnetHeaderLayout;

namespace {

// The vnet header fields are copied with memcpy in host byte order, at the offsets
// VnetHeaderLayout gives; by default a header asks for the checksum and carries no GSO type.
struct Header {
    uint8_t flags = VnetSegment::kNeedsChecksum;
    uint8_t type = VnetSegment::kGsoNone;
    uint16_t hdrLen = 0;
    uint16_t gsoSize = 0;
    uint16_t csumStart = 0;
    uint16_t csumOffset = 0;
    Bytes bytes() const {
        Bytes b(VnetHeaderLayout::size);
        b[VnetHeaderLayout::flags] = flags;
        b[VnetHeaderLayout::gsoType] = type;
        std::memcpy(&b[VnetHeaderLayout::hdrLen], &hdrLen, 2);
        std::memcpy(&b[VnetHeaderLayout::gsoSize], &gsoSize, 2);
        std::memcpy(&b[VnetHeaderLayout::csumStart], &csumStart, 2);
        std::memcpy(&b[VnetHeaderLayout::csumOffset], &csumOffset, 2);
        return b;
    }
};

Bytes payloadOf(size_t n, uint8_t seed) {
    Bytes b(n);
    // The i >> 8 term keeps bytes from repeating every 256, so a slice taken from the wrong place
    // shows.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}

// As the kernel leaves a superpacket: the checksum field holds the folded,
// uncomplemented sum of the pseudo-header (with the whole length), and the
// IP lengths cover the whole superpacket.
void seedPartialSum(Bytes& packet, size_t l4, size_t field) {
    // The length goes in as four bytes before three zeros and the protocol, the IPv6 pseudo-header
    // form; for IPv4 this gives the same sum as a 16-bit length, since the added bytes are zero.
    const bool ipv6 = (packet[0] >> 4) == 6;
    const size_t segment = packet.size() - l4;
    uint32_t s = ipv6 ? sum16(&packet[8], 32) : sum16(&packet[12], 8);
    uint8_t protocol = ipv6 ? packet[6] : packet[9];
    s = sum16(Bytes{static_cast<uint8_t>(segment >> 24), static_cast<uint8_t>(segment >> 16),
                    static_cast<uint8_t>(segment >> 8), static_cast<uint8_t>(segment), 0, 0, 0, protocol},
              s);
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    put16(packet, l4 + field, static_cast<uint16_t>(s));
}

// why receives Cut's reason when asked for; scratch sets the size of the buffer Cut builds
// segments in.
std::vector<Bytes> cut(const Header& h, Bytes packet, const char** why = nullptr, size_t scratch = 65535) {
    std::vector<Bytes> out;
    Bytes header = h.bytes();
    Bytes buffer(scratch);
    auto emit = [](void* context, uint8_t* data, size_t length) {
        static_cast<std::vector<Bytes>*>(context)->emplace_back(data, data + length);
        // A receiver that rewrites the packet in place must not spoil the next.
        std::memset(data, 0xEE, length);
    };
    const char* reason = VnetSegment::Cut(header.data(), packet.data(), packet.size(), buffer.data(), buffer.size(),
                                          emit, &out);
    if (why) *why = reason;
    return out;
}

uint32_t get32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]; }

// A TCP header with the timestamp option (data offset 8), the given flags.
Bytes tcpWithTimestamps(uint8_t flags, const Bytes& data) {
    // Twelve option bytes make the TCP header 32 bytes.
    Bytes options = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
    Bytes t = tcp(40000, 443, options, data);
    t[13] = flags;
    return t;
}

constexpr uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10, kCwr = 0x80, kEce = 0x40;

}  // namespace

struct TcpCase {
    const char* name;
    bool ipv6;
    size_t payload;
    uint16_t gso;
};

class TcpSuperpacket : public ::testing::TestWithParam<TcpCase> {};

// Every flag is set on the superpacket: FIN and PSH must land on the last segment only, CWR on the
// first only, ACK and ECE on all; each IPv4 id counts up from 0x1234.
TEST_P(TcpSuperpacket, CutsIntoSegmentsWithTheirOwnFieldsAndChecksums) {
    const TcpCase& c = GetParam();
    const Bytes data = payloadOf(c.payload, 3);
    const uint8_t flags = kFin | kPsh | kAck | kCwr | kEce;
    Bytes packet = c.ipv6 ? ipv6(6, "fd00::1", "fd00::2", tcpWithTimestamps(flags, data))
                          : ipv4(6, "10.0.0.1", "10.0.0.2", tcpWithTimestamps(flags, data));
    const size_t l4 = c.ipv6 ? 40 : 20;
    seedPartialSum(packet, l4, 16);
    Header h;
    // Only the IPv4 GSO type carries the ECN bit here.
    h.type = c.ipv6 ? VnetSegment::kGsoTcpV6 : (VnetSegment::kGsoTcpV4 | VnetSegment::kGsoEcn);
    h.gsoSize = c.gso;
    h.csumStart = static_cast<uint16_t>(l4);
    h.csumOffset = 16;
    h.hdrLen = 7;  // a wrong hint changes nothing

    const char* why = nullptr;
    std::vector<Bytes> segments = cut(h, packet, &why);
    ASSERT_EQ(why, nullptr) << why;
    // The count rounds up: 5000 bytes at 1448 give 4 segments, the last carrying 5000 - 3 * 1448 =
    // 656.
    const size_t expectedCount = (c.payload + c.gso - 1) / c.gso;
    ASSERT_EQ(segments.size(), expectedCount);
    const size_t headers = l4 + 32;
    Bytes joined;
    for (size_t i = 0; i < segments.size(); ++i) {
        const Bytes& s = segments[i];
        const bool first = i == 0, last = i + 1 == segments.size();
        const size_t segmentPayload = last ? c.payload - c.gso * i : c.gso;
        ASSERT_EQ(s.size(), headers + segmentPayload) << i;
        if (c.ipv6) {
            // IPv6 payload length leaves out the 40-byte header; the IPv4 total length includes
            // the IP header.
            EXPECT_EQ(get16(&s[4]), s.size() - 40) << i;
            EXPECT_TRUE(transportChecksumValid6(s, 40, 6)) << i;
        } else {
            EXPECT_EQ(get16(&s[2]), s.size()) << i;
            EXPECT_EQ(get16(&s[4]), 0x1234 + i) << i;
            // Summing a header with its checksum field included gives 0 when the checksum is
            // right.
            EXPECT_EQ(checksum(s.data(), 20), 0) << "IPv4 header checksum " << i;
            EXPECT_TRUE(transportChecksumValid4(s, 6)) << i;
        }
        // Each segment's sequence moves on by gso bytes from the superpacket's.
        EXPECT_EQ(get32(&s[l4 + 4]), 0x12345678u + c.gso * i) << i;
        const uint8_t f = s[l4 + 13];
        EXPECT_EQ((f & kFin) != 0, last) << i;
        EXPECT_EQ((f & kPsh) != 0, last) << i;
        EXPECT_EQ((f & kCwr) != 0, first) << i;
        EXPECT_EQ(f & (kAck | kEce), kAck | kEce) << i;
        // Ports, options and the rest of the header are the superpacket's.
        EXPECT_TRUE(std::equal(s.begin() + l4 + 20, s.begin() + headers, packet.begin() + l4 + 20)) << i;
        EXPECT_TRUE(std::equal(s.begin() + l4, s.begin() + l4 + 4, packet.begin() + l4)) << i;
        joined.insert(joined.end(), s.begin() + headers, s.end());
    }
    // Joined payloads equal the original, so no byte was dropped, repeated or moved.
    EXPECT_EQ(joined, data);
}

INSTANTIATE_TEST_SUITE_P(Cases, TcpSuperpacket,
                         ::testing::Values(TcpCase{"v4_even", false, 1248 * 4, 1248},
                                           TcpCase{"v4_short_last", false, 5000, 1448},
                                           TcpCase{"v4_one_segment", false, 900, 1448},
                                           TcpCase{"v4_odd_sizes", false, 65535 - 52 - 20, 1247},
                                           TcpCase{"v6_short_last", true, 7001, 1228}),
                         [](const auto& info) { return std::string(info.param.name); });

// A receiver that keeps the packets lends room for each segment: the
// segments built there are the same bytes as those built in scratch, each
// room is asked for its segment's exact length, and a segment the receiver
// lends no room for is built in scratch.
TEST(LentRoom, SegmentsBuiltThereEqualThoseBuiltInScratch) {
    struct Case {
        const char* name;
        uint8_t protocol;
        uint8_t type;
        uint16_t csumOffset;
    };
    for (const Case& c : {Case{"TCPv4", 6, VnetSegment::kGsoTcpV4, 16}, Case{"USOv4", 17, VnetSegment::kGsoUdpL4, 6}}) {
        SCOPED_TRACE(c.name);
        // 9 * 1400 + 77 bytes give 10 segments, the last carrying 77.
        const Bytes data = payloadOf(9 * 1400 + 77, 5);
        Bytes packet = ipv4(c.protocol, "10.0.0.1", "10.0.0.2",
                            c.protocol == 6 ? tcpWithTimestamps(kAck | kPsh, data) : udp(5000, 6000, data));
        seedPartialSum(packet, 20, c.csumOffset);
        Header h;
        h.type = c.type;
        h.gsoSize = 1400;
        h.csumStart = 20;
        h.csumOffset = c.csumOffset;
        // The reference is the same cut built in scratch alone.
        const std::vector<Bytes> expected = cut(h, packet);
        ASSERT_EQ(expected.size(), 10u);

        // Every third segment gets no room.
        struct Receiver {
            std::vector<Bytes> rooms;
            std::vector<size_t> asked;
            std::vector<Bytes> got;
            std::vector<bool> inRoom;
        } r;
        r.rooms.assign(expected.size(), Bytes(65535));
        // Rooms are handed out in the order asked; segments 2, 5 and 8 get a null pointer and must
        // be built in scratch.
        auto room = [](void* context, size_t length) -> uint8_t* {
            auto* r = static_cast<Receiver*>(context);
            size_t index = r->asked.size();
            r->asked.push_back(length);
            return index % 3 == 2 ? nullptr : r->rooms[index].data();
        };
        auto emit = [](void* context, uint8_t* data, size_t length) {
            auto* r = static_cast<Receiver*>(context);
            size_t index = r->got.size();
            r->got.emplace_back(data, data + length);
            // Whether the segment's bytes sit in the room lent for that index shows which buffer
            // Cut built it in.
            r->inRoom.push_back(data == r->rooms[index].data());
            std::memset(data, 0xEE, length);
        };
        Bytes header = h.bytes();
        Bytes scratch(65535);
        ASSERT_EQ(VnetSegment::Cut(header.data(), packet.data(), packet.size(), scratch.data(), scratch.size(), emit,
                                   &r, room),
                  nullptr);
        ASSERT_EQ(r.got.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(r.got[i], expected[i]) << i;
            // Each room was asked for exactly the length of the segment then handed on.
            EXPECT_EQ(r.asked[i], expected[i].size()) << i;
            EXPECT_EQ(r.inRoom[i], i % 3 != 2) << i;
        }
    }
}

TEST(UdpSuperpacket, CutsIntoDatagramsWithTheirOwnLengthsAndChecksums) {
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        // 10 * 1200 + 333 bytes give 11 datagrams, the last 333 bytes long, each with UDP length 8
        // plus its payload.
        const Bytes data = payloadOf(10 * 1200 + 333, 9);
        Bytes packet = v6 ? ipv6(17, "fd00::1", "fd00::2", udp(5000, 6000, data))
                          : ipv4(17, "10.0.0.1", "10.0.0.2", udp(5000, 6000, data));
        const size_t l4 = v6 ? 40 : 20;
        seedPartialSum(packet, l4, 6);
        Header h;
        h.type = VnetSegment::kGsoUdpL4;
        h.gsoSize = 1200;
        h.csumStart = static_cast<uint16_t>(l4);
        h.csumOffset = 6;
        const char* why = nullptr;
        std::vector<Bytes> segments = cut(h, packet, &why);
        ASSERT_EQ(why, nullptr) << why;
        ASSERT_EQ(segments.size(), 11u);
        for (size_t i = 0; i < segments.size(); ++i) {
            const Bytes& s = segments[i];
            const size_t n = i == 10 ? 333 : 1200;
            ASSERT_EQ(s.size(), l4 + 8 + n);
            EXPECT_EQ(get16(&s[l4 + 4]), 8 + n) << i;
            EXPECT_TRUE(std::equal(s.begin() + l4 + 8, s.end(), data.begin() + static_cast<long>(i * 1200))) << i;
            if (v6) {
                EXPECT_TRUE(transportChecksumValid6(s, 40, 17)) << i;
            } else {
                EXPECT_EQ(get16(&s[4]), 0x1234 + i);
                EXPECT_EQ(checksum(s.data(), 20), 0);
                EXPECT_TRUE(transportChecksumValid4(s, 17)) << i;
            }
        }
    }
}

// Without a GSO type, a header asking for the checksum gets it completed on the one packet; with
// flags 0 the packet comes back byte for byte, partial sum and all.
TEST(PlainPacket, ItsChecksumIsCompletedWhenAskedAndLeftAloneOtherwise) {
    Bytes packet = ipv4(17, "10.0.0.1", "10.0.0.2", udp(5000, 6000, payloadOf(301, 1)));
    seedPartialSum(packet, 20, 6);
    Header h;
    h.csumStart = 20;
    h.csumOffset = 6;
    std::vector<Bytes> out = cut(h, packet);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(transportChecksumValid4(out[0], 17));

    Header plain;
    plain.flags = 0;
    Bytes untouched = packet;
    out = cut(plain, untouched);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], packet);
}

TEST(BadHeader, DropsThePacketAndHandsNothingOn) {
    const Bytes data = payloadOf(3000, 5);
    const Bytes tcp4 = ipv4(6, "10.0.0.1", "10.0.0.2", tcpWithTimestamps(kAck, data));
    const Bytes udp4 = ipv4(17, "10.0.0.1", "10.0.0.2", udp(1, 2, data));
    const Bytes tcp6 = ipv6(6, "fd00::1", "fd00::2", tcpWithTimestamps(kAck, data));
    Header tso;
    tso.type = VnetSegment::kGsoTcpV4;
    tso.gsoSize = 1000;
    tso.csumStart = 20;
    tso.csumOffset = 16;
    auto with = [&](auto change) {
        Header h = tso;
        change(h);
        return h;
    };
    Bytes tinyOffset = tcp4;
    // 4 words are 16 bytes, below the 20 a TCP header needs.
    tinyOffset[20 + 12] = 4 << 4;  // data offset below the header
    Bytes hugeOffset = ipv4(6, "10.0.0.1", "10.0.0.2", tcp(1, 2));
    // tcp(1, 2) with no options or payload gives a 40-byte packet.
    hugeOffset[20 + 12] = 15 << 4;  // 60 bytes of header in a 40-byte packet
    Bytes headersOnly = ipv4(6, "10.0.0.1", "10.0.0.2", tcpWithTimestamps(kAck, {}));
    // A bare 20-byte IPv4 header whose IHL says 60 bytes, with csum_start
    // agreeing: the transport header would start past the packet.
    auto longIhl = [](uint8_t protocol) {
        Bytes b = ipv4(protocol, "10.0.0.1", "10.0.0.2", {});
        // 0x4F is version 4 with IHL 15, 60 bytes of IPv4 header.
        b[0] = 0x4F;
        return b;
    };
    Header ihlTso = with([](Header& h) { h.csumStart = 60; });
    Header ihlUso = with([](Header& h) { h.type = VnetSegment::kGsoUdpL4; h.csumStart = 60; h.csumOffset = 6; });

    struct Case {
        const char* name;
        Header header;
        Bytes packet;
        size_t scratch = 65535;
    } cases[] = {
        {"segment size 0", with([](Header& h) { h.gsoSize = 0; }), tcp4},
        {"TCPv4 on an IPv6 packet", tso, tcp6},
        {"TCPv6 on an IPv4 packet", with([](Header& h) { h.type = VnetSegment::kGsoTcpV6; }), tcp4},
        {"TCP on a UDP packet", tso, udp4},
        {"USO on a TCP packet", with([](Header& h) { h.type = VnetSegment::kGsoUdpL4; h.csumOffset = 6; }), tcp4},
        {"UFO is never enabled", with([](Header& h) { h.type = VnetSegment::kGsoUdp; }), udp4},
        {"unknown type", with([](Header& h) { h.type = 9; }), tcp4},
        {"checksum place of UDP on TCP", with([](Header& h) { h.csumOffset = 6; }), tcp4},
        {"csum_start inside the IP header", with([](Header& h) { h.csumStart = 16; }), tcp4},
        {"csum_start past the IP header", with([](Header& h) { h.csumStart = 24; }), tcp4},
        {"csum_start past the packet", with([](Header& h) { h.csumStart = 60000; }), tcp4},
        {"data offset too small", tso, tinyOffset},
        {"TCP header past the packet", tso, hugeOffset},
        {"no payload", tso, headersOnly},
        {"TCP header behind an IHL past the packet", ihlTso, longIhl(6)},
        {"UDP header behind an IHL past the packet", ihlUso, longIhl(17)},
        {"transport header at the end", with([](Header& h) { h.type = VnetSegment::kGsoTcpV6; h.csumStart = 40; }),
         Bytes(tcp6.begin(), tcp6.begin() + 40)},
        {"packet cut inside the IP header", tso, Bytes(tcp4.begin(), tcp4.begin() + 12)},
        {"no IP version", tso, Bytes(100, 0x00)},
        {"segment larger than the buffer", tso, tcp4, 1000},
        {"plain checksum place past the packet",
         [] { Header h; h.csumStart = 100; h.csumOffset = 6; return h; }(), Bytes(tcp4.begin(), tcp4.begin() + 104)},
        {"plain csum_start at the end", [] { Header h; h.csumStart = 40; h.csumOffset = 0; return h; }(),
         Bytes(tcp4.begin(), tcp4.begin() + 40)},
    };
    for (const Case& c : cases) {
        const char* why = nullptr;
        std::vector<Bytes> out = cut(c.header, c.packet, &why, c.scratch);
        EXPECT_NE(why, nullptr) << c.name;
        EXPECT_TRUE(out.empty()) << c.name;
    }
}
