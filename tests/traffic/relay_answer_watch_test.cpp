// When the relay's answers have moved to a new id: only after the answers to
// ten beats in a row carried it and nothing else, with no answer of another
// id and no forged answer in between, and never within 30 s of a forged one.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "RelayAnswerWatch.h"

namespace {

constexpr int64_t kSecond = 1'000'000'000;

struct Answer {
    uint64_t beat, instance, config;
};

// The answers to beats first..last, each with the instance and configuration.
std::vector<Answer> row(uint64_t first, uint64_t last, uint64_t instance, uint64_t config) {
    std::vector<Answer> v;
    for (uint64_t b = first; b <= last; ++b) v.push_back({b, instance, config});
    return v;
}

std::vector<Answer> operator+(std::vector<Answer> a, const std::vector<Answer>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Case {
    const char* name;
    std::vector<Answer> answers;
    uint64_t at;                       // the beat judged
    std::optional<uint64_t> instance;  // steadyInstance(at)
    std::optional<uint64_t> config;    // raisedConfig(at, 4)
};

TEST(RelayAnswerWatch, TakesAnIdOnlyAfterTenBeatsInARowCarriedItAlone) {
    const Case cases[] = {
        {"ten beats agree", row(1, 10, 7, 5), 10, 7, 5},
        {"nine are not enough", row(2, 10, 7, 5), 10, std::nullopt, 5},
        // A configuration needs three.
        {"three for a configuration", row(8, 10, 7, 5), 10, std::nullopt, 5},
        {"two are not enough for it", row(9, 10, 7, 5), 10, std::nullopt, std::nullopt},
        {"a beat without an answer breaks the row", row(1, 4, 7, 5) + row(6, 14, 7, 5), 14, std::nullopt, 5},
        {"a beat without an answer breaks a configuration's row", row(1, 8, 7, 5) + row(10, 10, 7, 5), 10,
         std::nullopt, std::nullopt},
        {"the row after the gap", row(1, 4, 7, 5) + row(6, 15, 7, 5), 15, 7, 5},
        {"a real answer spoils a forged one to the same beat", row(1, 10, 7, 5) + row(4, 4, 9, 9), 10, std::nullopt, 5},
        {"also in a configuration's row", row(1, 10, 7, 5) + row(9, 9, 7, 9), 10, 7, std::nullopt},
        // A configuration raised by answers that went unspoiled for three
        // beats costs a backend exchange, nothing more.
        {"forged first, real after",
         row(1, 1, 2, 40) + row(1, 1, 7, 0) + row(2, 2, 2, 40) + row(2, 2, 7, 0) + row(3, 10, 2, 40), 10,
         std::nullopt, 40},
        {"one id of another beat", row(1, 4, 7, 5) + row(5, 5, 8, 5) + row(6, 10, 7, 5), 10, std::nullopt, 5},
        // Answers to older beats than the row's, carrying the old id, while
        // the row was answered: the old relay is still there.
        {"an old id to an older beat in between", row(1, 5, 7, 5) + row(2, 2, 3, 5) + row(6, 10, 7, 5), 10,
         std::nullopt, 5},
        {"an old id before the row does not count", row(1, 1, 3, 5) + row(2, 11, 7, 5), 11, 7, 5},
        {"a lower configuration in between", row(1, 9, 7, 9) + row(8, 8, 7, 6) + row(10, 10, 7, 9), 10, 7,
         std::nullopt},
        {"a rising configuration is taken at its newest", row(1, 3, 7, 5) + row(4, 8, 7, 6) + row(9, 10, 7, 9), 10, 7,
         9},
        {"a configuration not above the taken one", row(1, 8, 7, 4) + row(9, 10, 7, 5), 10, 7, std::nullopt},
        {"beat 0 is no beat", row(0, 9, 7, 5), 9, std::nullopt, 5},
        {"beat 0 is no beat in a configuration's row", row(0, 2, 7, 5), 2, std::nullopt, std::nullopt},
        {"an answer to a beat older than the slots' is not counted",
         row(17, 26, 7, 5) + row(1, 10, 7, 5), 10, std::nullopt, std::nullopt},
        {"nor does it spoil the newer beat in its slot", row(17, 26, 7, 5) + row(20, 20, 7, 5), 26, 7, 5},
    };
    for (const Case& c : cases) {
        RelayAnswerWatch watch;
        for (const Answer& a : c.answers) watch.note(a.beat, a.instance, a.config);
        EXPECT_EQ(watch.steadyInstance(c.at, 0), c.instance) << c.name;
        EXPECT_EQ(watch.raisedConfig(c.at, 4, 0), c.config) << c.name;
    }
}

// An answer to a beat not sent yet is forged: no change is taken while such
// answers come and for 30 s after the last one, and no row spans one.
TEST(RelayAnswerWatch, AForgedAnswerHoldsEveryChangeFor30Seconds) {
    RelayAnswerWatch watch;
    const int64_t t0 = 100 * kSecond;
    for (uint64_t b = 1; b <= 10; ++b) watch.note(b, 7, 5);
    watch.noteForged(t0);
    EXPECT_FALSE(watch.quiet(t0 + 30 * kSecond - 1));
    EXPECT_EQ(watch.steadyInstance(10, t0 + 30 * kSecond - 1), std::nullopt);
    EXPECT_EQ(watch.raisedConfig(10, 4, t0 + 30 * kSecond - 1), std::nullopt);
    // Quiet again, but the row before the forgery does not count.
    EXPECT_TRUE(watch.quiet(t0 + 30 * kSecond));
    EXPECT_EQ(watch.steadyInstance(10, t0 + 30 * kSecond), std::nullopt);
    EXPECT_EQ(watch.raisedConfig(10, 4, t0 + 30 * kSecond), std::nullopt);
    for (uint64_t b = 11; b <= 20; ++b) watch.note(b, 7, 5);
    EXPECT_EQ(watch.steadyInstance(20, t0 + 30 * kSecond), 7u);
    EXPECT_EQ(watch.raisedConfig(20, 4, t0 + 30 * kSecond), 5u);
    // A forgery in the middle of a row.
    for (uint64_t b = 21; b <= 25; ++b) watch.note(b, 8, 6);
    watch.noteForged(t0 + 40 * kSecond);
    for (uint64_t b = 26; b <= 30; ++b) watch.note(b, 8, 6);
    EXPECT_EQ(watch.steadyInstance(30, t0 + 80 * kSecond), std::nullopt);
    // A configuration's row is shorter: the three after the forgery count.
    EXPECT_EQ(watch.raisedConfig(30, 4, t0 + 80 * kSecond), 6u);
    EXPECT_EQ(watch.raisedConfig(27, 4, t0 + 80 * kSecond), std::nullopt);
}

// The first instance id a run learns takes the short row.
TEST(RelayAnswerWatch, TheShortRowTakesAnInstanceFromThreeBeats) {
    RelayAnswerWatch watch;
    for (uint64_t b = 8; b <= 10; ++b) watch.note(b, 7, 5);
    EXPECT_EQ(watch.steadyInstance(10, 0, RelayAnswerWatch::kShortRow), 7u);
    EXPECT_EQ(watch.steadyInstance(10, 0), std::nullopt);
    EXPECT_EQ(watch.steadyInstance(9, 0, RelayAnswerWatch::kShortRow), std::nullopt);
    watch.noteForged(kSecond);
    EXPECT_EQ(watch.steadyInstance(10, 2 * kSecond, RelayAnswerWatch::kShortRow), std::nullopt);
}

TEST(RelayAnswerWatch, ANewSocketForgetsTheAnswersButNotTheForgery) {
    RelayAnswerWatch watch;
    for (uint64_t beat = 1; beat <= 10; ++beat) watch.note(beat, 7, 5);
    ASSERT_EQ(watch.steadyInstance(10, 0), 7u);
    watch.reset();
    EXPECT_EQ(watch.steadyInstance(10, 0), std::nullopt);
    watch.note(10, 8, 5);
    EXPECT_EQ(watch.steadyInstance(10, 0), std::nullopt);

    watch.noteForged(5 * kSecond);
    watch.reset();
    for (uint64_t beat = 1; beat <= 10; ++beat) watch.note(beat, 7, 5);
    EXPECT_EQ(watch.steadyInstance(10, 6 * kSecond), std::nullopt);
    EXPECT_EQ(watch.steadyInstance(10, 35 * kSecond), 7u);
}

}  // namespace
