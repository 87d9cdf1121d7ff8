#pragma once
// Our system on a lab of its own for the benchmark: backend, relay, the exit
// and c1 (and c2 when asked) running, iperf3 servers in inet (one per
// client: an iperf3 server takes one test at a time) and on the exit's
// virtual address, and the 1-byte echo in inet. The programs are this
// build's, or those of another build's bin folder (velmoservice, velmo).
#include <memory>
#include <string>

#include "E2eSystem.h"
#include "Measure.h"
#include "RttEcho.h"

namespace e2e::bench {

// c2's iperf3 server in inet, beside c1's on kIperfPort.
constexpr uint16_t kIperfPortC2 = kIperfPort + 1;

struct OurSystem {
    System system;
    bool labUp = false;         // the lab, inet's servers, backend and relay
    bool up = false;            // our exit and c1 run too
    std::string why;            // when not up, or c2 did not run
    bool c2 = false;            // c2 runs too
    std::string exitVirtual;    // "" when the exit's address was not found
    RttEchoServer echo;

    // velmoservice c1, velmoservice exit, relay (and velmoservice c2).
    Pids pids() const;
    Lab& lab() { return system.lab(); }
};

// bin: "" for this build. secondClient: c2 starts too (a failure there
// leaves c2 off, not the whole system). Without our services (ours false,
// they cannot run here) the lab, inet's servers, backend and relay only.
void startOurSystem(OurSystem& s, bool ours, bool secondClient, const std::string& bin);

}  // namespace e2e::bench
