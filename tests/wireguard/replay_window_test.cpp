// The receive counter window as a table of (counter, accepted?) rows run in
// order against one window: ordered, reordered and replayed counters, both
// edges of the window, jumps past the whole ring, and counters near the end
// of the counter space.
#include "WireGuardReplayWindow.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using WireGuardReplay::ReplayWindow;

namespace {

struct Row {
    uint64_t counter;
    bool accepted;
};

constexpr uint64_t W = ReplayWindow::Size; // with last the newest, last - W is the oldest accepted
constexpr uint64_t Ring = ReplayWindow::Blocks * 64;
constexpr uint64_t Limit = UINT64_MAX - (1ull << 13); // the first counter a sender never uses

const std::vector<Row> Rows = {
    {0, true},
    {1, true},
    {1, false},
    {9, true},
    {8, true},
    {7, true},
    {7, false},
    {W, true},         // 0 is now the left edge
    {W - 1, true},
    {W - 1, false},
    {W - 2, true},
    {2, true},
    {2, false},
    {W + 16, true},    // 16 is now the left edge
    {16, true},
    {15, false},       // one left of the edge, never seen
    {W + 15, true},
    {W + 15, false},
    {17, true},
    {3 * W, true},     // a jump of more than the window
    {2 * W, true},
    {2 * W - 1, false},
    {2 * W + 1, true},
    {3 * W - 1, true},
    {3 * W + 64, true},
    {3 * W + 64 - W, true},
    {3 * W + 63 - W, false},
    {3 * W, false},
    {3 * W + Ring, true}, // a jump of the whole ring: every block is cleared
    {3 * W + Ring - 1, true},
    {3 * W + Ring - W, false}, // seen before the jump, still inside the window
    {3 * W + Ring - W + 1, true},
    {3 * W + Ring - W - 1, false},
    {Limit - 2, true}, // near the end of the counter space
    {Limit - 2 - W, true},
    {Limit - 3 - W, false},
    {Limit - 2, false},
    {Limit - 65, true},
    {Limit - 1, true}, // the last counter a sender may use
    {Limit - 1 - W, true},
    {Limit - 2 - W, false}, // seen, and now left of the edge as well
    {0, false},
};

} // namespace

TEST(WireGuardReplayWindow, TableOfCountersInOrder) {
    ReplayWindow window;
    for (size_t i = 0; i < Rows.size(); ++i)
        EXPECT_EQ(window.accept(Rows[i].counter), Rows[i].accepted)
            << "row " << i << ": counter " << Rows[i].counter;
}

// Walking the ring several times: every counter once, each replay refused,
// and the counter one window behind refused once the window has moved on.
TEST(WireGuardReplayWindow, WrapsTheRingManyTimes) {
    ReplayWindow window;
    for (uint64_t c = 0; c < 5 * Ring; ++c) {
        ASSERT_TRUE(window.accept(c)) << c;
        ASSERT_FALSE(window.accept(c)) << c;
        if (c > W) {
            ASSERT_FALSE(window.accept(c - W - 1)) << c;
        }
    }
    // Out of order by the whole window, descending: each accepted once.
    ReplayWindow reordered;
    ASSERT_TRUE(reordered.accept(7 * Ring + W));
    for (uint64_t c = 7 * Ring + W - 1; c >= 7 * Ring; --c)
        ASSERT_TRUE(reordered.accept(c)) << c;
    EXPECT_FALSE(reordered.accept(7 * Ring - 1));
    EXPECT_FALSE(reordered.accept(7 * Ring));
}
