// The process-wide log hook, and tunnels used on many threads at once.
#include "tunnel_pair.h"
#include "WireGuardCrypto.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

using namespace wgtest;

namespace {
std::mutex linesMutex;
std::vector<std::string> lines;
void record(const char* line) {
    std::lock_guard<std::mutex> lock(linesMutex);
    lines.emplace_back(line);
}
void other(const char*) {}
} // namespace

TEST(WireGuardLog, FirstInstallWinsAndLinesCarryPrefixTextNewlineButNoKey) {
    ASSERT_TRUE(WireGuardEngine::setLogCallback(&record));
    EXPECT_FALSE(WireGuardEngine::setLogCallback(&other));
    EXPECT_FALSE(WireGuardEngine::setLogCallback(&record));

    FakeClock clock;
    KeyText ka = makeKeys(), kb = makeKeys();
    Tunnel a(ka, kb, &clock), b(kb, ka, &clock);
    Output init = a.encapsulate(ipv4Packet(60));
    Output resp = b.decapsulate(init.data);
    a.decapsulate(resp.data);

    std::lock_guard<std::mutex> lock(linesMutex);
    ASSERT_GE(lines.size(), 3u);
    bool sawInitiation = false;
    for (const auto& l : lines) {
        ASSERT_GT(l.size(), 29u) << l;
        EXPECT_EQ(l.back(), '\n');
        EXPECT_EQ(l.substr(26, 2), ": ") << l; // 28-character prefix
        std::string text = l.substr(28, l.size() - 29);
        sawInitiation |= text == "Sending handshake initiation";
        for (const std::string* key : {&ka.secret, &kb.secret, &ka.pub, &kb.pub})
            EXPECT_EQ(l.find(*key), std::string::npos);
    }
    EXPECT_TRUE(sawInitiation);
}

// Tunnels share nothing: many pairs handshake and carry data on their own
// threads, and each tunnel is freed on another thread than the one that used it.
TEST(WireGuardConcurrency, IndependentTunnelsOnManyThreads) {
    constexpr int Threads = 6;
    std::vector<std::unique_ptr<Tunnel>> made(Threads * 2);
    std::vector<int> delivered(Threads, 0);
    std::vector<FakeClock> clocks(Threads);
    {
        std::vector<std::thread> workers;
        for (int t = 0; t < Threads; ++t) {
            workers.emplace_back([&, t] {
                KeyText ka = makeKeys(), kb = makeKeys();
                made[2 * t] = std::make_unique<Tunnel>(ka, kb, &clocks[t]);
                made[2 * t + 1] = std::make_unique<Tunnel>(kb, ka, &clocks[t]);
                Tunnel& a = *made[2 * t];
                Tunnel& b = *made[2 * t + 1];
                Output resp = b.decapsulate(a.encapsulate(ipv4Packet(60)).data);
                b.decapsulate(a.decapsulate(resp.data).data);
                for (int i = 0; i < 200; ++i) {
                    auto packet = ipv4Packet(100 + i, uint8_t(i));
                    if (b.decapsulate(a.encapsulate(packet).data).data == packet)
                        ++delivered[t];
                    clocks[t].advance(100 * Millisecond);
                    a.tick();
                    b.tick();
                }
            });
        }
        for (auto& w : workers)
            w.join();
    }
    for (int t = 0; t < Threads; ++t)
        EXPECT_EQ(delivered[t], 200) << t;
    std::thread freer([&] { made.clear(); });
    freer.join();
}

namespace {
// A key that outlives its thread's cipher contexts: a thread-local made
// before them is freed after them, at the thread's exit.
std::atomic<int> lateSeals{0}, lateSealsRefused{0};
struct LateKey {
    std::unique_ptr<WireGuardCrypto::AeadContext> key;
    ~LateKey() {
        if (!key)
            return;
        uint8_t data[32] = {};
        lateSeals.fetch_add(1);
        if (!key->seal(1, data, 16, data))
            lateSealsRefused.fetch_add(1);
        key.reset();
    }
};
} // namespace

TEST(WireGuardConcurrency, AKeyFreedAfterItsThreadsContextsWereReleasedTouchesNothingFreed) {
    bool sealed = false;
    std::thread worker([&] {
        static thread_local LateKey late; // made first, so freed last
        late.key = std::make_unique<WireGuardCrypto::AeadContext>();
        const uint8_t key[WireGuardCrypto::KeySize] = {7};
        uint8_t data[32] = {};
        sealed = late.key->init(key, true) && late.key->seal(0, data, 16, data);
    });
    worker.join();
    EXPECT_TRUE(sealed);
    // Past the release nothing is keyed anew (a context made then would
    // never be freed).
    EXPECT_EQ(lateSeals.load(), 1);
    EXPECT_EQ(lateSealsRefused.load(), 1);
}
