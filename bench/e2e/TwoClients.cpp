/*
 * Builds the runs of the two-client figure and prints its results. The order of the runs fixes
 * which entry of Measured::each belongs to c1 and which to c2, and the printing relies on that
 * order.
 */
#include "TwoClients.h"

#include <cstdio>
#include <map>
#include <string>

namespace e2e::bench {

std::vector<IperfRun> twoClientRuns(OurSystem& s) {
    // Each client gets its own inet server port and one stream.
    return {{s.lab().node("c1").ns, kInetIp, kIperfPort, 1}, {s.lab().node("c2").ns, kInetIp, kIperfPortC2, 1}};
}

void printTwoClients(const Series& s) {
    // No runs means c2 did not start.
    if (s.runs.empty()) {
        std::printf("Two clients at once: not measured (c2 did not run)\n");
        return;
    }
    std::printf("Two clients at once through the exit, iperf3 TCP each (medians)\n");
    std::printf("  c1 %8.0f  c2 %8.0f  sum %8.0f Mbit/s\n", medianEach(s, 0), medianEach(s, 1), medianMbits(s));
    const double exit = coreShare(s, "velmoservice exit");
    if (exit >= 0) std::printf("  exit's share of a core %4.0f%%\n", exit * 100);
    // A client's service carries its own client's bytes only; the exit and
    // the relay carry the sum.
    std::map<std::string, std::vector<double>> perGbit;
    for (const Measured& m : s.runs) {
        if (m.gbit <= 0 || m.each.size() != 2) continue;
        // Scales each client's Mbit/s by the run's own ratio: with gbit 2 and mbits 2000, a client
        // at 800 Mbit/s carried 0.8 Gbit.
        const double gbitPerMbit = m.gbit / m.mbits;
        for (const auto& [name, seconds] : m.cpu) {
            const double gbit = name == "velmoservice c1"   ? m.each[0] * gbitPerMbit
                                : name == "velmoservice c2" ? m.each[1] * gbitPerMbit
                                                            : m.gbit;
            // Negative seconds or zero traffic add no sample.
            if (seconds >= 0 && gbit > 0) perGbit[name].push_back(seconds / gbit);
        }
    }
    for (const auto& [name, v] : perGbit)
        std::printf("  %-18s %7.3f CPU s/Gbit (of %s)\n", name.c_str(), median(v),
                    name == "velmoservice c1" || name == "velmoservice c2" ? "its own client's" : "the sum");
}

}  // namespace e2e::bench
