#pragma once
// Internal helpers of the toolkit, shared by src/lib, src/http_client and the
// tests. Nothing here is part of the C-callable interface.

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "SecretString.h"
#include "SockaddrUnion.h"

namespace dbapi_internal {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView view(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Fills out with bytes of the system's cryptographic random source. A failing
// source ends the process with a log line: a predictable SRP secret or a seal
// under zero key material would be worse than no service.
void secureRandom(uint8_t* out, size_t length);

// Ends the process with one line on standard error.
[[noreturn]] void fatal(const char* what);

// Secrets are wiped with the one wipe of the bottom layer (whole buffer, then empty).
using Secret::wipe;

// URL-safe base64 without padding.
std::string base64UrlEncode(ByteView data);
// Standard base64 with padding (HTTP Basic authorization).
std::string base64StdEncode(ByteView data);

struct Argon2Params {
    uint32_t timeCost = 2;
    uint32_t memoryKiB = 32768;
    uint32_t lanes = 1;
    size_t outputLength = 64;
};
// Argon2d, version 0x13; false when the library rejects the input.
bool argon2d(const Argon2Params& params, ByteView password, ByteView salt, ByteView secret, ByteView associated,
             uint8_t* out);

// ChaCha20 of RFC 8439: XORs length bytes of in with the key stream from the
// given block counter into out (in and out may be the same).
void chacha20Xor(const uint8_t key[32], const uint8_t nonce[12], uint32_t counter, const uint8_t* in, uint8_t* out,
                 size_t length);

// ---- SRP-6a core, generic over the hash and the group --------------------

struct BnFree {
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
struct MontFree {
    void operator()(BN_MONT_CTX* p) const { BN_MONT_CTX_free(p); }
};

struct SrpGroup {
    BnPtr N;
    BnPtr g;
    std::unique_ptr<BN_MONT_CTX, MontFree> mont;  // of N, read only after construction
    size_t nBytes = 0;

    SrpGroup(BnPtr prime, unsigned long generator);
};

// The toolkit's group: the RFC 3526 4096-bit prime, g = 5; built once.
const SrpGroup& defaultSrpGroup();

BnPtr bnFromBytes(ByteView bytes);
// Minimal unsigned big-endian bytes; zero gives one zero byte.
Bytes bnToMinimalBytes(const BIGNUM* n);
// Big-endian bytes left-padded with zeros to length (which must be enough).
Bytes bnToPaddedBytes(const BIGNUM* n, size_t length);

Bytes hashParts(const EVP_MD* md, std::initializer_list<ByteView> parts);

// x = H(s || H(I || ":" || P))
BnPtr srpX(const EVP_MD* md, ByteView salt, ByteView identity, ByteView password);
// k = H(N || PAD(g))
BnPtr srpK(const EVP_MD* md, const SrpGroup& group);
// u = H(A || B), each padded to padLength bytes, or minimal when padLength is 0.
BnPtr srpU(const EVP_MD* md, const BIGNUM* A, const BIGNUM* B, size_t padLength);
// base^exponent mod N, constant time in the exponent (for secret exponents).
BnPtr srpPowSecret(const SrpGroup& group, const BIGNUM* base, const BIGNUM* exponent, BN_CTX* ctx);
// The client's premaster secret S = (B - k g^x)^(a + u x) mod N.
BnPtr srpClientS(const SrpGroup& group, const BIGNUM* k, const BIGNUM* x, const BIGNUM* a, const BIGNUM* u,
                 const BIGNUM* B, BN_CTX* ctx);

// ---- socket-address record ----------------------------------------------

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};
// AF_INET and AF_INET6 records give an address; any other family none.
std::optional<SocketAddress> socket_record_to_address(const TaskProcessor::sockaddr_union& record);
// A zeroed record with family, port and address (and for IPv6 flow and scope).
TaskProcessor::sockaddr_union socket_address_to_record(const sockaddr* address, socklen_t length);

}  // namespace dbapi_internal
