// iperf3 TCP from c1 on the end-to-end lab, in alternating rounds (medians):
//   F  through our system to inet (relay hop; the exit ends TCP in user space)
//   T  to the exit's own virtual address (the tunnel alone)
//   W  wireguard-go in c1 and the exit, direct UDP over the bridge, kernel
//      forwarding (ip_forward=1 and an nft masquerade, for W rounds only)
// with CPU seconds per Gbit of every process (utime+stime over the run), the
// relay's share of a core, and the exit's VmRSS idle and after two batches of
// 1,000 short HTTP connections. Needs root, iperf3, wireguard-go and wg.
//   e2e_bench [seconds per run] [rounds]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "E2eSystem.h"
#include "IperfOutput.h"

using namespace e2e;

namespace {

// wireguard-go's control sockets live in one folder for all namespaces: each
// device needs a name of its own.
const std::string kWgC1Device = "e2wc" + std::to_string(getpid() % 100000);
const std::string kWgExitDevice = "e2we" + std::to_string(getpid() % 100000);
constexpr const char* kWgC1 = "10.213.0.1";
constexpr const char* kWgExit = "10.213.0.2";
constexpr uint16_t kWgC1Port = 51831, kWgExitPort = 51830;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

// utime + stime of a process in seconds, or -1.
double cpuSeconds(pid_t pid) {
    if (pid <= 0) return -1;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

long vmRssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

double iperf(Lab& lab, const std::string& ns, const std::string& server, int seconds) {
    std::string cmd = "ip netns exec " + ns + " iperf3 -c " + server + " -p " + std::to_string(kIperfPort) + " -t " +
                      std::to_string(seconds) + " -f m";
    for (int attempt = 0; attempt < 10; ++attempt) {
        double mbits = iperfout::receiverMbits(lab.capture(cmd));
        if (mbits >= 0) return mbits;
        std::this_thread::sleep_for(Millis(300));  // the server not listening yet
    }
    return -1;
}

struct Measured {
    double mbits = -1;
    std::map<std::string, double> cpu;  // process name -> CPU seconds over the run
    double wall = 0;
};

Measured measure(Lab& lab, const std::string& ns, const std::string& server, int seconds,
                 const std::map<std::string, pid_t>& pids) {
    Measured m;
    std::map<std::string, double> before;
    for (const auto& [name, pid] : pids) before[name] = cpuSeconds(pid);
    const auto start = Clock::now();
    m.mbits = iperf(lab, ns, server, seconds);
    m.wall = secondsSince(start);
    for (const auto& [name, pid] : pids) m.cpu[name] = cpuSeconds(pid) - before[name];
    return m;
}

std::string keyFile(Lab& lab, const std::string& name, std::string& publicKey) {
    WireGuardKey secret = WireGuardEngine::generateSecretKey();
    publicKey = wglab::keyText(WireGuardEngine::derivePublicKey(secret));
    return lab.writeFile(name, wglab::keyText(secret));
}

// wireguard-go in c1 and the exit; the exit forwards by the kernel meanwhile.
struct ReferencePair {
    pid_t c1 = -1, exit = -1;
    bool up = false;
};

ReferencePair startReference(Lab& lab) {
    ReferencePair r;
    std::string c1Public, exitPublic;
    std::string c1Key = keyFile(lab, "wg-c1.key", c1Public), exitKey = keyFile(lab, "wg-exit.key", exitPublic);
    const std::string c1 = lab.node("c1").ns, exit = lab.node("exit").ns;
    r.c1 = lab.processes().spawn({"ip", "netns", "exec", c1, "wireguard-go", "-f", kWgC1Device}, "wg-c1.log",
                                 {"WG_PROCESS_FOREGROUND=1"});
    r.exit = lab.processes().spawn({"ip", "netns", "exec", exit, "wireguard-go", "-f", kWgExitDevice}, "wg-exit.log",
                                   {"WG_PROCESS_FOREGROUND=1"});
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline && (lab.run("ip -n " + c1 + " link show " + kWgC1Device) != 0 ||
                                       lab.run("ip -n " + exit + " link show " + kWgExitDevice) != 0))
        std::this_thread::sleep_for(Millis(50));
    r.up = lab.run("ip netns exec " + c1 + " wg set " + kWgC1Device + " private-key " + c1Key + " listen-port " +
                   std::to_string(kWgC1Port) + " peer " + exitPublic + " allowed-ips 10.211.0.0/24," + kWgExit +
                   "/32 endpoint " + kExitIp + ":" + std::to_string(kWgExitPort)) == 0 &&
           lab.run("ip netns exec " + exit + " wg set " + kWgExitDevice + " private-key " + exitKey + " listen-port " +
                   std::to_string(kWgExitPort) + " peer " + c1Public + " allowed-ips " + kWgC1 + "/32 endpoint " +
                   lab.node("c1").ip + ":" + std::to_string(kWgC1Port)) == 0 &&
           lab.run("ip -n " + c1 + " addr add " + kWgC1 + "/24 dev " + kWgC1Device) == 0 &&
           lab.run("ip -n " + exit + " addr add " + kWgExit + "/24 dev " + kWgExitDevice) == 0 &&
           lab.run("ip -n " + c1 + " link set " + kWgC1Device + " mtu 1420 up") == 0 &&
           lab.run("ip -n " + exit + " link set " + kWgExitDevice + " mtu 1420 up") == 0;
    return r;
}

// Routes c1's traffic for inet through wireguard-go (a /32 is more specific
// than any route of our client) and lets the exit forward it; or undoes both.
bool referenceRouting(Lab& lab, bool on) {
    const std::string c1 = lab.node("c1").ns, exit = lab.node("exit").ns;
    if (on)
        return lab.run("ip -n " + c1 + " route add " + std::string(kInetIp) + "/32 dev " + kWgC1Device) == 0 &&
               lab.run("ip netns exec " + exit + " sysctl -qw net.ipv4.ip_forward=1") == 0 &&
               lab.run("ip netns exec " + exit +
                       " nft 'add table ip e2ebench; add chain ip e2ebench post { type nat hook postrouting priority "
                       "100; }; add rule ip e2ebench post oifname \"e2up0\" masquerade'") == 0;
    lab.run("ip -n " + c1 + " route del " + std::string(kInetIp) + "/32 dev " + kWgC1Device);
    lab.run("ip netns exec " + exit + " nft delete table ip e2ebench");
    return lab.run("ip netns exec " + exit + " sysctl -qw net.ipv4.ip_forward=0") == 0;
}

std::string exitVirtualAddress(Lab& lab) {
    std::string out = lab.capture("ip -n " + lab.node("exit").ns + " -4 -o addr show dev velmo-server");
    size_t at = out.find("inet ");
    if (at == std::string::npos) return "";
    at += 5;
    return out.substr(at, out.find('/', at) - at);
}

void printCpu(const char* label, const std::vector<Measured>& runs) {
    std::map<std::string, std::vector<double>> perGbit;
    for (const auto& m : runs) {
        double gbit = m.mbits * m.wall / 1000.0;
        if (gbit <= 0) continue;
        for (const auto& [name, seconds] : m.cpu)
            if (seconds >= 0) perGbit[name].push_back(seconds / gbit);
    }
    for (const auto& [name, values] : perGbit)
        std::printf("  %s %-14s %.3f CPU s/Gbit\n", label, name.c_str(), median(values));
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (geteuid() != 0 || !wglab::haveTool("iperf3") || !wglab::haveTool("wireguard-go") || !wglab::haveTool("wg")) {
        std::fprintf(stderr, "e2e_bench: needs root, iperf3, wireguard-go and wg\n");
        return 1;
    }
    auto missing = systemMissing();
    System system;
    if (!system.setUp(false, !missing)) {
        std::fprintf(stderr, "e2e_bench: set-up failed: %s\n", system.error().c_str());
        return 1;
    }
    Lab& lab = system.lab();
    bool ours = !missing && system.startExit() && system.startClient("c1", false);
    if (!ours)
        std::printf("F and T skipped, our system cannot run here yet: %s\n",
                    missing ? missing->c_str() : system.error().c_str());
    const std::string c1 = lab.node("c1").ns, exit = lab.node("exit").ns;
    lab.processes().spawn({"ip", "netns", "exec", lab.inet(), "iperf3", "-s", "-B", kInetIp, "-p",
                           std::to_string(kIperfPort)},
                          "iperf-inet.log");
    std::string exitVirtual = ours ? exitVirtualAddress(lab) : "";
    if (ours && !exitVirtual.empty())
        lab.processes().spawn(
            {"nsenter", "-n", "-t", std::to_string(lab.node("exit").holder), "--", "iperf3", "-s", "-B", exitVirtual,
             "-p", std::to_string(kIperfPort)},
            "iperf-exit.log");
    ReferencePair reference = startReference(lab);
    if (!reference.up) std::printf("W skipped: wireguard-go did not come up (%s)\n", lab.dir().c_str());

    std::map<std::string, pid_t> ourPids{{"velmoservice c1", system.servicePid("c1")},
                                         {"velmoservice exit", system.servicePid("exit")},
                                         {"relay", system.relayPid()}};
    std::map<std::string, pid_t> wgPids{{"wireguard-go c1", reference.c1}, {"wireguard-go exit", reference.exit}};
    std::vector<Measured> f, t, w;
    for (int round = 0; round < rounds; ++round) {
        if (ours) {
            // Warm the path so the handshake is not part of the figure.
            probe(c1, kInetIp, 15);
            f.push_back(measure(lab, c1, kInetIp, seconds, ourPids));
            if (!exitVirtual.empty()) t.push_back(measure(lab, c1, exitVirtual, seconds, ourPids));
        }
        if (reference.up && referenceRouting(lab, true)) {
            tcpEcho(c1, kInetIp, kEchoPort, 1024, 5000);  // the handshake
            w.push_back(measure(lab, c1, kInetIp, seconds, wgPids));
        }
        referenceRouting(lab, false);
        std::printf("round %d: F %.0f  T %.0f  W %.0f Mbit/s\n", round + 1, f.empty() ? -1 : f.back().mbits,
                    t.empty() ? -1 : t.back().mbits, w.empty() ? -1 : w.back().mbits);
        std::fflush(stdout);
    }
    auto mbits = [](const std::vector<Measured>& v) {
        std::vector<double> x;
        for (const auto& m : v) x.push_back(m.mbits);
        return median(x);
    };
    const double F = mbits(f), T = mbits(t), W = mbits(w);
    std::printf("iperf3 TCP from c1, %d s per run, %d rounds (medians)\n", seconds, rounds);
    std::printf("  F through our system to inet   %.0f Mbit/s\n", F);
    std::printf("  T to the exit's virtual address %.0f Mbit/s\n", T);
    std::printf("  R our client via the relay's plain leg to wireguard-go: not measured here\n");
    std::printf("  W wireguard-go to wireguard-go  %.0f Mbit/s\n", W);
    if (F > 0 && W > 0) std::printf("  F/W %.3f (goal >= 1.0)\n", F / W);
    if (F > 0 && T > 0) std::printf("  F/T %.3f (goal >= 0.5)\n", F / T);
    printCpu("F", f);
    printCpu("W", w);
    // The relay's share of a core during F.
    for (const auto& m : f) {
        double share = m.cpu.count("relay") && m.wall > 0 ? m.cpu.at("relay") / m.wall : -1;
        std::printf("  relay share of a core during F: %.0f%%%s\n", share * 100,
                    share > 0.9 ? " -- the figure is relay-bound" : "");
        break;
    }
    if (ours) {
        pid_t exitPid = system.servicePid("exit");
        long idle = vmRssKiB(exitPid);
        auto batch = [&] {
            int ok = 0;
            for (int i = 0; i < 1000; ++i)
                ok += httpGet(c1, kInetIp, kHttpPort, kKnownName, 5000, "/small").size() == 1024;
            return ok;
        };
        int first = batch();
        long afterFirst = vmRssKiB(exitPid);
        int second = batch();
        long afterSecond = vmRssKiB(exitPid);
        std::printf("exit VmRSS: idle %ld KiB, after 1,000 HTTP connections %ld KiB (%d ok), after another 1,000 "
                    "%ld KiB (%d ok); growth on the second batch %ld KiB (goal < 2048)\n",
                    idle, afterFirst, first, afterSecond, second, afterSecond - afterFirst);
    }
    return W > 0 || F > 0 ? 0 : 1;
}
