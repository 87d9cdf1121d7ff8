#pragma once
// The hand-off from the adapter read thread to the engine's worker. Packets
// of one burst are copied into one area, made once per read loop and reused,
// and handed over together with one RunSync: when the area is full, and when
// the adapter has no further packet at hand (so a lone packet never waits for
// company). The reader waits for each hand-off, so it never runs ahead of the
// worker by more than one batch, and the worker sees the packets in the order
// they were read.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "TaskProcessor.h"
#include "VpnWrapper.h"

namespace TrafficAdapter {

class CAdapterBatch {
public:
    // A batch ends at whichever comes first. A 1300-byte burst fills the
    // packet slots long before the area.
    static constexpr size_t kMaxPackets = 64;
    static constexpr size_t kAreaBytes = 256 * 1024;

    // Runs on the worker for each packet, in order; data stays valid (and
    // writable) until it returns.
    using WorkerFunction = std::function<void(uint8_t* data, size_t length)>;

    CAdapterBatch(TaskProcessor::CTaskProcessor& processor, WorkerFunction onWorker);
    CAdapterBatch(const CAdapterBatch&) = delete;
    CAdapterBatch& operator=(const CAdapterBatch&) = delete;

    // Reader thread. Copies the packet in; hands the batch over when it is
    // full. A packet larger than the whole area is handed over on its own,
    // from the caller's buffer, after what was collected before it.
    void Add(uint8_t* data, size_t length);
    // Reader thread. Hands over what was collected (nothing when empty) and
    // returns once the worker has handled it.
    void HandOver();

private:
    struct Slot {
        uint32_t offset;
        uint32_t length;
    };

    TaskProcessor::CTaskProcessor& processor;
    WorkerFunction onWorker;
    // Reader thread's, and the worker's during a hand-off (the reader waits).
    std::unique_ptr<uint8_t[]> area;
    Slot slots[kMaxPackets];
    size_t count = 0;
    size_t used = 0;
};

// Runs the adapter's read loop on the calling thread until it ends, handing
// what it reads to the worker in batches; packets read before the loop ended
// are handed over too.
VpnResult readAdapterInBatches(CVpnWrapper& adapter, TaskProcessor::CTaskProcessor& processor,
                               CAdapterBatch::WorkerFunction onWorker);

}  // namespace TrafficAdapter
