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

// A string costs its characters once in the value and up to three times in the
// lexer's buffer while it is read: a long one is counted that way, a short one
// lives inside its value.
TEST(JsonBounds, LongStringsCountTheirCharacters) {
    Tally shortOne, longOne;
    ASSERT_EQ(JsonBounds::check("[\"" + std::string(15, 'a') + "\"]", kWide, &shortOne), Verdict::Fits);
    ASSERT_EQ(JsonBounds::check("[\"" + std::string(1 << 20, 'a') + "\"]", kWide, &longOne), Verdict::Fits);
    EXPECT_LT(shortOne.heldBytes, 256u);
    EXPECT_GE(longOne.heldBytes, 4u << 20);
    EXPECT_LT(longOne.heldBytes, (4u << 20) + 4096);
    // Keys as well.
    Tally longKey;
    ASSERT_EQ(JsonBounds::check("{\"" + std::string(1 << 20, 'k') + "\":0}", kWide, &longKey), Verdict::Fits);
    EXPECT_GE(longKey.heldBytes, 4u << 20);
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
