// velmo-e2e-lab: the end-to-end topology for a person on one machine: the
// test backend, the test relay, an exit node and one client, started and
// driven as in the suite. It prints each node's state and how to reach it,
// runs one probe through the tunnel, then passes lines typed on its standard
// input to the client's `velmo` channel and prints the replies, until "down",
// the end of input, SIGINT or SIGTERM; everything is torn down then.
//
//   velmo-e2e-lab STATEFILE
//
// STATEFILE gets the pid, the lab folder and the namespaces as soon as they
// exist, so that `scripts/lab.sh down` can clean up after a crash.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "E2eSystem.h"

using namespace e2e;

namespace {

void writeState(const std::string& path, Lab& lab) {
    std::ofstream out(path, std::ios::trunc);
    out << "pid=" << getpid() << "\n" << "dir=" << lab.dir() << "\n";
    for (const auto& ns : lab.namespaces()) out << "ns=" << ns << "\n";
}

void printNode(System& system, const std::string& node) {
    nlohmann::json s = system.status(node);
    std::string current = s.is_object() && s.contains("ok") ? s["ok"].value("current", "?") : "no reply";
    std::string last = s.is_object() && s.contains("ok") ? s["ok"].value("lastError", "") : "";
    std::printf("  %-5s %-11s %s  state %s%s%s\n", node.c_str(), system.lab().node(node).ip.c_str(),
                system.lab().node(node).ns.c_str(), current.c_str(), last.empty() ? "" : ": ", last.c_str());
    std::printf("        shell: nsenter -m -n -t %d bash\n", system.lab().node(node).holder);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: velmo-e2e-lab STATEFILE\n");
        return 2;
    }
    const std::string statePath = argv[1];
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
    signal(SIGPIPE, SIG_IGN);

    auto missing = systemMissing();
    int rc = 0;
    {
        System system;
        writeState(statePath, system.lab());
        bool up = system.setUp(false, !missing);
        writeState(statePath, system.lab());
        if (!up) {
            std::fprintf(stderr, "lab: set-up failed: %s\n", system.error().c_str());
            return 1;
        }
        std::printf("lab folder %s (logs of every program)\n", system.lab().dir().c_str());
        std::printf("  backend %s:%u  relay %s:%u  inet %s (reached by the exit only)\n", kBackendIp,
                    unsigned(kBackendPort), kRelayIp, unsigned(kRelayPort), kInetIp);
        bool started = false;
        if (missing) {
            std::printf("the system cannot run here yet: %s\n", missing->c_str());
        } else {
            started = system.startExit() && system.startClient("c1", false);
            if (!started) std::printf("start failed: %s\n", system.error().c_str());
        }
        if (!missing) {
            printNode(system, "exit");
            printNode(system, "c1");
        }
        double t = probe(system.lab().node("c1").ns, kInetIp, started ? 15 : 1);
        if (t >= 0)
            std::printf("probe: TCP echo of 64 KiB from c1 to %s through the tunnel passed after %.2f s\n", kInetIp, t);
        else
            std::printf("probe: TCP echo from c1 to %s did NOT pass\n", kInetIp);
        rc = t >= 0 ? 0 : 1;
        if (started) {
            auto channelLine = [](int id, const nlohmann::json& request) {
                return nlohmann::json{{"id", id}, {"method", "NativeCall"}, {"arguments", request.dump()}}.dump();
            };
            std::printf("lines typed here go to c1's velmo channel, one JSON object a line; c1 was started with\n"
                        "  %s\nstatus:\n  %s\nstop:\n  %s\n",
                        channelLine(1, system.startRequest("c1", false)).c_str(),
                        channelLine(2, {{"req", 100}, {"status", 1}}).c_str(),
                        channelLine(3, {{"req", 100}, {"stop", 1}}).c_str());
        }
        std::printf("\"down\", Ctrl-D or Ctrl-C tears the lab down.\n");
        std::fflush(stdout);

        // The relay's membership as the exit last learned it: a typed stop
        // or start changes it, and the lab then raises the relay's
        // configuration id as a real relay would.
        std::map<std::string, std::string> members = system.relayRegistrations();
        std::string pending;
        for (bool done = false; !done;) {
            pollfd fds[2] = {{0, POLLIN, 0}, {signalFd, POLLIN, 0}};
            const int ready = poll(fds, 2, 500);
            if (started) system.followRelayMembership(members);
            if (ready <= 0) continue;
            if (fds[1].revents & POLLIN) break;
            char buf[4096];
            ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, size_t(n));
            size_t nl;
            while (!done && (nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (line == "down") {
                    done = true;
                } else if (!line.empty() && started) {
                    system.velmo("c1").sendLine(line);
                    std::string reply;
                    if (system.velmo("c1").readLine(reply, 15000)) std::printf("%s\n", reply.c_str());
                    else std::printf("(no reply within 15 s)\n");
                    std::fflush(stdout);
                }
            }
        }
        std::printf("tearing the lab down\n");
        std::fflush(stdout);
    }
    unlink(statePath.c_str());
    return rc;
}
