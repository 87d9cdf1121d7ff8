// Server-mode forwarding between real kernel stacks, in namespaces of the
// benchmark's own (root only; skipped otherwise):
//   srv: the engine's worker, the TUN velmo-server 172.30.0.1/16 (our adapter)
//        and a veth 10.203.0.1/24 to net; rp_filter 1;
//   net: 198.51.100.10 with iperf3, a UDP echo and a TCP port that holds idle
//        connections;
//   cli: a second TUN 172.30.0.7/16 as the default route, the client origin.
// Two threads read the two TUNs all the time. In engine rounds they hand the
// packets to the engine's dispatch (ip_forward 0 in srv, as a node runs): the
// adapter's read thread one by one with RunSync, as the service does, the
// client side a burst at a time, as the worker takes a peer's; in
// pump rounds they copy it straight to the other TUN and srv's kernel
// forwards it (ip_forward 1 for that round only). Rounds alternate, so the
// load of the machine falls on both alike; the figures are medians.
// Figures:
//   - RSS per idle forwarded TCP session (VmRSS delta / sessions), first, on
//     a young heap;
//   - iperf3 TCP from cli to net, engine against pump;
//   - UDP echo packets/s (64-byte datagrams, 32 in flight), engine against pump.
// Nothing leaves the benchmark's namespaces.
//
//   forwarding_netns_bench [seconds per run, default 5] [rounds, default 3] [idle sessions, default 2000]

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BackendRecords.h"
#include "IperfOutput.h"
#include "Log.h"
#include "MemoryFirewall.h"
#include "Netns.h"
#include "TaskProcessor.h"
#include "TrafficProcessor.h"
#include "TrafficTesting.h"
#include "WintunVpn.h"
#include "ResidentSize.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using E = CTrafficProcessor;
using A = TrafficTesting::Access;

const char kServer[] = "198.51.100.10";
constexpr uint16_t kIperfPort = 5201;
constexpr uint16_t kUdpEchoPort = 7;
constexpr uint16_t kIdlePort = 9;

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <class Pred>
bool waitUntil(Pred done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Runs f in a thread inside ns and waits for it.
template <class F>
void inNamespace(const velmo_test::Netns& ns, F&& f) {
    std::thread t([&] {
        velmo_test::NetnsReturn back;
        if (ns.enter()) f();
    });
    t.join();
}

sockaddr_in serverAddress(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, kServer, &a.sin_addr);
    return a;
}

// The client origin: a plain TUN in cli, written by the engine's worker.
class ClientTun : public TrafficAdapter::CVpnWrapper {
public:
    int fd = -1;
    TrafficAdapter::VpnResult Start(bool, uint32_t, uint32_t, uint8_t, uint32_t, const TaskProcessor::sockaddr_union&,
                                    const std::vector<TrafficAdapter::routePrefix>&,
                                    const std::vector<TrafficAdapter::routePrefix6>&,
                                    std::shared_ptr<CLogTransfer>) override {
        return TrafficAdapter::VpnResult::Success();
    }
    TrafficAdapter::VpnResult WritePacket(const uint8_t* data, size_t length) override {
        if (write(fd, data, length) != static_cast<ssize_t>(length)) return TrafficAdapter::VpnResult::Failure("write");
        return TrafficAdapter::VpnResult::Success();
    }
    TrafficAdapter::VpnResult ReadLoop(const PacketFunction&, const BurstEndFunction&) override { return {}; }
    TrafficAdapter::VpnResult Noop(size_t) override { return {}; }
    void RequestStop() override {}
    TrafficAdapter::VpnResult ReplaceRoutes(const std::vector<TrafficAdapter::routePrefix>&) override { return {}; }
    ~ClientTun() {
        if (fd >= 0) close(fd);
    }
};

// The UDP echo and the idle TCP port of net, on one thread.
class NetServers {
public:
    explicit NetServers(const velmo_test::Netns& ns, size_t idleCapacity) {
        held.reserve(idleCapacity + 64);
        thread = std::thread([this, &ns] {
            velmo_test::NetnsReturn back;
            if (!ns.enter()) {
                started = true;
                return;
            }
            int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            int one = 1;
            setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in u = serverAddress(kUdpEchoPort), t = serverAddress(kIdlePort);
            ready = udp >= 0 && tcp >= 0 && bind(udp, reinterpret_cast<sockaddr*>(&u), sizeof u) == 0 &&
                    bind(tcp, reinterpret_cast<sockaddr*>(&t), sizeof t) == 0 && listen(tcp, 4096) == 0;
            started = true;
            uint8_t buffer[2048];
            const auto end = Clock::now() + 1800s;
            while (ready && !stop && Clock::now() < end) {
                pollfd p[2] = {{udp, POLLIN, 0}, {tcp, POLLIN, 0}};
                if (poll(p, 2, 20) <= 0) continue;
                for (int i = 0; i < 64 && (p[0].revents & POLLIN); ++i) {
                    sockaddr_in from{};
                    socklen_t fromLength = sizeof from;
                    ssize_t n = recvfrom(udp, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                         &fromLength);
                    if (n < 0) break;
                    sendto(udp, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
                }
                for (int i = 0; i < 256 && (p[1].revents & POLLIN); ++i) {
                    int c = accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c < 0) break;
                    if (held.size() < held.capacity())
                        held.push_back(c);
                    else
                        close(c);
                }
            }
            for (int c : held) close(c);
            if (udp >= 0) close(udp);
            if (tcp >= 0) close(tcp);
        });
        waitUntil([&] { return started.load(); }, 10000ms);
    }
    ~NetServers() {
        stop = true;
        thread.join();
    }
    std::atomic<bool> started{false}, ready{false}, stop{false};

private:
    std::thread thread;
    std::vector<int> held;  // the server thread's own
};

enum class Mode { Engine, Pump };

struct Lab {
    std::unique_ptr<velmo_test::NetnsReturn> back;
    std::unique_ptr<velmo_test::Netns> srv, net, cli;
    std::unique_ptr<NetServers> servers;
    std::shared_ptr<ClientTun> client = std::make_shared<ClientTun>();
    std::shared_ptr<CLogTransfer> log = std::make_shared<CLogTransfer>();
    std::shared_ptr<TaskProcessor::CTaskProcessor> tp;
    std::shared_ptr<E> engine;
    std::shared_ptr<CWintunVpn> adapter;
    E::packetSession clientOrigin;
    std::atomic<Mode> mode{Mode::Engine};
    std::atomic<bool> pumpStop{false};
    std::thread hostPump, clientPump;
    pid_t iperfServer = -1;

    bool setUp(size_t idleCapacity) {
        back = std::make_unique<velmo_test::NetnsReturn>();
        srv = std::make_unique<velmo_test::Netns>("bs");
        net = std::make_unique<velmo_test::Netns>("bn");
        cli = std::make_unique<velmo_test::Netns>("bc");
        if (!(srv->ok && net->ok && cli->ok)) return fail("namespaces");
        if (!velmo_test::joinWithVeth(*srv, "10.203.0.1/24", *net, "10.203.0.2/24", "b")) return fail("veth");
        if (!net->run(std::string("ip addr add ") + kServer + "/32 dev lo") ||
            !net->run("ip route add 172.30.0.0/16 via 10.203.0.1") ||
            !srv->run("ip route add 198.51.100.0/24 via 10.203.0.2") ||
            !srv->run("sysctl -qw net.ipv4.conf.all.rp_filter=1 net.ipv4.conf.default.rp_filter=1 "
                      "net.ipv4.ip_forward=0"))
            return fail("routes");
        servers = std::make_unique<NetServers>(*net, idleCapacity);
        if (!servers->ready) return fail("net servers");

        const std::string clientName = "vbc" + std::to_string(getpid() % 100000);
        inNamespace(*cli, [&] {
            int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
            ifreq r{};
            r.ifr_flags = IFF_TUN | IFF_NO_PI;
            std::snprintf(r.ifr_name, IFNAMSIZ, "%s", clientName.c_str());
            if (fd >= 0 && ioctl(fd, TUNSETIFF, &r) == 0)
                client->fd = fd;
            else if (fd >= 0)
                close(fd);
        });
        if (client->fd < 0 || !cli->run("ip addr add 172.30.0.7/16 dev " + clientName) ||
            !cli->run("ip link set " + clientName + " mtu 1300 txqueuelen 3226 up") ||
            !cli->run("ip route add default dev " + clientName))
            return fail("client TUN");

        // The worker and every socket it makes live in srv.
        if (!srv->enter()) return fail("enter srv");
        log->SetMemoryLevel(0);
        tp = std::make_shared<TaskProcessor::CTaskProcessor>();
        if (!tp->Init().ok()) return fail("task processor");
        engine = std::make_shared<E>(log, tp,
                                     authParameters::makeHash("net", std::vector<uint8_t>(64, 7), false, "", ""),
                                     "bench");
        adapter = std::make_shared<CWintunVpn>(std::make_shared<CMemoryFirewall>());
        in_addr network{}, mask{}, own{};
        inet_pton(AF_INET, "172.30.0.0", &network);
        inet_pton(AF_INET, "255.255.0.0", &mask);
        inet_pton(AF_INET, "172.30.0.1", &own);
        TaskProcessor::sockaddr_union relay{};
        auto started = adapter->Start(true, network.s_addr, mask.s_addr, 16, own.s_addr, relay, {}, {}, log);
        if (started.failed != 0) return fail(("adapter: " + started.message).c_str());
        A::onWorker(*engine, [&](E& e) {
            A::status(e).isServer = true;
            A::network(e).localAddress4 = own;
            auto session = std::make_shared<E::vpnSessionInformation>();
            session->adapter = adapter;
            A::mainSession(e) = session;
            auto origin = std::make_shared<E::vpnSessionInformation>();
            origin->adapter = client;
            clientOrigin = origin;
        });
        startPumps();
        return true;
    }

    static bool fail(const char* what) {
        std::fprintf(stderr, "set-up failed: %s\n", what);
        return false;
    }

    // Both readers run for the whole benchmark; the mode picks where a packet goes.
    void startPumps() {
        hostPump = std::thread([this] {
            adapter->ReadLoop([this](uint8_t* data, size_t length) {
                if (mode.load(std::memory_order_relaxed) == Mode::Pump) {
                    (void)!write(client->fd, data, length);
                    return;
                }
                tp->RunSync([&] {
                    E::packetSession sender = A::mainSession(*engine);
                    A::dispatch(*engine, sender, "localhost", data, length);
                });
            });
        });
        // A node receives its clients' packets on the worker (relay
        // completions), not one by one from another thread: each burst read
        // from the client TUN goes to the worker in one step.
        clientPump = std::thread([this] {
            constexpr size_t kBurst = 64, kSlot = 2048;
            std::vector<uint8_t> buffer(kBurst * kSlot);
            size_t lengths[kBurst];
            const auto end = Clock::now() + 1800s;
            while (!pumpStop && Clock::now() < end) {
                pollfd p{client->fd, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0) continue;
                size_t count = 0;
                for (; count < kBurst; ++count) {
                    ssize_t n = read(client->fd, buffer.data() + count * kSlot, kSlot);
                    if (n <= 0) break;
                    lengths[count] = static_cast<size_t>(n);
                }
                if (mode.load(std::memory_order_relaxed) == Mode::Pump) {
                    for (size_t i = 0; i < count; ++i) adapter->WritePacket(buffer.data() + i * kSlot, lengths[i]);
                    continue;
                }
                if (count == 0) continue;
                tp->RunSync([&] {
                    E::packetSession sender = clientOrigin;
                    for (size_t i = 0; i < count; ++i)
                        A::dispatch(*engine, sender, "client", buffer.data() + i * kSlot, lengths[i]);
                });
            }
        });
        // The client TUN is read in bursts; a non-blocking fd ends each burst.
        fcntl(client->fd, F_SETFL, fcntl(client->fd, F_GETFL) | O_NONBLOCK);
    }

    void setMode(Mode m) {
        srv->run(std::string("sysctl -qw net.ipv4.ip_forward=") + (m == Mode::Pump ? "1" : "0"));
        mode = m;
    }

    size_t forwardingSessions() {
        size_t n = 0;
        A::onWorker(*engine, [&](E& e) {
            for (auto& [id, ref] : A::sessionRegistry(e).sessions)
                if (ref.index() == 1 && std::get<1>(ref)->forwarding && std::get<1>(ref)->closedAt == 0) ++n;
        });
        return n;
    }

    ~Lab() {
        if (iperfServer > 0) {
            kill(iperfServer, SIGTERM);
            waitpid(iperfServer, nullptr, 0);
        }
        pumpStop = true;
        if (adapter) adapter->RequestStop();
        if (hostPump.joinable()) hostPump.join();
        if (clientPump.joinable()) clientPump.join();
        if (engine) {
            A::onWorker(*engine, [](E& e) { A::closeAllSessions(e); });
            A::stopping(*engine).store(true);
            A::releaseTaskProcessor(*engine);
        }
        engine.reset();
        tp.reset();
        adapter.reset();
        client.reset();
        servers.reset();
        back.reset();  // leaves srv before the namespaces go
        cli.reset();
        net.reset();
        srv.reset();
    }

    bool startIperfServer() {
        iperfServer = fork();
        if (iperfServer == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execlp("ip", "ip", "netns", "exec", net->name.c_str(), "iperf3", "-s", "-B", kServer, "-p",
                   std::to_string(kIperfPort).c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        return iperfServer > 0;
    }

    // Mbit/s at the receiver, or -1.
    double iperf(int seconds) {
        const std::string command = "ip netns exec " + cli->name + " iperf3 -c " + kServer + " -p " +
                                    std::to_string(kIperfPort) + " -t " + std::to_string(seconds) + " -f m 2>&1";
        for (int attempt = 0; attempt < 20; ++attempt) {
            FILE* p = popen(command.c_str(), "r");
            if (!p) return -1;
            std::string out;
            char buffer[4096];
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
            pclose(p);
            const double mbits = iperfout::receiverMbits(out);
            if (mbits >= 0) return mbits;
            std::this_thread::sleep_for(200ms);  // the server is not listening yet
        }
        return -1;
    }

    // Echoed datagrams per second from cli, 32 in flight; a window that goes
    // quiet for 100 ms counts as lost and is sent again.
    double udpEcho(int seconds) {
        double rate = -1;
        inNamespace(*cli, [&] {
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in to = serverAddress(kUdpEchoPort);
            if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                if (fd >= 0) close(fd);
                return;
            }
            uint8_t datagram[64] = {};
            constexpr int kWindow = 32;
            auto sendWindow = [&] {
                for (int i = 0; i < kWindow; ++i) send(fd, datagram, sizeof datagram, MSG_DONTWAIT);
            };
            // The first echo opens the flow (a session and a socket in engine rounds).
            sendWindow();
            pollfd first{fd, POLLIN, 0};
            if (poll(&first, 1, 2000) <= 0) {
                close(fd);
                return;
            }
            while (recv(fd, datagram, sizeof datagram, MSG_DONTWAIT) > 0) {
            }
            size_t received = 0;
            sendWindow();
            const auto start = Clock::now();
            const auto end = start + std::chrono::seconds(seconds);
            while (Clock::now() < end) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) {
                    sendWindow();
                    continue;
                }
                for (int i = 0; i < kWindow; ++i) {
                    if (recv(fd, datagram, sizeof datagram, MSG_DONTWAIT) <= 0) break;
                    ++received;
                    send(fd, datagram, sizeof datagram, MSG_DONTWAIT);
                }
            }
            rate = static_cast<double>(received) / std::chrono::duration<double>(Clock::now() - start).count();
            close(fd);
        });
        return rate;
    }
};

// Idle forwarded TCP sessions: the VmRSS growth of the whole process (the
// engine, its sockets' records, the client and server fds of cli and net)
// divided by their number. Kernel socket memory is not in VmRSS.
void idleTcpRss(Lab& lab, size_t count) {
    constexpr size_t kWarm = 64;
    std::vector<int> clients;
    clients.reserve(count + kWarm);
    auto open = [&](size_t n) {
        inNamespace(*lab.cli, [&] {
            for (size_t i = 0; i < n; ++i) {
                int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                timeval tv{5, 0};
                setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
                sockaddr_in a = serverAddress(kIdlePort);
                if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                    clients.push_back(fd);
                else if (fd >= 0)
                    close(fd);
            }
        });
    };
    // Warm up: the first sessions make the maps' and the processor's first blocks.
    open(kWarm);
    waitUntil([&] { return lab.forwardingSessions() >= clients.size(); }, 20000ms);
    const long before = residentKiB();
    const size_t warm = clients.size();
    open(count);
    const size_t opened = clients.size() - warm;
    const bool all = waitUntil([&] { return lab.forwardingSessions() >= clients.size(); }, 60000ms);
    const long after = residentKiB();
    const size_t forwarding = lab.forwardingSessions();
    std::printf("RSS per idle TCP session: %.2f KiB (goal <= 24 KiB; %zu sessions opened, %zu forwarding%s; "
                "RSS %ld -> %ld KiB)\n",
                opened ? static_cast<double>(after - before) / static_cast<double>(opened) : -1.0, opened, forwarding,
                all ? "" : ", not all", before, after);
    for (int fd : clients) close(fd);
    waitUntil([&] { return lab.forwardingSessions() == 0; }, 30000ms);
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const size_t idle = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 2000;
    if (!velmo_test::canMakeNamespaces() || std::system("command -v iperf3 >/dev/null 2>&1") != 0) {
        std::printf("forwarding_netns_bench: skipped (needs root, ip(8) and iperf3)\n");
        return 0;
    }
    signal(SIGPIPE, SIG_IGN);
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    Lab lab;
    if (!lab.setUp(idle + 128)) return 1;
    idleTcpRss(lab, idle);
    if (!lab.startIperfServer()) return 1;

    std::vector<double> engineMbits, pumpMbits, enginePps, pumpPps;
    for (int round = 0; round < rounds; ++round) {
        // Which comes first alternates too.
        const Mode order[2] = {round % 2 == 0 ? Mode::Engine : Mode::Pump, round % 2 == 0 ? Mode::Pump : Mode::Engine};
        for (Mode m : order) {
            lab.setMode(m);
            const double mbits = lab.iperf(seconds);
            const double pps = lab.udpEcho(seconds);
            (m == Mode::Engine ? engineMbits : pumpMbits).push_back(mbits);
            (m == Mode::Engine ? enginePps : pumpPps).push_back(pps);
        }
        std::printf("round %d: iperf3 TCP engine %.0f / pump %.0f Mbit/s; UDP echo engine %.0f / pump %.0f packets/s\n",
                    round + 1, engineMbits.back(), pumpMbits.back(), enginePps.back(), pumpPps.back());
    }
    lab.setMode(Mode::Engine);
    const double e = median(engineMbits), p = median(pumpMbits), eu = median(enginePps), pu = median(pumpPps);
    std::printf("iperf3 TCP cli -> net, %d s per run, %d rounds (medians): engine %.0f Mbit/s, pump with kernel "
                "forwarding %.0f Mbit/s, ratio %.2f (goal >= 0.5)\n",
                seconds, rounds, e, p, p > 0 ? e / p : -1.0);
    std::printf("UDP echo, 64-byte datagrams, 32 in flight (medians): engine %.0f packets/s, pump %.0f packets/s, "
                "ratio %.2f (goal >= 0.5)\n",
                eu, pu, pu > 0 ? eu / pu : -1.0);
    return 0;
}
