#include "EngineChannel.h"

#include "Log.h"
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
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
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
    return colon == std::string::npos ? std::string_view(method) : std::string_view(method).substr(0, colon);
}

json result(json value, const json& id) { return json{{"id", id}, {"result", std::move(value)}}; }

}  // namespace

bool isValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0;
    while (i < text.size()) {
        const Utf8Sequence seq = scanUtf8(p + i, text.size() - i);
        if (!seq.complete()) return false;
        i += seq.length;
    }
    return true;
}

std::string channelDump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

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
            if (arguments == nullptr || !arguments->is_string())
                return errorReply("Missing input parameter", "", id);
            const std::string& text = arguments->get_ref<const std::string&>();
            std::string reply = name == "NativeCall" ? client.nativeCall(text) : client.nativeRawCall(text);
            // A reply that is not UTF-8 must not end the host in the writer.
            sanitizeUtf8(reply);
            return result(std::move(reply), id);
        }
        return json{{"id", id}, {"notImplemented", true}};
    } catch (...) {
        return errorReply("Internal error", "", id);
    }
}

std::string handleChannelLine(EnginePipeClient& client, std::string_view line) {
    json reply;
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
