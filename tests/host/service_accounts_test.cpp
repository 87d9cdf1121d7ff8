// Install and uninstall with the system's own group tools, in an accounts lab:
// private mount and network namespaces where /etc is an overlay on a tmpfs,
// so the tools never write the host's /etc. systemctl is a fake bound over
// the real one there. Users are added to the lab's database only.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

#include "AccountsLab.h"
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
        // Records its argv in the lab's /run; the unit is never active.
        systemctl = folder.path() + "/systemctl";
        {
            std::ofstream script(systemctl);
            script << "#!/bin/sh\necho \"$*\" >> /run/systemctl-argv\n"
                      "if [ \"$1\" = is-active ]; then echo inactive; exit 3; fi\nexit 0\n";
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
              "daemon-reload\nenable velmo.service\n");
    // The client's running mark is there for the group to lock.
    struct stat st {};
    ASSERT_EQ(::lstat(lab->outside("/run/velmo/velmo.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, group->gid);
    EXPECT_EQ(st.st_mode & 07777, 0660u);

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

TEST_F(ServiceAccounts, AFailingGroupToolFailsTheInstall) {
    // A read-only group database: groupadd cannot lock or write it.
    std::string output;
    ASSERT_EQ(lab->run({"/bin/mount", "-o", "remount,ro", "/etc"}, &output), 0) << output;
    EXPECT_EQ(service("/InstallService", output, {"PKEXEC_UID=" + std::to_string(kFirstUid)}), 1);
    const std::string last = output.substr(output.rfind('\n', output.size() - 2) + 1);
    EXPECT_EQ(last.rfind("groupadd failed with error ", 0), 0u) << output;
    EXPECT_FALSE(lab->group("velmo"));
}
