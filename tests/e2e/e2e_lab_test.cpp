// The lab itself, without the system: the topology, the holders' private
// folders, the inet services seen from the exit, the isolation of the clients
// (only a tunnel can carry them to inet), and a clean teardown.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "E2eLab.h"
#include "InetServices.h"
#include "IperfOutput.h"
#include "NodeDrivers.h"

using namespace e2e;

namespace {

bool namespaceExists(const std::string& ns) {
    struct stat st {};
    return stat(("/run/netns/" + ns).c_str(), &st) == 0;
}

}  // namespace

TEST(EndToEnd, LabTopologyAndCleanup) {
    if (geteuid() != 0 || !wglab::haveTool("nsenter") || !wglab::haveTool("unshare"))
        GTEST_SKIP() << "needs root, nsenter and unshare";
    std::vector<std::string> made;
    std::string dir;
    pid_t holder = -1;
    // The nodes' folders are made inside their own namespaces: the host's
    // /run gains nothing (no empty /run/velmo left behind).
    struct stat probeStat {};
    const bool hadRunVelmo = stat("/run/velmo", &probeStat) == 0;
    const bool hadRunLock = stat("/run/lock", &probeStat) == 0;
    {
        Lab lab;
        ASSERT_TRUE(lab.setUp()) << lab.error() << "\n" << lab.readFile("commands.log");
        EXPECT_EQ(stat("/run/velmo", &probeStat) == 0, hadRunVelmo);
        EXPECT_EQ(stat("/run/lock", &probeStat) == 0, hadRunLock);
        dir = lab.dir();
        made = {lab.hub(), lab.inet()};
        for (const char* n : {"backend", "relay", "exit", "c1", "c2"}) made.push_back(lab.node(n).ns);
        for (const auto& ns : made) EXPECT_TRUE(namespaceExists(ns)) << ns;
        holder = lab.node("c1").holder;

        // Each service node has folders of its own: a file in c1's is not in c2's.
        std::string c1Run = "/proc/" + std::to_string(lab.node("c1").holder) + "/root/run/velmo/";
        std::string c2Run = "/proc/" + std::to_string(lab.node("c2").holder) + "/root/run/velmo/";
        ASSERT_FALSE(lab.writeFile("../../" + c1Run.substr(1) + "mark", "x").empty());
        struct stat st {};
        EXPECT_EQ(stat((c1Run + "mark").c_str(), &st), 0);
        EXPECT_NE(stat((c2Run + "mark").c_str(), &st), 0);
        EXPECT_NE(stat("/run/velmo/mark", &st), 0);
        // A program entered into a node sees that node's folder and network.
        EXPECT_EQ(lab.run([&] {
            std::string cmd;
            for (const auto& a : lab.enter("c1")) cmd += a + " ";
            return cmd + "sh -c 'test -f /run/velmo/mark && ip -4 addr show e2n0 | grep -q 10.210.0.11'";
        }()), 0);

        InetServices inet(lab.inet(), kInetIp);
        ASSERT_TRUE(inet.start()) << inet.error();
        const std::string exit = lab.node("exit").ns, c1 = lab.node("c1").ns;
        // The exit reaches every service; inet sees it as 10.211.0.1.
        EXPECT_TRUE(tcpEcho(exit, kInetIp, kEchoPort, 64 * 1024, 5000));
        std::string body = httpGet(exit, kInetIp, kHttpPort, "www.e2e.test", 20000);
        EXPECT_EQ(body.size(), kHttpBodySize);
        EXPECT_EQ(sha256Hex(body), inet.bodyHash());
        EXPECT_EQ(httpGet(exit, kInetIp, kHttpPort, "www.e2e.test", 5000, "/small"), inet.body().substr(0, 1024));
        UdpResult udp = udpEchoes(exit, kInetIp, kEchoPort, 100, 10000);
        EXPECT_GE(udp.back, 95);
        EXPECT_EQ(udp.corrupt, 0);
        DnsAnswer known = dnsQuery(exit, kInetIp, kKnownName, 3000);
        EXPECT_EQ(known.rcode, 0);
        EXPECT_EQ(known.addresses, std::vector<std::string>{kInetIp});
        DnsAnswer other = dnsQuery(exit, kInetIp, "nothing.e2e.test", 3000);
        EXPECT_EQ(other.rcode, 3);
        EXPECT_TRUE(other.addresses.empty());
        EXPECT_EQ(inet.sources(), std::set<std::string>{kExitInetIp});
        // The nodes meet on the bridge; a client alone does not reach inet.
        EXPECT_TRUE(tcpEcho(exit, kExitIp, 1, 1, 200) == false);
        EXPECT_EQ(probe(c1, kInetIp, 1.0), -1);
        EXPECT_EQ(wglab::ping(c1, kExitIp, 1, 5), 1);
        EXPECT_EQ(wglab::ping(c1, kC2Ip, 1, 5), 1);
        // The exit forwards nothing by itself.
        EXPECT_EQ(lab.capture("ip netns exec " + exit + " sysctl -n net.ipv4.ip_forward"), "0\n");
        EXPECT_EQ(lab.capture("ip netns exec " + exit + " sysctl -n net.ipv4.conf.all.rp_filter"), "1\n");

        // The address change drill's move.
        ASSERT_TRUE(lab.changeAddress("c1", "10.210.0.21"));
        EXPECT_EQ(wglab::ping(lab.node("exit").ns, "10.210.0.21", 1, 5), 1);
        inet.stop();
    }
    for (const auto& ns : made) EXPECT_FALSE(namespaceExists(ns)) << ns << " left behind";
    struct stat st {};
    EXPECT_NE(stat(dir.c_str(), &st), 0) << dir << " left behind";
    EXPECT_NE(kill(holder, 0), 0) << "holder left running";
    EXPECT_EQ(stat("/run/velmo", &st) == 0, hadRunVelmo);
}

// A failure half-way through the set-up still removes whatever was made, and
// nothing it did not make.
TEST(EndToEnd, LabCleansUpAfterAFailedSetUp) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    std::string hub, backend, taken;
    {
        Lab lab;
        hub = lab.hub();
        const std::string tag = hub.substr(5);
        backend = "e2backend" + tag;
        taken = "e2exit" + tag;
        // The exit's name is taken beforehand: the set-up fails half-way.
        ASSERT_EQ(lab.run("ip netns add " + taken), 0);
        EXPECT_FALSE(lab.setUp());
        EXPECT_NE(lab.error().find(taken), std::string::npos) << lab.error();
        EXPECT_TRUE(namespaceExists(backend));
    }
    EXPECT_FALSE(namespaceExists(hub));
    EXPECT_FALSE(namespaceExists(backend));
    EXPECT_TRUE(namespaceExists(taken));
    (void)!std::system(("ip netns del " + taken).c_str());
}

TEST(EndToEnd, FrameHeaderIsLittleEndian) {
    EXPECT_EQ(FrameHeader::pack(FrameHeader::kMagic, 5), std::string("\xD0\xC0\xB0\xA0\x05\x00\x00\x00", 8));
    EXPECT_EQ(FrameHeader::pack(FrameHeader::kMagic, -1), std::string("\xD0\xC0\xB0\xA0\xFF\xFF\xFF\xFF", 8));
}

// The iperf3 summary the benchmarks read: the receiver's figure, and nothing
// from a run that never finished.
TEST(EndToEnd, IperfReceiverFigure) {
    const std::string done =
        "[ ID] Interval           Transfer     Bitrate         Retr\n"
        "[  5]   0.00-10.00  sec  1.10 GBytes   944 Mbits/sec    0             sender\n"
        "[  5]   0.00-10.04  sec  1.09 GBytes   933.5 Mbits/sec                  receiver\n\niperf Done.\n";
    EXPECT_DOUBLE_EQ(iperfout::receiverMbits(done), 933.5);
    EXPECT_EQ(iperfout::receiverMbits("iperf3: error - unable to connect to server\n"), -1);
    EXPECT_EQ(iperfout::receiverMbits("[  5] 0.00-1.00 sec receiver\n[  5] 1 Gbits/sec\n"), -1);
    EXPECT_EQ(iperfout::receiverMbits(""), -1);
}
