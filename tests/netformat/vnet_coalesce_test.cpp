// Coalescing written TCP segments into one superpacket by GRO's rule: a run
// that qualifies comes back byte for byte when the superpacket is cut again;
// each thing that GRO would not merge ends the run where it stands.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "PacketFixtures.h"
#include "VnetCoalesce.h"
#include "VnetSegment.h"

using namespace fixture;

namespace {

// Flag bits as they sit in byte 13 of the TCP header.
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

// A flow describes consecutive segments: segment i has sequence sequence + i * mss and IPv4 id id
// + i, so its segments line up only when each payload is mss bytes.
struct Flow {
    bool v6 = false;
    uint32_t sequence = 1000;
    uint16_t id = 0x4000;
    size_t mss = 1200;
};

// Segment i of a flow: valid checksums, timestamps option, ACK set.
Bytes segment(const Flow& f, size_t i, size_t payload, uint8_t flags = kAck,
              const std::function<void(Bytes&)>& change = nullptr) {
    Bytes data(payload);
    // The payload depends on both i and k, so a segment put back in the wrong place or order shows
    // in a byte comparison.
    for (size_t k = 0; k < payload; ++k) data[k] = static_cast<uint8_t>(i * 11 + k);
    Bytes t = tcp(40000, 443, Bytes{1, 1, 8, 10, 0, 0, 0, 7, 0, 0, 0, 9}, data);
    const uint32_t seq = f.sequence + static_cast<uint32_t>(i * f.mss);
    t[4] = uint8_t(seq >> 24); t[5] = uint8_t(seq >> 16); t[6] = uint8_t(seq >> 8); t[7] = uint8_t(seq);
    t[8] = 0; t[9] = 0; t[10] = 0x55; t[11] = 0x66;  // acknowledgement
    t[13] = flags;
    Bytes p = f.v6 ? ipv6(6, "fd00::1", "fd00::2", t) : ipv4(6, "10.0.0.1", "10.0.0.2", t);
    // The IPv4 id counts up per segment, and the header checksum is redone over a zeroed field.
    if (!f.v6) {
        put16(p, 4, static_cast<uint16_t>(f.id + i));
        put16(p, 10, 0);
        put16(p, 10, checksum(p.data(), 20));
    }
    if (change) change(p);
    const size_t l4 = f.v6 ? 40 : 20;
    // The header checksum is made again after change, and the TCP checksum last, so a changed
    // segment is still valid and only the changed field can stop a run.
    if (!f.v6) {
        put16(p, 10, 0);
        put16(p, 10, checksum(p.data(), 20));
    }
    return withTcpChecksum(p, l4);
}

// Views point into packets, which must outlive the call; the output has room for a vnet header and
// the largest superpacket, is cut to the bytes written, and the return value is how many packets
// the run took.
size_t coalesce(const std::vector<Bytes>& packets, Bytes& out) {
    std::vector<VnetCoalesce::PacketView> views;
    for (const Bytes& p : packets) views.push_back({p.data(), p.size()});
    out.assign(VnetSegment::VnetHeaderLayout::size + VnetCoalesce::kMaxSuperpacket, 0);
    size_t written = 0;
    size_t run = VnetCoalesce::Coalesce(views.data(), views.size(), out.data(), out.size(), written);
    out.resize(written);
    return run;
}

std::vector<Bytes> cutBack(Bytes written) {
    std::vector<Bytes> out;
    Bytes scratch(65535);
    // The vnet header is the first part of written and the superpacket the rest; each segment is
    // copied into the vector passed as the context, and a null reason means the cut succeeded.
    const char* why = VnetSegment::Cut(
        written.data(), written.data() + VnetSegment::VnetHeaderLayout::size,
        written.size() - VnetSegment::VnetHeaderLayout::size, scratch.data(), scratch.size(),
        [](void* c, uint8_t* d, size_t n) { static_cast<std::vector<Bytes>*>(c)->emplace_back(d, d + n); }, &out);
    EXPECT_EQ(why, nullptr) << why;
    return out;
}

}  // namespace

TEST(Coalesce, ARunComesBackByteForByteWhenCut) {
    // CWR is allowed on the first segment, and PSH, FIN and a shorter payload on the last; segment
    // 20 comes after the FIN and must not join.
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        Flow f;
        f.v6 = v6;
        std::vector<Bytes> packets;
        for (size_t i = 0; i < 20; ++i) {
            uint8_t flags = kAck;
            if (i == 0) flags |= kCwr;
            if (i == 19) flags |= kPsh | kFin;
            packets.push_back(segment(f, i, i == 19 ? 333 : f.mss, flags));
        }
        packets.push_back(segment(f, 20, f.mss));  // after a FIN: a run of its own
        Bytes out;
        ASSERT_EQ(coalesce(packets, out), 20u);
        // With CWR on the first segment, the written header's GSO type carries the ECN bit.
        EXPECT_EQ(out[VnetSegment::VnetHeaderLayout::gsoType] & VnetSegment::kGsoEcn, VnetSegment::kGsoEcn);
        std::vector<Bytes> back = cutBack(out);
        ASSERT_EQ(back.size(), 20u);
        for (size_t i = 0; i < 20; ++i) EXPECT_EQ(back[i], packets[i]) << i;
    }
}

// Each case changes only segment 3 of six and expects the run to stop before it, or, for PSH, FIN
// and a shorter payload, just after it.
TEST(Coalesce, StopsWhereGroWouldNotMerge) {
    Flow f;
    auto at = [&](size_t breakAt, const std::function<void(Bytes&)>& change, uint8_t flags = kAck,
                  size_t payload = 1200) {
        std::vector<Bytes> packets;
        for (size_t i = 0; i < 6; ++i)
            packets.push_back(i == breakAt ? segment(f, i, payload, flags, change) : segment(f, i, 1200));
        return packets;
    };
    struct Case {
        const char* name;
        std::vector<Bytes> packets;
        size_t run;
    } cases[] = {
        {"another port", at(3, [](Bytes& p) { p[20] ^= 1; }), 3},
        {"another address", at(3, [](Bytes& p) { p[19] ^= 1; }), 3},
        {"another TTL", at(3, [](Bytes& p) { p[8] = 5; }), 3},
        {"an id that does not count up", at(3, [](Bytes& p) { put16(p, 4, 0x7777); }), 3},
        {"a sequence gap", at(3, [](Bytes& p) { p[27] ^= 0x10; }), 3},
        {"another acknowledgement", at(3, [](Bytes& p) { p[31] ^= 1; }), 3},
        {"another window", at(3, [](Bytes& p) { p[35] ^= 1; }), 3},
        {"other option bytes", at(3, [](Bytes& p) { p[47] ^= 1; }), 3},
        {"a bad checksum",
         [&] {
             // A break at 9 changes no segment; segment 3 is then spoiled after its checksums were
             // made.
             auto packets = at(9, nullptr);
             packets[3].back() ^= 1;  // after its checksum was made
             return packets;
         }(),
         3},
        {"PSH ends the run after it", at(3, nullptr, kAck | kPsh), 4},
        {"FIN ends the run after it", at(3, nullptr, kAck | kFin), 4},
        {"CWR after the first", at(3, nullptr, kAck | kCwr), 3},
        {"SYN", at(3, nullptr, kSyn | kAck), 3},
        {"a shorter one ends the run after it", at(3, nullptr, kAck, 700), 4},
        {"a pure ACK", at(3, nullptr, kAck, 0), 3},
        {"a fragment", at(3, [](Bytes& p) { put16(p, 6, 0x2000); }), 3},
        {"a first with PSH goes alone", at(0, nullptr, kAck | kPsh), 1},
    };
    for (Case& c : cases) {
        Bytes out;
        EXPECT_EQ(coalesce(c.packets, out), c.run) << c.name;
        // A run of one leaves nothing written, so there is nothing to cut back.
        if (c.run > 1) {
            std::vector<Bytes> back = cutBack(out);
            ASSERT_EQ(back.size(), c.run) << c.name;
            for (size_t i = 0; i < c.run; ++i) EXPECT_EQ(back[i], c.packets[i]) << c.name << " " << i;
        } else {
            EXPECT_TRUE(out.empty()) << c.name;
        }
    }
}

TEST(Coalesce, ARunStaysWithinSixtyFourSegmentsAndTheIpLengthLimit) {
    Flow small;
    small.mss = 100;
    std::vector<Bytes> many;
    for (size_t i = 0; i < 70; ++i) many.push_back(segment(small, i, 100));
    Bytes out;
    // Seventy 100-byte segments stop at 64.
    EXPECT_EQ(coalesce(many, out), 64u);

    Flow large;
    large.mss = 8000;
    std::vector<Bytes> big;
    for (size_t i = 0; i < 10; ++i) big.push_back(segment(large, i, 8000));
    // Eight make 64000 bytes of payload plus 52 of IP and TCP headers, under 65535; nine would be
    // 72052.
    EXPECT_EQ(coalesce(big, out), 8u);  // 8 x 8000 + headers fit 65535, 9 do not
    EXPECT_LE(out.size(), VnetSegment::VnetHeaderLayout::size + 65535u);
}
