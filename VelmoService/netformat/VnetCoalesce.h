#pragma once
// The other way of VnetSegment: consecutive in-order TCP segments of one
// flow, written to a TUN device with offloads, go as one superpacket with its
// virtio_net_hdr, by GRO's rule: the same flow (addresses, ports, IP fields
// but length, id and checksum), adjacent sequence numbers, each IPv4 id one
// above the last, the same acknowledgement, window, options and flags, except
// that the last may carry PSH or FIN and only the first CWR; equal payload
// sizes but for a shorter last; checksums that verify. Cutting the result
// with VnetSegment::Cut gives the segments back byte for byte.

#include <cstddef>
#include <cstdint>

namespace VnetCoalesce {

struct PacketView {
    const uint8_t* data;
    size_t length;
};

// At most this many segments and this many bytes in one superpacket.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSuperpacket = 65535;

// Looks at packets[0..count) and returns how many of them, from the first,
// form one superpacket (at least 1 when count > 0). When that is 2 or more,
// `out` holds the virtio_net_hdr and the superpacket, `written` bytes in all;
// for 1, nothing is written (written = 0): packets[0] goes alone. `out` needs
// room for the header and kMaxSuperpacket bytes, else nothing is coalesced.
size_t Coalesce(const PacketView* packets, size_t count, uint8_t* out, size_t outSize, size_t& written);

}  // namespace VnetCoalesce
