#pragma once
// Another build of ours beside this one in the same run (VELMO_BENCH_BEFORE
// names its bin folder, with velmoservice and velmo): a lab of its own, F and
// T in rounds that alternate with this build's, and the two side by side.
#include <string>
#include <vector>

#include "Measure.h"
#include "OurSystem.h"

namespace e2e::bench {

struct BeforeBuild {
    std::string bin;  // "" when no other build was named
    OurSystem ours;
    Series f{"F", {}, {}}, t{"T", {}, {}};
    RoundTrips rttF;
};

// False when a build was named but did not come up (why in ours.why).
bool startBeforeBuild(BeforeBuild& b, const std::string& bin);
// One F run and one T run of the other build.
void beforeRound(BeforeBuild& b, int seconds);
// `count` more 1-byte round trips through the other build.
void beforeRoundTrips(BeforeBuild& b, int count);
// This build's F and T (and round trips) beside the other's.
void printBeforeAfter(const BeforeBuild& b, const Series& f, const Series& t, const RoundTrips& rttF);

}  // namespace e2e::bench
