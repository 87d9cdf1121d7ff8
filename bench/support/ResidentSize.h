// Resident set size (VmRSS) of a process and its peak (VmHWM), read from
// /proc, for the memory figures of the benchmarks.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>

// KiB resident of `pid` (this process when 0); 0 when unknown.
inline long residentKiB(pid_t pid = 0) {
    std::ifstream status(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// KiB of this process's peak resident set (VmHWM) since it started or since
// the last resetPeakResident; 0 when unknown.
inline long peakResidentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// Sets this process's peak back to its present resident set (Linux 4.0 on).
inline bool resetPeakResident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    return static_cast<bool>(clear.flush());
}
