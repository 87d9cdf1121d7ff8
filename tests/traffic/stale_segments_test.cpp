// Segments of no flow at the exit (closed, made room for, from before a
// rebuild) are answered as a host answers a segment for no socket, within a
// limit of RSTs a second, on the engine's injected clock; a RST, a SYN that
// is no pure SYN and a segment whose checksum is wrong get no answer. Written
// from RFC 9293 3.10.7.1.

#include <chrono>

#include "FloodRig.h"

using namespace engine_test;

namespace {

using namespace flood_rig;
using namespace std::chrono_literals;

uint32_t get32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A segment of the host's 172.30.0.5:40000 to 203.0.113.5:443, sequence
// 1000, acknowledgment ack, with payload bytes.
std::vector<uint8_t> segment(uint8_t flags, uint32_t ack, size_t payload = 0) {
    std::vector<uint8_t> t(20 + payload, 'x');
    t[0] = 0x9c, t[1] = 0x40, t[2] = 0x01, t[3] = 0xbb;
    t[4] = 0, t[5] = 0, t[6] = 0x03, t[7] = 0xe8;
    for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
    t[12] = 5 << 4;
    t[13] = flags;
    t[14] = 0xff, t[15] = 0xff;
    t[16] = t[17] = t[18] = t[19] = 0;
    return ipPacket("172.30.0.5", "203.0.113.5", 6, t);
}

std::vector<std::vector<uint8_t>> written(FloodRig& r) {
    std::vector<std::vector<uint8_t>> out;
    while (auto p = r.adapter->WaitForHostPacket(0ms)) out.push_back(std::move(*p));
    return out;
}

TEST(StaleSegments, AnsweredAsAHostWithNoSocket) {
    constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;
    struct Case {
        const char* what;
        std::vector<uint8_t> packet;
        bool answered;
        uint32_t seq, ack;
        uint8_t flags;
    };
    std::vector<uint8_t> broken = segment(kAck | kPsh, 77, 10);
    broken[20 + 16] ^= 1;
    std::vector<uint8_t> brokenIp = segment(kAck, 77);
    brokenIp[10] ^= 1;
    const Case cases[] = {
        {"ACK", segment(kAck, 0x11223344), true, 0x11223344, 0, kRst},
        {"data with ACK", segment(kAck | kPsh, 0x55667788, 100), true, 0x55667788, 0, kRst},
        {"FIN with ACK", segment(kFin | kAck, 9), true, 9, 0, kRst},
        {"SYN with ACK", segment(kSyn | kAck, 12), true, 12, 0, kRst},
        {"data without ACK", segment(kPsh, 0, 7), true, 0, 1007, kRst | kAck},
        {"FIN without ACK", segment(kFin, 0), true, 0, 1001, kRst | kAck},
        {"RST", segment(kRst, 0), false, 0, 0, 0},
        {"RST with ACK", segment(kRst | kAck, 5), false, 0, 0, 0},
        {"SYN with FIN", segment(kSyn | kFin, 0), false, 0, 0, 0},
        {"TCP checksum wrong", broken, false, 0, 0, 0},
        {"IPv4 header checksum wrong", brokenIp, false, 0, 0, 0},
    };
    FloodRig r;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        r.dispatch(r.host(), c.packet);
        auto out = written(r);
        ASSERT_EQ(out.size(), c.answered ? 1u : 0u);
        if (!c.answered) continue;
        const std::vector<uint8_t>& reset = out[0];
        ASSERT_EQ(reset.size(), 40u);
        EXPECT_EQ(std::vector<uint8_t>(reset.begin() + 12, reset.begin() + 16), std::vector<uint8_t>({203, 0, 113, 5}));
        EXPECT_EQ(std::vector<uint8_t>(reset.begin() + 16, reset.begin() + 20), std::vector<uint8_t>({172, 30, 0, 5}));
        EXPECT_EQ((reset[20] << 8) | reset[21], 443);
        EXPECT_EQ((reset[22] << 8) | reset[23], 40000);
        EXPECT_EQ(get32(&reset[24]), c.seq);
        EXPECT_EQ(get32(&reset[28]), c.ack);
        EXPECT_EQ(reset[33], c.flags);
    }
    // Nothing of it opened a session.
    EXPECT_EQ(r.rig.onWorker([](Engine& e) { return Access::sessionRegistry(e).sessions.size(); }), 1u);
}

TEST(StaleSegments, AtMostTheLimitOfRstsASecond) {
    FloodRig r;
    constexpr size_t kFlood = 1000;
    for (size_t i = 0; i < kFlood; ++i) r.dispatch(r.host(), segment(0x10, static_cast<uint32_t>(i)));
    auto out = written(r);
    EXPECT_EQ(out.size(), size_t{Engine::kStaleResetsPerSecond});
    // Each answers its own segment.
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(get32(&out[i][24]), i);
    // The next second gives the next ones their answers.
    r.clock.advance(1s);
    r.dispatch(r.host(), segment(0x10, 4242));
    out = written(r);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(get32(&out[0][24]), 4242u);
}

}  // namespace
