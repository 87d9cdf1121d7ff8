#include "AdapterBatch.h"

#include <cassert>
#include <chrono>
#include <cstring>
#include <utility>

#include "CpuRelax.h"

namespace TrafficAdapter {

namespace {

// As long as RunSync's spin.
constexpr std::chrono::microseconds kSpin{20};

}  // namespace

CAdapterBatch::CAdapterBatch(TaskProcessor::CTaskProcessor& p, WorkerFunction f) : processor(p), onWorker(std::move(f)) {
    for (Area& a : areas) {
        a.owner = this;
        a.bytes = std::make_unique_for_overwrite<uint8_t[]>(kAreaBytes);
    }
}

CAdapterBatch::~CAdapterBatch() {
    for (const Area& a : areas) waitUntilHandled(a);
    // The worker gives an area back under the mutex and lets go of it last;
    // a spin may have seen the area back before that: taking the mutex once
    // more waits for it.
    std::lock_guard lock(mutex);
}

void CAdapterBatch::handleArea(void* context, bool execute) noexcept {
    Area& a = *static_cast<Area*>(context);
    CAdapterBatch& batch = *a.owner;
    // A processor that takes no more work drops the batch, as it dropped
    // each packet before.
    if (execute)
        for (size_t i = 0; i < a.count; ++i) batch.onWorker(a.bytes.get() + a.slots[i].offset, a.slots[i].length);
    // The reader may reuse the area once `handling` is clear, and end the
    // batch once this lock is let go: nothing of either is touched after.
    std::lock_guard lock(batch.mutex);
    a.handling.store(false, std::memory_order_release);
    batch.handled.notify_one();
}

void CAdapterBatch::waitUntilHandled(const Area& area) {
    // The worker is often about to give the area back: a short spin saves
    // the futex sleep and wake-up, as RunSync's spin does.
    if (!area.handling.load(std::memory_order_acquire)) return;
    auto spinUntil = std::chrono::steady_clock::now() + kSpin;
    for (int i = 1; area.handling.load(std::memory_order_acquire); ++i) {
        if ((i & 63) != 0) {
            CpuRelax::pause();
            continue;
        }
        if (std::chrono::steady_clock::now() < spinUntil) continue;
        std::unique_lock lock(mutex);
        handled.wait(lock, [&] { return !area.handling.load(std::memory_order_acquire); });
        return;
    }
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
    a.handling.store(true, std::memory_order_relaxed);
    if (processor.IsWorkerThread()) {
        // A reader on the worker itself would wait for itself: handled here.
        handleArea(&a, true);
    } else if (!processor.PostItem(&CAdapterBatch::handleArea, &a).ok()) {
        a.handling.store(false, std::memory_order_relaxed);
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
