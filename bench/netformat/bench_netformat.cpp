// ParseIpPacket and RewriteTcpEndpoints on a 1300-byte IPv4 TCP packet (the
// adapter's MTU), in ns per packet, against a memcpy of the same packet: the
// per-packet cost of the forwarding path over just touching the bytes once.
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "NetPacket.h"

namespace {

constexpr size_t kPacketSize = 1300;
constexpr int kIterations = 2000000;
constexpr int kRounds = 5;

// The empty asm takes the pointer as input and clobbers memory, so the compiler must assume the
// bytes are used and cannot drop or hoist the timed work.
inline void keep(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

// 0x45 is version 4 with a 20-byte header. Byte 6 sets DF, TTL is 64 and protocol 6 is TCP. The
// TCP header starts at byte 20 with data offset 5, so the payload starts at 40.
std::vector<uint8_t> makePacket() {
    std::vector<uint8_t> p(kPacketSize, 0);
    p[0] = 0x45;
    // Total length is big-endian: 1300 >> 8 = 5 and 1300 & 0xff = 20.
    p[2] = kPacketSize >> 8;
    p[3] = kPacketSize & 0xff;
    p[6] = 0x40;
    p[8] = 64;
    p[9] = 6;
    inet_pton(AF_INET, "172.30.0.2", &p[12]);
    inet_pton(AF_INET, "93.184.216.34", &p[16]);
    p[20] = 0xc3; p[21] = 0x50;  // 50000
    p[22] = 0x01; p[23] = 0xbb;  // 443
    p[32] = 0x50;                // data offset 5
    p[33] = 0x18;                // PSH ACK
    // i * 31 is cut to its low byte, so the payload is a repeating pattern and not zeros.
    for (size_t i = 40; i < kPacketSize; ++i) p[i] = static_cast<uint8_t>(i * 31);
    return p;
}

// Keeps the smallest per-call average of kRounds rounds of 2,000,000 calls each. The minimum
// discards rounds slowed by interrupts or scheduling.
template <typename F>
double bestNsPerCall(F&& f) {
    double best = 1e30;
    for (int r = 0; r < kRounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kIterations; ++i) f();
        const auto end = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(end - start).count() / kIterations);
    }
    return best;
}

}  // namespace

int main() {
    std::vector<uint8_t> packet = makePacket();
    std::vector<uint8_t> copy(kPacketSize);

    TaskProcessor::sockaddr_union source, destination;
    uint8_t protocol;
    const uint8_t* transport;
    const uint8_t* payload;
    size_t payloadLength;
    const char* error;
    // Parsing is timed first, on the packet as makePacket built it, before the rewrite runs on the
    // same buffer.
    const double parse = bestNsPerCall([&] {
        keep(packet.data());
        NetPacket::ParseIpPacket(packet.data(), packet.size(), source, destination, protocol, transport, payload,
                                 payloadLength, error);
        keep(&source);
        keep(payload);
    });

    TaskProcessor::sockaddr_union nat{}, server{};
    nat.sin.sin_family = server.sin.sin_family = AF_INET;
    inet_pton(AF_INET, "172.30.255.253", &nat.sin.sin_addr);
    inet_pton(AF_INET, "172.30.0.1", &server.sin.sin_addr);
    nat.sin.sin_port = server.sin.sin_port = htons(3128);
    bool ok = true;
    const double rewrite = bestNsPerCall([&] {
        keep(packet.data());
        // ok &= collects the result of every call, so one failure anywhere shows after timing
        // without adding a branch to the loop.
        ok &= NetPacket::RewriteTcpEndpoints(nat, server, packet.data(), packet.size());
        keep(packet.data());
    });

    const double memcpyNs = bestNsPerCall([&] {
        keep(packet.data());
        std::memcpy(copy.data(), packet.data(), kPacketSize);
        keep(copy.data());
    });

    // ok is checked only after all three timings, so a failed rewrite still prints no figures and
    // returns 1.
    if (!ok) {
        std::fprintf(stderr, "rewrite failed\n");
        return 1;
    }
    std::printf("packet: IPv4 TCP, %zu bytes; best of %d rounds of %d calls\n", kPacketSize, kRounds, kIterations);
    std::printf("ParseIpPacket        %8.1f ns/packet  %6.2f x memcpy\n", parse, parse / memcpyNs);
    std::printf("RewriteTcpEndpoints  %8.1f ns/packet  %6.2f x memcpy\n", rewrite, rewrite / memcpyNs);
    std::printf("memcpy               %8.1f ns/packet\n", memcpyNs);
    return 0;
}
