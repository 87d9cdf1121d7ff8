/*
 * Keeps at most one engine run, plus the state, node type and message that status reports, all
 * under the one recursive command lock. Start stops any run it still holds, loads the settings,
 * makes a run through the run maker and starts it. Stop stops the run and hands the reset, which
 * drops the run and sets Stopped, to a detached thread that takes the lock again. A generation
 * counter tells a reset whether a Start came after its stop. State changes go through LogState,
 * which writes one line per change.
 */
#include "EngineWrapper.h"

#include <system_error>
#include <thread>

#include "Log.h"
#include "Settings.h"
#include "StepTrace.h"
#include "ThreadStart.h"

std::recursive_mutex& commandMutex() {
    static auto* mutex = new std::recursive_mutex();  // leaked: used by detached threads at exit
    return *mutex;
}

CEngineWrapper::CEngineWrapper(RunMaker maker, std::shared_ptr<CLogTransfer> log)
    : runMaker(std::move(maker)), logger(std::move(log)) {}

CEngineWrapper& CEngineWrapper::Instance() {
    // Owned by a leaked shared_ptr, so shared_from_this in Stop has an owner and the wrapper is
    // never destroyed.
    static auto* wrapper = new std::shared_ptr<CEngineWrapper>(Make(makeEngineRun, CLogTransfer::Instance()));
    return **wrapper;
}

std::shared_ptr<CEngineWrapper> CEngineWrapper::Make(RunMaker maker, std::shared_ptr<CLogTransfer> log) {
    return std::make_shared<CEngineWrapper>(std::move(maker), std::move(log));
}

void CEngineWrapper::SetRunMaker(RunMaker maker) {
    std::lock_guard lock(commandMutex());
    runMaker = std::move(maker);
}

bool CEngineWrapper::Start(bool isServer, const std::string& nodeName, const authParameters& auth,
                           const std::string& instanceKey) {
    std::lock_guard lock(commandMutex());
    StepTrace::Instance().Mark("EW Start");
    // Bumped before anything can fail, so a reset still pending from an earlier Stop leaves things
    // alone even when this start fails.
    ++generation;
    if (engine) {
        // A run still going would otherwise be orphaned, beyond anyone's reach.
        engine->RequestAdapterStop();
        engine->StopRun();
        engine.reset();
    }
    message.clear();
    engineState = Initializing;
    nodeType = isServer ? 2 : 1;
    LogState(Initializing);

    VelmoSettings settings;
    OperationResult loaded = VelmoSettings::Load(settings);
    if (!loaded.ok()) {
        SetState(Error, loaded.message, 0);
        return false;
    }
    // An empty run maker counts as a failed make.
    RunMakeResult made = runMaker ? runMaker(logger, auth, instanceKey) : RunMakeResult{nullptr, "No run maker"};
    if (!made.run) {
        SetState(Error, made.error, 0);
        return false;
    }
    if (logger) {
        logger->SetMemoryLevel(4);
        logger->SetFileLevel(4);
    }
    // The run is kept even when StartRun returns false, so a later Stop or Start still stops it.
    bool started = made.run->StartRun(settings.backendHost, nodeName, isServer);
    engine = std::move(made.run);
    return started;
}

bool CEngineWrapper::Stop() {
    std::lock_guard lock(commandMutex());
    if (engine) {
        engine->RequestAdapterStop();
        engine->StopRun();
    }
    message.clear();
    engineState = Stopping;
    LogState(Stopping);
    const uint64_t stopGeneration = generation;
    // Counted before the thread exists; resetLocked takes it back on either path.
    ++pendingResets;
    try {
        // The lambda holds a shared_ptr, so the wrapper outlives the detached thread.
        ThreadStart::make(kResetThreadSite, [self = shared_from_this(), stopGeneration] {
            std::lock_guard lock(commandMutex());
            self->resetLocked(stopGeneration);
        }).detach();
    } catch (const std::system_error&) {
        // Runs inline under the lock that is already held.
        resetLocked(stopGeneration);  // no thread: reset now
    }
    return true;
}

void CEngineWrapper::resetLocked(uint64_t stopGeneration) {
    --pendingResets;
    // Example: Stop at generation 3 and then Start makes it 4; the reset sees 3 and returns,
    // keeping the new run.
    if (stopGeneration != generation) return;  // a start came after this stop: its run stays
    engine.reset();
    message.clear();
    engineState = Stopped;
    LogState(Stopped);
    nodeType = 0;
}

void CEngineWrapper::SetState(int32_t state, const std::string& text, int32_t type) {
    std::lock_guard lock(commandMutex());
    engineState = state;
    message = text;
    if (type != 0) nodeType = type;
    LogState(state);
    // Cleared after LogState, so the Stopped line still names a client or a server.
    if (state == Stopped) nodeType = 0;
}

void CEngineWrapper::LogState(int32_t state) {
    std::lock_guard lock(commandMutex());
    // A repeated state writes nothing. lastLoggedState starts at 0 (Stopped), so a first Stopped
    // is not written, and without a logger nothing is remembered.
    if (state == lastLoggedState || !logger) return;
    lastLoggedState = state;
    const char* text = nullptr;
    switch (state) {
    case Stopped:
        text = nodeType == 1 ? "Client stopped" : nodeType == 2 ? "Server stopped" : "Work is stopped";
        break;
    case Ready:
        text = nodeType == 1 ? "Client ready" : nodeType == 2 ? "Server ready" : "Ready for work";
        break;
    case Stopping:
        text = "Stopping...";
        break;
    case Initializing:
        text = "Initialization started";
        break;
    default:
        // Error and unknown values update lastLoggedState, so a later state of its own is still
        // written.
        return;  // remembered, but no line
    }
    CLogLine(logger, kLogContextEngine).Write(LogLevel::Event, text);
}

std::shared_ptr<EngineStatusInfo> CEngineWrapper::GetStatusInfo() {
    std::lock_guard lock(commandMutex());
    if (!engine) return nullptr;
    return engine->StatusCopy();
}

int32_t CEngineWrapper::EngineState() const {
    std::lock_guard lock(commandMutex());
    return engineState;
}

int32_t CEngineWrapper::NodeType() const {
    std::lock_guard lock(commandMutex());
    return nodeType;
}

std::string CEngineWrapper::Message() const {
    std::lock_guard lock(commandMutex());
    return message;
}

int CEngineWrapper::PendingResets() const {
    std::lock_guard lock(commandMutex());
    return pendingResets;
}
