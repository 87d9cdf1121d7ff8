#pragma once
// The frame of every end-to-end case: the whole system up and started, the
// secret scan afterwards, and the logs of the run when a case failed.
#include <gtest/gtest.h>

#include <cstdio>

#include "E2eSystem.h"

namespace e2e {

class SystemCase : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto missing = systemMissing()) GTEST_SKIP() << "the whole system cannot run here yet: " << *missing;
        system = std::make_unique<System>();
        ASSERT_TRUE(system->setUp()) << system->error() << "\n" << system->logTails();
        const auto start = Clock::now();
        ASSERT_TRUE(system->startAll()) << system->error() << "\n" << system->logTails();
        std::printf("[ time ] all three nodes ran after %.1f s\n", secondsSince(start));
    }

    void TearDown() override {
        if (!system) return;
        if (!HasFailure()) {
            for (const std::string& finding : system->scanForSecrets()) ADD_FAILURE() << finding;
        }
        if (HasFailure()) std::fprintf(stderr, "%s\n", system->logTails().c_str());
        system.reset();
    }

    // The probe from c1 to inet; prints its time under the case's name.
    double back(const char* what, double seconds = 15) {
        double t = probe(system->lab().node("c1").ns, kInetIp, seconds);
        std::printf("[ time ] %s: %s after %.2f s\n", what, t >= 0 ? "back" : "NOT back", t >= 0 ? t : seconds);
        return t;
    }

    std::unique_ptr<System> system;
};

}  // namespace e2e
