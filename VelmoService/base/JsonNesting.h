#pragma once
// A cheap pass over a JSON text, before it is parsed, that tells whether its
// arrays and objects nest deeper than a limit. Outside input (control
// requests, backend answers) is checked with it first: the parser and every
// copy of a parsed value recurse once per level, so a deep text would
// exhaust the stack. Brackets inside strings (escapes included) do not count.

#include <string_view>

namespace JsonNesting {

// True when some '[' or '{' outside a string opens level limit + 1.
bool tooDeep(std::string_view text, int limit);

}  // namespace JsonNesting
