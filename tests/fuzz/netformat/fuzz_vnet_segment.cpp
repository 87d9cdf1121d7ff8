// The cutting of what a TUN device with offloads hands over: a virtio_net_hdr
// and a packet, both taken as outside input. Nothing may be read past the
// packet or written past the segment buffer (the sanitizers watch), each
// packet handed on fits its buffer, and a superpacket's segments carry
// transport checksums that verify.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "VnetSegment.h"
#include "PlainSum.h"

namespace {

struct Context {
    const uint8_t* scratch;
    size_t scratchSize;
    uint8_t* packet;
    size_t length;
    bool segmented;
};

void check(void* c, uint8_t* data, size_t length) {
    auto* context = static_cast<Context*>(c);
    if (context->segmented) {
        if (data != context->scratch || length > context->scratchSize) std::abort();
        const bool v6 = (data[0] >> 4) == 6;
        const size_t l4 = v6 ? 40 : static_cast<size_t>(data[0] & 0x0f) * 4;
        const size_t segment = length - l4;
        uint32_t s = v6 ? plainSum(data + 8, 32, 0) : plainSum(data + 12, 8, 0);
        const uint8_t protocol = v6 ? data[6] : data[9];
        s += protocol;
        s += static_cast<uint32_t>(segment >> 16) + static_cast<uint32_t>(segment & 0xffff);
        s = plainSum(data + l4, segment, s);
        if (s != 0xffff) std::abort();
    } else if (data != context->packet || length != context->length) {
        std::abort();
    }
    if (length != 0) std::memset(data, 0xA5, length);  // a receiver may write into it (an empty packet may have no buffer)
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < VnetSegment::VnetHeaderLayout::size + 1) return 0;
    // The first byte picks the segment buffer's size (up to the real one).
    const size_t scratchSize = 64 + (size_t{data[0]} << 8);
    std::vector<uint8_t> header(data + 1, data + 1 + VnetSegment::VnetHeaderLayout::size);
    std::vector<uint8_t> packet(data + 1 + VnetSegment::VnetHeaderLayout::size, data + size);
    std::vector<uint8_t> scratch(scratchSize);
    const uint8_t type = header[VnetSegment::VnetHeaderLayout::gsoType] & ~VnetSegment::kGsoEcn;
    Context context{scratch.data(), scratch.size(), packet.data(), packet.size(), type != VnetSegment::kGsoNone};
    VnetSegment::Cut(header.data(), packet.data(), packet.size(), scratch.data(), scratch.size(), check, &context);
    return 0;
}
