// Cookie replies leave the engine at most 20 in a second, whichever of its
// tunnels made them: a forger who can make valid initiations for every
// tunnel id gets no more replies out of the node than one tunnel would.

#include <sys/socket.h>

#include "FloodRig.h"

using namespace flood_rig;
using namespace std::chrono_literals;

namespace {

TEST(CookieBudget, TheEngineSendsAtMostTwentyASecondOverAllTunnels) {
    // The relay: a socket on loopback that the kernel fills; nobody reads it.
    const int relay = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(relay, 0);
    int room = 1 << 20;
    ::setsockopt(relay, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    TaskProcessor::sockaddr_union relayAt = v4("127.0.0.1");
    ASSERT_EQ(::bind(relay, &relayAt.sa, sizeof relayAt.sin), 0);
    socklen_t length = sizeof relayAt.sin;
    ASSERT_EQ(::getsockname(relay, &relayAt.sa, &length), 0);

    FloodRig r;
    r.rig.onWorker([&](Engine& e) { Access::relayAddress(e) = relayAt; });
    ASSERT_TRUE(Access::createRelaySocket(*r.rig.engine));

    constexpr size_t kReply = 64, kMarker = 100;
    std::vector<uint8_t> reply(kReply, 0x33), marker(kMarker, 0x44);
    reply[0] = 3;   // cookie reply
    marker[0] = 4;  // transport data: not counted against the budget
    // Sends on one socket complete in order: when the marker's completion has
    // counted, every reply before it has.
    auto burst = [&](size_t replies) {
        r.rig.onWorker([&](Engine& e) {
            for (size_t i = 0; i < replies; ++i) {
                std::vector<uint8_t> d = reply;  // the engine writes the tunnel id into it
                Access::processWireguardResult(e, WireGuardResultKind::WriteToNetwork, r.tablet, d.data(), d.size());
            }
            std::vector<uint8_t> d = marker;
            Access::processWireguardResult(e, WireGuardResultKind::WriteToNetwork, r.tablet, d.data(), d.size());
        });
    };
    auto sentUp = [&] { return r.rig.onWorker([&](Engine&) { return r.tablet->upRaw; }); };
    struct Step {
        std::chrono::milliseconds after;  // engine time since the step before
        size_t offered;
        size_t sent;
    } steps[] = {
        {0ms, 1000, 20},   // the first 20 go
        {500ms, 1000, 0},  // the same second: none
        {600ms, 5, 5},     // a second after the first ones: the budget is back
        {0ms, 100, 15},    // and 20 in that second in all
        {3000ms, 10, 10},
    };
    uint64_t expected = 0;
    for (const Step& step : steps) {
        r.clock.advance(step.after);
        burst(step.offered);
        expected += step.sent * kReply + kMarker;
        ASSERT_TRUE(eventually([&] { return sentUp() >= expected; }, 10000ms)) << sentUp() << " of " << expected;
        EXPECT_EQ(sentUp(), expected) << "after " << step.after.count() << " ms, " << step.offered << " offered";
        expected = sentUp();
    }
    r.rig.onWorker([](Engine& e) { Access::stopRelaySocket(e); });
    ::close(relay);
}

}  // namespace
