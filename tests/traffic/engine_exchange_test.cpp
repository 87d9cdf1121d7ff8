// Backend exchanges of the engine: applyDbResult on hand-built results, then
// whole exchanges against the test backend.

#include <arpa/inet.h>

#include "engine_support.h"

using namespace engine_test;
using Reinit = Engine::dbRequestReinitRelaySocket;
using Result = Engine::dbRequestResult;

namespace {

peerRecord peer(uint32_t id, const std::string& name, bool server = false, bool live = true, bool stopped = false,
                bool verified = true) {
    peerRecord r;
    r.peerId = id;
    r.peerName = name;
    r.live = live;
    r.data.isServer = server;
    r.data.isStopped = stopped;
    r.data.publicKey = "KEY-" + name;
    r.data.secured = verified ? securedFor(r.data.publicKey) : "not-it";
    r.data.osCode = 3;
    return r;
}

std::unique_ptr<CBackendClient> success(uint32_t ownId = 4, const std::string& ip = "127.0.0.1", uint16_t port = 7000) {
    auto c = std::make_unique<CBackendClient>("backend.test");
    c->ok = true;
    c->relayIp = ip;
    c->relayPort = port;
    c->relayToken = 0x1234;
    c->ownRecord.peerId = ownId;
    return c;
}

OperationResult failedOutcome() { return OperationResult::Failure("the reason"); }

struct ApplyRig : EngineRig {
    explicit ApplyRig(bool server = false) { start("backend.test", server, server ? kNetwork : "laptop"); }

    // Calls applyDbResult directly, without any network exchange. The default stamp, INT64_MAX /
    // 2, is newer than any stamp already applied, so the result is taken; the stale test passes
    // applied - 1 instead.
    Result apply(const CBackendClient& c, const OperationResult& outcome = OperationResult::Success(),
                 const std::string& errType = "", Reinit reinit = Reinit::never, int64_t stamp = INT64_MAX / 2) {
        Result r = Access::applyDbResult(*engine, outcome, errType, c, reinit, stamp);
        // An empty task on the worker runs after the peer set that applyDbResult posted there, so
        // later reads see the applied state.
        onWorker([](Engine&) {});  // the posted peer set has been applied
        return r;
    }
    // The status snapshot is taken on the worker thread, through onWorker's result slot.
    Engine::StatusInfo status() {
        return onWorker([](Engine& e) {
            Engine::StatusInfo s = Access::status(e);
            return std::make_optional(s);
        }).value();
    }
    // A relay address whose sa_family is 0 means no relay is set, as the tests check.
    TaskProcessor::sockaddr_union relay() {
        return onWorker([](Engine& e) { return Access::relayAddress(e); });
    }
};

// Stale results: with a stamp one below the engine's applied stamp, both a success and a failure
// are dropped, yet each reports succeeded. Each logs the newer-request line, and neither changes
// the own id, the status or the relay address.
TEST(EngineExchangeApply, StaleResultIsDroppedAndCountsAsSucceeded) {
    ApplyRig rig;
    // Reads the engine's current applied stamp, so that applied - 1 is older than it.
    auto applied = rig.onWorker([](Engine& e) { return Access::appliedResultStamp(e); });
    auto c = success();
    for (bool failed : {false, true}) {
        Result r = rig.apply(*c, failed ? failedOutcome() : OperationResult::Success(), "srp_failed", Reinit::never,
                             applied - 1);
        EXPECT_EQ(r, Result::succeeded);
    }
    // Two lines, one for each pass of the loop.
    EXPECT_EQ(rig.logs.count("Backend request failed: the newer request applyed"), 2u);
    auto s = rig.status();
    // 0xFFFFFFFF is the own tunnel id while no exchange result has been taken.
    EXPECT_EQ(s.ownTunnelId, 0xFFFFFFFFu);
    EXPECT_EQ(s.statusCode, 0);
    EXPECT_EQ(rig.relay().sa.sa_family, 0);
}

// Only the exact lowercase types map to their own texts. For name_reuse the text depends on server
// or client. The empty type, an unknown type and a type with other casing all fall back to
// "Backend request failed" and get no line of their own.
TEST(EngineExchangeApply, ErrorTypesGiveTheirTexts) {
    struct Case {
        std::string errType;
        bool server;
        std::string text;
        bool logged;
    } cases[] = {
        {"srp_failed", false, "Authentication failed. Please make sure that the provided credentials are correct.", true},
        {"no_net", false, "Server not found. Please make sure that the provided credentials are correct.", true},
        {"no_url", false, "URL data not found.", true},
        {"name_reuse", true, "Server with this name already exists.", true},
        {"name_reuse", false, "Client with this name already exists.", true},
        {"", false, "Backend request failed", false},
        {"Name_Reuse", false, "Backend request failed", false},
        {"other", true, "Backend request failed", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.errType + (k.server ? " server" : " client"));
        // A fresh rig for each case, so neither logs nor status carry over from one case to the
        // next.
        ApplyRig rig(k.server);
        auto c = success();
        // ok is false, so the client's exchange is marked as failed alongside the failing outcome.
        c->ok = false;
        EXPECT_EQ(rig.apply(*c, failedOutcome(), k.errType), Result::failed);
        // Every case here ends with status code 3, whatever its text.
        EXPECT_EQ(Access::statusCode(*rig.engine), 3);
        EXPECT_EQ(Access::statusMessage(*rig.engine), k.text);
        // Each failure logs the generic connect line at level 1, carrying the outcome's message.
        auto line = rig.logs.find("Could not connect to backend");
        ASSERT_TRUE(line);
        EXPECT_EQ(line->level, 1);
        EXPECT_NE(line->text.find(": the reason"), std::string::npos);
        // A mapped text is also logged as its own line with contextId -2.
        if (k.logged) {
            auto own = rig.logs.find(k.text);
            ASSERT_TRUE(own);
            EXPECT_EQ(own->contextId, -2);
        }
        EXPECT_EQ(rig.status().ownTunnelId, 0xFFFFFFFFu);
    }
}

// While stopping, the failure still returns failed and the success returns succeeded, but neither
// changes the status set beforehand or sets the own id.
TEST(EngineExchangeApply, WhileStoppingNothingChanges) {
    ApplyRig rig;
    Access::setStatus(*rig.engine, 2, "Stopping");
    // The stopping flag is set after the status, in the same order finish() uses.
    Access::stopping(*rig.engine).store(true);
    auto c = success();
    EXPECT_EQ(rig.apply(*c, failedOutcome(), "srp_failed"), Result::failed);
    EXPECT_EQ(rig.apply(*c), Result::succeeded);
    EXPECT_EQ(Access::statusCode(*rig.engine), 2);
    EXPECT_EQ(Access::statusMessage(*rig.engine), "Stopping");
    EXPECT_EQ(rig.status().ownTunnelId, 0xFFFFFFFFu);
}

// An IPv4-mapped IPv6 address comes out as AF_INET holding the embedded IPv4 address, while plain
// IPv6 stays AF_INET6. Host names, an empty text, port 0 and an octet above 255 are refused.
TEST(EngineExchangeApply, RelayAddressTexts) {
    struct Case {
        std::string ip;
        uint16_t port;
        bool accepted;
        int family;
        std::string address;
    } cases[] = {
        {"127.0.0.1", 7000, true, AF_INET, "127.0.0.1"},
        {"::ffff:10.1.2.3", 7000, true, AF_INET, "10.1.2.3"},
        {"::1", 7001, true, AF_INET6, "::1"},
        {"relay.example", 7000, false, 0, ""},
        {"", 7000, false, 0, ""},
        {"127.0.0.1", 0, false, 0, ""},
        {"10.0.0.256", 7000, false, 0, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.ip + " " + std::to_string(k.port));
        ApplyRig rig;
        auto c = success(4, k.ip, k.port);
        Result r = rig.apply(*c);
        auto relay = rig.relay();
        // A refused relay makes the whole result failed with the generic message, and the own id
        // is not taken either.
        if (!k.accepted) {
            EXPECT_EQ(r, Result::failed);
            EXPECT_TRUE(rig.logs.has("Relay address cannot be parsed: " + k.ip));
            EXPECT_EQ(Access::statusMessage(*rig.engine), "Backend request failed");
            EXPECT_EQ(relay.sa.sa_family, 0);
            EXPECT_EQ(rig.status().ownTunnelId, 0xFFFFFFFFu);
            continue;
        }
        EXPECT_EQ(r, Result::succeeded);
        ASSERT_EQ(relay.sa.sa_family, k.family);
        // INET6_ADDRSTRLEN is large enough for both address forms.
        char text[INET6_ADDRSTRLEN];
        if (k.family == AF_INET) {
            inet_ntop(AF_INET, &relay.sin.sin_addr, text, sizeof text);
            // The port is stored in network byte order, hence ntohs.
            EXPECT_EQ(ntohs(relay.sin.sin_port), k.port);
        } else {
            inet_ntop(AF_INET6, &relay.sin6.sin6_addr, text, sizeof text);
            EXPECT_EQ(ntohs(relay.sin6.sin6_port), k.port);
        }
        EXPECT_EQ(text, k.address);
        // On a fresh rig, the first accepted relay always sets the changed flag.
        EXPECT_TRUE(Access::relayAddressChanged(*rig.engine).load());
    }
}

// The flag is set only when the address differs from the stored one.
TEST(EngineExchangeApply, UnchangedRelayKeepsTheChangedFlagClear) {
    ApplyRig rig;
    auto c = success();
    EXPECT_EQ(rig.apply(*c), Result::succeeded);
    // exchange(false) reads the flag and clears it, so the second apply with the same address
    // shows whether it sets the flag again.
    EXPECT_TRUE(Access::relayAddressChanged(*rig.engine).exchange(false));
    EXPECT_EQ(rig.apply(*c), Result::succeeded);
    EXPECT_FALSE(Access::relayAddressChanged(*rig.engine).load());
    // Only the port changes, and that alone counts as a changed relay.
    c->relayPort = 7001;
    EXPECT_EQ(rig.apply(*c), Result::succeeded);
    EXPECT_TRUE(Access::relayAddressChanged(*rig.engine).load());
}

TEST(EngineExchangeApply, OwnIdsOutsideTheNetworkAreRefused) {
    struct Case {
        uint32_t id;
        bool accepted;
        std::string local;
    } cases[] = {{0, false, ""},          {1, true, "172.30.0.1"},  {258, true, "172.30.1.2"},
                 {65532, true, "172.30.255.252"}, {65533, false, ""}, {65535, false, ""},
                 {70000, false, ""}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.id);
        ApplyRig rig;
        auto c = success(k.id);
        Result r = rig.apply(*c);
        auto s = rig.status();
        if (!k.accepted) {
            EXPECT_EQ(r, Result::failed);
            EXPECT_TRUE(rig.logs.has("Invalid own peer id " + std::to_string(k.id)));
            EXPECT_EQ(s.ownTunnelId, 0xFFFFFFFFu);
            EXPECT_EQ(s.statusCode, 3);
            EXPECT_EQ(s.statusMessage, "Backend request failed");
            continue;
        }
        EXPECT_EQ(r, Result::succeeded);
        EXPECT_EQ(s.ownTunnelId, k.id);
        auto net = rig.onWorker([](Engine& e) { return Access::network(e); });
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET, &net.localAddress4, text, sizeof text);
        EXPECT_EQ(text, k.local);
        // The last four bytes of the IPv6 address, read big-endian, are the own id.
        EXPECT_EQ(ntohl(*reinterpret_cast<const uint32_t*>(net.localAddress6.s6_addr + 12)), k.id);
        // The first twelve bytes come unchanged from the network's IPv6 template.
        EXPECT_EQ(0, memcmp(net.localAddress6.s6_addr, net.template6.s6_addr, 12));
    }
}

// Ids outside 1..65532, and the own id 4, are skipped with a log line. A repeated id keeps its
// later record. An unverified peer is kept but marked as not secured. A server under the network's
// name stays a server, while "fake" is kept as a plain peer.
TEST(EngineExchangeApply, PeerSetKeepsValidIdsAndVerifiesThem) {
    ApplyRig rig;
    auto c = success(4);
    c->peers = {peer(0, "zero"),     peer(1, "one"),       peer(65532, "top"), peer(65533, "nat"),
                peer(70000, "big"),  peer(4, "myself"),    peer(7, "bad", false, true, false, false),
                peer(8, "net", true), peer(9, "fake", true), peer(1, "one-again")};
    EXPECT_EQ(rig.apply(*c), Result::succeeded);
    auto s = rig.status();
    std::vector<uint32_t> ids;
    for (const auto& [id, p] : s.peers) ids.push_back(id);
    // The expected ids are listed in ascending order: the skipped ids are absent and the repeated
    // id appears once.
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 7, 8, 9, 65532}));
    for (const char* name : {"zero", "nat", "big", "myself"})
        EXPECT_TRUE(rig.logs.has(std::string("The peer with invalid id is found (") + name + ") - skipping")) << name;
    EXPECT_EQ(s.peers.at(1).name, "one-again");  // a repeated id is overwritten
    EXPECT_TRUE(s.peers.at(1).secured);
    EXPECT_FALSE(s.peers.at(7).secured);
    EXPECT_TRUE(s.peers.at(8).server);
    // A server named otherwise stays as a plain peer.
    EXPECT_TRUE(rig.logs.has("The server with incorrect name is found (fake) - skipping"));
    EXPECT_FALSE(s.peers.at(9).server);
    EXPECT_EQ(s.peers.at(9).name, "fake");
    EXPECT_EQ(s.peers.at(9).os, 3);
    EXPECT_EQ(s.peers.at(9).publicKey, "KEY-fake");
}

// For a client with status 1, a stopped, not-live server peer moves the status to 3 with an empty
// message. A server rig given the same peer set keeps status 1.
TEST(EngineExchangeApply, ClientWithAStoppedServerGoesBackToInitializing) {
    ApplyRig rig;
    Access::setStatus(*rig.engine, 1, "");
    auto c = success(4);
    c->peers = {peer(8, "net", true, false, true)};
    EXPECT_EQ(rig.apply(*c), Result::succeeded);
    EXPECT_EQ(Access::statusCode(*rig.engine), 3);
    EXPECT_EQ(Access::statusMessage(*rig.engine), "");

    ApplyRig server(true);
    Access::setStatus(*server.engine, 1, "");
    EXPECT_EQ(server.apply(*c), Result::succeeded);
    EXPECT_EQ(Access::statusCode(*server.engine), 1);
}

// Sessions for 5, 6 and 7 are made on the worker first. After the apply only 5 keeps its session:
// 6 fails verification and 7 is not live.
TEST(EngineExchangeApply, PeersWithoutSessionLoseTheirSession) {
    ApplyRig rig;
    rig.onWorker([](Engine& e) {
        for (uint32_t id : {5u, 6u, 7u}) {
            auto s = std::make_shared<Engine::peerSessionInformation>();
            s->tunnelId = id;
            Access::peerSessions(e)[id] = s;
        }
    });
    auto c = success(4);
    c->peers = {peer(5, "stays"), peer(6, "unverified", false, true, false, false), peer(7, "gone", false, false)};
    // The session that stays gets a tunnel, so its key must be readable.
    WireGuardKey secret = WireGuardEngine::generateSecretKey();
    // The base64 text is copied into the record's std::string before freeKeyText releases it.
    char* text = WireGuardEngine::keyToBase64(WireGuardEngine::derivePublicKey(secret));
    c->peers[0].data.publicKey = text;
    WireGuardEngine::freeKeyText(text);
    // The secured value is recomputed for the new key; without this, peer 5 would fail
    // verification and lose its session too.
    c->peers[0].data.secured = securedFor(c->peers[0].data.publicKey);
    EXPECT_EQ(rig.apply(*c), Result::succeeded);
    auto ids = rig.onWorker([](Engine& e) {
        std::vector<uint32_t> v;
        for (const auto& [id, s] : Access::peerSessions(e)) v.push_back(id);
        return v;
    });
    EXPECT_EQ(ids, std::vector<uint32_t>{5});
}

// ---- whole exchanges against the test backend ---------------------------------

class EngineExchange : public BackendSuite {};

TEST_F(EngineExchange, SuccessAppliesRelayTokenIdAndVerifiedPeers) {
    backend->addPeer(kNetwork, {5, "net", true, "KEY-srv", securedFor("KEY-srv"), 1, false, true, ""});
    backend->addPeer(kNetwork, {6, "tablet", false, "KEY-tab", "forged", 1, false, true, ""});
    setRelay("127.0.0.1", 7777, 0xfeed);
    EngineRig rig;
    rig.start(host, false, "laptop");
    // makeDbRequestSync runs the exchange and its apply on the calling thread and returns the
    // result.
    EXPECT_EQ(Access::makeDbRequestSync(*rig.engine, false, Reinit::never), Result::succeeded);
    EXPECT_TRUE(Access::backendReached(*rig.engine).load());
    // Lets the posted peer set land before the status copy is read.
    rig.onWorker([](Engine&) {});
    auto copy = rig.engine->getStatusInfoCopy();
    ASSERT_TRUE(copy);
    EXPECT_NE(copy->ownTunnelId, 0xFFFFFFFFu);
    auto net = backend->network(kNetwork);
    ASSERT_TRUE(net);
    uint32_t ownId = 0;
    // The own id is whichever id the backend gave to "laptop", so it is looked up rather than
    // fixed.
    for (const auto& p : net->peers)
        if (p.name == "laptop") ownId = p.id;
    EXPECT_EQ(copy->ownTunnelId, ownId);
    EXPECT_EQ(rig.onWorker([](Engine& e) { return Access::relayToken(e); }), 0xfeedu);
    auto relay = rig.onWorker([](Engine& e) { return Access::relayAddress(e); });
    EXPECT_EQ(relay.sa.sa_family, AF_INET);
    EXPECT_EQ(ntohs(relay.sin.sin_port), 7777);
    auto net4 = rig.onWorker([](Engine& e) { return Access::network(e).localAddress4; });
    EXPECT_EQ(ntohl(net4.s_addr), 0xAC1E0000u | ownId);
    ASSERT_EQ(copy->peers.size(), 2u);
    EXPECT_TRUE(copy->peers.at(5).secured);
    EXPECT_TRUE(copy->peers.at(5).server);
    EXPECT_FALSE(copy->peers.at(6).secured);
    // The exchange's own record (as the backend stored it) became the run's.
    EXPECT_EQ(copy->backendContext.ownRecord.data.publicKey, copy->publicKey);
    auto addr = rig.onWorker([](Engine& e) { return Access::backendAddress(e); });
    EXPECT_EQ(addr.sa.sa_family, AF_INET);
}

// The backend's reply names the error type, and each type maps to the same client text as in the
// direct applyDbResult test.
TEST_F(EngineExchange, BackendErrorTypesReachTheStatus) {
    struct Case {
        std::string errType;
        std::string text;
    } cases[] = {
        {"srp_failed", "Authentication failed. Please make sure that the provided credentials are correct."},
        {"no_net", "Server not found. Please make sure that the provided credentials are correct."},
        {"no_url", "URL data not found."},
        {"name_reuse", "Client with this name already exists."},
    };
    setRelay("127.0.0.1", 7777, 1);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.errType);
        EngineRig rig;
        rig.start(host, false, "laptop");
        // The fault is set after each rig starts, so every case meets it on its own exchange.
        backend->setFault(velmo_test::Stage::Main, velmo_test::Fault::NotFoundJson, 1, "refused", k.errType);
        EXPECT_EQ(Access::makeDbRequestSync(*rig.engine, false, Reinit::never), Result::failed);
        EXPECT_EQ(Access::statusCode(*rig.engine), 3);
        EXPECT_EQ(Access::statusMessage(*rig.engine), k.text);
        EXPECT_EQ(rig.onWorker([](Engine& e) { return Access::status(e).ownTunnelId; }), 0xFFFFFFFFu);
    }
    // The real authentication failure: a proof that does not match.
    EngineRig rig;
    rig.start(host, false, "laptop");
    // A backend proof that does not match gives the same text as srp_failed.
    backend->setFault(velmo_test::Stage::Main, velmo_test::Fault::WrongProof);
    EXPECT_EQ(Access::makeDbRequestSync(*rig.engine, false, Reinit::never), Result::failed);
    EXPECT_EQ(Access::statusMessage(*rig.engine), cases[0].text);
}

// With 21 in flight, the sync request is refused and the counter is left at 21. With 21 connect
// attempts, both schedulers refuse, each with a log line. 20 in flight is still allowed.
TEST_F(EngineExchange, BothLimitsRefuseWithoutARequest) {
    setRelay("127.0.0.1", 7777, 1);
    EngineRig rig;
    rig.start(host, false, "laptop");
    Access::backendRequestsInFlight(*rig.engine).store(21);
    EXPECT_EQ(Access::makeDbRequestSync(*rig.engine, false, Reinit::never), Result::failed);
    EXPECT_TRUE(rig.logs.has("DB request failed: too many active connections"));
    EXPECT_EQ(Access::backendRequestsInFlight(*rig.engine).load(), 21);
    Access::backendRequestsInFlight(*rig.engine).store(0);

    Access::connectAttempts(*rig.engine).store(21);
    Access::scheduleDbRequestAfterRestart(*rig.engine);
    Access::scheduleDbRequestForConfig(*rig.engine, 9, 0);
    EXPECT_EQ(rig.logs.count("DB request failed: too many connection attempts"), 2u);
    EXPECT_EQ(Access::connectAttempts(*rig.engine).load(), 21);
    Access::connectAttempts(*rig.engine).store(0);
    std::this_thread::sleep_for(100ms);  // a wrongly started thread would have asked by now
    // None of the refused paths reached the backend.
    EXPECT_TRUE(backend->requests().empty());
    // 20 in flight still go on.
    Access::backendRequestsInFlight(*rig.engine).store(20);
    EXPECT_EQ(Access::makeDbRequestSync(*rig.engine, false, Reinit::never), Result::succeeded);
    Access::backendRequestsInFlight(*rig.engine).store(0);
}

// First a successful exchange. Then, with config id 3 and a failing backend, the config exchange
// clears the id to 0 and the no-data limit drops to 10'000'000'000. On success the limit returns
// to 60'000'000'000.
TEST_F(EngineExchange, ConfigExchangeSetsTheIdOrClearsIt) {
    setRelay("127.0.0.1", 7777, 1);
    EngineRig rig;
    rig.start(host, false, "laptop");
    ASSERT_EQ(Access::makeDbRequestSync(*rig.engine, false, Reinit::never), Result::succeeded);

    rig.onWorker([](Engine& e) { Access::relayConfigId(e) = 3; });
    backend->setFault(velmo_test::Stage::Main, velmo_test::Fault::ServerErrorHtml);
    Access::scheduleDbRequestForConfig(*rig.engine, 7, 3);
    // The attempts counter goes back to 0 once the scheduler's thread has ended, so it serves as
    // the finished signal.
    ASSERT_TRUE(eventually([&] { return Access::connectAttempts(*rig.engine).load() == 0; }, 10000ms));
    EXPECT_EQ(rig.onWorker([](Engine& e) { return Access::relayConfigId(e); }), 0u);
    EXPECT_EQ(rig.onWorker([](Engine& e) { return Access::relayNoDataLimit(e); }), 10'000'000'000);

    rig.onWorker([](Engine& e) { Access::relayConfigId(e) = 9; });
    Access::scheduleDbRequestForConfig(*rig.engine, 7, 3);
    ASSERT_TRUE(eventually([&] { return Access::connectAttempts(*rig.engine).load() == 0; }, 10000ms));
    // Config id 9 is kept, because the request's id 7 is smaller.
    EXPECT_EQ(rig.onWorker([](Engine& e) { return Access::relayConfigId(e); }), 9u);  // the larger one
    EXPECT_EQ(rig.onWorker([](Engine& e) { return Access::relayNoDataLimit(e); }), 60'000'000'000);
    auto r = backend->requests();
    ASSERT_FALSE(r.empty());
    // The final request is a get.
    EXPECT_EQ(r.back().path.rfind("/peer/1/get/", 0), 0u) << r.back().path;
}

// Each try waits for the spacing of the relay link's exchanges.
TEST_F(EngineExchange, RebuildRetriesUntilOneSucceeds) {
    // A server rig in rebuild mode meets two server errors, so three set requests are made, with
    // at least two spacings between them.
    setRelay("127.0.0.1", 7777, 1);
    EngineRig rig;
    rig.start(host, true, kNetwork);
    rig.onWorker([](Engine& e) { Access::rebuilding(e) = true; });
    backend->setFault(velmo_test::Stage::Main, velmo_test::Fault::ServerErrorHtml, 2);
    auto begin = std::chrono::steady_clock::now();
    Access::scheduleDbRequestForRebuild(*rig.engine);
    ASSERT_TRUE(eventually([&] { return Access::connectAttempts(*rig.engine).load() == 0; }, 15000ms));
    auto took = std::chrono::steady_clock::now() - begin;
    // 100ms of slack for timing.
    EXPECT_GE(took, 2 * Access::kRelayExchangeSpacing - 100ms);
    EXPECT_FALSE(rig.onWorker([](Engine& e) { return Access::rebuilding(e); }));
    EXPECT_EQ(rig.onWorker([](Engine& e) { return Access::relayNoDataLimit(e); }), 60'000'000'000);
    size_t mains = 0;
    for (const auto& q : backend->requests())
        if (q.path.rfind("/peer/1/set/", 0) == 0) ++mains;
    EXPECT_EQ(mains, 3u);
    // One connect line for each of the two failures.
    EXPECT_EQ(rig.logs.count("Could not connect to backend"), 2u);
    // The rebuild ends with a new relay socket.
    EXPECT_TRUE(rig.logs.has("Relay socket recreated"));
}

// The relay link's exchanges run one at a time, spaced; what is asked while
// one runs is merged into one exchange that runs next.
TEST_F(EngineExchange, RelayLinkExchangesRunOneAtATimeAndMergeWhatComesMeanwhile) {
    // The first config exchange is held at the backend. The twenty asked while it is held become a
    // single second get, carrying the largest id, 25.
    setRelay("127.0.0.1", 7777, 1);
    EngineRig rig;
    rig.start(host, false, "laptop");
    ASSERT_EQ(Access::makeDbRequestSync(*rig.engine, false, Reinit::never), Result::succeeded);
    backend->clearRequests();
    auto gets = [&] {
        size_t n = 0;
        for (const auto& q : backend->requests()) n += q.path.rfind("/peer/1/get/", 0) == 0;
        return n;
    };
    backend->holdReply(velmo_test::Stage::Main, 1000);
    const uint64_t heldBefore = backend->heldReplies();
    const auto begin = std::chrono::steady_clock::now();
    Access::scheduleDbRequestForConfig(*rig.engine, 5, 0);
    // The held-reply counter rising shows that the first exchange is waiting at the backend.
    ASSERT_TRUE(eventually([&] { return backend->heldReplies() > heldBefore; }, 10000ms));
    // Only the first reply is held; the hold is set back to 0 for later replies.
    backend->holdReply(velmo_test::Stage::Main, 0);
    for (uint64_t id = 6; id <= 25; ++id) Access::scheduleDbRequestForConfig(*rig.engine, id, id - 1);
    ASSERT_TRUE(eventually([&] { return Access::connectAttempts(*rig.engine).load() == 0; }, 15000ms));
    EXPECT_EQ(gets(), 2u);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, Access::kRelayExchangeSpacing - 100ms);
    // The merged one carried the largest id asked for.
    EXPECT_EQ(rig.onWorker([](Engine& e) { return Access::relayConfigId(e); }), 25u);

    // A restart and a newer configuration asked meanwhile: one restart.
    backend->clearRequests();
    backend->holdReply(velmo_test::Stage::Main, 1000);
    const uint64_t heldAgain = backend->heldReplies();
    Access::scheduleDbRequestForConfig(*rig.engine, 30, 25);
    ASSERT_TRUE(eventually([&] { return backend->heldReplies() > heldAgain; }, 10000ms));
    backend->holdReply(velmo_test::Stage::Main, 0);
    // Counted before, so that exactly one more recreation can be checked.
    const size_t recreated = rig.logs.count("Relay socket recreated");
    // The restart and the newer config are both asked while exchange 30 is held, and they merge
    // into one exchange that recreates the socket once.
    Access::scheduleDbRequestAfterRestart(*rig.engine);
    Access::scheduleDbRequestForConfig(*rig.engine, 31, 30);
    ASSERT_TRUE(eventually([&] { return Access::connectAttempts(*rig.engine).load() == 0; }, 15000ms));
    EXPECT_EQ(gets(), 2u);
    EXPECT_EQ(rig.logs.count("Relay socket recreated"), recreated + 1);
}

// The first exchange is held while a second exchange, with relay port 7778, ends first. The first
// still returns succeeded but is dropped as stale, so 7778 stays.
TEST_F(EngineExchange, OverlappingExchangesLetTheLaterOneWin) {
    setRelay("127.0.0.1", 7777, 1);
    EngineRig rig;
    rig.start(host, false, "laptop");
    // The first exchange's answer is held; a later one starts and ends first.
    backend->holdReply(velmo_test::Stage::Main, 4000);
    Result first = Result::failed;
    const uint64_t heldBefore = backend->heldReplies();
    std::thread slow([&] { first = Access::makeDbRequestSync(*rig.engine, false, Reinit::never); });
    // The later exchange starts only once the first one's answer is held.
    const bool held = eventually([&] { return backend->heldReplies() > heldBefore; }, 30000ms);
    backend->holdReply(velmo_test::Stage::Main, 0);
    // Joined before the assert can return, because destroying a joinable std::thread calls
    // std::terminate.
    if (!held) slow.join();
    ASSERT_TRUE(held);
    // A different relay port, so the winning result can be told apart.
    setRelay("127.0.0.1", 7778, 2);
    EXPECT_EQ(Access::makeDbRequestSync(*rig.engine, false, Reinit::never), Result::succeeded);
    slow.join();
    EXPECT_EQ(first, Result::succeeded);
    EXPECT_TRUE(rig.logs.has("Backend request failed: the newer request applyed"));
    auto relay = rig.onWorker([](Engine& e) { return Access::relayAddress(e); });
    EXPECT_EQ(ntohs(relay.sin.sin_port), 7778);
}

}  // namespace
