#pragma once
// The service's single owner of the engine runs: it starts and stops runs
// for the commands, and keeps the state, node type and message that "status"
// reports while no engine exists. Every state change it sees is written to
// the log as one event line.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "EngineRun.h"

class CLogTransfer;

// The one lock of the command side. processCommand holds it for a whole
// command and the reset thread for a reset; it guards LastApiError,
// logHistory and every field of the wrapper. Recursive, so the wrapper's own
// calls may take it again under a command.
std::recursive_mutex& commandMutex();

class CEngineWrapper : public std::enable_shared_from_this<CEngineWrapper> {
public:
    // engineState values.
    enum : int32_t { Stopped = 0, Ready = 1, Stopping = 2, Initializing = 3, Error = 4 };

    // The service's wrapper, made on first use with the service's run maker
    // and log. Leaked like the log: detached threads may use it at exit.
    static CEngineWrapper& Instance();
    // A wrapper of its own, for tests.
    static std::shared_ptr<CEngineWrapper> Make(RunMaker maker, std::shared_ptr<CLogTransfer> log);
    // Replaces the run maker (tests and fuzzing).
    void SetRunMaker(RunMaker maker);

    // Starts a run; a run that exists first gets the first two stop steps.
    // False when the run could not be made (state 4 with the text).
    bool Start(bool isServer, const std::string& nodeName, const authParameters& auth, const std::string& instanceKey);
    // Stops the current run (if any); the reset follows on a thread of its own
    // (at once without one).
    bool Stop();
    static constexpr const char* kResetThreadSite = "engine reset";  // ThreadStart site
    void SetState(int32_t state, const std::string& message, int32_t nodeType);
    // Writes the state's event line when it differs from the last one written.
    void LogState(int32_t state);
    // A status copy of the run, made on its worker; empty without a run.
    std::shared_ptr<EngineStatusInfo> GetStatusInfo();

    int32_t EngineState() const;
    int32_t NodeType() const;
    std::string Message() const;
    const std::shared_ptr<CLogTransfer>& Logger() const { return logger; }
    // Resets of earlier stops still to come (tests wait for 0).
    int PendingResets() const;

    CEngineWrapper(RunMaker maker, std::shared_ptr<CLogTransfer> log);

private:
    void resetLocked(uint64_t stopGeneration);

    // All fields: guarded by commandMutex().
    RunMaker runMaker;
    std::shared_ptr<CLogTransfer> logger;
    std::shared_ptr<IEngineRun> engine;
    int32_t engineState = Stopped;
    int32_t nodeType = 0;
    std::string message;
    int32_t lastLoggedState = 0;
    // Counts starts: a reset acts only when no start followed its stop, else
    // it would drop the new run without stopping it.
    uint64_t generation = 0;
    int pendingResets = 0;
};
