// One tunnel's state: identity, handshake, keypairs, cookies and timers.
// Internal to the engine. The calls of one tunnel never overlap (the C
// interface's rule), so the tunnel needs no lock: its state belongs to
// whichever thread makes the current call.
//
// The code is one class over several files, one per concern:
//   WireGuardTunnel.cpp    setup, clocks, indices, timestamps, the C interface
//   WireGuardNoise.cpp     the Noise steps and the handshake messages
//   WireGuardKeypairs.cpp  keypair derivation, lookup, rotation and zeroing
//   WireGuardCookie.cpp    mac1/mac2, the under-load check and cookie replies
//                          (their limits: WireGuardCookieLimit.h)
//   WireGuardTimers.cpp    the timer events and tick
//   WireGuardSend.cpp      encapsulate: transport data and initiations
//   WireGuardReceive.cpp   decapsulate: each message type
//   WireGuardBatch.cpp     batches: queueing, the pool's crypto, delivery
#pragma once

#include "WireGuardBatch.h"
#include "WireGuardCookieLimit.h"
#include "WireGuardCrypto.h"
#include "WireGuardEngine.h"
#include "WireGuardMessages.h"
#include "WireGuardNoise.h"
#include "WireGuardReplayWindow.h"

#include <cstdint>
#include <memory>

namespace WireGuardTiming {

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
// Retransmissions of one initiation before giving up: with the first one
// and the last retry this makes MaxTimerHandshakes + 2 = 20 initiations.
constexpr int MaxTimerHandshakes = int(RekeyAttemptTime / RekeyTimeout);

// Handshake messages of one tunnel within one second above which mac2 is
// demanded: far more than two peers ever need, far less than a flood.
constexpr unsigned UnderLoadThreshold = 10;
constexpr uint64_t UnderLoadHold = 1 * Second;

} // namespace WireGuardTiming

namespace WireGuardState {

struct Keypair {
    WireGuardCrypto::AeadContext send;
    WireGuardCrypto::AeadContext receive;
    WireGuardReplay::ReplayWindow replay;
    uint64_t sendCounter = 0;
    uint64_t created = 0;
    uint32_t localIndex = 0;
    uint32_t remoteIndex = 0;
    uint32_t serial = 0; // for log lines only
    bool initiator = false;
};

// Our own initiation while it waits for its response.
struct InitiatorState {
    bool active = false; // a response to localIndex is acceptable
    bool retransmitting = false;
    uint32_t localIndex = 0;
    uint8_t ephemeralSecret[WireGuardCrypto::KeySize] = {};
    WireGuardNoise::NoiseState noise; // chain key and hash after the initiation

    void clear();
};

} // namespace WireGuardState

using WireGuardState::InitiatorState;
using WireGuardState::Keypair;

struct WireGuardTunnel {
    static constexpr size_t KeySize = WireGuardCrypto::KeySize;
    static constexpr size_t HashSize = WireGuardCrypto::HashSize;
    static constexpr size_t MacSize = WireGuardCrypto::MacSize;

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
    uint8_t lastTimestamp[WireGuardMessages::TimestampSize] = {}; // newest initiation accepted from the peer
    uint8_t lastSentTimestamp[WireGuardMessages::TimestampSize] = {};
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
    WireGuardCookies::ReplyLimit cookieReplies;

    // Timers (monotonic ns; 0 means not armed).
    bool everSentHandshake = false;
    uint64_t lastHandshakeSent = 0;
    uint64_t retransmitAt = 0;
    int handshakeAttempts = 0; // retransmissions of the current initiation
    bool handshakeWanted = false;
    bool sentLastMinuteHandshake = false;
    uint64_t keepaliveAt = 0;    // passive keepalive after data received
    uint64_t newHandshakeAt = 0; // data sent, nothing heard back
    uint64_t zeroKeysAt = 0;
    uint64_t persistentAt = 0; // persistent keepalive
    bool gaveUpLogged = false;

    // The batch this tunnel has jobs in (one at a time) and how many.
    WireGuardBatch* batch = nullptr;
    uint32_t batchJobs = 0;

    // Clock.
    uint64_t (*monotonicNs)(void*) = nullptr;
    uint64_t (*wallNs)(void*) = nullptr;
    void* clockContext = nullptr;

    WireGuardTunnel();
    ~WireGuardTunnel();
    WireGuardTunnel(const WireGuardTunnel&) = delete;
    WireGuardTunnel& operator=(const WireGuardTunnel&) = delete;

    uint64_t now() const { return monotonicNs(clockContext); }
    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void setClock(uint64_t (*monotonic)(void*), uint64_t (*wall)(void*), void* context);

    [[nodiscard]] bool setup(const char* secretText, const char* peerText, const char* pskText, uint16_t keepalive);

    WireGuardResult encapsulate(const uint8_t* packet, uint32_t length, uint8_t* out, uint32_t outSize);
    WireGuardResult decapsulate(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t outSize);
    WireGuardResult tick(uint8_t* out, uint32_t outSize);

    // Batches. queue* return false when the message is not for the batch
    // (the caller then delivers what is queued and makes the ordinary call);
    // true with Queued, or with the refusal of a batch that is full or of a
    // tunnel whose jobs are in another batch that runs.
    static size_t transportSize(uint32_t length);
    bool queueTransport(WireGuardBatch& b, const uint8_t* packet, uint32_t length, uint32_t outSize,
                        WireGuardResult& queued);
    bool queueOpen(WireGuardBatch& b, const uint8_t* data, uint32_t length, uint32_t outSize, WireGuardResult& queued);
    // An opened (or refused) message of this tunnel, in its order.
    WireGuardResult finishOpen(const WireGuardBatching::Job& job, uint8_t* message);
    // The crypto of the queued jobs is done before any keypair may end.
    void settleBatch();

private:
    // True while the tunnel has jobs in a batch other than b (one that runs).
    bool inOtherBatch(const WireGuardBatch& b) const;
    void joinBatch(WireGuardBatch& b);

    // WireGuardTunnel.cpp
    uint32_t newLocalIndex() const;
    void tai64n(uint8_t out[WireGuardMessages::TimestampSize]);

    // WireGuardNoise.cpp: the message functions return 0 or the
    // WIREGUARD_ERROR_* the message is refused with.
    [[nodiscard]] bool responseChain(WireGuardNoise::NoiseState& n, const uint8_t responderEphemeral[KeySize],
                                     const uint8_t eeSecret[KeySize], const uint8_t eePublic[KeySize],
                                     const uint8_t seSecret[KeySize], const uint8_t sePublic[KeySize],
                                     uint8_t key[KeySize]);
    [[nodiscard]] uint32_t createInitiation(WireGuardMessages::Initiation m, uint64_t t);
    [[nodiscard]] uint32_t consumeInitiation(WireGuardMessages::ConstInitiation m, WireGuardNoise::NoiseState& n,
                                             uint8_t timestamp[WireGuardMessages::TimestampSize]);
    [[nodiscard]] uint32_t createResponse(WireGuardMessages::ConstInitiation initiation, WireGuardNoise::NoiseState& n,
                                          WireGuardMessages::Response m, uint64_t t,
                                          std::unique_ptr<Keypair>& keypair, uint32_t& localIndex);
    [[nodiscard]] uint32_t consumeResponse(WireGuardMessages::ConstResponse m, uint64_t t,
                                           std::unique_ptr<Keypair>& keypair);

    // WireGuardKeypairs.cpp
    std::unique_ptr<Keypair> deriveKeypair(const uint8_t chainKey[HashSize], bool asInitiator, uint32_t localIndex,
                                           uint32_t remoteIndex, uint64_t t);
    bool keypairUsable(const Keypair* k, uint64_t t) const;
    Keypair* keypairFor(uint32_t localIndex) const;
    void installAsInitiator(std::unique_ptr<Keypair> keypair);
    void installAsResponder(std::unique_ptr<Keypair> keypair);
    bool confirmIfNext(const Keypair* k);
    void zeroKeys();

    // WireGuardCookie.cpp
    [[nodiscard]] bool addMacs(uint8_t* message, size_t size, uint64_t t);
    bool checkMac1(const uint8_t* message, size_t size) const;
    bool underLoad(uint64_t t);
    bool currentCookieTag(uint8_t tag[MacSize], uint64_t t);
    // mac1, and under load mac2; false with the result to return (an error
    // or our cookie reply in out) when the message goes no further.
    bool admitHandshake(const uint8_t* message, size_t size, uint8_t* out, uint32_t outSize, uint64_t t,
                        WireGuardResult& refusal);
    WireGuardResult sendCookieReply(const uint8_t* message, size_t size, uint8_t* out, uint64_t t);

    // WireGuardTimers.cpp
    void resetTimers();
    void initiationSent(uint64_t t);
    void dataSent(uint64_t t);
    void handshakeComplete();
    void sessionDerived(uint64_t t);
    void packetSent(uint64_t t);
    void packetReceived(uint64_t t);
    void dataReceived(uint64_t t);
    void traversal(uint64_t t);

    // WireGuardSend.cpp
    WireGuardResult sendInitiation(bool retry, uint8_t* out, uint32_t outSize, uint64_t t);
    WireGuardResult sendTransport(Keypair& k, const uint8_t* packet, uint32_t length, uint8_t* out, uint32_t outSize,
                                  uint64_t t);
    // The header and the padded packet; takes the counter, which it returns.
    uint64_t writeTransport(Keypair& k, const uint8_t* packet, uint32_t length, uint8_t* out, uint64_t t);

    // WireGuardReceive.cpp
    WireGuardResult handleInitiation(const uint8_t* data, uint8_t* out, uint32_t outSize, uint64_t t);
    WireGuardResult handleResponse(const uint8_t* data, uint8_t* out, uint32_t outSize, uint64_t t);
    WireGuardResult handleCookie(const uint8_t* data, uint64_t t);
    WireGuardResult handleTransport(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t outSize, uint64_t t);
    Keypair* transportKeypair(WireGuardMessages::ConstTransport m, uint64_t t, uint32_t& refusal) const;
    // After the opening: the replay window, the confirmation, the timers and
    // the packet's own length.
    WireGuardResult acceptTransport(Keypair* k, uint64_t counter, bool opened, uint8_t* out, size_t plainLen,
                                    uint64_t t);

};

namespace WireGuardResults {
inline WireGuardResult result(WireGuardResultKind kind, uint64_t size = 0) { return WireGuardResult{kind, size}; }
inline WireGuardResult done() { return result(WireGuardResultKind::Done); }
inline WireGuardResult error(uint32_t code) { return result(WireGuardResultKind::Error, code); }
inline WireGuardResult toNetwork(size_t size) { return result(WireGuardResultKind::WriteToNetwork, size); }
} // namespace WireGuardResults
