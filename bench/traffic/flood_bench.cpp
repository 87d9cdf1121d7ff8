// What floods of a device or a stranger do to an exit node, as figures:
//   - DnsFromNewPorts (root, namespaces of ForwardingLab.h): DNS queries from
//     a new source port each, at 300/s for 30 s (VELMO_FLOOD_RATE,
//     VELMO_FLOOD_SECONDS), with a TCP connection every 100 ms beside them,
//     all at the engine's own caps: TCP connections refused and the share
//     of queries answered;
//   - LinesWritten (no root): the log lines that floods of forged or stray
//     input write, on the real clock, with the time each flood took.
// A GoogleTest program over the forwarding fixture; not run by CTest.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "DnsFlood.h"
#include "FloodRig.h"

namespace {

using namespace flood_rig;
using Clock = std::chrono::steady_clock;

uint64_t setting(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != 0 ? std::strtoull(text, nullptr, 10) : fallback;
}

class DnsFlood : public velmo_test::FloodForwardingTest {};

TEST_F(DnsFlood, DnsFromNewPorts) {
    const uint64_t rate = setting("VELMO_FLOOD_RATE", 300), seconds = setting("VELMO_FLOOD_SECONDS", 30);
    velmo_test::FloodFigures f;
    asClient([&] { f = velmo_test::runDnsFlood(rate * seconds, rate, kTcpPort, 100, 0); });
    std::printf("dns_from_new_ports rate=%llu/s seconds=%llu queries=%llu answered=%llu (%.2f%%) tcp_tries=%llu "
                "tcp_refused=%llu\n",
                static_cast<unsigned long long>(rate), static_cast<unsigned long long>(seconds),
                static_cast<unsigned long long>(f.queries), static_cast<unsigned long long>(f.answered),
                f.queries ? 100.0 * static_cast<double>(f.answered) / static_cast<double>(f.queries) : 0.0,
                static_cast<unsigned long long>(f.tcpTries), static_cast<unsigned long long>(f.tcpRefused));
}

TEST(LineFloods, LinesWritten) {
    struct Flood {
        const char* name;
        const char* text;
        size_t times;
        std::function<void(FloodRig&)> once;
    };
    const Flood floods[] = {
        {"forged_wireguard_datagrams", "WG error on ", 100000, [](FloodRig& r) { r.relayDatagram(wireguard(7, 64)); }},
        {"unknown_tunnel_ids", "Wireguard packet with unknown tunnel id", 10000,
         [](FloodRig& r) { r.relayDatagram(wireguard(77, 64)); }},
        {"unknown_relay_packets", "Unknown packet from relay", 10000,
         [](FloodRig& r) { r.relayDatagram(std::vector<uint8_t>(12, 7)); }},
        {"forged_sources", "Source address not allowed", 10000,
         [](FloodRig& r) { r.dispatch(r.tablet, udp("172.30.0.9", "8.8.8.8")); }},
        {"answer_of_4000_records", "DNS for ", 1,
         [](FloodRig& r) {
             auto m = dnsAnswer(4000);
             r.rig.onWorker([&](Engine& e) { Access::learnDnsAnswer(e, *r.dnsFlow, m.data(), m.size()); });
         }},
    };
    for (const auto& flood : floods) {
        FloodRig r(true);
        const auto start = Clock::now();
        for (size_t i = 0; i < flood.times; ++i) {
            flood.once(r);
            // Gathered before the log's queue would drop its oldest lines.
            if (i % 4000 == 3999) r.rig.logs.lines();
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        std::printf("lines_written flood=%s inputs=%zu lines=%zu ms=%.0f\n", flood.name, flood.times,
                    r.rig.logs.count(flood.text), ms);
    }
}

}  // namespace
