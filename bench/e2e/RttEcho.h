#pragma once
// The 1-byte TCP round trip: an echo server with TCP_NODELAY on a thread of
// the benchmark, its listener made inside a namespace (inet), and a client in
// another (c1) that sends one byte and waits for it back, again and again on
// one connection. Which path the bytes take is the routing's business.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace e2e::bench {

constexpr uint16_t kRttEchoPort = 7100;

class RttEchoServer {
public:
    RttEchoServer() = default;
    ~RttEchoServer();
    RttEchoServer(const RttEchoServer&) = delete;
    RttEchoServer& operator=(const RttEchoServer&) = delete;

    // Listens on ip:port inside ns; false (reason in error()) when it cannot.
    bool start(const std::string& ns, const std::string& ip, uint16_t port);
    void stop();
    const std::string& error() const { return error_; }

private:
    // The server thread: one connection at a time, the next accepted when it ends.
    void serve();

    int listener_ = -1;
    int wake_ = -1;  // an eventfd: written by stop()
    std::thread thread_;
    std::string error_;
};

// Round trips of one byte in microseconds.
struct RoundTrips {
    std::vector<double> micros;
    std::string why;  // the first failure, when one of the connections failed
};
// `count` round trips on a new connection, after a few unmeasured ones,
// added to `into`; fewer when the connection failed.
void roundTrips(RoundTrips& into, const std::string& ns, const std::string& ip, uint16_t port, int count,
                int timeoutMs);

}  // namespace e2e::bench
