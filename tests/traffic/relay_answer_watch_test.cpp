// When the relay's answers have moved to a new id: only after the answers to
// three beats in a row carried it and nothing else.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "RelayAnswerWatch.h"

namespace {

struct Answer {
    uint64_t beat, instance, config;
};

struct Case {
    const char* name;
    std::vector<Answer> answers;
    uint64_t at;                       // the beat judged
    std::optional<uint64_t> instance;  // steadyInstance(at)
    std::optional<uint64_t> config;    // raisedConfig(at, 4)
};

TEST(RelayAnswerWatch, TakesAnIdOnlyAfterThreeBeatsInARowCarriedItAlone) {
    const Case cases[] = {
        {"three beats agree", {{1, 7, 5}, {2, 7, 5}, {3, 7, 5}}, 3, 7, 5},
        {"two beats are not enough", {{2, 7, 5}, {3, 7, 5}}, 3, std::nullopt, std::nullopt},
        {"a beat without an answer breaks the row", {{1, 7, 5}, {3, 7, 5}, {4, 7, 5}}, 4, std::nullopt, std::nullopt},
        {"the row after the gap", {{1, 7, 5}, {3, 7, 5}, {4, 7, 5}, {5, 7, 5}}, 5, 7, 5},
        {"a real answer spoils a forged one to the same beat",
         {{1, 7, 5}, {2, 7, 5}, {3, 7, 5}, {2, 9, 9}}, 3, std::nullopt, std::nullopt},
        {"forged first, real after", {{1, 2, 40}, {1, 7, 0}, {2, 2, 40}, {2, 7, 0}, {3, 2, 40}}, 3, std::nullopt,
         std::nullopt},
        {"one id of another beat", {{1, 7, 5}, {2, 8, 5}, {3, 7, 5}}, 3, std::nullopt, 5},
        {"a rising configuration is taken at its newest", {{1, 7, 5}, {2, 7, 6}, {3, 7, 9}}, 3, 7, 9},
        {"a configuration not above the taken one", {{1, 7, 5}, {2, 7, 4}, {3, 7, 5}}, 3, 7, std::nullopt},
        {"beat 0 is no beat", {{0, 7, 5}, {1, 7, 5}, {2, 7, 5}}, 2, std::nullopt, std::nullopt},
        {"an answer to a beat older than the slots' is not counted",
         {{17, 7, 5}, {18, 7, 5}, {19, 7, 5}, {1, 2, 40}, {2, 2, 40}, {3, 2, 40}}, 3, std::nullopt, std::nullopt},
        {"nor does it spoil the newer beat in its slot", {{17, 7, 5}, {18, 7, 5}, {19, 7, 5}, {3, 2, 40}}, 19, 7, 5},
    };
    for (const Case& c : cases) {
        RelayAnswerWatch watch;
        for (const Answer& a : c.answers) watch.note(a.beat, a.instance, a.config);
        EXPECT_EQ(watch.steadyInstance(c.at), c.instance) << c.name;
        EXPECT_EQ(watch.raisedConfig(c.at, 4), c.config) << c.name;
    }
}

TEST(RelayAnswerWatch, ANewSocketForgetsTheAnswers) {
    RelayAnswerWatch watch;
    for (uint64_t beat = 1; beat <= 3; ++beat) watch.note(beat, 7, 5);
    ASSERT_EQ(watch.steadyInstance(3), 7u);
    watch.reset();
    EXPECT_EQ(watch.steadyInstance(3), std::nullopt);
    watch.note(3, 8, 5);
    EXPECT_EQ(watch.steadyInstance(3), std::nullopt);
}

}  // namespace
