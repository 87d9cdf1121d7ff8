#pragma once
// The record of the last failed command, and its one owner: processCommand
// records a failure here, the "status" reply reads it (a run's reply also
// marks it reported). Guarded by commandMutex().
//
// The call text never holds a secret: a request that parses has the values of
// its secret keys (compared decoded) replaced; the text of one that does not
// parse is cut before the first secret key name or the first \u escape (an
// escape may spell a key name), whichever comes first. It is then repaired to
// valid UTF-8, so a later status reply cannot fail on it.
#include <cstdint>
#include <string>

struct ApiErrorRecord {
    int32_t code = 0;  // 1 after a failure; 0 when none or reported
    std::string call;
    std::string text;
};

namespace LastApiError {

// Code 1, the request as redactRequest keeps it, the message.
void record(const std::string& request, const std::string& message);
// The record as it stands.
ApiErrorRecord current();
// The record, which from then on counts as reported (code 0): a run reports
// a failed command in one status reply.
ApiErrorRecord report();
// No failed command (tests, a fresh start of the protocol state).
void clear();

std::string redactRequest(const std::string& request);

}  // namespace LastApiError
