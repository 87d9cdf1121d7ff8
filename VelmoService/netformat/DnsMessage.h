#pragma once
// Readers of DNS messages (RFC 1035) for the DNS traffic that an exit node
// carries: the question of a query, and the A and AAAA answers of a response.
// The authority and additional sections are never read. Messages come from
// peers and from the internet, so no reader goes past the size it is given.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "SockaddrUnion.h"

struct DnsHeader {
    uint16_t id = 0;
    uint16_t flags = 0;
    uint16_t qdcount = 0;
    uint16_t ancount = 0;
    uint16_t nscount = 0;
    uint16_t arcount = 0;
};

// The last question read. The name is name text: labels joined by "." with a
// "." after the last one ("example.com."; the root name is empty), at most 254
// characters and a terminating zero.
struct DnsQuestion {
    char name[255] = {};
    uint16_t qtype = 0;
    uint16_t qclass = 0;
    uint16_t offset = 0;  // where the question starts in the message
};

// One A or AAAA answer kept by DnsMessage::ReadAnswers.
struct DnsAnswerRecord {
    std::string name;
    uint16_t type = 0;
    uint16_t cls = 0;
    uint32_t ttl = 0;
    uint16_t rdlength = 0;
    uint8_t address[16] = {};
    uint64_t recordOffset = 0;  // where the record starts
    uint64_t typeOffset = 0;    // where its TYPE field starts
};

// One A or AAAA answer of a response: the address (port 0), its time to live
// and its place in the message.
struct DnsAnswer {
    TaskProcessor::sockaddr_union address = {};
    uint32_t ttl = 0;
    uint64_t recordOffset = 0;
    uint64_t typeOffset = 0;
};

struct DnsRequestInfo {
    static constexpr int32_t kQuery = 3;
    static constexpr int32_t kResponse = 4;

    uint16_t id = 0;
    uint8_t ad = 0;         // the AD flag
    int32_t kind = 0;       // kQuery or kResponse
    uint64_t extraCount = 0;  // arcount of a query; ancount + nscount + arcount of a response
    std::string name;       // name text of the question
    std::string lowerName;  // the same with ASCII capitals made small
    uint8_t family = 0;     // AF_INET for qtype 1, AF_INET6 for qtype 28, else 0
    uint16_t qtype = 0;

    void SetName(const DnsQuestion& question);
};

enum class DnsParseStatus : int32_t {
    HeaderError = 2,
    QuestionError = 3,
    Success = 4,
};

namespace DnsMessage {

// The most labels plus compression pointers that one name may take; it also
// ends pointer loops.
constexpr int kMaxNameSteps = 50;

// Reads the six header fields from position on; false when fewer than two
// bytes are left for a field. position advances by 2 per field read.
bool ReadHeader(DnsHeader& header, const uint8_t* data, size_t& position, size_t size);

// Reads a possibly compressed name at position into buffer as name text.
// characterCount and stepCounter carry over between the labels and the jumps of
// one name; start both at 0. position ends behind the name as it stands at
// position (behind the first pointer, when there is one).
bool ReadName(const uint8_t* data, size_t& position, size_t size, size_t& characterCount, char* buffer,
              size_t bufferSize, int& stepCounter, const char*& errorText);

// Reads qdcount questions; question holds the last one.
bool ReadQuestions(const uint8_t* data, size_t& position, size_t size, const DnsHeader& header,
                   DnsQuestion& question, const char*& errorText);

// Reads ancount answers and appends the A and AAAA ones to records.
bool ReadAnswers(const uint8_t* data, size_t& position, size_t size, const DnsHeader& header,
                 std::vector<DnsAnswerRecord>& records, const char*& errorText);

// Checks an intercepted query. message is set on failure, and to a warning
// when data follows the question; it is left alone on a plain success.
DnsParseStatus ParseRequest(const uint8_t* data, size_t length, DnsRequestInfo& info, std::string& message);

// Parses a response (or a query) and appends its A and AAAA answers, in message
// order, to answers. message as for ParseRequest.
DnsParseStatus ParseResponse(const uint8_t* data, size_t length, DnsRequestInfo& info,
                             std::vector<DnsAnswer>& answers, std::string& message);

}  // namespace DnsMessage
