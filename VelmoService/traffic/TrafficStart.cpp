// Start of a run: the argument checks, the start thread (first backend
// exchange, adapter session, routes, adapter up), handleVPN (read thread,
// relay link, timers) and the adapter read thread. Also the record of the
// newest run of each node in the process, which keeps an older run's late
// backend tries from undoing a newer one.

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <tuple>

#include "AdapterBatch.h"
#include "Log.h"
#include "RouteList.h"
#include "Settings.h"
#include "StepTrace.h"
#include "ThreadStart.h"
#include "TrafficProcessor.h"

namespace {

constexpr size_t kMaxNameLength = 50;
constexpr int kRelayInitTries = 10;
constexpr int64_t kEngineTimerMs = 1000;

void sleepOneSecond() {
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(1));
}

// Newest run per node, and backend tries in flight per run.
struct RunRegistry {
    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    uint64_t counter = 0;
    std::map<CTrafficProcessor::RunKey, uint64_t> newest;
    std::map<CTrafficProcessor::RunKey, int> stopTriesInFlight;
};

RunRegistry& runRegistry() {
    // Never destroyed: a detached stop thread may still end its backend try
    // while the process exits and runs the static destructors.
    static RunRegistry* const registry = new RunRegistry;
    return *registry;
}

}  // namespace

bool CTrafficProcessor::RunKey::operator<(const RunKey& o) const {
    return std::tie(host, network, node) < std::tie(o.host, o.network, o.node);
}

std::vector<CTrafficProcessor::routePrefix> CTrafficProcessor::buildRouteList(const std::vector<routePrefix>& include,
                                                                             const std::vector<routePrefix>& exclude) {
    return TrafficRoutes::buildRouteList(include, exclude);
}

std::vector<CTrafficProcessor::routePrefix> CTrafficProcessor::subtractPrefix(routePrefix a, routePrefix b) {
    return TrafficRoutes::subtractPrefix(a, b);
}

CTrafficProcessor::RunKey CTrafficProcessor::runKey() const { return runIdentity; }

bool CTrafficProcessor::isNewestRun() const {
    RunRegistry& r = runRegistry();
    std::lock_guard lock(r.mutex);
    auto it = r.newest.find(runIdentity);
    return it == r.newest.end() || it->second == runNumber;
}

bool CTrafficProcessor::startVPN(const std::string& host, const std::string& name, bool isServer,
                                 std::shared_ptr<CVpnWrapper> adapter) {
    std::string refusal;
    if (host.empty()) refusal = "Backend hostname is empty";
    if (name.empty()) refusal = "The name cannot be empty";
    if (name.size() > kMaxNameLength) refusal = "The name is too long";
    if (!refusal.empty()) {
        CLogLine(log, kLogContextEngine).Write(1, refusal);
        setStatus(4, refusal);
        return false;
    }
    CLogLine(log, kLogContextEngine).Write(3, "Connect VPN using ") << host.substr(0, host.find('.'));
    wireguardLogger = std::weak_ptr<CLogTransfer>(logger);
    WireGuardEngine::setLogCallback(wireguardLogCallback);
    setStatusUnlessStopping(3, "");

    auto self = shared_from_this();
    auto tp = processor();
    if (!tp) return false;

    // This run becomes the newest of its node before any of its threads runs.
    {
        const authParameters& auth = status.backendContext.authParams;
        runIdentity = RunKey{host, auth.serverName, name};
        RunRegistry& r = runRegistry();
        std::lock_guard lock(r.mutex);
        runNumber = ++r.counter;
        r.newest[runIdentity] = runNumber;
    }

    tp->RunSync([&] {
        applyStartParameters(host, isServer, name);
        VelmoSettings settings;
        if (VelmoSettings::Load(settings).ok() && !settings.captureDirectory.empty()) {
            OperationResult opened = capture->OpenConfigured(settings);
            if (!opened.ok()) CLogLine(log, kLogContextEngine).Write(1, "Packet capture cannot be opened: ") << opened.message;
        }
    });
    StepTrace::Instance().Mark("TP Start");
    try {
        ThreadStart::make(kStartThreadSite, [self, adapter] { self->startVpnThread(adapter); }).detach();
    } catch (const std::system_error&) {
        CLogLine(log, kLogContextGeneral).Write(1, "Main processing thread creation failed");
        setStatus(4, "Main processing thread creation failed");
    }
    return true;
}

std::vector<CTrafficProcessor::routePrefix> CTrafficProcessor::currentRouteList() const {
    std::vector<routePrefix> exclude;
    TrafficRoutes::appendHostExclusion(exclude, backendAddress);
    TrafficRoutes::appendHostExclusion(exclude, relayAddress);
    std::vector<routePrefix> include;
    if (status.isServer) {
        include.push_back({virtualNetwork.routePrefix4.s_addr, 16});
    } else {
        include.push_back({0, 0});
    }
    return buildRouteList(include, exclude);
}

void CTrafficProcessor::startVpnThread(const std::shared_ptr<CVpnWrapper>& adapter) {
    // An older run of this node may still be telling the backend it stopped.
    waitForOlderRuns();
    while (!stopping.load()) {
        if (makeDbRequestSync(false, dbRequestReinitRelaySocket::never) == dbRequestResult::succeeded) break;
        sleepOneSecond();
    }
    CLogLine(log, kLogContextEngine).Write(3, "Initial backend request done");
    StepTrace::Instance().Mark("Main thread start");

    // The adapter session is published and the route inputs read at once, and
    // only while the run is not stopping (the stop empties the session).
    auto tp = processor();
    bool go = false;
    std::vector<routePrefix> routes;
    bool isServer = false;
    uint32_t network = 0, netmask = 0, ownAddress = 0;
    TaskProcessor::sockaddr_union relay{};
    if (tp) {
        tp->RunSync([&] {
            if (stopping.load()) return;
            auto session = std::make_shared<vpnSessionInformation>();
            session->created = monotonicNow();
            session->lastActivity = session->created;
            session->createdTime = wallNow();
            session->adapter = adapter;
            session->sessionId = std::uniform_int_distribution<uint32_t>(1, 0x7FFFFFFF)(generator);
            mainSession = std::move(session);
            routes = currentRouteList();
            routedBackend = backendAddress;
            routedRelay = relayAddress;
            isServer = status.isServer;
            // An exit node needs fds for its flows: the soft limit goes up
            // to the hard one before anything is carried.
            if (isServer) fitSessionCaps();
            network = virtualNetwork.network4.s_addr;
            netmask = virtualNetwork.netmask4.s_addr;
            ownAddress = virtualNetwork.localAddress4.s_addr;
            relay = relayAddress;
            go = true;
        });
    }
    if (!go) return;

    StepTrace::Instance().Mark("VPN interface initialization begin");
    bool started = false;
    while (!stopping.load()) {
        VpnResult r = adapter->Start(isServer, network, netmask, 16, ownAddress, relay, routes, {}, logger);
        if (r.failed != 1) {
            started = true;
            break;
        }
        std::string text = "Cannot start VPN session: " + r.message;
        CLogLine(log, kLogContextEngine).Write(1, text);
        setStatusUnlessStopping(3, text);
        reportStartFailure(text);
        sleepOneSecond();
        StepTrace::Instance().Mark("VPN interface initialization loop");
    }
    StepTrace::Instance().Mark("VPN interface initialization end");
    if (!started || stopping.load()) return;
    handleVPN(adapter);
}

bool CTrafficProcessor::handleVPN(const std::shared_ptr<CVpnWrapper>& adapter) {
    auto tp = processor();
    if (!tp) return true;
    tp->RunSync([&] { adapterStarted = true; });
    try {
        ThreadStart::make(kReadThreadSite, [self = shared_from_this(), adapter] { self->vpnProcessorThread(adapter); })
            .detach();
    } catch (const std::system_error&) {
        // A run that cannot read the adapter carries nothing.
        CLogLine(log, kLogContextGeneral).Write(1, "Main processing thread creation failed");
        setStatus(4, "Main processing thread creation failed");
        return true;
    }
    for (int i = 0; i < kRelayInitTries && !stopping.load(); ++i)
        if (reInitRelayConnection()) break;
    SendBeatPacketToRelay();

    // The timers are made on the worker after a stopping test, so that a stop
    // that came meanwhile leaves none running.
    tp->RunSync([this, &tp] {
        if (stopping.load()) return;
        std::weak_ptr<CTrafficProcessor> weak = weak_from_this();
        // Each holds the engine weakly; empty when it could not start.
        auto engineTimer = [&tp, weak](void (CTrafficProcessor::*step)()) {
            auto timer = std::make_shared<TaskProcessor::CTaskProcessor::CTimer>(
                kEngineTimerMs, kEngineTimerMs,
                [weak, step] {
                    if (auto self = weak.lock()) ((*self).*step)();
                },
                tp);
            if (!timer->Start()) timer.reset();
            return timer;
        };
        tickTimer = engineTimer(&CTrafficProcessor::periodicTick);
        relayWatchdogTimer = engineTimer(&CTrafficProcessor::checkRelayActivity);
    });
    checkRelayActivity();
    return true;
}

void CTrafficProcessor::vpnProcessorThread(const std::shared_ptr<CVpnWrapper>& adapter) {
    std::weak_ptr<CTrafficProcessor> weak = weak_from_this();
    auto tp = processor();
    if (!tp || !adapter) return;
    TrafficAdapter::readAdapterInBatches(*adapter, *tp, [weak](uint8_t* data, size_t length) {
        if (auto self = weak.lock()) self->vpnPacketFromAdapter(data, length);
    });
}

void CTrafficProcessor::vpnPacketFromAdapter(uint8_t* data, size_t length) {
    assertWorker();
    packetSession sender = mainSession;
    processIpPacket(sender, "localhost", data, length);
}

void CTrafficProcessor::followMovedEndpoints() {
    assertWorker();
    if (!adapterStarted || !mainSession || !mainSession->adapter || stopping.load()) return;
    auto ipv4Of = [](const TaskProcessor::sockaddr_union& a) {
        return a.sa.sa_family == AF_INET ? a.sin.sin_addr.s_addr : 0u;
    };
    if (ipv4Of(backendAddress) == ipv4Of(routedBackend) && ipv4Of(relayAddress) == ipv4Of(routedRelay)) return;
    std::vector<routePrefix> routes = currentRouteList();
    VpnResult r = mainSession->adapter->ReplaceRoutes(routes);
    if (r.failed == 1) {
        CLogLine(log, kLogContextEngine).Write(1, "Routes cannot be replaced: ") << r.message;
        return;
    }
    routedBackend = backendAddress;
    routedRelay = relayAddress;
}

void CTrafficProcessor::waitForOlderRuns() {
    // Bounded by the longest a backend try can take (its time-outs).
    RunRegistry& r = runRegistry();
    auto done = [&] {
        auto it = r.stopTriesInFlight.find(runIdentity);
        return it == r.stopTriesInFlight.end() || it->second == 0;
    };
    {
        std::lock_guard lock(r.mutex);
        if (done()) return;
    }
    // Up to the bound in silence would look like a hung start.
    CLogLine(log, kLogContextEngine).Write(3, "Waiting for the previous run's stop notice");
    setStatusUnlessStopping(3, "Waiting for the previous run to end");
    {
        std::unique_lock lock(r.mutex);
        r.changed.wait_for(lock, std::chrono::seconds(40), done);
    }
    setStatusUnlessStopping(3, "");
}

bool CTrafficProcessor::beginStopTry() const {
    RunRegistry& r = runRegistry();
    std::lock_guard lock(r.mutex);
    auto it = r.newest.find(runIdentity);
    if (it != r.newest.end() && it->second != runNumber) return false;
    ++r.stopTriesInFlight[runIdentity];
    return true;
}

void CTrafficProcessor::endStopTry() const {
    RunRegistry& r = runRegistry();
    {
        std::lock_guard lock(r.mutex);
        --r.stopTriesInFlight[runIdentity];
    }
    r.changed.notify_all();
}
