#pragma once
// What a TUN device opened with IFF_VNET_HDR hands over: a virtio_net_hdr,
// then one IP packet, which may be a TCP or UDP superpacket (TSO, USO) the
// kernel left for us to cut into MTU-sized packets, or a packet whose
// checksum it left for us to complete. Both come from the kernel but are read
// as outside input: nothing past the given length is read, and a header that
// does not fit its packet drops the packet.

#include <cstddef>
#include <cstdint>

namespace VnetSegment {

// struct virtio_net_hdr, in the host's byte order (the device is never told
// otherwise with TUNSETVNETLE/BE).
struct VnetHeaderLayout {
    static constexpr size_t flags = 0;       // uint8
    static constexpr size_t gsoType = 1;     // uint8
    static constexpr size_t hdrLen = 2;      // uint16, a hint only: never trusted
    static constexpr size_t gsoSize = 4;     // uint16, payload bytes per segment
    static constexpr size_t csumStart = 6;   // uint16, where the transport header starts
    static constexpr size_t csumOffset = 8;  // uint16, its checksum field, from csumStart
    static constexpr size_t size = 10;
};

constexpr uint8_t kNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
constexpr uint8_t kGsoNone = 0;
constexpr uint8_t kGsoTcpV4 = 1;
constexpr uint8_t kGsoUdp = 3;  // IP fragmentation offload: never enabled, so never accepted
constexpr uint8_t kGsoTcpV6 = 4;
constexpr uint8_t kGsoUdpL4 = 5;  // USO
constexpr uint8_t kGsoEcn = 0x80;

// Receives each IP packet, in order; `data` is valid (and writable) only
// during the call.
using Emit = void (*)(void* context, uint8_t* data, size_t length);

// Where the next segment, `length` bytes, may be built instead of the
// scratch buffer (a receiver that keeps the packets has them built in place
// and copies nothing); null: in scratch.
using Room = uint8_t* (*)(void* context, size_t length);

// Cuts one read of the device (`header`, then `packet` of `length` bytes)
// into IP packets: a superpacket into segments of gso_size payload bytes,
// each with its own IP total length (and IPv4 id, counted up), TCP sequence
// number or UDP length, complete checksums, FIN and PSH only on the last and
// CWR only on the first; any other packet whole, its checksum completed in
// place when the header asks. Segments are built in `scratch`, which must
// hold the headers and one segment, or in what `room` lends for each (it
// gets the same context). Returns null when the packet was handed on, else
// why it was dropped (then nothing was handed on).
const char* Cut(const uint8_t* header, uint8_t* packet, size_t length, uint8_t* scratch, size_t scratchSize,
                Emit emit, void* context, Room room = nullptr);

// The virtio_net_hdr of a packet written whole, with complete checksums.
void WritePlainHeader(uint8_t* header);

}  // namespace VnetSegment
