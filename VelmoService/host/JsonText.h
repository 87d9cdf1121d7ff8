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

// The members of one object, written in the order given (keys in ascending
// byte order, as the caller keeps them): '{' at construction, the comma before
// every member but the first, '}' from close().
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    // Writes `"key":` and hands back the text for the value.
    std::string& key(std::string_view name) {
        if (!first_) out_ += ',';
        first_ = false;
        appendKey(out_, name);
        return out_;
    }
    void text(std::string_view name, std::string_view value) { appendString(key(name), value); }
    void number(std::string_view name, uint64_t value) { appendUnsigned(key(name), value); }
    void signedNumber(std::string_view name, int64_t value) { appendSigned(key(name), value); }
    void boolean(std::string_view name, bool value) { appendBool(key(name), value); }
    void close() { out_ += '}'; }

private:
    std::string& out_;
    bool first_ = true;
};

}  // namespace JsonText
