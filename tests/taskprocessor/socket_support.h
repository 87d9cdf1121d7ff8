/*
 * Builds the far ends and probes that the socket tests drive the processor's sockets against.
 * PlainSocket and connectPair give a plain blocking peer bound to a kernel-chosen loopback port,
 * and boundUdp does the same for a processor socket. Completions hands out handlers that copy each
 * CSocketEvent into a Seen under its Signal, so the test thread can wait for a count and then read
 * the copies with At. A Completions must outlive every handler it gave out, since each handler
 * captures it by pointer.
 */
#pragma once
// Helpers of the socket tests: loopback addresses, plain blocking far ends,
// a collector of completions and a connected TCP pair.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Socket.h"
#include "TaskProcessor.h"
#include "test_support.h"

namespace tptest {

using TaskProcessor::CSocket;
using TaskProcessor::CSocketEvent;
using TaskProcessor::CTaskProcessor;
using TaskProcessor::SocketOp;
using TaskProcessor::sockaddr_union;

// Every bit set in the 64-bit byte count: the value the tests expect in bytes of a failed
// completion.
inline constexpr uint64_t kAllOnes = ~uint64_t{0};

// Any family other than AF_INET gets the IPv6 loopback; port 0 lets bind pick a free port.
inline sockaddr_union loopback(int family, uint16_t port = 0) {
    sockaddr_union a{};
    if (family == AF_INET) {
        a.sin.sin_family = AF_INET;
        a.sin.sin_port = htons(port);
        a.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
        a.sin6.sin6_family = AF_INET6;
        a.sin6.sin6_port = htons(port);
        a.sin6.sin6_addr = in6addr_loopback;
    }
    return a;
}

// Returns the port in host order, read from the field that matches the family, so two addresses
// can be compared directly.
inline uint16_t portOf(const sockaddr_union& a) { return ntohs(a.sa.sa_family == AF_INET ? a.sin.sin_port : a.sin6.sin6_port); }

// A plain blocking socket bound to loopback: the far end of a test.
struct PlainSocket {
    int fd = -1;
    sockaddr_union address{};
    // Failures are reported through EXPECT rather than ending the test, so fd can stay -1;
    // getsockname records the port the kernel chose in address.
    PlainSocket(int family, int type) {
        fd = ::socket(family, type | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd, 0);
        sockaddr_union a = loopback(family);
        EXPECT_EQ(::bind(fd, &a.sa, CSocket::AddressLength(a)), 0);
        socklen_t len = sizeof address;
        ::getsockname(fd, &address.sa, &len);
        timeval tv{5, 0};  // no blocking call of a test hangs for long
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    ~PlainSocket() {
        if (fd >= 0) ::close(fd);
    }
};

// What one completion reported, with the thread facts around it.
struct Seen {
    bool called = false;
    bool onWorker = false;
    bool isError = false;
    int errorCode = 0;
    uint64_t bytes = 0;
    SocketOp op = SocketOp::Recv;
    sockaddr_union address{};
    std::vector<uint8_t> data;
    std::shared_ptr<CSocket> accepted;
};

inline std::string text(const Seen& s) { return std::string(s.data.begin(), s.data.end()); }

// Collects completions; Wait blocks (bounded) until `count` have arrived.
class Completions {
public:
    explicit Completions(const std::shared_ptr<CTaskProcessor>& tp) : tp_(tp.get()) {}
    // The bytes are copied so At can still return them after the handler has returned; errors and
    // accepts keep data empty, and an accepted socket is held in accepted.
    TaskProcessor::SocketCompletion Handler() {
        return [this](const CSocketEvent& e) {
            Seen s;
            s.called = true;
            s.onWorker = tp_->IsWorkerThread();
            s.isError = e.isError;
            s.errorCode = e.errorCode;
            s.bytes = e.bytes;
            s.op = e.op;
            s.address = e.address;
            if (e.data != nullptr && !e.isError && e.op != SocketOp::Accept) s.data.assign(e.data, e.data + e.bytes);
            s.accepted = e.AcceptedSocket();
            signal_.Notify([&] { seen_.push_back(std::move(s)); });
        };
    }
    // Returns false if count is not reached before the Signal's wait gives up.
    bool Wait(size_t count = 1) {
        return signal_.WaitFor([&] { return seen_.size() >= count; });
    }
    Seen At(size_t i) {
        std::lock_guard lock(signal_.mutex());
        return seen_.at(i);
    }
    size_t Count() {
        std::lock_guard lock(signal_.mutex());
        return seen_.size();
    }

private:
    const CTaskProcessor* tp_;  // not owned: the tests see when the processor goes
    Signal signal_;
    std::vector<Seen> seen_;
};

// MarkBound is called before the plain bind, and self then receives the port the kernel picked.
inline std::shared_ptr<CSocket> boundUdp(const std::shared_ptr<CTaskProcessor>& tp, int family, sockaddr_union* self) {
    auto s = CSocket::Create(tp, family, SOCK_DGRAM, IPPROTO_UDP);
    EXPECT_TRUE(s);
    if (!s) return s;
    sockaddr_union a = loopback(family);
    s->MarkBound();
    EXPECT_EQ(::bind(s->NativeHandle(), &a.sa, CSocket::AddressLength(a)), 0);
    socklen_t len = sizeof *self;
    ::getsockname(s->NativeHandle(), &self->sa, &len);
    return s;
}


// A connected pair: `ours` on the processor, `theirs` a plain blocking socket.
struct TcpPair {
    std::shared_ptr<CSocket> ours;
    int theirs = -1;
    ~TcpPair() {
        if (theirs >= 0) ::close(theirs);
        if (ours) ours->Close();
    }
};

// accept4 runs before waiting on the Connect completion; with a backlog of 1, the one client is
// taken from the listener's queue.
inline TcpPair connectPair(const std::shared_ptr<CTaskProcessor>& tp, int family) {
    TcpPair p;
    PlainSocket listener(family, SOCK_STREAM);
    EXPECT_EQ(::listen(listener.fd, 1), 0);
    p.ours = CSocket::Create(tp, family, SOCK_STREAM, IPPROTO_TCP);
    Completions c(tp);
    EXPECT_TRUE(p.ours->Connect(listener.address, 0, c.Handler()).ok());
    p.theirs = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(p.theirs, 0);
    EXPECT_TRUE(c.Wait());
    EXPECT_FALSE(c.At(0).isError);
    return p;
}


}  // namespace tptest
