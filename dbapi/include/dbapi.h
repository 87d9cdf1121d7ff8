#pragma once
// The HTTPS and cryptographic toolkit behind a C-callable interface.
//
// The caller allocates and owns every record and buffer; a function fills what
// it is given and keeps no pointer to it. The response handle of
// dbapi_post_request is the one object the toolkit allocates.
//
// Records have the natural alignment of the platform and little-endian
// integers. A text field holds URL-safe base64 (RFC 4648, no padding) with a
// separate length; it is not NUL-terminated and the bytes after the text are zero.

#include <stddef.h>
#include <stdint.h>

#include "SockaddrUnion.h"

#ifdef __cplusplus
extern "C" {
typedef TaskProcessor::sockaddr_union dbapi_sockaddr_union;
#else
typedef sockaddr_union dbapi_sockaddr_union;
#endif

typedef struct dbapi_pin_hash_result {
    uint8_t hash_ok;         // 1 when computed, 0 when the hash function rejected its input
    uint8_t hash_bytes[64];  // Argon2d output; zero when hash_ok is 0
} dbapi_pin_hash_result;

typedef struct dbapi_sealed_record {
    uint8_t seal_salt[16];    // salt of the key derivation, in clear
    uint8_t sealed_data[64];  // plain before sealing, enciphered after
} dbapi_sealed_record;

typedef struct dbapi_srp_step1_record {
    uint8_t private_a[64];  // a, unsigned big-endian
    uint64_t public_a_len;  // characters of public_a in use, at most 686
    char public_a[688];     // base64 of A
} dbapi_srp_step1_record;

typedef struct dbapi_srp_step2_input {
    dbapi_srp_step1_record step1;  // as step 1 filled it
    uint8_t identity[512];
    uint32_t identity_len;  // 0 to 512
    uint8_t srp_password[64];  // all 64 bytes enter the hash
    uint8_t srp_salt[64];      // all 64 bytes enter the hash (zero-filled when shorter)
    uint8_t has_public_b;
    uint64_t public_b_len;  // 0 to 686
    char public_b[688];     // base64 of B
} dbapi_srp_step2_input;

typedef struct dbapi_srp_step2_output {
    dbapi_srp_step2_input input;  // byte copy of the input
    uint64_t verifier_len;
    char verifier_text[686];  // base64 of v
    uint8_t has_proof;
    uint64_t proof_len;    // 86 when present, else 0
    char proof_text[89];   // base64 of M1
} dbapi_srp_step2_output;

// Opaque response handle of dbapi_post_request.
typedef struct dbapi_response dbapi_response;

// What the first request of a chain connects with, from the caller's settings.
// The toolkit copies what it keeps and wipes its copy of the credential.
typedef struct dbapi_connection_settings {
    const char* credential;  // "user:password" of the Basic authorization; a secret
    uint64_t credential_len;
    const char* ca_file;     // NUL-terminated; replaces the system trust anchors when not empty
    uint32_t connect_timeout_seconds;  // 0: 30
    uint32_t stall_timeout_seconds;    // under 1 byte/s for this long ends a request; 0: 60
} dbapi_connection_settings;

// URL-safe base64 without padding; writes min(text length, capacity)
// characters and no NUL; returns that count.
uint64_t dbapi_base64_encode(const uint8_t* source, uint64_t sourceLength, char* destination, uint64_t capacity);
// Strict URL-safe decoder; returns the bytes written (min(decoded, capacity)),
// 0 on any error, with the destination untouched.
uint64_t dbapi_base64_decode(const char* text, uint64_t textLength, uint8_t* destination, uint64_t capacity);

// Argon2d v0x13, 32 MiB, 2 passes, 1 lane, 64-byte output.
dbapi_pin_hash_result* dbapi_pin_hash(dbapi_pin_hash_result* result, const uint8_t* pin, uint64_t pinLength,
                                      const uint8_t* salt, uint64_t saltLength);

uint8_t* dbapi_sha512(uint8_t* digest64, const uint8_t* source, uint64_t sourceLength);

// XORs sealed_data with the first ChaCha20 block under a key derived (Argon2d)
// from key and seal_salt; the same call enciphers and deciphers.
dbapi_sealed_record* dbapi_record_open(dbapi_sealed_record* out, const dbapi_sealed_record* in, const uint8_t* key,
                                       uint64_t keyLength);
// Draws a fresh seal_salt into *in (the caller's record changes), then opens it into *out.
dbapi_sealed_record* dbapi_record_seal(dbapi_sealed_record* out, dbapi_sealed_record* in, const uint8_t* key,
                                       uint64_t keyLength);

// SRP-6a client over the RFC 5054 4096-bit group, g = 5, SHA-512.
dbapi_srp_step1_record* dbapi_srp_step1(dbapi_srp_step1_record* record);
dbapi_srp_step2_output* dbapi_srp_step2(dbapi_srp_step2_output* output, const dbapi_srp_step2_input* input);

// Blocking HTTPS POST of a JSON text. previous (or null) is taken over, except
// when the result is null (URL or body not UTF-8) or the URL does not parse;
// dbapi_response_previous_kept tells the second case.
// A set family in address connects there without name resolution.
// settings is read by a request without a previous handle only (a chain keeps
// what its first request opened with); null reads the settings file instead.
dbapi_response* dbapi_post_request(dbapi_response* previous, const dbapi_connection_settings* settings,
                                   const dbapi_sockaddr_union* address, const char* url, const char* body,
                                   uint64_t bodyLimit);
void dbapi_response_free(dbapi_response* response);
uint8_t dbapi_response_ok(const dbapi_response* response);
// 1 when the call that made this handle left its previous handle with the
// caller (who must still free it), 0 when it took the previous handle over or
// had none.
uint8_t dbapi_response_previous_kept(const dbapi_response* response);
dbapi_sockaddr_union* dbapi_response_peer_address(dbapi_sockaddr_union* record, const dbapi_response* response);
uint16_t dbapi_response_status(const dbapi_response* response);
uint64_t dbapi_response_body_length(const dbapi_response* response);
uint64_t dbapi_response_body_copy(const dbapi_response* response, uint8_t* destination, uint64_t capacity);
uint64_t dbapi_response_error_length(const dbapi_response* response);
uint64_t dbapi_response_error_copy(const dbapi_response* response, char* destination, uint64_t capacity);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(dbapi_pin_hash_result) == 65);
static_assert(sizeof(dbapi_connection_settings) == 32);
static_assert(offsetof(dbapi_pin_hash_result, hash_bytes) == 1);
static_assert(sizeof(dbapi_sealed_record) == 80);
static_assert(offsetof(dbapi_sealed_record, sealed_data) == 16);
static_assert(sizeof(dbapi_srp_step1_record) == 760);
static_assert(offsetof(dbapi_srp_step1_record, public_a_len) == 64);
static_assert(offsetof(dbapi_srp_step1_record, public_a) == 72);
static_assert(offsetof(dbapi_srp_step2_input, identity) == 760);
static_assert(offsetof(dbapi_srp_step2_input, identity_len) == 1272);
static_assert(offsetof(dbapi_srp_step2_input, srp_password) == 1276);
static_assert(offsetof(dbapi_srp_step2_input, srp_salt) == 1340);
static_assert(offsetof(dbapi_srp_step2_input, has_public_b) == 1404);
static_assert(offsetof(dbapi_srp_step2_input, public_b_len) == 1408);
static_assert(offsetof(dbapi_srp_step2_input, public_b) == 1416);
static_assert(sizeof(dbapi_srp_step2_input) == 2104);
static_assert(offsetof(dbapi_srp_step2_output, verifier_len) == 2104);
static_assert(offsetof(dbapi_srp_step2_output, verifier_text) == 2112);
static_assert(offsetof(dbapi_srp_step2_output, has_proof) == 2798);
static_assert(offsetof(dbapi_srp_step2_output, proof_len) == 2800);
static_assert(offsetof(dbapi_srp_step2_output, proof_text) == 2808);
static_assert(sizeof(dbapi_srp_step2_output) == 2904);
#endif
