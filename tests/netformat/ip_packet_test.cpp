/*
 * Tests NetPacket's handling of raw IPv4 and IPv6 packets: parsing, flow numbering,
 * one's-complement checksums, building UDP packets, rewriting TCP endpoints, and converting
 * addresses to and from text. The fixture helpers (ipv4, ipv6, tcp, udp, extension8, pattern and
 * others) assemble packets byte by byte. Each result is checked against byte offsets and field
 * values, or against an independent computation such as sum16, checksum or withTcpChecksum. The
 * parseCases table is used twice: once for expected results, and again as a source of truncated
 * prefixes for bounds checking. Randomized tests use fixed seeds, so every failure repeats with
 * the same packets.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "NetPacket.h"
#include "netformat/PacketFixtures.h"

using namespace fixture;
using TaskProcessor::sockaddr_union;

namespace {

// Collects every output of ParseIpPacket so one call can be inspected field by field.
struct Parsed {
    bool ok = false;
    sockaddr_union source{}, destination{};
    // Starts at 0xee rather than 0, so a case that expects protocol 0 fails if the parser never
    // writes the field.
    uint8_t protocol = 0xee;
    const uint8_t* transport = nullptr;
    const uint8_t* payload = nullptr;
    size_t payloadLength = 0;
    const char* error = nullptr;
};

// Runs ParseIpPacket on the whole buffer. The returned pointers point into packet, so the caller
// must keep packet alive while using them.
Parsed parse(const Bytes& packet) {
    Parsed p;
    p.ok = NetPacket::ParseIpPacket(packet.data(), packet.size(), p.source, p.destination, p.protocol, p.transport,
                                    p.payload, p.payloadLength, p.error);
    return p;
}

// Reads the port for whichever family the parser stored and converts it to host order. Cases with
// no ports, such as ICMP, expect 0 here.
uint16_t portOf(const sockaddr_union& a) { return ntohs(a.sa.sa_family == AF_INET ? a.sin.sin_port : a.sin6.sin6_port); }

// One row of the parse table. The offsets are counted from the first byte of packet, and the
// expected payload length is taken as everything from payloadOffset to the end.
struct ParseCase {
    const char* name;
    Bytes packet;
    const char* error;  // nullptr: must parse
    uint8_t protocol = 0;
    size_t transportOffset = 0;
    size_t payloadOffset = 0;
    uint16_t sourcePort = 0;
    uint16_t destinationPort = 0;
};

std::vector<ParseCase> parseCases() {
    // With these 20 option bytes the table below still expects the payload at 40, which is 20
    // bytes past the TCP start, so the option bytes are reported as payload.
    const Bytes options20 = pattern(20, 0x30);
    // The parser does not walk ICMP, so this row expects protocol 0 and a payload starting right
    // at the transport offset 20.
    const Bytes icmpEcho = {8, 0, 0xf7, 0xff, 0, 1, 0, 1, 'p', 'i', 'n', 'g'};
    // The middle header has length field 1 and spans 16 bytes. The chain is 8 + 16 + 8 = 32 bytes,
    // which puts TCP at 40 + 32 = 72 and its payload at 92.
    Bytes threeLayers = extension8(60, 0);  // hop-by-hop -> destination options
    append(threeLayers, extension8(43, 1));  // -> routing
    append(threeLayers, extension8(6, 0));   // -> TCP
    append(threeLayers, tcp(1000, 2000, {}, pattern(5)));
    // One 8-byte hop-by-hop header before UDP, so the row expects the transport at 48 and the
    // payload at 56.
    Bytes hopUdp = extension8(17, 0);
    append(hopUdp, udp(53, 5353, pattern(9)));
    // The row below expects TCP right after these bytes, at 40 + 24 = 64.
    Bytes ahTcp = extensionAh(6, 4);  // 24 bytes
    append(ahTcp, tcp(7, 8));
    Bytes fragment = extension8(17, 0);  // the fragment header is 8 bytes
    // Sets the next-header byte of the fragment header to UDP explicitly. The row still expects
    // the parser to stop at next header 44 and report protocol 0.
    fragment[0] = 17;
    append(fragment, udp(1, 2, pattern(4)));
    Bytes hopTooLong = extension8(17, 3);  // claims 32 bytes, only 16 follow
    // Cuts the data so the header's claimed length runs 16 bytes past the end. The parser must
    // fail here instead of reading beyond the buffer.
    hopTooLong.resize(16);
    // IHL 6 means a 24-byte IPv4 header, so TCP starts at 24 and its payload at 44.
    Bytes ihl6 = ipv4(6, "10.0.0.1", "10.0.0.2", tcp(80, 8080), {.ihl = 6});
    // IHL 15 claims a 60-byte header.
    Bytes ihl15 = ipv4(17, "10.0.0.1", "10.0.0.2", udp(1, 2, pattern(12)), {.ihl = 15});
    ihl15.resize(40);  // 60-byte header claimed in a 40-byte packet
    // Rewrites the total length to match the cut size, so the total-length check passes and only
    // the header-length check can fail.
    put16(ihl15, 2, 40);
    // IHL 4 means 16 bytes, below the 20-byte IPv4 minimum.
    Bytes ihl4 = ipv4(6, "10.0.0.1", "10.0.0.2", tcp(80, 8080), {.ihl = 4});

    // Fields follow ParseCase order: name, packet, expected error, protocol, transport offset,
    // payload offset, source and destination port. Error rows leave the rest at zero.
    return {
        {"ipv4 udp", ipv4(17, "10.1.2.3", "8.8.8.8", udp(40000, 53, pattern(30))), nullptr, 17, 20, 28, 40000, 53},
        {"ipv4 udp empty payload", ipv4(17, "10.1.2.3", "8.8.8.8", udp(1, 2)), nullptr, 17, 20, 28, 1, 2},
        {"ipv4 tcp syn with 20 option bytes", ipv4(6, "10.0.0.1", "1.1.1.1", tcp(5555, 443, options20)), nullptr, 6,
         20, 40, 5555, 443},
        {"ipv4 tcp bare header", ipv4(6, "10.0.0.1", "1.1.1.1", tcp(1, 2)), nullptr, 6, 20, 40, 1, 2},
        {"ipv4 icmp echo", ipv4(1, "10.0.0.1", "1.1.1.1", icmpEcho), nullptr, 0, 20, 20, 0, 0},
        {"ipv4 header with options", ihl6, nullptr, 6, 24, 44, 80, 8080},
        {"ipv4 below 20 bytes", Bytes{0x45, 0, 0, 19, 0, 0, 0, 0, 64, 17, 0, 0, 1, 2, 3, 4, 5, 6, 7},
         "Data size is less than IPv4 header minimal size"},
        {"ipv4 total length too big", ipv4(17, "1.2.3.4", "5.6.7.8", udp(1, 2), {.totalDelta = 1}),
         "Data length mismatch in IPv4"},
        {"ipv4 total length too small", ipv4(17, "1.2.3.4", "5.6.7.8", udp(1, 2), {.totalDelta = -1}),
         "Data length mismatch in IPv4"},
        {"ipv4 more fragments", ipv4(17, "1.2.3.4", "5.6.7.8", udp(1, 2), {.fragment = 0x2000}),
         "Fragmentation is not supported for IPv4"},
        {"ipv4 last fragment", ipv4(17, "1.2.3.4", "5.6.7.8", udp(1, 2), {.fragment = 0x0010}),
         "Fragmentation is not supported for IPv4"},
        {"ipv4 ihl 4", ihl4, "Incorrect header length in IPv4"},
        {"ipv4 ihl 0", ipv4(6, "10.0.0.1", "10.0.0.2", tcp(80, 8080), {.ihl = 0}), "Incorrect header length in IPv4"},
        {"ipv4 ihl x 4 beyond length", ihl15, "Incorrect header length in IPv4"},
        {"ipv4 tcp shorter than header", ipv4(6, "1.2.3.4", "5.6.7.8", pattern(19)), "Data size is less than tcp header"},
        {"ipv4 udp shorter than header", ipv4(17, "1.2.3.4", "5.6.7.8", pattern(7)), "Data size is less than udp header"},
        {"ipv4 udp length one less", ipv4(17, "1.2.3.4", "5.6.7.8", udp(1, 2, pattern(10), -1)),
         "Packet size not mach size in UDP header"},
        {"ipv4 udp length one more", ipv4(17, "1.2.3.4", "5.6.7.8", udp(1, 2, pattern(10), 1)),
         "Packet size not mach size in UDP header"},
        {"ipv6 udp", ipv6(17, "fd0d:86fa:c3bc::2", "2001:db8::1", udp(1234, 53, pattern(17))), nullptr, 17, 40, 48, 1234,
         53},
        {"ipv6 tcp", ipv6(6, "fd0d:86fa:c3bc::2", "2001:db8::1", tcp(1234, 443, {}, pattern(3))), nullptr, 6, 40, 60,
         1234, 443},
        {"ipv6 icmpv6", ipv6(58, "fd0d:86fa:c3bc::2", "ff02::1", Bytes{128, 0, 0, 0, 0, 1, 0, 1}), nullptr, 0, 40, 40},
        {"ipv6 hop-by-hop then udp", ipv6(0, "fd0d:86fa:c3bc::2", "2001:db8::1", hopUdp), nullptr, 17, 48, 56, 53, 5353},
        {"ipv6 three extension headers then tcp", ipv6(0, "fd0d::2", "2001:db8::1", threeLayers), nullptr, 6, 72, 92,
         1000, 2000},
        {"ipv6 authentication header then tcp", ipv6(51, "fd0d::2", "2001:db8::1", ahTcp), nullptr, 6, 64, 84, 7, 8},
        {"ipv6 fragment is not walked", ipv6(44, "fd0d::2", "2001:db8::1", fragment), nullptr, 0, 40, 40},
        {"ipv6 esp", ipv6(50, "fd0d::2", "2001:db8::1", pattern(24)), nullptr, 0, 40, 40},
        {"ipv6 no next header", ipv6(59, "fd0d::2", "2001:db8::1", pattern(2)), nullptr, 0, 40, 40},
        {"ipv6 below 40 bytes", Bytes(39, 0x60), "Data size less than IPv6 header minimal size"},
        {"ipv6 exactly 40 bytes", ipv6(17, "fd0d::2", "fd0d::3", {}), "Data length is too small while parse IPv6 header"},
        {"ipv6 payload length mismatch", ipv6(17, "fd0d::2", "fd0d::3", udp(1, 2), 1), "Data length mismatch in IPv6"},
        {"ipv6 one byte after the header", ipv6(59, "fd0d::2", "fd0d::3", Bytes{0}),
         "Data length is too small while parse IPv6 header"},
        {"ipv6 extension header beyond the data", ipv6(0, "fd0d::2", "fd0d::3", hopTooLong),
         "Data length is too small while parse IPv6 header"},
        {"ipv6 tcp shorter than header", ipv6(6, "fd0d::2", "fd0d::3", pattern(19)), "Data size is less than tcp header"},
        {"ipv6 udp length mismatch", ipv6(17, "fd0d::2", "fd0d::3", udp(1, 2, pattern(3), -1)),
         "Packet size not mach size in UDP header"},
        {"version 5", Bytes{0x50, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "Unsupported network protocol"},
        {"empty", Bytes{}, "Unsupported network protocol"},
    };
}

}  // namespace

// Error rows check only that parsing failed with the exact message. Successful rows check the
// protocol, both offsets as pointer differences from the input, the payload length and both ports.
TEST(ParseIpPacket, Table) {
    for (const ParseCase& c : parseCases()) {
        SCOPED_TRACE(c.name);
        Parsed p = parse(c.packet);
        if (c.error != nullptr) {
            EXPECT_FALSE(p.ok);
            // A failure must come with a message; this assertion stops the row before the string
            // comparison if none was given.
            ASSERT_NE(p.error, nullptr);
            EXPECT_STREQ(p.error, c.error);
            continue;
        }
        // Streams the parser's message so a failing must-parse row shows why it failed. The guard
        // covers a null message.
        ASSERT_TRUE(p.ok) << (p.error ? p.error : "");
        EXPECT_EQ(p.protocol, c.protocol);
        // Subtracting the input's own data pointer shows that the outputs point into the caller's
        // buffer.
        EXPECT_EQ(p.transport - c.packet.data(), static_cast<ptrdiff_t>(c.transportOffset));
        EXPECT_EQ(p.payload - c.packet.data(), static_cast<ptrdiff_t>(c.payloadOffset));
        EXPECT_EQ(p.payloadLength, c.packet.size() - c.payloadOffset);
        EXPECT_EQ(portOf(p.source), c.sourcePort);
        EXPECT_EQ(portOf(p.destination), c.destinationPort);
    }
}

// Shows that the parser overwrites the entire sockaddr_union, not only the family, port and
// address fields.
TEST(ParseIpPacket, FillsAddressesAndZeroesTheRest) {
    Bytes packet = ipv4(17, "172.30.0.5", "9.9.9.9", udp(1111, 53));
    Parsed p;
    // Fills the source with 0xab so any byte the parser leaves unwritten shows up in the memcmp
    // below.
    std::memset(&p.source, 0xab, sizeof(p.source));
    p.ok = NetPacket::ParseIpPacket(packet.data(), packet.size(), p.source, p.destination, p.protocol, p.transport,
                                    p.payload, p.payloadLength, p.error);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.source.sa.sa_family, AF_INET);
    EXPECT_EQ(NetPacket::AddressToText(p.source), "172.30.0.5");
    EXPECT_EQ(NetPacket::AddressToText(p.destination), "9.9.9.9");
    // Zero-initialized, so every byte outside family, port and address, such as sin_zero, is
    // expected to be 0.
    sockaddr_union expected{};
    expected.sin.sin_family = AF_INET;
    expected.sin.sin_port = htons(1111);
    inet_pton(AF_INET, "172.30.0.5", &expected.sin.sin_addr);
    EXPECT_EQ(std::memcmp(&p.source, &expected, sizeof(expected)), 0) << "bytes beyond the address must be zero";

    Bytes packet6 = ipv6(6, "fd0d:86fa:c3bc::7", "2001:db8::9", tcp(1, 2));
    // Reuses p, so the IPv6 checks also show that a second parse replaces the IPv4 results.
    p = parse(packet6);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.destination.sa.sa_family, AF_INET6);
    EXPECT_EQ(NetPacket::AddressToText(p.source), "fd0d:86fa:c3bc::7");
    EXPECT_EQ(NetPacket::AddressToText(p.destination), "2001:db8::9");
}

// Every prefix of a valid packet sits in a heap block of exactly its size, so
// that ASan reports any read past the end.
TEST(ParseIpPacket, EveryPrefixStaysInBounds) {
    // Feeds every prefix length from 0 up to the full size. Most prefixes must be refused with a
    // message; any accepted one must keep its payload inside the buffer.
    for (const ParseCase& c : parseCases()) {
        SCOPED_TRACE(c.name);
        for (size_t n = 0; n <= c.packet.size(); ++n) {
            // Allocates at least one byte so the pointer stays non-null when n is 0, while the
            // length passed on is still 0.
            std::unique_ptr<uint8_t[]> copy(new uint8_t[n ? n : 1]);
            if (n != 0) std::memcpy(copy.get(), c.packet.data(), n);
            Parsed p;
            p.ok = NetPacket::ParseIpPacket(copy.get(), n, p.source, p.destination, p.protocol, p.transport,
                                            p.payload, p.payloadLength, p.error);
            if (p.ok) {
                EXPECT_GE(p.payload, copy.get());
                EXPECT_LE(p.payload + p.payloadLength, copy.get() + n);
            } else {
                EXPECT_NE(p.error, nullptr);
            }
            const sockaddr_union s = endpoint4("1.2.3.4", 1), d = endpoint4("5.6.7.8", 2);
            // The result is ignored; only the memory accesses matter. The rewrite may change copy,
            // so FlowNumber below can see rewritten bytes.
            NetPacket::RewriteTcpEndpoints(s, d, copy.get(), n);
            // FlowNumber must never be 0, even for an empty or refused buffer.
            EXPECT_NE(NetPacket::FlowNumber(copy.get(), n), 0u);
        }
    }
}

// The flow number is the same for every packet of a flow, whatever its
// payload, and differs as soon as an address, the protocol or a port does.
TEST(FlowNumber, NamesTheFlowByAddressesProtocolAndPorts) {
    // Computes the flow number over the whole packet.
    auto of = [](const Bytes& packet) { return NetPacket::FlowNumber(packet.data(), packet.size()); };
    const uint32_t base = of(ipv4(17, "10.0.0.1", "10.0.0.2", udp(1000, 53, pattern(20))));
    // Changes only the payload length (300 vs 20 bytes) and its content, and expects the same
    // number.
    EXPECT_EQ(of(ipv4(17, "10.0.0.1", "10.0.0.2", udp(1000, 53, pattern(300, 7)))), base);
    struct Case {
        const char* name;
        Bytes packet;
    };
    // Each packet differs from the base in exactly one property named in its label.
    const Case others[] = {
        {"source address", ipv4(17, "10.0.0.3", "10.0.0.2", udp(1000, 53, pattern(20)))},
        {"destination address", ipv4(17, "10.0.0.1", "10.0.0.4", udp(1000, 53, pattern(20)))},
        {"source port", ipv4(17, "10.0.0.1", "10.0.0.2", udp(1001, 53, pattern(20)))},
        {"destination port", ipv4(17, "10.0.0.1", "10.0.0.2", udp(1000, 54, pattern(20)))},
        {"protocol", ipv4(6, "10.0.0.1", "10.0.0.2", tcp(1000, 53))},
        {"IPv6", ipv6(17, "2001:db8::1", "2001:db8::2", udp(1000, 53, pattern(20)))},
    };
    // The label is streamed so a collision names the property that failed to change the number.
    for (const Case& c : others) EXPECT_NE(of(c.packet), base) << c.name;
    // IPv6 ports count as well.
    EXPECT_NE(of(ipv6(6, "2001:db8::1", "2001:db8::2", tcp(1, 2))), of(ipv6(6, "2001:db8::1", "2001:db8::2", tcp(1, 3))));
    // A later fragment has no ports: all fragments of a datagram count alike.
    Bytes first = ipv4(17, "10.0.0.1", "10.0.0.2", udp(1000, 53, pattern(20)));
    // Both copies keep the same UDP ports; only the flags and fragment-offset word at byte 6
    // differs between them.
    Bytes later = first;
    put16(first, 6, 0x2000);  // more fragments
    put16(later, 6, 0x0010);  // offset 128
    // Equal numbers show that fragmented packets are numbered without their transport ports.
    EXPECT_EQ(of(first), of(later));
}

TEST(Checksum, Rfc1071Vectors) {
    // RFC 1071 section 3: the words 0001 f203 f4f5 f6f7 sum to ddf2.
    const Bytes words = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    // ChecksumAdd returns the folded 16-bit sum without taking its complement.
    EXPECT_EQ(NetPacket::ChecksumAdd(words.data(), words.size(), 0), 0xddf2u);
    // Complementing and masking to 16 bits gives the checksum that would go on the wire.
    EXPECT_EQ(~NetPacket::ChecksumAdd(words.data(), words.size(), 0) & 0xffff, 0x220du);
    // An odd byte is the high half of a zero-padded word.
    const Bytes odd = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6};
    // Trace: 0001 + f203 + f4f5 + f600 = 2dcf9, which folds to dcf9 + 2 = dcfb.
    EXPECT_EQ(NetPacket::ChecksumAdd(odd.data(), odd.size(), 0), 0xdcfbu);
    const Bytes one = {0xab};
    // A single byte counts as the high half of the word 0xab00.
    EXPECT_EQ(NetPacket::ChecksumAdd(one.data(), 1, 0), 0xab00u);
    // End-around carry: ffff + ffff + 0001 folds to 0001.
    const Bytes carry = {0xff, 0xff, 0xff, 0xff, 0x00, 0x01};
    EXPECT_EQ(NetPacket::ChecksumAdd(carry.data(), carry.size(), 0), 0x0001u);
    // A zero length with a null pointer reads nothing and returns the start value unchanged.
    EXPECT_EQ(NetPacket::ChecksumAdd(nullptr, 0, 0x1234), 0x1234u);
    EXPECT_EQ(NetPacket::ChecksumFold(0x2fffeu), 0x0001u);  // 2 + fffe = 1 0000 -> 1
}

// Uses the fixture's sum16 as a byte-wise reference for ChecksumAdd. Offsets 0 to 7 cover every
// start alignment within 8 bytes.
TEST(Checksum, AgreesWithPlainSumAtEveryLengthAndAlignment) {
    std::mt19937 random(7);
    Bytes data(300);
    for (auto& b : data) b = static_cast<uint8_t>(random());
    for (size_t offset = 0; offset < 8; ++offset) {
        // The step 1 + n / 16 tests every length up to 16 and then sparser ones: 16 to 18, 32 to
        // 35, 256 to 273.
        for (size_t n = 0; n + offset <= data.size(); n += 1 + n / 16) {
            // A random 16-bit start checks that the incoming partial sum is folded in correctly.
            const uint32_t start = random() & 0xffff;
            ASSERT_EQ(NetPacket::ChecksumAdd(data.data() + offset, n, start), sum16(data.data() + offset, n, start))
                << "offset " << offset << " length " << n;
        }
    }
}

TEST(Checksum, CarriesOutOfEveryWordWidthComeBack) {
    // All-ones and near-all-ones words overflow every partial sum; lengths
    // around the 8- and 32-byte steps and up to the largest IP packet.
    for (const uint8_t fill : {uint8_t{0xff}, uint8_t{0xfe}, uint8_t{0x80}}) {
        // The seven spare bytes let the 65535-byte run start at offset 7 and stay inside the
        // buffer.
        Bytes data(65535 + 7, fill);
        // One byte differs from the fill, so the words are not all the same.
        data[3] = 0x01;
        for (const size_t n : {31u, 32u, 33u, 63u, 64u, 65u, 1300u, 4095u, 65535u}) {
            // Offsets 1 and 7 start reads off even and 8-byte boundaries.
            for (size_t offset : {0u, 1u, 7u}) {
                ASSERT_EQ(NetPacket::ChecksumAdd(data.data() + offset, n, 0xffff),
                          sum16(data.data() + offset, n, 0xffff))
                    << "fill " << int(fill) << " offset " << offset << " length " << n;
            }
        }
    }
}

// A first call with no buffer returns false but still reports the header length, so callers can
// size the buffer. The real build then goes into a buffer filled with 0xcc.
TEST(BuildIpPacket, Ipv4UdpHeadersAndChecksums) {
    const sockaddr_union s = endpoint4("172.30.255.254", 53), d = endpoint4("172.30.0.9", 40001);
    const Bytes payload = pattern(33);
    size_t headerLength = 0;
    // 28 = 20 bytes of IPv4 header + 8 bytes of UDP header.
    EXPECT_FALSE(NetPacket::BuildIpPacket(s, d, 17, payload.data(), payload.size(), true, nullptr, 0, headerLength));
    ASSERT_EQ(headerLength, 28u);
    Bytes packet(headerLength + payload.size(), 0xcc);
    ASSERT_TRUE(NetPacket::BuildIpPacket(s, d, 17, payload.data(), payload.size(), true, packet.data(), packet.size(),
                                         headerLength));
    // Version 4 with IHL 5, TOS 0, total length 28 + 33 = 61, ID 0, the don't-fragment flag (0x40)
    // with offset 0, TTL 64, protocol 17.
    const Bytes expectedHeader = {0x45, 0, 0, 61, 0, 0, 0x40, 0, 64, 17};
    EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 10), expectedHeader);
    EXPECT_TRUE(ipv4HeaderChecksumValid(packet));
    EXPECT_EQ(Bytes(packet.begin() + 12, packet.begin() + 16), v4("172.30.255.254"));
    EXPECT_EQ(Bytes(packet.begin() + 16, packet.begin() + 20), v4("172.30.0.9"));
    EXPECT_EQ(get16(&packet[20]), 53);
    EXPECT_EQ(get16(&packet[22]), 40001);
    // UDP length 8 + 33 = 41.
    EXPECT_EQ(get16(&packet[24]), 41);
    // Checks that the pseudo-header, UDP header and payload sum to a valid checksum.
    EXPECT_TRUE(transportChecksumValid4(packet, 17));
    EXPECT_EQ(Bytes(packet.begin() + 28, packet.end()), payload);
    // The built packet must also pass ParseIpPacket and report the same payload length.
    Parsed p = parse(packet);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.payloadLength, payload.size());
}

TEST(BuildIpPacket, Ipv6UdpHeadersAndChecksums) {
    const sockaddr_union s = endpoint6("2001:db8::53", 53), d = endpoint6("fd0d:86fa:c3bc::4", 5000);
    const Bytes payload = pattern(101, 9);
    size_t headerLength = 0;
    // 48 = 40 bytes of IPv6 header + 8 bytes of UDP header.
    EXPECT_FALSE(NetPacket::BuildIpPacket(s, d, 17, payload.data(), payload.size(), true, nullptr, 0, headerLength));
    ASSERT_EQ(headerLength, 48u);
    Bytes packet(headerLength + payload.size());
    ASSERT_TRUE(NetPacket::BuildIpPacket(s, d, 17, payload.data(), payload.size(), true, packet.data(), packet.size(),
                                         headerLength));
    // Version 6, traffic class and flow label 0, payload length 8 + 101 = 109, next header 17, hop
    // limit 64.
    const Bytes expectedHeader = {0x60, 0, 0, 0, 0, 109, 17, 64};
    EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 8), expectedHeader);
    EXPECT_EQ(Bytes(packet.begin() + 8, packet.begin() + 24), v6("2001:db8::53"));
    EXPECT_EQ(Bytes(packet.begin() + 24, packet.begin() + 40), v6("fd0d:86fa:c3bc::4"));
    EXPECT_TRUE(transportChecksumValid6(packet, 40, 17));
    ASSERT_TRUE(parse(packet).ok);
}

// The payload already sits in the buffer after the header space, and false is passed. The checksum
// must still be right and the staged payload bytes unchanged.
TEST(BuildIpPacket, HeadersAloneWithPayloadStagedInPlace) {
    const sockaddr_union s = endpoint4("10.0.0.1", 7), d = endpoint4("10.0.0.2", 8);
    Bytes packet(28 + 11);
    const Bytes payload = pattern(11, 3);
    // 28 bytes are left free at the front for the IPv4 and UDP headers.
    std::copy(payload.begin(), payload.end(), packet.begin() + 28);
    size_t headerLength = 0;
    ASSERT_TRUE(NetPacket::BuildIpPacket(s, d, 17, packet.data() + 28, 11, false, packet.data(), packet.size(),
                                         headerLength));
    EXPECT_TRUE(transportChecksumValid4(packet, 17));
    EXPECT_EQ(Bytes(packet.begin() + 28, packet.end()), payload);
}

// UDP uses 0 to mean "no checksum", so a computed checksum of 0 must be sent as 0xffff.
TEST(BuildIpPacket, ZeroChecksumGoesOutAsAllOnes) {
    const sockaddr_union s = endpoint4("10.0.0.1", 1000), d = endpoint4("10.0.0.2", 2000);
    // Find the payload word that brings the whole sum to 0xffff.
    Bytes packet(30);
    Bytes payload = {0, 0};
    size_t headerLength = 0;
    // The first build uses a zero payload word and only serves to fill in the headers.
    ASSERT_TRUE(NetPacket::BuildIpPacket(s, d, 17, payload.data(), 2, true, packet.data(), packet.size(), headerLength));
    // Zeroes the UDP checksum field at byte 26 so the sum below leaves it out.
    put16(packet, 26, 0);
    // Sums the source and destination addresses at bytes 12 to 19, the address part of the
    // pseudo-header.
    uint32_t rest = sum16(&packet[12], 8);
    // The rest of the pseudo-header: a zero byte, protocol 17, and UDP length 10 (8 header bytes +
    // 2 payload bytes).
    rest = sum16(Bytes{0, 17, 0, 10}, rest);
    // Sums the UDP header with its checksum zeroed, plus the zero payload word from the first
    // build.
    rest = sum16(&packet[20], 10, rest);
    const uint16_t word = static_cast<uint16_t>(0xffff - rest);
    payload = {static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
    ASSERT_TRUE(NetPacket::BuildIpPacket(s, d, 17, payload.data(), 2, true, packet.data(), packet.size(), headerLength));
    // The complemented sum is 0, so the field must read 0xffff instead.
    EXPECT_EQ(get16(&packet[26]), 0xffff);
    EXPECT_TRUE(transportChecksumValid4(packet, 17));
}

// Covers each way a build can fail, and which header length is reported in each case.
TEST(BuildIpPacket, RefusesWhatItCannotBuild) {
    const sockaddr_union s4 = endpoint4("10.0.0.1", 1), d4 = endpoint4("10.0.0.2", 2);
    const sockaddr_union d6 = endpoint6("::1", 2);
    Bytes buffer(100, 0xaa);
    const Bytes payload = pattern(8);

    // 12345 is a marker: the mixed-family call must leave it untouched.
    size_t headerLength = 12345;
    EXPECT_FALSE(NetPacket::BuildIpPacket(s4, d6, 17, payload.data(), 8, true, buffer.data(), buffer.size(), headerLength));
    EXPECT_EQ(headerLength, 12345u) << "mixed families leave the header length alone";

    EXPECT_FALSE(NetPacket::BuildIpPacket(s4, d4, 6, payload.data(), 8, true, buffer.data(), buffer.size(), headerLength));
    // TCP builds are refused, but the header length is still reported: 20 + 20 = 40 for IPv4.
    EXPECT_EQ(headerLength, 40u);
    EXPECT_EQ(buffer, Bytes(100, 0xaa)) << "a TCP build writes nothing";
    EXPECT_FALSE(NetPacket::BuildIpPacket(endpoint6("::1", 1), d6, 6, payload.data(), 8, true, nullptr, 0, headerLength));
    // For IPv6 the reported TCP header length is 40 + 20 = 60.
    EXPECT_EQ(headerLength, 60u);

    EXPECT_FALSE(NetPacket::BuildIpPacket(s4, d4, 1, payload.data(), 8, true, buffer.data(), buffer.size(), headerLength));
    // ICMP is neither TCP nor UDP, so the length is set to kInvalidHeaderLength.
    EXPECT_EQ(headerLength, NetPacket::kInvalidHeaderLength);
    sockaddr_union unix1{}, unix2{};
    unix1.sa.sa_family = unix2.sa.sa_family = AF_UNIX;
    headerLength = 0;
    EXPECT_FALSE(NetPacket::BuildIpPacket(unix1, unix2, 17, payload.data(), 8, true, buffer.data(), buffer.size(),
                                          headerLength));
    EXPECT_EQ(headerLength, NetPacket::kInvalidHeaderLength);

    // Room for the headers but not the payload.
    std::fill(buffer.begin(), buffer.end(), 0xaa);
    // 35 bytes are one short of the 28 + 8 = 36 needed.
    EXPECT_FALSE(NetPacket::BuildIpPacket(s4, d4, 17, payload.data(), 8, true, buffer.data(), 35, headerLength));
    EXPECT_EQ(headerLength, 28u);
    EXPECT_EQ(buffer, Bytes(100, 0xaa)) << "nothing is written when the payload does not fit";
}

// Checks that a too-large payload is refused instead of the 16-bit length fields overflowing.
TEST(BuildIpPacket, LengthFieldsNeverWrap) {
    struct Case {
        const char* name;
        bool ipv6;
        size_t payload;
        bool ok;
    };
    // IPv4 total length 28 + 65507 = 0xffff is the largest allowed. IPv6 counts only the UDP part,
    // so 8 + 65527 = 0xffff is its largest.
    const Case cases[] = {
        {"ipv4 largest", false, 0xffff - 28, true},
        {"ipv4 one more", false, 0xffff - 27, false},
        {"ipv4 what a 16-bit payload check lets through", false, 0xffff, false},
        {"ipv6 largest", true, 0xffff - 8, true},
        {"ipv6 one more", true, 0xffff - 7, false},
    };
    Bytes payload(0x10000, 0x5a);
    // The buffer can hold every case, so a refusal can only come from the length limits, not from
    // the buffer size.
    Bytes buffer(0x10000 + 64);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const sockaddr_union s = c.ipv6 ? endpoint6("fd0d::1", 1) : endpoint4("10.0.0.1", 1);
        const sockaddr_union d = c.ipv6 ? endpoint6("fd0d::2", 2) : endpoint4("10.0.0.2", 2);
        size_t headerLength = 0;
        const bool ok = NetPacket::BuildIpPacket(s, d, 17, payload.data(), c.payload, true, buffer.data(), buffer.size(),
                                                 headerLength);
        EXPECT_EQ(ok, c.ok);
        if (ok) {
            // Accepted builds must parse back when cut to header length plus payload.
            Bytes packet(buffer.begin(), buffer.begin() + headerLength + c.payload);
            EXPECT_TRUE(parse(packet).ok);
        }
    }
    uint8_t header[8];
    // The UDP length field holds 8 + payload length, so 0xffff - 8 is the largest payload that
    // fits.
    EXPECT_TRUE(NetPacket::FillUdpHeader(1, 2, 0, 0xffff - 8, header));
    EXPECT_FALSE(NetPacket::FillUdpHeader(1, 2, 0, 0xffff - 7, header));
}

// BuildIpHeaders writes only the headers, using a payload sum and length supplied by the caller.
TEST(BuildIpHeaders, TakesThePayloadSumFromTheCaller) {
    const sockaddr_union s = endpoint6("fd0d::1", 4500), d = endpoint6("fd0d::2", 4501);
    const Bytes payload = pattern(77, 0x11);
    Bytes packet(48);
    // sum16 supplies the payload's partial sum, which goes into the UDP checksum without the
    // payload present.
    ASSERT_TRUE(NetPacket::BuildIpHeaders(s, d, 17, sum16(payload), payload.size(), packet.data(), packet.size()));
    append(packet, payload);
    EXPECT_TRUE(transportChecksumValid6(packet, 40, 17));
    // 47 bytes are one short of the 48 bytes of headers.
    EXPECT_FALSE(NetPacket::BuildIpHeaders(s, d, 17, 0, 1, packet.data(), 47));
}

namespace {

struct RewriteCase {
    const char* name;
    Bytes packet;
    bool ipv6;
    // Offset of the TCP header, used to find its ports and its checksum at tcpOffset + 16.
    size_t tcpOffset;
};

std::vector<RewriteCase> rewriteCases() {
    // Length field 1 makes a 16-byte extension header, so TCP starts at 40 + 16 = 56. The TCP
    // header carries 12 option bytes and 31 payload bytes.
    Bytes hop = extension8(6, 1);
    append(hop, tcp(50000, 443, pattern(12, 4), pattern(31)));
    // The rewrite keeps the packet's checksums as right as they were: the
    // packets come in with correct ones, as the stacks send them.
    std::vector<RewriteCase> cases = {
        {"ipv4 syn with options", ipv4(6, "172.30.0.7", "93.184.216.34", tcp(50000, 443, pattern(20, 2))), false, 20},
        {"ipv4 odd payload", ipv4(6, "172.30.0.7", "93.184.216.34", tcp(50000, 443, {}, pattern(1301))), false, 20},
        {"ipv4 header options", ipv4(6, "172.30.0.7", "1.2.3.4", tcp(1, 2, {}, pattern(9)), {.ihl = 7}), false, 28},
        {"ipv6 plain", ipv6(6, "fd0d:86fa:c3bc::7", "2001:db8::1", tcp(50000, 443, {}, pattern(100))), true, 40},
        {"ipv6 behind hop-by-hop", ipv6(0, "fd0d:86fa:c3bc::7", "2001:db8::1", hop), true, 56},
    };
    // Gives each packet a correct TCP checksum before any rewrite.
    for (RewriteCase& c : cases) c.packet = withTcpChecksum(c.packet, c.tcpOffset);
    return cases;
}

}  // namespace

// Each packet is rewritten, parsed back and verified. Then a byte-by-byte comparison with the
// original checks that nothing outside the rewritten fields moved.
TEST(RewriteTcpEndpoints, NewEndpointsAndChecksumsThatVerify) {
    for (RewriteCase& c : rewriteCases()) {
        SCOPED_TRACE(c.name);
        const sockaddr_union s = c.ipv6 ? endpoint6("fd0d:86fa:c3bc::fffd", 3128) : endpoint4("172.30.255.253", 3128);
        const sockaddr_union d = c.ipv6 ? endpoint6("fd0d:86fa:c3bc::1", 40404) : endpoint4("172.30.0.1", 40404);
        // Copy taken before the rewrite, for the byte comparison at the end.
        Bytes before = c.packet;
        ASSERT_TRUE(NetPacket::RewriteTcpEndpoints(s, d, c.packet.data(), c.packet.size()));
        Parsed p = parse(c.packet);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(NetPacket::AddressToText(p.source), NetPacket::AddressToText(s));
        EXPECT_EQ(NetPacket::AddressToText(p.destination), NetPacket::AddressToText(d));
        EXPECT_EQ(portOf(p.source), 3128);
        EXPECT_EQ(portOf(p.destination), 40404);
        if (c.ipv6) {
            EXPECT_TRUE(transportChecksumValid6(c.packet, c.tcpOffset, 6));
        } else {
            EXPECT_TRUE(ipv4HeaderChecksumValid(c.packet));
            EXPECT_TRUE(transportChecksumValid4(c.packet, 6));
        }
        // Only addresses, ports and the two checksums change.
        for (size_t i = 0; i < before.size(); ++i) {
            // IPv6 addresses take bytes 8 to 39; IPv4 addresses take bytes 12 to 19.
            const bool address = c.ipv6 ? (i >= 8 && i < 40) : (i >= 12 && i < 20);
            const bool ipChecksum = !c.ipv6 && (i == 10 || i == 11);
            const bool ports = i >= c.tcpOffset && i < c.tcpOffset + 4;
            // The TCP checksum sits 16 bytes into the TCP header.
            const bool tcpChecksum = i == c.tcpOffset + 16 || i == c.tcpOffset + 17;
            if (!(address || ipChecksum || ports || tcpChecksum)) {
                ASSERT_EQ(before[i], c.packet[i]) << "byte " << i;
            }
        }
    }
}

// A refused packet must come back unchanged.
TEST(RewriteTcpEndpoints, RefusesWhatIsNotATcpPacketOfTheFamily) {
    const sockaddr_union s4 = endpoint4("1.1.1.1", 1), d4 = endpoint4("2.2.2.2", 2);
    const sockaddr_union s6 = endpoint6("::1", 1), d6 = endpoint6("::2", 2);
    struct Case {
        const char* name;
        Bytes packet;
        sockaddr_union s, d;
    };
    // The rows cover: not TCP, packet and endpoint families that differ, endpoints of two
    // families, a bad IHL, and a header that stops at 10 bytes.
    Case cases[] = {
        {"udp", ipv4(17, "10.0.0.1", "10.0.0.2", udp(1, 2)), s4, d4},
        {"ipv4 packet, ipv6 endpoints", ipv4(6, "10.0.0.1", "10.0.0.2", tcp(1, 2)), s6, d6},
        {"ipv6 packet, ipv4 endpoints", ipv6(6, "fd0d::1", "fd0d::2", tcp(1, 2)), s4, d4},
        {"mixed endpoints", ipv4(6, "10.0.0.1", "10.0.0.2", tcp(1, 2)), s4, d6},
        {"ihl 4", ipv4(6, "10.0.0.1", "10.0.0.2", tcp(1, 2), {.ihl = 4}), s4, d4},
        {"truncated", Bytes{0x45, 0, 0, 10, 0, 0, 0, 0, 64, 6}, s4, d4},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes before = c.packet;
        EXPECT_FALSE(NetPacket::RewriteTcpEndpoints(c.s, c.d, c.packet.data(), c.packet.size()));
        EXPECT_EQ(c.packet, before) << "a refused packet is left as it was";
    }
}

namespace {

// A random TCP packet with correct checksums: IPv4 (IHL 5 to 8) or IPv6
// (sometimes behind a hop-by-hop header), 0 to 1400 payload bytes.
struct RandomSegment {
    Bytes packet;
    size_t tcpOffset;
    // Chooses between IPv6 with a 40-byte base header and IPv4 with an IHL-sized header.
    bool ipv6;
};

// Draws the family, payload, ports, flags, addresses and header layout from random, so one seed
// gives one exact sequence of packets.
RandomSegment randomSegment(std::mt19937& random) {
    auto bytes = [&](size_t n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<uint8_t>(random());
        return b;
    };
    RandomSegment r;
    r.ipv6 = random() % 2 == 1;
    const Bytes payload = bytes(random() % 1401);
    Bytes segment = tcp(static_cast<uint16_t>(random()), static_cast<uint16_t>(random()), {}, payload);
    // Byte 13 of the TCP header holds the flags, so every flag combination can occur.
    segment[13] = static_cast<uint8_t>(random());
    if (r.ipv6) {
        const bool hop = random() % 3 == 0;
        Bytes rest = hop ? extension8(6, 0) : Bytes{};
        append(rest, segment);
        r.packet = ipv6(hop ? 0 : 6, "::1", "::2", rest);
        const Bytes s = bytes(32);
        // Replaces both 16-byte IPv6 addresses at once with random bytes.
        std::memcpy(&r.packet[8], s.data(), 32);
        // The hop-by-hop header adds 8 bytes before TCP.
        r.tcpOffset = hop ? 48 : 40;
    } else {
        // IHL 5 to 8 places TCP at offset 20, 24, 28 or 32.
        const uint8_t ihl = static_cast<uint8_t>(5 + random() % 4);
        r.packet = ipv4(6, "0.0.0.0", "0.0.0.0", segment, {.ihl = ihl});
        const Bytes s = bytes(8);
        std::memcpy(&r.packet[12], s.data(), 8);
        // The header checksum covers its own field, so the field is zeroed before the sum is
        // taken.
        put16(r.packet, 10, 0);
        put16(r.packet, 10, checksum(r.packet.data(), ihl * 4u));
        r.tcpOffset = ihl * 4u;
    }
    // Runs last because the TCP pseudo-header includes the random addresses written above.
    r.packet = withTcpChecksum(r.packet, r.tcpOffset);
    return r;
}

// Returns a zeroed union with a random address and port for the given family. The port is stored
// as drawn.
sockaddr_union randomEndpoint(std::mt19937& random, bool ipv6) {
    sockaddr_union a;
    std::memset(&a, 0, sizeof a);
    uint8_t address[16];
    for (auto& x : address) x = static_cast<uint8_t>(random());
    if (ipv6) {
        a.sin6.sin6_family = AF_INET6;
        std::memcpy(&a.sin6.sin6_addr, address, 16);
        a.sin6.sin6_port = static_cast<uint16_t>(random());
    } else {
        a.sin.sin_family = AF_INET;
        std::memcpy(&a.sin.sin_addr, address, 4);
        a.sin.sin_port = static_cast<uint16_t>(random());
    }
    return a;
}

// The rewrite done the plain way: fields set, both checksums summed again.
Bytes rewrittenFromScratch(Bytes packet, size_t tcpOffset, const sockaddr_union& s, const sockaddr_union& d) {
    // The family comes from the source endpoint alone; callers pass endpoints of one family.
    const bool ipv6 = s.sa.sa_family == AF_INET6;
    if (ipv6) {
        std::memcpy(&packet[8], &s.sin6.sin6_addr, 16);
        std::memcpy(&packet[24], &d.sin6.sin6_addr, 16);
        // Copies the ports as they are stored in the union, in network order, which is also their
        // order on the wire.
        std::memcpy(&packet[tcpOffset], &s.sin6.sin6_port, 2);
        std::memcpy(&packet[tcpOffset + 2], &d.sin6.sin6_port, 2);
    } else {
        std::memcpy(&packet[12], &s.sin.sin_addr, 4);
        std::memcpy(&packet[16], &d.sin.sin_addr, 4);
        std::memcpy(&packet[tcpOffset], &s.sin.sin_port, 2);
        std::memcpy(&packet[tcpOffset + 2], &d.sin.sin_port, 2);
        // tcpOffset equals IHL * 4 here, so the header checksum covers the whole IPv4 header,
        // options included.
        put16(packet, 10, 0);
        put16(packet, 10, checksum(packet.data(), tcpOffset));
    }
    // The TCP checksum is recomputed last, over the pseudo-header with the new addresses.
    return withTcpChecksum(packet, tcpOffset);
}

}  // namespace

// 3000 random packets with seed 1624. Both rewrite forms must produce exactly the bytes of a full
// recompute. RewriteTcpEndpoints finds TCP itself; the parsed form is given the transport pointer.
TEST(RewriteTcpEndpoints, AdjustedChecksumsEqualAFullRecompute) {
    std::mt19937 random(1624);
    for (int i = 0; i < 3000; ++i) {
        SCOPED_TRACE(i);
        RandomSegment r = randomSegment(random);
        const sockaddr_union s = randomEndpoint(random, r.ipv6), d = randomEndpoint(random, r.ipv6);
        const Bytes expected = rewrittenFromScratch(r.packet, r.tcpOffset, s, d);
        Bytes viaParse = r.packet;
        ASSERT_TRUE(NetPacket::RewriteTcpEndpoints(s, d, viaParse.data(), viaParse.size()));
        ASSERT_EQ(viaParse, expected);
        Parsed p = parse(r.packet);
        ASSERT_TRUE(p.ok);
        Bytes parsed = r.packet;
        // The transport pointer comes from parsing r.packet, so its offset is moved onto the copy
        // being rewritten.
        ASSERT_TRUE(NetPacket::RewriteParsedTcpEndpoints(s, d, parsed.data(), parsed.size(),
                                                         parsed.data() + (p.transport - r.packet.data())));
        ASSERT_EQ(parsed, expected);
    }
}

// A segment damaged on the way must not come out of the rewrite with a
// checksum that passes: the receiving stack would take the damage as data.
TEST(RewriteTcpEndpoints, AWrongChecksumStaysWrong) {
    // The damage is placed before the rewrite. The sums taken before and after must match, so the
    // rewrite keeps an existing error instead of computing a fresh valid checksum.
    std::mt19937 random(99);
    struct Case {
        const char* name;
        bool ipv6;
        size_t flipAt;  // from the end of the packet; 0 flips the IPv4 header checksum
    };
    const Case cases[] = {{"ipv4 payload byte", false, 1}, {"ipv6 payload byte", true, 1},
                          {"ipv4 header checksum", false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 200; ++i) {
            RandomSegment r = randomSegment(random);
            while (r.ipv6 != c.ipv6) r = randomSegment(random);
            // flipAt 0 flips bit 0x40 in the low byte of the IPv4 header checksum.
            if (c.flipAt == 0)
                r.packet[11] ^= 0x40;
            else if (r.packet.size() > r.tcpOffset + 20)
                r.packet[r.packet.size() - c.flipAt] ^= 0x01;
            else
                r.packet[r.tcpOffset + 16] ^= 0x01;  // no payload: the checksum itself
            // The full sum over pseudo-header and segment, taken on the damaged packet.
            const uint32_t tcpBefore = r.ipv6 ? transportSum6(r.packet, r.tcpOffset, 6) : transportSum4(r.packet, 6);
            // IPv6 has no header checksum; the 0 is never compared.
            const uint32_t ipBefore = r.ipv6 ? 0 : sum16(r.packet.data(), r.tcpOffset);
            const sockaddr_union s = randomEndpoint(random, r.ipv6), d = randomEndpoint(random, r.ipv6);
            ASSERT_TRUE(NetPacket::RewriteTcpEndpoints(s, d, r.packet.data(), r.packet.size()));
            const uint32_t tcpAfter = r.ipv6 ? transportSum6(r.packet, r.tcpOffset, 6) : transportSum4(r.packet, 6);
            // The sums over the packet, pseudo-header included, stay as they were.
            EXPECT_EQ(tcpAfter, tcpBefore);
            if (c.flipAt == 0) {
                // The header sum is also kept unchanged, so the header checksum stays invalid
                // while the TCP checksum stays valid.
                EXPECT_EQ(sum16(r.packet.data(), r.tcpOffset), ipBefore);
                EXPECT_FALSE(ipv4HeaderChecksumValid(r.packet));
                EXPECT_TRUE(transportChecksumValid4(r.packet, 6));
            } else {
                // 0xffff is the sum a correct segment gives, so any other value means the damage
                // is still detected.
                EXPECT_NE(tcpAfter, 0xffffu);
                if (!r.ipv6) {
                    EXPECT_TRUE(ipv4HeaderChecksumValid(r.packet));
                }
            }
        }
    }
}

// The parsed form must refuse a transport pointer that lies outside its place in the packet. IHL 6
// puts TCP at 24.
TEST(RewriteTcpEndpoints, ParsedFormRefusesAHeaderOutsideItsPlace) {
    const sockaddr_union s = endpoint4("172.30.255.253", 3128), d = endpoint4("172.30.0.1", 40404);
    Bytes packet = withTcpChecksum(ipv4(6, "172.30.0.7", "1.2.3.4", tcp(1, 2, {}, pattern(9)), {.ihl = 6}), 24);
    const Bytes before = packet;
    struct Case {
        const char* name;
        ptrdiff_t offset;
        size_t length;
    };
    // Rows: a pointer at 20 inside the IP header, 4 bytes before the packet, 8 bytes past its end,
    // and a length of 43 that leaves only 19 bytes from offset 24.
    const Case cases[] = {
        {"inside the IP header", 20, before.size()}, {"before the packet", -4, before.size()},
        {"past the end", static_cast<ptrdiff_t>(before.size()) + 8, before.size()},
        {"less than 20 bytes left", 24, 43},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes space(before.size() + 64, 0);
        // The 16 bytes before and 64 after the copy keep the out-of-range pointers inside
        // allocated memory.
        std::memcpy(space.data() + 16, before.data(), before.size());
        uint8_t* p = space.data() + 16;
        EXPECT_FALSE(NetPacket::RewriteParsedTcpEndpoints(s, d, p, c.length, p + c.offset));
        EXPECT_EQ(Bytes(p, p + before.size()), before);
    }
    const sockaddr_union s6 = endpoint6("::1", 1), d6 = endpoint6("::2", 2);
    // IPv6 endpoints on an IPv4 packet are refused and leave the packet unchanged.
    EXPECT_FALSE(NetPacket::RewriteParsedTcpEndpoints(s6, d6, packet.data(), packet.size(), packet.data() + 24));
    EXPECT_EQ(packet, before);
    // The same packet with matching endpoints and the right pointer is accepted, and both
    // checksums verify.
    EXPECT_TRUE(NetPacket::RewriteParsedTcpEndpoints(s, d, packet.data(), packet.size(), packet.data() + 24));
    EXPECT_TRUE(ipv4HeaderChecksumValid(packet));
    EXPECT_TRUE(transportChecksumValid4(packet, 6));
}

TEST(AddressText, ToText) {
    EXPECT_EQ(NetPacket::AddressToText(endpoint4("172.30.255.254", 53)), "172.30.255.254");
    EXPECT_EQ(NetPacket::AddressToText(endpoint6("fd0d:86fa:c3bc::1", 53)), "fd0d:86fa:c3bc::1");
    // An IPv4-mapped IPv6 address keeps its dotted tail in text form.
    EXPECT_EQ(NetPacket::AddressToText(endpoint6("::ffff:1.2.3.4", 0)), "::ffff:1.2.3.4");
    sockaddr_union none{};
    // A zeroed union, which has no family, gives an empty string, as AF_UNIX does.
    EXPECT_EQ(NetPacket::AddressToText(none), "");
    none.sa.sa_family = AF_UNIX;
    EXPECT_EQ(NetPacket::AddressToText(none), "");
}

TEST(AddressText, Ipv4) {
    in_addr a{};
    EXPECT_TRUE(NetPacket::ParseIpv4Text("172.30.0.1", a));
    EXPECT_EQ(ntohl(a.s_addr), 0xac1e0001u);
    // Refused: empty text, three parts, an octet over 255, a trailing space, IPv6 text, and
    // letters.
    for (const char* bad : {"", "1.2.3", "256.1.1.1", "1.2.3.4 ", "::1", "a.b.c.d"}) {
        EXPECT_FALSE(NetPacket::ParseIpv4Text(bad, a)) << bad;
    }
    EXPECT_FALSE(NetPacket::ParseIpv4Text(std::string("1.2.3.4\0.5", 10), a));
}

TEST(AddressText, Ipv6StripsBrackets) {
    const Bytes loopback = v6("::1");
    // All of these, including doubled, reversed and unbalanced brackets, must parse as the
    // loopback address.
    for (const char* text : {"::1", "[::1]", "[[::1]]", "]::1[", "[::1"}) {
        uint8_t out[16] = {};
        EXPECT_TRUE(NetPacket::ParseIpv6Text(text, out)) << text;
        EXPECT_EQ(Bytes(out, out + 16), loopback) << text;
    }
    // Invalid input, including a bracketed address followed by a port, must be refused.
    for (const char* bad : {"", "[]", "1.2.3.4", "[::1]:80", "::g", "[:[:1]"}) {
        uint8_t out[16];
        // Filled with 0x77 to show that a failed parse leaves the output untouched.
        std::memset(out, 0x77, 16);
        EXPECT_FALSE(NetPacket::ParseIpv6Text(bad, out)) << bad;
        EXPECT_EQ(Bytes(out, out + 16), Bytes(16, 0x77)) << "written only on success: " << bad;
    }
}
