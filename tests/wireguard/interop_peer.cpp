// A small driver of our engine for the interop tests and benchmarks: one
// tunnel between a TUN device and a UDP socket.
//
//   wireguard_interop_peer --tun NAME --port PORT --peer IP:PORT --key-file FILE
//                          --peer-key BASE64 [--keepalive S] [--max-seconds S]
//
// It creates the TUN device and then serves it; the caller gives the device
// its address. Ends on SIGTERM/SIGINT or after --max-seconds.
#include "WireGuardEngine.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {
// Written only by the signal handler; the main loop checks it once per wake-up, and a wake-up
// comes at least every 100 ms.
volatile sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

// Monotonic time in milliseconds, so timers are unaffected by wall-clock changes; for example 5 s
// and 250000000 ns gives 5250.
uint64_t nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

void logLine(const char* line) {
    fputs(line, stderr);
}

// IFF_NO_PI makes each read return a bare IP packet with no extra header, and O_NONBLOCK lets the
// drain loops stop at EAGAIN; the name is copied at most IFNAMSIZ-1 bytes, so ifr_name stays
// terminated.
int openTun(const std::string& name) {
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}
} // namespace

int main(int argc, char** argv) {
    std::string tun, peer, keyFile, peerKey;
    int port = 0, keepalive = 0, maxSeconds = 120;
    // Arguments are read as flag/value pairs: unknown flags are skipped and a trailing lone
    // argument is ignored; atoi gives 0 for non-numbers, so a bad --port is rejected below.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i], v = argv[i + 1];
        if (a == "--tun")
            tun = v;
        else if (a == "--port")
            port = atoi(v.c_str());
        else if (a == "--peer")
            peer = v;
        else if (a == "--key-file")
            keyFile = v;
        else if (a == "--peer-key")
            peerKey = v;
        else if (a == "--keepalive")
            keepalive = atoi(v.c_str());
        else if (a == "--max-seconds")
            maxSeconds = atoi(v.c_str());
    }
    std::string secret;
    // Only the first whitespace-separated token of the file is used; an unreadable file leaves it
    // empty and leads to the usage error.
    std::ifstream(keyFile) >> secret;
    size_t colon = peer.rfind(':');
    if (tun.empty() || port <= 0 || colon == std::string::npos || secret.empty() || peerKey.empty()) {
        fprintf(stderr, "usage: see the head of interop_peer.cpp\n");
        return 2;
    }
    sockaddr_in peerAddr{};
    peerAddr.sin_family = AF_INET;
    peerAddr.sin_port = htons(uint16_t(atoi(peer.substr(colon + 1).c_str())));
    if (inet_pton(AF_INET, peer.substr(0, colon).c_str(), &peerAddr.sin_addr) != 1) {
        fprintf(stderr, "bad peer address\n");
        return 2;
    }

    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);
    WireGuardEngine::setLogCallback(&logLine);

    WireGuardTunnelHandle tunnel =
        WireGuardEngine::createTunnel(secret.c_str(), peerKey.c_str(), nullptr, uint16_t(keepalive), 0);
    // The secret's text is wiped here, once it has been passed to the engine.
    std::fill(secret.begin(), secret.end(), '\0');
    if (!tunnel) {
        fprintf(stderr, "cannot create the tunnel\n");
        return 1;
    }
    int tunFd = openTun(tun);
    if (tunFd < 0) {
        fprintf(stderr, "cannot open TUN %s: %s\n", tun.c_str(), strerror(errno));
        return 1;
    }
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(uint16_t(port));
    // 4 << 20 is 4 MiB for each socket buffer, to absorb benchmark bursts.
    int size = 4 << 20;
    setsockopt(udp, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(udp, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // A failed socket() is reported here as well, after the setsockopt calls made on it.
    if (udp < 0 || bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
        fprintf(stderr, "cannot bind UDP %d: %s\n", port, strerror(errno));
        return 1;
    }
    // The caller can now give the TUN device its address.
    fprintf(stderr, "ready\n");

    // Both buffers exceed the largest IP packet, 65535 bytes; every engine call writes its output
    // into out, so each result is handled before the next call.
    std::vector<uint8_t> in(65600), out(65600);
    auto send = [&](uint64_t n) {
        sendto(udp, out.data(), n, 0, reinterpret_cast<sockaddr*>(&peerAddr), sizeof peerAddr);
    };
    auto handle = [&](WireGuardResult r) {
        switch (r.kind) {
        case WireGuardResultKind::WriteToNetwork:
            send(r.size);
            break;
        case WireGuardResultKind::WriteToTunnelIpv4:
        case WireGuardResultKind::WriteToTunnelIpv6:
            if (write(tunFd, out.data(), r.size) < 0 && errno != EAGAIN)
                fprintf(stderr, "TUN write: %s\n", strerror(errno));
            break;
        case WireGuardResultKind::Error:
            // For Error results the size field carries the error code.
            fprintf(stderr, "engine error %llu\n", static_cast<unsigned long long>(r.size));
            break;
        default:
            break;
        }
    };

    uint64_t end = nowMs() + uint64_t(maxSeconds) * 1000;
    uint64_t nextTick = nowMs();
    while (!stopRequested && nowMs() < end) {
        pollfd fds[2] = {{tunFd, POLLIN, 0}, {udp, POLLIN, 0}};
        uint64_t now = nowMs();
        // Sleep until the next tick is due, or not at all if it is already overdue.
        int wait = nextTick > now ? int(nextTick - now) : 0;
        poll(fds, 2, wait);
        // tick runs about every 100 ms and lets the engine act on its timers, such as
        // retransmissions and keepalives.
        if (nowMs() >= nextTick) {
            handle(WireGuardEngine::tick(tunnel, out.data(), uint32_t(out.size())));
            nextTick = nowMs() + 100;
        }
        // Drain a bounded batch from each side per wake-up.
        for (int i = 0; i < 64; ++i) {
            // A nonblocking read returns below zero once the device is drained; at most 64 packets
            // per side keep one side from starving the other.
            ssize_t n = read(tunFd, in.data(), in.size());
            if (n <= 0)
                break;
            handle(WireGuardEngine::encapsulate(tunnel, in.data(), uint32_t(n), out.data(), uint32_t(out.size())));
        }
        for (int i = 0; i < 64; ++i) {
            ssize_t n = recv(udp, in.data(), in.size(), 0);
            if (n <= 0)
                break;
            handle(WireGuardEngine::decapsulate(tunnel, in.data(), uint32_t(n), out.data(), uint32_t(out.size())));
        }
    }
    // The descriptors are closed before the tunnel is freed.
    close(udp);
    close(tunFd);
    WireGuardEngine::freeTunnel(tunnel);
    return 0;
}
