// The socket path of the engine: receives read into the worker's buffer
// (and a receive started inside a completion waits for it to return), sends
// that the kernel takes at once or copy what waits, the accepted peer's
// address, the abortive close, the datagram connect whose bind fails, and a
// closed timer or socket letting its processor's worker end.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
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
using Timer = TaskProcessor::CTaskProcessor::CTimer;
using namespace tptest;

namespace {

class SocketPathFamily : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Loopback, SocketPathFamily, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

std::string datagramText(int i) { return "datagram " + std::to_string(i); }

// A chain of RecvFroms as the relay link runs it: each completion starts the
// next receive first and only then looks at its own datagram.
struct RepostChain {
    std::shared_ptr<CSocket> socket;
    int limit = 0;
    Signal signal;
    std::vector<std::string> seen;  // appended on the worker, read after Wait
    void Read() {
        socket->RecvFrom([this](const CSocketEvent& e) {
            if (e.isError) return;
            if (static_cast<int>(seen.size()) + 1 < limit) Read();  // before the data is used
            std::string got(reinterpret_cast<const char*>(e.data), e.bytes);
            signal.Notify([&] { seen.push_back(std::move(got)); });
        });
    }
};

pid_t workerThreadId(const std::shared_ptr<CTaskProcessor>& tp) {
    pid_t tid = 0;
    tp->RunSync([&] { tid = static_cast<pid_t>(::syscall(SYS_gettid)); });
    return tid;
}

bool threadExists(pid_t tid) { return ::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0; }

}  // namespace

// Two and then more datagrams than one read pass takes are queued before the
// chain starts: each completion must see its own datagram although it has
// already started the next receive.
TEST_P(SocketPathFamily, ReceiveStartedInsideACompletionIsReadOnlyAfterItReturns) {
    for (int count : {2, 70}) {
        SCOPED_TRACE(count);
        auto tp = MakeProcessor();
        PlainSocket peer(GetParam(), SOCK_DGRAM);
        sockaddr_union self{};
        RepostChain chain;
        chain.socket = boundUdp(tp, GetParam(), &self);
        ASSERT_TRUE(chain.socket);
        chain.limit = count;
        for (int i = 0; i < count; ++i) {
            std::string t = datagramText(i);
            ASSERT_EQ(::sendto(peer.fd, t.data(), t.size(), 0, &self.sa, CSocket::AddressLength(self)),
                      static_cast<ssize_t>(t.size()));
        }
        tp->RunSync([&] { chain.Read(); });
        ASSERT_TRUE(chain.signal.WaitFor([&] { return static_cast<int>(chain.seen.size()) == count; }));
        std::lock_guard lock(chain.signal.mutex());
        for (int i = 0; i < count; ++i) EXPECT_EQ(chain.seen[i], datagramText(i));
        chain.socket->Close();
    }
}

TEST(SocketPath, LargestDatagramArrivesWhole) {
    auto tp = MakeProcessor();
    PlainSocket peer(AF_INET, SOCK_DGRAM);
    int size = 1 << 20;
    ::setsockopt(peer.fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_union self{};
    auto s = boundUdp(tp, AF_INET, &self);
    ::setsockopt(s->NativeHandle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    constexpr size_t kMax = 65507;  // 65535 less the IPv4 and UDP headers
    std::vector<uint8_t> payload(kMax);
    for (size_t i = 0; i < kMax; ++i) payload[i] = static_cast<uint8_t>(i * 7 + 3);
    Completions got(tp);
    s->RecvFrom(got.Handler());
    ASSERT_EQ(::sendto(peer.fd, payload.data(), kMax, 0, &self.sa, sizeof(sockaddr_in)), static_cast<ssize_t>(kMax));
    ASSERT_TRUE(got.Wait());
    Seen g = got.At(0);
    EXPECT_FALSE(g.isError) << g.errorCode;
    EXPECT_EQ(g.bytes, kMax);
    EXPECT_EQ(g.data, payload);
    EXPECT_EQ(portOf(g.address), portOf(peer.address));
}

// A stream Recv longer than the worker's buffer reads into a buffer of its own.
TEST(SocketPath, StreamRecvLongerThanTheWorkersBufferGetsItsBytes) {
    auto tp = MakeProcessor();
    TcpPair p = connectPair(tp, AF_INET);
    constexpr size_t kSent = 100000;
    std::vector<uint8_t> payload(kSent);
    for (size_t i = 0; i < kSent; ++i) payload[i] = static_cast<uint8_t>(i * 13 + 1);
    ASSERT_EQ(::send(p.theirs, payload.data(), kSent, 0), static_cast<ssize_t>(kSent));
    std::vector<uint8_t> received;
    for (int round = 0; round < 100 && received.size() < kSent; ++round) {
        Completions got(tp);
        p.ours->Recv(CSocket::kRecvFromBufferSize * 3, got.Handler());
        ASSERT_TRUE(got.Wait());
        Seen g = got.At(0);
        ASSERT_FALSE(g.isError) << g.errorCode;
        ASSERT_GT(g.bytes, 0u);
        received.insert(received.end(), g.data.begin(), g.data.end());
    }
    EXPECT_EQ(received, payload);
}

// The caller may reuse its buffer as soon as the call returns, whether the
// kernel took the bytes at once or they had to wait.
TEST(SocketPath, SendToLeavesTheCallersBufferFreeAtOnce) {
    auto tp = MakeProcessor();
    PlainSocket peer(AF_INET, SOCK_DGRAM);
    sockaddr_union self{};
    auto s = boundUdp(tp, AF_INET, &self);
    constexpr int kCount = 50;
    Completions sent(tp);
    char buffer[32];
    for (int i = 0; i < kCount; ++i) {
        std::string t = datagramText(i);
        std::memcpy(buffer, t.data(), t.size());
        s->SendTo(buffer, t.size(), peer.address, 0, sent.Handler());
        std::memset(buffer, 'X', sizeof buffer);
    }
    for (int i = 0; i < kCount; ++i) {
        char got[64];
        ssize_t n = ::recv(peer.fd, got, sizeof got, 0);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(got, static_cast<size_t>(n)), datagramText(i));
    }
    ASSERT_TRUE(sent.Wait(kCount));
    for (int i = 0; i < kCount; ++i) {
        Seen c = sent.At(i);
        EXPECT_TRUE(c.onWorker);
        EXPECT_FALSE(c.isError);
        EXPECT_EQ(c.bytes, datagramText(i).size());
        EXPECT_EQ(portOf(c.address), portOf(peer.address));
    }
}

// A send that finds an earlier one waiting must queue behind it, even when
// the kernel would take its bytes: the stream keeps the order of the calls.
TEST(SocketPath, SendBehindAWaitingSendKeepsTheStreamInOrder) {
    auto tp = MakeProcessor();
    TcpPair p = connectPair(tp, AF_INET);
    int small = 4096;
    ::setsockopt(p.ours->NativeHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    constexpr size_t kBig = 1u << 20;  // far more than the kernel holds unread
    std::vector<uint8_t> big(kBig, 'a');
    Completions sent(tp);
    p.ours->Send(big.data(), big.size(), sent.Handler());
    std::fill(big.begin(), big.end(), 'X');  // the part that waits was copied
    const std::string tail = "tail";
    p.ours->Send(tail.data(), tail.size(), sent.Handler());

    std::vector<uint8_t> received;
    std::vector<uint8_t> buf(1 << 16);
    while (received.size() < kBig + tail.size()) {
        ssize_t n = ::recv(p.theirs, buf.data(), buf.size(), 0);
        ASSERT_GT(n, 0) << "receive stopped at " << received.size();
        received.insert(received.end(), buf.begin(), buf.begin() + n);
    }
    ASSERT_EQ(received.size(), kBig + tail.size());
    for (size_t i = 0; i < kBig; ++i)
        if (received[i] != 'a') FAIL() << "byte " << i << " is " << static_cast<int>(received[i]);
    EXPECT_EQ(std::string(received.end() - 4, received.end()), tail);
    ASSERT_TRUE(sent.Wait(2));
    EXPECT_EQ(sent.At(0).bytes, kBig);
    EXPECT_EQ(sent.At(1).bytes, tail.size());
}

TEST_P(SocketPathFamily, AcceptReportsThePeersAddress) {
    auto tp = MakeProcessor();
    auto listener = CSocket::Create(tp, GetParam(), SOCK_STREAM, IPPROTO_TCP);
    ASSERT_TRUE(listener);
    sockaddr_union where = loopback(GetParam());
    listener->MarkBound();
    ASSERT_EQ(::bind(listener->NativeHandle(), &where.sa, CSocket::AddressLength(where)), 0);
    ASSERT_EQ(::listen(listener->NativeHandle(), 4), 0);
    socklen_t len = sizeof where;
    ::getsockname(listener->NativeHandle(), &where.sa, &len);

    // One accept waits for its connection, one finds it already there.
    for (bool waiting : {true, false}) {
        SCOPED_TRACE(waiting ? "pending accept" : "connection already queued");
        Completions accepted(tp);
        PlainSocket client(GetParam(), SOCK_STREAM);
        if (waiting) {
            ASSERT_TRUE(listener->Accept(accepted.Handler()));
        }
        ASSERT_EQ(::connect(client.fd, &where.sa, CSocket::AddressLength(where)), 0);
        if (!waiting) {
            // The connection is in the backlog once the handshake is done.
            ASSERT_TRUE(listener->Accept(accepted.Handler()));
        }
        ASSERT_TRUE(accepted.Wait());
        Seen a = accepted.At(0);
        ASSERT_FALSE(a.isError) << a.errorCode;
        ASSERT_TRUE(a.accepted);
        EXPECT_EQ(a.address.sa.sa_family, GetParam());
        EXPECT_EQ(portOf(a.address), portOf(client.address));
        if (GetParam() == AF_INET) {
            EXPECT_EQ(a.address.sin.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        } else {
            EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&a.address.sin6.sin6_addr));
        }
        a.accepted->Close();
    }
    listener->Close();
}

// What the far end reads after each way of ending a connection that has a
// receive pending: a FIN (zero bytes) after Close, a reset after Abort.
TEST(SocketPath, AbortResetsThePeerWhereCloseEndsGracefully) {
    struct Case {
        const char* name;
        bool abort;
        ssize_t peerRead;
        int peerError;
    };
    const Case cases[] = {{"Close", false, 0, 0}, {"Abort", true, -1, ECONNRESET}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto tp = MakeProcessor();
        TcpPair p = connectPair(tp, AF_INET);
        Completions got(tp);
        p.ours->Recv(64, got.Handler());
        if (c.abort)
            p.ours->Abort();
        else
            p.ours->Close();
        ASSERT_TRUE(got.Wait());
        EXPECT_TRUE(got.At(0).isError);
        EXPECT_EQ(got.At(0).errorCode, ECANCELED);
        EXPECT_EQ(got.At(0).bytes, kAllOnes);

        char buf[16];
        errno = 0;
        ssize_t n = ::recv(p.theirs, buf, sizeof buf, 0);
        EXPECT_EQ(n, c.peerRead);
        if (c.peerRead < 0) {
            EXPECT_EQ(errno, c.peerError);
        }

        // Later operations fail; the fd is closed once, on the worker.
        Completions later(tp);
        p.ours->Send("x", 1, later.Handler());
        ASSERT_TRUE(later.Wait());
        EXPECT_EQ(later.At(0).errorCode, ESHUTDOWN);
        EXPECT_TRUE(Eventually([&] { return p.ours->NativeHandle() < 0; }));
    }
}

// A datagram Connect whose own bind fails still completes, with that error,
// on the worker inline and posted from elsewhere.
TEST(SocketPath, DatagramConnectWhoseBindFailsCompletesWithTheError) {
    auto tp = MakeProcessor();
    sockaddr_union v4 = loopback(AF_INET, 9);  // the any-address bind of AF_INET fails on an IPv6 socket
    for (bool onWorker : {true, false}) {
        SCOPED_TRACE(onWorker ? "on the worker" : "from another thread");
        auto s = CSocket::Create(tp, AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
        ASSERT_TRUE(s);
        Completions c(tp);
        OperationResult r;
        size_t beforeReturn = 0;
        if (onWorker)
            tp->RunSync([&] {
                r = s->Connect(v4, 0, c.Handler());
                beforeReturn = c.Count();
            });
        else
            r = s->Connect(v4, 0, c.Handler());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.message.rfind("socket cannot be bound ", 0), 0u) << r.message;
        ASSERT_TRUE(c.Wait());
        if (onWorker) {
            EXPECT_EQ(beforeReturn, 1u);  // inline, before Connect returned
        }
        Seen got = c.At(0);
        EXPECT_TRUE(got.onWorker);
        EXPECT_TRUE(got.isError);
        EXPECT_EQ(static_cast<uint32_t>(got.errorCode), r.systemError);
        EXPECT_NE(got.errorCode, 0);
        EXPECT_EQ(got.bytes, kAllOnes);
        EXPECT_EQ(got.op, SocketOp::Connect);
        EXPECT_FALSE(s->IsBound());
        EXPECT_FALSE(Eventually([&] { return c.Count() > 1; }, std::chrono::milliseconds(50)));
    }
}

// The owner keeps a closed timer (due in a minute) and a closed socket (with
// a receive that was pending) after the last reference to the processor has
// gone: the worker thread must end anyway, and the timer's function must be
// released, without waiting for the due time.
TEST(SocketPath, ClosedTimerAndSocketLetTheWorkerEnd) {
    struct Case {
        const char* name;
        bool closeOnWorker;
        bool abort;
    };
    const Case cases[] = {{"closed from this thread", false, false},
                          {"closed on the worker", true, false},
                          {"aborted from this thread", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto tp = MakeProcessor();
        const pid_t worker = workerThreadId(tp);
        ASSERT_TRUE(threadExists(worker));
        std::weak_ptr<CTaskProcessor> weakProcessor = tp;

        auto token = std::make_shared<int>(0);
        std::weak_ptr<int> weakToken = token;
        auto timer = std::make_shared<Timer>(60000, 60000, [token] {}, tp);
        token.reset();
        ASSERT_TRUE(timer->Start());

        sockaddr_union self{};
        auto socket = boundUdp(tp, AF_INET, &self);
        ASSERT_TRUE(socket);
        Completions receive(tp);
        socket->RecvFrom(receive.Handler());

        auto close = [&] {
            timer->CloseTimer();
            if (c.abort)
                socket->Abort();
            else
                socket->Close();
        };
        if (c.closeOnWorker)
            tp->RunSync(close);
        else
            close();
        ASSERT_TRUE(receive.Wait());
        EXPECT_EQ(receive.At(0).errorCode, ECANCELED);

        tp.reset();
        EXPECT_TRUE(Eventually([&] { return weakProcessor.expired(); }, std::chrono::milliseconds(2000)));
        EXPECT_TRUE(Eventually([&] { return !threadExists(worker); }, std::chrono::milliseconds(2000)));
        EXPECT_TRUE(Eventually([&] { return weakToken.expired(); }, std::chrono::milliseconds(2000)));

        // Still held, both stay inert; an operation still completes once.
        EXPECT_TRUE(timer->CloseTimer());
        EXPECT_FALSE(socket->Processor());
        int calls = 0;
        int code = 0;
        socket->RecvFrom([&](const CSocketEvent& e) {
            ++calls;
            code = e.errorCode;
        });
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(code, ESHUTDOWN);
    }
}

// A timer closed from its own expiry lets go of the processor and of its
// function as well, after that expiry has returned.
TEST(SocketPath, TimerClosedInsideItsExpiryReleasesItsFunctionAfterwards) {
    auto tp = MakeProcessor();
    std::weak_ptr<CTaskProcessor> weakProcessor = tp;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> weakToken = token;
    std::shared_ptr<Timer> timer;
    std::atomic<int> runs{0};
    std::atomic<bool> tokenAliveAfterClose{false};
    timer = std::make_shared<Timer>(1, 1,
                                    [token, &timer, &runs, &tokenAliveAfterClose, weakToken] {
                                        ++runs;
                                        timer->CloseTimer();
                                        // Still running: the function and its captures live on.
                                        tokenAliveAfterClose = !weakToken.expired() && *token == 0;
                                    },
                                    tp);
    token.reset();
    ASSERT_TRUE(timer->Start());
    ASSERT_TRUE(Eventually([&] { return runs.load() >= 1; }));
    tp.reset();
    EXPECT_TRUE(Eventually([&] { return weakProcessor.expired() && weakToken.expired(); }));
    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(tokenAliveAfterClose.load());
}
