#pragma once
// A peer as the backend lists it, the state one VPN run carries from exchange
// to exchange, their JSON form, and the small operations around them: the PIN
// hash, the secured value, the sealed url data, path-segment encoding and the
// base64 wrappers. Every cryptographic step runs in the toolkit (dbapi).

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "AuthParameters.h"

// --- encodings ------------------------------------------------------------
// URL-safe base64 without padding.
std::string base64Encode(const uint8_t* bytes, size_t length);
std::string base64Encode(const std::vector<uint8_t>& bytes);
// A text that does not decode gives an empty vector.
std::vector<uint8_t> base64Decode(const char* text, size_t length);
std::vector<uint8_t> base64Decode(const std::string& text);
// The request's "hashPassword" text as bytes (URL-safe base64 without padding);
// a text that does not decode gives an empty vector.
std::vector<uint8_t> base64DecodeString(const std::string& text);
// Percent-encoding of one URL path segment; a blank becomes '+'.
std::string urlEncode(const std::string& text);
// The first min(64, size) bytes, zero-filled to 64.
void copyToFixed64(uint8_t (&destination)[64], const std::vector<uint8_t>& bytes);

// --- JSON readers.
// The one reader of a number-or-boolean member: a boolean as 0 or 1, an integer
// as it is (unsigned ones in two's complement), a floating-point number
// truncated toward zero; false for any other value and for a float that no
// int64 can hold. Callers keep the low bits they need.
bool jsonNumberOrBool(const nlohmann::json& value, int64_t& out);

// An absent key, a wrong type or a value that is not an object leave the field
// unchanged; nothing throws.
void jsonGetString(const nlohmann::json& value, const char* key, std::string& field);
void jsonGetBool(const nlohmann::json& value, const char* key, bool& field);
void jsonGetPeerId(const nlohmann::json& value, uint32_t& field);  // "peer_id"
void jsonGetOsCode(const nlohmann::json& value, uint8_t& field);   // "b_os"

// The operating-system code this node writes in "b_os": Linux.
inline constexpr uint8_t kOwnOsCode = 0;

struct peerData {
    bool isServer = false;
    std::string publicKey;  // WireGuard public key, base64 text
    std::string secured;    // base64(SHA-512(PIN hash | public key text))
    uint8_t osCode = 0;     // read only; kOwnOsCode is always written
    bool isStopped = false;
    // Own record only; secrets.
    std::string pinText;
    std::vector<uint8_t> pinSalt;
    std::vector<uint8_t> pinHash;  // 64 bytes when set

    peerData() = default;
    peerData(const peerData&) = default;
    peerData(peerData&&) noexcept = default;
    peerData& operator=(const peerData& other);
    peerData& operator=(peerData&& other) noexcept;
    ~peerData();

    // Argon2d of the PIN text over the decoded salt; false keeps the hash as it was.
    bool calculatePinHash(const std::string& pin, const std::string& saltText);
    std::string makeSecured(const std::vector<uint8_t>& hash) const;
    void setPinHash(const std::vector<uint8_t>& hash);
    // Whether this (received) block's secured value matches our own PIN hash.
    // An own hash without its 64 bytes verifies nothing: the value would then be
    // a hash of the public key alone, which anyone can publish.
    bool isVerifiedWith(const std::vector<uint8_t>& ownPinHash) const;
};

struct peerRecord {
    std::string peerName;
    uint32_t peerId = 0;
    peerData data;
    bool live = false;  // never serialised
};

void peerDataToJson(const peerData& block, nlohmann::json& object);
void peerRecordToJson(const peerRecord& record, nlohmann::json& object);
void peerRecordFromJson(peerRecord& record, const nlohmann::json& value);

struct dbRequestContext {
    peerRecord ownRecord;
    std::string urlData;  // base64 of an 80-byte sealed record, 107 characters
    authParameters authParams;

    void toJson(nlohmann::json& object) const;
    void preparePinHash(const std::string& saltText);
    bool sealUrlData();
    bool openUrlData();
    bool setUrlData(const std::string& text);
    std::string getUrlData() const { return urlData; }
    bool matchesRecordId(const std::string& saltText) const;
    bool storeRecordId(const std::string& saltText);
    std::vector<uint8_t> getPinHash() const { return ownRecord.data.pinHash; }
    std::string getDataId() const { return authParams.dataId; }
};
