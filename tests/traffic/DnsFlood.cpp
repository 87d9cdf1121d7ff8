// The DNS flood of DnsFlood.h: messages written from RFC 1035 here.

#include "DnsFlood.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "ForwardingLab.h"

namespace velmo_test {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint16_t kDnsPort = 53;
// How long each query socket waits for its answer before it is closed and left out of the answered
// count.
constexpr auto kAnswerWait = 2s;

sockaddr_in serverAddress(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, kForwardServer, &a.sin_addr);
    return a;
}

// A query of type A for q<n>.example, id n.
std::vector<uint8_t> query(uint64_t n) {
    // Header: the ID is the low 16 bits of n (n = 300 gives 0x01 0x2C; n = 70000 gives ID 4464).
    // Flags 0x0100 ask for recursion. QDCOUNT is 1 and the other three counts are 0. The name
    // still uses the full n, so each name stays distinct.
    std::vector<uint8_t> m = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    // For n = 42 the name is encoded as length 3, "q42", then length 7, "example". The insert at
    // the end adds the zero root label, then QTYPE 1 (A) and QCLASS 1 (IN).
    const std::string label = "q" + std::to_string(n);
    m.push_back(static_cast<uint8_t>(label.size()));
    m.insert(m.end(), label.begin(), label.end());
    m.push_back(7);
    for (char c : std::string("example")) m.push_back(static_cast<uint8_t>(c));
    m.insert(m.end(), {0, 0, 1, 0, 1});
    return m;
}

// The question, then one A answer through a pointer to the question's name.
std::vector<uint8_t> answer(const uint8_t* q, size_t n) {
    // Skips the question name's labels by their length bytes until the zero root label. The +5
    // then covers the root byte, QTYPE and QCLASS. For q42.example: at moves 12 → 16 → 24, stops
    // on the zero, and becomes 29, so the header and question are copied.
    size_t at = 12;
    while (at < n && q[at] != 0) at += q[at] + 1u;
    at += 5;
    // A datagram shorter than a header, or a name running past its end, gives an empty reply, and
    // the server sends nothing back.
    if (n < 12 || at > n) return {};
    std::vector<uint8_t> r(q, q + at);
    // Flags 0x8180 mark a response with recursion desired and available and no error; r[7] sets
    // the low byte of ANCOUNT to 1.
    r[2] = 0x81;
    r[3] = 0x80;
    r[7] = 1;
    // One answer whose name is a pointer to offset 12, the question's name, with type A, class IN,
    // TTL 60, RDLENGTH 4 and then the four address bytes.
    r.insert(r.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 203, 0, 113, 50});
    return r;
}

}  // namespace

FloodServers::FloodServers(const Netns& net, uint16_t tcpPort) {
    thread = std::thread([this, &net, tcpPort] {
        int dns = -1, dnsTcp = -1, tcp = -1, tcpUdp = -1;
        if (net.enter()) {
            // Each call fills a TCP and a UDP descriptor for its port. Only the UDP one on port 53
            // and the TCP one on tcpPort are polled.
            const bool a = bindForwardServer(kDnsPort, 16, dnsTcp, dns);
            const bool b = bindForwardServer(tcpPort, 1024, tcp, tcpUdp);
            up = a && b;
        }
        // Set even when entering the namespace or binding fails, so the constructor stops waiting.
        // ready() then reports false and the loop below never runs.
        started = true;
        const auto end = Clock::now() + 600s;
        while (up && !stop && Clock::now() < end) {
            pollfd p[2] = {{dns, POLLIN, 0}, {tcp, POLLIN, 0}};
            // The 20 ms timeout lets the loop see stop soon, so the destructor's join does not
            // hang.
            if (poll(p, 2, 20) <= 0) continue;
            if (p[0].revents & POLLIN) {
                uint8_t buffer[1500];
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t n = recvfrom(dns, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (n > 0) {
                    // Counts every datagram received, including malformed ones that get no reply.
                    ++queries;
                    const auto out = answer(buffer, static_cast<size_t>(n));
                    if (!out.empty())
                        sendto(dns, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
                }
            }
            if (p[1].revents & POLLIN) {
                // Accepting and closing at once is enough for the client's connect to succeed and
                // be counted.
                const int c = accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    ++accepted;
                    close(c);
                }
            }
        }
        // Descriptors left at -1 were never opened and are skipped.
        for (int fd : {dns, dnsTcp, tcp, tcpUdp})
            if (fd >= 0) close(fd);
    });
    // Waits up to 10 s for the thread to finish setup; only after that does ready() tell whether
    // both servers are bound.
    const auto end = Clock::now() + 10s;
    while (!started && Clock::now() < end) std::this_thread::sleep_for(1ms);
}

FloodServers::~FloodServers() {
    // The thread sees stop within one poll period and then closes its sockets, so join returns.
    stop = true;
    thread.join();
}

FloodFigures runDnsFlood(uint64_t count, uint64_t ratePerSecond, uint16_t tcpPort, int tcpIntervalMs,
                         uint64_t minTcpTries) {
    FloodFigures figures;
    // Shared with the connection thread, which keeps connecting until the queries are finished and
    // at least minTcpTries connections were tried.
    std::atomic<bool> queriesDone{false};
    std::atomic<uint64_t> tcpTries{0}, tcpRefused{0};
    // The TCP side runs in the same namespace: a thread inherits it.
    std::thread connections([&] {
        const sockaddr_in to = serverAddress(tcpPort);
        const auto end = Clock::now() + 600s;
        while ((!queriesDone || tcpTries < minTcpTries) && Clock::now() < end) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            setTimeouts(fd, 3);
            ++tcpTries;
            // Any failed connect counts as refused, whatever its cause.
            if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) ++tcpRefused;
            close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(tcpIntervalMs));
        }
    });

    // One per outstanding query: its own socket and its send time, checked against kAnswerWait.
    struct Waiting {
        int fd;
        Clock::time_point sent;
    };
    std::vector<Waiting> waiting;
    std::vector<pollfd> polls;
    const sockaddr_in to = serverAddress(kDnsPort);
    const auto start = Clock::now();
    uint64_t sent = 0;
    const auto deadline = start + 600s;
    while ((sent < count || !waiting.empty()) && Clock::now() < deadline) {
        // Queries due by now, each from a new socket (a new source port).
        const auto now = Clock::now();
        // Number of queries that should be out by now, capped at count. For example, with a rate
        // of 100 and 0.25 s elapsed, 1 + 25 = 26 are due, and the first goes out at once. A rate
        // of 0 makes all of them due.
        const uint64_t due =
            ratePerSecond == 0
                ? count
                : std::min<uint64_t>(count, 1 + static_cast<uint64_t>(std::chrono::duration<double>(now - start).count() *
                                                                      static_cast<double>(ratePerSecond)));
        // Unpaced, 32 wait at a time.
        while (sent < due && (ratePerSecond != 0 || waiting.size() < 32)) {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            // If a socket cannot be opened, sending stops for this pass and resumes on the next.
            if (fd < 0) break;
            const auto q = query(sent);
            sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            waiting.push_back({fd, Clock::now()});
            ++sent;
            ++figures.queries;
        }
        polls.clear();
        for (const auto& w : waiting) polls.push_back({w.fd, POLLIN, 0});
        // With nothing waiting this just sleeps about 1 ms, which paces the loop.
        poll(polls.data(), polls.size(), 1);
        // Compacts waiting in place. Since kept never passes i, polls[i] still belongs to the
        // entry read at i.
        size_t kept = 0;
        for (size_t i = 0; i < waiting.size(); ++i) {
            uint8_t buffer[1500];
            const bool answered = (polls[i].revents & POLLIN) && recv(waiting[i].fd, buffer, sizeof buffer, 0) > 0;
            if (answered) ++figures.answered;
            // Any datagram received counts as an answer. Sockets still unanswered after
            // kAnswerWait are closed without counting.
            if (answered || Clock::now() - waiting[i].sent > kAnswerWait) {
                close(waiting[i].fd);
                continue;
            }
            waiting[kept++] = waiting[i];
        }
        waiting.resize(kept);
    }
    for (const auto& w : waiting) close(w.fd);
    // Set before the join so the connection thread can leave its loop once it has made minTcpTries
    // attempts.
    queriesDone = true;
    connections.join();
    // Read after the join, so the counts are final.
    figures.tcpTries = tcpTries;
    figures.tcpRefused = tcpRefused;
    return figures;
}

}  // namespace velmo_test
