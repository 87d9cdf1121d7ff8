// iperf3 TCP from c1 on the end-to-end lab, in alternating rounds (medians):
//   F  through our system to inet (relay hop; the exit ends TCP in user space)
//   T  to the exit's own virtual address (the tunnel alone)
//   R  our client through the relay's plain leg to wireguard-go in the exit,
//      which forwards to inet by the kernel
//   W  wireguard-go in c1 and the exit, direct UDP over the bridge, kernel
//      forwarding
//   F4, W4  F and W with iperf3 -P 4
//   F2 c1 and c2 through our exit at once, each to its own iperf3 server
// Kernel forwarding (ip_forward=1, nft NAT) is on for R and W rounds only.
// Printed: the wireguard-go used (VELMO_BENCH_WIREGUARD_GO, else the one
// scripts/fetch-modern-wireguard-go.sh unpacked, else the stock one); Mbit/s
// and the ratios F/W, F/T, R/W, F4/W4; CPU seconds per Gbit of every process
// (utime+stime over each iperf run); every process's share of a core (CPU
// seconds / wall seconds); the 1-byte TCP round trip's p50 and p90 for F and
// W (3,000 echoes each, TCP_NODELAY, to an echo in inet); the exit's VmRSS
// idle and after two batches of 1,000 short HTTP connections; the packets
// per system call on each path of F (perf's syscall tracepoints on the TUN and
// UDP fds). VELMO_BENCH_BEFORE=<another build's bin folder> runs F and T (and
// F's round trip) with that build too, in a lab of its own, alternating with
// this build's, and prints both side by side. Run under taskset for a core
// count: every program started here inherits the affinity.
// Needs root, iperf3, wireguard-go and wg.
//   e2e_bench [seconds per run] [rounds]
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "BeforeBuild.h"
#include "E2eSystem.h"
#include "Measure.h"
#include "OurSystem.h"
#include "ResidentSize.h"
#include "RttEcho.h"
#include "StockPeers.h"
#include "TwoClients.h"

using namespace e2e;
using namespace e2e::bench;

namespace {

// Each figure's echoes, in slices that alternate between the paths so that a
// change in the machine's load falls on all of them alike.
constexpr int kRoundTrips = 3000, kRoundTripSlices = 6;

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


void printRatio(const char* name, double a, double b, double goal) {
    if (a > 0 && b > 0 && goal > 0)
        std::printf("  %-4s %.3f (goal >= %.1f: %s)\n", name, a / b, goal, a / b >= goal ? "met" : "MISSED");
    else if (a > 0 && b > 0)
        std::printf("  %-4s %.3f\n", name, a / b);
    else
        std::printf("  %-4s not measured\n", name);
}


void printRoundTrips(const char* label, const RoundTrips& r) {
    if (r.micros.empty()) {
        std::printf("  %s not measured: %s\n", label, r.why.c_str());
        return;
    }
    std::printf("  %s p50 %6.0f us  p90 %6.0f us  (%zu echoes%s%s)\n", label, percentile(r.micros, 0.5),
                percentile(r.micros, 0.9), r.micros.size(), r.why.empty() ? "" : "; ", r.why.c_str());
}

// The exit keeps a closed flow's records 10 s after its close: each reading
// is taken at once and again after that sweep.
void printExitResidentSize(const std::string& c1, pid_t exitService) {
    auto batch = [&] {
        int ok = 0;
        for (int i = 0; i < 1000; ++i) ok += httpGet(c1, kInetIp, kHttpPort, kKnownName, 5000, "/small").size() == 1024;
        return ok;
    };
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

// A few echoes until the path carries (a handshake, routes just set).
void warm(const std::string& ns) {
    for (int i = 0; i < 10 && !tcpEcho(ns, kInetIp, kEchoPort, 1024, 2000); ++i) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (seconds <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: e2e_bench [seconds per run] [rounds]\n");
        return 2;
    }
    const StockBinary wgBinary = chooseStockBinary();
    if (geteuid() != 0 || !wglab::haveTool("iperf3") || !wglab::haveTool(wgBinary.path.c_str()) ||
        !wglab::haveTool("wg")) {
        std::fprintf(stderr, "e2e_bench: needs root, iperf3, %s and wg\n", wgBinary.path.c_str());
        return 1;
    }
    // Every program started here inherits this affinity (taskset -c 0,1: two cores).
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (sched_getaffinity(0, sizeof cores, &cores) == 0)
        std::printf("cores this run may use: %d of %ld\n", CPU_COUNT(&cores), sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("wireguard-go: %s (%s): %s\n", wgBinary.path.c_str(), wgBinary.origin.c_str(),
                wgBinary.version.empty() ? "no --version" : wgBinary.version.c_str());
    OurSystem ours;
    startOurSystem(ours, true, true, "");
    if (!ours.labUp) {
        std::fprintf(stderr, "e2e_bench: %s\n", ours.why.c_str());
        return 1;
    }
    if (!ours.up) std::printf("F, T, R, F4 and F2 skipped, our system cannot run here: %s\n", ours.why.c_str());
    else if (!ours.c2) std::printf("F2 skipped: %s\n", ours.why.c_str());
    System& system = ours.system;
    Lab& lab = ours.lab();
    const std::string c1 = lab.node("c1").ns;
    StockPair stock = startStockPair(lab, wgBinary.path);
    if (!stock.up) std::printf("W and R skipped: wireguard-go did not come up (%s)\n", lab.dir().c_str());
    PlainPeer plain;
    if (ours.up && stock.up) {
        plain = enterPlainPeer(system, stock);
        if (!plain.up) std::printf("R skipped: %s\n", plain.why.c_str());
    }
    BeforeBuild before;
    if (const char* bin = std::getenv("VELMO_BENCH_BEFORE"); bin && *bin && ours.up &&
                                                             !startBeforeBuild(before, bin))
        std::printf("the build in %s did not come up, no comparison: %s\n", bin, before.ours.why.c_str());
    std::fflush(stdout);

    const pid_t c1Service = system.servicePid("c1"), exitService = system.servicePid("exit");
    const Pids ourPids{
        {"velmoservice c1", c1Service}, {"velmoservice exit", exitService}, {"relay", system.relayPid()}};
    const Pids plainPids{{"velmoservice c1", c1Service},
                         {"velmoservice exit", exitService},
                         {"relay", system.relayPid()},
                         {"wireguard-go exit", stock.exit}};
    const Pids stockPids{{"wireguard-go c1", stock.c1}, {"wireguard-go exit", stock.exit}};
    // For a profiler attached from outside (perf record -p PID).
    std::printf("pids: velmoservice c1 %d, velmoservice exit %d, relay %d, wireguard-go c1 %d, wireguard-go exit %d\n",
                int(c1Service), int(exitService), int(system.relayPid()), int(stock.c1), int(stock.exit));
    if (!before.bin.empty())
        std::printf("pids of the build in %s: velmoservice c1 %d, velmoservice exit %d, relay %d\n",
                    before.bin.c_str(), int(before.ours.system.servicePid("c1")),
                    int(before.ours.system.servicePid("exit")), int(before.ours.system.relayPid()));
    std::fflush(stdout);
    Series f{"F", ourPids, {}}, t{"T", ourPids, {}}, r{"R", plainPids, {}}, w{"W", stockPids, {}};
    Series f4{"F4", ourPids, {}}, w4{"W4", stockPids, {}}, f2{"F2", ours.pids(), {}};
    const bool comparing = !before.bin.empty() && before.ours.up;
    for (int round = 0; round < rounds; ++round) {
        if (ours.up) {
            // Warm the path so the handshake is not part of the figure.
            probe(c1, kInetIp, 15);
            f.runs.push_back(measure(lab, {{c1, kInetIp}}, seconds, f.pids, f.pids));
            if (!ours.exitVirtual.empty()) t.runs.push_back(measure(lab, {{c1, ours.exitVirtual}}, seconds, t.pids));
            f4.runs.push_back(measure(lab, {{c1, kInetIp, kIperfPort, 4}}, seconds, f4.pids));
            if (ours.c2) {
                probe(lab.node("c2").ns, kInetIp, 15);
                f2.runs.push_back(measure(lab, twoClientRuns(ours), seconds, f2.pids));
            }
        }
        if (comparing) beforeRound(before, seconds);
        if (plain.up && plainRouting(lab, plain, true)) {
            warm(c1);
            r.runs.push_back(measure(lab, {{c1, plain.address}}, seconds, r.pids));
        }
        if (plain.up) plainRouting(lab, plain, false);
        if (stock.up && stockRouting(lab, true)) {
            warm(c1);
            w.runs.push_back(measure(lab, {{c1, kInetIp}}, seconds, w.pids));
            w4.runs.push_back(measure(lab, {{c1, kInetIp, kIperfPort, 4}}, seconds, w4.pids));
        }
        if (stock.up) stockRouting(lab, false);
        std::printf("round %d: F %.0f  T %.0f  R %.0f  W %.0f  F4 %.0f  W4 %.0f  F2 %.0f", round + 1, lastMbits(f),
                    lastMbits(t), lastMbits(r), lastMbits(w), lastMbits(f4), lastMbits(w4), lastMbits(f2));
        if (comparing) std::printf("  before: F %.0f  T %.0f", lastMbits(before.f), lastMbits(before.t));
        std::printf(" Mbit/s\n");
        std::fflush(stdout);
    }
    // The round trips once the throughput rounds are over: no bulk traffic
    // beside them.
    RoundTrips rttF, rttW;
    for (int slice = 0; slice < kRoundTripSlices; ++slice) {
        const int count = kRoundTrips / kRoundTripSlices;
        if (ours.up) {
            probe(c1, kInetIp, 15);
            roundTrips(rttF, c1, kInetIp, kRttEchoPort, count, 2000);
        }
        if (comparing) beforeRoundTrips(before, count);
        if (stock.up && stockRouting(lab, true)) {
            warm(c1);
            roundTrips(rttW, c1, kInetIp, kRttEchoPort, count, 2000);
        }
        if (stock.up) stockRouting(lab, false);
    }

    const double F = medianMbits(f), T = medianMbits(t), R = medianMbits(r), W = medianMbits(w);
    const double F4 = medianMbits(f4), W4 = medianMbits(w4);
    std::printf("iperf3 TCP from c1, %d s per run, %d rounds (medians)\n", seconds, rounds);
    std::printf("  F  through our system to inet             %8.0f Mbit/s\n", F);
    std::printf("  T  to the exit's virtual address          %8.0f Mbit/s\n", T);
    std::printf("  R  our client, plain leg, wireguard-go    %8.0f Mbit/s\n", R);
    std::printf("  W  wireguard-go to wireguard-go           %8.0f Mbit/s\n", W);
    std::printf("  F4 F with iperf3 -P 4                     %8.0f Mbit/s\n", F4);
    std::printf("  W4 W with iperf3 -P 4                     %8.0f Mbit/s\n", W4);
    printRatio("F/W", F, W, 1.0);  // against the newer wireguard-go
    printRatio("F/T", F, T, 0.5);
    printRatio("R/W", R, W, 0);
    printRatio("F4/W4", F4, W4, 0);
    std::printf("CPU seconds per Gbit (medians)\n");
    std::map<std::string, double> fCpu = cpuPerGbit(f), wCpu = cpuPerGbit(w);
    // F2's are under its own heading: a client carries only its part.
    for (const Series* s : {&f, &t, &r, &w, &f4, &w4})
        for (const auto& [name, value] : cpuPerGbit(*s))
            std::printf("  %-2s %-18s %7.3f\n", s->label.c_str(), name.c_str(), value);
    if (fCpu.count("velmoservice c1") && wCpu.count("wireguard-go c1")) {
        double ourClient = fCpu["velmoservice c1"], stockClient = wCpu["wireguard-go c1"];
        std::printf("  our client %.3f vs wireguard-go's %.3f CPU s/Gbit: %.2f of it (goal <= 1.0: %s)\n", ourClient,
                    stockClient, ourClient / stockClient, ourClient <= stockClient ? "met" : "MISSED");
    }
    printPacketsPerCall(f.runs);
    std::printf("Share of one core, CPU seconds / wall seconds (medians)\n");
    for (const Series* s : {&f, &t, &r, &w, &f4, &w4, &f2})
        for (const auto& [name, pid] : s->pids) {
            double share = coreShare(*s, name);
            if (share < 0) continue;
            std::printf("  %-2s %-18s %4.0f%%%s\n", s->label.c_str(), name.c_str(), share * 100,
                        name == "relay" && share > 0.9 ? "  -- the figure is relay-bound" : "");
        }
    printTwoClients(f2);
    std::printf("1-byte TCP round trip from c1 to inet, TCP_NODELAY, %d echoes each\n", kRoundTrips);
    printRoundTrips("F", rttF);
    printRoundTrips("W", rttW);
    if (comparing) printBeforeAfter(before, f, t, rttF);
    if (ours.up) printExitResidentSize(c1, exitService);
    return W > 0 || F > 0 ? 0 : 1;
}
