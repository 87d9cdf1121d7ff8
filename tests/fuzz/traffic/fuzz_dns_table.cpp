// The name table of server mode under answers and lookups from outside.
// Input: a list of steps, each a kind byte and its bytes:
//   0: an answer, two bytes of length and the DNS message;
//   1: a lookup of the 4 next bytes as an IPv4 address;
//   2: a lookup of the 16 next bytes as an IPv6 address;
//   3: the clock moves on by the next byte times 100 s, up to a ceiling.
// After each input: the caps hold, every address entry points at a record
// filed under its name, and the expiry order lists exactly the named records.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "BackendRecords.h"
#include "Log.h"
#include "TaskProcessor.h"
#include "TrafficProcessor.h"
#include "TrafficTesting.h"

namespace {

using E = CTrafficProcessor;
using A = TrafficTesting::Access;

std::atomic<int64_t> fakeWall{1'800'000'000};
// The clock is process-wide and only moves on, so over many inputs it would
// pass what the steady clock in ns can hold. It stops at a ceiling that keeps
// the ns value, plus the engine's own offsets of seconds, inside int64.
constexpr int64_t kWallCeiling = 9'000'000'000;
static_assert(kWallCeiling <= INT64_MAX / 1'000'000'000 - 200'000'000);
void advanceWall(uint8_t step) {
    fakeWall = std::min<int64_t>(fakeWall.load() + 100 * static_cast<int64_t>(step), kWallCeiling);
}
int64_t wall(void*) { return fakeWall.load(); }
int64_t mono(void*) { return fakeWall.load() * 1'000'000'000; }

struct Rig {
    std::shared_ptr<CLogTransfer> log = std::make_shared<CLogTransfer>();
    std::shared_ptr<TaskProcessor::CTaskProcessor> tp = std::make_shared<TaskProcessor::CTaskProcessor>();
    std::shared_ptr<E> engine;
    Rig() {
        log->SetMemoryLevel(0);
        if (!tp->Init().ok()) abort();
        engine = std::make_shared<E>(log, tp, authParameters::makeHash("net", std::vector<uint8_t>(64, 7), false, "", ""),
                                     "fuzz");
        A::setClock(*engine, mono, wall, nullptr);
    }
};

Rig& rig() {
    static Rig* r = new Rig();  // lives for the process
    return *r;
}

void check(E& e) {
    auto& byName = A::dnsRecordsByName(e);
    if (byName.size() > E::kMaxDnsNames) abort();
    if (A::dnsExpiryOrder(e).size() != byName.size()) abort();
    for (const auto& [name, record] : byName) {
        if (!record || record->name != name) abort();
        if (record->addresses4.size() > E::kMaxDnsAddressesPerFamily) abort();
        if (record->addresses6.size() > E::kMaxDnsAddressesPerFamily) abort();
    }
    auto filed = [&](const E::DnsRecordPtr& record) {
        auto it = byName.find(record->name);
        return it != byName.end() && it->second == record;
    };
    for (const auto& [address, record] : A::dnsRecordsByIpv4(e))
        if (!filed(record) || record->addresses4.count(address) == 0) abort();
    for (const auto& [address, record] : A::dnsRecordsByIpv6(e))
        if (!filed(record) || record->addresses6.count(address) == 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Rig& r = rig();
    A::onWorker(*r.engine, [&](E& e) {
        auto session = A::createUdpSession(e, 1, mono(nullptr), wall(nullptr));
        session->logContextId = 0;
        size_t at = 0;
        while (at < size) {
            const uint8_t kind = data[at++];
            if (kind % 4 == 0) {
                if (size - at < 2) break;
                size_t n = static_cast<size_t>((data[at] << 8) | data[at + 1]);
                at += 2;
                n = std::min(n, size - at);
                std::vector<uint8_t> message(data + at, data + at + n);
                at += n;
                A::learnDnsAnswer(e, *session, message.data(), message.size());
            } else if (kind % 4 == 1) {
                if (size - at < 4) break;
                TaskProcessor::sockaddr_union a{};
                a.sin.sin_family = AF_INET;
                std::memcpy(&a.sin.sin_addr, data + at, 4);
                at += 4;
                A::findDnsRecordByAddress(e, a);
            } else if (kind % 4 == 2) {
                if (size - at < 16) break;
                TaskProcessor::sockaddr_union a{};
                a.sin6.sin6_family = AF_INET6;
                std::memcpy(&a.sin6.sin6_addr, data + at, 16);
                at += 16;
                A::findDnsRecordByAddress(e, a);
            } else {
                if (size - at < 1) break;
                advanceWall(data[at++]);
            }
        }
        A::sessionRegistry(e).sessions.clear();
        check(e);
    });
    return 0;
}
