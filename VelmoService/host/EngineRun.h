#pragma once
// The wrapper's view of one VPN run: the few engine calls it makes. The real
// run (EngineRun.cpp) is the traffic engine with its task processor and
// adapter; protocol tests and fuzzing put a fake behind the same calls, so no
// engine is needed for the protocol.
#include <functional>
#include <memory>
#include <string>

#include "AuthParameters.h"
#include "TrafficProcessor.h"

class CLogTransfer;

using EngineStatusInfo = CTrafficProcessor::StatusInfo;

class IEngineRun {
public:
    virtual ~IEngineRun() = default;
    // startVPN: hands the start to the run's own thread and returns.
    virtual bool StartRun(const std::string& backendHost, const std::string& nodeName, bool isServer) = 0;
    // Sets the adapter's stop request, so its read loop ends.
    virtual void RequestAdapterStop() = 0;
    // stopVPN with an empty message: hands the stop sequence to the worker.
    virtual void StopRun() = 0;
    // A status copy made on the run's worker; empty when it cannot be made
    // (no task processor any more).
    virtual std::shared_ptr<EngineStatusInfo> StatusCopy() = 0;
};

// Makes the objects of one run (adapter object, task processor with its Init,
// engine). Either run is set, or error holds the text of the failure (the
// task processor's Init, for one); then nothing may run.
struct RunMakeResult {
    std::shared_ptr<IEngineRun> run;
    std::string error;
};
using RunMaker = std::function<RunMakeResult(const std::shared_ptr<CLogTransfer>& log, const authParameters& auth,
                                             const std::string& instanceKey)>;

// Makes the adapter object of one run: one TUN adapter per run in the
// service; tests put an in-memory adapter in its place.
using AdapterFactory = std::function<std::shared_ptr<CTrafficProcessor::CVpnWrapper>()>;

// A new engine made with these four constructor arguments.
std::shared_ptr<CTrafficProcessor> makeTrafficProcessor(const std::shared_ptr<CLogTransfer>& logger,
                                                        const std::shared_ptr<TaskProcessor::CTaskProcessor>& processor,
                                                        const authParameters& auth, const std::string& instanceKey);

// A run maker of real engine runs over the adapters of the factory.
RunMaker makeEngineRunMaker(AdapterFactory adapters);

// The run maker of the service itself: engine runs on TUN adapters.
RunMakeResult makeEngineRun(const std::shared_ptr<CLogTransfer>& log, const authParameters& auth,
                            const std::string& instanceKey);
