/*
 * Keeps what the relay's answers on one socket said: each answer gets a running number, each beat
 * a slot in a ring of kSlots indexed by beat % kSlots, and two run starts mark from which answer
 * on the instance id stayed the same and the configuration id did not fall. note fills these,
 * noteForged cuts both runs and starts the quiet time, and reset starts a new socket.
 * steadyInstance and raisedConfig read the slots through rowEndingAt and answer only while quiet
 * holds.
 */
#include "RelayAnswerWatch.h"

// forgedSeen and lastForgedNs are left as they are, so a socket change does not end the quiet
// time.
void RelayAnswerWatch::reset() {
    slots = {};
    answers = 0;
    instanceRunFrom = 1;
    lastInstance = 0;
    configRunFrom = 1;
    lastConfig = 0;
}

// With 7 answers noted, both runs start at 8, so only answers after this forged one can make up a
// row.
void RelayAnswerWatch::noteForged(int64_t nowNs) {
    forgedSeen = true;
    lastForgedNs = nowNs;
    // No run of ids spans a forged answer.
    instanceRunFrom = answers + 1;
    configRunFrom = answers + 1;
}

void RelayAnswerWatch::note(uint64_t beat, uint64_t instanceId, uint64_t configId) {
    // Beat 0 is never sent, so such an answer is neither numbered nor stored.
    if (beat == 0) return;
    const uint64_t number = ++answers;
    // A changed instance id starts a new run at this answer; the very first answer has nothing to
    // differ from.
    if (number > 1 && instanceId != lastInstance) instanceRunFrom = number;
    lastInstance = instanceId;
    // Only a lower configuration id breaks its run, since the relay may raise it at any time.
    if (number > 1 && configId < lastConfig) configRunFrom = number;
    lastConfig = configId;

    // Beats 3 and 19 share a slot: once 19 is there, an answer to 3 is not stored, though it was
    // numbered above and may have cut a run.
    Answers& slot = slots[beat % kSlots];
    // The slot holds a newer beat: this one is too old to count.
    if (slot.beat > beat) return;
    if (slot.beat != beat) {
        slot = Answers{beat, instanceId, configId, number, false, false};
        return;
    }
    if (slot.instanceId != instanceId) slot.instanceMixed = true;
    if (slot.configId != configId) slot.configMixed = true;
}

const RelayAnswerWatch::Answers* RelayAnswerWatch::answersTo(uint64_t beat) const {
    const Answers& slot = slots[beat % kSlots];
    return beat != 0 && slot.beat == beat ? &slot : nullptr;
}

const RelayAnswerWatch::Answers* RelayAnswerWatch::rowEndingAt(uint64_t beat, uint64_t length,
                                                               uint64_t runFrom) const {
    // Beats start at 1, so fewer than `length` beats end at a beat below `length`. For beat 12 and
    // length 10, beats 3 to 12 are checked.
    if (beat < length) return nullptr;
    for (uint64_t b = beat - length + 1; b <= beat; ++b) {
        const Answers* a = answersTo(b);
        // A beat whose first answer came before runFrom had an answer outside the run.
        if (!a || a->firstAnswer < runFrom) return nullptr;
    }
    return answersTo(beat);
}

std::optional<uint64_t> RelayAnswerWatch::steadyInstance(uint64_t beat, int64_t nowNs, uint64_t row) const {
    if (!quiet(nowNs)) return std::nullopt;
    const Answers* newest = rowEndingAt(beat, row, instanceRunFrom);
    if (!newest) return std::nullopt;
    // Every answer of the row came inside the run, so each carried lastInstance.
    for (uint64_t b = beat - row + 1; b <= beat; ++b)
        if (answersTo(b)->instanceMixed) return std::nullopt;
    return lastInstance;
}

std::optional<uint64_t> RelayAnswerWatch::raisedConfig(uint64_t beat, uint64_t taken, int64_t nowNs) const {
    if (!quiet(nowNs)) return std::nullopt;
    const Answers* newest = rowEndingAt(beat, kShortRow, configRunFrom);
    if (!newest) return std::nullopt;
    // With taken 5, answers 6, 7, 7 give 7; a 5 anywhere in the row gives none.
    for (uint64_t b = beat - kShortRow + 1; b <= beat; ++b) {
        const Answers* a = answersTo(b);
        if (a->configMixed || a->configId <= taken) return std::nullopt;
    }
    return newest->configId;
}
