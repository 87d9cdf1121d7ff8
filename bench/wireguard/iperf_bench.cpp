// iperf3 TCP through a WireGuard tunnel between two network namespaces, in one
// run: wireguard-go to wireguard-go, then our engine's driver to wireguard-go.
// Needs root, wireguard-go, wireguard-tools and iperf3.
//   wireguard_iperf_bench [seconds per run] [rounds]
#include "IperfOutput.h"
#include "netns_lab.h"

#include <algorithm>
#include <cstdio>

using namespace wglab;

namespace {

double iperf(Lab& lab, int seconds) {
    // Warm the tunnel up so the handshake is not part of the figure.
    if (ping(lab.ours, Lab::TheirsTunnel, 3, 20) < 3)
        return -1;
    lab.spawn(lab.theirs, {"iperf3", "-s", "-1", "-B", Lab::TheirsTunnel, "-p", "5201"}, "iperf-server.log");
    std::string cmd = "ip netns exec " + lab.ours + " iperf3 -c " + Lab::TheirsTunnel + " -p 5201 -t " +
                      std::to_string(seconds) + " -f m 2>&1";
    for (int attempt = 0; attempt < 20; ++attempt) {
        FILE* p = popen(cmd.c_str(), "r");
        if (!p)
            return -1;
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
        double mbits = iperfout::receiverMbits(out);
        if (mbits >= 0)
            return mbits;
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // server not listening yet
    }
    return -1;
}

} // namespace

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (geteuid() != 0 || !haveTool("wireguard-go") || !haveTool("wg") || !haveTool("iperf3")) {
        fprintf(stderr, "needs root, wireguard-go, wg and iperf3\n");
        return 1;
    }
    WireGuardKey s1 = WireGuardEngine::generateSecretKey(), s2 = WireGuardEngine::generateSecretKey();
    std::string p1 = keyText(WireGuardEngine::derivePublicKey(s1)), p2 = keyText(WireGuardEngine::derivePublicKey(s2));
    // Alternate the two set-ups so that load from elsewhere on the machine
    // falls on both alike; report the medians.
    std::vector<double> reference, ours;
    for (int round = 0; round < rounds; ++round) {
        {
            Lab lab("g");
            if (lab.setUp() && lab.startTheirs(keyText(s2), p1, 51821, 51820) &&
                lab.startWireguardGoInOurs(keyText(s1), p2, 51821, 51820))
                reference.push_back(iperf(lab, seconds));
        }
        {
            Lab lab("e");
            if (lab.setUp() && lab.startTheirs(keyText(s2), p1, 51821, 51820) &&
                lab.startOurs(WG_INTEROP_PEER, keyText(s1), p2, 51821, 51820))
                ours.push_back(iperf(lab, seconds));
        }
        printf("round %d: wireguard-go %.0f Mbit/s, ours %.0f Mbit/s\n", round + 1,
               reference.empty() ? -1 : reference.back(), ours.empty() ? -1 : ours.back());
    }
    double ref = median(reference), own = median(ours);
    printf("iperf3 TCP, %d s per run, %d rounds, MTU 1420 (medians)\n", seconds, rounds);
    printf("wireguard-go <-> wireguard-go   %.0f Mbit/s\n", ref);
    printf("our engine   <-> wireguard-go   %.0f Mbit/s\n", own);
    if (ref > 0 && own > 0)
        printf("ratio ours/reference            %.3f\n", own / ref);
    return ref > 0 && own > 0 ? 0 : 1;
}
