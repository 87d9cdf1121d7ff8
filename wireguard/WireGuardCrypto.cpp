#include "WireGuardCrypto.h"
#include "WireGuardTesting.h"

#include "ByteOrder.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/random.h>

namespace WireGuardCrypto {
namespace {

// Fetched once; an EVP_MAC is immutable and may be shared by every tunnel.
EVP_MAC* blake2sMac() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    return mac;
}

using ByteOrder::load32le;
using ByteOrder::store32le;

// The test seam: a countdown of hash calls on this thread before one fails.
thread_local int32_t hashesBeforeFailure = -1;
thread_local uint32_t injectedHashFailures = 0;

bool injectedHashFailure() {
    if (hashesBeforeFailure < 0)
        return false;
    if (hashesBeforeFailure-- > 0)
        return false;
    ++injectedHashFailures;
    return true;
}

bool aeadOneShot(bool encrypt, const uint8_t key[KeySize], const uint8_t nonce[12], const uint8_t* in, size_t len,
                 const uint8_t* aad, size_t aadLen, uint8_t* out) {
    if (!encrypt && len < TagSize)
        return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return false;
    bool ok = false;
    int outLen = 0;
    size_t dataLen = encrypt ? len : len - TagSize;
    uint8_t tag[TagSize];
    do {
        if (EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nonce, encrypt ? 1 : 0) != 1)
            break;
        if (!encrypt) {
            std::memcpy(tag, in + dataLen, TagSize);
            if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, TagSize, tag) != 1)
                break;
        }
        if (aadLen && EVP_CipherUpdate(ctx, nullptr, &outLen, aad, int(aadLen)) != 1)
            break;
        if (dataLen && EVP_CipherUpdate(ctx, out, &outLen, in, int(dataLen)) != 1)
            break;
        if (EVP_CipherFinal_ex(ctx, out + dataLen, &outLen) != 1)
            break;
        if (encrypt && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, TagSize, out + dataLen) != 1)
            break;
        ok = true;
    } while (false);
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

} // namespace

bool hash(uint8_t out[HashSize], const uint8_t* a, size_t aLen, const uint8_t* b, size_t bLen) {
    if (injectedHashFailure()) {
        std::memset(out, 0, HashSize);
        return false;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned int outLen = 0;
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_blake2s256(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, a, aLen) == 1 && (bLen == 0 || EVP_DigestUpdate(ctx, b, bLen) == 1) &&
              EVP_DigestFinal_ex(ctx, out, &outLen) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok)
        std::memset(out, 0, HashSize); // never leave stale key material behind
    return ok;
}

bool keyedBlake2s(uint8_t* out, size_t outLen, const uint8_t* key, size_t keyLen, const uint8_t* data, size_t len) {
    EVP_MAC* mac = blake2sMac();
    if (!mac || outLen == 0 || outLen > HashSize || keyLen == 0 || keyLen > KeySize)
        return false;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    if (!ctx)
        return false;
    size_t size = outLen;
    OSSL_PARAM params[] = {OSSL_PARAM_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_END};
    size_t written = 0;
    bool ok = EVP_MAC_init(ctx, key, keyLen, params) == 1 && (len == 0 || EVP_MAC_update(ctx, data, len) == 1) &&
              EVP_MAC_final(ctx, out, &written, outLen) == 1 && written == outLen;
    EVP_MAC_CTX_free(ctx);
    return ok;
}

bool hmac(uint8_t out[HashSize], const uint8_t* key, size_t keyLen, const uint8_t* data, size_t len) {
    constexpr size_t Block = 64;
    uint8_t pad[Block];
    uint8_t inner[HashSize];
    std::memset(pad, 0, Block);
    if (keyLen > Block)
        keyLen = Block; // all callers pass 32 bytes
    std::memcpy(pad, key, keyLen);
    for (auto& c : pad)
        c ^= 0x36;
    bool ok = hash(inner, pad, Block, data, len);
    for (auto& c : pad)
        c ^= 0x36 ^ 0x5c;
    ok = ok && hash(out, pad, Block, inner, HashSize);
    if (!ok)
        std::memset(out, 0, HashSize);
    wipe(pad, sizeof pad);
    wipe(inner, sizeof inner);
    return ok;
}

bool kdf(const uint8_t key[HashSize], const uint8_t* input, size_t len, uint8_t* out1, uint8_t* out2, uint8_t* out3) {
    uint8_t prk[HashSize];
    uint8_t buf[HashSize + 1];
    uint8_t t[HashSize];
    buf[0] = 1;
    bool ok = hmac(prk, key, HashSize, input, len) && hmac(t, prk, HashSize, buf, 1);
    if (ok)
        std::memcpy(out1, t, HashSize); // out1 may alias key: written only after the last read of it
    if (ok && out2) {
        std::memcpy(buf, t, HashSize);
        buf[HashSize] = 2;
        ok = hmac(t, prk, HashSize, buf, HashSize + 1);
        if (ok)
            std::memcpy(out2, t, HashSize);
    }
    if (ok && out3) {
        std::memcpy(buf, t, HashSize);
        buf[HashSize] = 3;
        ok = hmac(t, prk, HashSize, buf, HashSize + 1);
        if (ok)
            std::memcpy(out3, t, HashSize);
    }
    if (!ok) {
        // Nothing derived from a failed step may be used, even by a careless caller.
        wipe(out1, HashSize);
        if (out2)
            wipe(out2, HashSize);
        if (out3)
            wipe(out3, HashSize);
    }
    wipe(prk, sizeof prk);
    wipe(buf, sizeof buf);
    wipe(t, sizeof t);
    return ok;
}

void clampSecret(uint8_t secret[KeySize]) {
    secret[0] &= 248;
    secret[31] = (secret[31] & 127) | 64;
}

bool x25519(uint8_t out[KeySize], const uint8_t secret[KeySize], const uint8_t peerPublic[KeySize]) {
    EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret, KeySize);
    EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic, KeySize);
    EVP_PKEY_CTX* ctx = priv ? EVP_PKEY_CTX_new(priv, nullptr) : nullptr;
    size_t outLen = KeySize;
    bool ok = ctx && pub && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, pub) == 1 &&
              EVP_PKEY_derive(ctx, out, &outLen) == 1 && outLen == KeySize;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pub);
    EVP_PKEY_free(priv);
    if (ok) {
        // A low-order peer point gives all zeros; such a result has no secrecy.
        static const uint8_t zero[KeySize] = {};
        ok = !equalConstantTime(out, zero, KeySize);
    }
    if (!ok)
        wipe(out, KeySize);
    return ok;
}

bool x25519Public(uint8_t out[KeySize], const uint8_t secret[KeySize]) {
    EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret, KeySize);
    size_t outLen = KeySize;
    bool ok = priv && EVP_PKEY_get_raw_public_key(priv, out, &outLen) == 1 && outLen == KeySize;
    EVP_PKEY_free(priv);
    return ok;
}

bool aeadSeal(const uint8_t key[KeySize], const uint8_t nonce[12], const uint8_t* in, size_t len, const uint8_t* aad,
              size_t aadLen, uint8_t* out) {
    return aeadOneShot(true, key, nonce, in, len, aad, aadLen, out);
}

bool aeadOpen(const uint8_t key[KeySize], const uint8_t nonce[12], const uint8_t* in, size_t len, const uint8_t* aad,
              size_t aadLen, uint8_t* out) {
    return aeadOneShot(false, key, nonce, in, len, aad, aadLen, out);
}

void counterNonce(uint8_t nonce[12], uint64_t counter) {
    std::memset(nonce, 0, 4);
    ByteOrder::store64le(nonce + 4, counter);
}

// HChaCha20 is the ChaCha20 block function without the final addition of the
// input state, keeping words 0-3 and 12-15. OpenSSL's ChaCha20 takes the 16
// IV bytes as state words 12-15 and returns state + input, so subtracting the
// known input words from the keystream gives the HChaCha20 output.
bool hchacha20(uint8_t out[KeySize], const uint8_t key[KeySize], const uint8_t nonce[16]) {
    static const uint32_t sigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    uint8_t zeros[64] = {};
    uint8_t block[64];
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key, nonce) == 1 &&
              EVP_EncryptUpdate(ctx, block, &len, zeros, sizeof zeros) == 1 && len == 64;
    EVP_CIPHER_CTX_free(ctx);
    if (ok) {
        for (int i = 0; i < 4; ++i)
            store32le(out + 4 * i, load32le(block + 4 * i) - sigma[i]);
        for (int i = 0; i < 4; ++i)
            store32le(out + 16 + 4 * i, load32le(block + 48 + 4 * i) - load32le(nonce + 4 * i));
    }
    wipe(block, sizeof block);
    return ok;
}

static bool xaead(bool encrypt, const uint8_t key[KeySize], const uint8_t nonce[24], const uint8_t* in, size_t len,
                  const uint8_t* aad, size_t aadLen, uint8_t* out) {
    uint8_t subkey[KeySize];
    uint8_t shortNonce[12] = {};
    std::memcpy(shortNonce + 4, nonce + 16, 8);
    bool ok = hchacha20(subkey, key, nonce) && aeadOneShot(encrypt, subkey, shortNonce, in, len, aad, aadLen, out);
    wipe(subkey, sizeof subkey);
    return ok;
}

bool xaeadSeal(const uint8_t key[KeySize], const uint8_t nonce[24], const uint8_t* in, size_t len, const uint8_t* aad,
               size_t aadLen, uint8_t* out) {
    return xaead(true, key, nonce, in, len, aad, aadLen, out);
}

bool xaeadOpen(const uint8_t key[KeySize], const uint8_t nonce[24], const uint8_t* in, size_t len, const uint8_t* aad,
               size_t aadLen, uint8_t* out) {
    return xaead(false, key, nonce, in, len, aad, aadLen, out);
}

bool equalConstantTime(const void* a, const void* b, size_t len) { return CRYPTO_memcmp(a, b, len) == 0; }

void randomBytes(void* out, size_t len) {
    if (RAND_bytes(static_cast<unsigned char*>(out), int(len)) == 1)
        return;
    // The kernel's source is the fallback; it blocks only before boot seeding.
    auto* p = static_cast<uint8_t*>(out);
    while (len > 0) {
        ssize_t n = getrandom(p, len, 0);
        if (n > 0) {
            p += n;
            len -= size_t(n);
        } else if (n < 0 && errno != EINTR) {
            // Keys and indices from a failed source would be guessable; an
            // endless retry would hang the caller. Neither is acceptable.
            std::fputs("velmo wireguard: fatal: no random source\n", stderr);
            std::abort();
        }
    }
}

void wipe(void* p, size_t len) { OPENSSL_cleanse(p, len); }

namespace {

// Fetched once: an implicit fetch at each keying would search the providers.
EVP_CIPHER* chachaPoly() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return cipher;
}

std::atomic<uint64_t> nextAeadId{1};

// The calling thread's two contexts, [0] opens and [1] seals, and the id of
// the key each holds (0: none). Thread-local: only its thread touches it.
// Trivially destructible, so that it stays readable to the destructors that
// run after the thread's contexts are freed (another thread-local's, a
// static's): they find no context and no key id, and nothing new is made.
struct ThreadAead {
    EVP_CIPHER_CTX* ctx[2];
    uint64_t keyedWith[2];
    bool exited; // the contexts are freed: the thread is ending
    void forget(int which) {
        if (ctx[which] && keyedWith[which])
            EVP_CIPHER_CTX_reset(ctx[which]);
        keyedWith[which] = 0;
    }
};
thread_local ThreadAead threadAead = {};

// Frees the thread's contexts at its exit (made with the first context).
struct ThreadAeadRelease {
    bool armed = false;
    ~ThreadAeadRelease() {
        ThreadAead& t = threadAead;
        for (int which = 0; which < 2; ++which) {
            EVP_CIPHER_CTX_free(t.ctx[which]); // cleanses the key schedule
            t.ctx[which] = nullptr;
            t.keyedWith[which] = 0;
        }
        t.exited = true;
    }
};
thread_local ThreadAeadRelease threadAeadRelease;

// This thread's context for the key, set to the nonce of the next message.
EVP_CIPHER_CTX* contextFor(bool encrypt, uint64_t id, const uint8_t key[KeySize], const uint8_t nonce[12]) {
    ThreadAead& t = threadAead;
    const int which = encrypt ? 1 : 0;
    EVP_CIPHER_CTX*& ctx = t.ctx[which];
    if (!ctx) {
        // None after the thread's release ran: it would never be freed.
        if (t.exited || !(ctx = EVP_CIPHER_CTX_new()))
            return nullptr;
        threadAeadRelease.armed = true;
    }
    if (t.keyedWith[which] == id)
        return EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce, encrypt ? 1 : 0, nullptr) == 1 ? ctx : nullptr;
    t.keyedWith[which] = 0;
    if (!chachaPoly() || EVP_CipherInit_ex2(ctx, chachaPoly(), key, nonce, encrypt ? 1 : 0, nullptr) != 1)
        return nullptr;
    t.keyedWith[which] = id;
    return ctx;
}

} // namespace

void forgetThreadKeys() {
    threadAead.forget(0);
    threadAead.forget(1);
}

AeadContext::~AeadContext() {
    wipe(key_, sizeof key_);
    ThreadAead& t = threadAead;
    const int which = encrypt_ ? 1 : 0;
    if (id_ && t.keyedWith[which] == id_)
        t.forget(which);
}

bool AeadContext::init(const uint8_t key[KeySize], bool encrypt) {
    std::memcpy(key_, key, KeySize);
    encrypt_ = encrypt;
    id_ = nextAeadId.fetch_add(1, std::memory_order_relaxed);
    // Keyed once here, so that a key OpenSSL refuses fails the keypair.
    uint8_t nonce[12] = {};
    return contextFor(encrypt, id_, key_, nonce) != nullptr;
}

bool AeadContext::seal(uint64_t counter, const uint8_t* in, size_t len, uint8_t* out) const {
    if (!id_ || !encrypt_)
        return false;
    uint8_t nonce[12];
    counterNonce(nonce, counter);
    EVP_CIPHER_CTX* ctx = contextFor(true, id_, key_, nonce);
    if (!ctx)
        return false;
    int outLen = 0;
    if (len && EVP_CipherUpdate(ctx, out, &outLen, in, int(len)) != 1)
        return false;
    if (EVP_CipherFinal_ex(ctx, out + len, &outLen) != 1)
        return false;
    OSSL_PARAM params[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out + len, TagSize),
                            OSSL_PARAM_construct_end()};
    return EVP_CIPHER_CTX_get_params(ctx, params) == 1;
}

bool AeadContext::open(uint64_t counter, const uint8_t* in, size_t len, uint8_t* out) const {
    if (!id_ || encrypt_ || len < TagSize)
        return false;
    size_t dataLen = len - TagSize;
    uint8_t nonce[12];
    uint8_t tag[TagSize];
    counterNonce(nonce, counter);
    std::memcpy(tag, in + dataLen, TagSize);
    EVP_CIPHER_CTX* ctx = contextFor(false, id_, key_, nonce);
    if (!ctx)
        return false;
    OSSL_PARAM params[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, TagSize),
                            OSSL_PARAM_construct_end()};
    if (EVP_CIPHER_CTX_set_params(ctx, params) != 1)
        return false;
    int outLen = 0;
    if (dataLen && EVP_CipherUpdate(ctx, out, &outLen, in, int(dataLen)) != 1)
        return false;
    return EVP_CipherFinal_ex(ctx, out + dataLen, &outLen) == 1;
}

namespace {
const char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
int decodeChar(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}
} // namespace

bool keyFromBase64(uint8_t out[KeySize], const char* text) {
    if (!text)
        return false;
    // strnlen: never read beyond the 45 bytes a valid text can have.
    if (strnlen(text, 45) != 44 || text[43] != '=')
        return false;
    uint8_t tmp[KeySize + 1];
    size_t o = 0;
    uint32_t acc = 0;
    int bits = 0;
    for (int i = 0; i < 43; ++i) {
        int v = decodeChar(text[i]);
        if (v < 0) {
            wipe(tmp, sizeof tmp);
            return false;
        }
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            tmp[o++] = uint8_t(acc >> bits);
        }
    }
    // 43 characters carry 258 bits: the last 2 must be zero in canonical text.
    bool ok = o == KeySize && (acc & ((1u << bits) - 1)) == 0;
    if (ok)
        std::memcpy(out, tmp, KeySize);
    wipe(tmp, sizeof tmp);
    acc = 0;
    return ok;
}

void keyToBase64(char out[45], const uint8_t key[KeySize]) {
    size_t o = 0;
    for (size_t i = 0; i < 30; i += 3) {
        uint32_t v = uint32_t(key[i]) << 16 | uint32_t(key[i + 1]) << 8 | key[i + 2];
        out[o++] = Alphabet[(v >> 18) & 63];
        out[o++] = Alphabet[(v >> 12) & 63];
        out[o++] = Alphabet[(v >> 6) & 63];
        out[o++] = Alphabet[v & 63];
    }
    uint32_t v = uint32_t(key[30]) << 16 | uint32_t(key[31]) << 8;
    out[o++] = Alphabet[(v >> 18) & 63];
    out[o++] = Alphabet[(v >> 12) & 63];
    out[o++] = Alphabet[(v >> 6) & 63];
    out[o++] = '=';
    out[o] = '\0';
}

} // namespace WireGuardCrypto

extern "C" {

void wireguard_testing_fail_hash(int32_t hashesBefore) {
    WireGuardCrypto::hashesBeforeFailure = hashesBefore;
    WireGuardCrypto::injectedHashFailures = 0;
}

uint32_t wireguard_testing_injected_failures(void) { return WireGuardCrypto::injectedHashFailures; }

} // extern "C"
