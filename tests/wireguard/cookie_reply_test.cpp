// Cookie replies under a flood of handshake initiations, on a fake clock: a
// replayed initiation is answered at most once per 5 s, replies stay within
// 20 a second in all, their line is rate-limited, and the real peer's own
// initiation still gets its answer and completes its handshake.
#include "tunnel_pair.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

using namespace wgtest;

namespace {

constexpr size_t InitiationSize = 148;
constexpr size_t Mac1At = 116, Mac2At = 132, MacSize = 16;
constexpr uint8_t TypeInitiation = 1, TypeResponse = 2, TypeCookie = 3, TypeTransport = 4;
const char CookieLine[] = "Sending cookie reply (under load)";

// The engine's log hook is process-wide: one counter for the whole binary.
std::atomic<uint64_t> cookieLines{0};
void countLines(const char* line) {
    // A 28-character time prefix, then the text.
    if (std::strlen(line) > 28 && std::strncmp(line + 28, CookieLine, sizeof CookieLine - 1) == 0)
        cookieLines.fetch_add(1);
}
struct LogHook {
    LogHook() { WireGuardEngine::setLogCallback(&countLines); }
} logHook;

uint32_t index(const std::vector<uint8_t>& m, size_t at) {
    return uint32_t(m[at]) | uint32_t(m[at + 1]) << 8 | uint32_t(m[at + 2]) << 16 | uint32_t(m[at + 3]) << 24;
}

std::vector<uint8_t> fromBase64(const std::string& text) {
    std::vector<uint8_t> out(48);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    out.resize(32);
    EXPECT_EQ(n, 33); // 44 characters, one '=' of padding
    return out;
}

// A forger who knows the responder's public key, as every device of the
// network does: mac1 is BLAKE2s-128 keyed with BLAKE2s("mac1----" || key)
// over the message before it. Computed here with OpenSSL, not the engine.
class Forger {
public:
    explicit Forger(const std::string& responderPublic) {
        std::vector<uint8_t> pub = fromBase64(responderPublic);
        std::vector<uint8_t> in(8 + 32);
        std::memcpy(in.data(), "mac1----", 8);
        std::memcpy(in.data() + 8, pub.data(), 32);
        unsigned int len = 0;
        EXPECT_EQ(EVP_Digest(in.data(), in.size(), key_, &len, EVP_blake2s256(), nullptr), 1);
        mac_ = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
        EXPECT_NE(mac_, nullptr);
    }
    ~Forger() { EVP_MAC_free(mac_); }
    Forger(const Forger&) = delete;
    Forger& operator=(const Forger&) = delete;

    // The initiation with other ephemeral bytes, a valid mac1 and no mac2.
    std::vector<uint8_t> variant(const std::vector<uint8_t>& initiation, uint32_t n) {
        std::vector<uint8_t> m = initiation;
        std::memcpy(m.data() + 8, &n, sizeof n); // inside the unencrypted ephemeral
        EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac_);
        size_t size = MacSize, written = 0;
        OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
        bool ok = ctx && EVP_MAC_init(ctx, key_, sizeof key_, params) == 1 && EVP_MAC_update(ctx, m.data(), Mac1At) == 1 &&
                  EVP_MAC_final(ctx, m.data() + Mac1At, &written, MacSize) == 1 && written == MacSize;
        EVP_MAC_CTX_free(ctx);
        EXPECT_TRUE(ok);
        std::memset(m.data() + Mac2At, 0, MacSize);
        return m;
    }

private:
    uint8_t key_[32] = {};
    EVP_MAC* mac_ = nullptr;
};

// Gaps between the times of the replies, and a readable failure.
::testing::AssertionResult spacedAtLeast(const std::vector<uint64_t>& times, size_t apart, uint64_t ns) {
    for (size_t i = apart; i < times.size(); ++i)
        if (times[i] - times[i - apart] < ns)
            return ::testing::AssertionFailure() << "replies " << i - apart << " and " << i << " only "
                                                 << (times[i] - times[i - apart]) / Millisecond << " ms apart, of "
                                                 << times.size();
    return ::testing::AssertionSuccess();
}

} // namespace

TEST(WireGuardCookieReplies, OneReplayedInitiationDrawsOneReplyPerFiveSecondsAndTheRealPeerStillGetsThrough) {
    FakeClock clock;
    KeyText ka = makeKeys(), kb = makeKeys();
    Tunnel a(ka, kb, &clock), b(kb, ka, &clock);
    const Output captured = a.encapsulate(ipv4Packet(60));
    ASSERT_EQ(captured.type(), TypeInitiation);
    ASSERT_EQ(captured.data.size(), InitiationSize);

    // 10,000 copies over 20 s. b's answers to the copies go astray (the
    // replayer floods the path), so a's handshake can only come through on
    // the answers to its own initiations, which it retries every 5 s.
    const uint64_t linesBefore = cookieLines.load();
    std::vector<uint64_t> replyTimes;
    size_t ownCookies = 0;
    bool completed = false;
    uint64_t completedAt = 0;
    const uint64_t start = clock.mono;
    for (int copy = 0; copy < 10000; ++copy) {
        clock.advance(2 * Millisecond);
        const Output r = b.decapsulate(captured.data);
        if (r.type() == TypeCookie) {
            EXPECT_EQ(index(r.data, 4), index(captured.data, 4));
            replyTimes.push_back(clock.mono - start);
        }
        if (completed)
            continue;
        const Output own = a.tick();
        if (own.type() != TypeInitiation)
            continue;
        const Output answer = b.decapsulate(own.data);
        if (answer.type() == TypeCookie) {
            ++ownCookies;
            EXPECT_EQ(index(answer.data, 4), index(own.data, 4));
            EXPECT_EQ(a.decapsulate(answer.data).kind(), uint32_t(WIREGUARD_RESULT_DONE));
        } else if (answer.type() == TypeResponse) {
            const Output keepalive = a.decapsulate(answer.data);
            ASSERT_EQ(keepalive.type(), TypeTransport);
            ASSERT_EQ(b.decapsulate(keepalive.data).kind(), uint32_t(WIREGUARD_RESULT_DONE));
            completed = true;
            completedAt = clock.mono - start;
        }
    }
    const uint64_t lines = cookieLines.load() - linesBefore;
    std::printf("[ figure ] 10,000 copies of one initiation: %zu cookie replies, %llu lines\n", replyTimes.size(),
                static_cast<unsigned long long>(lines));
    EXPECT_GE(replyTimes.size(), 1u) << "b was under load and never sent the cookie";
    EXPECT_LE(replyTimes.size(), 4u);
    EXPECT_TRUE(spacedAtLeast(replyTimes, 1, 5 * Second));
    EXPECT_GE(ownCookies, 1u) << "a's own initiation drew no cookie under the replay";
    EXPECT_TRUE(completed) << "a's handshake did not complete during the replay";
    EXPECT_LT(completedAt, 20 * Second);
    EXPECT_LE(lines, replyTimes.size() + ownCookies);

    // The session works under the flood.
    const auto packet = ipv4Packet(80);
    const Output sealed = a.encapsulate(packet);
    ASSERT_EQ(sealed.type(), TypeTransport);
    EXPECT_EQ(b.decapsulate(sealed.data).data, packet);
}

// Distinct forged initiations, each with a valid mac1: replies stay within 20
// in any second, their line within one a second, and a forgery answered once
// is remembered for its 5 s however many others come between.
TEST(WireGuardCookieReplies, DistinctForgedInitiationsAreAnsweredTwentyASecondAndEachOncePerFiveSeconds) {
    FakeClock clock;
    KeyText ka = makeKeys(), kb = makeKeys();
    Tunnel a(ka, kb, &clock), b(kb, ka, &clock);
    const Output real = a.encapsulate(ipv4Packet(60));
    ASSERT_EQ(real.type(), TypeInitiation);
    Forger forger(kb.pub);
    const std::vector<uint8_t> repeated = forger.variant(real.data, 0xffffffffu);

    const uint64_t linesBefore = cookieLines.load();
    std::vector<uint64_t> replyTimes, repeatedTimes;
    const uint64_t start = clock.mono;
    for (uint32_t n = 0; n < 10000; ++n) {
        clock.advance(Millisecond);
        // Every tenth datagram is the same forgery again.
        const bool again = n % 10 == 9;
        const Output r = b.decapsulate(again ? repeated : forger.variant(real.data, n));
        if (r.type() != TypeCookie) {
            EXPECT_EQ(r.kind(), uint32_t(WIREGUARD_RESULT_ERROR));
            continue;
        }
        replyTimes.push_back(clock.mono - start);
        if (again)
            repeatedTimes.push_back(clock.mono - start);
    }
    const uint64_t lines = cookieLines.load() - linesBefore;
    std::printf("[ figure ] 10,000 distinct forged initiations over 10 s: %zu cookie replies, %llu lines\n",
                replyTimes.size(), static_cast<unsigned long long>(lines));
    EXPECT_GE(replyTimes.size(), 150u) << "the cap answered far fewer than it allows";
    EXPECT_LE(replyTimes.size(), 200u);
    EXPECT_TRUE(spacedAtLeast(replyTimes, 20, Second));
    EXPECT_GE(repeatedTimes.size(), 1u);
    EXPECT_TRUE(spacedAtLeast(repeatedTimes, 1, 5 * Second));
    EXPECT_LE(lines, 11u);
    EXPECT_GE(lines, 9u);
}
