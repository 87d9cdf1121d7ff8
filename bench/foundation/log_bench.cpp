// Cost of log lines: a piece that no sink admits, a line into the queue, a
// line into the file (one write and flush per line), and eight writers at once.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Log.h"

namespace {

using Clock = std::chrono::steady_clock;

// Average nanoseconds per iteration: elapsed time since start divided by count. For example, 2 s
// over 20,000,000 lines gives 100 ns.
double nsPer(Clock::time_point start, long count) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(count);
}

}  // namespace

int main() {
    CLogTransfer log;  // queue 2, file 0

    {
        const long n = 20'000'000;
        auto start = Clock::now();
        for (long i = 0; i < n; ++i) {
            // The line lives for one iteration only, so its construction and its end of scope are
            // both inside the figure, not just the Write.
            CLogLine line(log, -1);
            line.Write(LogLevel::Debug, "dropped piece");
        }
        printf("rejected line (one debug piece, queue 2, file 0): %.1f ns\n", nsPer(start, n));
    }
    {
        // Memory level 4 is set before this run so that the Info pieces below are measured as
        // queued lines, not as rejected ones like the Debug piece above.
        log.SetMemoryLevel(4);
        const long n = 2'000'000;
        auto start = Clock::now();
        for (long i = 0; i < n; ++i) {
            CLogLine line(log, -2);
            line.Write(LogLevel::Info, "UDP session ") << i;
            line.Write(LogLevel::Info, " closed after ");
            line.Write(LogLevel::Info, formatDuration(i % 100000));
            // Taking the messages every 4000 lines (500 times over the run) bounds what piles up
            // in the queue, and its cost is part of the figure.
            if (i % 4000 == 0) log.TakeMessages();
        }
        printf("queued line (three pieces and a number): %.1f ns\n", nsPer(start, n));
        // Empties what is left, since the eight-writer run below reuses the same log.
        log.TakeMessages();
    }
    {
        char pattern[] = "/tmp/velmo-logbench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return 1;
        std::string dir = pattern;
        CLogTransfer fileLog;
        // Memory level 0 with file level 4 sends these lines to the file path alone.
        fileLog.SetMemoryLevel(0);
        fileLog.SetFileLevel(4);
        if (!fileLog.OpenFile(dir).ok()) return 1;
        const long n = 300'000;
        auto start = Clock::now();
        for (long i = 0; i < n; ++i) CLogLine(fileLog, 5, LogLevel::Info) << "TCP session " << i << " to 10.0.0.1:443";
        double ns = nsPer(start, n);
        // Lines per second is 1e9 / ns; 2000 ns per line gives 500,000 lines/s.
        printf("file line (write, flush, rotate at 1 MiB): %.0f ns, %.0f lines/s\n", ns, 1e9 / ns);
        fileLog.CloseFile();
        std::filesystem::remove_all(dir);
    }
    {
        const int threads = 8;
        const long perThread = 500'000;
        std::vector<std::thread> writers;
        auto start = Clock::now();
        for (int t = 0; t < threads; ++t)
            writers.emplace_back([&, t] {
                for (long i = 0; i < perThread; ++i) {
                    CLogLine(log, t, LogLevel::Info) << "writer " << t << " line " << i;
                    // Only thread 0 takes messages, so the other seven keep writing while it
                    // drains.
                    if (i % 4000 == 0 && t == 0) log.TakeMessages();
                }
            });
        for (auto& w : writers) w.join();
        // 8 × 500,000 = 4,000,000 lines in all; 1e3 / ns below turns that into millions per
        // second.
        double ns = nsPer(start, threads * perThread);
        printf("8 writers into the queue: %.1f ns per line overall, %.2f M lines/s\n", ns, 1e3 / ns);
    }
    return 0;
}
