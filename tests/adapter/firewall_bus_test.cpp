// Whether firewalld runs, asked of a bus of the test's own (a dbus-daemon on
// a socket in a folder of the test): NameHasOwner without an owner, with
// one, without a bus, and against a bus that never answers; and a firewalld
// that does not run costs no firewall-cmd start.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "FirewallTool.h"
#include "FirewalldFirewall.h"
#include "SystemBus.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// environ is handed to posix_spawnp so that dbus-daemon inherits the test's environment, including
// its search path.
extern char** environ;

namespace {

// This is the bus name whose owner the tests ask about. Claiming it on the private bus makes it
// owned without any firewalld running.
constexpr const char* kName = "org.fedoraproject.FirewallD1";

// Each test gets a dbus-daemon of its own. SetUp points DBUS_SYSTEM_BUS_ADDRESS at it so that
// system-bus calls reach it, and TearDown undoes both.
struct FirewallBus : ::testing::Test {
    std::string dir, address;
    pid_t daemon = -1;

    void SetUp() override {
        if (FirewallTool::find("dbus-daemon").empty()) GTEST_SKIP() << "dbus-daemon is not installed";
        // mkdtemp replaces the XXXXXX in place, so dir gets the folder's real name. The socket and
        // the config live there, and TearDown removes both together.
        char pattern[] = "/tmp/velmo-bus-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        address = "unix:path=" + dir + "/bus";
        std::string config = dir + "/bus.conf";
        FILE* f = fopen(config.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // The config makes the daemon a system bus on the folder's socket that lets any user own
        // any name and send or receive anything. The unprivileged test process can therefore claim
        // kName.
        fprintf(f,
                "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig><type>system</type><listen>%s</listen><auth>EXTERNAL</auth>"
                "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
                "<allow receive_sender=\"*\"/></policy></busconfig>\n",
                address.c_str());
        fclose(f);
        std::string configArg = "--config-file=" + config;
        const char* argv[] = {"dbus-daemon", configArg.c_str(), "--nofork", "--nopidfile", nullptr};
        ASSERT_EQ(posix_spawnp(&daemon, "dbus-daemon", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
        // With --nofork the spawn returns before the daemon listens. The loop polls every 20 ms,
        // for up to 10 s, until the socket file appears.
        const auto end = Clock::now() + 10s;
        while (Clock::now() < end && !std::filesystem::exists(dir + "/bus")) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(std::filesystem::exists(dir + "/bus")) << "dbus-daemon did not come up";
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
    void TearDown() override {
        // daemon stays -1 when SetUp ended before the spawn. Without this check, kill(-1) would
        // signal every process the test may signal.
        if (daemon > 0) {
            kill(daemon, SIGTERM);
            // Reaping the daemon leaves no zombie, and the daemon has exited before its folder is
            // removed.
            waitpid(daemon, nullptr, 0);
        }
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

TEST_F(FirewallBus, NameHasOwnerOnlyWhileItIsOwned) {
    // The answer is compared with false, not std::nullopt, so an unowned name must give a definite
    // no.
    EXPECT_EQ(SystemBus::nameHasOwner(kName, -1), false);
    sd_bus* owner = nullptr;
    ASSERT_GE(sd_bus_open_system(&owner), 0);
    ASSERT_GE(sd_bus_request_name(owner, kName, 0), 0);
    EXPECT_EQ(SystemBus::nameHasOwner(kName, -1), true);
    // The daemon drops the name when the owning connection closes, and the next query must already
    // see that.
    sd_bus_flush_close_unref(owner);
    EXPECT_EQ(SystemBus::nameHasOwner(kName, -1), false) << "released with its connection";
    // The path names no socket. A missing bus is expected to give a definite false, not
    // std::nullopt.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir + "/no-bus").c_str(), 1);
    EXPECT_EQ(SystemBus::nameHasOwner(kName, -1), false) << "no bus: nothing runs on it";
}

TEST_F(FirewallBus, ABusThatNeverAnswersEndsAtTheDeadlineOrTheAbort) {
    int silent = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::string path = dir + "/silent";
    snprintf(at.sun_path, sizeof at.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    // The backlog lets the client's connect complete without an accept. The socket then never
    // speaks, so the bus handshake waits forever.
    ASSERT_EQ(listen(silent, 4), 0);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
    auto start = Clock::now();
    // With a 300 ms limit the call must give up with std::nullopt, meaning unknown, well inside
    // the 5 s bound.
    EXPECT_EQ(SystemBus::nameHasOwner(kName, -1, 300ms), std::nullopt);
    EXPECT_LT(Clock::now() - start, 5s);
    // An eventfd created with count 1 is readable at once. The call must return std::nullopt early
    // instead of waiting out its 60 s deadline.
    int abort = eventfd(1, EFD_CLOEXEC);  // already signalled
    start = Clock::now();
    EXPECT_EQ(SystemBus::nameHasOwner(kName, abort, 60s), std::nullopt);
    EXPECT_LT(Clock::now() - start, 5s);
    close(abort);
    close(silent);
}

TEST_F(FirewallBus, AStoppedFirewalldCostsNoToolStart) {
    if (FirewallTool::find("firewall-cmd").empty()) GTEST_SKIP() << "firewall-cmd is not installed";
    CFirewalldHost host;
    FirewallRuleSpec rule;
    rule.interfaceName = "velmo-server";
    rule.localAddresses = "172.30.0.0/16";
    std::vector<std::shared_ptr<CFirewallBackend>> places;
    std::string error;
    // startedCount is taken before three lookups; the difference must stay zero, so repeated asks
    // cost no firewall-cmd start either.
    uint64_t before = FirewallTool::startedCount();
    for (int look = 0; look < 3; ++look) {
        // With firewalld absent, places still succeeds, but with an empty list.
        ASSERT_TRUE(host.places(rule, places, error)) << error;
        EXPECT_TRUE(places.empty());
        EXPECT_FALSE(host.running());
    }
    EXPECT_EQ(FirewallTool::startedCount() - before, 0u) << "firewall-cmd started for a firewalld that does not run";
}

}  // namespace
