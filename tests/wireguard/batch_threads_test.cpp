// The crypto pool under several callers at once (run under TSan): every
// index of a set runs exactly once, and batches of many tunnels on several
// threads keep each tunnel's order while keypairs rotate and tunnels end in
// the middle of bursts.
#include "tunnel_pair.h"
#include "WireGuardPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace wgtest;

namespace {

// Calls configureForTesting(3, 6) during static initialization, so it runs before any test body in
// this binary. The comma operator discards the call's result and stores true, which lets the call
// sit in a namespace-scope initializer.
const bool poolForced = (WireGuardPool::configureForTesting(3, 6), true);

// Holds one atomic counter per index, all starting at zero. The size is fixed in the constructor
// because the vector's elements are atomics.
struct Counts {
    std::vector<std::atomic<uint32_t>> seen;
    explicit Counts(size_t n) : seen(n) {}
};

// Callback given to runAll. It indexes seen without a bound check, so runAll must pass only
// indices below the count it was given. Relaxed increments are enough because only each slot's
// total is read.
void countIndex(void* context, uint32_t index) {
    static_cast<Counts*>(context)->seen[index].fetch_add(1, std::memory_order_relaxed);
}

} // namespace

TEST(WireGuardPool, EveryIndexRunsOnceWithCallersAtOnce) {
    // Requires the pool to report at least one worker thread before any work is submitted.
    ASSERT_GT(WireGuardPool::threadCount(), 0u);
    constexpr int Callers = 4;
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < Callers; ++c)
        callers.emplace_back([&, c] {
            for (uint32_t round = 0; round < 300; ++round) {
                // Counts run from 1 to 300 and differ between callers in the same round. For
                // example, round 0 gives 1 for caller 0 and 8 for caller 1, and round 23 gives 300
                // for caller 0.
                const uint32_t count = 1 + (round * 13 + uint32_t(c) * 7) % 300;
                // A fresh set of counters each round, so counts from an earlier round cannot carry
                // over.
                Counts counts(count);
                WireGuardPool::runAll(&countIndex, &counts, count);
                // An index run zero times or twice both count as wrong. The total is checked once,
                // after every caller has joined.
                for (auto& s : counts.seen)
                    if (s.load(std::memory_order_relaxed) != 1)
                        wrong.fetch_add(1);
            }
        });
    for (auto& t : callers)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

namespace {

// Raw result-kind numbers. They are matched against the bytes stored in ThreadBatch::kinds and
// against Output::kind().
constexpr uint32_t Network = 1, Ipv4 = 4, Done = 0, Queued = 8;

// Byte 20 holds the peer and bytes 21 to 23 hold the low 24 bits of n, least significant first.
// The length cycles through seven sizes, so n = 3 gives 100 + 3 * 190 = 670.
std::vector<uint8_t> numbered(uint32_t peer, uint32_t n) {
    std::vector<uint8_t> p = ipv4Packet(100 + (n % 7) * 190, uint8_t(peer));
    p[20] = uint8_t(peer);
    p[21] = uint8_t(n);
    p[22] = uint8_t(n >> 8);
    p[23] = uint8_t(n >> 16);
    return p;
}
uint32_t numberOf(const std::vector<uint8_t>& p) { return uint32_t(p[21]) | uint32_t(p[22]) << 8 | uint32_t(p[23]) << 16; }

// A peer: two tunnels on one fake clock, and what each side expects next.
struct Peer {
    // Each peer has its own clock, so advancing it for one peer's rekey leaves the other peers'
    // timers alone.
    FakeClock clock;
    KeyText ka = makeKeys(), kb = makeKeys();
    std::unique_ptr<Tunnel> a, b;
    // sent is the number given to the next queued packet, and received is the number expected next
    // on b. Both restart at 0 whenever make builds new tunnels.
    uint32_t sent = 0, received = 0;
    bool up = false;

    void make() {
        a = std::make_unique<Tunnel>(ka, kb, &clock);
        b = std::make_unique<Tunnel>(kb, ka, &clock);
        sent = received = 0;
        Output init = a->encapsulate(ipv4Packet(60));
        Output resp = b->decapsulate(init.data);
        Output keepalive = a->decapsulate(resp.data);
        // up is true only if a's first send produced an initiation (type 1), b answered with a
        // response (type 2), and b consumed a's keepalive with Done.
        up = init.type() == 1 && resp.type() == 2 && b->decapsulate(keepalive.data).kind() == Done;
    }
};

// One thread's batch; deliveries go to the peer the job was queued for.
struct ThreadBatch {
    WireGuardBatchHandle handle = nullptr;
    std::vector<std::vector<uint8_t>> datagrams; // by job: the sealed datagram
    // Maps each job number from encapsulateBatched back to the peer that queued it.
    std::vector<Peer*> owner;                    // by job
    std::vector<uint8_t> kinds;
    std::vector<std::vector<uint8_t>> packets;
    // The per-job vectors are sized WIREGUARD_BATCH_JOBS because job numbers index them without a
    // bound check.
    ThreadBatch() : owner(WIREGUARD_BATCH_JOBS), kinds(WIREGUARD_BATCH_JOBS), packets(WIREGUARD_BATCH_JOBS) {
        // this is passed as the context, so the static deliver can reach this batch's vectors.
        handle = WireGuardEngine::createBatch(&deliver, this);
    }
    ~ThreadBatch() { WireGuardEngine::freeBatch(handle); }
    // Copies the bytes only for network and tunnel results. Every other kind clears the slot, so a
    // job number reused from an earlier round never keeps stale data.
    static void deliver(void* context, uint32_t job, WireGuardResult r, uint8_t* data) {
        auto* self = static_cast<ThreadBatch*>(context);
        self->kinds[job] = uint8_t(r.kind);
        if (r.kind == WireGuardResultKind::WriteToNetwork || r.kind == WireGuardResultKind::WriteToTunnelIpv4)
            self->packets[job].assign(data, data + r.size);
        else
            self->packets[job].clear();
    }
};

} // namespace

TEST(WireGuardPool, ManyPeersOnSeveralThreadsKeepTheirOrderThroughRekeysAndEnds) {
    constexpr int Threads = 3;
    constexpr int PeersPerThread = 6;
    constexpr int Rounds = 60;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&, t] {
            // Peers and batches belong to one thread. Only failures is shared between threads.
            std::vector<std::unique_ptr<Peer>> peers;
            for (int i = 0; i < PeersPerThread; ++i) {
                peers.push_back(std::make_unique<Peer>());
                peers.back()->make();
                if (!peers.back()->up)
                    failures.fetch_add(1);
            }
            ThreadBatch send, receive;
            std::vector<uint8_t> out(BufferSize); // what is not queued; nothing should be
            for (int round = 0; round < Rounds; ++round) {
                // A burst of every peer's packets, interleaved, sealed together.
                std::vector<uint32_t> jobs;
                // Gives 5 to 34 packets per peer. For example, round 0 on thread 2 gives 7 packets
                // for each of 6 peers, which is 42 jobs.
                const uint32_t perPeer = 5 + uint32_t(round + t) % 30;
                // Peers are interleaved, so consecutive jobs belong to different peers while each
                // peer's own numbers rise.
                for (uint32_t n = 0; n < perPeer; ++n)
                    for (int i = 0; i < PeersPerThread; ++i) {
                        Peer& p = *peers[i];
                        std::vector<uint8_t> packet = numbered(uint32_t(i), p.sent);
                        WireGuardResult r = WireGuardEngine::encapsulateBatched(
                            send.handle, p.a->handle(), packet.data(), uint32_t(packet.size()), out.data(), BufferSize);
                        if (r.kind != WireGuardResultKind::Queued) {
                            failures.fetch_add(1);
                            continue;
                        }
                        // sent advances only for queued packets, so the numbers stay consecutive
                        // even after a refusal.
                        ++p.sent;
                        // On Queued, size carries the job number.
                        send.owner[r.size] = &p;
                        jobs.push_back(uint32_t(r.size));
                    }
                // A peer ends with its burst queued now and then.
                if (round % 7 == 3) {
                    Peer& gone = *peers[size_t(round) % PeersPerThread];
                    gone.a.reset();
                    gone.b.reset();
                }
                WireGuardEngine::runBatch(send.handle);
                // The datagrams, opened together on the other side.
                std::vector<Peer*> receivedBy(WIREGUARD_BATCH_JOBS, nullptr);
                for (uint32_t job : jobs) {
                    Peer* p = send.owner[job];
                    // An ended peer's jobs must come back as Error and are not passed to the other
                    // side.
                    if (!p->b) {
                        if (send.kinds[job] != uint8_t(WireGuardResultKind::Error))
                            failures.fetch_add(1);
                        continue;
                    }
                    if (send.kinds[job] != Network) {
                        failures.fetch_add(1);
                        continue;
                    }
                    std::vector<uint8_t>& d = send.packets[job];
                    // Datagrams are queued on b in send-job order, so each peer's packets enter
                    // the receive batch in their original order.
                    WireGuardResult r = WireGuardEngine::decapsulateBatched(receive.handle, p->b->handle(), d.data(),
                                                                            uint32_t(d.size()), out.data(), BufferSize);
                    if (r.kind != WireGuardResultKind::Queued) {
                        failures.fetch_add(1);
                        continue;
                    }
                    receivedBy[r.size] = p;
                }
                WireGuardEngine::runBatch(receive.handle);
                for (uint32_t job = 0; job < WIREGUARD_BATCH_JOBS; ++job) {
                    Peer* p = receivedBy[job];
                    if (!p)
                        continue;
                    // received++ is evaluated only when the kind is Ipv4, so a wrong kind does not
                    // shift the numbers expected later.
                    if (receive.kinds[job] != Ipv4 || numberOf(receive.packets[job]) != p->received++)
                        failures.fetch_add(1);
                }
                // Ended peers are rebuilt and start numbering again. In rounds 5, 16, 27, 38 and
                // 49, the other peers renew their keys.
                for (auto& p : peers) {
                    if (!p->a) {
                        p->make();
                        if (!p->up)
                            failures.fetch_add(1);
                    } else if (round % 11 == 5) {
                        // A new handshake, started by a send that gets no answer.
                        p->a->encapsulate(numbered(0, 0));
                        // Advances only this peer's clock. After that, tick is expected to return
                        // an initiation.
                        p->clock.advance(15 * Second);
                        Output init = p->a->tick();
                        Output resp = p->b->decapsulate(init.data);
                        Output keepalive = p->a->decapsulate(resp.data);
                        // sent and received are not reset here, because the same tunnels carry on
                        // under the new keypair.
                        if (init.type() != 1 || p->b->decapsulate(keepalive.data).kind() != Done)
                            failures.fetch_add(1);
                    }
                }
            }
        });
    for (auto& t : threads)
        t.join();
    // All per-thread checks were added into failures, so one zero covers every thread and round.
    EXPECT_EQ(failures.load(), 0);
}
