// The harness's stand-in for a relay's membership rule: the test relay raises
// its configuration id only on its switch, so the harness must send it once a
// node has really joined or left, never before. A node's relay link is played
// here from c1's namespace with datagrams packed by hand.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "E2eSystem.h"

using namespace e2e;

namespace {

// A control datagram of a node: the kind tag, the type, the relay's token,
// the node's id and a beat number, all big-endian, zero after.
struct NodeControl {
    static constexpr size_t size = 100, type = 4, token = 5, id = 13, number = 17;
    static constexpr uint8_t beat = 3, stop = 2;
};

void putBe(uint8_t* at, size_t bytes, uint64_t value) {
    for (size_t i = 0; i < bytes; ++i) at[i] = uint8_t(value >> (8 * (bytes - 1 - i)));
}

bool sendControl(int fd, uint8_t type, uint64_t token, uint32_t id, uint64_t number) {
    uint8_t d[NodeControl::size] = {0x41, 0x15, 0x69, 0x9f};
    d[NodeControl::type] = type;
    putBe(d + NodeControl::token, 8, token);
    putBe(d + NodeControl::id, 4, id);
    if (type == NodeControl::beat) putBe(d + NodeControl::number, 8, number);
    sockaddr_in to = wglab::address(kRelayIp, kRelayPort);
    return sendto(fd, d, sizeof d, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == ssize_t(sizeof d);
}

uint64_t relayConfigId(System& system) {
    auto stats = nlohmann::json::parse(system.relayCommand("stats"), nullptr, false);
    return stats.is_object() ? stats.value("configId", uint64_t(0)) : 0;
}

}  // namespace

TEST(EndToEnd, HarnessRaisesRelayConfigOnlyOnMembershipChange) {
    if (geteuid() != 0 || !wglab::haveTool("nsenter") || !wglab::haveTool("unshare"))
        GTEST_SKIP() << "needs root, nsenter and unshare";
    System system;
    ASSERT_TRUE(system.setUp(false, false)) << system.error();
    const uint64_t before = relayConfigId(system);
    const uint64_t token = std::stoull(system.relayToken, nullptr, 16);

    // Nobody of c1 has joined: no raise, and the caller is told.
    EXPECT_FALSE(system.raiseConfigOnMembership("c1", true, 0.5));
    EXPECT_EQ(relayConfigId(system), before);

    int fd = wglab::socketIn(system.lab().node("c1").ns, AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendControl(fd, NodeControl::beat, token, 7, 1));
    EXPECT_TRUE(system.raiseConfigOnMembership("c1", true, 5)) << system.error();
    EXPECT_EQ(relayConfigId(system), before + 1);
    EXPECT_EQ(system.relayIdsOf("c1"), std::set<uint32_t>{7});
    EXPECT_TRUE(system.relayIdsOf("c2").empty());

    // Still a member: waiting for it to leave ends without a raise.
    EXPECT_FALSE(system.raiseConfigOnMembership("c1", false, 0.5));
    EXPECT_EQ(relayConfigId(system), before + 1);

    ASSERT_TRUE(sendControl(fd, NodeControl::stop, token, 7, 0));
    EXPECT_TRUE(system.raiseConfigOnMembership("c1", false, 5)) << system.error();
    EXPECT_EQ(relayConfigId(system), before + 2);
    EXPECT_TRUE(system.relayIdsOf("c1").empty());
    close(fd);
}
