// TCP forwarding of server mode with real kernel stacks at both ends, in the
// namespaces of ForwardingLab.h: kernel clients in "cli" reach TCP servers on
// 198.51.100.10 in "net" only through the engine in "srv". Without
// CAP_NET_ADMIN the tests skip.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "ForwardingLab.h"
#include "Socket.h"

using namespace engine_test;
using velmo_test::inNamespace;
using velmo_test::setTimeouts;

namespace {

const char kServer[] = "198.51.100.10";
constexpr uint16_t kEchoPort = 7;       // echoes until EOF, then closes
constexpr uint16_t kClosedPort = 9;     // nothing listens
constexpr uint16_t kResetPort = 10;     // reads some bytes, then resets
constexpr uint16_t kFirstClosePort = 11;  // sends "bye", shuts down first, then counts what it reads

// The TCP servers of "net", one thread per connection.
class NetServers {
public:
    // Constructor. The server thread enters "net" and binds listeners on the echo, reset and
    // first-close ports. It sets ready only when all three bound, then sets started even on
    // failure, so the wait below always ends and startServices can assert on ready.
    explicit NetServers(const velmo_test::Netns& ns) {
        thread = std::thread([this, &ns] {
            std::vector<std::pair<int, uint16_t>> listeners;
            if (ns.enter()) {
                for (uint16_t port : {kEchoPort, kResetPort, kFirstClosePort}) {
                    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    int one = 1;
                    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
                    sockaddr_in a{};
                    a.sin_family = AF_INET;
                    a.sin_port = htons(port);
                    inet_pton(AF_INET, kServer, &a.sin_addr);
                    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 512) == 0)
                        listeners.emplace_back(fd, port);
                }
            }
            // The poll loop below indexes listeners[0..2], so it must not run unless all three
            // exist.
            ready = listeners.size() == 3;
            started = true;
            const auto end = std::chrono::steady_clock::now() + 300s;
            // The loop ends on stop, on a failed setup, or after 300 s, so a test that never
            // destroys the servers cannot hang the thread forever.
            while (!stop && ready && std::chrono::steady_clock::now() < end) {
                pollfd p[3];
                for (int i = 0; i < 3; ++i) p[i] = {listeners[i].first, POLLIN, 0};
                // The 20 ms poll time-out bounds how long the destructor's stop flag goes unseen.
                if (poll(p, 3, 20) <= 0) continue;
                for (int i = 0; i < 3; ++i) {
                    if (!(p[i].revents & POLLIN)) continue;
                    int c = accept4(listeners[i].first, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c < 0) continue;
                    setTimeouts(c, 20);
                    std::lock_guard lock(mutex);
                    // Each accepted connection gets its own worker thread, so one slow or
                    // half-closed flow never blocks accepting the next
                    // (TwoHundredParallelConnections relies on this). The list is guarded by
                    // mutex.
                    workers.emplace_back([this, c, port = listeners[i].second] { serve(c, port); });
                }
            }
            for (auto& [fd, port] : listeners) close(fd);
        });
        eventually([&] { return started.load(); });
    }
    // The accept thread is joined first, so no worker is added while the workers are being joined.
    // Each worker ends only when its own connection ends.
    ~NetServers() {
        stop = true;
        thread.join();
        std::lock_guard lock(mutex);
        for (auto& w : workers) w.join();
    }
    // Serves one connection by port. Echo sends back every chunk until EOF or error, then
    // half-closes so the client reads its echo followed by EOF. Reset reads one chunk and aborts.
    // First-close greets, half-closes, then counts what the client still sends.
    void serve(int c, uint16_t port) {
        std::vector<uint8_t> buffer(65536);
        if (port == kEchoPort) {
            for (;;) {
                ssize_t n = recv(c, buffer.data(), buffer.size(), 0);
                if (n <= 0) break;
                if (send(c, buffer.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
            }
            shutdown(c, SHUT_WR);
        } else if (port == kResetPort) {
            (void)recv(c, buffer.data(), buffer.size(), 0);
            // SO_LINGER on with a zero time-out makes the close below abort the connection with a
            // RST instead of a FIN, which the client must then read as ECONNRESET.
            linger l{1, 0};
            setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        } else {
            (void)send(c, "bye", 3, MSG_NOSIGNAL);
            shutdown(c, SHUT_WR);
            size_t total = 0;
            for (;;) {
                ssize_t n = recv(c, buffer.data(), buffer.size(), 0);
                if (n <= 0) break;
                total += static_cast<size_t>(n);
            }
            // Each first-close connection overwrites the count. HalfCloseIsCarriedFromEachSide
            // opens only one, so the value is that flow's total.
            afterFirstClose = total;
        }
        close(c);
    }

    std::atomic<bool> started{false}, ready{false}, stop{false};
    std::atomic<size_t> afterFirstClose{0};

private:
    std::thread thread;
    std::mutex mutex;
    std::vector<std::thread> workers;
};

struct Connected {
    int fd = -1;
    int error = 0;
};

// The fd is returned even when connect fails, so every caller closes it. error holds connect's
// errno, or 0 on success. The time-outs are set before connect, so an unanswered connect ends with
// the time-out's error instead of blocking.
Connected connectTo(uint16_t port, int timeoutSeconds = 5, const char* address = kServer) {
    Connected c;
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setTimeouts(c.fd, timeoutSeconds);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    if (connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) c.error = errno;
    return c;
}

// Ones'-complement sum over big-endian 16-bit words. An odd last byte counts as the high byte of a
// word whose low byte is zero. sum seeds the total, so a pseudo-header sum can be chained in.
// Example: bytes FF FF 00 02 give 0x10001, which folds to 0x0002.
uint16_t foldedSum(const uint8_t* p, size_t n, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>((p[i] << 8) | p[i + 1]);
    if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// An IPv4 TCP segment without options or payload, checksums set.
std::vector<uint8_t> tcpSegment(const char* src, uint16_t sport, const char* dst, uint16_t dport, uint8_t flags) {
    // A 20-byte IPv4 header followed by a 20-byte TCP header. Every field not set below stays
    // zero, including the ack number and both checksum fields while they are summed.
    std::vector<uint8_t> p(40, 0);
    // Version 4, header length 5 words.
    p[0] = 0x45;
    // Total length 40; its high byte p[2] stays zero.
    p[3] = 40;
    // The Don't Fragment bit.
    p[6] = 0x40;
    p[8] = 64;
    p[9] = 6;
    inet_pton(AF_INET, src, &p[12]);
    inet_pton(AF_INET, dst, &p[16]);
    // The header checksum is computed while bytes 10-11 are still zero, then stored complemented.
    uint16_t c = static_cast<uint16_t>(~foldedSum(p.data(), 20));
    p[10] = static_cast<uint8_t>(c >> 8);
    p[11] = static_cast<uint8_t>(c);
    p[20] = static_cast<uint8_t>(sport >> 8);
    p[21] = static_cast<uint8_t>(sport);
    p[22] = static_cast<uint8_t>(dport >> 8);
    p[23] = static_cast<uint8_t>(dport);
    // Only the top byte of the sequence number is set, giving sequence 0x11000000.
    p[24] = 0x11;  // sequence
    // Data offset 5 words: no options.
    p[32] = 0x50;
    p[33] = flags;
    // Window high byte only: window 0xFF00.
    p[34] = 0xFF;
    // Pseudo-header: source and destination addresses, a zero byte, protocol 6 and the TCP length
    // 20.
    uint8_t pseudo[12] = {};
    std::memcpy(pseudo, &p[12], 8);
    pseudo[9] = 6;
    pseudo[11] = 20;
    // The TCP checksum covers the 20-byte header with bytes 36-37 still zero, seeded with the
    // pseudo-header's folded sum.
    c = static_cast<uint16_t>(~foldedSum(&p[20], 20, foldedSum(pseudo, 12)));
    p[36] = static_cast<uint8_t>(c >> 8);
    p[37] = static_cast<uint8_t>(c);
    return p;
}

// The raw 32-byte SHA-256 as a string, used only to compare two buffers.
std::string digest(const uint8_t* data, size_t n) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(data, n, d);
    return std::string(reinterpret_cast<char*>(d), sizeof d);
}

class TcpForwarding : public velmo_test::ForwardingTest {
protected:
    void startServices() override {
        servers = std::make_unique<NetServers>(*net);
        ASSERT_TRUE(servers->ready);
    }
    void stopServices() override { servers.reset(); }

    // Counts, on the worker, the registry entries whose variant holds its alternative at index 1,
    // which this file's tests treat as TCP sessions.
    size_t tcpSessions() {
        return rig->onWorker([](Engine& e) {
            size_t n = 0;
            for (auto& [id, ref] : Access::sessionRegistry(e).sessions) n += ref.index() == 1;
            return n;
        });
    }
    // One line is expected per closed flow, so tests wait for this count to reach their number of
    // flows.
    size_t closedLines() { return rig->logs.count(" closed ("); }
    // Looks up the flow's session by its source and destination key on the worker. It returns 0
    // when there is none and packetCount + 1 otherwise, so a found session whose count is still 0
    // reads as nonzero.
    uint64_t packetsOfFlow(const char* src, uint16_t sport, const char* dst, uint16_t dport) {
        TaskProcessor::sockaddr_union s{}, d{};
        s.sin.sin_family = d.sin.sin_family = AF_INET;
        s.sin.sin_port = htons(sport);
        d.sin.sin_port = htons(dport);
        inet_pton(AF_INET, src, &s.sin.sin_addr);
        inet_pton(AF_INET, dst, &d.sin.sin_addr);
        return rig->onWorker([&](Engine& e) {
            auto& flows = Access::tcpSessionsByFlow(e);
            auto it = flows.find(Engine::FlowKey(s, d));
            return it == flows.end() ? uint64_t(0) : it->second->packetCount + 1;
        });
    }

    std::unique_ptr<NetServers> servers;
};

// 4 MiB is sent and echoed over a single flow. A separate writer thread keeps sending while this
// thread reads. Sending everything first could stall once the echoed bytes fill the buffers in
// both directions.
TEST_F(TcpForwarding, FourMebibytesEchoBothWaysWithEqualDigests) {
    constexpr size_t kSize = 4u << 20;
    std::vector<uint8_t> data(kSize);
    // Bytes vary with their position, so a lost, repeated or reordered chunk changes the digest.
    for (size_t i = 0; i < kSize; ++i) data[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    std::vector<uint8_t> got;
    int connectError = -1;
    asClient([&] {
        Connected c = connectTo(kEchoPort, 20);
        connectError = c.error;
        if (c.error) {
            close(c.fd);
            return;
        }
        std::thread writer([&] {
            size_t at = 0;
            while (at < kSize) {
                ssize_t n = send(c.fd, data.data() + at, std::min<size_t>(65536, kSize - at), MSG_NOSIGNAL);
                if (n <= 0) break;
                at += static_cast<size_t>(n);
            }
            // The half-close lets the echo server read EOF and half-close in turn, which ends the
            // read loop below.
            shutdown(c.fd, SHUT_WR);
        });
        std::vector<uint8_t> buffer(65536);
        for (;;) {
            ssize_t n = recv(c.fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            got.insert(got.end(), buffer.begin(), buffer.begin() + n);
        }
        writer.join();
        close(c.fd);
    });
    ASSERT_EQ(connectError, 0) << strerror(connectError);
    ASSERT_EQ(got.size(), kSize);
    EXPECT_EQ(digest(got.data(), got.size()), digest(data.data(), data.size()));
    EXPECT_TRUE(rig->logs.has("198.51.100.10:7 connection from client"));
    // Exactly one close line must appear within 3 s.
    EXPECT_TRUE(eventually([&] { return closedLines() == 1; }, 3000ms));
}

TEST_F(TcpForwarding, HalfCloseIsCarriedFromEachSide) {
    // The client closes first: the echo still comes back, then EOF.
    std::string echoed;
    asClient([&] {
        Connected c = connectTo(kEchoPort);
        ASSERT_EQ(c.error, 0);
        send(c.fd, "ping", 4, MSG_NOSIGNAL);
        shutdown(c.fd, SHUT_WR);
        char buffer[64];
        for (;;) {
            ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            echoed.append(buffer, static_cast<size_t>(n));
        }
        close(c.fd);
    });
    EXPECT_EQ(echoed, "ping");
    EXPECT_TRUE(eventually([&] { return closedLines() == 1; }, 3000ms));

    // The remote closes first: the client reads "bye" and EOF, then its own
    // bytes still reach the remote end.
    std::string greeting;
    asClient([&] {
        Connected c = connectTo(kFirstClosePort);
        ASSERT_EQ(c.error, 0);
        char buffer[64];
        for (;;) {
            ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            greeting.append(buffer, static_cast<size_t>(n));
        }
        std::string rest(10000, 'x');
        send(c.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        shutdown(c.fd, SHUT_WR);
        (void)recv(c.fd, buffer, sizeof buffer, 0);
        close(c.fd);
    });
    EXPECT_EQ(greeting, "bye");
    // All 10000 bytes sent after the remote's half-close must reach it.
    EXPECT_TRUE(eventually([&] { return servers->afterFirstClose.load() == 10000u; }, 3000ms));
    EXPECT_TRUE(eventually([&] { return closedLines() == 2; }, 3000ms));
}

// The reset server's RST has to arrive at the client as a reset, not as an orderly end.
TEST_F(TcpForwarding, RemoteResetReachesTheClientAsReset) {
    int error = 0;
    ssize_t result = 1;
    asClient([&] {
        Connected c = connectTo(kResetPort);
        ASSERT_EQ(c.error, 0);
        send(c.fd, "x", 1, MSG_NOSIGNAL);
        char buffer[16];
        result = recv(c.fd, buffer, sizeof buffer, 0);
        error = errno;
        close(c.fd);
    });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, ECONNRESET);
    // A reset by the remote is routine: logged at level 4, not as an error.
    EXPECT_TRUE(eventually([&] { return rig->logs.has(" remote socket read failed with error: (104)"); }, 3000ms));
}

// One case is a closed port on the server, the other another address. Either failure shows up at
// connect or at the first recv, and both are folded into result -1 and error.
TEST_F(TcpForwarding, RefusedPortAndUnreachableRouteResetTheClientWithinTwoSeconds) {
    struct Case {
        const char* address;
        uint16_t port;
    };
    for (const Case& k : {Case{kServer, kClosedPort}, Case{"203.0.113.99", 80}}) {
        SCOPED_TRACE(k.address);
        int error = 0;
        ssize_t result = 1;
        auto start = std::chrono::steady_clock::now();
        asClient([&] {
            Connected c = connectTo(k.port, 5, k.address);
            if (c.error) {
                error = c.error;
                result = -1;
            } else {
                char buffer[16];
                result = recv(c.fd, buffer, sizeof buffer, 0);
                error = errno;
            }
            close(c.fd);
        });
        // The socket time-out is 5 s, so finishing under 2 s shows the failure came from an
        // answer, not from the client's own time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_EQ(result, -1);
        EXPECT_TRUE(error == ECONNRESET || error == ECONNREFUSED) << strerror(error);
    }
}

// Each destination must be refused at connect, promptly, and no TCP session may remain afterwards.
TEST_F(TcpForwarding, RefusedDestinationsGetAReset) {
    for (const char* address : {"127.0.0.1", "10.203.0.1", "169.254.169.254"}) {
        SCOPED_TRACE(address);
        int error = 0;
        auto start = std::chrono::steady_clock::now();
        asClient([&] {
            Connected c = connectTo(80, 5, address);
            error = c.error;
            close(c.fd);
        });
        EXPECT_EQ(error, ECONNREFUSED);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
    EXPECT_EQ(tcpSessions(), 0u);
}

TEST_F(TcpForwarding, VirtualDnsAndNatAddressesAreDropped) {
    for (const char* address : {"172.30.255.254", "172.30.255.253"}) {
        SCOPED_TRACE(address);
        int error = 0;
        asClient([&] {
            // The 1-second time-out keeps each unanswered connect short.
            Connected c = connectTo(53, 1, address);
            error = c.error;
            close(c.fd);
        });
        // Nothing answers: the client's connect runs into its own time-out.
        EXPECT_TRUE(error == EINPROGRESS || error == ETIMEDOUT || error == EAGAIN) << strerror(error);
    }
    EXPECT_EQ(tcpSessions(), 0u);
    EXPECT_TRUE(rig->logs.has("Drop DNS connection over TCP"));
    EXPECT_TRUE(rig->logs.has("TCP packet with internal address dropped."));
}

// 200 threads each echo a distinct message through their own flow. good counts only exact echoes,
// and every flow must log its close within 5 s.
TEST_F(TcpForwarding, TwoHundredParallelConnections) {
    constexpr int kCount = 200;
    std::atomic<int> good{0};
    asClient([&] {
        std::vector<std::thread> threads;
        for (int i = 0; i < kCount; ++i)
            threads.emplace_back([&, i] {
                Connected c = connectTo(kEchoPort, 20);
                if (c.error == 0) {
                    std::string message = "flow " + std::to_string(i);
                    send(c.fd, message.data(), message.size(), MSG_NOSIGNAL);
                    shutdown(c.fd, SHUT_WR);
                    std::string back;
                    char buffer[64];
                    for (;;) {
                        ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
                        if (n <= 0) break;
                        back.append(buffer, static_cast<size_t>(n));
                    }
                    if (back == message) good++;
                }
                close(c.fd);
            });
        for (auto& t : threads) t.join();
    });
    EXPECT_EQ(good.load(), kCount);
    EXPECT_TRUE(eventually([&] { return closedLines() == static_cast<size_t>(kCount); }, 5000ms));
}

// Segments handed to the dispatch come from an address of the client's device
// that its kernel does not hold: it drops the host stack's answers instead of
// refusing them with a RST, which would end the handshake at any moment.
constexpr char kInjectedSource[] = "172.30.0.8";

// The same SYN injected twice must map to the one existing session rather than open a second one.
TEST_F(TcpForwarding, DuplicateSynMakesOneSession) {
    auto syn = tcpSegment(kInjectedSource, 45001, kServer, kEchoPort, 0x02);
    inject(clientOrigin, syn);
    inject(clientOrigin, syn);
    EXPECT_EQ(tcpSessions(), 1u);
    EXPECT_EQ(rig->logs.count(" connection from client"), 1u);
}

// The session is first opened from clientOrigin, then a segment with the same flow key arrives
// from the host origin.
TEST_F(TcpForwarding, ClientKeyFromAnotherOriginIsDropped) {
    inject(clientOrigin, tcpSegment(kInjectedSource, 45002, kServer, kEchoPort, 0x02));
    ASSERT_EQ(tcpSessions(), 1u);
    ASSERT_NE(packetsOfFlow(kInjectedSource, 45002, kServer, kEchoPort), 0u);
    // The same flow, but from the adapter session: a spoofed source.
    inject(hostOrigin(), tcpSegment(kInjectedSource, 45002, kServer, kEchoPort, 0x10));
    EXPECT_TRUE(rig->logs.has("TCP packet of another origin dropped: localhost"));
    // A non-SYN of an unknown flow makes no session.
    inject(clientOrigin, tcpSegment(kInjectedSource, 45003, kServer, kEchoPort, 0x10));
    EXPECT_EQ(tcpSessions(), 1u);
}

// Both rounds bind local port 45010, so the second round reuses the first one's flow key. It must
// still get a fresh session, a second connection line and its own close line.
TEST_F(TcpForwarding, PortReusedSoonAfterACloseGetsANewSession) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::string echoed;
        asClient([&] {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            setTimeouts(fd, 5);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(45010);
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(kEchoPort);
            inet_pton(AF_INET, kServer, &a.sin_addr);
            ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
            send(fd, "again", 5, MSG_NOSIGNAL);
            shutdown(fd, SHUT_WR);
            char buffer[64];
            for (;;) {
                ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                echoed.append(buffer, static_cast<size_t>(n));
            }
            // No TIME_WAIT on the client, so the port is free at once.
            linger l{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            close(fd);
        });
        EXPECT_EQ(echoed, "again");
        EXPECT_TRUE(eventually([&] { return closedLines() == static_cast<size_t>(round + 1); }, 3000ms));
    }
    EXPECT_EQ(rig->logs.count(" connection from client"), 2u);
}

// The per-origin TCP cap is set to 1, with the caps marked as fitted.
TEST_F(TcpForwarding, SynOverTheCapIsReset) {
    rig->onWorker([](Engine& e) {
        Access::sessionCapsFitted(e) = true;
        Access::tcpSessionCapPerOrigin(e) = 1;
    });
    // The first flow holds the origin's one place; the second is refused at once.
    int first = -1, second = 0;
    // a stays open while b connects, so a holds the origin's only place when b's SYN arrives.
    asClient([&] {
        Connected a = connectTo(kEchoPort);
        first = a.error;
        Connected b = connectTo(kEchoPort);
        second = b.error;
        close(b.fd);
        close(a.fd);
    });
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, ECONNREFUSED);
    EXPECT_EQ(rig->logs.count(" connection from client"), 1u);
}

}  // namespace
