#pragma once
// Internals of CSocket, shared by its files (Socket.cpp object and closing,
// SocketStart.cpp start and completion of operations, SocketReceive.cpp the
// read pass, SocketStream.cpp accept, connect and abort). Nothing outside
// this folder uses them.

#include <errno.h>
#include <sys/epoll.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "Socket.h"

namespace TaskProcessor::detail {

enum class IoKind { Recv, RecvFrom, Send, SendTo, Accept, Connect };

// What a caller asks for; lives for the call only.
struct Request {
    IoKind kind;
    SocketOp op;
    const uint8_t* data = nullptr;  // a send's bytes, the caller's
    size_t length = 0;              // bytes to receive or to send
    const sockaddr_union* address = nullptr;
    socklen_t addressLength = 0;
    uint32_t flow = 0;  // a batching socket's datagram flow; 0 the socket's own
};

// One started operation; owned by the socket's queue or by the posted
// completion until that has run, then kept by the socket for its next
// operation. Holding `socket` keeps the socket alive.
struct IoContext {
    IoContext* next = nullptr;  // in a queue or the spare list of the socket
    IoKind kind = IoKind::Recv;
    SocketOp op = SocketOp::Recv;
    sockaddr_union address{};
    socklen_t addressLength = 0;
    std::shared_ptr<CSocket> socket;
    SocketCompletion completion;
    // The bytes of a send that has to wait, or the buffer of a Recv longer
    // than the worker's; empty otherwise.
    std::vector<uint8_t> own;
    size_t length = 0;  // bytes to receive; bytes of a send still in `own`
    size_t total = 0;   // bytes of a Send, for its completion
    size_t done = 0;    // bytes of `own` already written
    size_t offset = 0;  // a batched send's place in its socket's send area
    uint32_t flowSlot = 0;  // a batching socket's flow slot of a datagram send
    uint8_t* received = nullptr;  // where a finished receive's bytes are
    std::shared_ptr<CSocket> accepted;

    bool failed = false;
    int error = 0;
    uint64_t bytes = 0;

    void Fail(int code) {
        failed = true;
        error = code;
    }

    // Back to the state of a new context; the captures go here.
    void Clear() noexcept {
        completion = nullptr;
        accepted.reset();
        // A large copy (a stream send that waited) is not worth keeping.
        if (own.capacity() > 4096) std::vector<uint8_t>().swap(own);
        own.clear();
        // `address` is written by whatever operation reads it next.
        addressLength = 0;
        length = total = done = offset = 0;
        flowSlot = 0;
        received = nullptr;
        failed = false;
        error = 0;
        bytes = 0;
        next = nullptr;
    }

    CSocketEvent Event() {
        CSocketEvent e;
        e.op = op;
        if (failed) {
            e.isError = true;
            e.errorCode = error;
            e.bytes = ~uint64_t{0};
            return e;
        }
        e.bytes = bytes;
        switch (kind) {
            case IoKind::Recv:
                e.data = received;
                break;
            case IoKind::RecvFrom:
                e.data = received;
                e.address = address;
                break;
            case IoKind::SendTo:
                e.address = address;
                break;
            case IoKind::Accept:
                e.data = reinterpret_cast<uint8_t*>(&accepted);
                e.address = address;
                break;
            case IoKind::Send:
            case IoKind::Connect:
                break;
        }
        return e;
    }
};

inline bool empty(const IoQueue& q) { return q.head == nullptr; }

inline void push(IoQueue& q, IoContext* c) {
    c->next = nullptr;
    if (q.tail != nullptr)
        q.tail->next = c;
    else
        q.head = c;
    q.tail = c;
}

inline IoContext* pop(IoQueue& q) {
    IoContext* c = q.head;
    q.head = c->next;
    if (q.head == nullptr) q.tail = nullptr;
    c->next = nullptr;
    return c;
}

struct SocketAccess {
    static void OnEvents(CSocket& s, uint32_t events) { s.OnEvents(events); }
    static std::shared_ptr<CSocket> Adopt(const std::shared_ptr<CTaskProcessor>& p, int fd, int kind) {
        return CSocket::Adopt(p, fd, kind);
    }
    static void ReadPass(CSocket& s) { s.ReadPass(); }
    static void DropReadPass(CSocket& s) { s.DropReadPass(); }
    static void Keep(CSocket& s, IoContext* c) noexcept { s.KeepContext(c); }
    static void FlushSends(CSocket& s) { s.FlushSends(); }
};

// Enough for a busy socket's peak of finished sends waiting to complete (a
// full send batch and the completions of the one before); a socket keeps no
// more than it once had in flight.
constexpr int kSpareContexts = 128;
// Receives one read pass completes before the other work of the worker gets
// its turn.
constexpr int kReadsPerPass = 32;

constexpr uint32_t kBaseEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

inline bool isReadSide(IoKind kind) {
    return kind == IoKind::Recv || kind == IoKind::RecvFrom || kind == IoKind::Accept;
}

// Runs one transfer call, repeated on EINTR. True when it is finished (bytes
// or failure in the context), false when it would block.
template <typename Call>
bool transferOnce(IoContext& c, Call call) {
    for (;;) {
        ssize_t n = call();
        if (n >= 0) {
            c.bytes = static_cast<uint64_t>(n);
            return true;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        c.Fail(errno);
        return true;
    }
}

// SocketStart.cpp: runs the completion of a finished context, if it has one.
void runCompletion(IoContext* context) noexcept;
// SocketStart.cpp: after its completion the context goes back to its socket,
// which may be destroyed right there when that was its last reference.
void finish(IoContext* context) noexcept;
// SocketStart.cpp: a posted completion; runs on the worker, then lets the
// context go.
void runPostedCompletion(void* context, bool execute) noexcept;
// SocketReceive.cpp: the posted read pass of a socket.
void runReadPass(void* context, bool execute) noexcept;

// One non-blocking try of the operation (SocketStart.cpp). `source` is where
// a send's bytes are (the caller's on the first try); `buffer` is the
// worker's receive buffer, given only on the worker. True when it is finished
// (the result is in the context), false when it would block.
bool attempt(IoContext& c, int fd, const std::shared_ptr<CTaskProcessor>& processor, const uint8_t* source,
             uint8_t* buffer);
// The tries of each kind, in the files of their concern.
bool attemptReceive(IoContext& c, int fd, uint8_t* buffer);  // SocketReceive.cpp
bool attemptAccept(IoContext& c, int fd, const std::shared_ptr<CTaskProcessor>& processor);  // SocketStream.cpp
bool attemptConnect(IoContext& c, int fd);  // SocketStream.cpp

// The address length to use: the family's for 0, at most the union's.
socklen_t normalizedLength(const sockaddr_union& address, socklen_t length);

}  // namespace TaskProcessor::detail
