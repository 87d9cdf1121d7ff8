#include "NetPacket.h"

#include <arpa/inet.h>

#include <bit>
#include <cstring>

#include "ByteOrder.h"

namespace NetPacket {

namespace {

using TaskProcessor::sockaddr_union;

using ByteOrder::load16be;

inline void put16(uint8_t* p, uint32_t value) { ByteOrder::store16be(p, static_cast<uint16_t>(value)); }

// One's-complement addition of 64-bit words: the carry out of bit 63 comes
// back in at bit 0, so the sum folds to the same 16-bit checksum.
inline uint64_t addWithCarry(uint64_t a, uint64_t b) {
    a += b;
    return a + (a < b);
}

size_t ipHeaderLengthFor(sa_family_t family) {
    if (family == AF_INET) return kIpv4HeaderLength;
    if (family == AF_INET6) return kIpv6HeaderLength;
    return 0;
}

size_t transportHeaderLengthFor(uint8_t protocol) {
    if (protocol == kProtocolTcp) return kTcpHeaderLength;
    if (protocol == kProtocolUdp) return kUdpHeaderLength;
    return 0;
}

void setPorts(sockaddr_union& source, sockaddr_union& destination, const uint8_t* transport) {
    // sin_port and sin6_port share their place, but go through the member of the family.
    uint16_t sourcePort, destinationPort;
    std::memcpy(&sourcePort, transport, 2);
    std::memcpy(&destinationPort, transport + 2, 2);
    if (source.sa.sa_family == AF_INET) {
        source.sin.sin_port = sourcePort;
        destination.sin.sin_port = destinationPort;
    } else {
        source.sin6.sin6_port = sourcePort;
        destination.sin6.sin6_port = destinationPort;
    }
}

// The transport part of a packet whose IP header ends at offset.
bool parseTransport(const uint8_t* data, size_t length, size_t offset, uint8_t nextHeader,
                    sockaddr_union& source, sockaddr_union& destination, uint8_t& protocol,
                    const uint8_t*& transportHeader, const uint8_t*& payload, size_t& payloadLength,
                    const char*& errorText) {
    const uint8_t* transport = data + offset;
    const size_t remaining = length - offset;
    if (nextHeader == kProtocolTcp && remaining < kTcpHeaderLength) {
        errorText = "Data size is less than tcp header";
        return false;
    }
    if (nextHeader == kProtocolUdp) {
        if (remaining < kUdpHeaderLength) {
            errorText = "Data size is less than udp header";
            return false;
        }
        if (load16be(transport + 4) != remaining) {
            errorText = "Packet size not mach size in UDP header";
            return false;
        }
    }
    // Any other protocol has no header we read: protocol 0, all of it payload.
    const size_t headerLength = transportHeaderLengthFor(nextHeader);
    if (headerLength != 0) setPorts(source, destination, transport);
    protocol = headerLength != 0 ? nextHeader : 0;
    transportHeader = transport;
    payload = transport + headerLength;
    payloadLength = remaining - headerLength;
    return true;
}

// The header fields that name a flow.
struct Ipv4FlowFields {
    static constexpr size_t versionAndLength = 0;  // version in the high nibble, 32-bit words in the low
    static constexpr size_t fragment = 6;          // flags and offset
    static constexpr size_t protocol = 9;
    static constexpr size_t addresses = 12;        // source, then destination
    static constexpr size_t addressesLength = 8;
    static constexpr uint16_t moreFragmentsAndOffset = 0x3fff;
};
struct Ipv6FlowFields {
    static constexpr size_t nextHeader = 6;
    static constexpr size_t addresses = 8;
    static constexpr size_t addressesLength = 32;
};
constexpr size_t kPortsLength = 4;  // source and destination port of TCP and UDP

// FNV-1a over the bytes.
uint32_t mixFlow(uint32_t hash, const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i) hash = (hash ^ data[i]) * 16777619u;
    return hash;
}

}  // namespace

uint32_t FlowNumber(const uint8_t* data, size_t length) {
    uint32_t hash = 2166136261u;
    const uint8_t version = length > 0 ? data[0] >> 4 : 0;
    if (version == 4 && length >= kIpv4HeaderLength) {
        const uint8_t protocol = data[Ipv4FlowFields::protocol];
        hash = mixFlow(hash, &protocol, 1);
        hash = mixFlow(hash, data + Ipv4FlowFields::addresses, Ipv4FlowFields::addressesLength);
        const size_t transport = size_t{data[Ipv4FlowFields::versionAndLength] & 0x0fu} * 4;
        const bool fragment = (load16be(data + Ipv4FlowFields::fragment) & Ipv4FlowFields::moreFragmentsAndOffset) != 0;
        if ((protocol == kProtocolTcp || protocol == kProtocolUdp) && !fragment && transport >= kIpv4HeaderLength &&
            length >= transport + kPortsLength)
            hash = mixFlow(hash, data + transport, kPortsLength);
    } else if (version == 6 && length >= kIpv6HeaderLength) {
        const uint8_t protocol = data[Ipv6FlowFields::nextHeader];
        hash = mixFlow(hash, &protocol, 1);
        hash = mixFlow(hash, data + Ipv6FlowFields::addresses, Ipv6FlowFields::addressesLength);
        if ((protocol == kProtocolTcp || protocol == kProtocolUdp) && length >= kIpv6HeaderLength + kPortsLength)
            hash = mixFlow(hash, data + kIpv6HeaderLength, kPortsLength);
    }
    return hash == 0 ? 1 : hash;
}

uint32_t ChecksumFold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

uint32_t ChecksumAdd(const uint8_t* data, size_t length, uint32_t sum) {
    // Sums native-order 64-bit words with end-around carry and swaps once at
    // the end: the one's-complement sum does not depend on the byte order or on
    // the word width (RFC 1071 2.A, 2.B). Four sums run side by side so the
    // carries do not form one chain.
    uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    size_t i = 0;
    for (; i + 32 <= length; i += 32) {
        uint64_t w0, w1, w2, w3;
        std::memcpy(&w0, data + i, 8);
        std::memcpy(&w1, data + i + 8, 8);
        std::memcpy(&w2, data + i + 16, 8);
        std::memcpy(&w3, data + i + 24, 8);
        s0 = addWithCarry(s0, w0);
        s1 = addWithCarry(s1, w1);
        s2 = addWithCarry(s2, w2);
        s3 = addWithCarry(s3, w3);
    }
    uint64_t acc = addWithCarry(addWithCarry(s0, s1), addWithCarry(s2, s3));
    for (; i + 8 <= length; i += 8) {
        uint64_t w;
        std::memcpy(&w, data + i, 8);
        acc = addWithCarry(acc, w);
    }
    uint64_t tail = 0;
    for (; i + 2 <= length; i += 2) {
        uint16_t w;
        std::memcpy(&w, data + i, 2);
        tail += w;
    }
    if (i < length) {
        // The odd last byte is the high byte of a zero-padded big-endian word.
        uint8_t pair[2] = {data[i], 0};
        uint16_t w;
        std::memcpy(&w, pair, 2);
        tail += w;
    }
    acc = addWithCarry(acc, tail);
    acc = (acc & 0xffffffffu) + (acc >> 32);
    acc = (acc & 0xffffffffu) + (acc >> 32);
    uint32_t folded = ChecksumFold(static_cast<uint32_t>(acc));
    if constexpr (std::endian::native == std::endian::little) {
        folded = ((folded & 0xff) << 8) | (folded >> 8);
    }
    return ChecksumFold(ChecksumFold(sum) + folded);
}

bool ParseIpPacket(const uint8_t* data, size_t length, sockaddr_union& source, sockaddr_union& destination,
                   uint8_t& protocol, const uint8_t*& transportHeader, const uint8_t*& payload,
                   size_t& payloadLength, const char*& errorText) {
    std::memset(&source, 0, sizeof(source));
    std::memset(&destination, 0, sizeof(destination));
    protocol = 0;
    transportHeader = nullptr;
    payload = nullptr;
    payloadLength = 0;

    const int version = (data != nullptr && length > 0) ? data[0] >> 4 : 0;
    if (version == 4) {
        if (length < kIpv4HeaderLength) {
            errorText = "Data size is less than IPv4 header minimal size";
            return false;
        }
        if (load16be(data + 2) != length) {
            errorText = "Data length mismatch in IPv4";
            return false;
        }
        const uint16_t fragment = load16be(data + 6);
        if ((fragment & 0x2000) != 0 || (fragment & 0x1fff) != 0) {
            errorText = "Fragmentation is not supported for IPv4";
            return false;
        }
        // Below 5 words the transport header would start inside the IP header
        // and a rewrite of its ports would land on the addresses.
        const size_t headerLength = static_cast<size_t>(data[0] & 0x0f) * 4;
        if (headerLength < kIpv4HeaderLength || headerLength > length) {
            errorText = "Incorrect header length in IPv4";
            return false;
        }
        source.sin.sin_family = AF_INET;
        destination.sin.sin_family = AF_INET;
        std::memcpy(&source.sin.sin_addr, data + 12, 4);
        std::memcpy(&destination.sin.sin_addr, data + 16, 4);
        return parseTransport(data, length, headerLength, data[9], source, destination, protocol,
                              transportHeader, payload, payloadLength, errorText);
    }
    if (version == 6) {
        if (length < kIpv6HeaderLength) {
            errorText = "Data size less than IPv6 header minimal size";
            return false;
        }
        if (static_cast<size_t>(load16be(data + 4)) + kIpv6HeaderLength != length) {
            errorText = "Data length mismatch in IPv6";
            return false;
        }
        source.sin6.sin6_family = AF_INET6;
        destination.sin6.sin6_family = AF_INET6;
        std::memcpy(&source.sin6.sin6_addr, data + 8, 16);
        std::memcpy(&destination.sin6.sin6_addr, data + 24, 16);
        if (length - kIpv6HeaderLength < 2) {
            errorText = "Data length is too small while parse IPv6 header";
            return false;
        }
        // Extension headers as RFC 8200 lays them out. Each step advances by at
        // least 8 bytes and never past the end, so the walk ends.
        size_t offset = kIpv6HeaderLength;
        uint8_t next = data[6];
        for (;;) {
            // Hop-by-hop (0), routing (43), destination options (60) and the
            // authentication header (51) are walked.
            const bool walked = next == 0 || next == 43 || next == 60 || next == 51;
            if (!walked) {
                // TCP, UDP, or protocol 0 for the rest: ICMPv6, fragment (44),
                // ESP (50), no next header (59) and anything unknown.
                return parseTransport(data, length, offset, next, source, destination, protocol,
                                      transportHeader, payload, payloadLength, errorText);
            }
            // Both length forms need the header's first two bytes; the
            // authentication header counts 4-byte words, the others 8-byte ones.
            size_t extensionLength = 0;
            if (length - offset >= 2) {
                const size_t units = data[offset + 1];
                extensionLength = next == 51 ? (units + 2) * 4 : (units + 1) * 8;
            }
            if (extensionLength == 0 || extensionLength > length - offset) {
                errorText = "Data length is too small while parse IPv6 header";
                return false;
            }
            next = data[offset];
            offset += extensionLength;
        }
    }
    errorText = "Unsupported network protocol";
    return false;
}

bool ParseIpPacket(uint8_t* data, size_t length, sockaddr_union& source, sockaddr_union& destination,
                   uint8_t& protocol, uint8_t*& transportHeader, uint8_t*& payload, size_t& payloadLength,
                   const char*& errorText) {
    const uint8_t* transport = nullptr;
    const uint8_t* body = nullptr;
    const bool ok = ParseIpPacket(static_cast<const uint8_t*>(data), length, source, destination, protocol,
                                  transport, body, payloadLength, errorText);
    // Both point into data, which the caller may change.
    transportHeader = const_cast<uint8_t*>(transport);
    payload = const_cast<uint8_t*>(body);
    return ok;
}

namespace {
// Where the pseudo-header's addresses lie in the IP header.
struct PseudoHeaderFields {
    static constexpr size_t ipv4Addresses = 12, ipv4AddressBytes = 8;
    static constexpr size_t ipv6Addresses = 8, ipv6AddressBytes = 32;
};
}  // namespace

bool TcpChecksumValid(const uint8_t* packet, size_t length, const uint8_t* tcpHeader) {
    if (packet == nullptr || tcpHeader == nullptr || length == 0 || tcpHeader < packet) return false;
    const size_t offset = static_cast<size_t>(tcpHeader - packet);
    if (offset > length || length - offset < kTcpHeaderLength) return false;
    const size_t segment = length - offset;
    uint32_t sum = 0;
    const int version = packet[0] >> 4;
    if (version == 4 && offset >= kIpv4HeaderLength) {
        sum = ChecksumAdd(packet + PseudoHeaderFields::ipv4Addresses, PseudoHeaderFields::ipv4AddressBytes, 0);
    } else if (version == 6 && offset >= kIpv6HeaderLength) {
        sum = ChecksumAdd(packet + PseudoHeaderFields::ipv6Addresses, PseudoHeaderFields::ipv6AddressBytes, 0);
    } else {
        return false;
    }
    // The upper-layer length (32 bits for IPv6, whose high half is zero below
    // 64 KiB) and the protocol.
    sum = ChecksumFold(sum + static_cast<uint32_t>(segment >> 16) + static_cast<uint32_t>(segment & 0xffff) +
                       kProtocolTcp);
    return ChecksumFold(ChecksumAdd(tcpHeader, segment, sum)) == 0xffff;
}

bool BuildIpPacket(const sockaddr_union& source, const sockaddr_union& destination, uint8_t protocol,
                   const uint8_t* payload, size_t payloadLength, bool copyPayload, uint8_t* buffer,
                   size_t bufferSize, size_t& headerLength) {
    if (source.sa.sa_family != destination.sa.sa_family) return false;
    const size_t ipLength = ipHeaderLengthFor(source.sa.sa_family);
    const size_t transportLength = transportHeaderLengthFor(protocol);
    if (ipLength == 0 || transportLength == 0) {
        headerLength = kInvalidHeaderLength;
        return false;
    }
    headerLength = ipLength + transportLength;
    if (buffer == nullptr || bufferSize < headerLength) return false;
    if (payload == nullptr && payloadLength != 0) return false;
    if (copyPayload && bufferSize - headerLength < payloadLength) return false;
    const uint32_t payloadSum = ChecksumAdd(payload, payloadLength, 0);
    if (!BuildIpHeaders(source, destination, protocol, payloadSum, payloadLength, buffer, bufferSize)) return false;
    // memmove: a caller may have staged the payload inside the buffer.
    if (copyPayload && payloadLength != 0) std::memmove(buffer + headerLength, payload, payloadLength);
    return true;
}

bool BuildIpHeaders(const sockaddr_union& source, const sockaddr_union& destination, uint8_t protocol,
                    uint32_t payloadSum, size_t payloadLength, uint8_t* buffer, size_t bufferSize) {
    if (source.sa.sa_family != destination.sa.sa_family) return false;
    const size_t ipLength = ipHeaderLengthFor(source.sa.sa_family);
    const size_t transportLength = transportHeaderLengthFor(protocol);
    // TCP segments are never built here, only rewritten; refused before the
    // buffer is touched.
    if (ipLength == 0 || protocol != kProtocolUdp) return false;
    // Both length fields are 16 bits; a larger payload would wrap them.
    if (payloadLength > 0xffff - transportLength) return false;
    if (ipLength == kIpv4HeaderLength && payloadLength > 0xffff - kIpv4HeaderLength - transportLength) return false;
    if (buffer == nullptr || bufferSize < ipLength + transportLength) return false;

    uint32_t runningSum = ChecksumFold(payloadSum);
    uint8_t* header = buffer;
    if (ipLength == kIpv4HeaderLength) {
        std::memset(header, 0, kIpv4HeaderLength);
        header[0] = 0x45;
        put16(header + 2, static_cast<uint32_t>(kIpv4HeaderLength + transportLength + payloadLength));
        put16(header + 6, 0x4000);  // Don't Fragment
        header[8] = 64;
        header[9] = protocol;
        FillIpv4Header(source.sin.sin_addr, destination.sin.sin_addr, header, runningSum);
    } else {
        std::memset(header, 0, kIpv6HeaderLength);
        header[0] = 0x60;
        put16(header + 4, static_cast<uint32_t>(transportLength + payloadLength));
        header[6] = protocol;
        header[7] = 64;
        AddIpv6PseudoHeader(source.sin6.sin6_addr, destination.sin6.sin6_addr, header, runningSum);
    }

    uint8_t* transport = buffer + ipLength;
    const uint16_t sourcePort = source.sa.sa_family == AF_INET ? source.sin.sin_port : source.sin6.sin6_port;
    const uint16_t destinationPort =
        destination.sa.sa_family == AF_INET ? destination.sin.sin_port : destination.sin6.sin6_port;
    return FillUdpHeader(sourcePort, destinationPort, runningSum, payloadLength, transport);
}

void FillIpv4Header(const in_addr& source, const in_addr& destination, uint8_t* header, uint32_t& runningSum) {
    const size_t headerLength = static_cast<size_t>(header[0] & 0x0f) * 4;
    std::memcpy(header + 12, &source, 4);
    std::memcpy(header + 16, &destination, 4);
    header[10] = 0;
    header[11] = 0;
    put16(header + 10, ~ChecksumAdd(header, headerLength, 0) & 0xffff);
    const size_t totalLength = load16be(header + 2);
    const size_t transportLength = totalLength >= headerLength ? totalLength - headerLength : 0;
    runningSum = ChecksumAdd(header + 12, 8, runningSum);
    runningSum = ChecksumFold(runningSum + header[9] + static_cast<uint32_t>(transportLength));
}

void AddIpv6PseudoHeader(const in6_addr& source, const in6_addr& destination, uint8_t* header,
                         uint32_t& runningSum) {
    std::memcpy(header + 8, &source, 16);
    std::memcpy(header + 24, &destination, 16);
    runningSum = ChecksumAdd(header + 8, 32, runningSum);
    // The 32-bit upper-layer length: the payload length field, high half zero.
    runningSum = ChecksumFold(runningSum + load16be(header + 4) + header[6]);
}

bool FillUdpHeader(uint16_t sourcePort, uint16_t destinationPort, uint32_t runningSum, size_t payloadLength,
                   uint8_t* header) {
    if (payloadLength > 0xffff - kUdpHeaderLength) return false;
    std::memcpy(header, &sourcePort, 2);
    std::memcpy(header + 2, &destinationPort, 2);
    put16(header + 4, static_cast<uint32_t>(payloadLength + kUdpHeaderLength));
    header[6] = 0;
    header[7] = 0;
    uint32_t checksum = ~ChecksumAdd(header, kUdpHeaderLength, runningSum) & 0xffff;
    // 0 would mean "no checksum" to the receiver.
    if (checksum == 0) checksum = 0xffff;
    put16(header + 6, checksum);
    return true;
}

namespace {

// RFC 1624 eqn. 3, HC' = ~(~HC + ~m + m'): a checksum field at p adjusted by
// delta, the one's-complement sum of the new words and of the complements of
// the old ones. The packet's own sum is kept, so a checksum that was wrong
// before the change stays wrong after it.
inline void adjustChecksum(uint8_t* p, uint32_t delta) {
    const uint32_t sum = ChecksumFold((~load16be(p) & 0xffffu) + ChecksumFold(delta));
    put16(p, ~sum & 0xffff);
}

// The big-endian 16-bit words of a few bytes (length even, at most 64), added
// without folding: 32 words cannot carry out of 32 bits.
inline uint32_t wordSum(const uint8_t* p, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i < length; i += 2) sum += load16be(p + i);
    return sum;
}

// The difference that replacing the bytes at old by the same number of bytes
// at now makes to a one's-complement sum over them (length even, at most 32).
inline uint32_t replacementDelta(const uint8_t* old, const uint8_t* now, size_t length, uint32_t delta) {
    const uint32_t removed = ChecksumFold(wordSum(old, length));
    return ChecksumFold(ChecksumFold(delta) + (~removed & 0xffffu) + wordSum(now, length));
}

}  // namespace

bool RewriteTcpEndpoints(const sockaddr_union& newSource, const sockaddr_union& newDestination, uint8_t* packet,
                         size_t length) {
    sockaddr_union source, destination;
    uint8_t protocol = 0;
    uint8_t* tcp = nullptr;
    uint8_t* payload = nullptr;
    size_t payloadLength = 0;
    const char* errorText = nullptr;
    if (!ParseIpPacket(packet, length, source, destination, protocol, tcp, payload, payloadLength, errorText)) {
        return false;
    }
    if (protocol != kProtocolTcp) return false;
    return RewriteParsedTcpEndpoints(newSource, newDestination, packet, length, tcp);
}

bool RewriteParsedTcpEndpoints(const sockaddr_union& newSource, const sockaddr_union& newDestination,
                               uint8_t* packet, size_t length, const uint8_t* tcpHeader) {
    if (packet == nullptr || tcpHeader == nullptr || length == 0) return false;
    if (newSource.sa.sa_family != newDestination.sa.sa_family) return false;
    const int version = packet[0] >> 4;
    const sa_family_t family = newSource.sa.sa_family;
    const bool ipv4 = family == AF_INET;
    if (!((ipv4 && version == 4) || (family == AF_INET6 && version == 6))) return false;
    // The caller's transport header must lie behind the IP header and leave
    // room for a TCP header: nothing outside the packet is touched.
    if (tcpHeader < packet || static_cast<size_t>(tcpHeader - packet) > length) return false;
    const size_t tcpOffset = static_cast<size_t>(tcpHeader - packet);
    if (length - tcpOffset < kTcpHeaderLength) return false;
    if (ipv4 ? (length < kIpv4HeaderLength || tcpOffset != static_cast<size_t>(packet[0] & 0x0f) * 4 ||
                tcpOffset < kIpv4HeaderLength)
             : tcpOffset < kIpv6HeaderLength) {
        return false;
    }
    uint8_t* tcp = packet + tcpOffset;

    // Only the address and port words change, so both checksums are adjusted
    // by the difference (RFC 1624) instead of summing the payload again.
    uint8_t ports[4];
    const uint16_t sourcePort = ipv4 ? newSource.sin.sin_port : newSource.sin6.sin6_port;
    const uint16_t destinationPort = ipv4 ? newDestination.sin.sin_port : newDestination.sin6.sin6_port;
    std::memcpy(ports, &sourcePort, 2);
    std::memcpy(ports + 2, &destinationPort, 2);
    uint32_t addressDelta;
    if (ipv4) {
        uint8_t addresses[8];
        std::memcpy(addresses, &newSource.sin.sin_addr, 4);
        std::memcpy(addresses + 4, &newDestination.sin.sin_addr, 4);
        addressDelta = replacementDelta(packet + 12, addresses, 8, 0);
        std::memcpy(packet + 12, addresses, 8);
        adjustChecksum(packet + 10, addressDelta);
    } else {
        uint8_t addresses[32];
        std::memcpy(addresses, &newSource.sin6.sin6_addr, 16);
        std::memcpy(addresses + 16, &newDestination.sin6.sin6_addr, 16);
        addressDelta = replacementDelta(packet + 8, addresses, 32, 0);
        std::memcpy(packet + 8, addresses, 32);
    }
    // The pseudo-header holds the addresses: the TCP checksum takes their
    // difference as well as the ports'.
    const uint32_t tcpDelta = replacementDelta(tcp, ports, 4, addressDelta);
    std::memcpy(tcp, ports, 4);
    adjustChecksum(tcp + 16, tcpDelta);
    return true;
}

std::string AddressToText(const sockaddr_union& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.sa.sa_family == AF_INET) {
        if (inet_ntop(AF_INET, &address.sin.sin_addr, text, sizeof(text)) == nullptr) return {};
        return text;
    }
    if (address.sa.sa_family == AF_INET6) {
        if (inet_ntop(AF_INET6, &address.sin6.sin6_addr, text, sizeof(text)) == nullptr) return {};
        return text;
    }
    return {};
}

bool ParseIpv4Text(const std::string& text, in_addr& out) {
    // inet_pton stops at a NUL; "1.2.3.4\0junk" is not an address.
    if (text.find('\0') != std::string::npos) return false;
    return inet_pton(AF_INET, text.c_str(), &out) == 1;
}

bool ParseIpv6Text(const std::string& text, uint8_t* out) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && (text[begin] == '[' || text[begin] == ']')) ++begin;
    while (end > begin && (text[end - 1] == '[' || text[end - 1] == ']')) --end;
    const std::string bare = text.substr(begin, end - begin);
    if (bare.find('\0') != std::string::npos) return false;
    in6_addr address;
    if (inet_pton(AF_INET6, bare.c_str(), &address) != 1) return false;
    std::memcpy(out, &address, 16);
    return true;
}

}  // namespace NetPacket
