// processVpnXTcpData on an established flow (1300-byte segments, in-place NAT
// rewrite, a null adapter) against a memcpy of the same bytes, in one run.
// The segments alternate between the client's side and the host stack's
// side of the flow, as the rewrite turns one into the other. No sockets: the
// session record is made by hand.
//
//   tcp_forwarding_bench [segments per run, default 2000000]

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "BackendRecords.h"
#include "Log.h"
#include "NetPacket.h"
#include "TaskProcessor.h"
#include "TrafficProcessor.h"
#include "TrafficTesting.h"

namespace {

using Clock = std::chrono::steady_clock;
using E = CTrafficProcessor;
using A = TrafficTesting::Access;
using TaskProcessor::sockaddr_union;

constexpr size_t kSegment = 1300;

// Adapter that accepts every call, does nothing and returns a default VpnResult. It is attached to
// the session so that anything the engine writes toward the client goes nowhere and no device is
// needed.
class NullAdapter : public TrafficAdapter::CVpnWrapper {
public:
    TrafficAdapter::VpnResult Start(bool, uint32_t, uint32_t, uint8_t, uint32_t, const sockaddr_union&,
                                    const std::vector<TrafficAdapter::routePrefix>&,
                                    const std::vector<TrafficAdapter::routePrefix6>&,
                                    std::shared_ptr<CLogTransfer>) override {
        return {};
    }
    TrafficAdapter::VpnResult WritePacket(const uint8_t*, size_t) override { return {}; }
    TrafficAdapter::VpnResult ReadLoop(const PacketFunction&, const BurstEndFunction&) override { return {}; }
    TrafficAdapter::VpnResult Noop(size_t) override { return {}; }
    void RequestStop() override {}
    TrafficAdapter::VpnResult ReplaceRoutes(const std::vector<TrafficAdapter::routePrefix>&) override { return {}; }
};

// Builds an IPv4 socket address from dotted text and a host-order port. The port is stored in
// network order, so it can be copied straight into the TCP header below.
sockaddr_union endpoint(const char* text, uint16_t port) {
    sockaddr_union a{};
    a.sin.sin_family = AF_INET;
    a.sin.sin_port = htons(port);
    inet_pton(AF_INET, text, &a.sin.sin_addr);
    return a;
}

// Average nanoseconds per item since start. For example, 2,000,000 items in 3 s of elapsed time
// give 1500 ns.
double nsSince(Clock::time_point start, size_t count) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(count);
}

}  // namespace

int main(int argc, char** argv) {
    // The segment count comes from the first argument, else 2,000,000. Each timed loop below runs
    // that many times.
    const size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;
    auto log = std::make_shared<CLogTransfer>();
    log->SetMemoryLevel(0);
    auto tp = std::make_shared<TaskProcessor::CTaskProcessor>();
    if (!tp->Init().ok()) return 1;
    auto engine = std::make_shared<E>(log, tp, authParameters::makeHash("net", std::vector<uint8_t>(64, 7), false, "", ""),
                                      "bench");

    // The four endpoints of one flow: the client and the destination it addresses, and the
    // listener address and NAT source used on the host stack's side.
    const sockaddr_union client = endpoint("172.30.0.7", 50000), destination = endpoint("203.0.113.5", 443);
    const sockaddr_union listener = endpoint("172.30.0.1", 41000), nat = endpoint("172.30.255.253", 41000);
    // An IPv4/TCP segment of the client's side, ACK with payload.
    std::vector<uint8_t> packet(kSegment, 0x5a);
    // Only the first 40 bytes (the IPv4 and TCP headers) are zeroed, and the 1260 bytes after them
    // stay 0x5a. The bytes set below are: version 4 with a 5-word header, total length 1300
    // big-endian (0x05, 0x14), TTL 64, protocol 6 (TCP), a TCP data offset of 5 words and the ACK
    // flag.
    std::memset(packet.data(), 0, 40);
    packet[0] = 0x45;
    packet[2] = kSegment >> 8;
    packet[3] = kSegment & 0xff;
    packet[8] = 64;
    packet[9] = 6;
    std::memcpy(&packet[12], &client.sin.sin_addr, 4);
    std::memcpy(&packet[16], &destination.sin.sin_addr, 4);
    std::memcpy(&packet[20], &client.sin.sin_port, 2);
    std::memcpy(&packet[22], &destination.sin.sin_port, 2);
    packet[32] = 0x50;
    packet[33] = 0x10;
    // The IPv4 header checksum is the ones' complement of the sum over the 20 header bytes, taken
    // while its own field is still zero, and is then stored big-endian at bytes 10 and 11.
    const uint16_t headerSum = static_cast<uint16_t>(~NetPacket::ChecksumAdd(packet.data(), 20, 0));
    packet[10] = static_cast<uint8_t>(headerSum >> 8);
    packet[11] = static_cast<uint8_t>(headerSum);
    // The client and destination are written through the same rewrite routine the engine uses, so
    // the segment starts out consistent. A failure ends the run with 1.
    if (!NetPacket::RewriteTcpEndpoints(client, destination, packet.data(), packet.size())) return 1;  // TCP sum

    double tcpNs = 0, copyNs = 0;
    size_t carried = 0;
    // Session set-up, both timed loops and the clean-up all run in one task on the engine's
    // worker, so the session tables are only touched there.
    A::onWorker(*engine, [&](E& e) {
        auto session = std::make_shared<E::vpnSessionInformation>();
        session->adapter = std::make_shared<NullAdapter>();
        // The hand-built session becomes the main session and the engine is marked as a server,
        // both before any segment is processed.
        A::mainSession(e) = session;
        A::status(e).isServer = true;
        E::packetSession origin = session;
        auto t = A::createTcpSession(e, 1, 0, 0);
        t->clientSource = client;
        t->destination = destination;
        t->target = destination;
        t->listenerAddress = listener;
        t->natSource = nat;
        t->origin = origin;
        t->name = "203.0.113.5:443";
        // The same TCP session is filed under both flow keys. A segment from the client to the
        // destination and one from the listener to the NAT source therefore both find it.
        A::tcpSessionsByFlow(e)[E::FlowKey(client, destination)] = t;
        A::tcpSessionsByFlow(e)[E::FlowKey(listener, nat)] = t;

        // The TCP header starts right after the 20-byte IPv4 header built above.
        uint8_t* tcp = packet.data() + 20;
        auto start = Clock::now();
        for (size_t i = 0; i < count; ++i) {
            // Even iterations pass the client's side and odd ones the listener's side. Each call
            // rewrites the packet in place, so the arguments alternate with the addresses the
            // buffer now carries.
            const bool fromClient = (i & 1) == 0;
            carried += A::tcpData(e, origin, "localhost", fromClient ? client : listener,
                                  fromClient ? destination : nat, packet.data(), packet.size(), tcp);
        }
        tcpNs = nsSince(start, count);

        std::vector<uint8_t> target(kSegment);
        start = Clock::now();
        for (size_t i = 0; i < count; ++i) {
            // Changing one byte per copy, plus the empty asm with a memory clobber, keeps the
            // compiler from dropping the copy or hoisting it out of the loop.
            packet[40] = static_cast<uint8_t>(i);
            std::memcpy(target.data(), packet.data(), kSegment);
            asm volatile("" : : "r"(target.data()) : "memory");
        }
        copyNs = nsSince(start, count);
        // Both flow entries and the session registry are cleared on the worker, which drops the
        // session's references before the engine is stopped.
        A::tcpSessionsByFlow(e).clear();
        A::sessionRegistry(e).sessions.clear();
    });
    std::printf("processVpnXTcpData, established flow, %zu-byte segments: %.1f ns/segment (%zu of %zu carried)\n",
                kSegment, tcpNs, carried, count);
    std::printf("memcpy of the same bytes:                              %.1f ns/segment\n", copyNs);
    std::printf("ratio: %.2fx (goal <= 3x)\n", tcpNs / copyNs);
    // The stop flag is set before the task processor is released.
    A::stopping(*engine).store(true);
    A::releaseTaskProcessor(*engine);
    // Exits with 1 unless every segment was reported as carried.
    return carried == count ? 0 : 1;
}
