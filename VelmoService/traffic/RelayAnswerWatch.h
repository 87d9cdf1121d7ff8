#pragma once
// When the relay's answers have moved to a new instance id or configuration
// id. Pure logic over the answers that acknowledge beats this socket sent.
//
// Anyone who can send from the relay's address can answer a beat: the
// numbers start at 1 on each socket and rise once a second, so a forger
// guesses them. What a forger cannot do is keep the real relay from
// answering. So an id counts as the relay's only when every answer to
// kBeatsInARow beats in a row carried it and none carried another: the real
// relay's own answers to those beats spoil any forged value, and after a
// real change no answer carries the old id any more. Three beats span two
// seconds, so the real answers to the first two have long arrived when a
// forged answer to the newest one is judged; a forgery then needs two real
// answers in a row lost as well. A real change is taken about two seconds
// after the relay's first answer that carries it.
//
// Owned by the engine's worker, like the rest of the relay link.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

class RelayAnswerWatch {
public:
    static constexpr uint64_t kBeatsInARow = 3;
    // Beats remembered; an answer to an older beat is not counted (a slot
    // never goes back to an older beat).
    static constexpr size_t kSlots = 16;

    // A new socket: its beats are numbered from 1 again.
    void reset() { slots = {}; }

    // One answer to `beat`, a beat this socket sent (1 or more).
    void note(uint64_t beat, uint64_t instanceId, uint64_t configId);

    // The instance id that every answer to the kBeatsInARow beats ending at
    // `beat` carried; none while they differ or some of them are unanswered.
    std::optional<uint64_t> steadyInstance(uint64_t beat) const;
    // The configuration id of the newest of those beats, when every answer
    // to each of them carried one id and each of those ids is above `taken`
    // (a relay raises its id as it likes, so they need not be equal).
    std::optional<uint64_t> raisedConfig(uint64_t beat, uint64_t taken) const;

private:
    struct Answers {
        uint64_t beat = 0;  // 0: no answer yet
        uint64_t instanceId = 0;
        uint64_t configId = 0;
        bool instanceMixed = false;  // answers to this beat disagreed
        bool configMixed = false;
    };
    // The slot of `beat` when it holds answers to that very beat.
    const Answers* answersTo(uint64_t beat) const;

    std::array<Answers, kSlots> slots{};
};
