#pragma once
// The JSON command protocol of the control socket: one request text in, one
// reply text out, always. Requests carry "req": 100, replies "rpl": 100.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// The last failed command, reported once by "status". Guarded by
// commandMutex(). The call text has its secrets replaced (see below) and is
// valid UTF-8, so a later status reply cannot fail on it.
struct ApiErrorRecord {
    int32_t code = 0;  // 1 after a failure; 0 when none or reported
    std::string call;
    std::string text;
};
ApiErrorRecord& lastApiError();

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

// The request text as lastApiError keeps it: the values of the secret keys
// replaced; a text that does not parse cut before the first secret key name;
// then repaired to valid UTF-8.
std::string redactRequest(const std::string& request);

// Nesting deeper than this is refused before parsing.
constexpr int kMaxRequestDepth = 64;
bool nestingTooDeep(const std::string& text);
