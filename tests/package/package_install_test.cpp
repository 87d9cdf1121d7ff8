// The Debian package in a throwaway machine (NspawnMachine: Debian's systemd
// on an overlay of the host's root): dpkg installs it and starts and enables
// nothing; a user of the machine installs the service through the installed
// velmo and the real pkexec (allowed by a polkit rule of the machine's
// overlay); the unit starts and says hello to a new login of that user; and
// dpkg -r leaves no file of the package and no unit behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include "NspawnMachine.h"
#include "client/channel_calls.h"

using clienttest::Child;
using clienttest::askChannel;
using clienttest::resultText;
using nlohmann::json;
using nspawnlab::NspawnMachine;
using namespace std::chrono_literals;

namespace {

constexpr uid_t kUserUid = 64210;
const std::string kUser = "velmotest2";

// Runs a program on the host; its exit status (-1: not run), output in out.
int runHere(const std::vector<std::string>& argv, std::string& out) {
    std::string line;
    for (const auto& a : argv) line += "'" + a + "' ";
    FILE* pipe = ::popen((line + "2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
    const int raw = ::pclose(pipe);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// The enable links of the machine's units, one per line.
const std::vector<std::string> kEnableLinks = {"/bin/sh", "-c",
                                               "find /etc/systemd/system -type l -printf '%p -> %l\\n' | sort"};

}  // namespace

TEST(Package, InstallsAsAUserWouldAndRemovesCleanly) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (namespaces, overlay)";
    if (::access("/usr/bin/systemd-nspawn", X_OK) != 0) GTEST_SKIP() << "systemd-nspawn is missing";
    if (::access("/usr/bin/pkexec", X_OK) != 0) GTEST_SKIP() << "pkexec is missing";
    std::string out;
    if (runHere({"/usr/bin/dpkg-query", "-W", "velmo"}, out) == 0) GTEST_SKIP() << "velmo is installed on this host";

    clienttest::TempDir folder;
    out.clear();
    ASSERT_EQ(runHere({VELMO_CPACK_PROGRAM, "-G", "DEB", "--config", VELMO_CPACK_CONFIG, "-B", folder.path}, out), 0)
        << out;
    std::string deb;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path))
        if (entry.path().extension() == ".deb") deb = entry.path();
    ASSERT_FALSE(deb.empty()) << out;

    NspawnMachine machine(folder.path + "/machine.log");
    std::string why;
    const std::string uid = std::to_string(kUserUid);
    const bool booted = machine.Boot(
        {{deb, "/srv/velmo-test/velmo.deb"}},
        {"echo '" + kUser + ":x:" + uid + ":" + uid + "::/nonexistent:/usr/sbin/nologin' >> \"$R/etc/passwd\"",
         "echo '" + kUser + ":x:" + uid + ":' >> \"$R/etc/group\"",
         // The user may run programs as root through pkexec without a password:
         // in this machine only.
         "mkdir -p \"$R/etc/polkit-1/rules.d\"",
         "printf '%s\\n' 'polkit.addRule(function(action, subject) {' "
         "'  if (action.id == \"org.freedesktop.policykit.exec\" && subject.user == \"" + kUser + "\")' "
         "'    return polkit.Result.YES;' '});' > \"$R/etc/polkit-1/rules.d/49-velmo-test.rules\""},
        why);
    if (!booted) GTEST_SKIP() << "the machine cannot boot here: " << why;

    // dpkg installs files and nothing more.
    std::string linksBefore;
    ASSERT_EQ(machine.run(kEnableLinks, &linksBefore), 0) << linksBefore;
    ASSERT_EQ(machine.run({"/usr/bin/dpkg", "-i", "/srv/velmo-test/velmo.deb"}, &out, 60s), 0) << out;
    std::string links;
    ASSERT_EQ(machine.run(kEnableLinks, &links), 0);
    EXPECT_EQ(links, linksBefore);
    EXPECT_FALSE(std::filesystem::exists(machine.outside("/etc/systemd/system/velmo.service")));
    std::string files;
    ASSERT_EQ(machine.run({"/usr/bin/dpkg-query", "-L", "velmo"}, &files), 0) << files;
    ASSERT_EQ(machine.run({"/usr/bin/stat", "-c", "%n %U:%G %a", "/usr/libexec/velmo", "/usr/libexec/velmo/velmo",
                           "/usr/libexec/velmo/velmoservice"},
                          &out),
              0)
        << files;
    EXPECT_EQ(out,
              "/usr/libexec/velmo root:root 755\n/usr/libexec/velmo/velmo root:root 755\n"
              "/usr/libexec/velmo/velmoservice root:root 755\n");
    ASSERT_EQ(machine.run({"/usr/bin/readlink", "-f", "/usr/bin/velmo"}, &out), 0);
    EXPECT_EQ(out, "/usr/libexec/velmo/velmo\n");

    // The user's login folder (its client mark lives there until a service ran).
    ASSERT_EQ(machine.run({"/usr/bin/install", "-d", "-m", "0700", "-o", uid, "-g", uid, "/run/user/" + uid}, &out), 0)
        << out;
    // The user installs the service from the client, as the interface would:
    // velmo from the PATH, pkexec allowed by the machine's rule.
    {
        Child velmo(machine.inside({"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--init-groups", "velmo"},
                                   {"XDG_RUNTIME_DIR=/run/user/" + uid}));
        auto ready = velmo.line(20s);
        ASSERT_TRUE(ready && ready->find("\"ready\"") != std::string::npos) << velmo.restOfStderr(1s);
        EXPECT_EQ(resultText(askChannel(velmo, "NativeRawCall", 1, "installService")), "true") << velmo.restOfStderr(1s);
        velmo.closeStdin();
        EXPECT_EQ(velmo.wait(10s), std::optional<int>(0));
    }
    EXPECT_EQ(machine.run({"/usr/bin/systemctl", "is-enabled", "velmo.service"}, &out), 0) << out;
    EXPECT_EQ(machine.run({"/usr/bin/grep", "-F", "ExecStart=\"/usr/libexec/velmo/velmoservice\" /RunService",
                           "/etc/systemd/system/velmo.service"},
                          &out),
              0)
        << out;
    ASSERT_EQ(machine.run({"/usr/bin/getent", "group", "velmo"}, &out), 0) << out;
    EXPECT_NE(out.find(":" + kUser), std::string::npos) << out;

    // The unit runs, and a new login of the user (now in the group) says hello.
    ASSERT_EQ(machine.run({"/usr/bin/systemctl", "start", "velmo.service"}, &out, 30s), 0) << out << machine.tail();
    {
        Child velmo(machine.inside({"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--init-groups", "velmo"}));
        auto ready = velmo.line(20s);
        ASSERT_TRUE(ready && ready->find("\"ready\"") != std::string::npos) << velmo.restOfStderr(1s);
        EXPECT_EQ(resultText(askChannel(velmo, "NativeRawCall", 1, "isServiceRunning")), "true");
        ASSERT_EQ(askChannel(velmo, "NativeInit", 2).value("result", -1), 0);
        EXPECT_EQ(resultText(askChannel(velmo, "NativeCall", 3, R"({"req":100,"hello":1})")), R"({"ok":103,"rpl":100})");
        velmo.closeStdin();
        EXPECT_EQ(velmo.wait(10s), std::optional<int>(0));
    }

    // dpkg -r takes the service's install away with the package.
    ASSERT_EQ(machine.run({"/usr/bin/dpkg", "-r", "velmo"}, &out, 60s), 0) << out;
    EXPECT_TRUE(machine.waitFor({"/usr/bin/systemctl", "is-active", "velmo.service"}, "inactive\n", 15s));
    EXPECT_FALSE(std::filesystem::exists(machine.outside("/etc/systemd/system/velmo.service")));
    ASSERT_EQ(machine.run(kEnableLinks, &links), 0);
    EXPECT_EQ(links, linksBefore);
    machine.run({"/usr/bin/systemctl", "list-unit-files", "--no-legend", "velmo.service"}, &out);
    EXPECT_EQ(out.find("velmo.service"), std::string::npos) << out;
    std::istringstream listed(files);
    for (std::string path; std::getline(listed, path);) {
        if (path.empty() || path == "/." || std::filesystem::is_directory(path)) continue;  // shared folders
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(machine.outside(path)))) << path;
    }
    EXPECT_FALSE(std::filesystem::exists(machine.outside("/usr/libexec/velmo")));
}
