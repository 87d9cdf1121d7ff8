// Bad input on the local doors: frames on the exit's socket and lines to a
// client's velmo. These need the services but not a run: they run with the
// whole system when it can run, and with the services alone before that.
#include <gtest/gtest.h>

#include <cstdio>

#include "E2eSystem.h"
#include "RedactedJson.h"

using namespace e2e;

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces)";
        auto missing = systemMissing();
        if (missing) GTEST_SKIP() << "the services cannot run here yet: " << *missing;
        system = std::make_unique<System>();
        ASSERT_TRUE(system->setUp()) << system->error();
        running = system->startAll();
        if (!running) {
            ASSERT_FALSE(system->notYet().empty()) << system->error();
            std::printf("[ note ] without runs: %s\n", kRunsMissing);
            if (!system->velmoRunning("c1")) {
                ASSERT_TRUE(system->startVelmo("c1")) << system->error();
            }
        }
    }

    void TearDown() override {
        if (!system) return;
        if (!HasFailure())
            for (const std::string& finding : system->scanForSecrets()) ADD_FAILURE() << finding;
        if (HasFailure()) std::fprintf(stderr, "%s\n", system->logTails().c_str());
        system.reset();
    }

    // A status reply: "run" while the system runs, any state before that.
    void expectStatus(const nlohmann::json& s) {
        ASSERT_TRUE(s.is_object() && s.contains("ok") && s["ok"].is_object()) << redactedDump(s);
        EXPECT_EQ(s.value("rpl", 0), 100);
        if (running) {
            EXPECT_EQ(s["ok"].value("current", ""), "run") << redactedDump(s);
        }
    }

    std::unique_ptr<System> system;
    bool running = false;
};

TEST_F(EndToEnd, BadFramesOnTheExitSocket) {
    const std::string path = system->lab().socketPath("exit");
    // A wrong magic, then a length of -1: each connection is closed, and a
    // new one gets its status.
    for (const std::string& header :
         {FrameHeader::pack(0x01020304, 2) + "{}", FrameHeader::pack(FrameHeader::kMagic, -1)}) {
        ServiceSocket bad;
        ASSERT_TRUE(bad.connect(path, 5000));
        ASSERT_TRUE(bad.sendRaw(header));
        EXPECT_TRUE(bad.closedByPeer(5000)) << "the connection stayed open";
        ServiceSocket good;
        ASSERT_TRUE(good.connect(path, 5000));
        expectStatus(good.call({{"req", 100}, {"status", 1}}));
    }
}

TEST_F(EndToEnd, MalformedLineToTheClient) {
    VelmoChannel& velmo = system->velmo("c1");
    ASSERT_TRUE(velmo.sendLine("{\"method\":\"NativeCall\",\"id\":"));
    nlohmann::json r = velmo.reply(5000);
    ASSERT_TRUE(r.is_object()) << "no reply to a malformed line";
    EXPECT_EQ(r["error"].value("code", ""), "Malformed call") << redactedDump(r);
    expectStatus(velmo.service({{"req", 100}, {"status", 1}}));
}
