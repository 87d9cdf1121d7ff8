// The unit under Debian's real systemd, booted in a throwaway machine (an
// overlay of the host's root on a tmpfs, its own network): install writes and
// enables the unit and makes the group; a start reaches "active" through
// READY=1 under the unit's capabilities; a new login of the installing user
// (groups from the machine's database) drives velmo; the client watch stops
// the unit once that velmo ends; a squatted read lock on the service's mark
// stops no start; uninstall removes the unit and leaves the group.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "NspawnMachine.h"
#include "client/channel_calls.h"
#include "host_test_support.h"

using clienttest::Child;
using clienttest::askChannel;
using clienttest::resultText;
using nlohmann::json;
using nspawnlab::NspawnMachine;
using namespace std::chrono_literals;

namespace {

constexpr uid_t kUserUid = 64200;
const std::string kUser = "velmotest1";

struct FileMode {
    uid_t uid;
    std::string group;
    mode_t mode;
};

}  // namespace

TEST(ServiceSystemd, InstallStartClientWatchAndUninstallUnderRealSystemd) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (namespaces, overlay)";
    if (::access("/usr/bin/systemd-nspawn", X_OK) != 0) GTEST_SKIP() << "systemd-nspawn is missing (systemd-container)";
    hosttest::TempFolder folder;
    NspawnMachine machine(folder.path() + "/machine.log");
    std::string why;
    const bool booted = machine.Boot(
        {{VELMO_SERVICE_PROGRAM, "/usr/local/bin/velmoservice"},
         {VELMO_PROGRAM, "/usr/local/bin/velmo"},
         {VELMO_READ_LOCK_PROGRAM, "/usr/local/bin/velmo-test-read-lock"}},
        // The installing user, in the machine's database only.
        {"echo '" + kUser + ":x:" + std::to_string(kUserUid) + ":" + std::to_string(kUserUid) +
             "::/nonexistent:/usr/sbin/nologin' >> \"$R/etc/passwd\"",
         "echo '" + kUser + ":x:" + std::to_string(kUserUid) + ":' >> \"$R/etc/group\"",
         "if grep -q '^velmo:' \"$R/etc/group\"; then echo 'the group exists already' >&2; exit 1; fi"},
        why);
    if (!booted) GTEST_SKIP() << "the machine cannot boot here: " << why;
    const auto started = std::chrono::steady_clock::now();
    std::string out;

    // Install as the user's pkexec would run it.
    ASSERT_EQ(machine.run({"/usr/local/bin/velmoservice", "/InstallService"}, &out, 30s,
                          {"PKEXEC_UID=" + std::to_string(kUserUid)}),
              0)
        << out;
    EXPECT_EQ(machine.run({"/usr/bin/systemctl", "is-enabled", "velmo.service"}, &out), 0) << out;
    EXPECT_EQ(out, "enabled\n");
    ASSERT_EQ(machine.run({"/usr/bin/getent", "group", "velmo"}, &out), 0) << out;
    EXPECT_NE(out.find(":" + kUser), std::string::npos) << out;
    EXPECT_TRUE(std::filesystem::exists(machine.outside("/etc/systemd/system/velmo.service")));

    // A new login of the user: its groups come from the database.
    Child velmo(machine.inside({"/usr/bin/setpriv", "--reuid=" + std::to_string(kUserUid),
                                "--regid=" + std::to_string(kUserUid), "--init-groups", "/usr/local/bin/velmo"}));
    auto ready = velmo.line(20s);
    ASSERT_TRUE(ready && ready->find("\"ready\"") != std::string::npos) << velmo.restOfStderr(1s);
    EXPECT_EQ(resultText(askChannel(velmo, "NativeRawCall", 1, "isServiceRunning")), "false");

    // The start returns once the service has sent READY=1.
    ASSERT_EQ(machine.run({"/usr/bin/systemctl", "start", "velmo.service"}, &out, 30s), 0)
        << out << machine.tail();
    ASSERT_EQ(machine.run({"/usr/bin/systemctl", "is-active", "velmo.service"}, &out), 0) << out;
    EXPECT_EQ(out, "active\n");
    // Made under the unit's capabilities: the socket and the client's mark
    // for root and the group, the service's mark root's alone.
    ASSERT_EQ(machine.run({"/usr/bin/stat", "-c", "%n %U:%G %a", "/run/velmo/velmo.sock", "/run/velmo/velmo.lock",
                           "/run/velmo/velmoservice.lock"},
                          &out),
              0)
        << out;
    EXPECT_EQ(out,
              "/run/velmo/velmo.sock root:velmo 660\n/run/velmo/velmo.lock root:velmo 640\n"
              "/run/velmo/velmoservice.lock root:root 644\n");

    // The user drives the service.
    EXPECT_EQ(resultText(askChannel(velmo, "NativeRawCall", 2, "isServiceRunning")), "true");
    ASSERT_EQ(askChannel(velmo, "NativeInit", 3).value("result", -1), 0);
    EXPECT_EQ(resultText(askChannel(velmo, "NativeCall", 4, R"({"req":100,"hello":1})")), R"({"ok":103,"rpl":100})");
    const std::string start =
        R"({"req":100,"start":{"type":"password","isServer":false,"serverName":"home","nodeName":"desk","password":"pw-7781"}})";
    EXPECT_EQ(resultText(askChannel(velmo, "NativeCall", 5, start)), R"({"ok":0,"rpl":100})");
    const json status = json::parse(resultText(askChannel(velmo, "NativeCall", 6, R"({"req":100,"status":1})")), nullptr, false);
    EXPECT_TRUE(status.is_object() && status.contains("ok")) << status.dump();
    EXPECT_EQ(resultText(askChannel(velmo, "NativeCall", 7, R"({"req":100,"stop":1})")), R"({"ok":1,"rpl":100})");

    // A login from before the install has no group: it keeps a mark of its
    // own and cannot reach the service.
    ASSERT_EQ(machine.run({"/usr/bin/install", "-d", "-m", "0700", "-o", std::to_string(kUserUid), "-g",
                           std::to_string(kUserUid), "/run/user/" + std::to_string(kUserUid)},
                          &out),
              0)
        << out;
    {
        Child earlier(machine.inside({"/usr/bin/setpriv", "--reuid=" + std::to_string(kUserUid),
                                      "--regid=" + std::to_string(kUserUid), "--clear-groups", "/usr/local/bin/velmo"},
                                     {"XDG_RUNTIME_DIR=/run/user/" + std::to_string(kUserUid)}));
        auto up = earlier.line(20s);
        ASSERT_TRUE(up && up->find("\"ready\"") != std::string::npos) << earlier.restOfStderr(1s);
        EXPECT_EQ(askChannel(earlier, "NativeInit", 1).value("result", -1), 13);  // EACCES
        earlier.closeStdin();
        EXPECT_EQ(earlier.wait(10s), std::optional<int>(0));
    }

    // The window closes: the service stops itself.
    velmo.closeStdin();
    EXPECT_EQ(velmo.wait(10s), std::optional<int>(0));
    EXPECT_TRUE(machine.waitFor({"/usr/bin/systemctl", "is-active", "velmo.service"}, "inactive\n", 15s))
        << machine.tail();

    // Another account read-locks the service's mark: the next start still
    // comes up.
    Child squatter(machine.inside({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   "/usr/local/bin/velmo-test-read-lock", "/run/velmo/velmoservice.lock"}));
    ASSERT_EQ(squatter.line(10s), std::optional<std::string>("held")) << squatter.restOfStderr(1s);
    ASSERT_EQ(machine.run({"/usr/bin/systemctl", "start", "velmo.service"}, &out, 30s), 0) << out << machine.tail();
    EXPECT_EQ(machine.run({"/usr/bin/systemctl", "is-active", "velmo.service"}, &out), 0) << out;

    // Uninstall stops and removes the unit; the group stays.
    ASSERT_EQ(machine.run({"/usr/local/bin/velmoservice", "/UninstallService"}, &out), 0) << out;
    EXPECT_FALSE(std::filesystem::exists(machine.outside("/etc/systemd/system/velmo.service")));
    EXPECT_NE(machine.run({"/usr/bin/systemctl", "is-enabled", "velmo.service"}, &out), 0) << out;
    EXPECT_TRUE(machine.waitFor({"/usr/bin/systemctl", "is-active", "velmo.service"}, "inactive\n", 15s));
    EXPECT_EQ(machine.run({"/usr/bin/getent", "group", "velmo"}, &out), 0) << out;
    squatter.closeStdin();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 90s);
}
