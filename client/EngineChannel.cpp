/*
 * Turns one channel line into one reply line. handleChannelLine checks UTF-8 and nesting depth,
 * parses the call, checks its id and method, and passes it to engineChannelHandler, which runs it
 * on the pipe client. channelDump serialises the reply, with a fast path that escapes a large
 * string result straight into the output through appendJsonString. The parsed call and the reply
 * object have their strings wiped after the text is made, so only the returned line still holds
 * them.
 */
#include "EngineChannel.h"

#include <cstring>

#include "PipeClient.h"
#include "SecretString.h"
#include "Utf8.h"

using nlohmann::json;

namespace {

// Deeper input is refused before it is parsed: a valid call is two levels
// deep, and a line of 64 MiB of '[' would build millions of nested values.
constexpr size_t kMaxDepth = 64;

json errorReply(const char* code, const std::string& message, const json& id) {
    return json{{"error", {{"code", code}, {"message", message}}}, {"id", id}};
}

json malformed(const std::string& reason, const json& id = nullptr) {
    return errorReply("Malformed call", reason, id);
}

// Whether brackets nest deeper than the limit, outside strings.
bool tooDeep(std::string_view text) {
    size_t depth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            // Escapes are tracked so that a quote after a backslash keeps the string open and
            // brackets inside it are not counted.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // With 65 nested '[' this returns true on the 65th; a closing bracket at depth 0 is
            // ignored, and whether the text is valid JSON is left to the parser.
            if (++depth > kMaxDepth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

// A method name counts up to its first ':'.
std::string_view methodName(const std::string& method) {
    const size_t colon = method.find(':');
    // For example "NativeCall:7" gives "NativeCall"; a name without ':' is used whole.
    return colon == std::string::npos ? std::string_view(method) : std::string_view(method).substr(0, colon);
}

// Built member by member: an initializer list would copy a reply of megabytes.
json result(json value, const json& id) {
    json reply = json::object();
    reply["id"] = id;
    reply["result"] = std::move(value);
    return reply;
}

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// Whether any of the eight bytes needs a look of its own: a control
// character, '"', '\\' or a byte of a multi-byte sequence.
inline bool wordNeedsCare(uint64_t w) {
    const uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
    // Each test subtracts a constant from every byte, which sets a byte's high bit when that byte
    // was below the constant; masking with ~w drops bytes whose high bit was already set. So
    // control flags bytes below 0x20, and quote and backslash, after the XOR, flag bytes equal to
    // those characters. OR-ing in w itself flags every byte of 0x80 and above.
    const uint64_t control = (w - kOnes * 0x20) & ~w;
    return ((control | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | w) & kHighs) != 0;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0;
    while (i < text.size()) {
        // Stops at the first sequence scanUtf8 does not report complete, including one cut off by
        // the end of the text; an empty text is valid.
        const Utf8Sequence seq = scanUtf8(p + i, text.size() - i);
        if (!seq.complete()) return false;
        i += seq.length;
    }
    return true;
}

void appendJsonString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    out.push_back('"');
    size_t plain = 0;  // text[plain, i) is still to be copied unchanged
    size_t i = 0;
    while (i < n) {
        // Plain runs go by 32 bytes, then by 8, before a byte is looked at.
        while (n - i >= 32) {
            uint64_t w[4];
            std::memcpy(w, p + i, 32);
            // Any word with a byte needing care ends the 32-byte steps; the 8-byte step and then
            // the single byte decide from there.
            if (wordNeedsCare(w[0]) || wordNeedsCare(w[1]) || wordNeedsCare(w[2]) || wordNeedsCare(w[3])) break;
            i += 32;
        }
        if (n - i >= 8) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (!wordNeedsCare(w)) {
                i += 8;
                continue;
            }
        }
        const unsigned char b = p[i];
        if (b >= 0x20 && b != '"' && b != '\\' && b < 0x80) {
            ++i;
            continue;
        }
        if (b >= 0x80) {
            const Utf8Sequence seq = scanUtf8(p + i, n - i);
            if (seq.complete()) {
                i += seq.length;
                continue;
            }
            out.append(text.data() + plain, i - plain);
            out.append("\xEF\xBF\xBD");  // its maximal valid prefix becomes one U+FFFD
            // With no valid prefix one byte is skipped, so the loop always advances and each bad
            // byte gives one U+FFFD.
            i += seq.valid == 0 ? 1 : seq.valid;
            plain = i;
            continue;
        }
        // The pending plain run is flushed before the escape is appended, so the output keeps the
        // input's order.
        out.append(text.data() + plain, i - plain);
        switch (b) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\f': out.append("\\f"); break;
            case '\r': out.append("\\r"); break;
            default: {
                const char u[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
                out.append(u, sizeof u);
            }
        }
        ++i;
        plain = i;
    }
    out.append(text.data() + plain, n - plain);
    out.push_back('"');
}

std::string channelDump(const json& value) {
    // A string result (a service reply of up to 10 MB) is written in one
    // pass into one buffer; everything else is small.
    if (value.is_object() && value.size() == 2) {
        const auto id = value.find("id");
        const auto text = value.find("result");
        if (id != value.end() && text != value.end() && text->is_string()) {
            const std::string& reply = text->get_ref<const std::string&>();
            std::string out = "{\"id\":";
            // The size plus a sixteenth plus 64 bytes leaves room for escapes and the id without
            // regrowing in the common case.
            out.reserve(reply.size() + reply.size() / 16 + 64);
            out += id->dump(-1, ' ', false, json::error_handler_t::replace);
            out += ",\"result\":";
            appendJsonString(out, reply);
            out.push_back('}');
            return out;
        }
    }
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void wipeStrings(json& value) {
    if (value.is_string()) {
        Secret::wipe(value.get_ref<std::string&>());
    } else if (value.is_structured()) {
        for (auto& item : value) wipeStrings(item);
    }
}

json engineChannelHandler(EnginePipeClient& client, const std::string& method, const json* arguments,
                          const json& id) {
    try {
        const std::string_view name = methodName(method);
        if (name == "NativeInit") return result(client.nativeInit(), id);
        if (name == "NativeRelease") return result(client.nativeRelease(), id);
        if (name == "NativeCall" || name == "NativeRawCall") {
            // The arguments must be a JSON string, and that string's text is what reaches the
            // client.
            if (arguments == nullptr || !arguments->is_string())
                return errorReply("Missing input parameter", "", id);
            const std::string& text = arguments->get_ref<const std::string&>();
            // A reply that is not UTF-8 gets U+FFFD in the writer.
            std::string reply = name == "NativeCall" ? client.nativeCall(text) : client.nativeRawCall(text);
            return result(std::move(reply), id);
        }
        // Any other method, including an empty name, is answered as not implemented rather than as
        // an error.
        return json{{"id", id}, {"notImplemented", true}};
    } catch (...) {
        return errorReply("Internal error", "", id);
    }
}

std::string handleChannelLine(EnginePipeClient& client, std::string_view line) {
    json reply;
    // Declared outside the try so that whatever was parsed is still wiped when a later step
    // throws.
    json call;
    try {
        if (!isValidUtf8(line)) {
            reply = malformed("not UTF-8");
        } else if (tooDeep(line)) {
            reply = malformed("nested too deep");
        } else {
            call = json::parse(line.begin(), line.end(), nullptr, false);
            if (call.is_discarded()) {
                reply = malformed("not JSON");
            } else if (!call.is_object()) {
                reply = malformed("not an object");
            } else {
                json id = nullptr;
                auto idAt = call.find("id");
                // A missing id stays null; a structured one is refused below with a null id, since
                // it cannot be echoed as a scalar.
                if (idAt != call.end()) id = *idAt;
                auto methodAt = call.find("method");
                auto argumentsAt = call.find("arguments");
                if (id.is_structured()) {
                    reply = malformed("id is not a scalar");
                } else if (methodAt == call.end() || !methodAt->is_string()) {
                    reply = malformed("no string method", id);
                } else {
                    reply = engineChannelHandler(client, methodAt->get_ref<const std::string&>(),
                                                 argumentsAt == call.end() ? nullptr : &*argumentsAt, id);
                }
            }
        }
    } catch (...) {
        reply = errorReply("Internal error", "", nullptr);
    }
    // The text is made before the wipes, which would otherwise blank the reply's strings.
    std::string text = channelDump(reply);
    wipeStrings(call);
    wipeStrings(reply);
    return text;
}

std::string tooLongLineReply() { return channelDump(malformed("line too long")); }

std::string readyLine(const std::vector<std::string>& arguments) {
    const json ready = {
        {"arguments", arguments},
        {"event", "ready"},
        {"window", {{"height", 720}, {"title", "velmo"}, {"width", 1280}, {"x", 10}, {"y", 10}}},
    };
    return channelDump(ready);
}
