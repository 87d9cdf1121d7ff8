#pragma once
// Calls on a running velmo's channel, for the tests that drive a real one:
// one JSON line out, its reply line back (parsed; null without a reply).
#include <nlohmann/json.hpp>

#include "client_support.h"

namespace clienttest {

inline nlohmann::json askChannel(Child& velmo, const std::string& method, int id,
                                 const std::optional<std::string>& argument = std::nullopt,
                                 std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    nlohmann::json call = {{"id", id}, {"method", method}};
    if (argument) call["arguments"] = *argument;
    if (!velmo.send(call.dump() + "\n")) return nullptr;
    auto line = velmo.line(limit);
    return line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
}

// A reply's string result, or the whole reply as text.
inline std::string resultText(const nlohmann::json& reply) {
    return reply.is_object() && reply.contains("result") && reply["result"].is_string()
               ? reply["result"].get<std::string>()
               : reply.dump();
}

}  // namespace clienttest
