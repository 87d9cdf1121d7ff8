/*
 * Turns iperf3 runs into figures. measure starts every client on its own thread and reads each
 * named process's CPU time from /proc before and after. It can also run perf stat on chosen
 * processes while the clients run. The series helpers reduce many Measured values to medians, skip
 * failed or missing values, and give -1 when nothing is left.
 */
#include "Measure.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "IperfOutput.h"

namespace e2e::bench {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // For an even count this takes the upper of the two middle values; an empty input gives -1.
    return v.empty() ? -1 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    // Nearest rank: p = 0.9 with 10 values gives rank 9, so v[8]. The clamp keeps a small p from
    // giving rank 0, so it picks the smallest value.
    size_t rank = size_t(std::ceil(p * double(v.size())));
    return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

// utime + stime of a process in seconds, or -1.
double cpuSeconds(pid_t pid) {
    if (pid <= 0) return -1;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Searching from the end finds the parenthesis that closes the command name, even if the name
    // holds spaces or ')'. The text from close + 2 begins at field 3, so i matches the stat field
    // numbers: 14 is utime and 15 is stime, both in clock ticks.
    size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    // For example, 250 ticks at 100 ticks per second gives 2.5 s.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double iperf(Lab& lab, const IperfRun& run, int seconds) {
    std::string cmd = "ip netns exec " + run.ns + " iperf3 -c " + run.server + " -p " + std::to_string(run.port) +
                      " -t " + std::to_string(seconds) + " -P " + std::to_string(run.streams) +
                      " -f m --connect-timeout 3000";
    // This tries up to 10 times, 300 ms apart, so a client that starts before its server gets
    // about 3 s more.
    for (int attempt = 0; attempt < 10; ++attempt) {
        // With -P the last "receiver" line is the [SUM] one.
        double mbits = iperfout::receiverMbits(lab.capture(cmd));
        if (mbits >= 0) return mbits;
        std::this_thread::sleep_for(Millis(300));  // the server not listening yet
    }
    return -1;
}

namespace {

// The fds of a process that name its TUN device and its UDP sockets (the
// sockets by their inodes in the process's own namespace's tables).
struct IoFds {
    std::vector<int> tun, udp;
};

IoFds ioFds(pid_t pid) {
    IoFds fds;
    std::set<std::string> udpInodes;
    for (const char* table : {"udp", "udp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string f;
            // Reading ten fields leaves f on the tenth column, the socket inode. The check below
            // keeps it only if all ten were read.
            for (int i = 0; i < 10 && fields >> f; ++i) {
            }
            if (fields) udpInodes.insert(f);
        }
    }
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            char target[256] = {};
            // readlink does not add a terminator; the zeroed buffer and the size - 1 limit supply
            // one. Entries such as "." fail here and are skipped.
            if (::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) <= 0) continue;
            std::string t = target;
            int fd = std::atoi(e->d_name);
            if (t == "/dev/net/tun") fds.tun.push_back(fd);
            // The substr strips "socket:[" and the closing "]", so "socket:[12345]" is looked up
            // as "12345".
            if (t.rfind("socket:[", 0) == 0 && udpInodes.count(t.substr(8, t.size() - 9))) fds.udp.push_back(fd);
        }
        ::closedir(d);
    }
    return fds;
}

std::string fdFilter(const std::vector<int>& fds) {
    std::string f;
    // For fds {3, 7} this gives "fd == 3 || fd == 7".
    for (int fd : fds) f += (f.empty() ? "fd == " : " || fd == ") + std::to_string(fd);
    return f;
}

}  // namespace

CallCounts countCalls(pid_t pid, int seconds) {
    CallCounts counts;
    if (pid <= 0 || !wglab::haveTool("perf")) return counts;
    IoFds fds = ioFds(pid);
    const std::string out = "/tmp/e2e-bench-perf-" + std::to_string(pid) + ".txt";
    std::string cmd = "perf stat -x, -o " + out + " -p " + std::to_string(pid);
    // perf refuses a filter on no fd at all (the relay has no TUN device).
    if (!fds.tun.empty())
        for (const char* call : {"read", "write", "writev"})
            cmd += std::string(" -e syscalls:sys_enter_") + call + " --filter '" + fdFilter(fds.tun) + "'";
    if (!fds.udp.empty())
        for (const char* call : {"sendto", "sendmsg", "sendmmsg", "recvfrom", "recvmsg", "recvmmsg"})
            cmd += std::string(" -e syscalls:sys_enter_") + call + " --filter '" + fdFilter(fds.udp) + "'";
    cmd += " -- sleep " + std::to_string(seconds) + " >/dev/null 2>&1";
    // If perf fails, an empty map is returned, the same as when perf is absent.
    if (std::system(cmd.c_str()) != 0) return counts;
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // count,unit,event,...
        size_t a = line.find(','), b = a == std::string::npos ? a : line.find(',', a + 1);
        if (b == std::string::npos) continue;
        size_t c = line.find(',', b + 1);
        std::string event = line.substr(b + 1, c - b - 1);
        const std::string prefix = "syscalls:sys_enter_";
        if (event.rfind(prefix, 0) != 0) continue;
        // The total count is divided by seconds to give calls per second.
        counts[event.substr(prefix.size())] = std::atof(line.substr(0, a).c_str()) / seconds;
    }
    ::unlink(out.c_str());
    return counts;
}

Measured measure(Lab& lab, const std::vector<IperfRun>& runs, int seconds, const Pids& pids, const Pids& counted) {
    Measured m;
    std::map<std::string, double> before;
    for (const auto& [name, pid] : pids) before[name] = cpuSeconds(pid);
    const auto start = Clock::now();
    std::vector<std::thread> counters;
    std::map<std::string, CallCounts> calls;  // guarded by callsMutex
    std::mutex callsMutex;
    // Inside the run: the first second (connect, slow start) is left out.
    for (const auto& [name, pid] : counted)
        counters.emplace_back([&, name = name, pid = pid] {
            // Counting starts 1 s in and lasts seconds - 2, with at least 1 s. A 10 s run is
            // counted from second 1 to second 9.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            CallCounts c = countCalls(pid, std::max(1, seconds - 2));
            std::lock_guard lock(callsMutex);
            // Each counter thread writes its own entry once, under the lock.
            calls[name] = c;
        });
    // Each client on a thread of its own, so that they run at once.
    m.each.assign(runs.size(), -1);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < runs.size(); ++i)
        clients.emplace_back([&, i] { m.each[i] = iperf(lab, runs[i], seconds); });
    for (auto& t : clients) t.join();
    m.wall = secondsSince(start);
    for (auto& t : counters) t.join();
    m.calls = calls;
    m.mbits = 0;
    // Once any client gives 0 or -1, the sum becomes -1 and stays -1.
    for (double x : m.each) m.mbits = x > 0 && m.mbits >= 0 ? m.mbits + x : -1;
    // This uses the nominal seconds, not wall. For example, 900 Mbit/s for 10 s gives 9 Gbit.
    m.gbit = m.mbits > 0 ? m.mbits * seconds / 1000.0 : 0;
    for (const auto& [name, pid] : pids) m.cpu[name] = cpuSeconds(pid) - before[name];
    return m;
}

double medianMbits(const Series& s) {
    std::vector<double> x;
    for (const auto& m : s.runs)
        if (m.mbits > 0) x.push_back(m.mbits);
    return median(x);
}

// Median CPU seconds per Gbit of each process over the series' runs.
std::map<std::string, double> cpuPerGbit(const Series& s) {
    std::map<std::string, std::vector<double>> values;
    for (const auto& m : s.runs) {
        // Runs that carried nothing are skipped, so a failed run never divides by zero.
        if (m.gbit <= 0) continue;
        for (const auto& [name, seconds] : m.cpu)
            if (seconds >= 0) values[name].push_back(seconds / m.gbit);
    }
    std::map<std::string, double> out;
    for (const auto& [name, v] : values) out[name] = median(v);
    return out;
}

// Median share of one core the process used over the series' runs, or -1.
double coreShare(const Series& s, const std::string& name) {
    std::vector<double> v;
    for (const auto& m : s.runs)
        if (m.cpu.count(name) && m.cpu.at(name) >= 0 && m.wall > 0) v.push_back(m.cpu.at(name) / m.wall);
    return median(v);
}


double medianEach(const Series& s, size_t i) {
    std::vector<double> x;
    for (const auto& m : s.runs)
        if (i < m.each.size() && m.each[i] > 0) x.push_back(m.each[i]);
    return median(x);
}

double lastMbits(const Series& s) { return s.runs.empty() ? -1.0 : s.runs.back().mbits; }

}  // namespace e2e::bench
