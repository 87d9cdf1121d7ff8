/*
 * Turns one request text into one reply text while holding the command lock. processCommand checks
 * the nesting depth, parses the JSON, requires "req" to equal 100 and then acts on the first of
 * hello, start, stop, data and status that is present, in that order. A start's fields are read by
 * runStart, checked by startCommand and handed to the engine wrapper as auth parameters. data
 * drains the logger's new lines into the bounded logHistory and writes its reply by hand through
 * JsonText. Every failure becomes a text that is recorded in LastApiError and sent back as an
 * error reply.
 */
#include "CommandProtocol.h"

#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>

#include "AuthParameters.h"
#include "EngineWrapper.h"
#include "JsonNesting.h"
#include "JsonText.h"
#include "LastApiError.h"
#include "Log.h"
#include "StatusReply.h"
#include "StepTrace.h"

using nlohmann::json;

namespace {

// A field of the wrong type or a missing one, with the id that the JSON
// library gives the same failure.
struct FieldError {
    // Appears after "Data format error": 302 for a wrong type, 403 for a missing required field,
    // 304 for a start that is not an object.
    int id;
};

// Reads an optional field of the start object.
template <typename Check>
const json* optionalField(const json& object, const char* key, Check isType) {
    // An absent key gives nullptr, so the caller uses its fallback. A present key of the wrong
    // type throws 302 instead, so "password": 5 fails the whole request.
    auto it = object.find(key);
    if (it == object.end()) return nullptr;
    if (!isType(*it)) throw FieldError{302};
    return &*it;
}

bool readBool(const json& object, const char* key, bool fallback) {
    const json* v = optionalField(object, key, [](const json& j) { return j.is_boolean(); });
    return v ? v->get<bool>() : fallback;
}

std::string readString(const json& object, const char* key) {
    const json* v = optionalField(object, key, [](const json& j) { return j.is_string(); });
    // A missing string reads as empty; startCommand then rejects an empty node or server name.
    return v ? v->get<std::string>() : std::string();
}

// Takes a pointer to one of json's type tests, such as &json::is_boolean. A missing key throws 403
// and a wrong type throws 302.
const json& requiredField(const json& object, const char* key, bool (json::*isType)() const noexcept) {
    auto it = object.find(key);
    if (it == object.end()) throw FieldError{403};
    if (!((*it).*isType)()) throw FieldError{302};
    return *it;
}

// The optional fields are read first, so a wrong-typed optional field reports 302 even when a
// required field is also missing. The result, 0 or -1, becomes the reply's "ok".
int32_t runStart(const json& start) {
    if (!start.is_object()) throw FieldError{304};
    const bool urlRegenerate = readBool(start, "urlRegenerate", false);
    const std::string instanceKey = readString(start, "instanceKey");
    const std::string dataKey = readString(start, "dataKey");
    const std::string dataId = readString(start, "dataId");
    const std::string hashRecordId = readString(start, "hashRecordId");
    const std::string hashPassword = readString(start, "hashPassword");
    const std::string password = readString(start, "password");
    const std::string nodeName = readString(start, "nodeName");
    const std::string serverName = readString(start, "serverName");
    const bool isServer = requiredField(start, "isServer", &json::is_boolean).get<bool>();
    const std::string type = requiredField(start, "type", &json::is_string).get<std::string>();
    // Type text that is not recognised maps to unknown, which startCommand rejects with an error
    // state.
    return startCommand(parseStartType(type), isServer, serverName, nodeName, password, hashPassword, hashRecordId,
                        dataId, dataKey, instanceKey, urlRegenerate);
}

// "level" read as an integer, range-checked before it is narrowed: anything
// outside 0 to 3 is 4.
int32_t readLevel(const json& request) {
    auto it = request.find("level");
    // A request without "level" asks for 4; 4 is also the result of any value out of range.
    if (it == request.end()) return 4;
    const json& v = *it;
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    // Example: 2 gives 2, while 7 gives 4.
    if (v.is_number_unsigned()) return v.get<uint64_t>() <= 3 ? static_cast<int32_t>(v.get<uint64_t>()) : 4;
    if (v.is_number_integer()) {
        int64_t n = v.get<int64_t>();
        return n >= 0 && n <= 3 ? static_cast<int32_t>(n) : 4;
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        // Example: 3.99 gives 3, -0.5 gives 0, and 4.0 or NaN gives 4.
        return std::isfinite(d) && d > -1.0 && d < 4.0 ? static_cast<int32_t>(d) : 4;  // truncates toward 0
    }
    // Strings, arrays, objects and null fail the request with 302.
    throw FieldError{302};
}

// {"ok":<entries or null>,"rpl":100}, written directly: a full history is
// 5000 entries.
std::string dataReply(const std::vector<logHistoryEntry>& entries) {
    using namespace JsonText;
    std::string out;
    // A guess of 96 bytes per entry: 5000 entries reserve 480064 bytes, and longer texts simply
    // grow the string.
    out.reserve(64 + entries.size() * 96);
    out += "{\"ok\":";
    // No entries give "ok":null, not an empty array.
    if (entries.empty()) {
        out += "null";
    } else {
        out += '[';
        bool first = true;
        for (const auto& entry : entries) {
            if (!first) out += ',';
            first = false;
            out += "{\"log\":{\"l\":";
            appendUnsigned(out, entry.level);
            out += ",\"msg\":";
            // Invalid UTF-8 in a log line throws JsonTextError, so one bad line turns the whole
            // data reply into a data format error.
            appendString(out, entry.text);
            out += ",\"t\":";
            appendUnsigned(out, entry.time);
            out += "}}";
        }
        out += ']';
    }
    out += ",\"rpl\":100}";
    return out;
}

std::string statusReply(const statusSnapshot& status) {
    std::string out = "{\"ok\":";
    writeStatusJson(out, status);
    out += ",\"rpl\":100}";
    return out;
}

}  // namespace

std::deque<logHistoryEntry>& logHistory() {
    // Allocated once and never freed, so it stays usable during static destruction.
    static auto* history = new std::deque<logHistoryEntry>();
    return *history;
}

// Exact, case-sensitive match; anything else, the empty text included, is unknown.
startType parseStartType(const std::string& text) {
    if (text == "password") return startType::password;
    if (text == "hash") return startType::hash;
    if (text == "url") return startType::url;
    return startType::unknown;
}

std::string makeErrorReply(const std::string& message) {
    json reply = {{"error", {{"code", 0}, {"text", message}}}, {"rpl", 100}};
    // The replace handler writes U+FFFD for invalid UTF-8 in the message instead of throwing.
    return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

int32_t startCommand(startType type, bool isServer, const std::string& serverName, const std::string& nodeName,
                     const std::string& password, const std::string& hashPassword, const std::string& hashRecordId,
                     const std::string& dataId, const std::string& dataKey, const std::string& instanceKey,
                     bool urlRegenerate) {
    CEngineWrapper& wrapper = CEngineWrapper::Instance();
    // Sets the wrapper's Error state with the text. A node type of 0 leaves the stored node type
    // as it was. The -1 reaches the client as "ok":-1, not as an error reply.
    auto reject = [&](const char* text) {
        wrapper.SetState(CEngineWrapper::Error, text, 0);
        return -1;
    };
    if (type == startType::unknown) return reject("Invalid Start type");
    if (nodeName.empty()) return reject("Empty node name");
    // Lengths are in bytes: 50 passes, 51 is refused.
    if (nodeName.size() >= 51) return reject("Node name too long");
    // A url start builds its auth from dataId without a server name, so none is required.
    if (type != startType::url) {
        if (serverName.empty()) return reject("Empty server name");
        if (serverName.size() >= 51) return reject("Server name too long");
    }
    // Cleared first, so the trace holds only this start's steps.
    StepTrace::Instance().Clear();
    StepTrace::Instance().Mark("Hook Start");
    // Decoded whatever the type is. Secret::wipe below runs on every path, including the hash case
    // where the vector was moved into the auth.
    std::vector<uint8_t> hash = base64DecodeString(hashPassword);
    authParameters auth;
    switch (type) {
    case startType::password:
        auth = authParameters::makePassword(serverName, password, urlRegenerate, dataKey, hashRecordId);
        break;
    case startType::hash:
        auth = authParameters::makeHash(serverName, std::move(hash), urlRegenerate, dataKey, hashRecordId);
        break;
    default:
        auth = authParameters::makeUrl(dataId, dataKey, hashRecordId);
        break;
    }
    Secret::wipe(hash);
    // Start's bool result is not used: once the checks pass the command answers 0, and a failure
    // shows in the wrapper's state.
    wrapper.Start(isServer, nodeName, auth, instanceKey);
    return 0;
}

// Always answers 1; the run is dropped later by the wrapper's reset.
int32_t stopCommand() {
    StepTrace::Instance().Clear();
    StepTrace::Instance().Mark("Hook Stop");
    CEngineWrapper::Instance().Stop();
    return 1;
}

std::vector<logHistoryEntry> dataCommand(bool newOnly, int32_t level) {
    CEngineWrapper& wrapper = CEngineWrapper::Instance();
    const auto& log = wrapper.Logger();
    if (log) {
        // Each data request resets the levels: memory to the requested level and file to 0.
        log->SetMemoryLevel(level);
        log->SetFileLevel(0);
    }
    auto& history = logHistory();
    // allMessages returns the kept history without draining the logger, so lines not yet taken
    // wait for the next new-only request.
    if (!newOnly) return {history.begin(), history.end()};
    std::vector<logHistoryEntry> result;
    if (!log) return result;
    for (LogMessage& message : log->TakeMessages()) {
        logHistoryEntry entry{static_cast<uint64_t>(message.level), static_cast<uint64_t>(message.time),
                              std::move(message.text)};
        // Copied into the result and then moved into the history, since both need the text.
        result.push_back(entry);
        history.push_back(std::move(entry));
    }
    // Bounded: the oldest thousand go for as long as it is above the limit.
    while (history.size() > kLogHistoryLimit) history.erase(history.begin(), history.begin() + kLogHistoryTrim);
    // Example: 6200 entries after a take are trimmed twice to 4200, while the result still holds
    // every new line.
    return result;
}

std::string processCommand(const std::string& request) {
    // Held for the whole command; it is recursive, so the wrapper's calls inside may take it
    // again.
    std::lock_guard lock(commandMutex());
    std::string message;
    try {
        // Checked on the raw text before parsing, so input that is too deeply nested never reaches
        // the parser. It is reported as parse error 101.
        if (JsonNesting::tooDeep(request, kMaxRequestDepth)) {
            message = "Parse error 101";
        } else {
            const json document = json::parse(request);
            // A missing "req" throws the library's out_of_range and becomes a data format error
            // with its id.
            const json& version = document.at("req");
            // A number is compared by value, so 100.0 passes but "100" does not.
            if (!version.is_number() || version != 100) {
                message = "Incorrect format version";
            } else {
                json ok;
                // Only the first matching command runs: a request that has both hello and start is
                // a hello.
                if (auto it = document.find("hello"); it != document.end()) {
                    if (!it->is_number() && !it->is_boolean()) throw FieldError{302};
                    ok = 103;  // the value is range-free: it is dropped
                } else if (auto it = document.find("start"); it != document.end()) {
                    ok = runStart(*it);
                } else if (document.contains("stop")) {
                    ok = stopCommand();
                } else if (auto it = document.find("data"); it != document.end()) {
                    const int32_t level = readLevel(document);
                    // Any other data value, of any type, asks for new lines only.
                    const bool all = it->is_string() && it->get_ref<const std::string&>() == "allMessages";
                    return dataReply(dataCommand(!all, level));
                } else if (document.contains("status")) {
                    return statusReply(statusCommand());
                } else {
                    message = "Unknown command";
                }
                if (message.empty()) return json{{"ok", std::move(ok)}, {"rpl", 100}}.dump();
            }
        }
    } catch (const json::parse_error& e) {
        // Caught before json::exception, from which parse_error derives.
        message = "Parse error " + std::to_string(e.id);
    } catch (const json::exception& e) {
        message = "Data format error " + std::to_string(e.id);
    } catch (const FieldError& e) {
        message = "Data format error " + std::to_string(e.id);
    } catch (const JsonTextError& e) {
        message = "Data format error " + std::to_string(e.id);
    } catch (...) {
        message = "Internal error";
    }
    // Recording and building the reply get a try of their own, with a fixed text as the last
    // resort, so no exception leaves the function.
    try {
        LastApiError::record(request, message);
        return makeErrorReply(message);
    } catch (...) {
        return R"({"error":{"code":0,"text":"Internal error"},"rpl":100})";
    }
}
