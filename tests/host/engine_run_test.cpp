// The engine wrapper with real engine runs behind its seam: the test backend
// and relay on loopback, in-memory adapters in place of the TUN device, and
// the commands as the pipe server hands them over.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "BackendRecords.h"
#include "CommandProtocol.h"
#include "EngineLab.h"
#include "EngineRun.h"
#include "EngineWrapper.h"
#include "LastApiError.h"
#include "Log.h"
#include "MemoryAdapter.h"
#include "TaskProcessor.h"
#include "host_test_support.h"

using namespace std::chrono_literals;
using nlohmann::json;
using velmo_test::EngineLab;
using velmo_test::MemoryAdapter;

namespace {

constexpr char kPinNetwork[] = "pinnet";
constexpr char kPin[] = "2468";

// The adapters of the wrapper's runs, newest last.
struct Adapters {
    std::mutex mutex;
    std::vector<std::shared_ptr<MemoryAdapter>> made;

    AdapterFactory Factory() {
        return [this] {
            auto adapter = std::make_shared<MemoryAdapter>();
            std::lock_guard lock(mutex);
            made.push_back(adapter);
            return adapter;
        };
    }
    std::shared_ptr<MemoryAdapter> Last() {
        std::lock_guard lock(mutex);
        return made.empty() ? nullptr : made.back();
    }
};

// The wrapper's own state lines, in the order written; the engine's lines
// in the same log are skipped.
bool isWrapperLine(const std::string& text) {
    static const std::set<std::string> lines = {"Initialization started", "Stopping...", "Client stopped",
                                                "Server stopped", "Work is stopped", "Client ready",
                                                "Server ready", "Ready for work"};
    return lines.count(text) != 0;
}

json request(const std::string& text) { return json::parse(processCommand(text)); }

json status() { return request(R"({"req":100,"status":1})")["ok"]; }

std::string startRequest(const std::string& type, bool isServer, const std::string& node, const std::string& secret) {
    json start{{"isServer", isServer}, {"nodeName", node}, {"serverName", kPinNetwork}, {"type", type}};
    start[type == "hash" ? "hashPassword" : "password"] = secret;
    return json{{"req", 100}, {"start", start}}.dump();
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return EngineLab::eventually(done, limit);
}

bool waitState(const std::string& current, std::chrono::milliseconds limit = 30s) {
    return waitFor([&] { return status().value("current", "") == current; }, limit);
}

// Runs of the wrapper against the lab's backend and relay. The lab's settings
// file gets the backend host, so that the wrapper's start finds it.
class EngineRunWrapper : public ::testing::Test {
protected:
    void SetUp() override {
        lab = std::make_unique<EngineLab>();
        writeSettings(lab->host());
        lab->backend().addNetworkWithPin(kPinNetwork, kPin, "c2FsdHBpbnNhbHRwaW4x", "c2FsdHNycHNhbHRzcnAx");
        CEngineWrapper& wrapper = CEngineWrapper::Instance();
        wrapper.SetRunMaker(makeEngineRunMaker(adapters.Factory()));
        settle();
        std::lock_guard lock(commandMutex());
        LastApiError::clear();
        logHistory().clear();
        wrapper.Logger()->SetMemoryLevel(2);
        wrapper.Logger()->TakeMessages();
    }
    void TearDown() override {
        CEngineWrapper& wrapper = CEngineWrapper::Instance();
        wrapper.Stop();
        settle();
        wrapper.SetRunMaker(nullptr);
        stopPeer();
        lab.reset();
    }

    void writeSettings(const std::string& host) {
        std::string path = lab->directory() + "/velmo.conf";
        json settings;
        std::ifstream(path) >> settings;
        settings["backendHost"] = host;
        std::ofstream(path, std::ios::trunc) << settings.dump();
    }
    void settle() {
        CEngineWrapper& wrapper = CEngineWrapper::Instance();
        ASSERT_TRUE(hosttest::waitUntil([&] { return wrapper.PendingResets() == 0; }, 10s));
    }
    // Wrapper lines written since the last call, in order.
    std::vector<std::string> wrapperLines() {
        std::vector<std::string> out;
        for (auto& m : CEngineWrapper::Instance().Logger()->TakeMessages())
            if (m.contextId == kLogContextEngine && isWrapperLine(m.text)) out.push_back(m.text);
        return out;
    }

    // The exit node of the PIN network: an engine of the test's own, started
    // the way the wrapper starts one. Its local handling sends nothing.
    void startPeerServer() {
        peerProcessor = std::make_shared<TaskProcessor::CTaskProcessor>();
        ASSERT_TRUE(peerProcessor->Init().ok());
        peerLog = std::make_shared<CLogTransfer>();
        peerAdapter = std::make_shared<MemoryAdapter>();
        peer = makeTrafficProcessor(peerLog, peerProcessor,
                                    authParameters::makePassword(kPinNetwork, kPin, false, "", ""), "peer-key");
        peer->setLocalHandlerForTesting([](const CTrafficProcessor::LocalPacket&) { return true; });
        ASSERT_TRUE(peer->startVPN(lab->host(), kPinNetwork, true, peerAdapter));
        ASSERT_TRUE(waitFor([&] { return peerStatus() && peerStatus()->statusCode == 1; }, 30s)) << "peer not ready";
    }
    std::shared_ptr<EngineStatusInfo> peerStatus() { return peer ? peer->getStatusInfoCopy() : nullptr; }
    void stopPeer() {
        if (!peer) return;
        std::weak_ptr<CTrafficProcessor> weak = peer;
        peerAdapter->RequestStop();
        peer->stopVPN("Stopped by user");
        peer.reset();
        peerProcessor.reset();
        EXPECT_TRUE(waitFor([&] { return weak.expired(); }, 20s));
    }

    std::unique_ptr<EngineLab> lab;
    Adapters adapters;
    std::shared_ptr<TaskProcessor::CTaskProcessor> peerProcessor;
    std::shared_ptr<CLogTransfer> peerLog;
    std::shared_ptr<MemoryAdapter> peerAdapter;
    std::shared_ptr<CTrafficProcessor> peer;
};

// A loopback port with a bound socket that does not listen: connects to it
// are refused at once.
struct ClosedPort {
    int fd = -1;
    uint16_t port = 0;
    ClosedPort() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
            port = ntohs(a.sin_port);
    }
    ~ClosedPort() { ::close(fd); }
};

std::string addressOf(uint32_t id) { return "172.30.0." + std::to_string(id); }

// The status node of this id, or null.
json nodeOf(const json& s, uint32_t id) {
    for (const auto& node : s.value("nodes", json::array()))
        if (node.value("id", 0u) == id) return node;
    return nullptr;
}

}  // namespace

TEST_F(EngineRunWrapper, UnreachableBackendConnectsWithTheEnginesTextThenStops) {
    ClosedPort closed;
    ASSERT_NE(closed.port, 0);
    writeSettings("127.0.0.1:" + std::to_string(closed.port));

    json reply = request(startRequest("password", false, "alpha", kPin));
    ASSERT_EQ(reply.value("rpl", 0), 100);
    ASSERT_TRUE(waitFor(
        [&] {
            json s = status();
            return s.value("current", "") == "connecting" && s.value("lastError", "") == "Backend request failed";
        },
        30s))
        << status().dump();
    EXPECT_EQ(status().value("nodeType", ""), "client");

    request(R"({"req":100,"stop":1})");
    std::string seen;
    {
        // Until the reset, the run's own status reports its stop.
        std::lock_guard lock(commandMutex());
        if (CEngineWrapper::Instance().PendingResets() > 0) seen = status().value("current", "");
    }
    if (!seen.empty()) {
        EXPECT_EQ(seen, "stopping");
    }
    settle();
    EXPECT_TRUE(waitState("stop", 10s));
    EXPECT_EQ(status().value("nodeType", ""), "none");
    EXPECT_EQ(wrapperLines(), (std::vector<std::string>{"Initialization started", "Stopping...", "Client stopped"}));
    // The adapter was told to stop before the engine.
    ASSERT_TRUE(adapters.Last());
    EXPECT_TRUE(adapters.Last()->StopRequested());
}

TEST_F(EngineRunWrapper, FixtureRunReportsNodesWithMovingCountersAndRestartsFromTheEchoedHash) {
    ASSERT_NO_FATAL_FAILURE(startPeerServer());
    const uint32_t serverId = peerStatus()->ownTunnelId;

    ASSERT_EQ(request(startRequest("password", false, "alpha", kPin)).value("rpl", 0), 100);
    std::shared_ptr<MemoryAdapter> adapter = adapters.Last();
    ASSERT_TRUE(adapter);
    uint32_t ownId = 0xFFFFFFFF;
    ASSERT_TRUE(waitFor(
        [&] {
            auto copy = CEngineWrapper::Instance().GetStatusInfo();
            ownId = copy ? copy->ownTunnelId : 0xFFFFFFFF;
            return ownId != 0xFFFFFFFF;
        },
        30s));
    lab->relay()->raiseConfig();  // the exit node learns of the new client
    ASSERT_TRUE(waitFor(
        [&] {
            json s = status();
            json node = nodeOf(s, serverId);
            return s.value("current", "") == "run" && node.is_object() && node.value("active", false);
        },
        30s))
        << status().dump();

    json s = status();
    EXPECT_EQ(s.value("nodeType", ""), "client");
    EXPECT_EQ(s["auth"].value("serverName", ""), kPinNetwork);
    const std::string echoed = s["auth"].value("hashPassword", "");
    EXPECT_EQ(base64DecodeString(echoed).size(), 64u);  // the PIN hash the run computed
    json node = nodeOf(s, serverId);
    EXPECT_EQ(node.value("name", ""), kPinNetwork);
    EXPECT_TRUE(node.value("isServer", false));
    EXPECT_NE(node.value("os", "unknown"), "unknown");

    // Traffic to the exit node's own address: the tunnel's sent bytes move
    // with it, by at least the packets' size.
    auto packet = velmo_test::udpPacket(addressOf(ownId), 4000, addressOf(serverId), 5000,
                                        std::vector<uint8_t>(600, 0x5a));
    bool delivered = false;
    for (int i = 0; i < 50 && !delivered; ++i) {
        adapter->Inject(packet);
        auto got = peerAdapter->WaitForHostPacket(200ms);
        delivered = got && *got == packet;
    }
    ASSERT_TRUE(delivered);
    // Sent bytes are counted when the send completes, which may trail the
    // packet's arrival.
    uint64_t upBefore = 0;
    EXPECT_TRUE(waitFor(
        [&] {
            upBefore = nodeOf(status(), serverId).value("upRaw", 0ull);
            return upBefore >= packet.size();
        },
        10s));
    for (int i = 0; i < 5; ++i) adapter->Inject(packet);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(peerAdapter->WaitForHostPacket(5s));
    EXPECT_TRUE(waitFor([&] { return nodeOf(status(), serverId).value("upRaw", 0ull) >= upBefore + 5 * packet.size(); },
                        10s))
        << status().dump();

    // And back: the down counters move.
    auto back = velmo_test::udpPacket(addressOf(serverId), 5000, addressOf(ownId), 4000, std::vector<uint8_t>(300, 7));
    const json beforeBack = nodeOf(status(), serverId);
    const uint64_t downBefore = beforeBack.value("downClean", 0ull);
    const uint64_t rawBefore = beforeBack.value("downRaw", 0ull);
    delivered = false;
    for (int i = 0; i < 50 && !delivered; ++i) {
        peerAdapter->Inject(back);
        auto got = adapter->WaitForHostPacket(200ms);
        delivered = got && *got == back;
    }
    ASSERT_TRUE(delivered);
    EXPECT_TRUE(waitFor(
        [&] {
            json n = nodeOf(status(), serverId);
            return n.value("downClean", 0ull) >= downBefore + back.size() &&
                   n.value("downRaw", 0ull) >= rawBefore + back.size();
        },
        10s))
        << status().dump();

    // Stop, then start again from the hash the status echoed: no PIN needed.
    request(R"({"req":100,"stop":1})");
    settle();
    ASSERT_TRUE(waitState("stop", 10s));
    ASSERT_EQ(request(startRequest("hash", false, "alpha", echoed)).value("rpl", 0), 100);
    ASSERT_NE(adapters.Last(), adapter);
    ASSERT_TRUE(waitFor(
        [&] {
            auto copy = CEngineWrapper::Instance().GetStatusInfo();
            return copy && copy->ownTunnelId != 0xFFFFFFFF;
        },
        30s));
    lab->relay()->raiseConfig();  // the exit node learns the run's new key
    ASSERT_TRUE(waitFor(
        [&] {
            json again = status();
            json n = nodeOf(again, serverId);
            return again.value("current", "") == "run" && n.is_object();
        },
        30s))
        << status().dump();
    EXPECT_EQ(status()["auth"].value("hashPassword", ""), echoed);
    EXPECT_EQ(wrapperLines(), (std::vector<std::string>{"Initialization started", "Client ready", "Stopping...",
                                                        "Client stopped", "Initialization started", "Client ready"}));
}

// Threads of this process now.
size_t threadCount() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
    return 0;
}

TEST_F(EngineRunWrapper, CommandsFromManyThreadsOverRealRuns) {
    const size_t threadsBefore = threadCount();
    std::vector<std::string> requests = {
        startRequest("password", false, "alpha", kPin),
        R"({"req":100,"status":1})",
        R"({"req":100,"stop":1})",
        R"({"req":100,"data":1,"level":3})",
        startRequest("password", true, "server", kPin),
        R"({"req":100,"status":1})",
    };
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 24; ++i) {
                std::string reply = processCommand(requests[(t + i) % requests.size()]);
                ASSERT_NE(reply.find("\"rpl\":100"), std::string::npos) << reply;
                if (i % 6 == 0) std::this_thread::sleep_for(10ms);
            }
        });
    }
    go.store(true);
    for (auto& t : threads) t.join();
    request(R"({"req":100,"stop":1})");
    settle();
    EXPECT_TRUE(waitState("stop", 10s));
    // Every run was told to stop its adapter.
    std::lock_guard lock(adapters.mutex);
    EXPECT_FALSE(adapters.made.empty());
    for (auto& adapter : adapters.made) EXPECT_TRUE(adapter->StopRequested());
    // The stop sequences run on detached threads that release the runs' task
    // processors last; the process must not end while one is joining a worker.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (threadCount() > threadsBefore && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_LE(threadCount(), threadsBefore) << "run threads still alive 20 s after the stop";
}
