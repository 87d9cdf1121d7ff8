// The unit that /InstallService writes, under Debian's real systemd in a
// throwaway machine (NspawnMachine): its exposure score stays at 5.0 or
// below, and a server run and a client run come up under it with every host
// firewall the server adjusts running in the machine: nftables, legacy
// iptables and firewalld on the machine's bus. Firewall failures are only logged,
// so the test looks for the rule in each of them: a sandbox that broke one
// (a system call filter that kills firewall-cmd, say) fails here. The log
// and the capture write to folders of their own under /var meanwhile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "NspawnMachine.h"
#include "ServiceHost.h"
#include "host_test_support.h"
#include "run_support.h"

using hosttest::connectTo;
using hosttest::waitUntil;
using nlohmann::json;
using nspawnlab::NspawnMachine;
using namespace std::chrono_literals;

namespace {

constexpr int kBackendPort = 44300;
constexpr int kRelayPort = 44400;

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class ServiceUnit : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (namespaces, overlay)";
        if (::access("/usr/bin/systemd-nspawn", X_OK) != 0) GTEST_SKIP() << "systemd-nspawn is missing";
        for (const char* tool : {"/usr/sbin/firewalld", "/usr/sbin/iptables-legacy", "/usr/sbin/nft"})
            if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
        dir = folder.path();
        int status = -1;
        ASSERT_EQ(runProgram({VELMO_TEST_BACKEND_PROGRAM, "--make-certs", dir}, status), 0);
        ASSERT_EQ(status, 0);
        json state = hosttest::testBackendState(kRelayPort);
        writeFile(dir + "/state.json", state.dump());
        json settings = hosttest::testServiceSettings(kBackendPort, "/etc/velmo/ca.pem");
        // Log and capture folders where an admin would put them.
        settings["logDirectory"] = "/var/log/velmo";
        settings["captureDirectory"] = "/var/lib/velmo-capture";
        writeFile(dir + "/velmo.conf", settings.dump());
        std::string why;
        const bool booted = machine.Boot({{VELMO_SERVICE_PROGRAM, "/usr/local/lib/velmo/velmoservice"},
                                          {VELMO_TEST_BACKEND_PROGRAM, "/usr/local/bin/velmo-test-backend"},
                                          {VELMO_TEST_RELAY_PROGRAM, "/usr/local/bin/velmo-test-relay"},
                                          {dir + "/velmo.conf", "/etc/velmo/velmo.conf"},
                                          {dir + "/ca.pem", "/etc/velmo/ca.pem"},
                                          {dir + "/server.pem", "/srv/velmo-test/server.pem"},
                                          {dir + "/state.json", "/srv/velmo-test/state.json"}},
                                         {"chmod 0600 \"$R/etc/velmo/velmo.conf\" \"$R/srv/velmo-test/server.pem\""}, why);
        if (!booted) GTEST_SKIP() << "the machine cannot boot here: " << why;
    }

    // Runs a program inside; its output, or "" when it failed.
    std::string inside(const std::vector<std::string>& argv) {
        std::string out;
        return machine.run(argv, &out, 30s) == 0 ? out : std::string();
    }

    json command(int fd, const std::string& request) { return hosttest::serviceCommand(fd, request); }

    // Starts a server run and waits for "run"; its last status.
    json startServerAndWait(int fd) {
        json start{{"req", 100},
                   {"start", {{"isServer", true}, {"nodeName", "exit"}, {"serverName", "net"}, {"type", "password"},
                              {"password", hosttest::kTestPin}}}};
        EXPECT_EQ(command(fd, start.dump()).value("rpl", 0), 100);
        return hosttest::waitForRunState(fd, "run", 60s);
    }

    void stopAndWait(int fd) {
        EXPECT_EQ(command(fd, R"({"req":100,"stop":1})").value("rpl", 0), 100);
        EXPECT_EQ(hosttest::waitForRunState(fd, "stop", 20s).value("current", ""), "stop");
    }

    // The unit's journal and, once connected, the engine's log lines.
    std::string journal() {
        std::string text = inside({"/usr/bin/journalctl", "-u", "velmo.service", "--no-pager", "-o", "cat"});
        if (serviceFd >= 0) text += "\n" + command(serviceFd, R"({"req":100,"data":1})").dump();
        return text;
    }
    int serviceFd = -1;

    hosttest::TempFolder folder;
    std::string dir;
    NspawnMachine machine{folder.path() + "/machine.log"};
};

}  // namespace

TEST_F(ServiceUnit, ServerAndClientRunUnderTheUnitWithEveryHostFirewall) {
    std::string out;
    ASSERT_EQ(machine.run({"/usr/local/lib/velmo/velmoservice", "/InstallService"}, &out, 30s), 0) << out;
    // The score of the unit as it was written.
    EXPECT_EQ(machine.run({"/usr/bin/systemd-analyze", "security", "--offline=yes", "--threshold=50",
                           "/etc/systemd/system/velmo.service"},
                          &out, 30s),
              0)
        << out;

    // The machine's host firewalls: an nftables input chain of the admin's,
    // legacy iptables in use, and firewalld on the machine's system bus.
    ASSERT_EQ(machine.run({"/bin/sh", "-c",
                           "nft add table inet filter && nft add chain inet filter input "
                           "'{ type filter hook input priority 0; policy accept; }' && "
                           "nft add rule inet filter input iif lo accept && "
                           "iptables-legacy -A INPUT -i lo -j ACCEPT"},
                          &out, 30s),
              0)
        << out;
    ASSERT_EQ(machine.run({"/usr/bin/systemctl", "start", "firewalld.service"}, &out, 60s), 0) << out << machine.tail();
    ASSERT_TRUE(machine.waitFor({"/usr/bin/firewall-cmd", "--state"}, "running\n", 30s));
    // The test backend and relay on the machine's loopback (the relay ends at
    // the end of its stdin).
    ASSERT_EQ(machine.run({"/usr/bin/systemd-run", "--unit=velmo-test-backend", "/usr/local/bin/velmo-test-backend",
                           "--port", std::to_string(kBackendPort), "--cert", "/srv/velmo-test/server.pem", "--state",
                           "/srv/velmo-test/state.json"},
                          &out),
              0)
        << out;
    ASSERT_EQ(machine.run({"/usr/bin/systemd-run", "--unit=velmo-test-relay", "/bin/sh", "-c",
                           "sleep infinity | /usr/local/bin/velmo-test-relay --token 5eed --port " +
                               std::to_string(kRelayPort)},
                          &out),
              0)
        << out;

    ASSERT_EQ(machine.run({"/usr/bin/systemctl", "start", "velmo.service"}, &out, 30s), 0) << out << journal();
    const int fd = connectTo(machine.outside("/run/velmo/velmo.sock"));
    ASSERT_GE(fd, 0) << journal();
    serviceFd = fd;
    EXPECT_EQ(command(fd, R"({"req":100,"hello":1})").dump(), R"({"ok":103,"rpl":100})");

    // Server mode: device, route and the rule in each firewall.
    json status = startServerAndWait(fd);
    ASSERT_EQ(status.value("current", ""), "run") << status.dump() << journal();
    EXPECT_NE(inside({"/usr/sbin/ip", "-o", "addr", "show", "dev", "velmo-server"}).find("172.30."), std::string::npos);
    EXPECT_NE(inside({"/usr/sbin/ip", "-o", "route", "show", "dev", "velmo-server"}).find("metric 200"),
              std::string::npos);
    const std::string nft = inside({"/usr/sbin/nft", "list", "chain", "inet", "filter", "input"});
    const size_t ours = nft.find("iifname \"velmo-server\"");
    EXPECT_NE(ours, std::string::npos) << nft << journal();
    EXPECT_LT(ours, nft.find("iif \"lo\" accept")) << nft;
    const std::string legacy = inside({"/usr/sbin/iptables-legacy", "-S", "INPUT"});
    EXPECT_NE(legacy.find("-A INPUT -d 172.30.0.0/16 -i velmo-server -p tcp"), std::string::npos) << legacy << journal();
    // firewalld binds the device at run time; wait for the start's own call.
    EXPECT_TRUE(waitUntil(
        [&] {
            return inside({"/usr/bin/firewall-cmd", "--zone=block", "--list-interfaces"}).find("velmo-server") !=
                   std::string::npos;
        },
        30s))
        << journal();
    const std::string rich = inside({"/usr/bin/firewall-cmd", "--zone=block", "--list-rich-rules"});
    EXPECT_NE(rich.find("172.30.0.0/16"), std::string::npos) << rich << journal();
    // The log and the capture write under the unit's sandbox.
    EXPECT_TRUE(std::filesystem::exists(machine.outside("/var/log/velmo/Velmo_c.0.txt"))) << journal();
    EXPECT_TRUE(std::filesystem::exists(machine.outside("/var/lib/velmo-capture/VPN.0.pcap"))) << journal();
    stopAndWait(fd);

    // Client mode: its device and routes (with no live exit node in the
    // network, the run itself waits in "connecting").
    json start{{"req", 100},
               {"start", {{"isServer", false}, {"nodeName", "desk"}, {"serverName", "net"}, {"type", "password"},
                          {"password", hosttest::kTestPin}}}};
    EXPECT_EQ(command(fd, start.dump()).value("rpl", 0), 100);
    EXPECT_TRUE(waitUntil(
        [&] {
            return inside({"/usr/sbin/ip", "-o", "addr", "show", "dev", "velmo-client"}).find("172.30.") !=
                   std::string::npos;
        },
        60s))
        << journal();
    EXPECT_NE(inside({"/usr/sbin/ip", "-o", "route", "show", "dev", "velmo-client"}).find("metric 200"),
              std::string::npos);
    stopAndWait(fd);

    // Nothing the sandbox refused showed in the service's log.
    const std::string log = journal();
    serviceFd = -1;
    ::close(fd);
    EXPECT_EQ(log.find("Operation not permitted"), std::string::npos) << log;
    EXPECT_EQ(log.find("ermission denied"), std::string::npos) << log;
    EXPECT_EQ(machine.run({"/usr/bin/systemctl", "stop", "velmo.service"}, &out, 30s), 0) << out;
}
