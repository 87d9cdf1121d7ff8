// Figures of the dispatch and the peer sessions:
// - processIpPacket of 1300-byte UDP packets into an established tunnel and
//   out to a sink socket, against encapsulate + SendTo of the same packets in
//   the same run (also printed: that baseline with a zero-filled buffer per
//   packet, as a fresh buffer per call would cost);
// - heap allocations per packet on that path (dispatch, encapsulation, relay
//   send and its completion), in bursts of 64 as the adapter hands them over;
// - a set of 1000 new peers: time per new peer (tunnel and timer included),
//   heap per session, and the heap after an empty set.
//
//   dispatch_bench [packets per run, default 200000]

#include <arpa/inet.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "AllocationCount.h"
#include "Log.h"
#include "NetPacket.h"
#include "Socket.h"
#include "TaskProcessor.h"
#include "TrafficProcessor.h"
#include "TrafficTesting.h"

namespace {

using Clock = std::chrono::steady_clock;
using Engine = CTrafficProcessor;
using Access = TrafficTesting::Access;
using TaskProcessor::sockaddr_union;

// The whole IPv4 packet: 20 bytes of IP header, 8 of UDP header and 1272 of payload.
constexpr size_t kPacket = 1300;
// Room for every encapsulated or decapsulated packet this bench builds.
constexpr size_t kBuffer = 65600;
constexpr uint32_t kOwnId = 5;
constexpr uint32_t kPeerId = 7;

struct KeyPair {
    std::string secret, pub;
};

// Makes a fresh key pair as base64 text; the std::string members copy the text, so the engine's
// buffers can be freed right after.
KeyPair keyPair() {
    WireGuardKey s = WireGuardEngine::generateSecretKey();
    char* st = WireGuardEngine::keyToBase64(s);
    char* pt = WireGuardEngine::keyToBase64(WireGuardEngine::derivePublicKey(s));
    KeyPair k{st, pt};
    WireGuardEngine::freeKeyText(st);
    WireGuardEngine::freeKeyText(pt);
    return k;
}

// Binds a UDP socket to loopback on a port the system picks (the port is left zero), then reads
// back the bound address, port included.
int sinkSocket(sockaddr_union& bound) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_union a{};
    a.sin.sin_family = AF_INET;
    a.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, &a.sa, sizeof a.sin);
    socklen_t n = sizeof bound;
    ::getsockname(fd, &bound.sa, &n);
    return fd;
}

// Builds an IPv4 UDP packet from port 4000 to port 5000 with payloadLength bytes of 0x42; the
// first call, with no output buffer, only serves to fill header so that the second can write into
// a buffer of the exact size.
std::vector<uint8_t> udpPacket(uint32_t source, uint32_t destination, size_t payloadLength) {
    sockaddr_union s{}, d{};
    s.sin.sin_family = d.sin.sin_family = AF_INET;
    s.sin.sin_addr.s_addr = source;
    d.sin.sin_addr.s_addr = destination;
    s.sin.sin_port = htons(4000);
    d.sin.sin_port = htons(5000);
    std::vector<uint8_t> payload(payloadLength, 0x42);
    size_t header = 0;
    NetPacket::BuildIpPacket(s, d, 17, payload.data(), payload.size(), false, nullptr, 0, header);
    std::vector<uint8_t> out(header + payload.size());
    NetPacket::BuildIpPacket(s, d, 17, payload.data(), payload.size(), true, out.data(), out.size(), header);
    return out;
}

uint32_t vaddr(uint32_t id) { return htonl((172u << 24) | (30u << 16) | id); }

// A processor that fails Init ends the bench at once.
std::shared_ptr<TaskProcessor::CTaskProcessor> makeProcessor() {
    auto tp = std::make_shared<TaskProcessor::CTaskProcessor>();
    if (!tp->Init().ok()) std::exit(1);
    return tp;
}

std::shared_ptr<Engine> makeEngine(const std::shared_ptr<TaskProcessor::CTaskProcessor>& tp) {
    auto log = std::make_shared<CLogTransfer>();
    log->SetMemoryLevel(0);
    auto e = std::make_shared<Engine>(log, tp, authParameters::makeHash("net", std::vector<uint8_t>(64, 7), false, "", ""),
                                      "bench");
    Access::applyStartParameters(*e, "backend.test", true, "net");
    return e;
}

// Drains the sink on its own thread so that sends never meet a full buffer.
struct Drain {
    // The 100 ms receive timeout lets the loop see done even when no datagram arrives, so the
    // destructor waits at most about that long in join.
    int fd;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> count{0};
    std::thread t;
    explicit Drain(int f) : fd(f) {
        timeval tv{0, 100000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        int size = 8 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        t = std::thread([this] {
            std::vector<uint8_t> b(70000);
            while (!done.load())
                if (::recv(fd, b.data(), b.size(), 0) > 0) ++count;
        });
    }
    ~Drain() {
        done = true;
        t.join();
    }
};

// The engine's own id and relay address are set on the worker before the relay socket is created,
// so its relay sends go to the sink; the single peer is then installed and its tunnel keyed by
// hand below.
void benchDispatch(size_t count) {
    auto tp = makeProcessor();
    auto engine = makeEngine(tp);
    sockaddr_union sinkAt{};
    int sink = sinkSocket(sinkAt);
    Drain drain(sink);
    KeyPair peer = keyPair();
    std::string enginePublic;
    Access::onWorker(*engine, [&](Engine& e) {
        Access::status(e).ownTunnelId = kOwnId;
        Access::relayAddress(e) = sinkAt;
        enginePublic = Access::status(e).publicKey;
    });
    Access::createRelaySocket(*engine);
    Engine::peerParameters p;
    p.tunnelId = kPeerId;
    p.name = "peer";
    p.publicKey = peer.pub;
    p.secured = p.live = true;
    Access::replacePeerSessions(*engine, {{kPeerId, p}});

    // The handshake by hand, with the peer's tunnel on this thread.
    WireGuardTunnelHandle remote = WireGuardEngine::createTunnel(peer.secret.c_str(), enginePublic.c_str(), nullptr, 0, 0);
    std::shared_ptr<Engine::peerSessionInformation> session;
    std::vector<uint8_t> a(kBuffer), b(kBuffer);
    std::vector<uint8_t> first = udpPacket(vaddr(kOwnId), vaddr(kPeerId), 10);
    Access::onWorker(*engine, [&](Engine& e) {
        session = Access::peerSessions(e)[kPeerId];
        // The engine's first packet on the new tunnel comes out as a handshake initiation; the
        // remote side answers it into b, and feeding that answer back gives the session tunnel its
        // keys for the timed packets.
        WireGuardResult init = WireGuardEngine::encapsulate(session->tunnel.get(), first.data(),
                                                            static_cast<uint32_t>(first.size()), a.data(), kBuffer);
        WireGuardResult resp = WireGuardEngine::decapsulate(remote, a.data(), static_cast<uint32_t>(init.size),
                                                            b.data(), kBuffer);
        WireGuardEngine::decapsulate(session->tunnel.get(), b.data(), static_cast<uint32_t>(resp.size), a.data(),
                                     kBuffer);
    });

    std::vector<uint8_t> packet = udpPacket(vaddr(kOwnId), vaddr(kPeerId), kPacket - 28);
    // One sender session object, reused for every packet in both dispatch loops.
    std::shared_ptr<Engine::vpnSessionInformation> host = std::make_shared<Engine::vpnSessionInformation>();
    std::shared_ptr<TaskProcessor::CSocket> socket;
    Access::onWorker(*engine, [&](Engine& e) { socket = Access::relaySocket(e); });

    // All count packets go through processIpPacket within one onWorker call, so the time covers
    // dispatch, encapsulation and the relay send.
    auto runDispatch = [&] {
        auto t0 = Clock::now();
        Access::onWorker(*engine, [&](Engine& e) {
            for (size_t i = 0; i < count; ++i) {
                Engine::packetSession sender = host;
                Access::processIpPacket(e, sender, "localhost", packet.data(), packet.size());
            }
        });
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    // The same packet through the same session tunnel and relay socket, with no dispatch around
    // it; zeroFill adds a 65600-byte memset per packet.
    auto runBaseline = [&](bool zeroFill) {
        auto t0 = Clock::now();
        Access::onWorker(*engine, [&](Engine&) {
            for (size_t i = 0; i < count; ++i) {
                if (zeroFill) std::memset(a.data(), 0, kBuffer);
                WireGuardResult r = WireGuardEngine::encapsulate(session->tunnel.get(), packet.data(),
                                                                 static_cast<uint32_t>(packet.size()), a.data(), kBuffer);
                socket->SendTo(a.data(), r.size, sinkAt, 0, [](const TaskProcessor::CSocketEvent&) {});
            }
        });
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    // processIpPacket runs on the worker already inside onWorker: RunSync is
    // inline there.
    // Interleaved rounds, the best of each: the machine is shared.
    double base = 1e9, dispatch = 1e9, zero = 1e9;
    // Each figure keeps its shortest time, i.e. its highest rate.
    for (int round = 0; round < 5; ++round) {
        base = std::min(base, runBaseline(false));
        dispatch = std::min(dispatch, runDispatch());
        zero = std::min(zero, runBaseline(true));
    }
    // The ratio is the dispatch rate over the baseline rate, (count / dispatch) / (count / base) =
    // base / dispatch; e.g. 1.0 s of baseline against 1.25 s of dispatch gives 0.8.
    std::printf("dispatch into a tunnel + SendTo: %.0f packets/s; encapsulate + SendTo: %.0f packets/s; ratio %.3f\n",
                count / dispatch, count / base, base / dispatch);
    std::printf("encapsulate + SendTo with a zero-filled 65600-byte buffer per packet: %.0f packets/s (%.3f of the "
                "reused buffer)\n",
                count / zero, base / zero);
    // Bursts of one adapter hand-off each; their sends and completions run
    // between them, as in the read loop.
    constexpr size_t kBurst = 64, kBursts = 200;
    auto burst = [&] {
        Access::onWorker(*engine, [&](Engine& e) {
            for (size_t i = 0; i < kBurst; ++i) {
                Engine::packetSession sender = host;
                Access::processIpPacket(e, sender, "localhost", packet.data(), packet.size());
            }
        });
    };
    for (size_t i = 0; i < 10; ++i) burst();  // the socket's spare contexts fill up
    // An empty task run to completion, so that work queued before it, such as send completions,
    // has run before the counter is read.
    tp->RunSync([] {});
    // allocations counts heap allocations process-wide, so anything else allocating in the window
    // is counted too.
    const uint64_t before = allocations.load();
    for (size_t i = 0; i < kBursts; ++i) burst();
    tp->RunSync([] {});
    // Averaged over 64 * 200 = 12800 packets.
    std::printf("allocations per packet, dispatch into a tunnel + relay send and its completion: %.3f (%llu over %zu)\n",
                static_cast<double>(allocations.load() - before) / (kBurst * kBursts),
                static_cast<unsigned long long>(allocations.load() - before), kBurst * kBursts);
    // The peer tunnel is freed first, then the sessions are emptied and the relay socket stopped
    // before the task processor is released from the engine.
    WireGuardEngine::freeTunnel(remote);
    Access::replacePeerSessions(*engine, {});
    Access::stopRelaySocket(*engine);
    Access::releaseTaskProcessor(*engine);
    ::close(sink);
}

// Measures installing 1000 peers at once: the bare tunnel creation for comparison, then time and
// heap for the whole set, then the heap left after replacing it with an empty set.
void benchPeerSet() {
    constexpr uint32_t kPeers = 1000;
    auto tp = makeProcessor();
    auto engine = makeEngine(tp);
    Engine::PeerMap peers;
    // Ids 10 to 1009, each peer with a fresh public key; those key pairs are made before any
    // timing.
    for (uint32_t id = 10; id < 10 + kPeers; ++id) {
        Engine::peerParameters p;
        p.tunnelId = id;
        p.name = "peer" + std::to_string(id);
        p.publicKey = keyPair().pub;
        p.secured = p.live = true;
        peers[id] = p;
    }
    // The tunnels alone, for the share of the key work.
    std::string secret = keyPair().secret;
    auto tc0 = Clock::now();
    for (const auto& [id, p] : peers)
        WireGuardEngine::freeTunnel(WireGuardEngine::createTunnel(secret.c_str(), p.publicKey.c_str(), nullptr, 40, 0));
    double tunnelsOnly = std::chrono::duration<double>(Clock::now() - tc0).count();
    // An empty set first, so heap0 is taken with no peer sessions present.
    Access::replacePeerSessions(*engine, {});
    // uordblks is the number of bytes malloc has handed out and not yet had back.
    size_t heap0 = mallinfo2().uordblks;
    auto t0 = Clock::now();
    Access::replacePeerSessions(*engine, peers);
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    size_t heap1 = mallinfo2().uordblks;
    // RunSync after the empty set lets work queued by the release run before heap2 is read.
    Access::replacePeerSessions(*engine, {});
    tp->RunSync([] {});
    size_t heap2 = mallinfo2().uordblks;
    std::printf("createTunnel alone: %.1f us per tunnel\n", tunnelsOnly * 1e6 / kPeers);
    // The last figure is signed: a positive value is heap still held after all sessions are gone.
    std::printf("set of %u new peers: %.1f us per new peer; heap %.1f KiB per session; heap after an empty set "
                "%+.1f KiB of the start\n",
                kPeers, seconds * 1e6 / kPeers, (heap1 - heap0) / 1024.0 / kPeers,
                (static_cast<double>(heap2) - static_cast<double>(heap0)) / 1024.0);
    Access::releaseTaskProcessor(*engine);
}

}  // namespace

int main(int argc, char** argv) {
    size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
    benchDispatch(count);
    benchPeerSet();
    return 0;
}
