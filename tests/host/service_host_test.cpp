// The service host: the mode token, velmoservice as a child in a private
// mount namespace, install and uninstall against a fake systemctl, and the
// client watch on real lock files.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <cctype>
#include <sys/wait.h>

#include "ChildStart.h"
#include "NamedMutex.h"
#include "ServiceHost.h"
#include "ThreadTesting.h"
#include "host_test_support.h"

using namespace hosttest;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::fchmod(fd, mode);
    ::close(fd);
}

}  // namespace

TEST(ServiceHost, OnlyTheLastTokenCounts) {
    struct Case {
        std::vector<const char*> args;
        std::string token;
    };
    const std::vector<Case> cases = {
        {{"p"}, ""},
        {{"p", "/RunConsole"}, "/RunConsole"},
        {{"p", "/RunConsole", "/RunService"}, "/RunService"},
        {{"p", "x /InstallService"}, "/InstallService"},
        {{"p", "/RunService "}, ""},
        {{"p", "/runservice"}, "/runservice"},
        {{"p", "", ""}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(commandToken(static_cast<int>(c.args.size()), c.args.data()), c.token);
}

// ---- velmoservice as a child -------------------------------------------------

namespace {

class ServiceProcess : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (mount namespace)";
        runFolder = folder.path() + "/velmo";
        ASSERT_EQ(::mkdir(runFolder.c_str(), 0755), 0);
        writeFile(folder.path() + "/velmo.conf", "{}", 0600);
        notifyPath = folder.path() + "/notify.sock";
        notifyFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        notifyPath.copy(address.sun_path, sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(notifyFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (notifyFd >= 0) ::close(notifyFd);
    }
    // Runs velmoservice with the mode in a mount namespace of its own: a
    // tmpfs on /run, with the test's folder bound on /run/velmo.
    void spawn(const char* mode) { spawnAs(mode, "stderr", pid); }
    // The same with stderr into the named file of the folder, as child.
    void spawnAs(const char* mode, const std::string& errName, pid_t& child) {
        child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int err = ::open((folder.path() + "/" + errName).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err, 2);
            ::setenv("NOTIFY_SOCKET", notifyPath.c_str(), 1);
            ::setenv("VELMO_CONFIG", (folder.path() + "/velmo.conf").c_str(), 1);
            const char* script =
                "mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -p /run/lock /run/velmo && "
                "mount --bind \"$0\" /run/velmo && exec \"$1\" \"$2\"";
            ::execlp("unshare", "unshare", "-m", "--propagation", "private", "sh", "-c", script, runFolder.c_str(),
                     VELMO_SERVICE_PROGRAM, mode, static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    // The next notice, waiting at most the time given (READY=1 is the start's).
    std::string notice(std::chrono::seconds limit = std::chrono::seconds(10)) {
        struct timeval timeout {static_cast<time_t>(limit.count()), 0};
        ::setsockopt(notifyFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char buffer[256];
        ssize_t n = ::recv(notifyFd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }
    // The exit status, or -1 after the wait (a refusal at the start waits as
    // long as a start may take).
    int waitExit(std::chrono::milliseconds limit = std::chrono::seconds(10)) { return waitExitOf(pid, limit); }
    int waitExitOf(pid_t& child, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        int status = 0;
        bool ended = waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, limit);
        if (!ended) return -1;
        child = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string socketPath() const { return runFolder + "/velmo.sock"; }
    // A connection to the service's socket once it is up, or -1 after the wait.
    int connectWhenUp() {
        int fd = -1;
        waitUntil(
            [&] {
                fd = connectTo(socketPath());
                return fd >= 0;
            },
            velmo_test::kChildStartDeadline);
        return fd;
    }

    TempFolder folder;
    std::string runFolder;
    std::string notifyPath;
    int notifyFd = -1;
    pid_t pid = -1;
};

}  // namespace

TEST_F(ServiceProcess, RunServiceNotifiesServesAndStopsOnSigterm) {
    spawn("/RunService");
    EXPECT_EQ(notice(velmo_test::kChildStartDeadline), "READY=1");
    int fd = connectTo(socketPath());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(roundTrip(fd, R"({"req":100,"hello":1})"), R"({"ok":103,"rpl":100})");
    EXPECT_TRUE(NamedMutex::Test(runFolder + "/velmoservice.lock"));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(notice(), "STOPPING=1");
    EXPECT_EQ(waitExit(), 0);
    EXPECT_TRUE(seesEnd(fd));
    ::close(fd);
    EXPECT_FALSE(std::filesystem::exists(socketPath()));
    EXPECT_FALSE(NamedMutex::Test(runFolder + "/velmoservice.lock"));
}

TEST_F(ServiceProcess, RunServiceWithABrokenFolderExitsOne) {
    ASSERT_EQ(::chmod(runFolder.c_str(), 0777), 0);
    spawn("/RunService");
    EXPECT_EQ(waitExit(velmo_test::kChildStartDeadline), 1);
    EXPECT_EQ(readFile(folder.path() + "/stderr"),
              "Init failed with error: CreateMessagePipe failed with error " + std::to_string(EPERM) + "\n");
}

TEST_F(ServiceProcess, RunConsoleStopsOnSigint) {
    spawn("/RunConsole");
    const int fd = connectWhenUp();
    ASSERT_GE(fd, 0) << readFile(folder.path() + "/stderr");
    EXPECT_EQ(roundTrip(fd, R"({"req":100,"status":1})").value_or("").substr(0, 14), R"({"ok":{"auth":)");
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    EXPECT_EQ(waitExit(), 0);
    ::close(fd);
    EXPECT_FALSE(std::filesystem::exists(socketPath()));
}

// Another account's read lock on the running mark (which it may read) used to
// make every later start fail with "CreateMessagePipe failed with error 98".
TEST_F(ServiceProcess, RunConsoleComesUpPastAnotherAccountsReadLock) {
    const std::string mark = runFolder + "/velmoservice.lock";
    {
        NamedMutex earlier;  // a service that ran before
        ASSERT_EQ(earlier.Take(mark, 0644), 0);
    }
    ReadLockHolder squatter(mark, 65534);
    ASSERT_TRUE(squatter.holding);
    spawn("/RunConsole");
    const int fd = connectWhenUp();
    ASSERT_GE(fd, 0) << readFile(folder.path() + "/stderr");
    EXPECT_EQ(roundTrip(fd, R"({"req":100,"hello":1})"), R"({"ok":103,"rpl":100})");
    EXPECT_TRUE(NamedMutex::Test(mark));
    ::close(fd);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(waitExit(), 0);
    EXPECT_FALSE(NamedMutex::Test(mark));
}

// What the administrator finds in the journal at the start: one line for
// each problem a start would meet, the secret never among them; the socket
// is served all the same.
TEST_F(ServiceProcess, StartTellsSettingsAndFolderProblemsOnStderr) {
    const std::string conf = folder.path() + "/velmo.conf";
    const std::string shared = folder.path() + "/shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    struct Case {
        std::string text;
        mode_t mode;
        std::string line;  // empty: none
    };
    const std::vector<Case> cases = {
        {R"({ "backendHost": "x",)", 0600,
         "Settings file " + conf + " is not valid JSON (line 1, column 22: the text ends early)"},
        {"{\"backendCredential\":\"secret:xyz\",\n\"caFile\" 5}", 0600,
         "Settings file " + conf + " is not valid JSON (line 2, column 10)"},
        {R"(["secret:xyz"])", 0600, "Settings file " + conf + " is not a JSON object"},
        {R"({"backendCredential":"secret:xyz","backendHots":"api.test"})", 0600,
         "Settings file " + conf + " holds an unknown setting \"backendHots\""},
        {R"({"backendCredential":"secret:xyz","connectTimeoutSeconds":0})", 0600,
         "Setting \"connectTimeoutSeconds\" must be a whole number of seconds from 1 to 86400"},
        {R"({"backendCredential":"secret:xyz"})", 0660,
         "Settings file " + conf + " is refused: it must be owned by root and writable by no one else"},
        {R"({"logDirectory":")" + shared + R"("})", 0600,
         "Log folder refused: " + shared + " may be written by other accounts"},
        {R"({"logDirectory":")" + folder.path() + R"(/missing/log"})", 0600,
         "Log directory " + folder.path() + "/missing/log cannot be made error=2 (No such file or directory)"},
        // The log reads its one setting alone: its folder is told beside the settings' error.
        {R"({"logDirectory":")" + shared + R"(","stallTimeoutSeconds":"60"})", 0600,
         "Setting \"stallTimeoutSeconds\" must be a whole number of seconds from 1 to 86400\n"
         "Log folder refused: " + shared + " may be written by other accounts"},
        {R"({"captureDirectory":"/tmp"})", 0600,
         "Capture folder refused: /tmp is a shared sticky folder: the folder itself must be root's or the "
         "service's and writable by no one else"},
        // A missing last folder is made when it is used: nothing to tell.
        {R"({"logDirectory":")" + folder.path() + R"(/log","captureDirectory":")" + folder.path() + R"(/capture"})",
         0600, ""},
        {"{}", 0600, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        writeFile(conf, c.text, c.mode);
        spawn("/RunConsole");
        const int fd = connectWhenUp();
        ASSERT_GE(fd, 0) << readFile(folder.path() + "/stderr");
        EXPECT_EQ(roundTrip(fd, R"({"req":100,"hello":1})"), R"({"ok":103,"rpl":100})");
        ::close(fd);
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        EXPECT_EQ(waitExit(), 0);
        // The lines come before the socket; the log, made by the first
        // command at the latest, tells a refused folder no second time.
        const std::string printed = readFile(folder.path() + "/stderr");
        EXPECT_EQ(printed, c.line.empty() ? "" : c.line + "\n");
        EXPECT_EQ(printed.find("secret"), std::string::npos);
        // Nothing was made for the check.
        EXPECT_FALSE(std::filesystem::exists(folder.path() + "/capture"));
    }
}

TEST_F(ServiceProcess, RunConsoleBesideARunningServiceSaysSo) {
    spawn("/RunService");
    ASSERT_EQ(notice(velmo_test::kChildStartDeadline), "READY=1") << readFile(folder.path() + "/stderr");
    pid_t second = -1;
    spawnAs("/RunConsole", "second-stderr", second);
    EXPECT_EQ(waitExitOf(second, velmo_test::kChildStartDeadline), 1);
    if (second > 0) ::kill(second, SIGKILL), ::waitpid(second, nullptr, 0);
    EXPECT_EQ(readFile(folder.path() + "/second-stderr"),
              "Init failed with error: CreateMessagePipe failed with error " + std::to_string(EADDRINUSE) +
                  " (the velmo service is already running)\n");
    // The first one goes on serving.
    const int fd = connectTo(socketPath());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(roundTrip(fd, R"({"req":100,"hello":1})"), R"({"ok":103,"rpl":100})");
    ::close(fd);
}

// A user who runs the installer without root learns that it needs root,
// and nothing is tried.
TEST_F(ServiceProcess, InstallWithoutRootSaysSo) {
    std::string out;
    int status = -1;
    ASSERT_EQ(runProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                          "/bin/sh", "-c", "exec \"$0\" /InstallService 2>&1", VELMO_SERVICE_PROGRAM},
                         status, &out),
              0);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "OpenSCManager failed with error " + std::to_string(EPERM) + " (installing the service needs root)\n");
}

TEST_F(ServiceProcess, UnknownModeShowsUsage) {
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int out = ::open((folder.path() + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::execl(VELMO_SERVICE_PROGRAM, VELMO_SERVICE_PROGRAM, "/RunConsole", "/runservice", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    EXPECT_EQ(waitExit(), 0);
    EXPECT_EQ(readFile(folder.path() + "/stdout"), kUsageText);
}

// ---- install and uninstall against a fake systemctl -------------------------

namespace {

class ServiceInstall : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (root-owned program path)";
        const std::string base = folder.path();
        ASSERT_EQ(::mkdir((base + "/units").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((base + "/bin").c_str(), 0755), 0);
        handles.unitPath = base + "/units/velmo.service";
        handles.systemctl = base + "/systemctl";
        handles.programPath = base + "/bin/velmoservice";
        // In this process the group steps run fakes on a group that exists, in
        // a folder of the test's, for nobody: never the host's tools or /etc.
        handles.paths = PipeServerPaths::InFolder(base + "/run", "root");
        handles.groupadd = base + "/groupadd";
        handles.gpasswd = base + "/gpasswd";
        for (const char* tool : {"groupadd", "gpasswd"})
            writeFile(base + "/" + tool, "#!/bin/sh\necho \"$0 $*\" >> \"" + base + "/argv\"\nexit 0\n", 0755);
        ::unsetenv("PKEXEC_UID");
        ::unsetenv("SUDO_UID");
        writeFile(handles.programPath, "#!/bin/sh\n", 0755);
        // Logs its argv, prints the state file for is-active, exits with
        // the status file's number for the verb named in it. A unit file is
        // found where the package ships one (the file "shipped") or at
        // unitPath; is-enabled prints its enablement ("enablement", else
        // "disabled"), which enable and disable change, or nothing without
        // a unit file, as systemd 252 does.
        const std::string found = "{ [ -f \"" + base + "/shipped\" ] || [ -f \"" + handles.unitPath + "\" ]; }";
        const std::string enablement = "\"" + base + "/enablement\"";
        writeFile(handles.systemctl,
                  "#!/bin/sh\n"
                  "echo \"$*\" >> \"" + base + "/argv\"\n"
                  "if [ \"$1\" = is-active ]; then cat \"" + base + "/state\"; fi\n"
                  "if [ -f \"" + base + "/fail-$1\" ]; then exit $(cat \"" + base + "/fail-$1\"); fi\n"
                  "case \"$1\" in\n"
                  "is-enabled) " + found + " || { echo \"Failed to get unit file state\" >&2; exit 1; }\n"
                  "  [ -f " + enablement + " ] || echo disabled > " + enablement + "\n"
                  "  cat " + enablement + "; [ \"$(cat " + enablement + ")\" = enabled ] || exit 1 ;;\n"
                  "enable) " + found + " && [ \"$(cat " + enablement + " 2>/dev/null)\" != masked ] || exit 1\n"
                  "  echo enabled > " + enablement + " ;;\n"
                  "disable) echo disabled > " + enablement + " ;;\n"
                  "esac\n"
                  "exit 0\n",
                  0755);
        setState("inactive");
    }
    void setState(const std::string& state) { writeFile(folder.path() + "/state", state + "\n"); }
    void shipUnit(const std::string& enablement) {
        writeFile(folder.path() + "/shipped", "", 0644);
        writeFile(folder.path() + "/enablement", enablement + "\n", 0644);
    }
    void failVerb(const std::string& verb, int status) { writeFile(folder.path() + "/fail-" + verb, std::to_string(status)); }
    std::vector<std::string> takeArgv() {
        std::vector<std::string> lines;
        std::istringstream in(readFile(folder.path() + "/argv"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        ::unlink((folder.path() + "/argv").c_str());
        return lines;
    }
    TempFolder folder;
    serviceHandles handles;
    std::string error;
};

}  // namespace

TEST_F(ServiceInstall, InstallWritesTheUnitAndEnablesIt) {
    ASSERT_TRUE(InstallService(handles, error)) << error;
    EXPECT_EQ(takeArgv(), (std::vector<std::string>{"is-enabled velmo.service", "daemon-reload", "enable velmo.service"}));
    struct stat st {};
    ASSERT_EQ(::lstat(handles.unitPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    const std::string unit = readFile(handles.unitPath);
    EXPECT_NE(unit.find("ExecStart=\"" + handles.programPath + "\" /RunService\n"), std::string::npos);
    EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
    EXPECT_NE(unit.find("RuntimeDirectory=velmo\n"), std::string::npos);
    EXPECT_NE(unit.find("WantedBy=multi-user.target\n"), std::string::npos);

    EXPECT_FALSE(InstallService(handles, error));
    EXPECT_EQ(error, "Service is already installed");
    EXPECT_EQ(takeArgv(), (std::vector<std::string>{"is-enabled velmo.service", "is-active velmo.service"}));
}

TEST_F(ServiceInstall, UninstallStopsARunningServiceFirst) {
    ASSERT_TRUE(InstallService(handles, error)) << error;
    takeArgv();
    setState("active");
    ASSERT_TRUE(UninstallService(handles, error)) << error;
    EXPECT_EQ(takeArgv(), (std::vector<std::string>{"is-enabled velmo.service", "is-active velmo.service",
                                                   "is-enabled velmo.service", "is-active velmo.service",
                                                   "stop --no-block velmo.service", "disable velmo.service",
                                                   "daemon-reload"}));
    EXPECT_FALSE(std::filesystem::exists(handles.unitPath));
    EXPECT_FALSE(UninstallService(handles, error));
    EXPECT_EQ(error, "Service is not installed");
    EXPECT_EQ(takeArgv(), std::vector<std::string>{"is-enabled velmo.service"});
}

TEST_F(ServiceInstall, UninstallOfAStoppedServiceDoesNotStopIt) {
    ASSERT_TRUE(InstallService(handles, error)) << error;
    takeArgv();
    ASSERT_TRUE(UninstallService(handles, error)) << error;
    EXPECT_EQ(takeArgv(), (std::vector<std::string>{"is-enabled velmo.service", "is-active velmo.service",
                                                   "disable velmo.service", "daemon-reload"}));
}

// The package ships the unit: install enables it and writes none, and
// uninstall disables it and leaves the package's file alone.
TEST_F(ServiceInstall, InstallEnablesAShippedUnitAndWritesNone) {
    shipUnit("disabled");
    setState("active");  // started by hand before any install: still not installed
    EXPECT_FALSE(StopService(handles, error));
    EXPECT_EQ(error, "Service is not installed");
    takeArgv();
    ASSERT_TRUE(InstallService(handles, error)) << error;
    EXPECT_EQ(takeArgv(), (std::vector<std::string>{"is-enabled velmo.service", "enable velmo.service"}));
    EXPECT_FALSE(std::filesystem::exists(handles.unitPath));
    EXPECT_FALSE(InstallService(handles, error));
    EXPECT_EQ(error, "Service is already installed");
    takeArgv();
    setState("inactive");
    ASSERT_TRUE(UninstallService(handles, error)) << error;
    EXPECT_EQ(takeArgv(), (std::vector<std::string>{"is-enabled velmo.service", "is-active velmo.service",
                                                   "disable velmo.service"}));
    EXPECT_TRUE(std::filesystem::exists(folder.path() + "/shipped"));
}

// A unit that systemd knows but cannot enable (masked) is not replaced by a
// written one.
TEST_F(ServiceInstall, AMaskedUnitStaysAndTheEnableFails) {
    shipUnit("masked");
    EXPECT_FALSE(InstallService(handles, error));
    EXPECT_EQ(error, "CreateService failed with error 1");
    EXPECT_EQ(takeArgv(), (std::vector<std::string>{"is-enabled velmo.service", "enable velmo.service"}));
    EXPECT_FALSE(std::filesystem::exists(handles.unitPath));
}

// Uninstall removes only the very text that install writes for this program:
// an administrator's unit, or one for another program, stays.
TEST_F(ServiceInstall, UninstallRemovesOnlyTheUnitItWrote) {
    const std::string own = serviceUnitText(handles.programPath);
    const std::vector<std::pair<std::string, std::string>> kept = {
        {"an edited copy", own + "Environment=ADMIN=1\n"},
        {"another program's", serviceUnitText(folder.path() + "/bin/other")},
        {"a shorter one", own.substr(0, own.size() / 2)},
    };
    for (const auto& [what, text] : kept) {
        writeFile(handles.unitPath, text, 0644);
        writeFile(folder.path() + "/enablement", "enabled\n", 0644);
        ASSERT_TRUE(UninstallService(handles, error)) << what << ": " << error;
        EXPECT_EQ(readFile(handles.unitPath), text) << what;
        EXPECT_EQ(takeArgv().back(), "disable velmo.service") << what;
    }
    // A link to its text is not its file either.
    ::unlink(handles.unitPath.c_str());
    writeFile(folder.path() + "/own.service", own, 0644);
    ASSERT_EQ(::symlink((folder.path() + "/own.service").c_str(), handles.unitPath.c_str()), 0);
    writeFile(folder.path() + "/enablement", "enabled\n", 0644);
    ASSERT_TRUE(UninstallService(handles, error)) << error;
    struct stat st {};
    EXPECT_EQ(::lstat(handles.unitPath.c_str(), &st), 0);
}

TEST_F(ServiceInstall, FailedEnableRemovesTheUnit) {
    failVerb("enable", 1);
    failVerb("daemon-reload", 1);  // ignored
    EXPECT_FALSE(InstallService(handles, error));
    EXPECT_EQ(error, "CreateService failed with error 1");
    EXPECT_FALSE(std::filesystem::exists(handles.unitPath));
}

// The clean-up after a failed enable cannot start systemctl any more (the
// fake takes its own execute bit away): the failure reported is the enable's.
TEST_F(ServiceInstall, FailedEnableReportsItsOwnStatus) {
    writeFile(handles.systemctl,
              "#!/bin/sh\n"
              "if [ \"$1\" = enable ]; then chmod 0644 \"$0\"; exit 3; fi\n"
              "exit 0\n",
              0755);
    EXPECT_FALSE(InstallService(handles, error));
    EXPECT_EQ(error, "CreateService failed with error 3");
    EXPECT_FALSE(std::filesystem::exists(handles.unitPath));
}

TEST_F(ServiceInstall, StopNeedsAnInstalledRunningService) {
    EXPECT_FALSE(StopService(handles, error));
    EXPECT_EQ(error, "Service is not installed");
    ASSERT_TRUE(InstallService(handles, error)) << error;
    EXPECT_FALSE(StopService(handles, error));
    EXPECT_EQ(error, "Service is not running");
    setState("active");
    failVerb("stop", 5);
    EXPECT_FALSE(StopService(handles, error));
    EXPECT_EQ(error, "ControlService(SERVICE_CONTROL_STOP) failed with error 5");
}

TEST_F(ServiceInstall, MissingSystemctlIsAnOpenFailure) {
    handles.systemctl = folder.path() + "/none";
    EXPECT_FALSE(InstallService(handles, error));
    EXPECT_EQ(error, "OpenSCManager failed with error " + std::to_string(ENOENT));
}

TEST_F(ServiceInstall, UnsafeProgramPathsAreRefused) {
    const std::string base = folder.path();
    struct Case {
        std::string path;
        std::function<void()> prepare;
        int error;
    };
    const std::vector<Case> cases = {
        {base + "/bin/quote\"d", [] {}, EINVAL},
        {base + "/bin/back\\slash", [] {}, EINVAL},
        {base + "/bin/line\nbreak", [] {}, EINVAL},
        {base + "/open/velmoservice",
         [&] {
             ::mkdir((base + "/open").c_str(), 0755);
             ::chmod((base + "/open").c_str(), 0775);
             writeFile(base + "/open/velmoservice", "x", 0755);
         },
         EPERM},
        {base + "/bin/others",
         [&] {
             writeFile(base + "/bin/others", "x", 0755);
             (void)!::chown((base + "/bin/others").c_str(), 65534, 0);
         },
         EPERM},
        {base + "/bin/writable", [&] { writeFile(base + "/bin/writable", "x", 0757); }, EPERM},
        {base + "/bin/missing", [] {}, ENOENT},
        {base + "/sticky/velmoservice",
         [&] {
             ::mkdir((base + "/sticky").c_str(), 0755);
             ::chmod((base + "/sticky").c_str(), 01777);
             writeFile(base + "/sticky/velmoservice", "x", 0755);
         },
         EPERM},
    };
    // Asked for by a user: on a refused path neither the group tools run
    // nor is the client's mark made.
    ::setenv("PKEXEC_UID", "65534", 1);
    for (const auto& c : cases) {
        c.prepare();
        handles.programPath = c.path;
        EXPECT_FALSE(InstallService(handles, error)) << c.path;
        EXPECT_EQ(error, "CreateService failed with error " + std::to_string(c.error)) << c.path;
        EXPECT_FALSE(std::filesystem::exists(handles.unitPath)) << c.path;
        EXPECT_FALSE(std::filesystem::exists(handles.paths.clientLock)) << c.path;
    }
    ::unsetenv("PKEXEC_UID");
    EXPECT_TRUE(takeArgv().empty());
}

TEST_F(ServiceInstall, PercentAndDollarAreEscaped) {
    handles.programPath = folder.path() + "/bin/v%n$x";
    writeFile(handles.programPath, "x", 0755);
    ASSERT_TRUE(InstallService(handles, error)) << error;
    EXPECT_NE(readFile(handles.unitPath).find("ExecStart=\"" + folder.path() + "/bin/v%%n$$x\" /RunService\n"),
              std::string::npos);
}

TEST_F(ServiceInstall, UnitPassesSystemdVerification) {
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze missing";
    const std::string unitFile = folder.path() + "/units/velmo.service";
    writeFile(unitFile, serviceUnitText("/usr/bin/true"));
    int status = -1;
    std::string out;
    // Its manual page is the package's, not necessarily installed here.
    ASSERT_EQ(runProgram({"/usr/bin/systemd-analyze", "verify", "--man=no", unitFile}, status, &out), 0);
    EXPECT_EQ(status, 0) << out;
}

// The install ships the unit that /InstallService would write for the
// installed program, for the prefix the install is given.
TEST(ServiceUnitFile, InstalledUnitIsTheWrittenText) {
    TempFolder folder;
    const std::string prefix = "/opt/velmo%test$1";
    int status = -1;
    std::string out;
    ASSERT_EQ(runProgram({"/usr/bin/env", "DESTDIR=" + folder.path(), VELMO_CMAKE_COMMAND, "--install", VELMO_BUILD_DIR,
                          "--prefix", prefix},
                         status, &out),
              0);
    ASSERT_EQ(status, 0) << out;
    const std::string program = prefix + "/libexec/velmo/velmoservice";
    EXPECT_TRUE(std::filesystem::exists(folder.path() + program));
    EXPECT_EQ(readFile(folder.path() + prefix + "/lib/systemd/system/velmo.service"), serviceUnitText(program));
    const std::string policy = readFile(folder.path() + prefix + "/share/polkit-1/actions/invalid.velmo.install-service.policy");
    EXPECT_NE(policy.find("<annotate key=\"org.freedesktop.policykit.exec.path\">" + program + "</annotate>"),
              std::string::npos)
        << policy;
    EXPECT_NE(policy.find("<annotate key=\"org.freedesktop.policykit.exec.argv1\">/InstallService</annotate>"),
              std::string::npos)
        << policy;
}

TEST_F(ServiceInstall, UnitExposureIsAtMostFive) {
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze missing";
    const std::string unitFile = folder.path() + "/units/velmo.service";
    writeFile(unitFile, serviceUnitText("/usr/bin/true"));
    int status = -1;
    std::string out;
    ASSERT_EQ(runProgram({"/usr/bin/systemd-analyze", "security", "--offline=yes", "--threshold=50", unitFile}, status,
                         &out),
              0);
    EXPECT_EQ(status, 0) << out.substr(out.rfind("Overall") == std::string::npos ? 0 : out.rfind("Overall"));
}

// ---- the client watch ----------------------------------------------------------

TEST(ServiceHost, ClientWatchEndsAtOnceWithoutAClient) {
    TempFolder folder;
    std::atomic<int> stops{0};
    auto started = std::chrono::steady_clock::now();
    clientWatcherThread(folder.path() + "/velmo.lock", std::chrono::milliseconds(1000), [&] { ++stops; });
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    EXPECT_EQ(stops.load(), 0);
    // An unlocked file left by an earlier client counts as absent too, and so
    // does a lock of the other kind.
    NamedMutex leftover;
    ASSERT_EQ(leftover.TakeFlock(folder.path() + "/velmo.lock", 0640), 0);
    leftover.Release();
    clientWatcherThread(folder.path() + "/velmo.lock", std::chrono::milliseconds(1000), [&] { ++stops; });
    EXPECT_EQ(stops.load(), 0);
    ASSERT_EQ(leftover.TakeExisting(folder.path() + "/velmo.lock"), 0);
    clientWatcherThread(folder.path() + "/velmo.lock", std::chrono::milliseconds(1000), [&] { ++stops; });
    EXPECT_EQ(stops.load(), 0);
}

TEST(ServiceHost, ClientWatchStopsOnceTheClientIsGone) {
    TempFolder folder;
    const std::string lock = folder.path() + "/velmo.lock";
    NamedMutex client;
    ASSERT_EQ(client.TakeFlock(lock, 0640), 0);
    // The client goes only after the watcher has found it present a few
    // times, however late the watcher's thread starts.
    std::atomic<int> stops{0}, looks{0};
    std::thread watch([&] {
        clientWatcherThread(lock, std::chrono::milliseconds(20), [&] { ++stops; }, [&] { ++looks; });
    });
    EXPECT_TRUE(waitUntil([&] { return looks.load() >= 3; }, std::chrono::seconds(30)));  // the first look and two rounds with the client present
    EXPECT_EQ(stops.load(), 0);
    client.Release();
    EXPECT_TRUE(waitUntil([&] { return stops.load() == 1; }));
    watch.join();
    EXPECT_EQ(stops.load(), 1);
}

// The service reports ready once the watch has started: a client that ends
// right after that must still stop it, so the first look comes before.
TEST(ServiceHost, ClientWatchHasLookedWhenItsStartReturns) {
    TempFolder folder;
    const std::string lock = folder.path() + "/velmo.lock";
    NamedMutex client;
    ASSERT_EQ(client.TakeFlock(lock, 0640), 0);
    auto stops = std::make_shared<std::atomic<int>>(0);
    auto looks = std::make_shared<std::atomic<int>>(0);
    std::string error;
    ASSERT_TRUE(startClientWatch(lock, std::chrono::milliseconds(20), [stops] { ++*stops; }, error,
                                 [looks] { ++*looks; }))
        << error;
    EXPECT_GE(looks->load(), 1);
    client.Release();
    EXPECT_TRUE(waitUntil([&] { return stops->load() == 1; })) << "the client that was there at the start is missed";
}

TEST(ServiceHost, ClientWatchWithoutItsThreadFailsWithItsTextAndALaterOneWatches) {
    TempFolder folder;
    const std::string lock = folder.path() + "/velmo.lock";
    NamedMutex client;
    ASSERT_EQ(client.TakeFlock(lock, 0640), 0);
    auto stops = std::make_shared<std::atomic<int>>(0);
    auto looks = std::make_shared<std::atomic<int>>(0);
    std::string error;
    ThreadTesting::refuse(kClientWatchThreadSite, 1);
    EXPECT_FALSE(startClientWatch(lock, std::chrono::milliseconds(20), [stops] { ++*stops; }, error,
                                  [looks] { ++*looks; }));
    ThreadTesting::refuse(kClientWatchThreadSite, 0);
    EXPECT_EQ(error, "Client watch thread creation failed with error " + std::to_string(EAGAIN));
    // Once the watch has found the client present, the client may go.
    ASSERT_TRUE(startClientWatch(lock, std::chrono::milliseconds(20), [stops] { ++*stops; }, error,
                                 [looks] { ++*looks; }));
    EXPECT_TRUE(waitUntil([&] { return looks->load() >= 1; }, std::chrono::seconds(30))) << "the watch never looked";
    client.Release();
    EXPECT_TRUE(waitUntil([&] { return stops->load() == 1; })) << "only the second watch runs";
}

// ---- the unit's capability set -------------------------------------------------

namespace {

// The unit's CapabilityBoundingSet as a setpriv bounding-set argument.
std::string unitBoundingSet() {
    const std::string unit = serviceUnitText("/usr/bin/true");
    const std::string key = "CapabilityBoundingSet=";
    size_t at = unit.find(key);
    std::istringstream caps(unit.substr(at + key.size(), unit.find('\n', at) - at - key.size()));
    std::string set = "-all";
    for (std::string cap; caps >> cap;) {
        std::string name = cap.substr(4);  // without "CAP_"
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        set += ",+" + name;
    }
    return set;
}

int runInNetns(const std::string& bounding, const std::string& commands) {
    int status = -1;
    std::string out;
    int error = runProgram({"/usr/bin/unshare", "-n", "/usr/bin/setpriv", "--bounding-set=" + bounding, "--",
                            "/bin/sh", "-c", commands + " 2>&1"},
                           status, &out);
    return error == 0 ? status : -1;
}

}  // namespace

TEST(ServiceCapabilities, UnitSetCoversTunRoutesAndFirewall) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (network namespace)";
    const std::string bounding = unitBoundingSet();
    EXPECT_EQ(bounding, "-all,+net_admin,+net_raw,+chown");
    const std::string steps =
        "ip tuntap add dev velmo-server mode tun && ip addr add 172.30.0.1/16 dev velmo-server && "
        "ip link set velmo-server up && ip route add 10.213.0.0/16 dev velmo-server metric 200 && "
        "nft add table inet velmo_cap_test && nft add chain inet velmo_cap_test c '{ type filter hook input priority 0; }'";
    EXPECT_EQ(runInNetns(bounding, steps), 0);
    // The set does bite: without it the same steps fail.
    EXPECT_NE(runInNetns("-all,+chown", steps), 0);
}

TEST_F(ServiceProcess, ConsoleComesUpUnderTheUnitsCapabilities) {
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int err = ::open((folder.path() + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(err, 2);
        ::setenv("VELMO_CONFIG", (folder.path() + "/velmo.conf").c_str(), 1);
        const std::string bounding = "--bounding-set=" + unitBoundingSet();
        const char* script =
            "mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -p /run/lock /run/velmo && "
            "mount --bind \"$0\" /run/velmo && exec /usr/bin/setpriv \"$1\" -- \"$2\" /RunConsole";
        ::execlp("unshare", "unshare", "-n", "-m", "--propagation", "private", "sh", "-c", script, runFolder.c_str(),
                 bounding.c_str(), VELMO_SERVICE_PROGRAM, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const int fd = connectWhenUp();
    ASSERT_GE(fd, 0) << readFile(folder.path() + "/stderr");
    EXPECT_EQ(roundTrip(fd, R"({"req":100,"hello":1})"), R"({"ok":103,"rpl":100})");
    ::close(fd);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(waitExit(), 0);
}
