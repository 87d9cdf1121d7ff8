// The tunnel's own messages leave the relay socket as flow 0: when a flow
// fills the socket's queue, its own datagrams make room, never the handshake
// initiation that one of its packets set off (without it the tunnel stays
// dark until the next try, 5 s later).

#include <sys/socket.h>

#include "FloodRig.h"
#include "NetPacket.h"
#include "Netns.h"

using namespace flood_rig;

namespace {

TEST(TunnelMessageFlow, AnInitiationForAPacketOfTheBusyFlowIsNotTheOneDropped) {
    if (!velmo_test::canMakeNamespaces()) GTEST_SKIP() << "needs CAP_NET_ADMIN and ip(8)";
    velmo_test::Netns ns("tf");
    ASSERT_TRUE(ns.ok);
    // A slow loopback: what the relay socket sends waits in the kernel, its
    // buffer fills and the socket's own queue takes the rest, up to its cap.
    ASSERT_TRUE(ns.run("tc qdisc add dev lo root tbf rate 1mbit burst 4kb limit 1mb"));
    velmo_test::NetnsReturn back;
    ASSERT_TRUE(ns.enter());
    // The relay: a socket that never reads.
    const int relay = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(relay, 0);
    TaskProcessor::sockaddr_union relayAt = v4("127.0.0.1");
    ASSERT_EQ(::bind(relay, &relayAt.sa, sizeof relayAt.sin), 0);
    socklen_t length = sizeof relayAt.sin;
    ASSERT_EQ(::getsockname(relay, &relayAt.sa, &length), 0);

    FloodRig r;  // its worker, and with it the relay socket, in the namespace
    r.rig.onWorker([&](Engine& e) { Access::relayAddress(e) = relayAt; });
    ASSERT_TRUE(Access::createRelaySocket(*r.rig.engine));
    r.rig.onWorker([](Engine& e) {
        int size = 4096;
        ::setsockopt(Access::relaySocket(e)->NativeHandle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    });

    // A packet from this host to the tablet, whose tunnel has no keypair yet:
    // the tunnel keeps it and hands back an initiation.
    const std::vector<uint8_t> packet = udp("172.30.0.5", "172.30.0.7");
    const uint32_t flow = NetPacket::FlowNumber(packet.data(), packet.size());
    ASSERT_NE(flow, 0u);
    // That flow's data fills the socket's queue first, to the byte: its cap
    // is a multiple of the size.
    constexpr size_t kBulk = 1000;
    std::atomic<size_t> bulkDone{0}, bulkDropped{0};
    const std::vector<uint8_t> bulk(64, 0x44);
    r.rig.onWorker([&](Engine& e) {
        for (size_t i = 0; i < kBulk; ++i)
            Access::relaySocket(e)->SendTo(
                bulk.data(), bulk.size(), relayAt, 0,
                [&](const TaskProcessor::CSocketEvent& event) {
                    bulkDropped += event.isError && event.errorCode == ENOBUFS;
                    ++bulkDone;
                },
                flow);
    });
    ASSERT_TRUE(eventually([&] { return bulkDropped.load() > 0; }));
    r.rig.logs.clear();
    r.dispatch(r.host(), packet);
    // Sent once the queue ahead of it drained, or dropped at once.
    auto sentUp = [&] { return r.rig.onWorker([&](Engine&) { return r.tablet->upRaw; }); };
    const std::string dropped = "Cannot write data to VPN socket with error " + std::to_string(ENOBUFS) + " len=148";
    ASSERT_TRUE(eventually([&] { return sentUp() != 0 || r.rig.logs.has(dropped); }, 10000ms));
    EXPECT_EQ(sentUp(), 148u) << "the initiation was dropped in its packet's flow";
    EXPECT_FALSE(r.rig.logs.has(dropped));
    EXPECT_TRUE(eventually([&] { return bulkDone.load() == kBulk; }, 20000ms));
    r.rig.onWorker([](Engine& e) { Access::stopRelaySocket(e); });
    ::close(relay);
}

}  // namespace
