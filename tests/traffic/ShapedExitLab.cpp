/*
 * Builds a lab for traffic over shaped links: the forwarding namespaces plus a veth between srv
 * and cli, internet services in net, a UDP sink and an on-request UDP flooder in net, and two
 * engines, an exit in srv and a client made in cli, joined through a relay on 10.204.0.1. start
 * must succeed before the flood, shape and watch calls; stop, also run by the destructor, undoes
 * it in reverse order. EchoWatch keeps a TCP echo running from cli and records its failures and
 * the longest gap between exchanges.
 */
#include "ShapedExitLab.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "MemoryFirewall.h"
#include "WintunVpn.h"

namespace velmo_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kRelayAddress[] = "10.204.0.1";  // srv's end of the cli link

// Gives -1 when the socket or the bind fails, closing the socket in the second case.
int boundUdp(const char* address, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = endpoint(address, port);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

// Sends `perSecond` datagrams a second for `seconds`, paced per millisecond.
void pacedSend(int fd, const sockaddr_in& to, double seconds, int perSecond, size_t size,
               const std::atomic<bool>* stop = nullptr) {
    const std::vector<uint8_t> datagram(size, 0x6b);
    const auto start = Clock::now();
    // Fractional seconds such as 2.5 become a clock duration.
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    uint64_t sent = 0;
    // Each 1 ms tick tops sent up to what is due by the tick's end, and sleep_until returns at
    // once for ticks already past, so a late thread catches up. With perSecond 300, tick 0 owes
    // 0.3 (none) and tick 3 owes 1.2 (one), about one datagram every 3.3 ms.
    for (auto tick = start; tick < end && !(stop && stop->load()); tick += 1ms) {
        std::this_thread::sleep_until(tick);
        const auto elapsed = std::chrono::duration<double>(tick + 1ms - start).count();
        const auto due = static_cast<uint64_t>(elapsed * perSecond);
        // With MSG_DONTWAIT a full socket buffer drops the datagram instead of blocking, and sent
        // moves on either way.
        for (; sent < due; ++sent)
            ::sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to);
    }
}

}  // namespace

ShapedExitLab::~ShapedExitLab() { stop(); }

// Each step that fails names itself in error and returns false.
bool ShapedExitLab::start(std::string& error) {
    auto fail = [&](const std::string& why) {
        error = why;
        return false;
    };
    if (!canMakeNamespaces()) return fail("needs CAP_NET_ADMIN and ip(8)");
    if (!ns_.make("q")) return fail("namespaces");
    if (!joinWithVeth(*ns_.srv, std::string(kRelayAddress) + "/24", *ns_.cli, "10.204.0.2/24", "q"))
        return fail("veth srv-cli");
    inet_ = std::make_unique<e2e::InetServices>(ns_.net->name, kForwardServer);
    if (!inet_->start()) return fail(inet_->error());
    // The sink and the flooder of net.
    inNamespace(*ns_.net, [&] {
        sink_ = boundUdp(kForwardServer, kSinkPort);
        flooderSocket_ = boundUdp(kForwardServer, kFloodPort);
    });
    if (sink_ < 0 || flooderSocket_ < 0) return fail("sockets in net");
    // Checking flooderStop_ every 50 ms poll and in pacedSend lets stop end even a long flood at
    // its next tick.
    flooder_ = std::thread([this] {
        // Asked by "seconds perSecond size", it floods the asker.
        while (!flooderStop_.load()) {
            pollfd p{flooderSocket_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            // At most 63 bytes are read, so the request stays zero-terminated for sscanf.
            char request[64] = {};
            sockaddr_in from{};
            socklen_t length = sizeof from;
            if (::recvfrom(flooderSocket_, request, sizeof request - 1, 0, reinterpret_cast<sockaddr*>(&from),
                           &length) <= 0)
                continue;
            double seconds = 0;
            int perSecond = 0;
            size_t size = 0;
            // A malformed request is ignored; a valid one floods the sender's own address and
            // port, then answers "done".
            if (std::sscanf(request, "%lf %d %zu", &seconds, &perSecond, &size) != 3) continue;
            pacedSend(flooderSocket_, from, seconds, perSecond, size, &flooderStop_);
            ::sendto(flooderSocket_, "done", 4, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
        }
    });

    // The backend, the relay and the exit engine live in srv; the calling
    // thread stays there until stop.
    if (!ns_.srv->enter()) return fail("enter srv");
    EngineLab::Options options;
    options.address = kRelayAddress;
    lab_ = std::make_unique<EngineLab>(options);
    exit_ = &lab_->add("net", true, std::make_shared<CWintunVpn>(std::make_shared<CMemoryFirewall>()));
    if (!lab_->start(*exit_) || !lab_->waitStatus(*exit_, 1)) return fail("exit engine not ready");
    bool started = false;
    // The client engine starts in a thread inside cli, so its start runs in cli's namespace.
    inNamespace(*ns_.cli, [&] {
        client_ = &lab_->add("laptop", false, std::make_shared<CWintunVpn>(std::make_shared<CMemoryFirewall>()));
        started = lab_->start(*client_);
    });
    if (!started) return fail("client engine");
    if (!EngineLab::eventually([&] { return client_->ownId() != 0xFFFFFFFF; }, 20s)) return fail("client id");
    lab_->relay()->raiseConfig();
    if (!lab_->waitSessions(*exit_, 1, 30s) || !lab_->waitSessions(*client_, 1, 30s) ||
        !lab_->waitStatus(*client_, 1, 30s))
        return fail("peer sessions");
    // The first packets start the tunnel's handshake: a whole echo must pass.
    if (e2e::probe(ns_.cli->name, kForwardServer, 30) < 0) return fail("no path from cli to net");
    return true;
}

// Engines go first; the fds are closed and set to -1, so the destructor's second stop does nothing
// more.
void ShapedExitLab::stop() {
    lab_.reset();  // stops both engines, their TUNs go with them
    flooderStop_ = true;
    if (flooder_.joinable()) flooder_.join();
    for (int* fd : {&sink_, &flooderSocket_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    inet_.reset();
    ns_.remove();
}

// "replace" lets a link be reshaped at a new rate any number of times.
bool ShapedExitLab::shape(const Netns& ns, const std::string& device, const std::string& rate) {
    // The burst takes a whole loopback packet (up to 64 KiB); the queue is
    // longer than any socket's buffer, so the senders' buffers fill first.
    return ns.run("tc qdisc replace dev " + device + " root tbf rate " + rate + " burst 80kb limit 1mb");
}

// The device name is looked up inside the command from its address, since joinWithVeth picks the
// name.
bool ShapedExitLab::shapeUplink(const std::string& rate) {
    // srv's veth to net is the one with 10.203.0.1.
    return shape(*ns_.srv, "$(ip -o -4 addr show to 10.203.0.1 | awk '{print $2}')", rate);
}

// The relay and the exit engine both live in srv, so their traffic crosses srv's loopback.
bool ShapedExitLab::shapeRelayLink(const std::string& rate) { return shape(*ns_.srv, "lo", rate); }

void ShapedExitLab::floodToInternet(double seconds, int perSecond, size_t size) {
    inNamespace(*ns_.cli, [&] {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        pacedSend(fd, endpoint(kForwardServer, kSinkPort), seconds, perSecond, size);
        ::close(fd);
    });
}

void ShapedExitLab::floodFromInternet(double seconds, int perSecond, size_t size) {
    inNamespace(*ns_.cli, [&] {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        const sockaddr_in server = endpoint(kForwardServer, kFloodPort);
        char request[64];
        // "%f" writes the double that the flooder reads back with "%lf".
        const int n = std::snprintf(request, sizeof request, "%f %d %zu", seconds, perSecond, size);
        ::sendto(fd, request, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
        // Read (and drop) the flood until the server says it is done; its
        // last word may be lost in the flood, so the wait is bounded.
        const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(seconds + 10));
        std::vector<uint8_t> buffer(2048);
        while (Clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
            // Only a 4-byte "done" ends the wait; flood datagrams of 4 bytes hold other bytes and
            // fail the compare.
            if (got == 4 && std::memcmp(buffer.data(), "done", 4) == 0) break;
        }
        ::close(fd);
    });
}

// Sums the exit engine's log lines holding any of these texts.
size_t ShapedExitLab::relayRestartLines() {
    size_t n = 0;
    for (const char* text : {"Relay socket recreated", "Relay socket stopped", "Connection closed with",
                             "Too many errors on VPN socket", "Too many unacknowledged beats", "No accnowleged"})
        n += exit_->count(text);
    return n;
}

ShapedExitLab::EchoWatch::EchoWatch(const ShapedExitLab& lab) {
    const Netns* ns = lab.ns_.cli.get();
    thread_ = std::thread([this, ns] {
        NetnsReturn back;
        if (!ns->enter()) return;
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The 30 s timeouts turn a stalled exchange into a failure instead of a hang.
        setTimeouts(fd, 30);
        const sockaddr_in a = endpoint(kForwardServer, e2e::kEchoPort);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            ++failures_;
            ::close(fd);
            return;
        }
        connected_ = true;
        char out[64], in[64];
        auto last = Clock::now();
        for (uint64_t round = 0; !stop_.load(); ++round) {
            // Each round fills the block with the round number's low byte, so a stale or
            // misordered echo fails the compare.
            std::memset(out, static_cast<int>(round), sizeof out);
            if (::send(fd, out, sizeof out, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof out) ||
                ::recv(fd, in, sizeof in, MSG_WAITALL) != static_cast<ssize_t>(sizeof in) ||
                std::memcmp(in, out, sizeof in) != 0) {
                ++failures_;
                break;
            }
            const auto now = Clock::now();
            // The gap includes the 20 ms sleep, so a smooth run records about 20 ms plus one round
            // trip.
            const int64_t pause = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
            if (pause > longestMs_.load()) longestMs_ = pause;
            last = now;
            ++exchanges_;
            std::this_thread::sleep_for(20ms);
        }
        // A stall at the end (or the failure that ended it) counts as well.
        const int64_t stalled = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last).count();
        if (stalled > longestMs_.load()) longestMs_ = stalled;
        ::close(fd);
    });
}

ShapedExitLab::EchoWatch::~EchoWatch() { stop(); }

// stop_ is checked once per round, so the join may wait for a blocked recv up to its 30 s timeout.
void ShapedExitLab::EchoWatch::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

}  // namespace velmo_test
