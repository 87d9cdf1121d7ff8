// processCommand with a stub run behind the wrapper: every input gets exactly
// one reply, a JSON object with "rpl":100, and nothing throws.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "CommandProtocol.h"
#include "EngineWrapper.h"

namespace {

// Stands in for an engine run. The constructor seeds the status with one peer under tunnel 4, one
// session under 9 and status code 1, so commands that report peers or sessions have data. StartRun
// records the server flag and always succeeds, StopRun sets code 2, and StatusCopy returns a new
// object copied from the status on each call.
struct StubRun : IEngineRun {
    explicit StubRun(const authParameters& auth) : status(std::make_shared<EngineStatusInfo>(auth)) {
        CTrafficProcessor::peerParameters peer;
        peer.tunnelId = 4;
        peer.name = "peer";
        peer.os = 7;
        status->peers[4] = peer;
        status->peerSessions[9] = std::make_shared<CTrafficProcessor::peerSessionInformation>();
        status->statusCode = 1;
    }
    bool StartRun(const std::string&, const std::string&, bool server) override {
        status->isServer = server;
        return true;
    }
    void RequestAdapterStop() override {}
    void StopRun() override { status->statusCode = 2; }
    std::shared_ptr<EngineStatusInfo> StatusCopy() override { return std::make_shared<EngineStatusInfo>(*status); }
    std::shared_ptr<EngineStatusInfo> status;
};

}  // namespace

// libFuzzer calls this once before any input; it makes every run the wrapper singleton creates a
// StubRun built from the given auth parameters.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    CEngineWrapper::Instance().SetRunMaker(
        [](const std::shared_ptr<CLogTransfer>&, const authParameters& auth, const std::string&) {
            return RunMakeResult{std::make_shared<StubRun>(auth), {}};
        });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string request(reinterpret_cast<const char*>(data), size);
    std::string reply;
    try {
        // Any exception escaping processCommand counts as a failure.
        reply = processCommand(request);
    } catch (...) {
        std::abort();
    }
    nlohmann::json parsed = nlohmann::json::parse(reply, nullptr, false);
    // Parsing without exceptions marks bad JSON as discarded instead of throwing.
    if (parsed.is_discarded() || !parsed.is_object() || parsed.value("rpl", 0) != 100) std::abort();
    // Exactly one of "ok" and "error" must be present.
    if (parsed.contains("ok") == parsed.contains("error")) std::abort();
    return 0;
}
