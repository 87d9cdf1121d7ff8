// Start of the TUN adapter in a namespace of its own: what the kernel holds
// afterwards, the failures, and the packets in both directions.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <linux/if_tun.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <mutex>
#include <poll.h>
#include <thread>

#include "Log.h"
#include "MemoryFirewall.h"
#include "WintunVpn.h"
#include "adapter_lab.h"

using namespace adapterlab;
using TrafficAdapter::routePrefix;
using TrafficAdapter::routePrefix6;

// Registers NamespaceEnvironment as a global gtest environment, so its set-up runs before any test
// in this binary.
static ::testing::Environment* const namespaceEnvironment =
    ::testing::AddGlobalTestEnvironment(new NamespaceEnvironment);

namespace {

const uint32_t kNetwork = ip("172.30.0.0");
const uint32_t kNetmask = ip("255.255.0.0");
const uint32_t kOwn = ip("172.30.0.5");

// The log keeps messages at memory level 4. start always passes the fixed network, netmask and own
// address and a zeroed relay, so a test varies only the server flag, IPv4 routes, prefix and IPv6
// routes.
struct Adapter : ::testing::Test {
    std::shared_ptr<CLogTransfer> log = std::make_shared<CLogTransfer>();
    TaskProcessor::sockaddr_union relay{};

    void SetUp() override {
        ADAPTER_NEEDS_NAMESPACE();
        log->SetMemoryLevel(4);
    }
    TrafficAdapter::VpnResult start(CWintunVpn& vpn, bool server, const std::vector<routePrefix>& routes,
                                    uint8_t prefix = 16, const std::vector<routePrefix6>& routes6 = {}) {
        return vpn.Start(server, kNetwork, kNetmask, prefix, kOwn, relay, routes, routes6, log);
    }
    // Drains the whole log and keeps the texts of one level and context, so the other messages are
    // lost. The tests use context 0 for the adapter's own lines, -1 for route failures and -2 for
    // the firewall line.
    std::vector<std::string> lines(int level, int context) {
        std::vector<std::string> out;
        for (auto& m : log->TakeMessages())
            if (m.level == level && m.contextId == context) out.push_back(m.text);
        return out;
    }
};

void expectLinkAndAddress(const std::string& device) {
    auto links = captureJson("ip -j -d link show dev " + device);
    ASSERT_EQ(links.size(), 1u);
    auto& link = links[0];
    EXPECT_EQ(link.value("mtu", 0), 1300);
    EXPECT_EQ(link.value("txqlen", 0), 3226);
    auto flags = link.value("flags", nlohmann::json::array());
    EXPECT_NE(std::find(flags.begin(), flags.end(), "UP"), flags.end()) << link.dump();
    auto addrs = captureJson("ip -j -4 addr show dev " + device);
    ASSERT_EQ(addrs.size(), 1u);
    auto info = addrs[0].value("addr_info", nlohmann::json::array());
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].value("local", ""), "172.30.0.5");
    EXPECT_EQ(info[0].value("prefixlen", 0), 16);
}

// The host's own default-deny ruleset, as a distribution's firewall leaves it.
void defaultDenyHost() {
    // Flushes every table, then loads one inet filter input chain that drops all but established
    // and related traffic. New connections to the adapter's address then pass only by a rule the
    // Start adds.
    ASSERT_EQ(run("nft flush ruleset && printf 'table inet filter {\\n chain input {\\n  type filter hook input "
                  "priority filter; policy drop;\\n  ct state established,related accept\\n }\\n}\\n' | nft -f -"),
              0);
}

TEST_F(Adapter, ServerStartHasLinkAddressRouteAndRule) {
    defaultDenyHost();
    CWintunVpn vpn;
    auto result = start(vpn, true, {{kNetwork, 16}});
    ASSERT_EQ(result.failed, 0u) << result.message;
    expectLinkAndAddress("velmo-server");
    auto routes = staticRoutesOf("velmo-server");
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].dst, "172.30.0.0/16");
    EXPECT_EQ(routes[0].metric, 200);
    EXPECT_EQ(routes[0].scope, "link");
    EXPECT_EQ(routes[0].prefsrc, "172.30.0.5");
    std::string rules = capture("nft list chain inet filter input");
    EXPECT_NE(rules.find("iifname \"velmo-server\" ip daddr 172.30.0.0/16 ip protocol tcp counter"), std::string::npos)
        << rules;
    EXPECT_NE(rules.find("accept comment \"adapter_start_test: Allow velmo server to work\""), std::string::npos) << rules;
    bool created = false;
    for (auto& text : lines(3, 0)) created = created || text == "TUN device velmo-server created";
    EXPECT_TRUE(created);
}

// The default constructor brings the nftables backend. Deleting a velmo table left by an earlier
// server test lets the later check cover this client's Start alone.
TEST_F(Adapter, ClientStartHas32RoutesAndNoFirewallTable) {
    run("nft delete table inet velmo");  // left by a server test when all run in one process
    CWintunVpn vpn;                      // the nftables backend
    // Each of the 32 prefixes must show up as a static route with metric 200 and source
    // 172.30.0.5.
    auto routes = everythingBut(ip("10.99.0.1"));
    ASSERT_EQ(routes.size(), 32u);
    // One IPv6 prefix of length 64 is passed as well. The end of the test checks that it produced
    // no static IPv6 route.
    auto result = start(vpn, false, routes, 16, {routePrefix6{{0xfd, 0x0d}, 64}});
    ASSERT_EQ(result.failed, 0u) << result.message;
    expectLinkAndAddress("velmo-client");
    auto seen = staticRoutesOf("velmo-client");
    ASSERT_EQ(seen.size(), 32u);
    for (const routePrefix& r : routes) {
        std::string dst = ipText(r.address) + "/" + std::to_string(r.prefixLength);
        bool found = false;
        for (auto& s : seen) found = found || (s.dst == dst && s.metric == 200 && s.prefsrc == "172.30.0.5");
        EXPECT_TRUE(found) << dst;
    }
    EXPECT_EQ(capture("nft list tables").find("velmo"), std::string::npos);
    // The IPv6 list is not applied.
    for (auto& r : captureJson("ip -j -6 route show dev velmo-client"))
        EXPECT_NE(r.value("protocol", ""), "static") << r.dump();
}

TEST_F(Adapter, BadRouteIsLoggedAndTheOthersAreAdded) {
    CWintunVpn vpn(std::make_shared<CMemoryFirewall>());
    auto result = start(vpn, false, {{ip("10.7.0.0"), 16}, {ip("10.1.2.3"), 8}, {ip("10.9.9.0"), 24}});
    ASSERT_EQ(result.failed, 0u) << result.message;
    auto failures = lines(1, -1);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].rfind("Failed to create route error=22 (Invalid argument): ", 0), 0u) << failures[0];
    EXPECT_GT(failures[0].size(), std::string("Failed to create route error=22 (Invalid argument): ").size());
    auto seen = staticRoutesOf("velmo-client");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].dst == "10.7.0.0/16" || seen[1].dst == "10.7.0.0/16", true);
    EXPECT_EQ(seen[0].dst == "10.9.9.0/24" || seen[1].dst == "10.9.9.0/24", true);
}

// The kernel's EINVAL for prefix 33 fails only that route, and the /24 is still added.
TEST_F(Adapter, PrefixAbove32FailsThatRouteWithTheKernelText) {
    CWintunVpn vpn(std::make_shared<CMemoryFirewall>());
    auto result = start(vpn, false, {{ip("10.7.0.0"), 33}, {ip("10.9.9.0"), 24}});
    ASSERT_EQ(result.failed, 0u) << result.message;
    auto failures = lines(1, -1);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].rfind("Failed to create route error=22 (Invalid argument)", 0), 0u) << failures[0];
    EXPECT_EQ(staticRoutesOf("velmo-client").size(), 1u);
}

// A second descriptor attaches the name first through TUNSETIFF. While it is open, Start fails
// with EBUSY.
TEST_F(Adapter, NameHeldByAnotherFdIsBusyUntilItCloses) {
    int holder = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ifreq request{};
    std::snprintf(request.ifr_name, IFNAMSIZ, "velmo-client");
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    ASSERT_EQ(::ioctl(holder, TUNSETIFF, &request), 0);
    CWintunVpn vpn(std::make_shared<CMemoryFirewall>());
    auto busy = start(vpn, false, {});
    EXPECT_EQ(busy.failed, 1u);
    EXPECT_EQ(busy.message, "Failed to create adapter error=16 (Device or resource busy)");
    ::close(holder);
    // Once the holder is closed, the test waits until the link has gone before the same object
    // starts again.
    ASSERT_TRUE(waitFor([] { return !linkExists("velmo-client"); }));
    auto result = start(vpn, false, {});
    EXPECT_EQ(result.failed, 0u) << result.message;
}

// A persistent device of the same name gives EBUSY instead of being attached to. The test deletes
// that device itself.
TEST_F(Adapter, PersistentDeviceOfTheNameIsNotTakenOver) {
    ASSERT_EQ(run("ip tuntap add dev velmo-client mode tun"), 0);
    CWintunVpn vpn(std::make_shared<CMemoryFirewall>());
    auto busy = start(vpn, false, {});
    EXPECT_EQ(busy.message, "Failed to create adapter error=16 (Device or resource busy)");
    run("ip tuntap del dev velmo-client mode tun");
}

// Prefix 33 lets the device be made but fails the address with EINVAL. The next Start on the same
// object must succeed, so the failed Start leaves nothing that holds the name.
TEST_F(Adapter, FailedStartAfterTheDeviceIsMadeThenAGoodOne) {
    CWintunVpn vpn(std::make_shared<CMemoryFirewall>());
    auto bad = start(vpn, false, {}, 33);
    EXPECT_EQ(bad.failed, 1u);
    EXPECT_EQ(bad.message.rfind("Failed to set IP address error=22 (Invalid argument)", 0), 0u) << bad.message;
    auto good = start(vpn, false, {{ip("10.7.0.0"), 16}});
    ASSERT_EQ(good.failed, 0u) << good.message;
    expectLinkAndAddress("velmo-client");
}

// failAt Open makes the memory firewall refuse. The server Start still succeeds, with exactly one
// level-1 line at context -2 naming the failed add table step.
TEST_F(Adapter, FailingFirewallLogsOneLineAndTheAdapterComesUp) {
    auto firewall = std::make_shared<CMemoryFirewall>();
    firewall->failAt = CMemoryFirewall::Open;
    CWintunVpn vpn(firewall);
    auto result = start(vpn, true, {{kNetwork, 16}});
    ASSERT_EQ(result.failed, 0u) << result.message;
    auto failures = lines(1, -2);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], "Could not adjust firewall. add table failed with error open refused");
    expectLinkAndAddress("velmo-server");
}

// A client Start makes no call at all on the firewall, as counted by calls.
TEST_F(Adapter, ClientNeverCallsTheFirewall) {
    auto firewall = std::make_shared<CMemoryFirewall>();
    CWintunVpn vpn(firewall);
    ASSERT_EQ(start(vpn, false, {}).failed, 0u);
    EXPECT_EQ(firewall->calls, 0);
}

// Before any Start, write and read give the not-initialized texts and ReplaceRoutes fails, while
// Noop(0) succeeds.
TEST(AdapterUnstarted, NotInitializedTexts) {
    CWintunVpn vpn(std::make_shared<CMemoryFirewall>());
    uint8_t byte = 0x45;
    EXPECT_EQ(vpn.WritePacket(&byte, 1).message, "Cannot write data to VPN - not initialized");
    auto read = vpn.ReadLoop([](uint8_t*, size_t) {});
    EXPECT_EQ(read.failed, 1u);
    EXPECT_EQ(read.message, "Cannot read data from VPN - not initialized");
    EXPECT_EQ(vpn.Noop(0).failed, 0u);
    EXPECT_EQ(vpn.ReplaceRoutes({}).failed, 1u);
}

// Lengths 0 and 65536 both fail with the plain write text.
TEST_F(Adapter, WriteOfLengthZeroOrAbove65535Fails) {
    CWintunVpn vpn(std::make_shared<CMemoryFirewall>());
    ASSERT_EQ(start(vpn, false, {}).failed, 0u);
    std::vector<uint8_t> big(65536, 0x45);
    EXPECT_EQ(vpn.WritePacket(big.data(), 0).message, "Cannot write data to VPN");
    EXPECT_EQ(vpn.WritePacket(big.data(), big.size()).message, "Cannot write data to VPN");
}

// Going from {a, b} to {b, c} must leave b and c. The kernel's route events must report c's add
// before a's delete.
TEST_F(Adapter, ReplaceRoutesAddsFirstThenDeletes) {
    CWintunVpn vpn(std::make_shared<CMemoryFirewall>());
    routePrefix a{ip("10.1.0.0"), 16}, b{ip("10.2.0.0"), 16}, c{ip("10.3.0.0"), 16};
    ASSERT_EQ(start(vpn, false, {a, b}).failed, 0u);
    // Watch the kernel's route events: no delete may come before the add.
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // The child points its stdout at the pipe and becomes ip -o monitor route, exiting with 127 if
    // exec fails. The parent keeps only the read end.
    pid_t monitor = ::fork();
    if (monitor == 0) {
        ::dup2(out[1], 1);
        ::execlp("ip", "ip", "-o", "monitor", "route", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    ASSERT_GT(monitor, 0);
    std::string events;
    // Reads the monitor's lines until one holds the text or the time is up.
    auto readUntil = [&](const std::string& text, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (events.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char buffer[4096];
                ssize_t n = ::read(out[0], buffer, sizeof buffer);
                if (n <= 0) break;
                events.append(buffer, static_cast<size_t>(n));
            }
        }
        return events.find(text) != std::string::npos;
    };
    // The monitor has subscribed once it reports a probe route of ours; a
    // change made before that would never be seen.
    bool subscribed = false;
    for (int attempt = 0; attempt < 50 && !subscribed; ++attempt) {
        run("ip route add 10.250.0.0/16 dev velmo-client && ip route del 10.250.0.0/16 dev velmo-client");
        subscribed = readUntil("10.250.0.0/16", std::chrono::milliseconds(200));
    }
    // The monitor is killed and reaped and the pipe closed before FAIL returns from the test.
    if (!subscribed) {
        ::kill(monitor, SIGTERM);
        ::waitpid(monitor, nullptr, 0);
        ::close(out[0]);
        FAIL() << "the route monitor never reported the probe: " << events;
    }
    auto result = vpn.ReplaceRoutes({b, c});
    ASSERT_EQ(result.failed, 0u) << result.message;
    auto seen = staticRoutesOf("velmo-client");
    std::vector<std::string> dsts;
    for (auto& s : seen) dsts.push_back(s.dst);
    std::sort(dsts.begin(), dsts.end());
    EXPECT_EQ(dsts, (std::vector<std::string>{"10.2.0.0/16", "10.3.0.0/16"}));
    // The result is not checked here, since the position checks below fail when either event is
    // missing.
    readUntil("Deleted 10.1.0.0/16", std::chrono::seconds(5));
    ::kill(monitor, SIGTERM);
    ::waitpid(monitor, nullptr, 0);
    ::close(out[0]);
    // find gives the first occurrence, so added below deleted means c's add was printed before a's
    // delete.
    size_t added = events.find("10.3.0.0/16");
    size_t deleted = events.find("Deleted 10.1.0.0/16");
    ASSERT_NE(added, std::string::npos) << events;
    ASSERT_NE(deleted, std::string::npos) << events;
    EXPECT_LT(added, deleted) << events;
}

// ---- packets ----

struct Reader {
    // Construction starts ReadLoop on its own thread, and the callback stores copies of packets
    // under the mutex. The destructor's RequestStop is what lets the loop end so that join
    // returns.
    CWintunVpn& vpn;
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> packets;  // IPv4 only
    std::thread thread;
    TrafficAdapter::VpnResult result;
    explicit Reader(CWintunVpn& v) : vpn(v) {
        thread = std::thread([this] {
            result = vpn.ReadLoop([this](uint8_t* data, size_t length) {
                // The version is the high four bits of the first byte, so 0x45 gives 4 and is
                // kept. Empty packets and other versions are dropped.
                if (length == 0 || (data[0] >> 4) != 4) return;  // the kernel's own IPv6 packets
                std::lock_guard lock(mutex);
                packets.emplace_back(data, data + length);
            });
        });
    }
    ~Reader() {
        vpn.RequestStop();
        thread.join();
    }
    // Polls through waitFor and copies the first stored packet that match accepts into out. The
    // mutex is held only while scanning.
    template <typename F>
    bool waitForPacket(F match, std::vector<uint8_t>& out) {
        return waitFor([&] {
            std::lock_guard lock(mutex);
            for (auto& p : packets)
                if (match(p)) {
                    out = p;
                    return true;
                }
            return false;
        });
    }
};

TEST_F(Adapter, DatagramIntoTheNetworkReachesReadLoopByteForByte) {
    CWintunVpn vpn(std::make_shared<CMemoryFirewall>());
    ASSERT_EQ(start(vpn, true, {{kNetwork, 16}}).failed, 0u);
    Reader reader(vpn);
    int fd = udpSocket(kOwn, 40001);
    ASSERT_GE(fd, 0);
    std::string payload = "velmo datagram \x01\x02\xff";
    ASSERT_TRUE(sendUdp(fd, ip("172.30.7.7"), 5555, payload));
    std::vector<uint8_t> packet;
    // 28 bytes is a 20-byte IPv4 header plus 8 of UDP, and byte 9 is the IPv4 protocol field.
    ASSERT_TRUE(reader.waitForPacket([](auto& p) { return p.size() >= 28 && p[9] == IPPROTO_UDP; }, packet));
    ::close(fd);
    auto expected = udpPacket(kOwn, 40001, ip("172.30.7.7"), 5555, payload);
    ASSERT_EQ(packet.size(), expected.size());
    // Everything but the kernel's id, flags and the header checksum it computed.
    EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 12, packet.end()),
              std::vector<uint8_t>(expected.begin() + 12, expected.end()));
    // Summing the 20-byte header with a correct checksum field gives zero.
    EXPECT_EQ(checksum(packet.data(), 20), 0) << "the header checksum holds";
}

TEST_F(Adapter, WrittenDatagramFromTheNatSourceReachesABoundSocket) {
    CWintunVpn vpn(std::make_shared<CMemoryFirewall>());
    ASSERT_EQ(start(vpn, true, {{kNetwork, 16}}).failed, 0u);
    int fd = udpSocket(kOwn, 40002);
    ASSERT_GE(fd, 0);
    auto packet = udpPacket(ip("172.30.255.253"), 50000, kOwn, 40002, "to the service");
    ASSERT_EQ(vpn.WritePacket(packet.data(), packet.size()).failed, 0u);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char buffer[256];
    sockaddr_in from{};
    socklen_t size = sizeof from;
    ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
    ASSERT_EQ(std::string(buffer, static_cast<size_t>(n > 0 ? n : 0)), "to the service");
    EXPECT_EQ(ipText(from.sin_addr.s_addr), "172.30.255.253");
    EXPECT_EQ(ntohs(from.sin_port), 50000);
    ::close(fd);
}

// Returns the packet count of the first counter statement in any rule of the input chain, or 0
// when none has one. In the default-deny chain only the adapter's rule carries a counter.
uint64_t ruleCounter() {
    for (auto& item : captureJson("nft -j list chain inet filter input").value("nftables", nlohmann::json::array())) {
        if (!item.contains("rule")) continue;
        for (auto& statement : item["rule"].value("expr", nlohmann::json::array()))
            if (statement.contains("counter") && statement["counter"].is_object())
                return statement["counter"].value("packets", uint64_t(0));
    }
    return 0;
}

// The host drops what it does not admit: the SYN gets through only by our rule.
TEST_F(Adapter, WrittenSynGetsASynAckAndTheRuleCounts) {
    // The default constructor uses the host's firewalls here, so the SYN gets through only by the
    // rule Start adds.
    defaultDenyHost();
    CWintunVpn vpn;  // the host's firewalls
    ASSERT_EQ(start(vpn, true, {{kNetwork, 16}}).failed, 0u);
    uint64_t before = ruleCounter();
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8080);
    a.sin_addr.s_addr = kOwn;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    Reader reader(vpn);
    auto syn = tcpSyn(ip("172.30.255.253"), 41000, kOwn, 8080, 0x01020304);
    ASSERT_EQ(vpn.WritePacket(syn.data(), syn.size()).failed, 0u);
    std::vector<uint8_t> reply;
    ASSERT_TRUE(reader.waitForPacket(
        [](auto& p) { return p.size() >= 40 && p[9] == IPPROTO_TCP && (p[33] & 0x12) == 0x12; }, reply));
    EXPECT_EQ(ipText(*reinterpret_cast<const uint32_t*>(&reply[16])), "172.30.255.253");
    uint32_t ack = (uint32_t(reply[28]) << 24) | (uint32_t(reply[29]) << 16) | (uint32_t(reply[30]) << 8) | reply[31];
    EXPECT_EQ(ack, 0x01020305u);
    // The counter grows only if the SYN matched the adapter's rule.
    EXPECT_GT(ruleCounter(), before);
    ::close(listener);
}

}  // namespace

namespace {

// Deleting the link while ReadLoop blocks ends the loop within 5 s with the plain read text. It
// also leaves exactly one level-1 line at context 0 that starts with the read-error prefix.
TEST_F(Adapter, DeviceRemovedUnderTheLoopIsAReadError) {
    CWintunVpn vpn(std::make_shared<CMemoryFirewall>());
    ASSERT_EQ(start(vpn, false, {}).failed, 0u);
    // Drops the Start's messages, so the count below sees only the read error.
    log->TakeMessages();
    auto loop = std::async(std::launch::async, [&] { return vpn.ReadLoop([](uint8_t*, size_t) {}); });
    // The loop must still be blocked after 200 ms, so its end is due to the deletion.
    ASSERT_EQ(loop.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    ASSERT_EQ(run("ip link delete velmo-client"), 0);
    ASSERT_EQ(loop.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto result = loop.get();
    EXPECT_EQ(result.failed, 1u);
    EXPECT_EQ(result.message, "Cannot read data from VPN");
    auto errors = lines(1, 0);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Packet read failed: ", 0), 0u) << errors[0];
}

}  // namespace
