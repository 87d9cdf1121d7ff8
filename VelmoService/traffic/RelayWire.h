#pragma once
// The relay's wire format: the 100-byte control datagram and the WireGuard
// datagram that carries a 24-bit tunnel id in its bytes 1-3. Pure functions
// over outside input; they never read past the given length.

#include <cstddef>
#include <cstdint>
#include <string>

#include "SockaddrUnion.h"

namespace RelayWire {

// Control datagram. Every multi-byte field is big-endian except the tag.
struct ControlLayout {
    static constexpr size_t tag = 0;         // 4 bytes, 41 15 69 9f (either order accepted)
    static constexpr size_t type = 4;        // RelayPacketType
    // Beat and Stop (sent)
    static constexpr size_t token = 5;       // u64
    static constexpr size_t ownId = 13;      // u32
    static constexpr size_t beatNumber = 17; // u64, Beat only
    // BeatAnswer and Stop (received)
    static constexpr size_t configId = 5;    // u64
    static constexpr size_t ackedBeat = 13;  // u64
    static constexpr size_t instanceId = 21; // u64
    static constexpr size_t answerSize = 29; // what a type 1 or 2 needs
    static constexpr size_t minimumSize = 12;
    static constexpr size_t size = 100;      // what the engine sends
};

// The tag as the engine writes it (little-endian 0x9f691541).
constexpr uint8_t kKindTag[4] = {0x41, 0x15, 0x69, 0x9f};

enum class RelayPacketType : uint8_t { BeatAnswer = 1, Stop = 2, Beat = 3 };

// WireGuard datagram: byte 0 the message type (1-4), bytes 1-3 the tunnel id.
struct WireguardLayout {
    static constexpr size_t messageType = 0;
    static constexpr size_t tunnelId = 1;  // 24-bit BE: the destination's when sent, the sender's when received
    static constexpr size_t minimumSize = 12;
};
// The message type of transport data (and keepalives); 1-3 are the handshake's.
constexpr uint8_t kTransportMessage = 4;
// The message type of a cookie reply, the answer to an initiation under load.
constexpr uint8_t kCookieReplyMessage = 3;

enum class DatagramKind {
    Empty,         // 0 bytes
    Wireguard,     // a WireGuard message with a nonzero tunnel id
    Control,       // a relay control datagram
    ZeroTunnelId,  // a WireGuard message type with bytes 1-3 zero
    Other,         // anything else
};

DatagramKind classify(const uint8_t* data, size_t length);

// What a received control datagram carries.
struct ControlFields {
    uint8_t type = 0;
    bool tooShort = false;   // type 1 or 2 under 29 bytes: nothing is taken
    bool hasAck = false;     // type 1 or 2: ackedBeat is valid
    uint64_t configId = 0;   // 0 for other types
    uint64_t ackedBeat = 0;
    uint64_t instanceId = 0; // 0 for other types
};
// Reads a datagram that classify() called Control (at least 12 bytes).
ControlFields readControl(const uint8_t* data, size_t length);

void buildBeat(uint8_t (&out)[ControlLayout::size], uint64_t token, uint32_t ownId, uint64_t number);
void buildStop(uint8_t (&out)[ControlLayout::size], uint64_t token, uint32_t ownId);

uint32_t tunnelIdOf(const uint8_t* datagram);
void setTunnelId(uint8_t* datagram, uint32_t tunnelId);  // the low 24 bits

// relay_ip and relay_port of a backend result into a copy of `base` with
// family, port and address replaced. A leading "::ffff:" is dropped; a text
// with ':' is IPv6, any other dotted IPv4. False for text that is neither, or
// for port 0; `out` is then unchanged.
bool parseRelayAddress(const std::string& ip, uint16_t port, const TaskProcessor::sockaddr_union& base,
                       TaskProcessor::sockaddr_union& out);

// Whether `sender` is the relay: same family, port and address.
bool isRelaySender(const TaskProcessor::sockaddr_union& sender, const TaskProcessor::sockaddr_union& relay);

}  // namespace RelayWire
