// SRP-6a: a core generic over the hash and the group, and the toolkit's two
// client steps over the RFC 5054 4096-bit group with g = 5 and SHA-512.
// u and M1 are not RFC 5054's: u hashes the minimal big-endian A and B, and
// M1 = H(A || B || S); the backend computes them the same way.
#include <openssl/crypto.h>

#include <cstring>
#include <mutex>

#include "Toolkit.h"
#include "dbapi.h"

namespace dbapi_internal {

namespace {

// Any failure of the big-number library ends the process, so the SRP helpers have no error return.
void need(bool ok) {
    if (!ok) fatal("big-number arithmetic failed");
}

BnPtr newBn() {
    BnPtr n(BN_new());
    need(n != nullptr);
    return n;
}

}  // namespace

// nBytes is the byte length of N, which is 512 for a 4096-bit prime and is the padding length used
// by srpK. The Montgomery context is computed once here, and the temporary BN_CTX is freed at the
// end of the constructor.
SrpGroup::SrpGroup(BnPtr prime, unsigned long generator) : N(std::move(prime)), g(newBn()) {
    need(N != nullptr && BN_set_word(g.get(), generator) == 1);
    nBytes = static_cast<size_t>(BN_num_bytes(N.get()));
    BnCtxPtr ctx(BN_CTX_new());
    mont.reset(BN_MONT_CTX_new());
    need(ctx && mont && BN_MONT_CTX_set(mont.get(), N.get(), ctx.get()) == 1);
}

const SrpGroup& defaultSrpGroup() {
    static std::once_flag once;
    static const SrpGroup* group = nullptr;
    // Built on first use and kept until the process ends.
    std::call_once(once, [] { group = new SrpGroup(BnPtr(BN_get_rfc3526_prime_4096(nullptr)), 5); });
    return *group;
}

// Reads the bytes as an unsigned big-endian number. An empty view gives zero.
BnPtr bnFromBytes(ByteView bytes) {
    BnPtr n(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    need(n != nullptr);
    return n;
}

// Zero becomes one zero byte rather than an empty vector, so it still adds a byte to a hash.
Bytes bnToMinimalBytes(const BIGNUM* n) {
    int len = BN_num_bytes(n);
    if (len == 0) return Bytes{0};
    Bytes out(static_cast<size_t>(len));
    BN_bn2bin(n, out.data());
    return out;
}

// need ends the process when n takes more than length bytes.
Bytes bnToPaddedBytes(const BIGNUM* n, size_t length) {
    Bytes out(length);
    need(BN_bn2binpad(n, out.data(), static_cast<int>(length)) == static_cast<int>(length));
    return out;
}

// Empty parts are skipped. The result has the digest's full size, which is 64 bytes for SHA-512.
Bytes hashParts(const EVP_MD* md, std::initializer_list<ByteView> parts) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    need(ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1);
    for (ByteView p : parts)
        if (!p.empty()) need(EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1);
    Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
    unsigned int n = 0;
    need(EVP_DigestFinal_ex(ctx.get(), out.data(), &n) == 1);
    return out;
}

// The two intermediate digests are wiped once x is built.
BnPtr srpX(const EVP_MD* md, ByteView salt, ByteView identity, ByteView password) {
    static const uint8_t colon = ':';
    Bytes inner = hashParts(md, {identity, {&colon, 1}, password});
    Bytes outer = hashParts(md, {salt, inner});
    BnPtr x = bnFromBytes(outer);
    wipe(inner);
    wipe(outer);
    return x;
}

// N goes in minimal form and g is left-padded to nBytes. For g = 5 and a 512-byte N, that is 511
// zero bytes followed by 0x05.
BnPtr srpK(const EVP_MD* md, const SrpGroup& group) {
    Bytes n = bnToMinimalBytes(group.N.get());
    Bytes g = bnToPaddedBytes(group.g.get(), group.nBytes);
    return bnFromBytes(hashParts(md, {n, g}));
}

BnPtr srpU(const EVP_MD* md, const BIGNUM* A, const BIGNUM* B, size_t padLength) {
    Bytes a = padLength ? bnToPaddedBytes(A, padLength) : bnToMinimalBytes(A);
    Bytes b = padLength ? bnToPaddedBytes(B, padLength) : bnToMinimalBytes(B);
    return bnFromBytes(hashParts(md, {a, b}));
}

BnPtr srpPowSecret(const SrpGroup& group, const BIGNUM* base, const BIGNUM* exponent, BN_CTX* ctx) {
    BnPtr result = newBn();
    // The constant-time flag is set on a duplicate so the caller's exponent is left unchanged.
    BnPtr exp(BN_dup(exponent));
    need(exp != nullptr);
    BN_set_flags(exp.get(), BN_FLG_CONSTTIME);
    need(BN_mod_exp_mont_consttime(result.get(), base, exp.get(), group.N.get(), ctx, group.mont.get()) == 1);
    return result;
}

BnPtr srpClientS(const SrpGroup& group, const BIGNUM* k, const BIGNUM* x, const BIGNUM* a, const BIGNUM* u,
                 const BIGNUM* B, BN_CTX* ctx) {
    BnPtr gx = srpPowSecret(group, group.g.get(), x, ctx);
    BnPtr kgx = newBn();
    need(BN_mod_mul(kgx.get(), k, gx.get(), group.N.get(), ctx) == 1);
    // (N + B - k g^x mod N) mod N; an unreduced B is reduced here.
    BnPtr base = newBn();
    need(BN_mod_sub(base.get(), B, kgx.get(), group.N.get(), ctx) == 1);
    BnPtr ux = newBn();
    // The product u x and the sum a + u x are kept unreduced, so the exponent is exact.
    need(BN_mul(ux.get(), u, x, ctx) == 1);
    BnPtr exponent = newBn();
    need(BN_add(exponent.get(), a, ux.get()) == 1);
    return srpPowSecret(group, base.get(), exponent.get(), ctx);
}

}  // namespace dbapi_internal

using namespace dbapi_internal;

namespace {

// Writes the base64 of bytes into a text field of the given size, zero after the text.
uint64_t writeText(char* field, size_t fieldSize, ByteView bytes) {
    // Clearing first leaves zeros after the text in the field. Text longer than the field is cut,
    // and the return value is the number of characters written.
    std::memset(field, 0, fieldSize);
    return dbapi_base64_encode(bytes.data(), bytes.size(), field, fieldSize);
}

}  // namespace

// a is the random bytes of private_a read as a big-endian number, and A = g^a mod N is stored as
// minimal-byte base64url. private_a stays in the record because step 2 rebuilds a and A from it.
extern "C" dbapi_srp_step1_record* dbapi_srp_step1(dbapi_srp_step1_record* record) {
    const SrpGroup& group = defaultSrpGroup();
    BnCtxPtr ctx(BN_CTX_secure_new());
    need(ctx != nullptr);
    secureRandom(record->private_a, sizeof record->private_a);
    BnPtr a = bnFromBytes({record->private_a, sizeof record->private_a});
    BnPtr A = srpPowSecret(group, group.g.get(), a.get(), ctx.get());
    record->public_a_len = writeText(record->public_a, sizeof record->public_a, bnToMinimalBytes(A.get()));
    return record;
}

extern "C" dbapi_srp_step2_output* dbapi_srp_step2(dbapi_srp_step2_output* output, const dbapi_srp_step2_input* input) {
    // A copy first: the output holds a copy of the input and the two may overlap.
    auto in = std::make_unique<dbapi_srp_step2_input>();
    std::memcpy(in.get(), input, sizeof *in);
    std::memset(output, 0, sizeof *output);
    std::memcpy(&output->input, in.get(), sizeof *in);

    const SrpGroup& group = defaultSrpGroup();
    const EVP_MD* md = EVP_sha512();
    BnCtxPtr ctx(BN_CTX_secure_new());
    need(ctx != nullptr);

    // identity_len is clamped to the field size. The password always uses the whole srp_password
    // field.
    size_t identityLength = in->identity_len <= sizeof in->identity ? in->identity_len : sizeof in->identity;
    BnPtr x = srpX(md, {in->srp_salt, sizeof in->srp_salt}, {in->identity, identityLength},
                   {in->srp_password, sizeof in->srp_password});
    // The verifier v = g^x mod N is written even when no proof can be made.
    BnPtr v = srpPowSecret(group, group.g.get(), x.get(), ctx.get());
    output->verifier_len = writeText(output->verifier_text, sizeof output->verifier_text, bnToMinimalBytes(v.get()));

    // Without a usable B the proof stays absent: has_proof 0, proof_len 0.
    bool haveB = in->has_public_b != 0 && in->public_b_len > 0 && in->public_b_len <= 686;
    uint8_t decoded[516];
    // A decode error returns 0 and is treated the same as a missing B.
    uint64_t decodedLength = haveB ? dbapi_base64_decode(in->public_b, in->public_b_len, decoded, sizeof decoded) : 0;
    if (decodedLength > 0) {
        BnPtr B = bnFromBytes({decoded, static_cast<size_t>(decodedLength)});
        BnPtr rem = newBn();
        // A B that is 0 mod N leaves the proof absent.
        need(BN_mod(rem.get(), B.get(), group.N.get(), ctx.get()) == 1);
        if (!BN_is_zero(rem.get())) {
            // Rebuilding a from step 1's private_a gives the same A that step 1 sent.
            BnPtr a = bnFromBytes({in->step1.private_a, sizeof in->step1.private_a});
            BnPtr A = srpPowSecret(group, group.g.get(), a.get(), ctx.get());
            BnPtr u = srpU(md, A.get(), B.get(), 0);
            BnPtr k = srpK(md, group);
            BnPtr S = srpClientS(group, k.get(), x.get(), a.get(), u.get(), B.get(), ctx.get());
            Bytes aBytes = bnToMinimalBytes(A.get()), bBytes = bnToMinimalBytes(B.get());
            Bytes sBytes = bnToMinimalBytes(S.get());
            Bytes m1 = hashParts(md, {aBytes, bBytes, sBytes});
            output->proof_len = writeText(output->proof_text, sizeof output->proof_text, m1);
            output->has_proof = 1;
            wipe(sBytes);
            wipe(m1);
        }
    }
    // Only the heap copy is wiped. output->input keeps its own copy of the input.
    wipe(in.get(), sizeof *in);
    return output;
}
