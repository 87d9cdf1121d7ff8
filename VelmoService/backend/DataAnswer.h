#pragma once
// The data answer read in one pass over its text. Its two lists, the peers
// and the live ids, are read one element at a time when they are arrays:
// each element is parsed into a small value, read into its record or id with
// the readers of the whole value, and dropped. Every other member is parsed
// into a value as usual. Parsed whole, a full network's lists cost about five
// times their text; read this way the answer costs its text, the records and
// one element.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <vector>

#include "BackendRecords.h"

// A live peer id: a number or a boolean, its low 32 bits; false for any other
// value.
bool liveIdFromJson(const nlohmann::json& value, int32_t& id);

// What the lists of a data answer read into. A list that was not an array (or
// was absent) is not read here: it stays in the answer's value and is read
// from there, by the rules of iterating a value.
struct AnswerLists {
    bool peersRead = false;          // "peers" was an array, read below
    std::vector<peerRecord> peers;   // in the array's order, live flags unset
    bool liveRead = false;           // "live_peers" was an array, read below
    std::set<int32_t> liveIds;
    bool liveUnreadable = false;     // one of its elements was not a number
};

// A value on the exchange's stack, built and read on the exchange's thread.
struct DataAnswer {
    // The answer without the lists read into `lists`; an answer that is not an
    // object is held here whole. An object's repeated key keeps its last value,
    // as parsing it whole would: a list read here and repeated later as another
    // kind is read from the value, and the other way round.
    nlohmann::json value;
    AnswerLists lists;

    // Parses text (already checked against the answer's bounds); false, with
    // the answer emptied, for a text that is not JSON.
    bool read(std::string_view text);
};
