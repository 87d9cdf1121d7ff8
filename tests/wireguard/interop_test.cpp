// Our engine against wireguard-go (a WireGuard implementation we did not
// write), in two network namespaces: ping and TCP both ways, with either side
// starting the handshake.
#include "netns_lab.h"

#include <gtest/gtest.h>

using namespace wglab;


class Interop : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for network namespaces";
        if (!haveTool("wireguard-go") || !haveTool("wg") || !haveTool("ip"))
            GTEST_SKIP() << "wireguard-go, wireguard-tools or iproute2 missing";
        if (access("/dev/net/tun", R_OK | W_OK) != 0)
            GTEST_SKIP() << "no /dev/net/tun";
    }
};

TEST_P(Interop, PingAndTcpBothWays) {
    const bool oursInitiates = GetParam();
    Lab lab(oursInitiates ? "o" : "t");
    ASSERT_TRUE(lab.setUp());
    WireGuardKey ourSecret = WireGuardEngine::generateSecretKey();
    WireGuardKey theirSecret = WireGuardEngine::generateSecretKey();
    std::string ourPublic = keyText(WireGuardEngine::derivePublicKey(ourSecret));
    std::string theirPublic = keyText(WireGuardEngine::derivePublicKey(theirSecret));
    ASSERT_TRUE(lab.startTheirs(keyText(theirSecret), ourPublic, 51821, 51820)) << lab.log(lab.theirsIf + ".log");
    ASSERT_TRUE(lab.startOurs(WG_INTEROP_PEER, keyText(ourSecret), theirPublic, 51821, 51820))
        << lab.log("ours.log");

    // The first packet of the starting side triggers the handshake.
    if (oursInitiates) {
        EXPECT_GE(ping(lab.ours, Lab::TheirsTunnel, 3, 20), 3) << lab.log("ours.log");
        EXPECT_GE(ping(lab.theirs, Lab::OursTunnel, 3, 10), 3);
    } else {
        EXPECT_GE(ping(lab.theirs, Lab::OursTunnel, 3, 20), 3) << lab.log("ours.log");
        EXPECT_GE(ping(lab.ours, Lab::TheirsTunnel, 3, 10), 3);
    }
    EXPECT_TRUE(tcpTransfer(lab.ours, lab.theirs, Lab::TheirsTunnel, 5001, 2 << 20)) << lab.log("ours.log");
    EXPECT_TRUE(tcpTransfer(lab.theirs, lab.ours, Lab::OursTunnel, 5002, 2 << 20)) << lab.log("ours.log");
    // Our log never shows a key.
    std::string log = lab.log("ours.log");
    EXPECT_EQ(log.find(keyText(ourSecret)), std::string::npos);
    // The roles were as intended: the first handshake line tells who started.
    size_t sent = log.find("Sending handshake initiation"), received = log.find("Received handshake initiation");
    if (oursInitiates)
        EXPECT_LT(sent, received) << log;
    else
        EXPECT_LT(received, sent) << log;
}

INSTANTIATE_TEST_SUITE_P(WireGuardGo, Interop, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? std::string("OursInitiates") : std::string("TheirsInitiates");
                         });
