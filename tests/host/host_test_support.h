#pragma once
// Helpers of the service host tests: a private root-owned folder, clients of
// the control socket, bounded waits.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

}  // namespace hosttest
