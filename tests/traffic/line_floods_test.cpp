// Lines that one datagram, packet or answer can write: a flood of each kind
// writes a handful of lines, the next one after a second says how many were
// left out, and the log's history survives the flood.

#include <functional>

#include "FloodRig.h"

using namespace engine_test;

namespace {

using namespace flood_rig;

TEST(LineFloods, EachKindWritesAHandfulAndCountsTheRest) {
    constexpr size_t kFlood = 10'000;
    constexpr size_t kDnsRecords = 1000;  // as many as one answer holds
    struct Case {
        const char* text;
        size_t written;  // lines of the flood: the kind's lines per second
        std::function<void(FloodRig&)> once;
        std::function<void(FloodRig&)> flood;  // empty: kFlood times once
        size_t flooded = kFlood;               // what the flood holds
    };
    const Case cases[] = {
        {"Too short packet from relay: T=1 L=28", 1, [](FloodRig& r) { r.relayDatagram(relayAnswer(1, 28)); }, {}},
        // No beat was sent on the rig: every answer is forged.
        {"Forged answer from relay dropped: beat 5 of 0 sent", 1, [](FloodRig& r) { r.relayDatagram(relayAnswer(5)); },
         {}},
        {"Data over relay socket from incorrect addrerss - 127.0.0.2 4000", 1,
         [](FloodRig& r) { r.relayDatagram(wireguard(7, 64), v4("127.0.0.2", 4000)); }, {}},
        {"Wireguard packet with zero tunnel id", 1, [](FloodRig& r) { r.relayDatagram(wireguard(0, 64)); }, {}},
        // A packet for a peer while the relay link is down.
        {"Ignore data to VPN before relay socket initialized", 1,
         [](FloodRig& r) { r.dispatch(r.host(), udp("172.30.0.5", "172.30.0.7")); }, {}},
        // Results of the tunnel that arrive after the stop.
        {"WG timer appears after stop for tablet", 1,
         [](FloodRig& r) {
             auto d = wireguard(0, 64);
             r.rig.onWorker([&](Engine& e) {
                 Access::stopping(e).store(true);
                 Access::processWireguardResult(e, WireGuardResultKind::WriteToNetwork, r.tablet, d.data(), d.size());
                 Access::stopping(e).store(false);
             });
         },
         {}},
        // The rig's virtual address is not this host's: each SYN's listener
        // cannot be bound, as each fails when the descriptors are used up.
        {"TCP 198.51.100.20:80 - socket cannot be created: could not bind socket", 1,
         [](FloodRig& r) { r.dispatch(r.tablet, syn("172.30.0.7", "198.51.100.20")); }, {}},
        {"WG error on tablet: ", 1, [](FloodRig& r) { r.relayDatagram(wireguard(7, 64)); }, {}},
        {"Wireguard packet with unknown tunnel id 77", 1, [](FloodRig& r) { r.relayDatagram(wireguard(77, 64)); }, {}},
        {"Unknown packet from relay: L=12", 1, [](FloodRig& r) { r.relayDatagram(std::vector<uint8_t>(12, 7)); }, {}},
        {"Source address not allowed for tablet: 172.30.0.9", 1,
         [](FloodRig& r) { r.dispatch(r.tablet, udp("172.30.0.9", "8.8.8.8")); }, {}},
        // Out of the tunnel, before the dispatch: the same line.
        {"Source address not allowed for tablet: 172.30.0.9", 1,
         [](FloodRig& r) {
             auto p = udp("172.30.0.9", "172.30.0.5");
             Access::processWireguardResult(*r.rig.engine, WireGuardResultKind::WriteToTunnelIpv4, r.tablet, p.data(),
                                            p.size());
         },
         {}},
        {"VPN session cannot be found for 172.30.0.77", 1,
         [](FloodRig& r) { r.dispatch(r.host(), udp("172.30.0.5", "172.30.0.77")); }, {}},
        {"Stop packet processed", 1,
         [](FloodRig& r) {
             const char text[] = "velmo stop";
             r.dispatch(r.tablet, ipPacket("172.30.0.7", "8.8.8.8", 255, std::vector<uint8_t>(text, text + sizeof text)));
         },
         {}},
        {"TCP packet with internal address dropped.", 1,
         [](FloodRig& r) { r.dispatch(r.tablet, syn("172.30.0.7", "172.30.255.253")); }, {}},
        {"Could not process DNS request with error: ", 1,
         [](FloodRig& r) {
             std::vector<uint8_t> broken = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 63, 'a'};
             r.rig.onWorker([&](Engine& e) {
                 Access::processDnsRequest(e, v4("172.30.0.7", 40000), v4("198.51.100.10", 53), 0, broken.data(),
                                           broken.size());
             });
         },
         {}},
        // One answer of a thousand records is the flood.
        {"DNS for flood.example (IPv4) is ", 4,
         [](FloodRig& r) {
             auto m = dnsAnswer(1);
             r.rig.onWorker([&](Engine& e) { Access::learnDnsAnswer(e, *r.dnsFlow, m.data(), m.size()); });
         },
         [](FloodRig& r) {
             auto m = dnsAnswer(kDnsRecords);
             r.rig.onWorker([&](Engine& e) { Access::learnDnsAnswer(e, *r.dnsFlow, m.data(), m.size()); });
         },
         kDnsRecords},
    };
    for (const auto& c : cases) {
        FloodRig r;
        if (c.flood)
            c.flood(r);
        else
            for (size_t i = 0; i < kFlood; ++i) c.once(r);
        EXPECT_EQ(r.rig.logs.count(c.text), c.written) << c.text;
        r.clock.advance(std::chrono::seconds(1));
        c.once(r);
        const std::string more = " (" + std::to_string(c.flooded - c.written) + " more since the last)";
        auto lines = r.rig.logs.lines();
        ASSERT_FALSE(lines.empty()) << c.text;
        size_t found = 0;
        for (const auto& m : lines)
            if (m.text.find(c.text) != std::string::npos && m.text.find(more) != std::string::npos) ++found;
        EXPECT_EQ(found, 1u) << c.text << more;
        EXPECT_EQ(r.rig.logs.count(c.text), c.written + 1) << c.text;
    }
}

TEST(LineFloods, HistorySurvivesAFlood) {
    FloodRig r;
    CLogLine(r.rig.logs.log, kLogContextGeneral).Write(1, "before the flood");
    // More lines than the log's queue keeps, all in one go on the worker.
    auto forged = udp("172.30.0.9", "8.8.8.8");
    r.rig.onWorker([&](Engine& e) {
        for (size_t i = 0; i < 2 * CLogTransfer::kQueueLimit; ++i) {
            auto p = forged;
            Engine::packetSession sender = r.tablet;
            Access::dispatch(e, sender, "tablet", p.data(), p.size());
        }
    });
    EXPECT_TRUE(r.rig.logs.has("before the flood"));
    EXPECT_EQ(r.rig.logs.count("Source address not allowed for tablet: "), 1u);
}

}  // namespace
