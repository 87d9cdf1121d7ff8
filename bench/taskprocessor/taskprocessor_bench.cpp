// Figures of the task processor: RunSync round trip from a foreign thread,
// PostAsync throughput, a UDP echo over loopback through CSocket
// (RecvFrom -> SendTo on the worker) against a plain blocking loop, the heap
// allocations per echoed datagram (a counting global operator new) and the
// resident memory of 10,000 pending RecvFroms.
//
//   taskprocessor_bench [seconds per echo run, default 1] [echo: the echo only]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <new>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Socket.h"
#include "TaskProcessor.h"
#include "ResidentSize.h"

using Clock = std::chrono::steady_clock;
using TaskProcessor::CSocket;
using TaskProcessor::CSocketEvent;
using TaskProcessor::CTaskProcessor;
using TaskProcessor::sockaddr_union;

// Every heap allocation of the process is counted, so that the echo can show
// what one datagram costs.
std::atomic<uint64_t> gAllocations{0};
std::atomic<uint64_t> gAllocatedBytes{0};

namespace {
void* countedAllocation(std::size_t size) noexcept {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    gAllocatedBytes.fetch_add(size, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}
// Through a function the compiler does not see into, so that it does not
// pair the malloc with the operator's callers.
[[gnu::noinline]] void countedRelease(void* p) noexcept { std::free(p); }
}  // namespace

void* operator new(std::size_t size) {
    if (void* p = countedAllocation(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = countedAllocation(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return countedAllocation(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return countedAllocation(size); }
void operator delete(void* p) noexcept { countedRelease(p); }
void operator delete[](void* p) noexcept { countedRelease(p); }
void operator delete(void* p, std::size_t) noexcept { countedRelease(p); }
void operator delete[](void* p, std::size_t) noexcept { countedRelease(p); }

namespace {

constexpr size_t kPacket = 1300;

std::shared_ptr<CTaskProcessor> makeProcessor() {
    auto tp = std::make_shared<CTaskProcessor>();
    if (!tp->Init().ok()) {
        std::fprintf(stderr, "Init failed\n");
        std::exit(1);
    }
    return tp;
}

double percentile(std::vector<double>& v, double p) {
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
    return v[i];
}

void benchRunSync() {
    auto tp = makeProcessor();
    constexpr int kCalls = 200000;
    std::vector<double> us;
    us.reserve(kCalls);
    long counter = 0;
    for (int i = 0; i < 1000; ++i) tp->RunSync([&] { ++counter; });  // warm up
    for (int i = 0; i < kCalls; ++i) {
        auto t0 = Clock::now();
        tp->RunSync([&] { ++counter; });
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    double median = percentile(us, 0.5), p99 = percentile(us, 0.99);
    std::printf("RunSync round trip from a foreign thread: median %.2f us, p99 %.2f us (%d calls)\n", median, p99,
                kCalls);
}

void benchPostAsync(int threads) {
    auto tp = makeProcessor();
    constexpr int kPerThread = 1000000;
    std::atomic<long> ran{0};
    auto t0 = Clock::now();
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t)
        posters.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) tp->PostAsync([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
        });
    for (auto& p : posters) p.join();
    tp->RunSync([] {});  // FIFO: everything posted before has run
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("PostAsync throughput, %d posting thread(s): %.2f M items/s\n", threads,
                static_cast<double>(ran.load()) / s / 1e6);
}

sockaddr_union loopback4(uint16_t port) {
    sockaddr_union a{};
    a.sin.sin_family = AF_INET;
    a.sin.sin_port = htons(port);
    a.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int plainUdp(sockaddr_union* self) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_union a = loopback4(0);
    ::bind(fd, &a.sa, sizeof(sockaddr_in));
    socklen_t len = sizeof *self;
    ::getsockname(fd, &self->sa, &len);
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return fd;
}

struct Load {
    double rate = 0;  // echoes per second
    long echoes = 0;
};

// The load: keeps `window` packets in flight to `server` for `seconds` and
// counts the echoes.
Load runClient(const sockaddr_union& server, int window, double seconds) {
    sockaddr_union self{};
    int fd = plainUdp(&self);
    timeval tv{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> packet(kPacket, 0x5a), buf(2048);
    for (int i = 0; i < window; ++i) ::sendto(fd, packet.data(), kPacket, 0, &server.sa, sizeof(sockaddr_in));
    long echoes = 0;
    auto start = Clock::now();
    auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n == static_cast<ssize_t>(kPacket)) ++echoes;
        // One out for each echo in, or for a lost one after the time-out.
        ::sendto(fd, packet.data(), kPacket, 0, &server.sa, sizeof(sockaddr_in));
    }
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    return Load{static_cast<double>(echoes) / s, echoes};
}

double echoPlain(int window, double seconds) {
    sockaddr_union addr{};
    int fd = plainUdp(&addr);
    timeval tv{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::atomic<bool> stop{false};
    std::thread server([&] {
        std::vector<uint8_t> buf(65600);
        while (!stop.load(std::memory_order_relaxed)) {
            sockaddr_union from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, &from.sa, &len);
            if (n >= 0) ::sendto(fd, buf.data(), static_cast<size_t>(n), 0, &from.sa, len);
        }
    });
    double rate = runClient(addr, window, seconds).rate;
    stop = true;
    server.join();
    ::close(fd);
    return rate;
}

// The echo on the worker: each receive sends its datagram back and starts
// the next receive. The completion captures one pointer (the echo outlives
// the chain), which a std::function holds without an allocation of its own.
struct Echo {
    std::shared_ptr<CSocket> socket;
    std::atomic<bool> stop{false};
    void Read() {
        Echo* self = this;
        socket->RecvFrom([self](const CSocketEvent& e) {
            if (e.isError || self->stop.load(std::memory_order_relaxed)) return;
            self->socket->SendTo(e.data, e.bytes, e.address, 0, [](const CSocketEvent&) {});
            self->Read();
        });
    }
};

struct EchoFigures {
    double rate = 0;
    double allocationsPerEcho = 0;
};

EchoFigures echoSocket(int window, double seconds) {
    auto tp = makeProcessor();
    auto echo = std::make_shared<Echo>();
    echo->socket = CSocket::Create(tp, AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_union addr = loopback4(0);
    int fd = echo->socket->NativeHandle();
    echo->socket->MarkBound();
    ::bind(fd, &addr.sa, sizeof(sockaddr_in));
    socklen_t len = sizeof addr;
    ::getsockname(fd, &addr.sa, &len);
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    tp->RunSync([&] { echo->Read(); });
    uint64_t before = gAllocations.load();
    Load load = runClient(addr, window, seconds);
    uint64_t allocations = gAllocations.load() - before;
    echo->stop = true;
    echo->socket->Close();  // completes the pending receive; the chain ends
    tp->RunSync([] {});
    return EchoFigures{load.rate,
                       load.echoes > 0 ? static_cast<double>(allocations) / static_cast<double>(load.echoes) : 0};
}

// 10,000 RecvFroms pending on 100 sockets (100 each, as a server holds one
// per flow): the growth of the resident set while they wait.
void benchPendingReceives() {
    constexpr int kSockets = 100, kPerSocket = 100;
    auto tp = makeProcessor();
    std::vector<std::shared_ptr<CSocket>> sockets;
    for (int i = 0; i < kSockets; ++i) {
        auto s = CSocket::Create(tp, AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (!s) {
            std::fprintf(stderr, "socket: %s\n", std::strerror(errno));
            std::exit(1);
        }
        sockaddr_union a = loopback4(0);
        ::bind(s->NativeHandle(), &a.sa, sizeof(sockaddr_in));
        s->MarkBound();
        sockets.push_back(std::move(s));
    }
    tp->RunSync([] {});
    long before = residentKiB();
    uint64_t bytesBefore = gAllocatedBytes.load();
    for (auto& s : sockets)
        for (int i = 0; i < kPerSocket; ++i) s->RecvFrom([](const CSocketEvent&) {});
    tp->RunSync([] {});  // every receive has been tried and is waiting
    long after = residentKiB();
    double heap = static_cast<double>(gAllocatedBytes.load() - bytesBefore) / (1024.0 * 1024.0);
    std::printf("10000 pending RecvFroms: resident set grew by %.1f MiB (%ld KiB in all); %.1f MiB allocated\n",
                static_cast<double>(after - before) / 1024.0, after, heap);
    for (auto& s : sockets) s->Close();
    tp->RunSync([] {});
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    bool echoOnly = argc > 2 && std::string(argv[2]) == "echo";
    if (!echoOnly) {
        benchRunSync();
        benchPostAsync(1);
        benchPostAsync(4);
    }
    constexpr int kRepeats = 5;
    for (int window : {1, 32}) {
        // Interleaved runs, so that both see the same machine state; medians.
        std::vector<double> plain, ours, allocations;
        for (int r = 0; r < kRepeats; ++r) {
            plain.push_back(echoPlain(window, seconds));
            EchoFigures f = echoSocket(window, seconds);
            ours.push_back(f.rate);
            allocations.push_back(f.allocationsPerEcho);
        }
        double p = percentile(plain, 0.5), o = percentile(ours, 0.5);
        std::printf("UDP echo, %zu-byte packets, %d in flight (median of %d): plain loop %.0f packets/s, "
                    "CSocket %.0f packets/s, ratio %.2f; %.2f heap allocations per echoed datagram\n",
                    kPacket, window, kRepeats, p, o, o / p, percentile(allocations, 0.5));
    }
    benchPendingReceives();
    return 0;
}
