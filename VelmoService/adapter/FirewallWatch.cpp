/*
 * Watches for nftables ruleset changes on a thread of its own and calls the check after each
 * change burst and at each periodic look. run polls the stop fd and, when one could be opened, a
 * netlink socket joined to the nftables group. A notification opens a burst, and the check runs
 * true once changes have been quiet for kQuietTime or the burst has lasted kLongestBurst. With
 * nothing pending, it runs false every kLookInterval. start hands the socket to the thread, which
 * closes it when the stop fd ends the loop.
 */
#include "FirewallWatch.h"

#include <cerrno>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

#include "ThreadStart.h"

namespace {

using Clock = std::chrono::steady_clock;

// A socket that hears every nftables change of this namespace; -1 with errno
// when it cannot be had.
int openNotifications() {
    // Non-blocking, so drain stops as soon as the queue is empty.
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_NETFILTER);
    if (fd < 0) return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    int group = NFNLGRP_NFTABLES;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
        // errno is saved across close so the caller can test it with shortage.
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// The host is short of descriptors or memory, which a start reports; any
// other refusal is the kernel's lasting answer.
bool shortage(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS; }

// Reads what is queued; true when anything (or an overrun) was there.
bool drain(int fd) {
    bool any = false;
    char buffer[16384];
    // At most 256 reads per wake, so a steady stream cannot hold the thread; the contents are
    // never parsed, only their presence counts.
    for (int i = 0; i < 256; ++i) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            any = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == ENOBUFS) {
            any = true;  // lost notifications: a change happened
            continue;
        }
        // An empty queue, EOF or any other error ends the drain.
        break;
    }
    return any;
}

int millisUntil(Clock::time_point when) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
    // An overdue time gives 0, so poll returns at once.
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

OperationResult CFirewallWatch::start(Check check) {
    std::lock_guard lock(mutex);
    // Once a start has succeeded, every later call returns Success without starting anything, even
    // after join.
    if (thread.joinable() || started) return OperationResult::Success();
    int notifications = openNotifications();
    // Any other refusal leaves notifications at -1, and the thread runs with periodic looks only.
    if (notifications < 0 && shortage(errno))
        return OperationResult::SystemFailure("Firewall watch socket cannot be made ", static_cast<uint32_t>(errno));
    try {
        thread = ThreadStart::make(kThreadSite,
                                   [this, notifications, check = std::move(check)] { run(notifications, check); });
    } catch (const std::system_error& e) {
        // The thread never ran, so the socket it would have owned is closed here.
        if (notifications >= 0) ::close(notifications);
        return OperationResult::SystemFailure("Firewall watch thread cannot be made ",
                                              static_cast<uint32_t>(e.code().value()));
    }
    started = true;
    return OperationResult::Success();
}

void CFirewallWatch::join() {
    std::thread ending;
    {
        std::lock_guard lock(mutex);
        // The thread is taken under the lock but joined outside it, so a second join finds nothing
        // to wait for.
        ending.swap(thread);
    }
    if (ending.joinable()) ending.join();
}

void CFirewallWatch::run(int notifications, Check check) {
    Clock::time_point nextLook = Clock::now() + kLookInterval;
    bool pending = false;
    Clock::time_point quietAt{}, burstEnd{};
    for (;;) {
        // Example: notifications at 0, 200, 400 and 600 ms keep moving quietAt, so the check runs
        // at 850 ms; a steady stream instead fires at burstEnd, 1000 ms after the first.
        Clock::time_point wake = pending ? std::min(quietAt, burstEnd) : nextLook;
        pollfd fds[2] = {{stopFd, POLLIN, 0}, {notifications, POLLIN, 0}};
        int ready = ::poll(fds, notifications >= 0 ? 2 : 1, millisUntil(wake));
        if (ready < 0 && errno != EINTR) break;
        // Any event on the stop fd ends the thread, an error included.
        if (fds[0].revents != 0) break;
        // Only a drain that actually found something starts or extends a burst.
        if (notifications >= 0 && fds[1].revents != 0 && drain(notifications)) {
            seen.fetch_add(1);
            Clock::time_point now = Clock::now();
            // burstEnd is fixed at the first notification of a burst and not moved by later ones.
            if (!pending) burstEnd = now + kLongestBurst;
            pending = true;
            quietAt = now + kQuietTime;
        }
        Clock::time_point now = Clock::now();
        if (pending && (now >= quietAt || now >= burstEnd)) {
            pending = false;
            // The check runs on this thread, so changes made meanwhile queue up and start the next
            // burst.
            check(true);
            // Every check restarts the periodic interval, so a look never follows a check sooner
            // than kLookInterval.
            nextLook = Clock::now() + kLookInterval;
        } else if (!pending && now >= nextLook) {
            check(false);
            nextLook = Clock::now() + kLookInterval;
        }
    }
    if (notifications >= 0) ::close(notifications);
}
