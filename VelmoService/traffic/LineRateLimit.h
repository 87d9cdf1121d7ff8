#pragma once
// Lines written per datagram (a stray sender, a broken packet) come at the
// rate a peer or a stranger chooses; left alone they would push every other
// line out of the log's history. Each such line is written at most once a
// second; the next one written after some were left out says how many.
//
// A fixed table keyed by the line, on the engine's coarse clock: nothing is
// allocated per datagram. Worker state of the engine, no lock.

#include <array>
#include <cstdint>

#include "Log.h"

// The rate-limited lines. The sites that write the same text share one.
enum class RateLimitedLine : uint8_t {
    RelayErrorEvent,      // "Error event on VPN_X socket "
    RelayForeignSender,   // "Data over relay socket from incorrect addrerss - "
    RelayZeroTunnelId,    // "Wireguard packet with zero tunnel id"
    IpPacketUnparsed,     // "IP packet cannot be parsed: "
    UnsupportedProtocol,  // "Unsupported network protocol"
    TunnelSendFailed,     // "Cannot write data to VPN socket with error " of a tunnel datagram
    Count
};

class LineRateLimit {
public:
    static constexpr int64_t kIntervalNs = 1'000'000'000;

    // True when the line may be written at nowNs; then leftOut is how many
    // were not written since the last one (their count starts again at 0).
    bool admit(RateLimitedLine line, int64_t nowNs, uint64_t& leftOut) {
        Slot& slot = slots[static_cast<size_t>(line)];
        if (slot.written && nowNs - slot.lastNs < kIntervalNs) {
            ++slot.leftOut;
            return false;
        }
        leftOut = slot.leftOut;
        slot = Slot{nowNs, 0, true};
        return true;
    }

private:
    struct Slot {
        int64_t lastNs = 0;
        uint64_t leftOut = 0;
        bool written = false;
    };
    std::array<Slot, static_cast<size_t>(RateLimitedLine::Count)> slots{};
};

// The suffix of a line written after leftOut others were left out.
inline void writeLeftOut(CLogLine& line, uint64_t leftOut) {
    if (leftOut != 0) line << " (" << leftOut << " more since the last)";
}
