// The engine under concurrent use: exchanges on several threads, status copies
// and a beating relay link at once, and status writers racing a stop. Run
// under TSan as well.

#include "TestRelay.h"
#include "engine_support.h"

using namespace engine_test;
using Reinit = Engine::dbRequestReinitRelaySocket;
using Result = Engine::dbRequestResult;

namespace {

// Backend, host, relay settings and kNetwork come from BackendSuite.
class TrafficEngineConcurrency : public BackendSuite {};

// The relay and the engine share token 0xabc. One synchronous exchange and a relay connection come
// first, so the concurrent part starts from a working link with peer 50 known.
TEST_F(TrafficEngineConcurrency, ExchangesCopiesAndBeatsAtOnce) {
    velmo_test::TestRelay::Options o;
    o.token = 0xabc;
    o.configId = 0;
    velmo_test::TestRelay relay(o);
    setRelay("127.0.0.1", relay.port(), 0xabc);
    backend->addPeer(kNetwork, {50, "tablet", false, "KEY-tab", securedFor("KEY-tab"), 1, false, true, ""});

    EngineRig rig;
    rig.start(host, true, kNetwork);
    ASSERT_EQ(Access::makeDbRequestSync(*rig.engine, false, Reinit::never), Result::succeeded);
    ASSERT_TRUE(Access::reInitRelayConnection(*rig.engine));

    std::atomic<bool> done{false};
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    // Three threads of three exchanges each, so 9 must succeed. Only thread 0 asks for a relay
    // re-init, and only when the relay changed.
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) {
                Reinit reinit = t == 0 ? Reinit::ifRelayChanged : Reinit::never;
                if (Access::makeDbRequestSync(*rig.engine, t != 1, reinit) == Result::succeeded) ++succeeded;
            }
        });
    }
    std::atomic<int> copies{0};
    // Counts only copies whose private key and backend password are empty; at least one must be
    // counted while exchanges run.
    std::thread copier([&] {
        while (!done.load()) {
            auto c = rig.engine->getStatusInfoCopy();
            if (c && c->privateKey.empty() && c->backendContext.authParams.password.empty()) ++copies;
        }
    });
    std::thread beater([&] {
        while (!done.load()) {
            Access::sendBeat(*rig.engine);
            Access::checkRelayActivity(*rig.engine);
            std::this_thread::sleep_for(5ms);
        }
    });
    // The exchange threads are joined before done is set, so copies and beats overlap every
    // exchange.
    for (auto& t : threads) t.join();
    done.store(true);
    copier.join();
    beater.join();

    EXPECT_EQ(succeeded.load(), 9);
    EXPECT_GT(copies.load(), 0);
    auto c = rig.engine->getStatusInfoCopy();
    ASSERT_TRUE(c);
    EXPECT_NE(c->ownTunnelId, 0xFFFFFFFFu);
    EXPECT_EQ(c->peers.size(), 1u);
    EXPECT_TRUE(c->peers.at(50).secured);
    EXPECT_EQ(c->statusCode, 1);
    // A restart the beats may have caused runs its exchange on the scheduler
    // thread, spaced from the one before: it too must end.
    EXPECT_TRUE(eventually([&] { return Access::connectAttempts(*rig.engine).load() == 0; }, 15000ms));
    EXPECT_EQ(Access::backendRequestsInFlight(*rig.engine).load(), 0);
    EXPECT_GT(relay.stats().beats, 1u);
}

TEST_F(TrafficEngineConcurrency, StatusWritersNeverUndoAStop) {
    // The start delay grows by 50 µs each round, moving the stop to a different point in the
    // writers' loops.
    for (int round = 0; round < 20; ++round) {
        EngineRig rig;
        std::atomic<bool> stopped{false};
        std::atomic<bool> overwritten{false};
        std::vector<std::thread> writers;
        for (int t = 0; t < 3; ++t) {
            writers.emplace_back([&, t] {
                for (int i = 0; i < 200; ++i) {
                    bool wasStopped = stopped.load();
                    Access::setStatusUnlessStopping(*rig.engine, t == 0 ? 1 : 3, "w" + std::to_string(t));
                    // The status goes to 2 and stopping is set before stopped is, so a writer that
                    // saw stopped before its call must find 2 afterwards.
                    if (wasStopped && Access::statusCode(*rig.engine) != 2) overwritten.store(true);
                }
            });
        }
        std::thread copier([&] {
            for (int i = 0; i < 50; ++i) rig.engine->getStatusInfoCopy();
        });
        std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
        Access::setStatus(*rig.engine, 2, "Stopping");
        Access::stopping(*rig.engine).store(true);
        stopped.store(true);
        for (auto& w : writers) w.join();
        copier.join();
        EXPECT_FALSE(overwritten.load());
        EXPECT_EQ(Access::statusCode(*rig.engine), 2);
        EXPECT_EQ(Access::statusMessage(*rig.engine), "Stopping");
    }
}

// Three scheduled exchanges start while the backend holds and faults its replies; setting stopping
// must make every one of them end.
TEST_F(TrafficEngineConcurrency, SchedulersEndWhenTheRunStops) {
    setRelay("127.0.0.1", 7777, 1);
    EngineRig rig;
    rig.start(host, true, kNetwork);
    backend->holdReply(velmo_test::Stage::Main, 200);
    backend->setFault(velmo_test::Stage::Main, velmo_test::Fault::ServerErrorHtml, 100);
    rig.onWorker([](Engine& e) { Access::rebuilding(e) = true; });
    Access::scheduleDbRequestForRebuild(*rig.engine);
    Access::scheduleDbRequestAfterRestart(*rig.engine);
    Access::scheduleDbRequestForConfig(*rig.engine, 4, 0);
    std::thread copier([&] {
        for (int i = 0; i < 100; ++i) {
            rig.engine->getStatusInfoCopy();
            std::this_thread::sleep_for(2ms);
        }
    });
    std::this_thread::sleep_for(300ms);
    Access::setStatus(*rig.engine, 2, "Stopping");
    Access::stopping(*rig.engine).store(true);
    copier.join();
    EXPECT_TRUE(eventually([&] { return Access::connectAttempts(*rig.engine).load() == 0; }, 10000ms));
    EXPECT_EQ(Access::statusCode(*rig.engine), 2);
}

}  // namespace
