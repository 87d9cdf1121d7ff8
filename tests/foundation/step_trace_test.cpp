/*
 * Checks StepTrace, the shared instance that records named time points. Print writes one "Perf
 * Time: <since first> <since previous> <name>" message per point, at level 3 and context -2, and
 * then empties the trace. A trace holds at most 1001 points, and printing to no log drops them.
 * Each test calls Clear first because the instance is shared across tests. The float format used
 * for the figures is checked on its own.
 */
#include <gtest/gtest.h>

#include <regex>

#include "Log.h"
#include "StepTrace.h"

namespace {

// The memory level of 3 keeps the level-3 messages that Print writes, so TakeMessages returns all
// of them.
std::vector<std::string> printed(StepTrace& trace) {
    CLogTransfer log;
    log.SetMemoryLevel(3);
    trace.Print(log);
    std::vector<std::string> texts;
    for (const LogMessage& m : log.TakeMessages()) {
        EXPECT_EQ(m.level, 3);
        EXPECT_EQ(m.contextId, -2);
        texts.push_back(m.text);
    }
    return texts;
}

}  // namespace

// The first point prints 0 for both figures. For each later point, the first figure is its time
// since the first point and the second is its time since the previous one. The steps must add up
// to the last line's total within 1e-5, which allows for the rounding of the short float form.
TEST(StepTrace, PrintsPointsRelativeToFirstAndPrevious) {
    StepTrace& trace = StepTrace::Instance();
    trace.Clear();
    EXPECT_TRUE(printed(trace).empty());

    trace.Mark("Hook Start");
    trace.Mark("EW Start");
    trace.Mark("TP Start");
    auto lines = printed(trace);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Perf Time: 0 0 Hook Start");
    const std::regex form(R"(Perf Time: ([0-9.e+-]+) ([0-9.e+-]+) (.*))");
    double total = 0, sum = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, form)) << lines[i];
        total = std::stod(m[1]);
        sum += std::stod(m[2]);
        EXPECT_GE(std::stod(m[2]), 0.0);
    }
    EXPECT_EQ(lines[2].substr(lines[2].size() - 8), "TP Start");
    EXPECT_NEAR(total, sum, 1e-5);
    EXPECT_EQ(trace.Size(), 0u);

    // A mark after printing begins a new trace.
    trace.Mark("Hook Stop");
    lines = printed(trace);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Perf Time: 0 0 Hook Stop");
}

// The 1002nd mark (p1001) is dropped, not the oldest one, so the last printed point is p1000.
TEST(StepTrace, KeepsAtMost1001Points) {
    StepTrace& trace = StepTrace::Instance();
    trace.Clear();
    for (int i = 0; i < 1002; ++i) trace.Mark("p" + std::to_string(i));
    EXPECT_EQ(trace.Size(), 1001u);
    auto lines = printed(trace);
    ASSERT_EQ(lines.size(), 1001u);
    EXPECT_EQ(lines.back().substr(lines.back().rfind(' ') + 1), "p1000");
    trace.Clear();
    trace.Mark("again");
    EXPECT_EQ(trace.Size(), 1u);
    trace.Print(nullptr);  // no log: the points are dropped
    EXPECT_EQ(trace.Size(), 0u);
}

// Figures keep six significant digits, drop trailing zeros and use exponent form for small values.
// 1234567800 / 1e9 becomes 1.23457, and 250 / 1e9 becomes 2.5e-07.
TEST(StepTrace, FiguresUseShortFloatForm) {
    EXPECT_EQ(CLogLine::formatFloat(static_cast<float>(1234567800) / 1e9), "1.23457");
    EXPECT_EQ(CLogLine::formatFloat(0.5), "0.5");
    EXPECT_EQ(CLogLine::formatFloat(static_cast<float>(250) / 1e9), "2.5e-07");
}
