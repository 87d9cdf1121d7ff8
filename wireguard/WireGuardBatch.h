// A batch of transport messages whose crypto runs on the pool. Internal to
// the engine. The batch and its tunnels belong to the thread that makes the
// current call (calls never overlap); during a run the pool's threads read
// the jobs' keys and write only the jobs' bytes and `crypted`.
#pragma once

#include "WireGuardCrypto.h"
#include "WireGuardEngine.h"

#include <cstddef>
#include <cstdint>
#include <memory>

struct WireGuardTunnel;

namespace WireGuardBatching {

enum class JobKind : uint8_t { Seal, Open };

struct Job {
    // Null once the tunnel is freed: the job is then neither crypted nor
    // given to the tunnel, and delivered as an unknown index.
    WireGuardTunnel* tunnel = nullptr;
    // The keypair direction's key. A keypair ends only after the tunnel has
    // crypted its queued jobs (WireGuardTunnel::settleBatch), so the key is
    // alive for as long as the pool may use it.
    const WireGuardCrypto::AeadContext* key = nullptr;
    uint64_t counter = 0;
    uint64_t at = 0;         // the tunnel's clock when queued
    uint32_t offset = 0;     // the message's first byte in the area
    uint32_t length = 0;     // Seal: the whole message; Open: the datagram
    uint32_t localIndex = 0; // Open: the keypair, looked up again once opened
    uint32_t serial = 0;
    JobKind kind = JobKind::Seal;
    bool crypted = false; // written by whichever thread ran the crypto
};

} // namespace WireGuardBatching

struct WireGuardBatch {
    static constexpr uint32_t MaxJobs = WIREGUARD_BATCH_JOBS;
    // A burst of full-sized packets fills the jobs long before the area.
    static constexpr size_t AreaBytes = size_t(1) << 20;
    // Each message starts on its own cache line: two threads never write one.
    static constexpr size_t SlotAlignment = 64;

    WireGuardBatch(WireGuardDeliverFunction deliver, void* context);
    ~WireGuardBatch();
    WireGuardBatch(const WireGuardBatch&) = delete;
    WireGuardBatch& operator=(const WireGuardBatch&) = delete;
    [[nodiscard]] bool made() const { return area != nullptr; }

    // A batch without room for `bytes` more is run first, unless it runs
    // already. Called before a tunnel looks anything up: a run may end
    // keypairs.
    void makeRoom(size_t bytes);
    // Room for a message of `bytes`: its job (to fill in) and bytes, or null
    // when the batch is full.
    WireGuardBatching::Job* reserve(size_t bytes, uint32_t& number, uint8_t*& data);
    // The crypto of every job queued and not crypted yet, on the pool.
    void cryptQueued();
    // cryptQueued, then each job given to its tunnel and delivered in order;
    // repeated while deliveries queue more.
    void run();
    // The tunnel is being freed: its jobs go nowhere.
    void forget(const WireGuardTunnel* tunnel);
    bool running() const { return isRunning; }

private:
    static void cryptJob(void* context, uint32_t index);
    void deliverJob(uint32_t number);

    WireGuardDeliverFunction deliver;
    void* deliverContext;
    std::unique_ptr<uint8_t[]> area;
    WireGuardBatching::Job jobs[MaxJobs];
    uint32_t count = 0;     // jobs queued since the batch was last empty
    uint32_t crypted = 0;   // jobs below this have been crypted
    uint32_t delivered = 0; // jobs below this have been (or are being) delivered
    size_t used = 0;        // bytes of the area taken
    bool isRunning = false;
};
