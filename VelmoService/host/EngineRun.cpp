// The real run behind the wrapper's seam: one task processor, one adapter
// object and one engine per run.
#include "EngineRun.h"

#include "Log.h"
#include "TaskProcessor.h"
#include "WintunVpn.h"

namespace {

// Every call comes from the command's thread or the reset thread, both under
// the command lock, so the members need no lock of their own; the engine's
// state is reached only through its own thread-safe calls.
class CEngineRun final : public IEngineRun {
public:
    CEngineRun(std::shared_ptr<TaskProcessor::CTaskProcessor> processor,
               std::shared_ptr<CTrafficProcessor::CVpnWrapper> adapter, std::shared_ptr<CTrafficProcessor> engine)
        : processor(std::move(processor)), adapter(std::move(adapter)), engine(std::move(engine)) {}

    bool StartRun(const std::string& backendHost, const std::string& nodeName, bool isServer) override {
        return engine->startVPN(backendHost, nodeName, isServer, adapter);
    }

    void RequestAdapterStop() override { adapter->RequestStop(); }

    void StopRun() override {
        // A start that follows a stop before its reset stops the run again;
        // the engine's stop sequence is already under way then.
        if (stopped) return;
        stopped = true;
        engine->stopVPN("");
        // The stop sequence holds the processor until it ends; keeping ours
        // would hold the worker thread up to the wrapper's reset.
        processor.reset();
    }

    // Made on the worker by the engine; the pipe thread waits for it.
    std::shared_ptr<EngineStatusInfo> StatusCopy() override { return engine->getStatusInfoCopy(); }

private:
    std::shared_ptr<TaskProcessor::CTaskProcessor> processor;
    std::shared_ptr<CTrafficProcessor::CVpnWrapper> adapter;
    std::shared_ptr<CTrafficProcessor> engine;
    bool stopped = false;
};

}  // namespace

std::shared_ptr<CTrafficProcessor> makeTrafficProcessor(const std::shared_ptr<CLogTransfer>& logger,
                                                        const std::shared_ptr<TaskProcessor::CTaskProcessor>& processor,
                                                        const authParameters& auth, const std::string& instanceKey) {
    return std::make_shared<CTrafficProcessor>(logger, processor, auth, instanceKey);
}

RunMaker makeEngineRunMaker(AdapterFactory adapters) {
    return [adapters = std::move(adapters)](const std::shared_ptr<CLogTransfer>& log, const authParameters& auth,
                                            const std::string& instanceKey) -> RunMakeResult {
        std::shared_ptr<CTrafficProcessor::CVpnWrapper> adapter = adapters ? adapters() : nullptr;
        if (!adapter) return {nullptr, "No adapter for the run"};
        auto processor = std::make_shared<TaskProcessor::CTaskProcessor>();
        // A processor whose Init failed would not confine its callbacks to one
        // worker: no run starts on it.
        OperationResult init = processor->Init();
        if (!init.ok()) {
            CLogLine(log, kLogContextEngine).Write(1, "Task processor Init failed: " + init.message);
            return {nullptr, init.message};
        }
        auto engine = makeTrafficProcessor(log, processor, auth, instanceKey);
        return {std::make_shared<CEngineRun>(std::move(processor), std::move(adapter), std::move(engine)), {}};
    };
}

RunMakeResult makeEngineRun(const std::shared_ptr<CLogTransfer>& log, const authParameters& auth,
                            const std::string& instanceKey) {
    static const RunMaker maker = makeEngineRunMaker([] { return std::make_shared<CWintunVpn>(); });
    return maker(log, auth, instanceKey);
}
