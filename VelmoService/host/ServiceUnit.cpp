/*
 * Builds the unit text by escaping the program path and putting it in place of the template's
 * program token. An empty result means the path or the template gives no usable unit.
 */
#include "ServiceUnit.h"

#include "ServiceUnitTemplate.h"

namespace {
constexpr const char kProgramToken[] = "@VELMO_UNIT_PROGRAM@";
}

std::string serviceUnitText(const std::string& programPath) {
    std::string escaped;
    for (unsigned char c : programPath) {
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') return {};
        if (c == '%') escaped += '%';
        if (c == '$') escaped += '$';
        escaped += static_cast<char>(c);
    }
    std::string text = kServiceUnitTemplate;
    const size_t at = text.find(kProgramToken);
    if (at == std::string::npos) return {};  // a template without ExecStart's token is no unit
    // sizeof counts the token's closing NUL, hence the minus one; only the first occurrence is
    // replaced.
    text.replace(at, sizeof kProgramToken - 1, escaped);
    return text;
}
