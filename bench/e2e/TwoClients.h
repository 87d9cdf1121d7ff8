#pragma once
// Two clients through the exit at once: c1 and c2 each run iperf3 to a
// server of its own in inet, over the same stretch of time.
#include <vector>

#include "Measure.h"
#include "OurSystem.h"

namespace e2e::bench {

// c1's run then c2's (Measured::each keeps that order).
std::vector<IperfRun> twoClientRuns(OurSystem& s);
// Each client's Mbit/s and the sum (medians), the exit's share of a core, and
// each process's CPU seconds per Gbit it carried.
void printTwoClients(const Series& s);

}  // namespace e2e::bench
