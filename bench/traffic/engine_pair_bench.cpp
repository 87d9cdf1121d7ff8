// Two engines through the test relay, adapter to adapter (a client sending
// 1300-byte UDP packets to the server's host through their tunnel), against
// plain 1300-byte datagrams between two registered sockets through the same
// relay. Packets go in windows so that none is lost to a full buffer.
//
//   engine_pair_bench [packets, default 50000]

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "ByteOrder.h"
#include "EngineLab.h"

namespace {

using Clock = std::chrono::steady_clock;
using velmo_test::EngineLab;
// The whole IPv4 packet; the UDP payload is 28 bytes shorter.
constexpr size_t kPacket = 1300;
// At most this many packets are sent before waiting; the loops let at most half of it, 32, stay
// unreceived.
constexpr size_t kWindow = 64;

// The tunnel address of an engine id, e.g. 7 becomes 172.30.0.7.
std::string address(uint32_t id) { return "172.30.0." + std::to_string(id); }

// Returns packets per second from client adapter to server adapter, or 0 if either engine fails to
// reach status 1 or the client gets no id in time.
double engines(size_t count) {
    EngineLab lab;
    auto& server = lab.add("net", true);
    lab.start(server);
    if (!lab.waitStatus(server, 1)) return 0;
    auto& client = lab.add("laptop", false);
    lab.start(client);
    // The client's id reads 0xFFFFFFFF until one has been assigned.
    if (!EngineLab::eventually([&] { return client.ownId() != 0xFFFFFFFF; }, std::chrono::seconds(20))) return 0;
    lab.relay()->raiseConfig();
    if (!lab.waitStatus(client, 1, std::chrono::seconds(30))) return 0;
    auto packet = velmo_test::udpPacket(address(client.ownId()), 4000, address(server.ownId()), 5000,
                                        std::vector<uint8_t>(kPacket - 28, 0x42));
    // Warm up until the tunnel carries.
    for (int i = 0; i < 100 && server.adapter->HostPacketCount() == 0; ++i) {
        client.adapter->Inject(packet);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Takes up warm-up packets still arriving until 50 ms pass quietly, so none is counted in the
    // timed run.
    while (server.adapter->WaitForHostPacket(std::chrono::milliseconds(50))) {
    }
    size_t received = 0;
    auto t0 = Clock::now();
    // Each window is sent, then receiving goes on until at most 32 packets are outstanding: after
    // 64 sent it waits for 32, after 128 for 96; a 200 ms gap ends the wait so lost packets cannot
    // stall the loop.
    for (size_t sent = 0; sent < count;) {
        size_t n = std::min(kWindow, count - sent);
        for (size_t i = 0; i < n; ++i) client.adapter->Inject(packet);
        sent += n;
        while (received + kWindow / 2 < sent) {
            if (!server.adapter->WaitForHostPacket(std::chrono::milliseconds(200))) break;
            ++received;
        }
    }
    while (received < count && server.adapter->WaitForHostPacket(std::chrono::milliseconds(200))) ++received;
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // Throughput counts received packets only: received * 1300 bytes * 8 bits per second, in
    // millions.
    std::printf("engines adapter to adapter: %zu of %zu packets, %.0f packets/s, %.1f Mbit/s\n", received, count,
                received / seconds, received * kPacket * 8 / seconds / 1e6);
    return received / seconds;
}

// A UDP socket on loopback at a system-picked port; the 200 ms receive timeout makes every recv on
// it return when nothing comes.
int boundSocket() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Sends one 100-byte datagram to the relay, with the token in bytes 5 to 12, the id in bytes 13 to
// 16 and a 64-bit 1 in bytes 17 to 24, the rest as set; then waits up to 200 ms for one answer and
// drops it.
void beat(int fd, const sockaddr_in& relay, uint32_t id) {
    uint8_t b[100] = {0x41, 0x15, 0x69, 0x9f, 3};
    ByteOrder::store64be(b + 5, EngineLab::kToken);
    ByteOrder::store32be(b + 13, id);
    ByteOrder::store64be(b + 17, 1);
    ::sendto(fd, b, sizeof b, 0, reinterpret_cast<const sockaddr*>(&relay), sizeof relay);
    uint8_t answer[200];
    ::recv(fd, answer, sizeof answer, 0);
}

// The baseline run: socket a beats in as 100 and b as 101, then a sends 1300-byte datagrams
// through the relay to b, in the same windows as the engine run.
double plain(size_t count) {
    velmo_test::TestRelay::Options o;
    o.token = EngineLab::kToken;
    velmo_test::TestRelay relay(o);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(relay.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int a = boundSocket(), b = boundSocket();
    beat(a, to, 100);
    beat(b, to, 101);
    std::vector<uint8_t> d(kPacket, 0x5a);
    // The first byte and the 24-bit 101 after it address each datagram to the id socket b beat in
    // with; the rest of the datagram is 0x5a.
    d[0] = 4;
    ByteOrder::store24be(d.data() + 1, 101);
    std::vector<uint8_t> in(2000);
    size_t received = 0;
    auto t0 = Clock::now();
    for (size_t sent = 0; sent < count;) {
        size_t n = std::min(kWindow, count - sent);
        for (size_t i = 0; i < n; ++i)
            ::sendto(a, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        sent += n;
        while (received + kWindow / 2 < sent) {
            if (::recv(b, in.data(), in.size(), 0) <= 0) break;
            ++received;
        }
    }
    while (received < count && ::recv(b, in.data(), in.size(), 0) > 0) ++received;
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("plain datagrams through the relay: %zu of %zu, %.0f packets/s, %.1f Mbit/s\n", received, count,
                received / seconds, received * kPacket * 8 / seconds / 1e6);
    ::close(a);
    ::close(b);
    return received / seconds;
}

}  // namespace

// The plain run goes first; the ratio is 0 when it received nothing, which avoids a division by
// zero.
int main(int argc, char** argv) {
    size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50000;
    double p = plain(count);
    double e = engines(count);
    std::printf("ratio engines / plain: %.3f\n", p > 0 ? e / p : 0.0);
    return 0;
}
