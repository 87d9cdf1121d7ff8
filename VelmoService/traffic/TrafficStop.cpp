// Stop of a run: stopVPN on the caller's thread, the stop sequence on the
// worker, and the two short threads that tell the backend and the relay. The
// guard Reseter2, held by the sequence and both threads, ends the stop when
// the last of them lets go.

#include <chrono>
#include <thread>

#include "Log.h"
#include "RelayWire.h"
#include "TrafficProcessor.h"

namespace {

// Each backend try is followed by a one-second wait unless it succeeds or is refused. Ten tries
// bound the backend thread to about ten requests plus ten seconds.
constexpr int kBackendTries = 10;
// Ten copies of the same stop datagram go out 100 ms apart, so the relay thread sends for about
// one second.
constexpr int kStopDatagrams = 10;

// Writes one line at level 4 in the general context. It is used for each step of the stop
// sequence.
void stopLine(CLogTransfer* log, const char* text) { CLogLine(log, kLogContextGeneral).Write(4, text); }

}  // namespace

// The guard keeps the engine alive through a shared pointer until its destructor has run. Copying
// is deleted, so the guard is shared only through the shared_ptr made in handleStopVPN.
struct CTrafficProcessor::Reseter2 {
    explicit Reseter2(std::shared_ptr<CTrafficProcessor> e) : engine(std::move(e)) {}
    Reseter2(const Reseter2&) = delete;
    Reseter2& operator=(const Reseter2&) = delete;
    std::shared_ptr<CTrafficProcessor> engine;
    // Runs on whichever thread drops the last reference. That is the worker if both notification
    // threads failed to start, otherwise one of the detached threads.
    ~Reseter2() {
        engine->releaseTaskProcessor();
        stopLine(engine->log, "Stop VPN: cleanup complete");
    }
};

// The status is set on the caller's thread at once. With no task processor nothing is posted and
// only the status changes. The captured self keeps the engine alive until the posted step runs.
void CTrafficProcessor::stopVPN(const std::string& message) {
    setStatus(2, message);
    auto self = shared_from_this();
    if (auto tp = processor()) tp->PostAsync([self, message] { self->handleStopVPN(message); });
}

// stopping is set and exchanges are woken before the stopHandled test, so every call does this.
// Each call returns true.
bool CTrafficProcessor::handleStopVPN(const std::string& message) {
    assertWorker();
    stopping.store(true);
    wakeRelayExchanges();
    setStatus(2, message);
    // A second stop changes the status only.
    if (stopHandled) return true;
    stopHandled = true;
    status.backendContext.ownRecord.data.isStopped = true;

    // The local guard reference is dropped when this method returns. If neither thread could be
    // made, the cleanup runs on the worker at that point.
    auto guard = std::make_shared<Reseter2>(shared_from_this());
    if (backendReached.load()) {
        try {
            std::thread([self = shared_from_this(), guard] { self->stopNotifyBackend(); }).detach();
        } catch (const std::system_error&) {
            CLogLine(log, kLogContextGeneral).Write(1, "Stop VPN: backend notification thread cannot be made");
        }
    } else {
        stopLine(log, "Stop VPN: backend notification skipped");
    }

    if (tickTimer) tickTimer->CloseTimer();
    if (relayWatchdogTimer) relayWatchdogTimer->CloseTimer();
    stopLine(log, "Stop VPN: timers stopped");

    closeAllSessions();
    stopLine(log, "Stop VPN: traffic sessions erased");

    replacePeerSessions({});
    stopLine(log, "Stop VPN: peer sessions erased");

    // The socket is copied before the member is reset below, so the relay thread keeps it. If the
    // thread cannot be made, the copy is cancelled here instead.
    std::shared_ptr<TaskProcessor::CSocket> socket = relaySocket;
    try {
        std::thread([self = shared_from_this(), socket, relay = relayAddress, token = relayToken,
                     id = status.ownTunnelId, guard] { self->stopNotifyRelay(socket, relay, token, id); })
            .detach();
    } catch (const std::system_error&) {
        CLogLine(log, kLogContextGeneral).Write(1, "Stop VPN: relay notification thread cannot be made");
        if (socket) socket->Cancel();
    }
    // The member goes only after the thread has taken its copy.
    relaySocket.reset();
    stopLine(log, "Stop VPN: relay close initiated");

    if (mainSession) mainSession->adapter.reset();
    stopLine(log, "Stop VPN: main session cleared");
    return true;
}

// The loop ends on success or when beginStopTry refuses. After ten failures it ends anyway. "DB
// updated" is logged in every case.
void CTrafficProcessor::stopNotifyBackend() {
    stopLine(log, "Stop VPN: DB notification");
    for (int i = 0; i < kBackendTries; ++i) {
        // A newer run of this node owns its record at the backend now.
        if (!beginStopTry()) break;
        dbRequestResult r = makeDbRequestSync(false, dbRequestReinitRelaySocket::never);
        endStopTry();
        if (r == dbRequestResult::succeeded) break;
        // The wait also follows a tenth failed try, so the worst case is ten requests plus ten
        // seconds.
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    }
    stopLine(log, "Stop VPN: DB updated");
}

// With a null socket, only the last line is logged. Otherwise the datagram is built once and sent
// up to ten times, stopping early once this is no longer the newest run. The socket is then
// cancelled.
void CTrafficProcessor::stopNotifyRelay(std::shared_ptr<TaskProcessor::CSocket> socket,
                                        TaskProcessor::sockaddr_union relay, uint64_t token, uint32_t ownId) {
    if (socket) {
        // The buffer is sized by the wire layout and filled with the run's token and tunnel id.
        uint8_t datagram[RelayWire::ControlLayout::size];
        RelayWire::buildStop(datagram, token, ownId);
        for (int i = 0; i < kStopDatagrams; ++i) {
            if (!isNewestRun()) break;
            socket->SendTo(datagram, sizeof datagram, relay, 0,
                           [self = shared_from_this()](const TaskProcessor::CSocketEvent& event) {
                               self->onStopDatagramSent(event);
                           });
            std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
        }
        stopLine(log, "Stop VPN: relay notification sent");
        socket->Cancel();
    }
    stopLine(log, "Stop VPN: relay notified");
}
