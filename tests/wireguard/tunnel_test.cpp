// Two tunnels of our engine talking to each other in memory: handshakes,
// transport, keypair rotation, timers on a fake clock, replay window, cookies
// and malformed input.
#include "tunnel_pair.h"
#include "WireGuardCrypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace wgtest;

namespace {

// Values of uint32_t(result.kind) that the tests compare with.
constexpr uint32_t Network = 1, Ipv4 = 4, Ipv6 = 6, Done = 0, Error = 2;

// Members are built in declaration order: the keys exist before the tunnels use them, and the
// clock, declared first, is destroyed after both tunnels that read it.
struct Pair {
    FakeClock clock;
    KeyText ka = makeKeys(), kb = makeKeys();
    Tunnel a{ka, kb, &clock};
    Tunnel b{kb, ka, &clock};
};

// Runs a complete handshake started by `from`; returns false on any deviation.
::testing::AssertionResult handshake(Tunnel& from, Tunnel& to) {
    // The expected sequence is an initiation (type 1, 148 bytes), a response (type 2, 92 bytes),
    // and the initiator's empty transport message (type 4, 32 bytes). The responder takes that
    // last message as confirmation and answers with Done.
    Output init = from.encapsulate(ipv4Packet(60));
    if (init.kind() != Network || init.type() != 1 || init.data.size() != 148)
        return ::testing::AssertionFailure() << "initiation: kind " << init.kind() << " size " << init.data.size();
    Output resp = to.decapsulate(init.data);
    if (resp.kind() != Network || resp.type() != 2 || resp.data.size() != 92)
        return ::testing::AssertionFailure() << "response: kind " << resp.kind() << " size " << resp.result.size;
    Output keepalive = from.decapsulate(resp.data);
    if (keepalive.kind() != Network || keepalive.type() != 4 || keepalive.data.size() != 32)
        return ::testing::AssertionFailure() << "keepalive: kind " << keepalive.kind();
    Output confirmed = to.decapsulate(keepalive.data);
    if (confirmed.kind() != Done)
        return ::testing::AssertionFailure() << "confirmation: kind " << confirmed.kind();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult delivers(Tunnel& from, Tunnel& to, const std::vector<uint8_t>& packet) {
    Output d = from.encapsulate(packet);
    if (d.kind() != Network || d.type() != 4)
        return ::testing::AssertionFailure() << "encapsulate: kind " << d.kind() << " type " << int(d.type());
    Output p = to.decapsulate(d.data);
    // The expected kind follows the packet's IP version nibble. The output must equal the packet
    // byte for byte, with the padding removed.
    uint32_t want = (packet[0] >> 4) == 6 ? Ipv6 : Ipv4;
    if (p.kind() != want || p.data != packet)
        return ::testing::AssertionFailure() << "decapsulate: kind " << p.kind() << " size " << p.result.size;
    return ::testing::AssertionSuccess();
}

// Reads a little-endian 32-bit index at byte at. At 4 this is an initiation's sender index, or the
// index a cookie reply is addressed to.
uint32_t index(const std::vector<uint8_t>& m, size_t at) {
    return uint32_t(m[at]) | uint32_t(m[at + 1]) << 8 | uint32_t(m[at + 2]) << 16 | uint32_t(m[at + 3]) << 24;
}

} // namespace

class Handshake : public ::testing::TestWithParam<bool> {};

TEST_P(Handshake, EitherSideInitiatesAndDataFlowsBothWays) {
    Pair p;
    // true makes a the initiator and false makes b, so every check runs from both roles.
    Tunnel& initiator = GetParam() ? p.a : p.b;
    Tunnel& responder = GetParam() ? p.b : p.a;
    ASSERT_TRUE(handshake(initiator, responder));
    for (size_t len : {20u, 21u, 100u, 1300u, 1420u}) {
        EXPECT_TRUE(delivers(initiator, responder, ipv4Packet(len))) << len;
        EXPECT_TRUE(delivers(responder, initiator, ipv4Packet(len, 0x11))) << len;
    }
    EXPECT_TRUE(delivers(initiator, responder, ipv6Packet(0)));
    EXPECT_TRUE(delivers(responder, initiator, ipv6Packet(1000)));
}
INSTANTIATE_TEST_SUITE_P(WireGuardTunnel, Handshake, ::testing::Bool());

TEST(WireGuardTunnel, TransportIsPaddedToSixteenAndUnpaddedByIpLength) {
    Pair p;
    ASSERT_TRUE(handshake(p.a, p.b));
    for (size_t len : {20u, 33u, 48u, 1299u}) {
        Output d = p.a.encapsulate(ipv4Packet(len));
        ASSERT_EQ(d.kind(), Network);
        // A transport message is a 16-byte header, the packet padded to a multiple of 16, and a
        // 16-byte tag. Example: 33 bytes pad to 48, giving 80; 48 needs no padding and also gives
        // 80.
        EXPECT_EQ(d.data.size(), 32 + ((len + 15) / 16) * 16);
        Output out = p.b.decapsulate(d.data);
        EXPECT_EQ(out.kind(), Ipv4);
        EXPECT_EQ(out.result.size, len);
    }
    // A total length beyond the decrypted bytes is not a packet.
    auto bad = ipv4Packet(40);
    // The total length becomes 0x1028 = 4136, while only 48 padded bytes arrive.
    bad[2] = 0x10;
    Output d = p.a.encapsulate(bad);
    Output out = p.b.decapsulate(d.data);
    EXPECT_EQ(out.kind(), Error);
    EXPECT_EQ(out.result.size, WIREGUARD_ERROR_INVALID_PACKET);
}

TEST(WireGuardTunnel, BeforeASessionOneInitiationPerRekeyTimeoutAndThePacketIsDropped) {
    Pair p;
    Output first = p.a.encapsulate(ipv4Packet(60));
    ASSERT_EQ(first.kind(), Network);
    EXPECT_EQ(first.type(), 1);
    // 4 s is inside the 5 s retry interval, so the packet is dropped with no second initiation. At
    // 5 s one goes out.
    p.clock.advance(4 * Second);
    EXPECT_EQ(p.a.encapsulate(ipv4Packet(60)).kind(), Done);
    p.clock.advance(1 * Second);
    Output second = p.a.encapsulate(ipv4Packet(60));
    ASSERT_EQ(second.kind(), Network);
    EXPECT_EQ(second.type(), 1);
    EXPECT_NE(index(first.data, 4), index(second.data, 4)); // a fresh sender index per handshake
}

TEST(WireGuardTunnel, ResponderWaitsForConfirmationBeforeSending) {
    Pair p;
    Output init = p.a.encapsulate(ipv4Packet(60));
    Output resp = p.b.decapsulate(init.data);
    ASSERT_EQ(resp.kind(), Network);
    // No data on the unconfirmed keypair: the responder starts its own handshake instead.
    Output early = p.b.encapsulate(ipv4Packet(60));
    EXPECT_NE(early.type(), 4);
    Output keepalive = p.a.decapsulate(resp.data);
    ASSERT_EQ(keepalive.kind(), Network);
    EXPECT_EQ(p.b.decapsulate(keepalive.data).kind(), Done);
    EXPECT_TRUE(delivers(p.b, p.a, ipv4Packet(80)));
}

TEST(WireGuardTunnel, ResponseWithWrongReceiverIndexIsRefused) {
    Pair p;
    Output init = p.a.encapsulate(ipv4Packet(60));
    Output resp = p.b.decapsulate(init.data);
    ASSERT_EQ(resp.kind(), Network);
    auto forged = resp.data;
    // Byte 8 starts a response's receiver index. mac1 at offset 60 is keyed BLAKE2s over the first
    // 60 bytes, under the hash of "mac1----" and a's public key.
    forged[8] ^= 0xff; // receiver index
    // Recompute mac1 so that only the index is wrong.
    uint8_t macKey[32];
    uint8_t pubA[32];
    ASSERT_TRUE(WireGuardCrypto::keyFromBase64(pubA, p.ka.pub.c_str()));
    ASSERT_TRUE(WireGuardCrypto::hash(macKey, reinterpret_cast<const uint8_t*>("mac1----"), 8, pubA, 32));
    ASSERT_TRUE(WireGuardCrypto::keyedBlake2s(forged.data() + 60, 16, macKey, 32, forged.data(), 60));
    Output r = p.a.decapsulate(forged);
    EXPECT_EQ(r.kind(), Error);
    EXPECT_EQ(r.result.size, WIREGUARD_ERROR_UNKNOWN_INDEX);
    // The genuine response still completes the handshake.
    EXPECT_EQ(p.a.decapsulate(resp.data).kind(), Network);
}

TEST(WireGuardTunnel, ReplayedInitiationAndReplayedDataAreRefused) {
    Pair p;
    Output init = p.a.encapsulate(ipv4Packet(60));
    Output resp = p.b.decapsulate(init.data);
    ASSERT_EQ(resp.kind(), Network);
    // The second copy carries the same timestamp b already accepted, so it is refused as stale
    // rather than answered.
    Output again = p.b.decapsulate(init.data);
    EXPECT_EQ(again.kind(), Error);
    EXPECT_EQ(again.result.size, WIREGUARD_ERROR_STALE_TIMESTAMP);
    ASSERT_EQ(p.b.decapsulate(p.a.decapsulate(resp.data).data).kind(), Done);

    Output d = p.a.encapsulate(ipv4Packet(100));
    EXPECT_EQ(p.b.decapsulate(d.data).kind(), Ipv4);
    Output replay = p.b.decapsulate(d.data);
    EXPECT_EQ(replay.kind(), Error);
    EXPECT_EQ(replay.result.size, WIREGUARD_ERROR_REPLAYED);
}

TEST(WireGuardTunnel, ReorderingInsideTheWindowIsAcceptedOutsideRefused) {
    Pair p;
    ASSERT_TRUE(handshake(p.a, p.b));
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < 2500; ++i)
        sent.push_back(p.a.encapsulate(ipv4Packet(28, uint8_t(i))).data);
    // std::shuffle leaves the last element alone, and std::rotate moves it to the front. The fixed
    // seed gives the same order on every run.
    std::mt19937 rng(7);
    std::vector<size_t> order(sent.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Newest first, then the rest shuffled: every packet lies within 2500 of the newest.
    std::shuffle(order.begin(), order.end() - 1, rng);
    std::rotate(order.begin(), order.end() - 1, order.end());
    for (size_t i : order)
        ASSERT_EQ(p.b.decapsulate(sent[i]).kind(), Ipv4) << "packet " << i;
    for (size_t i : {size_t(0), size_t(1249), size_t(2499)})
        EXPECT_EQ(p.b.decapsulate(sent[i]).result.size, WIREGUARD_ERROR_REPLAYED);

    // A packet that fell out of the window is refused even though never seen.
    Output old = p.a.encapsulate(ipv4Packet(28));
    // The 9000 messages are never delivered. Delivering only the newest moves b's window past old,
    // which b never saw.
    for (int i = 0; i < 9000; ++i)
        p.a.encapsulate(ipv4Packet(28));
    ASSERT_EQ(p.b.decapsulate(p.a.encapsulate(ipv4Packet(28)).data).kind(), Ipv4);
    EXPECT_EQ(p.b.decapsulate(old.data).result.size, WIREGUARD_ERROR_REPLAYED);
}

TEST(WireGuardTunnel, InitiatorRekeysAfter120SecondsAndOldKeypairStillReceives) {
    Pair p;
    ASSERT_TRUE(handshake(p.a, p.b));
    Output oldFromB = p.b.encapsulate(ipv4Packet(50));
    // At 119 s the tick still gives Done. At 121 s, past 120 s, a still sends on the old keypair,
    // and its next tick starts the rekey.
    p.clock.advance(119 * Second);
    ASSERT_TRUE(delivers(p.a, p.b, ipv4Packet(60)));
    EXPECT_EQ(p.a.tick().kind(), Done);
    p.clock.advance(2 * Second);
    ASSERT_TRUE(delivers(p.a, p.b, ipv4Packet(60))); // still sends on the old keypair
    Output init = p.a.tick();
    ASSERT_EQ(init.kind(), Network);
    ASSERT_EQ(init.type(), 1);
    Output resp = p.b.decapsulate(init.data);
    ASSERT_EQ(resp.type(), 2);
    Output keepalive = p.a.decapsulate(resp.data);
    ASSERT_EQ(keepalive.type(), 4);
    EXPECT_EQ(p.b.decapsulate(keepalive.data).kind(), Done);
    // New keypair both ways; a datagram of the previous keypair still opens.
    EXPECT_TRUE(delivers(p.a, p.b, ipv4Packet(70)));
    EXPECT_TRUE(delivers(p.b, p.a, ipv4Packet(70)));
    // oldFromB was sealed before the rekey and still opens with a's previous keypair.
    EXPECT_EQ(p.a.decapsulate(oldFromB.data).kind(), Ipv4);
}

TEST(WireGuardTunnel, KeysAreRejectedAfter180SecondsAndZeroedAfter540) {
    Pair p;
    ASSERT_TRUE(handshake(p.a, p.b));
    Output late = p.a.encapsulate(ipv4Packet(60));
    ASSERT_EQ(late.type(), 4);
    // 181 s is past the 180 s after which b refuses that keypair's messages.
    p.clock.advance(181 * Second);
    Output expired = p.b.decapsulate(late.data);
    EXPECT_EQ(expired.kind(), Error);
    EXPECT_EQ(expired.result.size, WIREGUARD_ERROR_KEYPAIR_EXPIRED);
    // Sending needs a new session: the packet is dropped for an initiation.
    Output r = p.a.encapsulate(ipv4Packet(60));
    ASSERT_EQ(r.kind(), Network);
    EXPECT_EQ(r.type(), 1);

    Pair q;
    ASSERT_TRUE(handshake(q.a, q.b));
    Output kept = q.a.encapsulate(ipv4Packet(60));
    // 545 one-second ticks carry b past 540 s, after which the keypair's index is unknown.
    for (int s = 0; s < 545; ++s) {
        q.clock.advance(Second);
        q.b.tick();
    }
    Output gone = q.b.decapsulate(kept.data);
    EXPECT_EQ(gone.result.size, WIREGUARD_ERROR_UNKNOWN_INDEX); // the keypair no longer exists
}

// The rule: the first initiation and 19 retransmissions, 20 in all
// (MAX_TIMER_HANDSHAKES + 2 with MAX_TIMER_HANDSHAKES = 90 s / 5 s), each
// 5 s plus up to 1/3 s of jitter after the one before; then nothing more.
TEST(WireGuardTunnel, LostInitiationIsSentTwentyTimesWithJitterThenGivenUp) {
    Pair p;
    ASSERT_EQ(p.a.encapsulate(ipv4Packet(60)).type(), 1);
    std::vector<uint64_t> sentAt{0};
    uint64_t start = p.clock.mono;
    // 150 s is longer than 20 sends at their latest (19 × 5.434 s ≈ 103 s), so the rest of the
    // loop checks that nothing more goes out.
    for (int i = 0; i < 1500; ++i) { // 150 s of 100 ms ticks
        p.clock.advance(100 * Millisecond);
        Output o = p.a.tick();
        ASSERT_NE(o.kind(), Error);
        if (o.kind() == Network) {
            EXPECT_EQ(o.type(), 1);
            sentAt.push_back(p.clock.mono - start);
        }
    }
    ASSERT_EQ(sentAt.size(), 20u);
    for (size_t i = 1; i < sentAt.size(); ++i) {
        // Ticks come every 100 ms, so a retry is seen up to one tick late.
        EXPECT_GE(sentAt[i] - sentAt[i - 1], 5 * Second) << i;
        // 5 s plus 1/3 s of jitter, rounded up to 5334 ms, plus one 100 ms tick.
        EXPECT_LE(sentAt[i] - sentAt[i - 1], 5334 * Millisecond + 100 * Millisecond) << i;
    }
    EXPECT_LE(sentAt.back(), 19 * (5434 * Millisecond));
    // A later packet starts a new round at once.
    EXPECT_EQ(p.a.encapsulate(ipv4Packet(60)).type(), 1);
}

TEST(WireGuardTunnel, PassiveKeepaliveTenSecondsAfterReceivingData) {
    Pair p;
    ASSERT_TRUE(handshake(p.a, p.b));
    ASSERT_TRUE(delivers(p.a, p.b, ipv4Packet(100)));
    // b received data and sent nothing back. At 9 s nothing is due; at 10 s b sends an empty
    // 32-byte keepalive.
    p.clock.advance(9 * Second);
    EXPECT_EQ(p.b.tick().kind(), Done);
    p.clock.advance(1 * Second);
    Output k = p.b.tick();
    ASSERT_EQ(k.kind(), Network);
    EXPECT_EQ(k.data.size(), 32u);
    EXPECT_EQ(p.a.decapsulate(k.data).kind(), Done);
    EXPECT_EQ(p.b.tick().kind(), Done); // once
}

TEST(WireGuardTunnel, NoReplyFor15SecondsAfterSendingStartsAHandshake) {
    Pair p;
    ASSERT_TRUE(handshake(p.a, p.b));
    ASSERT_EQ(p.a.encapsulate(ipv4Packet(100)).type(), 4); // lost
    // a sent at time 0 and heard nothing. At 14 s nothing is due, and at 15 s a tick gives an
    // initiation.
    p.clock.advance(14 * Second);
    EXPECT_EQ(p.a.tick().kind(), Done);
    p.clock.advance(1 * Second);
    EXPECT_EQ(p.a.tick().type(), 1);
}

TEST(WireGuardTunnel, PersistentKeepaliveBringsTheTunnelUpOnFirstTickAndKeepsItAlive) {
    FakeClock clock;
    KeyText ka = makeKeys(), kb = makeKeys();
    Tunnel a(ka, kb, &clock, 40);
    Tunnel b(kb, ka, &clock);
    // With keepalive 40 and no packet sent, the first tick alone gives an initiation.
    Output init = a.tick();
    ASSERT_EQ(init.kind(), Network);
    ASSERT_EQ(init.type(), 1);
    Output ka2 = a.decapsulate(b.decapsulate(init.data).data);
    ASSERT_EQ(ka2.type(), 4);
    ASSERT_EQ(b.decapsulate(ka2.data).kind(), Done);
    int keepalives = 0;
    for (int s = 0; s < 100; ++s) {
        clock.advance(Second);
        Output o = a.tick();
        if (o.kind() == Network) {
            EXPECT_EQ(o.data.size(), 32u);
            EXPECT_EQ(b.decapsulate(o.data).kind(), Done);
            ++keepalives;
        }
    }
    EXPECT_EQ(keepalives, 2); // at 40 s and 80 s
}

// Hands a datagram to `to` and the answers back and forth, as a link without
// loss would; a bounded number of hops.
void exchange(Output o, Tunnel& from, Tunnel& to) {
    Tunnel* dst = &to;
    Tunnel* src = &from;
    // Four hops cover initiation, response, confirming keepalive and the final Done. The loop
    // stops as soon as a side has nothing for the network.
    for (int hop = 0; hop < 4 && o.kind() == Network; ++hop) {
        o = dst->decapsulate(o.data);
        std::swap(dst, src);
    }
}

// Both sides run the engine's 40 s keepalive and carry no data: keepalives are
// all that is sent, and they must renew the keys before these expire at 180 s,
// so that a packet after a long quiet spell still goes straight through.
TEST(WireGuardTunnel, IdleTunnelKeptUpByKeepalivesRekeysBeforeItsKeysExpire) {
    FakeClock clock;
    KeyText ka = makeKeys(), kb = makeKeys();
    Tunnel a(ka, kb, &clock, 40), b(kb, ka, &clock, 40);
    for (int step = 1; step <= 3700; ++step) { // 370 s of 100 ms ticks
        clock.advance(100 * Millisecond);
        for (Tunnel* t : {&a, &b}) {
            Output o = t->tick();
            ASSERT_NE(o.kind(), Error) << step;
            exchange(o, *t, t == &a ? b : a);
        }
        // Step 1850 is 185 s, past the 180 s key limit, and step 3700 is 370 s. Data must go
        // straight through both times.
        if (step == 1850 || step == 3700) { // quiet since the start, and since the last probe
            ASSERT_TRUE(delivers(a, b, ipv4Packet(60))) << "at " << step / 10 << " s";
            ASSERT_TRUE(delivers(b, a, ipv4Packet(60))) << "at " << step / 10 << " s";
        }
    }
}

TEST(WireGuardTunnel, SimultaneousInitiationsConverge) {
    Pair p;
    Output initA = p.a.encapsulate(ipv4Packet(60));
    // Each side initiates before it sees the other's message. Each then answers the other's
    // initiation and confirms the response it gets, and data must flow both ways afterwards.
    Output initB = p.b.encapsulate(ipv4Packet(60));
    ASSERT_EQ(initA.type(), 1);
    ASSERT_EQ(initB.type(), 1);
    Output respA = p.a.decapsulate(initB.data);
    Output respB = p.b.decapsulate(initA.data);
    ASSERT_EQ(respA.type(), 2);
    ASSERT_EQ(respB.type(), 2);
    Output kaA = p.a.decapsulate(respB.data);
    Output kaB = p.b.decapsulate(respA.data);
    ASSERT_EQ(kaA.type(), 4);
    ASSERT_EQ(kaB.type(), 4);
    EXPECT_EQ(p.b.decapsulate(kaA.data).kind(), Done);
    EXPECT_EQ(p.a.decapsulate(kaB.data).kind(), Done);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(delivers(p.a, p.b, ipv4Packet(90)));
        EXPECT_TRUE(delivers(p.b, p.a, ipv4Packet(90)));
    }
}

// Both sides with a persistent keepalive tick in lockstep over a lossy,
// reordering link; they must end up with a working session.
TEST(WireGuardTunnel, LockstepPeersOverALossyLinkConverge) {
    for (unsigned seed = 1; seed <= 5; ++seed) {
        FakeClock clock;
        KeyText ka = makeKeys(), kb = makeKeys();
        Tunnel a(ka, kb, &clock, 40), b(kb, ka, &clock, 40);
        std::mt19937 rng(seed);
        std::vector<std::vector<uint8_t>> toA, toB;
        // rng() % 4 == 0 drops about one datagram in four, and results that are not Network are
        // never queued.
        auto route = [&](Output o, std::vector<std::vector<uint8_t>>& q) {
            if (o.kind() == Network && rng() % 4 != 0)
                q.push_back(o.data);
        };
        bool up = false;
        for (int step = 0; step < 600 && !up; ++step) { // 60 s
            clock.advance(100 * Millisecond);
            route(a.tick(), toB);
            route(b.tick(), toA);
            route(a.encapsulate(ipv4Packet(40)), toB);
            route(b.encapsulate(ipv4Packet(40)), toA);
            // Shuffling reorders what arrives within a step.
            std::shuffle(toA.begin(), toA.end(), rng);
            std::shuffle(toB.begin(), toB.end(), rng);
            bool aGot = false, bGot = false;
            // The queues are moved out so that replies go into fresh queues for the next step.
            // clear() leaves the moved-from vectors in a known empty state.
            auto qa = std::move(toA), qb = std::move(toB);
            toA.clear();
            toB.clear();
            for (auto& d : qa) {
                Output o = a.decapsulate(d);
                aGot |= o.kind() == Ipv4;
                route(o, toB);
            }
            for (auto& d : qb) {
                Output o = b.decapsulate(d);
                bGot |= o.kind() == Ipv4;
                route(o, toA);
            }
            // The loop ends at the first step where both sides got an IPv4 packet, or after 600
            // steps of 100 ms.
            up = aGot && bGot;
        }
        EXPECT_TRUE(up) << "seed " << seed;
    }
}

TEST(WireGuardTunnel, PresharedKeyMustMatch) {
    FakeClock clock;
    KeyText ka = makeKeys(), kb = makeKeys(), psk1 = makeKeys(), psk2 = makeKeys();
    {
        // Each psk is made like a secret key, so it is a valid 32-byte base64 key.
        Tunnel a(ka, kb, &clock, 0, psk1.secret.c_str()), b(kb, ka, &clock, 0, psk1.secret.c_str());
        EXPECT_TRUE(handshake(a, b));
        EXPECT_TRUE(delivers(a, b, ipv4Packet(64)));
    }
    Tunnel a(ka, kb, &clock, 0, psk1.secret.c_str()), b(kb, ka, &clock, 0, psk2.secret.c_str());
    Output resp = b.decapsulate(a.encapsulate(ipv4Packet(64)).data);
    // With mismatched psks b still sends a response, but a cannot open it.
    ASSERT_EQ(resp.type(), 2);
    Output r = a.decapsulate(resp.data);
    EXPECT_EQ(r.kind(), Error);
    EXPECT_EQ(r.result.size, WIREGUARD_ERROR_DECRYPT_FAILED);
}

TEST(WireGuardTunnel, InitiationFromAnotherKeyIsRefused) {
    FakeClock clock;
    KeyText ka = makeKeys(), kb = makeKeys(), kc = makeKeys();
    Tunnel c(kc, kb, &clock);  // c knows b's public key and gets mac1 right
    Tunnel b(kb, ka, &clock);  // b expects a
    // mac1 passes, but the static key inside the initiation is c's, not the a that b expects.
    Output r = b.decapsulate(c.encapsulate(ipv4Packet(60)).data);
    EXPECT_EQ(r.kind(), Error);
    EXPECT_EQ(r.result.size, WIREGUARD_ERROR_WRONG_PEER);
}

TEST(WireGuardTunnel, UnderLoadACookieReplyIsSentAndMac2ThenAdmits) {
    Pair p;
    Output init1 = p.a.encapsulate(ipv4Packet(60));
    ASSERT_EQ(p.b.decapsulate(init1.data).type(), 2);
    Output cookie;
    // cookie starts as kind 0 (Done), so the loop runs. It stops at the first cookie reply, or
    // after 20 replays.
    for (int i = 0; i < 20 && cookie.kind() != Network; ++i) // replays keep b busy
        cookie = p.b.decapsulate(init1.data);
    ASSERT_EQ(cookie.kind(), Network);
    ASSERT_EQ(cookie.type(), 3);
    ASSERT_EQ(cookie.data.size(), 64u);
    // A cookie reply names the initiator's sender index in bytes 4 to 7, so it must equal init1's.
    EXPECT_EQ(index(cookie.data, 4), index(init1.data, 4));

    auto wrongIndex = cookie.data;
    // A changed index matches no pending handshake, and a flipped byte 40 breaks the sealed
    // cookie. Only the genuine reply is taken, with Done.
    wrongIndex[4] ^= 1;
    EXPECT_EQ(p.a.decapsulate(wrongIndex).result.size, WIREGUARD_ERROR_UNEXPECTED_COOKIE);
    auto tampered = cookie.data;
    tampered[40] ^= 1;
    EXPECT_EQ(p.a.decapsulate(tampered).result.size, WIREGUARD_ERROR_DECRYPT_FAILED);
    EXPECT_EQ(p.a.decapsulate(cookie.data).kind(), Done);

    // The retransmission carries mac2 from the cookie.
    p.clock.advance(5400 * Millisecond);
    // 5400 ms is past 5 s plus at most 1/3 s of jitter, so this tick retransmits.
    Output init2 = p.a.tick();
    ASSERT_EQ(init2.type(), 1);
    // Bytes 132 to 147 are mac2, the last 16 of the 148; the retransmission must fill them from
    // the cookie.
    EXPECT_NE(std::vector<uint8_t>(init2.data.begin() + 132, init2.data.end()), std::vector<uint8_t>(16, 0));
    for (int i = 0; i < 12; ++i) // b under load again
        p.b.decapsulate(init1.data);
    auto noMac2 = init2.data;
    std::fill(noMac2.begin() + 132, noMac2.end(), 0);
    // Under load, zeroed mac2 earns another cookie reply, while the genuine mac2 gets a response.
    EXPECT_EQ(p.b.decapsulate(noMac2).type(), 3);
    Output resp = p.b.decapsulate(init2.data);
    ASSERT_EQ(resp.type(), 2);
    Output keepalive = p.a.decapsulate(resp.data);
    ASSERT_EQ(keepalive.type(), 4);
    EXPECT_EQ(p.b.decapsulate(keepalive.data).kind(), Done);
}

TEST(WireGuardTunnel, MalformedDatagramsGiveErrors) {
    Pair p;
    ASSERT_TRUE(handshake(p.a, p.b));
    Output good = p.a.encapsulate(ipv4Packet(100));
    // The temporary Pair has its own keys, so this initiation's mac1 is keyed for a different
    // responder.
    Output init = Pair().a.encapsulate(ipv4Packet(60)); // another tunnel's initiation: bad mac1 here
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        uint64_t error;
    };
    // with and cut take the vector by value and return a changed copy, so good.data and init.data
    // stay intact for the final check.
    auto with = [](std::vector<uint8_t> d, size_t at, uint8_t x) {
        d[at] ^= x;
        return d;
    };
    auto cut = [](std::vector<uint8_t> d, size_t n) {
        d.resize(n);
        return d;
    };
    // Wrong lengths and types give INVALID_MESSAGE even for bytes whose MAC would also fail. The
    // transport cases flip receiver-index byte 5, ciphertext byte 20 or the last tag byte, or drop
    // 16 bytes.
    std::vector<Case> cases = {
        {"one byte", {4}, WIREGUARD_ERROR_INVALID_MESSAGE},
        {"type zero", std::vector<uint8_t>(148, 0), WIREGUARD_ERROR_INVALID_MESSAGE},
        {"type five", with(std::vector<uint8_t>(64, 0), 0, 5), WIREGUARD_ERROR_INVALID_MESSAGE},
        {"reserved set", with(good.data, 2, 1), WIREGUARD_ERROR_INVALID_MESSAGE},
        {"short initiation", cut(init.data, 147), WIREGUARD_ERROR_INVALID_MESSAGE},
        {"long initiation", [&] { auto d = init.data; d.push_back(0); return d; }(), WIREGUARD_ERROR_INVALID_MESSAGE},
        {"short response", with(std::vector<uint8_t>(91, 0), 0, 2), WIREGUARD_ERROR_INVALID_MESSAGE},
        {"short cookie", with(std::vector<uint8_t>(63, 0), 0, 3), WIREGUARD_ERROR_INVALID_MESSAGE},
        {"transport shorter than a keepalive", cut(good.data, 31), WIREGUARD_ERROR_INVALID_MESSAGE},
        {"initiation with foreign mac1", init.data, WIREGUARD_ERROR_INVALID_MAC},
        {"response of nobody", with(std::vector<uint8_t>(92, 0), 0, 2), WIREGUARD_ERROR_INVALID_MAC},
        {"unknown receiver", with(good.data, 5, 0x40), WIREGUARD_ERROR_UNKNOWN_INDEX},
        {"flipped ciphertext", with(good.data, 20, 1), WIREGUARD_ERROR_DECRYPT_FAILED},
        {"flipped tag", with(good.data, good.data.size() - 1, 1), WIREGUARD_ERROR_DECRYPT_FAILED},
        {"truncated transport", cut(good.data, good.data.size() - 16), WIREGUARD_ERROR_DECRYPT_FAILED},
        {"cookie for nothing", with(std::vector<uint8_t>(64, 0), 0, 3), WIREGUARD_ERROR_UNEXPECTED_COOKIE},
    };
    for (const auto& c : cases) {
        Output r = p.b.decapsulate(c.data);
        EXPECT_EQ(r.kind(), Error) << c.name;
        EXPECT_EQ(r.result.size, c.error) << c.name;
    }
    // The session survives all of that.
    EXPECT_EQ(p.b.decapsulate(good.data).kind(), Ipv4);
    EXPECT_TRUE(delivers(p.b, p.a, ipv4Packet(64)));
}

TEST(WireGuardTunnel, NeverWritesPastTheGivenOutputSize) {
    Pair p;
    ASSERT_TRUE(handshake(p.a, p.b));
    auto packet = ipv4Packet(1000);
    constexpr uint8_t Canary = 0xcd;
    // A 1000-byte packet seals to 32 + 1008 = 1040 bytes, so every size up to 1039 is too small.
    // The 64 canary bytes past each size must stay untouched.
    for (uint32_t size : {0u, 31u, 147u, 1000u, 1039u}) {
        std::vector<uint8_t> out(size + 64, Canary);
        WireGuardResult r = WireGuardEngine::encapsulate(p.a.handle(), packet.data(), uint32_t(packet.size()),
                                                         out.data(), size);
        EXPECT_EQ(uint32_t(r.kind), Error) << size;
        EXPECT_EQ(r.size, WIREGUARD_ERROR_BUFFER_TOO_SMALL);
        EXPECT_TRUE(std::all_of(out.begin() + size, out.end(), [](uint8_t c) { return c == Canary; })) << size;
    }
    Output d = p.a.encapsulate(packet);
    ASSERT_EQ(d.data.size(), 1040u);
    // 1007 is one short of the 1008 padded plaintext, and is refused although the packet itself is
    // 1000 bytes.
    for (uint32_t size : {0u, 999u, 1007u}) {
        std::vector<uint8_t> out(size + 64, Canary);
        WireGuardResult r = WireGuardEngine::decapsulate(p.b.handle(), d.data.data(), uint32_t(d.data.size()),
                                                         out.data(), size);
        EXPECT_EQ(r.size, WIREGUARD_ERROR_BUFFER_TOO_SMALL) << size;
        EXPECT_TRUE(std::all_of(out.begin() + size, out.end(), [](uint8_t c) { return c == Canary; })) << size;
    }
    // A tick with a small buffer waits instead of failing on every call.
    uint8_t small[16];
    EXPECT_EQ(uint32_t(WireGuardEngine::tick(p.a.handle(), small, sizeof small).kind), Done);
    // A null output of size 0 is an invalid argument rather than too small. A null handle makes
    // tick report Error.
    EXPECT_EQ(WireGuardEngine::decapsulate(p.b.handle(), d.data.data(), uint32_t(d.data.size()), nullptr, 0).size,
              WIREGUARD_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(uint32_t(WireGuardEngine::tick(nullptr, small, sizeof small).kind), Error);
}

TEST(WireGuardTunnel, CreateRefusesUnreadableKeys) {
    KeyText k = makeKeys(), peer = makeKeys();
    std::string zero = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="; // a point of small order
    // The secret is cut to 43 of its 44 base64 characters, and the public key gets one extra
    // character.
    std::string shortKey = k.secret.substr(0, 43), longKey = peer.pub + "A";
    struct Case {
        const char* secret;
        const char* pub;
        const char* psk;
    } cases[] = {
        {nullptr, peer.pub.c_str(), nullptr},
        {k.secret.c_str(), nullptr, nullptr},
        {"", peer.pub.c_str(), nullptr},
        {k.secret.c_str(), "not base64 at all", nullptr},
        {shortKey.c_str(), peer.pub.c_str(), nullptr},
        {k.secret.c_str(), longKey.c_str(), nullptr},
        {k.secret.c_str(), zero.c_str(), nullptr},
        {k.secret.c_str(), peer.pub.c_str(), "short"},
    };
    for (const auto& c : cases) {
        // Every case must fail. freeTunnel runs on each result anyway, so the test also expects it
        // to accept a null handle.
        WireGuardTunnelHandle h = WireGuardEngine::createTunnel(c.secret, c.pub, c.psk, 40, 0);
        EXPECT_EQ(h, nullptr) << (c.pub ? c.pub : "null");
        WireGuardEngine::freeTunnel(h);
    }
    WireGuardTunnelHandle h = WireGuardEngine::createTunnel(k.secret.c_str(), peer.pub.c_str(), nullptr, 40, 0);
    EXPECT_NE(h, nullptr);
    WireGuardEngine::freeTunnel(h);
}
