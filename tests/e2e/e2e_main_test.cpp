// Main paths from c1 through the relay and the exit to inet: HTTP, UDP, DNS,
// the source inet sees, the exit's own addresses.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "e2e_case.h"

using namespace e2e;

namespace {

bool logsName(System& system, const std::string& what) {
    for (const std::string& path : system.lab().files())
        if (path.find("/logs-exit/") != std::string::npos &&
            system.lab().readFile(path).find(what) != std::string::npos)
            return true;
    return system.dataReply("exit").find(what) != std::string::npos;
}

}  // namespace

class EndToEnd : public SystemCase {};

TEST_F(EndToEnd, MainPathsFromAClient) {
    const std::string c1 = system->lab().node("c1").ns;
    ASSERT_GE(back("first probe"), 0);

    auto t = Clock::now();
    std::string body = httpGet(c1, kInetIp, kHttpPort, kKnownName, 60000);
    EXPECT_EQ(body.size(), kHttpBodySize);
    EXPECT_EQ(sha256Hex(body), system->inet().bodyHash());
    std::printf("[ time ] HTTP GET of 8 MiB: %.2f s\n", secondsSince(t));

    t = Clock::now();
    UdpResult udp = udpEchoes(c1, kInetIp, kEchoPort, 100, 20000);
    EXPECT_GE(udp.back, 95);
    EXPECT_EQ(udp.corrupt, 0);
    std::printf("[ time ] 100 UDP echoes (%d back): %.2f s\n", udp.back, secondsSince(t));

    // The virtual DNS address answers nothing; the inet responder is asked directly.
    DnsAnswer known = dnsQuery(c1, kInetIp, kKnownName, 5000);
    EXPECT_EQ(known.rcode, 0);
    EXPECT_EQ(known.addresses, std::vector<std::string>{kInetIp});
    DnsAnswer other = dnsQuery(c1, kInetIp, "other.e2e.test", 5000);
    EXPECT_EQ(other.rcode, 3);
    // The exit learnt the name from the answer it carried, and names the next
    // TCP session to that address with it.
    EXPECT_TRUE(tcpEcho(c1, kInetIp, kEchoPort, 1024, 5000));
    bool named = false;
    for (auto deadline = Clock::now() + std::chrono::seconds(5); !named && Clock::now() < deadline;
         std::this_thread::sleep_for(Millis(250)))
        named = logsName(*system, kKnownName);
    EXPECT_TRUE(named) << "the exit's log does not name the TCP session " << kKnownName;

    // Everything reached inet from the exit's own address.
    EXPECT_EQ(system->inet().sources(), std::set<std::string>{kExitInetIp});

    // The exit's own addresses are not carried, even with a listener there.
    int listener = wglab::socketIn(system->lab().node("exit").ns, AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in any = wglab::address("0.0.0.0", 9);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    for (const char* own : {kExitInetIp, kExitIp})
        EXPECT_FALSE(tcpEcho(c1, own, 9, 16, 3000)) << own << " was carried to the exit itself";
    pollfd p{listener, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "a connection reached the exit's own listener";
    close(listener);
    // The tunnel still works afterwards.
    EXPECT_GE(back("after the refused addresses", 5), 0);
}
