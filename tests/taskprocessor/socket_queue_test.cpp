// The sends that wait on a datagram socket whose uplink is slower than its
// sender: capped at a few kernel send buffers, the rest dropped and counted,
// and on a batching socket the flow with the most bytes waiting is the one
// that loses. Also the train that the path's MTU refuses. In namespaces of
// their own: "a" sends over a veth shaped with tbf to a receiver in "b" that
// never reads. Without CAP_NET_ADMIN the tests skip.

#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <thread>
#include <vector>

#include "Netns.h"
#include "Socket.h"
#include "socket_support.h"

using namespace tptest;

namespace {

constexpr char kReceiver[] = "10.231.0.2";
constexpr uint16_t kReceiverPort = 9000;
constexpr size_t kDatagram = 1200;
// A tiny kernel buffer (the kernel doubles it), so that a cap of a few of
// them drains in a fraction of a second at the shaped rate.
constexpr int kSendBuffer = 4096;

sockaddr_union receiverAddress() {
    sockaddr_union a{};
    a.sin.sin_family = AF_INET;
    a.sin.sin_port = htons(kReceiverPort);
    inet_pton(AF_INET, kReceiver, &a.sin.sin_addr);
    return a;
}

// What the sends of a test reported, by the flow they were sent in.
struct FlowResults {
    Signal signal;
    std::map<uint32_t, std::vector<int>> errors;  // under signal's lock: 0 for a success
    size_t total = 0;                             // under signal's lock

    TaskProcessor::SocketCompletion handler(uint32_t flow) {
        return [this, flow](const CSocketEvent& e) {
            signal.Notify([&] {
                errors[flow].push_back(e.isError ? e.errorCode : 0);
                ++total;
            });
        };
    }
    bool waitFor(size_t count) {
        return signal.WaitFor([&] { return total >= count; }, 20s);
    }
    size_t count(uint32_t flow, int error) {
        std::lock_guard lock(signal.mutex());
        size_t n = 0;
        for (int e : errors[flow]) n += e == error;
        return n;
    }
};

class SendQueue : public ::testing::Test {
protected:
    void SetUp() override {
        if (!velmo_test::canMakeNamespaces()) GTEST_SKIP() << "needs CAP_NET_ADMIN and ip(8)";
        a = std::make_unique<velmo_test::Netns>("qa");
        b = std::make_unique<velmo_test::Netns>("qb");
        ASSERT_TRUE(a->ok && b->ok);
        ASSERT_TRUE(velmo_test::joinWithVeth(*a, "10.231.0.1/24", *b, std::string(kReceiver) + "/24", "q"));
        // 1 Mbit/s, and a qdisc that holds more than the sender's buffer:
        // the kernel buffer fills and the socket's sends have to wait.
        ASSERT_TRUE(a->run("sh -c 'tc qdisc add dev $(ls /sys/class/net | grep ^va) root tbf rate 1mbit burst 4kb "
                           "limit 1mb'"));
        // A receiver that never reads.
        std::thread([&] {
            velmo_test::NetnsReturn back;
            if (!b->enter()) return;
            receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_union at = receiverAddress();
            if (::bind(receiver, &at.sa, sizeof at.sin) != 0) {
                ::close(receiver);
                receiver = -1;
            }
        }).join();
        ASSERT_GE(receiver, 0);
        back = std::make_unique<velmo_test::NetnsReturn>();
        ASSERT_TRUE(a->enter());
        tp = MakeProcessor();
    }
    void TearDown() override {
        if (socket) socket->Close();
        socket.reset();
        tp.reset();
        back.reset();
        if (receiver >= 0) ::close(receiver);
    }

    std::shared_ptr<CSocket> makeSender(bool batching) {
        auto s = CSocket::Create(tp, AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        EXPECT_TRUE(s);
        if (!s) return s;
        if (batching) {
            EXPECT_TRUE(s->EnableBatching());
        }
        int size = kSendBuffer;
        EXPECT_EQ(::setsockopt(s->NativeHandle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
        return s;
    }

    static size_t expectedLimit(const CSocket& s) {
        int size = 0;
        socklen_t length = sizeof size;
        ::getsockopt(s.NativeHandle(), SOL_SOCKET, SO_SNDBUF, &size, &length);
        return CSocket::kQueuedSendBuffers * static_cast<size_t>(size);
    }

    std::unique_ptr<velmo_test::Netns> a, b;
    std::unique_ptr<velmo_test::NetnsReturn> back;
    int receiver = -1;
    std::shared_ptr<CTaskProcessor> tp;
    std::shared_ptr<CSocket> socket;
};

// One flow, sent from another thread and from the worker: what waits never
// passes the cap, the datagrams past it fail with ENOBUFS and are counted,
// and the queue drains to nothing.
TEST_F(SendQueue, ADatagramSocketCapsWhatWaitsAndDropsWhatPassesTheCap) {
    socket = makeSender(false);
    ASSERT_TRUE(socket);
    const std::vector<uint8_t> payload(kDatagram, 0x5a);
    const sockaddr_union to = receiverAddress();
    FlowResults results;
    constexpr size_t kEach = 150;
    for (size_t i = 0; i < kEach; ++i) socket->SendTo(payload.data(), payload.size(), to, 0, results.handler(0));
    tp->RunSync([&] {
        for (size_t i = 0; i < kEach; ++i) socket->SendTo(payload.data(), payload.size(), to, 0, results.handler(0));
    });
    ASSERT_TRUE(results.waitFor(2 * kEach));

    const CSocket::SendQueueCounters q = socket->SendQueue();
    EXPECT_EQ(q.limitBytes, expectedLimit(*socket));
    EXPECT_GT(q.peakQueuedBytes, 0u);
    EXPECT_LE(q.peakQueuedBytes, q.limitBytes);
    EXPECT_EQ(q.queuedBytes, 0u);
    EXPECT_GT(q.droppedDatagrams, 0u);
    EXPECT_EQ(results.count(0, ENOBUFS), q.droppedDatagrams);
    EXPECT_EQ(results.count(0, 0) + q.droppedDatagrams, 2 * kEach);
}

// A batching socket carries many flows: a busy one fills the cap, and the
// datagrams of the others that come later still leave, each taking the room
// of the busy flow's oldest waiting one; the socket's own datagrams (flow 0)
// are never the ones dropped.
TEST_F(SendQueue, ABusyFlowLosesItsDatagramsAndTheOtherFlowsKeepTheirs) {
    socket = makeSender(true);
    ASSERT_TRUE(socket);
    const std::vector<uint8_t> bulk(kDatagram, 0x11);
    const std::vector<uint8_t> small(300, 0x22);
    const std::vector<uint8_t> beat(100, 0x33);
    const sockaddr_union to = receiverAddress();
    FlowResults results;
    constexpr uint32_t kBusy = 7, kQuiet = 9, kOther = 4000;
    constexpr size_t kBulk = 400, kFew = 5;
    tp->RunSync([&] {
        for (size_t i = 0; i < kBulk; ++i) {
            socket->SendTo(bulk.data(), bulk.size(), to, 0, results.handler(kBusy), kBusy);
            // Now and then a datagram of the quiet flows, once the cap is full.
            if (i >= kBulk - kFew * 10 && i % 10 == 0) {
                socket->SendTo(small.data(), small.size(), to, 0, results.handler(kQuiet), kQuiet);
                socket->SendTo(small.data(), small.size(), to, 0, results.handler(kOther), kOther);
                socket->SendTo(beat.data(), beat.size(), to, 0, results.handler(0));
            }
        }
    });
    ASSERT_TRUE(results.waitFor(kBulk + 3 * kFew));

    const CSocket::SendQueueCounters q = socket->SendQueue();
    EXPECT_EQ(q.limitBytes, expectedLimit(*socket));
    EXPECT_LE(q.peakQueuedBytes, q.limitBytes);
    EXPECT_GT(q.droppedDatagrams, 0u);
    EXPECT_EQ(results.count(kBusy, ENOBUFS), q.droppedDatagrams);
    EXPECT_EQ(results.count(kQuiet, 0), kFew);
    EXPECT_EQ(results.count(kOther, 0), kFew);
    EXPECT_EQ(results.count(0, 0), kFew);
    EXPECT_EQ(q.queuedBytes, 0u);
}

// A train whose segments do not fit the path's MTU is refused with EINVAL
// and sent apart; the socket remembers, so later bursts of that size go
// apart at once instead of paying a refused call each.
TEST(SendTrain, ATrainTooLargeForThePathIsNotTriedAgain) {
    if (!velmo_test::canMakeNamespaces()) GTEST_SKIP() << "needs CAP_NET_ADMIN and ip(8)";
    velmo_test::Netns ns("qm");
    ASSERT_TRUE(ns.ok);
    ASSERT_TRUE(ns.run("ip link set lo mtu 1280"));
    velmo_test::NetnsReturn back;
    ASSERT_TRUE(ns.enter());
    auto tp = MakeProcessor();
    PlainSocket receiver(AF_INET, SOCK_DGRAM);
    int big = 4 << 20;
    ::setsockopt(receiver.fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    sockaddr_union self{};
    auto sender = boundUdp(tp, AF_INET, &self);
    ASSERT_TRUE(sender);
    ASSERT_TRUE(sender->EnableBatching());

    const std::vector<uint8_t> large(1300, 0x44);  // fragments alone, no segment fits
    const std::vector<uint8_t> fits(1000, 0x55);
    auto burst = [&](const std::vector<uint8_t>& datagram, size_t count) {
        Signal signal;
        size_t done = 0, failed = 0;
        tp->RunSync([&] {
            for (size_t i = 0; i < count; ++i)
                sender->SendTo(datagram.data(), datagram.size(), receiver.address, 0, [&](const CSocketEvent& e) {
                    signal.Notify([&] {
                        ++done;
                        failed += e.isError;
                    });
                });
        });
        EXPECT_TRUE(signal.WaitFor([&] { return done == count; }));
        std::lock_guard lock(signal.mutex());
        EXPECT_EQ(failed, 0u);
    };

    burst(large, 10);
    const CSocket::BatchCounters first = sender->Counters();
    EXPECT_EQ(first.refusedTrains, 1u);
    EXPECT_EQ(first.datagramsSent, 10u);
    burst(large, 10);
    const CSocket::BatchCounters second = sender->Counters();
    EXPECT_EQ(second.refusedTrains, 1u);
    EXPECT_EQ(second.sendCalls - first.sendCalls, 1u);  // one sendmmsg, no refused train before it
    EXPECT_TRUE(sender->Segmenting());
    // Segments that fit still go as a train.
    burst(fits, 10);
    const CSocket::BatchCounters third = sender->Counters();
    EXPECT_EQ(third.refusedTrains, 1u);
    EXPECT_EQ(third.segmentedSends - second.segmentedSends, 1u);

    // Every datagram arrived whole.
    size_t arrived = 0;
    std::vector<uint8_t> buffer(2000);
    while (::recv(receiver.fd, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) ++arrived;
    EXPECT_EQ(arrived, 30u);
    sender->Close();
}

}  // namespace
