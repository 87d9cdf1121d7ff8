// The counting pass over a JSON text: each bound taken exactly and passed by
// one, its verdict against the parser's own, and the stop at the first bound.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "JsonBounds.h"

namespace {

using JsonBounds::Limits;
using JsonBounds::Tally;
using JsonBounds::Verdict;

constexpr Limits kWide{SIZE_MAX, SIZE_MAX, SIZE_MAX, 64};

std::string repeated(const std::string& item, size_t n, const char* open, const char* close) {
    std::string text = open;
    for (size_t i = 0; i < n; ++i) text += (i ? "," : "") + item;
    return text + close;
}

TEST(JsonBounds, CountsWhatTheParsedValueHolds) {
    struct Case {
        std::string text;
        size_t values, largest;
        int deepest;
    } cases[] = {
        {"0", 1, 0, 0},
        {"\"a\"", 1, 0, 0},
        {"[]", 1, 0, 1},
        {"{}", 1, 0, 1},
        {"[1,[2,3,4],{}]", 7, 3, 2},
        {R"({"a":1,"b":{"c":[true,false,null]},"d":"x"})", 8, 3, 3},
        {R"({"a":1,"a":2})", 3, 2, 1},  // a repeated key is counted as often as it comes
        {" [ \"[{\" , \"\\\"]\" ] ", 3, 2, 1},
    };
    for (const auto& c : cases) {
        Tally t;
        EXPECT_EQ(JsonBounds::check(c.text, kWide, &t), Verdict::Fits) << c.text;
        EXPECT_EQ(t.values, c.values) << c.text;
        EXPECT_EQ(t.largestContainer, c.largest) << c.text;
        EXPECT_EQ(t.deepest, c.deepest) << c.text;
        EXPECT_GT(t.heldBytes, 0u) << c.text;
    }
}

// Each bound lets its own count through and refuses one more; the refusal
// comes however the text goes on after that point (the pass stops there).
TEST(JsonBounds, EachBoundIsTakenExactly) {
    const std::string ten = repeated("0", 10, "[", "]");  // 11 values, 10 elements
    Tally t;
    ASSERT_EQ(JsonBounds::check(ten, kWide, &t), Verdict::Fits);
    const size_t held = t.heldBytes;

    const std::string nested = "[[[[]]]]";
    const std::string members = repeated("\"k\":0", 4, "{", "}");  // a repeated key: 4 members
    struct Case {
        std::string text;
        Limits at, below;
    } cases[] = {
        {ten, {11, SIZE_MAX, SIZE_MAX, 64}, {10, SIZE_MAX, SIZE_MAX, 64}},
        {ten, {SIZE_MAX, 10, SIZE_MAX, 64}, {SIZE_MAX, 9, SIZE_MAX, 64}},
        {ten, {SIZE_MAX, SIZE_MAX, held, 64}, {SIZE_MAX, SIZE_MAX, held - 1, 64}},
        {nested, {SIZE_MAX, SIZE_MAX, SIZE_MAX, 4}, {SIZE_MAX, SIZE_MAX, SIZE_MAX, 3}},
        {members, {SIZE_MAX, 4, SIZE_MAX, 64}, {SIZE_MAX, 3, SIZE_MAX, 64}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JsonBounds::check(c.text, c.at), Verdict::Fits) << c.text;
        EXPECT_EQ(JsonBounds::check(c.text, c.below), Verdict::OverBounds) << c.text;
        // Cut off or spoiled after the bound: still over the bounds, not "not JSON".
        EXPECT_EQ(JsonBounds::check(c.text.substr(0, c.text.size() - 1) + "@", c.below), Verdict::OverBounds)
            << c.text;
    }
}

// The lexer holds a token's text twice while it reads it, and its raw text
// runs on over the blanks, brackets and separators up to the next string,
// number or literal: a long string, key, number or stretch of blanks is
// counted three times (a string once more in the value); the blanks of a
// text laid out on lines, a few per value, are not.
TEST(JsonBounds, LongTokensCountTheirCharacters) {
    const size_t mib = size_t{1} << 20;
    const std::string third(mib / 3, ' ');
    std::string laidOut = "[\n";
    for (int i = 0; i < 100000; ++i) laidOut += i ? ",\n    0" : "    0";
    laidOut += "\n]";
    struct Case {
        const char* what;
        std::string text;
        size_t atLeast, below;
    } cases[] = {
        {"short string", "[\"" + std::string(15, 'a') + "\"]", 0, 256},
        {"long string", "[\"" + std::string(mib, 'a') + "\"]", 4 * mib, 4 * mib + 4096},
        {"long key", "{\"" + std::string(mib, 'k') + "\":0}", 4 * mib, 4 * mib + 4096},
        {"long number", "[0." + std::string(mib, '1') + "]", 3 * mib, 3 * mib + 4096},
        {"blanks", "[" + std::string(mib, ' ') + "0]", 3 * mib, 3 * mib + 4096},
        {"blanks across brackets", "[0,[]" + ("," + third + "[]") + ("," + third + "[]") + ("," + third + "[]") + "]",
         3 * mib, 3 * mib + 4096},
        {"laid out on lines", laidOut, 0, 100001 * 32 + 1024},
    };
    for (const auto& c : cases) {
        Tally t;
        ASSERT_EQ(JsonBounds::check(c.text, kWide, &t), Verdict::Fits) << c.what;
        EXPECT_GE(t.heldBytes, c.atLeast) << c.what;
        EXPECT_LT(t.heldBytes, c.below) << c.what;
        // Refused before the lexer reads it: not a value has been counted.
        if (c.atLeast > 0) {
            Tally refused;
            EXPECT_EQ(JsonBounds::check(c.text, {SIZE_MAX, SIZE_MAX, c.atLeast / 2, 64}, &refused),
                      Verdict::OverBounds)
                << c.what;
            EXPECT_EQ(refused.values, 0u) << c.what;
        }
    }
}

// The verdict agrees with the parser's on texts it accepts and on texts it
// refuses, trailing data and bad numbers included.
TEST(JsonBounds, NotJsonIsWhatTheParserRefuses) {
    const char* texts[] = {
        "", " ", "[", "[1,]", "{\"a\"}", "{\"a\":1,}", "[1] 2", "01", "1e999", "\"\\x\"", "tru", "nul",
        "[\"\x01\"]", "{1:2}", "[1][", "-", "[-]", "\"\xFF\"", "//c\n1",
        "1", "[1e308]", "{\"a\":[{}]}", "\"\\u00e9\"", " \t\n[ ]\r\n",
    };
    for (const char* text : texts) {
        bool parses = nlohmann::json::accept(text);
        EXPECT_EQ(JsonBounds::check(text, kWide), parses ? Verdict::Fits : Verdict::NotJson) << text;
    }
}

// Deep nesting is refused at its limit, not parsed to the end: the pass keeps
// one count per open level.
TEST(JsonBounds, DeepTextStopsAtTheDepthLimit) {
    const std::string deep(1 << 20, '[');
    Tally t;
    EXPECT_EQ(JsonBounds::check(deep, kWide, &t), Verdict::OverBounds);
    EXPECT_EQ(t.deepest, 65);
}

}  // namespace
