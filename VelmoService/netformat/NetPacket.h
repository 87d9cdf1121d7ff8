#pragma once
// IPv4 and IPv6 packets with their UDP and TCP headers, the Internet checksum
// and address text. The engine reads packets from the TUN device and from the
// tunnels, so the parser trusts nothing in them: every field is checked against
// the length before it is used, and nothing outside [data, data + length) is
// read or written.
//
// Multi-byte header fields are in network byte order; addresses and ports in
// TaskProcessor::sockaddr_union are in network byte order as well.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "ByteOrder.h"
#include "SockaddrUnion.h"

namespace NetPacket {

constexpr uint8_t kProtocolTcp = 6;
constexpr uint8_t kProtocolUdp = 17;

constexpr size_t kIpv4HeaderLength = 20;
constexpr size_t kIpv6HeaderLength = 40;
constexpr size_t kUdpHeaderLength = 8;
constexpr size_t kTcpHeaderLength = 20;

// BuildIpPacket's header length for an unknown family or protocol.
constexpr size_t kInvalidHeaderLength = static_cast<size_t>(-1);

// Adds the 16-bit big-endian words of data to sum (an odd last byte is the high
// byte of a zero-padded word) and returns the sum folded to 16 bits, not
// complemented (RFC 1071). Callers of BuildIpHeaders get their payload sum here.
uint32_t ChecksumAdd(const uint8_t* data, size_t length, uint32_t sum);

// Folds a running sum to 16 bits with end-around carry.
uint32_t ChecksumFold(uint32_t sum);

// A number for the flow an IPv4 or IPv6 packet belongs to (its addresses, its
// protocol and, for TCP and UDP, its ports), the same for every packet of the
// flow and never 0. Any bytes give one: a packet too short for a field counts
// without it; fragments count without ports.
uint32_t FlowNumber(const uint8_t* data, size_t length);

// Checks an IPv4 or IPv6 packet and finds its transport header, ports and
// payload. On success source and destination hold the family, the address and,
// for TCP and UDP, the port; protocol is 6, 17 or 0 for anything else. For UDP
// the payload follows the 8-byte header; for TCP it starts 20 bytes after the
// TCP header, whatever the data offset says (options count as payload, which
// RewriteTcpEndpoints relies on); otherwise it is the whole transport part.
// On failure errorText is set to a static text and the result is false.
bool ParseIpPacket(const uint8_t* data, size_t length, TaskProcessor::sockaddr_union& source,
                   TaskProcessor::sockaddr_union& destination, uint8_t& protocol,
                   const uint8_t*& transportHeader, const uint8_t*& payload, size_t& payloadLength,
                   const char*& errorText);

// The same for a packet the caller may change in place.
bool ParseIpPacket(uint8_t* data, size_t length, TaskProcessor::sockaddr_union& source,
                   TaskProcessor::sockaddr_union& destination, uint8_t& protocol, uint8_t*& transportHeader,
                   uint8_t*& payload, size_t& payloadLength, const char*& errorText);

// Whether the TCP checksum of a packet that ParseIpPacket found to be TCP,
// with the transport header it gave, is right: the one's complement sum over
// the pseudo-header and the whole segment (RFC 9293 3.1). False for a header
// outside the packet or shorter than 20 bytes.
bool TcpChecksumValid(const uint8_t* packet, size_t length, const uint8_t* tcpHeader);

// Writes IP and UDP headers for the payload into buffer, and with copyPayload
// the payload behind them. headerLength is set (28 or 48 for UDP, 40 or 60 for
// TCP, kInvalidHeaderLength for an unknown family or protocol) as soon as the
// families and the protocol are known, also when the buffer is too small: call
// once with an empty buffer to learn it, then allocate and call again. Families
// that differ leave headerLength untouched. TCP packets are not built (false).
bool BuildIpPacket(const TaskProcessor::sockaddr_union& source, const TaskProcessor::sockaddr_union& destination,
                   uint8_t protocol, const uint8_t* payload, size_t payloadLength, bool copyPayload,
                   uint8_t* buffer, size_t bufferSize, size_t& headerLength);

// The headers alone; payloadSum is ChecksumAdd over the payload (folded, not
// complemented). False when the families differ, the lengths would not fit the
// 16-bit length fields, or the buffer is smaller than the headers.
bool BuildIpHeaders(const TaskProcessor::sockaddr_union& source, const TaskProcessor::sockaddr_union& destination,
                    uint8_t protocol, uint32_t payloadSum, size_t payloadLength, uint8_t* buffer,
                    size_t bufferSize);

// Writes the addresses and the header checksum (over IHL x 4 bytes) into an
// IPv4 header whose other fields are set, and adds the IPv4 pseudo-header
// (addresses, protocol, total length - IHL x 4) to runningSum.
void FillIpv4Header(const in_addr& source, const in_addr& destination, uint8_t* header, uint32_t& runningSum);

// Writes the addresses into an IPv6 header and adds the IPv6 pseudo-header
// (addresses, the payload length field, the next-header byte) to runningSum.
void AddIpv6PseudoHeader(const in6_addr& source, const in6_addr& destination, uint8_t* header,
                         uint32_t& runningSum);

// Writes a UDP header (ports in network byte order, length = payload + 8) and
// its checksum over the header and runningSum; a checksum of 0 goes out as
// 0xFFFF. False, with nothing written, when payload + 8 exceeds 0xffff.
bool FillUdpHeader(uint16_t sourcePort, uint16_t destinationPort, uint32_t runningSum, size_t payloadLength,
                   uint8_t* header);

// Gives a TCP packet new source and destination addresses and ports in place and
// adjusts the IPv4 header checksum and the TCP checksum by the difference of
// the changed words (RFC 1624), so a checksum that was right stays right and
// one that was wrong stays wrong; the payload is not read. False, with nothing
// written, when the packet does not parse as TCP or its version differs from
// the new family.
bool RewriteTcpEndpoints(const TaskProcessor::sockaddr_union& newSource,
                         const TaskProcessor::sockaddr_union& newDestination, uint8_t* packet, size_t length);

// The same for a packet that ParseIpPacket has already found to be TCP, with
// the transport header it gave: saves the second parse on the packet path. The
// header is still checked to lie inside the packet (for IPv4 right behind the
// IHL words) with room for 20 bytes; false, with nothing written, otherwise.
bool RewriteParsedTcpEndpoints(const TaskProcessor::sockaddr_union& newSource,
                               const TaskProcessor::sockaddr_union& newDestination, uint8_t* packet, size_t length,
                               const uint8_t* tcpHeader);

// The reset that answers a TCP segment no connection takes (RFC 9293
// 3.10.7.1), as an IPv4 packet from the segment's destination to its source:
// for a segment with ACK <SEQ=SEG.ACK><CTL=RST>, else <SEQ=0>
// <ACK=SEG.SEQ+SEG.LEN><CTL=RST,ACK>, where SYN and FIN count in SEG.LEN. A
// reset is never answered. Returns the length written (kTcpResetLength), or 0
// when the segment is no IPv4 TCP, is a reset, its TCP header does not lie
// inside it or out is too small. Every byte of the answer is written.
constexpr size_t kTcpResetLength = kIpv4HeaderLength + kTcpHeaderLength;
size_t BuildTcpReset(const uint8_t* segment, size_t length, uint8_t* out, size_t outSize);

// A reset of a connection the sender itself ends, from source to destination
// (both IPv4, ports in network byte order): <SEQ=seq><CTL=RST>. The receiver
// takes it when seq is its next expected number, and answers one inside its
// window with an acknowledgment (RFC 5961), which BuildTcpReset then answers
// with the exact number. Returns kTcpResetLength, or 0 for another family or
// a buffer too small.
size_t BuildTcpResetFrom(const TaskProcessor::sockaddr_union& source, const TaskProcessor::sockaddr_union& destination,
                         uint32_t seq, uint8_t* out, size_t outSize);

// The checks a segment passes before it may open anything, besides its TCP
// checksum: the IPv4 header checksum over IHL x 4 bytes is right (an IPv6
// packet has none and passes) ...
bool IpHeaderChecksumValid(const uint8_t* packet, size_t length);
// ... and the TCP data offset is at least 5 words and ends inside the packet.
// Inline, with the fields below: the forwarding reads them per segment.
inline bool TcpDataOffsetInside(const uint8_t* packet, size_t length, const uint8_t* tcpHeader);

// A TCP header's fields (RFC 9293 3.1), as offsets into it.
struct TcpHeaderFields {
    static constexpr size_t sourcePort = 0;
    static constexpr size_t destinationPort = 2;
    static constexpr size_t sequence = 4;
    static constexpr size_t acknowledgment = 8;
    static constexpr size_t dataOffset = 12;  // 32-bit words in the high nibble
    static constexpr size_t flags = 13;
    static constexpr size_t window = 14;
    static constexpr size_t checksum = 16;
    static constexpr size_t urgent = 18;
    static constexpr size_t portLength = 2;
};

// Fields of a TCP segment that ParseIpPacket found to be TCP: its flags byte,
// sequence number and SEG.LEN (payload after the data offset, SYN and FIN
// counting one each). The caller has checked that the 20-byte header lies
// inside the packet; the length is 0 when the data offset does not.
inline uint8_t TcpFlags(const uint8_t* tcpHeader) { return tcpHeader[TcpHeaderFields::flags]; }
inline uint32_t TcpSequence(const uint8_t* tcpHeader) {
    return ByteOrder::load32be(tcpHeader + TcpHeaderFields::sequence);
}
inline uint32_t TcpSegmentLength(const uint8_t* packet, size_t length, const uint8_t* tcpHeader);
constexpr uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpAck = 0x10;

inline size_t TcpHeaderLength(const uint8_t* tcpHeader) {
    return static_cast<size_t>(tcpHeader[TcpHeaderFields::dataOffset] >> 4) * 4;
}

inline bool TcpDataOffsetInside(const uint8_t* packet, size_t length, const uint8_t* tcpHeader) {
    if (packet == nullptr || tcpHeader == nullptr || tcpHeader < packet) return false;
    const size_t offset = static_cast<size_t>(tcpHeader - packet);
    if (offset > length || length - offset < kTcpHeaderLength) return false;
    const size_t header = TcpHeaderLength(tcpHeader);
    return header >= kTcpHeaderLength && header <= length - offset;
}

inline uint32_t TcpSegmentLength(const uint8_t* packet, size_t length, const uint8_t* tcpHeader) {
    if (!TcpDataOffsetInside(packet, length, tcpHeader)) return 0;
    const size_t end = static_cast<size_t>(tcpHeader - packet) + TcpHeaderLength(tcpHeader);
    const uint8_t flags = TcpFlags(tcpHeader);
    return static_cast<uint32_t>(length - end) + ((flags & kTcpSyn) ? 1 : 0) + ((flags & kTcpFin) ? 1 : 0);
}

// The address without port in inet_ntop form; empty for another family.
std::string AddressToText(const TaskProcessor::sockaddr_union& address);

// Dotted IPv4 text through inet_pton.
bool ParseIpv4Text(const std::string& text, in_addr& out);

// IPv6 text through inet_pton after stripping every leading and trailing '['
// and ']'; the 16 bytes at out are written only on success.
bool ParseIpv6Text(const std::string& text, uint8_t* out);

}  // namespace NetPacket
