// Batches: jobs queued by the tunnels, their crypto on the pool, and their
// delivery in order on the batch's thread; and the batch's C interface.
#include "WireGuardBatch.h"
#include "WireGuardPool.h"
#include "WireGuardTunnel.h"

#include <cassert>
#include <new>

using namespace WireGuardBatching;
using namespace WireGuardMessages;
using namespace WireGuardResults;

WireGuardBatch::WireGuardBatch(WireGuardDeliverFunction deliverFunction, void* context)
    : deliver(deliverFunction), deliverContext(context),
      area(new (std::nothrow) uint8_t[AreaBytes]) {}

WireGuardBatch::~WireGuardBatch() {
    // Tunnels that outlive the batch have nothing queued any more.
    for (uint32_t i = delivered; i < count; ++i)
        if (WireGuardTunnel* t = jobs[i].tunnel) {
            t->batch = nullptr;
            t->batchJobs = 0;
        }
}

namespace {
size_t slotSize(size_t bytes) { return (bytes + WireGuardBatch::SlotAlignment - 1) & ~(WireGuardBatch::SlotAlignment - 1); }
} // namespace

void WireGuardBatch::makeRoom(size_t bytes) {
    if ((count == MaxJobs || used + slotSize(bytes) > AreaBytes) && !isRunning)
        run();
}

Job* WireGuardBatch::reserve(size_t bytes, uint32_t& number, uint8_t*& data) {
    const size_t slot = slotSize(bytes);
    if (count == MaxJobs || used + slot > AreaBytes)
        return nullptr;
    number = count++;
    Job& job = jobs[number];
    job = Job{};
    job.offset = uint32_t(used);
    data = area.get() + used;
    used += slot;
    return &job;
}

void WireGuardBatch::cryptJob(void* context, uint32_t index) {
    // Pool thread or the batch's own: only this job's bytes are written.
    auto* b = static_cast<WireGuardBatch*>(context);
    Job& job = b->jobs[b->crypted + index];
    if (!job.tunnel || !job.key)
        return;
    uint8_t* body = Transport(b->area.get() + job.offset).body();
    if (job.kind == JobKind::Seal)
        job.crypted = job.key->seal(job.counter, body, job.length - TransportHeaderSize - TagSize, body);
    else
        job.crypted = job.key->open(job.counter, body, job.length - TransportHeaderSize, body);
}

void WireGuardBatch::cryptQueued() {
    if (crypted == count)
        return;
    WireGuardPool::runAll(&cryptJob, this, count - crypted);
    crypted = count;
}

void WireGuardBatch::deliverJob(uint32_t number) {
    Job& job = jobs[number];
    uint8_t* message = area.get() + job.offset;
    WireGuardResult r = error(WIREGUARD_ERROR_UNKNOWN_INDEX);
    uint8_t* data = message;
    if (WireGuardTunnel* t = job.tunnel) {
        if (--t->batchJobs == 0)
            t->batch = nullptr;
        if (job.kind == JobKind::Seal) {
            r = job.crypted ? toNetwork(job.length) : error(WIREGUARD_ERROR_INTERNAL);
        } else {
            r = t->finishOpen(job, message);
            data = Transport(message).body();
        }
    }
    deliver(deliverContext, number, r, data);
}

void WireGuardBatch::run() {
    if (isRunning)
        return;
    isRunning = true;
    while (delivered < count) {
        cryptQueued();
        while (delivered < crypted)
            deliverJob(delivered++);
    }
    count = crypted = delivered = 0;
    used = 0;
    isRunning = false;
}

void WireGuardBatch::forget(const WireGuardTunnel* tunnel) {
    for (uint32_t i = delivered; i < count; ++i)
        if (jobs[i].tunnel == tunnel) {
            jobs[i].tunnel = nullptr;
            jobs[i].key = nullptr;
        }
}

bool WireGuardTunnel::inOtherBatch(const WireGuardBatch& b) const { return batch && batch != &b; }

void WireGuardTunnel::joinBatch(WireGuardBatch& b) {
    // One batch at a time: two would crypt and deliver the tunnel's jobs in
    // two orders, and a freed tunnel would be forgotten by one of them only.
    assert(!inOtherBatch(b));
    batch = &b;
    ++batchJobs;
}

void WireGuardTunnel::settleBatch() {
    if (batchJobs != 0 && batch)
        batch->cryptQueued();
}

namespace {
// Queues the message when it is for the batch; otherwise what is queued is
// delivered first and the one-by-one call answers. A tunnel's jobs stay in one
// batch, so that their order is one order: the tunnel's other batch is run
// first, and while it runs (a delivery of it queues here) the queue functions
// refuse the tunnel's transport data.
template <typename Queue, typename Call>
WireGuardResult queueOrCall(WireGuardBatch* batch, WireGuardTunnel* tunnel, size_t bytes, Queue queue, Call call) {
    if (!batch || !tunnel)
        return error(WIREGUARD_ERROR_INVALID_ARGUMENT);
    if (tunnel->batch && tunnel->batch != batch)
        tunnel->batch->run();
    batch->makeRoom(bytes);
    WireGuardResult queued;
    if (queue(queued))
        return queued;
    batch->run();
    return call();
}
} // namespace

extern "C" {

WireGuardBatchHandle wireguard_create_batch(WireGuardDeliverFunction deliver, void* context) {
    if (!deliver)
        return nullptr;
    auto* b = new (std::nothrow) WireGuardBatch(deliver, context);
    if (b && !b->made()) {
        delete b;
        return nullptr;
    }
    return b;
}

void wireguard_free_batch(WireGuardBatchHandle batch) { delete batch; }


WireGuardResult wireguard_encapsulate_batched(WireGuardBatchHandle batch, WireGuardTunnelHandle tunnel,
                                              const uint8_t* packet, uint32_t length, uint8_t* out,
                                              uint32_t outSize) {
    return queueOrCall(
        batch, tunnel, WireGuardTunnel::transportSize(length),
        [&](WireGuardResult& queued) { return tunnel->queueTransport(*batch, packet, length, outSize, queued); },
        [&] { return tunnel->encapsulate(packet, length, out, outSize); });
}

WireGuardResult wireguard_decapsulate_batched(WireGuardBatchHandle batch, WireGuardTunnelHandle tunnel,
                                              const uint8_t* datagram, uint32_t length, uint8_t* out,
                                              uint32_t outSize) {
    return queueOrCall(
        batch, tunnel, length,
        [&](WireGuardResult& queued) { return tunnel->queueOpen(*batch, datagram, length, outSize, queued); },
        [&] { return tunnel->decapsulate(datagram, length, out, outSize); });
}

void wireguard_run_batch(WireGuardBatchHandle batch) {
    if (batch)
        batch->run();
}

} // extern "C"
