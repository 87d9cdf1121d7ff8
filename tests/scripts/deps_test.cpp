// scripts/deps.sh in a throwaway machine (Debian's systemd on an overlay of
// the host's root): the lists it is given decide what it installs, and what
// the install enabled at boot is disabled again, while units that were
// enabled before stay as they were. The packages come from a local archive:
// stand-ins made here, built as Debian's helpers build a daemon's package
// (a unit with an alias, enabled and started by its postinst through
// deb-systemd-helper and deb-systemd-invoke; a target, as systemd-container
// ships machines.target), and, where the host's apt cache holds them, the
// real firewalld, ufw and systemd-container.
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

std::string unitText(const std::string& description, const std::string& install) {
    return "[Unit]\nDescription=" + description + "\n\n[Service]\nExecStart=/bin/sleep infinity\n\n[Install]\n" + install;
}

// A machine with scripts/deps.sh, package lists of the test's choosing and
// apt pointed at a local archive alone, plus an admin's own unit that is
// enabled before any script runs.
class DepsMachine : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (namespaces, overlay)";
        for (const char* tool : {"/usr/bin/systemd-nspawn", "/usr/bin/dpkg-deb", "/usr/bin/dpkg-scanpackages",
                                 "/usr/bin/deb-systemd-helper", "/usr/bin/apt-get"})
            if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
        char made[] = "/tmp/velmo-deps-test-XXXXXX";
        ASSERT_NE(::mkdtemp(made), nullptr);
        work = made;
        archive = work / "archive";
        fs::create_directories(archive);
    }
    void TearDown() override {
        machine.reset();
        if (!work.empty()) fs::remove_all(work);
    }

    // A package: control fields, files below the root, an optional postinst.
    void buildPackage(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files,
                      const std::string& postinst = "") {
        const fs::path root = work / name;
        writeFile(root / "DEBIAN/control", "Package: " + name +
                                               "\nVersion: 1.0\nArchitecture: all\nMaintainer: test <test@velmo.invalid>\n"
                                               "Description: stand-in of a Debian package for the install scripts\n");
        if (!postinst.empty()) writeFile(root / "DEBIAN/postinst", "#!/bin/sh\nset -e\n" + postinst, fs::perms(0755));
        for (const auto& [path, text] : files) writeFile(root / path.substr(1), text);
        ASSERT_EQ(shell("dpkg-deb --root-owner-group -b '" + root.string() + "' '" +
                        (archive / (name + ".deb")).string() + "' >/dev/null"),
                  0);
    }

    // Boots with the lists (one text each) and the archive; `setup` runs on
    // the machine's root ($R) before it boots.
    void boot(const std::string& build, const std::string& run, const std::string& test,
              std::vector<std::string> setup = {}) {
        ASSERT_EQ(shell("cd '" + archive.string() +
                        "' && dpkg-scanpackages --multiversion . /dev/null > Packages 2>/dev/null"),
                  0);
        writeFile(work / "apt.conf",
                  "Dir::Etc::SourceList \"/srv/velmo-test/sources.list\";\nDir::Etc::SourceParts \"/nonexistent\";\n"
                  "Acquire::Languages \"none\";\n");
        writeFile(work / "sources.list", "deb [trusted=yes] file:/srv/velmo-test/archive ./\n");
        writeFile(work / "scripts/packages-build.txt", build);
        writeFile(work / "scripts/packages-run.txt", run);
        writeFile(work / "scripts/packages-test.txt", test);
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
        setup.push_back("mkdir -p \"$R/etc/systemd/system/multi-user.target.wants\"");
        setup.push_back("ln -s /etc/systemd/system/velmo-admin-own.service "
                        "\"$R/etc/systemd/system/multi-user.target.wants/velmo-admin-own.service\"");
        machine = std::make_unique<NspawnMachine>((work / "machine.log").string());
        std::string why;
        if (!machine->Boot(copies, setup, why, 180s)) GTEST_SKIP() << "the machine cannot boot here: " << why;
        std::string out;
        ASSERT_EQ(machine->run({"/usr/bin/systemctl", "is-enabled", "velmo-admin-own.service"}, &out), 0) << out;
        linksBefore = links();
    }

    // Runs deps.sh with the lists named; its exit status, output in out.
    int deps(const std::vector<std::string>& lists, std::string& out) {
        std::vector<std::string> argv = {"/srv/velmo-src/scripts/deps.sh"};
        argv.insert(argv.end(), lists.begin(), lists.end());
        return machine->run(argv, &out, 180s, {"APT_CONFIG=/srv/velmo-test/apt.conf"});
    }

    bool installed(const std::string& package) {
        std::string status;
        machine->run({"/usr/bin/dpkg-query", "-W", "-f=${Status}", package}, &status);
        return status == "install ok installed";
    }

    // Every enable link of the machine's units (system and user), sorted.
    std::string links() {
        std::string out;
        machine->run({"/bin/sh", "-c", "find /etc/systemd -type l -printf '%p -> %l\\n' | sort"}, &out);
        return out;
    }

    // What the lead-in of the test command leaves: the links as before, the
    // admin's unit enabled, the start guard as the machine had it.
    void expectNothingNewEnabled(const std::string& out) {
        EXPECT_EQ(links(), linksBefore) << out;
        std::string state;
        EXPECT_EQ(machine->run({"/usr/bin/systemctl", "is-enabled", "velmo-admin-own.service"}, &state), 0) << state;
        EXPECT_EQ(fs::exists(machine->outside("/usr/sbin/policy-rc.d")), fs::exists("/usr/sbin/policy-rc.d"));
    }

    fs::path work, archive;
    std::unique_ptr<NspawnMachine> machine;
    std::string linksBefore;
};

}  // namespace

TEST_F(DepsMachine, InstallsItsListsAndLeavesNothingNewEnabledAtBoot) {
    ASSERT_NO_FATAL_FAILURE(buildPackage(
        "velmo-stand-in-daemon",
        {{"/usr/lib/systemd/system/velmo-stand-in-daemon.service",
          unitText("a daemon", "WantedBy=multi-user.target\nAlias=dbus-org.velmo.StandIn.service\n")}},
        "if [ \"$1\" = configure ]; then\n"
        "  deb-systemd-helper unmask velmo-stand-in-daemon.service >/dev/null || true\n"
        "  if deb-systemd-helper --quiet was-enabled velmo-stand-in-daemon.service; then\n"
        "    deb-systemd-helper enable velmo-stand-in-daemon.service >/dev/null || true\n"
        "  fi\n"
        "  systemctl --system daemon-reload >/dev/null || true\n"
        "  deb-systemd-invoke start velmo-stand-in-daemon.service >/dev/null || true\n"
        "fi\n"));
    ASSERT_NO_FATAL_FAILURE(buildPackage(
        "velmo-stand-in-target",
        {{"/usr/lib/systemd/system/velmo-stand-in.target",
          "[Unit]\nDescription=a target\n\n[Install]\nWantedBy=multi-user.target\n"}},
        "[ \"$1\" = configure ] && deb-systemd-helper enable velmo-stand-in.target >/dev/null || true\n"));
    ASSERT_NO_FATAL_FAILURE(buildPackage("velmo-stand-in-tool", {{"/usr/share/velmo-stand-in/tool", "a tool\n"}}));
    ASSERT_NO_FATAL_FAILURE(
        boot("# none\n", "velmo-stand-in-tool\n", "# the test daemons\nvelmo-stand-in-daemon\nvelmo-stand-in-target\n"));
    if (IsSkipped()) return;
    std::string out;

    // The run commands' lists: the daemons of the tests stay out.
    ASSERT_EQ(deps({"build", "run"}, out), 0) << out;
    EXPECT_TRUE(installed("velmo-stand-in-tool")) << out;
    EXPECT_FALSE(installed("velmo-stand-in-daemon")) << out;

    // The test command's: installed, neither started nor enabled at boot.
    ASSERT_EQ(deps({"build", "run", "test"}, out), 0) << out;
    EXPECT_TRUE(installed("velmo-stand-in-daemon")) << out;
    EXPECT_TRUE(installed("velmo-stand-in-target")) << out;
    expectNothingNewEnabled(out);
    machine->run({"/usr/bin/systemctl", "is-enabled", "velmo-stand-in-daemon.service", "velmo-stand-in.target"}, &out);
    EXPECT_EQ(out, "disabled\ndisabled\n");
    machine->run({"/usr/bin/systemctl", "is-active", "velmo-stand-in-daemon.service"}, &out);
    EXPECT_EQ(out, "inactive\n");

    // Nothing missing: nothing installed, nothing changed.
    ASSERT_EQ(deps({"build", "run", "test"}, out), 0) << out;
    EXPECT_EQ(out, "");
}

// The daemons of the real test list, removed from the machine first and
// installed again from the host's apt cache (skipped where it lacks them).
TEST_F(DepsMachine, RealFirewallsAndMachineToolsStayDisabledAtBoot) {
    const std::vector<std::string> packages = {"firewalld", "ufw", "systemd-container"};
    for (const auto& package : packages) {
        bool found = false;
        for (const auto& entry : fs::directory_iterator("/var/cache/apt/archives"))
            if (entry.path().filename().string().rfind(package + "_", 0) == 0 && entry.path().extension() == ".deb") {
                fs::copy_file(entry.path(), archive / entry.path().filename(), fs::copy_options::overwrite_existing);
                found = true;
            }
        if (!found) GTEST_SKIP() << "the apt cache has no " << package;
    }
    // Removed in the machine's root only; their own dependencies stay.
    std::string purge = "chroot \"$R\" dpkg --purge --force-depends";
    for (const auto& package : packages) purge += " " + package;
    ASSERT_NO_FATAL_FAILURE(boot("# none\n", "# none\n", "firewalld\nufw\nsystemd-container\n", {purge + " >/dev/null"}));
    if (IsSkipped()) return;
    for (const auto& package : packages) ASSERT_FALSE(installed(package)) << package;
    std::string out;
    ASSERT_EQ(deps({"build", "run", "test"}, out), 0) << out;
    for (const auto& package : packages) EXPECT_TRUE(installed(package)) << package << "\n" << out;
    expectNothingNewEnabled(out);
    machine->run({"/usr/bin/systemctl", "is-enabled", "firewalld.service", "ufw.service", "machines.target"}, &out);
    EXPECT_EQ(out, "disabled\ndisabled\ndisabled\n");
    machine->run({"/usr/bin/systemctl", "is-active", "firewalld.service"}, &out);
    EXPECT_EQ(out, "inactive\n");
}
