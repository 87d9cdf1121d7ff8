// Two tunnels of the engine wired back to back in memory, on a fake clock.
#pragma once

#include "WireGuardEngine.h"
#include "WireGuardTesting.h"

#include <cstring>
#include <string>
#include <vector>

namespace wgtest {

// Every call below gives the engine a fresh zeroed buffer of this size.
constexpr uint32_t BufferSize = 65600;
constexpr uint64_t Second = 1000000000ull;
constexpr uint64_t Millisecond = 1000000ull;

// A clock moved by hand: advance shifts both readings by the same nanoseconds. The static
// functions take the FakeClock as an untyped context so that they fit the engine's clock
// callbacks.
struct FakeClock {
    uint64_t mono = 1000 * Second;
    uint64_t wall = 1700000000ull * Second;
    void advance(uint64_t ns) {
        mono += ns;
        wall += ns;
    }
    static uint64_t monoFn(void* c) { return static_cast<FakeClock*>(c)->mono; }
    static uint64_t wallFn(void* c) { return static_cast<FakeClock*>(c)->wall; }
};

struct KeyText {
    std::string secret, pub;
};

inline KeyText makeKeys() {
    WireGuardKey s = WireGuardEngine::generateSecretKey();
    WireGuardKey p = WireGuardEngine::derivePublicKey(s);
    char* st = WireGuardEngine::keyToBase64(s);
    char* pt = WireGuardEngine::keyToBase64(p);
    // The engine's key texts are copied into the strings and then freed, so KeyText holds plain
    // copies.
    KeyText k{st, pt};
    WireGuardEngine::freeKeyText(st);
    WireGuardEngine::freeKeyText(pt);
    return k;
}

// An IPv4 packet of the given total length (at least 20) with a recognisable body.
inline std::vector<uint8_t> ipv4Packet(size_t length, uint8_t fill = 0x5a) {
    // Version 4 with a 20-byte header, big-endian total length in bytes 2–3, TTL 64 and protocol
    // 17 (UDP). Checksum and addresses keep the fill byte, and a length above 65535 wraps in the
    // header field.
    std::vector<uint8_t> p(length, fill);
    p[0] = 0x45;
    p[1] = 0;
    p[2] = uint8_t(length >> 8);
    p[3] = uint8_t(length);
    p[8] = 64;
    p[9] = 17;
    return p;
}
inline std::vector<uint8_t> ipv6Packet(size_t payload, uint8_t fill = 0x6b) {
    std::vector<uint8_t> p(40 + payload, fill);
    p[0] = 0x60;
    p[1] = p[2] = p[3] = 0;
    p[4] = uint8_t(payload >> 8);
    p[5] = uint8_t(payload);
    p[6] = 17;
    p[7] = 64;
    return p;
}

struct Output {
    WireGuardResult result{};
    std::vector<uint8_t> data; // the bytes the result names (for WriteTo* kinds)
    uint32_t kind() const { return uint32_t(result.kind); }
    uint8_t type() const { return data.empty() ? 0 : data[0]; }
};

// Only the WriteTo kinds copy r.size bytes out of the buffer. For Done and Error data stays empty,
// and result.size holds what the tests compare with error codes.
inline Output take(WireGuardResult r, const std::vector<uint8_t>& buffer) {
    Output o{r, {}};
    if (r.kind == WireGuardResultKind::WriteToNetwork || r.kind == WireGuardResultKind::WriteToTunnelIpv4 ||
        r.kind == WireGuardResultKind::WriteToTunnelIpv6)
        o.data.assign(buffer.begin(), buffer.begin() + long(r.size));
    return o;
}

class Tunnel {
public:
    // The tunnel reads the clock through the pointer, so the clock must outlive it.
    Tunnel(const KeyText& own, const KeyText& peer, FakeClock* clock, uint16_t keepalive = 0,
           const char* psk = nullptr)
        : handle_(WireGuardEngine::createTunnel(own.secret.c_str(), peer.pub.c_str(), psk, keepalive, 0)) {
        if (handle_ && clock)
            wireguard_tunnel_set_clock(handle_, &FakeClock::monoFn, &FakeClock::wallFn, clock);
    }
    ~Tunnel() {
        if (handle_)
            WireGuardEngine::freeTunnel(handle_);
    }
    // The destructor frees the handle, so a copy would free it twice.
    Tunnel(const Tunnel&) = delete;
    Tunnel& operator=(const Tunnel&) = delete;

    WireGuardTunnelHandle handle() const { return handle_; }
    Output encapsulate(const std::vector<uint8_t>& p) {
        std::vector<uint8_t> buf(BufferSize, 0);
        return take(WireGuardEngine::encapsulate(handle_, p.data(), uint32_t(p.size()), buf.data(), BufferSize), buf);
    }
    Output decapsulate(const std::vector<uint8_t>& d) {
        std::vector<uint8_t> buf(BufferSize, 0);
        return take(WireGuardEngine::decapsulate(handle_, d.data(), uint32_t(d.size()), buf.data(), BufferSize), buf);
    }
    Output tick() {
        std::vector<uint8_t> buf(BufferSize, 0);
        return take(WireGuardEngine::tick(handle_, buf.data(), BufferSize), buf);
    }

private:
    WireGuardTunnelHandle handle_;
};

} // namespace wgtest
