// Fail closed: when a hash of the key derivation fails, the message is
// refused with an internal error, nothing derived leaves the tunnel, and the
// tunnel's state is as before, so the handshake still completes afterwards.
// Each step is run with the failure injected at every hash it makes.
#include "tunnel_pair.h"
#include "WireGuardTesting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace wgtest;

namespace {

constexpr uint8_t Fill = 0xee;
constexpr int MaxHashesPerStep = 400;

struct Raw {
    WireGuardResult result{};
    std::vector<uint8_t> out;
};

// Only zeros (what a refusal wipes) and the untouched fill may be left.
bool nothingDerived(const std::vector<uint8_t>& out) {
    return std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0 || b == Fill; });
}

// Runs the step with the failure at hash 0, 1, 2, ... until the step makes
// fewer hashes than that; every failing run must be refused cleanly.
// Returns the result of the first run without an injected failure. Runs are
// a second apart, so that the refused messages do not put the tunnel under
// load (where it would answer with a cookie reply instead).
Raw failEachHashOf(FakeClock& clock, const std::function<WireGuardResult(uint8_t*, uint32_t)>& step,
                   int* failedRuns) {
    *failedRuns = 0;
    for (int n = 0; n < MaxHashesPerStep; ++n) {
        clock.advance(Second);
        Raw r{{}, std::vector<uint8_t>(BufferSize, Fill)};
        wireguard_testing_fail_hash(n);
        r.result = step(r.out.data(), BufferSize);
        uint32_t injected = wireguard_testing_injected_failures();
        wireguard_testing_fail_hash(-1);
        if (injected == 0)
            return r;
        ++*failedRuns;
        EXPECT_EQ(injected, 1u);
        EXPECT_EQ(r.result.kind, WireGuardResultKind::Error) << "hash " << n;
        EXPECT_EQ(r.result.size, WIREGUARD_ERROR_INTERNAL) << "hash " << n;
        EXPECT_TRUE(nothingDerived(r.out)) << "hash " << n;
        if (::testing::Test::HasFailure())
            return r;
    }
    ADD_FAILURE() << "the step never ran without an injected failure";
    return {};
}

std::vector<uint8_t> bytesOf(const Raw& r) {
    return std::vector<uint8_t>(r.out.begin(), r.out.begin() + long(r.result.size));
}

} // namespace

TEST(WireGuardKeyDerivationFailure, EveryHandshakeStepFailsClosed) {
    FakeClock clock;
    KeyText ka = makeKeys(), kb = makeKeys();
    Tunnel a(ka, kb, &clock), b(kb, ka, &clock);
    ASSERT_TRUE(a.handle() && b.handle());
    auto packet = ipv4Packet(60);
    int failed = 0;

    // The initiation.
    Raw init = failEachHashOf(
        clock,
        [&](uint8_t* out, uint32_t size) {
            return WireGuardEngine::encapsulate(a.handle(), packet.data(), uint32_t(packet.size()), out, size);
        },
        &failed);
    ASSERT_FALSE(HasFailure());
    EXPECT_GT(failed, 10);
    ASSERT_EQ(init.result.kind, WireGuardResultKind::WriteToNetwork);
    ASSERT_EQ(init.result.size, 148u);
    std::vector<uint8_t> initiation = bytesOf(init);

    // The responder reads it and answers.
    Raw resp = failEachHashOf(
        clock,
        [&](uint8_t* out, uint32_t size) {
            return WireGuardEngine::decapsulate(b.handle(), initiation.data(), uint32_t(initiation.size()), out, size);
        },
        &failed);
    ASSERT_FALSE(HasFailure());
    EXPECT_GT(failed, 10);
    ASSERT_EQ(resp.result.kind, WireGuardResultKind::WriteToNetwork);
    ASSERT_EQ(resp.result.size, 92u);
    std::vector<uint8_t> response = bytesOf(resp);

    // The initiator reads the response; the keepalive it sends confirms.
    Raw keepalive = failEachHashOf(
        clock,
        [&](uint8_t* out, uint32_t size) {
            return WireGuardEngine::decapsulate(a.handle(), response.data(), uint32_t(response.size()), out, size);
        },
        &failed);
    ASSERT_FALSE(HasFailure());
    EXPECT_GT(failed, 10);
    ASSERT_EQ(keepalive.result.kind, WireGuardResultKind::WriteToNetwork);
    ASSERT_EQ(keepalive.result.size, 32u);
    EXPECT_EQ(b.decapsulate(bytesOf(keepalive)).kind(), uint32_t(WireGuardResultKind::Done));

    // The keys both sides derived agree.
    Output d = a.encapsulate(ipv4Packet(100));
    Output p = b.decapsulate(d.data);
    EXPECT_EQ(p.kind(), uint32_t(WireGuardResultKind::WriteToTunnelIpv4));
    EXPECT_EQ(p.data, ipv4Packet(100));
}

TEST(WireGuardKeyDerivationFailure, ATunnelIsNotCreatedWhenItsPrecomputedHashesFail) {
    KeyText ka = makeKeys(), kb = makeKeys();
    int refused = 0;
    for (int n = 0; n < MaxHashesPerStep; ++n) {
        wireguard_testing_fail_hash(n);
        WireGuardTunnelHandle t =
            WireGuardEngine::createTunnel(ka.secret.c_str(), kb.pub.c_str(), nullptr, 0, 0);
        uint32_t injected = wireguard_testing_injected_failures();
        wireguard_testing_fail_hash(-1);
        if (injected == 0) {
            EXPECT_NE(t, nullptr);
            WireGuardEngine::freeTunnel(t);
            break;
        }
        ++refused;
        EXPECT_EQ(t, nullptr) << "hash " << n;
        if (t)
            WireGuardEngine::freeTunnel(t);
    }
    EXPECT_EQ(refused, 8); // the chain, the first hash and six keyed labels
}
