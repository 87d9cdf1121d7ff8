#include "JsonNesting.h"

namespace JsonNesting {

bool tooDeep(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A stray closer is a syntax error the parser stops at; it never
            // buys room for deeper nesting behind it.
            --depth;
        }
    }
    return false;
}

}  // namespace JsonNesting
