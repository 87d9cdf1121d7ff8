/*
 * Tests DnsMessage's name, header, request and response parsers against DNS messages assembled
 * byte by byte with the Message builder. ReadName is tested alone for compression pointers, loops,
 * bounds, a 50-step limit and a 255-byte output buffer. ReadHeader, ReadQuestions and ReadAnswers
 * are chained on one shared position to show how each advances it. ParseRequest and ParseResponse
 * are checked through tables of status and message text; a message still reading "untouched" shows
 * the parser never wrote it. A last test feeds every prefix of valid messages, each in an exactly
 * sized heap block, to the parsers.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DnsMessage.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A DNS message written by hand, field by field.
struct Message {
    // The message bytes so far; every builder call appends to the end and returns *this so calls
    // chain.
    Bytes b;
    // Writes big-endian, high byte first, as DNS fields are sent.
    Message& u16(uint16_t v) {
        b.push_back(static_cast<uint8_t>(v >> 8));
        b.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    // Writes a 32-bit value as two 16-bit halves, high half first, for example a TTL.
    Message& u32(uint32_t v) { return u16(static_cast<uint16_t>(v >> 16)).u16(static_cast<uint16_t>(v)); }
    Message& raw(const Bytes& more) {
        b.insert(b.end(), more.begin(), more.end());
        return *this;
    }
    // The fixed 12-byte DNS header: id, flags, then the question, answer, authority and additional
    // counts.
    Message& header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
        return u16(id).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
    }
    // Labels split at '.', then the zero byte.
    Message& name(const std::string& dotted) {
        size_t start = 0;
        while (start < dotted.size()) {
            size_t end = dotted.find('.', start);
            if (end == std::string::npos) end = dotted.size();
            // The length byte is the label's character count. "example.com" becomes 7 example 3
            // com 0, which is 13 bytes.
            b.push_back(static_cast<uint8_t>(end - start));
            b.insert(b.end(), dotted.begin() + start, dotted.begin() + end);
            // Skips past the dot. An empty string writes only the zero byte, which is the root
            // name.
            start = end + 1;
        }
        b.push_back(0);
        return *this;
    }
    // The top two bits 11 mark a compression pointer, and the low 14 bits are the offset it refers
    // to.
    Message& pointer(uint16_t offset) { return u16(static_cast<uint16_t>(0xC000 | offset)); }
    // qclass defaults to 1; the parsers reject any other value with "QCLASS should be 1".
    Message& question(const std::string& n, uint16_t qtype, uint16_t qclass = 1) { return name(n).u16(qtype).u16(qclass); }
    // The owner name must be written before this call. The record is type, class 1, TTL, rdlength
    // and rdata, so its fixed part is 10 bytes.
    Message& rr(uint16_t type, uint32_t ttl, const Bytes& rdata) {
        return u16(type).u16(1).u32(ttl).u16(static_cast<uint16_t>(rdata.size())).raw(rdata);
    }
};

Bytes ip4(const char* t) {
    Bytes b(4);
    inet_pton(AF_INET, t, b.data());
    return b;
}
Bytes ip6(const char* t) {
    Bytes b(16);
    inet_pton(AF_INET6, t, b.data());
    return b;
}

// Eleven bytes that serve as one additional record. Tests append it where the header counts one or
// two additional records.
const Bytes kEdnsOpt = {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0};  // root owner, OPT, 4096, no options

struct NameResult {
    bool ok;
    std::string text;
    std::string error;
    size_t position;
    int steps;
};

// Wraps ReadName with a 255-byte buffer. The text is kept only on success, a null error becomes
// "", and position is the value ReadName wrote back.
NameResult readName(const Bytes& data, size_t position) {
    char buffer[255];
    size_t count = 0;
    int steps = 0;
    const char* error = nullptr;
    NameResult r;
    r.ok = DnsMessage::ReadName(data.data(), position, data.size(), count, buffer, sizeof(buffer), steps, error);
    r.text = r.ok ? buffer : "";
    r.error = error ? error : "";
    r.position = position;
    r.steps = steps;
    return r;
}

// count labels of "x" joined by dots. Encoded, that is 2 bytes per label plus the zero byte, so 49
// labels take 99 bytes.
std::string labels(int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += (i ? ".x" : "x");
    return s;
}

// A name whose text (labels + dots) is exactly n characters long, n >= 2.
std::string nameOfTextLength(size_t n) {
    std::string dotted;
    size_t left = n;
    while (left > 0) {
        // Each label costs its characters plus one dot, counting the trailing dot ReadName adds.
        // For n = 253 the labels are 63, 63, 63 and 60, using 64 + 64 + 64 + 61.
        size_t label = std::min<size_t>(63, left - 1);
        // For n = 65, 63 would leave 1, so the first label shrinks to 62 and the second has 1
        // character: 63 + 2 = 65.
        if (left - (label + 1) == 1) --label;  // a 1-character remainder cannot make a label
        if (!dotted.empty()) dotted += '.';
        dotted += std::string(label, 'a');
        left -= label + 1;
    }
    return dotted;
}

}  // namespace

TEST(DnsReadName, Table) {
    struct Case {
        const char* name;
        Bytes data;
        size_t start;
        bool ok;
        const char* textOrError;
        size_t endPosition = 0;
    };
    // "example.com" fills offsets 0 to 12 and "www" fills 13 to 16. The pointer at 17 leads back
    // to offset 0, and reading ends at 19, just after the pointer rather than after its target.
    const Bytes compressed = Message().name("example.com").raw({3, 'w', 'w', 'w'}).pointer(0).b;
    // The pointer at 0 jumps forward over two filler bytes to the name at 4, and the end position
    // is 2, right after the pointer.
    const Bytes forward = Message().pointer(4).raw({0xff, 0xff}).name("late.org").b;
    const Bytes loop = Message().pointer(0).b;
    // The pointer at 0 leads to 2, and the pointer at 2 leads back to 0, so the walk never ends
    // and is cut by the step limit.
    const Bytes pingPong = Message().pointer(2).pointer(0).b;
    // One 4-byte label holds 'a', 0, 'b', 'c'. The whole name is read and ends at 6, but the text
    // taken from the C buffer stops at the embedded zero, leaving "a".
    const Bytes withZeroInLabel = {4, 'a', 0, 'b', 'c', 0};
    const Case cases[] = {
        {"plain", Message().name("Example.COM").b, 0, true, "Example.COM.", 13},
        {"root", Bytes{0}, 0, true, "", 1},
        {"pointer back into a name", compressed, 13, true, "www.example.com.", 19},
        {"forward pointer", forward, 0, true, "late.org.", 2},
        {"pointer to itself", loop, 0, false, "get name called too many times (deadloop)"},
        {"two pointers in a ring", pingPong, 0, false, "get name called too many times (deadloop)"},
        {"pointer beyond the data", Message().pointer(40).b, 0, false, "pointer is outside of the buffer while read name"},
        {"no zero byte at the end", Bytes{3, 'c', 'o', 'm'}, 0, false, "pointer is outside of the buffer while read name"},
        {"start beyond the data", Bytes{0}, 1, false, "pointer is outside of the buffer while read name"},
        {"pointer cut short", Bytes{3, 'c', 'o', 'm', 0xC0}, 0, false,
         "less than 2 bytes left but reference to the name expected"},
        {"label beyond the data", Bytes{5, 'a', 'b'}, 0, false, "name length is more then bytes left"},
        {"long label of 0x80 taken as a length", Bytes{0x80, 1, 2}, 0, false, "name length is more then bytes left"},
        {"zero byte inside a label", withZeroInLabel, 0, true, "a", 6},
        {"49 labels", Message().name(labels(49)).b, 0, true, nullptr, 99},
        {"50 labels", Message().name(labels(50)).b, 0, false, "get name called too many times (deadloop)"},
        {"51 labels", Message().name(labels(51)).b, 0, false, "get name called too many times (deadloop)"},
        {"text of 253 characters", Message().name(nameOfTextLength(253)).b, 0, true, nullptr},
        {"text of 254 characters", Message().name(nameOfTextLength(254)).b, 0, true, nullptr},
        {"text of 255 characters", Message().name(nameOfTextLength(255)).b, 0, false,
         "less than 2 bytes left in name buffer"},
        {"text of 256 characters", Message().name(nameOfTextLength(256)).b, 0, false, "buffer for name is too short"},
    };
    // A null textOrError on success checks only ok, and an endPosition of 0 skips the position
    // check.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NameResult r = readName(c.data, c.start);
        EXPECT_EQ(r.ok, c.ok) << r.error;
        if (c.ok) {
            if (c.textOrError) {
                EXPECT_EQ(r.text, c.textOrError);
            }
            if (c.endPosition) {
                EXPECT_EQ(r.position, c.endPosition);
            }
        } else {
            EXPECT_EQ(r.error, c.textOrError);
        }
    }
    // A 254-character text fits the 255-byte buffer together with its terminating zero; at 255 the
    // read fails.
    EXPECT_EQ(readName(Message().name(nameOfTextLength(254)).b, 0).text.size(), 254u);
    // 49 labels plus the root label make 50 steps, the most that succeeds; 50 labels would need
    // 51.
    EXPECT_EQ(readName(Message().name(labels(49)).b, 0).steps, 50);
}

TEST(DnsReadName, SmallBuffers) {
    const Bytes data = Message().name("abc").b;
    const char* error = nullptr;
    size_t position = 0, count = 0;
    int steps = 0;
    char buffer[5];
    // "abc." needs 5 bytes with its terminator, so a buffer of 5 succeeds and one of 3 fails.
    EXPECT_TRUE(DnsMessage::ReadName(data.data(), position, data.size(), count, buffer, 5, steps, error));
    EXPECT_STREQ(buffer, "abc.");
    // ReadName writes position, count and steps back through references, so they are reset before
    // each new call.
    position = count = 0;
    steps = 0;
    EXPECT_FALSE(DnsMessage::ReadName(data.data(), position, data.size(), count, buffer, 3, steps, error));
    EXPECT_STREQ(error, "buffer for name is too short");
    position = count = 0;
    steps = 0;
    EXPECT_FALSE(DnsMessage::ReadName(data.data(), position, data.size(), count, buffer, 0, steps, error));
}

TEST(DnsReadHeader, FieldsAndShortData) {
    const Bytes data = Message().header(0x1234, 0x8180, 1, 2, 3, 4).b;
    DnsHeader h;
    size_t position = 0;
    ASSERT_TRUE(DnsMessage::ReadHeader(h, data.data(), position, data.size()));
    EXPECT_EQ(position, 12u);
    EXPECT_EQ(h.id, 0x1234);
    EXPECT_EQ(h.flags, 0x8180);
    EXPECT_EQ(h.qdcount, 1);
    EXPECT_EQ(h.ancount, 2);
    EXPECT_EQ(h.nscount, 3);
    EXPECT_EQ(h.arcount, 4);
    position = 0;
    // With only 11 bytes the first five fields are read, leaving position at 10. The sixth 2-byte
    // count does not fit, so the read fails.
    EXPECT_FALSE(DnsMessage::ReadHeader(h, data.data(), position, 11));
    EXPECT_EQ(position, 10u);
}

TEST(DnsParseRequest, Table) {
    struct Case {
        const char* name;
        Bytes data;
        DnsParseStatus status;
        const char* message;  // "" when the message text must stay as given
    };
    // The message text of every HeaderError case carries this prefix; the table lists only the
    // part after it.
    const std::string headerError = "DNS header check finished with error: ";
    const Case cases[] = {
        {"plain A query", Message().header(7, 0x0100, 1, 0, 0, 0).question("Example.COM", 1).b, DnsParseStatus::Success, ""},
        {"query with an EDNS record", Message().header(7, 0x0120, 1, 0, 0, 1).question("example.com", 28).raw(kEdnsOpt).b,
         DnsParseStatus::Success, "data is longer than necessary"},
        {"too short", Bytes(11, 0), DnsParseStatus::HeaderError, "data is too short"},
        {"response flag", Message().header(7, 0x8180, 1, 0, 0, 0).question("a.b", 1).b, DnsParseStatus::HeaderError,
         "response flag set but request expected"},
        {"no question", Message().header(7, 0x0100, 0, 0, 0, 0).b, DnsParseStatus::HeaderError, "QDCOUNT is not 1"},
        {"two questions", Message().header(7, 0x0100, 2, 0, 0, 0).question("a.b", 1).question("c.d", 1).b,
         DnsParseStatus::HeaderError, "QDCOUNT is not 1"},
        {"answer in a query", Message().header(7, 0x0100, 1, 1, 0, 0).question("a.b", 1).b, DnsParseStatus::HeaderError,
         "One of ANCOUNT, NSCOUNT is non zero and request expected"},
        {"authority in a query", Message().header(7, 0x0100, 1, 0, 1, 0).question("a.b", 1).b,
         DnsParseStatus::HeaderError, "One of ANCOUNT, NSCOUNT is non zero and request expected"},
        {"qclass 3", Message().header(7, 0x0100, 1, 0, 0, 0).question("a.b", 1, 3).b, DnsParseStatus::QuestionError,
         "QCLASS should be 1"},
        {"question cut before its class", Message().header(7, 0x0100, 1, 0, 0, 0).name("a.b").u16(1).b,
         DnsParseStatus::QuestionError, "Incorrect DNS Request"},
        {"name pointing at itself", Message().header(7, 0x0100, 1, 0, 0, 0).pointer(12).u16(1).u16(1).b,
         DnsParseStatus::QuestionError, "name is not retrieved"},
        {"question of 49 labels", Message().header(7, 0x0100, 1, 0, 0, 0).question(labels(49), 1).b,
         DnsParseStatus::Success, ""},
        {"question of 50 labels", Message().header(7, 0x0100, 1, 0, 0, 0).question(labels(50), 1).b,
         DnsParseStatus::QuestionError, "name is not retrieved"},
        {"name without its end", Message().header(7, 0x0100, 1, 0, 0, 0).raw({3, 'c', 'o', 'm'}).b,
         DnsParseStatus::QuestionError, "name is not retrieved"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DnsRequestInfo info;
        // The preset text shows whether ParseRequest wrote the message. Cases with "" expect it
        // unchanged.
        std::string message = "untouched";
        EXPECT_EQ(DnsMessage::ParseRequest(c.data.data(), c.data.size(), info, message), c.status);
        std::string expected = c.message;
        // A successful query may still set a note. The EDNS case reports "data is longer than
        // necessary" because ParseRequest does not consume the additional OPT record.
        if (expected.empty()) expected = "untouched";
        else if (c.status == DnsParseStatus::HeaderError) expected = headerError + expected;
        EXPECT_EQ(message, expected);
    }
}

TEST(DnsParseRequest, FillsTheSummary) {
    // Flags 0x0120 set the 0x0020 bit, which is read back as ad = 1. qtype 28 gives family
    // AF_INET6.
    const Bytes data = Message().header(0xbeef, 0x0120, 1, 0, 0, 1).question("WWW.Example.com", 28).raw(kEdnsOpt).b;
    DnsRequestInfo info;
    std::string message;
    ASSERT_EQ(DnsMessage::ParseRequest(data.data(), data.size(), info, message), DnsParseStatus::Success);
    EXPECT_EQ(info.id, 0xbeef);
    EXPECT_EQ(info.ad, 1);
    EXPECT_EQ(info.kind, DnsRequestInfo::kQuery);
    EXPECT_EQ(info.extraCount, 1u);
    // The name keeps its case and gains a trailing dot; lowerName is the same text in lower case.
    EXPECT_EQ(info.name, "WWW.Example.com.");
    EXPECT_EQ(info.lowerName, "www.example.com.");
    EXPECT_EQ(info.family, AF_INET6);
    EXPECT_EQ(info.qtype, 28);

    const Bytes mx = Message().header(1, 0x0100, 1, 0, 0, 0).question("example.com", 15).b;
    // info is reused from the previous parse, yet family and ad come back as 0. Each parse
    // therefore overwrites them: qtype 15 maps to no family, and flags 0x0100 have ad clear.
    ASSERT_EQ(DnsMessage::ParseRequest(mx.data(), mx.size(), info, message), DnsParseStatus::Success);
    EXPECT_EQ(info.family, 0);
    EXPECT_EQ(info.ad, 0);
    const Bytes a = Message().header(1, 0x0100, 1, 0, 0, 0).question("example.com", 1).b;
    ASSERT_EQ(DnsMessage::ParseRequest(a.data(), a.size(), info, message), DnsParseStatus::Success);
    EXPECT_EQ(info.family, AF_INET);
}

namespace {

// example.com. A: a CNAME at the question's name, then A and AAAA of the target.
Bytes typicalResponse() {
    // The question ends at 29. The CNAME's rdata starts at 29 + 2 + 10 = 41 with "cdn", so
    // pointer(41) names cdn.example.com for the two address records.
    return Message()
        .header(0x4242, 0x8180, 1, 3, 0, 0)
        .question("example.com", 1)  // question at 12, its name at 12
        .pointer(12).rr(5, 300, Message().raw({3, 'c', 'd', 'n'}).pointer(12).b)  // CNAME cdn.example.com
        .pointer(41).rr(1, 60, ip4("93.184.216.34"))
        .pointer(41).rr(28, 120, ip6("2606:2800:220:1::248"))
        .b;
}

}  // namespace

TEST(DnsParseResponse, CnameThenAddresses) {
    const Bytes data = typicalResponse();
    DnsRequestInfo info;
    // The existing element stays at index 0. The two address records follow it, and the CNAME is
    // not returned as an answer.
    std::vector<DnsAnswer> answers(1);  // kept: answers are appended
    std::string message = "untouched";
    ASSERT_EQ(DnsMessage::ParseResponse(data.data(), data.size(), info, answers, message), DnsParseStatus::Success);
    EXPECT_EQ(message, "untouched");
    EXPECT_EQ(info.kind, DnsRequestInfo::kResponse);
    EXPECT_EQ(info.id, 0x4242);
    // extraCount is 3 here, with three answers and no additional records; in the query test below
    // it is 2, with two additional records.
    EXPECT_EQ(info.extraCount, 3u);
    EXPECT_EQ(info.name, "example.com.");
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[1].address.sa.sa_family, AF_INET);
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(&answers[1].address.sin.sin_addr),
                    reinterpret_cast<uint8_t*>(&answers[1].address.sin.sin_addr) + 4),
              ip4("93.184.216.34"));
    // Only the address is filled from the record; the port stays 0.
    EXPECT_EQ(answers[1].address.sin.sin_port, 0);
    EXPECT_EQ(answers[1].ttl, 60u);
    // Question ends at 29; the CNAME record is 2 + 10 + 6 = 18 bytes.
    EXPECT_EQ(answers[1].recordOffset, 47u);
    // typeOffset is 2 past recordOffset, just after the 2-byte owner pointer at 47.
    EXPECT_EQ(answers[1].typeOffset, 49u);
    EXPECT_EQ(answers[2].address.sa.sa_family, AF_INET6);
    EXPECT_EQ(Bytes(answers[2].address.sin6.sin6_addr.s6_addr, answers[2].address.sin6.sin6_addr.s6_addr + 16),
              ip6("2606:2800:220:1::248"));
    EXPECT_EQ(answers[2].ttl, 120u);
    EXPECT_EQ(answers[2].recordOffset, 63u);
}

TEST(DnsParseResponse, Table) {
    struct Case {
        const char* name;
        Bytes data;
        DnsParseStatus status;
        const char* message;  // "" = untouched
        size_t answers;
    };
    // A failing record leaves no answers, even after a good one. The owner pointer at 21 points to
    // itself, because the name "a.b" occupies 12 to 16 and the question's type and class fill 17
    // to 20. A pointer to a 48-label question succeeds, since 48 labels, the root and the jump
    // make 50 steps, while 49 labels fail. A query is not read for answers, so its records count
    // as trailing bytes. A type 16 record is skipped, and an A record of class 3 is still
    // accepted.
    const Case cases[] = {
        {"a with rdlength 5", Message().header(1, 0x8180, 1, 1, 0, 0).question("a.b", 1).pointer(12).rr(1, 5, Bytes(5, 1)).b,
         DnsParseStatus::QuestionError, "payload size mismatch (4)", 0},
        {"aaaa with rdlength 4", Message().header(1, 0x8180, 1, 1, 0, 0).question("a.b", 28).pointer(12).rr(28, 5, Bytes(4, 1)).b,
         DnsParseStatus::QuestionError, "payload size mismatch (6)", 0},
        {"good a then bad a gives no answers",
         Message().header(1, 0x8180, 1, 2, 0, 0).question("a.b", 1).pointer(12).rr(1, 5, Bytes(4, 1)).pointer(12).rr(1, 5, Bytes(3, 1)).b,
         DnsParseStatus::QuestionError, "payload size mismatch (4)", 0},
        {"root owner name", Message().header(1, 0x8180, 1, 1, 0, 0).question("a.b", 1).raw({0}).rr(1, 5, ip4("1.2.3.4")).b,
         DnsParseStatus::Success, "", 1},
        {"owner name written out", Message().header(1, 0x8180, 1, 1, 0, 0).question("a.b", 1).name("a.b").rr(1, 5, ip4("1.2.3.4")).b,
         DnsParseStatus::Success, "", 1},
        {"owner name pointer loop", Message().header(1, 0x8180, 1, 1, 0, 0).question("a.b", 1).pointer(21).rr(1, 5, ip4("1.2.3.4")).b,
         DnsParseStatus::QuestionError, "name is not retrived", 0},
        // The owner name has the question's limit: labels, jumps and the root label share 50 steps.
        {"owner name of 49 labels", Message().header(1, 0x8180, 1, 1, 0, 0).question("a.b", 1).name(labels(49)).rr(1, 5, ip4("1.2.3.4")).b,
         DnsParseStatus::Success, "", 1},
        {"owner name of 50 labels", Message().header(1, 0x8180, 1, 1, 0, 0).question("a.b", 1).name(labels(50)).rr(1, 5, ip4("1.2.3.4")).b,
         DnsParseStatus::QuestionError, "name is not retrived", 0},
        {"owner pointer to a 48-label question", Message().header(1, 0x8180, 1, 1, 0, 0).question(labels(48), 1).pointer(12).rr(1, 5, ip4("1.2.3.4")).b,
         DnsParseStatus::Success, "", 1},
        {"owner pointer to a 49-label question", Message().header(1, 0x8180, 1, 1, 0, 0).question(labels(49), 1).pointer(12).rr(1, 5, ip4("1.2.3.4")).b,
         DnsParseStatus::QuestionError, "name is not retrived", 0},
        {"answer count beyond the data", Message().header(1, 0x8180, 1, 2, 0, 0).question("a.b", 1).pointer(12).rr(1, 5, ip4("1.2.3.4")).b,
         DnsParseStatus::QuestionError, "buffer too small on answer reading", 0},
        {"rdata cut short", Message().header(1, 0x8180, 1, 1, 0, 0).question("a.b", 1).pointer(12).u16(1).u16(1).u32(5).u16(4).raw({1, 2, 3}).b,
         DnsParseStatus::QuestionError, "data is too short", 0},
        {"fixed fields cut short", Message().header(1, 0x8180, 1, 1, 0, 0).question("a.b", 1).name(labels(4)).u16(1).u16(1).b,
         DnsParseStatus::QuestionError, "data is too short", 0},
        {"trailing bytes", Message().header(1, 0x8180, 1, 1, 0, 0).question("a.b", 1).pointer(12).rr(1, 5, ip4("1.2.3.4")).raw({0}).b,
         DnsParseStatus::Success, "data is longer than necessary", 1},
        {"additional records", Message().header(1, 0x8180, 1, 1, 0, 1).question("a.b", 1).pointer(12).rr(1, 5, ip4("1.2.3.4")).raw(kEdnsOpt).b,
         DnsParseStatus::Success, "", 1},
        {"no answers", Message().header(1, 0x8183, 1, 0, 0, 0).question("nx.b", 1).b, DnsParseStatus::Success, "", 0},
        {"a query", Message().header(1, 0x0100, 1, 0, 0, 0).question("a.b", 1).b, DnsParseStatus::Success, "", 0},
        {"a query with trailing bytes", Message().header(1, 0x0100, 1, 0, 0, 0).question("a.b", 1).raw({9, 9}).b,
         DnsParseStatus::Success, "data is longer than necessary", 0},
        {"a query with answers is not read for them",
         Message().header(1, 0x0100, 1, 1, 0, 0).question("a.b", 1).pointer(12).rr(1, 5, ip4("1.2.3.4")).b,
         DnsParseStatus::Success, "data is longer than necessary", 0},
        {"too short", Bytes(5, 0), DnsParseStatus::HeaderError, "DNS header check finished with error: data is too short", 0},
        {"two questions", Message().header(1, 0x8180, 2, 0, 0, 0).question("a.b", 1).question("a.b", 1).b,
         DnsParseStatus::HeaderError, "DNS header check finished with error: QDCOUNT is not 1", 0},
        {"question class 255", Message().header(1, 0x8180, 1, 0, 0, 0).question("a.b", 1, 255).b,
         DnsParseStatus::QuestionError, "QCLASS should be 1", 0},
        {"other types skipped, class not examined",
         Message().header(1, 0x8180, 1, 2, 0, 0).question("a.b", 1).pointer(12).rr(16, 5, Bytes(7, 'x'))
             .pointer(12).u16(1).u16(3).u32(9).u16(4).raw(ip4("5.6.7.8")).b,
         DnsParseStatus::Success, "", 1},
    };
    // Each case starts with a fresh info and an empty answers list, so the counts are those of one
    // parse alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DnsRequestInfo info;
        std::vector<DnsAnswer> answers;
        std::string message = "untouched";
        EXPECT_EQ(DnsMessage::ParseResponse(c.data.data(), c.data.size(), info, answers, message), c.status);
        EXPECT_EQ(message, *c.message ? c.message : "untouched");
        EXPECT_EQ(answers.size(), c.answers);
    }
}

TEST(DnsParseResponse, QueryKindAndCounts) {
    // Flags 0 make the message a query. Its two OPT records are consumed as additional records, so
    // no "longer than necessary" note is written, unlike ParseRequest with one OPT record.
    const Bytes data = Message().header(3, 0x0000, 1, 0, 0, 2).question("a.b", 1).raw(kEdnsOpt).raw(kEdnsOpt).b;
    DnsRequestInfo info;
    std::vector<DnsAnswer> answers;
    std::string message = "untouched";
    ASSERT_EQ(DnsMessage::ParseResponse(data.data(), data.size(), info, answers, message), DnsParseStatus::Success);
    EXPECT_EQ(info.kind, DnsRequestInfo::kQuery);
    EXPECT_EQ(info.extraCount, 2u);
    EXPECT_EQ(message, "untouched");
}

TEST(DnsReadAnswers, KeepsOnlyAddressRecords) {
    const Bytes data = typicalResponse();
    DnsHeader header;
    size_t position = 0;
    ASSERT_TRUE(DnsMessage::ReadHeader(header, data.data(), position, data.size()));
    DnsQuestion question;
    const char* error = nullptr;
    // ReadHeader left position at 12. ReadQuestions reads from there and records offset 12 as the
    // place where the question's name starts.
    ASSERT_TRUE(DnsMessage::ReadQuestions(data.data(), position, data.size(), header, question, error));
    EXPECT_STREQ(question.name, "example.com.");
    EXPECT_EQ(question.offset, 12);
    EXPECT_EQ(question.qtype, 1);
    std::vector<DnsAnswerRecord> records;
    // Reads every answer up to the end of the message. Only types 1 and 28 are kept, the CNAME is
    // dropped, and each kept owner name is resolved through the pointer to 41.
    ASSERT_TRUE(DnsMessage::ReadAnswers(data.data(), position, data.size(), header, records, error));
    EXPECT_EQ(position, data.size());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].name, "cdn.example.com.");
    EXPECT_EQ(records[0].type, 1);
    EXPECT_EQ(records[0].cls, 1);
    EXPECT_EQ(records[0].rdlength, 4);
    EXPECT_EQ(records[1].name, "cdn.example.com.");
    EXPECT_EQ(records[1].type, 28);
}

// Every prefix of valid messages, each in a heap block of exactly its size.
TEST(DnsMessages, EveryPrefixStaysInBounds) {
    const std::vector<Bytes> messages = {
        typicalResponse(),
        Message().header(7, 0x0120, 1, 0, 0, 1).question("www.example.com", 28).raw(kEdnsOpt).b,
        Message().header(1, 0x8180, 1, 1, 0, 0).question("a.b", 1).raw({0}).rr(1, 5, ip4("1.2.3.4")).b,
        Message().header(1, 0x8180, 1, 1, 0, 0).question(nameOfTextLength(254), 1).pointer(12).rr(28, 5, ip6("::1")).b,
    };
    for (const Bytes& m : messages) {
        for (size_t n = 0; n <= m.size(); ++n) {
            // The block is exactly n bytes, with 1 byte when n is 0 so the pointer is still valid.
            // Any read at index n or beyond falls outside the allocation.
            std::unique_ptr<uint8_t[]> copy(new uint8_t[n ? n : 1]);
            if (n != 0) std::memcpy(copy.get(), m.data(), n);
            DnsRequestInfo info;
            std::vector<DnsAnswer> answers;
            std::string message;
            const DnsParseStatus request = DnsMessage::ParseRequest(copy.get(), n, info, message);
            const DnsParseStatus response = DnsMessage::ParseResponse(copy.get(), n, info, answers, message);
            // Below 12 bytes both parsers must report HeaderError. Longer prefixes are checked
            // only for staying within the block.
            if (n < 12) {
                EXPECT_EQ(request, DnsParseStatus::HeaderError);
                EXPECT_EQ(response, DnsParseStatus::HeaderError);
            }
            // ReadName is started at every offset, including the middle of labels and pointers.
            // Whether it succeeds or fails, the position it writes back must not pass n.
            for (size_t at = 0; at < n; ++at) {
                char buffer[255];
                size_t position = at, count = 0;
                int steps = 0;
                const char* error = nullptr;
                DnsMessage::ReadName(copy.get(), position, n, count, buffer, sizeof(buffer), steps, error);
                EXPECT_LE(position, n);
            }
        }
    }
}
