// Resident set size (VmRSS) of a process, read from /proc, for the memory
// figures of the benchmarks.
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
