// iperf3 TCP from c1 on the end-to-end lab, in alternating rounds (medians):
//   F  through our system to inet (relay hop; the exit ends TCP in user space)
//   T  to the exit's own virtual address (the tunnel alone)
//   R  our client through the relay's plain leg to wireguard-go in the exit,
//      which forwards to inet by the kernel
//   W  wireguard-go in c1 and the exit, direct UDP over the bridge, kernel
//      forwarding
// Kernel forwarding (ip_forward=1, nft NAT) is on for R and W rounds only.
// Printed: Mbit/s and the ratios F/W, F/T, R/W; CPU seconds per Gbit of every
// process (utime+stime over each iperf run); the relay's share of a core; the
// exit's VmRSS idle and after two batches of 1,000 short HTTP connections;
// the packets per system call on each path of F (perf's syscall tracepoints
// on the TUN and UDP fds; run under taskset for a core count).
// Needs root, iperf3, wireguard-go and wg.
//   e2e_bench [seconds per run] [rounds]
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "E2eSystem.h"
#include "IperfOutput.h"
#include "StockPeers.h"
#include "ResidentSize.h"

using namespace e2e;
using namespace e2e::bench;

namespace {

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

double iperf(Lab& lab, const std::string& ns, const std::string& server, int seconds) {
    std::string cmd = "ip netns exec " + ns + " iperf3 -c " + server + " -p " + std::to_string(kIperfPort) + " -t " +
                      std::to_string(seconds) + " -f m --connect-timeout 3000";
    for (int attempt = 0; attempt < 10; ++attempt) {
        double mbits = iperfout::receiverMbits(lab.capture(cmd));
        if (mbits >= 0) return mbits;
        std::this_thread::sleep_for(Millis(300));  // the server not listening yet
    }
    return -1;
}

// The fds of a process that name its TUN device and its UDP sockets (the
// sockets by their inodes in the process's own namespace's tables).
struct IoFds {
    std::vector<int> tun, udp;
};

IoFds ioFds(pid_t pid) {
    IoFds fds;
    std::set<std::string> udpInodes;
    for (const char* table : {"udp", "udp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string f;
            for (int i = 0; i < 10 && fields >> f; ++i) {
            }
            if (fields) udpInodes.insert(f);
        }
    }
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            char target[256] = {};
            if (::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) <= 0) continue;
            std::string t = target;
            int fd = std::atoi(e->d_name);
            if (t == "/dev/net/tun") fds.tun.push_back(fd);
            if (t.rfind("socket:[", 0) == 0 && udpInodes.count(t.substr(8, t.size() - 9))) fds.udp.push_back(fd);
        }
        ::closedir(d);
    }
    return fds;
}

std::string fdFilter(const std::vector<int>& fds) {
    std::string f;
    for (int fd : fds) f += (f.empty() ? "fd == " : " || fd == ") + std::to_string(fd);
    return f;
}

// System calls on the TUN device and the UDP sockets of a process, by name
// ("read", "sendmmsg", ...), counted by perf's tracepoints over `seconds`.
using CallCounts = std::map<std::string, double>;

CallCounts countCalls(pid_t pid, int seconds) {
    CallCounts counts;
    if (pid <= 0 || !wglab::haveTool("perf")) return counts;
    IoFds fds = ioFds(pid);
    const std::string out = "/tmp/e2e-bench-perf-" + std::to_string(pid) + ".txt";
    std::string cmd = "perf stat -x, -o " + out + " -p " + std::to_string(pid);
    // perf refuses a filter on no fd at all (the relay has no TUN device).
    if (!fds.tun.empty())
        for (const char* call : {"read", "write", "writev"})
            cmd += std::string(" -e syscalls:sys_enter_") + call + " --filter '" + fdFilter(fds.tun) + "'";
    if (!fds.udp.empty())
        for (const char* call : {"sendto", "sendmsg", "sendmmsg", "recvfrom", "recvmsg", "recvmmsg"})
            cmd += std::string(" -e syscalls:sys_enter_") + call + " --filter '" + fdFilter(fds.udp) + "'";
    cmd += " -- sleep " + std::to_string(seconds) + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return counts;
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // count,unit,event,...
        size_t a = line.find(','), b = a == std::string::npos ? a : line.find(',', a + 1);
        if (b == std::string::npos) continue;
        size_t c = line.find(',', b + 1);
        std::string event = line.substr(b + 1, c - b - 1);
        const std::string prefix = "syscalls:sys_enter_";
        if (event.rfind(prefix, 0) != 0) continue;
        counts[event.substr(prefix.size())] = std::atof(line.substr(0, a).c_str()) / seconds;
    }
    ::unlink(out.c_str());
    return counts;
}

struct Measured {
    double mbits = -1;
    std::map<std::string, double> cpu;  // process name -> CPU seconds over the run
    double wall = 0;                     // seconds the run took, connect included
    double gbit = 0;                     // carried, by the receiver's rate
    std::map<std::string, CallCounts> calls;  // per second, for the processes asked for
};

Measured measure(Lab& lab, const std::string& ns, const std::string& server, int seconds,
                 const std::map<std::string, pid_t>& pids, const std::map<std::string, pid_t>& counted = {}) {
    Measured m;
    std::map<std::string, double> before;
    for (const auto& [name, pid] : pids) before[name] = cpuSeconds(pid);
    const auto start = Clock::now();
    std::vector<std::thread> counters;
    std::map<std::string, CallCounts> calls;
    std::mutex callsMutex;
    // Inside the run: the first second (connect, slow start) is left out.
    for (const auto& [name, pid] : counted)
        counters.emplace_back([&, name = name, pid = pid] {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            CallCounts c = countCalls(pid, std::max(1, seconds - 2));
            std::lock_guard lock(callsMutex);
            calls[name] = c;
        });
    m.mbits = iperf(lab, ns, server, seconds);
    m.wall = secondsSince(start);
    for (auto& t : counters) t.join();
    m.calls = calls;
    m.gbit = m.mbits > 0 ? m.mbits * seconds / 1000.0 : 0;
    for (const auto& [name, pid] : pids) m.cpu[name] = cpuSeconds(pid) - before[name];
    return m;
}

// Packets per system call on each path of F, the data direction from the
// rate: segments of 1248 payload bytes (MTU 1300, TCP timestamps), one
// datagram each on the relay link. The acknowledgements' direction shows
// its calls per second.
void printPacketsPerCall(const std::vector<Measured>& runs) {
    std::map<std::string, std::vector<double>> values;
    for (const Measured& m : runs) {
        if (m.mbits <= 0 || m.calls.empty()) continue;
        const double segments = m.mbits * 1e6 / 8 / 1248;
        auto get = [&](const char* node, std::initializer_list<const char*> calls) {
            double sum = 0;
            auto it = m.calls.find(node);
            if (it == m.calls.end()) return -1.0;
            for (const char* c : calls)
                if (it->second.count(c)) sum += it->second.at(c);
            return sum;
        };
        auto perCall = [&](const std::string& label, double calls) {
            if (calls > 0) values[label].push_back(segments / calls);
        };
        perCall("c1 TUN reads", get("velmoservice c1", {"read"}));
        perCall("c1 relay sends", get("velmoservice c1", {"sendto", "sendmsg", "sendmmsg"}));
        perCall("exit relay receives", get("velmoservice exit", {"recvfrom", "recvmsg", "recvmmsg"}));
        perCall("exit TUN writes", get("velmoservice exit", {"write", "writev"}));
        // The relay carries both directions; the data's far outnumber the acks.
        perCall("relay receives", get("relay", {"recvfrom", "recvmsg", "recvmmsg"}));
        perCall("relay sends", get("relay", {"sendto", "sendmsg", "sendmmsg"}));
        values["(acks) exit TUN reads /s"].push_back(get("velmoservice exit", {"read"}));
        values["(acks) exit relay sends /s"].push_back(get("velmoservice exit", {"sendto", "sendmsg", "sendmmsg"}));
        values["(acks) c1 relay receives /s"].push_back(get("velmoservice c1", {"recvfrom", "recvmsg", "recvmmsg"}));
        values["(acks) c1 TUN writes /s"].push_back(get("velmoservice c1", {"write", "writev"}));
    }
    if (values.empty()) {
        std::printf("Packets per system call: not measured (needs perf)\n");
        return;
    }
    std::printf("Packets per system call in F (medians; data segments estimated from the rate)\n");
    for (const auto& [label, v] : values) std::printf("  %-28s %9.1f\n", label.c_str(), median(v));
}

std::string exitVirtualAddress(Lab& lab) {
    std::string out = lab.capture("ip -n " + lab.node("exit").ns + " -4 -o addr show dev velmo-server");
    size_t at = out.find("inet ");
    if (at == std::string::npos) return "";
    at += 5;
    return out.substr(at, out.find('/', at) - at);
}

struct Series {
    const char* label;
    std::vector<Measured> runs;
};

double medianMbits(const Series& s) {
    std::vector<double> x;
    for (const auto& m : s.runs)
        if (m.mbits > 0) x.push_back(m.mbits);
    return median(x);
}

// Median CPU seconds per Gbit of each process over the series' runs.
std::map<std::string, double> cpuPerGbit(const Series& s) {
    std::map<std::string, std::vector<double>> values;
    for (const auto& m : s.runs) {
        if (m.gbit <= 0) continue;
        for (const auto& [name, seconds] : m.cpu)
            if (seconds >= 0) values[name].push_back(seconds / m.gbit);
    }
    std::map<std::string, double> out;
    for (const auto& [name, v] : values) out[name] = median(v);
    return out;
}

// Median share of one core the process used over the series' runs, or -1.
double coreShare(const Series& s, const std::string& name) {
    std::vector<double> v;
    for (const auto& m : s.runs)
        if (m.cpu.count(name) && m.cpu.at(name) >= 0 && m.wall > 0) v.push_back(m.cpu.at(name) / m.wall);
    return median(v);
}

// goal <= 0: a ratio without a goal.
void printRatio(const char* name, double a, double b, double goal) {
    if (a > 0 && b > 0 && goal > 0)
        std::printf("  %-4s %.3f (goal >= %.1f: %s)\n", name, a / b, goal, a / b >= goal ? "met" : "MISSED");
    else if (a > 0 && b > 0)
        std::printf("  %-4s %.3f\n", name, a / b);
    else
        std::printf("  %-4s not measured\n", name);
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (seconds <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: e2e_bench [seconds per run] [rounds]\n");
        return 2;
    }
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
        std::printf("F, T and R skipped, our system cannot run here: %s\n",
                    missing ? missing->c_str() : system.error().c_str());
    const std::string c1 = lab.node("c1").ns;
    lab.processes().spawn({"ip", "netns", "exec", lab.inet(), "iperf3", "-s", "-B", kInetIp, "-p",
                           std::to_string(kIperfPort)},
                          "iperf-inet.log");
    std::string exitVirtual = ours ? exitVirtualAddress(lab) : "";
    if (ours && !exitVirtual.empty())
        lab.processes().spawn(
            {"nsenter", "-n", "-t", std::to_string(lab.node("exit").holder), "--", "iperf3", "-s", "-B", exitVirtual,
             "-p", std::to_string(kIperfPort)},
            "iperf-exit.log");
    StockPair stock = startStockPair(lab);
    if (!stock.up) std::printf("W and R skipped: wireguard-go did not come up (%s)\n", lab.dir().c_str());
    PlainPeer plain;
    if (ours && stock.up) {
        plain = enterPlainPeer(system, stock);
        if (!plain.up) std::printf("R skipped: %s\n", plain.why.c_str());
    }
    std::fflush(stdout);

    const pid_t c1Service = system.servicePid("c1"), exitService = system.servicePid("exit");
    std::map<std::string, pid_t> ourPids{
        {"velmoservice c1", c1Service}, {"velmoservice exit", exitService}, {"relay", system.relayPid()}};
    std::map<std::string, pid_t> plainPids{{"velmoservice c1", c1Service},
                                           {"velmoservice exit", exitService},
                                           {"relay", system.relayPid()},
                                           {"wireguard-go exit", stock.exit}};
    std::map<std::string, pid_t> stockPids{{"wireguard-go c1", stock.c1}, {"wireguard-go exit", stock.exit}};
    // For a profiler attached from outside (perf record -p PID).
    std::printf("pids: velmoservice c1 %d, velmoservice exit %d, relay %d, wireguard-go c1 %d, wireguard-go exit %d\n",
                int(c1Service), int(exitService), int(system.relayPid()), int(stock.c1), int(stock.exit));
    std::fflush(stdout);
    Series f{"F", {}}, t{"T", {}}, r{"R", {}}, w{"W", {}};
    for (int round = 0; round < rounds; ++round) {
        if (ours) {
            // Warm the path so the handshake is not part of the figure.
            probe(c1, kInetIp, 15);
            f.runs.push_back(measure(lab, c1, kInetIp, seconds, ourPids,
                                     {{"velmoservice c1", c1Service},
                                      {"velmoservice exit", exitService},
                                      {"relay", system.relayPid()}}));
            if (!exitVirtual.empty()) t.runs.push_back(measure(lab, c1, exitVirtual, seconds, ourPids));
        }
        if (plain.up && plainRouting(lab, plain, true)) {
            for (int i = 0; i < 10 && !tcpEcho(c1, plain.address, kEchoPort, 1024, 2000); ++i) {
            }
            r.runs.push_back(measure(lab, c1, plain.address, seconds, plainPids));
        }
        if (plain.up) plainRouting(lab, plain, false);
        if (stock.up && stockRouting(lab, true)) {
            for (int i = 0; i < 10 && !tcpEcho(c1, kInetIp, kEchoPort, 1024, 2000); ++i) {
            }
            w.runs.push_back(measure(lab, c1, kInetIp, seconds, stockPids));
        }
        if (stock.up) stockRouting(lab, false);
        auto last = [](const Series& s) { return s.runs.empty() ? -1.0 : s.runs.back().mbits; };
        std::printf("round %d: F %.0f  T %.0f  R %.0f  W %.0f Mbit/s\n", round + 1, last(f), last(t), last(r),
                    last(w));
        std::fflush(stdout);
    }
    const double F = medianMbits(f), T = medianMbits(t), R = medianMbits(r), W = medianMbits(w);
    std::printf("iperf3 TCP from c1, %d s per run, %d rounds (medians)\n", seconds, rounds);
    std::printf("  F through our system to inet             %8.0f Mbit/s\n", F);
    std::printf("  T to the exit's virtual address          %8.0f Mbit/s\n", T);
    std::printf("  R our client, plain leg, wireguard-go    %8.0f Mbit/s\n", R);
    std::printf("  W wireguard-go to wireguard-go           %8.0f Mbit/s\n", W);
    printRatio("F/W", F, W, 2.0);
    printRatio("F/T", F, T, 0.5);
    printRatio("R/W", R, W, 0);
    std::printf("CPU seconds per Gbit (medians)\n");
    std::map<std::string, double> fCpu = cpuPerGbit(f), wCpu = cpuPerGbit(w);
    for (const Series* s : {&f, &t, &r, &w})
        for (const auto& [name, value] : cpuPerGbit(*s)) std::printf("  %s %-18s %7.3f\n", s->label, name.c_str(), value);
    if (fCpu.count("velmoservice c1") && wCpu.count("wireguard-go c1")) {
        double ourClient = fCpu["velmoservice c1"], stockClient = wCpu["wireguard-go c1"];
        std::printf("  our client %.3f vs wireguard-go's %.3f CPU s/Gbit: %.2f of it (goal <= 0.5: %s)\n", ourClient,
                    stockClient, ourClient / stockClient, ourClient <= 0.5 * stockClient ? "met" : "MISSED");
    }
    printPacketsPerCall(f.runs);
    std::printf("Share of one core (medians)\n");
    for (const Series* s : {&f, &t, &r, &w})
        for (const auto& [name, pid] : s == &w ? stockPids : s == &r ? plainPids : ourPids) {
            double share = coreShare(*s, name);
            if (share < 0) continue;
            std::printf("  %s %-18s %4.0f%%%s\n", s->label, name.c_str(), share * 100,
                        name == "relay" && share > 0.9 ? "  -- the figure is relay-bound" : "");
        }
    if (ours) {
        auto batch = [&] {
            int ok = 0;
            for (int i = 0; i < 1000; ++i)
                ok += httpGet(c1, kInetIp, kHttpPort, kKnownName, 5000, "/small").size() == 1024;
            return ok;
        };
        // The exit keeps a closed flow's records 10 s after its close: each
        // reading is taken at once and again after that sweep.
        auto settled = [&] {
            std::this_thread::sleep_for(std::chrono::seconds(12));
            return residentKiB(exitService);
        };
        long idle = residentKiB(exitService);
        int first = batch();
        long afterFirst = residentKiB(exitService), afterFirstSettled = settled();
        int second = batch();
        long afterSecond = residentKiB(exitService), afterSecondSettled = settled();
        std::printf("exit VmRSS (KiB): idle %ld; after 1,000 HTTP connections %ld, swept %ld (%d ok); after another "
                    "1,000 %ld, swept %ld (%d ok)\n",
                    idle, afterFirst, afterFirstSettled, first, afterSecond, afterSecondSettled, second);
        std::printf("  growth on the second batch %ld KiB at once, %ld KiB swept (goal < 2048: %s)\n",
                    afterSecond - afterFirst, afterSecondSettled - afterFirstSettled,
                    afterSecond - afterFirst < 2048 ? "met" : "MISSED");
    }
    return W > 0 || F > 0 ? 0 : 1;
}
