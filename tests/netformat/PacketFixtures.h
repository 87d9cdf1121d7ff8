#pragma once
// Packets and checksums built the plain way, independent of NetPacket, so that
// the tests compare our code against a second, obvious reading of the formats.

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "SockaddrUnion.h"

namespace fixture {

using Bytes = std::vector<uint8_t>;

// RFC 1071 as written: big-endian 16-bit words, odd byte padded, end-around carry.
inline uint32_t sum16(const uint8_t* p, size_t n, uint32_t sum = 0) {
    for (size_t i = 0; i < n; i += 2) {
        uint32_t word = static_cast<uint32_t>(p[i]) << 8;
        if (i + 1 < n) word |= p[i + 1];
        sum += word;
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return sum;
}
inline uint32_t sum16(const Bytes& b, uint32_t sum = 0) { return sum16(b.data(), b.size(), sum); }
inline uint16_t checksum(const uint8_t* p, size_t n) { return static_cast<uint16_t>(~sum16(p, n) & 0xffff); }

inline void put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

inline Bytes v4(const char* text) {
    Bytes b(4);
    inet_pton(AF_INET, text, b.data());
    return b;
}
inline Bytes v6(const char* text) {
    Bytes b(16);
    inet_pton(AF_INET6, text, b.data());
    return b;
}

inline TaskProcessor::sockaddr_union endpoint4(const char* text, uint16_t port) {
    TaskProcessor::sockaddr_union a;
    std::memset(&a, 0, sizeof(a));
    a.sin.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin.sin_addr);
    a.sin.sin_port = htons(port);
    return a;
}
inline TaskProcessor::sockaddr_union endpoint6(const char* text, uint16_t port) {
    TaskProcessor::sockaddr_union a;
    std::memset(&a, 0, sizeof(a));
    a.sin6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6.sin6_addr);
    a.sin6.sin6_port = htons(port);
    return a;
}

// TCP header without checksum: data offset counts the options.
inline Bytes tcp(uint16_t sport, uint16_t dport, const Bytes& options = {}, const Bytes& data = {}) {
    Bytes b(20, 0);
    put16(b, 0, sport);
    put16(b, 2, dport);
    b[4] = 0x12; b[5] = 0x34; b[6] = 0x56; b[7] = 0x78;  // sequence
    b[12] = static_cast<uint8_t>(((20 + options.size()) / 4) << 4);
    b[13] = 0x02;  // SYN
    put16(b, 14, 64240);
    append(b, options);
    append(b, data);
    return b;
}

inline Bytes udp(uint16_t sport, uint16_t dport, const Bytes& data = {}, int lengthDelta = 0) {
    Bytes b(8, 0);
    put16(b, 0, sport);
    put16(b, 2, dport);
    put16(b, 4, static_cast<uint16_t>(8 + data.size() + lengthDelta));
    append(b, data);
    return b;
}

struct Ipv4Options {
    uint8_t ihl = 5;
    uint16_t fragment = 0x4000;  // DF
    int totalDelta = 0;
};

// IPv4 header (IHL words, option bytes zero) + transport; valid header checksum.
inline Bytes ipv4(uint8_t protocol, const char* src, const char* dst, const Bytes& transport,
                  Ipv4Options o = {}) {
    const size_t headerLength = o.ihl >= 5 ? o.ihl * 4u : 20u;
    Bytes b(headerLength, 0);
    b[0] = static_cast<uint8_t>(0x40 | o.ihl);
    put16(b, 2, static_cast<uint16_t>(headerLength + transport.size() + o.totalDelta));
    put16(b, 4, 0x1234);
    put16(b, 6, o.fragment);
    b[8] = 64;
    b[9] = protocol;
    Bytes s = v4(src), d = v4(dst);
    std::memcpy(&b[12], s.data(), 4);
    std::memcpy(&b[16], d.data(), 4);
    put16(b, 10, checksum(b.data(), headerLength));
    append(b, transport);
    return b;
}

// IPv6 header + extension headers (already encoded, chained by the caller) + transport.
inline Bytes ipv6(uint8_t nextHeader, const char* src, const char* dst, const Bytes& rest, int lengthDelta = 0) {
    Bytes b(40, 0);
    b[0] = 0x60;
    put16(b, 4, static_cast<uint16_t>(rest.size() + lengthDelta));
    b[6] = nextHeader;
    b[7] = 64;
    Bytes s = v6(src), d = v6(dst);
    std::memcpy(&b[8], s.data(), 16);
    std::memcpy(&b[24], d.data(), 16);
    append(b, rest);
    return b;
}

// An extension header of (len + 1) x 8 bytes: next header, length, padding.
inline Bytes extension8(uint8_t next, uint8_t len) {
    Bytes b((len + 1u) * 8u, 0);
    b[0] = next;
    b[1] = len;
    return b;
}
// An authentication header of (len + 2) x 4 bytes.
inline Bytes extensionAh(uint8_t next, uint8_t len) {
    Bytes b((len + 2u) * 4u, 0);
    b[0] = next;
    b[1] = len;
    return b;
}

// The one's-complement sum over the pseudo-header and the segment, checksum
// field included: a correct segment sums to 0xffff.
inline uint32_t transportSum4(const Bytes& packet, uint8_t protocol) {
    const size_t ihl = (packet[0] & 0x0f) * 4u;
    const size_t segment = packet.size() - ihl;
    uint32_t s = sum16(&packet[12], 8);
    s = sum16(Bytes{0, protocol, static_cast<uint8_t>(segment >> 8), static_cast<uint8_t>(segment)}, s);
    return sum16(&packet[ihl], segment, s);
}
inline uint32_t transportSum6(const Bytes& packet, size_t transportOffset, uint8_t protocol) {
    const size_t segment = packet.size() - transportOffset;
    uint32_t s = sum16(&packet[8], 32);
    s = sum16(Bytes{static_cast<uint8_t>(segment >> 24), static_cast<uint8_t>(segment >> 16),
                    static_cast<uint8_t>(segment >> 8), static_cast<uint8_t>(segment), 0, 0, 0, protocol},
              s);
    return sum16(&packet[transportOffset], segment, s);
}
inline bool transportChecksumValid4(const Bytes& packet, uint8_t protocol) {
    return transportSum4(packet, protocol) == 0xffff;
}
inline bool transportChecksumValid6(const Bytes& packet, size_t transportOffset, uint8_t protocol) {
    return transportSum6(packet, transportOffset, protocol) == 0xffff;
}

// Sets the TCP checksum (at the segment's offset 16) of an IPv4 or IPv6 packet
// whose TCP header starts at tcpOffset, summed from scratch.
inline Bytes withTcpChecksum(Bytes packet, size_t tcpOffset) {
    const bool ipv6 = (packet[0] >> 4) == 6;
    put16(packet, tcpOffset + 16, 0);
    const uint32_t s = ipv6 ? transportSum6(packet, tcpOffset, 6) : transportSum4(packet, 6);
    put16(packet, tcpOffset + 16, static_cast<uint16_t>(~s & 0xffff));
    return packet;
}
inline bool ipv4HeaderChecksumValid(const Bytes& packet) {
    return sum16(packet.data(), (packet[0] & 0x0f) * 4u) == 0xffff;
}

inline Bytes pattern(size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

}  // namespace fixture
