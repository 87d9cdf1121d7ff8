/*
 * Builds the failure reports and turns an errno code into text for them. SystemFailure joins the
 * caller's context, "error=" and systemErrorText's result. That result is the code's number, plus
 * the system description from strerrordesc_np with one trailing blank or line feed trimmed.
 */
#include "OperationResult.h"

#include <string.h>

OperationResult OperationResult::Success() { return {}; }

OperationResult OperationResult::Failure(const std::string& text) {
    OperationResult r;
    r.status = 1;
    r.message = text;
    return r;
}

OperationResult OperationResult::SystemFailure(const std::string& context, uint32_t code) {
    OperationResult r;
    r.status = 1;
    r.message = context + "error=" + systemErrorText(code);
    r.systemError = code;
    return r;
}

std::string trimSystemText(std::string text) {
    if (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
    return text;
}

std::string systemErrorText(uint32_t code) {
    std::string number = std::to_string(code);
    // strerrordesc_np is thread-safe and gives NULL for codes it does not know.
    const char* description = code <= static_cast<uint32_t>(INT32_MAX) ? strerrordesc_np(static_cast<int>(code)) : nullptr;
    // A code above INT32_MAX is never passed to strerrordesc_np; it yields the bare number, as
    // does a code the system does not know.
    if (description == nullptr) return number;
    return number + " (" + trimSystemText(description) + ")";
}
