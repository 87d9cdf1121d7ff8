#pragma once
// One measured stretch of the whole-system benchmark: iperf3 TCP runs from
// client namespaces (one or several at once), the CPU time every named
// process took over them, and optionally the system calls some made on their
// TUN and UDP fds. Series of such runs give the medians the benchmark prints.
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "E2eSystem.h"

namespace e2e::bench {

double median(std::vector<double> v);
// The nearest-rank percentile (0 < p <= 1), or -1 for no values.
double percentile(std::vector<double> v, double p);

// utime + stime of a process, all its threads, in seconds; -1 when unknown.
double cpuSeconds(pid_t pid);

// Process name ("velmoservice c1", "relay", ...) -> pid.
using Pids = std::map<std::string, pid_t>;

// System calls on the TUN device and the UDP sockets of a process, by name
// ("read", "sendmmsg", ...) per second, counted by perf's tracepoints.
using CallCounts = std::map<std::string, double>;
CallCounts countCalls(pid_t pid, int seconds);

// One iperf3 client: from namespace ns to server:port with `streams`
// parallel connections (iperf3 -P).
struct IperfRun {
    std::string ns, server;
    uint16_t port = kIperfPort;
    int streams = 1;
};
// The receiver's Mbit/s (the sum over the streams), or -1.
double iperf(Lab& lab, const IperfRun& run, int seconds);

struct Measured {
    double mbits = -1;                        // the sum over the runs; -1 when one failed
    std::vector<double> each;                 // each run's, in the order given
    std::map<std::string, double> cpu;        // process name -> CPU seconds over the runs
    double wall = 0;                          // seconds the runs took, connect included
    double gbit = 0;                          // carried, by the receivers' rates
    std::map<std::string, CallCounts> calls;  // per second, for the processes asked for
};

// The runs at once; `counted` are the processes whose calls perf counts.
Measured measure(Lab& lab, const std::vector<IperfRun>& runs, int seconds, const Pids& pids,
                 const Pids& counted = {});

struct Series {
    std::string label;
    Pids pids;  // the processes whose CPU time the runs took
    std::vector<Measured> runs;
};

double medianMbits(const Series& s);
// The median of one run's i-th client.
double medianEach(const Series& s, size_t i);
// Median CPU seconds per Gbit of each process over the series' runs.
std::map<std::string, double> cpuPerGbit(const Series& s);
// Median share of one core (CPU seconds / wall seconds) a process used over
// the series' runs, or -1.
double coreShare(const Series& s, const std::string& name);
// The last run's Mbit/s, or -1.
double lastMbits(const Series& s);

}  // namespace e2e::bench
