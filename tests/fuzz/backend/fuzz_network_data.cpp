// A response body from the backend, as the exchange reads it: blanked, its
// nesting and its bounds checked, parsed, then read into the relay fields,
// the peers and the own record. The exchange's reading, its lists element by
// element, must give what reading the whole parsed value gives.

#include <cstddef>
#include <cstdint>
#include <string>

#include "BackendClient.h"
#include "JsonBounds.h"
#include "JsonNesting.h"
#include "network_data_reads.h"

namespace {

// Values of every kind in the parsed value, which keeps one of an object's
// repeated keys: the pass counts each, so it never counts fewer.
size_t countValues(const nlohmann::json& value) {
    size_t n = 1;
    if (value.is_structured())
        for (const auto& element : value) n += countValues(element);
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string body(reinterpret_cast<const char*>(data), size);
    uint64_t token = 0;
    parseRelayToken(body, token);
    sanitizeResponseText(body);
    // The counting pass agrees with the parser on what is JSON, and its
    // counts agree with the parsed value's; small bounds taken from the
    // input stop it anywhere.
    if (!JsonNesting::tooDeep(body, kMaxAnswerDepth)) {
        const JsonBounds::Limits wide{SIZE_MAX, SIZE_MAX, SIZE_MAX, kMaxAnswerDepth};
        JsonBounds::Tally tally;
        const JsonBounds::Verdict verdict = JsonBounds::check(body, wide, &tally);
        const bool accepted = nlohmann::json::accept(body);
        if ((verdict == JsonBounds::Verdict::Fits) != accepted) abort();
        if (verdict == JsonBounds::Verdict::OverBounds) abort();
        if (accepted && tally.values < countValues(nlohmann::json::parse(body))) abort();
        const size_t small = size > 0 ? data[0] : 0;
        const JsonBounds::Limits tight{small, small / 4, small * 64, static_cast<int>(small % 8)};
        JsonBounds::Tally stopped;
        const JsonBounds::Verdict cut = JsonBounds::check(body, tight, &stopped);
        if (cut == JsonBounds::Verdict::Fits &&
            (!accepted || stopped.values > tight.maxValues || stopped.largestContainer > tight.maxElements ||
             stopped.heldBytes > tight.maxHeldBytes || stopped.deepest > tight.maxDepth))
            abort();
        if (stopped.values > tight.maxValues + 1) abort();  // it stops at the first value past
    }
    bool overBounds = false;
    (void)parseBackendAnswer(body, kAuthAnswerBounds, &overBounds);
    const int kind = static_cast<int>(size % 3);
    if (!(network_data_reads::readByElement(body, kind) == network_data_reads::readWhole(body, kind))) abort();
    nlohmann::json response = parseBackendAnswer(body, kDataAnswerBounds, &overBounds);
    if (response.is_discarded()) return 0;
    dbRequestContext context;
    context.authParams.kind = kind;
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
