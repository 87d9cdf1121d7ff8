// The batched datagram path of a socket: many datagrams per system call
// (recvmmsg, UDP_SEGMENT, sendmmsg) while every datagram is still one
// operation with one completion, in order, with its own bytes and sender.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Socket.h"
#include "SocketTesting.h"
#include "TaskProcessor.h"
#include "socket_support.h"

using namespace tptest;

namespace {

// Datagram i of a test: its length from the table, its bytes from i.
std::vector<uint8_t> datagram(size_t i, size_t length) {
    std::vector<uint8_t> d(length);
    for (size_t k = 0; k < length; ++k) d[k] = static_cast<uint8_t>(i * 31 + k);
    return d;
}

// A receive chain on `s` that keeps every datagram until `count` arrived.
struct Chain {
    std::shared_ptr<CSocket> socket;
    Signal signal;
    std::vector<Seen> seen;  // under signal's lock
    size_t count;
    std::function<void(const CSocketEvent&)> onRead;

    Chain(std::shared_ptr<CSocket> s, size_t n) : socket(std::move(s)), count(n) {
        onRead = [this](const CSocketEvent& e) {
            Seen got;
            got.isError = e.isError;
            got.errorCode = e.errorCode;
            got.bytes = e.bytes;
            got.address = e.address;
            if (!e.isError && e.data != nullptr) got.data.assign(e.data, e.data + e.bytes);
            bool more = !e.isError;
            signal.Notify([&] {
                seen.push_back(std::move(got));
                more = more && seen.size() < count;
            });
            if (more) socket->RecvFrom(onRead);
        };
    }
    void Start() { socket->RecvFrom(onRead); }
    bool Wait() {
        return signal.WaitFor([&] { return seen.size() >= count; });
    }
};

struct SendResult {
    bool isError = false;
    int errorCode = 0;
    uint64_t bytes = 0;
};

// Sends the datagrams in one work item of the worker, so they form one burst.
std::vector<SendResult> sendBurst(const std::shared_ptr<CTaskProcessor>& tp, const std::shared_ptr<CSocket>& s,
                                  const std::vector<std::vector<uint8_t>>& datagrams,
                                  const std::vector<sockaddr_union>& to) {
    Signal signal;
    std::vector<SendResult> results;  // under signal's lock
    tp->RunSync([&] {
        for (size_t i = 0; i < datagrams.size(); ++i)
            s->SendTo(datagrams[i].data(), datagrams[i].size(), to[i], 0, [&](const CSocketEvent& e) {
                signal.Notify([&] { results.push_back({e.isError, e.errorCode, e.bytes}); });
            });
    });
    EXPECT_TRUE(signal.WaitFor([&] { return results.size() == datagrams.size(); }));
    std::lock_guard lock(signal.mutex());
    return results;
}

// 70 datagrams: runs of equal sizes (one longer than a UDP_SEGMENT train may
// be), a shorter one closing a run, an empty one, sizes that differ each time
// and a large one.
std::vector<size_t> burstLengths() {
    std::vector<size_t> lengths;
    for (int i = 0; i < 40; ++i) lengths.push_back(1332);
    lengths.push_back(700);
    lengths.push_back(0);
    for (int i = 0; i < 20; ++i) lengths.push_back(100 + static_cast<size_t>(i) * 7);
    lengths.push_back(60000);
    for (int i = 0; i < 7; ++i) lengths.push_back(148);
    return lengths;
}

constexpr int kBigReceiveBuffer = 8 << 20;

// Both ends batch, and the receiver's buffer is forced to hold whole bursts.
void batchBoth(CSocket& receiver, CSocket& sender) {
    ASSERT_TRUE(receiver.EnableBatching());
    ASSERT_TRUE(sender.EnableBatching());
    int big = kBigReceiveBuffer;
    ::setsockopt(receiver.NativeHandle(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
}

// The burst's datagrams, one of each length.
std::vector<std::vector<uint8_t>> burstOf(const std::vector<size_t>& lengths) {
    std::vector<std::vector<uint8_t>> datagrams;
    for (size_t i = 0; i < lengths.size(); ++i) datagrams.push_back(datagram(i, lengths[i]));
    return datagrams;
}

class BatchFamily : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Loopback, BatchFamily, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

void expectBurstArrived(const std::vector<size_t>& lengths, const std::vector<Seen>& seen, uint16_t senderPort) {
    ASSERT_EQ(seen.size(), lengths.size());
    for (size_t i = 0; i < lengths.size(); ++i) {
        EXPECT_FALSE(seen[i].isError) << i;
        EXPECT_EQ(seen[i].data, datagram(i, lengths[i])) << "datagram " << i << " of " << lengths[i] << " bytes";
        EXPECT_EQ(portOf(seen[i].address), senderPort) << i;
    }
}

}  // namespace

TEST_P(BatchFamily, ABurstLeavesInFewCallsAndArrivesDatagramByDatagramInOrder) {
    auto tp = MakeProcessor();
    sockaddr_union to{}, from{};
    auto receiver = boundUdp(tp, GetParam(), &to);
    auto sender = boundUdp(tp, GetParam(), &from);
    // Both ends batch: the receiver takes UDP_GRO trains, which loopback
    // hands over whole, and must cut them back into the datagrams.
    ASSERT_NO_FATAL_FAILURE(batchBoth(*receiver, *sender));
    int big = kBigReceiveBuffer;
    ::setsockopt(receiver->NativeHandle(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);

    std::vector<size_t> lengths = burstLengths();
    const std::vector<std::vector<uint8_t>> datagrams = burstOf(lengths);
    Chain chain(receiver, lengths.size());
    chain.Start();

    std::vector<SendResult> results = sendBurst(tp, sender, datagrams, std::vector<sockaddr_union>(lengths.size(), to));
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_FALSE(results[i].isError) << i << ": " << results[i].errorCode;
        EXPECT_EQ(results[i].bytes, lengths[i]) << i;  // each completion reports its own datagram
    }
    ASSERT_TRUE(chain.Wait());
    {
        std::lock_guard lock(chain.signal.mutex());
        expectBurstArrived(lengths, chain.seen, portOf(from));
    }
    CSocket::BatchCounters sent = sender->Counters();
    EXPECT_EQ(sent.datagramsSent, lengths.size());
    EXPECT_EQ(sent.segmentedSends, 2u);  // the run of 1332 closed by the 700, and the 148s
    EXPECT_LE(sent.sendCalls, 2u) << "a burst of " << lengths.size() << " datagrams";
    CSocket::BatchCounters received = receiver->Counters();
    EXPECT_EQ(received.datagramsReceived, lengths.size());
    // 24 messages, two of them trains: more datagrams than one call has
    // slots, so the trains were taken whole and cut here.
    EXPECT_LE(received.receiveCalls, 3u);
    receiver->Close();
    sender->Close();
}

TEST_P(BatchFamily, DatagramsThatWaitedInTheKernelAreReadManyPerCall) {
    auto tp = MakeProcessor();
    sockaddr_union to{};
    auto receiver = boundUdp(tp, GetParam(), &to);
    ASSERT_TRUE(receiver->EnableBatching());
    PlainSocket peer(GetParam(), SOCK_DGRAM);
    std::vector<size_t> lengths = burstLengths();
    for (size_t i = 0; i < lengths.size(); ++i) {
        std::vector<uint8_t> d = datagram(i, lengths[i]);
        ASSERT_EQ(::sendto(peer.fd, d.data(), d.size(), 0, &to.sa, CSocket::AddressLength(to)),
                  static_cast<ssize_t>(d.size()));
    }
    Chain chain(receiver, lengths.size());
    chain.Start();
    ASSERT_TRUE(chain.Wait());
    {
        std::lock_guard lock(chain.signal.mutex());
        expectBurstArrived(lengths, chain.seen, portOf(peer.address));
    }
    // 70 datagrams in 32-slot calls, plus the one that finds nothing.
    EXPECT_LE(receiver->Counters().receiveCalls, 4u);

    // A Recv shorter than its datagram takes what fits, as recv does; the
    // next Recv gets the next datagram.
    const char a[] = "abcdefgh", b[] = "xy";
    ::sendto(peer.fd, a, 8, 0, &to.sa, CSocket::AddressLength(to));
    ::sendto(peer.fd, b, 2, 0, &to.sa, CSocket::AddressLength(to));
    Completions c(tp);
    receiver->Recv(3, c.Handler());
    receiver->Recv(3, c.Handler());
    ASSERT_TRUE(c.Wait(2));
    EXPECT_EQ(text(c.At(0)), "abc");
    EXPECT_EQ(text(c.At(1)), "xy");
    receiver->Close();
}

TEST_P(BatchFamily, RefusedSegmentationSendsTheBurstAsSeparateDatagrams) {
    auto tp = MakeProcessor();
    sockaddr_union to{}, from{};
    auto receiver = boundUdp(tp, GetParam(), &to);
    auto sender = boundUdp(tp, GetParam(), &from);
    ASSERT_NO_FATAL_FAILURE(batchBoth(*receiver, *sender));
    std::vector<size_t> lengths = burstLengths();
    const std::vector<std::vector<uint8_t>> datagrams = burstOf(lengths);
    Chain chain(receiver, lengths.size() * 2);
    chain.Start();

    TaskProcessor::SocketTesting::refuseSegmentation(true);
    std::vector<SendResult> results = sendBurst(tp, sender, datagrams, std::vector<sockaddr_union>(lengths.size(), to));
    TaskProcessor::SocketTesting::refuseSegmentation(false);
    for (size_t i = 0; i < results.size(); ++i) EXPECT_FALSE(results[i].isError) << i << ": " << results[i].errorCode;
    EXPECT_FALSE(sender->Segmenting());
    CSocket::BatchCounters first = sender->Counters();
    EXPECT_EQ(first.segmentedSends, 0u);
    EXPECT_EQ(first.datagramsSent, lengths.size());
    // sendmmsg takes the burst: the refused train and one call for the rest.
    EXPECT_LE(first.sendCalls, 3u);

    // Refused for good on this socket: the next burst does not try again.
    sendBurst(tp, sender, datagrams, std::vector<sockaddr_union>(lengths.size(), to));
    EXPECT_EQ(sender->Counters().segmentedSends, 0u);
    EXPECT_LE(sender->Counters().sendCalls - first.sendCalls, 2u);
    ASSERT_TRUE(chain.Wait());
    {
        std::lock_guard lock(chain.signal.mutex());
        std::vector<Seen> firstBurst(chain.seen.begin(), chain.seen.begin() + static_cast<long>(lengths.size()));
        std::vector<Seen> secondBurst(chain.seen.begin() + static_cast<long>(lengths.size()), chain.seen.end());
        expectBurstArrived(lengths, firstBurst, portOf(from));
        expectBurstArrived(lengths, secondBurst, portOf(from));
    }
    receiver->Close();
    sender->Close();
}

TEST(SocketBatch, BurstToTwoAddressesKeepsEachDatagramWithItsDestination) {
    auto tp = MakeProcessor();
    sockaddr_union toA{}, toB{}, from{};
    auto a = boundUdp(tp, AF_INET, &toA);
    auto b = boundUdp(tp, AF_INET, &toB);
    auto sender = boundUdp(tp, AF_INET, &from);
    ASSERT_TRUE(sender->EnableBatching());
    // Alternating destinations, equal sizes: no train may span both.
    std::vector<std::vector<uint8_t>> datagrams;
    std::vector<sockaddr_union> to;
    for (size_t i = 0; i < 20; ++i) {
        datagrams.push_back(datagram(i, 500));
        to.push_back((i / 3) % 2 == 0 ? toA : toB);
    }
    Chain chainA(a, 0), chainB(b, 0);
    size_t forA = 0;
    for (const auto& t : to) forA += std::memcmp(&t, &toA, sizeof t) == 0 ? 1 : 0;
    chainA.count = forA;
    chainB.count = to.size() - forA;
    chainA.Start();
    chainB.Start();
    std::vector<SendResult> results = sendBurst(tp, sender, datagrams, to);
    for (const SendResult& r : results) EXPECT_FALSE(r.isError);
    ASSERT_TRUE(chainA.Wait());
    ASSERT_TRUE(chainB.Wait());
    size_t ia = 0, ib = 0;
    std::lock_guard la(chainA.signal.mutex());
    std::lock_guard lb(chainB.signal.mutex());
    for (size_t i = 0; i < to.size(); ++i) {
        bool isA = std::memcmp(&to[i], &toA, sizeof toA) == 0;
        const Seen& got = isA ? chainA.seen.at(ia++) : chainB.seen.at(ib++);
        EXPECT_EQ(got.data, datagrams[i]) << i;
    }
    EXPECT_EQ(sender->Counters().sendCalls, 1u);
    a->Close();
    b->Close();
    sender->Close();
}

TEST(SocketBatch, CancelSendsWhatTheBurstCollectedAndRefusesLaterSends) {
    auto tp = MakeProcessor();
    sockaddr_union from{};
    auto sender = boundUdp(tp, AF_INET, &from);
    ASSERT_TRUE(sender->EnableBatching());
    PlainSocket peer(AF_INET, SOCK_DGRAM);
    Completions c(tp);
    const char stop[] = "stop datagram";
    tp->RunSync([&] {
        sender->SendTo(stop, sizeof stop, peer.address, 0, c.Handler());
        sender->Cancel();
        sender->SendTo(stop, sizeof stop, peer.address, 0, c.Handler());
    });
    ASSERT_TRUE(c.Wait(2));
    // The refused send fails inline on the worker, so it completes first.
    EXPECT_TRUE(c.At(0).isError);
    EXPECT_EQ(c.At(0).errorCode, ESHUTDOWN);
    EXPECT_FALSE(c.At(1).isError);
    EXPECT_EQ(c.At(1).bytes, sizeof stop);
    char got[64] = {};
    EXPECT_EQ(::recv(peer.fd, got, sizeof got, 0), static_cast<ssize_t>(sizeof stop));
    EXPECT_STREQ(got, stop);
    sender->Close();
}

TEST(SocketBatch, SendsFromOtherThreadsGoAtOnceAndAStreamSocketCannotBatch) {
    auto tp = MakeProcessor();
    sockaddr_union from{};
    auto sender = boundUdp(tp, AF_INET, &from);
    ASSERT_TRUE(sender->EnableBatching());
    PlainSocket peer(AF_INET, SOCK_DGRAM);
    Completions c(tp);
    sender->SendTo("x", 1, peer.address, 0, c.Handler());
    char got[4];
    EXPECT_EQ(::recv(peer.fd, got, sizeof got, 0), 1);  // sent in the call, as before
    ASSERT_TRUE(c.Wait(1));
    EXPECT_EQ(sender->Counters().sendCalls, 0u);
    sender->Close();

    auto stream = CSocket::Create(tp, AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_TRUE(stream);
    EXPECT_FALSE(stream->EnableBatching());
    stream->Close();
}
