#include "RelayAnswerWatch.h"

void RelayAnswerWatch::note(uint64_t beat, uint64_t instanceId, uint64_t configId) {
    if (beat == 0) return;
    Answers& slot = slots[beat % kSlots];
    // The slot holds a newer beat: this one is too old to count.
    if (slot.beat > beat) return;
    if (slot.beat != beat) {
        slot = Answers{beat, instanceId, configId, false, false};
        return;
    }
    if (slot.instanceId != instanceId) slot.instanceMixed = true;
    if (slot.configId != configId) slot.configMixed = true;
}

const RelayAnswerWatch::Answers* RelayAnswerWatch::answersTo(uint64_t beat) const {
    const Answers& slot = slots[beat % kSlots];
    return beat != 0 && slot.beat == beat ? &slot : nullptr;
}

std::optional<uint64_t> RelayAnswerWatch::steadyInstance(uint64_t beat) const {
    if (beat < kBeatsInARow) return std::nullopt;
    const Answers* newest = answersTo(beat);
    if (!newest) return std::nullopt;
    for (uint64_t b = beat - kBeatsInARow + 1; b <= beat; ++b) {
        const Answers* a = answersTo(b);
        if (!a || a->instanceMixed || a->instanceId != newest->instanceId) return std::nullopt;
    }
    return newest->instanceId;
}

std::optional<uint64_t> RelayAnswerWatch::raisedConfig(uint64_t beat, uint64_t taken) const {
    if (beat < kBeatsInARow) return std::nullopt;
    const Answers* newest = answersTo(beat);
    if (!newest) return std::nullopt;
    for (uint64_t b = beat - kBeatsInARow + 1; b <= beat; ++b) {
        const Answers* a = answersTo(b);
        if (!a || a->configMixed || a->configId <= taken) return std::nullopt;
    }
    return newest->configId;
}
