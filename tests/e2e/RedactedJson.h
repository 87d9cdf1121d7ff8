#pragma once
// A reply as a failure message may print it: the values of credential-like
// members (a status reply echoes the credential's hash) are replaced, so a
// failed case's output holds no secret of the run.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace e2e {

inline constexpr const char* kRedacted = "<redacted>";

// Whether a member of this name holds a secret: a password, PIN, hash, key,
// token or credential, in any case ("hashPassword", "instanceKey").
inline bool secretMemberName(std::string_view name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "pin") return true;
    for (const char* part : {"password", "hash", "key", "token", "credential", "secret"})
        if (lower.find(part) != std::string::npos) return true;
    return false;
}

// The value with every secret member, at any depth, replaced by "<redacted>".
inline nlohmann::json redacted(const nlohmann::json& value) {
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [name, member] : value.items())
            out[name] = secretMemberName(name) ? nlohmann::json(kRedacted) : redacted(member);
        return out;
    }
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& item : value) out.push_back(redacted(item));
        return out;
    }
    return value;
}

// The text of a reply for a failure message.
inline std::string redactedDump(const nlohmann::json& value) { return redacted(value).dump(); }

}  // namespace e2e
