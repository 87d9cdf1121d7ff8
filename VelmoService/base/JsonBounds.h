#pragma once
// A pass over a JSON text, before it is parsed into a value, that counts what
// the parsed value would hold and stops at the first bound it passes. It
// builds nothing: its memory is one count per open level and the lexer's
// buffers for one token, whose longest is measured, and refused when too
// long, before the lexer runs. Outside input with a size limit is checked with
// it, since the parsed value costs many times its text: an array of zeros
// takes 2 bytes of text and 16 to 32 bytes parsed per element, an object
// member about 100.

#include <cstddef>
#include <string_view>

namespace JsonBounds {

struct Limits {
    size_t maxValues = 0;     // values of every kind, arrays and objects included
    size_t maxElements = 0;   // elements of one array, members of one object
    size_t maxHeldBytes = 0;  // heldBytes of the tally below
    int maxDepth = 0;         // open arrays and objects at once
};

struct Tally {
    size_t values = 0;
    size_t largestContainer = 0;
    // What parsing the text into an nlohmann::json holds at its peak: every
    // value, map node and string buffer of the result (with the slack of a
    // growing array), and the lexer's buffers for the longest token (a
    // string, a number or a run of blanks). An estimate from the library's
    // layout, on the high side.
    size_t heldBytes = 0;
    int deepest = 0;
};

enum class Verdict { Fits, OverBounds, NotJson };

// OverBounds as soon as one count passes its limit (the tally stops there);
// NotJson for a text that the parser would refuse.
Verdict check(std::string_view text, const Limits& limits, Tally* tally = nullptr);

}  // namespace JsonBounds
