// Bytes as a settings file: every text gets an answer without a crash, a
// refusal never quotes the file (its texts may hold the credential), and
// what is accepted is in range.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    VelmoSettings settings;
    const OperationResult r = VelmoSettings::ParseText(text, "velmo.conf", settings);
    if (r.ok()) {
        if (settings.connectTimeoutSeconds < 1 || settings.connectTimeoutSeconds > 86400) std::abort();
        if (settings.stallTimeoutSeconds < 1 || settings.stallTimeoutSeconds > 86400) std::abort();
        return 0;
    }
    if (r.message.empty()) std::abort();
    // A credential, when the text has one that parses, is never in the answer
    // (a key is named, and a key may spell anything).
    if (r.message.find("unknown setting") != std::string::npos) return 0;
    const std::string_view marker = "\"backendCredential\":\"";
    const size_t at = text.find(marker);
    if (at != std::string_view::npos) {
        const size_t start = at + marker.size();
        const size_t end = text.find('"', start);
        if (end != std::string_view::npos && end - start >= 8) {
            const std::string_view secret = text.substr(start, end - start);
            if (r.message.find(secret) != std::string::npos) {
                // The same text with the credential masked: a message that
                // holds the "secret" then too got it from its own wording
                // (a credential may spell " (line 1, column"), not from the file.
                std::string masked(text);
                masked.replace(start, end - start, end - start, 'Q');
                VelmoSettings other;
                const OperationResult m = VelmoSettings::ParseText(masked, "velmo.conf", other);
                if (m.message.find(secret) == std::string::npos) std::abort();
            }
        }
    }
    return 0;
}
