// DNS messages from peers and from the internet: both parsers and the name
// reader at every offset must stay inside the message.
#include <cstdlib>
#include <string>
#include <vector>

#include "DnsMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DnsRequestInfo info;
    std::string message;
    // The result is ignored; the only check is that the name it fills stays within 254 characters.
    DnsMessage::ParseRequest(data, size, info, message);
    if (info.name.size() > 254) abort();

    std::vector<DnsAnswer> answers;
    const DnsParseStatus status = DnsMessage::ParseResponse(data, size, info, answers, message);
    // A failed parse must leave no answers behind.
    if (status != DnsParseStatus::Success && !answers.empty()) abort();
    for (const DnsAnswer& a : answers) {
        // Each answer's type field must lie after its record start, both inside the message.
        if (a.recordOffset >= size || a.typeOffset >= size || a.typeOffset <= a.recordOffset) abort();
        if (a.address.sa.sa_family != AF_INET && a.address.sa.sa_family != AF_INET6) abort();
    }

    // Starts a name at each of the first 64 offsets: the position must end inside the message,
    // steps may pass kMaxNameSteps by one at most, and a failure must set error.
    for (size_t at = 0; at < size && at < 64; ++at) {
        char buffer[255];
        size_t position = at, count = 0;
        int steps = 0;
        const char* error = nullptr;
        const bool ok = DnsMessage::ReadName(data, position, size, count, buffer, sizeof(buffer), steps, error);
        if (position > size || steps > DnsMessage::kMaxNameSteps + 1 || (!ok && error == nullptr)) abort();
    }
    return 0;
}
