// Cryptographic building blocks of the WireGuard engine, on OpenSSL 3.
// Internal to the engine (and its tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <openssl/evp.h>

namespace WireGuardCrypto {

constexpr size_t KeySize = 32;
constexpr size_t HashSize = 32;
constexpr size_t TagSize = 16;
constexpr size_t MacSize = 16;

// Every primitive returns false when OpenSSL fails; the callers refuse the
// message then, since keys derived after a failure would come from public
// inputs alone.

// BLAKE2s-256 of a || b (b may be empty); out is zeroed on failure.
[[nodiscard]] bool hash(uint8_t out[HashSize], const uint8_t* a, size_t aLen, const uint8_t* b = nullptr, size_t bLen = 0);
// Keyed BLAKE2s with an output of outLen bytes (1..32), key of 1..32 bytes.
[[nodiscard]] bool keyedBlake2s(uint8_t* out, size_t outLen, const uint8_t* key, size_t keyLen, const uint8_t* data, size_t len);
// HMAC over BLAKE2s-256 (block size 64), key of at most 64 bytes.
[[nodiscard]] bool hmac(uint8_t out[HashSize], const uint8_t* key, size_t keyLen, const uint8_t* data, size_t len);
// The protocol's KDF_n: HKDF with salt = key and empty info; out2/out3 may be
// null. The outputs are zeroed on failure. out1 may be key (a chain step).
[[nodiscard]] bool kdf(const uint8_t key[HashSize], const uint8_t* input, size_t len, uint8_t* out1,
                       uint8_t* out2 = nullptr, uint8_t* out3 = nullptr);

// X25519; false when an input is malformed or the result is all zeros.
[[nodiscard]] bool x25519(uint8_t out[KeySize], const uint8_t secret[KeySize], const uint8_t peerPublic[KeySize]);
[[nodiscard]] bool x25519Public(uint8_t out[KeySize], const uint8_t secret[KeySize]);
void clampSecret(uint8_t secret[KeySize]);

// ChaCha20-Poly1305 (RFC 8439) with a 12-byte nonce; out gets len + 16 bytes
// when sealing and len - 16 when opening. In-place use (out == in) is allowed.
[[nodiscard]] bool aeadSeal(const uint8_t key[KeySize], const uint8_t nonce[12], const uint8_t* in, size_t len, const uint8_t* aad,
              size_t aadLen, uint8_t* out);
[[nodiscard]] bool aeadOpen(const uint8_t key[KeySize], const uint8_t nonce[12], const uint8_t* in, size_t len, const uint8_t* aad,
              size_t aadLen, uint8_t* out);
// The protocol's nonce: 4 zero bytes, then the counter little-endian.
void counterNonce(uint8_t nonce[12], uint64_t counter);

// HChaCha20 subkey derivation and XChaCha20-Poly1305 with a 24-byte nonce.
[[nodiscard]] bool hchacha20(uint8_t out[KeySize], const uint8_t key[KeySize], const uint8_t nonce[16]);
[[nodiscard]] bool xaeadSeal(const uint8_t key[KeySize], const uint8_t nonce[24], const uint8_t* in, size_t len, const uint8_t* aad,
               size_t aadLen, uint8_t* out);
[[nodiscard]] bool xaeadOpen(const uint8_t key[KeySize], const uint8_t nonce[24], const uint8_t* in, size_t len, const uint8_t* aad,
               size_t aadLen, uint8_t* out);

[[nodiscard]] bool equalConstantTime(const void* a, const void* b, size_t len);
void randomBytes(void* out, size_t len);
void wipe(void* p, size_t len);

// The key of one keypair direction for ChaCha20-Poly1305. An EVP context is
// not safe to share, and the tunnel's crypto runs on several threads at once,
// so each thread seals and opens with a context of its own that it keys anew
// only when the key it last used was another one. Not copyable; the key is
// wiped when freed, and so is the calling thread's context if it holds it.
class AeadContext {
public:
    AeadContext() = default;
    ~AeadContext();
    AeadContext(const AeadContext&) = delete;
    AeadContext& operator=(const AeadContext&) = delete;

    [[nodiscard]] bool init(const uint8_t key[KeySize], bool encrypt);
    // out gets len + 16 bytes. Any thread; never while init runs.
    [[nodiscard]] bool seal(uint64_t counter, const uint8_t* in, size_t len, uint8_t* out) const;
    // len includes the tag; out gets len - 16 bytes. Any thread.
    [[nodiscard]] bool open(uint64_t counter, const uint8_t* in, size_t len, uint8_t* out) const;

private:
    uint8_t key_[KeySize] = {};
    uint64_t id_ = 0; // process-wide, never reused: tells the threads' contexts apart
    bool encrypt_ = false;
};

// Wipes the calling thread's keyed contexts (a thread that goes idle keeps no
// key of a keypair that may end meanwhile).
void forgetThreadKeys();

// Standard base64 of exactly 32 bytes (44 characters with one '='), strict.
[[nodiscard]] bool keyFromBase64(uint8_t out[KeySize], const char* text);
void keyToBase64(char out[45], const uint8_t key[KeySize]);

} // namespace WireGuardCrypto
