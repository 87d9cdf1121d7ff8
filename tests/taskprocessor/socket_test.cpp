// Sockets of the task processor over loopback (IPv4 and IPv6): which thread
// runs a completion and when, cancel and close, and TCP connect, accept and
// full-length sends. The far ends are plain blocking sockets.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "Socket.h"
#include "TaskProcessor.h"
#include "socket_support.h"

using TaskProcessor::CSocket;
using TaskProcessor::CSocketEvent;
using TaskProcessor::CTaskProcessor;
using TaskProcessor::SocketOp;
using TaskProcessor::sockaddr_union;
using namespace tptest;

namespace {

// Parameterised by address family, so each loopback test runs once over IPv4 and once over IPv6.
class SocketFamily : public ::testing::TestWithParam<int> {};
// The name generator gives the instantiations the suffixes "IPv4" and "IPv6" instead of plain
// indices.
INSTANTIATE_TEST_SUITE_P(Loopback, SocketFamily, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

}  // namespace

// A processor made with make_shared but never given Init has no worker, so Create must refuse and
// leave a nonzero errno.
TEST(Socket, CreateOnAProcessorThatIsNotRunningGivesNothing) {
    auto tp = std::make_shared<CTaskProcessor>();
    // errno is cleared first so the check below cannot pass on a stale value.
    errno = 0;
    EXPECT_FALSE(CSocket::Create(tp, AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    EXPECT_NE(errno, 0);
    // On a running processor, a family value the system does not support is refused by the socket
    // call itself, and errno reads EAFNOSUPPORT.
    auto running = MakeProcessor();
    EXPECT_FALSE(CSocket::Create(running, 12345, SOCK_DGRAM, 0));
    EXPECT_EQ(errno, EAFNOSUPPORT);
}

// Connect on a datagram socket first binds to the any-address, which IsBound confirms afterwards,
// and then connects. The test checks both ways its completion can be delivered.
TEST_P(SocketFamily, DatagramConnectCompletesInlineOnTheWorkerAndPostedElsewhere) {
    auto tp = MakeProcessor();
    PlainSocket peer(GetParam(), SOCK_DGRAM);

    // On the worker: the completion has run before Connect returns.
    auto s = CSocket::Create(tp, GetParam(), SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_TRUE(s);
    bool calledBeforeReturn = false;
    CSocketEvent got;
    OperationResult r;
    // Inside RunSync the caller is the worker, so the completion runs inline. `called` is copied
    // out before the lambda ends to prove the handler ran before Connect returned.
    tp->RunSync([&] {
        bool called = false;
        // Here the address length is 0. The second socket below passes CSocket::AddressLength
        // explicitly, and both forms connect.
        r = s->Connect(peer.address, 0, [&](const CSocketEvent& e) {
            called = true;
            got = e;
        });
        calledBeforeReturn = called;
    });
    EXPECT_TRUE(r.ok()) << r.message;
    EXPECT_TRUE(calledBeforeReturn);
    EXPECT_FALSE(got.isError);
    EXPECT_EQ(got.op, SocketOp::Connect);
    // A connect completion carries zero bytes.
    EXPECT_EQ(got.bytes, 0u);
    EXPECT_TRUE(s->IsBound());  // the any-address bind happened

    // From this thread: the completion goes to the worker.
    auto other = CSocket::Create(tp, GetParam(), SOCK_DGRAM, IPPROTO_UDP);
    // Completions collects the events its Handler receives, and onWorker records which thread ran
    // each one.
    Completions c(tp);
    EXPECT_TRUE(other->Connect(peer.address, CSocket::AddressLength(peer.address), c.Handler()).ok());
    // From a foreign thread the completion is posted to the worker instead of running inline, so
    // it must be waited for before it is read.
    ASSERT_TRUE(c.Wait());
    EXPECT_TRUE(c.At(0).onWorker);
    EXPECT_FALSE(c.At(0).isError);
    EXPECT_EQ(c.At(0).op, SocketOp::Connect);

    // The connected socket really talks to the peer.
    Completions sent(tp);
    // The send goes over the connected socket without an address. The peer's blocking recv
    // returning 2 shows that the datagram reached it.
    s->Send("hi", 2, sent.Handler());
    char buf[8];
    EXPECT_EQ(::recv(peer.fd, buf, sizeof buf, 0), 2);
    ASSERT_TRUE(sent.Wait());
    EXPECT_EQ(sent.At(0).bytes, 2u);
    EXPECT_TRUE(sent.At(0).onWorker);
}

// MarkBound skips the implicit any-address bind, so the family mismatch surfaces in connect itself
// rather than in the bind.
TEST(Socket, DatagramConnectFailureCompletesWithTheErrorAndFails) {
    auto tp = MakeProcessor();
    auto s = CSocket::Create(tp, AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_TRUE(s);
    s->MarkBound();
    sockaddr_union wrong = loopback(AF_INET6, 9);  // an IPv6 peer for an IPv4 socket
    CSocketEvent got;
    bool called = false;
    OperationResult r;
    // Run on the worker, so the failure's completion runs inline before Connect returns.
    tp->RunSync([&] {
        r = s->Connect(wrong, 0, [&](const CSocketEvent& e) {
            called = true;
            got = e;
        });
    });
    // On a datagram socket, a failed connect both returns status 1 with the system error and calls
    // the handler with the same code. A stream socket drops the completion instead.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.message.rfind("socket cannot be conected error=", 0), 0u) << r.message;
    EXPECT_TRUE(called);
    EXPECT_TRUE(got.isError);
    EXPECT_EQ(static_cast<uint32_t>(got.errorCode), r.systemError);
    // On failure, bytes holds kAllOnes rather than a count.
    EXPECT_EQ(got.bytes, kAllOnes);
    EXPECT_EQ(got.op, SocketOp::Connect);
}

// With address length 0, SendTo derives the length from the address family. A null buffer with
// length 0 still sends an empty datagram that reaches the peer.
TEST_P(SocketFamily, SendToWithLengthZeroDerivesTheAddressLengthAndSendsAnEmptyDatagram) {
    auto tp = MakeProcessor();
    PlainSocket peer(GetParam(), SOCK_DGRAM);
    sockaddr_union self{};
    // boundUdp fills `self` with the socket's bound address, so the sender's port can be compared
    // later.
    auto s = boundUdp(tp, GetParam(), &self);
    Completions c(tp);
    s->SendTo(nullptr, 0, peer.address, 0, c.Handler());
    s->SendTo("abc", 3, peer.address, 0, c.Handler());
    char buf[16];
    sockaddr_union from{};
    socklen_t len = sizeof from;
    // recvfrom returns 0 for the empty datagram and reports the sender, whose port must be this
    // socket's bound port.
    EXPECT_EQ(::recvfrom(peer.fd, buf, sizeof buf, 0, &from.sa, &len), 0);
    EXPECT_EQ(portOf(from), portOf(self));
    // The datagrams arrive in send order: the empty one first, then "abc".
    EXPECT_EQ(::recv(peer.fd, buf, sizeof buf, 0), 3);
    ASSERT_TRUE(c.Wait(2));
    // Every send completion echoes the destination address, with the socket's family and the
    // peer's port.
    for (size_t i = 0; i < 2; ++i) {
        Seen e = c.At(i);
        EXPECT_TRUE(e.onWorker);
        EXPECT_FALSE(e.isError) << e.errorCode;
        EXPECT_EQ(e.op, SocketOp::Send);
        EXPECT_EQ(e.address.sa.sa_family, GetParam());
        EXPECT_EQ(portOf(e.address), portOf(peer.address));
    }
    // Completions arrive in the order the sends were issued, so index 0 is the empty datagram.
    EXPECT_EQ(c.At(0).bytes, 0u);
    EXPECT_EQ(c.At(1).bytes, 3u);
}

// Two RecvFrom calls are outstanding at once. Each datagram satisfies exactly one receive, in the
// order the receives were queued.
TEST_P(SocketFamily, RecvFromReportsTheDataAndTheSender) {
    auto tp = MakeProcessor();
    PlainSocket peer(GetParam(), SOCK_DGRAM);
    sockaddr_union self{};
    auto s = boundUdp(tp, GetParam(), &self);
    Completions c(tp);
    s->RecvFrom(c.Handler());
    s->RecvFrom(c.Handler());  // queued behind the first
    const char first[] = "first", second[] = "second!";
    ::sendto(peer.fd, first, 5, 0, &self.sa, CSocket::AddressLength(self));
    ::sendto(peer.fd, second, 7, 0, &self.sa, CSocket::AddressLength(self));
    ASSERT_TRUE(c.Wait(2));
    EXPECT_EQ(text(c.At(0)), "first");
    EXPECT_EQ(text(c.At(1)), "second!");
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(c.At(i).onWorker);
        EXPECT_EQ(c.At(i).op, SocketOp::Recv);
        // The address in a receive completion is the sender's, so it carries the peer's port.
        EXPECT_EQ(portOf(c.At(i).address), portOf(peer.address));
    }
}

// Cancel completes the pending receive with ECANCELED. Afterwards every operation is refused with
// ESHUTDOWN, yet the descriptor stays open.
TEST_P(SocketFamily, CancelDuringRecvFromCompletesItOnTheWorkerAndRefusesLaterOperations) {
    auto tp = MakeProcessor();
    sockaddr_union self{};
    auto s = boundUdp(tp, GetParam(), &self);
    Completions c(tp);
    s->RecvFrom(c.Handler());
    s->Cancel();
    ASSERT_TRUE(c.Wait());
    Seen e = c.At(0);
    EXPECT_TRUE(e.onWorker);
    EXPECT_TRUE(e.isError);
    EXPECT_EQ(e.errorCode, ECANCELED);
    EXPECT_EQ(e.bytes, kAllOnes);
    // A cancelled receive reports no sender: the address family stays 0.
    EXPECT_EQ(e.address.sa.sa_family, 0);

    // After Cancel, both a receive and a send are refused. The refusal is still delivered through
    // the handler on the worker, not returned from the call.
    s->RecvFrom(c.Handler());
    s->SendTo("x", 1, self, 0, c.Handler());
    ASSERT_TRUE(c.Wait(3));
    EXPECT_EQ(c.At(1).errorCode, ESHUTDOWN);
    EXPECT_EQ(c.At(2).errorCode, ESHUTDOWN);
    EXPECT_TRUE(c.At(2).onWorker);
    EXPECT_GE(s->NativeHandle(), 0);  // the handle stays open
}

// CancelPending, unlike Cancel, ends only the operations already queued. A receive started
// afterwards works normally and reads the 5 bytes.
TEST(Socket, CancelPendingCompletesPendingOperationsButKeepsTheSocketUsable) {
    auto tp = MakeProcessor();
    PlainSocket peer(AF_INET, SOCK_DGRAM);
    sockaddr_union self{};
    auto s = boundUdp(tp, AF_INET, &self);
    Completions c(tp);
    s->RecvFrom(c.Handler());
    s->CancelPending();
    ASSERT_TRUE(c.Wait());
    EXPECT_EQ(c.At(0).errorCode, ECANCELED);
    s->RecvFrom(c.Handler());
    ::sendto(peer.fd, "again", 5, 0, &self.sa, CSocket::AddressLength(self));
    ASSERT_TRUE(c.Wait(2));
    EXPECT_FALSE(c.At(1).isError);
    EXPECT_EQ(c.At(1).bytes, 5u);
}

// A pending receive keeps its socket alive. After the owner's reference is gone, the weak pointer
// stays valid until the data arrives and the completion has run.
TEST(Socket, OwnerDroppingTheSocketMidReceiveKeepsItUntilTheReceiveCompletes) {
    auto tp = MakeProcessor();
    PlainSocket peer(AF_INET, SOCK_DGRAM);
    sockaddr_union self{};
    auto s = boundUdp(tp, AF_INET, &self);
    std::weak_ptr<CSocket> weak = s;
    std::weak_ptr<CTaskProcessor> weakTp = tp;
    Completions c(tp);
    s->RecvFrom(c.Handler());
    s.reset();
    // The empty RunSync lets the worker run everything queued so far. The socket must still be
    // alive even after that.
    tp->RunSync([] {});
    EXPECT_FALSE(weak.expired());
    ::sendto(peer.fd, "late", 4, 0, &self.sa, CSocket::AddressLength(self));
    ASSERT_TRUE(c.Wait());
    EXPECT_EQ(c.At(0).bytes, 4u);
    // The last reference may be let go a little after the completion returns, on the worker, hence
    // Eventually.
    EXPECT_TRUE(Eventually([&] { return weak.expired(); }));
    tp.reset();  // the socket's destructor may still be letting go of it
    // The socket held its processor too. Once both references are gone, the processor is freed.
    EXPECT_TRUE(Eventually([&] { return weakTp.expired(); }));
}

// Two threads close the socket at once. The descriptor must be closed once only, and the pending
// receive completed once, with ECANCELED.
TEST(Socket, DoubleCloseClosesTheHandleOnceAndAReusedNumberIsLeftAlone) {
    auto tp = MakeProcessor();
    auto s = CSocket::Create(tp, AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_TRUE(s);
    const int fd = s->NativeHandle();
    Completions c(tp);
    s->RecvFrom(c.Handler());
    std::thread other([&] { s->Close(); });
    s->Close();
    other.join();
    tp->RunSync([] {});  // the close runs on the worker
    ASSERT_TRUE(c.Wait());
    EXPECT_EQ(c.At(0).errorCode, ECANCELED);
    // After Close, the handle reads -1, and fcntl on the old number fails, which shows the
    // descriptor was really closed.
    EXPECT_EQ(s->NativeHandle(), -1);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);

    // The number comes back for the next descriptor; nothing of the old
    // socket may touch it.
    int reused = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // POSIX hands out the lowest free number, so a fresh socket gets the old number back, and the
    // test relies on that.
    ASSERT_EQ(reused, fd);
    // Closing again, a RecvFrom on the closed socket and its destructor must all leave the reused
    // descriptor alone. The receive is refused with ESHUTDOWN, and the new descriptor keeps its
    // FD_CLOEXEC flag.
    s->Close();
    s->RecvFrom(c.Handler());
    tp->RunSync([] {});
    s.reset();
    ASSERT_TRUE(c.Wait(2));
    EXPECT_EQ(c.At(1).errorCode, ESHUTDOWN);
    EXPECT_EQ(::fcntl(reused, F_GETFD), FD_CLOEXEC);
    ::close(reused);
}

// A send that fails inside the call (an IPv6 address on an IPv4 socket) still reports through the
// handler. It runs inline when issued on the worker and is posted when issued elsewhere, with the
// same error code both times.
TEST(Socket, ImmediateFailureCompletesInlineOnTheWorkerAndPostedFromElsewhere) {
    auto tp = MakeProcessor();
    auto s = CSocket::Create(tp, AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_TRUE(s);
    sockaddr_union wrong = loopback(AF_INET6, 9);

    bool calledBeforeReturn = false;
    bool onWorker = false;
    int code = 0;
    tp->RunSync([&] {
        bool called = false;
        s->SendTo("x", 1, wrong, 0, [&](const CSocketEvent& e) {
            called = true;
            code = e.errorCode;
            // Recorded inside the handler, because the check concerns the thread that ran it.
            onWorker = tp->IsWorkerThread();
        });
        calledBeforeReturn = called;
    });
    EXPECT_TRUE(calledBeforeReturn);
    EXPECT_TRUE(onWorker);
    EXPECT_NE(code, 0);

    Completions c(tp);
    s->SendTo("x", 1, wrong, 0, c.Handler());
    ASSERT_TRUE(c.Wait());
    EXPECT_TRUE(c.At(0).onWorker);
    EXPECT_TRUE(c.At(0).isError);
    EXPECT_EQ(c.At(0).errorCode, code);
    EXPECT_EQ(c.At(0).bytes, kAllOnes);
    EXPECT_EQ(c.At(0).op, SocketOp::Send);
}

// Even when a send or a receive can finish at once, its completion is deferred until after the
// starting call returns, unlike the immediate failures above.
TEST(Socket, SuccessNeverCompletesInsideTheCallThatStartedIt) {
    auto tp = MakeProcessor();
    PlainSocket peer(AF_INET, SOCK_DGRAM);
    sockaddr_union self{};
    auto s = boundUdp(tp, AF_INET, &self);
    ::sendto(peer.fd, "ready", 5, 0, &self.sa, CSocket::AddressLength(self));
    Signal sig;
    int done = 0;
    bool inlineRun = false;
    bool returned = false;  // touched on the worker only
    tp->RunSync([&] {
        auto handler = [&](const CSocketEvent& e) {
            EXPECT_FALSE(e.isError);
            // `returned` turns true only after both calls have returned on the worker, so a
            // handler that sees it false ran inside one of them.
            if (!returned) inlineRun = true;
            sig.Notify([&] { ++done; });
        };
        s->SendTo("x", 1, peer.address, 0, handler);  // succeeds at once
        s->RecvFrom(handler);                         // data already waiting
        returned = true;
    });
    // Both handlers share one Signal, and done counts them until it reaches 2.
    ASSERT_TRUE(sig.WaitFor([&] { return done == 2; }));
    EXPECT_FALSE(inlineRun);
}

// The listener is bound and set listening by hand through NativeHandle. MarkBound first tells the
// socket it is already bound.
TEST_P(SocketFamily, TcpAcceptConnectAndExchange) {
    auto tp = MakeProcessor();
    auto listener = CSocket::Create(tp, GetParam(), SOCK_STREAM, IPPROTO_TCP);
    ASSERT_TRUE(listener);
    ASSERT_TRUE(listener->IsStream());
    sockaddr_union where = loopback(GetParam());
    listener->MarkBound();
    ASSERT_EQ(::bind(listener->NativeHandle(), &where.sa, CSocket::AddressLength(where)), 0);
    ASSERT_EQ(::listen(listener->NativeHandle(), 4), 0);
    // getsockname fetches the port the system picked for the loopback bind, so the client can
    // connect to it.
    socklen_t len = sizeof where;
    ::getsockname(listener->NativeHandle(), &where.sa, &len);

    Completions accepted(tp), connected(tp);
    ASSERT_TRUE(listener->Accept(accepted.Handler()));
    auto client = CSocket::Create(tp, GetParam(), SOCK_STREAM, IPPROTO_TCP);
    // A stream connect that is merely under way returns ok and completes later through the
    // handler.
    OperationResult r = client->Connect(where, 0, connected.Handler());
    ASSERT_TRUE(r.ok()) << r.message;
    ASSERT_TRUE(connected.Wait());
    ASSERT_TRUE(accepted.Wait());
    EXPECT_FALSE(connected.At(0).isError) << connected.At(0).errorCode;
    EXPECT_EQ(connected.At(0).op, SocketOp::Connect);
    EXPECT_TRUE(connected.At(0).onWorker);
    Seen a = accepted.At(0);
    EXPECT_FALSE(a.isError);
    EXPECT_EQ(a.op, SocketOp::Accept);
    // The accept completion carries the new connection as its own stream CSocket.
    ASSERT_TRUE(a.accepted);
    EXPECT_TRUE(a.accepted->IsStream());

    Completions sent(tp), got(tp);
    // The receive, for at most 64 bytes, is issued before the client sends.
    a.accepted->Recv(64, got.Handler());
    client->Send("hello", 5, sent.Handler());
    ASSERT_TRUE(got.Wait());
    ASSERT_TRUE(sent.Wait());
    EXPECT_EQ(text(got.At(0)), "hello");
    EXPECT_EQ(sent.At(0).bytes, 5u);

    // A graceful close of the far end reads as zero bytes.
    client->Close();
    a.accepted->Recv(64, got.Handler());
    ASSERT_TRUE(got.Wait(2));
    EXPECT_FALSE(got.At(1).isError);
    EXPECT_EQ(got.At(1).bytes, 0u);
    a.accepted->Close();
    listener->Close();
}

// PlainSocket is bound but never listens, so a TCP connect to its port is refused by the loopback
// stack.
TEST_P(SocketFamily, TcpConnectToAClosedPortCompletesWithConnectionRefused) {
    auto tp = MakeProcessor();
    PlainSocket closedPort(GetParam(), SOCK_STREAM);  // bound, never listening
    auto client = CSocket::Create(tp, GetParam(), SOCK_STREAM, IPPROTO_TCP);
    Completions c(tp);
    OperationResult r = client->Connect(closedPort.address, 0, c.Handler());
    // Starting the connect succeeds. The refusal arrives only later, as a completion with
    // ECONNREFUSED and kAllOnes bytes.
    ASSERT_TRUE(r.ok()) << r.message;
    ASSERT_TRUE(c.Wait());
    EXPECT_TRUE(c.At(0).onWorker);
    EXPECT_TRUE(c.At(0).isError);
    EXPECT_EQ(c.At(0).errorCode, ECONNREFUSED);
    EXPECT_EQ(c.At(0).bytes, kAllOnes);
    EXPECT_EQ(c.At(0).op, SocketOp::Connect);
}

// A receive started before the connect has finished must neither take the
// connect's error (the connect would then never complete) nor run ahead of it.
TEST_P(SocketFamily, ReceiveStartedWhileConnectingWaitsForTheConnect) {
    auto tp = MakeProcessor();
    // Both outcomes of the connect are tried: a far end that never listens refuses, and one that
    // listens accepts.
    for (bool listening : {false, true}) {
        SCOPED_TRACE(listening ? "accepted" : "refused");
        PlainSocket far(GetParam(), SOCK_STREAM);
        if (listening) {
            ASSERT_EQ(::listen(far.fd, 1), 0);
        }
        auto client = CSocket::Create(tp, GetParam(), SOCK_STREAM, IPPROTO_TCP);
        Completions c(tp);
        ASSERT_TRUE(client->Connect(far.address, 0, c.Handler()).ok());
        // The receive is queued while the connect is still under way.
        client->Recv(16, c.Handler());
        if (listening) {
            // The far end accepts and only then sends, so data can exist only after the connect
            // has completed.
            int theirs = ::accept4(far.fd, nullptr, nullptr, SOCK_CLOEXEC);
            ASSERT_GE(theirs, 0);
            ASSERT_EQ(::send(theirs, "hi", 2, 0), 2);
            ASSERT_TRUE(c.Wait(2));
            ::close(theirs);
        } else {
            ASSERT_TRUE(c.Wait(2));
        }
        Seen connect = c.At(0), recv = c.At(1);
        EXPECT_EQ(connect.op, SocketOp::Connect);
        EXPECT_EQ(recv.op, SocketOp::Recv);
        if (listening) {
            EXPECT_FALSE(connect.isError) << connect.errorCode;
            EXPECT_EQ(text(recv), "hi");
        } else {
            EXPECT_EQ(connect.errorCode, ECONNREFUSED);
            // After a refused connect, the receive may either fail or read end of stream. Either
            // is accepted, provided it completes after the connect.
            EXPECT_TRUE(recv.isError || recv.bytes == 0);
        }
        client->Close();
    }
}

// For stream sockets, an immediate failure is returned from Connect and the handler is never
// called. First the implicit bind fails on the family mismatch; then, with MarkBound set, connect
// itself fails.
TEST(Socket, StreamConnectThatFailsAtOnceReturnsTheFailureAndDropsTheCompletion) {
    auto tp = MakeProcessor();
    auto client = CSocket::Create(tp, AF_INET, SOCK_STREAM, IPPROTO_TCP);
    Completions c(tp);
    OperationResult bindFailure = client->Connect(loopback(AF_INET6, 9), 0, c.Handler());
    EXPECT_EQ(bindFailure.message.rfind("socket cannot be bound error=", 0), 0u) << bindFailure.message;
    client->MarkBound();
    OperationResult connectFailure = client->Connect(loopback(AF_INET6, 9), 0, c.Handler());
    EXPECT_EQ(connectFailure.message.rfind("socket cannot be connected error=", 0), 0u) << connectFailure.message;
    // Two empty RunSync rounds give any posted completion the chance to run before the count is
    // checked.
    tp->RunSync([] {});
    tp->RunSync([] {});
    EXPECT_EQ(c.Count(), 0u);
}

// Accept on a socket that is not listening returns false with errno EINVAL and delivers nothing
// later.
TEST(Socket, AcceptOnASocketThatIsNotListeningReturnsFalse) {
    auto tp = MakeProcessor();
    auto s = CSocket::Create(tp, AF_INET, SOCK_STREAM, IPPROTO_TCP);
    Completions c(tp);
    EXPECT_FALSE(s->Accept(c.Handler()));
    EXPECT_EQ(errno, EINVAL);
    tp->RunSync([] {});
    EXPECT_EQ(c.Count(), 0u);
}

// Closing the listener completes its pending accept with ECANCELED and no accepted socket.
// Afterwards Accept returns false.
TEST(Socket, CloseCompletesAPendingAcceptWithCancelled) {
    auto tp = MakeProcessor();
    auto listener = CSocket::Create(tp, AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_union where = loopback(AF_INET6);
    ASSERT_EQ(::bind(listener->NativeHandle(), &where.sa, CSocket::AddressLength(where)), 0);
    ASSERT_EQ(::listen(listener->NativeHandle(), 4), 0);
    Completions c(tp);
    ASSERT_TRUE(listener->Accept(c.Handler()));
    listener->Close();
    ASSERT_TRUE(c.Wait());
    EXPECT_EQ(c.At(0).errorCode, ECANCELED);
    EXPECT_FALSE(c.At(0).accepted);
    EXPECT_FALSE(listener->Accept(c.Handler()));
}


// A single Send of 8 MiB (8u << 20 bytes) must complete once, with its full length, and deliver
// every byte intact.
TEST(Socket, EightMebibyteSendCompletesWithItsFullLength) {
    auto tp = MakeProcessor();
    TcpPair p = connectPair(tp, AF_INET);
    constexpr size_t kSize = 8u << 20;
    std::vector<uint8_t> payload(kSize);
    // Each byte is a function of its index, so the receiver checks position as well as content.
    for (size_t i = 0; i < kSize; ++i) payload[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    Completions c(tp);
    p.ours->Send(payload.data(), payload.size(), c.Handler());
    std::fill(payload.begin(), payload.begin() + 16, 0);  // Send copied the data

    std::vector<uint8_t> received;
    received.reserve(kSize);
    std::vector<uint8_t> buf(1 << 16);
    // The blocking peer reads 64 KiB at a time until every byte is in. A recv of 0 or -1 would
    // mean the stream ended early.
    while (received.size() < kSize) {
        ssize_t n = ::recv(p.theirs, buf.data(), buf.size(), 0);
        ASSERT_GT(n, 0) << "receive stopped at " << received.size();
        received.insert(received.end(), buf.begin(), buf.begin() + n);
    }
    ASSERT_TRUE(c.Wait());
    EXPECT_FALSE(c.At(0).isError);
    EXPECT_EQ(c.At(0).bytes, kSize);
    for (size_t i = 0; i < kSize; ++i)
        if (received[i] != static_cast<uint8_t>(i * 2654435761u >> 24)) FAIL() << "byte " << i;
}

// After the far end resets the connection, a receive reports ECONNRESET, and further sends
// complete with errors instead of raising SIGPIPE.
TEST(Socket, SendAfterResetGivesAnErrorNotSigpipe) {
    // SIGPIPE keeps its default action here: a signal would end the test.
    auto tp = MakeProcessor();
    TcpPair p = connectPair(tp, AF_INET6);
    // SO_LINGER on with a zero timeout makes close discard unsent data and reset the connection.
    linger hard{1, 0};
    ::setsockopt(p.theirs, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(p.theirs);  // sends RST
    p.theirs = -1;
    Completions got(tp);
    p.ours->Recv(16, got.Handler());
    ASSERT_TRUE(got.Wait());
    EXPECT_TRUE(got.At(0).isError);
    EXPECT_EQ(got.At(0).errorCode, ECONNRESET);

    Completions sent(tp);
    std::vector<uint8_t> data(100000, 7);
    // Three 100000-byte sends are issued. Each must fail with kAllOnes bytes, and by the third the
    // error is EPIPE.
    for (int i = 0; i < 3; ++i) p.ours->Send(data.data(), data.size(), sent.Handler());
    ASSERT_TRUE(sent.Wait(3));
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(sent.At(i).isError);
        EXPECT_EQ(sent.At(i).bytes, kAllOnes);
    }
    EXPECT_EQ(sent.At(2).errorCode, EPIPE);
}

// A completion posted to the worker runs as a worker callback, where RunSync executes its function
// inline.
TEST(Socket, RunSyncInsideASocketCompletionRunsInline) {
    auto tp = MakeProcessor();
    auto s = CSocket::Create(tp, AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    Signal sig;
    bool done = false, inlineRun = false;
    // The send is issued from the test thread. Only where its handler runs matters here, not
    // whether the send succeeds.
    s->SendTo("x", 1, loopback(AF_INET, 9), 0, [&](const CSocketEvent&) {
        bool ran = false;
        tp->RunSync([&] { ran = true; });
        inlineRun = ran;
        sig.Notify([&] { done = true; });
    });
    ASSERT_TRUE(sig.WaitFor([&] { return done; }));
    EXPECT_TRUE(inlineRun);
}

// Four threads each send 300 datagrams through one socket, while the receiver re-arms RecvFrom
// from inside each of its completions.
TEST(Socket, SendsFromManyThreadsAndAReceiveChainOnTheWorker) {
    auto tp = MakeProcessor();
    sockaddr_union to{}, from{};
    auto receiver = boundUdp(tp, AF_INET, &to);
    auto sender = boundUdp(tp, AF_INET, &from);
    int big = 4 << 20;
    ::setsockopt(receiver->NativeHandle(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    constexpr int kThreads = 4, kEach = 300;

    Signal sig;
    int received = 0;  // worker only, read under the signal's lock
    // onRead captures itself by reference, so each successful receive starts the next one. An
    // error, such as the one after Close, ends the chain.
    std::function<void(const CSocketEvent&)> onRead = [&](const CSocketEvent& e) {
        if (e.isError) return;
        sig.Notify([&] { ++received; });
        receiver->RecvFrom(onRead);
    };
    receiver->RecvFrom(onRead);

    std::atomic<int> sendErrors{0}, sendsDone{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            uint8_t payload[32];
            std::memset(payload, t, sizeof payload);
            for (int i = 0; i < kEach; ++i)
                sender->SendTo(payload, sizeof payload, to, 0, [&](const CSocketEvent& e) {
                    if (e.isError) ++sendErrors;
                    ++sendsDone;
                });
        });
    for (auto& t : threads) t.join();
    // Every datagram must arrive, and every send completion must run without error.
    EXPECT_TRUE(sig.WaitFor([&] { return received == kThreads * kEach; })) << received;
    EXPECT_TRUE(Eventually([&] { return sendsDone.load() == kThreads * kEach; }));
    EXPECT_EQ(sendErrors.load(), 0);
    receiver->Close();  // ends the chain
    // Two empty RunSync rounds let the chain's last, failing completion run before the locals it
    // captures by reference go out of scope.
    tp->RunSync([] {});
    tp->RunSync([] {});
}
