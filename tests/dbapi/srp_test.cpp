// SRP-6a: the generic core against RFC 5054 Appendix B (SHA-1, 1024-bit
// group, g = 2), then the toolkit's variant (4096-bit group, g = 5, SHA-512,
// unpadded u, M1 = H(A || B || S)) against a server side written here from
// the formulas: B = k v + g^b, S = (A v^u)^b.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>

#include "Toolkit.h"
#include "dbapi.h"

using namespace dbapi_internal;

namespace {

// Keeps only hex digits, so test vectors grouped with spaces parse; BN_hex2bn allocates the
// number, and if parsing fails n stays null and so does the result.
BnPtr hexBn(const char* hex) {
    std::string clean;
    for (const char* p = hex; *p; ++p)
        if (std::isxdigit(static_cast<unsigned char>(*p))) clean += *p;
    BIGNUM* n = nullptr;
    BN_hex2bn(&n, clean.c_str());
    return BnPtr(n);
}

bool bnEq(const BIGNUM* a, const BIGNUM* b) { return BN_cmp(a, b) == 0; }

// Hex form of a number, printed in failure messages.
std::string hexOf(const BIGNUM* n) {
    char* t = BN_bn2hex(n);
    std::string s(t);
    OPENSSL_free(t);
    return s;
}

// Feeds the parts in order into one digest, so sha(md, {a, b}) is H(a || b); the output is sized
// by the digest, 20 bytes for SHA-1 and 64 for SHA-512.
Bytes sha(const EVP_MD* md, std::initializer_list<ByteView> parts) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, md, nullptr);
    for (auto p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
    Bytes out(EVP_MD_get_size(md));
    EVP_DigestFinal_ex(ctx, out.data(), nullptr);
    EVP_MD_CTX_free(ctx);
    return out;
}

// Big-endian bytes with no leading zeros, so 0x0100 gives {0x01, 0x00}; zero has no bytes under
// BN_num_bytes, so a single 0 byte is pushed to keep the result nonempty.
Bytes minimal(const BIGNUM* n) {
    Bytes out(BN_num_bytes(n));
    BN_bn2bin(n, out.data());
    if (out.empty()) out.push_back(0);
    return out;
}

// Reads the bytes big-endian, so leading zero bytes do not change the value.
BnPtr toBn(const Bytes& b) { return BnPtr(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }

// Decodes with the library's own decoder into a buffer larger than the 512-byte modulus, then
// trims it to the decoded count.
BnPtr decodeText(const char* text, uint64_t length) {
    Bytes buf(600);
    uint64_t n = dbapi_base64_decode(text, length, buf.data(), buf.size());
    buf.resize(n);
    return toBn(buf);
}

// The text form the library exchanges: base64url of the minimal bytes.
std::string textOf(const BIGNUM* n) { return base64UrlEncode(minimal(n)); }

}  // namespace

TEST(SrpCore, Rfc5054AppendixB) {
    BnPtr N = hexBn(
        "EEAF0AB9 ADB38DD6 9C33F80A FA8FC5E8 60726187 75FF3C0B 9EA2314C 9C256576 D674DF74 96EA81D3 383B4813 D692C6E0 "
        "E0D5D8E2 50B98BE4 8E495C1D 6089DAD1 5DC7D7B4 6154D6B6 CE8EF4AD 69B15D49 82559B29 7BCF1885 C529F566 660E57EC "
        "68EDBC3C 05726CC0 2FD4CBF4 976EAA9A FD5138FE 8376435B 9FC61D2F C0EB06E3");
    // The group of that N with generator 2; the calls below read its N, g and nBytes.
    SrpGroup group(std::move(N), 2);
    const EVP_MD* md = EVP_sha1();
    BnCtxPtr ctx(BN_CTX_new());
    const std::string I = "alice", P = "password123";
    // Fixed salt, identity and password, so every value below is reproducible.
    Bytes s = {0xBE, 0xB2, 0x53, 0x79, 0xD1, 0xA8, 0x58, 0x1E, 0xB5, 0xA7, 0x27, 0x67, 0x3A, 0x24, 0x41, 0xEE};

    // Each intermediate is checked against its own vector in turn, so a mismatch points at the
    // step that went wrong.
    BnPtr k = srpK(md, group);
    EXPECT_TRUE(bnEq(k.get(), hexBn("7556AA04 5AEF2CDD 07ABAF0F 665C3E81 8913186F").get())) << hexOf(k.get());
    BnPtr x = srpX(md, s, view(I), view(P));
    EXPECT_TRUE(bnEq(x.get(), hexBn("94B7555A ABE9127C C58CCF49 93DB6CF8 4D16C124").get())) << hexOf(x.get());
    // The verifier v = g^x mod N.
    BnPtr v = srpPowSecret(group, group.g.get(), x.get(), ctx.get());
    BnPtr vExpected = hexBn(
        "7E273DE8 696FFC4F 4E337D05 B4B375BE B0DDE156 9E8FA00A 9886D812 9BADA1F1 822223CA 1A605B53 0E379BA4 729FDC59 "
        "F105B478 7E5186F5 C671085A 1447B52A 48CF1970 B4FB6F84 00BBF4CE BFBB1681 52E08AB5 EA53D15C 1AFF87B2 B9DA6E04 "
        "E058AD51 CC72BFC9 033B564E 26480D78 E955A5E2 9E7AB245 DB2BE315 E2099AFB");
    EXPECT_TRUE(bnEq(v.get(), vExpected.get())) << hexOf(v.get());

    // Fixed private values a and b make A, B, u and S reproducible.
    BnPtr a = hexBn("60975527 035CF2AD 1989806F 0407210B C81EDC04 E2762A56 AFD529DD DA2D4393");
    BnPtr b = hexBn("E487CB59 D31AC550 471E81F0 0F6928E0 1DDA08E9 74A004F4 9E61F5D1 05284D20");
    BnPtr A = srpPowSecret(group, group.g.get(), a.get(), ctx.get());
    BnPtr AExpected = hexBn(
        "61D5E490 F6F1B795 47B0704C 436F523D D0E560F0 C64115BB 72557EC4 4352E890 3211C046 92272D8B 2D1A5358 A2CF1B6E "
        "0BFCF99F 921530EC 8E393561 79EAE45E 42BA92AE ACED8251 71E1E8B9 AF6D9C03 E1327F44 BE087EF0 6530E69F 66615261 "
        "EEF54073 CA11CF58 58F0EDFD FE15EFEA B349EF5D 76988A36 72FAC47B 0769447B");
    EXPECT_TRUE(bnEq(A.get(), AExpected.get())) << hexOf(A.get());

    // The server's B = (k v + g^b) mod N, computed here without the core.
    BnPtr B(BN_new()), kv(BN_new()), gb(BN_new());
    // kv = k v mod N and gb = g^b mod N, then their sum is reduced mod N.
    BN_mod_mul(kv.get(), k.get(), v.get(), group.N.get(), ctx.get());
    BN_mod_exp(gb.get(), group.g.get(), b.get(), group.N.get(), ctx.get());
    BN_mod_add(B.get(), kv.get(), gb.get(), group.N.get(), ctx.get());
    BnPtr BExpected = hexBn(
        "BD0C6151 2C692C0C B6D041FA 01BB152D 4916A1E7 7AF46AE1 05393011 BAF38964 DC46A067 0DD125B9 5A981652 236F99D9 "
        "B681CBF8 7837EC99 6C6DA044 53728610 D0C6DDB5 8B318885 D7D82C7F 8DEB75CE 7BD4FBAA 37089E6F 9C6059F3 88838E7A "
        "00030B33 1EB76840 910440B1 B27AAEAE EB4012B7 D7665238 A8E3FB00 4B117B58");
    EXPECT_TRUE(bnEq(B.get(), BExpected.get())) << hexOf(B.get());

    BnPtr u = srpU(md, A.get(), B.get(), group.nBytes);  // RFC 5054 pads A and B
    EXPECT_TRUE(bnEq(u.get(), hexBn("CE38B959 3487DA98 554ED47D 70A7AE5F 462EF019").get())) << hexOf(u.get());

    // S on the client's side from k, x, a, u and B; the appendix gives a single S that both sides
    // must reach.
    BnPtr S = srpClientS(group, k.get(), x.get(), a.get(), u.get(), B.get(), ctx.get());
    BnPtr SExpected = hexBn(
        "B0DC82BA BCF30674 AE450C02 87745E79 90A3381F 63B387AA F271A10D 233861E3 59B48220 F7C4693C 9AE12B0A 6F67809F "
        "0876E2D0 13800D6C 41BB59B6 D5979B5C 00A172B4 A2A5903A 0BDCAF8A 709585EB 2AFAFA8F 3499B200 210DCC1F 10EB3394 "
        "3CD67FC8 8A2F39A4 BE5BEC4E C0A3212D C346D7E4 74B29EDE 8A469FFE CA686E5A");
    EXPECT_TRUE(bnEq(S.get(), SExpected.get())) << hexOf(S.get());
}

// The backend's side of the toolkit's variant, from the formulas alone.
class SrpServer : public ::testing::Test {
protected:
    BnCtxPtr ctx{BN_CTX_new()};
    // The 4096-bit prime of RFC 3526, so N fills exactly 512 bytes.
    BnPtr N{BN_get_rfc3526_prime_4096(nullptr)};
    // g is set to 5 in SetUp, since BN_new starts at zero.
    BnPtr g{BN_new()};
    const EVP_MD* md = EVP_sha512();

    void SetUp() override { BN_set_word(g.get(), 5); }

    // x = H(salt || H(identity || ":" || password)) and v = g^x mod N, with salt and password
    // hashed as their full 64 bytes.
    BnPtr verifier(const Bytes& salt64, const Bytes& identity, const Bytes& password64) {
        Bytes inner = sha(md, {identity, Bytes{':'}, password64});
        BnPtr x = toBn(sha(md, {salt64, inner}));
        BnPtr v(BN_new());
        BN_mod_exp(v.get(), g.get(), x.get(), N.get(), ctx.get());
        return v;
    }
    // k = H(N || g padded to 512 bytes): pg is 511 zero bytes followed by 5, the generator; N's
    // top bit is set, so its minimal form is also 512 bytes.
    BnPtr k() {
        Bytes n = minimal(N.get()), pg(512, 0);
        pg[511] = 5;
        return toBn(sha(md, {n, pg}));
    }
    // B = (k v + g^b) mod N
    BnPtr publicB(const BIGNUM* v, const BIGNUM* b) {
        // k() is recomputed on every call; it depends only on N and g.
        BnPtr kv(BN_new()), gb(BN_new()), B(BN_new());
        BN_mod_mul(kv.get(), k().get(), v, N.get(), ctx.get());
        BN_mod_exp(gb.get(), g.get(), b, N.get(), ctx.get());
        BN_mod_add(B.get(), kv.get(), gb.get(), N.get(), ctx.get());
        return B;
    }
    // M1 = H(A || B || S) with u = H(A || B) over the minimal bytes, S = (A v^u)^b.
    Bytes expectedProof(const BIGNUM* A, const BIGNUM* Bsent, const BIGNUM* v, const BIGNUM* b) {
        // u hashes the minimal bytes of A and B, without the padding to nBytes used in the RFC
        // case.
        BnPtr u = toBn(sha(md, {minimal(A), minimal(Bsent)}));
        BnPtr vu(BN_new()), base(BN_new()), S(BN_new());
        BN_mod_exp(vu.get(), v, u.get(), N.get(), ctx.get());
        BN_mod_mul(base.get(), A, vu.get(), N.get(), ctx.get());
        BN_mod_exp(S.get(), base.get(), b, N.get(), ctx.get());
        // M1 covers the minimal bytes of A, of the B as sent, and of S.
        return sha(md, {minimal(A), minimal(Bsent), minimal(S.get())});
    }

    // Zeroes the whole input first so unused bytes of its fixed arrays are zero; password and salt
    // are copied as 64 bytes each, so both must hold at least 64.
    dbapi_srp_step2_input input(const dbapi_srp_step1_record& step1, const std::string& identity, const Bytes& pw,
                                const Bytes& salt) {
        dbapi_srp_step2_input in;
        std::memset(&in, 0, sizeof in);
        in.step1 = step1;
        std::memcpy(in.identity, identity.data(), identity.size());
        in.identity_len = static_cast<uint32_t>(identity.size());
        std::memcpy(in.srp_password, pw.data(), 64);
        std::memcpy(in.srp_salt, salt.data(), 64);
        return in;
    }
    // Clears public_b before copying so bytes past the text are zero; the text length becomes
    // public_b_len.
    static void setB(dbapi_srp_step2_input& in, const std::string& text) {
        in.has_public_b = 1;
        std::memset(in.public_b, 0, sizeof in.public_b);
        std::memcpy(in.public_b, text.data(), text.size());
        in.public_b_len = text.size();
    }
    static Bytes randomBytes(size_t n) {
        Bytes b(n);
        RAND_bytes(b.data(), static_cast<int>(n));
        return b;
    }
};

TEST_F(SrpServer, Step1GivesAForTheRandomPrivateValue) {
    dbapi_srp_step1_record r1, r2;
    // r1 starts as 0xCC, so the tail check below shows step1 zeroes the array past public_a_len.
    std::memset(&r1, 0xCC, sizeof r1);
    EXPECT_EQ(dbapi_srp_step1(&r1), &r1);
    dbapi_srp_step1(&r2);
    // Two calls draw different private values.
    EXPECT_NE(std::memcmp(r1.private_a, r2.private_a, 64), 0);
    ASSERT_LE(r1.public_a_len, 686u);
    for (size_t i = r1.public_a_len; i < 686; ++i) ASSERT_EQ(r1.public_a[i], 0) << i;
    // A = g^a mod N from the 64 private bytes, compared as text with what step1 wrote.
    BnPtr a = toBn(Bytes(r1.private_a, r1.private_a + 64)), A(BN_new());
    BN_mod_exp(A.get(), g.get(), a.get(), N.get(), ctx.get());
    EXPECT_EQ(std::string(r1.public_a, r1.public_a_len), textOf(A.get()));
}

TEST_F(SrpServer, ProofMatchesTheServersComputation) {
    dbapi_srp_step1_record step1;
    dbapi_srp_step1(&step1);
    Bytes pw = randomBytes(64), salt(64, 0);
    std::memcpy(salt.data(), "sixteen byte slt", 16);  // a shorter salt travels zero-filled
    const std::string identity = "node-7";
    // The verifier uses all 64 salt bytes, trailing zeros included.
    BnPtr v = verifier(salt, Bytes(identity.begin(), identity.end()), pw);
    BnPtr b = toBn(randomBytes(32));
    BnPtr B = publicB(v.get(), b.get());
    BnPtr A = decodeText(step1.public_a, step1.public_a_len);

    dbapi_srp_step2_input in = input(step1, identity, pw, salt);
    setB(in, textOf(B.get()));
    auto out = std::make_unique<dbapi_srp_step2_output>();
    EXPECT_EQ(dbapi_srp_step2(out.get(), &in), out.get());
    // The output holds an exact copy of the whole input.
    EXPECT_EQ(std::memcmp(&out->input, &in, sizeof in), 0);
    EXPECT_EQ(std::string(out->verifier_text, out->verifier_len), textOf(v.get()));
    ASSERT_EQ(out->has_proof, 1);
    // 86 characters for the 64-byte SHA-512 proof: 64 × 4 / 3 = 85.3, rounded up, with no padding.
    ASSERT_EQ(out->proof_len, 86u);
    EXPECT_EQ(std::string(out->proof_text, 86), base64UrlEncode(expectedProof(A.get(), B.get(), v.get(), b.get())));
    // The rest of the proof array stays zero.
    for (size_t i = 86; i < sizeof out->proof_text; ++i) EXPECT_EQ(out->proof_text[i], 0);

    // A wrong password gives another proof.
    in.srp_password[0] ^= 1;
    auto wrong = std::make_unique<dbapi_srp_step2_output>();
    dbapi_srp_step2(wrong.get(), &in);
    EXPECT_NE(std::string(wrong->proof_text, 86), std::string(out->proof_text, 86));
}

TEST_F(SrpServer, UnreducedBEntersUAndM1AsSent) {
    dbapi_srp_step1_record step1;
    dbapi_srp_step1(&step1);
    Bytes pw = randomBytes(64), salt = randomBytes(64);
    BnPtr v = verifier(salt, {}, pw);  // identity_len 0: x hashes ":" and P alone
    BnPtr b = toBn(randomBytes(32));
    BnPtr B = publicB(v.get(), b.get());
    BnPtr Bbig(BN_new());
    // Bbig = B + N: the same value mod N but larger than N.
    BN_add(Bbig.get(), B.get(), N.get());
    BnPtr A = decodeText(step1.public_a, step1.public_a_len);

    // Leading zero bytes of the decoded text do not reach u or M1.
    Bytes padded = minimal(B.get());
    padded.insert(padded.begin(), 0);
    padded.insert(padded.begin(), 0);
    struct Case {
        std::string text;
        const BIGNUM* asNumber;
    } cases[] = {{textOf(Bbig.get()), Bbig.get()}, {base64UrlEncode(padded), B.get()}};
    for (const auto& c : cases) {
        ASSERT_LE(c.text.size(), 686u);
        dbapi_srp_step2_input in = input(step1, "", pw, salt);
        setB(in, c.text);
        auto out = std::make_unique<dbapi_srp_step2_output>();
        dbapi_srp_step2(out.get(), &in);
        ASSERT_EQ(out->has_proof, 1);
        EXPECT_EQ(std::string(out->proof_text, out->proof_len),
                  base64UrlEncode(expectedProof(A.get(), c.asNumber, v.get(), b.get())));
    }
}

TEST_F(SrpServer, VerifierWithoutProofWhenBIsUnusable) {
    dbapi_srp_step1_record step1;
    dbapi_srp_step1(&step1);
    Bytes pw = randomBytes(64), salt = randomBytes(64);
    const std::string identity = "id";
    const std::string expectedV = textOf(verifier(salt, Bytes(identity.begin(), identity.end()), pw).get());
    BnPtr twoN(BN_new());
    BN_lshift1(twoN.get(), N.get());
    struct Case {
        const char* name;
        bool present;
        std::string text;
    } cases[] = {{"absent", false, "AQAB"}, {"not base64", true, "Zh"},    {"padding", true, "AQ=="},
                 {"empty", true, ""},        {"zero", true, "AA"},        {"N", true, textOf(N.get())},
                 {"2N", true, textOf(twoN.get())}};
    for (const auto& c : cases) {
        dbapi_srp_step2_input in = input(step1, identity, pw, salt);
        setB(in, c.text);
        // has_public_b is set after setB, so the absent case keeps its text but has the flag
        // cleared.
        in.has_public_b = c.present ? 1 : 0;
        auto out = std::make_unique<dbapi_srp_step2_output>();
        // The 0xCC fill shows that step2 itself clears the proof array and the verifier's tail.
        std::memset(out.get(), 0xCC, sizeof *out);
        dbapi_srp_step2(out.get(), &in);
        EXPECT_EQ(out->has_proof, 0) << c.name;
        EXPECT_EQ(out->proof_len, 0u) << c.name;
        EXPECT_EQ(std::string(out->proof_text, sizeof out->proof_text), std::string(sizeof out->proof_text, '\0'));
        // The verifier is still produced when B is unusable; only the proof is withheld.
        EXPECT_EQ(std::string(out->verifier_text, out->verifier_len), expectedV) << c.name;
        for (size_t i = out->verifier_len; i < sizeof out->verifier_text; ++i) ASSERT_EQ(out->verifier_text[i], 0);
        EXPECT_EQ(std::memcmp(&out->input, &in, sizeof in), 0) << c.name;
    }
}
