// The read thread's hand-off to the worker in batches: a burst reaches the
// worker whole and in order, a lone packet is not held back for company, the
// reader stays within one batch of a busy worker, and a read loop that ends in
// the middle of a burst hands over what it read before it returns. Each runs
// with the packets copied into the batch and with them built in the room it
// lends (as the TUN adapter builds segments).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "AdapterBatch.h"
#include "MemoryAdapter.h"
#include "TaskProcessor.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using TrafficAdapter::CAdapterBatch;
using velmo_test::MemoryAdapter;

Bytes numbered(size_t index, size_t length) {
    Bytes p(length);
    for (size_t i = 0; i < length; ++i) p[i] = static_cast<uint8_t>(index * 31 + i);
    return p;
}

template <class P>
bool eventually(P predicate, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::yield();
    }
    return true;
}

// An adapter, a processor and the read thread between them; what the worker
// was handed, in order. The parameter: packets built in the lent room.
class Reader : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_TRUE(tp->Init().ok());
        startLoop();
    }
    // A read loop on a fresh adapter, nothing seen yet.
    void startLoop() {
        adapter = std::make_shared<MemoryAdapter>();
        adapter->BuildInRoom(GetParam());
        {
            std::lock_guard lock(mutex);
            seen.clear();
        }
        loop = std::async(std::launch::async, [this] {
            return TrafficAdapter::readAdapterInBatches(*adapter, *tp, [this](uint8_t* data, size_t length) {
                std::lock_guard lock(mutex);
                if (!tp->IsWorkerThread()) offWorker = true;
                seen.emplace_back(data, data + length);
                if (seen.size() == stopAt) adapter->RequestStop();
                changed.notify_all();
            });
        });
        ASSERT_TRUE(adapter->WaitForReadLoop(5s));
    }
    // Keeps the worker busy with an item of its own until the promise is set.
    std::promise<void> holdWorker() {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        auto busy = std::make_shared<std::atomic<bool>>(false);
        EXPECT_TRUE(tp->PostAsync([released, busy] {
                          *busy = true;
                          released.wait_for(10s);
                      }).ok());
        EXPECT_TRUE(eventually([&] { return busy->load(); }, 5s));
        return release;
    }
    // The worker was handed exactly `sent`, in order.
    void expectSeen(const std::vector<Bytes>& sent, std::chrono::milliseconds timeout) {
        ASSERT_TRUE(waitSeen(sent.size(), timeout));
        std::vector<Bytes> got = seenCopy();
        ASSERT_EQ(got.size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(got[i], sent[i]) << "packet " << i;
    }
    void TearDown() override {
        adapter->RequestStop();
        if (loop.valid()) endLoop();
        EXPECT_FALSE(offWorker);
    }
    void endLoop() {
        ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(loop.get().failed, 0u);
    }
    bool waitSeen(size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return seen.size() >= n; });
    }
    std::vector<Bytes> seenCopy() {
        std::lock_guard lock(mutex);
        return seen;
    }

    std::shared_ptr<MemoryAdapter> adapter;
    std::shared_ptr<TaskProcessor::CTaskProcessor> tp = std::make_shared<TaskProcessor::CTaskProcessor>();
    std::future<TrafficAdapter::VpnResult> loop;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Bytes> seen;  // guarded by mutex
    bool offWorker = false;   // guarded by mutex
    size_t stopAt = 0;        // guarded by mutex; the worker stops the adapter at this packet
};

INSTANTIATE_TEST_SUITE_P(Copied, Reader, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(BuiltInRoom, Reader, ::testing::Values(true));

TEST_P(Reader, ABurstReachesTheWorkerWholeAndInOrder) {
    // Sizes that end batches each way: a full set of slots, a full area
    // (60,000-byte packets), one larger than the whole area, a 1-byte one.
    std::vector<size_t> sizes;
    for (size_t i = 0; i < 150; ++i) sizes.push_back(40 + (i * 37) % 1460);
    for (size_t i = 0; i < 6; ++i) sizes.push_back(60000);
    sizes.push_back(CAdapterBatch::kAreaBytes + 1000);
    sizes.push_back(1);
    for (size_t i = 0; i < 70; ++i) sizes.push_back(1300);
    std::vector<Bytes> sent;
    for (size_t i = 0; i < sizes.size(); ++i) sent.push_back(numbered(i, sizes[i]));
    adapter->InjectBurst(sent);

    expectSeen(sent, 10s);
}

TEST_P(Reader, ALonePacketIsHandedOverWithoutWaitingForMore) {
    for (size_t i = 0; i < 3; ++i) {
        Bytes p = numbered(i, 60);
        adapter->Inject(p);
        ASSERT_TRUE(waitSeen(i + 1, 5s)) << "packet " << i << " held back";
        EXPECT_EQ(seenCopy()[i], p);
    }
}

TEST_P(Reader, TheReaderStaysWithinOneBatchOfABusyWorker) {
    std::promise<void> release = holdWorker();

    const size_t total = 3 * CAdapterBatch::kMaxPackets + 5;
    std::vector<Bytes> sent;
    for (size_t i = 0; i < total; ++i) sent.push_back(numbered(i, 1300));
    adapter->InjectBurst(sent);
    // Two full batches are taken, both queued for the worker, and the next
    // packet, which the reader holds until the worker gives an area back;
    // nothing further is.
    const size_t left = total - CAdapterBatch::kAreas * CAdapterBatch::kMaxPackets - 1;
    ASSERT_TRUE(eventually([&] { return adapter->PendingFromHost() <= left; }, 5s));
    EXPECT_FALSE(eventually([&] { return adapter->PendingFromHost() < left; }, 200ms));
    EXPECT_TRUE(seenCopy().empty());

    release.set_value();
    ASSERT_TRUE(waitSeen(total, 10s));
    EXPECT_EQ(seenCopy(), sent);
}

TEST_P(Reader, ALongBurstOfNumberedPacketsKeepsItsOrderAcrossManyBatches) {
    // Enough to reuse each area many times; sizes that end some batches on
    // their slots and some on their bytes (the 40,000-byte runs).
    const size_t total = 40 * CAdapterBatch::kMaxPackets + 7;
    std::vector<Bytes> sent;
    for (size_t i = 0; i < total; ++i) {
        size_t length = (i / 100) % 3 == 2 ? 40000 : 20 + (i * 53) % 1400;
        Bytes p = numbered(i, length);
        // The index in the first bytes, so that a fault names the packet.
        for (size_t b = 0; b < 4; ++b) p[b] = static_cast<uint8_t>(i >> (8 * b));
        sent.push_back(std::move(p));
    }
    adapter->InjectBurst(sent);
    expectSeen(sent, 20s);
}

TEST_P(Reader, APacketAboveTheAreaKeepsItsPlaceWhileBothAreasAreInHand) {
    // The worker is busy, so the batches before the large packet are still
    // queued when it goes (from the adapter's buffer, by itself).
    std::promise<void> release = holdWorker();

    std::vector<Bytes> sent;
    for (size_t i = 0; i < CAdapterBatch::kMaxPackets + 20; ++i) sent.push_back(numbered(i, 1300));
    sent.push_back(numbered(1000, CAdapterBatch::kAreaBytes + 1));
    for (size_t i = 0; i < 10; ++i) sent.push_back(numbered(2000 + i, 200));
    adapter->InjectBurst(sent);
    // The reader waits in the large packet's hand-off, behind both batches.
    ASSERT_TRUE(eventually([&] { return adapter->PendingFromHost() == 10; }, 5s));
    release.set_value();
    expectSeen(sent, 10s);
}

TEST_P(Reader, AReadLoopEndedInABurstHandsOverEveryPacketItReadAndReturns) {
    // The worker stops the adapter at packet n of a long burst: the loop ends
    // with batches in hand (one handled, one queued or being filled), and
    // returns only once all it took has reached the worker, in order.
    const size_t total = 10 * CAdapterBatch::kMaxPackets;
    for (size_t n : {size_t{1}, CAdapterBatch::kMaxPackets - 1, CAdapterBatch::kMaxPackets,
                     CAdapterBatch::kMaxPackets + 1, 3 * CAdapterBatch::kMaxPackets + 17}) {
        SCOPED_TRACE(n);
        // A fresh loop each time, on the same processor.
        if (n != 1) startLoop();
        {
            std::lock_guard lock(mutex);
            stopAt = n;
        }
        std::vector<Bytes> sent;
        for (size_t i = 0; i < total; ++i) sent.push_back(numbered(i, 1300));
        adapter->InjectBurst(sent);
        endLoop();
        // Once the loop has returned, everything it took was handled: no
        // waiting for any of it.
        const size_t taken = total - adapter->PendingFromHost();
        ASSERT_GE(taken, n);
        expectSeen({sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(taken)}, 0ms);
    }
}

}  // namespace
