// The Debian package as Debian and a user meet it. scripts/package.sh builds
// it (dpkg-buildpackage over a copy of the tree); lintian finds no error and
// no warning in it, and hardening-check passes both programs. Then its life
// in a throwaway machine (NspawnMachine: Debian's systemd on an overlay of
// the host's root): dpkg installs it and starts and enables nothing; a user
// installs the service through the installed velmo and the real pkexec,
// under the package's own polkit action (which a rule of the machine's
// allows); the shipped unit runs, the client watch stops it, a crash is
// restarted and a crash loop stopped; an upgrade to the same package
// re-versioned higher restarts the running service with the new program and
// the new unit, an administrator's drop-in kept; apt-get remove stops and
// disables it, and apt-get purge leaves nothing of the package. The package
// is never installed on the host.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
const std::string kAction = "invalid.velmo.install-service";
const std::string kUnit = "velmo.service";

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

std::string lastLine(const std::string& text) {
    std::string trimmed = text;
    while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
    const size_t at = trimmed.rfind('\n');
    return at == std::string::npos ? trimmed : trimmed.substr(at + 1);
}

// The machine's enable links, one per line.
const std::vector<std::string> kEnableLinks = {"/bin/sh", "-c",
                                               "find /etc/systemd/system -type l -printf '%p -> %l\\n' | sort"};
// What dpkg's systemd helper keeps of the package's unit.
const std::vector<std::string> kHelperState = {
    "/bin/sh", "-c",
    "find /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-helper-masked "
    "-name '*velmo*' 2>/dev/null | sort"};

// The package that scripts/package.sh builds; "" with its output in `why`.
std::string buildPackage(std::string& why) {
    std::string out;
    if (runHere({VELMO_SOURCE_DIR "/scripts/package.sh"}, out) != 0) {
        why = out;
        return {};
    }
    const std::string deb = lastLine(out);
    if (!std::filesystem::is_regular_file(deb)) why = out;
    return std::filesystem::is_regular_file(deb) ? deb : std::string();
}

// lintian finds no error and no warning; its info lines are printed.
void expectLintianClean(const std::string& deb) {
    std::string out;
    EXPECT_EQ(runHere({"/usr/bin/lintian", "--fail-on", "error,warning", "--display-info", deb}, out), 0) << out;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
        EXPECT_NE(line.rfind("W: ", 0), 0u) << line;
    }
    std::cout << "lintian:\n" << out;
}

// Both programs as packaged pass hardening-check.
void expectHardened(const std::string& deb) {
    clienttest::TempDir folder;
    std::string out;
    ASSERT_EQ(runHere({"/usr/bin/dpkg-deb", "-x", deb, folder.path}, out), 0) << out;
    for (const char* program : {"velmo", "velmoservice"}) {
        const std::string path = folder.path + "/usr/libexec/velmo/" + program;
        out.clear();
        // Control flow protection is not among Debian 12's default flags.
        EXPECT_EQ(runHere({"/usr/bin/hardening-check", "--nocfprotection", path}, out), 0) << out;
        for (const char* feature : {" Position Independent Executable: yes", " Stack protected: yes",
                                    " Fortify Source functions: yes", " Read-only relocations: yes",
                                    " Immediate binding: yes"})
            EXPECT_NE(out.find(feature), std::string::npos) << program << ": " << feature << "\n" << out;
        std::cout << out;
    }
}

}  // namespace

// One test: the package is built once, then checked, then lived with.
TEST(Package, IsLintianCleanHardenedAndLivesThroughInstallCrashUpgradeRemoveAndPurge) {
    for (const char* tool : {"/usr/bin/dpkg-buildpackage", "/usr/bin/dh", "/usr/bin/lintian", "/usr/bin/hardening-check"})
        if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing (scripts/deps.sh build test)";
    std::string why;
    const std::string deb = buildPackage(why);
    ASSERT_FALSE(deb.empty()) << why;
    expectLintianClean(deb);
    expectHardened(deb);

    if (::geteuid() != 0) GTEST_SKIP() << "needs root (namespaces, overlay)";
    if (::access("/usr/bin/systemd-nspawn", X_OK) != 0) GTEST_SKIP() << "systemd-nspawn is missing";
    if (::access("/usr/bin/pkexec", X_OK) != 0) GTEST_SKIP() << "pkexec is missing";
    std::string out;
    if (runHere({"/usr/bin/dpkg-query", "-W", "velmo"}, out) == 0) GTEST_SKIP() << "velmo is installed on this host";

    // The upgrade: the same package, its version raised and its unit changed
    // (no second build).
    clienttest::TempDir folder;
    const std::string tree = folder.path + "/tree";
    const std::string upgrade = folder.path + "/velmo-upgrade.deb";
    out.clear();
    ASSERT_EQ(runHere({"/usr/bin/dpkg-deb", "-R", deb, tree}, out), 0) << out;
    out.clear();
    ASSERT_EQ(runHere({"/usr/bin/dpkg-deb", "-f", deb, "Version"}, out), 0) << out;
    const std::string version = lastLine(out);
    const std::string raised = version + "+1";
    const std::string marker = "# changed by the upgrade";
    {
        const std::string control = nspawnlab::readText(tree + "/DEBIAN/control");
        const size_t at = control.find("Version: " + version + "\n");
        ASSERT_NE(at, std::string::npos) << control;
        std::ofstream(tree + "/DEBIAN/control", std::ios::trunc)
            << control.substr(0, at) << "Version: " << raised << control.substr(at + 9 + version.size());
        std::ofstream(tree + "/lib/systemd/system/velmo.service", std::ios::app) << marker << "\n";
    }
    out.clear();
    ASSERT_EQ(runHere({"/usr/bin/dpkg-deb", "-b", tree, upgrade}, out), 0) << out;
    out.clear();
    ASSERT_EQ(runHere({"/usr/bin/dpkg", "--compare-versions", raised, "gt", version}, out), 0) << out;

    NspawnMachine machine(folder.path + "/machine.log");
    const std::string uid = std::to_string(kUserUid);
    const bool booted = machine.Boot(
        {{deb, "/srv/velmo-test/velmo.deb"}, {upgrade, "/srv/velmo-test/velmo-upgrade.deb"}},
        {"echo '" + kUser + ":x:" + uid + ":" + uid + "::/nonexistent:/usr/sbin/nologin' >> \"$R/etc/passwd\"",
         "echo '" + kUser + ":x:" + uid + ":' >> \"$R/etc/group\"",
         // The user may take the package's install action without a
         // password, in this machine only: any other action (pkexec's
         // generic one among them) still needs an administrator.
         "mkdir -p \"$R/etc/polkit-1/rules.d\"",
         // Starts as on a host of its own: no policy that refuses them.
         "rm -f \"$R/usr/sbin/policy-rc.d\"",
         "printf '%s\\n' 'polkit.addRule(function(action, subject) {' "
         "'  if (action.id == \"" + kAction + "\" && subject.user == \"" + kUser + "\")' "
         "'    return polkit.Result.YES;' '});' > \"$R/etc/polkit-1/rules.d/49-velmo-test.rules\""},
        why);
    if (!booted) GTEST_SKIP() << "the machine cannot boot here: " << why;
    const auto journal = [&] {
        std::string text;
        machine.run({"/usr/bin/journalctl", "-u", kUnit, "--no-pager", "-o", "short-monotonic"}, &text);
        return text;
    };
    const auto velmoAs = [&](std::vector<std::string> env) {
        return Child(machine.inside({"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--init-groups", "velmo"},
                                    std::move(env)));
    };

    // dpkg installs files and nothing more: the unit is shipped, not enabled.
    std::string linksBefore;
    ASSERT_EQ(machine.run(kEnableLinks, &linksBefore), 0) << linksBefore;
    ASSERT_EQ(machine.run({"/usr/bin/dpkg", "-i", "/srv/velmo-test/velmo.deb"}, &out, 60s), 0) << out;
    std::string links;
    ASSERT_EQ(machine.run(kEnableLinks, &links), 0);
    EXPECT_EQ(links, linksBefore);
    EXPECT_EQ(machine.run({"/usr/bin/systemctl", "is-enabled", kUnit}, &out), 1) << out;
    EXPECT_EQ(out, "disabled\n");
    EXPECT_EQ(machine.unitProperty(kUnit, "ActiveState"), "inactive");
    EXPECT_EQ(machine.unitProperty(kUnit, "FragmentPath"), "/lib/systemd/system/velmo.service");
    ASSERT_EQ(machine.run({"/usr/bin/dpkg", "-S", "/lib/systemd/system/velmo.service"}, &out), 0) << out;
    // The shipped unit's exposure as systemd scores it: 2.3 at most.
    EXPECT_EQ(machine.run({"/usr/bin/systemd-analyze", "security", "--threshold=23", kUnit}, &out), 0)
        << out.substr(out.rfind("Overall") == std::string::npos ? 0 : out.rfind("Overall"));
    std::cout << out.substr(out.rfind("Overall") == std::string::npos ? 0 : out.rfind("Overall"));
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

    // The user installs the service from the client, as the interface would:
    // velmo from the PATH, pkexec allowed by the rule for the package's action.
    ASSERT_EQ(machine.run({"/usr/bin/install", "-d", "-m", "0700", "-o", uid, "-g", uid, "/run/user/" + uid}, &out), 0)
        << out;
    {
        Child velmo = velmoAs({"XDG_RUNTIME_DIR=/run/user/" + uid});
        auto ready = velmo.line(20s);
        ASSERT_TRUE(ready && ready->find("\"ready\"") != std::string::npos) << velmo.restOfStderr(1s);
        EXPECT_EQ(resultText(askChannel(velmo, "NativeRawCall", 1, "installService")), "true") << velmo.restOfStderr(1s);
        velmo.closeStdin();
        EXPECT_EQ(velmo.wait(10s), std::optional<int>(0));
    }
    EXPECT_EQ(machine.run({"/usr/bin/systemctl", "is-enabled", kUnit}, &out), 0) << out;
    // The shipped unit is enabled; none is written.
    EXPECT_FALSE(std::filesystem::exists(machine.outside("/etc/systemd/system/velmo.service")));
    ASSERT_EQ(machine.run({"/usr/bin/getent", "group", "velmo"}, &out), 0) << out;
    EXPECT_NE(out.find(":" + kUser), std::string::npos) << out;
    EXPECT_EQ(machine.run({"/usr/libexec/velmo/velmoservice", "/InstallService"}, &out), 1);
    EXPECT_EQ(out, "Service is already installed\n");
    EXPECT_EQ(machine.unitProperty(kUnit, "ActiveState"), "inactive");

    // Started while a client runs, the service stops once that client ends.
    {
        Child velmo = velmoAs({});
        auto ready = velmo.line(20s);
        ASSERT_TRUE(ready && ready->find("\"ready\"") != std::string::npos) << velmo.restOfStderr(1s);
        ASSERT_EQ(machine.run({"/usr/bin/systemctl", "start", kUnit}, &out, 30s), 0) << out << machine.tail();
        EXPECT_EQ(resultText(askChannel(velmo, "NativeRawCall", 1, "isServiceRunning")), "true");
        ASSERT_EQ(askChannel(velmo, "NativeInit", 2).value("result", -1), 0);
        EXPECT_EQ(resultText(askChannel(velmo, "NativeCall", 3, R"({"req":100,"hello":1})")), R"({"ok":103,"rpl":100})");
        velmo.closeStdin();
        EXPECT_EQ(velmo.wait(10s), std::optional<int>(0));
    }
    EXPECT_EQ(machine.waitForProperty(kUnit, "ActiveState", [](const std::string& v) { return v == "inactive"; }, 15s),
              "inactive")
        << journal() << [&] {
               std::string text;
               machine.run({"/bin/sh", "-c", "cat /proc/locks; ls -li /run/velmo; systemctl status velmo; ps -ef"}, &text);
               return text;
           }();
    // A clean stop is no failure: nothing restarts it.
    EXPECT_EQ(machine.unitProperty(kUnit, "Result"), "success");
    EXPECT_EQ(machine.unitProperty(kUnit, "NRestarts"), "0");

    // Without a client it runs until stopped, in its sandbox; a crash is
    // restarted.
    ASSERT_EQ(machine.run({"/usr/bin/systemctl", "start", kUnit}, &out, 30s), 0) << out << machine.tail();
    const std::string crashed = machine.unitProperty(kUnit, "MainPID");
    ASSERT_NE(crashed, "0");
    // What the sandbox hides and keeps read-only, seen from the service's
    // own mount namespace.
    for (const char* secret : {"/etc/shadow", "/etc/gshadow"}) {
        ASSERT_EQ(machine.run({"/usr/bin/grep", "-c", "^root:", secret}, &out), 0) << secret << ": " << out;
        machine.run({"/usr/bin/nsenter", "-t", crashed, "-m", "/usr/bin/grep", "-c", "^root:", secret}, &out);
        EXPECT_EQ(out, "0\n") << secret;  // systemd's empty stand-in
    }
    EXPECT_NE(machine.run({"/usr/bin/nsenter", "-t", crashed, "-m", "/usr/bin/touch", "/etc/velmo-probe"}, &out), 0);
    EXPECT_FALSE(std::filesystem::exists(machine.outside("/etc/velmo-probe")));
    ASSERT_EQ(machine.run({"/usr/bin/systemctl", "kill", "-s", "SIGSEGV", kUnit}, &out), 0) << out;
    const std::string restarted = machine.waitForProperty(
        kUnit, "MainPID", [&](const std::string& v) { return !v.empty() && v != "0" && v != crashed; }, 30s);
    EXPECT_NE(restarted, crashed) << machine.tail();
    EXPECT_EQ(machine.waitForProperty(kUnit, "ActiveState", [](const std::string& v) { return v == "active"; }, 15s),
              "active");
    EXPECT_EQ(machine.unitProperty(kUnit, "NRestarts"), "1");

    // A crash loop stops: the start limit ends the restarts.
    std::string state;
    for (int crash = 0; crash < 8 && state != "failed"; ++crash) {
        const std::string before = machine.unitProperty(kUnit, "MainPID");
        ASSERT_EQ(machine.run({"/usr/bin/systemctl", "kill", "-s", "SIGSEGV", kUnit}, &out), 0) << out;
        // Restarted and ready again, or given up.
        const auto end = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            state = machine.unitProperty(kUnit, "ActiveState");
            const std::string now = machine.unitProperty(kUnit, "MainPID");
            if (state == "failed" || (state == "active" && now != before && now != "0" && !now.empty())) break;
            ASSERT_LT(std::chrono::steady_clock::now(), end) << state << " " << now << "\n" << journal();
            std::this_thread::sleep_for(100ms);
        }
    }
    EXPECT_EQ(state, "failed") << journal();
    const std::string gaveUp = journal();
    EXPECT_NE(gaveUp.find("velmo.service: Start request repeated too quickly."), std::string::npos) << gaveUp;
    ASSERT_EQ(machine.run({"/usr/bin/systemctl", "reset-failed", kUnit}, &out), 0) << out;
    // A settings file cut short: the start says where in the unit's journal,
    // and the service serves its socket all the same.
    ASSERT_EQ(machine.run({"/bin/sh", "-c", "mkdir -p /etc/velmo && printf '{ \"backendHost\": \"x\",' > /etc/velmo/velmo.conf"},
                          &out),
              0)
        << out;
    ASSERT_EQ(machine.run({"/usr/bin/systemctl", "start", kUnit}, &out, 30s), 0) << out << journal();
    const std::string brokenLine =
        "Settings file /etc/velmo/velmo.conf is not valid JSON (line 1, column 22: the text ends early)";
    const auto lineDue = std::chrono::steady_clock::now() + 30s;
    while (journal().find(brokenLine) == std::string::npos && std::chrono::steady_clock::now() < lineDue)
        std::this_thread::sleep_for(200ms);
    EXPECT_NE(journal().find(brokenLine), std::string::npos) << journal();
    EXPECT_EQ(machine.unitProperty(kUnit, "ActiveState"), "active");
    std::filesystem::remove(machine.outside("/etc/velmo/velmo.conf"));
    const std::string running = machine.unitProperty(kUnit, "MainPID");

    // An administrator's drop-in, then the upgrade: the running service
    // restarts with the new program, the new unit and the drop-in.
    ASSERT_EQ(machine.run({"/bin/sh", "-c",
                           "mkdir -p /etc/systemd/system/velmo.service.d && printf '[Service]\\nEnvironment=VELMO_ADMIN_NOTE=kept\\n' "
                           "> /etc/systemd/system/velmo.service.d/admin.conf && systemctl daemon-reload"},
                          &out),
              0)
        << out;
    ASSERT_EQ(machine.run({"/usr/bin/dpkg", "-i", "/srv/velmo-test/velmo-upgrade.deb"}, &out, 60s), 0) << out;
    ASSERT_EQ(machine.run({"/usr/bin/dpkg-query", "-W", "-f", "${Version}", "velmo"}, &out), 0) << out;
    EXPECT_EQ(out, raised);
    const std::string upgraded = machine.waitForProperty(
        kUnit, "MainPID", [&](const std::string& v) { return !v.empty() && v != "0" && v != running; }, 30s);
    EXPECT_NE(upgraded, running) << machine.tail();
    EXPECT_EQ(machine.waitForProperty(kUnit, "ActiveState", [](const std::string& v) { return v == "active"; }, 15s),
              "active");
    ASSERT_EQ(machine.run({"/usr/bin/readlink", "/proc/" + upgraded + "/exe"}, &out), 0) << out;
    EXPECT_EQ(out, "/usr/libexec/velmo/velmoservice\n");
    EXPECT_EQ(machine.run({"/usr/bin/grep", "-qxF", marker, "/lib/systemd/system/velmo.service"}, &out), 0);
    EXPECT_EQ(machine.unitProperty(kUnit, "NeedDaemonReload"), "no");
    EXPECT_EQ(machine.run({"/usr/bin/grep", "-qz", "^VELMO_ADMIN_NOTE=kept$", "/proc/" + upgraded + "/environ"}, &out),
              0);
    EXPECT_EQ(machine.run({"/usr/bin/systemctl", "is-enabled", kUnit}, &out), 0) << out;
    ASSERT_EQ(machine.run({"/bin/rm", "-r", "/etc/systemd/system/velmo.service.d"}, &out), 0) << out;

    // apt-get remove stops and disables the service; apt-get purge leaves
    // nothing of the package.
    ASSERT_EQ(machine.run({"/usr/bin/apt-get", "remove", "-y", "-q", "velmo"}, &out, 60s), 0) << out;
    EXPECT_EQ(machine.unitProperty(kUnit, "ActiveState"), "inactive");
    ASSERT_EQ(machine.run(kEnableLinks, &links), 0);
    EXPECT_EQ(links, linksBefore);
    ASSERT_EQ(machine.run({"/usr/bin/apt-get", "purge", "-y", "-q", "velmo"}, &out, 60s), 0) << out;
    EXPECT_NE(machine.run({"/usr/bin/dpkg-query", "-W", "velmo"}, &out), 0) << out;
    ASSERT_EQ(machine.run(kEnableLinks, &links), 0);
    EXPECT_EQ(links, linksBefore);
    EXPECT_EQ(machine.run(kHelperState, &out), 0);
    EXPECT_EQ(out, "");
    machine.run({"/usr/bin/systemctl", "list-unit-files", "--no-legend", kUnit}, &out);
    EXPECT_EQ(out.find("velmo.service"), std::string::npos) << out;
    std::istringstream listed(files);
    for (std::string path; std::getline(listed, path);) {
        if (path.empty() || path == "/." || std::filesystem::is_directory(path)) continue;  // shared folders
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(machine.outside(path)))) << path;
    }
    for (const char* left : {"/usr/libexec/velmo", "/usr/share/doc/velmo", "/etc/systemd/system/velmo.service",
                             "/run/velmo"})
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(machine.outside(left)))) << left;
}
