#include "ServiceInstaller.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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

bool launchElevatedInstaller(const std::string& elevator, const std::string& servicePath) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    bool prepared = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
                    posix_spawn_file_actions_adddup2(&actions, 2, 1) == 0;
    pid_t pid = -1;
    int spawned = -1;
    if (prepared) {
        // The arguments are world-visible: only the path and the switch.
        std::string argv0 = elevator, argv1 = servicePath, argv2 = "/InstallService";
        char* argv[] = {argv0.data(), argv1.data(), argv2.data(), nullptr};
        spawned = posix_spawn(&pid, elevator.c_str(), &actions, nullptr, argv, environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;

    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) break;
        if (errno != EINTR) return false;
    }
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        if (code == 126 || code == 127) return false;
    }
    return true;
}

std::string installService(const std::string& elevator) {
    std::string program;
    int error = 0;
    if (!ownProgramPath(program, error)) return "GetModuleFileName failed with error " + std::to_string(error);
    return launchElevatedInstaller(elevator, serviceProgramBeside(program)) ? "true" : kInstallRefused;
}
