// Encapsulate + decapsulate of 1300-byte packets through two tunnels of our
// engine on one core, against the raw OpenSSL ChaCha20-Poly1305 seal + open of
// the same padded size with the same kind of reused context.
#include "WireGuardEngine.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;

// Returns a key's base64 text as a std::string, freeing the engine's C string once it has been
// copied.
std::string text(const WireGuardKey& k) {
    char* t = WireGuardEngine::keyToBase64(k);
    std::string s(t);
    WireGuardEngine::freeKeyText(t);
    return s;
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

constexpr size_t PacketSize = 1300;
// PacketSize rounded up to a multiple of 16: (1300 + 15) & ~15 = 1312. This is the size the raw
// loop seals.
constexpr size_t Padded = (PacketSize + 15) & ~size_t(15);

// Tunnel a is given b's public key and b is given a's, so each tunnel is the other's peer.
double engineRate(int packets) {
    WireGuardKey sa = WireGuardEngine::generateSecretKey(), sb = WireGuardEngine::generateSecretKey();
    WireGuardTunnelHandle a = WireGuardEngine::createTunnel(
        text(sa).c_str(), text(WireGuardEngine::derivePublicKey(sb)).c_str(), nullptr, 0, 0);
    WireGuardTunnelHandle b = WireGuardEngine::createTunnel(
        text(sb).c_str(), text(WireGuardEngine::derivePublicKey(sa)).c_str(), nullptr, 0, 0);
    // Every call gets 65,600-byte output buffers and that capacity. The packet starts with 0x45
    // and a total length of 1300, so it reads as an IPv4 packet.
    std::vector<uint8_t> packet(PacketSize, 0x33), wire(65600), plain(65600);
    packet[0] = 0x45;
    packet[2] = uint8_t(PacketSize >> 8);
    packet[3] = uint8_t(PacketSize);
    // Four untimed calls each hand their output to the other tunnel, so whatever the tunnels
    // exchange before carrying data happens outside the timed loop.
    WireGuardResult r = WireGuardEngine::encapsulate(a, packet.data(), PacketSize, wire.data(), 65600);
    r = WireGuardEngine::decapsulate(b, wire.data(), uint32_t(r.size), plain.data(), 65600);
    r = WireGuardEngine::decapsulate(a, plain.data(), uint32_t(r.size), wire.data(), 65600);
    WireGuardEngine::decapsulate(b, wire.data(), uint32_t(r.size), plain.data(), 65600);

    int ok = 0;
    auto start = Clock::now();
    for (int i = 0; i < packets; ++i) {
        WireGuardResult e = WireGuardEngine::encapsulate(a, packet.data(), PacketSize, wire.data(), 65600);
        WireGuardResult d = WireGuardEngine::decapsulate(b, wire.data(), uint32_t(e.size), plain.data(), 65600);
        // A packet counts only when b's decapsulation yields an IPv4 packet for the tunnel. A
        // shortfall is printed, but the rate still divides by every packet sent.
        ok += d.kind == WireGuardResultKind::WriteToTunnelIpv4;
    }
    auto end = Clock::now();
    WireGuardEngine::freeTunnel(a);
    WireGuardEngine::freeTunnel(b);
    if (ok != packets)
        fprintf(stderr, "only %d of %d packets came through\n", ok, packets);
    return packets / seconds(start, end);
}

double rawRate(int packets) {
    // The key is bytes 1, 2, 3 followed by zeros. Each context is set up once with cipher and key,
    // and only the nonce is reset per packet.
    uint8_t key[32] = {1, 2, 3};
    uint8_t nonce[12] = {};
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(enc, EVP_chacha20_poly1305(), nullptr, key, nonce, 1);
    EVP_CipherInit_ex(dec, EVP_chacha20_poly1305(), nullptr, key, nonce, 0);
    std::vector<uint8_t> plain(Padded, 0x33), sealed(Padded + 16), opened(Padded);
    int ok = 0, len = 0;
    auto start = Clock::now();
    for (uint64_t i = 0; i < uint64_t(packets); ++i) {
        // The packet index fills nonce bytes 4 to 11 in host byte order, so every packet uses a
        // different nonce.
        std::memcpy(nonce + 4, &i, 8);
        EVP_CipherInit_ex(enc, nullptr, nullptr, nullptr, nonce, 1);
        EVP_CipherUpdate(enc, sealed.data(), &len, plain.data(), int(Padded));
        // Final adds no bytes for this stream cipher. The 16-byte tag is then read into the space
        // right after the 1312 sealed bytes.
        EVP_CipherFinal_ex(enc, sealed.data() + Padded, &len);
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + Padded);
        EVP_CipherInit_ex(dec, nullptr, nullptr, nullptr, nonce, 0);
        // The expected tag must be set before the open is finalised, and Final returns 1 only when
        // the tag matches.
        EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + Padded);
        EVP_CipherUpdate(dec, opened.data(), &len, sealed.data(), int(Padded));
        ok += EVP_CipherFinal_ex(dec, opened.data() + len, &len) == 1;
    }
    auto end = Clock::now();
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    if (ok != packets)
        fprintf(stderr, "raw: only %d of %d opened\n", ok, packets);
    return packets / seconds(start, end);
}
} // namespace

int main(int argc, char** argv) {
    int packets = argc > 1 ? std::atoi(argv[1]) : 500000;
    // Warm up caches and clocks, then take the best of three of each.
    engineRate(packets / 10);
    rawRate(packets / 10);
    double engine = 0, raw = 0;
    for (int round = 0; round < 3; ++round) {
        engine = std::max(engine, engineRate(packets));
        raw = std::max(raw, rawRate(packets));
    }
    // Converts to Mbit/s at the unpadded 1300 bytes for both figures, so the ratio is unchanged by
    // padding.
    auto mbit = [](double pps) { return pps * PacketSize * 8 / 1e6; };
    printf("packet size              %zu bytes (%zu padded)\n", PacketSize, Padded);
    printf("engine encap+decap       %.0f packets/s  %.0f Mbit/s\n", engine, mbit(engine));
    printf("raw OpenSSL seal+open    %.0f packets/s  %.0f Mbit/s\n", raw, mbit(raw));
    printf("ratio engine/raw         %.3f\n", engine / raw);
    return 0;
}
