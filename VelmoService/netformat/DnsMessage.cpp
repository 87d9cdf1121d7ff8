/*
 * Parses DNS messages from raw bytes. ReadHeader, ReadName, ReadQuestions and ReadAnswers each
 * advance a shared position and check every read against the size before touching the data.
 * readHeaderAndQuestion checks the header and reads the single question that both ParseRequest and
 * ParseResponse need; ParseResponse then reads the answer section and keeps only A and AAAA
 * addresses. Errors come back as a status plus a message; trailing bytes give a success with a
 * warning message.
 */
#include "DnsMessage.h"

#include <cstring>

#include "ByteOrder.h"

namespace {

using ByteOrder::load16be;
using ByteOrder::load32be;

// The QR bit of the flags word; it is set in a response.
constexpr uint16_t kFlagResponse = 0x8000;
// The AD bit sits at bit 5 of the flags word.
constexpr int kFlagAdShift = 5;
constexpr size_t kHeaderSize = 12;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kClassIn = 1;
// The longest name count accepted, counting the dot written after each label.
constexpr size_t kMaxCharacterCount = 256;

const char* const kHeaderErrorPrefix = "DNS header check finished with error: ";
const char* const kDataLonger = "data is longer than necessary";

// Address family for the question type; 0 for anything other than A or AAAA.
uint8_t familyFor(uint16_t qtype) {
    if (qtype == kTypeA) return AF_INET;
    if (qtype == kTypeAaaa) return AF_INET6;
    return 0;
}

void fillInfo(const DnsHeader& header, const DnsQuestion& question, DnsRequestInfo& info) {
    info.id = header.id;
    info.ad = static_cast<uint8_t>((header.flags >> kFlagAdShift) & 1);
    info.SetName(question);
    info.family = familyFor(question.qtype);
    info.qtype = question.qtype;
}

}  // namespace

void DnsRequestInfo::SetName(const DnsQuestion& question) {
    // strnlen bounds the copy by the buffer, so a name buffer with no terminator cannot run past
    // it.
    name.assign(question.name, strnlen(question.name, sizeof(question.name)));
    // Only ASCII letters are folded; any other byte is kept as it is.
    lowerName = name;
    for (char& c : lowerName) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

namespace DnsMessage {

bool ReadHeader(DnsHeader& header, const uint8_t* data, size_t& position, size_t size) {
    uint16_t* const fields[] = {&header.id,      &header.flags,   &header.qdcount,
                                &header.ancount, &header.nscount, &header.arcount};
    for (uint16_t* field : fields) {
        // position > size is tested first so that size - position cannot wrap around; the six
        // fields take 12 bytes.
        if (position > size || size - position < 2) return false;
        *field = load16be(data + position);
        position += 2;
    }
    return true;
}

bool ReadName(const uint8_t* data, size_t& position, size_t size, size_t& characterCount, char* buffer,
              size_t bufferSize, int& stepCounter, const char*& errorText) {
    if (bufferSize == 0) {
        errorText = "buffer for name is too short";
        return false;
    }
    // A pointer hands the rest of the name to a position of its own; the
    // caller's position stays behind the first pointer.
    size_t jumped = 0;
    // at first points at the caller's position; after a pointer it points at jumped, so later
    // labels and pointers move only the local copy.
    size_t* at = &position;
    char* out = buffer;
    size_t room = bufferSize;
    *out = '\0';
    for (;;) {
        // Each label or pointer is one step; the limit stops pointer loops such as a pointer to
        // itself.
        if (++stepCounter > kMaxNameSteps) {
            errorText = "get name called too many times (deadloop)";
            return false;
        }
        if (*at >= size) {
            errorText = "pointer is outside of the buffer while read name";
            return false;
        }
        // The count is checked before each step, so the last label can push it past the limit;
        // ReadQuestions checks again after the call.
        if (characterCount > kMaxCharacterCount) {
            errorText = "name is too long";
            return false;
        }
        const uint8_t length = data[*at];
        // The top two bits set mark a compression pointer: its 14-bit offset is the low six bits
        // of this byte followed by the next byte.
        if (length >= 0xC0) {
            if (size - *at < 2) {
                errorText = "less than 2 bytes left but reference to the name expected";
                return false;
            }
            const size_t target = (static_cast<size_t>(length & 0x3f) << 8) | data[*at + 1];
            *at += 2;
            // Offsets at or past size are rejected on the next pass by the check above.
            jumped = target;
            at = &jumped;
            continue;
        }
        *at += 1;
        // The zero length byte ends the name; it was consumed by the line above.
        if (length == 0) return true;
        if (length > size - *at) {
            errorText = "name length is more then bytes left";
            return false;
        }
        // room is never below 1 here (the check below keeps at least 2 before the dot takes one),
        // so room - 1 cannot wrap; the reserved byte holds the terminator.
        if (length > room - 1) {
            errorText = "buffer for name is too short";
            return false;
        }
        std::memcpy(out, data + *at, length);
        *at += length;
        characterCount += length;
        out += length;
        room -= length;
        *out = '\0';
        if (room < 2) {
            errorText = "less than 2 bytes left in name buffer";
            return false;
        }
        *out++ = '.';
        --room;
        ++characterCount;
        *out = '\0';
    }
}

// The message's error is replaced by this function's own texts; the one question object is
// overwritten on each pass, and readHeaderAndQuestion requires qdcount 1, so only one pass runs
// there.
bool ReadQuestions(const uint8_t* data, size_t& position, size_t size, const DnsHeader& header,
                   DnsQuestion& question, const char*& errorText) {
    for (unsigned i = 0; i < header.qdcount; ++i) {
        // The offset of the question's name from the start of the message, cut to 16 bits.
        question.offset = static_cast<uint16_t>(position);
        size_t characterCount = 0;
        int steps = 0;
        const char* nameError = nullptr;
        if (!ReadName(data, position, size, characterCount, question.name, sizeof(question.name), steps,
                      nameError)) {
            errorText = "name is not retrieved";
            return false;
        }
        if (characterCount > kMaxCharacterCount) {
            errorText = "Name too long";
            return false;
        }
        // TYPE and CLASS follow the name as two 16-bit fields.
        if (size - position < 4) {
            errorText = "Incorrect DNS Request";
            return false;
        }
        question.qtype = load16be(data + position);
        question.qclass = load16be(data + position + 2);
        position += 4;
        if (question.qclass != kClassIn) {
            errorText = "QCLASS should be 1";
            return false;
        }
    }
    return true;
}

bool ReadAnswers(const uint8_t* data, size_t& position, size_t size, const DnsHeader& header,
                 std::vector<DnsAnswerRecord>& records, const char*& errorText) {
    for (unsigned i = 0; i < header.ancount; ++i) {
        // Ten bytes is the least an answer can take: a one-byte root name plus nine of the ten
        // fixed bytes, so this only rejects what cannot be a record; the exact check follows the
        // name.
        if (position > size || size - position < 10) {
            errorText = "buffer too small on answer reading";
            return false;
        }
        DnsAnswerRecord record;
        // recordOffset marks the start of the owner name and typeOffset the start of TYPE, both
        // counted from the message start.
        record.recordOffset = position;
        // The owner name takes the same road and bounds as every other name: a
        // root owner (one zero byte) ends at once, so TYPE is never read as a label.
        char name[255];
        size_t characterCount = 0;
        int steps = 0;
        const char* nameError = nullptr;
        if (!ReadName(data, position, size, characterCount, name, sizeof(name), steps, nameError)) {
            errorText = "name is not retrived";
            return false;
        }
        record.typeOffset = position;
        if (size - position < 10) {
            errorText = "data is too short";
            return false;
        }
        record.type = load16be(data + position);
        record.cls = load16be(data + position + 2);
        record.ttl = load32be(data + position + 4);
        record.rdlength = load16be(data + position + 8);
        position += 10;
        // RDATA must fit inside the message before it is copied or skipped.
        if (size - position < record.rdlength) {
            errorText = "data is too short";
            return false;
        }
        // An A or AAAA record with the wrong RDATA length fails the whole parse instead of being
        // skipped.
        if (record.type == kTypeA) {
            if (record.rdlength != 4) {
                errorText = "payload size mismatch (4)";
                return false;
            }
        } else if (record.type == kTypeAaaa) {
            if (record.rdlength != 16) {
                errorText = "payload size mismatch (6)";
                return false;
            }
        }
        const size_t rdlength = record.rdlength;
        if (record.type == kTypeA || record.type == kTypeAaaa) {
            std::memcpy(record.address, data + position, rdlength);
            record.name = name;
            records.push_back(std::move(record));
        }
        // Every other type (CNAME and the like) is skipped; the class is not examined.
        position += rdlength;
    }
    return true;
}

// The header with its checks, then the one question: the common start of a
// request and a response. A request must not carry answers or the response flag.
static DnsParseStatus readHeaderAndQuestion(const uint8_t* data, size_t length, bool requestExpected,
                                            DnsHeader& header, DnsQuestion& question, size_t& position,
                                            std::string& message) {
    // Checks run in order and the first that fails gives the message, all with the shared prefix.
    const char* headerError = nullptr;
    if (data == nullptr || length < kHeaderSize || !ReadHeader(header, data, position, length)) {
        headerError = "data is too short";
    } else if (requestExpected && (header.flags & kFlagResponse)) {
        headerError = "response flag set but request expected";
    } else if (header.qdcount != 1) {
        headerError = "QDCOUNT is not 1";
    } else if (requestExpected && (header.ancount != 0 || header.nscount != 0)) {
        headerError = "One of ANCOUNT, NSCOUNT is non zero and request expected";
    }
    if (headerError != nullptr) {
        message = std::string(kHeaderErrorPrefix) + headerError;
        return DnsParseStatus::HeaderError;
    }
    const char* questionError = nullptr;
    if (!ReadQuestions(data, position, length, header, question, questionError)) {
        message = questionError != nullptr ? questionError : "unknown";
        return DnsParseStatus::QuestionError;
    }
    return DnsParseStatus::Success;
}

DnsParseStatus ParseRequest(const uint8_t* data, size_t length, DnsRequestInfo& info, std::string& message) {
    DnsHeader header;
    DnsQuestion question;
    size_t position = 0;
    const DnsParseStatus read = readHeaderAndQuestion(data, length, true, header, question, position, message);
    if (read != DnsParseStatus::Success) return read;
    // Only a warning: an EDNS record in the additional section also lands here.
    if (position != length) message = kDataLonger;

    fillInfo(header, question, info);
    info.kind = DnsRequestInfo::kQuery;
    // For a request, extraCount holds only the additional count.
    info.extraCount = header.arcount;
    return DnsParseStatus::Success;
}

DnsParseStatus ParseResponse(const uint8_t* data, size_t length, DnsRequestInfo& info,
                             std::vector<DnsAnswer>& answers, std::string& message) {
    DnsHeader header;
    DnsQuestion question;
    size_t position = 0;
    const DnsParseStatus read = readHeaderAndQuestion(data, length, false, header, question, position, message);
    if (read != DnsParseStatus::Success) return read;

    const bool isResponse = (header.flags & kFlagResponse) != 0;
    fillInfo(header, question, info);
    info.kind = isResponse ? DnsRequestInfo::kResponse : DnsRequestInfo::kQuery;
    // The counts are widened before adding, so the sum of three 16-bit counts cannot wrap.
    info.extraCount = static_cast<uint64_t>(header.ancount) + header.nscount + header.arcount;

    // A message without the QR bit stops after its question; trailing bytes are flagged only when
    // no additional records could explain them.
    if (!isResponse) {
        if (position != length && header.arcount == 0) message = kDataLonger;
        return DnsParseStatus::Success;
    }

    std::vector<DnsAnswerRecord> records;
    const char* answerError = nullptr;
    // Only the answer section is read; the authority and additional sections are left unparsed,
    // and an answer failure is reported as QuestionError.
    if (!ReadAnswers(data, position, length, header, records, answerError)) {
        message = answerError != nullptr ? answerError : "unknown";
        return DnsParseStatus::QuestionError;
    }
    for (const DnsAnswerRecord& record : records) {
        DnsAnswer answer;
        if (record.type == kTypeA) {
            answer.address.sin.sin_family = AF_INET;
            std::memcpy(&answer.address.sin.sin_addr, record.address, 4);
        } else {
            answer.address.sin6.sin6_family = AF_INET6;
            std::memcpy(&answer.address.sin6.sin6_addr, record.address, 16);
        }
        answer.ttl = record.ttl;
        answer.recordOffset = record.recordOffset;
        answer.typeOffset = record.typeOffset;
        answers.push_back(answer);
    }
    // Leftover bytes count as a warning only when there are no authority or additional records
    // that would account for them.
    if (position != length && header.nscount == 0 && header.arcount == 0) message = kDataLonger;
    return DnsParseStatus::Success;
}

}  // namespace DnsMessage
