// Batches of our engine: transport data of many tunnels crypted on the pool
// and delivered in the order it was queued, with the replay window, keypair
// rotation and the end of tunnels and keypairs as the one-by-one calls have
// them.
#include "tunnel_pair.h"
#include "WireGuardPool.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace wgtest;

namespace {

constexpr uint32_t Network = 1, Ipv4 = 4, Done = 0, Error = 2, Queued = 8;

// The pool runs even where the machine has few cores.
const bool poolForced = (WireGuardPool::configureForTesting(3, 6), true);

struct Pair {
    FakeClock clock;
    KeyText ka = makeKeys(), kb = makeKeys();
    std::unique_ptr<Tunnel> a = std::make_unique<Tunnel>(ka, kb, &clock);
    std::unique_ptr<Tunnel> b = std::make_unique<Tunnel>(kb, ka, &clock);
};

::testing::AssertionResult handshake(Tunnel& from, Tunnel& to) {
    Output init = from.encapsulate(ipv4Packet(60));
    Output resp = to.decapsulate(init.data);
    Output keepalive = from.decapsulate(resp.data);
    Output confirmed = to.decapsulate(keepalive.data);
    if (init.type() != 1 || resp.type() != 2 || keepalive.type() != 4 || confirmed.kind() != Done)
        return ::testing::AssertionFailure() << "handshake failed";
    return ::testing::AssertionSuccess();
}

// A packet that carries its number in its body.
std::vector<uint8_t> numbered(uint32_t n, size_t length = 200) {
    std::vector<uint8_t> p = ipv4Packet(length, uint8_t(n * 7));
    p[20] = uint8_t(n);
    p[21] = uint8_t(n >> 8);
    return p;
}

// One batch and what it delivered, in delivery order.
struct Delivery {
    uint32_t job;
    uint32_t kind;
    uint64_t size;
    std::vector<uint8_t> data;
};

class Batch {
public:
    Batch() : handle_(WireGuardEngine::createBatch(&Batch::deliverThunk, this)) {}
    ~Batch() { free(); }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    void free() {
        if (handle_)
            WireGuardEngine::freeBatch(handle_);
        handle_ = nullptr;
    }
    WireGuardBatchHandle handle() const { return handle_; }

    // Queued: the job's number; otherwise the immediate result.
    Output encapsulate(Tunnel& t, const std::vector<uint8_t>& p) {
        std::vector<uint8_t> out(BufferSize, 0);
        return take(WireGuardEngine::encapsulateBatched(handle_, t.handle(), p.data(), uint32_t(p.size()), out.data(),
                                                        BufferSize),
                    out);
    }
    Output decapsulate(Tunnel& t, const std::vector<uint8_t>& d) {
        std::vector<uint8_t> out(BufferSize, 0);
        return take(WireGuardEngine::decapsulateBatched(handle_, t.handle(), d.data(), uint32_t(d.size()), out.data(),
                                                        BufferSize),
                    out);
    }
    void run() { WireGuardEngine::runBatch(handle_); }

    std::vector<Delivery> delivered;
    std::function<void(const Delivery&)> onDelivery; // runs inside the delivery

private:
    static void deliverThunk(void* context, uint32_t job, WireGuardResult r, uint8_t* data) {
        auto* self = static_cast<Batch*>(context);
        Delivery d{job, uint32_t(r.kind), r.size, {}};
        if (r.kind != WireGuardResultKind::Error && r.kind != WireGuardResultKind::Done)
            d.data.assign(data, data + r.size);
        self->delivered.push_back(d);
        if (self->onDelivery)
            self->onDelivery(self->delivered.back());
    }
    WireGuardBatchHandle handle_;
};

} // namespace

// Each way through the engine, batched or one by one on either side, a burst
// of numbered packets comes out whole and in order.
struct Way {
    bool batchedSend, batchedReceive;
};
class BatchOrder : public ::testing::TestWithParam<Way> {};

TEST_P(BatchOrder, ABurstOfNumberedPacketsArrivesInOrderBothWays) {
    const Way way = GetParam();
    Pair p;
    ASSERT_TRUE(handshake(*p.a, *p.b));
    constexpr uint32_t Count = 200;
    for (int direction = 0; direction < 2; ++direction) {
        Tunnel& from = direction == 0 ? *p.a : *p.b;
        Tunnel& to = direction == 0 ? *p.b : *p.a;
        Batch send, receive;
        std::vector<std::vector<uint8_t>> datagrams;
        for (uint32_t n = 0; n < Count; ++n) {
            std::vector<uint8_t> packet = numbered(n, 60 + (n * 37) % 1400);
            if (!way.batchedSend) {
                Output o = from.encapsulate(packet);
                ASSERT_EQ(o.kind(), Network) << n;
                datagrams.push_back(o.data);
                continue;
            }
            Output o = send.encapsulate(from, packet);
            ASSERT_EQ(o.kind(), Queued) << n;
            EXPECT_EQ(o.result.size, n);
        }
        if (way.batchedSend) {
            send.run();
            ASSERT_EQ(send.delivered.size(), Count);
            for (uint32_t n = 0; n < Count; ++n) {
                ASSERT_EQ(send.delivered[n].job, n);
                ASSERT_EQ(send.delivered[n].kind, Network) << n;
                datagrams.push_back(send.delivered[n].data);
            }
        }
        std::vector<std::vector<uint8_t>> packets;
        for (uint32_t n = 0; n < Count; ++n) {
            if (!way.batchedReceive) {
                Output o = to.decapsulate(datagrams[n]);
                ASSERT_EQ(o.kind(), Ipv4) << n;
                packets.push_back(o.data);
                continue;
            }
            ASSERT_EQ(receive.decapsulate(to, datagrams[n]).kind(), Queued) << n;
        }
        if (way.batchedReceive) {
            receive.run();
            ASSERT_EQ(receive.delivered.size(), Count);
            for (const Delivery& d : receive.delivered) {
                ASSERT_EQ(d.kind, Ipv4) << d.job;
                packets.push_back(d.data);
            }
        }
        for (uint32_t n = 0; n < Count; ++n)
            ASSERT_EQ(packets[n], numbered(n, 60 + (n * 37) % 1400)) << "direction " << direction << " packet " << n;
    }
}
INSTANTIATE_TEST_SUITE_P(WireGuardBatch, BatchOrder,
                         ::testing::Values(Way{true, true}, Way{true, false}, Way{false, true}));

TEST(WireGuardBatch, ReplayedTamperedAndOtherMessagesGetTheirOwnResults) {
    Pair p;
    ASSERT_TRUE(handshake(*p.a, *p.b));
    std::vector<std::vector<uint8_t>> d;
    for (uint32_t n = 0; n < 8; ++n)
        d.push_back(p.a->encapsulate(numbered(n)).data);
    std::vector<uint8_t> tampered = d[3];
    tampered[40] ^= 1;
    Batch b;
    for (const auto* m : {&d[0], &d[1], &d[1], &tampered, &d[4], &d[0], &d[5]})
        ASSERT_EQ(b.decapsulate(*p.b, *m).kind(), Queued);
    // A message that is not transport data delivers what came before it and
    // is answered at once.
    std::vector<uint8_t> garbage(40, 0);
    garbage[0] = 9;
    Output refused = b.decapsulate(*p.b, garbage);
    EXPECT_EQ(refused.kind(), Error);
    EXPECT_EQ(refused.result.size, uint64_t(WIREGUARD_ERROR_INVALID_MESSAGE));
    ASSERT_EQ(b.delivered.size(), 7u);
    const std::vector<std::pair<uint32_t, uint64_t>> want = {
        {Ipv4, 200}, {Ipv4, 200}, {Error, WIREGUARD_ERROR_REPLAYED}, {Error, WIREGUARD_ERROR_DECRYPT_FAILED},
        {Ipv4, 200}, {Error, WIREGUARD_ERROR_REPLAYED}, {Ipv4, 200}};
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(b.delivered[i].kind, want[i].first) << i;
        EXPECT_EQ(b.delivered[i].size, want[i].second) << i;
    }
    // The tampered one never took its counter: the real one still opens.
    ASSERT_EQ(b.decapsulate(*p.b, d[3]).kind(), Queued);
    b.run();
    EXPECT_EQ(b.delivered.back().kind, Ipv4);
}

// The receiver holds three keypairs' datagrams queued: the first datagram of
// the new keypair confirms it and ends the oldest, whose later datagram (queued
// while the batch runs, so not crypted yet) is then refused as the one-by-one
// call refuses it; its earlier one was opened before the end.
TEST(WireGuardBatch, AKeypairEndingMidBatchIsNeverUsedAfterItsEnd) {
    Pair p;
    ASSERT_TRUE(handshake(*p.a, *p.b)); // K0
    std::vector<uint8_t> oldFirst = p.a->encapsulate(numbered(1)).data;
    std::vector<uint8_t> oldSecond = p.a->encapsulate(numbered(2)).data;
    // A datagram that gets no answer for 15 s makes A start a new handshake.
    auto startHandshake = [&] {
        p.a->encapsulate(numbered(0));
        p.clock.advance(15 * Second);
        return p.a->tick();
    };
    Output init = startHandshake();
    ASSERT_EQ(init.type(), 1);
    Output resp = p.b->decapsulate(init.data);
    ASSERT_EQ(p.b->decapsulate(p.a->decapsulate(resp.data).data).kind(), Done); // K1 current, K0 previous
    init = startHandshake();
    ASSERT_EQ(init.type(), 1);
    resp = p.b->decapsulate(init.data); // K2 waits in B's next
    ASSERT_EQ(resp.type(), 2);
    std::vector<uint8_t> keepaliveNew = p.a->decapsulate(resp.data).data;
    ASSERT_EQ(keepaliveNew.size(), 32u);
    std::vector<uint8_t> dataNew = p.a->encapsulate(numbered(4)).data;

    Batch b;
    for (const auto* m : {&oldFirst, &keepaliveNew, &dataNew})
        ASSERT_EQ(b.decapsulate(*p.b, *m).kind(), Queued);
    // Queued during the run, so not crypted yet when K0 ends.
    b.onDelivery = [&](const Delivery& d) {
        if (d.job == 0) {
            EXPECT_EQ(b.decapsulate(*p.b, oldSecond).kind(), Queued);
        }
    };
    b.run();
    ASSERT_EQ(b.delivered.size(), 4u);
    EXPECT_EQ(b.delivered[0].kind, Ipv4);
    EXPECT_EQ(b.delivered[0].data, numbered(1));
    EXPECT_EQ(b.delivered[1].kind, Done); // the keepalive confirms K2, K0 ends
    EXPECT_EQ(b.delivered[2].kind, Ipv4);
    EXPECT_EQ(b.delivered[3].kind, Error);
    EXPECT_EQ(b.delivered[3].size, uint64_t(WIREGUARD_ERROR_UNKNOWN_INDEX));
    // The same datagram one by one: refused alike.
    EXPECT_EQ(p.b->decapsulate(oldSecond).result.size, uint64_t(WIREGUARD_ERROR_UNKNOWN_INDEX));
}

// A one-by-one call on a tunnel with queued jobs delivers them first: the
// tick that zeroes the keys comes after the datagrams that arrived before it.
TEST(WireGuardBatch, AnOrdinaryCallDeliversWhatTheTunnelQueuedFirst) {
    Pair p;
    ASSERT_TRUE(handshake(*p.a, *p.b));
    Batch b;
    for (uint32_t n = 0; n < 10; ++n)
        ASSERT_EQ(b.decapsulate(*p.b, p.a->encapsulate(numbered(n)).data).kind(), Queued);
    p.clock.advance(541 * Second);
    p.b->tick();
    ASSERT_EQ(b.delivered.size(), 10u);
    for (uint32_t n = 0; n < 10; ++n)
        EXPECT_EQ(b.delivered[n].data, numbered(n)) << n;
}

TEST(WireGuardBatch, FreedTunnelsJobsGoNowhereAndTheOthersKeepTheirOrder) {
    Pair one, two, three;
    for (Pair* p : {&one, &two, &three})
        ASSERT_TRUE(handshake(*p->a, *p->b));
    Batch b;
    for (uint32_t n = 0; n < 30; ++n)
        for (Pair* p : {&one, &two, &three})
            ASSERT_EQ(b.encapsulate(*p->a, numbered(n)).kind(), Queued);
    one.a.reset(); // freed while queued
    // Freed from inside a delivery: its later jobs go nowhere either.
    b.onDelivery = [&](const Delivery& d) {
        if (d.job == 40)
            two.a.reset();
    };
    b.run();
    ASSERT_EQ(b.delivered.size(), 90u);
    uint32_t threeSeen = 0;
    for (const Delivery& d : b.delivered) {
        const uint32_t owner = d.job % 3;
        if (owner == 0 || (owner == 1 && d.job > 40)) {
            EXPECT_EQ(d.kind, Error) << d.job;
            EXPECT_EQ(d.size, uint64_t(WIREGUARD_ERROR_UNKNOWN_INDEX)) << d.job;
            continue;
        }
        ASSERT_EQ(d.kind, Network) << d.job;
        Output o = (owner == 1 ? *two.b : *three.b).decapsulate(d.data);
        ASSERT_EQ(o.kind(), Ipv4) << d.job;
        if (owner == 2) {
            EXPECT_EQ(o.data, numbered(threeSeen++)) << d.job;
        }
    }
    EXPECT_EQ(threeSeen, 30u);
}

TEST(WireGuardBatch, ABatchFreedWithJobsQueuedLeavesItsTunnelsWorking) {
    Pair p;
    ASSERT_TRUE(handshake(*p.a, *p.b));
    auto b = std::make_unique<Batch>();
    for (uint32_t n = 0; n < 20; ++n)
        ASSERT_EQ(b->encapsulate(*p.a, numbered(n)).kind(), Queued);
    b.reset();
    Output o = p.a->encapsulate(numbered(99));
    ASSERT_EQ(o.kind(), Network);
    // The queued packets took counters: the next one still opens.
    EXPECT_EQ(p.b->decapsulate(o.data).data, numbered(99));
}

TEST(WireGuardBatch, AFullBatchRunsFirstAndRefusesOnlyWhileItRuns) {
    Pair p;
    ASSERT_TRUE(handshake(*p.a, *p.b));
    Batch b;
    const uint32_t jobs = WIREGUARD_BATCH_JOBS;
    for (uint32_t n = 0; n < jobs + 10; ++n)
        ASSERT_EQ(b.encapsulate(*p.a, numbered(n)).kind(), Queued) << n;
    EXPECT_EQ(b.delivered.size(), size_t(jobs)); // the first run made room
    b.run();
    ASSERT_EQ(b.delivered.size(), size_t(jobs + 10));
    for (uint32_t n = 0; n < jobs + 10; ++n)
        ASSERT_EQ(p.b->decapsulate(b.delivered[n].data).data, numbered(n)) << n;

    // Deliveries that queue more, past the batch's room, are refused: a full
    // queue drops, it never reorders.
    b.delivered.clear();
    uint32_t refused = 0, queuedInside = 0;
    b.onDelivery = [&](const Delivery& d) {
        if (d.job != 0)
            return;
        for (uint32_t n = 0; n < jobs; ++n) {
            Output o = b.encapsulate(*p.a, numbered(1000 + n));
            if (o.kind() == Queued)
                ++queuedInside;
            else if (o.kind() == Error && o.result.size == WIREGUARD_ERROR_BUFFER_TOO_SMALL)
                ++refused;
        }
    };
    ASSERT_EQ(b.encapsulate(*p.a, numbered(0)).kind(), Queued);
    b.run();
    EXPECT_EQ(queuedInside, jobs - 1);
    EXPECT_EQ(refused, 1u);
    ASSERT_EQ(b.delivered.size(), size_t(jobs));
    for (uint32_t n = 1; n < jobs; ++n)
        EXPECT_EQ(p.b->decapsulate(b.delivered[n].data).data, numbered(1000 + n - 1)) << n;
}

// A delivery of one batch that queues its tunnel's data into another: the
// tunnel stays in the batch that holds its jobs, so its packets keep one
// order.
TEST(WireGuardBatch, ATunnelHasJobsInOneBatchAtATime) {
    Pair p;
    ASSERT_TRUE(handshake(*p.a, *p.b));
    Batch first, second;
    std::vector<std::vector<uint8_t>> sent; // both batches' datagrams, as delivered
    uint32_t refused = 0;
    auto collect = [&](const Delivery& d) {
        if (d.kind == Network)
            sent.push_back(d.data);
    };
    second.onDelivery = collect;
    first.onDelivery = [&](const Delivery& d) {
        collect(d);
        if (d.job != 0)
            return;
        Output o = second.encapsulate(*p.a, numbered(100));
        if (o.kind() == Error && o.result.size == WIREGUARD_ERROR_BUFFER_TOO_SMALL)
            ++refused;
        second.run();
    };
    for (uint32_t n = 0; n < 10; ++n)
        ASSERT_EQ(first.encapsulate(*p.a, numbered(n)).kind(), Queued);
    first.run();
    EXPECT_EQ(refused, 1u);
    EXPECT_TRUE(second.delivered.empty());
    ASSERT_EQ(sent.size(), 10u);
    for (uint32_t n = 0; n < 10; ++n)
        EXPECT_EQ(p.b->decapsulate(sent[n]).data, numbered(n)) << n;
    // Once the first batch is done the second takes the tunnel.
    ASSERT_EQ(second.encapsulate(*p.a, numbered(10)).kind(), Queued);
    second.run();
    ASSERT_EQ(second.delivered.size(), 1u);
    EXPECT_EQ(p.b->decapsulate(second.delivered[0].data).data, numbered(10));
}

// Freed inside a delivery, after another batch was tried and with jobs queued
// behind it that are not crypted yet: the batch that has its jobs forgets
// them, and none is crypted with its freed keys.
TEST(WireGuardBatch, ATunnelFreedInADeliveryAfterAnotherBatchWasTriedIsForgotten) {
    Pair q;
    ASSERT_TRUE(handshake(*q.a, *q.b));
    Batch third, fourth;
    third.onDelivery = [&](const Delivery& d) {
        if (d.job != 0)
            return;
        EXPECT_EQ(third.encapsulate(*q.a, numbered(50)).kind(), Queued);
        EXPECT_EQ(fourth.encapsulate(*q.a, numbered(51)).kind(), Error);
        q.a.reset();
    };
    for (uint32_t n = 0; n < 5; ++n)
        ASSERT_EQ(third.encapsulate(*q.a, numbered(n)).kind(), Queued);
    third.run();
    ASSERT_EQ(third.delivered.size(), 6u);
    EXPECT_EQ(third.delivered[0].kind, Network);
    for (uint32_t n = 1; n < 6; ++n) {
        EXPECT_EQ(third.delivered[n].kind, Error) << n;
        EXPECT_EQ(third.delivered[n].size, uint64_t(WIREGUARD_ERROR_UNKNOWN_INDEX)) << n;
    }
    fourth.run();
    EXPECT_TRUE(fourth.delivered.empty());
}
