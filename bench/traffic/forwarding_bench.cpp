// Figures of server-mode forwarding that need no network:
// - one upkeep pass (sweepSessions) over 16,384 open UDP sessions against a
//   plain walk over a std::map of the same size that reads each session;
// - an existing-flow UDP datagram through the dispatch with a 10,000-name
//   table against the same with an empty table (the flow's socket is left
//   out, so the datagram stops at the session's bounded queue).
//
// - RSS per open UDP flow (session, connected socket, pending receive), in a
//   network namespace of the benchmark's own whose route sends everything to
//   lo (root only; skipped otherwise): nothing leaves the namespace.
//
//   forwarding_bench [passes, default 200]

#include <arpa/inet.h>
#include <sched.h>
#include <fstream>
#include <string>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "BackendRecords.h"
#include "Log.h"
#include "TaskProcessor.h"
#include "TrafficProcessor.h"
#include "TrafficTesting.h"
#include "ResidentSize.h"

namespace {

using Clock = std::chrono::steady_clock;
using E = CTrafficProcessor;
using A = TrafficTesting::Access;

double nsSince(Clock::time_point start, size_t count) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(count);
}

TaskProcessor::sockaddr_union v4(uint32_t hostOrder, uint16_t port) {
    TaskProcessor::sockaddr_union a{};
    a.sin.sin_family = AF_INET;
    a.sin.sin_port = htons(port);
    a.sin.sin_addr.s_addr = htonl(hostOrder);
    return a;
}

std::vector<uint8_t> udpPacket(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, size_t payload) {
    std::vector<uint8_t> p(28 + payload, 0x5A);
    p[0] = 0x45;
    p[1] = 0;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[4] = p[5] = 0;
    p[6] = 0x40;
    p[7] = 0;
    p[8] = 64;
    p[9] = 17;
    p[10] = p[11] = 0;
    for (int i = 0; i < 4; ++i) {
        p[12 + i] = static_cast<uint8_t>(src >> (24 - 8 * i));
        p[16 + i] = static_cast<uint8_t>(dst >> (24 - 8 * i));
    }
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>((p[i] << 8) | p[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    p[10] = static_cast<uint8_t>(~sum >> 8);
    p[11] = static_cast<uint8_t>(~sum);
    p[20] = static_cast<uint8_t>(sport >> 8);
    p[21] = static_cast<uint8_t>(sport);
    p[22] = static_cast<uint8_t>(dport >> 8);
    p[23] = static_cast<uint8_t>(dport);
    p[24] = static_cast<uint8_t>((8 + payload) >> 8);
    p[25] = static_cast<uint8_t>(8 + payload);
    p[26] = p[27] = 0;
    return p;
}

struct Rig {
    std::shared_ptr<CLogTransfer> log = std::make_shared<CLogTransfer>();
    std::shared_ptr<TaskProcessor::CTaskProcessor> tp = std::make_shared<TaskProcessor::CTaskProcessor>();
    std::shared_ptr<E> engine;
    Rig() {
        log->SetMemoryLevel(0);
        if (!tp->Init().ok()) std::abort();
        engine = std::make_shared<E>(log, tp, authParameters::makeHash("net", std::vector<uint8_t>(64, 7), false, "", ""),
                                     "bench");
    }
    ~Rig() {
        A::stopping(*engine).store(true);
        A::releaseTaskProcessor(*engine);
    }
};

void sweepFigure(int passes) {
    Rig rig;
    constexpr size_t kSessions = 16384;
    std::map<E::FlowKey, std::shared_ptr<E::sessionInformationUdp>> plain;
    A::onWorker(*rig.engine, [&](E& e) {
        for (size_t i = 0; i < kSessions; ++i) {
            auto s = A::createUdpSession(e, i, INT64_MAX / 2, 1'800'000'000);  // far from any limit
            s->sourceAddress = v4(0xAC1E0007, static_cast<uint16_t>(1024 + i % 60000));
            s->destination = v4(0xC6336400 + static_cast<uint32_t>(i / 60000) + 10, 7);
            E::FlowKey key(s->sourceAddress, s->destination);
            A::udpSessionsByFlow(e)[key] = s;
            plain[key] = s;
        }
    });
    double sweepNs = 0, walkNs = 0;
    A::onWorker(*rig.engine, [&](E& e) {
        auto start = Clock::now();
        for (int i = 0; i < passes; ++i) A::sweepSessions(e);
        sweepNs = nsSince(start, static_cast<size_t>(passes));
        int64_t sink = 0;
        start = Clock::now();
        for (int i = 0; i < passes; ++i)
            for (const auto& [key, s] : plain) sink += s->lastActivity + s->closedAt + s->destination.sin.sin_port;
        walkNs = nsSince(start, static_cast<size_t>(passes));
        if (sink == 42) std::puts("");
    });
    std::printf("sweepSessions over %zu open sessions: %.1f us/pass; plain map walk %.1f us/pass; ratio %.2f\n",
                kSessions, sweepNs / 1000, walkNs / 1000, sweepNs / walkNs);
}

double existingFlowNs(size_t names, int count) {
    Rig rig;
    double result = 0;
    A::onWorker(*rig.engine, [&](E& e) {
        A::status(e).isServer = true;
        auto session = std::make_shared<E::vpnSessionInformation>();
        A::mainSession(e) = session;
        auto& byName = A::dnsRecordsByName(e);
        for (size_t i = 0; i < names; ++i) {
            auto record = std::make_shared<E::DnsRecord>();
            record->name = "n" + std::to_string(i) + ".example";
            record->expiresAt = INT64_MAX / 2;
            record->addresses4.insert(0xCB007100 + static_cast<uint32_t>(i));
            byName[record->name] = record;
            A::dnsRecordsByIpv4(e)[0xCB007100 + static_cast<uint32_t>(i)] = record;
        }
        // The flow exists, without a socket: the datagram ends at its full queue.
        auto s = A::createUdpSession(e, 1, INT64_MAX / 2, 1'800'000'000);
        s->sourceAddress = v4(0xAC1E0007, 40000);
        s->destination = v4(0xC633640A, 7);
        s->pendingDatagrams.resize(10);
        A::adoptSessionOrigin(e, *s, E::packetSession(session));
        A::udpSessionsByFlow(e)[E::FlowKey(s->sourceAddress, s->destination)] = s;
        auto packet = udpPacket(0xAC1E0007, 40000, 0xC633640A, 7, 1200);
        E::packetSession sender = session;
        auto start = Clock::now();
        for (int i = 0; i < count; ++i) A::dispatch(e, sender, "localhost", packet.data(), packet.size());
        result = nsSince(start, static_cast<size_t>(count));
    });
    return result;
}

void udpFlowRss() {
    if (::unshare(CLONE_NEWNET) != 0 ||
        std::system("ip link set lo up && ip route add 198.51.100.0/24 dev lo") != 0) {
        std::printf("RSS per open UDP flow: skipped (needs a network namespace)\n");
        return;
    }
    Rig rig;
    constexpr int kFlows = 4000;
    std::vector<std::vector<uint8_t>> packets;
    for (int i = 0; i < kFlows; ++i)
        packets.push_back(udpPacket(0xAC1E0007, static_cast<uint16_t>(20000 + i), 0xC633640A, 7, 64));
    size_t open = 0;
    A::onWorker(*rig.engine, [&](E& e) {
        A::status(e).isServer = true;
        A::mainSession(e) = std::make_shared<E::vpnSessionInformation>();
        // Warm up: the first flow makes the worker's buffers and the lookups.
        E::packetSession sender = A::mainSession(e);
        auto warm = udpPacket(0xAC1E0008, 1000, 0xC633640A, 7, 64);
        A::dispatch(e, sender, "localhost", warm.data(), warm.size());
    });
    const long before = residentKiB();
    A::onWorker(*rig.engine, [&](E& e) {
        E::packetSession sender = A::mainSession(e);
        for (auto& p : packets) A::dispatch(e, sender, "localhost", p.data(), p.size());
        for (const auto& [key, s] : A::udpSessionsByFlow(e)) open += s->connectedSocket ? 1 : 0;
    });
    const long after = residentKiB();
    std::printf("RSS per open UDP flow: %.2f KiB (%zu flows with a socket; RSS %ld -> %ld KiB)\n",
                static_cast<double>(after - before) / kFlows, open, before, after);
    A::onWorker(*rig.engine, [](E& e) { A::closeAllSessions(e); });
}

}  // namespace

int main(int argc, char** argv) {
    const int passes = argc > 1 ? std::atoi(argv[1]) : 200;
    // First, on a fresh heap; it leaves the benchmark in a namespace of its
    // own, which the other figures do not mind.
    udpFlowRss();
    sweepFigure(passes);
    const int count = 1'000'000;
    const double empty = existingFlowNs(0, count);
    const double full = existingFlowNs(10000, count);
    std::printf("existing-flow UDP datagram: %.1f ns with an empty name table, %.1f ns with 10,000 names; ratio %.2f\n",
                empty, full, full / empty);
    return 0;
}
