#pragma once
// Packets the engine makes up itself in answer to what a peer sends (the RSTs
// for segments that no flow takes, the tunnels' cookie replies) come at the
// rate the peer chooses; at most `perSecond` of them go out in a second, the
// rest are not sent. A fixed window on the engine's clock: nothing is
// allocated per packet. Worker state of the engine, no lock.

#include <cstdint>

class SendRateLimit {
public:
    static constexpr int64_t kIntervalNs = 1'000'000'000;

    explicit SendRateLimit(uint32_t perSecond) : limit(perSecond) {}

    // True when one more may go at nowNs; it is then counted.
    bool take(int64_t nowNs) {
        if (windowStarted && nowNs - windowNs < kIntervalNs && nowNs >= windowNs) {
            if (sent >= limit) {
                ++withheld;
                return false;
            }
            ++sent;
            return true;
        }
        windowStarted = true;
        windowNs = nowNs;
        sent = 1;
        return limit > 0;
    }
    // Whether one would go now, without counting it.
    bool available(int64_t nowNs) const {
        return !windowStarted || nowNs - windowNs >= kIntervalNs || nowNs < windowNs || sent < limit;
    }
    uint64_t withheldCount() const { return withheld; }

private:
    uint32_t limit;
    int64_t windowNs = 0;
    uint32_t sent = 0;
    uint64_t withheld = 0;  // not sent over the limit, for tests and figures
    bool windowStarted = false;
};
