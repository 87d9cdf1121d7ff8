#pragma once
// The method channel "velmo/engine_com" between the user interface and the
// client, as JSON lines (compact, UTF-8, keys sorted):
//   in   {"arguments":<value>,"id":<scalar>,"method":<name>}  ("arguments" optional)
//   out  {"id":..,"result":<integer or string>}
//        {"error":{"code":"Missing input parameter","message":""},"id":..}
//        {"id":..,"notImplemented":true}
//        {"error":{"code":"Malformed call","message":<reason>},"id":<id or null>}
// Exactly one reply per line, in order.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

class EnginePipeClient;

constexpr const char* kChannelName = "velmo/engine_com";

// Runs one call on the client and returns its reply object. Any exception of
// a handler becomes one "Internal error" reply.
nlohmann::json engineChannelHandler(EnginePipeClient& client, const std::string& method,
                                    const nlohmann::json* arguments, const nlohmann::json& id);

// One input line (without '\n') to its one reply line (without '\n').
std::string handleChannelLine(EnginePipeClient& client, std::string_view line);

// The reply to a line that was skipped for its length.
std::string tooLongLineReply();

// The line the host writes once the single-instance guard has passed: the
// program's arguments and the window hints for a UI that has a window.
std::string readyLine(const std::vector<std::string>& arguments);

// Compact, sorted, UTF-8 unescaped; an invalid byte sequence becomes U+FFFD
// instead of a throw.
std::string channelDump(const nlohmann::json& value);

// Appends text as a JSON string, escaped as nlohmann's writer does (quote,
// backslash, control characters) with each invalid UTF-8 sequence as U+FFFD.
void appendJsonString(std::string& out, std::string_view text);

bool isValidUtf8(std::string_view text);

// Wipes every string inside a parsed or built document (call texts and
// replies carry passwords and PIN hashes).
void wipeStrings(nlohmann::json& value);
