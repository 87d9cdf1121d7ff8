/*
 * Runs a second build's system beside this one and prints the two together. startBeforeBuild
 * brings that build up and gives both of its series the same processes to time. beforeRound and
 * beforeRoundTrips each add one round to its series, so the caller can place them between this
 * build's own rounds. printBeforeAfter then reads both builds' series and prints each figure as a
 * row with a ratio.
 */
#include "BeforeBuild.h"

#include <cstdio>
#include <set>

namespace e2e::bench {

bool startBeforeBuild(BeforeBuild& b, const std::string& bin) {
    b.bin = bin;
    startOurSystem(b.ours, true, false, bin);
    if (!b.ours.up) return false;
    // F and T read the CPU time of the same processes, so their per-Gbit figures are comparable.
    b.f.pids = b.t.pids = b.ours.pids();
    return true;
}

void beforeRound(BeforeBuild& b, int seconds) {
    Lab& lab = b.ours.lab();
    const std::string c1 = lab.node("c1").ns;
    probe(c1, kInetIp, 15);
    b.f.runs.push_back(measure(lab, {{c1, kInetIp}}, seconds, b.f.pids));
    // A T run happens only when the other build reports an exit virtual address; otherwise its T
    // series stays empty and prints as "-".
    if (!b.ours.exitVirtual.empty()) b.t.runs.push_back(measure(lab, {{c1, b.ours.exitVirtual}}, seconds, b.t.pids));
}

void beforeRoundTrips(BeforeBuild& b, int count) {
    roundTrips(b.rttF, b.ours.lab().node("c1").ns, kInetIp, kRttEchoPort, count, 2000);
}

namespace {

// A negative value prints as "-" in its column. The ratio is printed only when both values are
// above zero, so a missing or zero figure never divides.
void row(const char* what, double now, double before, const char* format) {
    std::printf("  %-34s", what);
    for (double v : {now, before}) {
        if (v >= 0) std::printf(format, v);
        else std::printf("%12s", "-");
    }
    if (now > 0 && before > 0) std::printf("  %7.3f", now / before);
    std::printf("\n");
}

}  // namespace

void printBeforeAfter(const BeforeBuild& b, const Series& f, const Series& t, const RoundTrips& rttF) {
    std::printf("This build beside %s (medians; rounds alternate)\n", b.bin.c_str());
    std::printf("  %-34s%12s%12s  %7s\n", "", "this", "before", "ratio");
    row("F Mbit/s", medianMbits(f), medianMbits(b.f), "%12.0f");
    row("T Mbit/s", medianMbits(t), medianMbits(b.t), "%12.0f");
    row("F 1-byte round trip p50 us", percentile(rttF.micros, 0.5), percentile(b.rttF.micros, 0.5), "%12.0f");
    row("F 1-byte round trip p90 us", percentile(rttF.micros, 0.9), percentile(b.rttF.micros, 0.9), "%12.0f");
    // Process names come from this build's pids only, so a process known only to the other build
    // gets no row.
    for (const auto& [now, before] : {std::pair{&f, &b.f}, std::pair{&t, &b.t}}) {
        std::map<std::string, double> cpuNow = cpuPerGbit(*now), cpuBefore = cpuPerGbit(*before);
        std::set<std::string> names;
        for (const auto& [name, pid] : now->pids) names.insert(name);
        for (const std::string& name : names) {
            const std::string cpu = now->label + " " + name + " CPU s/Gbit";
            row(cpu.c_str(), cpuNow.count(name) ? cpuNow[name] : -1, cpuBefore.count(name) ? cpuBefore[name] : -1,
                "%12.3f");
            const std::string share = now->label + " " + name + " core %";
            const double a = coreShare(*now, name), c = coreShare(*before, name);
            row(share.c_str(), a >= 0 ? a * 100 : -1, c >= 0 ? c * 100 : -1, "%12.0f");
        }
    }
}

}  // namespace e2e::bench
