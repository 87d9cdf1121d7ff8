// What root may be asked to run: a program only root can change, in folders
// only root can change (sticky ones above the program's folder excepted).
// Other owners are real uids, set with chown.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "TrustedDirectory.h"
#include "log_test_util.h"

namespace {

// A uid other than root, used as owner and group of the folders and programs that must be refused.
constexpr uid_t kUser = 64100;

// The mode is set last with chmod, which ignores the umask that mkdir's mode passes through. So
// the folder ends with exactly the mode asked for, sticky bit included.
void makeFolder(const std::string& path, mode_t mode, uid_t owner = 0) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// O_EXCL makes the assert fail if the path already exists. The program stays empty, because only
// its owner, mode and type are checked.
void makeProgram(const std::string& path, mode_t mode = 0755, uid_t owner = 0) {
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0700);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// One path to check, with the errno and the end of the reason it must give. A reason starting with
// "/" gets the case's root folder put in front of it.
struct ProgramCase {
    const char* name;
    std::function<std::string(const std::string& root)> prepare;  // the program's path
    int error;                                                   // 0: passes
    std::string reason;                                          // relative to root; the reason's end
};

}  // namespace

// Runs only as root, because chown to other uids needs it. Every folder from the program up to the
// case's root folder is checked. A sticky folder above the program's folder is allowed, but a
// sticky folder that holds the program directly is refused. A folder owned by the user is refused
// even when it lies above root's own folder.
TEST(TrustedProgram, OnlyWhatRootAloneCanChangePasses) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (files of other uids)";
    const std::vector<ProgramCase> cases = {
        {"root's program in root's folders",
         [](const std::string& r) {
             makeFolder(r + "/bin", 0755);
             makeProgram(r + "/bin/velmoservice");
             return r + "/bin/velmoservice";
         },
         0, ""},
        {"below a sticky folder",
         [](const std::string& r) {
             makeFolder(r + "/tmp", 01777);
             makeFolder(r + "/tmp/bin", 0755);
             makeProgram(r + "/tmp/bin/velmoservice");
             return r + "/tmp/bin/velmoservice";
         },
         0, ""},
        {"folder of the user",
         [](const std::string& r) {
             makeFolder(r + "/home", 0755, kUser);
             makeProgram(r + "/home/velmoservice");
             return r + "/home/velmoservice";
         },
         EPERM, "/home is owned by uid 64100"},
        {"folder above of the user",
         [](const std::string& r) {
             makeFolder(r + "/home", 0755, kUser);
             makeFolder(r + "/home/bin", 0755);
             makeProgram(r + "/home/bin/velmoservice");
             return r + "/home/bin/velmoservice";
         },
         EPERM, "/home is owned by uid 64100"},
        {"folder writable by its group",
         [](const std::string& r) {
             makeFolder(r + "/shared", 0775);
             makeProgram(r + "/shared/velmoservice");
             return r + "/shared/velmoservice";
         },
         EPERM, "/shared may be written by other accounts"},
        {"sticky folder itself",
         [](const std::string& r) {
             makeFolder(r + "/tmp", 01777);
             makeProgram(r + "/tmp/velmoservice");
             return r + "/tmp/velmoservice";
         },
         EPERM, "/tmp is a shared sticky folder: the folder itself must be root's and writable by no one else"},
        {"program of the user",
         [](const std::string& r) {
             makeFolder(r + "/bin", 0755);
             makeProgram(r + "/bin/velmoservice", 0755, kUser);
             return r + "/bin/velmoservice";
         },
         EPERM, "/bin/velmoservice is owned by uid 64100"},
        {"program writable by its group",
         [](const std::string& r) {
             makeFolder(r + "/bin", 0755);
             makeProgram(r + "/bin/velmoservice", 0775);
             return r + "/bin/velmoservice";
         },
         EPERM, "/bin/velmoservice may be written by other accounts"},
        {"a folder in its place",
         [](const std::string& r) {
             makeFolder(r + "/bin", 0755);
             makeFolder(r + "/bin/velmoservice", 0755);
             return r + "/bin/velmoservice";
         },
         EINVAL, "/bin/velmoservice is not a regular file"},
        {"missing",
         [](const std::string& r) {
             makeFolder(r + "/bin", 0755);
             return r + "/bin/velmoservice";
         },
         ENOENT, "/bin/velmoservice cannot be resolved error=2 (No such file or directory)"},
        {"relative", [](const std::string&) { return std::string("bin/velmoservice"); }, EINVAL,
         "bin/velmoservice is not an absolute path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The case folder is made 0755 so that it passes the checks itself. canonical gives the
        // fully resolved path that the check works with.
        ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
        const std::string root = std::filesystem::canonical(dir.path);
        const std::string path = c.prepare(root);
        // Both outputs start as "unset" to show that each one is written. On success the path
        // comes back and the reason is cleared; on failure the path is cleared and the reason is
        // set.
        std::string canonical = "unset", reason = "unset";
        EXPECT_EQ(TrustedDirectory::checkRootProgram(path, canonical, reason), c.error);
        if (c.error == 0) {
            EXPECT_EQ(canonical, path);
            EXPECT_EQ(reason, "");
        } else {
            EXPECT_EQ(canonical, "");
            // The relative-path case is reported as given, so no root folder is put in front of
            // it.
            const std::string expected = c.reason.front() == '/' ? root + c.reason : c.reason;
            EXPECT_EQ(reason, expected);
        }
    }
}

// A link is resolved: the checked path is the target's, and a link from a
// folder of the user to root's program gives root's program, not the link.
TEST(TrustedProgram, ALinkGivesTheCheckedTarget) {
    // The link sits in the user's folder, but the check follows it to the target. Only the
    // target's folders are judged, and the target's path is returned.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (files of other uids)";
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    const std::string root = std::filesystem::canonical(dir.path);
    makeFolder(root + "/bin", 0755);
    makeProgram(root + "/bin/velmoservice");
    makeFolder(root + "/home", 0755, kUser);
    ASSERT_EQ(::symlink((root + "/bin/velmoservice").c_str(), (root + "/home/velmoservice").c_str()), 0);
    std::string canonical, reason;
    EXPECT_EQ(TrustedDirectory::checkRootProgram(root + "/home/velmoservice", canonical, reason), 0) << reason;
    EXPECT_EQ(canonical, root + "/bin/velmoservice");
}
