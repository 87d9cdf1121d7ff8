#pragma once
// Lines written per datagram (a stray sender, a broken packet, a record of an
// answer) come at the rate a peer or a stranger chooses; left alone they would
// push every other line out of the log's history. Each such line is written at
// most once a second (a few kinds a handful of times, so that an ordinary
// answer still shows each of its records); the next one written after some
// were left out says how many.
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
    WireguardError,       // "WG error on "
    UnknownTunnelId,      // "Wireguard packet with unknown tunnel id "
    UnknownRelayPacket,   // "Unknown packet from relay: L="
    RelayTooShort,        // "Too short packet from relay: T="
    RelayAnswerNotSent,   // "Forged answer from relay dropped: beat "
    NoRelaySocket,        // "Ignore data to VPN before relay socket initialized"
    AfterStop,            // "WG timer appears after stop for "
    TcpSocketFailed,      // "TCP " name " - socket cannot be created: "
    TcpRemoteSocketFailed,  // " cannot initialize connection - remote socket could not be created - "
    SourceNotAllowed,     // "Source address not allowed for "
    NoVpnSession,         // "VPN session cannot be found for "
    AdapterWriteFailed,   // "Cannot write data to VPN"
    StopPacket,           // "Stop packet processed"
    DnsAnswer,            // "DNS for "
    DnsRequestError,      // "Could not process DNS request with error: " and its "DNS packet: "
    DnsRequestWarning,    // "DNS request processed with warning: "
    OtherOrigin,          // "UDP datagram of another origin dropped: ", "TCP packet of another origin dropped: "
    NatAddressPacket,     // "TCP packet of the NAT address dropped: "
    InternalAddressSyn,   // "TCP packet with internal address dropped."
    OtherUdpSender,       // " datagram from another sender dropped"
    ReplyNotWritten,      // " reply cannot be written back"
    ForeignListenerPeer,  // " foreign connection to the listener reset: "
    // The lines of UDP flows that open only because an idle one made room:
    // there the flows come as fast as the datagrams.
    UdpFlowMadeRoom,      // " closed to make room for a new flow" (UDP and TCP flows)
    UdpFlowAtCap,         // "UDP " remote (name), " UDP connection from ", " open"
    DnsRequestAtCap,      // "DNS request "
    UdpFlowErrorAtCap,    // " cannot be processed because of error on socket: ", " socket cannot be connected"
    HalfOpenClosed,       // " closed half-open: the exit is nearly full"
    Count
};

// Lines a kind may write per second: "DNS for" comes once per record, and an
// ordinary answer has a few.
constexpr uint32_t lineBurst(RateLimitedLine line) { return line == RateLimitedLine::DnsAnswer ? 4 : 1; }

class LineRateLimit {
public:
    static constexpr int64_t kIntervalNs = 1'000'000'000;

    // True when the line may be written at nowNs; then leftOut is how many
    // were not written since the last one (their count starts again at 0).
    bool admit(RateLimitedLine line, int64_t nowNs, uint64_t& leftOut) {
        Slot& slot = slots[static_cast<size_t>(line)];
        if (slot.written != 0 && nowNs - slot.windowNs < kIntervalNs) {
            if (slot.written >= lineBurst(line)) {
                ++slot.leftOut;
                return false;
            }
            // Inside the window nothing has been left out yet.
            ++slot.written;
            leftOut = 0;
            return true;
        }
        leftOut = slot.leftOut;
        slot = Slot{nowNs, 0, 1};
        return true;
    }

private:
    struct Slot {
        int64_t windowNs = 0;  // when the first line of the current second was written
        uint64_t leftOut = 0;
        uint32_t written = 0;  // lines written in that second
    };
    std::array<Slot, static_cast<size_t>(RateLimitedLine::Count)> slots{};
};

// The suffix of a line written after leftOut others were left out.
inline void writeLeftOut(CLogLine& line, uint64_t leftOut) {
    if (leftOut != 0) line << " (" << leftOut << " more since the last)";
}
