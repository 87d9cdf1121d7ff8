// The log and the capture write only into folders and files that no other
// account can reach. The other accounts here are real: nobody (65534) and a
// test uid make their folders and files through setpriv.

#include <gtest/gtest.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Log.h"
#include "PcapCapture.h"
#include "TrustedDirectory.h"
#include "log_test_util.h"

extern char** environ;

namespace {

constexpr uid_t kNobody = 65534;
constexpr uid_t kTestUid = 4242;

// Runs argv as uid (its own group, no supplementary groups); its exit code.
int runAs(uid_t uid, std::vector<std::string> argv) {
    std::vector<std::string> full = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                     "--regid=" + std::to_string(uid), "--clear-groups", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (auto& a : full) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename());
    return names;
}

// One user of private files: the log or the capture.
struct Writer {
    const char* name;
    const char* fileName;  // file 0
    // Opens in dir and keeps the object; the result of the open.
    std::function<OperationResult(const std::string& dir)> open;
    // Writes enough to rotate at least once more.
    std::function<void()> writeAndRotate;
    std::function<bool()> isOpen;
    std::function<void()> reset;
};

struct Users {
    std::unique_ptr<CLogTransfer> log;
    std::unique_ptr<PcapCapture> capture;
    std::shared_ptr<CLogTransfer> captureLog = std::make_shared<CLogTransfer>();

    std::vector<Writer> writers() {
        return {
            {"log", "Velmo_c.0.txt",
             [this](const std::string& dir) {
                 log = std::make_unique<CLogTransfer>();
                 log->SetFileLevel(4);
                 return log->OpenFile(dir, 200);
             },
             [this] {
                 for (int i = 0; i < 30; ++i) CLogLine(*log, -1, LogLevel::Error) << "a line of some forty characters in all..";
             },
             [this] { return log && log->FileOpen(); }, [this] { log.reset(); }},
            {"capture", "VPN.0.pcap",
             [this](const std::string& dir) {
                 capture = std::make_unique<PcapCapture>(captureLog);
                 capture->rotateSize = 400;
                 return capture->OpenFile(dir);
             },
             [this] {
                 const uint8_t packet[100] = {0x45};
                 for (int i = 0; i < 30; ++i) capture->WritePacket(packet, sizeof packet);
             },
             [this] { return capture && capture->FileOpen(); }, [this] { capture.reset(); }},
        };
    }
    // The refusal texts the writer's memory log holds.
    std::vector<std::string> refusals(const Writer& w) {
        CLogTransfer& l = std::string(w.name) == "log" ? *log : *captureLog;
        std::vector<std::string> texts;
        for (auto& m : l.TakeMessages())
            if (m.level == 1 && m.text.find("refused") != std::string::npos) texts.push_back(m.text);
        return texts;
    }
};

class PrivateFiles : public ::testing::Test {
public:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root (other accounts through setpriv)";
        ASSERT_FALSE(root.path.empty());
        // Reachable by the other accounts, and trusted: root's, 0755.
        ASSERT_EQ(chmod(root.path.c_str(), 0755), 0);
    }
    // Each writer's round starts from an empty root.
    void emptyRoot() {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(root.path)) std::filesystem::remove_all(e.path(), ec);
    }
    std::string folder(const std::string& name, mode_t mode, uid_t owner = 0) {
        std::string path = root.path + "/" + name;
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }
    TempDir root;
};

// Each case gives the folder to write into; the writer must refuse it, say
// why on stderr and in its memory log, and leave the named place untouched.
TEST_F(PrivateFiles, RefusesPlacesOtherAccountsReach) {
    struct Case {
        const char* name;
        std::function<std::string(PrivateFiles&, const Writer&)> prepare;  // the directory to use
        const char* reason;
        const char* untouched;  // this folder must stay empty (relative to root), or ""
    };
    const Case cases[] = {
        {"folder owned by nobody",
         [](PrivateFiles& t, const Writer&) { return t.folder("theirs", 0700, kNobody); }, "is owned by uid 65534", "theirs"},
        {"folder above owned by the test uid",
         [](PrivateFiles& t, const Writer&) {
             t.folder("above", 0755, kTestUid);
             EXPECT_EQ(mkdir((t.root.path + "/above/logs").c_str(), 0700), 0);
             return t.root.path + "/above/logs";
         },
         "is owned by uid 4242", "above/logs"},
        {"missing folder below a folder of nobody is not made",
         [](PrivateFiles& t, const Writer&) {
             t.folder("nobodys", 0755, kNobody);
             return t.root.path + "/nobodys/new";
         },
         "is owned by uid 65534", "nobodys"},
        {"folder writable by its group",
         [](PrivateFiles& t, const Writer&) { return t.folder("group", 0770); }, "may be written by other accounts", "group"},
        {"folder above writable by others",
         [](PrivateFiles& t, const Writer&) {
             t.folder("open", 0777);
             EXPECT_EQ(mkdir((t.root.path + "/open/logs").c_str(), 0700), 0);
             return t.root.path + "/open/logs";
         },
         "may be written by other accounts", "open/logs"},
        {"file of nobody in the folder",
         [](PrivateFiles& t, const Writer& w) {
             std::string dir = t.folder("logs", 0700);
             const std::string file = dir + "/" + w.fileName;
             EXPECT_EQ(::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
             EXPECT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
             return dir;
         },
         "is owned by uid 65534", ""},
        // Others may make any name in a shared sticky folder, the names the
        // rotation is about to open included: it can only lie above.
        {"sticky folder itself, a file of nobody in it",
         [](PrivateFiles& t, const Writer& w) {
             std::string dir = t.folder("sticky", 01777);
             EXPECT_EQ(runAs(kNobody, {"/usr/bin/touch", dir + "/" + w.fileName}), 0);
             return dir;
         },
         "is a shared sticky folder: the folder itself must be root's or the service's and writable by no one else", ""},
        {"sticky folder itself, empty",
         [](PrivateFiles& t, const Writer&) { return t.folder("shm", 01777); },
         "is a shared sticky folder", "shm"},
        {"sticky folder writable by its group only",
         [](PrivateFiles& t, const Writer&) { return t.folder("groupsticky", 01770); },
         "is a shared sticky folder", "groupsticky"},
        {"folder made by the test uid in a sticky folder",
         [](PrivateFiles& t, const Writer&) {
             std::string dir = t.folder("shared", 01777);
             EXPECT_EQ(runAs(kTestUid, {"/usr/bin/mkdir", "-m", "0700", dir + "/logs"}), 0);
             return dir + "/logs";
         },
         "is owned by uid 4242", "shared/logs"},
    };
    for (const Case& c : cases) {
        Users users;
        for (const Writer& w : users.writers()) {
            SCOPED_TRACE(std::string(c.name) + " / " + w.name);
            emptyRoot();
            const std::string dir = c.prepare(*this, w);
            const std::string before = readAll(dir + "/" + w.fileName);
            testing::internal::CaptureStderr();
            const OperationResult opened = w.open(dir);
            const std::string stderrText = testing::internal::GetCapturedStderr();
            EXPECT_FALSE(opened.ok());
            EXPECT_FALSE(w.isOpen());
            EXPECT_NE(opened.message.find(c.reason), std::string::npos) << opened.message;
            EXPECT_NE(stderrText.find(c.reason), std::string::npos) << stderrText;
            if (std::string(w.name) == "log") {
                auto texts = users.refusals(w);
                ASSERT_EQ(texts.size(), 1u);
                EXPECT_NE(texts[0].find(c.reason), std::string::npos) << texts[0];
            }
            if (*c.untouched) {
                EXPECT_TRUE(entries(root.path + "/" + c.untouched).empty());
            }
            EXPECT_EQ(readAll(dir + "/" + w.fileName), before);
            w.reset();
        }
    }
}

// The start's check walks as the open does and says the same, but makes
// nothing: a missing last folder passes when the folder above it does.
TEST_F(PrivateFiles, CheckAnswersAsTheOpenAndMakesNothing) {
    struct Case {
        const char* name;
        std::function<std::string(PrivateFiles&)> prepare;
        bool passes;
    };
    const Case cases[] = {
        {"folder of nobody", [](PrivateFiles& t) { return t.folder("theirs", 0700, kNobody); }, false},
        {"missing below a folder of nobody",
         [](PrivateFiles& t) {
             t.folder("nobodys", 0755, kNobody);
             return t.root.path + "/nobodys/new";
         },
         false},
        {"missing below a missing folder", [](PrivateFiles& t) { return t.root.path + "/none/new"; }, false},
        {"sticky folder itself", [](PrivateFiles& t) { return t.folder("shm", 01777); }, false},
        {"folder of ours", [](PrivateFiles& t) { return t.folder("ours", 0700); }, true},
        {"missing below a folder of ours", [](PrivateFiles& t) { return t.root.path + "/made"; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emptyRoot();
        const std::string dir = c.prepare(*this);
        const bool existed = std::filesystem::exists(dir);
        const OperationResult checked = TrustedDirectory::check(dir, "Log");
        EXPECT_EQ(checked.ok(), c.passes) << checked.message;
        EXPECT_EQ(std::filesystem::exists(dir), existed) << "the check made the folder";
        int fd = -1;
        const OperationResult opened = TrustedDirectory::open(dir, "Log", fd);
        EXPECT_EQ(checked.message, opened.message);
        if (fd >= 0) ::close(fd);
    }
}

// The usual places pass: a folder of ours (also one made inside a sticky
// folder such as /tmp, or one there already), and a file of ours in it.
TEST_F(PrivateFiles, AcceptsOwnFoldersAlsoBelowAStickyOne) {
    Users users;
    for (const Writer& w : users.writers()) {
        SCOPED_TRACE(w.name);
        emptyRoot();
        const std::string sticky = folder("sticky", 01777);
        ASSERT_TRUE(w.open(sticky + "/made").ok());
        EXPECT_TRUE(w.isOpen());
        w.writeAndRotate();
        EXPECT_TRUE(w.isOpen());
        EXPECT_TRUE(std::filesystem::exists(sticky + "/made/" + w.fileName));
        w.reset();
        ASSERT_TRUE(w.open(sticky + "/made").ok());  // made before
        w.reset();
    }
}

// The folder is held from the check on: after it is moved away and another
// account puts its own folder in its place, every write and every rotation
// still lands in the checked folder, and nothing in theirs.
TEST_F(PrivateFiles, SwappedFolderDoesNotRedirectWritesOrRotation) {
    Users users;
    for (const Writer& w : users.writers()) {
        SCOPED_TRACE(w.name);
        emptyRoot();
        const std::string shared = folder("shared", 01777);
        const std::string dir = shared + "/logs";
        ASSERT_TRUE(w.open(dir).ok());
        ASSERT_EQ(rename(dir.c_str(), (root.path + "/moved").c_str()), 0);
        ASSERT_EQ(runAs(kTestUid, {"/usr/bin/mkdir", "-m", "0777", dir}), 0);
        w.writeAndRotate();
        EXPECT_TRUE(entries(dir).empty());
        const auto moved = entries(root.path + "/moved");
        EXPECT_GE(moved.size(), 3u);  // file 0 and at least two rotated ones
        EXPECT_TRUE(w.isOpen());
        w.reset();
    }
}

// A file of another account at the name of file 0 when a rotation reopens it
// is refused: the sink goes off, says why, and writes nothing into it.
// (Here our file 0 was moved aside, a file of nobody's put in its place, and
// non-empty folders of nobody's at the names of files 1 to 9 keep it from
// being moved on; only root can put them into a folder that passes.)
TEST_F(PrivateFiles, ForeignFileAtRotationTurnsTheSinkOff) {
    Users users;
    for (const Writer& w : users.writers()) {
        SCOPED_TRACE(w.name);
        emptyRoot();
        const std::string dir = folder("logs", 0700);
        ASSERT_TRUE(w.open(dir).ok());
        (void)users.refusals(w);
        const std::string first = w.fileName;
        ASSERT_EQ(rename((dir + "/" + first).c_str(), (dir + "/aside").c_str()), 0);
        ASSERT_EQ(::close(::open((dir + "/" + first).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
        ASSERT_EQ(::chown((dir + "/" + first).c_str(), kNobody, kNobody), 0);
        for (int n = 1; n <= 9; ++n) {
            std::string later = first;
            later.replace(later.find(".0."), 3, "." + std::to_string(n) + ".");
            std::filesystem::create_directories(dir + "/" + later + "/x");
            ASSERT_EQ(::chown((dir + "/" + later).c_str(), kNobody, kNobody), 0);
        }
        testing::internal::CaptureStderr();
        w.writeAndRotate();
        const std::string stderrText = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(w.isOpen());
        EXPECT_NE(stderrText.find("is owned by uid 65534"), std::string::npos) << stderrText;
        auto texts = users.refusals(w);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_NE(texts[0].find("is owned by uid 65534"), std::string::npos) << texts[0];
        EXPECT_EQ(std::filesystem::file_size(dir + "/" + first), 0u);
        w.reset();
    }
}

}  // namespace
