// Figures of the traffic engine:
// - the relay receive path (1300-byte WireGuard datagrams for a known id,
//   handed to the peer-session hand-off, with a beat answer every 64) against a
//   bare CSocket RecvFrom chain in the same run;
// - getStatusInfoCopy with 200 peers from another thread against the same
//   copy in place on the worker;
// - heap allocations per received datagram;
// - RSS of an idle engine with its link up against a process with only a
//   task processor.
//
//   traffic_bench [datagrams per run, default 200000]

#include <arpa/inet.h>
#include <poll.h>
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
#include <string>
#include <thread>
#include <vector>

#include "ByteOrder.h"
#include "AllocationCount.h"
#include "Log.h"
#include "Socket.h"
#include "TaskProcessor.h"
#include "TrafficProcessor.h"
#include "TrafficTesting.h"
#include "ResidentSize.h"

namespace {

using Clock = std::chrono::steady_clock;
using Engine = CTrafficProcessor;
using Access = TrafficTesting::Access;
using TaskProcessor::CSocket;
using TaskProcessor::CSocketEvent;
using TaskProcessor::CTaskProcessor;
using TaskProcessor::sockaddr_union;

// Size of each relay datagram. The engine's byte counter is divided by it to count datagrams.
constexpr size_t kDatagram = 1300;
// Datagrams sent before waiting for the receiver to catch up. 256 × 1300 bytes is about 325 KiB,
// well under the 8 MiB buffers the sockets ask for.
constexpr size_t kWindow = 256;
// The tunnel id carried in every data datagram, and the key under which EngineLink files its peer
// session.
constexpr uint32_t kPeerId = 9;

// A failed Init ends the whole process with 1, so callers always get a usable processor.
std::shared_ptr<CTaskProcessor> makeProcessor() {
    auto tp = std::make_shared<CTaskProcessor>();
    if (!tp->Init().ok()) {
        std::fprintf(stderr, "Init failed\n");
        std::exit(1);
    }
    return tp;
}

// Creates a loopback UDP socket on a port the kernel picks (the zeroed address has port 0) and
// writes the bound address back into bound. Send and receive buffers are asked for 8 MiB so that a
// whole window fits.
int udpSocket(sockaddr_union& bound) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_union a{};
    a.sin.sin_family = AF_INET;
    a.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, &a.sa, sizeof a.sin);
    socklen_t n = sizeof bound;
    ::getsockname(fd, &bound.sa, &n);
    int size = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return fd;
}

sockaddr_union localOf(int fd) {
    sockaddr_union a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, &a.sa, &n);
    return a;
}

// A relay data datagram: first byte 4, then kPeerId in the next three bytes big-endian, and filler
// up to 1300 bytes.
std::vector<uint8_t> wireguardDatagram() {
    std::vector<uint8_t> d(kDatagram, 0x5a);
    d[0] = 4;
    ByteOrder::store24be(d.data() + 1, kPeerId);
    return d;
}

// A 100-byte beat answer with fixed leading bytes, acked stored big-endian at offset 13 and 7 at
// offset 21.
std::vector<uint8_t> beatAnswer(uint64_t acked) {
    std::vector<uint8_t> d(100, 0);
    d[0] = 0x41, d[1] = 0x15, d[2] = 0x69, d[3] = 0x9f, d[4] = 1;
    ByteOrder::store64be(d.data() + 13, acked);
    ByteOrder::store64be(d.data() + 21, 7);
    return d;
}

// Sends `count` datagrams in windows, waiting for `received` to catch up
// after each, so that no datagram is lost to a full socket buffer.
template <class Received>
double pump(int sender, const sockaddr_union& to, size_t count, Received received) {
    // Returns datagrams per second over the whole run, or 0 as soon as one window stalls.
    auto wg = wireguardDatagram();
    auto answer = beatAnswer(1);
    auto t0 = Clock::now();
    size_t sent = 0;
    while (sent < count) {
        size_t burst = std::min(kWindow, count - sent);
        for (size_t i = 0; i < burst; ++i) {
            // Every 64th datagram (indices 63, 127, …) is the beat answer and the rest are data,
            // so the received callback must count both kinds.
            const auto& d = (sent + i) % 64 == 63 ? answer : wg;
            // A failed send, such as one hitting a full send buffer, is retried until it goes out,
            // so every index is sent exactly once.
            while (::sendto(sender, d.data(), d.size(), 0, &to.sa, sizeof to.sin) < 0) {
            }
        }
        sent += burst;
        // Each window gets its own 5 s deadline. When it passes, the number missing is printed and
        // the rate becomes 0.
        auto limit = Clock::now() + std::chrono::seconds(5);
        while (received() < sent) {
            if (Clock::now() > limit) {
                std::fprintf(stderr, "datagrams lost: %zu of %zu\n", sent - received(), sent);
                return 0;
            }
            std::this_thread::yield();
        }
    }
    return static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - t0).count();
}

// Members are built in declaration order, so log and tp exist before the constructor builds the
// engine from them. The session is the single peer session, under kPeerId.
struct EngineLink {
    std::shared_ptr<CLogTransfer> log = std::make_shared<CLogTransfer>();
    std::shared_ptr<CTaskProcessor> tp = makeProcessor();
    std::shared_ptr<Engine> engine;
    std::shared_ptr<Engine::peerSessionInformation> session = std::make_shared<Engine::peerSessionInformation>();

    // The engine's link up with `relay` as its relay address.
    explicit EngineLink(const sockaddr_union& relay) {
        log->SetMemoryLevel(0);
        engine = std::make_shared<Engine>(log, tp, authParameters::makeHash("net", std::vector<uint8_t>(64, 1), false,
                                                                            "", ""),
                                          "bench");
        Access::applyStartParameters(*engine, "backend.invalid", true, "net");
        session->tunnelId = kPeerId;
        // The relay address, the engine's own tunnel id and the peer session are written on the
        // worker before reInitRelayConnection runs.
        Access::onWorker(*engine, [&](Engine& e) {
            Access::relayAddress(e) = relay;
            Access::status(e).ownTunnelId = 4;
            Access::peerSessions(e)[kPeerId] = session;
        });
        Access::reInitRelayConnection(*engine);
        // The relay socket's receive buffer is raised to 8 MiB on the worker, matching the
        // sender's, so that a window of 256 datagrams is not dropped.
        Access::onWorker(*engine, [](Engine& e) {
            int size = 8 << 20;
            ::setsockopt(Access::relaySocket(e)->NativeHandle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        });
    }
    // Tear-down order: the stop flag, then the relay socket, then the peer sessions on the worker,
    // and the task processor last.
    ~EngineLink() {
        Access::stopping(*engine).store(true);
        Access::stopRelaySocket(*engine);
        Access::onWorker(*engine, [](Engine& e) { Access::peerSessions(e).clear(); });
        Access::releaseTaskProcessor(*engine);
    }
    // The relay socket's local address, read on the worker. It is the target pump sends to.
    sockaddr_union local() {
        sockaddr_union a{};
        Access::onWorker(*engine, [&](Engine& e) { a = localOf(Access::relaySocket(e)->NativeHandle()); });
        return a;
    }
};

void benchReceivePath(size_t count) {
    sockaddr_union senderAt{};
    // One sender socket feeds both chains, so both see the same loopback path and send pattern.
    int sender = udpSocket(senderAt);

    // Bare CSocket chain on its own processor, the same sender pattern.
    double bare = 0;
    {
        auto tp = makeProcessor();
        auto s = CSocket::Create(tp, AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_union any{};
        any.sin.sin_family = AF_INET;
        any.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        s->MarkBound();
        ::bind(s->NativeHandle(), &any.sa, sizeof any.sin);
        int size = 8 << 20;
        ::setsockopt(s->NativeHandle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        // The completion captures one plain pointer, as the engine's does.
        struct Chain {
            std::atomic<size_t> got{0};
            std::weak_ptr<CSocket> socket;
            void post() {
                if (auto sock = socket.lock()) sock->RecvFrom([this](const CSocketEvent& e) { onRead(e); });
            }
            void onRead(const CSocketEvent& e) {
                if (e.isError) return;
                post();
                got.fetch_add(1, std::memory_order_relaxed);
            }
        } chain;
        // A weak pointer: once the socket is gone, post finds nothing to lock and stops re-arming.
        chain.socket = s;
        std::atomic<size_t>& got = chain.got;
        chain.post();
        // Polled through the worker, as the engine's count is below.
        bare = pump(sender, localOf(s->NativeHandle()), count, [&] {
            size_t n = 0;
            tp->RunSync([&] { n = got.load(); });
            return n;
        });
        // What the socket layer alone allocates per datagram.
        auto wg = wireguardDatagram();
        sockaddr_union to = localOf(s->NativeHandle());
        size_t before = got.load();
        uint64_t allocationsBefore = allocations.load();
        for (size_t i = 0; i < 10000; ++i) ::sendto(sender, wg.data(), wg.size(), 0, &to.sa, sizeof to.sin);
        auto limit = Clock::now() + std::chrono::seconds(5);
        while (got.load() - before < 10000 && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        size_t taken = got.load() - before;
        std::printf("allocations per received datagram of the bare chain (socket layer): %.2f\n",
                    taken ? static_cast<double>(allocations.load() - allocationsBefore) / static_cast<double>(taken)
                          : 0.0);
        // After the cancel, an empty RunSync round trip on the worker comes before chain leaves
        // scope, since the completion holds chain by plain pointer.
        s->Cancel();
        tp->RunSync([] {});
    }

    double engineRate = 0;
    uint64_t perDatagram = 0;
    {
        EngineLink link(senderAt);
        // Drain the beat that the new socket sent to us.
        char drain[200];
        // Non-blocking reads continue until the sender's receive queue is empty.
        while (::recv(sender, drain, sizeof drain, MSG_DONTWAIT) > 0) {
        }
        auto to = link.local();
        // Datagram i is a beat answer when i % 64 == 63: the session sees 63 of 64.
        auto received = [&] {
            uint64_t bytes = 0;
            Access::onWorker(*link.engine, [&](Engine&) { bytes = link.session->downRaw; });
            size_t wg = bytes / kDatagram;
            return wg + wg / 63;
        };
        engineRate = pump(sender, to, count, received);
        // Allocations per datagram: a quiet run of whole windows.
        uint64_t before = allocations.load();
        // The quiet run sends only data datagrams, so the byte delta divided by 1300 is the count.
        // The 5 ms polls on the worker fall inside the span whose allocations are counted.
        uint64_t bytesBefore = 0;
        Access::onWorker(*link.engine, [&](Engine&) { bytesBefore = link.session->downRaw; });
        auto wg = wireguardDatagram();
        constexpr size_t kCount = 10000;
        for (size_t i = 0; i < kCount; ++i) ::sendto(sender, wg.data(), wg.size(), 0, &to.sa, sizeof to.sin);
        auto limit = Clock::now() + std::chrono::seconds(5);
        uint64_t bytes = 0;
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            bytes = 0;
            Access::onWorker(*link.engine, [&](Engine&) { bytes = link.session->downRaw; });
        } while (bytes - bytesBefore < kCount * kDatagram && Clock::now() < limit);
        uint64_t taken = (bytes - bytesBefore) / kDatagram;
        uint64_t polls = allocations.load() - before;
        // Set to zero when nothing arrived, so the printed average is 0 instead of a division by
        // zero.
        perDatagram = taken ? polls : 0;
        // The ratio is the engine's rate over the bare chain's, or 0 when the bare run stalled.
        std::printf("relay receive path: %.0f datagrams/s; bare CSocket RecvFrom chain: %.0f datagrams/s; ratio %.2f\n",
                    engineRate, bare, bare > 0 ? engineRate / bare : 0.0);
        std::printf("allocations per received datagram (engine path incl. socket layer): %.2f (%llu over %llu)\n",
                    taken ? static_cast<double>(perDatagram) / static_cast<double>(taken) : 0.0,
                    static_cast<unsigned long long>(perDatagram), static_cast<unsigned long long>(taken));
    }
    ::close(sender);
}

// Fills the status with peers entries and matching peer sessions, each named peer-<id> with a
// 44-character key. It then times getStatusInfoCopy from the calling thread against the same call
// made on the worker.
void benchStatusCopy(uint32_t peers) {
    auto log = std::make_shared<CLogTransfer>();
    log->SetMemoryLevel(0);
    auto tp = makeProcessor();
    auto engine = std::make_shared<Engine>(log, tp, authParameters::makeHash("net", std::vector<uint8_t>(64, 1), false,
                                                                             "", ""),
                                           "bench");
    Access::applyStartParameters(*engine, "backend.invalid", false, "laptop");
    Access::onWorker(*engine, [peers](Engine& e) {
        for (uint32_t id = 1; id <= peers; ++id) {
            Engine::peerParameters p;
            p.name = "peer-" + std::to_string(id);
            p.publicKey = std::string(44, 'K');
            p.tunnelId = id;
            p.secured = p.live = true;
            Access::status(e).peers[id] = p;
            auto s = std::make_shared<Engine::peerSessionInformation>();
            s->tunnelId = id;
            s->peer = p;
            Access::peerSessions(e)[id] = s;
        }
    });
    // Rounds that alternate both ways; the medians are printed, since the
    // machine is shared.
    constexpr int kCopies = 2000;
    constexpr int kRounds = 7;
    // 100 unmeasured copies come before the first timed round.
    for (int i = 0; i < 100; ++i) engine->getStatusInfoCopy();
    size_t sum = 0;
    std::vector<double> foreign, inPlace, ratio;
    for (int round = 0; round < kRounds; ++round) {
        auto t0 = Clock::now();
        // Each copy's session count is added to sum, which is printed, so every copy's result is
        // used.
        for (int i = 0; i < kCopies; ++i) sum += engine->getStatusInfoCopy()->peerSessions.size();
        foreign.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kCopies);
        // The in-place loop runs as one worker task, so its 2000 copies are made without crossing
        // threads.
        Access::onWorker(*engine, [&](Engine& e) {
            auto t1 = Clock::now();
            for (int i = 0; i < kCopies; ++i) sum += e.getStatusInfoCopy()->peerSessions.size();
            inPlace.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t1).count() / kCopies);
        });
        // The ratio is taken per round, so the median ratio compares figures from the same round.
        ratio.push_back(foreign.back() / inPlace.back());
    }
    // Takes the vector by value and sorts that copy. With 7 rounds, index 3 is the middle value.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("getStatusInfoCopy, %u peers: %.2f us from another thread, %.2f us in place; ratio %.2f "
                "(medians of %d rounds; %zu)\n",
                peers, median(foreign), median(inPlace), median(ratio), kRounds, sum);
    Access::onWorker(*engine, [](Engine& e) { Access::peerSessions(e).clear(); });
    Access::releaseTaskProcessor(*engine);
}

// The baseline is read after a task processor has run one task and the relay socket exists, so
// only the engine and its link count toward the figure.
void benchIdleRss() {
    auto tp = makeProcessor();
    tp->RunSync([] {});
    sockaddr_union relayAt{};
    // A plain loopback socket that serves only as the relay address; nothing here reads from it.
    int relay = udpSocket(relayAt);
    long base = residentKiB();
    {
        EngineLink link(relayAt);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::printf("idle engine with its link up: RSS +%ld KiB over a process with only a task processor "
                    "(first engine, with the one-time crypto library set-up)\n",
                    residentKiB() - base);
    }
    // The second baseline is taken after the first engine is destroyed, so what stays in the
    // process from the first engine is left out of the second figure.
    long again = residentKiB();
    {
        EngineLink link(relayAt);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::printf("idle engine with its link up: RSS +%ld KiB (a second engine in the same process)\n",
                    residentKiB() - again);
    }
    ::close(relay);
}

}  // namespace

int main(int argc, char** argv) {
    // Datagrams per pump run, from the first argument, else 200,000.
    size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
    // Idle RSS is measured first, before the receive rounds have grown the heap.
    benchIdleRss();
    // Three rounds: the machine is shared, so the spread is part of the figure.
    for (int round = 0; round < 3; ++round) benchReceivePath(count);
    benchStatusCopy(0);  // the round trip alone
    benchStatusCopy(200);
    return 0;
}
