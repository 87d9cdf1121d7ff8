#include "TwoClients.h"

#include <cstdio>

namespace e2e::bench {

std::vector<IperfRun> twoClientRuns(OurSystem& s) {
    return {{s.lab().node("c1").ns, kInetIp, kIperfPort, 1}, {s.lab().node("c2").ns, kInetIp, kIperfPortC2, 1}};
}

void printTwoClients(const Series& s) {
    if (s.runs.empty()) {
        std::printf("Two clients at once: not measured (c2 did not run)\n");
        return;
    }
    std::printf("Two clients at once through the exit, iperf3 TCP each (medians)\n");
    std::printf("  c1 %8.0f  c2 %8.0f  sum %8.0f Mbit/s\n", medianEach(s, 0), medianEach(s, 1), medianMbits(s));
    const double exit = coreShare(s, "velmoservice exit");
    if (exit >= 0) std::printf("  exit's share of a core %4.0f%%\n", exit * 100);
}

}  // namespace e2e::bench
