// The process-wide log hook of the WireGuard engine.
#pragma once

#include <cstdint>

namespace WireGuardLog {
bool installed();
// Sends one line: a 28-character time prefix, the text and "\n".
void write(uint64_t wallNs, const char* text);
} // namespace WireGuardLog
