#pragma once
// The frame of every end-to-end case: the whole system up and started, the
// secret scan afterwards, and the logs of the run when a case failed.
#include <gtest/gtest.h>

#include <cstdio>

#include "E2eSystem.h"

namespace e2e {

// A node's network state that a stop must restore: its links and every route.
inline std::string networkState(Lab& lab, const std::string& node) {
    const std::string ns = lab.node(node).ns;
    std::string links = lab.capture("ip -n " + ns + " -o link show | sed 's/^[0-9]*: //; s/ .*//'");
    std::string routes = lab.capture("ip -n " + ns + " -4 route show table all");
    return "links:\n" + links + "routes:\n" + routes;
}

class SystemCase : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto missing = systemMissing()) GTEST_SKIP() << "the whole system cannot run here yet: " << *missing;
        system = std::make_unique<System>();
        ASSERT_TRUE(system->setUp()) << system->error();
        beforeStart = networkState(system->lab(), "c1");
        beforeServicesStart();
        if (HasFatalFailure()) return;
        const auto start = Clock::now();
        bool started = system->startAll();
        if (!started && !system->notYet().empty()) {
            system.reset();
            GTEST_SKIP() << "the whole system cannot run here yet: the service says \"" << kRunsMissing << "\"";
        }
        ASSERT_TRUE(started) << system->error();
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

    // A case's own preparation once the lab, backend and relay run and before
    // the services start (a capture that must see their first datagrams).
    virtual void beforeServicesStart() {}

    // The probe from c1 to inet; prints its time under the case's name.
    double back(const char* what, double seconds = 15) {
        double t = probe(system->lab().node("c1").ns, kInetIp, seconds);
        std::printf("[ time ] %s: %s after %.2f s\n", what, t >= 0 ? "back" : "NOT back", t >= 0 ? t : seconds);
        return t;
    }

    std::unique_ptr<System> system;
    std::string beforeStart;  // c1's links and routes before its first start
};

}  // namespace e2e
