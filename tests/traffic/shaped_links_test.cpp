// An exit whose links are slower than what its peers and the internet send
// it: what waits on its sockets stays within the cap (the rest is dropped),
// the relay link is never restarted for it, and a TCP echo of the same peer
// goes on beside the flood. The floods run at 57.6 Mbit/s (6,000 datagrams of
// 1,200 bytes a second) against a link shaped to 2 Mbit/s. Root only; the
// figures (RSS, the echo's longest pause) are in bench/traffic
// shaped_links_bench.

#include <gtest/gtest.h>

#include <cerrno>

#include "ShapedExitLab.h"
#include "TrafficTesting.h"

namespace {

using namespace std::chrono_literals;
using Access = TrafficTesting::Access;
using velmo_test::EngineLab;
using velmo_test::ShapedExitLab;

constexpr double kFloodSeconds = 3;
constexpr int kFloodRate = 6000;
constexpr size_t kFloodDatagram = 1200;
constexpr char kShapedRate[] = "2mbit";

class ShapedLinks : public ::testing::Test {
protected:
    void SetUp() override {
        if (!velmo_test::canMakeNamespaces()) GTEST_SKIP() << "needs CAP_NET_ADMIN and ip(8)";
        std::string error;
        ASSERT_TRUE(lab.start(error)) << error;
        relaySocket = relaySocketOfExit();
        ASSERT_TRUE(relaySocket);
        restartLinesBefore = lab.relayRestartLines();
    }
    void TearDown() override {
        relaySocket.reset();  // an open socket holds the exit's processor
        lab.stop();
    }

    CTrafficProcessor& exitEngine() { return *lab.exitNode().engine; }
    std::shared_ptr<TaskProcessor::CSocket> relaySocketOfExit() {
        std::shared_ptr<TaskProcessor::CSocket> s;
        Access::onWorker(exitEngine(), [&](CTrafficProcessor& e) { s = Access::relaySocket(e); });
        return s;
    }
    // The exit's socket of its UDP flow to the sink in net.
    std::shared_ptr<TaskProcessor::CSocket> sinkSocketOfExit() {
        std::shared_ptr<TaskProcessor::CSocket> s;
        Access::onWorker(exitEngine(), [&](CTrafficProcessor& e) {
            for (const auto& [key, session] : Access::udpSessionsByFlow(e))
                if (Endpoints::portOf(session->remoteAddress) == ShapedExitLab::kSinkPort) s = session->connectedSocket;
        });
        return s;
    }

    // The echo answered through the flood and after it, on its one connection.
    void expectEchoWentOn(ShapedExitLab::EchoWatch& echo) {
        const uint64_t afterFlood = echo.exchanges();
        EXPECT_TRUE(EngineLab::eventually([&] { return echo.exchanges() >= afterFlood + 5 || echo.failures() != 0; },
                                          30s));
        echo.stop();
        EXPECT_TRUE(echo.connected());
        EXPECT_EQ(echo.failures(), 0u);
    }
    // Nothing restarted or re-made the relay link, and the peer stayed.
    void expectLinkKept() {
        EXPECT_EQ(relaySocketOfExit().get(), relaySocket.get());
        EXPECT_EQ(lab.relayRestartLines(), restartLinesBefore);
        EXPECT_EQ(lab.exitNode().statusCode(), 1);
    }
    static void expectCapped(const TaskProcessor::CSocket& s) {
        const TaskProcessor::CSocket::SendQueueCounters q = s.SendQueue();
        EXPECT_GT(q.limitBytes, 0u);
        EXPECT_LE(q.peakQueuedBytes, q.limitBytes);
        // The flood did fill it: the cap, not the rate, held it back.
        EXPECT_GT(q.droppedDatagrams, 0u);
    }

    ShapedExitLab lab;
    std::shared_ptr<TaskProcessor::CSocket> relaySocket;
    size_t restartLinesBefore = 0;
};

TEST_F(ShapedLinks, AFloodTowardTheInternetWaitsWithinTheCapOfItsFlowsSocket) {
    ASSERT_TRUE(lab.shapeUplink(kShapedRate));
    ShapedExitLab::EchoWatch echo(lab);
    ASSERT_TRUE(EngineLab::eventually([&] { return echo.exchanges() > 0 || echo.failures() != 0; }, 20s));
    lab.floodToInternet(kFloodSeconds, kFloodRate, kFloodDatagram);

    auto sink = sinkSocketOfExit();
    ASSERT_TRUE(sink);
    // What waited leaves within moments of the flood's end.
    EXPECT_TRUE(EngineLab::eventually([&] { return sink->SendQueue().queuedBytes == 0; }, 20s));
    expectCapped(*sink);
    expectEchoWentOn(echo);
    expectLinkKept();
}

TEST_F(ShapedLinks, AFloodIntoAPeersFlowWaitsWithinTheRelaySocketsCapAndTheLinkStays) {
    ASSERT_TRUE(lab.shapeRelayLink(kShapedRate));
    ShapedExitLab::EchoWatch echo(lab);
    ASSERT_TRUE(EngineLab::eventually([&] { return echo.exchanges() > 0 || echo.failures() != 0; }, 20s));
    lab.floodFromInternet(kFloodSeconds, kFloodRate, kFloodDatagram);

    EXPECT_TRUE(EngineLab::eventually([&] { return relaySocket->SendQueue().queuedBytes == 0; }, 20s));
    expectCapped(*relaySocket);
    expectEchoWentOn(echo);
    expectLinkKept();

    // Thousands of datagrams dropped at the cap: a debug line a second, and
    // the log keeps its history.
    const std::string dropped = "Cannot write data to VPN socket with error " + std::to_string(ENOBUFS) + " len=";
    size_t dropLines = 0;
    const auto lines = lab.exitNode().lines();
    for (const auto& m : lines) {
        if (m.text.rfind(dropped, 0) != 0) continue;
        ++dropLines;
        EXPECT_EQ(m.level, 4) << m.text;
    }
    EXPECT_GE(dropLines, 1u);
    EXPECT_LE(dropLines, static_cast<size_t>(kFloodSeconds) + 10);
    EXPECT_LT(lines.size(), 200u);
}

}  // namespace
