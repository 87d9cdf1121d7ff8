#pragma once
// When the relay's answers have moved to a new instance id or configuration
// id. Pure logic over the answers to beats, on the caller's clock.
//
// Anyone who can send from the relay's address can answer a beat: the
// numbers start at 1 on each socket and rise once a second, so a forger
// guesses them, and a flood can make the kernel drop the real relay's
// answers. Two things a blind forger cannot do:
// - know which beats this socket has sent. An answer to a beat not sent yet
//   is forged; while such answers come, and for kForgeryQuietNs after the
//   last one, no change is taken from any answer.
// - keep the real relay from answering for long. An id counts as the
//   relay's only when the answers to kBeatsInARow beats in a row carried it,
//   none of them carried another, and no answer carrying another id (to any
//   beat) and no forged answer came between the first of them and now: the
//   real relay's own answers spoil a forged value, and after a real change
//   no answer carries the old id any more.
// So a flood can delay a change, never make one: a forger that answers only
// the beats already sent has to hide every real answer for ten seconds.
// A real change is taken about ten seconds after the relay's first answer
// that carries it.
//
// The relay protocol has no authentication: an on-path sender that sees the
// beats can still answer them first.
//
// Owned by the engine's worker, like the rest of the relay link.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

class RelayAnswerWatch {
public:
    static constexpr uint64_t kBeatsInARow = 10;
    // The row for what tears nothing down: a raised configuration id asks
    // only for a backend exchange, and every member that joins raises it, so
    // a new member is seen within seconds; and the first instance id a run
    // learns, which changes nothing (only a later change rebuilds), so a
    // relay replaced in the run's first seconds is still told from the one
    // it replaced. The quiet time after forged answers holds these too.
    static constexpr uint64_t kShortRow = 3;
    // Beats remembered; an answer to an older beat is not counted (a slot
    // never goes back to an older beat), though it breaks a run of ids.
    static constexpr size_t kSlots = 16;
    static_assert(kSlots >= kBeatsInARow);
    static constexpr int64_t kForgeryQuietNs = 30'000'000'000;

    // A new socket: its beats are numbered from 1 again. The time of the last
    // forged answer stays: a flood outlives the socket it was aimed at.
    void reset();

    // An answer that acknowledges a beat this socket has not sent yet.
    void noteForged(int64_t nowNs);
    // No forged answer for kForgeryQuietNs (or none ever).
    bool quiet(int64_t nowNs) const { return !forgedSeen || nowNs - lastForgedNs >= kForgeryQuietNs; }

    // One answer to `beat`, a beat this socket sent (1 or more).
    void note(uint64_t beat, uint64_t instanceId, uint64_t configId);

    // The instance id that every answer to the kBeatsInARow beats ending at
    // `beat` carried, with nothing else in between (above); none while the
    // answers differ, some beats are unanswered, or forged answers came
    // within kForgeryQuietNs of nowNs.
    std::optional<uint64_t> steadyInstance(uint64_t beat, int64_t nowNs, uint64_t row = kBeatsInARow) const;
    // The configuration id of the newest of the kShortRow beats
    // ending at `beat`, when every answer to each of them carried one id, each of those ids is above `taken` (a
    // relay raises its id as it likes, so they need not be equal), and no
    // answer since the first of them carried a lower id than the one before.
    std::optional<uint64_t> raisedConfig(uint64_t beat, uint64_t taken, int64_t nowNs) const;

private:
    struct Answers {
        uint64_t beat = 0;  // 0: no answer yet
        uint64_t instanceId = 0;
        uint64_t configId = 0;
        uint64_t firstAnswer = 0;  // the number of its first answer on this socket
        bool instanceMixed = false;  // answers to this beat disagreed
        bool configMixed = false;
    };
    // The slot of `beat` when it holds answers to that very beat.
    const Answers* answersTo(uint64_t beat) const;
    // The `length` beats ending at `beat`, each answered by answers
    // numbered from `runFrom` on, or null.
    const Answers* rowEndingAt(uint64_t beat, uint64_t length, uint64_t runFrom) const;

    std::array<Answers, kSlots> slots{};
    uint64_t answers = 0;  // answers noted on this socket; each is numbered
    // The first answer since one carried another instance id than the one
    // before it (or a forged answer came): every answer from it on carried
    // lastInstance.
    uint64_t instanceRunFrom = 1;
    uint64_t lastInstance = 0;
    // The first answer since one carried a lower configuration id than the
    // one before it (or a forged answer came).
    uint64_t configRunFrom = 1;
    uint64_t lastConfig = 0;
    bool forgedSeen = false;
    int64_t lastForgedNs = 0;
};
