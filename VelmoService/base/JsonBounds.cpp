#include "JsonBounds.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

namespace JsonBounds {

namespace {

using json = nlohmann::json;

// The parsed value's layout on a 64-bit build of libstdc++ and glibc's
// allocator, which hands out chunks of the request plus 8 bytes, rounded up
// to 16, at least 32.
constexpr size_t chunk(size_t request) { return std::max<size_t>(32, (request + 8 + 15) & ~size_t{15}); }
// A string's characters live outside it beyond the 15 it keeps inline.
constexpr size_t stringBuffer(size_t length) { return length > 15 ? chunk(length + 1) : 0; }
constexpr size_t kRootSlot = sizeof(json);
// An array grows by doubling: up to twice its elements' slots are held.
constexpr size_t kArrayElement = 2 * sizeof(json);
constexpr size_t kArray = chunk(sizeof(json::array_t)) + 16;  // and its buffer's own overhead
constexpr size_t kObject = chunk(sizeof(json::object_t));
// One map node: its links, the key and the value.
constexpr size_t kMember = chunk(32 + sizeof(json::string_t) + sizeof(json));
constexpr size_t kString = chunk(sizeof(json::string_t));  // a string value is held by pointer
// The lexer keeps a token twice while it reads it (its value and its raw
// text), each buffer growing by doubling: at a growth step the old and the
// new buffer are held at once.
constexpr size_t kLexerFactor = 3;

// The most text the lexer holds at once, measured before the pass starts so
// that too much is refused before the lexer holds it. The lexer's raw text
// starts over at each string, number or literal and collects every character
// up to the next one: the token, and the blanks, brackets and separators
// after it.
size_t longestToken(std::string_view text) {
    size_t longest = 0, run = 0;
    bool inString = false, escaped = false, inScalar = false;
    for (char c : text) {
        ++run;
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
            inScalar = false;
            run = 1;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '[' || c == ']' || c == '{' || c == '}' ||
                   c == ',' || c == ':') {
            inScalar = false;
        } else if (!inScalar) {
            inScalar = true;
            run = 1;
        }
        longest = std::max(longest, run);
    }
    return longest;
}

class Counter {
public:
    Counter(const Limits& limits, Tally& tally) : limits(limits), tally(tally) {
        open.reserve(static_cast<size_t>(std::max(limits.maxDepth, 0)) + 1);
    }

    // The lexer's buffers for the longest token.
    bool lexed(size_t length) { return add(kLexerFactor * length); }

    bool over = false;

    bool null() { return value(0); }
    bool boolean(bool) { return value(0); }
    bool number_integer(json::number_integer_t) { return value(0); }
    bool number_unsigned(json::number_unsigned_t) { return value(0); }
    bool number_float(json::number_float_t, const json::string_t&) { return value(0); }
    bool string(json::string_t& text) { return value(kString + stringBuffer(text.size())); }
    bool binary(json::binary_t&) { return value(0); }  // never in JSON text

    bool start_object(size_t) { return value(kObject) && enter(false); }
    bool key(json::string_t& text) { return add(kMember + stringBuffer(text.size())) && element(); }
    bool end_object() { return leave(); }
    bool start_array(size_t) { return value(kArray) && enter(true); }
    bool end_array() { return leave(); }

    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    struct Level {
        bool array;
        size_t elements;
    };

    const Limits& limits;
    Tally& tally;
    std::vector<Level> open;
    int depth = 0;

    bool stop() {
        over = true;
        return false;
    }

    bool add(size_t bytes) {
        tally.heldBytes += bytes;
        return tally.heldBytes <= limits.maxHeldBytes || stop();
    }

    // One more element of the open array or member of the open object.
    bool element() {
        size_t n = ++open.back().elements;
        tally.largestContainer = std::max(tally.largestContainer, n);
        return n <= limits.maxElements || stop();
    }

    // A value of any kind, with what its kind holds beyond its slot. An
    // object member's slot is in its map node, which its key paid for.
    bool value(size_t bytes) {
        if (++tally.values > limits.maxValues) return stop();
        if (open.empty()) return add(kRootSlot + bytes);
        if (!open.back().array) return add(bytes);
        return add(kArrayElement + bytes) && element();
    }

    bool enter(bool array) {
        tally.deepest = std::max(tally.deepest, ++depth);
        if (depth > limits.maxDepth) return stop();
        open.push_back({array, 0});
        return true;
    }

    bool leave() {
        --depth;
        open.pop_back();
        return true;
    }
};

}  // namespace

Verdict check(std::string_view text, const Limits& limits, Tally* tally) {
    Tally local;
    Tally& counts = tally != nullptr ? *tally : local;
    counts = Tally{};
    Counter counter(limits, counts);
    if (!counter.lexed(longestToken(text))) return Verdict::OverBounds;
    bool parsed = false;
    try {
        parsed = json::sax_parse(text.begin(), text.end(), &counter);
    } catch (const json::exception&) {
        parsed = false;
    }
    if (counter.over) return Verdict::OverBounds;
    return parsed ? Verdict::Fits : Verdict::NotJson;
}

}  // namespace JsonBounds
