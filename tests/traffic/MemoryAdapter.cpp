/*
 * Implements the in-memory adapter around one mutex and one condition variable. Inject and
 * InjectBurst fill fromHost, which ReadLoop drains; WritePacket fills toHost, which
 * WaitForHostPacket drains. Start, the scripts and the route log change state under the same lock,
 * and every change notifies changed, so one condition serves the read loop, the host-packet
 * waiters and WaitForReadLoop. RequestStop sets a flag that is never cleared, so once it is set
 * any later ReadLoop returns at once.
 */
#include "MemoryAdapter.h"

#include <cstring>

namespace velmo_test {

using TrafficAdapter::VpnResult;

VpnResult MemoryAdapter::Start(bool isServer, uint32_t network, uint32_t netmask, uint8_t prefixLength,
                               uint32_t ownAddress, const TaskProcessor::sockaddr_union& relay,
                               const std::vector<TrafficAdapter::routePrefix>& routes,
                               const std::vector<TrafficAdapter::routePrefix6>& routes6,
                               std::shared_ptr<CLogTransfer>) {
    // The hook is copied out under the lock and run after it is released, so a hook may call back
    // into the adapter (Inject, StartCalls) without deadlocking on the non-recursive mutex. The
    // call is recorded even when it is scripted to fail.
    std::function<void()> hook;
    bool fail = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Only the count of IPv6 routes is kept.
        starts.push_back({isServer, network, netmask, prefixLength, ownAddress, relay, routes, routes6.size()});
        hook = startHook;
        if (startFailures > 0) {
            --startFailures;
            fail = true;
        }
        changed.notify_all();
    }
    if (hook) hook();
    return fail ? VpnResult::Failure("scripted failure") : VpnResult::Success();
}

VpnResult MemoryAdapter::WritePacket(const uint8_t* data, size_t length) {
    // The argument checks come before the scripted failures, so a null, empty or over-65535-byte
    // write fails without using up one of the n failures.
    if (data == nullptr || length == 0 || length > 65535) return VpnResult::Failure("Cannot write data to VPN");
    std::lock_guard<std::mutex> lock(mutex);
    if (writeFailures > 0) {
        --writeFailures;
        return VpnResult::Failure("Cannot write data to VPN");
    }
    toHost.emplace_back(data, data + length);
    changed.notify_all();
    return VpnResult::Success();
}

VpnResult MemoryAdapter::ReadLoop(const PacketFunction& onPacket, const BurstEndFunction& onBurstEnd) {
    return ReadLoop(onPacket, onBurstEnd, {});
}

VpnResult MemoryAdapter::ReadLoop(const PacketFunction& onPacket, const BurstEndFunction& onBurstEnd,
                                  const RoomFunction& room) {
    // readLoops counts loops running at once; the notify under the lock wakes WaitForReadLoop.
    ++readLoops;
    {
        std::lock_guard<std::mutex> lock(mutex);
        changed.notify_all();
    }
    std::unique_lock<std::mutex> lock(mutex);
    bool inBurst = false;  // a packet was handed on since the last burst end
    for (;;) {
        // The burst end fires once per run of packets: only after at least one was handed on, with
        // the queue empty and no stop pending. With InjectBurst of three packets, onPacket runs
        // three times and then onBurstEnd once.
        if (inBurst && fromHost.empty() && !stopRequested.load() && onBurstEnd) {
            // As the TUN adapter does after EAGAIN: nothing more is at hand.
            inBurst = false;
            lock.unlock();
            onBurstEnd();
            lock.lock();
            continue;  // a packet may have come meanwhile
        }
        changed.wait(lock, [&] { return stopRequested.load() || !fromHost.empty(); });
        // A stop wins over queued packets: whatever is left in fromHost stays there.
        if (stopRequested.load()) break;
        Bytes packet = std::move(fromHost.front());
        fromHost.pop_front();
        inBurst = true;
        // The packet function may block until the engine has handled packets;
        // Inject and the other members must stay usable meanwhile.
        lock.unlock();
        // The room is asked for only with BuildInRoom on; when it lends nothing, the packet is
        // handed on from its own vector, which lives until the next iteration.
        uint8_t* built = buildInRoom && room ? room(packet.size()) : nullptr;
        if (built != nullptr) {
            std::memcpy(built, packet.data(), packet.size());
            onPacket(built, packet.size());
        } else {
            onPacket(packet.data(), packet.size());
        }
        lock.lock();
    }
    --readLoops;
    return VpnResult::Success();
}

// The flag is set before the lock is taken, and the notify under the lock keeps the wakeup from
// falling between a waiter's check of the predicate and its wait.
void MemoryAdapter::RequestStop() {
    stopRequested = true;
    std::lock_guard<std::mutex> lock(mutex);
    changed.notify_all();
}

VpnResult MemoryAdapter::ReplaceRoutes(const std::vector<TrafficAdapter::routePrefix>& routes) {
    std::lock_guard<std::mutex> lock(mutex);
    replaced.push_back(routes);
    return VpnResult::Success();
}

void MemoryAdapter::FailNextStarts(int n) {
    std::lock_guard<std::mutex> lock(mutex);
    startFailures = n;
}

void MemoryAdapter::FailNextWrites(int n) {
    std::lock_guard<std::mutex> lock(mutex);
    writeFailures = n;
}

void MemoryAdapter::SetStartHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex);
    startHook = std::move(hook);
}

void MemoryAdapter::Inject(Bytes packet) {
    std::lock_guard<std::mutex> lock(mutex);
    fromHost.push_back(std::move(packet));
    changed.notify_all();
}

void MemoryAdapter::InjectBurst(std::vector<Bytes> packets) {
    std::lock_guard<std::mutex> lock(mutex);
    for (Bytes& p : packets) fromHost.push_back(std::move(p));
    changed.notify_all();
}

// Takes the oldest packet the engine wrote, or nullopt once the timeout passes with the inbox
// still empty.
std::optional<MemoryAdapter::Bytes> MemoryAdapter::WaitForHostPacket(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, timeout, [&] { return !toHost.empty(); })) return std::nullopt;
    Bytes packet = std::move(toHost.front());
    toHost.pop_front();
    return packet;
}

size_t MemoryAdapter::HostPacketCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return toHost.size();
}

size_t MemoryAdapter::PendingFromHost() const {
    std::lock_guard<std::mutex> lock(mutex);
    return fromHost.size();
}

std::vector<MemoryAdapter::StartCall> MemoryAdapter::StartCalls() const {
    std::lock_guard<std::mutex> lock(mutex);
    return starts;
}

std::vector<std::vector<TrafficAdapter::routePrefix>> MemoryAdapter::ReplacedRoutes() const {
    std::lock_guard<std::mutex> lock(mutex);
    return replaced;
}

bool MemoryAdapter::WaitForReadLoop(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return readLoops.load() > 0; });
}

}  // namespace velmo_test
