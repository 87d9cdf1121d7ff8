#pragma once
// The "status" reply: the state of the run, the node type, the last message,
// the credential echo, per-peer counters and the last failed command.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "LastApiError.h"

// reportedState values and names.
enum : int32_t { kReportedStop = 0, kReportedRun = 1, kReportedConnecting = 2, kReportedStopping = 3, kReportedError = 4 };

struct nodeStatus {
    uint32_t id = 0;
    std::string name;
    uint64_t upRaw = 0, downRaw = 0, upClean = 0, downClean = 0, packetsWithoutAck = 0;
    uint64_t connectTime = 0, lastUpActivityTime = 0, lastDownActivityTime = 0;
    int32_t os = 0;
    bool isServer = false;
    bool stopped = false;
    bool active = true;
};

struct statusSnapshot {
    int32_t current = kReportedStop;
    int32_t nodeType = 0;
    std::vector<nodeStatus> nodes;
    bool wasRunning = false;
    std::string lastError;
    struct {
        std::string serverName, hashPassword, hashRecordId, dataId;
    } auth;
    ApiErrorRecord apiError;
};

// engineState to reportedState; also writes the wrapper's state line.
int32_t reportedState(int32_t engineState);
const char* reportedStateName(int32_t state);
const char* nodeTypeName(int32_t nodeType);
// "unknown" for a code outside 0 to 3.
const char* osName(int32_t os);

// Called under commandMutex() by processCommand.
statusSnapshot statusCommand();
// Appends the "ok" object; throws JsonTextError for a text that is not UTF-8.
void writeStatusJson(std::string& out, const statusSnapshot& status);
