// The reset that answers a segment no connection takes: a table of segments
// and the sequence, acknowledgment and flags of the answer, checked with
// checksums computed here.

#include <gtest/gtest.h>

#include <cstring>

#include "NetPacket.h"
#include "netformat/PacketFixtures.h"

using namespace fixture;

namespace {

// Reads four bytes at p as one big-endian (network order) 32-bit number, the way the sequence and
// acknowledgment fields are stored; p must have four readable bytes.
uint32_t get32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A segment of 172.30.0.7:50000 -> 203.0.113.5:443, sequence 0x12345678,
// with the flags, the acknowledgment number and the payload given.
Bytes segment(uint8_t flags, uint32_t ack, const Bytes& options, const Bytes& data) {
    // Byte 13 of the TCP header holds the flags and bytes 8 to 11 the acknowledgment number, most
    // significant byte first; the other fields stay as tcp() left them.
    Bytes t = tcp(50000, 443, options, data);
    t[13] = flags;
    t[8] = static_cast<uint8_t>(ack >> 24);
    t[9] = static_cast<uint8_t>(ack >> 16);
    t[10] = static_cast<uint8_t>(ack >> 8);
    t[11] = static_cast<uint8_t>(ack);
    Bytes p = ipv4(6, "172.30.0.7", "203.0.113.5", t);
    Bytes pseudo = v4("172.30.0.7");
    append(pseudo, v4("203.0.113.5"));
    // The pseudo-header is source, destination, a zero byte, protocol 6 and the TCP length in two
    // bytes; only the low length byte is filled, which holds while every segment built here stays
    // under 256 bytes (at most 20 + 4 + 9).
    append(pseudo, {0, 6, 0, static_cast<uint8_t>(t.size())});
    // The sum runs over the pseudo-header first and then over the segment bytes t as built, and
    // its complement goes into the checksum field, byte 16 of the TCP header that starts 20 bytes
    // in.
    put16(p, 20 + 16, static_cast<uint16_t>(~sum16(t, sum16(pseudo)) & 0xffff));
    return p;
}

// A segment without ACK is answered with sequence 0, RST|ACK (0x14) and an acknowledgment of its
// sequence plus SEG.LEN: pure SYN 0x12345678 + 1 = 0x12345679, SYN with 5 payload bytes + 6 =
// 0x1234567e, SYN and FIN + 2 = 0x1234567a. A segment with ACK gets RST alone (0x04), its
// acknowledgment as the sequence and 0 as the acknowledgment.
TEST(TcpReset, AnswersBySegmentKind) {
    struct Case {
        const char* name;
        uint8_t flags;
        Bytes options, data;
        uint32_t seq, ack;
        uint8_t resetFlags;
    };
    // An MSS option (kind 2, length 4) adds header bytes but nothing to the acknowledged length,
    // so its case answers as the pure SYN does.
    const Bytes mss = {2, 4, 0x05, 0x14};
    const std::vector<Case> cases = {
        {"pure SYN", 0x02, {}, {}, 0, 0x12345679, 0x14},
        {"SYN with options", 0x02, mss, {}, 0, 0x12345679, 0x14},
        {"SYN with payload", 0x02, {}, Bytes(5, 'a'), 0, 0x1234567e, 0x14},
        {"SYN and FIN", 0x03, {}, {}, 0, 0x1234567a, 0x14},
        {"ACK", 0x10, {}, {}, 0x9abcdef0, 0, 0x04},
        {"data with ACK", 0x18, {}, Bytes(9, 'b'), 0x9abcdef0, 0, 0x04},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every input carries acknowledgment 0x9abcdef0, but only the cases with ACK set expect to
        // see it as the reset's sequence.
        Bytes in = segment(c.flags, 0x9abcdef0, c.options, c.data);
        uint8_t out[64];
        // The answer is always 40 bytes, an IPv4 header and a TCP header with no options or
        // payload, whatever the input carried; 64 bytes of room is more than enough.
        ASSERT_EQ(NetPacket::BuildTcpReset(in.data(), in.size(), out, sizeof out), 40u);
        Bytes reset(out, out + 40);
        EXPECT_TRUE(ipv4HeaderChecksumValid(reset));
        EXPECT_TRUE(transportChecksumValid4(reset, 6));
        EXPECT_EQ(get16(&reset[2]), 40);
        EXPECT_EQ(reset[9], 6);
        // Addresses and then ports come back swapped, so the reset travels from the segment's
        // destination to its source.
        EXPECT_EQ(Bytes(&reset[12], &reset[16]), v4("203.0.113.5"));
        EXPECT_EQ(Bytes(&reset[16], &reset[20]), v4("172.30.0.7"));
        EXPECT_EQ(get16(&reset[20]), 443);
        EXPECT_EQ(get16(&reset[22]), 50000);
        EXPECT_EQ(get32(&reset[24]), c.seq);
        EXPECT_EQ(get32(&reset[28]), c.ack);
        // 0x50 is a data offset of 5 words, 20 bytes, with no options.
        EXPECT_EQ(reset[32], 0x50);
        EXPECT_EQ(reset[33], c.resetFlags);
    }
}

// Each input here must give 0 bytes of answer and no reset.
TEST(TcpReset, BuildsNothingForResetsOrBrokenInput) {
    uint8_t out[64];
    Bytes rst = segment(0x04, 0, {}, {});
    EXPECT_EQ(NetPacket::BuildTcpReset(rst.data(), rst.size(), out, sizeof out), 0u);
    // RST with ACK gets no answer either, although ACK alone would be answered.
    Bytes rstAck = segment(0x14, 1, {}, {});
    EXPECT_EQ(NetPacket::BuildTcpReset(rstAck.data(), rstAck.size(), out, sizeof out), 0u);
    Bytes syn = segment(0x02, 0, {}, {});
    // 39 bytes of output is one short of the 40 the answer needs.
    EXPECT_EQ(NetPacket::BuildTcpReset(syn.data(), syn.size(), out, 39), 0u);
    // 30 bytes leave only 10 of the TCP header's 20.
    EXPECT_EQ(NetPacket::BuildTcpReset(syn.data(), 30, out, sizeof out), 0u);  // cut short
    Bytes udpPacket = ipv4(17, "172.30.0.7", "203.0.113.5", udp(1, 2));
    EXPECT_EQ(NetPacket::BuildTcpReset(udpPacket.data(), udpPacket.size(), out, sizeof out), 0u);
    Bytes badOffset = syn;
    // Byte 32 is TCP byte 12, whose high nibble is the data offset; 0x40 is 4 words, 16 bytes.
    badOffset[32] = 0x40;  // data offset below 5 words
    EXPECT_EQ(NetPacket::BuildTcpReset(badOffset.data(), badOffset.size(), out, sizeof out), 0u);
    Bytes v6 = ipv6(6, "fd00::1", "fd00::2", tcp(1, 2));
    // An IPv6 segment gets no answer: BuildTcpReset builds IPv4 resets only.
    EXPECT_EQ(NetPacket::BuildTcpReset(v6.data(), v6.size(), out, sizeof out), 0u);
    EXPECT_EQ(NetPacket::BuildTcpReset(nullptr, 0, out, sizeof out), 0u);
}

}  // namespace

namespace {

// Whether a SYN may open a flow rests on its checksum: right ones of both
// families pass, one wrong bit anywhere the sum covers fails, and a header
// outside its place is never read.
TEST(TcpChecksum, RightWrongAndOutOfPlace) {
    // Five bytes make the TCP length odd, so the sum must pad the final byte with a zero to
    // complete a word.
    const Bytes odd = {1, 2, 3, 4, 5};  // an odd length: the last byte pads a word
    const Bytes good4 = withTcpChecksum(ipv4(6, "172.30.0.7", "203.0.113.5", tcp(50000, 443, {}, odd)), 20);
    const Bytes good6 = withTcpChecksum(ipv6(6, "fd00::7", "2001:db8::5", tcp(50000, 443, {}, odd)), 40);
    struct Case {
        const char* what;
        Bytes packet;
        // Flip 0 can mean none because no case needs byte 0 changed.
        size_t flip;  // byte whose low bit is flipped; 0: none
        size_t tcpOffset;
        bool valid;
    };
    const Case cases[] = {
        {"IPv4, right", good4, 0, 20, true},
        {"IPv6, right", good6, 0, 40, true},
        {"IPv4, payload", good4, good4.size() - 1, 20, false},
        {"IPv4, checksum field", good4, 20 + 17, 20, false},
        {"IPv4, flags", good4, 20 + 13, 20, false},
        {"IPv4, source address", good4, 12, 20, false},
        {"IPv6, destination address", good6, 39, 40, false},
        {"IPv6, payload", good6, good6.size() - 2, 40, false},
        {"IPv4, header inside the IP header", good4, 0, 12, false},
        {"IPv4, header shorter than 20 bytes", good4, 0, good4.size() - 19, false},
        {"IPv4, header past the end", good4, 0, good4.size() + 1, false},
    };
    for (const auto& c : cases) {
        Bytes p = c.packet;
        if (c.flip != 0) p[c.flip] ^= 1;
        EXPECT_EQ(NetPacket::TcpChecksumValid(p.data(), p.size(), p.data() + c.tcpOffset), c.valid) << c.what;
    }
    // A null packet with a null header is refused.
    EXPECT_FALSE(NetPacket::TcpChecksumValid(nullptr, 0, nullptr));
}

}  // namespace

namespace {

// The checks before a SYN may open a flow, besides its TCP checksum: the IPv4
// header checksum and a data offset that ends inside the packet.
TEST(TcpOpeningChecks, HeaderChecksumAndDataOffset) {
    // With the MSS option the TCP header is 24 bytes (data offset 6) and the IPv4 packet 44 bytes,
    // with the header ending at the packet's end.
    const Bytes mss = {2, 4, 0x05, 0xb4};
    const Bytes good = withTcpChecksum(ipv4(6, "172.30.0.7", "203.0.113.5", tcp(50000, 443, mss, {})), 20);
    const Bytes v6 = withTcpChecksum(ipv6(6, "fd00::7", "2001:db8::5", tcp(50000, 443)), 40);
    struct Case {
        const char* what;
        Bytes packet;
        // At 0 can mean none because no case changes byte 0.
        size_t at;  // byte set to value; 0: none
        uint8_t value;
        bool headerValid, offsetInside;
    };
    const Case cases[] = {
        {"intact, with options", good, 0, 0, true, true},
        {"IPv6 (no header checksum)", v6, 0, 0, true, true},
        {"IPv4 checksum off by one", good, 11, static_cast<uint8_t>(good[11] ^ 1), false, true},
        {"IPv4 header field changed", good, 8, 1, false, true},
        {"data offset 6 words: the options", good, 32, 0x60, true, true},
        {"data offset 7 words: past the end", good, 32, 0x70, true, false},
        {"data offset 15 words", good, 32, 0xf0, true, false},
        {"data offset 4 words", good, 32, 0x40, true, false},
    };
    for (const Case& c : cases) {
        Bytes p = c.packet;
        if (c.at != 0) p[c.at] = c.value;
        // The version nibble picks where TCP begins; the IPv4 packets here carry no IP options.
        const size_t tcpAt = (p[0] >> 4) == 4 ? 20 : 40;
        EXPECT_EQ(NetPacket::IpHeaderChecksumValid(p.data(), p.size()), c.headerValid) << c.what;
        EXPECT_EQ(NetPacket::TcpDataOffsetInside(p.data(), p.size(), p.data() + tcpAt), c.offsetInside) << c.what;
    }
    EXPECT_FALSE(NetPacket::IpHeaderChecksumValid(good.data(), 19));
    EXPECT_FALSE(NetPacket::IpHeaderChecksumValid(nullptr, 0));
    // Only 10 bytes follow this TCP header pointer, fewer than a 20-byte header needs.
    EXPECT_FALSE(NetPacket::TcpDataOffsetInside(good.data(), good.size(), good.data() + good.size() - 10));
}

// SEG.LEN counts the payload after the options, SYN and FIN one each.
TEST(TcpOpeningChecks, SegmentLength) {
    struct Case {
        const char* what;
        uint8_t flags;
        Bytes options, data;
        uint32_t length;
    };
    const Case cases[] = {
        {"ACK alone", 0x10, {}, {}, 0},
        {"data", 0x18, {}, Bytes(7, 'x'), 7},
        {"data behind options", 0x18, {1, 1, 1, 1}, Bytes(3, 'x'), 3},
        {"SYN", 0x02, {}, {}, 1},
        {"FIN with data", 0x11, {}, Bytes(2, 'x'), 3},
        {"SYN and FIN", 0x03, {}, {}, 2},
    };
    for (const Case& c : cases) {
        Bytes p = segment(c.flags, 0, c.options, c.data);
        EXPECT_EQ(NetPacket::TcpSegmentLength(p.data(), p.size(), p.data() + 20), c.length) << c.what;
        // The flags come back as the raw header byte, and the sequence is the one segment()
        // leaves.
        EXPECT_EQ(NetPacket::TcpFlags(p.data() + 20), c.flags) << c.what;
        EXPECT_EQ(NetPacket::TcpSequence(p.data() + 20), 0x12345678u) << c.what;
    }
}

// The reset that ends a flow the sender gives up, at the number it names.
TEST(TcpReset, FromEndpointsAtASequenceNumber) {
    uint8_t out[64];
    // Any byte the builder left unwritten would still read 0xee, as the zero window check would
    // show.
    std::memset(out, 0xee, sizeof out);  // every byte of the answer is written
    // The first endpoint is the reset's source and the second its destination; the sequence given
    // is written unchanged, the acknowledgment is 0 and only RST (0x04) is set.
    ASSERT_EQ(NetPacket::BuildTcpResetFrom(endpoint4("203.0.113.5", 443), endpoint4("172.30.0.7", 50000), 0xfedcba98,
                                           out, sizeof out),
              40u);
    Bytes reset(out, out + 40);
    EXPECT_TRUE(ipv4HeaderChecksumValid(reset));
    EXPECT_TRUE(transportChecksumValid4(reset, 6));
    EXPECT_EQ(Bytes(&reset[12], &reset[16]), v4("203.0.113.5"));
    EXPECT_EQ(Bytes(&reset[16], &reset[20]), v4("172.30.0.7"));
    EXPECT_EQ(get16(&reset[20]), 443);
    EXPECT_EQ(get16(&reset[22]), 50000);
    EXPECT_EQ(get32(&reset[24]), 0xfedcba98u);
    EXPECT_EQ(get32(&reset[28]), 0u);
    EXPECT_EQ(reset[32], 0x50);
    EXPECT_EQ(reset[33], 0x04);
    EXPECT_EQ(Bytes(&reset[34], &reset[36]), Bytes({0, 0}));  // window
    // One byte short of the 40 needed, and IPv6 endpoints, each give 0 bytes.
    EXPECT_EQ(NetPacket::BuildTcpResetFrom(endpoint4("203.0.113.5", 443), endpoint4("172.30.0.7", 50000), 1, out, 39),
              0u);
    EXPECT_EQ(NetPacket::BuildTcpResetFrom(endpoint6("2001:db8::5", 443), endpoint6("fd00::7", 50000), 1, out,
                                           sizeof out),
              0u);
}

}  // namespace
