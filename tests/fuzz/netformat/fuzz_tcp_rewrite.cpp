// The in-place rewrite of a forwarded TCP packet: it must stay inside the
// packet, and a rewritten packet must carry the new endpoints and checksums
// exactly as right or wrong as before: the plain RFC 1071 sums over the TCP
// segment with its pseudo-header and over the IPv4 header do not change.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "NetPacket.h"
#include "PlainSum.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::vector<uint8_t> packet(data, data + size);
    TaskProcessor::sockaddr_union s{}, d{};
    const bool ipv6 = size > 0 && (data[0] >> 4) == 6;
    if (ipv6) {
        s.sin6.sin6_family = d.sin6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, "fd0d:86fa:c3bc::fffd", &s.sin6.sin6_addr);
        inet_pton(AF_INET6, "fd0d:86fa:c3bc::1", &d.sin6.sin6_addr);
        s.sin6.sin6_port = htons(3128);
        d.sin6.sin6_port = htons(40000);
    } else {
        s.sin.sin_family = d.sin.sin_family = AF_INET;
        inet_pton(AF_INET, "172.30.255.253", &s.sin.sin_addr);
        inet_pton(AF_INET, "172.30.0.1", &d.sin.sin_addr);
        s.sin.sin_port = htons(3128);
        d.sin.sin_port = htons(40000);
    }
    // The sums a receiver checks: 0xffff when the checksum is right.
    auto sums = [ipv6](const std::vector<uint8_t>& p, size_t offset, uint32_t& tcpSum, uint32_t& ipSum) {
        const size_t segment = p.size() - offset;
        uint32_t sum = ipv6 ? plainSum(p.data() + 8, 32, 0) : plainSum(p.data() + 12, 8, 0);
        sum = plainSum(p.data() + offset, segment, sum);
        sum += (segment >> 16) + (segment & 0xffff) + 6;
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        tcpSum = sum;
        ipSum = ipv6 ? 0 : plainSum(p.data(), offset, 0);
    };
    TaskProcessor::sockaddr_union s0, d0;
    uint8_t protocol0 = 0;
    const uint8_t* tcp0 = nullptr;
    const uint8_t* payload0 = nullptr;
    size_t payloadLength0 = 0;
    const char* error0 = nullptr;
    const bool tcpBefore = NetPacket::ParseIpPacket(packet.data(), packet.size(), s0, d0, protocol0, tcp0, payload0,
                                                    payloadLength0, error0) &&
                           protocol0 == NetPacket::kProtocolTcp;
    uint32_t tcpSumBefore = 0, ipSumBefore = 0;
    if (tcpBefore) sums(packet, static_cast<size_t>(tcp0 - packet.data()), tcpSumBefore, ipSumBefore);

    if (!NetPacket::RewriteTcpEndpoints(s, d, packet.data(), packet.size())) {
        if (std::memcmp(packet.data(), data, size) != 0) abort();  // refused means untouched
        return 0;
    }
    if (!tcpBefore) abort();
    TaskProcessor::sockaddr_union s2, d2;
    uint8_t protocol = 0;
    const uint8_t* tcp = nullptr;
    const uint8_t* payload = nullptr;
    size_t payloadLength = 0;
    const char* error = nullptr;
    if (!NetPacket::ParseIpPacket(packet.data(), packet.size(), s2, d2, protocol, tcp, payload, payloadLength, error))
        abort();
    if (protocol != NetPacket::kProtocolTcp) abort();
    if (std::memcmp(&s2, &s, sizeof(s)) != 0 || std::memcmp(&d2, &d, sizeof(d)) != 0) abort();
    uint32_t tcpSumAfter = 0, ipSumAfter = 0;
    sums(packet, static_cast<size_t>(tcp - packet.data()), tcpSumAfter, ipSumAfter);
    if (tcpSumAfter != tcpSumBefore || ipSumAfter != ipSumBefore) abort();
    return 0;
}
