/*
 * Runs one authenticated backend exchange and reads its result into this client.
 * requestNetworkData calls authorizeAndRequest, which POSTs the SRP step 1 request, edits the
 * authentication answer itself into the main request body with the proof or verifier added, POSTs
 * that on the same slot, and reads the data answer. readNetworkData then fills the relay, peer and
 * own-record fields and updates context.authParams. Every answer passes checkBackendAnswer before
 * it is parsed. The dbapi handle travels in slot between the two posts and is freed either once
 * the main answer arrives or by requestNetworkData on any earlier exit.
 */
#include "BackendClient.h"

#include <string.h>

#include <chrono>
#include <ctime>
#include <set>
#include <stdexcept>

#include "JsonNesting.h"
#include "StepTrace.h"
#include "Utf8.h"
#include "dbapi.h"

using nlohmann::json;

namespace {

const char kInputNotParsed[] = "Input data cannot be parsed";
const char kAuthNotProcessed[] = "Auth responce cannot be processed";
const char kAuthTooBig[] = "Auth responce is too big";
const char kDataTooBig[] = "Data responce is too big";

// The record's 4 bytes in little-endian order, as base64 (6 characters).
std::string idText(uint32_t value) {
    // Example: 0x01020304 gives the bytes 04 03 02 01 before encoding.
    uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return base64Encode(bytes, sizeof bytes);
}

// Length of the valid UTF-8 sequence that starts at i, 0 when none does.
size_t utf8SequenceLength(const std::string& s, size_t i) {
    const Utf8Sequence sequence = scanUtf8(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i);
    // An incomplete or invalid sequence counts as 0, so the caller treats its first byte as a bad
    // byte.
    return sequence.complete() ? sequence.length : 0;
}

// Reads the error object of a non-200 answer into result and errType.
void readErrorAnswer(OperationResult& result, const std::string& body, uint16_t status, const char* failedText,
                     const char* codeText, std::string& errType) {
    try {
        // Parsed under the authentication bounds; a discarded parse, a missing err or a non-string
        // err all land in the catch below.
        json j = parseBackendAnswer(body, kAuthAnswerBounds);
        if (j.is_discarded()) throw std::invalid_argument("error answer");
        std::string err = j.at("err").get<std::string>();
        result = OperationResult::Failure(failedText + err);
        if (auto it = j.find("err_type"); it != j.end() && it->is_string()) errType = it->get<std::string>();
    } catch (const std::exception&) {
        // Example: a 502 whose body is not JSON yields "Auth requests return code 502" for the
        // auth request; errType is then left unchanged.
        result = OperationResult::Failure(codeText + std::to_string(status));
    }
}

// Wipes a stack record on every way out of a scope.
template <typename T>
struct WipeOnExit {
    T& record;
    // Wipes the whole struct by its size, so its secret fields are cleared even on an early return
    // or an exception.
    ~WipeOnExit() { Secret::wipe(&record, sizeof record); }
};

// A live peer id: a number or a boolean, low 32 bits; throws for anything else.
int32_t readInt32(const json& v) {
    int32_t id = 0;
    // liveIdFromJson decides what is accepted; a refused id makes the whole peer read fail through
    // this exception.
    if (!liveIdFromJson(v, id)) throw std::invalid_argument("live peer id");
    return id;
}

}  // namespace

const JsonBounds::Limits kAuthAnswerBounds{4096, 1024, size_t{1} << 20, kMaxAnswerDepth};
// The values of every record, with room for 8 more per record that a backend
// may add; the held bytes of a full network's answer (about 80 MiB) with room
// for longer names. Together with the body's copy this keeps the largest
// answer that the bounds let through under 4 times the body limit.
const JsonBounds::Limits kDataAnswerBounds{kMaxNetworkPeers * 18, kMaxNetworkPeers, size_t{96} << 20,
                                           kMaxAnswerDepth};

void sanitizeResponseText(std::string& text) {
    // Scans by sequence: a byte that starts no complete sequence becomes a space and the scan
    // moves one byte on, so the following bytes are tried on their own. Single bytes below 0x20,
    // tab and newline included, are blanked too.
    for (size_t i = 0; i < text.size();) {
        size_t n = utf8SequenceLength(text, i);
        if (n == 0) {
            text[i++] = ' ';
        } else if (n == 1) {
            if (static_cast<unsigned char>(text[i]) < 0x20) text[i] = ' ';
            ++i;
        } else {
            i += n;
        }
    }
}

bool parseRelayToken(const std::string& text, uint64_t& value) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // "0x" counts as a prefix only when a digit follows; "0xg" reads as 0.
    if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        digit(text[i + 2]) >= 0)
        i += 2;
    uint64_t v = 0;
    size_t digits = 0;
    for (; i < text.size() && digit(text[i]) >= 0; ++i, ++digits) {
        // Checked before the shift, since a value above 2^60 - 1 would lose its top bits: a 17th
        // significant digit fails, while leading zeros keep v at 0 and never trip it.
        if (v > (UINT64_MAX >> 4)) return false;
        v = (v << 4) | static_cast<uint64_t>(digit(text[i]));
    }
    // Only blanks and a sign, or an empty text, give false here.
    if (digits == 0) return false;
    // A minus sign negates modulo 2^64, as strtoull does: "-1" gives 0xFFFFFFFFFFFFFFFF.
    value = negative ? (~v + 1) : v;
    return true;
}

uint16_t parseRelayPort(const json& v) {
    int64_t n = 0;
    if (!jsonNumberOrBool(v, n)) throw std::invalid_argument("relay_port");
    // Example: 65537 becomes 1.
    return static_cast<uint16_t>(n);
}

CBackendClient::CBackendClient(const std::string& backendHost) : host(backendHost) {
    std::random_device device;
    uint64_t wall = static_cast<uint64_t>(std::time(nullptr));
    uint64_t micros = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    // Mixes the random device with wall-clock seconds plus steady-clock microseconds; seed keeps
    // the value used for random.
    seed = static_cast<uint32_t>(device() ^ (wall + micros));
    random.seed(seed);
}

CBackendClient::~CBackendClient() = default;

OperationResult CBackendClient::postRequest(OperationResult& result, dbapi_response*& slot,
                                            TaskProcessor::sockaddr_union& backendAddress, const std::string& url,
                                            const std::string& requestBody, uint16_t& status, std::string& body,
                                            const VelmoSettings& settings) {
    // dbapi gets a local copy; backendAddress is overwritten only on success, with the peer
    // address the response reports.
    TaskProcessor::sockaddr_union address = backendAddress;
    dbapi_response* previous = slot;
    // Points into settings, which outlive the call; read by a new chain only.
    dbapi_connection_settings connection{};
    connection.credential = settings.backendCredential.data();
    connection.credential_len = settings.backendCredential.size();
    connection.ca_file = settings.caFile.c_str();
    connection.connect_timeout_seconds = static_cast<uint32_t>(settings.connectTimeoutSeconds);
    connection.stall_timeout_seconds = static_cast<uint32_t>(settings.stallTimeoutSeconds);
    // kBodyLimit caps the response body the library takes in.
    dbapi_response* response =
        dbapi_post_request(previous, &connection, &address, url.c_str(), requestBody.c_str(), kBodyLimit);
    // A null response is reported as unparseable input, and slot keeps its earlier handle.
    if (response == nullptr) {
        result = OperationResult::Failure(kInputNotParsed);
        return result;
    }
    if (dbapi_response_ok(response) == 1) {
        // The new handle replaces the previous one in slot.
        slot = response;
        dbapi_response_peer_address(&backendAddress, response);
        status = dbapi_response_status(response);
        uint64_t length = dbapi_response_body_length(response);
        if (length != 0) {
            body.assign(static_cast<size_t>(length), '\0');
            // The body is cut to the count actually copied, which may be smaller than the
            // announced length.
            body.resize(static_cast<size_t>(
                dbapi_response_body_copy(response, reinterpret_cast<uint8_t*>(body.data()), length)));
            sanitizeResponseText(body);
        }
        result = OperationResult::Success();
        return result;
    }
    std::string error(static_cast<size_t>(dbapi_response_error_length(response)), '\0');
    error.resize(static_cast<size_t>(dbapi_response_error_copy(response, error.data(), error.size())));
    // A URL that does not parse leaves the previous handle with us; the
    // exchange ends here, so it is released rather than lost.
    if (previous != nullptr && dbapi_response_previous_kept(response) == 1) dbapi_response_free(previous);
    // The failed handle is still stored in slot, so the caller's final free releases it.
    slot = response;
    result = OperationResult::Failure(error);
    return result;
}

OperationResult CBackendClient::authorizeAndRequest(OperationResult& result, dbapi_response*& slot,
                                                    TaskProcessor::sockaddr_union& backendAddress,
                                                    dbRequestContext& context, bool get, DataAnswer& response,
                                                    const std::string& instanceKey, std::string& errType, bool client,
                                                    uint32_t vpnSessionId, const VelmoSettings& settings) {
    authParameters& A = context.authParams;
    peerRecord& R = context.ownRecord;

    // The url data id is percent-encoded like the names: ids the backend issues
    // pass unchanged, and a "/", "?" or "#" in a given id cannot redirect the request.
    std::string authPath =
        A.kind == authParameters::Url ? "authu/" + urlEncode(A.dataId) : "auth/" + urlEncode(A.serverName);
    // Both path parts are percent-encoded; the lambda below reads url, which is replaced before
    // the main POST.
    std::string url = scheme + host + basePath + authPath + "/" + urlEncode(R.peerName);

    // con_id is a random value from 1 to 2^31 - 1, sent as 6 base64 characters, and the same id
    // goes in both requests.
    std::uniform_int_distribution<uint32_t> distribution(1, 2147483647u);
    std::string conId = idText(distribution(random));
    std::string sessionId = idText(vpnSessionId);

    StepTrace::Instance().Mark("DB request auth step 1");
    dbapi_srp_step1_record step1{};
    // Declared right after step1, so its secret is wiped on every return from here on.
    WipeOnExit<dbapi_srp_step1_record> wipeStep1{step1};
    dbapi_srp_step1(&step1);
    StepTrace::Instance().Mark("DB request auth SRP step 1 done");

    std::string requestBody;
    try {
        json auth = json::object();
        // The body is the node's record plus the exchange fields; in url mode it also names the
        // data id.
        peerRecordToJson(R, auth);
        auth["network_name"] = A.serverName;
        auth["a_pub"] = std::string(step1.public_a, static_cast<size_t>(step1.public_a_len));
        auth["con_id"] = conId;
        auth["vpn_s_id"] = sessionId;
        if (A.kind == authParameters::Url) auth["url_data_id"] = A.dataId;
        requestBody = auth.dump();
    } catch (const json::exception&) {  // a text that is not UTF-8
        result = OperationResult::Failure(kInputNotParsed);
        return result;
    }

    uint16_t status = 0;
    std::string body;
    // One POST of the exchange between its two step marks; an answer other
    // than 200 is read as the backend's error. False: the exchange ends here.
    auto post = [&](const char* preparedMark, const char* doneMark, const char* failedText, const char* codeText) {
        // Cleared first so an earlier answer never stands in for a missing body.
        body.clear();
        StepTrace::Instance().Mark(preparedMark);
        postRequest(result, slot, backendAddress, url, requestBody, status, body, settings);
        StepTrace::Instance().Mark(doneMark);
        if (!result.ok()) return false;
        if (status == 200) return true;
        // A non-200 answer sets result to a failure and may set errType.
        readErrorAnswer(result, body, status, failedText, codeText, errType);
        return false;
    };
    if (!post("DB request auth request prepared", "DB request auth request done", "Auth request failed: ",
              "Auth requests return code "))
        return result;
    if (body.empty()) {
        result = OperationResult::Failure("Auth responce is empty");
        return result;
    }

    std::string saltSrp;
    try {
        bool tooBig = false;
        // tooBig is reported separately, so an oversized answer gets its own message instead of
        // the generic one.
        json J = parseBackendAnswer(body, kAuthAnswerBounds, &tooBig);
        if (tooBig) {
            result = OperationResult::Failure(kAuthTooBig);
            return result;
        }
        if (J.is_discarded()) throw std::invalid_argument("auth answer");
        const json& old = J.at("old");
        if (!old.is_boolean() && !old.is_number()) throw std::invalid_argument("old");
        // old may be a boolean or a number, and any nonzero number means the network exists.
        bool exists = old.is_boolean() ? old.get<bool>() : old.get<double>() != 0;
        // A network that does not exist is an error only for a get or for a client; a set by a
        // non-client goes on.
        if (!exists && (get || client)) {
            errType = "no_net";
            result = OperationResult::Failure("Server not found");
            return result;
        }
        if (auto it = J.find("url_data"); it != J.end()) {
            // Handed to the context and erased, because J becomes the main request body and
            // carries url data back only when it is set below.
            context.setUrlData(it->get<std::string>());
            J.erase("url_data");
        }
        std::string saltPin = J.at("salt_pin").get<std::string>();
        saltSrp = J.at("salt_srp").get<std::string>();
        // A salt that does not match the stored record id stops the exchange before any pin hash
        // is prepared.
        if (!context.matchesRecordId(saltSrp)) {
            result = OperationResult::Failure("Cached auth data is belongs to another server");
            return result;
        }
        context.preparePinHash(saltPin);

        // With an empty SRP salt, no proof or verifier is computed and J goes back with only the
        // exchange fields added.
        if (!saltSrp.empty()) {
            // Never an SRP password of 64 zero bytes: with no hash the exchange
            // would register or prove a known password.
            std::vector<uint8_t> pinHash = context.getPinHash();
            if (pinHash.empty()) {
                result = OperationResult::Failure(kAuthNotProcessed);
                return result;
            }
            dbapi_srp_step2_input input{};
            WipeOnExit<dbapi_srp_step2_input> wipeInput{input};
            // input keeps its own copy of step1, so both records are wiped on exit.
            input.step1 = step1;
            input.identity_len = 0;
            copyToFixed64(input.srp_password, pinHash);
            Secret::wipe(pinHash);
            // The salt arrives as base64 and is decoded into the fixed field.
            copyToFixed64(input.srp_salt, base64Decode(saltSrp));
            bool hasB = false;
            if (auto it = J.find("b_pub"); it != J.end() && it->is_string() && !it->get<std::string>().empty()) {
                const std::string& b = it->get_ref<const std::string&>();
                // kMaxPublicB bounds the memcpy into input.public_b.
                if (b.size() > kMaxPublicB) {
                    result = OperationResult::Failure("Incorrect auth responce: b_pub too big");
                    return result;
                }
                hasB = true;
                input.has_public_b = 1;
                input.public_b_len = b.size();
                memcpy(input.public_b, b.data(), b.size());
            }
            StepTrace::Instance().Mark("SRP2 request prepared");
            dbapi_srp_step2_output output{};
            WipeOnExit<dbapi_srp_step2_output> wipeOutput{output};
            dbapi_srp_step2(&output, &input);
            StepTrace::Instance().Mark("SRP2 request calculated");
            // A b_pub in the answer leads to a client proof; without one, a new verifier is sent
            // instead.
            if (hasB)
                J["client_proof"] = std::string(output.proof_text, static_cast<size_t>(output.proof_len));
            else
                J["verifier"] = std::string(output.verifier_text, static_cast<size_t>(output.verifier_len));
            if (A.kind == authParameters::Url)
                J["url_data_id"] = A.dataId;
            else if (A.urlRegenerate && context.sealUrlData())
                J["url_data"] = context.getUrlData();
        }
        J["instance_key"] = instanceKey;
        J["con_id"] = conId;
        J["vpn_s_id"] = sessionId;
        context.toJson(J);
        requestBody = J.dump();
    } catch (const json::type_error& e) {
        // 316: a text of ours that is not UTF-8 (names, instance key).
        result = OperationResult::Failure(e.id == 316 ? kInputNotParsed : kAuthNotProcessed);
        return result;
    } catch (const std::exception&) {
        result = OperationResult::Failure(kAuthNotProcessed);
        return result;
    }

    // Example: a get in password mode posts to get/<network>/<peer>, and in url mode to getu/<data
    // id>/<peer>.
    std::string mainPath = std::string(get ? "get" : "set") +
                           (A.kind == authParameters::Url ? "u/" + urlEncode(A.dataId) : "/" + urlEncode(A.serverName)) + "/" +
                           urlEncode(R.peerName);
    url = scheme + host + basePath + mainPath;

    if (!post("DB request data prepared", "DB request data done", "Main request failed: ", "Main request return code "))
        return result;
    // Nothing more goes over the connection: it ends, and the handle's copy of
    // the body with it, before the answer is parsed.
    dbapi_response_free(slot);
    slot = nullptr;
    // Its lists are read element by element into their records while it is
    // parsed, so it never lives as one parsed value.
    bool tooBig = false;
    // The bounds check runs first, so response.read only ever sees a body within
    // kDataAnswerBounds.
    if (!checkBackendAnswer(body, kDataAnswerBounds, &tooBig) || !response.read(body)) {
        result = OperationResult::Failure(tooBig ? kDataTooBig : "Data responce cannot be parsed");
        return result;
    }
    // Stored only after a fully read answer, so no failed exchange stores the record id.
    context.storeRecordId(saltSrp);
    // ok stays set even if requestNetworkData later fails to read the data.
    ok = true;
    result = OperationResult::Success();
    return result;
}

bool checkBackendAnswer(const std::string& body, const JsonBounds::Limits& bounds, bool* overBounds) {
    if (overBounds != nullptr) *overBounds = false;
    // Checked before the parser sees it: parsing and copying recurse per level.
    if (JsonNesting::tooDeep(body, kMaxAnswerDepth)) return false;
    // And what the parsed value would hold, before it is built.
    switch (JsonBounds::check(body, bounds)) {
        case JsonBounds::Verdict::Fits:
            return true;
        case JsonBounds::Verdict::OverBounds:
            if (overBounds != nullptr) *overBounds = true;
            return false;
        case JsonBounds::Verdict::NotJson:
            return false;
    }
    // Reached only for a verdict value outside the three listed.
    return false;
}

json parseBackendAnswer(const std::string& body, const JsonBounds::Limits& bounds, bool* overBounds) {
    // A discarded value stands for every refusal; the parse below also yields discarded instead of
    // throwing on bad JSON.
    if (!checkBackendAnswer(body, bounds, overBounds)) return json(json::value_t::discarded);
    return json::parse(body, nullptr, false);
}

void CBackendClient::readNetworkData(const json& response, dbRequestContext& context) {
    AnswerLists none;  // both lists, if any, are in the value
    readNetworkData(response, none, context);
}

void CBackendClient::readNetworkData(DataAnswer& answer, dbRequestContext& context) {
    readNetworkData(answer.value, answer.lists, context);
}

void CBackendClient::readNetworkData(const json& response, AnswerLists& lists, dbRequestContext& context) {
    const json& relay = response.at("relay_data");
    // relayIp and relayPort are set before the token is checked, so a bad token throws with those
    // two already replaced.
    relayIp = relay.at("relay_ip").get<std::string>();
    relayPort = parseRelayPort(relay.at("relay_port"));
    uint64_t token = 0;
    if (!parseRelayToken(relay.at("relay_token").get<std::string>(), token))
        throw std::invalid_argument("relay_token");
    relayToken = token;

    // An absent list points at a null value, which nlohmann::json iterates as empty; a list
    // already read by the reader is not taken from the value.
    const json absent;
    const json* live = &absent;
    if (auto it = response.find("live_peers"); !lists.liveRead && it != response.end()) live = &*it;

    if (context.authParams.kind == authParameters::Url)
        context.authParams.setNetworkName(response.at("network_name").get<std::string>());
    if (auto it = response.find("url_data_id"); it != response.end())
        context.authParams.setDataId(it->get<std::string>());

    std::set<int32_t> liveIds;
    if (lists.liveRead) {
        // A list the reader could not read fails the whole answer, as a bad id does in the json
        // path.
        if (lists.liveUnreadable) throw std::invalid_argument("live peer id");
        liveIds = std::move(lists.liveIds);
    } else {
        for (const json& id : *live) liveIds.insert(readInt32(id));
    }
    auto isLive = [&liveIds](const peerRecord& record) {
        // peerId is compared after conversion to int32, the type of the ids read.
        return liveIds.count(static_cast<int32_t>(record.peerId)) != 0;
    };

    if (lists.peersRead) {
        const size_t first = peers.size();
        // Peers are appended to any already held; an empty vector is replaced outright instead of
        // moving records one by one.
        if (first == 0) {
            peers = std::move(lists.peers);
        } else {
            peers.reserve(first + lists.peers.size());
            for (peerRecord& record : lists.peers) peers.push_back(std::move(record));
        }
        lists.peers.clear();
        // Only the newly added records get their live flag; earlier ones keep theirs.
        for (size_t i = first; i < peers.size(); ++i) peers[i].live = isLive(peers[i]);
    } else if (auto it = response.find("peers"); it != response.end()) {
        peers.reserve(peers.size() + it->size());  // the bounds held the list to kMaxNetworkPeers
        for (const json& element : *it) {
            peerRecord record;
            peerRecordFromJson(record, element);
            record.live = isLive(record);
            peers.push_back(std::move(record));
        }
    }
    // peer_data updates this client's ownRecord, not the one in context.
    if (auto it = response.find("peer_data"); it != response.end()) peerRecordFromJson(ownRecord, *it);
}

OperationResult CBackendClient::requestNetworkData(OperationResult& result,
                                                   TaskProcessor::sockaddr_union& backendAddress,
                                                   dbRequestContext& context, bool get, std::string instanceKey,
                                                   std::string& errType, bool client, uint32_t vpnSessionId,
                                                   const VelmoSettings& settings) {
    dbapi_response* slot = nullptr;
    DataAnswer response;
    authorizeAndRequest(result, slot, backendAddress, context, get, response, instanceKey, errType, client,
                        vpnSessionId, settings);
    // Frees a handle left by an early exit; after a main request the slot is already null.
    if (slot != nullptr) dbapi_response_free(slot);
    if (!result.ok()) return result;
    try {
        // A data answer that is not an object fails here before any field is read.
        if (!response.value.is_object()) throw std::invalid_argument("response");
        readNetworkData(response, context);
    } catch (const std::exception&) {
        result = OperationResult::Failure("Data request cannot be made");
        return result;
    }
    result = OperationResult::Success();
    return result;
}
