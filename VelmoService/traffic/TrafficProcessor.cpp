// The engine object: construction, clocks, status and its copy, the key pair
// and the parameters of a run.

#include "TrafficProcessor.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cassert>
#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

#include "Log.h"
#include "NetPacket.h"

namespace {

// Detached engine threads (exchanges, schedulers, stop notices) may still be
// inside the crypto library while the process exits; its exit-time cleanup
// would free the locks under them. The first initialisation decides.
const int kCryptoKeptAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

int64_t steadyNs(void*) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t systemSeconds(void*) { return static_cast<int64_t>(::time(nullptr)); }

// CLOCK_MONOTONIC_COARSE is the steady clock's own count at the last tick:
// never ahead of steadyNs, at most a tick behind.
int64_t coarseSteadyNs(void*) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

in_addr ipv4(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

in6_addr ipv6(const char* text) {
    in6_addr a{};
    inet_pton(AF_INET6, text, &a);
    return a;
}

}  // namespace

CTrafficProcessor::virtualNetworkAddresses CTrafficProcessor::virtualNetworkAddresses::defaults() {
    virtualNetworkAddresses v;
    v.network4 = ipv4("172.30.0.0");
    v.localAddress4 = ipv4("0.0.0.0");
    v.template6 = ipv6("fd0d:86fa:c3bc::4");
    v.localAddress6 = in6_addr{};
    v.natAddress6 = ipv6("fd0d:86fa:c3bc:ff::0");
    v.routePrefix4 = ipv4("172.30.0.0");
    v.routePrefix6 = ipv6("fd0d:86fa:c3bc::0");
    v.netmask4 = ipv4("255.255.0.0");
    v.netmask6 = ipv6("ffff:ffff:ffff:ffff::");
    uint32_t host = ~v.netmask4.s_addr;
    v.natAddress4.s_addr = v.network4.s_addr | (ipv4("0.0.255.253").s_addr & host);
    v.dnsAddress4.s_addr = v.network4.s_addr | (ipv4("0.0.255.254").s_addr & host);
    return v;
}

TrafficRecords::peerSessionInformation TrafficRecords::peerSessionInformation::snapshotValue() const {
    peerSessionInformation copy;
    copy.tunnelId = tunnelId;
    copy.connectTime = connectTime;
    copy.peer = peer;
    copy.upRaw = upRaw;
    copy.downRaw = downRaw;
    copy.downClean = downClean;
    copy.upClean = upClean;
    copy.packetsWithoutAck = packetsWithoutAck;
    copy.lastDownActivityTime = lastDownActivityTime;
    copy.lastUpActivityTime = lastUpActivityTime;
    return copy;
}

CTrafficProcessor::StatusInfo::StatusInfo(const authParameters& auth) { backendContext.authParams = auth; }

CTrafficProcessor::CTrafficProcessor(std::shared_ptr<CLogTransfer> logger_,
                                     std::shared_ptr<TaskProcessor::CTaskProcessor> taskProcessor_,
                                     const authParameters& auth, const std::string& instanceKey_)
    : clock{steadyNs, systemSeconds, coarseSteadyNs, nullptr},
      instanceKey(instanceKey_),
      logger(logger_ ? std::move(logger_) : CLogTransfer::Instance()),
      log(logger.get()),
      status(auth) {
    std::random_device device;
    int64_t micros = steadyNs(nullptr) / 1000;
    randomSeed = static_cast<uint32_t>(device()) ^ static_cast<uint32_t>(systemSeconds(nullptr) + micros);
    generator.seed(randomSeed);
    virtualNetwork = virtualNetworkAddresses::defaults();
    int64_t now = steadyNs(nullptr);
    lastRelayData = now;
    lastBackendExchangeStart.store(now);
    appliedResultStamp = now;
    decapsulateBuffer.reset(new uint8_t[kWireguardBufferSize]);
    encapsulateBuffer.reset(new uint8_t[kWireguardBufferSize]);
    replyBuffer.reset(new uint8_t[kWireguardBufferSize]);
    cryptoBatch.reset(WireGuardEngine::createBatch(&CTrafficProcessor::cryptoDelivered, this));
    capture = std::make_unique<PcapCapture>(logger);
    taskProcessor = std::move(taskProcessor_);  // before the engine is shared
}

// Pending receives hold their sockets, and open sockets their processor:
// whatever a run left open is closed here.
CTrafficProcessor::~CTrafficProcessor() {
    releaseSessionSockets();
    RelayLinkContext::release(relayLink);
}

int64_t CTrafficProcessor::monotonicNow() const { return clock.monotonicNs(clock.context); }

int64_t CTrafficProcessor::activityNow() const { return clock.activityNs(clock.context); }

bool CTrafficProcessor::admitDatagramLine(RateLimitedLine line, uint64_t& leftOut) {
    assertWorker();
    return datagramLines.admit(line, activityNow(), leftOut);
}

void CTrafficProcessor::logDroppedPacket(RateLimitedLine kind, const char* text, const char* name) {
    uint64_t leftOut = 0;
    if (!log->Admits(LogLevel::Debug) || !admitDatagramLine(kind, leftOut)) return;
    CLogLine line(log, kLogContextEngine);
    line.Write(LogLevel::Debug, text) << (name ? name : "");
    writeLeftOut(line, leftOut);
}

void CTrafficProcessor::logAdapterWriteFailed() {
    uint64_t leftOut = 0;
    if (!admitDatagramLine(RateLimitedLine::AdapterWriteFailed, leftOut)) return;
    CLogLine line(log, kLogContextGeneral);
    line.Write(1, "Cannot write data to VPN");
    writeLeftOut(line, leftOut);
}

void CTrafficProcessor::logSourceNotAllowed(const char* name, const TaskProcessor::sockaddr_union& source) {
    uint64_t leftOut = 0;
    if (!log->Admits(LogLevel::Debug) || !admitDatagramLine(RateLimitedLine::SourceNotAllowed, leftOut)) return;
    CLogLine line(log, kLogContextEngine);
    line.Write(LogLevel::Debug, "Source address not allowed for ") << (name ? name : "") << ": "
                                                                  << NetPacket::AddressToText(source);
    writeLeftOut(line, leftOut);
}

int64_t CTrafficProcessor::wallNow() const { return clock.wallSeconds(clock.context); }

bool CTrafficProcessor::onWorker() const {
    auto tp = processor();
    return tp && tp->IsWorkerThread();
}

void CTrafficProcessor::assertWorker() const {
#ifndef NDEBUG
    // Work queued before the stop released the processor still runs on its
    // worker; once released there is nothing left to compare the thread with.
    // Release builds skip the check: it takes the processor's mutex, and the
    // packet path calls it several times per packet.
    auto tp = processor();
    assert(!tp || tp->IsWorkerThread());
    (void)tp;
#endif
}

// ---- status ------------------------------------------------------------------

void CTrafficProcessor::setStatusUnlessStopping(int32_t code, const std::string& message) {
    std::lock_guard lock(statusMutex);
    if (status.statusCode == 2) return;
    status.statusCode = code;
    status.statusMessage = message;
}

void CTrafficProcessor::setStatus(int32_t code, const std::string& message) {
    std::lock_guard lock(statusMutex);
    status.statusCode = code;
    status.statusMessage = message;
}

int32_t CTrafficProcessor::statusCode() const {
    std::lock_guard lock(statusMutex);
    return status.statusCode;
}

std::string CTrafficProcessor::statusMessage() const {
    std::lock_guard lock(statusMutex);
    return status.statusMessage;
}

std::shared_ptr<CTrafficProcessor::StatusInfo> CTrafficProcessor::getStatusInfoCopy() {
    auto tp = processor();
    if (!tp) return nullptr;
    std::shared_ptr<StatusInfo> copy;
    // The stop may release the processor before the queued copy runs: a
    // released engine gives no copy.
    if (!tp->RunSync([&] {
              if (processor()) copy = copyStatusInfo();
          }).ok())
        return nullptr;
    return copy;
}

std::shared_ptr<CTrafficProcessor::StatusInfo> CTrafficProcessor::copyStatusInfo() {
    assertWorker();
    std::shared_ptr<StatusInfo> copy;
    {
        std::lock_guard lock(statusMutex);
        copy = std::make_shared<StatusInfo>(status);
    }
    // The copy leaves the worker: no secret but the PIN hash, which the status
    // reply names as the stored credential.
    copy->privateKey.clear();
    Secret::wipe(copy->backendContext.authParams.password);
    Secret::wipe(copy->backendContext.authParams.dataKey);
    Secret::wipe(copy->backendContext.ownRecord.data.pinText);
    // Snapshots, so that readers on other threads never see the worker's
    // counters change under them.
    // One block holds every snapshot; the map entries share it.
    auto block = std::make_shared<std::vector<peerSessionInformation>>();
    block->reserve(peerSessions.size());
    for (const auto& [id, session] : peerSessions) {
        block->push_back(session->snapshotValue());
        copy->peerSessions.emplace_hint(copy->peerSessions.end(), id,
                                        std::shared_ptr<peerSessionInformation>(block, &block->back()));
    }
    return copy;
}

void CTrafficProcessor::releaseTaskProcessor() {
    std::shared_ptr<TaskProcessor::CTaskProcessor> released;
    {
        std::lock_guard lock(taskProcessorMutex);
        released.swap(taskProcessor);
    }
    // The last reference may go here, outside the lock.
}

// ---- start parameters and keys -------------------------------------------------

void CTrafficProcessor::applyStartParameters(const std::string& host, bool isServer, const std::string& name) {
    assertWorker();
    status.backendHost = host;
    status.isServer = isServer;
    status.isClient = !isServer;
    status.nodeName = name;
    generateKeyPair();
}

void CTrafficProcessor::generateKeyPair() {
    assertWorker();
    WireGuardKey secret = WireGuardEngine::generateSecretKey();
    WireGuardKey pub = WireGuardEngine::derivePublicKey(secret);
    char* secretText = WireGuardEngine::keyToBase64(secret);
    char* publicText = WireGuardEngine::keyToBase64(pub);
    Secret::wipe(secret.bytes, sizeof secret.bytes);
    status.privateKey.clear();
    status.publicKey.clear();
    if (secretText != nullptr) {
        status.privateKey = std::string_view(secretText);
        Secret::wipe(secretText, std::strlen(secretText));
        WireGuardEngine::freeKeyText(secretText);
    }
    if (publicText != nullptr) {
        status.publicKey = publicText;
        WireGuardEngine::freeKeyText(publicText);
    }

    peerRecord& own = status.backendContext.ownRecord;
    own.peerName = status.nodeName;
    own.data.isStopped = false;
    own.data.isServer = status.isServer;
    own.data.publicKey = status.publicKey;
    const authParameters& auth = status.backendContext.authParams;
    if (auth.kind == authParameters::Hash) {
        own.data.setPinHash(auth.hashPassword);
    } else {
        own.data.pinText = auth.password;
    }
}
