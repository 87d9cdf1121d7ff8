// Packets from two origins (the host's adapter and a peer) into a server-mode
// engine, with real sockets, inside a network namespace of the fuzzer's own
// that holds only lo with 172.30.0.1: nothing leaves it. Without a namespace
// the target does nothing.
// Input: steps of an origin byte (bit 0: adapter or peer; the other bits move
// the clock by that many seconds and run the upkeep), two bytes of length and
// the packet. After each input: the caps hold and every flow entry is a
// session of the registry.

#include <sched.h>

#include <algorithm>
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

std::atomic<int64_t> fakeSeconds{1'800'000'000};
int64_t wall(void*) { return fakeSeconds.load(); }
int64_t mono(void*) { return fakeSeconds.load() * 1'000'000'000; }

class NullAdapter final : public TrafficAdapter::CVpnWrapper {
public:
    TrafficAdapter::VpnResult Start(bool, uint32_t, uint32_t, uint8_t, uint32_t, const TaskProcessor::sockaddr_union&,
                                    const std::vector<TrafficAdapter::routePrefix>&,
                                    const std::vector<TrafficAdapter::routePrefix6>&,
                                    std::shared_ptr<CLogTransfer>) override {
        return {};
    }
    TrafficAdapter::VpnResult WritePacket(const uint8_t*, size_t) override { return {}; }
    TrafficAdapter::VpnResult ReadLoop(const PacketFunction&, const BurstEndFunction&) override { return {}; }
    TrafficAdapter::VpnResult Noop(size_t) override { return {}; }
    void RequestStop() override {}
    TrafficAdapter::VpnResult ReplaceRoutes(const std::vector<TrafficAdapter::routePrefix>&) override { return {}; }
};

struct Rig {
    bool isolated = false;
    std::shared_ptr<CLogTransfer> log = std::make_shared<CLogTransfer>();
    std::shared_ptr<TaskProcessor::CTaskProcessor> tp;
    std::shared_ptr<E> engine;
    E::packetSession adapter;
    E::packetSession peer;

    Rig() {
        // Before any thread exists, so that the worker is made inside.
        if (::unshare(CLONE_NEWNET) != 0) return;
        if (std::system("ip link set lo up && ip addr add 172.30.0.1/16 dev lo") != 0) return;
        isolated = true;
        log->SetMemoryLevel(0);
        tp = std::make_shared<TaskProcessor::CTaskProcessor>();
        if (!tp->Init().ok()) abort();
        engine = std::make_shared<E>(log, tp, authParameters::makeHash("net", std::vector<uint8_t>(64, 7), false, "", ""),
                                     "fuzz");
        A::setClock(*engine, mono, wall, nullptr);
        auto session = std::make_shared<E::vpnSessionInformation>();
        session->adapter = std::make_shared<NullAdapter>();
        auto peerSession = std::make_shared<E::peerSessionInformation>();
        peerSession->peer.name = "peer";
        adapter = session;
        peer = peerSession;
        A::onWorker(*engine, [&](E& e) {
            A::status(e).isServer = true;
            A::mainSession(e) = session;
            A::sessionCapsFitted(e) = true;
            A::sessionCap(e) = 64;
            A::tcpSessionCapPerOrigin(e) = 40;
            A::udpSessionCap(e) = 32;
            A::udpSessionCapPerOrigin(e) = 24;
        });
    }
};

Rig& rig() {
    static Rig* r = new Rig();  // lives for the process
    return *r;
}

void check(E& e) {
    auto& registry = A::sessionRegistry(e).sessions;
    size_t open = 0;
    for (const auto& [id, ref] : registry) {
        (void)id;
        (void)ref;
        ++open;
    }
    if (open > A::sessionCap(e)) abort();
    size_t udp = 0;
    for (const auto& [origin, flows] : A::sessionsPerOrigin(e)) {
        if (flows.tcp > A::tcpSessionCapPerOrigin(e) || flows.udp > A::udpSessionCapPerOrigin(e)) abort();
        // No origin holds more than half of the sessions.
        if (flows.total() > std::max<size_t>(A::sessionCap(e) / 2, 1)) abort();
        if (flows.spent.size() + flows.live.size() != flows.udp) abort();
        if (flows.tcpClosed.size() + flows.tcpOpening.size() + flows.tcpForwarding.size() != flows.tcp) abort();
        for (const auto* list : {&flows.tcpClosed, &flows.tcpOpening, &flows.tcpForwarding})
            for (const auto* session : *list)
                if (registry.count(session->id) == 0 || session->flows != &flows || session->order != list ||
                    (list == &flows.tcpClosed) != (session->closedAt != 0))
                    abort();
        for (const auto* list : {&flows.spent, &flows.live})
            for (const auto* session : *list)
                if (registry.count(session->id) == 0 || session->flows != &flows) abort();
        udp += flows.udp;
    }
    if (udp != A::udpSessionCount(e) || udp > A::udpSessionCap(e)) abort();
    for (const auto& [key, session] : A::udpSessionsByFlow(e)) {
        auto it = registry.find(session->id);
        if (it == registry.end() || it->second.index() != 0 || std::get<0>(it->second) != session) abort();
    }
    for (const auto& [key, session] : A::tcpSessionsByFlow(e)) {
        auto it = registry.find(session->id);
        if (it == registry.end() || it->second.index() != 1 || std::get<1>(it->second) != session) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    rig();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Rig& r = rig();
    if (!r.isolated) return 0;
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t origin = data[at];
        size_t n = static_cast<size_t>((data[at + 1] << 8) | data[at + 2]);
        at += 3;
        n = std::min(n, size - at);
        std::vector<uint8_t> packet(data + at, data + at + n);
        at += n;
        A::onWorker(*r.engine, [&](E& e) {
            E::packetSession sender = (origin & 1) ? r.peer : r.adapter;
            if (!packet.empty()) A::dispatch(e, sender, (origin & 1) ? "peer" : "localhost", packet.data(), packet.size());
            if (origin >> 1) {
                fakeSeconds += origin >> 1;
                A::sweepSessions(e);
            }
        });
    }
    A::onWorker(*r.engine, [](E& e) { check(e); });
    return 0;
}
