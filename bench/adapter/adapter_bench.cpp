// Figures of the TUN adapter, run as root in a network namespace of its own
// (made at start, gone at exit):
//   - WritePacket of 1300-byte packets against raw write() on a second TUN fd
//   - ReadLoop delivery from a UDP blaster against a plain poll+read loop
//   - client Start + release with 32 routes (median of 50) against `ip -batch`
//   - RSS and fd count after 1000 Start/release cycles against after the first
//
//   adapter_bench [seconds per delivery run, default 0.5]

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FirewallBackend.h"
#include "Log.h"
#include "WintunVpn.h"
#include "ResidentSize.h"

using Clock = std::chrono::steady_clock;
using TrafficAdapter::routePrefix;

namespace {

// The firewall is not what these figures measure.
class NoFirewall : public CFirewallBackend {
public:
    // Every call reports success without touching the host, and list hands back an empty rule
    // list, so a server-mode Start gets through its firewall step at no cost to the figures.
    bool open(const std::string&, std::string&) override { return true; }
    bool list(std::vector<FirewallRuleRecord>& r, std::string&) override {
        r.clear();
        return true;
    }
    bool setAllow(const FirewallRuleRecord&, std::string&) override { return true; }
    bool setLocalAddresses(const FirewallRuleRecord&, const std::string&, std::string&) override { return true; }
    bool add(const FirewallRuleSpec&, std::string&) override { return true; }
};

// Dotted text to an address in network byte order; text that does not parse leaves the zeroed
// in_addr, so the result is 0.
uint32_t ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// Output and errors are discarded; the return is system()'s raw status, so only 0 means the
// command succeeded.
int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Internet checksum over big-endian 16-bit words: sum them, fold carries back into the low 16
// bits, then invert. An odd trailing byte is not summed; the one caller passes the 20-byte header.
uint16_t checksum(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2) sum += (uint32_t(data[i]) << 8) | data[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// IPv4/UDP of total length 1300 to dst:9 (UDP checksum 0: none).
std::vector<uint8_t> udpPacket(uint32_t src, uint32_t dst) {
    std::vector<uint8_t> p(1300, 0xab);
    // Version 4, header length 5 words (20 bytes).
    p[0] = 0x45;
    p[1] = 0;
    p[2] = 1300 >> 8;
    p[3] = 1300 & 0xff;
    p[4] = p[5] = 0;
    // Don't-fragment flag set, fragment offset 0.
    p[6] = 0x40;
    p[7] = 0;
    p[8] = 64;
    p[9] = IPPROTO_UDP;
    // The checksum field has to be zero while the header checksum is computed over it.
    p[10] = p[11] = 0;
    memcpy(&p[12], &src, 4);
    memcpy(&p[16], &dst, 4);
    uint16_t c = checksum(p.data(), 20);
    p[10] = uint8_t(c >> 8);
    p[11] = uint8_t(c);
    // Source port 0x9c40 (40000), destination port 9 (discard).
    p[20] = 0x9c;
    p[21] = 0x40;
    p[22] = 0;
    p[23] = 9;
    // UDP length is the IP total length less the 20-byte IP header: 1300 - 20 = 1280.
    p[24] = (1280 >> 8);
    p[25] = 1280 & 0xff;
    p[26] = p[27] = 0;
    return p;
}

// Counts /proc/self/fd entries, skipping "." and "..". The final minus 1 drops the descriptor that
// opendir itself holds while the directory is read.
size_t fdCount() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n - 1;
}

std::vector<routePrefix> everythingBut(uint32_t excluded) {
    std::vector<routePrefix> routes;
    uint32_t host = ntohl(excluded);
    for (int len = 1; len <= 32; ++len) {
        // Length 32 is handled apart because shifting a 32-bit value by 32 is undefined.
        uint32_t mask = len == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> len);
        routes.push_back({htonl((host ^ (1u << (32 - len))) & mask), static_cast<uint8_t>(len)});
    }
    return routes;
}

std::string text(uint32_t a) {
    char t[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, t, sizeof t);
    return t;
}

// A plain TUN device for the reference paths, set up like ours: name,
// 172.31.0.5/16, MTU 1300, queue length 3226, up.
int plainTun(const char* name) {
    // O_NONBLOCK lets the reference reader drain with read() until it fails and only then poll.
    // IFF_NO_PI makes the device carry bare IP packets, with no 4-byte packet-information header,
    // so the same packet bytes are written to both devices.
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ifreq r{};
    snprintf(r.ifr_name, IFNAMSIZ, "%s", name);
    r.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (fd < 0 || ioctl(fd, TUNSETIFF, &r) != 0) return -1;
    std::string n = name;
    if (sh("ip addr add 172.31.0.5/16 dev " + n) != 0 || sh("ip link set " + n + " mtu 1300 txqueuelen 3226 up") != 0) return -1;
    return fd;
}

// SO_RCVBUF is set before bind. Port 0 lets the kernel choose the port. The result is -1 only when
// bind fails.
int boundUdp(uint32_t address, uint16_t port, int rcvbuf) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    return fd;
}

double writeRate(const std::function<void(const uint8_t*, size_t)>& write1, const std::vector<uint8_t>& packet,
                 int count) {
    auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) write1(packet.data(), packet.size());
    // Packets per second over count back-to-back calls.
    return count / std::chrono::duration<double>(Clock::now() - t0).count();
}

// Blasts 1300-byte datagrams at dst for the given time from a second thread;
// gives the packets the reader took per second.
template <typename Reader>
double deliveryRate(uint32_t src, uint32_t dst, double seconds, Reader&& reader, std::atomic<uint64_t>& got,
                    const std::function<void()>& stop) {
    // The reader is started before the blaster, and the count is sampled after 100 ms, so start-up
    // is left out of the window.
    std::atomic<bool> blasting{true};
    std::thread readerThread(reader);
    std::thread blaster([&] {
        // Binding to src fixes the source address of the blasted packets.
        int fd = boundUdp(src, 0, 1 << 20);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(9);
        a.sin_addr.s_addr = dst;
        // The 1272-byte payload plus the 8-byte UDP header and 20-byte IP header makes the
        // 1300-byte packet that arrives at the TUN device.
        std::vector<char> payload(1272, 'x');
        // Sixty-four sends per load of the flag, so the flag check costs little against the sends.
        while (blasting.load())
            for (int i = 0; i < 64; ++i)
                sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        close(fd);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    uint64_t first = got.load();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    uint64_t last = got.load();
    double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    // The blaster is stopped and joined before the reader is told to stop, so no packets are still
    // arriving while the reader winds down.
    blasting.store(false);
    blaster.join();
    stop();
    readerThread.join();
    // Only the packets counted inside the timed window are used; those from warm-up and shutdown
    // are left out.
    return (last - first) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
    // Without root, or without a network namespace of its own, the program reports a skip and
    // exits 0 rather than failing. The new namespace starts with loopback down.
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0 || sh("ip link set lo up") != 0) {
        std::printf("adapter_bench: needs root (own network namespace); skipped\n");
        return 0;
    }
    auto log = std::make_shared<CLogTransfer>();
    auto firewall = std::make_shared<NoFirewall>();
    TaskProcessor::sockaddr_union relay{};
    const uint32_t network = ip("172.30.0.0"), own = ip("172.30.0.5");

    // ---- WritePacket against write() on a second TUN fd ----
    {
        auto vpn = std::make_shared<CWintunVpn>(firewall);
        if (vpn->Start(true, network, ip("255.255.0.0"), 16, own, relay, {{network, 16}}, {}, log).failed) {
            std::printf("Start failed\n");
            return 1;
        }
        int plain = plainTun("velmo-bench");
        // Port 9 sockets on both destination addresses give the written packets somewhere to be
        // delivered. With a 4096-byte buffer they fill at once, and later packets are dropped.
        int sinkA = boundUdp(own, 9, 4096), sinkB = boundUdp(ip("172.31.0.5"), 9, 4096);
        // Written to the host, these packets arrive at the adapter's own address and the plain
        // device's address respectively.
        auto ours = udpPacket(ip("172.30.255.253"), own);
        auto theirs = udpPacket(ip("172.31.255.253"), ip("172.31.0.5"));
        std::vector<double> writesOurs, writesPlain, writeRatios;
        for (int round = 0; round < 10; ++round) {
            double a = 0, b = 0;
            auto runOurs = [&] { a = writeRate([&](const uint8_t* d, size_t n) { vpn->WritePacket(d, n); }, ours, 100000); };
            // The `(void)!` discards write()'s unused-result warning.
            auto runPlain = [&] { b = writeRate([&](const uint8_t* d, size_t n) { (void)!write(plain, d, n); }, theirs, 100000); };
            // Each path goes first in every other round.
            if (round % 2 == 0) {
                runOurs();
                runPlain();
            } else {
                runPlain();
                runOurs();
            }
            writesOurs.push_back(a);
            writesPlain.push_back(b);
            // The per-round ratio compares both paths under the same conditions, so a slow round
            // affects both sides of it.
            writeRatios.push_back(a / b);
        }
        std::sort(writesOurs.begin(), writesOurs.end());
        std::sort(writesPlain.begin(), writesPlain.end());
        std::sort(writeRatios.begin(), writeRatios.end());
        // With 10 sorted values, index 5 is the upper of the two middle ones. The ratio figure
        // averages indexes 4 and 5 to get the true median.
        std::printf("WritePacket 1300 B: median %.0f pkt/s; raw write(): median %.0f pkt/s; median ratio of rounds %.3f (goal >= 0.95)\n",
                    writesOurs[5], writesPlain[5], (writeRatios[4] + writeRatios[5]) / 2);

        // ---- ReadLoop delivery against a plain poll+read loop ----
        sh("ip route add 172.31.0.0/16 dev velmo-bench metric 200 2>/dev/null");
        std::atomic<uint64_t> gotOurs{0}, gotPlain{0};
        std::vector<double> ratesOurs, ratesPlain, ratios;
        for (int round = 0; round < 10; ++round) {
            double rateOurs = 0, ratePlain = 0;
            auto reading = std::make_shared<CWintunVpn>(firewall);  // a fresh adapter: the stop is sticky
            // The previous adapter is released before the new one's Start, so no two adapters are
            // started at once.
            vpn.reset();
            reading->Start(true, network, ip("255.255.0.0"), 16, own, relay, {{network, 16}}, {}, log);
            auto runOurs = [&] { rateOurs = deliveryRate(own, ip("172.30.7.7"), seconds,
                                     [&] { reading->ReadLoop([&](uint8_t*, size_t) { ++gotOurs; }); }, gotOurs,
                                     [&] { reading->RequestStop(); }); };
            // The plain reader checks the stop flag only after read() finds nothing, then blocks
            // in poll on both the device and the eventfd. The stop sets the flag before it writes
            // the eventfd, so the woken reader finds the flag set and returns.
            std::atomic<bool> stopPlain{false};
            int stopEvent = eventfd(0, EFD_CLOEXEC);
            auto runPlain = [&] { ratePlain = deliveryRate(ip("172.31.0.5"), ip("172.31.7.7"), seconds,
                                      [&] {
                                          std::vector<uint8_t> buffer(65535);
                                          for (;;) {
                                              ssize_t n = read(plain, buffer.data(), buffer.size());
                                              if (n > 0) {
                                                  ++gotPlain;
                                                  continue;
                                              }
                                              if (stopPlain.load()) return;
                                              pollfd p[2] = {{plain, POLLIN, 0}, {stopEvent, POLLIN, 0}};
                                              poll(p, 2, -1);
                                          }
                                      },
                                      gotPlain, [&] {
                                          stopPlain.store(true);
                                          uint64_t one = 1;
                                          (void)!write(stopEvent, &one, sizeof one);
                                      }); };
            // Each path goes first in every other round.
            if (round % 2 == 0) {
                runOurs();
                runPlain();
            } else {
                runPlain();
                runOurs();
            }
            // Keeps this round's adapter alive after the round; the next round's reset releases
            // it.
            vpn = reading;
            close(stopEvent);
            ratesOurs.push_back(rateOurs);
            ratesPlain.push_back(ratePlain);
            ratios.push_back(rateOurs / ratePlain);
        }
        std::sort(ratesOurs.begin(), ratesOurs.end());
        std::sort(ratesPlain.begin(), ratesPlain.end());
        std::sort(ratios.begin(), ratios.end());
        // For 10 rounds, the median is the mean of the two middle sorted values.
        double rateOurs = (ratesOurs[4] + ratesOurs[5]) / 2, ratePlain = (ratesPlain[4] + ratesPlain[5]) / 2;
        std::printf("ReadLoop delivery: %.0f pkt/s; poll+read loop: %.0f pkt/s; median ratio of rounds %.3f (goal >= 0.9)\n",
                    rateOurs, ratePlain, (ratios[4] + ratios[5]) / 2);
        close(sinkA);
        close(sinkB);
        close(plain);
    }

    // ---- client Start + release with 32 routes against ip -batch ----
    {
        auto routes = everythingBut(ip("10.99.0.1"));
        std::vector<double> oursMs, ipMs;
        char dir[] = "/tmp/velmo-bench-XXXXXX";
        if (mkdtemp(dir) == nullptr) return 1;
        std::string batch = std::string(dir) + "/batch";
        {
            std::ofstream b(batch);
            b << "tuntap add dev velmo-client mode tun\n"
              << "link set dev velmo-client mtu 1300 txqueuelen 3226\n"
              << "addr add 172.30.0.5/16 dev velmo-client\n"
              << "link set dev velmo-client up\n";
            for (auto& r : routes)
                b << "route add " << text(r.address) << "/" << int(r.prefixLength)
                  << " dev velmo-client proto static scope link metric 200 src 172.30.0.5\n";
            b << "tuntap del dev velmo-client mode tun\n";
        }
        for (int i = 0; i < 50; ++i) {
            auto t0 = Clock::now();
            {
                // A stack object whose scope ends inside the timed span, so its release is part of
                // the measured time.
                CWintunVpn vpn(firewall);
                vpn.Start(false, network, ip("255.255.0.0"), 16, own, relay, routes, {}, log);
            }
            oursMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            t0 = Clock::now();
            sh("ip -batch " + batch);
            ipMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        std::sort(oursMs.begin(), oursMs.end());
        std::sort(ipMs.begin(), ipMs.end());
        // Index 25 of 50 sorted values is the upper middle one.
        std::printf("client Start+release, 32 routes: median %.2f ms; ip -batch: median %.2f ms; ratio %.3f (goal <= 1.0)\n",
                    oursMs[25], ipMs[25], oursMs[25] / ipMs[25]);
        sh(std::string("rm -rf ") + dir);
    }

    // ---- RSS and fds after 1000 cycles ----
    {
        auto routes = everythingBut(ip("10.99.0.1"));
        size_t fdsFirst = 0;
        long rssFirst = 0;
        for (int cycle = 0; cycle < 1000; ++cycle) {
            {
                auto vpn = std::make_shared<CWintunVpn>(firewall);
                // Even cycles start in server mode and odd cycles in client mode, so both paths
                // are repeated.
                vpn->Start(cycle % 2 == 0, network, ip("255.255.0.0"), 16, own, relay, routes, {}, log);
                // Taking the shared log's messages each cycle keeps 1000 cycles of log text out of
                // the RSS figure.
                log->TakeMessages();
            }
            // The baseline is taken after the first cycle, so its one-time allocations and
            // descriptors count in the baseline rather than as growth.
            if (cycle == 0) {
                fdsFirst = fdCount();
                rssFirst = residentKiB();
            }
        }
        std::printf("after 1 cycle: RSS %ld KiB, %zu fds; after 1000: RSS %ld KiB, %zu fds\n", rssFirst, fdsFirst,
                    residentKiB(), fdCount());
    }
    return 0;
}
