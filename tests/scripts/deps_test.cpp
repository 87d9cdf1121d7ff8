// scripts/deps.sh in a throwaway machine (Debian's systemd on an overlay of
// the host's root): the lists it is given decide what it installs, and what
// the install enabled at boot is disabled again, while units that were
// enabled before stay as they were. The packages come from a local archive
// of stand-ins made here, built as Debian's helpers build a daemon's
// package: a unit with an alias, enabled and started by its postinst
// (deb-systemd-helper, deb-systemd-invoke), and a target as
// systemd-container ships machines.target.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "NspawnMachine.h"

using nspawnlab::NspawnMachine;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

void writeFile(const fs::path& path, const std::string& text, fs::perms perms = fs::perms(0644)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, perms);
}

int shell(const std::string& command) { return std::system(command.c_str()); }

// A package: control fields, files below the root, an optional postinst.
void buildPackage(const fs::path& work, const fs::path& archive, const std::string& name,
                  const std::vector<std::pair<std::string, std::string>>& files, const std::string& postinst = "") {
    const fs::path root = work / name;
    writeFile(root / "DEBIAN/control", "Package: " + name +
                                           "\nVersion: 1.0\nArchitecture: all\nMaintainer: test <test@velmo.invalid>\n"
                                           "Description: stand-in of a Debian package for the install scripts\n");
    if (!postinst.empty()) writeFile(root / "DEBIAN/postinst", "#!/bin/sh\nset -e\n" + postinst, fs::perms(0755));
    for (const auto& [path, text] : files) writeFile(root / path.substr(1), text);
    ASSERT_EQ(shell("dpkg-deb --root-owner-group -b '" + root.string() + "' '" + (archive / (name + ".deb")).string() +
                    "' >/dev/null"),
              0);
}

std::string unitText(const std::string& description, const std::string& install) {
    return "[Unit]\nDescription=" + description + "\n\n[Service]\nExecStart=/bin/sleep infinity\n\n[Install]\n" + install;
}

const std::vector<std::string> kEnableLinks = {"/bin/sh", "-c",
                                               "find /etc/systemd -type l -printf '%p -> %l\\n' | sort"};

}  // namespace

TEST(Scripts, DepsInstallsItsListsAndLeavesNothingNewEnabledAtBoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (namespaces, overlay)";
    for (const char* tool : {"/usr/bin/systemd-nspawn", "/usr/bin/dpkg-deb", "/usr/bin/dpkg-scanpackages",
                             "/usr/bin/deb-systemd-helper", "/usr/bin/apt-get"})
        if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
    char made[] = "/tmp/velmo-deps-test-XXXXXX";
    ASSERT_NE(::mkdtemp(made), nullptr);
    const fs::path work = made;
    struct Remove {
        fs::path path;
        ~Remove() { fs::remove_all(path); }
    } remove{work};
    const fs::path archive = work / "archive";
    fs::create_directories(archive);

    const std::string daemon = "/usr/lib/systemd/system/velmo-stand-in-daemon.service";
    ASSERT_NO_FATAL_FAILURE(buildPackage(
        work, archive, "velmo-stand-in-daemon",
        {{daemon, unitText("a daemon", "WantedBy=multi-user.target\nAlias=dbus-org.velmo.StandIn.service\n")}},
        "if [ \"$1\" = configure ]; then\n"
        "  deb-systemd-helper unmask velmo-stand-in-daemon.service >/dev/null || true\n"
        "  if deb-systemd-helper --quiet was-enabled velmo-stand-in-daemon.service; then\n"
        "    deb-systemd-helper enable velmo-stand-in-daemon.service >/dev/null || true\n"
        "  fi\n"
        "  systemctl --system daemon-reload >/dev/null || true\n"
        "  deb-systemd-invoke start velmo-stand-in-daemon.service >/dev/null || true\n"
        "fi\n"));
    ASSERT_NO_FATAL_FAILURE(buildPackage(
        work, archive, "velmo-stand-in-target",
        {{"/usr/lib/systemd/system/velmo-stand-in.target",
          "[Unit]\nDescription=a target\n\n[Install]\nWantedBy=multi-user.target\n"}},
        "[ \"$1\" = configure ] && deb-systemd-helper enable velmo-stand-in.target >/dev/null || true\n"));
    ASSERT_NO_FATAL_FAILURE(
        buildPackage(work, archive, "velmo-stand-in-tool", {{"/usr/share/velmo-stand-in/tool", "a tool\n"}}));
    ASSERT_EQ(shell("cd '" + archive.string() + "' && dpkg-scanpackages --multiversion . /dev/null > Packages 2>/dev/null"),
              0);
    writeFile(work / "apt.conf",
              "Dir::Etc::SourceList \"/srv/velmo-test/sources.list\";\nDir::Etc::SourceParts \"/nonexistent\";\n"
              "Acquire::Languages \"none\";\n");
    writeFile(work / "sources.list", "deb [trusted=yes] file:/srv/velmo-test/archive ./\n");
    // The script with lists of stand-ins: what building, running and the
    // tests need.
    writeFile(work / "scripts/packages-build.txt", "# none\n");
    writeFile(work / "scripts/packages-run.txt", "velmo-stand-in-tool\n");
    writeFile(work / "scripts/packages-test.txt", "# the test daemons\nvelmo-stand-in-daemon\nvelmo-stand-in-target\n");
    // An admin's own unit, enabled before any script ran.
    writeFile(work / "admin.service", unitText("the admin's own", "WantedBy=multi-user.target\n"));

    std::vector<NspawnMachine::Copy> copies = {
        {std::string(VELMO_SOURCE_DIR) + "/scripts/deps.sh", "/srv/velmo-src/scripts/deps.sh"},
        {(work / "admin.service").string(), "/etc/systemd/system/velmo-admin-own.service"},
        {(work / "apt.conf").string(), "/srv/velmo-test/apt.conf"},
        {(work / "sources.list").string(), "/srv/velmo-test/sources.list"}};
    for (const char* list : {"build", "run", "test"})
        copies.push_back({(work / "scripts" / ("packages-" + std::string(list) + ".txt")).string(),
                          "/srv/velmo-src/scripts/packages-" + std::string(list) + ".txt"});
    for (const auto& entry : fs::directory_iterator(archive))
        copies.push_back({entry.path().string(), "/srv/velmo-test/archive/" + entry.path().filename().string()});
    NspawnMachine machine((work / "machine.log").string());
    std::string why;
    if (!machine.Boot(copies, {"mkdir -p \"$R/etc/systemd/system/multi-user.target.wants\"",
                               "ln -s /etc/systemd/system/velmo-admin-own.service "
                               "\"$R/etc/systemd/system/multi-user.target.wants/velmo-admin-own.service\""},
                      why))
        GTEST_SKIP() << "the machine cannot boot here: " << why;
    std::string out, before, after;
    ASSERT_EQ(machine.run({"/usr/bin/systemctl", "is-enabled", "velmo-admin-own.service"}, &out), 0) << out;
    ASSERT_EQ(machine.run(kEnableLinks, &before), 0);
    const std::vector<std::string> env = {"APT_CONFIG=/srv/velmo-test/apt.conf"};
    auto installed = [&](const std::string& package) {
        std::string status;
        machine.run({"/usr/bin/dpkg-query", "-W", "-f=${Status}", package}, &status);
        return status == "install ok installed";
    };

    // The run commands' lists: the daemons of the tests stay out.
    ASSERT_EQ(machine.run({"/srv/velmo-src/scripts/deps.sh", "build", "run"}, &out, 120s, env), 0) << out;
    EXPECT_TRUE(installed("velmo-stand-in-tool")) << out;
    EXPECT_FALSE(installed("velmo-stand-in-daemon")) << out;

    // The test command's: installed, neither started nor enabled at boot.
    ASSERT_EQ(machine.run({"/srv/velmo-src/scripts/deps.sh", "build", "run", "test"}, &out, 120s, env), 0) << out;
    EXPECT_TRUE(installed("velmo-stand-in-daemon")) << out;
    EXPECT_TRUE(installed("velmo-stand-in-target")) << out;
    ASSERT_EQ(machine.run(kEnableLinks, &after), 0);
    EXPECT_EQ(after, before) << out;
    machine.run({"/usr/bin/systemctl", "is-enabled", "velmo-stand-in-daemon.service", "velmo-stand-in.target"}, &out);
    EXPECT_EQ(out, "disabled\ndisabled\n");
    machine.run({"/usr/bin/systemctl", "is-active", "velmo-stand-in-daemon.service"}, &out);
    EXPECT_EQ(out, "inactive\n");
    EXPECT_EQ(machine.run({"/usr/bin/systemctl", "is-enabled", "velmo-admin-own.service"}, &out), 0) << out;
    // The start guard goes again, unless the machine had one of its own.
    EXPECT_EQ(fs::exists(machine.outside("/usr/sbin/policy-rc.d")), fs::exists("/usr/sbin/policy-rc.d"));

    // Nothing missing: nothing installed, nothing changed.
    ASSERT_EQ(machine.run({"/srv/velmo-src/scripts/deps.sh", "build", "run", "test"}, &out, 60s, env), 0) << out;
    EXPECT_EQ(out, "");
}
