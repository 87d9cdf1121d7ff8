#pragma once
// The failure report of the service's own operations: a status, a text for the
// log and the status reply, and the errno of a failed system call.

#include <cstdint>
#include <string>

struct OperationResult {
    int32_t status = 0;        // 0 ok, 1 failed
    std::string message;       // empty when ok
    uint32_t systemError = 0;  // errno of a system failure, 0 otherwise

    static OperationResult Success();
    static OperationResult Failure(const std::string& text);
    // The context ends with its own separator; "error=" and the code text follow directly.
    static OperationResult SystemFailure(const std::string& context, uint32_t code);

    bool ok() const { return status == 0; }
};

// The code as an unsigned number, then " (" + the system's description + ")";
// the number alone when the system has no description for it.
std::string systemErrorText(uint32_t code);

// Drops one trailing blank or line feed (only one) from a system text.
std::string trimSystemText(std::string text);
