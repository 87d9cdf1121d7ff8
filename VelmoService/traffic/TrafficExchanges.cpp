// Backend exchanges of the engine: one exchange on the calling thread, its
// result applied on the worker, and the three schedulers of the relay link.

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include "Log.h"
#include "RelayWire.h"
#include "StepTrace.h"
#include "Settings.h"
#include "TrafficProcessor.h"

namespace {

constexpr int kMaxInFlight = 20;
constexpr int kMaxSchedulerThreads = 20;
constexpr int64_t kLongNoDataLimit = 60'000'000'000;  // ns
// Host numbers of the network that no peer may take: the network address
// itself, and the NAT, DNS and broadcast addresses at the top.
constexpr uint32_t kFirstPeerId = 1;
constexpr uint32_t kLastPeerId = 65532;

bool isPeerId(uint32_t id) { return id >= kFirstPeerId && id <= kLastPeerId; }

void logLine(CLogTransfer* log, int32_t context, int32_t level, const std::string& text) {
    CLogLine(log, context).Write(level, text);
}

}  // namespace

CTrafficProcessor::dbRequestResult CTrafficProcessor::makeDbRequestSync(bool get, dbRequestReinitRelaySocket reinit) {
    // Count first, so that two racing callers cannot both pass the test.
    uint16_t previous = backendRequestsInFlight.fetch_add(1);
    if (previous > kMaxInFlight) {
        backendRequestsInFlight.fetch_sub(1);
        logLine(log, kLogContextGeneral, 1, "DB request failed: too many active connections");
        return dbRequestResult::failed;
    }
    struct InFlight {
        std::atomic<uint16_t>& count;
        ~InFlight() { count.fetch_sub(1); }
    } inFlight{backendRequestsInFlight};

    int64_t startStamp = monotonicNow();
    StepTrace::Instance().Mark("DB request initialization");
    lastBackendExchangeStart.store(monotonicNow());

    auto cannotUpdate = [this] {
        CLogLine(log, kLogContextGeneral)
            .Write(stopping.load() ? 4 : 1, "DB request failed: update task cannot be made");
        return dbRequestResult::failed;
    };

    // The exchange runs on a copy of the context and the backend address taken
    // on the worker: overlapping exchanges and the status copy share nothing.
    auto tp = processor();
    if (!tp) return cannotUpdate();
    ExchangeInput input;
    if (!tp->RunSync([&] {
              input.context = status.backendContext;
              input.backendAddress = backendAddress;
              input.host = status.backendHost;
              input.isServer = status.isServer;
              input.sessionId = mainSession ? mainSession->sessionId : 0;
              input.instanceKey = instanceKey;
              input.startOfRun = !mainSession;
          }).ok())
        return cannotUpdate();

    // The settings (credential, trust anchors, time-outs) are read once for
    // this exchange and passed down; a file that cannot be read fails it.
    VelmoSettings settings;
    OperationResult outcome = VelmoSettings::Load(settings);
    CBackendClient client(input.host);
    std::string errType;
    if (outcome.ok()) {
        client.requestNetworkData(outcome, input.backendAddress, input.context, get,
                                  std::string(input.instanceKey.view()), errType, !input.isServer, input.sessionId,
                                  settings);
    }
    if (client.ok) backendReached.store(true);

    tp = processor();
    if (!tp) return cannotUpdate();
    dbRequestResult result = dbRequestResult::succeeded;
    if (!tp->RunSync([&] { result = applyDbResult(input, outcome, errType, client, reinit, startStamp); }).ok())
        return cannotUpdate();
    return result;
}

CTrafficProcessor::dbRequestResult CTrafficProcessor::applyDbResult(ExchangeInput& input,
                                                                    const OperationResult& outcome,
                                                                    const std::string& errType,
                                                                    const CBackendClient& client,
                                                                    dbRequestReinitRelaySocket reinit,
                                                                    int64_t startStamp) {
    assertWorker();
    if (startStamp < appliedResultStamp) {
        logLine(log, kLogContextGeneral, 4, "Backend request failed: the newer request applyed");
        return dbRequestResult::succeeded;
    }

    if (outcome.status == 1) {
        CLogLine(log, kLogContextGeneral).Write(1, "Could not connect to backend").Write(3, ": ").Write(3, outcome.message);
        if (stopping.load()) return dbRequestResult::failed;
        std::string text;
        if (errType == "srp_failed") {
            text = "Authentication failed. Please make sure that the provided credentials are correct.";
        } else if (errType == "no_net") {
            text = "Server not found. Please make sure that the provided credentials are correct.";
        } else if (errType == "no_url") {
            text = "URL data not found.";
        } else if (errType == "name_reuse") {
            text = std::string(input.isServer ? "Server" : "Client") + " with this name already exists.";
        }
        if (!text.empty()) {
            logLine(log, kLogContextEngine, 1, text);
        } else {
            text = "Backend request failed";
        }
        setStatusUnlessStopping(3, text);
        if (input.startOfRun) reportStartFailure(text + " (" + outcome.message + ")");
        return dbRequestResult::failed;
    }

    if (stopping.load()) return dbRequestResult::succeeded;

    // A result that would leave the private network or point the relay link
    // at an address we cannot use is refused as a whole.
    uint32_t ownId = client.ownRecord.peerId;
    if (!isPeerId(ownId)) {
        CLogLine(log, kLogContextEngine).Write(1, "Invalid own peer id ") << ownId;
        setStatusUnlessStopping(3, "Backend request failed");
        if (input.startOfRun) reportStartFailure("Backend request failed (invalid own peer id " + std::to_string(ownId) + ")");
        return dbRequestResult::failed;
    }
    TaskProcessor::sockaddr_union newRelay{};
    if (!RelayWire::parseRelayAddress(client.relayIp, client.relayPort, relayAddress, newRelay)) {
        logLine(log, kLogContextEngine, 1, "Relay address cannot be parsed: " + client.relayIp);
        setStatusUnlessStopping(3, "Backend request failed");
        if (input.startOfRun) reportStartFailure("Backend request failed (relay address cannot be parsed: " + client.relayIp + ")");
        return dbRequestResult::failed;
    }

    appliedResultStamp = startStamp;
    // What this exchange learnt (the own record, the PIN hash it derived, the
    // url data, the backend address) becomes the run's.
    status.backendContext = input.context;
    backendAddress = input.backendAddress;

    const std::vector<uint8_t> ownPinHash = status.backendContext.getPinHash();
    const std::string& networkName = status.backendContext.authParams.serverName;
    bool client_ = !status.isServer;
    PeerMap peers;
    for (const peerRecord& record : client.peers) {
        peerParameters p;
        p.secured = record.data.isVerifiedWith(ownPinHash);
        p.name = record.peerName;
        p.publicKey = record.data.publicKey;
        p.server = record.data.isServer;
        p.live = record.live;
        p.stopped = record.data.isStopped;
        p.tunnelId = record.peerId;
        p.os = record.data.osCode;
        if (!isPeerId(p.tunnelId) || p.tunnelId == ownId) {
            logLine(log, kLogContextEngine, 1, "The peer with invalid id is found (" + p.name + ") - skipping");
            continue;
        }
        if (p.server && p.name != networkName) {
            logLine(log, kLogContextEngine, 1, "The server with incorrect name is found (" + p.name + ") - skipping");
            p.server = false;
        }
        if (client_ && p.server && p.stopped) setStatusUnlessStopping(3, "");
        peers[p.tunnelId] = std::move(p);
    }

    if (std::memcmp(&newRelay, &relayAddress, sizeof newRelay) != 0) {
        relayAddressChanged.exchange(true);
        relayAddress = newRelay;
    }
    relayToken = client.relayToken;
    status.ownTunnelId = ownId;
    virtualNetwork.localAddress4.s_addr = virtualNetwork.network4.s_addr | htonl(ownId);
    virtualNetwork.localAddress6 = virtualNetwork.template6;
    uint32_t idBe = htonl(ownId);
    std::memcpy(virtualNetwork.localAddress6.s6_addr + 12, &idBe, 4);

    setPeers(std::move(peers));
    // The routes exclude the link's own endpoints; they follow a move first.
    followMovedEndpoints();

    if (reinit == dbRequestReinitRelaySocket::always ||
        (reinit == dbRequestReinitRelaySocket::ifRelayChanged && relayAddressChanged.load())) {
        if (!reInitRelayConnection()) return dbRequestResult::failed;
    }
    return dbRequestResult::succeeded;
}

void CTrafficProcessor::reportStartFailure(const std::string& line) {
    if (!stopping.load()) startFailureLines.write(line);
}

// ---- schedulers --------------------------------------------------------------

void CTrafficProcessor::updateOnWorker(const std::function<void()>& update) {
    if (auto tp = processor()) tp->RunSync(update);
}

bool CTrafficProcessor::requestRelayExchange(const std::function<void(RelayExchangeRequests&)>& ask) {
    lastBackendExchangeStart.store(monotonicNow());
    std::lock_guard lock(relayExchangeMutex);
    ask(relayExchangeRequests);
    if (relayExchangeThread) return true;  // it runs this one next
    // The count of live scheduler threads: counted first, refused above the limit.
    int32_t previous = connectAttempts.fetch_add(1);
    if (previous > kMaxSchedulerThreads) {
        connectAttempts.fetch_sub(1);
        relayExchangeRequests = {};
        logLine(log, kLogContextGeneral, 1, "DB request failed: too many connection attempts");
        return false;
    }
    try {
        std::thread([self = shared_from_this()] {
            self->runRelayExchanges();
            self->connectAttempts.fetch_sub(1);
        }).detach();
    } catch (const std::system_error&) {
        connectAttempts.fetch_sub(1);
        relayExchangeRequests = {};
        logLine(log, kLogContextGeneral, 1, "DB request failed: thread cannot be made");
        return false;
    }
    relayExchangeThread = true;
    return true;
}

void CTrafficProcessor::runRelayExchanges() {
    std::unique_lock lock(relayExchangeMutex);
    for (;;) {
        relayExchangeWake.wait_until(lock, lastRelayExchange + kRelayExchangeSpacing, [this] { return stopping.load(); });
        if (stopping.load() || !relayExchangeRequests.any()) break;
        const RelayExchangeRequests job = std::exchange(relayExchangeRequests, {});
        lastRelayExchange = std::chrono::steady_clock::now();
        lock.unlock();
        runRelayExchange(job);
        lock.lock();
    }
    // A stopped run asks nothing more.
    relayExchangeRequests = {};
    relayExchangeThread = false;
}

void CTrafficProcessor::wakeRelayExchanges() {
    // Taken so that the stop cannot fall between the thread's test and its wait.
    { std::lock_guard lock(relayExchangeMutex); }
    relayExchangeWake.notify_all();
}

void CTrafficProcessor::runRelayExchange(const RelayExchangeRequests& job) {
    if (stopping.load()) return;
    if (job.rebuild) {
        // Its exchange tells the peers of the relay as it is now: what a
        // restart or a newer configuration would have asked.
        rebuildAfterInactivity();
    } else if (job.afterRestart) {
        if (makeDbRequestSync(true, dbRequestReinitRelaySocket::always) == dbRequestResult::succeeded) {
            updateOnWorker([&] { relayNoDataLimit = kLongNoDataLimit; });
            SendBeatPacketToRelay();
        }
    } else if (makeDbRequestSync(true, dbRequestReinitRelaySocket::ifRelayChanged) == dbRequestResult::succeeded) {
        updateOnWorker([&] {
            relayNoDataLimit = kLongNoDataLimit;
            // An id of the relay a rebuild replaced stays forgotten.
            if (rebuildCount == job.configRebuilds) relayConfigId = std::max(relayConfigId, job.configId);
        });
    } else {
        // So that the next control datagram with a configuration id asks again.
        updateOnWorker([&] { relayConfigId = 0; });
    }
}

void CTrafficProcessor::scheduleDbRequestAfterRestart() {
    requestRelayExchange([](RelayExchangeRequests& r) { r.afterRestart = true; });
}

void CTrafficProcessor::scheduleDbRequestForRebuild() {
    if (!requestRelayExchange([](RelayExchangeRequests& r) { r.rebuild = true; })) {
        // Without its thread the rebuild would never end, and a rebuild blocks
        // every restart: give the watchdog its way back.
        auto clear = [this] { rebuilding = false; };
        if (onWorker()) {
            clear();
        } else {
            updateOnWorker(clear);
        }
    }
}

void CTrafficProcessor::rebuildAfterInactivity() {
    if (stopping.load()) return;
    bool ok = makeDbRequestSync(false, dbRequestReinitRelaySocket::ifRelayChanged) == dbRequestResult::succeeded;
    if (ok) updateOnWorker([&] { relayNoDataLimit = kLongNoDataLimit; });
    if (stopping.load()) return;
    if (ok) {
        updateOnWorker([&] { rebuilding = false; });
        if (!stopping.load()) reInitRelayConnection();
        return;
    }
    // The next try runs after the spacing; this thread is the scheduler, so
    // the request only waits for it.
    requestRelayExchange([](RelayExchangeRequests& r) { r.rebuild = true; });
}

void CTrafficProcessor::scheduleDbRequestForConfig(uint64_t newConfigId, uint64_t oldConfigId) {
    (void)oldConfigId;
    // The rebuild count is worker state; the relay link calls from there.
    uint64_t rebuildsBefore = 0;
    auto readCount = [&] { rebuildsBefore = rebuildCount; };
    if (onWorker()) {
        readCount();
    } else {
        updateOnWorker(readCount);
    }
    bool asked = requestRelayExchange([&](RelayExchangeRequests& r) {
        r.config = true;
        r.configId = std::max(r.configId, newConfigId);
        r.configRebuilds = rebuildsBefore;
    });
    if (!asked) {
        // So that the next control datagram with a configuration id asks again.
        auto clear = [this] { relayConfigId = 0; };
        if (onWorker()) {
            clear();
        } else {
            updateOnWorker(clear);
        }
    }
}
