#pragma once
// A run without an engine behind the wrapper's seam: it records the calls it
// gets and reports a status record that the test fills in.
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CommandProtocol.h"
#include "EngineWrapper.h"
#include "LastApiError.h"
#include "Log.h"
#include "host_test_support.h"

namespace hosttest {

struct FakeRun : IEngineRun {
    explicit FakeRun(const authParameters& a) : auth(a), status(std::make_shared<EngineStatusInfo>(a)) {}
    bool StartRun(const std::string& host, const std::string& node, bool server) override {
        record("start " + host + " " + node + (server ? " server" : " client"));
        status->isServer = server;
        status->statusCode = 3;
        return true;
    }
    void RequestAdapterStop() override { record("adapter-stop"); }
    void StopRun() override {
        record("stop");
        status->statusCode = 2;
    }
    std::shared_ptr<EngineStatusInfo> StatusCopy() override {
        std::lock_guard lock(mutex);
        if (!hasStatus) return nullptr;
        return std::make_shared<EngineStatusInfo>(*status);
    }
    void record(const std::string& call) {
        std::lock_guard lock(mutex);
        calls.push_back(call);
    }
    std::vector<std::string> Calls() {
        std::lock_guard lock(mutex);
        return calls;
    }
    std::mutex mutex;
    authParameters auth;
    std::string instanceKey;
    std::shared_ptr<EngineStatusInfo> status;
    bool hasStatus = true;
    std::vector<std::string> calls;
};

// Every run the maker made, oldest first.
struct FakeRuns {
    std::mutex mutex;
    std::vector<std::shared_ptr<FakeRun>> made;
    std::string failWith;  // when set, the maker fails with this text

    RunMaker Maker() {
        return [this](const std::shared_ptr<CLogTransfer>&, const authParameters& auth, const std::string& key) {
            std::lock_guard lock(mutex);
            if (!failWith.empty()) return RunMakeResult{nullptr, failWith};
            auto run = std::make_shared<FakeRun>(auth);
            run->instanceKey = key;
            made.push_back(run);
            return RunMakeResult{run, {}};
        };
    }
    std::shared_ptr<FakeRun> Last() {
        std::lock_guard lock(mutex);
        return made.empty() ? nullptr : made.back();
    }
    size_t Count() {
        std::lock_guard lock(mutex);
        return made.size();
    }
};

// Puts the process-wide command state back to "no run, nothing failed":
// settings file, run maker, wrapper state, LastApiError, history and log queue.
class CommandStateFixture : public ::testing::Test {
protected:
    void SetUp() override {
        configPath = folder.path() + "/velmo.conf";
        FILE* f = std::fopen(configPath.c_str(), "w");
        std::fputs(R"({"backendHost":"backend.test"})", f);
        std::fclose(f);
        ::setenv("VELMO_CONFIG", configPath.c_str(), 1);
        CEngineWrapper& wrapper = CEngineWrapper::Instance();
        wrapper.SetRunMaker(runs.Maker());
        wrapper.Stop();
        ASSERT_TRUE(waitUntil([&] { return wrapper.PendingResets() == 0; }));
        std::lock_guard lock(commandMutex());
        LastApiError::clear();
        logHistory().clear();
        wrapper.Logger()->SetMemoryLevel(2);
        wrapper.Logger()->TakeMessages();
    }
    void TearDown() override {
        CEngineWrapper& wrapper = CEngineWrapper::Instance();
        wrapper.Stop();
        EXPECT_TRUE(waitUntil([&] { return wrapper.PendingResets() == 0; }));
        wrapper.SetRunMaker(nullptr);
        ::unsetenv("VELMO_CONFIG");
    }
    // "stop", then waits for its reset: no run is left.
    void StopAndSettle() {
        processCommand(R"({"req":100,"stop":1})");
        ASSERT_TRUE(waitUntil([] { return CEngineWrapper::Instance().PendingResets() == 0; }));
    }
    // The texts of the log lines written since the last call.
    std::vector<std::string> TakeLines() {
        std::vector<std::string> out;
        for (auto& m : CEngineWrapper::Instance().Logger()->TakeMessages()) out.push_back(m.text);
        return out;
    }
    TempFolder folder;
    std::string configPath;
    FakeRuns runs;
};

}  // namespace hosttest
