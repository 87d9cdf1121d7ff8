/*
 * Brings up the benchmark's system for one build. startOurSystem points the program variables at a
 * chosen bin folder while it runs, sets up the lab, then starts the iperf3 servers and the echo in
 * inet, then the exit and c1 and optionally c2, and last an iperf3 server on the exit's virtual
 * address. Failures land in the flags and in why rather than being thrown, and each stage runs
 * only after the earlier ones succeeded. pids() adds c2's pid only when c2 runs.
 */
#include "OurSystem.h"

#include <cstdlib>
#include <optional>

namespace e2e::bench {

namespace {

std::string exitVirtualAddress(Lab& lab) {
    std::string out = lab.capture("ip -n " + lab.node("exit").ns + " -4 -o addr show dev velmo-server");
    size_t at = out.find("inet ");
    if (at == std::string::npos) return "";
    // Skips the five characters of "inet ".
    at += 5;
    // Cuts at the prefix slash; with no slash, find gives npos and substr keeps the rest of the
    // output.
    return out.substr(at, out.find('/', at) - at);
}

// The System reads VELMO_E2E_SERVICE and VELMO_E2E_CLIENT whenever it starts
// a program: they name another build's for the scope of this object.
class ProgramsOf {
public:
    // An empty bin leaves set_ false, so neither the constructor nor the destructor touches the
    // environment.
    explicit ProgramsOf(const std::string& bin) : set_(!bin.empty()) {
        for (size_t i = 0; set_ && i < 2; ++i) {
            // Keeps a previous value for the destructor; an unset variable leaves saved_ empty and
            // is unset again there.
            if (const char* v = std::getenv(kVariables[i])) saved_[i] = v;
            setenv(kVariables[i], (bin + "/" + kPrograms[i]).c_str(), 1);
        }
    }
    ~ProgramsOf() {
        for (size_t i = 0; set_ && i < 2; ++i) {
            if (saved_[i]) setenv(kVariables[i], saved_[i]->c_str(), 1);
            else unsetenv(kVariables[i]);
        }
    }
    ProgramsOf(const ProgramsOf&) = delete;
    ProgramsOf& operator=(const ProgramsOf&) = delete;

private:
    static constexpr const char* kVariables[2] = {"VELMO_E2E_SERVICE", "VELMO_E2E_CLIENT"};
    static constexpr const char* kPrograms[2] = {"velmoservice", "velmo"};
    const bool set_;
    std::optional<std::string> saved_[2];
};

}  // namespace

Pids OurSystem::pids() const {
    Pids p{{"velmoservice c1", system.servicePid("c1")},
           {"velmoservice exit", system.servicePid("exit")},
           {"relay", system.relayPid()}};
    if (c2) p["velmoservice c2"] = system.servicePid("c2");
    return p;
}

void startOurSystem(OurSystem& s, bool ours, bool secondClient, const std::string& bin) {
    // Lives until this call returns, so only programs started here get the other build's paths.
    ProgramsOf programs(bin);
    // Services that cannot run here still leave the lab coming up without them, with the reason in
    // why.
    if (auto missing = systemMissing(); ours && missing) {
        ours = false;
        s.why = *missing;
    }
    if (!s.system.setUp(secondClient, ours)) {
        s.why = "set-up failed: " + s.system.error();
        return;
    }
    s.labUp = true;
    Lab& lab = s.lab();
    for (uint16_t port : {kIperfPort, kIperfPortC2})
        lab.processes().spawn(
            {"ip", "netns", "exec", lab.inet(), "iperf3", "-s", "-B", kInetIp, "-p", std::to_string(port)},
            "iperf-inet-" + std::to_string(port) + ".log");
    // Without it the round trips say that they found no echo.
    s.echo.start(lab.inet(), kInetIp, kRttEchoPort);
    if (!ours) return;
    s.up = s.system.startExit() && s.system.startClient("c1", false);
    if (!s.up) {
        s.why = s.system.error();
        return;
    }
    // A failing c2 leaves c2 false with a reason, while up stays true.
    s.c2 = secondClient && s.system.startClient("c2", true);
    if (secondClient && !s.c2) s.why = "c2 did not run: " + s.system.error();
    s.exitVirtual = exitVirtualAddress(lab);
    // The exit's server runs in the exit's namespace, entered through its holder process's pid.
    if (!s.exitVirtual.empty())
        lab.processes().spawn({"nsenter", "-n", "-t", std::to_string(lab.node("exit").holder), "--", "iperf3", "-s",
                               "-B", s.exitVirtual, "-p", std::to_string(kIperfPort)},
                              "iperf-exit.log");
}

}  // namespace e2e::bench
