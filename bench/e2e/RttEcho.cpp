/*
 * Measures the 1-byte round trip. RttEchoServer opens its listener inside a namespace, then a
 * thread echoes whatever it reads on one connection at a time. stop() wakes that thread through an
 * eventfd, joins it, then closes both descriptors. roundTrips connects from another namespace,
 * sends kUnmeasured warm-up bytes and then count measured ones, and appends each measured trip in
 * microseconds; a failure ends that call's loop and only the first reason is kept.
 */
#include "RttEcho.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "netns_lab.h"

namespace e2e::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Before the measured ones: the path's first packets may wait on a handshake
// or a flow's set-up.
constexpr int kUnmeasured = 20;

// Turns off Nagle's algorithm so each one-byte send leaves at once instead of waiting to be
// coalesced.
bool noDelay(int fd) {
    int one = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

// Clamped at 0 so a passed deadline makes poll return at once; a negative timeout would make it
// wait forever.
int msLeft(Clock::time_point deadline) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return ms > 0 ? int(ms) : 0;
}

// One byte over fd and the same byte back, within the deadline.
bool echoOnce(int fd, char byte, Clock::time_point deadline) {
    // MSG_NOSIGNAL turns a closed peer into a failed send instead of SIGPIPE.
    if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return false;
    pollfd p{fd, POLLIN, 0};
    // Zero means the deadline passed and negative an error; both fail the echo.
    if (poll(&p, 1, msLeft(deadline)) <= 0) return false;
    char back = 0;
    return recv(fd, &back, 1, 0) == 1 && back == byte;
}

}  // namespace

// Stopping first means serve() never runs on closed descriptors.
RttEchoServer::~RttEchoServer() { stop(); }

bool RttEchoServer::start(const std::string& ns, const std::string& ip, uint16_t port) {
    listener_ = wglab::socketIn(ns, AF_INET, SOCK_STREAM, 0);
    wake_ = eventfd(0, EFD_CLOEXEC);
    int one = 1;
    sockaddr_in a = wglab::address(ip, port);
    // Any failed step returns false with errno's text; descriptors already opened are closed by
    // stop().
    if (listener_ < 0 || wake_ < 0 || setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 4) != 0) {
        error_ = "cannot listen on " + ip + ":" + std::to_string(port) + ": " + std::strerror(errno);
        return false;
    }
    // The thread starts only once listen succeeded, so stop() joins only after a successful start.
    thread_ = std::thread([this] { serve(); });
    return true;
}

void RttEchoServer::stop() {
    if (thread_.joinable()) {
        // Writing to the eventfd makes it readable, which ends serve()'s poll; the join finishes
        // before the descriptors close.
        uint64_t one = 1;
        (void)!write(wake_, &one, sizeof one);
        thread_.join();
    }
    if (listener_ >= 0) close(listener_);
    if (wake_ >= 0) close(wake_);
    // Resetting to -1 makes a second stop(), such as the destructor's, do nothing.
    listener_ = wake_ = -1;
}

void RttEchoServer::serve() {
    int connection = -1;
    char buf[4096];
    for (;;) {
        // The listener while no connection is open, the connection while one is.
        pollfd p[2] = {{wake_, POLLIN, 0}, {connection >= 0 ? connection : listener_, POLLIN, 0}};
        // EINTR loops back; any other poll error ends the thread.
        if (poll(p, 2, -1) < 0 && errno != EINTR) break;
        // The wake fd wins over pending data on the connection.
        if (p[0].revents) break;
        if (!p[1].revents) continue;
        if (connection < 0) {
            // A failed accept4 leaves connection at -1, so the next poll watches the listener
            // again.
            connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) noDelay(connection);
            continue;
        }
        ssize_t n = recv(connection, buf, sizeof buf, 0);
        // End of stream, an error or a short send closes the connection, and the loop goes back to
        // accepting.
        if (n <= 0 || send(connection, buf, size_t(n), MSG_NOSIGNAL) != n) {
            close(connection);
            connection = -1;
        }
    }
    if (connection >= 0) close(connection);
}

void roundTrips(RoundTrips& into, const std::string& ns, const std::string& ip, uint16_t port, int count,
                int timeoutMs) {
    // Several calls may share into; only the first failure's reason stays.
    auto failed = [&](const std::string& why) {
        if (into.why.empty()) into.why = why;
    };
    int fd = wglab::socketIn(ns, AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || !noDelay(fd)) {
        failed("no socket in " + ns);
        if (fd >= 0) close(fd);
        return;
    }
    // A connect bounded by the per-echo bound.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    // SO_SNDTIMEO also bounds connect on Linux; 1500 ms becomes {1 s, 500000 us}.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a = wglab::address(ip, port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        failed("no connection to " + ip + ":" + std::to_string(port) + ": " + std::strerror(errno));
        close(fd);
        return;
    }
    into.micros.reserve(into.micros.size() + size_t(count));
    for (int i = 0; i < kUnmeasured + count; ++i) {
        const auto start = Clock::now();
        // Bytes cycle 'a' to 'z' so consecutive echoes differ, and each deadline counts from that
        // echo's own start.
        if (!echoOnce(fd, char('a' + i % 26), start + std::chrono::milliseconds(timeoutMs))) {
            failed("an echo did not come back within " + std::to_string(timeoutMs) + " ms");
            break;
        }
        // With count 500 the loop sends 520 and records up to 500; the first 20 are timed but
        // dropped.
        if (i >= kUnmeasured)
            into.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    close(fd);
}

}  // namespace e2e::bench
