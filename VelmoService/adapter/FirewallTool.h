#pragma once
// The host firewall's own tools (iptables-legacy, firewall-cmd) as child
// processes: argv only, never a shell; found at fixed system paths; stdin
// from /dev/null, stdout and stderr captured (bounded); killed when the time
// runs out or the abort fd becomes readable. Called from the start thread
// and the firewall watch thread, never from the engine's worker.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace FirewallTool {

struct Result {
    bool started = false;   // false: the program is missing or could not start
    bool finished = false;  // false: killed (time-out or abort)
    int exitCode = -1;      // exit status when it finished normally
    std::string out, err;

    bool ok() const { return finished && exitCode == 0; }
    // The first line of stderr, else of stdout, else the status.
    std::string reason() const;
};

// How many programs run has started in this process (tests, benchmarks).
uint64_t startedCount();

// The program's path in /usr/sbin, /sbin, /usr/bin or /bin; empty when none.
std::string find(const std::string& program);

// The longest text run passes to a program's stdin.
constexpr size_t kInputLimit = 64u << 10;

// Runs path with argv (argv[0] is the program's name). abortFd: -1, or an fd
// whose readability ends the run at once. input: the program's stdin, then
// its end; empty: /dev/null. A longer input than kInputLimit starts nothing.
Result run(const std::string& path, const std::vector<std::string>& argv, int abortFd,
           std::chrono::milliseconds timeout = std::chrono::seconds(10), const std::string& input = {});

}  // namespace FirewallTool
