// The receive counter window of one keypair. Internal to the engine (and its
// tests). Owned by the tunnel; calls on a tunnel never overlap.
#pragma once

#include <cstdint>

namespace WireGuardReplay {

// RFC 6479 sliding window over a ring of 64-bit blocks; the newest block is
// always kept free, so the usable window is (Blocks - 1) * 64 counters: with
// `last` the highest counter seen, last - Size is the oldest one accepted.
class ReplayWindow {
public:
    static constexpr uint64_t Blocks = 128;
    static constexpr uint64_t Size = (Blocks - 1) * 64;

    // Records the counter; false when it was seen before or lies left of the window.
    bool accept(uint64_t counter) {
        uint64_t block = counter >> 6;
        if (counter > last_) {
            uint64_t current = last_ >> 6;
            uint64_t diff = block - current;
            if (diff > Blocks)
                diff = Blocks;
            for (uint64_t i = 1; i <= diff; ++i)
                bits_[(current + i) % Blocks] = 0;
            last_ = counter;
        } else if (last_ - counter > Size) {
            return false;
        }
        uint64_t& word = bits_[block % Blocks];
        uint64_t mask = 1ull << (counter & 63);
        if (word & mask)
            return false;
        word |= mask;
        return true;
    }

private:
    uint64_t last_ = 0;
    uint64_t bits_[Blocks] = {};
};

} // namespace WireGuardReplay
