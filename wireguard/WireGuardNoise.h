// The symmetric state of a Noise_IKpsk2 handshake and its named steps.
// Internal to the engine. Each step is false when it failed; `failure` then
// holds the error the message is refused with, and nothing derived after it
// may be used.
#pragma once

#include "WireGuardCrypto.h"

#include <cstddef>
#include <cstdint>

namespace WireGuardNoise {

using WireGuardCrypto::HashSize;
using WireGuardCrypto::KeySize;

class NoiseState {
public:
    uint8_t chainKey[HashSize] = {};
    uint8_t hash[HashSize] = {};
    uint32_t failure = 0; // a WIREGUARD_ERROR_* number after a failed step

    NoiseState() = default;
    NoiseState(const uint8_t chain[HashSize], const uint8_t h[HashSize]);
    ~NoiseState();
    NoiseState(const NoiseState&) = delete;
    void start(const uint8_t chain[HashSize], const uint8_t h[HashSize]);
    void clear();
    NoiseState& operator=(const NoiseState&) = delete;

    // H = HASH(H || data).
    [[nodiscard]] bool mixHash(const uint8_t* data, size_t len);
    // C = KDF1(C, input), or C, key = KDF2(C, input) when key is given.
    [[nodiscard]] bool mixKey(const uint8_t* input, size_t len, uint8_t key[KeySize] = nullptr);
    // An ephemeral public key goes into both the chain and the hash.
    [[nodiscard]] bool mixEphemeral(const uint8_t ephemeralPublic[KeySize]);
    // mixKey of DH(secret, public); an all-zero result refuses the message.
    [[nodiscard]] bool mixDh(const uint8_t secret[KeySize], const uint8_t peerPublic[KeySize],
                             uint8_t key[KeySize] = nullptr);
    // C, tau, key = KDF3(C, psk); H = HASH(H || tau).
    [[nodiscard]] bool mixPsk(const uint8_t psk[KeySize], uint8_t key[KeySize]);
    // AEAD under key with a zero nonce and H as associated data; the sealed
    // bytes are then mixed into H. sealed gets len + 16 bytes.
    [[nodiscard]] bool encryptAndHash(const uint8_t key[KeySize], const uint8_t* plain, size_t len, uint8_t* sealed);
    // sealedLen includes the tag; plain gets sealedLen - 16 bytes.
    [[nodiscard]] bool decryptAndHash(const uint8_t key[KeySize], const uint8_t* sealed, size_t sealedLen,
                                      uint8_t* plain);

private:
    bool fail(uint32_t error);
};

} // namespace WireGuardNoise
