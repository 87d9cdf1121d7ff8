// The read thread's hand-off to the worker in batches: a burst reaches the
// worker whole and in order, a lone packet is not held back for company, and
// the reader stays within one batch of a busy worker.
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
// was handed, in order.
class Reader : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tp->Init().ok());
        loop = std::async(std::launch::async, [this] {
            return TrafficAdapter::readAdapterInBatches(*adapter, *tp, [this](uint8_t* data, size_t length) {
                std::lock_guard lock(mutex);
                if (!tp->IsWorkerThread()) offWorker = true;
                seen.emplace_back(data, data + length);
                changed.notify_all();
            });
        });
        ASSERT_TRUE(adapter->WaitForReadLoop(5s));
    }
    void TearDown() override {
        adapter->RequestStop();
        ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(loop.get().failed, 0u);
        EXPECT_FALSE(offWorker);
    }
    bool waitSeen(size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return seen.size() >= n; });
    }
    std::vector<Bytes> seenCopy() {
        std::lock_guard lock(mutex);
        return seen;
    }

    std::shared_ptr<MemoryAdapter> adapter = std::make_shared<MemoryAdapter>();
    std::shared_ptr<TaskProcessor::CTaskProcessor> tp = std::make_shared<TaskProcessor::CTaskProcessor>();
    std::future<TrafficAdapter::VpnResult> loop;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Bytes> seen;  // guarded by mutex
    bool offWorker = false;   // guarded by mutex
};

TEST_F(Reader, ABurstReachesTheWorkerWholeAndInOrder) {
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

    ASSERT_TRUE(waitSeen(sent.size(), 10s));
    std::vector<Bytes> got = seenCopy();
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i], sent[i]) << "packet " << i;
}

TEST_F(Reader, ALonePacketIsHandedOverWithoutWaitingForMore) {
    for (size_t i = 0; i < 3; ++i) {
        Bytes p = numbered(i, 60);
        adapter->Inject(p);
        ASSERT_TRUE(waitSeen(i + 1, 5s)) << "packet " << i << " held back";
        EXPECT_EQ(seenCopy()[i], p);
    }
}

TEST_F(Reader, TheReaderStaysWithinOneBatchOfABusyWorker) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> busy{false};
    ASSERT_TRUE(tp->PostAsync([released, &busy] {
                      busy = true;
                      released.wait_for(10s);
                  }).ok());
    ASSERT_TRUE(eventually([&] { return busy.load(); }, 5s));

    const size_t total = 3 * CAdapterBatch::kMaxPackets + 5;
    std::vector<Bytes> sent;
    for (size_t i = 0; i < total; ++i) sent.push_back(numbered(i, 1300));
    adapter->InjectBurst(sent);
    // One full batch is taken and waits for the worker; nothing further is.
    const size_t left = total - CAdapterBatch::kMaxPackets;
    ASSERT_TRUE(eventually([&] { return adapter->PendingFromHost() <= left; }, 5s));
    EXPECT_FALSE(eventually([&] { return adapter->PendingFromHost() < left; }, 200ms));
    EXPECT_TRUE(seenCopy().empty());

    release.set_value();
    ASSERT_TRUE(waitSeen(total, 10s));
    EXPECT_EQ(seenCopy(), sent);
}

}  // namespace
