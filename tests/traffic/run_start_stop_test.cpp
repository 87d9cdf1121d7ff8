// Start and stop of a run with the in-memory adapter, through the test backend
// and relay.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ByteOrder.h"
#include "EngineLab.h"
#include "ThreadTesting.h"
#include "TrafficTesting.h"

namespace {

using namespace std::chrono_literals;
using velmo_test::EngineLab;
using Access = TrafficTesting::Access;

// Index of the first line containing text, or SIZE_MAX if none does. In the ordering checks below,
// a missing earlier line therefore fails, while a missing later line alone does not.
size_t indexOf(const std::vector<LogMessage>& lines, const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].text.find(text) != std::string::npos) return i;
    return SIZE_MAX;
}

// ---- RunStart -------------------------------------------------------------------

TEST(RunStart, ArgumentsAreRefusedWithTheLastFailingCheck) {
    // The expected message is the last failing check. Empty host with an empty name reports the
    // name, and empty host with a 51-byte name reports length, so the name checks run after the
    // host check.
    struct Case {
        std::string host, name, text;
    } cases[] = {
        {"", "laptop", "Backend hostname is empty"},
        {"", "", "The name cannot be empty"},
        {"backend.test", "", "The name cannot be empty"},
        {"backend.test", std::string(51, 'n'), "The name is too long"},
        {"", std::string(51, 'n'), "The name is too long"},
    };
    EngineLab lab(EngineLab::Options{false, ""});
    for (const auto& c : cases) {
        // A fresh node per case, so no refusal inherits state from the previous one.
        auto& node = lab.add("laptop", false);
        EXPECT_FALSE(node.engine->startVPN(c.host, c.name, false, node.adapter)) << c.text;
        auto copy = node.engine->getStatusInfoCopy();
        ASSERT_TRUE(copy);
        // A refused start leaves status 4 with the check's text. It never reaches the adapter or
        // the "Connect VPN using" line.
        EXPECT_EQ(copy->statusCode, 4);
        EXPECT_EQ(copy->statusMessage, c.text);
        EXPECT_TRUE(node.waitFor(c.text, 1s));
        EXPECT_TRUE(node.adapter->StartCalls().empty());
        EXPECT_EQ(node.count("Connect VPN using"), 0u);
    }
}

TEST(RunStart, ClientComesUpWithKeysRecordRoutesAndBeats) {
    EngineLab lab;
    auto& node = lab.add("laptop", false);
    // A name of exactly 50 bytes is accepted.
    node.name = std::string(50, 'l');
    ASSERT_TRUE(lab.start(node));
    EXPECT_TRUE(node.waitFor("Connect VPN using 127"));
    ASSERT_TRUE(node.adapter->WaitForReadLoop(10s));
    ASSERT_EQ(node.adapter->StartCalls().size(), 1u);
    auto call = node.adapter->StartCalls()[0];
    uint32_t id = node.ownId();
    EXPECT_FALSE(call.isServer);
    EXPECT_EQ(call.network, inet_addr("172.30.0.0"));
    EXPECT_EQ(call.netmask, inet_addr("255.255.0.0"));
    EXPECT_EQ(call.prefixLength, 16);
    // The own address is the network base with the node's id ORed in, computed in host order.
    EXPECT_EQ(call.ownAddress, htonl(ntohl(inet_addr("172.30.0.0")) | id));
    EXPECT_EQ(call.routes6, 0u);
    // Backend and relay share 127.0.0.1: the whole space less that /32.
    ASSERT_EQ(call.routes.size(), 32u);
    for (size_t i = 0; i < call.routes.size(); ++i) EXPECT_EQ(call.routes[i].prefixLength, i + 1);

    // The own record at the backend carries the run's public key.
    auto copy = node.engine->getStatusInfoCopy();
    ASSERT_TRUE(copy);
    // The status copy exposes a 44-character public key and an empty private key.
    EXPECT_EQ(copy->publicKey.size(), 44u);
    EXPECT_TRUE(copy->privateKey.empty());
    auto net = lab.backend().network(EngineLab::kNetwork);
    ASSERT_TRUE(net);
    bool found = false;
    // The backend's record for this id must carry the node's name and the same public key, and
    // must not be marked stopped.
    for (const auto& p : net->peers)
        if (p.id == id) {
            found = true;
            EXPECT_EQ(p.name, node.name);
            EXPECT_EQ(p.publicKey, copy->publicKey);
            EXPECT_FALSE(p.stopped);
        }
    EXPECT_TRUE(found);
    // Two beats at the start, then one a second.
    EXPECT_TRUE(lab.relay()->waitFor([](const velmo_test::TestRelay::Stats& s) { return s.beats >= 3; }, 5s));
    lab.stop(node);
    EXPECT_TRUE(lab.released(node));
}

TEST(RunStart, ServerRoutesAreTheVirtualNetworkAlone) {
    EngineLab lab;
    auto& node = lab.add("net", true);
    ASSERT_TRUE(lab.start(node));
    // Status 1 is the state a run reaches once it is up.
    ASSERT_TRUE(lab.waitStatus(node, 1));
    auto call = node.adapter->StartCalls().at(0);
    EXPECT_TRUE(call.isServer);
    ASSERT_EQ(call.routes.size(), 1u);
    EXPECT_EQ(call.routes[0].address, inet_addr("172.30.0.0"));
    EXPECT_EQ(call.routes[0].prefixLength, 16);
    lab.stop(node);
    EXPECT_TRUE(lab.released(node));
}

// The backend refuses the proof on two exchanges. The engine logs the refusal text, retries, and
// starts the adapter exactly once, after authentication succeeds.
TEST(RunStart, RefusedAuthenticationIsRetriedWithItsText) {
    EngineLab lab;
    lab.backend().setFault(velmo_test::Stage::Main, velmo_test::Fault::WrongProof, 2);
    auto& node = lab.add("laptop", false);
    ASSERT_TRUE(lab.start(node));
    ASSERT_TRUE(node.waitFor("Authentication failed. Please make sure that the provided credentials are correct."));
    EXPECT_TRUE(node.adapter->WaitForReadLoop(15s));
    EXPECT_EQ(node.adapter->StartCalls().size(), 1u);
    lab.stop(node);
    EXPECT_TRUE(lab.released(node));
}

// Two scripted adapter failures are each logged. The third start succeeds, giving three start
// calls in all.
TEST(RunStart, AdapterFailuresAreRetriedThenTheRunComesUp) {
    EngineLab lab;
    auto& node = lab.add("net", true);
    node.adapter->FailNextStarts(2);
    ASSERT_TRUE(lab.start(node));
    EXPECT_TRUE(lab.waitStatus(node, 1, 20s));
    EXPECT_EQ(node.count("Cannot start VPN session: scripted failure"), 2u);
    EXPECT_EQ(node.adapter->StartCalls().size(), 3u);
    lab.stop(node);
    EXPECT_TRUE(lab.released(node));
}

// The backend holds its auth reply for 1500 ms and the stop arrives 200 ms in. The exchange still
// completes, but the backend notification is skipped and the adapter is never started.
TEST(RunStart, StopDuringTheFirstExchangeStartsNothing) {
    EngineLab lab;
    lab.backend().holdReply(velmo_test::Stage::Auth, 1500);
    auto& node = lab.add("laptop", false);
    ASSERT_TRUE(lab.start(node));
    std::this_thread::sleep_for(200ms);  // the exchange is held at the backend
    lab.stop(node);
    EXPECT_TRUE(node.waitFor("Initial backend request done", 15s));
    EXPECT_TRUE(node.waitFor("Stop VPN: backend notification skipped"));
    EXPECT_TRUE(lab.released(node));
    EXPECT_TRUE(node.adapter->StartCalls().empty());
}

TEST(RunStart, StopInsideASucceedingStartLeavesNoReadLoopNorTimers) {
    EngineLab lab;
    auto& node = lab.add("laptop", false);
    std::weak_ptr<CTrafficProcessor> weak = node.engine;
    auto adapter = node.adapter;
    // Capturing the adapter's own shared pointer in its hook would make the adapter own itself, so
    // a raw pointer is taken. The engine is reached only through a weak pointer, so the hook does
    // not keep it alive.
    velmo_test::MemoryAdapter* raw = adapter.get();  // the hook lives in the adapter
    adapter->SetStartHook([weak, raw] {
        raw->RequestStop();
        if (auto e = weak.lock()) e->stopVPN("Stopped in start");
    });
    ASSERT_TRUE(lab.start(node));
    // Dropping the node's references must be enough to release it, with no read loop left running
    // and no relay socket recreated.
    node.engine.reset();
    node.processor.reset();
    EXPECT_TRUE(lab.released(node));
    EXPECT_EQ(adapter->StartCalls().size(), 1u);
    EXPECT_FALSE(adapter->ReadLoopRunning());
    EXPECT_TRUE(node.waitFor("Stop VPN: cleanup complete"));
    EXPECT_EQ(node.count("Relay socket recreated"), 0u);
}

// A thread of the start that cannot be made fails the run with its line and
// status 4; the stop still ends the run, and the next run comes up.
TEST(RunStart, AThreadThatCannotBeMadeFailsTheRunAndTheStopEndsIt) {
    // Each case refuses one thread creation. The start thread fails before any adapter start, and
    // the read thread fails after one adapter start.
    struct Case {
        const char* site;
        size_t adapterStarts;
    } cases[] = {
        {CTrafficProcessor::kStartThreadSite, 0},
        {CTrafficProcessor::kReadThreadSite, 1},
    };
    EngineLab lab;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.site);
        auto& node = lab.add("net", true);
        // Refuses the next creation at this site. The refusal is reset once the failure status is
        // seen, so later runs are not affected.
        ThreadTesting::refuse(c.site, 1);
        EXPECT_TRUE(lab.start(node));
        EXPECT_TRUE(lab.waitStatus(node, 4, 20s));
        ThreadTesting::refuse(c.site, 0);
        auto copy = node.engine->getStatusInfoCopy();
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->statusMessage, "Main processing thread creation failed");
        size_t errorLines = 0;
        // The failure is logged exactly once at level 1.
        for (const LogMessage& line : node.lines())
            errorLines += line.level == 1 && line.text == "Main processing thread creation failed";
        EXPECT_EQ(errorLines, 1u);
        EXPECT_EQ(node.adapter->StartCalls().size(), c.adapterStarts);
        EXPECT_FALSE(node.adapter->ReadLoopRunning());
        lab.stop(node);
        EXPECT_TRUE(lab.released(node));
    }
    // A fresh node coming up after both failures shows the failed runs left nothing behind.
    auto& next = lab.add("net", true);
    ASSERT_TRUE(lab.start(next));
    EXPECT_TRUE(lab.waitStatus(next, 1, 20s));
    lab.stop(next);
    EXPECT_TRUE(lab.released(next));
}

// ---- RunStop --------------------------------------------------------------------

TEST(RunStop, LinesInOrderStopDatagramsAndTheStoppedRecord) {
    EngineLab lab;
    auto& node = lab.add("net", true);
    ASSERT_TRUE(lab.start(node));
    ASSERT_TRUE(lab.waitStatus(node, 1));
    uint32_t id = node.ownId();
    // Clears earlier control datagrams so only this stop's datagrams are counted.
    lab.relay()->clearControlDatagrams();
    auto weak = node.weakEngine;
    lab.stop(node, "Stopped by test");
    ASSERT_TRUE(node.waitFor("Stop VPN: cleanup complete", 20s));
    auto lines = node.lines();
    std::vector<std::string> order = {"Stop VPN: timers stopped", "Stop VPN: traffic sessions erased",
                                      "Stop VPN: peer sessions erased", "Stop VPN: relay close initiated",
                                      "Stop VPN: main session cleared", "Stop VPN: relay notification sent",
                                      "Stop VPN: relay notified"};
    // Adjacent pairs are compared, which fixes the whole chain of stop steps in order.
    for (size_t i = 1; i < order.size(); ++i)
        EXPECT_LT(indexOf(lines, order[i - 1]), indexOf(lines, order[i])) << order[i];
    // The DB notification only has to appear. Its update must come before cleanup, and cleanup
    // must be the very last line.
    EXPECT_NE(indexOf(lines, "Stop VPN: DB notification"), SIZE_MAX);
    EXPECT_LT(indexOf(lines, "Stop VPN: DB updated"), indexOf(lines, "Stop VPN: cleanup complete"));
    EXPECT_LT(indexOf(lines, "Stop VPN: relay notified"), indexOf(lines, "Stop VPN: cleanup complete"));
    EXPECT_EQ(lines.back().text.find("Stop VPN: cleanup complete") != std::string::npos, true);

    // Ten stop datagrams with the token and the own id, zeros behind.
    size_t stops = 0;
    for (const auto& d : lab.relay()->lastControlDatagrams()) {
        // Keeps only datagrams with type byte 2. Each must match the buildStop layout: 100 bytes,
        // token at offset 5, own id at offset 13, zeros behind.
        if (d.bytes.size() < 5 || d.bytes[4] != 2) continue;
        ++stops;
        ASSERT_EQ(d.bytes.size(), 100u);
        EXPECT_EQ(ByteOrder::load64be(d.bytes.data() + 5), EngineLab::kToken);
        EXPECT_EQ(ByteOrder::load32be(d.bytes.data() + 13), id);
        for (size_t i = 17; i < 100; ++i) EXPECT_EQ(d.bytes[i], 0) << i;
    }
    EXPECT_EQ(stops, 10u);
    // The backend holds the node as stopped.
    auto net = lab.backend().network(EngineLab::kNetwork);
    bool stopped = false;
    for (const auto& p : net->peers)
        if (p.id == id) stopped = p.stopped;
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(lab.released(node));
}

TEST(RunStop, ASecondStopChangesTheStatusOnly) {
    EngineLab lab;
    auto& node = lab.add("net", true);
    ASSERT_TRUE(lab.start(node));
    ASSERT_TRUE(lab.waitStatus(node, 1));
    // Calls the stop handler directly twice. The second call only replaces the status: code 2 with
    // the second message, and each cleanup line appears once.
    Access::handleStopVPN(*node.engine, "first");
    Access::handleStopVPN(*node.engine, "second");
    auto copy = node.engine->getStatusInfoCopy();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->statusCode, 2);
    EXPECT_EQ(copy->statusMessage, "second");
    // Ends the adapter's read loop before the node's references are dropped, so the node can be
    // released.
    node.adapter->RequestStop();
    node.engine.reset();
    node.processor.reset();
    EXPECT_TRUE(lab.released(node));
    EXPECT_EQ(node.count("Stop VPN: timers stopped"), 1u);
    EXPECT_EQ(node.count("Stop VPN: cleanup complete"), 1u);
}

TEST(RunStart, ARestartWaitingForTheOlderRunsStopNoticeSaysSo) {
    EngineLab lab;
    auto& first = lab.add("net", true);
    ASSERT_TRUE(lab.start(first));
    ASSERT_TRUE(lab.waitStatus(first, 1));
    // The old run's stop notice is held at the backend while the new run starts.
    const uint64_t held = lab.backend().heldReplies();
    // Holds every backend reply for 3000 ms.
    lab.backend().holdReply(velmo_test::Stage::Any, 3000);
    lab.stop(first);
    ASSERT_TRUE(first.waitFor("Stop VPN: DB notification"));
    ASSERT_TRUE(EngineLab::eventually([&] { return lab.backend().heldReplies() > held; }, 10s));
    auto& second = lab.add("net", true);
    ASSERT_TRUE(lab.start(second));
    // The waiting run logs at level 3 and reports status 3 with its own message until the notice
    // completes.
    ASSERT_TRUE(second.waitFor("Waiting for the previous run's stop notice"));
    for (const auto& line : second.lines()) {
        if (line.text.find("Waiting for the previous run's stop notice") != std::string::npos) {
            EXPECT_EQ(line.level, 3);
        }
    }
    auto copy = second.engine->getStatusInfoCopy();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->statusCode, 3);
    EXPECT_EQ(copy->statusMessage, "Waiting for the previous run to end");
    // No exchange of the new run before the notice is done.
    EXPECT_EQ(second.count("Initial backend request done"), 0u);
    // Zero ends the hold. Once the old run's update lands, the new run comes up and its status
    // message is cleared.
    lab.backend().holdReply(velmo_test::Stage::Any, 0);
    ASSERT_TRUE(first.waitFor("Stop VPN: DB updated", 20s));
    ASSERT_TRUE(lab.waitStatus(second, 1, 30s));
    EXPECT_EQ(second.engine->getStatusInfoCopy()->statusMessage, "");
    EXPECT_TRUE(lab.released(first));
}

TEST(RunStop, AnOlderRunsLateStopDoesNotMarkTheNewRunStopped) {
    EngineLab lab;
    auto& first = lab.add("net", true);
    ASSERT_TRUE(lab.start(first));
    ASSERT_TRUE(lab.waitStatus(first, 1));
    uint32_t id = first.ownId();
    // The old run's first stop notification fails; the new run starts meanwhile.
    lab.backend().setFault(velmo_test::Stage::Main, velmo_test::Fault::ServerErrorHtml, 1);
    lab.stop(first);
    ASSERT_TRUE(first.waitFor("Stop VPN: DB notification"));
    auto& second = lab.add("net", true);
    ASSERT_TRUE(lab.start(second));
    ASSERT_TRUE(lab.waitStatus(second, 1, 30s));
    ASSERT_TRUE(first.waitFor("Stop VPN: DB updated", 20s));
    EXPECT_TRUE(lab.released(first));
    auto net = lab.backend().network(EngineLab::kNetwork);
    bool stopped = true, live = false;
    for (const auto& p : net->peers)
        if (p.id == id || p.name == "net") stopped = p.stopped, live = p.live;
    EXPECT_FALSE(stopped);
    EXPECT_TRUE(live);
    EXPECT_EQ(second.statusCode(), 1);
}

}  // namespace

namespace {

// Same membership rule as the route model, with both addresses in network order.
bool covers(const TrafficAdapter::routePrefix& r, uint32_t addressBe) {
    uint32_t mask = r.prefixLength == 0 ? 0 : ~uint32_t{0} << (32 - r.prefixLength);
    return (ntohl(addressBe) & mask) == (ntohl(r.address) & mask);
}

TEST(RunStart, RelayMoveReplacesTheRoutesBeforeTheLinkMoves) {
    EngineLab lab;
    auto& node = lab.add("laptop", false);
    ASSERT_TRUE(lab.start(node));
    ASSERT_TRUE(node.adapter->WaitForReadLoop(10s));
    // Waits for two beats so the link to the first relay is established before it moves.
    ASSERT_TRUE(lab.relay()->waitFor([](const velmo_test::TestRelay::Stats& s) { return s.beats >= 2; }, 5s));

    velmo_test::TestRelay::Options o;
    o.address = "127.0.0.2";
    o.token = EngineLab::kToken;
    velmo_test::TestRelay moved(o);
    // The backend now names the second relay with its own port and token.
    lab.backend().setRelay(nlohmann::json{{"relay_ip", "127.0.0.2"}, {"relay_port", moved.port()},
                                          {"relay_token", "5eed5eed"}});
    // The old relay's next config id makes the engine ask the backend again.
    std::this_thread::sleep_for(1100ms);
    lab.relay()->raiseConfig();
    ASSERT_TRUE(EngineLab::eventually([&] { return !node.adapter->ReplacedRoutes().empty(); }, 20s));
    auto routes = node.adapter->ReplacedRoutes().back();
    for (const auto& r : routes) {
        EXPECT_FALSE(covers(r, inet_addr("127.0.0.1")));
        EXPECT_FALSE(covers(r, inet_addr("127.0.0.2")));
    }
    // Passes if the first route covers an outside address or the list holds more than one route.
    EXPECT_TRUE(covers(routes.front(), inet_addr("8.8.8.8")) || routes.size() > 1);
    // The link follows to the new relay.
    EXPECT_TRUE(moved.waitFor([](const velmo_test::TestRelay::Stats& s) { return s.beats >= 1; }, 10s));
    lab.stop(node);
    EXPECT_TRUE(lab.released(node));
}

}  // namespace

namespace {

// A backend that answers with arrays nested 200,000 deep: each exchange fails
// by its error path, the status says so, and the run lives on and comes up
// once the backend answers soundly again.
TEST(RunStart, DeeplyNestedBackendAnswersFailTheExchangeAndTheRunLivesOn) {
    EngineLab lab;
    // The fault lasts for 1000 exchanges, so every exchange in this test meets it until the faults
    // are cleared.
    lab.backend().setFault(velmo_test::Stage::Main, velmo_test::Fault::DeeplyNested, 1000);
    auto& node = lab.add("net", true);
    ASSERT_TRUE(lab.start(node));
    ASSERT_TRUE(node.waitFor("Could not connect to backend: Data responce cannot be parsed", 20s));
    // Reads the status through the weak pointer, since the engine may already be gone. It must
    // report status 3 with "Backend request failed" while the fault lasts.
    EXPECT_TRUE(EngineLab::eventually(
        [&] {
            auto e = node.weakEngine.lock();
            auto copy = e ? e->getStatusInfoCopy() : nullptr;
            return copy && copy->statusCode == 3 && copy->statusMessage == "Backend request failed";
        },
        10s));
    // With faults cleared, the same run must come up without being restarted.
    lab.backend().clearFaults();
    EXPECT_TRUE(lab.waitStatus(node, 1, 30s));
    lab.stop(node);
    EXPECT_TRUE(lab.released(node));
}

}  // namespace
