// The tunnels' crypto batch: the dispatch queues transport data of every peer
// into one batch, which runs once the worker's current item (a hand-off of
// adapter packets, a read pass of the relay socket, a TCP read) has returned.
// Its crypto runs on the engine's pool; its results come back here in the
// order they were queued, and go on as the one-by-one calls' results did.
#include "TrafficProcessor.h"

void CTrafficProcessor::cryptoQueued(const WireGuardResult& r, const std::shared_ptr<peerSessionInformation>& session,
                                     uint32_t flow) {
    assertWorker();
    const auto job = static_cast<uint32_t>(r.size);
    cryptoSessions[job] = session;
    cryptoFlows[job] = flow;
    if (cryptoRunQueued) return;
    // Off the worker (never: the dispatch runs there) the batch runs at once.
    if (!TaskProcessor::CTaskProcessor::FlushAfterCurrentItem(&CTrafficProcessor::runCryptoBatch,
                                                              shared_from_this())) {
        WireGuardEngine::runBatch(cryptoBatch.get());
        return;
    }
    cryptoRunQueued = true;
}

void CTrafficProcessor::runCryptoBatch(void* engine) noexcept {
    auto* self = static_cast<CTrafficProcessor*>(engine);
    self->assertWorker();
    self->cryptoRunQueued = false;
    WireGuardEngine::runBatch(self->cryptoBatch.get());
}

void CTrafficProcessor::cryptoDelivered(void* engine, uint32_t job, WireGuardResult r, uint8_t* data) {
    auto* self = static_cast<CTrafficProcessor*>(engine);
    self->assertWorker();
    std::shared_ptr<peerSessionInformation> session = std::move(self->cryptoSessions[job]);
    // A session whose tunnel is gone takes nothing more.
    if (!session || !session->tunnel) return;
    const size_t size = static_cast<size_t>(r.size);
    if (r.kind == WireGuardResultKind::WriteToNetwork) {
        self->processWireguardResult(r.kind, session, data, size, self->cryptoFlows[job]);
        return;
    }
    self->acceptedPeerDatagram(session, r, data);
}
