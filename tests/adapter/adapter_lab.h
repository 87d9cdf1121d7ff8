/*
 * Helpers shared by the root tests of the adapter. A gtest environment moves the process into a
 * fresh network namespace and records in one flag whether every setup step worked, and
 * ADAPTER_NEEDS_NAMESPACE skips any test when that flag is false. Shell helpers run `ip` and `nft`
 * and return their text or parsed JSON, and small readers turn route listings into RouteSeen
 * records. The packet builders layer up: udpPacket and tcpSyn build a transport header, then
 * ipv4Packet wraps it and fills in both checksums.
 */
#pragma once
// Root tests of the adapter: each test program moves into a network namespace
// of its own before any thread starts (ctest runs each test in its own
// process, so every test gets a fresh one that dies with it). The kernel's
// state is read back with `ip -j` and `nft -j`, independently of our netlink
// code; packets are built here by hand.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "VpnWrapper.h"

namespace adapterlab {

// Function-local static, so every test in the program sees the one flag
// NamespaceEnvironment::SetUp sets. It stays false when the process is not root, /dev/net/tun is
// not usable, unshare fails or any later step fails.
inline bool& namespaceReady() {
    static bool ready = false;
    return ready;
}

// Writes the whole text in a single write(2); a short write counts as failure, as does a path that
// cannot be opened for writing. The /proc/sys files this is used on take their value in one write.
inline bool writeFile(const char* path, const char* text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, text, strlen(text)) == static_cast<ssize_t>(strlen(text));
    ::close(fd);
    return ok;
}

// Both output streams are discarded and system()'s raw status is returned, so only zero means the
// shell ran the command and it exited with code zero.
inline int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

class NamespaceEnvironment : public ::testing::Environment {
public:
    // Each step returns early on failure, leaving the flag false so tests skip instead of touching
    // the host's network.
    void SetUp() override {
        if (geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) return;
        // The calling thread, and threads it starts later, enter a new namespace whose only link
        // is a loopback that is down; that is why lo is brought up next. rp_filter is then set to
        // strict on all and default, and forwarding is turned off.
        if (::unshare(CLONE_NEWNET) != 0) return;
        // The server's firewall step never reaches a firewalld of the host.
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velmo-test-no-system-bus", 1);
        // /proc/sys/net shows the namespace of the process that opens it.
        namespaceReady() = run("ip link set lo up") == 0 &&
                           writeFile("/proc/sys/net/ipv4/conf/all/rp_filter", "1") &&
                           writeFile("/proc/sys/net/ipv4/conf/default/rp_filter", "1") &&
                           writeFile("/proc/sys/net/ipv4/ip_forward", "0");
    }
};

// The do/while(0) makes the macro a single statement. GTEST_SKIP returns from the enclosing
// function, so the macro belongs in SetUp or at the top of a test body.
#define ADAPTER_NEEDS_NAMESPACE()                                                             \
    do {                                                                                      \
        if (!::adapterlab::namespaceReady()) GTEST_SKIP() << "needs root and /dev/net/tun"; \
    } while (0)

// Returns the command's stdout read through a pipe, with stderr discarded, or an empty string when
// popen fails. The exit status is not examined, so a failing command yields whatever it printed.
inline std::string capture(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// Parsing does not throw (third argument false). Text that is not JSON, including empty output,
// becomes an empty array, so a loop over the result runs zero times.
inline nlohmann::json captureJson(const std::string& command) {
    std::string text = capture(command);
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    return j.is_discarded() ? nlohmann::json::array() : j;
}

// The result is in network byte order, as inet_pton stores it. Text that does not parse leaves the
// zero-initialised address.
inline uint32_t ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// Takes a network-order address, as ip() returns it, and formats it as dotted quad.
inline std::string ipText(uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// Counts the process's open descriptors by listing /proc/self/fd, skipping the . and .. entries.
inline size_t openFdCount() {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n - 1;  // the directory's own fd
}

// True when `ip` can show a link of that name in the current namespace.
inline bool linkExists(const std::string& name) { return run("ip link show dev " + name) == 0; }

template <typename F>
bool waitFor(F condition, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// Routes of the main table on the device, as "a.b.c.d/len" with protocol and metric.
struct RouteSeen {
    // Text as `ip -j` prints it; a field missing from a route's JSON stays empty, and a missing
    // metric stays 0.
    std::string dst, protocol, scope, prefsrc;
    int metric = 0;
};
inline std::vector<RouteSeen> routesOf(const std::string& device) {
    std::vector<RouteSeen> seen;
    for (const auto& r : captureJson("ip -j -d route show table main dev " + device)) {
        RouteSeen s;
        s.dst = r.value("dst", "");
        if (s.dst == "default") s.dst = "0.0.0.0/0";
        if (s.dst.find('/') == std::string::npos) s.dst += "/32";
        s.protocol = r.value("protocol", "");
        s.scope = r.value("scope", "");
        s.prefsrc = r.value("prefsrc", "");
        s.metric = r.value("metric", 0);
        seen.push_back(s);
    }
    return seen;
}
// Keeps only the routes whose protocol reads "static".
inline std::vector<RouteSeen> staticRoutesOf(const std::string& device) {
    std::vector<RouteSeen> out;
    for (auto& r : routesOf(device))
        if (r.protocol == "static") out.push_back(r);
    return out;
}

// The prefixes that cover everything but one /32: 0/0 minus it, 32 routes.
inline std::vector<TrafficAdapter::routePrefix> everythingBut(uint32_t excluded) {
    std::vector<TrafficAdapter::routePrefix> routes;
    uint32_t host = ntohl(excluded);
    for (int len = 1; len <= 32; ++len) {
        uint32_t mask = len == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> len);
        uint32_t flipped = (host ^ (1u << (32 - len))) & mask;
        routes.push_back({htonl(flipped), static_cast<uint8_t>(len)});
    }
    return routes;
}

// ---- packets ----

inline uint16_t checksum(const uint8_t* data, size_t length, uint32_t sum = 0) {
    // Internet checksum. Big-endian 16-bit words are summed into 32 bits, and an odd last byte is
    // padded with a zero low byte. Carries are folded back until the sum fits in 16 bits, then the
    // sum is complemented. `sum` seeds it, for example with the pseudo-header. Over a header that
    // already holds its correct checksum, the result is 0.
    for (size_t i = 0; i + 1 < length; i += 2) sum += (uint32_t(data[i]) << 8) | data[i + 1];
    if (length & 1) sum += uint32_t(data[length - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Stores v big-endian (network order) at p.
inline void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// IPv4 header (20 bytes) + transport; checksums filled in.
inline std::vector<uint8_t> ipv4Packet(uint8_t protocol, uint32_t src, uint32_t dst, const std::vector<uint8_t>& transport) {
    // Version 4 with a 5-word header (0x45), total length, id 0x1234, don't-fragment and TTL 64.
    // src and dst are copied as given, so they must already be in network order, as ip() returns
    // them.
    std::vector<uint8_t> p(20 + transport.size());
    p[0] = 0x45;
    put16(&p[2], static_cast<uint16_t>(p.size()));
    put16(&p[4], 0x1234);
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = protocol;
    memcpy(&p[12], &src, 4);
    memcpy(&p[16], &dst, 4);
    // The header checksum covers only the 20 header bytes; bytes 10-11 are still zero from
    // construction while it is computed.
    put16(&p[10], checksum(p.data(), 20));
    memcpy(&p[20], transport.data(), transport.size());
    // Pseudo-header sum for the transport checksum.
    uint32_t sum = 0;
    // Pseudo-header: the source and destination as four 16-bit words, plus the protocol and the
    // transport length.
    for (int i = 12; i < 20; i += 2) sum += (uint32_t(p[i]) << 8) | p[i + 1];
    sum += protocol;
    sum += static_cast<uint32_t>(transport.size());
    // UDP's checksum sits at offset 6 of its header (20 + 6 = 26) and TCP's at offset 16 (20 + 16
    // = 36); any protocol other than UDP takes the TCP offset. The field is zeroed before summing
    // so its old bytes do not enter the result.
    size_t at = protocol == IPPROTO_UDP ? 26 : 36;
    put16(&p[at], 0);
    put16(&p[at], checksum(&p[20], transport.size(), sum));
    return p;
}

// UDP length counts the 8-byte header plus the payload. The checksum is left at zero for
// ipv4Packet to fill.
inline std::vector<uint8_t> udpPacket(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, const std::string& payload) {
    std::vector<uint8_t> u(8 + payload.size());
    put16(&u[0], sport);
    put16(&u[2], dport);
    put16(&u[4], static_cast<uint16_t>(u.size()));
    memcpy(&u[8], payload.data(), payload.size());
    return ipv4Packet(IPPROTO_UDP, src, dst, u);
}

// 20-byte TCP header: seq big-endian, ack 0, data offset 5 words (5 << 4), SYN only, window 65535,
// no options.
inline std::vector<uint8_t> tcpSyn(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, uint32_t seq) {
    std::vector<uint8_t> t(20);
    put16(&t[0], sport);
    put16(&t[2], dport);
    t[4] = uint8_t(seq >> 24);
    t[5] = uint8_t(seq >> 16);
    t[6] = uint8_t(seq >> 8);
    t[7] = uint8_t(seq);
    t[12] = 5 << 4;
    t[13] = 0x02;  // SYN
    put16(&t[14], 65535);
    return ipv4Packet(IPPROTO_TCP, src, dst, t);
}

// A UDP socket bound to address:port (0: any port); -1 on failure.
inline int udpSocket(uint32_t address, uint16_t port) {
    // When socket() fails, fd is -1 and is returned unchanged; when bind fails, the socket is
    // closed first. address must be in network order, while port is converted here with htons.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = address;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends one datagram to address (network order) and port (host order). True only when every byte
// went out in that call.
inline bool sendUdp(int fd, uint32_t address, uint16_t port, const std::string& payload) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = address;
    return ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(payload.size());
}

}  // namespace adapterlab
