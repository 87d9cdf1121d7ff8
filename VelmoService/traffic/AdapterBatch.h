#pragma once
// The hand-off from the adapter read thread to the engine's worker. Packets
// of one burst go into one of two areas, made once per read loop and reused,
// and the area is handed over as one posted item (no allocation, the reader
// does not wait): when it is full, and when the adapter has no further packet
// at hand (so a lone packet never waits for company). The reader meanwhile
// fills the other area, and waits only when it comes back to an area the
// worker still handles: it never runs more than one batch ahead of the
// worker, and the worker sees the packets in the order they were read. An
// adapter that builds packets itself (the segments of a superpacket) may
// build them straight in the area (Room), which saves their copy.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "TaskProcessor.h"
#include "VpnWrapper.h"

namespace TrafficAdapter {

class CAdapterBatch {
public:
    // A batch ends at whichever comes first. A 1300-byte burst fills the
    // packet slots long before the area.
    static constexpr size_t kMaxPackets = 64;
    static constexpr size_t kAreaBytes = 256 * 1024;
    // One the reader fills while the worker handles the other.
    static constexpr size_t kAreas = 2;

    // Runs on the worker for each packet, in order; data stays valid (and
    // writable) until it returns.
    using WorkerFunction = std::function<void(uint8_t* data, size_t length)>;

    CAdapterBatch(TaskProcessor::CTaskProcessor& processor, WorkerFunction onWorker);
    // Waits until the worker is done with every area handed over.
    ~CAdapterBatch();
    CAdapterBatch(const CAdapterBatch&) = delete;
    CAdapterBatch& operator=(const CAdapterBatch&) = delete;

    // Reader thread. Takes the packet into the batch (copied, unless it was
    // built where Room pointed); hands the batch over when it is full. A
    // packet larger than the whole area is handed over on its own, from the
    // caller's buffer with a RunSync, after what was collected before it.
    void Add(uint8_t* data, size_t length);
    // Reader thread. Where a packet of up to `length` bytes may be built so
    // that the Add of it copies nothing; valid until the next call of this
    // batch. Null for a packet larger than the area.
    uint8_t* Room(size_t length);
    // Reader thread. Hands over what was collected (nothing when empty) and
    // returns at once.
    void HandOver();
    // Reader thread. Hands over what was collected and returns once the
    // worker has handled every packet handed over.
    void Drain();

private:
    struct Slot {
        uint32_t offset;
        uint32_t length;
    };
    struct Area {
        CAdapterBatch* owner = nullptr;
        std::unique_ptr<uint8_t[]> bytes;
        // The reader's while it fills the area, the worker's once handed over.
        Slot slots[kMaxPackets];
        size_t count = 0;
        // Handed over, not yet handled: set by the reader, cleared by the
        // worker under owner->mutex (read without it by the reader's spin).
        std::atomic<bool> handling{false};
    };

    // Worker (or, on a processor torn down, whoever drops the item): handles
    // the area's packets and gives the area back.
    static void handleArea(void* context, bool execute) noexcept;
    // Reader thread: the area being filled, once the worker is done with it.
    Area& filling();
    void waitUntilHandled(const Area& area);

    TaskProcessor::CTaskProcessor& processor;
    WorkerFunction onWorker;
    Area areas[kAreas];
    // Reader thread's: the area it fills, whether it has seen that area
    // given back since it last handed it over, and the bytes taken there.
    size_t current = 0;
    bool currentFree = true;
    size_t used = 0;
    std::mutex mutex;  // orders each area's `handling` against the reader's sleep on `handled`
    std::condition_variable handled;
};

// Runs the adapter's read loop on the calling thread until it ends, handing
// what it reads to the worker in batches; packets read before the loop ended
// are handed over too, and handled before it returns.
VpnResult readAdapterInBatches(CVpnWrapper& adapter, TaskProcessor::CTaskProcessor& processor,
                               CAdapterBatch::WorkerFunction onWorker);

}  // namespace TrafficAdapter
