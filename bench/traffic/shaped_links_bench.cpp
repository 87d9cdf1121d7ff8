// An exit engine whose link is slower than the traffic it is handed (root
// only; skipped otherwise): tests/traffic ShapedExitLab's namespaces, a client
// engine in cli, the exit engine, backend and relay in srv, the link shaped
// with tbf rate 10mbit limit 1mb. Two runs, each on a fresh lab:
//   - toward the internet: cli floods a sink in net through the tunnel, the
//     exit's uplink (srv's veth to net) shaped;
//   - toward the peer: a server in net floods cli's flow, the exit's relay
//     link (srv's loopback, which its relay socket uses) shaped.
// The flood: 1,200-byte UDP datagrams, 6,000 a second (57.6 Mbit/s). Beside
// it a TCP echo from cli (64 bytes every 20 ms on one connection).
// Figures per run:
//   - RSS growth of the process (both engines, the relay and the services
//     live in it) from before the flood to its end, and 5 s later (goal: a
//     few MiB);
//   - the echo's longest pause between two answers, during the flood and 5 s
//     after it (goal: under a second), and whether the echo survived;
//   - lines of a restarted relay link (goal: none).
//
//   shaped_links_bench [flood seconds, default 10]

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "ResidentSize.h"
#include "ShapedExitLab.h"

namespace {

using namespace std::chrono_literals;
using velmo_test::ShapedExitLab;

constexpr int kFloodRate = 6000;
constexpr size_t kFloodDatagram = 1200;
constexpr char kRate[] = "10mbit";

struct Figures {
    double growthAtEndMiB = 0;
    double growthAfterMiB = 0;
    long pauseMs = 0;
    uint64_t exchanges = 0;
    uint64_t failures = 0;
    size_t restartLines = 0;
};

bool run(bool towardPeer, double seconds, Figures& f) {
    ShapedExitLab lab;
    std::string error;
    if (!lab.start(error)) {
        std::fprintf(stderr, "set-up failed: %s\n", error.c_str());
        return false;
    }
    if (!(towardPeer ? lab.shapeRelayLink(kRate) : lab.shapeUplink(kRate))) {
        std::fprintf(stderr, "tc failed\n");
        return false;
    }
    const size_t restartsBefore = lab.relayRestartLines();
    ShapedExitLab::EchoWatch echo(lab);
    std::this_thread::sleep_for(2s);
    const long before = residentKiB();
    if (towardPeer)
        lab.floodFromInternet(seconds, kFloodRate, kFloodDatagram);
    else
        lab.floodToInternet(seconds, kFloodRate, kFloodDatagram);
    const long atEnd = residentKiB();
    std::this_thread::sleep_for(5s);
    const long after = residentKiB();
    echo.stop();
    f.growthAtEndMiB = static_cast<double>(atEnd - before) / 1024;
    f.growthAfterMiB = static_cast<double>(after - before) / 1024;
    f.pauseMs = static_cast<long>(echo.longestPause().count());
    f.exchanges = echo.exchanges();
    f.failures = echo.failures();
    f.restartLines = lab.relayRestartLines() - restartsBefore;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
    if (geteuid() != 0 || !velmo_test::canMakeNamespaces()) {
        std::printf("shaped_links_bench: skipped (needs root and ip(8))\n");
        return 0;
    }
    for (bool towardPeer : {false, true}) {
        Figures f;
        if (!run(towardPeer, seconds, f)) return 1;
        std::printf("%s, %s, %.0f s flood of %d x %zu-byte datagrams/s: RSS +%.1f MiB at its end, +%.1f MiB 5 s later "
                    "(goal: a few MiB); TCP echo longest pause %ld ms (goal < 1000), %llu exchanges, %s; "
                    "relay link restart lines %zu (goal 0)\n",
                    towardPeer ? "toward the peer (relay link shaped)" : "toward the internet (uplink shaped)", kRate,
                    seconds, kFloodRate, kFloodDatagram, f.growthAtEndMiB, f.growthAfterMiB, f.pauseMs,
                    static_cast<unsigned long long>(f.exchanges), f.failures == 0 ? "never failed" : "FAILED",
                    f.restartLines);
    }
    return 0;
}
