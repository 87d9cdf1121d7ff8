#pragma once
// One backend exchange: the authentication request (SRP-6a step 1 and the
// node's record), then the main "get" or "set" request with the SRP proof or a
// new verifier, both over one HTTPS connection, and the reading of the network
// data from the main response. Built on the caller's stack, used once.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "BackendRecords.h"
#include "DataAnswer.h"
#include "JsonBounds.h"
#include "OperationResult.h"
#include "Settings.h"
#include "SockaddrUnion.h"

struct dbapi_response;

class CBackendClient {
public:
    std::string scheme = "https://";
    std::string host;
    std::string basePath = "/peer/1/";
    bool ok = false;  // a main request of this exchange succeeded
    uint16_t relayPort = 0;
    uint64_t relayToken = 0;
    std::string relayIp;
    std::vector<peerRecord> peers;
    peerRecord ownRecord;
    uint32_t seed = 0;
    std::mt19937 random;

    static constexpr uint64_t kBodyLimit = 0x3200000;  // 50 MiB
    static constexpr size_t kMaxPublicB = 686;

    explicit CBackendClient(const std::string& host);
    ~CBackendClient();
    CBackendClient(const CBackendClient&) = delete;
    CBackendClient& operator=(const CBackendClient&) = delete;

    // The one entry point: authentication and main request, then the data.
    // settings are the caller's, loaded once for this exchange: the connection
    // opens with their credential, CA file and time-outs (the host is the one
    // given to the constructor).
    OperationResult requestNetworkData(OperationResult& result, TaskProcessor::sockaddr_union& backendAddress,
                                       dbRequestContext& context, bool get, std::string instanceKey,
                                       std::string& errType, bool client, uint32_t vpnSessionId,
                                       const VelmoSettings& settings);

    OperationResult authorizeAndRequest(OperationResult& result, dbapi_response*& slot,
                                        TaskProcessor::sockaddr_union& backendAddress, dbRequestContext& context,
                                        bool get, DataAnswer& response, const std::string& instanceKey,
                                        std::string& errType, bool client, uint32_t vpnSessionId,
                                        const VelmoSettings& settings);

    // One POST on the slot's connection (a new one, opened with settings, when
    // the slot is empty). body receives the response body with control bytes
    // and bytes outside valid UTF-8 blanked.
    OperationResult postRequest(OperationResult& result, dbapi_response*& slot,
                                TaskProcessor::sockaddr_union& backendAddress, const std::string& url,
                                const std::string& requestBody, uint16_t& status, std::string& body,
                                const VelmoSettings& settings);

    // Steps after the main request: relay, live peers, peers, own record, and
    // in url mode the network name. Throws on a required member that is absent
    // or of the wrong type (requestNetworkData turns that into its failure).
    // The answer as one parsed value, or as the exchange reads it (its lists
    // read already, consumed here); both read the same.
    void readNetworkData(const nlohmann::json& response, dbRequestContext& context);
    void readNetworkData(DataAnswer& answer, dbRequestContext& context);

private:
    void readNetworkData(const nlohmann::json& response, AnswerLists& lists, dbRequestContext& context);
};

// Blanks bytes below 0x20 and bytes that are not part of a valid UTF-8
// sequence; valid multi-byte characters and 0x7F stay.
void sanitizeResponseText(std::string& text);

// Nesting deeper than this in a backend answer is refused before parsing;
// the real answers nest a few levels.
constexpr int kMaxAnswerDepth = 64;

// What a parsed answer may hold, by what each kind of answer carries (the
// counts of JsonBounds). A body may take up to kBodyLimit, and its parsed
// value costs 5 to 16 times its text: the bounds keep that to what a real
// network's answers need.
//
// The authentication answer carries "old", two salts, "b_pub" (686
// characters at most) and "url_data" (107); whatever else a backend adds goes
// back in the main request unchanged. The error answers carry "err" and
// "err_type". A few kilobytes in all: the bounds leave far more room than
// that and still hold the answer to 1 MiB once parsed.
extern const JsonBounds::Limits kAuthAnswerBounds;
// The data answer lists the network: relay data, the own record, and up to
// kMaxNetworkPeers peers and as many live ids. A node's virtual address is
// the network's /16 with its id as the host part, so no network has more
// peers than that. One peer record is 9 values, about 250 bytes of text
// (the key 44 characters, the secured value 86) and about 1.2 KiB parsed.
constexpr size_t kMaxNetworkPeers = 65536;
extern const JsonBounds::Limits kDataAnswerBounds;

// The checks every backend answer passes before it is parsed: false for a
// body that nests deeper than kMaxAnswerDepth, passes the bounds (overBounds,
// when given, tells that case) or is not JSON.
bool checkBackendAnswer(const std::string& body, const JsonBounds::Limits& bounds, bool* overBounds = nullptr);

// The parse of the authentication and error answers (the data answer is read
// by DataAnswer::read after the same checks): the parsed value, or a discarded
// one for a body that does not parse, nests deeper than kMaxAnswerDepth or
// passes the bounds (overBounds, when given, tells that case).
nlohmann::json parseBackendAnswer(const std::string& body, const JsonBounds::Limits& bounds = kDataAnswerBounds,
                                  bool* overBounds = nullptr);

// strtoull(text, 16) with its leading blanks, sign and 0x prefix; false when no
// digit was found or the value passes 2^64 - 1.
bool parseRelayToken(const std::string& text, uint64_t& value);
// A number or a boolean, floating point truncated toward zero, low 16 bits.
uint16_t parseRelayPort(const nlohmann::json& value);
