// The DNS side of server mode: query lines, answer lines, the name table with
// its expiry, sweep rhythm and bounds. Messages are built here byte by byte
// from RFC 1035, independently of the service's reader.

#include <arpa/inet.h>

#include "engine_support.h"

using namespace engine_test;

namespace {

using Udp = Engine::sessionInformationUdp;

// Value-initialised, so the port and every field not set here are zero; the port is stored in
// network order.
TaskProcessor::sockaddr_union v4(const char* ip, uint16_t port = 0) {
    TaskProcessor::sockaddr_union a{};
    a.sin.sin_family = AF_INET;
    a.sin.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin.sin_addr);
    return a;
}

// No port: sin6_port, flow info and scope id all stay zero.
TaskProcessor::sockaddr_union v6(const char* ip) {
    TaskProcessor::sockaddr_union a{};
    a.sin6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, ip, &a.sin6.sin6_addr);
    return a;
}

// One DNS message: header, one question, answers of A (4 bytes) or AAAA (16).
struct DnsBuilder {
    // The message as it grows, all multi-byte fields big-endian.
    std::vector<uint8_t> bytes;
    // Offset of the answer count in the 12-byte header (after the id, flags and question count,
    // two bytes each); answer() raises it in place.
    size_t ancountAt = 6;

    // High byte first: 0x1234 goes out as 0x12 then 0x34.
    void u16(uint16_t v) {
        bytes.push_back(static_cast<uint8_t>(v >> 8));
        bytes.push_back(static_cast<uint8_t>(v));
    }
    void u32(uint32_t v) {
        u16(static_cast<uint16_t>(v >> 16));
        u16(static_cast<uint16_t>(v));
    }
    // Writes the header (id, a flags word that differs for a response and a query, one question,
    // zero answer, authority and additional counts), then the question name, its type and class 1.
    DnsBuilder(const std::string& name, uint16_t qtype, bool response) {
        u16(0x1234);
        u16(response ? 0x8180 : 0x0100);
        u16(1);
        u16(0);
        u16(0);
        u16(0);
        size_t start = 0;
        while (start < name.size()) {
            size_t dot = name.find('.', start);
            if (dot == std::string::npos) dot = name.size();
            bytes.push_back(static_cast<uint8_t>(dot - start));
            bytes.insert(bytes.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
            start = dot + 1;
        }
        bytes.push_back(0);
        u16(qtype);
        u16(1);
    }
    // Appends one record: a name pointer, the type, class 1, TTL 300 and the address. Type 1 is
    // taken as a 4-byte IPv4 address and any other type as a 16-byte IPv6 one.
    DnsBuilder& answer(uint16_t type, const std::string& address) {
        u16(0xC00C);  // the question's name
        u16(type);
        u16(1);
        u32(300);
        uint8_t raw[16] = {};
        inet_pton(type == 1 ? AF_INET : AF_INET6, address.c_str(), raw);
        u16(type == 1 ? 4 : 16);
        bytes.insert(bytes.end(), raw, raw + (type == 1 ? 4 : 16));
        // Reads the answer count big-endian, adds one and writes it back. With two answers already
        // present, bytes 6–7 go from 00 02 to 00 03.
        const uint16_t count = static_cast<uint16_t>(((bytes[ancountAt] << 8) | bytes[ancountAt + 1]) + 1);
        bytes[ancountAt] = static_cast<uint8_t>(count >> 8);
        bytes[ancountAt + 1] = static_cast<uint8_t>(count);
        return *this;
    }
};

// An engine on a fake clock plus one UDP session toward the DNS server on port 53. Answers are
// learned through that session.
struct DnsRig {
    FakeClock clock;
    EngineRig rig{hashAuth(), &clock};
    std::shared_ptr<Udp> session;

    // The session's name is the text that query lines print after "via DNS server".
    DnsRig() {
        rig.onWorker([&](Engine& e) {
            session = Access::createUdpSession(e, 1, clock.ns.load(), clock.seconds.load());
            session->logContextId = 0;
            session->destination = v4("198.51.100.10", 53);
            session->remoteAddress = session->destination;
            session->name = "198.51.100.10:53";
        });
    }
    // Every request comes from the same client address and port. processDnsRequest must return 0
    // even for requests it writes nothing for, such as another port or a short header.
    void query(const std::vector<uint8_t>& m, uint16_t port = 53) {
        rig.onWorker([&](Engine& e) {
            EXPECT_EQ(Access::processDnsRequest(e, v4("172.30.0.7", 40000), v4("198.51.100.10", port), 0, m.data(),
                                                m.size()),
                      0);
        });
    }
    void answer(const std::vector<uint8_t>& m) {
        rig.onWorker([&](Engine& e) { Access::learnDnsAnswer(e, *session, m.data(), m.size()); });
    }
    // Looks the address up on the worker; "-" means no record holds it.
    std::string nameOf(const TaskProcessor::sockaddr_union& a) {
        return rig.onWorker([&](Engine& e) {
            auto r = Access::findDnsRecordByAddress(e, a);
            return r ? r->name : std::string("-");
        });
    }
    // Lookups until the next one sweeps.
    void sweepOnNextLookup() {
        // With the counter at 15 the very next lookup sweeps.
        // AnswersMergeAndExpireAfter2400Seconds shows that 15 lookups then pass without a sweep
        // and the 16th sweeps again.
        Access::dnsSweepCallCount().store(15);
    }
    size_t names() {
        return rig.onWorker([](Engine& e) { return Access::dnsRecordsByName(e).size(); });
    }
};

// Type 1 is written as IPv4, 28 as IPv6, 12 as Rev, and any other type as "0/15" style. The last
// two cases match only up to "via DNS server ".
TEST(TrafficDnsTable, QueryLinesByKind) {
    struct Case {
        std::string name;
        uint16_t qtype;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"www.example.com", 1, "DNS request www.example.com (IPv4) via DNS server 198.51.100.10:53"},
        {"www.example.com", 28, "DNS request www.example.com (IPv6) via DNS server 198.51.100.10:53"},
        {"10.100.51.198.in-addr.arpa", 12, "DNS request 10.100.51.198.in-addr.arpa (Rev) via DNS server "},
        {"example.com", 15, "DNS request example.com (0/15) via DNS server "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // A fresh rig per case, so that a line from an earlier case cannot satisfy a later find.
        DnsRig r;
        r.query(DnsBuilder(c.name, c.qtype, false).bytes);
        auto line = r.rig.logs.find(c.line);
        ASSERT_TRUE(line);
        EXPECT_EQ(line->level, 3);
    }
}

TEST(TrafficDnsTable, OtherPortsAndHeaderErrorsWriteNothing) {
    DnsRig r;
    // Port 5353 is not 53, and the three-byte message is shorter than the 12-byte header. Neither
    // may write any line containing "DNS".
    r.query(DnsBuilder("example.com", 1, false).bytes, 5353);
    const uint8_t shortHeader[] = {0x12, 0x34, 0x01};
    r.query(std::vector<uint8_t>(shortHeader, shortHeader + sizeof shortHeader));
    EXPECT_FALSE(r.rig.logs.has("DNS"));
}

TEST(TrafficDnsTable, BrokenQuestionGivesErrorAndCappedDump) {
    DnsRig r;
    auto m = DnsBuilder("example.com", 1, false).bytes;
    // Sixteen bytes remain: the header, the first label's length byte and three of its letters.
    // The expected dump below is all 16 bytes in hex, 32 digits.
    m.resize(12 + 4);  // question cut inside its first label
    r.query(m);
    auto error = r.rig.logs.find("Could not process DNS request with error: ");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->level, 1);
    auto dump = r.rig.logs.find("DNS packet: ");
    ASSERT_TRUE(dump);
    EXPECT_EQ(dump->level, 4);
    EXPECT_EQ(dump->text, "DNS packet: 12340100000100000000000007657861");

    // A long broken message shows only its first 512 bytes (a second later:
    // broken queries share one line a second).
    r.rig.logs.clear();
    // Without the extra second this query would fall into the first one's once-a-second line and
    // write no dump of its own.
    r.clock.advance(1s);
    std::vector<uint8_t> big(12, 0);
    // Byte 5 is the low byte of the question count. The label that follows claims 63 bytes, and
    // the filler pads the message to 2000.
    big[5] = 1;  // one question
    big.push_back(63);
    big.resize(2000, 0xAB);
    r.query(big);
    dump = r.rig.logs.find("DNS packet: ");
    ASSERT_TRUE(dump);
    // Two hex digits for each byte kept, so the dump is capped however long the message is.
    EXPECT_EQ(dump->text.size(), std::string("DNS packet: ").size() + 2 * Engine::kMaxDnsDumpBytes);
}

// Each of the three addresses gets its own level-3 line with an id, and each maps back to the name
// spelled exactly as in the answer.
TEST(TrafficDnsTable, AnswersAreLoggedAndFiled) {
    DnsRig r;
    r.answer(DnsBuilder("Www.Example.com", 1, true)
                 .answer(1, "203.0.113.1")
                 .answer(1, "203.0.113.2")
                 .answer(1, "203.0.113.3")
                 .bytes);
    EXPECT_EQ(r.rig.logs.count("DNS for Www.Example.com (IPv4) is 203.0.113."), 3u);
    auto line = r.rig.logs.find("is 203.0.113.2");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, 3);
    EXPECT_NE(line->text.find(" (id: "), std::string::npos);
    for (const char* a : {"203.0.113.1", "203.0.113.2", "203.0.113.3"}) EXPECT_EQ(r.nameOf(v4(a)), "Www.Example.com");
    EXPECT_EQ(r.nameOf(v4("203.0.113.4")), "-");
    // Letter case matters: another record.
    r.answer(DnsBuilder("www.example.com", 1, true).answer(1, "203.0.113.9").bytes);
    EXPECT_EQ(r.names(), 2u);
}

// An answer with no records still files the name, with an empty IPv4 list, and logs "is empty".
TEST(TrafficDnsTable, EmptyAnswerLeavesAnEmptyRecord) {
    DnsRig r;
    r.answer(DnsBuilder("none.example", 1, true).bytes);
    EXPECT_TRUE(r.rig.logs.has("DNS for none.example (IPv4) is empty"));
    r.rig.onWorker([](Engine& e) {
        auto& byName = Access::dnsRecordsByName(e);
        ASSERT_EQ(byName.count("none.example"), 1u);
        EXPECT_TRUE(byName.at("none.example")->addresses4.empty());
    });
}

// The builder adds no records here, so the answer to the type-15 question is logged as empty and
// nothing is filed.
TEST(TrafficDnsTable, OtherQuestionTypesAreLoggedNotFiled) {
    DnsRig r;
    r.answer(DnsBuilder("example.com", 15, true).bytes);
    EXPECT_TRUE(r.rig.logs.has("DNS for example.com (0/15) is empty"));
    EXPECT_EQ(r.names(), 0u);
    // Unparseable answers teach nothing and write nothing.
    const uint8_t junk[] = {1, 2, 3};
    // Three bytes are shorter than a header.
    r.answer(std::vector<uint8_t>(junk, junk + 3));
    EXPECT_EQ(r.names(), 0u);
}

// For an IPv4 question only its A records are kept and the AAAA one is dropped; an IPv6 question
// files its AAAA record.
TEST(TrafficDnsTable, OnlyTheQuestionsFamilyIsFiled) {
    DnsRig r;
    r.answer(DnsBuilder("mixed.example", 1, true).answer(28, "2001:db8::1").answer(1, "203.0.113.7").bytes);
    EXPECT_EQ(r.nameOf(v4("203.0.113.7")), "mixed.example");
    EXPECT_EQ(r.nameOf(v6("2001:db8::1")), "-");
    r.answer(DnsBuilder("six.example", 28, true).answer(28, "2001:db8::2").bytes);
    EXPECT_EQ(r.nameOf(v6("2001:db8::2")), "six.example");
    r.rig.onWorker([](Engine& e) {
        auto& rec = Access::dnsRecordsByName(e).at("mixed.example");
        EXPECT_EQ(rec->addresses4.size(), 1u);
        EXPECT_TRUE(rec->addresses6.empty());
    });
}

// The second answer adds its address to the same record and moves the expiry to its own time plus
// 2400, even though each record carries TTL 300.
TEST(TrafficDnsTable, AnswersMergeAndExpireAfter2400Seconds) {
    DnsRig r;
    r.answer(DnsBuilder("merge.example", 1, true).answer(1, "203.0.113.1").bytes);
    r.clock.seconds += 1000;
    r.answer(DnsBuilder("merge.example", 1, true).answer(1, "203.0.113.2").bytes);
    const int64_t later = r.clock.seconds.load();
    r.rig.onWorker([&](Engine& e) {
        auto& rec = Access::dnsRecordsByName(e).at("merge.example");
        EXPECT_EQ(rec->addresses4.size(), 2u);
        EXPECT_EQ(rec->expiresAt, later + 2400);
    });
    // Still valid exactly at the expiry; gone after it, once a sweep has run.
    r.clock.seconds = later + 2400;
    r.sweepOnNextLookup();
    EXPECT_EQ(r.nameOf(v4("203.0.113.1")), "merge.example");
    r.clock.seconds = later + 2401;
    // Past its expiry the record is still found until a sweep runs: these 15 lookups do not sweep,
    // and the 16th removes the record and its name.
    for (int i = 0; i < 15; ++i) EXPECT_EQ(r.nameOf(v4("203.0.113.2")), "merge.example") << i;
    EXPECT_EQ(r.nameOf(v4("203.0.113.2")), "-");  // the 16th lookup sweeps
    EXPECT_EQ(r.names(), 0u);
}

// Two names claim the same address; the later answer's name replaces the earlier one in the
// address lookup.
TEST(TrafficDnsTable, NewerRecordTakesAnAddress) {
    DnsRig r;
    r.answer(DnsBuilder("old.example", 1, true).answer(1, "203.0.113.1").bytes);
    r.answer(DnsBuilder("new.example", 1, true).answer(1, "203.0.113.1").bytes);
    EXPECT_EQ(r.nameOf(v4("203.0.113.1")), "new.example");
}

TEST(TrafficDnsTable, BoundsHold) {
    DnsRig r;
    // 65 addresses for one name: 64 are kept.
    DnsBuilder many("many.example", 1, true);
    // The first 64 addresses (.1 to .64) are kept and the 65th is dropped.
    for (int i = 0; i < 65; ++i) many.answer(1, "203.0.113." + std::to_string(i + 1));
    r.answer(many.bytes);
    r.rig.onWorker([](Engine& e) {
        EXPECT_EQ(Access::dnsRecordsByName(e).at("many.example")->addresses4.size(), Engine::kMaxDnsAddressesPerFamily);
    });
    EXPECT_EQ(r.nameOf(v4("203.0.113.64")), "many.example");
    EXPECT_EQ(r.nameOf(v4("203.0.113.65")), "-");

    // 10,001 names: the one expiring soonest goes, with its address entries.
    r.clock.seconds += 1;
    for (int i = 0; i < 10000; ++i) {
        r.answer(DnsBuilder("n" + std::to_string(i) + ".example", 1, true).bytes);
    }
    r.rig.onWorker([](Engine& e) {
        auto& byName = Access::dnsRecordsByName(e);
        EXPECT_EQ(byName.size(), Engine::kMaxDnsNames);
        EXPECT_EQ(byName.count("many.example"), 0u);
        EXPECT_EQ(byName.count("n9999.example"), 1u);
        // The new names carry no addresses, so removing many.example with its 64 entries leaves
        // the IPv4 index empty.
        EXPECT_TRUE(Access::dnsRecordsByIpv4(e).empty());
        EXPECT_EQ(Access::dnsExpiryOrder(e).size(), byName.size());
    });
}

}  // namespace
