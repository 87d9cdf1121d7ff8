// A response body from the backend, as the exchange reads it: blanked, its
// nesting checked, parsed,
// then read into the relay fields, the peers and the own record.

#include <cstddef>
#include <cstdint>
#include <string>

#include "BackendClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string body(reinterpret_cast<const char*>(data), size);
    uint64_t token = 0;
    parseRelayToken(body, token);
    sanitizeResponseText(body);
    nlohmann::json response = parseBackendAnswer(body);
    if (response.is_discarded()) return 0;
    dbRequestContext context;
    context.authParams.kind = size % 3;
    CBackendClient client("fuzz");
    try {
        client.readNetworkData(response, context);
    } catch (const std::exception&) {
    }
    peerRecord record;
    peerRecordFromJson(record, response);
    nlohmann::json out = nlohmann::json::object();
    peerRecordToJson(record, out);
    (void)out.dump();  // names passed the blanking, so they are valid UTF-8
    return 0;
}
