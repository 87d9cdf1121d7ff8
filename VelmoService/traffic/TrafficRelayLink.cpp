// The relay link: the relay socket with its receive chain, the sorting of
// relay datagrams, the beats and their answers, the watchdogs and the three
// recoveries (re-create the socket, restart the link, rebuild the tunnel).

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

#include "Log.h"
#include "NetPacket.h"
#include "RelayWire.h"
#include "StepTrace.h"
#include "TrafficProcessor.h"

namespace {

constexpr uint64_t kMaxReadErrors = 20;
constexpr uint64_t kMaxBeatSendErrors = 11;    // the 12th failure in a row restarts
constexpr uint64_t kMaxUnansweredBeats = 11;   // the 12th unanswered beat restarts
constexpr uint64_t kAckLag = 10;

// The second in which a newer configuration id was first seen in this process.
std::atomic<int64_t> firstConfigSecond{0};

void logLine(CLogTransfer* log, int32_t context, int32_t level, std::string_view text) {
    CLogLine(log, context).Write(level, text);
}

}  // namespace

namespace TrafficTesting {
// Lets a test start the first-seen rule of relay configuration ids afresh.
void resetFirstConfigSecond() { firstConfigSecond.store(0); }
}  // namespace TrafficTesting

// ---- socket ------------------------------------------------------------------

bool CTrafficProcessor::initRelayConnection(std::function<void()>&& onCreated) {
    assertWorker();
    beatCounter = 0;
    return createRelaySocket(std::move(onCreated));
}

bool CTrafficProcessor::createRelaySocket(std::function<void()>&& onCreated) {
    assertWorker();
    if (stopping.load()) {
        logLine(log, kLogContextEngine, 1, "Prevent relay socket initialization after stop");
        return false;
    }
    logLine(log, kLogContextEngine, 4, "Initialize relay socket");
    StepTrace::Instance().Mark("Initialization relay connection");

    auto tp = processor();
    int family = relayAddress.sa.sa_family;
    std::shared_ptr<TaskProcessor::CSocket> socket;
    if (tp) socket = TaskProcessor::CSocket::Create(tp, family, SOCK_DGRAM, IPPROTO_UDP);
    if (!socket) {
        if (!stopping.load()) {
            logLine(log, kLogContextEngine, 1, "Cannot initialize relay socket");
            setStatus(4, "Cannot initialize relay socket");
        }
        return false;
    }
    socket->MarkBound();
    // A burst of datagrams crosses into the kernel in one call each way; a
    // socket without the batch still works, one call per datagram.
    socket->EnableBatching();
    TaskProcessor::sockaddr_union any{};
    any.sa.sa_family = static_cast<sa_family_t>(family);
    if (::bind(socket->NativeHandle(), &any.sa, TaskProcessor::CSocket::AddressLength(any)) != 0) {
        int error = errno;
        CLogLine(log, kLogContextEngine).Write(1, "Relay socket cannot be bound with error ") << error;
        socket->Close();
        return false;
    }
    relayAddressChanged.store(false);
    RelayLinkContext::release(relayLink);
    relayLink = new RelayLinkContext;
    relayLink->engine = weak_from_this();
    // The socket's own count: its send completions point at the record.
    relayLink->hold();
    socket->Attach(std::shared_ptr<void>(
        relayLink, [](void* context) { RelayLinkContext::release(static_cast<RelayLinkContext*>(context)); }));
    relaySocket = std::move(socket);
    beatCounter = 0;
    acknowledgedBeat = 0;
    relayAnswers.reset();
    relayReadStarted.store(false);
    lastRelayData = monotonicNow();
    onCreated();
    return true;
}

bool CTrafficProcessor::reInitRelayConnection() {
    // Whole on the worker: the stopping test, the old socket, the creation and
    // the first read and beat of the new one.
    auto tp = processor();
    bool ok = false;
    if (!tp || !tp->RunSync([&] { ok = reInitRelayConnectionOnWorker(); }).ok()) {
        // Without a processor the run has stopped: a refusal, which the
        // caller reports if it wants.
        if (!stopping.load()) logLine(log, kLogContextEngine, 1, "Cannot reinitialize relay connection");
        return false;
    }
    return ok;
}

bool CTrafficProcessor::reInitRelayConnectionOnWorker() {
    assertWorker();
    if (stopping.load()) return false;
    std::shared_ptr<TaskProcessor::CSocket> old = relaySocket;
    bool created = initRelayConnection([this, old] {
        // The old socket's pending receive completes with an error, which
        // onRelayRead ignores: that socket is no longer the relay socket.
        if (old) old->Cancel();
        startRelaySocketRead();
        SendBeatPacketToRelay();
        logLine(log, kLogContextGeneral, 3, "Relay socket recreated");
    });
    if (!created) {
        logLine(log, kLogContextEngine, 1, "Cannot reinitialize relay connection");
        return false;
    }
    return true;
}

void CTrafficProcessor::stopRelaySocket() {
    assertWorker();
    std::shared_ptr<TaskProcessor::CSocket> socket = std::move(relaySocket);
    relaySocket.reset();
    RelayLinkContext::release(relayLink);
    relayLink = nullptr;
    if (socket) socket->Cancel();
    logLine(log, kLogContextGeneral, 3, "Relay socket stopped");
}

// ---- receive chain -------------------------------------------------------------

bool CTrafficProcessor::startRelaySocketRead() {
    assertWorker();
    if (stopping.load()) return true;
    if (relayReadStarted.exchange(true)) {
        logLine(log, kLogContextGeneral, 4, "Relay socket read already started");
        return true;
    }
    if (!relaySocket) return false;
    RelayLinkContext* context = relayLink;
    context->hold();
    relaySocket->RecvFrom([context](const TaskProcessor::CSocketEvent& event) {
        struct Release {
            RelayLinkContext* context;
            ~Release() { RelayLinkContext::release(context); }
        } release{context};
        auto self = context->engine.lock();
        // A completion of a replaced or stopped socket is ignored.
        if (!self || self->relayLink != context) return;
        self->onRelayRead(event);
    });
    return true;
}

bool CTrafficProcessor::startRelaySocketAsyncRead() {
    if (stopping.load()) return true;
    if (auto tp = processor()) {
        tp->PostAsync([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->startRelaySocketRead();
        });
    }
    return true;
}

void CTrafficProcessor::onRelayRead(const TaskProcessor::CSocketEvent& event) {
    assertWorker();
    relayReadStarted.store(false);
    processRelaySocketEvent(nullptr, event);
}

bool CTrafficProcessor::processRelaySocketEvent(const std::shared_ptr<peerSessionInformation>& session,
                                                const TaskProcessor::CSocketEvent& event) {
    assertWorker();
    if (stopping.load()) return true;
    if (relayReadErrors > kMaxReadErrors) {
        logLine(log, kLogContextEngine, 1, "Too many errors for VPN_X socket - reinit socket");
        relayReadErrors = 0;
        try {
            std::thread(relayReinitThreadEntry, shared_from_this()).detach();
        } catch (const std::system_error&) {
            // Left to the no-data watchdog, which restarts the link.
            logLine(log, kLogContextEngine, 1, "Cannot reinitialize relay connection");
        }
        return false;
    }
    if (event.isError) {
        if (uint64_t leftOut = 0; admitDatagramLine(RateLimitedLine::RelayErrorEvent, leftOut)) {
            CLogLine line(log, kLogContextEngine);
            line.Write(1, "Error event on VPN_X socket ") << event.errorCode;
            writeLeftOut(line, leftOut);
        }
        ++relayReadErrors;
        startRelaySocketAsyncRead();
        return true;
    }
    relayReadErrors = 0;
    // The next receive is posted before this datagram is handled; each receive
    // has its own buffer.
    startRelaySocketRead();

    if (!RelayWire::isRelaySender(event.address, relayAddress)) {
        uint64_t leftOut = 0;
        if (!admitDatagramLine(RateLimitedLine::RelayForeignSender, leftOut)) return false;
        CLogLine line(log, kLogContextEngine);
        line.Write(1, "Data over relay socket from incorrect addrerss - ");
        line << NetPacket::AddressToText(event.address) << " ";
        uint16_t port = event.address.sa.sa_family == AF_INET6 ? ntohs(event.address.sin6.sin6_port)
                                                               : ntohs(event.address.sin.sin_port);
        line << port;
        writeLeftOut(line, leftOut);
        return false;
    }
    uint8_t* data = event.data;
    size_t length = static_cast<size_t>(event.bytes);
    const RelayWire::DatagramKind kind = RelayWire::classify(data, length);
    // A control datagram counts only once it proves to answer a beat of ours.
    if (kind == RelayWire::DatagramKind::Control) return processRelayControlPacket(data, length);
    noteRelayData();
    switch (kind) {
        case RelayWire::DatagramKind::Empty:
        case RelayWire::DatagramKind::Control:
            return true;
        case RelayWire::DatagramKind::ZeroTunnelId:
            if (uint64_t leftOut = 0; admitDatagramLine(RateLimitedLine::RelayZeroTunnelId, leftOut)) {
                CLogLine line(log, kLogContextEngine);
                line.Write(1, "Wireguard packet with zero tunnel id");
                writeLeftOut(line, leftOut);
            }
            return false;
        case RelayWire::DatagramKind::Other:
            if (uint64_t leftOut = 0; log->Admits(4) && admitDatagramLine(RateLimitedLine::UnknownRelayPacket, leftOut)) {
                CLogLine line(log, kLogContextEngine);
                line.Write(4, "Unknown packet from relay: L=") << length;
                writeLeftOut(line, leftOut);
            }
            return false;
        case RelayWire::DatagramKind::Wireguard:
            break;
    }
    uint32_t tunnelId = RelayWire::tunnelIdOf(data);
    RelayWire::setTunnelId(data, 0);
    std::shared_ptr<peerSessionInformation> found = session;
    if (!found) {
        auto it = peerSessions.find(tunnelId);
        if (it != peerSessions.end()) found = it->second;
    }
    if (!found) {
        if (uint64_t leftOut = 0; log->Admits(3) && admitDatagramLine(RateLimitedLine::UnknownTunnelId, leftOut)) {
            CLogLine line(log, kLogContextEngine);
            line.Write(3, "Wireguard packet with unknown tunnel id ") << tunnelId;
            writeLeftOut(line, leftOut);
        }
        return false;
    }
    return receivePeerDatagram(found, data, length);
}

void CTrafficProcessor::noteRelayData() {
    assertWorker();
    lastRelayData = monotonicNow();
    unacknowledgedBeats = 0;
    answeredBeatSerial = beatSerial;
}

void CTrafficProcessor::connectionReport() {
    assertWorker();
    bool first = false;
    {
        std::lock_guard lock(statusMutex);
        if (status.statusCode == 2) return;
        status.statusCode = 1;
        status.statusMessage.clear();
    }
    if (!status.wasRunning) {
        status.wasRunning = true;
        first = true;
    }
    if (first) {
        StepTrace::Instance().Mark("Run first time");
        StepTrace::Instance().Print(log);
    }
}

bool CTrafficProcessor::processRelayControlPacket(const uint8_t* data, size_t length) {
    assertWorker();
    RelayWire::ControlFields fields = RelayWire::readControl(data, length);
    if (fields.tooShort) {
        if (uint64_t leftOut = 0; admitDatagramLine(RateLimitedLine::RelayTooShort, leftOut)) {
            CLogLine line(log, kLogContextEngine);
            line.Write(1, "Too short packet from relay: T=") << fields.type << " L=" << length;
            writeLeftOut(line, leftOut);
        }
        return false;
    }
    // Anyone can send from the relay's address: what acknowledges no beat
    // (and a type that acknowledges none) changes nothing.
    if (!fields.hasAck || fields.ackedBeat == 0) return false;
    if (fields.ackedBeat > beatCounter) {
        // A beat this socket has not sent: only a forger answers it. Its
        // number is not taken, and for a while no answer changes anything.
        relayAnswers.noteForged(monotonicNow());
        if (uint64_t leftOut = 0; admitDatagramLine(RateLimitedLine::RelayAnswerNotSent, leftOut)) {
            CLogLine line(log, kLogContextEngine);
            line.Write(1, "Forged answer from relay dropped: beat ") << fields.ackedBeat << " of " << beatCounter
                                                                      << " sent";
            writeLeftOut(line, leftOut);
        }
        return false;
    }
    noteRelayData();
    if (status.isServer) connectionReport();
    // The newest beat answered: a forged answer to an old beat must not make
    // the relay look behind (and the socket re-made).
    acknowledgedBeat = std::max(acknowledgedBeat, fields.ackedBeat);
    // A change of instance or configuration is judged before the next beat
    // (judgeRelayAnswers), once a forger's answers to the beats not sent yet
    // have come too.
    relayAnswers.note(fields.ackedBeat, fields.instanceId, fields.configId);

    // A huge acknowledged number must not wrap the test into a re-creation at
    // every datagram.
    if (beatCounter > kAckLag && acknowledgedBeat < beatCounter - kAckLag) {
        logLine(log, kLogContextEngine, 1, "No accnowleged from relay: restarting");
        setStatusUnlessStopping(3, "No accnowlage from relay");
        reInitRelayConnection();
    }
    return true;
}

void CTrafficProcessor::judgeRelayAnswers() {
    assertWorker();
    const int64_t now = monotonicNow();
    // An instance id is the relay's once the answers to several beats in a
    // row carried it and nothing else, with no forgery near (RelayAnswerWatch.h).
    const std::optional<uint64_t> instanceId = relayAnswers.steadyInstance(
        acknowledgedBeat, now, relayInstanceId == 0 ? RelayAnswerWatch::kShortRow : RelayAnswerWatch::kBeatsInARow);
    if (instanceId && relayInstanceId != 0 && relayInstanceId != *instanceId) {
        logLine(log, kLogContextGeneral, 2, "The tunnel will be rebuilt after being inactive");
        setStatusUnlessStopping(3, "");
        rebuilding = true;
        relayInstanceId = 0;
        // A relay of another instance counts its configuration ids afresh (a
        // restarted one from the start): the old id would hide its raises,
        // and with them the peers' new keys, until they passed it.
        relayConfigId = 0;
        ++rebuildCount;
        stopRelaySocket();
        generateKeyPair();
        replacePeerSessions({});
        appliedResultStamp = monotonicNow();
        scheduleDbRequestForRebuild();
        return;
    }
    if (instanceId && relayInstanceId == 0 && *instanceId != 0 && !rebuilding) relayInstanceId = *instanceId;

    // The same for a newer configuration id.
    if (const std::optional<uint64_t> configId = relayAnswers.raisedConfig(acknowledgedBeat, relayConfigId, now)) {
        int64_t wall = wallNow();
        int64_t expected = 0;
        firstConfigSecond.compare_exchange_strong(expected, wall);
        if (wall == firstConfigSecond.load() || rebuilding) return;
        uint64_t oldId = relayConfigId;
        relayConfigId = *configId;
        CLogLine(log, kLogContextGeneral).Write(3, "Relay config ID changed ") << oldId << " -> " << relayConfigId;
        scheduleDbRequestForConfig(relayConfigId, oldId);
    }
}

// ---- beats ---------------------------------------------------------------------

void CTrafficProcessor::SendBeatPacketToRelay() {
    if (onWorker()) {
        sendBeatOnWorker();
        return;
    }
    if (stopping.load()) {
        logLine(log, kLogContextEngine, 1, "Beat packet sent prevented");
        return;
    }
    if (auto tp = processor()) tp->RunSync([this] { sendBeatOnWorker(); });
}

void CTrafficProcessor::sendBeatOnWorker() {
    assertWorker();
    if (stopping.load()) {
        logLine(log, kLogContextEngine, 1, "Beat packet sent prevented");
        return;
    }
    if (!relaySocket) return;
    // The answers so far, before the next beat goes out. A rebuild stops
    // the socket: then no beat.
    judgeRelayAnswers();
    if (!relaySocket) return;
    ++beatCounter;
    uint8_t beat[RelayWire::ControlLayout::size];
    RelayWire::buildBeat(beat, relayToken, status.ownTunnelId, beatCounter);
    const uint64_t serial = ++beatSerial;
    relaySocket->SendTo(beat, sizeof beat, relayAddress, 0,
                        [self = shared_from_this(), serial](const TaskProcessor::CSocketEvent& event) {
                            self->onBeatSent(event, serial);
                        });
}

void CTrafficProcessor::onBeatSent(const TaskProcessor::CSocketEvent& event, uint64_t serial) {
    assertWorker();
    if (event.isError) {
        CLogLine(log, kLogContextGeneral).Write(1, "Cannot write data to VPN socket with error ") << event.errorCode;
        if (beatSendErrors++ >= kMaxBeatSendErrors) {
            logLine(log, kLogContextGeneral, 1, "Too many errors on VPN socket - restarting");
            restartRelayConnection();
        }
        return;
    }
    beatSendErrors = 0;
    // The relay's answer can be read before this completion runs: then the
    // beat is answered already and must not count as unanswered.
    if (serial <= answeredBeatSerial) return;
    if (unacknowledgedBeats++ >= kMaxUnansweredBeats) {
        logLine(log, kLogContextEngine, 1, "Too many unacknowledged beats: restarting");
        restartRelayConnection();
    }
}

void CTrafficProcessor::onStopDatagramSent(const TaskProcessor::CSocketEvent& event) {
    if (event.isError)
        CLogLine(log, kLogContextGeneral).Write(1, "Cannot write data to VPN socket with error ") << event.errorCode;
}

// ---- recoveries ------------------------------------------------------------------

void CTrafficProcessor::restartRelayConnection() {
    assertWorker();
    if (stopping.load()) return;
    beatSendErrors = 0;
    relayConfigId = 0;
    unacknowledgedBeats = 0;
    relayReadErrors = 0;
    if (rebuilding) return;
    stopRelaySocket();
    replacePeerSessions({});
    scheduleDbRequestAfterRestart();
}

void CTrafficProcessor::checkRelayActivity() {
    if (onWorker()) {
        checkRelayActivityOnWorker();
        return;
    }
    if (auto tp = processor()) tp->RunSync([this] { checkRelayActivityOnWorker(); });
}

void CTrafficProcessor::checkRelayActivityOnWorker() {
    assertWorker();
    if (stopping.load()) return;
    sendBeatOnWorker();
    int64_t now = monotonicNow();
    int64_t limit = relayNoDataLimit;
    if (relaySocket) {
        int64_t seconds = limit / 1'000'000'000;
        if (now - lastRelayData > limit) {
            lastRelayData += limit;
            std::string text = "No data from relay during " + std::to_string(seconds) + " seconds";
            logLine(log, kLogContextGeneral, 1, text);
            setStatusUnlessStopping(3, text);
        }
        if (status.isClient && status.lastServerDataTime != 0 && now - status.lastServerDataTime > limit) {
            status.lastServerDataTime += limit;
            std::string text = "No data from server during " + std::to_string(seconds) + " seconds";
            logLine(log, kLogContextGeneral, 1, text);
            setStatusUnlessStopping(3, text);
        }
    }
    if (now - lastRelayData > limit && now - lastBackendExchangeStart.load() > limit && !rebuilding)
        restartRelayConnection();
}

void CTrafficProcessor::relayReinitThreadEntry(std::shared_ptr<CTrafficProcessor> engine) {
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    if (!engine->reInitRelayConnection())
        logLine(engine->log, kLogContextEngine, 1, "Cannot reinitialize relay connection");
}
