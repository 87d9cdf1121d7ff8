#include "LastApiError.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "JsonNesting.h"
#include "Log.h"
#include "RequestLimits.h"

using nlohmann::json;

namespace {

constexpr const char* kSecretKeys[] = {"password", "hashPassword", "dataKey", "instanceKey"};
constexpr const char* kRedacted = "(removed)";

ApiErrorRecord& record() {
    static auto* value = new ApiErrorRecord();  // leaked, like the wrapper
    return *value;
}

// Keys are compared as the parser decoded them, escapes and all.
void redactValue(json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            bool secret = false;
            for (const char* key : kSecretKeys) secret = secret || it.key() == key;
            if (secret)
                it.value() = kRedacted;
            else
                redactValue(it.value());
        }
    } else if (value.is_array()) {
        for (auto& element : value) redactValue(element);
    }
}

}  // namespace

namespace LastApiError {

std::string redactRequest(const std::string& request) {
    std::string call;
    json parsed = JsonNesting::tooDeep(request, kMaxRequestDepth) ? json(json::value_t::discarded)
                                                                   : json::parse(request, nullptr, false);
    if (!parsed.is_discarded()) {
        redactValue(parsed);
        call = parsed.dump(-1, ' ', false, json::error_handler_t::replace);
    } else {
        // Undecoded text: a key name may be spelt with \u escapes, so the
        // first escape ends the kept text as a secret key name does.
        size_t cut = request.find("\\u");
        for (const char* key : kSecretKeys) cut = std::min(cut, request.find(key));
        call = request.substr(0, cut);
    }
    sanitizeUtf8(call);
    return call;
}

void record(const std::string& request, const std::string& message) {
    std::string call = redactRequest(request);
    ApiErrorRecord& r = ::record();
    r.code = 1;
    r.call = std::move(call);
    r.text = message;
}

ApiErrorRecord current() { return ::record(); }

ApiErrorRecord report() {
    ApiErrorRecord copy = ::record();
    ::record().code = 0;
    return copy;
}

void clear() { ::record() = {}; }

}  // namespace LastApiError
