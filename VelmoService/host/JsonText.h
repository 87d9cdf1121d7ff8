#pragma once
// A compact JSON writer for the replies that can be large ("status", "data"):
// the texts come out as nlohmann's dump() writes them (keys placed in
// ascending byte order by the caller, UTF-8 unescaped, the usual escapes),
// without building a document first.
#include <cstdint>
#include <string>
#include <string_view>

// A text that is not valid UTF-8; id 316, as the JSON library reports it.
struct JsonTextError {
    int id = 316;
};

namespace JsonText {

// Appends the quoted, escaped text; throws JsonTextError on invalid UTF-8.
void appendString(std::string& out, std::string_view text);
void appendUnsigned(std::string& out, uint64_t value);
void appendSigned(std::string& out, int64_t value);
inline void appendBool(std::string& out, bool value) { out += value ? "true" : "false"; }
// `"key":`; keys are our own ASCII names.
inline void appendKey(std::string& out, std::string_view key) {
    out += '"';
    out += key;
    out += "\":";
}

}  // namespace JsonText
