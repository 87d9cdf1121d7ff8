// Known answers for the toolkit's codec and primitives, and the layout of the
// sealed record, the PIN hash and the socket-address record.
#include <argon2.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "Toolkit.h"
#include "dbapi.h"

using namespace dbapi_internal;

namespace {

// Keeps only hex digits, so the spaces inside the split literals are ignored, then reads them two
// at a time in base 16; for example "0a ff" becomes "0aff" and then {0x0a, 0xff}. A trailing odd
// digit is dropped because the loop needs both digits of a pair.
Bytes fromHex(const std::string& hex) {
    Bytes out;
    std::string clean;
    for (char c : hex)
        if (std::isxdigit(static_cast<unsigned char>(c))) clean += c;
    for (size_t i = 0; i + 1 < clean.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(clean.substr(i, 2), nullptr, 16)));
    return out;
}

// The buffer is pre-filled with NUL so that any byte the encoder writes at or beyond its returned
// count shows up as non-NUL. The capacity is passed separately so tests can make it smaller than
// the buffer.
std::string encode(const Bytes& b, uint64_t capacity = 1000) {
    std::string out(1000, '\0');
    uint64_t n = dbapi_base64_encode(b.data(), b.size(), out.data(), capacity);
    EXPECT_EQ(out.find_first_not_of('\0', n), std::string::npos) << "wrote past the returned count";
    return out.substr(0, n);
}

// Copies the characters as raw bytes, without a terminator.
Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

// These are the RFC 4648 vectors with the '=' padding removed, for example "f" gives "Zg" and not
// "Zg==". The decoder returns the count of plain bytes, and the empty case round-trips to zero
// bytes.
TEST(Base64, Rfc4648VectorsWithoutPadding) {
    const std::pair<const char*, const char*> cases[] = {{"", ""},         {"f", "Zg"},         {"fo", "Zm8"},
                                                         {"foo", "Zm9v"},  {"foob", "Zm9vYg"},  {"fooba", "Zm9vYmE"},
                                                         {"foobar", "Zm9vYmFy"}};
    for (auto [plain, text] : cases) {
        EXPECT_EQ(encode(bytesOf(plain)), text) << plain;
        // Sixteen bytes cover the longest plain text here, which is six bytes.
        uint8_t out[16] = {};
        EXPECT_EQ(dbapi_base64_decode(text, std::strlen(text), out, sizeof out), std::strlen(plain)) << text;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), std::strlen(plain)), plain);
    }
}

// 0xFB 0xFF splits into the 6-bit groups 111110, 111111 and 1111 padded to 111100, which are 62,
// 63 and 60. In the URL-safe alphabet these are '-', '_' and '8'.
TEST(Base64, UrlSafeAlphabet) {
    EXPECT_EQ(encode({0xFB, 0xFF}), "-_8");
    uint8_t out[2];
    ASSERT_EQ(dbapi_base64_decode("-_8", 3, out, 2), 2u);
    EXPECT_EQ(out[0], 0xFB);
    EXPECT_EQ(out[1], 0xFF);
    // Preset to 0xAA so that the decoder's write of a zero byte from "AA" can be seen.
    uint8_t zero = 0xAA;
    ASSERT_EQ(dbapi_base64_decode("AA", 2, &zero, 1), 1u);
    EXPECT_EQ(zero, 0);
}

// The full encoding of "foo" is "Zm9v". A capacity of 3 keeps "Zm9" and a capacity of 0 yields
// nothing.
TEST(Base64, EncodeCutsAtCapacityWithoutNul) {
    EXPECT_EQ(encode(bytesOf("foo"), 3), "Zm9");
    EXPECT_EQ(encode(bytesOf("foo"), 0), "");
}

// Each input must fail. "Zh" leaves non-zero bits after the last byte (h is 100001, but a one-byte
// tail needs 0000 at the end). '=', '+' and '/' are outside the unpadded URL-safe alphabet. "Z"
// and "Zm9vY" have a length of 1 mod 4, which cannot end on a byte. Space, newline and 0x80 are
// also rejected.
TEST(Base64, StrictDecoderRejects) {
    const char* bad[] = {"Zh", "Zg==", "Zg=", "+", "/", "Z", "Zm9vY", "Zm+v", "Zm/v", "Zm9v Yg", "Zm9v\nYg", "Zm9\x80"};
    for (const char* text : bad) {
        uint8_t out[8];
        std::memset(out, 0x5A, sizeof out);
        EXPECT_EQ(dbapi_base64_decode(text, std::strlen(text), out, sizeof out), 0u) << text;
        // The 0x5A fill shows that a rejected input writes nothing, not even a partial prefix.
        for (uint8_t b : out) EXPECT_EQ(b, 0x5A) << "destination touched for " << text;
    }
    // Empty input decodes to 0 bytes, even with a null destination.
    EXPECT_EQ(dbapi_base64_decode("", 0, nullptr, 0), 0u);
}

TEST(Base64, DecodeCutsAtCapacity) {
    uint8_t out[2] = {};
    // "Zm9vYmFy" holds six bytes, but the count is capped at the capacity of 2 and only "fo" is
    // written.
    EXPECT_EQ(dbapi_base64_decode("Zm9vYmFy", 8, out, 2), 2u);
    EXPECT_EQ(out[0], 'f');
    EXPECT_EQ(out[1], 'o');
}

// The standard alphabet with padding is used for Basic authentication. 0xFB 0xFF maps to '+', '/',
// '8' plus one '='. "node:s3cret" has 11 bytes, which needs four 4-character groups, and 11 mod 3
// = 2 gives one '='.
TEST(Base64, StandardAlphabetWithPaddingForBasicAuth) {
    EXPECT_EQ(base64StdEncode(view(std::string("node:s3cret"))), "bm9kZTpzM2NyZXQ=");
    EXPECT_EQ(base64StdEncode(Bytes{0xFB, 0xFF}), "+/8=");
    EXPECT_EQ(base64StdEncode(Bytes{}), "");
}

TEST(Sha512, FipsVectors) {
    uint8_t d[64];
    dbapi_sha512(d, reinterpret_cast<const uint8_t*>("abc"), 3);
    EXPECT_EQ(Bytes(d, d + 64), fromHex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                                        "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"));
    // The call returns its digest pointer and takes a null input with length 0 as the empty
    // message.
    EXPECT_EQ(dbapi_sha512(d, nullptr, 0), d);
    EXPECT_EQ(Bytes(d, d + 64), fromHex("cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
                                        "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"));
}

TEST(ChaCha20, Rfc8439Vectors) {
    // A.1 #1: zero key, zero nonce, counter 0: the key stream itself.
    uint8_t key[32] = {}, nonce[12] = {}, block[64] = {};
    // Input and output are the same buffer, so XOR over zeros gives the key stream itself and
    // in-place use is covered.
    chacha20Xor(key, nonce, 0, block, block, sizeof block);
    EXPECT_EQ(Bytes(block, block + 64),
              fromHex("76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
                      "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"));
    // 2.4.2: the sunscreen text with counter 1.
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
    uint8_t nonce2[12] = {0, 0, 0, 0, 0, 0, 0, 0x4a, 0, 0, 0, 0};
    std::string plain =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
        "it.";
    // The 114-byte text spans counter 1 for bytes 0-63 and counter 2 for the last 50 bytes, so the
    // partial final block is exercised.
    Bytes out(plain.size());
    chacha20Xor(key, nonce2, 1, reinterpret_cast<const uint8_t*>(plain.data()), out.data(), plain.size());
    EXPECT_EQ(out, fromHex("6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
                           "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
                           "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
                           "5af90bbf74a35be6b40b8eedf2785e42874d"));
}

// This is the RFC 9106 Argon2d vector, which also feeds a secret and associated data.
TEST(Argon2d, Rfc9106Vector) {
    Argon2Params p;
    p.timeCost = 3;
    p.memoryKiB = 32;
    p.lanes = 4;
    p.outputLength = 32;
    Bytes password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04), tag(32);
    ASSERT_TRUE(argon2d(p, password, salt, secret, ad, tag.data()));
    EXPECT_EQ(tag, fromHex("512b391b6f1162975371d30919734294f868e3be3984f3c1a13a4db9fabe4acb"));
}

TEST(PinHash, TheParametersAndTheSaltMinimum) {
    const std::string pin = "1234";
    const Bytes salt8 = bytesOf("saltsalt");
    dbapi_pin_hash_result r;
    // The 0xEE fill makes it visible that the failing call zeroes hash_bytes and does not leave
    // them untouched.
    std::memset(&r, 0xEE, sizeof r);
    // A 7-byte salt is one short of the minimum of 8, so hash_ok is 0.
    dbapi_pin_hash(&r, reinterpret_cast<const uint8_t*>(pin.data()), pin.size(), salt8.data(), 7);
    EXPECT_EQ(r.hash_ok, 0);
    EXPECT_EQ(Bytes(r.hash_bytes, r.hash_bytes + 64), Bytes(64, 0));

    // On success the function returns its result pointer.
    EXPECT_EQ(dbapi_pin_hash(&r, reinterpret_cast<const uint8_t*>(pin.data()), pin.size(), salt8.data(), 8), &r);
    ASSERT_EQ(r.hash_ok, 1);
    // The library called directly with the stated parameters: Argon2d v0x13, 32 MiB, 2 passes, 1 lane.
    uint8_t direct[64];
    // The arguments are passes, memory in KiB (32768 = 32 MiB), lanes, password, salt and a
    // 64-byte output.
    ASSERT_EQ(argon2d_hash_raw(2, 32768, 1, pin.data(), pin.size(), salt8.data(), 8, direct, 64), ARGON2_OK);
    EXPECT_EQ(Bytes(r.hash_bytes, r.hash_bytes + 64), Bytes(direct, direct + 64));
}

// Seal draws a fresh 16-byte salt and derives 64 bytes from the key with the same Argon2d settings
// as the PIN hash. It XORs the 64 data bytes with ChaCha20 under that key and nonce. Open
// re-derives from the stored salt and applies the same XOR.
TEST(SealedRecord, OpenRestoresAndEachSealDiffers) {
    const std::string key = "record key";
    const auto* k = reinterpret_cast<const uint8_t*>(key.data());
    dbapi_sealed_record plain{};
    for (int i = 0; i < 64; ++i) plain.sealed_data[i] = static_cast<uint8_t>(i * 7 + 1);
    dbapi_sealed_record input = plain, sealed1, sealed2, opened;

    EXPECT_EQ(dbapi_record_seal(&sealed1, &input, k, key.size()), &sealed1);
    // Seal also writes the new salt into the input record, so the input changes and is not left as
    // it was.
    EXPECT_EQ(std::memcmp(input.seal_salt, sealed1.seal_salt, 16), 0) << "the input record carries the fresh salt";
    EXPECT_NE(std::memcmp(sealed1.sealed_data, plain.sealed_data, 64), 0);

    // Independent check of the layout: key bytes 0-31, nonce 32-43, counter 0.
    uint8_t material[64];
    ASSERT_EQ(argon2d_hash_raw(2, 32768, 1, key.data(), key.size(), sealed1.seal_salt, 16, material, 64), ARGON2_OK);
    // OpenSSL's ChaCha20 IV is a 4-byte counter followed by the 12-byte nonce, so the zero first
    // four bytes set counter 0.
    uint8_t iv[16] = {};
    std::memcpy(iv + 4, material + 32, 12);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    uint8_t expect[64];
    int n = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, material, iv), 1);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, expect, &n, plain.sealed_data, 64), 1);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(std::memcmp(sealed1.sealed_data, expect, 64), 0);

    dbapi_record_open(&opened, &sealed1, k, key.size());
    EXPECT_EQ(std::memcmp(opened.seal_salt, sealed1.seal_salt, 16), 0);
    EXPECT_EQ(std::memcmp(opened.sealed_data, plain.sealed_data, 64), 0);

    const std::string other = "other key";
    // A different key derives a different stream, so the data comes out scrambled instead of
    // restored.
    dbapi_record_open(&opened, &sealed1, reinterpret_cast<const uint8_t*>(other.data()), other.size());
    EXPECT_NE(std::memcmp(opened.sealed_data, plain.sealed_data, 64), 0);

    // A fresh copy of the plain record is needed because the first seal wrote its salt into input.
    dbapi_sealed_record input2 = plain;
    dbapi_record_seal(&sealed2, &input2, k, key.size());
    EXPECT_NE(std::memcmp(sealed1.seal_salt, sealed2.seal_salt, 16), 0);
    EXPECT_NE(std::memcmp(sealed1.sealed_data, sealed2.sealed_data, 64), 0);
}

// Output and input are the same record. Open keeps the salt, so the second call derives the same
// stream and undoes the first XOR, restoring every byte.
TEST(SealedRecord, OpenInPlace) {
    const std::string key = "k";
    dbapi_sealed_record r{}, original;
    std::memset(r.sealed_data, 0x42, 64);
    original = r;
    const auto* k = reinterpret_cast<const uint8_t*>(key.data());
    dbapi_record_open(&r, &r, k, 1);
    dbapi_record_open(&r, &r, k, 1);
    EXPECT_EQ(std::memcmp(&r, &original, sizeof r), 0);
}

TEST(SocketRecord, Conversions) {
    TaskProcessor::sockaddr_union rec;
    // The 0xCC fill shows that the conversion clears the bytes past the IPv6 address.
    std::memset(&rec, 0xCC, sizeof rec);
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(8443);
    in6.sin6_flowinfo = htonl(0x12345);
    in6.sin6_addr.s6_addr[15] = 1;
    in6.sin6_scope_id = 3;
    rec = socket_address_to_record(reinterpret_cast<sockaddr*>(&in6), sizeof in6);
    const auto* raw = reinterpret_cast<const uint8_t*>(&rec);
    for (size_t i = sizeof in6; i < sizeof rec; ++i) ASSERT_EQ(raw[i], 0) << "byte " << i;
    // The result is testable as a bool and carries a length and storage that copy the original
    // address back byte for byte.
    auto back = socket_record_to_address(rec);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->length, sizeof(sockaddr_in6));
    EXPECT_EQ(std::memcmp(&back->storage, &in6, sizeof in6), 0);

    sockaddr_in in4{};
    in4.sin_family = AF_INET;
    in4.sin_port = htons(443);
    in4.sin_addr.s_addr = htonl(0x7F000001);
    rec = socket_address_to_record(reinterpret_cast<sockaddr*>(&in4), sizeof in4);
    EXPECT_EQ(rec.sin.sin_family, AF_INET);
    EXPECT_EQ(rec.sin.sin_port, htons(443));
    EXPECT_EQ(rec.sin.sin_addr.s_addr, htonl(0x7F000001));
    back = socket_record_to_address(rec);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::memcmp(&back->storage, &in4, sizeof in4), 0);

    // Each of these families, including an all-ones value, must give an empty result.
    for (sa_family_t family : {sa_family_t{0}, sa_family_t{AF_UNIX}, sa_family_t{AF_PACKET}, sa_family_t{0xFFFF}}) {
        std::memset(&rec, 0, sizeof rec);
        rec.sa.sa_family = family;
        EXPECT_FALSE(socket_record_to_address(rec)) << family;
    }
}
