#include "AdapterBatch.h"

#include <cassert>
#include <cstring>
#include <utility>

namespace TrafficAdapter {

CAdapterBatch::CAdapterBatch(TaskProcessor::CTaskProcessor& p, WorkerFunction f) : processor(p), onWorker(std::move(f)) {
    for (Area& a : areas) {
        a.owner = this;
        a.bytes = std::make_unique_for_overwrite<uint8_t[]>(kAreaBytes);
    }
}

CAdapterBatch::~CAdapterBatch() {
    for (const Area& a : areas) waitUntilHandled(a);
}

void CAdapterBatch::handleArea(void* context, bool execute) noexcept {
    Area& a = *static_cast<Area*>(context);
    CAdapterBatch& batch = *a.owner;
    // A processor that takes no more work drops the batch, as it dropped
    // each packet before.
    if (execute)
        for (size_t i = 0; i < a.count; ++i) batch.onWorker(a.bytes.get() + a.slots[i].offset, a.slots[i].length);
    // The reader may end the batch once this lock is let go: nothing of it
    // is touched after.
    std::lock_guard lock(batch.mutex);
    a.handling = false;
    batch.handled.notify_one();
}

void CAdapterBatch::waitUntilHandled(const Area& area) {
    std::unique_lock lock(mutex);
    handled.wait(lock, [&] { return !area.handling; });
}

CAdapterBatch::Area& CAdapterBatch::filling() {
    Area& a = areas[current];
    if (!currentFree) {
        waitUntilHandled(a);
        currentFree = true;
        a.count = 0;
    }
    return a;
}

uint8_t* CAdapterBatch::Room(size_t length) {
    if (length > kAreaBytes) return nullptr;
    if (kAreaBytes - used < length) HandOver();
    return filling().bytes.get() + used;
}

void CAdapterBatch::Add(uint8_t* data, size_t length) {
    if (length > kAreaBytes) {
        HandOver();
        processor.RunSync([&] { onWorker(data, length); });
        return;
    }
    Area* a = &filling();
    if (data != a->bytes.get() + used) {
        if (kAreaBytes - used < length) {
            HandOver();
            a = &filling();
        }
        std::memcpy(a->bytes.get() + used, data, length);
    }
    // Built in place: Room made sure it fits.
    assert(length <= kAreaBytes - used);
    a->slots[a->count] = {static_cast<uint32_t>(used), static_cast<uint32_t>(length)};
    ++a->count;
    used += length;
    if (a->count == kMaxPackets) HandOver();
}

void CAdapterBatch::HandOver() {
    Area& a = areas[current];
    if (!currentFree || a.count == 0) return;
    {
        std::lock_guard lock(mutex);
        a.handling = true;
    }
    if (processor.IsWorkerThread()) {
        // A reader on the worker itself would wait for itself: handled here.
        handleArea(&a, true);
    } else if (!processor.PostItem(&CAdapterBatch::handleArea, &a).ok()) {
        std::lock_guard lock(mutex);
        a.handling = false;
    }
    current = (current + 1) % kAreas;
    currentFree = false;
    used = 0;
}

void CAdapterBatch::Drain() {
    HandOver();
    for (const Area& a : areas) waitUntilHandled(a);
}

VpnResult readAdapterInBatches(CVpnWrapper& adapter, TaskProcessor::CTaskProcessor& processor,
                               CAdapterBatch::WorkerFunction onWorker) {
    CAdapterBatch batch(processor, std::move(onWorker));
    VpnResult result = adapter.ReadLoop([&batch](uint8_t* data, size_t length) { batch.Add(data, length); },
                                        [&batch] { batch.HandOver(); },
                                        [&batch](size_t length) { return batch.Room(length); });
    batch.Drain();
    return result;
}

}  // namespace TrafficAdapter
