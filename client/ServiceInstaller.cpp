#include "ServiceInstaller.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "OperationResult.h"
#include "StderrLine.h"
#include "TrustedDirectory.h"

extern char** environ;

bool ownProgramPath(std::string& path, int& error, const char* link) {
    // The buffer size of the service's own lookup; a path that fills it may
    // have been cut.
    constexpr size_t kBuffer = 5000;
    std::vector<char> buffer(kBuffer);
    const ssize_t n = ::readlink(link, buffer.data(), buffer.size());
    if (n < 0) {
        error = errno;
        return false;
    }
    if (static_cast<size_t>(n) >= buffer.size()) {
        error = ENAMETOOLONG;
        return false;
    }
    path.assign(buffer.data(), static_cast<size_t>(n));
    return true;
}

std::string serviceProgramBeside(const std::string& programPath) {
    const size_t slash = programPath.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : programPath.substr(0, slash + 1);
    return folder + "velmoservice";
}

namespace {

// Keeps the last non-empty line of a stream given in pieces (CR and blanks at
// its ends dropped); a line is held to 4 KiB.
class LastLine {
public:
    void feed(const char* data, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (data[i] == '\n') {
                finish();
            } else if (current.size() < 4096) {
                current.push_back(data[i]);
            }
        }
    }
    std::string take() {
        finish();
        return last;
    }
    // Whether a line so far held the text (the first 64 KiB are searched).
    bool saw(std::string_view text) const { return seen.find(text) != std::string::npos; }

private:
    void finish() {
        if (seen.size() < 65536) seen += current + '\n';
        const size_t begin = current.find_first_not_of(" \t\r");
        if (begin != std::string::npos) {
            const size_t end = current.find_last_not_of(" \t\r");
            last = current.substr(begin, end - begin + 1);
        }
        current.clear();
    }
    std::string current;
    std::string last;
    std::string seen;
};

// Why the elevator did not run the installer, on our stderr in the form of
// the installer's own failures; the reply stays kInstallRefused. pkexec
// ends with 126 when the user dismissed the dialog and with 127 when it was
// not authorised or found no authentication agent; its own line, passed on
// already, tells which in words, this line in a fixed form.
void reportRefusedElevation(int code, const LastLine& output) {
    const char* reason = code == 126                                   ? "the authentication was dismissed"
                         : output.saw("No authentication agent found") ? "no authentication agent"
                         : output.saw("Not authorized")                ? "not authorised"
                                                                       : "not authorised, or no authentication agent";
    StderrLine::write("pkexec failed with error " + std::to_string(code) + " (" + reason + ")");
}

}  // namespace

std::string launchElevatedInstaller(const std::string& elevator, const std::string& servicePath) {
    int errPipe[2] = {-1, -1};
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return kInstallRefused;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        ::close(errPipe[0]);
        ::close(errPipe[1]);
        return kInstallRefused;
    }
    bool prepared = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
                    posix_spawn_file_actions_adddup2(&actions, 2, 1) == 0 &&
                    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2) == 0;
    pid_t pid = -1;
    int spawned = -1;
    if (prepared) {
        // The arguments are world-visible: only the path and the switch.
        std::string argv0 = elevator, argv1 = servicePath, argv2 = "/InstallService";
        char* argv[] = {argv0.data(), argv1.data(), argv2.data(), nullptr};
        spawned = posix_spawn(&pid, elevator.c_str(), &actions, nullptr, argv, environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(errPipe[1]);
    if (spawned != 0) {
        ::close(errPipe[0]);
        if (prepared) StderrLine::write("pkexec failed with error " + systemErrorText(static_cast<uint32_t>(spawned)));
        return kInstallRefused;
    }

    // Read to its end (every writer gone), passing it on to our stderr.
    LastLine lastLine;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(errPipe[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        lastLine.feed(buffer, static_cast<size_t>(n));
        for (ssize_t done = 0; done < n;) {
            const ssize_t put = ::write(2, buffer + done, static_cast<size_t>(n - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) break;
            done += put;
        }
    }
    ::close(errPipe[0]);

    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) break;
        if (errno != EINTR) return kInstallRefused;
    }
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        if (code == 0) return "true";
        if (code == 126 || code == 127) {
            reportRefusedElevation(code, lastLine);
            return kInstallRefused;
        }
    }
    const std::string line = lastLine.take();
    if (line == kAlreadyInstalled) return "true";
    return line.empty() ? std::string(kInstallFailed) : line;
}

std::string installService(const std::string& elevator, const std::string& servicePath) {
    std::string service = servicePath;
    if (service.empty()) {
        std::string program;
        int error = 0;
        if (!ownProgramPath(program, error)) return "GetModuleFileName failed with error " + std::to_string(error);
        service = serviceProgramBeside(program);
    }
    // A missing program would only show as the elevator's refusal.
    if (::access(service.c_str(), F_OK) != 0) return kServiceMissing + service + ": " + strerrordesc_np(errno);
    std::string checked, reason;
    if (TrustedDirectory::checkRootProgram(service, checked, reason) != 0)
        return kUntrustedProgram + service + ": " + reason;
    return launchElevatedInstaller(elevator, checked);
}
