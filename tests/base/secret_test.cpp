// The one way secrets are held and wiped.

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "SecretString.h"

namespace {

bool allZero(const char* p, size_t n) {
    return std::all_of(p, p + n, [](char c) { return c == 0; });
}

// A wipe covers the whole buffer: the tail that a shorter value left behind a
// longer one is wiped too, not only size() bytes.
TEST(SecretWipe, CoversTheWholeCapacity) {
    std::string text(100, 'k');
    text.assign("short");  // capacity stays, "kkk..." stays behind the new end
    const char* buffer = text.data();
    const size_t capacity = text.capacity();
    ASSERT_GE(capacity, 100u);
    Secret::wipe(text);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(text.data(), buffer);  // cleared, not freed: the buffer is still ours to read
    EXPECT_TRUE(allZero(buffer, capacity));

    std::vector<uint8_t> bytes(64, 0xAB);
    bytes.resize(8);
    const uint8_t* raw = bytes.data();
    Secret::wipe(bytes);
    EXPECT_TRUE(bytes.empty());
    EXPECT_TRUE(std::all_of(raw, raw + 64, [](uint8_t b) { return b == 0; }));
}

// The short text lives inside the object; the destructor wipes it there.
TEST(SecretString, InlineTextIsWipedOnDestruction) {
    alignas(SecretString) unsigned char storage[sizeof(SecretString)];
    auto* s = new (storage) SecretString("pw:42");
    const unsigned char* begin = storage;
    const unsigned char* end = storage + sizeof storage;
    const char needle[] = "pw:42";
    ASSERT_NE(std::search(begin, end, needle, needle + 5), end);
    s->~SecretString();
    EXPECT_EQ(std::search(begin, end, needle, needle + 5), end);
}

// A moved-from secret keeps no copy in its inline buffer.
TEST(SecretString, MoveLeavesTheSourceWiped) {
    SecretString source("abc");
    const char* inside = source.data();
    SecretString target(std::move(source));
    EXPECT_EQ(target, "abc");
    EXPECT_TRUE(source.empty());
    EXPECT_TRUE(allZero(inside, 3));

    SecretString assigned;
    SecretString other("xyz");
    const char* otherInside = other.data();
    assigned = std::move(other);
    EXPECT_EQ(assigned, "xyz");
    EXPECT_TRUE(allZero(otherInside, 3));
}

// Reserving first lets a secret grow in one buffer: no reallocation leaves a
// partial copy behind.
TEST(SecretString, ReserveKeepsOneBuffer) {
    SecretString s;
    s.reserve(200);
    const char* buffer = s.data();
    for (int i = 0; i < 20; ++i) s.append("0123456789");
    EXPECT_EQ(s.data(), buffer);
    EXPECT_EQ(s.size(), 200u);
    s.reserve(10);  // never shrinks
    EXPECT_EQ(s.data(), buffer);
}

TEST(SecretEqual, Table) {
    struct Case {
        std::string a, b;
        bool equal;
    } cases[] = {
        {"", "", true},          {"a", "a", true},        {"secret", "secret", true},
        {"secret", "secreT", false}, {"secret", "secre", false}, {"", "x", false},
    };
    for (const Case& c : cases) EXPECT_EQ(Secret::equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
