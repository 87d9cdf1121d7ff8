// The exit node behind a default-deny nftables firewall of its host: the
// service puts its rule at the head of the host's input chain, and the main
// probe from c1 to inet passes.
#include <cstdio>
#include <fstream>

#include "HostFirewall.h"
#include "e2e_case.h"

using namespace e2e;

namespace {

class ExitBehindAFirewall : public SystemCase {
protected:
    void SetUp() override {
        if (auto missing = systemMissing()) GTEST_SKIP() << "the whole system cannot run here yet: " << *missing;
        system = std::make_unique<System>();
        ASSERT_TRUE(system->setUp()) << system->error();
        // The exit's host admits only loopback and established flows.
        std::string rules =
            system->lab().writeFile("exit-firewall.nft", velmo_test::HostFirewall::kDefaultDenyTable);
        ASSERT_EQ(system->lab().run("ip netns exec " + system->lab().node("exit").ns + " nft -f " + rules), 0);
        beforeStart = networkState(system->lab(), "c1");
        bool started = system->startAll();
        if (!started && !system->notYet().empty()) {
            system.reset();
            GTEST_SKIP() << "the whole system cannot run here yet: the service says \"" << kRunsMissing << "\"";
        }
        ASSERT_TRUE(started) << system->error();
    }
};

TEST_F(ExitBehindAFirewall, MainProbePassesThroughTheRuleAtTheHeadOfTheInputChain) {
    ASSERT_GE(back("first probe"), 0);
    std::string chain = system->lab().capture("ip netns exec " + system->lab().node("exit").ns +
                                              " nft list chain inet filter input");
    const std::string comment = "comment \"velmoservice: Allow velmo server to work\"";
    size_t ours = chain.find(comment);
    ASSERT_NE(ours, std::string::npos) << chain;
    EXPECT_LT(ours, chain.find("ct state established,related accept")) << "at the chain's head: " << chain;
    EXPECT_EQ(chain.find("velmoservice", ours + comment.size()), std::string::npos) << "one rule: " << chain;
    EXPECT_EQ(chain.find("packets 0 bytes 0 accept comment \"velmoservice"), std::string::npos)
        << "the probe went through the rule: " << chain;
}

}  // namespace
