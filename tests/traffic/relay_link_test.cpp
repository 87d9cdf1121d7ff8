// The relay link against the test relay: beats with the backend's token and
// own id, the answers, and every recovery driven by the relay's switches.

#include <arpa/inet.h>

#include "ByteOrder.h"
#include "TestRelay.h"
#include "engine_support.h"
#include "relay_test_support.h"

using namespace engine_test;
using Reinit = Engine::dbRequestReinitRelaySocket;
using Result = Engine::dbRequestResult;
using velmo_test::TestRelay;

namespace {

constexpr uint64_t kToken = 0x5eed0123456789abULL;
constexpr uint64_t kInstance = 41;

std::vector<uint8_t> answer(uint8_t type, uint64_t config, uint64_t acked, uint64_t instance, size_t length = 100) {
    std::vector<uint8_t> b(std::max<size_t>(length, 29), 0);
    b[0] = 0x41, b[1] = 0x15, b[2] = 0x69, b[3] = 0x9f;
    b[4] = type;
    ByteOrder::store64be(b.data() + 5, config);
    ByteOrder::store64be(b.data() + 13, acked);
    ByteOrder::store64be(b.data() + 21, instance);
    b.resize(length);
    return b;
}

class RelayLink : public BackendSuite {
protected:
    void startRelay(const std::string& address = "127.0.0.1", uint64_t configId = 0) {
        TestRelay::Options o;
        o.address = address;
        o.token = kToken;
        o.instance = kInstance;
        o.configId = configId;
        relay = std::make_unique<TestRelay>(o);
        setRelay(address, relay->port(), kToken);
    }

    // The first exchange of a run and its relay socket, as the start does.
    void bringUp(EngineRig& rig, bool server) {
        rig.start(host, server, server ? kNetwork : "laptop");
        Access::setStatusUnlessStopping(*rig.engine, 3, "");
        ASSERT_EQ(Access::makeDbRequestSync(*rig.engine, false, Reinit::never), Result::succeeded);
        ASSERT_TRUE(Access::reInitRelayConnection(*rig.engine));
        ownId = rig.onWorker([](Engine& e) { return Access::status(e).ownTunnelId; });
    }

    // Up, and the relay's answer to the first beat taken.
    void bringUpAcked(EngineRig& rig, bool server) {
        bringUp(rig, server);
        ASSERT_TRUE(eventually([&] { return acked(rig) == 1; }));
    }

    static uint64_t acked(EngineRig& rig) {
        return rig.onWorker([](Engine& e) { return Access::acknowledgedBeat(e); });
    }
    static uint64_t beats(EngineRig& rig) {
        return rig.onWorker([](Engine& e) { return Access::beatCounter(e); });
    }
    static bool hasSocket(EngineRig& rig) {
        return rig.onWorker([](Engine& e) { return Access::relaySocket(e) != nullptr; });
    }
    static uint16_t localPort(EngineRig& rig) {
        return rig.onWorker([](Engine& e) {
            TaskProcessor::sockaddr_union a{};
            socklen_t n = sizeof a;
            getsockname(Access::relaySocket(e)->NativeHandle(), &a.sa, &n);
            return ntohs(a.sa.sa_family == AF_INET6 ? a.sin6.sin6_port : a.sin.sin_port);
        });
    }
    // Sends one beat and waits until the engine has taken the answer.
    bool beatAndWait(EngineRig& rig) {
        uint64_t next = beats(rig) + 1;
        Access::sendBeat(*rig.engine);
        return eventually([&] { return acked(rig) == next; });
    }
    // Answered beats until the condition holds; false after `most` beats. A
    // change of the relay's ids is taken before the beat after the answers
    // to ten beats in a row carried it.
    bool beatUntil(EngineRig& rig, const std::function<bool()>& done,
                   int most = static_cast<int>(RelayAnswerWatch::kBeatsInARow) + 6) {
        for (int i = 0; i < most && !done(); ++i)
            if (!beatAndWait(rig)) break;
        return done();
    }
    static uint64_t instanceId(EngineRig& rig) {
        return rig.onWorker([](Engine& e) { return Access::relayInstanceId(e); });
    }
    std::vector<std::vector<uint8_t>> beatsSeen() {
        std::vector<std::vector<uint8_t>> v;
        for (const auto& d : relay->lastControlDatagrams())
            if (d.bytes.size() > 4 && d.bytes[4] == 3) v.push_back(d.bytes);
        return v;
    }
    static void addSession(EngineRig& rig, uint32_t id) {
        rig.onWorker([id](Engine& e) {
            auto s = std::make_shared<Engine::peerSessionInformation>();
            s->tunnelId = id;
            s->peer.name = "peer" + std::to_string(id);
            Access::peerSessions(e)[id] = s;
        });
    }

    std::unique_ptr<TestRelay> relay;
    uint32_t ownId = 0;
};

TEST_F(RelayLink, ServerBecomesReadyWithBeatsTheRelayAccepts) {
    startRelay();
    EngineRig rig;
    bringUp(rig, true);
    ASSERT_TRUE(eventually([&] { return Access::statusCode(*rig.engine) == 1; }));
    auto copy = rig.engine->getStatusInfoCopy();
    EXPECT_TRUE(copy->wasRunning);
    EXPECT_EQ(copy->statusMessage, "");
    // The relay accepts only beats with its token; it registered our id.
    auto reg = relay->registration(ownId);
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->port, localPort(rig));
    EXPECT_EQ(relay->stats().droppedToken, 0u);
    size_t perf = rig.logs.count("Perf Time: ");
    EXPECT_GT(perf, 0u);
    ASSERT_TRUE(beatAndWait(rig));
    ASSERT_TRUE(beatAndWait(rig));
    EXPECT_EQ(rig.logs.count("Perf Time: "), perf);  // printed once
    EXPECT_EQ(relay->stats().beats, 3u);
    EXPECT_EQ(rig.onWorker([](Engine& e) { return Access::unacknowledgedBeats(e); }), 0u);
    // The run's first instance id is known once the answers to three beats
    // in a row carried it (these three), before the next beat.
    static_assert(RelayAnswerWatch::kShortRow == 3);
    EXPECT_EQ(instanceId(rig), 0u);
    ASSERT_TRUE(beatAndWait(rig));
    EXPECT_EQ(instanceId(rig), kInstance);
}

TEST_F(RelayLink, ClientStaysInitializingOnRelayAnswers) {
    startRelay();
    EngineRig rig;
    ASSERT_NO_FATAL_FAILURE(bringUpAcked(rig, false));
    ASSERT_TRUE(beatAndWait(rig));
    EXPECT_EQ(Access::statusCode(*rig.engine), 3);
    EXPECT_FALSE(rig.engine->getStatusInfoCopy()->wasRunning);
}

TEST_F(RelayLink, BeatsCarryTokenIdAndNumbersFromOneOnEachSocket) {
    startRelay();
    EngineRig rig;
    ASSERT_NO_FATAL_FAILURE(bringUpAcked(rig, true));
    ASSERT_TRUE(beatAndWait(rig));
    ASSERT_TRUE(beatAndWait(rig));
    ASSERT_TRUE(Access::reInitRelayConnection(*rig.engine));
    ASSERT_TRUE(eventually([&] { return beatsSeen().size() == 4; }));
    auto seen = beatsSeen();
    std::vector<uint64_t> numbers;
    for (const auto& b : seen) {
        ASSERT_EQ(b.size(), 100u);
        EXPECT_EQ((std::vector<uint8_t>(b.begin(), b.begin() + 4)), (std::vector<uint8_t>{0x41, 0x15, 0x69, 0x9f}));
        EXPECT_EQ(ByteOrder::load64be(b.data() + 5), kToken);
        EXPECT_EQ(ByteOrder::load32be(b.data() + 13), ownId);
        numbers.push_back(ByteOrder::load64be(b.data() + 17));
        for (size_t i = 25; i < 100; ++i) ASSERT_EQ(b[i], 0) << i;
    }
    EXPECT_EQ(numbers, (std::vector<uint64_t>{1, 2, 3, 1}));
}

TEST_F(RelayLink, AnswersInBothTagOrdersAreTaken) {
    startRelay();
    EngineRig rig;
    ASSERT_NO_FATAL_FAILURE(bringUpAcked(rig, true));
    relay->setAnswerTagOrder(TestRelay::TagOrder::Swapped);
    ASSERT_TRUE(beatAndWait(rig));
    EXPECT_EQ(acked(rig), 2u);
}

TEST_F(RelayLink, ShortAnswerIsRefusedAndTakesNothing) {
    startRelay();
    relay->setAnswerLength(28);
    EngineRig rig;
    bringUp(rig, true);
    ASSERT_TRUE(rig.logs.waitFor("Too short packet from relay: T=1 L=28"));
    EXPECT_EQ(acked(rig), 0u);
    relay->setAnswerLength(29);
    ASSERT_TRUE(beatAndWait(rig));
}

TEST_F(RelayLink, AckLagRecreatesTheSocketAtElevenNotTen) {
    startRelay();
    EngineRig rig;
    bringUp(rig, false);  // a client keeps the message: answers do not make it ready
    ASSERT_TRUE(eventually([&] { return acked(rig) == 1; }));
    rig.logs.clear();
    // Beat 0 was never sent, so the oldest answer that counts is beat 1's.
    auto packet = answer(1, 0, 1, kInstance);
    rig.onWorker([](Engine& e) { Access::beatCounter(e) = 11; });
    EXPECT_TRUE(Access::processRelayControlPacket(*rig.engine, packet.data(), packet.size()));
    EXPECT_FALSE(rig.logs.has("No accnowleged from relay: restarting"));
    // A huge acknowledged number is no beat of ours: it changes nothing.
    auto huge = answer(1, 0, UINT64_MAX, kInstance);
    rig.onWorker([](Engine& e) { Access::beatCounter(e) = 5; });
    EXPECT_FALSE(Access::processRelayControlPacket(*rig.engine, huge.data(), huge.size()));
    EXPECT_FALSE(rig.logs.has("No accnowleged from relay: restarting"));
    rig.onWorker([](Engine& e) { Access::beatCounter(e) = 12; });
    EXPECT_TRUE(Access::processRelayControlPacket(*rig.engine, packet.data(), packet.size()));
    EXPECT_TRUE(rig.logs.has("No accnowleged from relay: restarting"));
    EXPECT_TRUE(rig.logs.has("Relay socket recreated"));
    EXPECT_EQ(Access::statusMessage(*rig.engine), "No accnowlage from relay");

    // The same through the relay: acknowledgements frozen at 1.
    rig.logs.clear();
    ASSERT_TRUE(eventually([&] { return acked(rig) == 1; }));
    relay->freezeAcks(1);
    for (int i = 0; i < 10; ++i) Access::sendBeat(*rig.engine);  // beats 2..11
    ASSERT_TRUE(relay->waitFor([](const TestRelay::Stats& s) { return s.answers >= 12; }, 5000ms));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(rig.logs.has("No accnowleged from relay: restarting"));
    Access::sendBeat(*rig.engine);  // beat 12
    EXPECT_TRUE(rig.logs.waitFor("No accnowleged from relay: restarting"));
}

TEST_F(RelayLink, TwelveUnansweredBeatsRestartTheLink) {
    startRelay();
    EngineRig rig;
    ASSERT_NO_FATAL_FAILURE(bringUpAcked(rig, true));
    relay->setSilent(true);
    addSession(rig, 9);
    for (int i = 0; i < 11; ++i) Access::sendBeat(*rig.engine);
    ASSERT_TRUE(eventually([&] { return rig.onWorker([](Engine& e) { return Access::unacknowledgedBeats(e); }) == 11; }));
    EXPECT_FALSE(rig.logs.has("Too many unacknowledged beats: restarting"));
    backend->clearRequests();
    uint64_t beatsBefore = relay->stats().beats;
    Access::sendBeat(*rig.engine);
    ASSERT_TRUE(rig.logs.waitFor("Too many unacknowledged beats: restarting"));
    relay->setSilent(false);
    // The restart: sessions gone, socket stopped, a "get" exchange, a new socket and a beat.
    ASSERT_TRUE(rig.logs.waitFor("Relay socket recreated", 2, 10000ms));
    EXPECT_TRUE(rig.onWorker([](Engine& e) { return Access::peerSessions(e).empty(); }));
    auto requests = backend->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().path.rfind("/peer/1/get/", 0), 0u) << requests.back().path;
    EXPECT_TRUE(relay->waitFor([&](const TestRelay::Stats& s) { return s.beats >= beatsBefore + 2; }, 5000ms));
    ASSERT_TRUE(eventually([&] { return rig.onWorker([](Engine& e) { return Access::relayNoDataLimit(e); }) ==
                                        60'000'000'000; }));
}

TEST_F(RelayLink, TwelveFailedSendsRestartAndASuccessResetsTheCount) {
    startRelay();
    EngineRig rig;
    ASSERT_NO_FATAL_FAILURE(bringUpAcked(rig, true));
    auto setPort = [&](uint16_t port) {
        rig.onWorker([port](Engine& e) { Access::relayAddress(e).sin.sin_port = htons(port); });
    };
    auto errors = [&] { return rig.onWorker([](Engine& e) { return Access::beatSendErrors(e); }); };
    setPort(0);  // sendto port 0: EINVAL
    for (int i = 0; i < 11; ++i) Access::sendBeat(*rig.engine);
    ASSERT_TRUE(eventually([&] { return errors() == 11; }));
    EXPECT_EQ(rig.logs.count("Cannot write data to VPN socket with error " + std::to_string(EINVAL)), 11u);
    setPort(relay->port());
    ASSERT_TRUE(beatAndWait(rig));
    EXPECT_EQ(errors(), 0u);
    setPort(0);
    for (int i = 0; i < 11; ++i) Access::sendBeat(*rig.engine);
    ASSERT_TRUE(eventually([&] { return errors() == 11; }));
    EXPECT_FALSE(rig.logs.has("Too many errors on VPN socket - restarting"));
    Access::sendBeat(*rig.engine);
    EXPECT_TRUE(rig.logs.waitFor("Too many errors on VPN socket - restarting"));
    // The restart's exchange puts the relay address back.
    EXPECT_TRUE(rig.logs.waitFor("Relay socket recreated", 2, 10000ms));
}

TEST_F(RelayLink, InstanceChangeRebuildsWithANewKey) {
    startRelay();
    EngineRig rig;
    ASSERT_NO_FATAL_FAILURE(bringUpAcked(rig, true));
    addSession(rig, 9);
    ASSERT_TRUE(beatUntil(rig, [&] { return instanceId(rig) == kInstance; }));
    std::string oldKey = rig.engine->getStatusInfoCopy()->publicKey;
    backend->holdReply(velmo_test::Stage::Main, 1500);
    relay->setInstance(kInstance + 1);
    // Taken before the next beat once the answers to ten beats in a row carry it.
    for (uint64_t i = 0; i < RelayAnswerWatch::kBeatsInARow; ++i) {
        ASSERT_TRUE(beatAndWait(rig));
        EXPECT_FALSE(rig.logs.has("The tunnel will be rebuilt after being inactive")) << i;
    }
    Access::sendBeat(*rig.engine);
    ASSERT_TRUE(rig.logs.waitFor("The tunnel will be rebuilt after being inactive"));
    auto copy = rig.engine->getStatusInfoCopy();
    EXPECT_NE(copy->publicKey, oldKey);
    EXPECT_TRUE(copy->peerSessions.empty());
    EXPECT_EQ(copy->statusCode, 3);
    EXPECT_EQ(copy->statusMessage, "");
    EXPECT_FALSE(hasSocket(rig));
    // Meanwhile nothing is taken from control datagrams.
    auto other = answer(1, 77, 1, 999);
    EXPECT_TRUE(Access::processRelayControlPacket(*rig.engine, other.data(), other.size()));
    EXPECT_EQ(rig.onWorker([](Engine& e) { return Access::relayInstanceId(e); }), 0u);
    EXPECT_EQ(rig.onWorker([](Engine& e) { return Access::relayConfigId(e); }), 0u);
    EXPECT_TRUE(rig.onWorker([](Engine& e) { return Access::rebuilding(e); }));
    // After the exchange: a new socket, and the new instance becomes the known one.
    ASSERT_TRUE(rig.logs.waitFor("Relay socket recreated", 2, 10000ms));
    backend->holdReply(velmo_test::Stage::Main, 0);
    EXPECT_FALSE(rig.onWorker([](Engine& e) { return Access::rebuilding(e); }));
    ASSERT_TRUE(beatUntil(rig, [&] { return instanceId(rig) == kInstance + 1; }));
    // The backend got the new key.
    auto net = backend->network(kNetwork);
    for (const auto& p : net->peers) {
        if (p.id == ownId) {
            EXPECT_EQ(p.publicKey, rig.engine->getStatusInfoCopy()->publicKey);
        }
    }
}

// A control type that acknowledges no beat proves nothing: anyone who can
// send from the relay's address could send it.
TEST_F(RelayLink, ControlTypeWithoutAnAcknowledgementChangesNothing) {
    startRelay();
    FakeClock clock;
    EngineRig rig(hashAuth(), &clock);
    ASSERT_NO_FATAL_FAILURE(bringUpAcked(rig, true));
    ASSERT_TRUE(beatUntil(rig, [&] { return instanceId(rig) == kInstance; }));
    const uint64_t ackedBefore = acked(rig);
    const int64_t dataBefore = rig.onWorker([](Engine& e) { return Access::lastRelayData(e); });
    clock.advance(1s);
    auto type3 = answer(3, 0, 0, 0, 40);
    EXPECT_FALSE(Access::processRelayControlPacket(*rig.engine, type3.data(), type3.size()));
    EXPECT_FALSE(rig.logs.has("The tunnel will be rebuilt after being inactive"));
    EXPECT_EQ(acked(rig), ackedBefore);
    EXPECT_EQ(rig.onWorker([](Engine& e) { return Access::lastRelayData(e); }), dataBefore);

    // The same from the relay itself: its answers come as type 3.
    relay->setAnswerType(3);
    for (int i = 0; i < 4; ++i) Access::sendBeat(*rig.engine);
    ASSERT_TRUE(relay->waitFor([&](const TestRelay::Stats& s) { return s.answers >= beats(rig); }, 5000ms));
    relay->setAnswerType(1);
    ASSERT_TRUE(beatAndWait(rig));
    EXPECT_FALSE(rig.logs.has("The tunnel will be rebuilt after being inactive"));
    EXPECT_EQ(instanceId(rig), kInstance);
    EXPECT_EQ(rig.onWorker([](Engine& e) { return Access::unacknowledgedBeats(e); }), 0u);
}

TEST_F(RelayLink, RelayRestartRebuildsAndRegistersAgain) {
    startRelay();
    EngineRig rig;
    ASSERT_NO_FATAL_FAILURE(bringUpAcked(rig, true));
    ASSERT_TRUE(beatUntil(rig, [&] { return instanceId(rig) == kInstance; }));
    uint64_t fresh = relay->restart();
    EXPECT_FALSE(relay->registration(ownId));
    const auto rebuilt = [&] { return rig.logs.has("The tunnel will be rebuilt after being inactive"); };
    ASSERT_TRUE(beatUntil(rig, rebuilt));
    ASSERT_TRUE(rig.logs.waitFor("Relay socket recreated", 2, 10000ms));
    ASSERT_TRUE(beatUntil(rig, [&] { return instanceId(rig) == fresh; }));
    EXPECT_TRUE(relay->registration(ownId));
    EXPECT_EQ(Access::statusCode(*rig.engine), 1);
}

// A relay started anew counts its configuration ids from the start. After the
// rebuild the engine must take the new relay's ids, or a raise that tells of
// the peers' new keys would go unheard until it passed the old relay's id.
TEST_F(RelayLink, RebuildForgetsTheConfigIdOfTheReplacedRelay) {
    startRelay("127.0.0.1", 5);
    EngineRig rig;
    bringUp(rig, true);
    TrafficTesting::resetFirstConfigSecond();
    auto configId = [&] { return rig.onWorker([](Engine& e) { return Access::relayConfigId(e); }); };
    // A row of answers, then beats in two different seconds: the second
    // sighting applies an id.
    auto learn = [&](uint64_t id) {
        for (uint64_t i = 0; i < RelayAnswerWatch::kShortRow + 12 && configId() != id; ++i) {
            if (!beatAndWait(rig)) return false;
            if (i >= RelayAnswerWatch::kShortRow && configId() != id) std::this_thread::sleep_for(600ms);
        }
        return configId() == id;
    };
    ASSERT_TRUE(learn(5));
    ASSERT_TRUE(eventually([&] { return Access::connectAttempts(*rig.engine).load() == 0; }, 10000ms));
    // The first relay's instance is known before it is replaced.
    ASSERT_TRUE(beatUntil(rig, [&] { return instanceId(rig) != 0; }));

    relay->restart();
    relay->setConfigId(1);
    backend->clearRequests();
    ASSERT_TRUE(beatUntil(rig, [&] { return rig.logs.has("The tunnel will be rebuilt after being inactive"); }));
    ASSERT_TRUE(rig.logs.waitFor("Relay socket recreated", 2, 10000ms));
    EXPECT_TRUE(learn(1)) << "the engine kept the replaced relay's configuration id " << configId();
    EXPECT_TRUE(rig.logs.waitFor("Relay config ID changed 0 -> 1"));
    // The rebuild's own exchange, then the one the new relay's id asked for.
    ASSERT_TRUE(eventually(
        [&] {
            auto r = backend->requests();
            return Access::connectAttempts(*rig.engine).load() == 0 && !r.empty() &&
                   r.back().path.rfind("/peer/1/get/", 0) == 0;
        },
        10000ms));
    relay->raiseConfig();
    EXPECT_TRUE(learn(2));
}

TEST_F(RelayLink, RaisedRelayConfigAsksTheBackend) {
    startRelay();
    EngineRig rig;
    ASSERT_NO_FATAL_FAILURE(bringUpAcked(rig, true));
    TrafficTesting::resetFirstConfigSecond();
    uint64_t raised = relay->raiseConfig();
    backend->clearRequests();
    // A row of answers, then beats in two different seconds: the second
    // sighting applies it.
    auto configId = [&] { return rig.onWorker([](Engine& e) { return Access::relayConfigId(e); }); };
    for (uint64_t i = 0; i < RelayAnswerWatch::kShortRow + 12 && configId() != raised; ++i) {
        ASSERT_TRUE(beatAndWait(rig));
        if (i >= RelayAnswerWatch::kShortRow && configId() != raised) std::this_thread::sleep_for(600ms);
    }
    EXPECT_EQ(configId(), raised);
    EXPECT_TRUE(rig.logs.waitFor("Relay config ID changed 0 -> " + std::to_string(raised)));
    ASSERT_TRUE(eventually([&] { return Access::connectAttempts(*rig.engine).load() == 0 && !backend->requests().empty(); },
                           10000ms));
    EXPECT_EQ(backend->requests().back().path.rfind("/peer/1/get/", 0), 0u);
}

TEST_F(RelayLink, NewConfigIdWaitsForTheNextSecondOfItsFirstSighting) {
    startRelay();
    FakeClock clock;
    EngineRig rig(hashAuth(), &clock);
    ASSERT_NO_FATAL_FAILURE(bringUpAcked(rig, true));
    TrafficTesting::resetFirstConfigSecond();
    // Answers to beats 2, 3, ... as if the relay had sent them, each judged
    // as before a beat.
    uint64_t beat = 1;
    auto next = [&] {
        auto cfg = answer(1, 5, ++beat, kInstance);
        rig.onWorker([&](Engine& e) { Access::beatCounter(e) = beat; });
        const bool taken = Access::processRelayControlPacket(*rig.engine, cfg.data(), cfg.size());
        Access::judgeRelayAnswers(*rig.engine);
        return taken;
    };
    auto configId = [&] { return rig.onWorker([](Engine& e) { return Access::relayConfigId(e); }); };
    for (uint64_t i = 1; i < RelayAnswerWatch::kShortRow; ++i) {
        EXPECT_TRUE(next());
        EXPECT_EQ(configId(), 0u) << i;
    }
    EXPECT_TRUE(next());  // a row of them: seen, in the second of its first sighting
    EXPECT_EQ(configId(), 0u);
    EXPECT_TRUE(next());
    EXPECT_EQ(configId(), 0u);
    backend->clearRequests();
    clock.seconds += 1;
    EXPECT_TRUE(next());
    EXPECT_EQ(configId(), 5u);
    EXPECT_TRUE(rig.logs.has("Relay config ID changed 0 -> 5"));
    ASSERT_TRUE(eventually([&] { return Access::connectAttempts(*rig.engine).load() == 0 && !backend->requests().empty(); },
                           10000ms));
    EXPECT_EQ(backend->requests().back().path.rfind("/peer/1/get/", 0), 0u);
    // The same id again asks nothing.
    EXPECT_TRUE(next());
    EXPECT_EQ(rig.logs.count("Relay config ID changed"), 1u);
}

// Answers forged from the relay's own address (sent from its socket): the
// real relay keeps answering every beat, and the forgeries must neither tear
// the tunnel down nor ask the backend. Real changes are still taken after.
TEST_F(RelayLink, ForgedAnswersFromTheRelaysAddressChangeNothing) {
    startRelay();
    FakeClock clock;
    EngineRig rig(hashAuth(), &clock);
    ASSERT_NO_FATAL_FAILURE(bringUpAcked(rig, true));
    TrafficTesting::resetFirstConfigSecond();
    addSession(rig, 9);
    ASSERT_TRUE(beatUntil(rig, [&] { return instanceId(rig) == kInstance; }));
    const std::string key = rig.engine->getStatusInfoCopy()->publicKey;
    backend->clearRequests();
    auto exchanges = [&] {
        size_t n = 0;
        for (const auto& q : backend->requests())
            if (q.path.rfind("/peer/1/get/", 0) == 0 || q.path.rfind("/peer/1/set/", 0) == 0) ++n;
        return n;
    };
    auto configId = [&] { return rig.onWorker([](Engine& e) { return Access::relayConfigId(e); }); };

    // Every acknowledged beat from 0 to 1,000, in rounds the socket's buffer
    // holds, each round followed by a real beat and its answer.
    auto sweep = [&](uint8_t type, uint64_t config, uint64_t instance) {
        for (uint64_t first = 0; first <= 1000; first += 50) {
            for (uint64_t ack = first; ack < first + 50 && ack <= 1000; ++ack)
                if (!relay->sendRaw(ownId, answer(type, config, ack, instance))) return false;
            if (!beatAndWait(rig)) return false;
        }
        return true;
    };
    struct Forgery {
        const char* name;
        uint8_t type;
        uint64_t config;
        uint64_t instance;
    } forgeries[] = {
        {"another instance", 1, 0, 2},
        {"a configuration id of 2^40", 1, uint64_t{1} << 40, kInstance},
        {"a stop of another instance", 2, 7, 3},
        {"a type without fields", 3, 0, 0},
    };
    for (const Forgery& f : forgeries) {
        ASSERT_TRUE(sweep(f.type, f.config, f.instance)) << f.name;
        EXPECT_FALSE(rig.logs.has("The tunnel will be rebuilt after being inactive")) << f.name;
        EXPECT_EQ(instanceId(rig), kInstance) << f.name;
        EXPECT_EQ(configId(), 0u) << f.name;
    }
    // A forger that answers each new beat before the relay does.
    relay->setSilent(true);
    for (int i = 0; i < 6; ++i) {
        Access::sendBeat(*rig.engine);
        const uint64_t beat = beats(rig);
        ASSERT_TRUE(relay->waitFor([&](const TestRelay::Stats& s) { return s.lastBeat.count(ownId) && s.lastBeat.at(ownId) == beat; },
                                   5000ms));
        ASSERT_TRUE(relay->sendRaw(ownId, answer(1, uint64_t{1} << 40, beat, 2)));
        ASSERT_TRUE(relay->sendRaw(ownId, answer(1, 0, beat, kInstance)));
        ASSERT_TRUE(eventually([&] { return acked(rig) == beat; }));
    }
    relay->setSilent(false);
    ASSERT_TRUE(beatAndWait(rig));
    EXPECT_FALSE(rig.logs.has("The tunnel will be rebuilt after being inactive"));
    EXPECT_FALSE(rig.logs.has("Relay config ID changed"));
    auto copy = rig.engine->getStatusInfoCopy();
    EXPECT_EQ(copy->publicKey, key);
    EXPECT_EQ(copy->peerSessions.count(9), 1u);
    EXPECT_EQ(exchanges(), 0u);

    // The forger's answers to beats not sent yet hold every change for 30 s.
    relay->setConfigId(4);
    for (uint64_t i = 0; i < RelayAnswerWatch::kShortRow + 2; ++i) ASSERT_TRUE(beatAndWait(rig));
    EXPECT_EQ(configId(), 0u);
    clock.advance(30s);
    // Then the relay's real raise, to an id far below the forged one, is taken.
    for (uint64_t i = 0; i < RelayAnswerWatch::kShortRow + 6 && configId() != 4; ++i) {
        clock.seconds += 1;
        ASSERT_TRUE(beatAndWait(rig));
    }
    EXPECT_EQ(configId(), 4u);
    EXPECT_TRUE(rig.logs.has("Relay config ID changed 0 -> 4"));
    ASSERT_TRUE(eventually([&] { return Access::connectAttempts(*rig.engine).load() == 0 && exchanges() == 1; }, 10000ms));
    // And its real instance change.
    relay->setInstance(kInstance + 1);
    ASSERT_TRUE(beatUntil(rig, [&] { return rig.logs.has("The tunnel will be rebuilt after being inactive"); }));
    ASSERT_TRUE(rig.logs.waitFor("Relay socket recreated", 2, 10000ms));
    ASSERT_TRUE(beatUntil(rig, [&] { return instanceId(rig) == kInstance + 1; }));
    EXPECT_EQ(exchanges(), 2u);
    EXPECT_NE(rig.engine->getStatusInfoCopy()->publicKey, key);
}

// The beats of a run, second by second on the engine's clock: each second
// the watchdog's beat (the answers so far judged first), then what the
// second brings. The number of seconds until the tunnel was rebuilt, or -1.
int secondsUntilRebuild(EngineRig& rig, FakeClock& clock, int seconds, const std::function<bool()>& eachSecond) {
    for (int second = 1; second <= seconds; ++second) {
        clock.advance(1s);
        Access::checkRelayActivity(*rig.engine);
        if (rig.logs.has("The tunnel will be rebuilt after being inactive")) return second;
        if (!eachSecond()) return -2;
    }
    return -1;
}

// Answers forged from the relay's own address to every beat number from 1 to
// 3,000, with another instance id, for 20 s of the engine's clock, while the
// relay withholds its own: they answer the beats sent so far as well, and the
// relay's real answers are all gone. Nothing is rebuilt, with peer traffic
// flowing and with none; the relay's real change after the flood is taken
// once the forgeries have been over for 30 s.
TEST_F(RelayLink, AForgedFloodWhileTheRelayWithholdsItsAnswersRebuildsNothing) {
    for (const bool traffic : {true, false}) {
        SCOPED_TRACE(traffic ? "with peer traffic" : "without peer traffic");
        startRelay();
        FakeClock clock;
        EngineRig rig(hashAuth(), &clock);
        ASSERT_NO_FATAL_FAILURE(bringUpAcked(rig, true));
        addSession(rig, 9);
        ASSERT_TRUE(beatUntil(rig, [&] { return instanceId(rig) == kInstance; }));
        const std::string key = rig.engine->getStatusInfoCopy()->publicKey;
        auto received = [&] {
            return rig.onWorker([](Engine& e) { return Access::relaySocket(e)->Counters().datagramsReceived; });
        };
        auto peerBytes = [&] { return rig.onWorker([](Engine& e) { return Access::peerSessions(e).at(9)->downRaw; }); };
        backend->clearRequests();
        rig.logs.clear();
        relay->setSilent(true);
        const uint64_t beatsBefore = relay->stats().beats;
        const uint64_t peerBefore = peerBytes();
        // In rounds the socket's buffer holds, each waited for until the
        // engine has read it.
        auto flood = [&] {
            for (uint64_t first = 1; first <= 3000; first += 50) {
                const uint64_t before = received();
                uint64_t sent = 0;
                for (uint64_t ack = first; ack < first + 50; ++ack, ++sent)
                    if (!relay->sendRaw(ownId, answer(1, 0, ack, kInstance + 1))) return false;
                if (traffic) {
                    for (int i = 0; i < 5; ++i, ++sent)
                        if (!relay->sendRaw(ownId, velmo_test::wireguardDatagram(4, 9, 64))) return false;
                }
                if (!eventually([&] { return received() >= before + sent; })) return false;
            }
            return true;
        };
        EXPECT_EQ(secondsUntilRebuild(rig, clock, 20, flood), -1);
        EXPECT_EQ(relay->stats().beats, beatsBefore + 20);
        EXPECT_EQ(instanceId(rig), kInstance);
        auto copy = rig.engine->getStatusInfoCopy();
        EXPECT_EQ(copy->publicKey, key);
        EXPECT_EQ(copy->peerSessions.count(9), 1u);
        EXPECT_EQ(copy->statusCode, 1);
        EXPECT_TRUE(backend->requests().empty());
        EXPECT_EQ(peerBytes() - peerBefore, traffic ? 20u * 60 * 5 * 64 : 0u);
        // One line a second of the flood.
        EXPECT_EQ(rig.logs.count("Forged answer from relay dropped: beat "), 20u);
        EXPECT_FALSE(rig.logs.has("restarting"));

        if (traffic) continue;
        // The relay answers again, from now on with a new instance id: taken
        // only once the forgeries have been over for 30 s.
        relay->setSilent(false);
        relay->setInstance(kInstance + 1);
        const int taken = secondsUntilRebuild(rig, clock, 45, [&] { return eventually([&] { return acked(rig) == beats(rig); }); });
        EXPECT_GE(taken, 30);
        EXPECT_LE(taken, 30 + static_cast<int>(RelayAnswerWatch::kBeatsInARow) + 1);
    }
}

// The relay really changing its instance, every answer carrying the new id
// from then on: the tunnel is rebuilt within 15 s of the engine's clock.
TEST_F(RelayLink, ARealInstanceChangeIsTakenWithinFifteenSeconds) {
    startRelay();
    FakeClock clock;
    EngineRig rig(hashAuth(), &clock);
    ASSERT_NO_FATAL_FAILURE(bringUpAcked(rig, true));
    ASSERT_TRUE(beatUntil(rig, [&] { return instanceId(rig) == kInstance; }));
    relay->setInstance(kInstance + 1);
    const int taken =
        secondsUntilRebuild(rig, clock, 15, [&] { return eventually([&] { return acked(rig) == beats(rig); }); });
    EXPECT_GT(taken, 0);
    EXPECT_LE(taken, 15);
    std::printf("[ time ] relay instance change taken after %d s\n", taken);
    ASSERT_TRUE(rig.logs.waitFor("Relay socket recreated", 2, 10000ms));
}

TEST_F(RelayLink, ForeignSenderChangesNothing) {
    startRelay();
    FakeClock clock;
    EngineRig rig(hashAuth(), &clock);
    ASSERT_NO_FATAL_FAILURE(bringUpAcked(rig, true));
    ASSERT_TRUE(beatUntil(rig, [&] { return instanceId(rig) == kInstance; }));
    relay->setSilent(true);
    Access::sendBeat(*rig.engine);
    ASSERT_TRUE(eventually([&] { return rig.onWorker([](Engine& e) { return Access::unacknowledgedBeats(e); }) == 1; }));
    int64_t lastData = rig.onWorker([](Engine& e) { return Access::lastRelayData(e); });
    clock.advance(5s);
    velmo_test::UdpNode stranger;
    auto engineAt = velmo_test::RelayEndpoint::make("127.0.0.1", localPort(rig));
    ASSERT_TRUE(stranger.send(answer(1, 0, 1, kInstance + 5), *engineAt));
    ASSERT_TRUE(rig.logs.waitFor("Data over relay socket from incorrect addrerss - 127.0.0.1 " +
                                 std::to_string(stranger.endpoint().port)));
    EXPECT_EQ(rig.onWorker([](Engine& e) { return Access::lastRelayData(e); }), lastData);
    EXPECT_EQ(rig.onWorker([](Engine& e) { return Access::unacknowledgedBeats(e); }), 1u);
    EXPECT_EQ(rig.onWorker([](Engine& e) { return Access::relayInstanceId(e); }), kInstance);
    EXPECT_FALSE(rig.logs.has("rebuilt"));
    // The receive chain goes on.
    relay->setSilent(false);
    ASSERT_TRUE(beatAndWait(rig));
}

TEST_F(RelayLink, ZeroUnknownAndKnownTunnelIds) {
    startRelay();
    EngineRig rig;
    ASSERT_NO_FATAL_FAILURE(bringUpAcked(rig, true));
    addSession(rig, 9);
    ASSERT_TRUE(relay->sendRaw(ownId, velmo_test::wireguardDatagram(4, 0, 64)));
    EXPECT_TRUE(rig.logs.waitFor("Wireguard packet with zero tunnel id"));
    ASSERT_TRUE(relay->sendRaw(ownId, velmo_test::wireguardDatagram(4, 77, 64)));
    EXPECT_TRUE(rig.logs.waitFor("Wireguard packet with unknown tunnel id 77"));
    ASSERT_TRUE(relay->sendRaw(ownId, velmo_test::wireguardDatagram(4, 9, 64)));
    EXPECT_TRUE(eventually([&] { return rig.onWorker([](Engine& e) { return Access::peerSessions(e).at(9)->downRaw; }) ==
                                        64u; }));
    ASSERT_TRUE(relay->sendRaw(ownId, {0x41, 0x15, 0x69}));
    EXPECT_TRUE(rig.logs.waitFor("Unknown packet from relay: L=3"));
    // The line is written once a second: sent again until the next one is.
    EXPECT_TRUE(eventually([&] {
        relay->sendRaw(ownId, std::vector<uint8_t>(12, 0x07));
        return rig.logs.waitFor("Unknown packet from relay: L=12", 1, 200ms);
    }));
    ASSERT_TRUE(beatAndWait(rig));
}

TEST_F(RelayLink, TwentyOneReceiveErrorsRecreateTheSocketAfterTwoSeconds) {
    startRelay();
    FakeClock clock;  // stands still: the error line is written once
    EngineRig rig(hashAuth(), &clock);
    ASSERT_NO_FATAL_FAILURE(bringUpAcked(rig, true));
    rig.logs.clear();
    TaskProcessor::CSocketEvent error;
    error.isError = true;
    error.errorCode = ECONNREFUSED;
    error.bytes = ~uint64_t{0};
    for (int i = 0; i < 21; ++i) EXPECT_TRUE(Access::processRelaySocketEvent(*rig.engine, error));
    EXPECT_EQ(rig.logs.count("Error event on VPN_X socket " + std::to_string(ECONNREFUSED)), 1u);
    EXPECT_FALSE(rig.logs.has("Too many errors"));
    auto begin = std::chrono::steady_clock::now();
    TaskProcessor::CSocketEvent fine;  // whatever it reports, it is discarded
    EXPECT_FALSE(Access::processRelaySocketEvent(*rig.engine, fine));
    EXPECT_TRUE(rig.logs.has("Too many errors for VPN_X socket - reinit socket"));
    EXPECT_EQ(rig.onWorker([](Engine& e) { return Access::relayReadErrors(e); }), 0u);
    ASSERT_TRUE(rig.logs.waitFor("Relay socket recreated", 1, 6000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 1900ms);
    EXPECT_TRUE(eventually([&] { return acked(rig) == 1 && beats(rig) == 1; }));
}

TEST_F(RelayLink, NoDataWatchdogWarnsAtOneLimitAndRestartsAfterTwo) {
    startRelay();
    FakeClock clock;
    EngineRig rig(hashAuth(), &clock);
    ASSERT_NO_FATAL_FAILURE(bringUpAcked(rig, true));
    relay->setSilent(true);
    clock.advance(10s + 1ms);
    Access::checkRelayActivity(*rig.engine);
    EXPECT_TRUE(rig.logs.has("No data from relay during 10 seconds"));
    EXPECT_EQ(Access::statusMessage(*rig.engine), "No data from relay during 10 seconds");
    EXPECT_EQ(Access::statusCode(*rig.engine), 3);
    EXPECT_FALSE(rig.logs.has("Relay socket stopped"));
    // Silent for more than two limits at one tick: the link restarts.
    clock.advance(20s);
    Access::checkRelayActivity(*rig.engine);
    EXPECT_EQ(rig.logs.count("No data from relay during 10 seconds"), 2u);
    EXPECT_TRUE(rig.logs.has("Relay socket stopped"));
    relay->setSilent(false);
    EXPECT_TRUE(rig.logs.waitFor("Relay socket recreated", 2, 10000ms));
}

TEST_F(RelayLink, ClientWarnsWhenTheServerPeerIsSilent) {
    startRelay();
    FakeClock clock;
    EngineRig rig(hashAuth(), &clock);
    ASSERT_NO_FATAL_FAILURE(bringUpAcked(rig, false));
    rig.onWorker([&](Engine& e) { Access::status(e).lastServerDataTime = clock.ns.load(); });
    clock.advance(10s + 1ms);
    rig.onWorker([&](Engine& e) { Access::lastRelayData(e) = clock.ns.load(); });
    Access::checkRelayActivity(*rig.engine);
    EXPECT_TRUE(rig.logs.has("No data from server during 10 seconds"));
    EXPECT_FALSE(rig.logs.has("No data from relay"));
    EXPECT_EQ(Access::statusMessage(*rig.engine), "No data from server during 10 seconds");
}

TEST_F(RelayLink, StoppingRefusesBeatsAndSockets) {
    startRelay();
    EngineRig rig;
    ASSERT_NO_FATAL_FAILURE(bringUpAcked(rig, true));
    Access::setStatus(*rig.engine, 2, "");
    Access::stopping(*rig.engine).store(true);
    uint64_t before = relay->stats().beats;
    Access::sendBeat(*rig.engine);
    EXPECT_TRUE(rig.logs.has("Beat packet sent prevented"));
    EXPECT_FALSE(Access::reInitRelayConnection(*rig.engine));
    EXPECT_FALSE(Access::createRelaySocket(*rig.engine));
    EXPECT_TRUE(rig.logs.has("Prevent relay socket initialization after stop"));
    EXPECT_EQ(Access::makeDbRequestSync(*rig.engine, false, Reinit::never), Result::succeeded);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(relay->stats().beats, before);
    EXPECT_EQ(Access::statusCode(*rig.engine), 2);
}

TEST_F(RelayLink, StoppingEndsTheWatchdogAndTheRestartAtOnce) {
    startRelay();
    FakeClock clock;
    EngineRig rig(hashAuth(), &clock);
    ASSERT_NO_FATAL_FAILURE(bringUpAcked(rig, true));
    relay->setSilent(true);
    Access::setStatus(*rig.engine, 2, "");
    Access::stopping(*rig.engine).store(true);
    rig.logs.clear();
    backend->clearRequests();
    // Silent far beyond two limits, with no exchange since.
    clock.advance(30s);
    rig.onWorker([&](Engine& e) { Access::lastBackendExchangeStart(e).store(0); });
    Access::checkRelayActivity(*rig.engine);
    // The restart after failed or unanswered beats.
    rig.onWorker([](Engine& e) { Access::beatSendErrors(e) = 11; });
    Access::restartRelayConnection(*rig.engine);
    for (const char* text : {"No data from relay", "Beat packet sent prevented", "Relay socket stopped"})
        EXPECT_FALSE(rig.logs.has(text)) << text;
    EXPECT_TRUE(hasSocket(rig));
    EXPECT_EQ(rig.onWorker([](Engine& e) { return Access::beatSendErrors(e); }), 11u);
    EXPECT_EQ(Access::connectAttempts(*rig.engine).load(), 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(backend->requests().empty());
    EXPECT_EQ(Access::statusCode(*rig.engine), 2);
}

TEST_F(RelayLink, ReinitAfterTheProcessorIsReleasedIsLoggedOnce) {
    EngineRig rig;
    Access::stopping(*rig.engine).store(true);
    Access::releaseTaskProcessor(*rig.engine);
    Access::relayReinitThreadEntry(rig.engine);
    EXPECT_EQ(rig.logs.count("Cannot reinitialize relay connection"), 1u);
}

TEST_F(RelayLink, NoSocketNoBeat) {
    startRelay();
    EngineRig rig;
    rig.start(host, true, kNetwork);
    ASSERT_EQ(Access::makeDbRequestSync(*rig.engine, false, Reinit::never), Result::succeeded);
    Access::sendBeat(*rig.engine);
    EXPECT_EQ(beats(rig), 0u);
}

TEST_F(RelayLink, Ipv6Relay) {
    if (!TestRelay::ipv6LoopbackAvailable()) GTEST_SKIP() << "no ::1";
    startRelay("::1");
    EngineRig rig;
    bringUp(rig, true);
    ASSERT_TRUE(eventually([&] { return Access::statusCode(*rig.engine) == 1; }));
    auto relayAddress = rig.onWorker([](Engine& e) { return Access::relayAddress(e); });
    EXPECT_EQ(relayAddress.sa.sa_family, AF_INET6);
    ASSERT_TRUE(beatAndWait(rig));
    EXPECT_TRUE(relay->registration(ownId));
}

}  // namespace

namespace {

// Lines of the log with the text, in order.
std::vector<LogMessage> linesWith(LogWatch& logs, const std::string& text) {
    std::vector<LogMessage> out;
    for (auto& m : logs.lines())
        if (m.text.find(text) != std::string::npos) out.push_back(m);
    return out;
}

}  // namespace

// 3,050 datagrams from a foreign address: one line a second, and the next one
// written says how many were left out. The log keeps room for the real lines.
TEST_F(RelayLink, StrayDatagramsAreLoggedOnceASecondWithTheCountLeftOut) {
    startRelay();
    FakeClock clock;
    EngineRig rig(hashAuth(), &clock);
    ASSERT_NO_FATAL_FAILURE(bringUpAcked(rig, true));
    rig.logs.clear();

    const int stranger = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(stranger, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = inet_addr("127.0.0.1");
    ASSERT_EQ(::bind(stranger, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    socklen_t fromLength = sizeof from;
    ASSERT_EQ(::getsockname(stranger, reinterpret_cast<sockaddr*>(&from), &fromLength), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    to.sin_port = htons(localPort(rig));
    // In rounds the socket's buffer holds; the relay's answer to a beat comes
    // after the round, so once it is taken the whole round was read.
    auto strays = [&](int count) {
        const uint8_t datagram[8] = {4, 0, 0, 9};
        for (int sent = 0; sent < count;) {
            const int round = std::min(50, count - sent);
            for (int i = 0; i < round; ++i)
                ASSERT_EQ(::sendto(stranger, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                          static_cast<ssize_t>(sizeof datagram));
            sent += round;
            ASSERT_TRUE(beatAndWait(rig));
        }
    };
    const std::string text =
        "Data over relay socket from incorrect addrerss - 127.0.0.1 " + std::to_string(ntohs(from.sin_port));
    strays(3050);
    auto lines = linesWith(rig.logs, "Data over relay socket from incorrect addrerss - ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, text);
    EXPECT_EQ(lines[0].level, 1);
    EXPECT_LT(rig.logs.lines().size(), 10u);

    clock.advance(999ms);
    strays(1);
    EXPECT_EQ(linesWith(rig.logs, text).size(), 1u);
    clock.advance(1ms);
    strays(1);
    lines = linesWith(rig.logs, text);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].text, text + " (3050 more since the last)");
    EXPECT_EQ(lines[1].level, 1);
    // Nothing left out since: no suffix.
    clock.advance(5s);
    strays(1);
    lines = linesWith(rig.logs, text);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2].text, text);
    ::close(stranger);
}

// Each per-datagram line of the relay link has its own second: a flood of one
// kind does not silence the first line of another.
TEST_F(RelayLink, EachStrayKindHasItsOwnSecond) {
    startRelay();
    FakeClock clock;
    EngineRig rig(hashAuth(), &clock);
    ASSERT_NO_FATAL_FAILURE(bringUpAcked(rig, true));
    rig.logs.clear();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(relay->sendRaw(ownId, velmo_test::wireguardDatagram(4, 0, 64)));
    ASSERT_TRUE(beatAndWait(rig));
    TaskProcessor::CSocketEvent error;
    error.isError = true;
    error.errorCode = ECONNREFUSED;
    error.bytes = ~uint64_t{0};
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(Access::processRelaySocketEvent(*rig.engine, error));
    EXPECT_EQ(rig.logs.count("Wireguard packet with zero tunnel id"), 1u);
    EXPECT_EQ(rig.logs.count("Error event on VPN_X socket "), 1u);
    clock.advance(1s);
    ASSERT_TRUE(relay->sendRaw(ownId, velmo_test::wireguardDatagram(4, 0, 64)));
    ASSERT_TRUE(beatAndWait(rig));
    EXPECT_TRUE(rig.logs.has("Wireguard packet with zero tunnel id (19 more since the last)"));
    EXPECT_TRUE(Access::processRelaySocketEvent(*rig.engine, error));
    EXPECT_TRUE(rig.logs.has("Error event on VPN_X socket " + std::to_string(ECONNREFUSED) + " (4 more since the last)"));
}

// A burst of tunnel datagrams that the kernel refuses (here: a broadcast
// address without SO_BROADCAST) fails every send of it, as a cancelled or a
// full queue does: one line a second, the next one with the count left out.
TEST_F(RelayLink, RefusedTunnelSendsAreLoggedOnceASecond) {
    startRelay();
    FakeClock clock;
    EngineRig rig(hashAuth(), &clock);
    ASSERT_NO_FATAL_FAILURE(bringUpAcked(rig, true));
    addSession(rig, 9);
    rig.logs.clear();
    TaskProcessor::sockaddr_union refused{};
    refused.sin.sin_family = AF_INET;
    refused.sin.sin_port = htons(9);
    refused.sin.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    const std::vector<uint8_t> datagram = velmo_test::wireguardDatagram(4, 0, 148);
    auto burst = [&](int count) {
        rig.onWorker([&](Engine& e) {
            Access::relayAddress(e) = refused;
            auto session = Access::peerSessions(e).at(9);
            for (int i = 0; i < count; ++i) {
                std::vector<uint8_t> d = datagram;
                Access::processWireguardResult(e, WireGuardResultKind::WriteToNetwork, session, d.data(), d.size());
            }
        });
        // The burst leaves once that item has returned, which may be after
        // this thread posted its next item; the completions the flush posts
        // come before any item posted after that one has run.
        rig.onWorker([](Engine&) { return 0; });
        rig.onWorker([](Engine&) { return 0; });
    };
    const std::string text = "Cannot write data to VPN socket with error " + std::to_string(EACCES) + " len=148";
    burst(200);
    auto lines = linesWith(rig.logs, text);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, text);
    EXPECT_LT(rig.logs.lines().size(), 10u);
    clock.advance(1s);
    burst(1);
    lines = linesWith(rig.logs, text);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].text, text + " (199 more since the last)");
}
