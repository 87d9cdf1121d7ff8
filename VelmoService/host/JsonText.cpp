/*
 * Writes JSON pieces straight into a string: a quoted and escaped string, or an unsigned or signed
 * integer in decimal.
 */
#include "JsonText.h"

#include <charconv>

#include "Utf8.h"

namespace JsonText {

void appendString(std::string& out, std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    // Plain bytes are copied in runs: for "a\nb", "a" is copied, \n is written, and the run
    // restarts at "b".
    size_t run = 0;  // start of the bytes that need no escape
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        // Bytes of 0x80 and above pass unescaped, but only as complete UTF-8 sequences; otherwise
        // JsonTextError is thrown.
        if (c >= 0x80) {
            Utf8Sequence seq = scanUtf8(p + i, n - i);
            if (!seq.complete()) throw JsonTextError{};
            i += seq.length;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        out.append(text.data() + run, i - run);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
        run = ++i;
    }
    out.append(text.data() + run, n - run);
    out += '"';
}

void appendUnsigned(std::string& out, uint64_t value) {
    // 24 bytes hold the longest value, 20 characters for either type.
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void appendSigned(std::string& out, int64_t value) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

}  // namespace JsonText
