// Feeds arbitrary datagrams to decapsulate. Each input is split into
// datagrams (2-byte length prefixes); they go to a tunnel that already has a
// session with a peer, interleaved with genuine traffic from that peer, so the
// fuzzer reaches the handshake, cookie and transport paths with valid indices.
#include "WireGuardEngine.h"
#include "WireGuardTesting.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Clock {
    uint64_t mono = 1000000000000ull;
    uint64_t wall = 1700000000000000000ull;
    static uint64_t monoFn(void* c) { return static_cast<Clock*>(c)->mono; }
    static uint64_t wallFn(void* c) { return static_cast<Clock*>(c)->wall; }
};

std::string text(const WireGuardKey& k) {
    char* t = WireGuardEngine::keyToBase64(k);
    std::string s(t);
    WireGuardEngine::freeKeyText(t);
    return s;
}

// Fixed keys keep runs reproducible.
WireGuardKey key(uint8_t seed) {
    WireGuardKey k;
    for (int i = 0; i < 32; ++i)
        k.bytes[i] = uint8_t(seed * 31 + i);
    k.bytes[0] &= 248;
    k.bytes[31] = (k.bytes[31] & 127) | 64;
    return k;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const WireGuardKey sa = key(1), sb = key(2);
    static const std::string secretA = text(sa), secretB = text(sb);
    static const std::string publicA = text(WireGuardEngine::derivePublicKey(sa));
    static const std::string publicB = text(WireGuardEngine::derivePublicKey(sb));

    Clock clock;
    WireGuardTunnelHandle a = WireGuardEngine::createTunnel(secretA.c_str(), publicB.c_str(), nullptr, 25, 0);
    WireGuardTunnelHandle b = WireGuardEngine::createTunnel(secretB.c_str(), publicA.c_str(), nullptr, 0, 0);
    wireguard_tunnel_set_clock(a, &Clock::monoFn, &Clock::wallFn, &clock);
    wireguard_tunnel_set_clock(b, &Clock::monoFn, &Clock::wallFn, &clock);
    static std::vector<uint8_t> out(65600), reply(65600);

    // A session, so that transport datagrams find a keypair.
    uint8_t packet[60] = {0x45, 0, 0, 60};
    WireGuardResult r = WireGuardEngine::encapsulate(a, packet, sizeof packet, out.data(), 65600);
    r = WireGuardEngine::decapsulate(b, out.data(), uint32_t(r.size), reply.data(), 65600);
    r = WireGuardEngine::decapsulate(a, reply.data(), uint32_t(r.size), out.data(), 65600);
    WireGuardEngine::decapsulate(b, out.data(), uint32_t(r.size), reply.data(), 65600);

    size_t pos = 0;
    int rounds = 0;
    while (pos + 2 <= size && rounds++ < 64) {
        size_t len = size_t(data[pos]) << 8 | data[pos + 1];
        pos += 2;
        if (len > size - pos)
            len = size - pos;
        std::vector<uint8_t> datagram(data + pos, data + pos + len);
        pos += len;
        // Mutated genuine traffic reaches deeper than random bytes: when the
        // datagram is short, splice it over a fresh one from the peer.
        if (len > 0 && len < 16 && (datagram[0] & 0x80)) {
            WireGuardResult g = WireGuardEngine::encapsulate(a, packet, sizeof packet, out.data(), 65600);
            if (g.kind == WireGuardResultKind::WriteToNetwork) {
                std::vector<uint8_t> real(out.begin(), out.begin() + long(g.size));
                size_t at = datagram[0] & 0x3f;
                for (size_t i = 1; i < len && at + i < real.size(); ++i)
                    real[at + i] ^= datagram[i];
                datagram = real;
            }
        }
        // Half of the time an output buffer of exactly a small size, so that
        // ASan sees any write beyond it.
        uint32_t outSize = 65600;
        if (!datagram.empty() && (datagram.back() & 0x40))
            outSize = uint32_t(datagram.back() & 0x3f) * 16;
        std::vector<uint8_t> exact(outSize ? outSize : 1);
        WireGuardResult res = WireGuardEngine::decapsulate(b, datagram.data(), uint32_t(datagram.size()),
                                                           exact.data(), outSize);
        std::memcpy(reply.data(), exact.data(), outSize);
        if ((res.kind == WireGuardResultKind::WriteToNetwork || res.kind == WireGuardResultKind::WriteToTunnelIpv4 ||
             res.kind == WireGuardResultKind::WriteToTunnelIpv6) &&
            res.size > outSize)
            __builtin_trap();
        if (res.kind == WireGuardResultKind::WriteToNetwork)
            WireGuardEngine::decapsulate(a, reply.data(), uint32_t(res.size), out.data(), 65600);
        clock.mono += 700000000ull;
        clock.wall += 700000000ull;
        WireGuardEngine::tick(b, reply.data(), 65600);
    }
    WireGuardEngine::freeTunnel(a);
    WireGuardEngine::freeTunnel(b);
    return 0;
}
