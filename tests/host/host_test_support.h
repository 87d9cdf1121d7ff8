#pragma once
// Helpers of the service host tests: a private root-owned folder, clients of
// the control socket, bounded waits.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "PipeFrame.h"

namespace hosttest {

#define SKIP_UNLESS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root"

// A 0755 folder of its own under /tmp; the server folder is "run" inside it.
class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/velmo-host-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) path_ = pattern;
        ::chmod(path_.c_str(), 0755);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string run() const { return path_ + "/run"; }

private:
    std::string path_;
};

inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// A connected client with a 5 s receive time-out; -1 with errno on failure.
inline int connectTo(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    struct timeval timeout {5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

inline std::optional<std::string> roundTrip(int fd, const std::string& request) {
    if (!writeMessage(fd, request)) return std::nullopt;
    std::string reply;
    if (!readMessage(fd, reply)) return std::nullopt;
    return reply;
}

// True when the server closed the connection (EOF, or reset).
inline bool seesEnd(int fd) {
    char c;
    for (;;) {
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

// Another account (a real uid in a forked child) that opens a file read-only
// and read-locks it, as anyone who may read the file can, until destroyed.
class ReadLockHolder {
public:
    ReadLockHolder(const std::string& path, uid_t uid) {
        int ready[2], quit[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        if (::pipe2(quit, O_CLOEXEC) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(quit[1]);
            char ok = 'n';
            if (::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0) {
                const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                struct flock lock {};
                lock.l_type = F_RDLCK;
                lock.l_whence = SEEK_SET;
                if (fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) == 0) ok = 'y';
            }
            (void)!::write(ready[1], &ok, 1);
            (void)!::read(quit[0], &ok, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(quit[0]);
        quitFd = quit[1];
        char ok = 0;
        holding = pid > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
        ::close(ready[0]);
    }
    ~ReadLockHolder() {
        if (quitFd >= 0) ::close(quitFd);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
    bool holding = false;

private:
    pid_t pid = -1;
    int quitFd = -1;
};

}  // namespace hosttest
