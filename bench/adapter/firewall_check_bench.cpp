// The firewall watch's check on the nftables host, run as root in a network
// namespace of its own (made at start, gone at exit): a default-deny input
// chain next to a set of 200,000 elements (a common blocklist's size). The
// first check adds the rule; the figure is one check that finds it in place
// (median and maximum of the rounds).
//
//   firewall_check_bench [rounds, default 5] [set elements, default 200000]

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FirewallRule.h"
#include "NftablesFirewall.h"

using Clock = std::chrono::steady_clock;

namespace {

bool loadRuleset(int elements) {
    FILE* nft = ::popen("nft -f -", "w");
    if (nft == nullptr) return false;
    std::fprintf(nft, "flush ruleset\ntable inet filter {\n set blocklist { type ipv4_addr; flags interval; elements = {\n");
    for (int i = 0; i < elements; ++i)
        std::fprintf(nft, "%s%d.%d.%d.0/24", i == 0 ? "" : ",\n", 10 + (i >> 16), (i >> 8) & 255, i & 255);
    std::fprintf(nft, " } }\n chain input { type filter hook input priority filter; policy drop;\n"
                      "  ct state established,related accept\n  ip saddr @blocklist drop\n }\n}\n");
    return ::pclose(nft) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    int elements = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200000;
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
        std::printf("firewall_check_bench: needs root (own network namespace); skipped\n");
        return 0;
    }
    if (!loadRuleset(elements)) {
        std::printf("firewall_check_bench: nft -f failed\n");
        return 1;
    }
    FirewallRule rule;
    CNftablesHost host;
    std::string error;
    uint32_t added = 0;
    auto first = Clock::now();
    if (!rule.ensureHost(host, "172.30.0.0/16", "velmo", "Allow velmo server to work", error, &added) || added != 1) {
        std::printf("firewall_check_bench: first check failed: %s\n", error.c_str());
        return 1;
    }
    double adding = std::chrono::duration<double, std::milli>(Clock::now() - first).count();
    std::vector<double> checks;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        if (!rule.ensureHost(host, "172.30.0.0/16", "velmo", "Allow velmo server to work", error, &added) || added != 0) {
            std::printf("firewall_check_bench: check failed: %s\n", error.c_str());
            return 1;
        }
        checks.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(checks.begin(), checks.end());
    std::printf("nftables check, %d-element set: first (adds the rule) %.1f ms; in place: median %.1f ms, max %.1f ms "
                "over %d rounds (goal <= 50 ms)\n",
                elements, adding, checks[checks.size() / 2], checks.back(), rounds);
    return 0;
}
