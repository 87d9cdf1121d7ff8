// SHA-512, the Argon2d PIN hash and the sealing of the 80-byte record.
#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "Toolkit.h"
#include "dbapi.h"

namespace dbapi_internal {

namespace {

// This is the deleter that lets unique_ptr free the OpenSSL cipher context on every path,
// including before fatal.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

}  // namespace

// out must hold params.outputLength bytes. The lane count is also used as the thread count, and
// the check returns false before any context is filled.
bool argon2d(const Argon2Params& params, ByteView password, ByteView salt, ByteView secret, ByteView associated,
             uint8_t* out) {
    // argon2_context holds 32-bit lengths: longer input is rejected here, as the library would.
    if (password.size() > ARGON2_MAX_PWD_LENGTH || salt.size() > ARGON2_MAX_SALT_LENGTH ||
        secret.size() > ARGON2_MAX_SECRET || associated.size() > ARGON2_MAX_AD_LENGTH ||
        params.outputLength > ARGON2_MAX_OUTLEN)
        return false;
    // Value-initialising the context leaves the allocation callbacks and the flags of unset fields
    // at zero.
    argon2_context ctx{};
    ctx.out = out;
    ctx.outlen = static_cast<uint32_t>(params.outputLength);
    // The library never writes these without ARGON2_FLAG_CLEAR_*, which stays off.
    ctx.pwd = const_cast<uint8_t*>(password.data());
    ctx.pwdlen = static_cast<uint32_t>(password.size());
    ctx.salt = const_cast<uint8_t*>(salt.data());
    ctx.saltlen = static_cast<uint32_t>(salt.size());
    // An empty secret or associated-data view is passed as a null pointer with length 0.
    ctx.secret = secret.empty() ? nullptr : const_cast<uint8_t*>(secret.data());
    ctx.secretlen = static_cast<uint32_t>(secret.size());
    ctx.ad = associated.empty() ? nullptr : const_cast<uint8_t*>(associated.data());
    ctx.adlen = static_cast<uint32_t>(associated.size());
    ctx.t_cost = params.timeCost;
    ctx.m_cost = params.memoryKiB;
    ctx.lanes = params.lanes;
    ctx.threads = params.lanes;
    ctx.version = ARGON2_VERSION_13;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    return argon2_ctx(&ctx, Argon2_d) == ARGON2_OK;
}

// This function returns nothing because every OpenSSL failure ends the process. XOR with the key
// stream both encrypts and decrypts.
void chacha20Xor(const uint8_t key[32], const uint8_t nonce[12], uint32_t counter, const uint8_t* in, uint8_t* out,
                 size_t length) {
    // OpenSSL's IV for ChaCha20 is the 32-bit block counter (little-endian), then the nonce.
    uint8_t iv[16];
    // The counter is stored little-endian, so counter 1 gives the IV bytes 01 00 00 00 followed by
    // the 12 nonce bytes.
    for (int i = 0; i < 4; ++i) iv[i] = static_cast<uint8_t>(counter >> (8 * i));
    std::memcpy(iv + 4, nonce, 12);
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, key, iv) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out, &n, in, static_cast<int>(length)) != 1 || static_cast<size_t>(n) != length)
        fatal("ChaCha20 failed");
    // The IV holds the nonce and is wiped like the key material.
    wipe(iv, sizeof iv);
}

}  // namespace dbapi_internal

using namespace dbapi_internal;

// digest64 must hold 64 bytes. For zero length, a static byte replaces a possibly null source
// pointer.
extern "C" uint8_t* dbapi_sha512(uint8_t* digest64, const uint8_t* source, uint64_t sourceLength) {
    static const uint8_t empty = 0;
    unsigned int n = 0;
    if (EVP_Digest(sourceLength ? source : &empty, static_cast<size_t>(sourceLength), digest64, &n, EVP_sha512(),
                   nullptr) != 1)
        fatal("SHA-512 failed");
    return digest64;
}

// This uses the default parameters: 2 passes, 32768 KiB, 1 lane and 64 output bytes, with no
// secret or associated data. On failure hash_ok is 0 and hash_bytes is zeroed, so stale bytes
// never remain.
extern "C" dbapi_pin_hash_result* dbapi_pin_hash(dbapi_pin_hash_result* result, const uint8_t* pin, uint64_t pinLength,
                                                 const uint8_t* salt, uint64_t saltLength) {
    uint8_t out[64];
    bool ok = pinLength <= SIZE_MAX && saltLength <= SIZE_MAX &&
              argon2d(Argon2Params{}, {pin, static_cast<size_t>(pinLength)}, {salt, static_cast<size_t>(saltLength)},
                      {}, {}, out);
    result->hash_ok = ok ? 1 : 0;
    if (ok)
        std::memcpy(result->hash_bytes, out, sizeof out);
    else
        std::memset(result->hash_bytes, 0, sizeof result->hash_bytes);
    wipe(out, sizeof out);
    return result;
}

// Opening and sealing are the same XOR. The 64 derived bytes split into a 32-byte key and, from
// byte 32 on, a 12-byte nonce, with the counter at 0. Working on a local copy lets in and out
// point to the same record.
extern "C" dbapi_sealed_record* dbapi_record_open(dbapi_sealed_record* out, const dbapi_sealed_record* in,
                                                  const uint8_t* key, uint64_t keyLength) {
    dbapi_sealed_record copy;
    std::memcpy(&copy, in, sizeof copy);
    uint8_t material[64];
    // With a 16-byte salt the derivation fails only for absurd keys or lack of
    // memory; sealing under anything but the derived key would lose the data.
    if (keyLength > SIZE_MAX ||
        !argon2d(Argon2Params{}, {key, static_cast<size_t>(keyLength)}, {copy.seal_salt, sizeof copy.seal_salt}, {}, {},
                 material))
        fatal("record key derivation failed");
    chacha20Xor(material, material + 32, 0, copy.sealed_data, copy.sealed_data, sizeof copy.sealed_data);
    std::memcpy(out, &copy, sizeof copy);
    wipe(material, sizeof material);
    wipe(&copy, sizeof copy);
    return out;
}

// This writes a fresh random salt into the caller's in record and then XORs under the key derived
// from it. Opening later with the same key re-derives the same material from the stored seal_salt.
extern "C" dbapi_sealed_record* dbapi_record_seal(dbapi_sealed_record* out, dbapi_sealed_record* in,
                                                  const uint8_t* key, uint64_t keyLength) {
    secureRandom(in->seal_salt, sizeof in->seal_salt);
    return dbapi_record_open(out, in, key, keyLength);
}
