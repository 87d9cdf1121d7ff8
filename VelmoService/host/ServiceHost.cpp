#include "ServiceHost.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "CommandProtocol.h"
#include "Log.h"
#include "NamedMutex.h"
#include "StartReport.h"
#include "ThreadStart.h"
#include "TrustedDirectory.h"

extern char** environ;

const char* const kUsageText =
    "This is a service process of velmo. Please run velmo.exe instead.\n"
    "\n"
    "Alternatively, use this process with one of the following parameters:\n"
    "/RunConsole - run in console\n"
    "/InstallService - install server\n"
    "/UninstallService - uninstall service\n";

std::string commandToken(int argc, const char* const* argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ' ';
        line += argv[i];
    }
    size_t blank = line.rfind(' ');
    return blank == std::string::npos ? line : line.substr(blank + 1);
}

int runProgram(const std::vector<std::string>& argv, int& status, std::string* out, bool dropStderr) {
    status = -1;
    if (argv.empty()) return EINVAL;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    if (out && ::pipe2(pipeFds, O_CLOEXEC) != 0) return errno;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out) posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    if (dropStderr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int result = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (out) ::close(pipeFds[1]);
    if (result != 0) {
        if (out) ::close(pipeFds[0]);
        return result;
    }
    if (out) {
        char buffer[512];
        for (;;) {
            ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (out->size() < 65536) out->append(buffer, static_cast<size_t>(n));
        }
        ::close(pipeFds[0]);
    }
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0) {
        if (errno != EINTR) return errno;
    }
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return 0;
}

namespace {

// Runs systemctl with the arguments; the exit status, or -1 with spawnError set.
int systemctl(const serviceHandles& handles, std::vector<std::string> args, int& spawnError,
              std::string* out = nullptr, bool dropStderr = false) {
    args.insert(args.begin(), handles.systemctl);
    int status = -1;
    spawnError = runProgram(args, status, out, dropStderr);
    return spawnError == 0 ? status : -1;
}

std::string programPathOf(const serviceHandles& handles, int& error) {
    error = 0;
    if (!handles.programPath.empty()) return handles.programPath;
    char buffer[PATH_MAX + 1];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n < 0) {
        error = errno;
        return {};
    }
    if (static_cast<size_t>(n) >= sizeof buffer) {
        error = ENAMETOOLONG;
        return {};
    }
    return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

namespace {

// Sets `error` to "<call> failed with error <code>"; false, for the caller to
// return.
bool failedWith(std::string& error, const char* call, int code) {
    error = std::string(call) + " failed with error " + std::to_string(code);
    return false;
}

// Runs systemctl; a run that does not start or ends with a status other than 0
// is a failure of `call`, with the start's errno or else the status as code.
bool runSystemctl(const serviceHandles& handles, std::vector<std::string> args, const char* call,
                  std::string& error) {
    int spawnError = 0;
    int status = systemctl(handles, std::move(args), spawnError);
    if (status == 0) return true;
    return failedWith(error, call, spawnError != 0 ? spawnError : status);
}

// The state of a service that must be installed; "Service is not installed"
// otherwise.
bool QueryInstalledService(const serviceHandles& handles, ServiceState& state, std::string& error) {
    bool installed = false;
    if (!QueryServiceState(handles, installed, state, error)) return false;
    if (installed) return true;
    error = "Service is not installed";
    return false;
}

// systemctl's one-word answer, without the line end.
std::string firstWord(const std::string& out) {
    const size_t end = out.find_first_of(" \n");
    return end == std::string::npos ? out : out.substr(0, end);
}

}  // namespace

bool OpenServiceHandles(const serviceHandles& handles, bool& installed, std::string& error,
                        std::string* unitFileState) {
    installed = false;
    if (unitFileState) unitFileState->clear();
    if (::access(handles.systemctl.c_str(), X_OK) != 0) return failedWith(error, "OpenSCManager", errno);
    // No unit file: systemctl says so on stderr and prints nothing (later
    // versions print "not-found").
    std::string out;
    int spawnError = 0;
    systemctl(handles, {"is-enabled", handles.unitName}, spawnError, &out, true);
    if (spawnError != 0) return failedWith(error, "OpenService", spawnError);
    std::string state = firstWord(out);
    if (state == "not-found") state.clear();
    installed = state == "enabled";
    if (unitFileState) *unitFileState = state;
    return true;
}

bool QueryServiceState(const serviceHandles& handles, bool& installed, ServiceState& state, std::string& error,
                       std::string* unitFileState) {
    state = ServiceState::Unknown;
    if (!OpenServiceHandles(handles, installed, error, unitFileState)) return false;
    if (!installed) return true;
    std::string out;
    int spawnError = 0;
    systemctl(handles, {"is-active", handles.unitName}, spawnError, &out);
    if (spawnError != 0) return failedWith(error, "OpenService", spawnError);
    const std::string active = firstWord(out);
    if (active == "active" || active == "reloading")
        state = ServiceState::Running;
    else if (active == "inactive" || active == "failed")
        state = ServiceState::Stopped;
    else
        state = ServiceState::Other;
    return true;
}

bool StopService(const serviceHandles& handles, std::string& error) {
    ServiceState state = ServiceState::Unknown;
    if (!QueryInstalledService(handles, state, error)) return false;
    if (state != ServiceState::Running) {
        error = "Service is not running";
        return false;
    }
    return runSystemctl(handles, {"stop", "--no-block", handles.unitName}, "ControlService(SERVICE_CONTROL_STOP)",
                        error);
}

bool userOfUidText(const char* text, uid_t& uid, std::string& name) {
    if (text == nullptr || *text == '\0' || (text[0] == '0' && text[1] != '\0')) return false;
    uint64_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value >= UINT32_MAX) return false;  // (uid_t)-1 is no one
    }
    std::vector<char> buffer(4096);
    for (int attempt = 0; attempt < 6; ++attempt) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int r = ::getpwuid_r(static_cast<uid_t>(value), &entry, buffer.data(), buffer.size(), &found);
        if (r == ERANGE) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (r != 0 || found == nullptr || found->pw_name == nullptr || found->pw_name[0] == '\0') return false;
        uid = found->pw_uid;
        name = found->pw_name;
        return true;
    }
    return false;
}

namespace {

bool groupExists(const std::string& name) {
    std::vector<char> buffer(4096);
    for (int attempt = 0; attempt < 6; ++attempt) {
        struct group entry {};
        struct group* found = nullptr;
        const int r = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (r == ERANGE) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        return r == 0 && found != nullptr;
    }
    return false;
}

// Runs one of the group tools (its output is dropped: the installer's own
// lines are its errors); a failed start or a status other than 0 (or
// `alsoFine`) is a failure of `call`.
bool runGroupTool(const std::vector<std::string>& argv, int alsoFine, const char* call, std::string& error) {
    int status = -1;
    std::string out;
    const int spawnError = runProgram(argv, status, &out);
    if (spawnError != 0) return failedWith(error, call, spawnError);
    if (status != 0 && status != alsoFine) return failedWith(error, call, status);
    return true;
}

// The group that may use the socket, and the user who asked for the install
// in it. Membership counts from that user's next login.
bool ensureGroupMember(const serviceHandles& handles, std::string& error) {
    const std::string& group = handles.paths.group;
    // The user first: nothing is changed for a uid that names nobody.
    const char* source = ::getenv("PKEXEC_UID") != nullptr ? "PKEXEC_UID"
                         : ::getenv("SUDO_UID") != nullptr ? "SUDO_UID"
                                                           : nullptr;
    uid_t uid = 0;  // a plain root login: root needs no group
    std::string name;
    if (source != nullptr && !userOfUidText(::getenv(source), uid, name)) {
        error = std::string(source) + " is not a known user";
        return false;
    }
    // 9: the group exists (made since our look-up).
    if (!groupExists(group) && !runGroupTool({handles.groupadd, "--system", group}, 9, "groupadd", error))
        return false;
    if (uid == 0) return true;
    return runGroupTool({handles.gpasswd, "-a", name, group}, 0, "gpasswd", error);
}

// Writes a new unit file (0644, never over an existing one). 0, or the errno.
int writeUnitFile(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    bool written = ::fchmod(fd, 0644) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int writeError = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        writeError = errno;
    }
    if (written) return 0;
    ::unlink(path.c_str());
    return writeError;
}

// True when path is a regular file (not followed through a link) whose whole
// content is text.
bool isFileWithText(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    std::string content;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == text.size()) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || content.size() + static_cast<size_t>(n) > text.size()) break;
            content.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return content == text && !text.empty();
}

}  // namespace

bool InstallService(const serviceHandles& handles, std::string& error) {
    // The program first: nothing changes for one that others could alter,
    // since the unit runs it as root at every boot.
    int pathError = 0;
    const std::string program = programPathOf(handles, pathError);
    if (pathError != 0) return failedWith(error, "GetModuleFileName", pathError);
    const std::string unit = serviceUnitText(program);
    if (unit.empty()) return failedWith(error, "CreateService", EINVAL);
    std::string checked, reason;
    if (int refused = TrustedDirectory::checkRootProgram(program, checked, reason))
        return failedWith(error, "CreateService", refused);
    // Before the installed check: a second user who installs is added too.
    if (!ensureGroupMember(handles, error)) return false;
    if (int made = MakeClientMark(handles.paths)) return failedWith(error, "CreateMutex", made);
    bool installed = false;
    ServiceState state = ServiceState::Unknown;
    std::string unitFileState;
    if (!QueryServiceState(handles, installed, state, error, &unitFileState)) return false;
    if (installed) {
        error = "Service is already installed";
        return false;
    }
    // A unit that systemd knows (the package's, or one disabled since) is
    // enabled as it is: only where none is found is one written.
    const bool writing = unitFileState.empty();
    int spawnError = 0;
    if (writing) {
        if (int written = writeUnitFile(handles.unitPath, unit)) return failedWith(error, "CreateService", written);
        systemctl(handles, {"daemon-reload"}, spawnError);  // its failure does not stop the install
    }
    // The failure is the enable's own, whatever the clean-up after it meets.
    if (!runSystemctl(handles, {"enable", handles.unitName}, "CreateService", error)) {
        if (writing) {
            ::unlink(handles.unitPath.c_str());
            systemctl(handles, {"daemon-reload"}, spawnError);
        }
        return false;
    }
    return true;
}

bool UninstallService(const serviceHandles& handles, std::string& error) {
    ServiceState state = ServiceState::Unknown;
    if (!QueryInstalledService(handles, state, error)) return false;
    if (state != ServiceState::Stopped) {
        std::string ignored;
        StopService(handles, ignored);
    }
    if (!runSystemctl(handles, {"disable", handles.unitName}, "DeleteService", error)) return false;
    int pathError = 0;
    const std::string program = programPathOf(handles, pathError);
    const std::string own = pathError == 0 ? serviceUnitText(program) : std::string();
    if (!own.empty() && isFileWithText(handles.unitPath, own)) {
        if (::unlink(handles.unitPath.c_str()) != 0) return failedWith(error, "DeleteService", errno);
        int spawnError = 0;
        systemctl(handles, {"daemon-reload"}, spawnError);
    }
    return true;
}

void clientWatcherThread(const std::string& lockPath, std::chrono::milliseconds interval,
                         const std::function<void()>& stop, const std::function<void()>& looked) {
    // Read from the lock table, never by taking the lock: a client that
    // starts while the watch looks must not be turned away.
    const auto present = [&] {
        const bool held = NamedMutex::TestFlock(lockPath);
        if (looked) looked();
        return held;
    };
    if (!present()) return;  // no client at the start: never stop for it
    for (;;) {
        std::this_thread::sleep_for(interval);
        if (!present()) {
            stop();
            return;
        }
    }
}

bool startClientWatch(const std::string& lockPath, std::chrono::milliseconds interval, std::function<void()> stop,
                      std::string& error,
                      std::function<void()> looked) {
    // Returns only once the watch has looked: a client that is present when
    // the service reports ready, and ends right after, is seen and stops it.
    auto firstLook = std::make_shared<std::promise<void>>();
    std::future<void> firstLookDone = firstLook->get_future();
    try {
        ThreadStart::make(kClientWatchThreadSite, [lockPath, interval, stop = std::move(stop), looked = std::move(looked),
                                                   firstLook] {
            bool first = true;  // this thread's own
            clientWatcherThread(lockPath, interval, stop, [&] {
                if (looked) looked();
                if (first) firstLook->set_value();
                first = false;
            });
        }).detach();
    } catch (const std::system_error& e) {
        error = "Client watch thread creation failed with error " + std::to_string(e.code().value());
        return false;
    }
    firstLookDone.wait();
    return true;
}

namespace {

// Runs the pipe server until SIGTERM or SIGINT; the signals were blocked
// before any thread started, so only sigwait sees them.
int runServer(bool asService) {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // Leaked: the process ends with _exit, under detached threads.
    auto* server = new CMessagePipeServer(PipeServerPaths{}, processCommand);
    std::string error;
    // Before the socket, whose start may make the log (which then tells a
    // refused folder itself): the lines come in one order.
    reportSettingsAtStart();
    if (!server->Start(error)) {
        delete server;  // never started: no thread uses it
        // A live service's write lock on the running mark: say so, not only its errno.
        if (NamedMutex::Test(PipePaths::kServiceLock)) error += " (the velmo service is already running)";
        std::fprintf(stderr, "Init failed with error: %s\n", error.c_str());
        return 1;  // as a service too, so that systemd sees the failure
    }
    if (asService) {
        // The service must end with its client: without the watch it fails
        // its start as it would without its socket.
        bool watching = startClientWatch(PipePaths::kClientLock, std::chrono::milliseconds(1000), [] {
            std::string ignored;
            StopService(serviceHandles{}, ignored);
        }, error);
        if (!watching) {
            server->Stop();
            std::fprintf(stderr, "Init failed with error: %s\n", error.c_str());
            std::fflush(nullptr);
            ::_exit(1);
        }
        sd_notify(0, "READY=1");
    }
    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    if (asService) sd_notify(0, "STOPPING=1");
    server->Stop();
    std::fflush(nullptr);
    ::_exit(0);
}

int reportFailure(const std::string& error) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
}

}  // namespace

int serviceEntry(int argc, const char* const* argv) {
    const std::string token = commandToken(argc, argv);
    if (token == "/RunConsole") return runServer(false);
    if (token == "/RunService") return runServer(true);
    std::string error;
    if (token == "/InstallService") {
        // Said before anything is tried: otherwise the first tool that needs
        // root (groupadd) would fail with a reason of its own.
        if (::geteuid() != 0)
            return reportFailure("OpenSCManager failed with error " + std::to_string(EPERM) +
                                 " (installing the service needs root)");
        return InstallService(serviceHandles{}, error) ? 0 : reportFailure(error);
    }
    if (token == "/UninstallService") return UninstallService(serviceHandles{}, error) ? 0 : reportFailure(error);
    std::fputs(kUsageText, stdout);
    return 0;
}
