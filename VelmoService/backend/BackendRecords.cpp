/*
 * Implements the peer records, their JSON form and the per-run request context, with base64, URL
 * and fixed-size copy helpers around them. A record is read field by field, so absent or mistyped
 * members keep what the record already held. The PIN hash moves in one direction for sealing:
 * preparePinHash derives or takes the own hash and copies it into authParams, and sealUrlData
 * seals it with the data key into urlData. openUrlData does the reverse and puts the opened hash
 * into both authParams and the own record. The PIN text and hash are wiped before they are
 * replaced or destroyed.
 */
#include "BackendRecords.h"

#include <string.h>

#include <cmath>

#include "StepTrace.h"
#include "dbapi.h"

using nlohmann::json;
using Secret::wipe;

// --- encodings ------------------------------------------------------------

std::string base64Encode(const uint8_t* bytes, size_t length) {
    // Empty input returns early without calling the encoder; the 4n/3+4 buffer covers every
    // partial group (3 bytes get 8 characters) and is then cut to the count the encoder returns.
    if (length == 0) return {};
    std::string text(4 * length / 3 + 4, '\0');
    uint64_t n = dbapi_base64_encode(bytes, length, text.data(), text.size());
    text.resize(static_cast<size_t>(n));
    return text;
}

std::string base64Encode(const std::vector<uint8_t>& bytes) { return base64Encode(bytes.data(), bytes.size()); }

std::vector<uint8_t> base64Decode(const char* text, size_t length) {
    if (length == 0) return {};
    // Decoded bytes never outnumber the input characters, so length bytes suffice before shrinking
    // to the returned count.
    std::vector<uint8_t> bytes(length);
    uint64_t n = dbapi_base64_decode(text, length, bytes.data(), bytes.size());
    bytes.resize(static_cast<size_t>(n));
    return bytes;
}

std::vector<uint8_t> base64Decode(const std::string& text) { return base64Decode(text.data(), text.size()); }

std::vector<uint8_t> base64DecodeString(const std::string& text) { return base64Decode(text.data(), text.size()); }

std::string urlEncode(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // Unreserved characters pass through and a blank becomes '+'; any other byte, UTF-8 ones
    // included, becomes '%' plus its high and low nibble in uppercase hex, so "a b/" gives
    // "a+b%2F".
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

void copyToFixed64(uint8_t (&destination)[64], const std::vector<uint8_t>& bytes) {
    // Longer input is cut at 64 bytes and shorter input is zero-padded, so a 10-byte vector leaves
    // bytes 10 to 63 zero.
    size_t n = bytes.size() < 64 ? bytes.size() : 64;
    memset(destination, 0, 64);
    if (n > 0) memcpy(destination, bytes.data(), n);
}

// --- JSON readers ---------------------------------------------------------

bool jsonNumberOrBool(const json& v, int64_t& out) {
    if (v.is_boolean()) {
        out = v.get<bool>() ? 1 : 0;
    } else if (v.is_number_unsigned()) {
        out = static_cast<int64_t>(v.get<uint64_t>());
    } else if (v.is_number_integer()) {
        out = v.get<int64_t>();
    } else if (v.is_number_float()) {
        // Truncation goes toward zero (3.9 gives 3, -2.7 gives -2); the bounds sit inside the
        // int64 range so the cast is defined, and NaN fails both comparisons and is refused.
        double d = std::trunc(v.get<double>());
        if (!(d > -9.2e18 && d < 9.2e18)) return false;
        out = static_cast<int64_t>(d);
    } else {
        return false;
    }
    return true;
}

namespace {

const json* member(const json& value, const char* key) {
    // The pointer is into value and is valid only while value is unchanged; null here makes every
    // getter leave its field alone.
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

}  // namespace

void jsonGetString(const json& value, const char* key, std::string& field) {
    if (const json* m = member(value, key); m != nullptr && m->is_string()) field = m->get<std::string>();
}

void jsonGetBool(const json& value, const char* key, bool& field) {
    if (const json* m = member(value, key); m != nullptr && m->is_boolean()) field = m->get<bool>();
}

void jsonGetPeerId(const json& value, uint32_t& field) {
    int64_t n;
    // Only the low 32 bits are kept, so -1 is stored as 4294967295.
    if (const json* m = member(value, "peer_id"); m != nullptr && jsonNumberOrBool(*m, n)) field = static_cast<uint32_t>(n);
}

void jsonGetOsCode(const json& value, uint8_t& field) {
    int64_t n;
    // Only the low 8 bits are kept, so 257 is stored as 1.
    if (const json* m = member(value, "b_os"); m != nullptr && jsonNumberOrBool(*m, n)) field = static_cast<uint8_t>(n);
}

// --- peer data --------------------------------------------------------------

peerData& peerData::operator=(const peerData& other) {
    if (this != &other) {
        // A copy that throws leaves this object untouched, and the move assignment then wipes the
        // old secrets.
        peerData copy(other);
        *this = std::move(copy);
    }
    return *this;
}

peerData& peerData::operator=(peerData&& other) noexcept {
    if (this != &other) {
        // The self-check stops a self-move from wiping the very secrets it would keep.
        wipe(pinText);
        wipe(pinHash);
        isServer = other.isServer;
        publicKey = std::move(other.publicKey);
        secured = std::move(other.secured);
        osCode = other.osCode;
        isStopped = other.isStopped;
        pinText = std::move(other.pinText);
        pinSalt = std::move(other.pinSalt);
        pinHash = std::move(other.pinHash);
    }
    return *this;
}

peerData::~peerData() {
    wipe(pinText);
    wipe(pinHash);
}

bool peerData::calculatePinHash(const std::string& pin, const std::string& saltText) {
    // The decoded salt is stored even when hashing then fails.
    pinSalt = base64Decode(saltText);
    StepTrace::Instance().Mark("Pin hash calculation prepared");
    dbapi_pin_hash_result result{};
    dbapi_pin_hash(&result, reinterpret_cast<const uint8_t*>(pin.data()), pin.size(), pinSalt.data(), pinSalt.size());
    StepTrace::Instance().Mark("Pin hash calculation done");
    // Only a result flagged ok replaces the hash, always with 64 bytes; the result is wiped on
    // both paths since it holds the hash.
    bool ok = result.hash_ok == 1;
    if (ok) {
        wipe(pinHash);
        pinHash.assign(result.hash_bytes, result.hash_bytes + 64);
    }
    wipe(&result, sizeof result);
    return ok;
}

std::string peerData::makeSecured(const std::vector<uint8_t>& hash) const {
    // Hash bytes come first, then the public key's text, so the value ties one hash to one key and
    // changing either changes it.
    std::vector<uint8_t> input(hash);
    input.insert(input.end(), publicKey.begin(), publicKey.end());
    uint8_t digest[64];
    dbapi_sha512(digest, input.data(), input.size());
    wipe(input);
    return base64Encode(digest, sizeof digest);
}

void peerData::setPinHash(const std::vector<uint8_t>& hash) {
    std::vector<uint8_t> copy(hash);  // hash may be our own pinHash
    wipe(pinHash);
    pinHash = std::move(copy);
    // Recomputing secured here keeps it consistent with the new hash.
    secured = makeSecured(pinHash);
}

bool peerData::isVerifiedWith(const std::vector<uint8_t>& ownPinHash) const {
    if (ownPinHash.size() != 64) return false;
    std::string expected = makeSecured(ownPinHash);
    // Constant time: the value is derived from our PIN hash.
    return Secret::equal(expected, secured);
}

// --- record JSON ------------------------------------------------------------

void peerDataToJson(const peerData& block, json& object) {
    // Only public fields are written; pinText, pinSalt and pinHash never leave the record.
    object["server"] = block.isServer;
    object["public_key"] = block.publicKey;
    object["secured"] = block.secured;
    object["stopped"] = block.isStopped;
    // This node's own system, whatever code the record read: 0 is Linux.
    object["b_os"] = kOwnOsCode;
}

void peerRecordToJson(const peerRecord& record, json& object) {
    object["peer_name"] = record.peerName;
    // A zero id counts as unset and is left out.
    if (record.peerId != 0) object["peer_id"] = record.peerId;
    json data = json::object();
    peerDataToJson(record.data, data);
    object["peer_data"] = std::move(data);
}

void peerRecordFromJson(peerRecord& record, const json& value) {
    // A missing peer_data, or one that is not an object, leaves all of data as it was.
    jsonGetString(value, "peer_name", record.peerName);
    jsonGetPeerId(value, record.peerId);
    const json* data = member(value, "peer_data");
    if (data == nullptr) return;
    jsonGetBool(*data, "server", record.data.isServer);
    jsonGetString(*data, "public_key", record.data.publicKey);
    jsonGetString(*data, "secured", record.data.secured);
    jsonGetOsCode(*data, record.data.osCode);
    jsonGetBool(*data, "stopped", record.data.isStopped);
}

// --- context ----------------------------------------------------------------

void dbRequestContext::toJson(json& object) const {
    peerRecordToJson(ownRecord, object);
    object["network_name"] = authParams.serverName;
}

void dbRequestContext::preparePinHash(const std::string& saltText) {
    peerData& own = ownRecord.data;
    // Only a password run derives the hash from its text. A hash or url run whose
    // hash is missing must not fall back to hashing an empty PIN: the network
    // would then be reachable with a known password.
    if (own.pinHash.empty() && authParams.kind == authParameters::Password) {
        own.calculatePinHash(own.pinText, saltText);
        own.secured = own.makeSecured(own.pinHash);
    }
    // A failed calculation leaves pinHash empty, and authParams then keeps its old hashPassword.
    if (!own.pinHash.empty()) {
        wipe(authParams.hashPassword);
        authParams.hashPassword = own.pinHash;
        authParams.applyKindInvariant();
    }
}

bool dbRequestContext::sealUrlData() {
    // An existing urlData is kept, so a value is sealed at most once until it is cleared.
    if (!urlData.empty()) return true;
    if (!authParams.urlRegenerate || authParams.dataKey.empty()) return false;
    dbapi_sealed_record plain{};
    // At most 64 hash bytes are copied; the rest of the value-initialised record stays zero.
    size_t n = ownRecord.data.pinHash.size() < 64 ? ownRecord.data.pinHash.size() : 64;
    if (n > 0) memcpy(plain.sealed_data, ownRecord.data.pinHash.data(), n);
    dbapi_sealed_record sealed{};
    dbapi_record_seal(&sealed, &plain, reinterpret_cast<const uint8_t*>(authParams.dataKey.data()),
                      authParams.dataKey.size());
    wipe(&plain, sizeof plain);
    // The whole sealed struct is encoded, which is why openUrlData accepts only exactly its size.
    urlData = base64Encode(reinterpret_cast<const uint8_t*>(&sealed), sizeof sealed);
    return true;
}

bool dbRequestContext::openUrlData() {
    if (urlData.empty()) return false;
    std::vector<uint8_t> bytes = base64Decode(urlData);
    // Only a whole record opens: a short one would leave part of the hash to chance.
    if (bytes.size() != sizeof(dbapi_sealed_record)) return false;
    dbapi_sealed_record sealed{};
    memcpy(&sealed, bytes.data(), sizeof sealed);
    dbapi_sealed_record opened{};
    dbapi_record_open(&opened, &sealed, reinterpret_cast<const uint8_t*>(authParams.dataKey.data()),
                      authParams.dataKey.size());
    // The opened hash goes to authParams and to the own record, where setPinHash also recomputes
    // secured.
    std::vector<uint8_t> hash(opened.sealed_data, opened.sealed_data + 64);
    wipe(&opened, sizeof opened);
    wipe(authParams.hashPassword);
    authParams.hashPassword = hash;
    authParams.applyKindInvariant();
    ownRecord.data.setPinHash(hash);
    wipe(hash);
    return true;
}

bool dbRequestContext::setUrlData(const std::string& text) {
    // The text is kept even when it fails to open, so getUrlData returns it and sealUrlData will
    // not replace it.
    urlData = text;
    return openUrlData();
}

bool dbRequestContext::matchesRecordId(const std::string& saltText) const {
    // While no id is stored, every salt matches.
    return authParams.hashRecordId.empty() || authParams.hashRecordId == saltText;
}

bool dbRequestContext::storeRecordId(const std::string& saltText) {
    // Only the first id is stored; a later call returns false even with the same text.
    if (!authParams.hashRecordId.empty()) return false;
    authParams.hashRecordId = saltText;
    return true;
}
