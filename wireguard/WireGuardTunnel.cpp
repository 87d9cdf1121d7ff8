// A tunnel's setup, clocks, indices and timestamps, and the C interface.
#include "WireGuardTunnel.h"
#include "WireGuardLog.h"
#include "WireGuardTesting.h"

#include "ByteOrder.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

using namespace WireGuardCrypto;
using namespace WireGuardMessages;
using namespace WireGuardResults;
using namespace WireGuardTiming;

namespace {

const char Construction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
const char Identifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
const char LabelMac1[] = "mac1----";
const char LabelCookie[] = "cookie--";

const uint8_t* bytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// For example, 2 s and 5 ns give 2 * Second + 5.
uint64_t clockNs(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return uint64_t(ts.tv_sec) * Second + uint64_t(ts.tv_nsec);
}
// CLOCK_BOOTTIME keeps counting across suspend, so keys age while asleep.
uint64_t defaultMonotonic(void*) { return clockNs(CLOCK_BOOTTIME); }
uint64_t defaultWall(void*) { return clockNs(CLOCK_REALTIME); }

} // namespace

// Wipes the ephemeral secret and the noise state, and marks no initiation as pending.
void WireGuardState::InitiatorState::clear() {
    wipe(ephemeralSecret, sizeof ephemeralSecret);
    noise.clear();
    active = retransmitting = false;
    localIndex = 0;
}

// The system clocks are used until setClock replaces them.
WireGuardTunnel::WireGuardTunnel() : monotonicNs(defaultMonotonic), wallNs(defaultWall) {}

// The tunnel leaves its batch before its memory goes, and then its secrets are wiped.
WireGuardTunnel::~WireGuardTunnel() {
    if (batch)
        batch->forget(this);
    wipe(staticSecret, sizeof staticSecret);
    wipe(presharedKey, sizeof presharedKey);
    wipe(staticShared, sizeof staticShared);
    wipe(cookie, sizeof cookie);
    wipe(cookieSecret, sizeof cookieSecret);
    initiator.clear();
}

// Formats only when a log hook is installed. The text is cut at 255 characters and stamped with
// the tunnel's wall clock.
void WireGuardTunnel::log(const char* format, ...) {
    if (!WireGuardLog::installed())
        return;
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    WireGuardLog::write(wallNs(clockContext), text);
}

// A null clock keeps the default. The timers are reset because deadlines taken from the old clock
// mean nothing on the new one.
void WireGuardTunnel::setClock(uint64_t (*monotonic)(void*), uint64_t (*wall)(void*), void* context) {
    monotonicNs = monotonic ? monotonic : defaultMonotonic;
    wallNs = wall ? wall : defaultWall;
    clockContext = context;
    resetTimers();
}

// A null or empty preshared key text skips decoding. The secret is clamped before its public key
// is derived. The static shared secret and the starting hashes and keys for both directions are
// computed once here, so each handshake starts from them. sizeof - 1 leaves out each string's
// terminating NUL. Any failure returns false, and wireguard_create_tunnel then deletes the tunnel.
bool WireGuardTunnel::setup(const char* secretText, const char* peerText, const char* pskText, uint16_t keepalive) {
    if (!keyFromBase64(staticSecret, secretText) || !keyFromBase64(peerPublic, peerText))
        return false;
    if (pskText && *pskText && !keyFromBase64(presharedKey, pskText))
        return false;
    clampSecret(staticSecret);
    if (!x25519Public(staticPublic, staticSecret))
        return false;
    // A peer key of low order can never complete a handshake.
    if (!x25519(staticShared, staticSecret, peerPublic))
        return false;
    persistentKeepalive = keepalive;

    uint8_t h0[HashSize];
    bool ok = hash(initialChain, bytes(Construction), sizeof Construction - 1) &&
              hash(h0, initialChain, HashSize, bytes(Identifier), sizeof Identifier - 1) &&
              hash(initialHashToPeer, h0, HashSize, peerPublic, KeySize) &&
              hash(initialHashToUs, h0, HashSize, staticPublic, KeySize) &&
              hash(mac1KeyPeer, bytes(LabelMac1), 8, peerPublic, KeySize) &&
              hash(mac1KeyOwn, bytes(LabelMac1), 8, staticPublic, KeySize) &&
              hash(cookieKeyPeer, bytes(LabelCookie), 8, peerPublic, KeySize) &&
              hash(cookieKeyOwn, bytes(LabelCookie), 8, staticPublic, KeySize);
    if (!ok)
        return false;
    resetTimers();
    return true;
}

// Draws random indices until one is used neither by the pending initiation nor by any keypair.
uint32_t WireGuardTunnel::newLocalIndex() const {
    for (;;) {
        uint32_t index = 0;
        randomBytes(&index, sizeof index);
        bool used = (initiator.active && initiator.localIndex == index) || keypairFor(index) != nullptr;
        if (!used)
            return index;
    }
}

// The low 24 bits of the nanoseconds are cleared. If the result is not above the last timestamp
// sent, the last one plus one is used, treating the 12 bytes as a big-endian number. A last byte
// of 0xff rolls to 0 and carries into the byte before it.
void WireGuardTunnel::tai64n(uint8_t out[TimestampSize]) {
    uint64_t wall = wallNs(clockContext);
    uint64_t seconds = 0x400000000000000aull + wall / Second;
    // Coarse nanoseconds: the timestamp need not reveal the clock's precision.
    uint32_t nanos = uint32_t(wall % Second) & ~uint32_t(0xffffff);
    // TAI64N: 8 bytes of seconds, then 4 of nanoseconds, both big-endian.
    ByteOrder::store64be(out, seconds);
    ByteOrder::store32be(out + sizeof seconds, nanos);
    // The peer refuses anything not newer than the last one it accepted.
    if (std::memcmp(out, lastSentTimestamp, TimestampSize) <= 0) {
        std::memcpy(out, lastSentTimestamp, TimestampSize);
        for (int i = int(TimestampSize) - 1; i >= 0; --i)
            if (++out[i] != 0)
                break;
    }
    std::memcpy(lastSentTimestamp, out, TimestampSize);
}

extern "C" {

// The index parameter is part of the interface but names nothing here: each
// tunnel draws its own random indices.
WireGuardTunnelHandle wireguard_create_tunnel(const char* secretKey, const char* peerPublicKey,
                                              const char* presharedKey, uint16_t persistentKeepalive, uint32_t) {
    // A failed allocation or a failed setup returns null, and no tunnel is left behind.
    auto* tunnel = new (std::nothrow) WireGuardTunnel;
    if (!tunnel)
        return nullptr;
    if (!tunnel->setup(secretKey, peerPublicKey, presharedKey, persistentKeepalive)) {
        delete tunnel;
        return nullptr;
    }
    return tunnel;
}

void wireguard_free_tunnel(WireGuardTunnelHandle tunnel) { delete tunnel; }

namespace {
// What the tunnel queued in a batch comes first, as it came first.
void deliverQueued(WireGuardTunnel* tunnel) {
    // Results queued earlier in the tunnel's batch are produced before this call's, unless the
    // batch is already running.
    if (tunnel->batch && !tunnel->batch->running())
        tunnel->batch->run();
}
} // namespace

WireGuardResult wireguard_encapsulate(WireGuardTunnelHandle tunnel, const uint8_t* packet, uint32_t length,
                                      uint8_t* out, uint32_t outSize) {
    if (!tunnel)
        return error(WIREGUARD_ERROR_INVALID_ARGUMENT);
    deliverQueued(tunnel);
    return tunnel->encapsulate(packet, length, out, outSize);
}

WireGuardResult wireguard_decapsulate(WireGuardTunnelHandle tunnel, const uint8_t* datagram, uint32_t length,
                                      uint8_t* out, uint32_t outSize) {
    if (!tunnel)
        return error(WIREGUARD_ERROR_INVALID_ARGUMENT);
    deliverQueued(tunnel);
    return tunnel->decapsulate(datagram, length, out, outSize);
}

WireGuardResult wireguard_tick(WireGuardTunnelHandle tunnel, uint8_t* out, uint32_t outSize) {
    if (!tunnel)
        return error(WIREGUARD_ERROR_INVALID_ARGUMENT);
    deliverQueued(tunnel);
    return tunnel->tick(out, outSize);
}

void wireguard_tunnel_set_clock(WireGuardTunnelHandle tunnel, uint64_t (*monotonicNs)(void*),
                                uint64_t (*wallNs)(void*), void* context) {
    // A null tunnel is ignored.
    if (tunnel)
        tunnel->setClock(monotonicNs, wallNs, context);
}

} // extern "C"
