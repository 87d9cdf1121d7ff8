// Packets per second through the read thread's hand-off to the worker
// (readAdapterInBatches), with no TUN: an adapter in memory cuts the same TCP
// superpacket (64 KiB, gso_size 1448: 45 segments) with VnetSegment, as the TUN
// adapter does with offloads, and ends a burst after every few superpackets.
// The segments are built in the room the batch lends (as the TUN adapter
// does), or, for comparison, in the adapter's own buffer and copied. The
// worker checks the order of the segments (their TCP sequence numbers) and,
// in some figures, sums each packet as light work of its own.
//
//   adapter_batch_bench [superpackets per run, default 40000]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "AdapterBatch.h"
#include "ByteOrder.h"
#include "NetPacket.h"
#include "TaskProcessor.h"
#include "VnetSegment.h"
#include "VpnWrapper.h"

namespace {

using Clock = std::chrono::steady_clock;
using TrafficAdapter::CVpnWrapper;
using TrafficAdapter::VpnResult;
using VnetSegment::VnetHeaderLayout;

// The IPv4 and TCP fields this bench writes.
struct Ipv4Layout {
    // Byte offsets inside the IPv4 header; 20 is the header length with no options, which the
    // bench always uses.
    static constexpr size_t versionIhl = 0;
    static constexpr size_t totalLength = 2;
    static constexpr size_t protocol = 9;
    static constexpr size_t addresses = 12;
    static constexpr size_t size = 20;
};
// Byte offsets inside the TCP header, counted from its own start, so the packet's offsets add
// Ipv4Layout::size; 20 is the header with no options.
struct TcpLayout {
    static constexpr size_t sequence = 4;
    static constexpr size_t dataOffset = 12;
    static constexpr size_t flags = 13;
    static constexpr size_t checksum = 16;
    static constexpr size_t size = 20;
};

constexpr size_t kHeaders = Ipv4Layout::size + TcpLayout::size;
constexpr size_t kSuperpacket = 65535;
constexpr uint16_t kGsoSize = 1448;
// Rounded-up division of the payload by the segment size: (65535 - 40 + 1447) / 1448 = 46, which
// is 45 full segments of 1448 bytes and a last one of 335 payload bytes.
constexpr size_t kSegments = (kSuperpacket - kHeaders + kGsoSize - 1) / kGsoSize;

using ByteOrder::load32be;
using ByteOrder::store16be;

// Hands out `superpackets` cuts of one superpacket, `perBurst` of them per
// burst, then returns as a stopped read loop does.
class CuttingAdapter final : public CVpnWrapper {
public:
    // Builds the one superpacket and its vnet header once; every cut in ReadLoop reuses them
    // unchanged, so each superpacket yields the same segments.
    CuttingAdapter(size_t superpackets, size_t perBurst, bool lendRoom)
        : superpackets(superpackets), perBurst(perBurst), lendRoom(lendRoom), packet(kSuperpacket),
          scratch(kSuperpacket) {
        // Version 4 with a header length of 5 words (20 bytes).
        packet[Ipv4Layout::versionIhl] = 0x45;
        // The total length is the whole buffer, 65535, the largest value the 16-bit field holds.
        store16be(packet.data() + Ipv4Layout::totalLength, static_cast<uint16_t>(kSuperpacket));
        packet[Ipv4Layout::protocol] = NetPacket::kProtocolTcp;
        const uint8_t addresses[8] = {10, 0, 0, 1, 10, 0, 0, 2};
        std::memcpy(packet.data() + Ipv4Layout::addresses, addresses, sizeof addresses);
        // The TCP data offset sits in the upper nibble: 5 words, 20 bytes, no options.
        packet[Ipv4Layout::size + TcpLayout::dataOffset] = 5 << 4;
        packet[Ipv4Layout::size + TcpLayout::flags] = 0x18;  // ACK, PSH
        // A payload pattern of the low byte of i * 7, so the per-packet sums have varied data to
        // add.
        for (size_t i = kHeaders; i < kSuperpacket; ++i) packet[i] = static_cast<uint8_t>(i * 7);
        header[VnetHeaderLayout::flags] = VnetSegment::kNeedsChecksum;
        header[VnetHeaderLayout::gsoType] = VnetSegment::kGsoTcpV4;
        const uint16_t gso = kGsoSize, start = Ipv4Layout::size, offset = TcpLayout::checksum,
                       hdrLen = static_cast<uint16_t>(kHeaders);
        // The vnet header fields are copied in host byte order, while the packet's own fields
        // above are stored big-endian.
        std::memcpy(header + VnetHeaderLayout::hdrLen, &hdrLen, 2);
        std::memcpy(header + VnetHeaderLayout::gsoSize, &gso, 2);
        std::memcpy(header + VnetHeaderLayout::csumStart, &start, 2);
        std::memcpy(header + VnetHeaderLayout::csumOffset, &offset, 2);
    }

    // The adapter has nothing to start, so this and the other stubs below only return a default
    // VpnResult.
    VpnResult Start(bool, uint32_t, uint32_t, uint8_t, uint32_t, const TaskProcessor::sockaddr_union&,
                    const std::vector<TrafficAdapter::routePrefix>&, const std::vector<TrafficAdapter::routePrefix6>&,
                    std::shared_ptr<CLogTransfer>) override {
        return {};
    }
    VpnResult WritePacket(const uint8_t*, size_t) override { return {}; }
    using CVpnWrapper::ReadLoop;
    // Without a room function the call goes on with an empty one, so segments are then never built
    // in lent room.
    VpnResult ReadLoop(const PacketFunction& onPacket, const BurstEndFunction& onBurstEnd) override {
        return ReadLoop(onPacket, onBurstEnd, {});
    }
    VpnResult ReadLoop(const PacketFunction& onPacket, const BurstEndFunction& onBurstEnd,
                       const RoomFunction& room) override {
        // Bundles the two callbacks so that the capture-free lambdas below, which can serve as
        // plain function pointers, reach them through the void* context.
        struct Calls {
            const PacketFunction& onPacket;
            const RoomFunction& room;
        } calls{onPacket, room};
        auto emit = [](void* context, uint8_t* data, size_t length) { static_cast<Calls*>(context)->onPacket(data, length); };
        VnetSegment::Room lent = nullptr;
        // Room is lent only when the caller offers it and this run asks for it; otherwise lent
        // stays null and Cut works in scratch.
        if (room && lendRoom) lent = [](void* context, size_t length) { return static_cast<Calls*>(context)->room(length); };
        for (size_t i = 0; i < superpackets; ++i) {
            // A non-null result means Cut refused the superpacket; the bench then cannot measure
            // anything and exits.
            if (VnetSegment::Cut(header, packet.data(), packet.size(), scratch.data(), scratch.size(), emit, &calls,
                                 lent) != nullptr) {
                std::fprintf(stderr, "the superpacket was refused\n");
                std::exit(1);
            }
            // A burst ends after every perBurst superpackets; when superpackets is not a multiple
            // of perBurst, the last partial group gets no onBurstEnd call.
            if ((i + 1) % perBurst == 0 && onBurstEnd) onBurstEnd();
        }
        return {};
    }
    VpnResult Noop(size_t) override { return {}; }
    void RequestStop() override {}
    VpnResult ReplaceRoutes(const std::vector<TrafficAdapter::routePrefix>&) override { return {}; }

private:
    size_t superpackets;
    size_t perBurst;
    bool lendRoom;
    std::vector<uint8_t> packet;
    std::vector<uint8_t> scratch;
    uint8_t header[VnetHeaderLayout::size] = {};
};

struct Figure {
    double packetsPerSecond;
    bool inOrder;
};

// Times one full read loop on a fresh adapter: readAdapterInBatches returns once ReadLoop has
// handed out every superpacket, and the figure is packets seen by the worker per second of wall
// time.
Figure run(TaskProcessor::CTaskProcessor& tp, size_t superpackets, size_t perBurst, bool sum, bool lendRoom) {
    CuttingAdapter adapter(superpackets, perBurst, lendRoom);
    // Worker's.
    uint64_t packets = 0;
    uint32_t expected = 0;
    bool inOrder = true;
    uint32_t sink = 0;
    auto start = Clock::now();
    // Runs on the worker for each segment; the variables above are touched only here until the
    // call returns.
    TrafficAdapter::readAdapterInBatches(adapter, tp, [&](uint8_t* data, size_t length) {
        uint32_t sequence = load32be(data + Ipv4Layout::size + TcpLayout::sequence);
        if (sequence != expected) inOrder = false;
        // The next segment must start where this payload ends: after the first segment at sequence
        // 0 with 1448 payload bytes, 1448 is expected.
        expected = sequence + static_cast<uint32_t>(length - kHeaders);
        // Once a superpacket's 65495 payload bytes are all seen, the next cut of the same
        // superpacket starts again at sequence 0.
        if (expected == kSuperpacket - kHeaders) expected = 0;
        if (sum) sink += NetPacket::ChecksumAdd(data, length, 0);
        ++packets;
    });
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Reads sink so that the summing has an observable use and is kept.
    if (sink == 1) std::printf(" ");
    // The order check also fails if any segment went missing or was added, e.g. 40000 superpackets
    // must give 1840000 packets.
    inOrder = inOrder && packets == superpackets * kSegments;
    return {static_cast<double>(packets) / seconds, inOrder};
}

}  // namespace

int main(int argc, char** argv) {
    size_t superpackets = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 40000;
    auto tp = std::make_shared<TaskProcessor::CTaskProcessor>();
    if (!tp->Init().ok()) return 1;
    std::printf("adapter batch hand-off: %zu superpackets of %zu segments per run, best of 5\n", superpackets,
                kSegments);
    struct Case {
        const char* name;
        size_t perBurst;
        bool sum;
    };
    const Case cases[] = {
        {"burst of 1 superpacket, order check only", 1, false},
        {"burst of 16 superpackets, order check only", 16, false},
        {"burst of 1 superpacket, worker sums each packet", 1, true},
        {"burst of 16 superpackets, worker sums each packet", 16, true},
    };
    std::printf("  %-52s %13s %13s\n", "", "built in room", "copied");
    bool allInOrder = true;
    for (const Case& c : cases) {
        double best[2] = {0, 0};
        for (int i = 0; i < 5; ++i) {
            for (int lend = 0; lend < 2; ++lend) {
                // lend 0 fills the "built in room" column and lend 1 the "copied" one; each keeps
                // its best of the 5 rounds.
                Figure f = run(*tp, superpackets, c.perBurst, c.sum, lend == 0);
                allInOrder = allInOrder && f.inOrder;
                best[lend] = std::max(best[lend], f.packetsPerSecond);
            }
        }
        // Packets per second, shown in millions.
        std::printf("  %-52s %8.2f Mp/s %8.2f Mp/s\n", c.name, best[0] / 1e6, best[1] / 1e6);
    }
    if (!allInOrder) {
        std::printf("FAULT: the worker saw packets missing or out of order\n");
        return 1;
    }
    return 0;
}
