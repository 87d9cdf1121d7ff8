// The handshake: the Noise steps, and the initiation and response built and
// read with them (for both roles).
#include "WireGuardNoise.h"
#include "WireGuardEngine.h"
#include "WireGuardTunnel.h"

#include <cstring>

using namespace WireGuardCrypto;
using namespace WireGuardMessages;

namespace WireGuardNoise {

namespace {
// Every handshake AEAD uses its key once, so the nonce is always zero.
const uint8_t ZeroNonce[12] = {};
} // namespace

// Starts with a cleared failure, so only errors from this handshake are reported.
NoiseState::NoiseState(const uint8_t chain[HashSize], const uint8_t h[HashSize]) { start(chain, h); }

// Wipes chainKey and hash when the state goes out of scope, so no copy leaves handshake secrets on
// the stack.
NoiseState::~NoiseState() { clear(); }

void NoiseState::start(const uint8_t chain[HashSize], const uint8_t h[HashSize]) {
    std::memcpy(chainKey, chain, HashSize);
    std::memcpy(hash, h, HashSize);
    failure = 0;
}

void NoiseState::clear() {
    wipe(chainKey, sizeof chainKey);
    wipe(hash, sizeof hash);
    failure = 0;
}

// Only the first error is kept, and the result is always false, so steps can be chained with &&
// and || while failure still names the step that broke first.
bool NoiseState::fail(uint32_t error) {
    if (failure == 0)
        failure = error;
    return false;
}

bool NoiseState::mixHash(const uint8_t* data, size_t len) {
    // The hash is computed in place: the old H is both the input and the output.
    return WireGuardCrypto::hash(hash, hash, HashSize, data, len) || fail(WIREGUARD_ERROR_INTERNAL);
}

bool NoiseState::mixKey(const uint8_t* input, size_t len, uint8_t key[KeySize]) {
    // chainKey is both the input and the output; with key null the step acts as KDF1, as the
    // header states.
    return kdf(chainKey, input, len, chainKey, key) || fail(WIREGUARD_ERROR_INTERNAL);
}

bool NoiseState::mixEphemeral(const uint8_t ephemeralPublic[KeySize]) {
    return mixKey(ephemeralPublic, KeySize) && mixHash(ephemeralPublic, KeySize);
}

bool NoiseState::mixDh(const uint8_t secret[KeySize], const uint8_t peerPublic[KeySize], uint8_t key[KeySize]) {
    uint8_t shared[KeySize];
    if (!x25519(shared, secret, peerPublic))
        return fail(WIREGUARD_ERROR_INVALID_KEY);
    bool ok = mixKey(shared, KeySize, key);
    wipe(shared, sizeof shared);
    return ok;
}

bool NoiseState::mixPsk(const uint8_t psk[KeySize], uint8_t key[KeySize]) {
    uint8_t tau[HashSize];
    // When the KDF fails, tau is not mixed, because && stops before mixHash.
    bool ok = (kdf(chainKey, psk, KeySize, chainKey, tau, key) || fail(WIREGUARD_ERROR_INTERNAL)) &&
              mixHash(tau, HashSize);
    wipe(tau, sizeof tau);
    return ok;
}

bool NoiseState::encryptAndHash(const uint8_t key[KeySize], const uint8_t* plain, size_t len, uint8_t* sealed) {
    // H is used as associated data before it is updated, so the peer must have the same H to open
    // the bytes.
    if (!aeadSeal(key, ZeroNonce, plain, len, hash, HashSize, sealed))
        return fail(WIREGUARD_ERROR_INTERNAL);
    // The ciphertext and its tag are mixed into H, not the plaintext.
    return mixHash(sealed, len + TagSize);
}

bool NoiseState::decryptAndHash(const uint8_t key[KeySize], const uint8_t* sealed, size_t sealedLen,
                                uint8_t* plain) {
    // A failed open returns before mixHash, so H is not updated.
    if (!aeadOpen(key, ZeroNonce, sealed, sealedLen, hash, HashSize, plain))
        return fail(WIREGUARD_ERROR_DECRYPT_FAILED);
    return mixHash(sealed, sealedLen);
}

} // namespace WireGuardNoise

using WireGuardNoise::NoiseState;

// The part both roles compute alike once the responder's ephemeral key is
// known: ee and se (each side with its own secret of the pair), then the PSK.
bool WireGuardTunnel::responseChain(NoiseState& n, const uint8_t responderEphemeral[KeySize],
                                    const uint8_t eeSecret[KeySize], const uint8_t eePublic[KeySize],
                                    const uint8_t seSecret[KeySize], const uint8_t sePublic[KeySize],
                                    uint8_t key[KeySize]) {
    // The order is e, ee, se, psk, and a step that fails stops the rest. As initiator, the
    // ephemeral secret pairs with the responder's ephemeral and the static secret with it again.
    // As responder, one ephemeral secret serves both pairs, against the initiator's ephemeral and
    // then the peer's static key.
    return n.mixEphemeral(responderEphemeral) && n.mixDh(eeSecret, eePublic) && n.mixDh(seSecret, sePublic) &&
           n.mixPsk(presharedKey, key);
}

uint32_t WireGuardTunnel::createInitiation(Initiation m, uint64_t t) {
    InitiatorState& s = initiator;
    // Discards any earlier initiation, including its ephemeral secret, before a new one is built.
    s.clear();
    NoiseState& n = s.noise;
    n.start(initialChain, initialHashToPeer);
    uint8_t key[KeySize];
    uint8_t timestamp[TimestampSize];
    randomBytes(s.ephemeralSecret, KeySize);
    clampSecret(s.ephemeralSecret);
    // The ephemeral public key is written straight into the message, so the hash mixes the bytes
    // that are sent.
    bool ok = x25519Public(m.ephemeral(), s.ephemeralSecret);
    if (ok) {
        s.localIndex = newLocalIndex();
        m.setType(TypeInitiation);
        m.setSender(s.localIndex);
        tai64n(timestamp);
    }
    // Each encryptAndHash changes H, so the steps must follow the peer's order: e, es, sealed
    // static, ss from the precomputed staticShared, sealed timestamp, then the MACs over the
    // finished message.
    ok = ok && n.mixEphemeral(m.ephemeral()) && n.mixDh(s.ephemeralSecret, peerPublic, key) &&
         n.encryptAndHash(key, staticPublic, KeySize, m.sealedStatic()) &&
         n.mixKey(staticShared, KeySize, key) &&
         n.encryptAndHash(key, timestamp, TimestampSize, m.sealedTimestamp()) &&
         addMacs(m.data(), Initiation::Size, t);
    wipe(key, sizeof key);
    if (!ok) {
        // A failed build leaves no active initiation, and any step's failure is reported as an
        // internal error.
        s.clear();
        return WIREGUARD_ERROR_INTERNAL;
    }
    lastHandshakeSenderIndex = s.localIndex;
    s.active = true;
    s.retransmitting = true;
    return 0;
}

uint32_t WireGuardTunnel::consumeInitiation(ConstInitiation m, NoiseState& n, uint8_t timestamp[TimestampSize]) {
    uint8_t key[KeySize];
    uint8_t peerStatic[KeySize];
    uint32_t err = 0;
    // Any step failing here passes on n.failure, so the caller learns which step refused the
    // message.
    if (!n.mixEphemeral(m.ephemeral()) || !n.mixDh(staticSecret, m.ephemeral(), key) ||
        !n.decryptAndHash(key, m.sealedStatic(), ConstInitiation::StaticSize, peerStatic))
        err = n.failure;
    else if (!equalConstantTime(peerStatic, peerPublic, KeySize))
        err = WIREGUARD_ERROR_WRONG_PEER;
    else if (!n.mixKey(staticShared, KeySize, key) ||
             !n.decryptAndHash(key, m.sealedTimestamp(), ConstInitiation::SealedTimestampSize, timestamp))
        err = n.failure;
    else if (std::memcmp(timestamp, lastTimestamp, TimestampSize) <= 0)
        err = WIREGUARD_ERROR_STALE_TIMESTAMP; // a replayed initiation carries an old timestamp
    wipe(key, sizeof key);
    return err;
}

uint32_t WireGuardTunnel::createResponse(ConstInitiation initiation, NoiseState& n, Response m, uint64_t t,
                                         std::unique_ptr<Keypair>& keypair, uint32_t& localIndex) {
    uint8_t ephemeralSecret[KeySize];
    uint8_t key[KeySize];
    randomBytes(ephemeralSecret, KeySize);
    clampSecret(ephemeralSecret);
    uint32_t err = 0;
    if (!x25519Public(m.ephemeral(), ephemeralSecret)) {
        err = WIREGUARD_ERROR_INTERNAL;
    } else {
        // A new local index is taken only once the ephemeral key exists.
        localIndex = newLocalIndex();
        m.setType(TypeResponse);
        m.setSender(localIndex);
        m.setReceiver(initiation.sender());
        // n continues the state left by consumeInitiation, so both must run on the same NoiseState
        // in that order.
        if (!responseChain(n, m.ephemeral(), ephemeralSecret, initiation.ephemeral(), ephemeralSecret, peerPublic,
                           key) ||
            !n.encryptAndHash(key, nullptr, 0, m.sealedEmpty()))
            err = n.failure;
        else if (!(keypair = deriveKeypair(n.chainKey, false, localIndex, initiation.sender(), t)))
            err = WIREGUARD_ERROR_INTERNAL;
    }
    wipe(ephemeralSecret, sizeof ephemeralSecret);
    wipe(key, sizeof key);
    return err;
}

uint32_t WireGuardTunnel::consumeResponse(ConstResponse m, uint64_t t, std::unique_ptr<Keypair>& keypair) {
    // Works on a copy of the initiator's state, so a response that fails leaves initiator.noise
    // unchanged for a later genuine response.
    NoiseState n(initiator.noise.chainKey, initiator.noise.hash);
    uint8_t key[KeySize];
    // Opening TagSize bytes yields no plaintext; the one-byte buffer only gives the call a valid
    // pointer.
    uint8_t empty[1];
    uint32_t err = 0;
    if (!responseChain(n, m.ephemeral(), initiator.ephemeralSecret, m.ephemeral(), staticSecret, m.ephemeral(),
                       key) ||
        !n.decryptAndHash(key, m.sealedEmpty(), TagSize, empty))
        err = n.failure;
    else if (!(keypair = deriveKeypair(n.chainKey, true, initiator.localIndex, m.sender(), t)))
        err = WIREGUARD_ERROR_INTERNAL;
    wipe(key, sizeof key);
    return err;
}
