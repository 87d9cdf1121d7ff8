#pragma once
// The JSON command protocol of the control socket: one request text in, one
// reply text out, always. Requests carry "req": 100, replies "rpl": 100.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "RequestLimits.h"

// A failed command is recorded in LastApiError (LastApiError.h), its owner.

struct logHistoryEntry {
    uint64_t level = 0;
    uint64_t time = 0;  // seconds since 1970
    std::string text;
};
// Every log line handed out by "data", oldest first. Guarded by commandMutex().
std::deque<logHistoryEntry>& logHistory();
constexpr size_t kLogHistoryLimit = 5000;
constexpr size_t kLogHistoryTrim = 1000;

enum class startType : int32_t { unknown = 0, password = 1, hash = 2, url = 3 };
startType parseStartType(const std::string& text);

// Never throws; every request gets exactly one reply.
std::string processCommand(const std::string& request);
std::string makeErrorReply(const std::string& message);

int32_t startCommand(startType type, bool isServer, const std::string& serverName, const std::string& nodeName,
                     const std::string& password, const std::string& hashPassword, const std::string& hashRecordId,
                     const std::string& dataId, const std::string& dataKey, const std::string& instanceKey,
                     bool urlRegenerate);
int32_t stopCommand();
std::vector<logHistoryEntry> dataCommand(bool newOnly, int32_t level);

