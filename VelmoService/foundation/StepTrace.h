#pragma once
// How long the set-up of a connection takes: the steps of a start mark named
// points on one process-wide trace, which the engine prints into the log as
// "Perf Time: " lines when the relay first answers.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CLogTransfer;

struct TracePoint {
    int64_t time = 0;  // steady-clock nanoseconds
    std::string label;
};

class StepTrace {
public:
    static constexpr size_t kMaxPoints = 1001;

    // The one trace, made on first use; deliberately never destroyed, since
    // detached threads may still mark while the process exits.
    static StepTrace& Instance();

    void Clear();
    // Appends a point unless the trace already holds kMaxPoints.
    void Mark(const std::string& label);
    // Takes every point out, then writes one level-3 line of context -2 per
    // point: "Perf Time: " <seconds since the first> " " <since the previous> " " <label>.
    // With no log the points are taken out and dropped.
    void Print(CLogTransfer* log);
    void Print(CLogTransfer& log) { Print(&log); }
    void Print(const std::shared_ptr<CLogTransfer>& log) { Print(log.get()); }

    size_t Size();

private:
    StepTrace() = default;
    std::mutex mutex;
    std::vector<TracePoint> points;
};
