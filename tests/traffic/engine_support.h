#pragma once
// Shared set-up of the engine tests: a real task processor and engine, a log
// of their own that the test reads, a test backend over TLS on loopback with a
// settings file that trusts it, and a fake clock for the time rules.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BackendRecords.h"
#include "Log.h"
#include "TaskProcessor.h"
#include "TestBackend.h"
#include "TrafficProcessor.h"
#include "TrafficTesting.h"

namespace engine_test {

using namespace std::chrono_literals;
using Engine = CTrafficProcessor;
using Access = TrafficTesting::Access;
using nlohmann::json;

inline const char kCredential[] = "velmo-test:s3cret";
inline const char kNetwork[] = "net";

inline std::vector<uint8_t> bytesOf(size_t n, uint8_t start = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i);
    return v;
}

inline const std::vector<uint8_t>& networkHash() {
    static const std::vector<uint8_t> hash = bytesOf(64, 7);
    return hash;
}

// Polls a cheap, thread-safe condition until it holds or the time is up.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The lines of one log, gathered as they come.
class LogWatch {
public:
    explicit LogWatch(int level = 4) : log(std::make_shared<CLogTransfer>()) { log->SetMemoryLevel(level); }

    std::vector<LogMessage> lines() {
        std::lock_guard lock(mutex);
        for (auto& m : log->TakeMessages()) seen.push_back(std::move(m));
        return seen;
    }
    size_t count(const std::string& text) {
        size_t n = 0;
        for (const auto& m : lines())
            if (m.text.find(text) != std::string::npos) ++n;
        return n;
    }
    bool has(const std::string& text) { return count(text) > 0; }
    bool waitFor(const std::string& text, size_t times = 1, std::chrono::milliseconds limit = 5000ms) {
        return eventually([&] { return count(text) >= times; }, limit);
    }
    // The line with the text, or null.
    std::optional<LogMessage> find(const std::string& text) {
        for (const auto& m : lines())
            if (m.text.find(text) != std::string::npos) return m;
        return std::nullopt;
    }
    void clear() {
        std::lock_guard lock(mutex);
        log->TakeMessages();
        seen.clear();
    }

    std::shared_ptr<CLogTransfer> log;

private:
    std::mutex mutex;
    std::vector<LogMessage> seen;
};

// A clock that tests move by hand; the engine reads it from any thread.
struct FakeClock {
    // Starts at the real steady clock, which the engine's construction read.
    std::atomic<int64_t> ns{std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count() +
                            1'000'000'000};
    std::atomic<int64_t> seconds{1'800'000'000};
    static int64_t mono(void* c) { return static_cast<FakeClock*>(c)->ns.load(); }
    static int64_t wall(void* c) { return static_cast<FakeClock*>(c)->seconds.load(); }
    void advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

inline std::shared_ptr<TaskProcessor::CTaskProcessor> makeProcessor() {
    auto tp = std::make_shared<TaskProcessor::CTaskProcessor>();
    OperationResult r = tp->Init();
    EXPECT_TRUE(r.ok()) << r.message;
    return tp;
}

inline authParameters hashAuth(const std::string& network = kNetwork) {
    return authParameters::makeHash(network, networkHash(), false, "", "");
}

// The secured value of a public key under the network's PIN hash, as a member
// of that network publishes it.
inline std::string securedFor(const std::string& publicKey, const std::vector<uint8_t>& hash = networkHash()) {
    peerData d;
    d.publicKey = publicKey;
    return d.makeSecured(hash);
}

// One engine on its own processor and log. Stops it at the end the way a
// finished stop leaves it: stopping set, the processor released.
struct EngineRig {
    LogWatch logs;
    std::shared_ptr<TaskProcessor::CTaskProcessor> tp = makeProcessor();
    std::shared_ptr<Engine> engine;
    FakeClock* fake = nullptr;

    explicit EngineRig(const authParameters& auth = hashAuth(), FakeClock* clock = nullptr,
                       const std::string& instanceKey = "install-1") {
        engine = std::make_shared<Engine>(logs.log, tp, auth, instanceKey);
        if (clock != nullptr) Access::setClock(*engine, FakeClock::mono, FakeClock::wall, clock);
        fake = clock;
    }
    ~EngineRig() { finish(); }

    void start(const std::string& host, bool isServer, const std::string& name) {
        Access::applyStartParameters(*engine, host, isServer, name);
    }

    template <class F>
    auto onWorker(F&& f) {
        using R = decltype(f(*engine));
        if constexpr (std::is_void_v<R>) {
            Access::onWorker(*engine, [&](Engine& e) { f(e); });
        } else {
            R r{};
            Access::onWorker(*engine, [&](Engine& e) { r = f(e); });
            return r;
        }
    }

    void finish() {
        if (!engine) return;
        Access::stopping(*engine).store(true);
        Access::onWorker(*engine, [](Engine& e) {
            Access::stopRelaySocket(e);
            Access::peerSessions(e).clear();
        });
        // Scheduler threads end at their next test of stopping.
        eventually([&] { return Access::connectAttempts(*engine).load() == 0; }, 10000ms);
        Access::releaseTaskProcessor(*engine);
        engine.reset();
    }
};

// The settings file and test CA of a suite.
class BackendSuite : public ::testing::Test {
protected:
    static inline velmo_test::TestCertificates certs;
    static inline std::string dir;

    static void SetUpTestSuite() {
        certs = velmo_test::TestCertificates::make();
        char tmpl[] = "/tmp/velmo-engine-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::ofstream(dir + "/ca.pem") << certs.caPem;
        json settings{{"backendCredential", kCredential}, {"caFile", dir + "/ca.pem"}, {"connectTimeoutSeconds", 5}};
        std::ofstream(dir + "/velmo.conf") << settings.dump();
        std::filesystem::permissions(dir + "/velmo.conf",
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        setenv("VELMO_CONFIG", (dir + "/velmo.conf").c_str(), 1);
    }
    static void TearDownTestSuite() {
        unsetenv("VELMO_CONFIG");
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    void SetUp() override {
        backend = std::make_unique<velmo_test::TestBackend>();
        backend->setCredential(kCredential);
        std::string error;
        ASSERT_TRUE(backend->start("127.0.0.1", 0, certs.serverCertPem, certs.serverKeyPem, &error)) << error;
        host = "127.0.0.1:" + std::to_string(backend->port());
        backend->addNetworkWithHash(kNetwork, networkHash(), velmo_test::b64Encode(bytesOf(16, 100)),
                                    velmo_test::b64Encode(bytesOf(16, 150)));
    }
    void TearDown() override { backend->stop(); }

    void setRelay(const std::string& ip, uint16_t port, uint64_t token) {
        char hex[24];
        snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(token));
        backend->setRelay(json{{"relay_ip", ip}, {"relay_port", port}, {"relay_token", hex}});
    }

    std::unique_ptr<velmo_test::TestBackend> backend;
    std::string host;
};

}  // namespace engine_test
