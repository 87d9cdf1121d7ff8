#include "AdapterBatch.h"

#include <cstring>
#include <utility>

namespace TrafficAdapter {

CAdapterBatch::CAdapterBatch(TaskProcessor::CTaskProcessor& p, WorkerFunction f)
    : processor(p), onWorker(std::move(f)), area(std::make_unique_for_overwrite<uint8_t[]>(kAreaBytes)) {}

void CAdapterBatch::Add(uint8_t* data, size_t length) {
    if (length > kAreaBytes) {
        HandOver();
        processor.RunSync([&] { onWorker(data, length); });
        return;
    }
    if (kAreaBytes - used < length) HandOver();
    std::memcpy(area.get() + used, data, length);
    slots[count] = {static_cast<uint32_t>(used), static_cast<uint32_t>(length)};
    ++count;
    used += length;
    if (count == kMaxPackets) HandOver();
}

void CAdapterBatch::HandOver() {
    if (count == 0) return;
    // A processor that takes no more work drops the batch, as it dropped
    // each packet before.
    processor.RunSync([this] {
        for (size_t i = 0; i < count; ++i) onWorker(area.get() + slots[i].offset, slots[i].length);
    });
    count = 0;
    used = 0;
}

VpnResult readAdapterInBatches(CVpnWrapper& adapter, TaskProcessor::CTaskProcessor& processor,
                               CAdapterBatch::WorkerFunction onWorker) {
    CAdapterBatch batch(processor, std::move(onWorker));
    VpnResult result = adapter.ReadLoop([&batch](uint8_t* data, size_t length) { batch.Add(data, length); },
                                        [&batch] { batch.HandOver(); });
    batch.HandOver();
    return result;
}

}  // namespace TrafficAdapter
