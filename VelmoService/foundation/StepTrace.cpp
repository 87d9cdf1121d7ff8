/*
 * Collects time-stamped labels in one process-wide list under a mutex and prints them as elapsed
 * seconds. Print empties the list, so each trace is printed once and the next Mark starts a new
 * one.
 */
#include "StepTrace.h"

#include <chrono>

#include "Log.h"

StepTrace& StepTrace::Instance() {
    static StepTrace* trace = new StepTrace;  // leaked on purpose
    return *trace;
}

void StepTrace::Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    points.clear();
}

void StepTrace::Mark(const std::string& label) {
    std::lock_guard<std::mutex> lock(mutex);
    // Further marks are dropped until Clear or Print empties the list.
    if (points.size() >= kMaxPoints) return;
    // Read under the lock, so that points from several threads stay in time order.
    int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
    points.push_back(TracePoint{now, label});
}

size_t StepTrace::Size() {
    std::lock_guard<std::mutex> lock(mutex);
    return points.size();
}

void StepTrace::Print(CLogTransfer* log) {
    std::vector<TracePoint> taken;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Swapping takes the points out under the lock and formats them without it, so Mark is not
        // held up while lines are logged.
        taken.swap(points);
    }
    if (log == nullptr || taken.empty()) return;
    // E.g. points at 1,000,000,000 and 1,500,000,000 ns print "0 0" and then "0.5 0.5", since
    // previous starts at the first point.
    const int64_t t0 = taken.front().time;
    int64_t previous = t0;
    for (const TracePoint& point : taken) {
        // Single precision, as the figures were always shown.
        float sinceFirst = static_cast<float>(point.time - t0);
        float sincePrevious = static_cast<float>(point.time - previous);
        previous = point.time;
        CLogLine line(log, kLogContextEngine);
        line.Write(LogLevel::Info, "Perf Time: ");
        line.Write(LogLevel::Info, CLogLine::formatFloat(sinceFirst / 1e9) + " ");
        line.Write(LogLevel::Info, CLogLine::formatFloat(sincePrevious / 1e9) + " ");
        line.Write(LogLevel::Info, point.label);
    }
}
