// The WireGuard protocol for one peer: Noise_IKpsk2 handshake, transport
// data, cookies, keypair rotation and timers.
#include "WireGuardCrypto.h"
#include "WireGuardEngine.h"
#include "WireGuardLog.h"
#include "WireGuardTesting.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

using namespace WireGuardCrypto;

namespace {

constexpr uint64_t Second = 1000000000ull;
constexpr uint64_t Millisecond = 1000000ull;

constexpr uint64_t RekeyAfterMessages = 1ull << 60;
constexpr uint64_t RejectAfterMessages = UINT64_MAX - (1ull << 13); // 2^64 - 2^13 - 1
constexpr uint64_t RekeyAfterTime = 120 * Second;
constexpr uint64_t RejectAfterTime = 180 * Second;
constexpr uint64_t RekeyAttemptTime = 90 * Second;
constexpr uint64_t RekeyTimeout = 5 * Second;
constexpr uint64_t RekeyTimeoutJitterMax = 334 * Millisecond;
constexpr uint64_t KeepaliveTimeout = 10 * Second;
constexpr uint64_t CookieRefreshTime = 120 * Second;
constexpr uint64_t ZeroKeysAfter = 3 * RejectAfterTime;
constexpr int MaxHandshakeAttempts = int(RekeyAttemptTime / RekeyTimeout);

// Handshake messages of one tunnel within one second above which mac2 is
// demanded: far more than two peers ever need, far less than a flood.
constexpr unsigned UnderLoadThreshold = 10;
constexpr uint64_t UnderLoadHold = 1 * Second;

constexpr uint8_t TypeInitiation = 1;
constexpr uint8_t TypeResponse = 2;
constexpr uint8_t TypeCookie = 3;
constexpr uint8_t TypeTransport = 4;

constexpr size_t InitiationSize = 148;
constexpr size_t ResponseSize = 92;
constexpr size_t CookieSize = 64;
constexpr size_t TransportHeaderSize = 16;
constexpr size_t KeepaliveSize = TransportHeaderSize + TagSize;

const char Construction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
const char Identifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
const char LabelMac1[] = "mac1----";
const char LabelCookie[] = "cookie--";

uint32_t load32le(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void store32le(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
uint64_t load64le(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}
void store64le(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

uint64_t clockNs(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return uint64_t(ts.tv_sec) * Second + uint64_t(ts.tv_nsec);
}
// CLOCK_BOOTTIME keeps counting across suspend, so keys age while asleep.
uint64_t defaultMonotonic(void*) { return clockNs(CLOCK_BOOTTIME); }
uint64_t defaultWall(void*) { return clockNs(CLOCK_REALTIME); }

WireGuardResult result(WireGuardResultKind kind, uint64_t size = 0) { return WireGuardResult{kind, size}; }
WireGuardResult done() { return result(WireGuardResultKind::Done); }
WireGuardResult error(uint32_t code) { return result(WireGuardResultKind::Error, code); }
WireGuardResult toNetwork(size_t size) { return result(WireGuardResultKind::WriteToNetwork, size); }

// RFC 6479 sliding window over a ring of 64-bit blocks; the newest block is
// always kept free, so the usable window is (Blocks - 1) * 64 counters.
class ReplayWindow {
public:
    static constexpr uint64_t Blocks = 128;
    static constexpr uint64_t Size = (Blocks - 1) * 64;

    // Records the counter; false when it was seen before or lies left of the window.
    bool accept(uint64_t counter) {
        uint64_t block = counter >> 6;
        if (counter > last_) {
            uint64_t current = last_ >> 6;
            uint64_t diff = block - current;
            if (diff > Blocks)
                diff = Blocks;
            for (uint64_t i = 1; i <= diff; ++i)
                bits_[(current + i) % Blocks] = 0;
            last_ = counter;
        } else if (last_ - counter > Size) {
            return false;
        }
        uint64_t& word = bits_[block % Blocks];
        uint64_t mask = 1ull << (counter & 63);
        if (word & mask)
            return false;
        word |= mask;
        return true;
    }

private:
    uint64_t last_ = 0;
    uint64_t bits_[Blocks] = {};
};

struct Keypair {
    AeadContext send;
    AeadContext receive;
    ReplayWindow replay;
    uint64_t sendCounter = 0;
    uint64_t created = 0;
    uint32_t localIndex = 0;
    uint32_t remoteIndex = 0;
    uint32_t serial = 0; // for log lines only
    bool initiator = false;
};

struct InitiatorState {
    bool active = false;       // a response with localIndex is acceptable
    bool retransmitting = false;
    uint32_t localIndex = 0;
    uint8_t ephemeralSecret[KeySize] = {};
    uint8_t chainKey[HashSize] = {};
    uint8_t hash[HashSize] = {};

    void clear() {
        wipe(ephemeralSecret, sizeof ephemeralSecret);
        wipe(chainKey, sizeof chainKey);
        wipe(hash, sizeof hash);
        active = retransmitting = false;
        localIndex = 0;
    }
};

} // namespace

struct WireGuardTunnel {
    // Identity.
    uint8_t staticSecret[KeySize] = {};
    uint8_t staticPublic[KeySize] = {};
    uint8_t peerPublic[KeySize] = {};
    uint8_t presharedKey[KeySize] = {};
    uint8_t staticShared[KeySize] = {}; // DH(own static, peer static), fixed per tunnel
    // Precomputed hashes.
    uint8_t initialChain[HashSize] = {};
    uint8_t initialHashToPeer[HashSize] = {}; // we initiate: H mixed with the peer's key
    uint8_t initialHashToUs[HashSize] = {};   // the peer initiates: H mixed with ours
    uint8_t mac1KeyPeer[HashSize] = {};       // mac1 on what we send
    uint8_t mac1KeyOwn[HashSize] = {};        // mac1 on what we receive
    uint8_t cookieKeyPeer[HashSize] = {};     // opens cookie replies from the peer
    uint8_t cookieKeyOwn[HashSize] = {};      // seals our cookie replies

    uint16_t persistentKeepalive = 0;

    // Handshake.
    InitiatorState initiator;
    uint8_t lastTimestamp[12] = {};  // newest initiation accepted from the peer
    uint8_t lastSentTimestamp[12] = {};
    uint32_t keypairSerial = 0;

    // Keypairs: current sends; previous still receives; next waits for the
    // peer's first packet (we were the responder) before it may send.
    std::unique_ptr<Keypair> current, previous, next;

    // Cookies we hold for the peer (mac2 on what we send).
    uint8_t cookie[MacSize] = {};
    uint64_t cookieReceivedAt = 0;
    bool haveCookie = false;
    uint8_t lastMac1Sent[MacSize] = {};
    uint32_t lastHandshakeSenderIndex = 0;
    bool awaitingCookie = false;

    // Cookies we hand out when under load.
    uint8_t cookieSecret[KeySize] = {};
    uint64_t cookieSecretAt = 0;
    bool haveCookieSecret = false;
    uint64_t loadWindowStart = 0;
    unsigned loadCount = 0;
    uint64_t underLoadUntil = 0;

    // Timers (monotonic ns; 0 means not armed).
    bool everSentHandshake = false;
    uint64_t lastHandshakeSent = 0;
    uint64_t retransmitAt = 0;
    int handshakeAttempts = 0;
    bool handshakeWanted = false;
    bool sentLastMinuteHandshake = false;
    uint64_t keepaliveAt = 0;       // passive keepalive after data received
    uint64_t newHandshakeAt = 0;    // data sent, nothing heard back
    uint64_t zeroKeysAt = 0;
    uint64_t persistentAt = 0;      // persistent keepalive
    bool gaveUpLogged = false;

    // Clock.
    uint64_t (*monotonicNs)(void*) = defaultMonotonic;
    uint64_t (*wallNs)(void*) = defaultWall;
    void* clockContext = nullptr;

    ~WireGuardTunnel() {
        wipe(staticSecret, sizeof staticSecret);
        wipe(presharedKey, sizeof presharedKey);
        wipe(staticShared, sizeof staticShared);
        wipe(cookie, sizeof cookie);
        wipe(cookieSecret, sizeof cookieSecret);
        initiator.clear();
    }

    uint64_t now() const { return monotonicNs(clockContext); }

    void log(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (!WireGuardLog::installed())
            return;
        char text[256];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
        WireGuardLog::write(wallNs(clockContext), text);
    }

    bool setup(const char* secretText, const char* peerText, const char* pskText, uint16_t keepalive);
    void resetTimers();

    WireGuardResult encapsulate(const uint8_t* packet, uint32_t length, uint8_t* out, uint32_t outSize);
    WireGuardResult decapsulate(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t outSize);
    WireGuardResult tick(uint8_t* out, uint32_t outSize);

private:
    bool keypairUsable(const Keypair* k, uint64_t t) const {
        return k && t - k->created < RejectAfterTime && k->sendCounter < RejectAfterMessages;
    }
    uint32_t newLocalIndex() const;
    void tai64n(uint8_t out[12]);
    void addMacs(uint8_t* message, size_t size);
    bool checkMac1(const uint8_t* message, size_t size) const;
    bool underLoad(uint64_t t);
    bool currentCookieTag(uint8_t tag[MacSize], uint64_t t);

    size_t writeInitiation(uint8_t* out, uint64_t t);
    WireGuardResult sendInitiation(bool retry, uint8_t* out, uint32_t outSize, uint64_t t);
    WireGuardResult sendTransport(Keypair& k, const uint8_t* packet, uint32_t length, uint8_t* out, uint32_t outSize,
                                  uint64_t t);
    WireGuardResult sendCookieReply(const uint8_t* message, size_t size, uint8_t* out, uint64_t t);

    WireGuardResult handleInitiation(const uint8_t* m, uint8_t* out, uint32_t outSize, uint64_t t);
    WireGuardResult handleResponse(const uint8_t* m, uint8_t* out, uint32_t outSize, uint64_t t);
    WireGuardResult handleCookie(const uint8_t* m, uint64_t t);
    WireGuardResult handleTransport(const uint8_t* m, uint32_t length, uint8_t* out, uint32_t outSize, uint64_t t);

    std::unique_ptr<Keypair> deriveKeypair(const uint8_t chainKey[HashSize], bool asInitiator, uint32_t localIndex,
                                           uint32_t remoteIndex, uint64_t t);
    void sessionDerived(uint64_t t) { zeroKeysAt = t + ZeroKeysAfter; }
    void handshakeComplete() {
        initiator.retransmitting = false;
        retransmitAt = 0;
        handshakeAttempts = 0;
        sentLastMinuteHandshake = false;
        handshakeWanted = false;
        gaveUpLogged = false;
    }
    void packetSent(uint64_t t) {
        keepaliveAt = 0;
        traversal(t);
    }
    void packetReceived(uint64_t t) {
        newHandshakeAt = 0;
        traversal(t);
    }
    void traversal(uint64_t t) {
        if (persistentKeepalive)
            persistentAt = t + uint64_t(persistentKeepalive) * Second;
    }
    void zeroKeys();
};

// ---------------------------------------------------------------------------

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

    hash(initialChain, reinterpret_cast<const uint8_t*>(Construction), sizeof Construction - 1);
    uint8_t h0[HashSize];
    hash(h0, initialChain, HashSize, reinterpret_cast<const uint8_t*>(Identifier), sizeof Identifier - 1);
    hash(initialHashToPeer, h0, HashSize, peerPublic, KeySize);
    hash(initialHashToUs, h0, HashSize, staticPublic, KeySize);
    hash(mac1KeyPeer, reinterpret_cast<const uint8_t*>(LabelMac1), 8, peerPublic, KeySize);
    hash(mac1KeyOwn, reinterpret_cast<const uint8_t*>(LabelMac1), 8, staticPublic, KeySize);
    hash(cookieKeyPeer, reinterpret_cast<const uint8_t*>(LabelCookie), 8, peerPublic, KeySize);
    hash(cookieKeyOwn, reinterpret_cast<const uint8_t*>(LabelCookie), 8, staticPublic, KeySize);
    resetTimers();
    return true;
}

void WireGuardTunnel::resetTimers() {
    uint64_t t = now();
    everSentHandshake = false;
    lastHandshakeSent = retransmitAt = keepaliveAt = newHandshakeAt = zeroKeysAt = 0;
    handshakeAttempts = 0;
    // With a persistent keepalive the first tick brings the tunnel up, so it
    // is ready before the first packet.
    persistentAt = persistentKeepalive ? (t ? t : 1) : 0;
    loadWindowStart = t;
    loadCount = 0;
    underLoadUntil = 0;
}

uint32_t WireGuardTunnel::newLocalIndex() const {
    for (;;) {
        uint32_t index = 0;
        randomBytes(&index, sizeof index);
        bool used = (initiator.active && initiator.localIndex == index) ||
                    (current && current->localIndex == index) || (previous && previous->localIndex == index) ||
                    (next && next->localIndex == index);
        if (!used)
            return index;
    }
}

void WireGuardTunnel::tai64n(uint8_t out[12]) {
    uint64_t wall = wallNs(clockContext);
    uint64_t seconds = 0x400000000000000aull + wall / Second;
    // Coarse nanoseconds: the timestamp need not reveal the clock's precision.
    uint32_t nanos = uint32_t(wall % Second) & ~uint32_t(0xffffff);
    for (int i = 0; i < 8; ++i)
        out[i] = uint8_t(seconds >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i)
        out[8 + i] = uint8_t(nanos >> (24 - 8 * i));
    // The peer refuses anything not newer than the last one it accepted.
    if (std::memcmp(out, lastSentTimestamp, 12) <= 0) {
        std::memcpy(out, lastSentTimestamp, 12);
        for (int i = 11; i >= 0; --i)
            if (++out[i] != 0)
                break;
    }
    std::memcpy(lastSentTimestamp, out, 12);
}

void WireGuardTunnel::addMacs(uint8_t* message, size_t size) {
    uint8_t* mac1 = message + size - 2 * MacSize;
    uint8_t* mac2 = message + size - MacSize;
    keyedBlake2s(mac1, MacSize, mac1KeyPeer, HashSize, message, size - 2 * MacSize);
    std::memcpy(lastMac1Sent, mac1, MacSize);
    awaitingCookie = true;
    if (haveCookie && now() - cookieReceivedAt < CookieRefreshTime)
        keyedBlake2s(mac2, MacSize, cookie, MacSize, message, size - MacSize);
    else
        std::memset(mac2, 0, MacSize);
}

bool WireGuardTunnel::checkMac1(const uint8_t* message, size_t size) const {
    uint8_t mac[MacSize];
    if (!keyedBlake2s(mac, MacSize, mac1KeyOwn, HashSize, message, size - 2 * MacSize))
        return false;
    return equalConstantTime(mac, message + size - 2 * MacSize, MacSize);
}

bool WireGuardTunnel::underLoad(uint64_t t) {
    if (t - loadWindowStart >= Second) {
        loadWindowStart = t;
        loadCount = 0;
    }
    if (++loadCount > UnderLoadThreshold)
        underLoadUntil = t + UnderLoadHold;
    return t < underLoadUntil;
}

// The cookie is a MAC of the sender's address under a secret that changes
// every two minutes. Over the relay every datagram comes from one address, and
// the engine is not told it, so the tunnel itself stands for the address.
bool WireGuardTunnel::currentCookieTag(uint8_t tag[MacSize], uint64_t t) {
    if (!haveCookieSecret || t - cookieSecretAt >= CookieRefreshTime) {
        randomBytes(cookieSecret, sizeof cookieSecret);
        cookieSecretAt = t;
        haveCookieSecret = true;
    }
    return keyedBlake2s(tag, MacSize, cookieSecret, KeySize, peerPublic, KeySize);
}

WireGuardResult WireGuardTunnel::sendCookieReply(const uint8_t* message, size_t size, uint8_t* out, uint64_t t) {
    uint8_t tag[MacSize];
    if (!currentCookieTag(tag, t))
        return error(WIREGUARD_ERROR_INTERNAL);
    out[0] = TypeCookie;
    out[1] = out[2] = out[3] = 0;
    std::memcpy(out + 4, message + 4, 4); // the sender's index
    randomBytes(out + 8, 24);
    const uint8_t* mac1 = message + size - 2 * MacSize;
    bool ok = xaeadSeal(cookieKeyOwn, out + 8, tag, MacSize, mac1, MacSize, out + 32);
    wipe(tag, sizeof tag);
    if (!ok)
        return error(WIREGUARD_ERROR_INTERNAL);
    log("Sending cookie reply (under load)");
    return toNetwork(CookieSize);
}

size_t WireGuardTunnel::writeInitiation(uint8_t* out, uint64_t t) {
    InitiatorState& s = initiator;
    s.clear();
    uint8_t ephemeralPublic[KeySize];
    uint8_t key[KeySize];
    uint8_t shared[KeySize];
    uint8_t nonce[12] = {};
    bool ok = false;
    do {
        randomBytes(s.ephemeralSecret, KeySize);
        clampSecret(s.ephemeralSecret);
        if (!x25519Public(ephemeralPublic, s.ephemeralSecret))
            break;
        s.localIndex = newLocalIndex();
        std::memcpy(s.chainKey, initialChain, HashSize);
        std::memcpy(s.hash, initialHashToPeer, HashSize);

        out[0] = TypeInitiation;
        out[1] = out[2] = out[3] = 0;
        store32le(out + 4, s.localIndex);
        std::memcpy(out + 8, ephemeralPublic, KeySize);
        kdf(s.chainKey, ephemeralPublic, KeySize, s.chainKey);
        hash(s.hash, s.hash, HashSize, ephemeralPublic, KeySize);
        if (!x25519(shared, s.ephemeralSecret, peerPublic))
            break;
        kdf(s.chainKey, shared, KeySize, s.chainKey, key);
        if (!aeadSeal(key, nonce, staticPublic, KeySize, s.hash, HashSize, out + 40))
            break;
        hash(s.hash, s.hash, HashSize, out + 40, KeySize + TagSize);
        kdf(s.chainKey, staticShared, KeySize, s.chainKey, key);
        uint8_t timestamp[12];
        tai64n(timestamp);
        if (!aeadSeal(key, nonce, timestamp, 12, s.hash, HashSize, out + 88))
            break;
        hash(s.hash, s.hash, HashSize, out + 88, 12 + TagSize);
        ok = true;
    } while (false);
    wipe(key, sizeof key);
    wipe(shared, sizeof shared);
    if (!ok) {
        s.clear();
        return 0;
    }
    addMacs(out, InitiationSize);
    lastHandshakeSenderIndex = s.localIndex;
    s.active = true;
    s.retransmitting = true;
    (void)t;
    return InitiationSize;
}

WireGuardResult WireGuardTunnel::sendInitiation(bool retry, uint8_t* out, uint32_t outSize, uint64_t t) {
    if (!retry)
        handshakeAttempts = 0;
    if (everSentHandshake && t - lastHandshakeSent < RekeyTimeout)
        return done();
    if (outSize < InitiationSize)
        return error(WIREGUARD_ERROR_BUFFER_TOO_SMALL);
    size_t size = writeInitiation(out, t);
    if (size == 0)
        return error(WIREGUARD_ERROR_INTERNAL);
    everSentHandshake = true;
    lastHandshakeSent = t;
    uint64_t jitter = 0;
    randomBytes(&jitter, sizeof jitter);
    retransmitAt = t + RekeyTimeout + jitter % RekeyTimeoutJitterMax;
    handshakeWanted = false;
    packetSent(t);
    log("Sending handshake initiation");
    return toNetwork(size);
}

WireGuardResult WireGuardTunnel::sendTransport(Keypair& k, const uint8_t* packet, uint32_t length, uint8_t* out,
                                               uint32_t outSize, uint64_t t) {
    size_t padded = (size_t(length) + 15) & ~size_t(15);
    size_t total = TransportHeaderSize + padded + TagSize;
    if (total > outSize)
        return error(WIREGUARD_ERROR_BUFFER_TOO_SMALL);
    uint64_t counter = k.sendCounter;
    out[0] = TypeTransport;
    out[1] = out[2] = out[3] = 0;
    store32le(out + 4, k.remoteIndex);
    store64le(out + 8, counter);
    uint8_t* body = out + TransportHeaderSize;
    if (length)
        std::memmove(body, packet, length);
    std::memset(body + length, 0, padded - length);
    if (!k.send.seal(counter, body, padded, body))
        return error(WIREGUARD_ERROR_INTERNAL);
    k.sendCounter = counter + 1;
    packetSent(t);
    // Keepalives count as well: an idle tunnel kept up by them must rekey
    // before its keys expire, not after.
    if ((k.initiator && t - k.created >= RekeyAfterTime) || k.sendCounter >= RekeyAfterMessages)
        handshakeWanted = true; // sent by the next tick: one result per call
    return toNetwork(total);
}

std::unique_ptr<Keypair> WireGuardTunnel::deriveKeypair(const uint8_t chainKey[HashSize], bool asInitiator,
                                                        uint32_t localIndex, uint32_t remoteIndex, uint64_t t) {
    uint8_t first[HashSize];
    uint8_t second[HashSize];
    kdf(chainKey, nullptr, 0, first, second);
    auto k = std::unique_ptr<Keypair>(new (std::nothrow) Keypair);
    bool ok = k && k->send.init(asInitiator ? first : second, true) && k->receive.init(asInitiator ? second : first, false);
    wipe(first, sizeof first);
    wipe(second, sizeof second);
    if (!ok)
        return nullptr;
    k->created = t;
    k->localIndex = localIndex;
    k->remoteIndex = remoteIndex;
    k->initiator = asInitiator;
    k->serial = ++keypairSerial;
    return k;
}

void WireGuardTunnel::zeroKeys() {
    current.reset();
    previous.reset();
    next.reset();
    initiator.clear();
    haveCookie = false;
    wipe(cookie, sizeof cookie);
    zeroKeysAt = 0;
}

// ---------------------------------------------------------------------------

WireGuardResult WireGuardTunnel::handleInitiation(const uint8_t* m, uint8_t* out, uint32_t outSize, uint64_t t) {
    if (outSize < ResponseSize)
        return error(WIREGUARD_ERROR_BUFFER_TOO_SMALL);
    if (!checkMac1(m, InitiationSize))
        return error(WIREGUARD_ERROR_INVALID_MAC);
    if (underLoad(t)) {
        uint8_t tag[MacSize];
        uint8_t mac2[MacSize];
        bool ok = currentCookieTag(tag, t) && keyedBlake2s(mac2, MacSize, tag, MacSize, m, InitiationSize - MacSize) &&
                  equalConstantTime(mac2, m + InitiationSize - MacSize, MacSize);
        wipe(tag, sizeof tag);
        if (!ok)
            return sendCookieReply(m, InitiationSize, out, t);
    }

    uint8_t chain[HashSize];
    uint8_t h[HashSize];
    uint8_t key[KeySize];
    uint8_t shared[KeySize];
    uint8_t peerStatic[KeySize];
    uint8_t timestamp[12];
    uint8_t ephemeralSecret[KeySize];
    uint8_t ephemeralPublic[KeySize];
    uint8_t nonce[12] = {};
    const uint8_t* initiatorEphemeral = m + 8;
    uint32_t err = 0;
    std::unique_ptr<Keypair> keypair;
    uint32_t localIndex = 0;

    std::memcpy(chain, initialChain, HashSize);
    std::memcpy(h, initialHashToUs, HashSize);
    do {
        kdf(chain, initiatorEphemeral, KeySize, chain);
        hash(h, h, HashSize, initiatorEphemeral, KeySize);
        if (!x25519(shared, staticSecret, initiatorEphemeral)) {
            err = WIREGUARD_ERROR_INVALID_KEY;
            break;
        }
        kdf(chain, shared, KeySize, chain, key);
        if (!aeadOpen(key, nonce, m + 40, KeySize + TagSize, h, HashSize, peerStatic)) {
            err = WIREGUARD_ERROR_DECRYPT_FAILED;
            break;
        }
        if (!equalConstantTime(peerStatic, peerPublic, KeySize)) {
            err = WIREGUARD_ERROR_WRONG_PEER;
            break;
        }
        hash(h, h, HashSize, m + 40, KeySize + TagSize);
        kdf(chain, staticShared, KeySize, chain, key);
        if (!aeadOpen(key, nonce, m + 88, 12 + TagSize, h, HashSize, timestamp)) {
            err = WIREGUARD_ERROR_DECRYPT_FAILED;
            break;
        }
        hash(h, h, HashSize, m + 88, 12 + TagSize);
        // A replayed initiation carries an old timestamp.
        if (std::memcmp(timestamp, lastTimestamp, 12) <= 0) {
            err = WIREGUARD_ERROR_STALE_TIMESTAMP;
            break;
        }

        // The response.
        randomBytes(ephemeralSecret, KeySize);
        clampSecret(ephemeralSecret);
        if (!x25519Public(ephemeralPublic, ephemeralSecret)) {
            err = WIREGUARD_ERROR_INTERNAL;
            break;
        }
        localIndex = newLocalIndex();
        out[0] = TypeResponse;
        out[1] = out[2] = out[3] = 0;
        store32le(out + 4, localIndex);
        std::memcpy(out + 8, m + 4, 4);
        std::memcpy(out + 12, ephemeralPublic, KeySize);
        kdf(chain, ephemeralPublic, KeySize, chain);
        hash(h, h, HashSize, ephemeralPublic, KeySize);
        if (!x25519(shared, ephemeralSecret, initiatorEphemeral)) {
            err = WIREGUARD_ERROR_INVALID_KEY;
            break;
        }
        kdf(chain, shared, KeySize, chain);
        if (!x25519(shared, ephemeralSecret, peerPublic)) {
            err = WIREGUARD_ERROR_INVALID_KEY;
            break;
        }
        kdf(chain, shared, KeySize, chain);
        uint8_t tau[HashSize];
        kdf(chain, presharedKey, KeySize, chain, tau, key);
        hash(h, h, HashSize, tau, HashSize);
        wipe(tau, sizeof tau);
        if (!aeadSeal(key, nonce, nullptr, 0, h, HashSize, out + 44)) {
            err = WIREGUARD_ERROR_INTERNAL;
            break;
        }
        keypair = deriveKeypair(chain, false, localIndex, load32le(m + 4), t);
        if (!keypair)
            err = WIREGUARD_ERROR_INTERNAL;
    } while (false);
    wipe(chain, sizeof chain);
    wipe(h, sizeof h);
    wipe(key, sizeof key);
    wipe(shared, sizeof shared);
    wipe(ephemeralSecret, sizeof ephemeralSecret);
    if (err) {
        std::memset(out, 0, ResponseSize);
        return error(err);
    }

    std::memcpy(lastTimestamp, timestamp, 12);
    log("Received handshake initiation");
    // The responder's keypair waits in next until the initiator's first packet
    // confirms it; our own pending initiation, if any, stays valid.
    next = std::move(keypair);
    addMacs(out, ResponseSize);
    lastHandshakeSenderIndex = localIndex;
    packetReceived(t);
    sessionDerived(t);
    packetSent(t);
    log("Sending handshake response, keypair %u created", next->serial);
    return toNetwork(ResponseSize);
}

WireGuardResult WireGuardTunnel::handleResponse(const uint8_t* m, uint8_t* out, uint32_t outSize, uint64_t t) {
    if (outSize < KeepaliveSize)
        return error(WIREGUARD_ERROR_BUFFER_TOO_SMALL);
    if (!checkMac1(m, ResponseSize))
        return error(WIREGUARD_ERROR_INVALID_MAC);
    if (underLoad(t)) {
        uint8_t tag[MacSize];
        uint8_t mac2[MacSize];
        bool ok = currentCookieTag(tag, t) && keyedBlake2s(mac2, MacSize, tag, MacSize, m, ResponseSize - MacSize) &&
                  equalConstantTime(mac2, m + ResponseSize - MacSize, MacSize);
        wipe(tag, sizeof tag);
        if (!ok) {
            if (outSize < CookieSize)
                return error(WIREGUARD_ERROR_BUFFER_TOO_SMALL);
            return sendCookieReply(m, ResponseSize, out, t);
        }
    }
    if (!initiator.active || load32le(m + 8) != initiator.localIndex)
        return error(WIREGUARD_ERROR_UNKNOWN_INDEX);

    uint8_t chain[HashSize];
    uint8_t h[HashSize];
    uint8_t key[KeySize];
    uint8_t shared[KeySize];
    uint8_t nonce[12] = {};
    uint8_t empty[1];
    const uint8_t* responderEphemeral = m + 12;
    uint32_t err = 0;
    std::unique_ptr<Keypair> keypair;
    std::memcpy(chain, initiator.chainKey, HashSize);
    std::memcpy(h, initiator.hash, HashSize);
    do {
        kdf(chain, responderEphemeral, KeySize, chain);
        hash(h, h, HashSize, responderEphemeral, KeySize);
        if (!x25519(shared, initiator.ephemeralSecret, responderEphemeral)) {
            err = WIREGUARD_ERROR_INVALID_KEY;
            break;
        }
        kdf(chain, shared, KeySize, chain);
        if (!x25519(shared, staticSecret, responderEphemeral)) {
            err = WIREGUARD_ERROR_INVALID_KEY;
            break;
        }
        kdf(chain, shared, KeySize, chain);
        uint8_t tau[HashSize];
        kdf(chain, presharedKey, KeySize, chain, tau, key);
        hash(h, h, HashSize, tau, HashSize);
        wipe(tau, sizeof tau);
        if (!aeadOpen(key, nonce, m + 44, TagSize, h, HashSize, empty)) {
            err = WIREGUARD_ERROR_DECRYPT_FAILED;
            break;
        }
        keypair = deriveKeypair(chain, true, initiator.localIndex, load32le(m + 4), t);
        if (!keypair)
            err = WIREGUARD_ERROR_INTERNAL;
    } while (false);
    wipe(chain, sizeof chain);
    wipe(h, sizeof h);
    wipe(key, sizeof key);
    wipe(shared, sizeof shared);
    if (err)
        return error(err); // a forged response leaves the handshake waiting for the real one

    initiator.clear();
    // As initiator the new keypair sends at once; a keypair still waiting for
    // confirmation (a crossed handshake) remains receivable as previous.
    if (next)
        previous = std::move(next);
    else
        previous = std::move(current);
    current = std::move(keypair);
    awaitingCookie = false;
    handshakeComplete();
    sessionDerived(t);
    packetReceived(t);
    log("Received handshake response, keypair %u created", current->serial);
    // The keepalive confirms the keypair to the responder.
    return sendTransport(*current, nullptr, 0, out, outSize, t);
}

WireGuardResult WireGuardTunnel::handleCookie(const uint8_t* m, uint64_t t) {
    if (!awaitingCookie || load32le(m + 4) != lastHandshakeSenderIndex)
        return error(WIREGUARD_ERROR_UNEXPECTED_COOKIE);
    uint8_t value[MacSize];
    if (!xaeadOpen(cookieKeyPeer, m + 8, m + 32, MacSize + TagSize, lastMac1Sent, MacSize, value))
        return error(WIREGUARD_ERROR_DECRYPT_FAILED);
    std::memcpy(cookie, value, MacSize);
    wipe(value, sizeof value);
    haveCookie = true;
    cookieReceivedAt = t;
    awaitingCookie = false; // one cookie per handshake message
    log("Received cookie reply");
    return done();
}

WireGuardResult WireGuardTunnel::handleTransport(const uint8_t* m, uint32_t length, uint8_t* out, uint32_t outSize,
                                                 uint64_t t) {
    uint32_t index = load32le(m + 4);
    Keypair* k = nullptr;
    if (current && current->localIndex == index)
        k = current.get();
    else if (next && next->localIndex == index)
        k = next.get();
    else if (previous && previous->localIndex == index)
        k = previous.get();
    if (!k)
        return error(WIREGUARD_ERROR_UNKNOWN_INDEX);
    uint64_t counter = load64le(m + 8);
    if (t - k->created >= RejectAfterTime || counter >= RejectAfterMessages)
        return error(WIREGUARD_ERROR_KEYPAIR_EXPIRED);
    size_t plainLen = length - KeepaliveSize;
    if (plainLen > outSize)
        return error(WIREGUARD_ERROR_BUFFER_TOO_SMALL);
    if (!k->receive.open(counter, m + TransportHeaderSize, length - TransportHeaderSize, out)) {
        std::memset(out, 0, plainLen);
        return error(WIREGUARD_ERROR_DECRYPT_FAILED);
    }
    if (!k->replay.accept(counter)) {
        std::memset(out, 0, plainLen);
        return error(WIREGUARD_ERROR_REPLAYED);
    }

    if (k == next.get()) {
        // The initiator used the keypair: it is confirmed and may send now.
        previous = std::move(current);
        current = std::move(next);
        handshakeComplete();
        log("Keypair %u confirmed", current->serial);
    }
    packetReceived(t);
    // Ask for new keys before ours become unusable, once per keypair.
    if (current && current->initiator && !sentLastMinuteHandshake &&
        t - current->created >= RejectAfterTime - KeepaliveTimeout - RekeyTimeout) {
        sentLastMinuteHandshake = true;
        handshakeWanted = true;
    }
    if (plainLen == 0)
        return done(); // keepalive

    if (keepaliveAt == 0)
        keepaliveAt = t + KeepaliveTimeout;
    uint8_t version = out[0] >> 4;
    if (version == 4 && plainLen >= 20) {
        size_t total = size_t(out[2]) << 8 | out[3];
        if (total >= 20 && total <= plainLen)
            return result(WireGuardResultKind::WriteToTunnelIpv4, total);
    } else if (version == 6 && plainLen >= 40) {
        size_t total = 40 + (size_t(out[4]) << 8 | out[5]);
        if (total <= plainLen)
            return result(WireGuardResultKind::WriteToTunnelIpv6, total);
    }
    std::memset(out, 0, plainLen);
    return error(WIREGUARD_ERROR_INVALID_PACKET);
}

// ---------------------------------------------------------------------------

WireGuardResult WireGuardTunnel::encapsulate(const uint8_t* packet, uint32_t length, uint8_t* out, uint32_t outSize) {
    if (!packet || length == 0 || !out)
        return error(WIREGUARD_ERROR_INVALID_ARGUMENT);
    uint64_t t = now();
    if (!keypairUsable(current.get(), t)) {
        // No session: the packet is dropped and a handshake started instead.
        return sendInitiation(false, out, outSize, t);
    }
    Keypair& k = *current;
    WireGuardResult r = sendTransport(k, packet, length, out, outSize, t);
    if (r.kind != WireGuardResultKind::WriteToNetwork)
        return r;
    if (newHandshakeAt == 0)
        newHandshakeAt = t + KeepaliveTimeout + RekeyTimeout;
    return r;
}

WireGuardResult WireGuardTunnel::decapsulate(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t outSize) {
    if (!data || !out)
        return error(WIREGUARD_ERROR_INVALID_ARGUMENT);
    if (length < 4 || data[1] != 0 || data[2] != 0 || data[3] != 0)
        return error(WIREGUARD_ERROR_INVALID_MESSAGE);
    uint64_t t = now();
    switch (data[0]) {
    case TypeInitiation:
        if (length != InitiationSize)
            break;
        return handleInitiation(data, out, outSize, t);
    case TypeResponse:
        if (length != ResponseSize)
            break;
        return handleResponse(data, out, outSize, t);
    case TypeCookie:
        if (length != CookieSize)
            break;
        return handleCookie(data, t);
    case TypeTransport:
        if (length < KeepaliveSize)
            break;
        return handleTransport(data, length, out, outSize, t);
    default:
        break;
    }
    return error(WIREGUARD_ERROR_INVALID_MESSAGE);
}

WireGuardResult WireGuardTunnel::tick(uint8_t* out, uint32_t outSize) {
    // Errors here would repeat on every tick; a buffer too small just waits.
    if (!out || outSize < InitiationSize)
        return done();
    uint64_t t = now();

    if (zeroKeysAt && t >= zeroKeysAt) {
        zeroKeys();
        log("Zeroing keys after %u seconds without a new handshake", unsigned(ZeroKeysAfter / Second));
    }

    if (initiator.retransmitting && retransmitAt && t >= retransmitAt) {
        if (handshakeAttempts >= MaxHandshakeAttempts - 1) {
            initiator.retransmitting = false;
            retransmitAt = 0;
            keepaliveAt = 0;
            handshakeWanted = false;
            if (zeroKeysAt == 0)
                zeroKeysAt = t + ZeroKeysAfter;
            if (!gaveUpLogged)
                log("Handshake did not complete after %u seconds, giving up", unsigned(RekeyAttemptTime / Second));
            gaveUpLogged = true;
        } else {
            ++handshakeAttempts;
            log("Handshake did not complete after %u seconds, retrying (try %d)", unsigned(RekeyTimeout / Second),
                handshakeAttempts + 1);
            WireGuardResult r = sendInitiation(true, out, outSize, t);
            if (r.kind == WireGuardResultKind::WriteToNetwork)
                return r;
        }
    }

    if (newHandshakeAt && t >= newHandshakeAt) {
        newHandshakeAt = 0;
        log("Retrying handshake because we stopped hearing back after %u seconds",
            unsigned((KeepaliveTimeout + RekeyTimeout) / Second));
        handshakeWanted = true;
    }

    if (handshakeWanted) {
        if (initiator.retransmitting) {
            handshakeWanted = false; // one is under way
        } else {
            WireGuardResult r = sendInitiation(false, out, outSize, t);
            if (r.kind == WireGuardResultKind::WriteToNetwork)
                return r;
        }
    }

    bool keepaliveDue = keepaliveAt && t >= keepaliveAt;
    bool persistentDue = persistentAt && t >= persistentAt;
    if (keepaliveDue || persistentDue) {
        keepaliveAt = 0;
        if (persistentDue)
            persistentAt = t + uint64_t(persistentKeepalive) * Second;
        if (keypairUsable(current.get(), t))
            return sendTransport(*current, nullptr, 0, out, outSize, t);
        if (persistentDue && !initiator.retransmitting) {
            WireGuardResult r = sendInitiation(false, out, outSize, t);
            if (r.kind == WireGuardResultKind::WriteToNetwork)
                return r;
        }
    }
    return done();
}

// ---------------------------------------------------------------------------

extern "C" {

WireGuardTunnelHandle wireguard_create_tunnel(const char* secretKey, const char* peerPublicKey,
                                              const char* presharedKey, uint16_t persistentKeepalive,
                                              uint32_t /*index*/) {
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

WireGuardResult wireguard_encapsulate(WireGuardTunnelHandle tunnel, const uint8_t* packet, uint32_t length,
                                      uint8_t* out, uint32_t outSize) {
    if (!tunnel)
        return error(WIREGUARD_ERROR_INVALID_ARGUMENT);
    return tunnel->encapsulate(packet, length, out, outSize);
}

WireGuardResult wireguard_decapsulate(WireGuardTunnelHandle tunnel, const uint8_t* datagram, uint32_t length,
                                      uint8_t* out, uint32_t outSize) {
    if (!tunnel)
        return error(WIREGUARD_ERROR_INVALID_ARGUMENT);
    return tunnel->decapsulate(datagram, length, out, outSize);
}

WireGuardResult wireguard_tick(WireGuardTunnelHandle tunnel, uint8_t* out, uint32_t outSize) {
    if (!tunnel)
        return error(WIREGUARD_ERROR_INVALID_ARGUMENT);
    return tunnel->tick(out, outSize);
}

void wireguard_tunnel_set_clock(WireGuardTunnelHandle tunnel, uint64_t (*monotonicNs)(void*),
                                uint64_t (*wallNs)(void*), void* context) {
    if (!tunnel)
        return;
    tunnel->monotonicNs = monotonicNs ? monotonicNs : defaultMonotonic;
    tunnel->wallNs = wallNs ? wallNs : defaultWall;
    tunnel->clockContext = context;
    tunnel->resetTimers();
}

} // extern "C"
