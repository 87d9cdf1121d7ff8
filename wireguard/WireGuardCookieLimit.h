// How many cookie replies a tunnel sends under load. Internal to the engine.
//
// Over the relay every datagram comes from one address, so a replayer of one
// real initiation looks like the peer itself. A plain cap would let the
// copies use up every reply the peer's own initiations need; so each
// initiation (its mac1) is answered at most once per RepeatAfter, and only
// then does the cap of PerSecond in any second apply. Its line is written at
// most once a second, with the count of those left out.
//
// One fixed ring of the replies sent, inside the tunnel: nothing is allocated
// per message. Only replies sent enter it, at most PerSecond a second, so a
// flood of distinct forgeries cannot push out a mac1 answered less than
// RepeatAfter ago. State of the tunnel's current caller, like the tunnel's.
#pragma once

#include "WireGuardCrypto.h"

#include <cstdint>
#include <cstring>

namespace WireGuardCookies {

class ReplyLimit {
public:
    static constexpr uint64_t Second = 1000000000ull;
    static constexpr uint32_t PerSecond = 20;
    static constexpr uint64_t RepeatAfter = 5 * Second;
    // Every reply of the last RepeatAfter fits: at most PerSecond in each of
    // its seconds.
    static constexpr uint32_t Remembered = 128;
    static_assert(Remembered >= PerSecond * (RepeatAfter / Second));
    static constexpr size_t MacSize = WireGuardCrypto::MacSize;

    // True when a reply to the message with this mac1 may go now; it is then
    // counted as sent.
    bool admit(const uint8_t mac1[MacSize], uint64_t t) {
        for (uint32_t back = 1; back <= filled; ++back) {
            const Sent& s = sent[(next + Remembered - back) % Remembered];
            if (t - s.at >= RepeatAfter)
                break; // older ones are older still
            if (std::memcmp(s.mac1, mac1, MacSize) == 0)
                return false;
        }
        // The reply PerSecond before this one must be a second old.
        if (filled >= PerSecond && t - sent[(next + Remembered - PerSecond) % Remembered].at < Second)
            return false;
        Sent& s = sent[next];
        std::memcpy(s.mac1, mac1, MacSize);
        s.at = t;
        next = (next + 1) % Remembered;
        if (filled < Remembered)
            ++filled;
        return true;
    }

    // True when the reply's line may be written now; leftOut is then how
    // many were not written since the last one.
    bool admitLine(uint64_t t, uint64_t& leftOut) {
        if (lineWritten && t - lineAt < Second) {
            ++linesLeftOut;
            return false;
        }
        leftOut = linesLeftOut;
        linesLeftOut = 0;
        lineAt = t;
        lineWritten = true;
        return true;
    }

private:
    struct Sent {
        uint8_t mac1[MacSize];
        uint64_t at;
    };
    Sent sent[Remembered] = {}; // a ring in the order sent
    uint32_t next = 0;          // the slot of the next reply
    uint32_t filled = 0;        // slots written so far
    uint64_t lineAt = 0;
    uint64_t linesLeftOut = 0;
    bool lineWritten = false;
};

} // namespace WireGuardCookies
