// DNS seen by an exit node: the queries that peers send to port 53 are logged,
// and the A and AAAA answers that come back fill the name table, by which new
// flows are named after the host they go to. Nothing here changes or drops a
// datagram. Worker state; the table is bounded because peers choose the
// servers whose answers fill it.

#include <arpa/inet.h>

#include <cstring>

#include "DnsMessage.h"
#include "Log.h"
#include "NetPacket.h"
#include "TrafficProcessor.h"

// A static member, so the count that paces sweeps is shared by every CTrafficProcessor.
std::atomic<uint32_t> CTrafficProcessor::dnsSweepCallCount{0};

namespace {

// With refreshDnsRecord's floor of 600 and factor of 4, this gives records a lifetime of 2400 s.
constexpr uint32_t kAnswerTimeToLive = 600;

using Endpoints::portOf;

// qtype 12 is PTR. Anything else shows its raw family and qtype numbers.
std::string kindText(const DnsRequestInfo& info) {
    if (info.family == AF_INET) return " (IPv4)";
    if (info.family == AF_INET6) return " (IPv6)";
    if (info.qtype == 12) return " (Rev)";
    return " (" + std::to_string(info.family) + "/" + std::to_string(info.qtype) + ")";
}

// Trims only when both forms end in a dot, so name and lowerName stay in step.
void removeTrailingDot(DnsRequestInfo& info) {
    if (!info.name.empty() && !info.lowerName.empty() && info.name.back() == '.' && info.lowerName.back() == '.') {
        info.name.pop_back();
        info.lowerName.pop_back();
    }
}

// Two uppercase hex digits per byte, with no separators.
std::string hexDump(const uint8_t* data, size_t length) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        text.push_back(kDigits[data[i] >> 4]);
        text.push_back(kDigits[data[i] & 0x0F]);
    }
    return text;
}

// The raw 16 bytes serve as the key of the IPv6 index.
std::array<uint8_t, 16> bytes6(const in6_addr& address) {
    std::array<uint8_t, 16> out;
    std::memcpy(out.data(), &address, 16);
    return out;
}

}  // namespace

// Always returns 0 and only logs. Anything not sent to port 53 is ignored.
int32_t CTrafficProcessor::processDnsRequest(const TaskProcessor::sockaddr_union& /*source*/,
                                             const TaskProcessor::sockaddr_union& remote, int32_t logContextId,
                                             const uint8_t* payload, size_t length, bool atCap) {
    assertWorker();
    if (portOf(remote) != 53) return 0;
    DnsRequestInfo info;
    std::string message;
    const DnsParseStatus result = DnsMessage::ParseRequest(payload, length, info, message);
    // A bad header is dropped silently.
    if (result == DnsParseStatus::HeaderError) return 0;
    // Every query of a new source port comes here: the lines of broken ones
    // are held to the rate limit, the dump with its error line.
    uint64_t leftOut = 0;
    if (result == DnsParseStatus::QuestionError) {
        if (admitDatagramLine(RateLimitedLine::DnsRequestError, leftOut)) {
            CLogLine line(log, logContextId, LogLevel::Error);
            line << "Could not process DNS request with error: " << message;
            writeLeftOut(line, leftOut);
            // The dump is capped at kMaxDnsDumpBytes and written only when the error line was
            // admitted.
            CLogLine(log, logContextId, LogLevel::Debug)
                << "DNS packet: " << hexDump(payload, std::min(length, kMaxDnsDumpBytes));
        }
        return 0;
    }
    // Warnings are logged only at debug level, under their own limit.
    if (!message.empty() && log->Admits(LogLevel::Debug) &&
        admitDatagramLine(RateLimitedLine::DnsRequestWarning, leftOut)) {
        CLogLine line(log, logContextId, LogLevel::Debug);
        line << "DNS request processed with warning: " << message;
        writeLeftOut(line, leftOut);
    }
    // Cleared so the warning limiter's count does not end up on the request line.
    leftOut = 0;
    // The request line is rate-limited only when atCap is set. Otherwise every request is logged.
    if (atCap && !admitDatagramLine(RateLimitedLine::DnsRequestAtCap, leftOut)) return 0;
    removeTrailingDot(info);
    CLogLine line(log, logContextId, LogLevel::Info);
    line << "DNS request " << info.name << kindText(info) << " via DNS server ";
    line.WriteAddress(remote);
    writeLeftOut(line, leftOut);
    return 0;
}

void CTrafficProcessor::learnDnsAnswer(const sessionInformationUdp& session, const uint8_t* data, size_t length) {
    assertWorker();
    DnsRequestInfo info;
    std::vector<DnsAnswer> answers;
    std::string message;
    if (DnsMessage::ParseResponse(data, length, info, answers, message) != DnsParseStatus::Success) return;
    removeTrailingDot(info);

    // One line per record, but an answer holds thousands: the lines of all
    // answers share one rate limit, and the records left out are counted.
    if (log->Admits(LogLevel::Info)) {
        const std::string kind = kindText(info);
        const bool verbose = log->Admits(LogLevel::Debug);
        // Built once for every line of this answer, and only at debug level.
        const std::string suffix = verbose ? " (" + session.description(wallNow()) + ")" : std::string();
        auto answerLine = [&](const std::string& address) {
            uint64_t leftOut = 0;
            if (!admitDatagramLine(RateLimitedLine::DnsAnswer, leftOut)) return;
            CLogLine line(log, session.logContextId);
            line.Write(LogLevel::Info, "DNS for ")
                .Write(LogLevel::Info, info.name)
                .Write(LogLevel::Info, kind)
                .Write(LogLevel::Info, " is ")
                .Write(LogLevel::Info, address);
            // The count stays with the address, ahead of the description.
            if (leftOut != 0) line.Write(LogLevel::Info, " (" + std::to_string(leftOut) + " more since the last)");
            line.Write(LogLevel::Debug, suffix);
        };
        // An answer without records still gives one line, reading "empty".
        if (answers.empty()) answerLine("empty");
        for (const auto& answer : answers) answerLine(NetPacket::AddressToText(answer.address));
    }

    // Only A and AAAA questions fill the table. Other types are only logged.
    if (info.family != AF_INET && info.family != AF_INET6) return;
    // The record is created and refreshed even when no answer matches the question's family.
    DnsRecordPtr record = findOrCreateDnsRecord(info.name);
    for (const auto& answer : answers) {
        // Only the question's family: an answer of the other family holds
        // other bytes.
        if (answer.address.sa.sa_family != info.family) continue;
        if (info.family == AF_INET) {
            // Addresses past the per-family cap are not stored. IPv4 keys are kept in host order.
            if (record->addresses4.size() < kMaxDnsAddressesPerFamily)
                record->addresses4.insert(ntohl(answer.address.sin.sin_addr.s_addr));
        } else if (record->addresses6.size() < kMaxDnsAddressesPerFamily) {
            record->addresses6.insert(bytes6(answer.address.sin6.sin6_addr));
        }
    }
    // Extends the expiry of the whole record, including addresses learned from earlier answers.
    refreshDnsRecord(*record, kAnswerTimeToLive);
    // Each address is pointed at this record, which takes it over from any other record that held
    // it.
    indexDnsRecord(record);
}

CTrafficProcessor::DnsRecordPtr CTrafficProcessor::findDnsRecordByAddress(const TaskProcessor::sockaddr_union& address) {
    assertWorker();
    if (address.sa.sa_family == AF_INET) {
        // Sweeps first, so an expired record is only returned on calls that skip the sweep.
        sweepDnsRecords();
        auto it = dnsRecordsByIpv4.find(ntohl(address.sin.sin_addr.s_addr));
        return it == dnsRecordsByIpv4.end() ? nullptr : it->second;
    }
    if (address.sa.sa_family == AF_INET6) {
        sweepDnsRecords();
        auto it = dnsRecordsByIpv6.find(bytes6(address.sin6.sin6_addr));
        return it == dnsRecordsByIpv6.end() ? nullptr : it->second;
    }
    return nullptr;
}

CTrafficProcessor::DnsRecordPtr CTrafficProcessor::findOrCreateDnsRecord(const std::string& name) {
    // The sweep may drop an expired record of this name, in which case a fresh one is created.
    sweepDnsRecords();
    auto it = dnsRecordsByName.find(name);
    if (it != dnsRecordsByName.end()) return it->second;
    return createDnsRecord(name);
}

CTrafficProcessor::DnsRecordPtr CTrafficProcessor::createDnsRecord(const std::string& name) {
    // Evicts the entry that begins dnsExpiryOrder, the smallest (expiresAt, pointer) pair, until
    // there is room for one more name.
    while (dnsRecordsByName.size() >= kMaxDnsNames && !dnsExpiryOrder.empty())
        dropDnsRecord(dnsRecordsByName.at(dnsExpiryOrder.begin()->second->name));
    auto record = std::make_shared<DnsRecord>();
    record->name = name;
    auto [it, inserted] = dnsRecordsByName.insert_or_assign(name, record);
    (void)it;
    (void)inserted;
    // Enters the expiry order with its current expiresAt. refreshDnsRecord moves it later.
    dnsExpiryOrder.emplace(record->expiresAt, record.get());
    return record;
}

void CTrafficProcessor::refreshDnsRecord(DnsRecord& record, uint32_t timeToLive) {
    // The pair is the key, so it is erased before expiresAt changes and added again after.
    dnsExpiryOrder.erase({record.expiresAt, &record});
    // The lifetime is four times the TTL, but never under 600 s.
    record.expiresAt = wallNow() + std::max<int64_t>(600, 4 * static_cast<int64_t>(timeToLive));
    dnsExpiryOrder.emplace(record.expiresAt, &record);
}

void CTrafficProcessor::indexDnsRecord(const DnsRecordPtr& record) {
    for (uint32_t address : record->addresses4) dnsRecordsByIpv4[address] = record;
    for (const auto& address : record->addresses6) dnsRecordsByIpv6[address] = record;
}

// Only index entries that still point to this record are removed. A record that has taken over an
// address keeps it.
void CTrafficProcessor::dropDnsRecord(const DnsRecordPtr& record) {
    for (uint32_t address : record->addresses4) {
        auto it = dnsRecordsByIpv4.find(address);
        if (it != dnsRecordsByIpv4.end() && it->second == record) dnsRecordsByIpv4.erase(it);
    }
    for (const auto& address : record->addresses6) {
        auto it = dnsRecordsByIpv6.find(address);
        if (it != dnsRecordsByIpv6.end() && it->second == record) dnsRecordsByIpv6.erase(it);
    }
    dnsExpiryOrder.erase({record->expiresAt, record.get()});
    auto it = dnsRecordsByName.find(record->name);
    if (it != dnsRecordsByName.end() && it->second == record) dnsRecordsByName.erase(it);
}

void CTrafficProcessor::sweepDnsRecords() {
    const uint32_t call = dnsSweepCallCount.fetch_add(1, std::memory_order_relaxed) + 1;
    // The full sweep runs on every 16th call and is skipped on the rest.
    if (call % 16 != 0) return;
    // One reading for the three indexes, so no address entry outlives the
    // name entry of its record.
    const int64_t now = wallNow();
    // Null entries are treated as gone too.
    auto gone = [now](const DnsRecordPtr& record) { return !record || record->expiresAt < now; };
    for (auto it = dnsRecordsByName.begin(); it != dnsRecordsByName.end();) {
        if (gone(it->second)) {
            // Its expiry entry goes with its name entry, so dnsExpiryOrder holds no record that
            // the name index has dropped.
            if (it->second) dnsExpiryOrder.erase({it->second->expiresAt, it->second.get()});
            it = dnsRecordsByName.erase(it);
        } else {
            ++it;
        }
    }
    // Address entries use the same test and reading, so each one whose record was dropped above
    // goes as well.
    std::erase_if(dnsRecordsByIpv4, [&](const auto& entry) { return gone(entry.second); });
    std::erase_if(dnsRecordsByIpv6, [&](const auto& entry) { return gone(entry.second); });
}
