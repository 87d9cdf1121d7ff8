#pragma once
// The watch over the host's ruleset during a server run: one thread of its
// own (never the engine's worker) that listens to nftables change
// notifications (NETLINK_NETFILTER, group NFNLGRP_NFTABLES) and also looks
// every two seconds, and calls the check after each burst of changes (once
// the ruleset has been quiet for a moment) and at each look. The thread owns
// the netlink socket; the stop eventfd belongs to the owner of the watch,
// which may pass it to the check as the abort of its tool calls.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "OperationResult.h"

class CFirewallWatch {
public:
    // notified: true after a change notification, false at a periodic look.
    using Check = std::function<void(bool notified)>;

    static constexpr std::chrono::milliseconds kLookInterval{2000};
    static constexpr std::chrono::milliseconds kQuietTime{250};
    static constexpr std::chrono::milliseconds kLongestBurst{1000};
    static constexpr const char* kThreadSite = "firewall watch";

    // stopFd: an eventfd (or pipe) whose readability ends the thread.
    explicit CFirewallWatch(int stopFd) : stopFd(stopFd) {}
    ~CFirewallWatch() { join(); }
    CFirewallWatch(const CFirewallWatch&) = delete;
    CFirewallWatch& operator=(const CFirewallWatch&) = delete;

    // Opens the notification socket and starts the thread, both in the calling
    // thread's network namespace; once only. Fails, with nothing left running,
    // when the thread cannot be made or the socket cannot for lack of
    // descriptors or memory (a kernel that refuses it leaves the periodic
    // look); a later start may try again.
    OperationResult start(Check check);
    bool running() const {
        std::lock_guard lock(mutex);
        return thread.joinable();
    }
    // Waits for the thread after the stop fd was signalled; the check's tool
    // calls end at the same signal, so the wait is short.
    void join();
    // Notifications seen so far (tests).
    uint64_t notifications() const { return seen.load(); }

private:
    void run(int notifications, Check check);

    const int stopFd;
    mutable std::mutex mutex;  // guards thread: start and join may come from two threads
    std::thread thread;
    bool started = false;  // guarded by mutex
    std::atomic<uint64_t> seen{0};
};
