// Install and uninstall with the system's own group tools, in an accounts lab:
// private mount and network namespaces where /etc is an overlay on a tmpfs,
// so the tools never write the host's /etc. systemctl is a fake bound over
// the real one there. Users are added to the lab's database only.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "AccountsLab.h"
#include "ChildStart.h"
#include "client/client_support.h"
#include "host_test_support.h"

using accountslab::AccountsLab;
using hosttest::TempFolder;

namespace {

const std::string kService = VELMO_SERVICE_PROGRAM;
constexpr uid_t kFirstUid = 64200;
constexpr uid_t kSecondUid = 64201;

bool hasMember(const AccountsLab& lab, const std::string& user) {
    const auto group = lab.group("velmo");
    return group && std::find(group->members.begin(), group->members.end(), user) != group->members.end();
}

class ServiceAccounts : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (mount and network namespaces)";
        for (const char* tool : {"/usr/sbin/groupadd", "/usr/bin/gpasswd", "/usr/bin/systemctl"})
            if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
        // Records its argv in the lab's /run; the unit is never active, and
        // enabled once it is written (install enables what it writes).
        systemctl = folder.path() + "/systemctl";
        {
            std::ofstream script(systemctl);
            script << "#!/bin/sh\necho \"$*\" >> /run/systemctl-argv\n"
                      "if [ \"$1\" = is-active ]; then echo inactive; exit 3; fi\n"
                      "if [ \"$1\" = is-enabled ]; then [ -f /etc/systemd/system/velmo.service ] || exit 1; "
                      "echo enabled; fi\nexit 0\n";
        }
        ::chmod(systemctl.c_str(), 0755);
        lab = std::make_unique<AccountsLab>(systemctl);
        ASSERT_TRUE(lab->usable) << "could not make the accounts lab";
        ASSERT_FALSE(lab->group("velmo")) << "the lab starts without the group";
        ASSERT_TRUE(lab->addUser("velmotest1", kFirstUid));
        ASSERT_TRUE(lab->addUser("velmotest2", kSecondUid));
    }
    int service(const std::string& mode, std::string& output, const std::vector<std::string>& env = {}) {
        return lab->run({kService, mode}, &output, env);
    }
    TempFolder folder;
    std::string systemctl;
    std::unique_ptr<AccountsLab> lab;
};

}  // namespace

TEST_F(ServiceAccounts, InstallMakesTheGroupAndAddsTheUserWhoAsked) {
    std::string output;
    ASSERT_EQ(service("/InstallService", output, {"PKEXEC_UID=" + std::to_string(kFirstUid)}), 0) << output;
    const auto group = lab->group("velmo");
    ASSERT_TRUE(group);
    EXPECT_LT(group->gid, 1000u) << "a system group";
    EXPECT_EQ(group->members, std::vector<std::string>{"velmotest1"});
    const auto shadow = accountslab::findGroup(lab->outside("/etc/gshadow"), "velmo");
    ASSERT_TRUE(shadow);
    EXPECT_EQ(shadow->members, std::vector<std::string>{"velmotest1"});
    EXPECT_TRUE(std::filesystem::exists(lab->outside("/etc/systemd/system/velmo.service")));
    EXPECT_EQ(accountslab::readFile(lab->outside("/run/systemctl-argv")),
              "is-enabled velmo.service\ndaemon-reload\nenable velmo.service\n");
    // The client's running mark is there for the group to read and lock.
    struct stat st {};
    ASSERT_EQ(::lstat(lab->outside("/run/velmo/velmo.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, group->gid);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A second user who installs is added too, although the service is there.
    EXPECT_EQ(service("/InstallService", output, {"SUDO_UID=" + std::to_string(kSecondUid)}), 1);
    EXPECT_EQ(output, "Service is already installed\n");
    EXPECT_EQ(lab->group("velmo")->members, (std::vector<std::string>{"velmotest1", "velmotest2"}));
    EXPECT_EQ(lab->group("velmo")->gid, group->gid);
    // A plain root login adds nobody; installing again changes nothing.
    EXPECT_EQ(service("/InstallService", output), 1);
    EXPECT_EQ(service("/InstallService", output, {"PKEXEC_UID=" + std::to_string(kFirstUid)}), 1);
    EXPECT_EQ(lab->group("velmo")->members, (std::vector<std::string>{"velmotest1", "velmotest2"}));

    // Uninstall leaves the group and its members alone.
    ASSERT_EQ(service("/UninstallService", output), 0) << output;
    EXPECT_FALSE(std::filesystem::exists(lab->outside("/etc/systemd/system/velmo.service")));
    EXPECT_EQ(lab->group("velmo")->members, (std::vector<std::string>{"velmotest1", "velmotest2"}));
}

TEST_F(ServiceAccounts, PlainRootInstallMakesTheGroupWithoutMembers) {
    std::string output;
    ASSERT_EQ(service("/InstallService", output), 0) << output;
    ASSERT_TRUE(lab->group("velmo"));
    EXPECT_TRUE(lab->group("velmo")->members.empty());
    EXPECT_FALSE(hasMember(*lab, "root"));
}

// A uid text that names nobody changes nothing at all.
TEST_F(ServiceAccounts, InstallRefusesAUidThatNamesNobody) {
    const std::vector<std::string> values = {"", "abc", "64299", "-1", "+64200", "064200", "64200 ", "4294967295",
                                             "99999999999999999999"};
    for (const auto& value : values) {
        SCOPED_TRACE(value);
        std::string output;
        EXPECT_EQ(service("/InstallService", output, {"PKEXEC_UID=" + value}), 1);
        EXPECT_EQ(output, "PKEXEC_UID is not a known user\n");
        EXPECT_FALSE(lab->group("velmo"));
        EXPECT_FALSE(std::filesystem::exists(lab->outside("/etc/systemd/system/velmo.service")));
    }
    std::string output;
    EXPECT_EQ(service("/InstallService", output, {"SUDO_UID=64299"}), 1);
    EXPECT_EQ(output, "SUDO_UID is not a known user\n");
    // PKEXEC_UID is the elevator's and comes first.
    EXPECT_EQ(service("/InstallService", output, {"PKEXEC_UID=" + std::to_string(kFirstUid), "SUDO_UID=64299"}), 0)
        << output;
    EXPECT_TRUE(hasMember(*lab, "velmotest1"));
}

// A mark of the old mode (0660: members of the group could fill /run through
// it) is put right in place: the same file, 0640, emptied; a new login of a
// member can then read it but not write into it.
TEST_F(ServiceAccounts, InstallPutsAnOldClientMarkRight) {
    const std::string mark = lab->outside("/run/velmo/velmo.lock");
    {
        std::ofstream old(mark);
        old << std::string(4096, 'x');
    }
    ASSERT_EQ(::chmod(mark.c_str(), 0660), 0);
    struct stat before {};
    ASSERT_EQ(::stat(mark.c_str(), &before), 0);
    std::string output;
    ASSERT_EQ(service("/InstallService", output, {"PKEXEC_UID=" + std::to_string(kFirstUid)}), 0) << output;
    struct stat after {};
    ASSERT_EQ(::stat(mark.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_gid, lab->group("velmo")->gid);
    EXPECT_EQ(after.st_size, 0);
    const std::vector<std::string> member = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kFirstUid),
                                             "--regid=" + std::to_string(kFirstUid), "--init-groups", "/bin/sh", "-c"};
    auto asMember = [&](const std::string& command) {
        std::vector<std::string> argv = member;
        argv.push_back(command);
        return lab->run(argv, &output);
    };
    EXPECT_EQ(asMember("test -r /run/velmo/velmo.lock && id -Gn | grep -qw velmo"), 0) << output;
    EXPECT_NE(asMember("echo x >> /run/velmo/velmo.lock"), 0) << output;
    ASSERT_EQ(::stat(mark.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, 0);
}

// The program's place is checked before anything changes: from a folder its
// user may write to, no group, member, mark or unit is made.
TEST_F(ServiceAccounts, InstallFromAFolderOfTheUserChangesNothing) {
    const std::string bin = lab->outside("/run/userbin");
    ASSERT_TRUE(std::filesystem::create_directories(bin));
    ASSERT_EQ(::chown(bin.c_str(), kFirstUid, kFirstUid), 0);
    ASSERT_TRUE(std::filesystem::copy_file(kService, bin + "/velmoservice"));
    std::string output;
    EXPECT_EQ(lab->run({"/run/userbin/velmoservice", "/InstallService"}, &output,
                       {"PKEXEC_UID=" + std::to_string(kFirstUid)}),
              1);
    EXPECT_EQ(output, "CreateService failed with error 1\n");
    EXPECT_FALSE(lab->group("velmo"));
    EXPECT_FALSE(std::filesystem::exists(lab->outside("/run/velmo/velmo.lock")));
    EXPECT_FALSE(std::filesystem::exists(lab->outside("/etc/systemd/system/velmo.service")));
    EXPECT_FALSE(std::filesystem::exists(lab->outside("/run/systemctl-argv")));
}

TEST_F(ServiceAccounts, AFailingGroupToolFailsTheInstall) {
    // A read-only group database: groupadd cannot lock or write it.
    std::string output;
    ASSERT_EQ(lab->run({"/bin/mount", "-o", "remount,ro", "/etc"}, &output), 0) << output;
    EXPECT_EQ(service("/InstallService", output, {"PKEXEC_UID=" + std::to_string(kFirstUid)}), 1);
    const std::string last = output.substr(output.rfind('\n', output.size() - 2) + 1);
    EXPECT_EQ(last.rfind("groupadd failed with error ", 0), 0u) << output;
    EXPECT_FALSE(lab->group("velmo"));
}

// ---- another account racing the service's mark --------------------------------

namespace {

using clienttest::Child;
using namespace std::chrono_literals;

// A connection to the service's socket in the lab succeeds.
bool serviceAnswers(const AccountsLab& lab) {
    const int fd = hosttest::connectTo(lab.outside("/run/velmo/velmo.sock"));
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

// uid 65534 read-locks the service's mark and, watching /run/velmo with
// inotify, every new file of it the moment it appears or opens up. The verdict counts failed starts only: a start that the racer
// happens not to meet passes on any code. Half the starts find
// the mark at the path read-locked that way, half make it anew; none fails.
TEST(ServiceRacer, NoStartFailsAgainstAReadLockingRacer) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (mount and network namespaces, other accounts)";
    AccountsLab lab;
    ASSERT_TRUE(lab.usable) << "could not make the accounts lab";
    const std::string mark = lab.outside("/run/velmo/velmoservice.lock");
    // The racer and each start share one CPU: the event of a new file or mode
    // wakes the sleeping racer, which then runs before the start goes on.
    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int last = 0;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) last = c;
    const std::string cpu = std::to_string(last);
    Child racer({"/usr/bin/taskset", "-c", cpu, "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                 VELMO_LOCK_RACER_PROGRAM, "/run/velmo", "velmoservice.lock"},
                lab.pid);
    ASSERT_EQ(racer.line(velmo_test::kChildStartDeadline), std::optional<std::string>("watching")) << racer.restOfStderr(1s);

    constexpr int kStarts = 300;
    int failed = 0;
    std::string firstFailure;
    for (int i = 0; i < kStarts; ++i) {
        if (i % 2 == 0) {
            ASSERT_TRUE(::unlink(mark.c_str()) == 0 || errno == ENOENT);
        } else {
            ASSERT_TRUE(racer.send("lock\n"));
            ASSERT_EQ(racer.line(10s), std::optional<std::string>("held")) << "start " << i;
        }
        Child service({"/usr/bin/taskset", "-c", cpu, kService, "/RunConsole"}, lab.pid);
        bool up = false, ended = false;
        ASSERT_TRUE(hosttest::waitUntil(
            [&] {
                ended = service.wait(0ms).has_value();
                up = !ended && serviceAnswers(lab);
                return up || ended;
            },
            velmo_test::kChildStartDeadline))
            << "start " << i << " neither came up nor ended";
        if (ended) {
            ++failed;
            if (firstFailure.empty()) firstFailure = service.restOfStderr(1s);
            continue;
        }
        ASSERT_EQ(::kill(service.pid, SIGTERM), 0);
        ASSERT_EQ(service.wait(10s), std::optional<int>(0)) << "start " << i;
    }
    ASSERT_TRUE(racer.send("stats\n"));
    const auto stats = racer.line(10s);
    std::printf("starts failed: %d of %d; racer: %s\n", failed, kStarts, stats.value_or("?").c_str());
    EXPECT_EQ(failed, 0) << firstFailure;
}
