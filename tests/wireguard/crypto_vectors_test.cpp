// Known-answer tests of the engine's primitives: RFC 7748 (X25519), RFC 8439
// (ChaCha20-Poly1305), RFC 7693 / reference KAT (BLAKE2s), the XChaCha20
// draft (HChaCha20, XChaCha20-Poly1305), and HMAC/HKDF cross-checked against
// OpenSSL's own HKDF.
#include "WireGuardCrypto.h"
#include "WireGuardEngine.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>

#include <string>
#include <vector>

using namespace WireGuardCrypto;

namespace {
// Reads two characters per byte and ignores a trailing odd character. std::stoul throws on a
// non-hex pair.
std::vector<uint8_t> hex(const std::string& s) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}
// Lowercase output, two digits per byte, so results compare directly against the lowercase
// literals below.
std::string toHex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
// Values wrap modulo 256, so seq(0xe0, 32) runs from e0 to ff.
std::vector<uint8_t> seq(uint8_t first, size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(first + i);
    return v;
}
// The 114-byte RFC 8439 plaintext, shared by the ChaCha20-Poly1305 and XChaCha20-Poly1305 tests.
const std::string Sunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";
} // namespace

TEST(WireGuardCrypto, X25519Rfc7748Vectors) {
    struct Case {
        const char* scalar;
        const char* u;
        const char* out;
    } cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        // Section 6.1: both sides of the Diffie-Hellman example.
        {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
        {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
         "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
    };
    // The vectors returned by hex live until the end of the full expression, so their data()
    // pointers stay valid during the x25519 call.
    for (const auto& c : cases) {
        uint8_t out[32];
        ASSERT_TRUE(x25519(out, hex(c.scalar).data(), hex(c.u).data()));
        EXPECT_EQ(toHex(out, 32), c.out);
    }
    // Public keys of section 6.1.
    uint8_t pub[32];
    ASSERT_TRUE(x25519Public(pub, hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a").data()));
    EXPECT_EQ(toHex(pub, 32), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

// k and u both start as the 32-byte encoding of 9. Each step moves the old k into u and the output
// into k. The result is checked after 1 step and after 1000 steps.
TEST(WireGuardCrypto, X25519IteratedOnceAndThousandTimes) {
    std::vector<uint8_t> k(32, 0), u(32, 0);
    k[0] = u[0] = 9;
    uint8_t out[32];
    for (int i = 1; i <= 1000; ++i) {
        ASSERT_TRUE(x25519(out, k.data(), u.data()));
        u = k;
        k.assign(out, out + 32);
        if (i == 1) {
            EXPECT_EQ(toHex(out, 32), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        }
    }
    EXPECT_EQ(toHex(k.data(), 32), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// Both inputs are small-order points, so the shared secret is all zeros. x25519 must return false,
// and out is all zeros after the refused call.
TEST(WireGuardCrypto, X25519RefusesAllZeroSharedSecret) {
    auto scalar = hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
    uint8_t out[32];
    std::vector<uint8_t> zero(32, 0), one(32, 0);
    one[0] = 1; // also of small order
    EXPECT_FALSE(x25519(out, scalar.data(), zero.data()));
    EXPECT_FALSE(x25519(out, scalar.data(), one.data()));
    EXPECT_EQ(toHex(out, 32), std::string(64, '0'));
}

TEST(WireGuardCrypto, ChaCha20Poly1305Rfc8439) {
    auto key = seq(0x80, 32);
    auto nonce = hex("070000004041424344454647");
    auto aad = hex("50515253c0c1c2c3c4c5c6c7");
    // Room for the ciphertext followed by its 16-byte tag.
    std::vector<uint8_t> sealed(Sunscreen.size() + 16);
    ASSERT_TRUE(aeadSeal(key.data(), nonce.data(), reinterpret_cast<const uint8_t*>(Sunscreen.data()),
                         Sunscreen.size(), aad.data(), aad.size(), sealed.data()));
    EXPECT_EQ(toHex(sealed.data(), Sunscreen.size()),
              "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
              "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
              "3ff4def08e4b7a9de576d26586cec64b6116");
    EXPECT_EQ(toHex(sealed.data() + Sunscreen.size(), 16), "1ae10b594f09e26a7e902ecbd0600691");

    std::vector<uint8_t> opened(Sunscreen.size());
    ASSERT_TRUE(aeadOpen(key.data(), nonce.data(), sealed.data(), sealed.size(), aad.data(), aad.size(),
                         opened.data()));
    EXPECT_EQ(std::string(opened.begin(), opened.end()), Sunscreen);
    // Any flipped bit, in text, tag or associated data, is refused.
    sealed[5] ^= 1;
    EXPECT_FALSE(aeadOpen(key.data(), nonce.data(), sealed.data(), sealed.size(), aad.data(), aad.size(),
                          opened.data()));
    sealed[5] ^= 1;
    aad[0] ^= 1;
    EXPECT_FALSE(aeadOpen(key.data(), nonce.data(), sealed.data(), sealed.size(), aad.data(), aad.size(),
                          opened.data()));
}

// init takes true for sealing and false for opening. seal must match a one-shot aeadSeal that uses
// the nonce counterNonce builds from the same counter and no associated data. The counter
// 0x0102030405060708 checks that all eight counter bytes reach the nonce, and opening with counter
// + 1 must fail.
TEST(WireGuardCrypto, ReusableContextMatchesOneShotWithCounterNonce) {
    auto key = seq(1, 32);
    AeadContext enc, dec;
    ASSERT_TRUE(enc.init(key.data(), true));
    ASSERT_TRUE(dec.init(key.data(), false));
    for (uint64_t counter : {0ull, 1ull, 0x0102030405060708ull}) {
        // Each ciphertext buffer is 116 bytes: 100 plaintext bytes plus the 16-byte tag.
        std::vector<uint8_t> plain = seq(uint8_t(counter), 100), a(116), b(116), back(100);
        uint8_t nonce[12];
        counterNonce(nonce, counter);
        ASSERT_TRUE(enc.seal(counter, plain.data(), plain.size(), a.data()));
        ASSERT_TRUE(aeadSeal(key.data(), nonce, plain.data(), plain.size(), nullptr, 0, b.data()));
        EXPECT_EQ(a, b);
        ASSERT_TRUE(dec.open(counter, a.data(), a.size(), back.data()));
        EXPECT_EQ(back, plain);
        EXPECT_FALSE(dec.open(counter + 1, a.data(), a.size(), back.data()));
    }
}

TEST(WireGuardCrypto, Blake2sVectors) {
    uint8_t out[32];
    ASSERT_TRUE(hash(out, reinterpret_cast<const uint8_t*>("abc"), 3));
    EXPECT_EQ(toHex(out, 32), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
    // Split input hashes as the whole.
    uint8_t split[32];
    // The two-part overload must hash the concatenation of its parts, so it matches the one-part
    // hash of "abc".
    ASSERT_TRUE(hash(split, reinterpret_cast<const uint8_t*>("a"), 1, reinterpret_cast<const uint8_t*>("bc"), 2));
    EXPECT_EQ(toHex(split, 32), toHex(out, 32));

    // Keyed BLAKE2s-256 of the reference test vectors, key 00..1f.
    auto key = seq(0, 32);
    // The same key is used twice: once with an empty message and once with a single zero byte.
    ASSERT_TRUE(keyedBlake2s(out, 32, key.data(), 32, nullptr, 0));
    EXPECT_EQ(toHex(out, 32), "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49");
    uint8_t zero = 0;
    ASSERT_TRUE(keyedBlake2s(out, 32, key.data(), 32, &zero, 1));
    EXPECT_EQ(toHex(out, 32), "40d15fee7c328830166ac3f918650f807e7e01e177258cdc0a39b11f598066f1");

    // A 16-byte output is its own function, not a truncation.
    uint8_t mac[16];
    // The output length is part of the BLAKE2s parameters, so a 16-byte result differs from the
    // first 16 bytes of the 32-byte one. A zero-length key is refused.
    ASSERT_TRUE(keyedBlake2s(mac, 16, key.data(), 32, nullptr, 0));
    EXPECT_NE(toHex(mac, 16), toHex(out, 16));
    EXPECT_FALSE(keyedBlake2s(mac, 16, key.data(), 0, nullptr, 0));
}

TEST(WireGuardCrypto, HmacAndKdfMatchOpenSslHkdf) {
    // Each length is checked against OpenSSL HKDF with BLAKE2s-256, the chaining key as salt, the
    // input as key material, and no info, taking 96 bytes.
    for (size_t inputLen : {0u, 1u, 32u, 100u}) {
        auto chain = seq(7, 32);
        auto input = seq(200, inputLen);
        uint8_t ours[96];
        ASSERT_TRUE(kdf(chain.data(), input.data(), input.size(), ours, ours + 32, ours + 64));

        EVP_KDF* k = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
        ASSERT_NE(k, nullptr);
        EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(k);
        char digest[] = "BLAKE2S-256";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, chain.data(), chain.size()),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, inputLen ? input.data() : (void*)"", inputLen),
            OSSL_PARAM_construct_end()};
        uint8_t theirs[96];
        ASSERT_EQ(EVP_KDF_derive(ctx, theirs, sizeof theirs, params), 1);
        EVP_KDF_CTX_free(ctx);
        EVP_KDF_free(k);
        EXPECT_EQ(toHex(ours, 96), toHex(theirs, 96)) << "input length " << inputLen;

        // KDF1 and KDF2 are prefixes of KDF3.
        uint8_t one[32], two[64];
        // The one-output and two-output forms must give the first 32 and 64 bytes of the
        // three-output result.
        ASSERT_TRUE(kdf(chain.data(), input.data(), input.size(), one));
        ASSERT_TRUE(kdf(chain.data(), input.data(), input.size(), two, two + 32));
        EXPECT_EQ(toHex(one, 32), toHex(ours, 32));
        EXPECT_EQ(toHex(two, 64), toHex(ours, 64));
    }
}

TEST(WireGuardCrypto, HChaCha20DraftVector) {
    auto key = seq(0, 32);
    auto nonce = hex("000000090000004a0000000031415927");
    uint8_t out[32];
    ASSERT_TRUE(hchacha20(out, key.data(), nonce.data()));
    EXPECT_EQ(toHex(out, 32), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

TEST(WireGuardCrypto, XChaCha20Poly1305DraftVector) {
    auto key = seq(0x80, 32);
    // A 24-byte nonce from 40 to 57. Only the first 32 ciphertext bytes and the tag are compared.
    auto nonce = seq(0x40, 24);
    auto aad = hex("50515253c0c1c2c3c4c5c6c7");
    std::vector<uint8_t> sealed(Sunscreen.size() + 16);
    ASSERT_TRUE(xaeadSeal(key.data(), nonce.data(), reinterpret_cast<const uint8_t*>(Sunscreen.data()),
                          Sunscreen.size(), aad.data(), aad.size(), sealed.data()));
    EXPECT_EQ(toHex(sealed.data(), 32), "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb");
    EXPECT_EQ(toHex(sealed.data() + Sunscreen.size(), 16), "c0875924c1c7987947deafd8780acf49");
    std::vector<uint8_t> opened(Sunscreen.size());
    ASSERT_TRUE(xaeadOpen(key.data(), nonce.data(), sealed.data(), sealed.size(), aad.data(), aad.size(),
                          opened.data()));
    EXPECT_EQ(std::string(opened.begin(), opened.end()), Sunscreen);
    // Changing the last nonce byte changes the subkey, so the tag no longer verifies.
    nonce[23] ^= 1;
    EXPECT_FALSE(xaeadOpen(key.data(), nonce.data(), sealed.data(), sealed.size(), aad.data(), aad.size(),
                           opened.data()));
}

TEST(WireGuardCrypto, KeyBase64IsStrict) {
    auto bytes = seq(0xe0, 32);
    // Room for 44 characters plus the terminator.
    char text[45];
    keyToBase64(text, bytes.data());
    EXPECT_EQ(std::string(text), "4OHi4+Tl5ufo6err7O3u7/Dx8vP09fb3+Pn6+/z9/v8=");
    uint8_t back[32];
    ASSERT_TRUE(keyFromBase64(back, text));
    EXPECT_EQ(toHex(back, 32), toHex(bytes.data(), 32));

    // Every entry must be refused: wrong lengths, padding bits set, a URL-safe alphabet, a missing
    // '=' and a misplaced '='.
    const char* bad[] = {
        "",
        "4OHi4+Tl5ufo6err7O3u7/Dx8vP09fb3+Pn6+/z9/v8",   // 43: no padding
        "4OHi4+Tl5ufo6err7O3u7/Dx8vP09fb3+Pn6+/z9/v8==", // 45
        "4OHi4+Tl5ufo6err7O3u7/Dx8vP09fb3+Pn6+/z9/v9=",  // unused bits set
        "4OHi4-Tl5ufo6err7O3u7_Dx8vP09fb3+Pn6+/z9/v8=",  // URL-safe alphabet
        "4OHi4+Tl5ufo6err7O3u7/Dx8vP09fb3+Pn6+/z9/v8 ",  // no '='
        "4OHi4+Tl5ufo6err7O3u7/Dx8vP09fb3+Pn6+/z9/=8=",
    };
    for (const char* b : bad)
        EXPECT_FALSE(keyFromBase64(back, b)) << b;
    EXPECT_FALSE(keyFromBase64(back, nullptr));
}

TEST(WireGuardKeys, GenerateDeriveAndText) {
    WireGuardKey secret = WireGuardEngine::generateSecretKey();
    // Generated secrets are clamped: the low 3 bits of byte 0 are clear, and byte 31 has its top
    // bit clear and bit 6 set.
    EXPECT_EQ(secret.bytes[0] & 7, 0);
    EXPECT_EQ(secret.bytes[31] & 0xc0, 0x40);
    WireGuardKey other = WireGuardEngine::generateSecretKey();
    EXPECT_NE(toHex(secret.bytes, 32), toHex(other.bytes, 32));

    // RFC 7748 section 6.1: Alice's key pair.
    WireGuardKey alice;
    auto a = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    std::copy(a.begin(), a.end(), alice.bytes);
    WireGuardKey pub = WireGuardEngine::derivePublicKey(alice);
    EXPECT_EQ(toHex(pub.bytes, 32), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    // The returned text is released with freeKeyText, not with delete.
    char* text = WireGuardEngine::keyToBase64(pub);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");
    WireGuardEngine::freeKeyText(text);
}

// Declared with C linkage so it links against the function compiled as C in c_interface.c.
extern "C" int wireguard_c_round_trip(void);

TEST(WireGuardKeys, TheInterfaceIsUsableFromC) { EXPECT_EQ(wireguard_c_round_trip(), 1); }
