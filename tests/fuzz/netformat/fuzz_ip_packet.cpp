// Packets as they arrive from the TUN device or a tunnel: the parser and the
// flow number must stay inside the data, and what the parser finds must be a
// packet the builder can make again.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "NetPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The flow number reads any bytes in place, parsed or not.
    if (NetPacket::FlowNumber(data, size) == 0) abort();
    TaskProcessor::sockaddr_union source, destination;
    uint8_t protocol = 0;
    const uint8_t* transport = nullptr;
    const uint8_t* payload = nullptr;
    size_t payloadLength = 0;
    const char* error = nullptr;
    if (!NetPacket::ParseIpPacket(data, size, source, destination, protocol, transport, payload, payloadLength,
                                  error)) {
        if (error == nullptr) abort();
        return 0;
    }
    if (transport < data || payload < transport || payload + payloadLength != data + size) abort();
    if (protocol != 0 && protocol != NetPacket::kProtocolTcp && protocol != NetPacket::kProtocolUdp) abort();
    if (protocol == NetPacket::kProtocolTcp) {
        // The checks before a flow opens and the answer to a segment of no
        // flow read inside the packet; an answer is a reset that is never
        // answered itself.
        (void)NetPacket::IpHeaderChecksumValid(data, size);
        const bool inside = NetPacket::TcpDataOffsetInside(data, size, transport);
        const uint32_t length = NetPacket::TcpSegmentLength(data, size, transport);
        if (!inside && length != 0) abort();
        if (inside && length > size + 2) abort();
        uint8_t reset[NetPacket::kTcpResetLength];
        const size_t n = NetPacket::BuildTcpReset(data, size, reset, sizeof reset);
        if (n != 0 && n != sizeof reset) abort();
        if (n != 0) {
            if (!NetPacket::IpHeaderChecksumValid(reset, n)) abort();
            if (!NetPacket::TcpChecksumValid(reset, n, reset + NetPacket::kIpv4HeaderLength)) abort();
            if (NetPacket::BuildTcpReset(reset, n, reset, sizeof reset) != 0) abort();
        }
        return 0;
    }
    if (protocol != NetPacket::kProtocolUdp) return 0;

    // A UDP payload rebuilt with the same endpoints parses to the same payload.
    size_t headerLength = 0;
    NetPacket::BuildIpPacket(source, destination, protocol, payload, payloadLength, true, nullptr, 0, headerLength);
    std::vector<uint8_t> packet(headerLength + payloadLength);
    if (!NetPacket::BuildIpPacket(source, destination, protocol, payload, payloadLength, true, packet.data(),
                                  packet.size(), headerLength)) {
        // Only a payload whose headers would not fit the 16-bit lengths is refused.
        if (payloadLength + headerLength <= 0xffff + (source.sa.sa_family == AF_INET6 ? 40u : 0u)) abort();
        return 0;
    }
    TaskProcessor::sockaddr_union s2, d2;
    const uint8_t* t2 = nullptr;
    const uint8_t* p2 = nullptr;
    size_t l2 = 0;
    if (!NetPacket::ParseIpPacket(packet.data(), packet.size(), s2, d2, protocol, t2, p2, l2, error)) abort();
    if (l2 != payloadLength || std::memcmp(p2, payload, l2) != 0) abort();
    if (std::memcmp(&s2, &source, sizeof(s2)) != 0 || std::memcmp(&d2, &destination, sizeof(d2)) != 0) abort();
    return 0;
}
