// The growing buffer for secrets: what it keeps when it grows, how often it
// grows, and that no block leaves it unwiped.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "WipedBuffer.h"

namespace {

// Blocks from std::allocator, each looked at as it is given back.
struct Seen {
    int allocations = 0;
    int freedUnwiped = 0;
    int freed = 0;
};
Seen seen;

struct InspectingAllocator {
    using value_type = char;
    char* allocate(size_t n) {
        ++seen.allocations;
        return std::allocator<char>().allocate(n);
    }
    void deallocate(char* p, size_t n) {
        ++seen.freed;
        if (!std::all_of(p, p + n, [](char c) { return c == 0; })) ++seen.freedUnwiped;
        std::allocator<char>().deallocate(p, n);
    }
};

using Buffer = Secret::BasicWipedBuffer<InspectingAllocator>;

TEST(WipedBuffer, GrowthKeepsTheBytesAndWipesEveryBlockItLeaves) {
    seen = {};
    {
        Buffer buffer;
        EXPECT_EQ(buffer.capacity(), 0u);
        buffer.reserve(16, 0);
        ASSERT_GE(buffer.capacity(), 16u);
        std::memcpy(buffer.data(), "pw:0123456789abc", 16);
        const char* first = buffer.data();
        buffer.reserve(16, 16);  // room enough: the same block
        EXPECT_EQ(buffer.data(), first);
        EXPECT_EQ(seen.allocations, 1);

        buffer.reserve(17, 16);
        EXPECT_GE(buffer.capacity(), 32u);  // at least twofold
        EXPECT_EQ(std::string(buffer.data(), 16), "pw:0123456789abc");
        EXPECT_EQ(seen.freed, 1);
        EXPECT_EQ(seen.freedUnwiped, 0);

        std::memcpy(buffer.data() + 16, "more secret text", 16);
        buffer.release();
        EXPECT_EQ(buffer.capacity(), 0u);
        EXPECT_EQ(buffer.data(), nullptr);
        EXPECT_EQ(seen.freed, 2);
        buffer.reserve(8, 0);
        std::memcpy(buffer.data(), "k:secret", 8);
    }  // the destructor frees the last block
    EXPECT_EQ(seen.allocations, 3);
    EXPECT_EQ(seen.freed, 3);
    EXPECT_EQ(seen.freedUnwiped, 0);
}

// Bytes that arrive in pieces, as a reader's fills do: the buffer grows a
// number of times logarithmic in the total, and keeps every byte.
TEST(WipedBuffer, PiecesGrowItGeometrically) {
    struct Case {
        size_t piece, pieces;
        int mostAllocations;
    } cases[] = {
        {1, 1000, 11},               // 2^10 > 1000
        {size_t(64) << 10, 16, 5},   // 64 KiB to 1 MiB
        {4096, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.piece) + " x " + std::to_string(c.pieces));
        seen = {};
        {
            Buffer buffer;
            size_t end = 0;
            for (size_t i = 0; i < c.pieces; ++i) {
                buffer.reserve(end + c.piece, end);
                std::memset(buffer.data() + end, static_cast<int>('a' + i % 26), c.piece);
                end += c.piece;
            }
            ASSERT_GE(buffer.capacity(), end);
            bool kept = true;
            for (size_t i = 0; i < c.pieces; ++i)
                kept = kept && buffer.data()[i * c.piece] == static_cast<char>('a' + i % 26) &&
                       buffer.data()[(i + 1) * c.piece - 1] == static_cast<char>('a' + i % 26);
            EXPECT_TRUE(kept);
        }
        EXPECT_LE(seen.allocations, c.mostAllocations);
        EXPECT_EQ(seen.freed, seen.allocations);
        EXPECT_EQ(seen.freedUnwiped, 0);
    }
}

}  // namespace
