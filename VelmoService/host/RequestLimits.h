#pragma once
// Limits of control requests, shared by the command parser and the record of
// the last failed command (which parses the request again to redact it).

// Nesting deeper than this is refused before parsing (JsonNesting).
constexpr int kMaxRequestDepth = 64;
