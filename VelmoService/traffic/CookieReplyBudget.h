#pragma once
// Cookie replies of all the engine's tunnels together. Each tunnel already
// answers each initiation at most once per 5 s and sends at most 20 replies a
// second; but whoever knows this node's public key can make a valid mac1 for
// every tunnel id, so per tunnel alone the bound would grow with the peers.
// Here the whole engine sends at most kPerSecond in any second.
//
// A ring of the last kPerSecond send times, on the engine's clock: nothing is
// allocated per datagram. Worker state of the engine, no lock.

#include <array>
#include <cstdint>

class CookieReplyBudget {
public:
    static constexpr uint32_t kPerSecond = 20;
    static constexpr int64_t kWindowNs = 1'000'000'000;

    // True when a reply may go at nowNs; it is then counted as sent.
    bool admit(int64_t nowNs) {
        int64_t& oldest = sentNs[next];
        if (filled == kPerSecond && nowNs - oldest < kWindowNs) return false;
        oldest = nowNs;
        next = (next + 1) % kPerSecond;
        if (filled < kPerSecond) ++filled;
        return true;
    }

private:
    std::array<int64_t, kPerSecond> sentNs{};  // a ring: next is the oldest once full
    uint32_t next = 0;
    uint32_t filled = 0;
};
