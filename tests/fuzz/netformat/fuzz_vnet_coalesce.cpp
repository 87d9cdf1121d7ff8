// The coalescing of written TCP segments: outside packets (a peer's, out of
// its tunnel) split from the input by 2-byte lengths. Nothing may be read
// past a packet or written past the output, and a superpacket, cut again,
// must give back the packets it took byte for byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "VnetCoalesce.h"
#include "VnetSegment.h"

namespace {

struct Back {
    std::vector<std::vector<uint8_t>> packets;
};

void collect(void* context, uint8_t* data, size_t length) {
    static_cast<Back*>(context)->packets.emplace_back(data, data + length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::vector<uint8_t>> packets;
    size_t at = 0;
    while (at + 2 <= size && packets.size() < 80) {
        size_t length = (size_t{data[at]} << 8) | data[at + 1];
        at += 2;
        if (length > size - at) length = size - at;
        packets.emplace_back(data + at, data + at + length);
        at += length;
    }
    std::vector<VnetCoalesce::PacketView> views;
    for (const auto& p : packets) views.push_back({p.data(), p.size()});
    std::vector<uint8_t> out(VnetSegment::VnetHeaderLayout::size + VnetCoalesce::kMaxSuperpacket);
    size_t written = 0;
    size_t run = VnetCoalesce::Coalesce(views.data(), views.size(), out.data(), out.size(), written);
    if (views.empty()) {
        if (run != 0) std::abort();
        return 0;
    }
    if (run < 1 || run > views.size() || run > VnetCoalesce::kMaxSegments || written > out.size()) std::abort();
    if (run == 1) {
        if (written != 0) std::abort();
        return 0;
    }
    Back back;
    std::vector<uint8_t> scratch(65535);
    const char* why = VnetSegment::Cut(out.data(), out.data() + VnetSegment::VnetHeaderLayout::size,
                                       written - VnetSegment::VnetHeaderLayout::size, scratch.data(), scratch.size(),
                                       collect, &back);
    if (why != nullptr || back.packets.size() != run) std::abort();
    for (size_t i = 0; i < run; ++i)
        if (back.packets[i] != packets[i]) std::abort();
    return 0;
}
