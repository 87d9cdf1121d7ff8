/*
 * Drives a Linux TUN device for the VPN engine and, in server mode, keeps the host's firewall rule
 * in place. Start makes a fresh WTInstanceEx, which opens /dev/net/tun (with virtio-net offloads
 * when the kernel accepts them) and sets MTU, address, link and routes over rtnetlink; the
 * instance is then published in the instance slot, from which every other call loads its own
 * shared copy. ReadLoop takes one packet per read, or cuts each offloaded superpacket into
 * packets, and sleeps in poll on the TUN fd and the instance's stop eventfd. WritePacket writes at
 * once, or, on a worker with offloads, queues copies in a WriteBatch that flushWrites coalesces
 * after the worker's current item. RequestStop sets a sticky flag, signals the instance and ends
 * the firewall watch thread.
 */
#include "WintunVpn.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>

#include "AdapterTesting.h"
#include "FirewallRule.h"
#include "FirewalldFirewall.h"
#include "IptablesLegacyFirewall.h"
#include "Log.h"
#include "NftablesFirewall.h"
#include "TaskProcessor.h"
#include "VnetCoalesce.h"
#include "VnetSegment.h"

using TrafficAdapter::routePrefix;
using TrafficAdapter::VpnResult;

namespace {

// Newer than the system's headers may be.
constexpr unsigned kTunUso4 = 0x20;  // TUN_F_USO4
// These bits go to TUNSETOFFLOAD together with the TSO set; when that call is refused, openDevice
// tries again with the TSO set alone.
constexpr unsigned kTunUso6 = 0x40;  // TUN_F_USO6

// Test switch read by openDevice. When it is set, offload setup counts as refused with EINVAL, so
// the one-packet-per-read paths run even on a kernel that accepts offloads.
std::atomic<bool> offloadsRefusedForTests{false};

std::string addressText(uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

bool sameRoute(const routePrefix& a, const routePrefix& b) {
    return a.address == b.address && a.prefixLength == b.prefixLength;
}

}  // namespace

namespace AdapterTesting {
// The switch is atomic and process-wide, so a test may set it from any thread; it affects only
// devices opened after the change.
void refuseOffloads(bool refuse) { offloadsRefusedForTests.store(refuse); }
bool offloadsRefused() { return offloadsRefusedForTests.load(); }
}  // namespace AdapterTesting

// ---- instance ----

WTInstanceEx::~WTInstanceEx() {
    signalStop();
    {
        std::lock_guard lock(routeMutex);
        // The device's routes go with it anyway; removing them first leaves
        // no moment with a route into a vanishing device.
        for (const routePrefix& route : addedRoutes)
            netlink.deleteRoute(ifindex, route.address, route.prefixLength, kRouteMetric);  // ESRCH: already gone
        addedRoutes.clear();
    }
    session = false;
    if (adapter >= 0) ::close(adapter);
    adapter = -1;
    // readWaitEvent is the same fd as adapter, so here it is only forgotten, never closed a second
    // time.
    readWaitEvent = -1;
    if (stopEvent >= 0) ::close(stopEvent);
    stopEvent = -1;
}

// The flag is set before the eventfd is written, so a read loop woken by poll, or one about to
// check before polling, sees the stop. Nothing drains the counter, so the eventfd stays readable
// and repeated calls are harmless.
void WTInstanceEx::signalStop() {
    stopFlag.store(1);
    if (stopEvent >= 0) {
        uint64_t one = 1;
        ssize_t n = ::write(stopEvent, &one, sizeof one);
        (void)n;  // a full counter is still signalled
    }
}

// Formats into a fixed stack buffer; vsnprintf cuts longer text at kReportSize - 1 characters.
// Without a callback the text is formatted and then dropped.
void WTInstanceEx::report(int level, const char* format, ...) {
    char text[kReportSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (messageCallback != nullptr) messageCallback(*this, level, text);
}

void WTInstanceEx::reportReadError(uint32_t code) {
    // Codes above INT32_MAX cannot be errno values, so they get no description; strerrordesc_np
    // also returns null for unknown codes, and either case takes the second wording.
    const char* description = code <= static_cast<uint32_t>(INT32_MAX) ? strerrordesc_np(static_cast<int>(code)) : nullptr;
    if (description != nullptr)
        report(2, "Packet read failed: %s (Code %u/0x%x)", description, code, code);
    else
        report(2, "Packet read failed:  Code %u/0x%x", code, code);
}

void instanceLogCallback(WTInstanceEx& instance, int level, const char* text) {
    // The log is held only weakly: once the run's log is gone, messages are dropped rather than
    // keeping the log alive.
    std::shared_ptr<CLogTransfer> log = instance.logger.lock();
    if (!log) return;
    CLogLine line(log, kLogContextAdapter, level == 2 ? LogLevel::Error : LogLevel::Info);
    line << text;
}

// The steps run in order: the eventfd, the device, the ifindex, and then, under routeMutex, the
// netlink socket, MTU, address, link up and routes. An early return leaves the fds opened so far
// for the destructor to close. session turns true only after the link is up, so WritePacket,
// ReadLoop and ReplaceRoutes refuse a half-made instance.
OperationResult WTInstanceEx::open(bool isServer, uint32_t /*network*/, uint8_t prefixLength, uint32_t own,
                                   const std::vector<routePrefix>& routes, std::shared_ptr<CLogTransfer> log) {
    ownAddress = own;
    stopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopEvent < 0) return OperationResult::SystemFailure("Failed to create event ", errno);

    name = isServer ? CWintunVpn::kServerName : CWintunVpn::kClientName;
    // The first attempt always asks for offloads. openDevice succeeds even when the kernel refuses
    // them; it then leaves offloads false, which sends control into the reopen below.
    if (OperationResult opened = openDevice(true); !opened.ok()) return opened;
    if (!offloads) {
        // The device goes with its fd: made again, it reads one packet at a time.
        ::close(adapter);
        adapter = -1;
        if (OperationResult opened = openDevice(false); !opened.ok()) return opened;
    }
    ifindex = static_cast<int>(if_nametoindex(name.c_str()));
    // if_nametoindex returns 0 for a name it does not know; the name here is the one TUNSETIFF has
    // just accepted.
    if (ifindex == 0) return OperationResult::SystemFailure("Failed to create adapter ", errno);
    report(0, "TUN device %s created", name.c_str());

    std::lock_guard lock(routeMutex);
    if (int code = netlink.open(); code != 0) return OperationResult::SystemFailure("Failed to open rtnetlink ", code);

    // A refused MTU or queue length is only reported, and open goes on.
    if (int code = netlink.setMtuAndQueueLength(ifindex, kMtu, kTxQueueLength); code != 0)
        report(2, "MTU cannot be set with error %u", static_cast<unsigned>(code));

    int code = netlink.addAddress(ifindex, own, prefixLength);
    // EEXIST means the address is already on the device, which is the wanted state, so it counts
    // as success.
    if (code != 0 && code != EEXIST) return AdapterNetlink::kernelFailure("Failed to set IP address ", code, netlink.lastExtack());

    if ((code = netlink.setLinkUp(ifindex)) != 0)
        return AdapterNetlink::kernelFailure("Failed to set link up ", code, netlink.lastExtack());
    session = true;

    // A route that fails is logged and skipped, and the run starts with the rest. addRoute records
    // only the routes the kernel accepted.
    for (const routePrefix& route : routes) {
        OperationResult added = addRoute(route);
        if (!added.ok()) CLogLine(log, kLogContextGeneral, LogLevel::Error) << added.message;
    }
    // This is the fd ReadLoop polls. It is set last, so after a failed open it stays -1.
    readWaitEvent = adapter;
    return OperationResult::Success();
}

OperationResult WTInstanceEx::openDevice(bool offload) {
    // Each call leaves adapter holding the new fd. If a later step fails, that fd is left open for
    // the caller or the destructor to close.
    adapter = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // Named plainly: without the device (no tun module, a sandbox without it)
    // nothing else of the run can work.
    if (adapter < 0) return OperationResult::SystemFailure("No TUN device: /dev/net/tun cannot be opened ", errno);

    // Exclusive: a device of this name held by anyone else gives EBUSY, so we
    // never take over a device (not even a persistent one without a holder).
    ifreq request{};
    std::snprintf(request.ifr_name, IFNAMSIZ, "%s", name.c_str());
    // ifr_flags is a short; the cast keeps the EXCL bit as its sign bit.
    int flags = IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL;  // EXCL is the sign bit
    if (offload) flags |= IFF_VNET_HDR;
    request.ifr_flags = static_cast<short>(flags);
    if (::ioctl(adapter, TUNSETIFF, &request) != 0)
        return OperationResult::SystemFailure("Failed to create adapter ", errno);
    if (!offload) return OperationResult::Success();

    // Superpackets of up to 64 KiB in and checksums left to us; USO only
    // where the kernel knows it (6.2 on).
    constexpr unsigned kTso = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
    // The header size is set before the offloads, so every read and write on the device carries a
    // header of this layout's size.
    int header = static_cast<int>(VnetSegment::VnetHeaderLayout::size);
    int error = 0;
    if (AdapterTesting::offloadsRefused()) {
        error = EINVAL;
    } else if (::ioctl(adapter, TUNSETVNETHDRSZ, &header) != 0) {
        error = errno;
    } else if (::ioctl(adapter, TUNSETOFFLOAD, kTso | kTunUso4 | kTunUso6) != 0 &&
               ::ioctl(adapter, TUNSETOFFLOAD, kTso) != 0) {
        error = errno;
    }
    // A refusal is not a failure. The fd keeps IFF_VNET_HDR but offloads stays false, so open
    // closes it and makes the device again without the header.
    if (error != 0) {
        report(0, "TUN offloads refused (%s): one packet per read and write", strerrordesc_np(error));
        return OperationResult::Success();
    }
    offloads = true;
    return OperationResult::Success();
}

// A route is recorded only on success, so ReplaceRoutes and the destructor delete only routes this
// instance added. Every delete passes the same kRouteMetric as this add.
OperationResult WTInstanceEx::addRoute(const routePrefix& route) {
    // Passed as given: the kernel refuses a prefix above 32 and host bits
    // with its own text.
    int code = netlink.addRoute(ifindex, route.address, route.prefixLength, ownAddress, kRouteMetric);
    if (code != 0) return AdapterNetlink::kernelFailure("Failed to create route ", code, netlink.lastExtack());
    addedRoutes.push_back(route);
    return OperationResult::Success();
}

// ---- adapter ----

namespace {

// Returns the eventfd or -1, keeping errno in error, so a constructor's member initializer can
// record why creation failed.
int makeStopEvent(int& error) {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    error = fd < 0 ? errno : 0;
    return fd;
}

constexpr const char* kRuleGroup = "velmo";
constexpr const char* kRuleDescription = "Allow velmo server to work";

}  // namespace

// firewallStopError is declared before firewallStop, so its zero is already set when makeStopEvent
// writes the errno into it. firewallWatch, declared later, receives the finished fd.
CWintunVpn::CWintunVpn(std::shared_ptr<CFirewallBackend> backend) : firewallStop(makeStopEvent(firewallStopError)) {
    if (backend) {
        firewalls.push_back(std::make_shared<CSinglePlaceFirewall>(std::move(backend)));
    } else {
        // firewalld first: while it runs, its own tables are left to it.
        auto firewalld = std::make_shared<CFirewalldHost>(firewallStop);
        firewalls.push_back(firewalld);
        // The lambda holds its own shared copy of the firewalld host, so it stays valid for as
        // long as the nftables host keeps it.
        firewalls.push_back(std::make_shared<CNftablesHost>([firewalld] { return firewalld->running(); }));
        firewalls.push_back(std::make_shared<CIptablesLegacyHost>(firewallStop));
    }
    // There is one failure text per firewall, indexed like firewalls; an empty text means the last
    // look at that firewall succeeded.
    lastFirewallFailures.resize(firewalls.size());
}

CWintunVpn::CWintunVpn(std::vector<std::shared_ptr<CHostFirewall>> hosts)
    : firewallStop(makeStopEvent(firewallStopError)), firewalls(std::move(hosts)) {
    lastFirewallFailures.resize(firewalls.size());
}

CWintunVpn::~CWintunVpn() {
    // The watch is ended and joined first, so no ensureFirewalls call runs on this object while
    // its members are destroyed.
    stopFirewallWatch();
    std::shared_ptr<WTInstanceEx> current = instance.exchange(nullptr);
    if (current) current->signalStop();
    // Released here unless a caller still works on its copy; then with it.
    if (firewallStop >= 0) ::close(firewallStop);
}

std::string CWintunVpn::localAddressesOf(uint32_t network, uint8_t prefixLength) {
    return addressText(network) + "/" + std::to_string(prefixLength);
}

// Writing the eventfd wakes the watch thread and any tool call waiting on it; join then waits for
// the thread to finish. Both RequestStop and the destructor come here, so a stopped run is joined
// twice.
void CWintunVpn::stopFirewallWatch() {
    if (firewallStop >= 0) {
        uint64_t one = 1;
        ssize_t n = ::write(firewallStop, &one, sizeof one);
        (void)n;  // a full counter is still signalled
    }
    firewallWatch.join();
}

// Visits each host firewall in construction order and has FirewallRule make sure its rule for
// firewallAddresses exists. From Start, every host is checked and every failure is logged. From
// the watch, failures are logged only when their text changes, and the rules put back are summed
// into one info line.
void CWintunVpn::ensureFirewalls(const std::shared_ptr<CLogTransfer>& log, bool fromWatch, bool notified) {
    uint32_t restored = 0;
    for (size_t i = 0; i < firewalls.size(); ++i) {
        CHostFirewall& host = *firewalls[i];
        // A costly look waits for a notification, unless its last one failed
        // (a tool that ran out of time): then each periodic look tries again.
        bool lastFailed = false;
        {
            std::lock_guard lock(firewallMutex);
            lastFailed = !lastFirewallFailures[i].empty();
        }
        // Example: a host that is not looked at periodically, whose last look succeeded, is
        // skipped on a periodic tick without a notification. After a failed look, the same tick
        // checks it again.
        if (fromWatch && !notified && !host.lookedAtPeriodically() && !lastFailed) continue;
        std::string error;
        uint32_t added = 0;
        bool ok = FirewallRule::process().ensureHost(host, firewallAddresses, kRuleGroup, kRuleDescription, error, &added);
        if (fromWatch) restored += added;
        // Success stores an empty text, so a later failure, even one with the old text, counts as
        // new and is logged.
        std::string failure = ok ? std::string() : std::string("Could not adjust ") + host.name() + ". " + error;
        bool logIt = !ok;
        {
            // The watch looks every few seconds: its failure is logged when it
            // first shows or changes, not at every look.
            std::lock_guard lock(firewallMutex);
            if (fromWatch) logIt = !ok && lastFirewallFailures[i] != failure;
            lastFirewallFailures[i] = failure;
        }
        if (logIt) CLogLine(log, kLogContextEngine, LogLevel::Error) << failure;
    }
    if (restored > 0) CLogLine(log, kLogContextEngine, LogLevel::Info) << "Firewall rule restored after a ruleset change";
}

std::shared_ptr<WTInstanceEx> CWintunVpn::createInstance(const std::shared_ptr<CLogTransfer>& log) {
    auto created = std::make_shared<WTInstanceEx>();
    created->messageCallback = instanceLogCallback;
    created->logger = log;
    // If a stop was already requested, the new instance starts with its flag set, so a ReadLoop on
    // it returns at once.
    created->stopFlag.store(stopRequested.load() ? 1 : 0);
    return created;
}

// In server mode, the rule is made sure of and the watch started before the device is made. Then
// the previous instance is dropped and a new one is opened and published, even when open failed.
VpnResult CWintunVpn::Start(bool isServer, uint32_t network, uint32_t /*netmask*/, uint8_t prefixLength,
                            uint32_t ownAddress, const TaskProcessor::sockaddr_union& /*relay*/,
                            const std::vector<routePrefix>& routes, const std::vector<TrafficAdapter::routePrefix6>& v6,
                            std::shared_ptr<CLogTransfer> log) {
    if (isServer) {
        // Without its stop event the watch could never be ended.
        if (firewallStop < 0) {
            OperationResult missing = OperationResult::SystemFailure("Failed to create event ", firewallStopError);
            return VpnResult::Failure(missing.message);
        }
        // The addresses and the log are set only while no watch runs, because the watch thread
        // reads them without a lock. A later Start therefore keeps the first run's values.
        if (!firewallWatch.running()) {
            firewallAddresses = localAddressesOf(network, prefixLength);
            firewallLog = log;
        }
        ensureFirewalls(log, false, false);
        // From now on until the run stops, a reload of the host's firewall
        // is undone within a few seconds.
        if (!stopRequested.load()) {
            // The watch holds this only as a raw pointer; RequestStop and the destructor join it
            // before the object goes. When the run's log is gone, the watch stops adjusting the
            // firewalls.
            OperationResult watching = firewallWatch.start([this](bool notified) {
                if (std::shared_ptr<CLogTransfer> runLog = firewallLog.lock()) ensureFirewalls(runLog, true, notified);
            });
            if (!watching.ok()) return VpnResult::Failure(watching.message);
        }
    }
    // The previous instance still holds the device name: release it first,
    // or every retry would fail with EBUSY.
    if (std::shared_ptr<WTInstanceEx> old = instance.exchange(nullptr)) {
        old->signalStop();
        // This drops only this reference. The device closes when the last copy is released, for
        // example when a read loop that was holding it sees its stop.
        old.reset();
    }
    std::shared_ptr<WTInstanceEx> created = createInstance(log);
    routes6 = v6;
    std::vector<routePrefix> copied = routes;
    OperationResult opened = created->open(isServer, network, prefixLength, ownAddress, copied, log);
    // The instance is published before the error check. A failed instance has session false, so
    // writes, reads and ReplaceRoutes refuse it, and it holds the device name until the next Start
    // replaces it.
    instance.store(created);
    // A stop that came while the instance was being made.
    if (stopRequested.load()) created->signalStop();
    if (!opened.ok()) return VpnResult::Failure(opened.message);
    return VpnResult::Success();
}

// Per-worker staging for offloaded writes. area holds up to 256 KiB of copied bytes and packets
// points into it, with at most kMaxPackets entries. superpacket holds one coalesced run plus its
// header. device keeps the instance alive until the flush.
struct CWintunVpn::WriteBatch {
    static constexpr size_t kMaxPackets = VnetCoalesce::kMaxSegments;
    static constexpr size_t kAreaBytes = 256 * 1024;
    std::unique_ptr<uint8_t[]> area = std::make_unique_for_overwrite<uint8_t[]>(kAreaBytes);
    std::unique_ptr<uint8_t[]> superpacket =
        std::make_unique_for_overwrite<uint8_t[]>(VnetSegment::VnetHeaderLayout::size + VnetCoalesce::kMaxSuperpacket);
    VnetCoalesce::PacketView packets[kMaxPackets];
    size_t count = 0;
    size_t used = 0;
    bool flushQueued = false;
    std::shared_ptr<WTInstanceEx> device;  // the instance the packets were written to
};

// With offloads, every write needs a virtio header, here a plain one; writev sends it together
// with the caller's bytes without copying them. Every attempt counts as a write, EINTR retries
// included; a packet counts as written only on success.
VpnResult CWintunVpn::writeNow(WTInstanceEx& device, const uint8_t* data, size_t length) {
    uint8_t header[VnetSegment::VnetHeaderLayout::size];
    VnetSegment::WritePlainHeader(header);
    iovec parts[2] = {{header, sizeof header}, {const_cast<uint8_t*>(data), length}};
    for (;;) {
        ssize_t n = device.offloads ? ::writev(device.adapter, parts, 2) : ::write(device.adapter, data, length);
        writes.fetch_add(1, std::memory_order_relaxed);
        if (n >= 0) {
            packetsWritten.fetch_add(1, std::memory_order_relaxed);
            return VpnResult::Success();
        }
        if (errno == EINTR) continue;
        // A full queue drops the packet, as a full ring would.
        if (errno == EAGAIN) return VpnResult::Success();
        return VpnResult::Failure("Cannot write data to VPN");
    }
}

// Plain-function trampoline for the task processor's flush hook; the pointer is the adapter that
// WritePacket registered.
void CWintunVpn::flushWritesOf(void* self) noexcept { static_cast<CWintunVpn*>(self)->flushWrites(); }

// flushQueued is cleared first, so the next write on this worker registers a new flush. The batch
// goes out in runs: Coalesce merges packets from i into one superpacket and returns how many it
// took. When written is 0, the packet at i goes alone through writeNow. The count and used bytes
// are reset whatever happened, so each queued packet is handed over once; without a device, the
// packets are discarded.
void CWintunVpn::flushWrites() {
    WriteBatch& b = *writeBatch;
    b.flushQueued = false;
    std::shared_ptr<WTInstanceEx> device = std::move(b.device);
    bool failed = false;
    for (size_t i = 0; i < b.count && device;) {
        size_t written = 0;
        size_t run = VnetCoalesce::Coalesce(b.packets + i, b.count - i, b.superpacket.get(),
                                            VnetSegment::VnetHeaderLayout::size + VnetCoalesce::kMaxSuperpacket,
                                            written);
        if (written == 0) {
            failed = writeNow(*device, b.packets[i].data, b.packets[i].length).failed != 0 || failed;
        } else {
            for (;;) {
                ssize_t n = ::write(device->adapter, b.superpacket.get(), written);
                // EINTR retries before anything is counted. EAGAIN drops the whole superpacket,
                // like a full queue, without counting as a failure.
                if (n < 0 && errno == EINTR) continue;
                writes.fetch_add(1, std::memory_order_relaxed);
                if (n >= 0) packetsWritten.fetch_add(run, std::memory_order_relaxed);
                failed = failed || (n < 0 && errno != EAGAIN);
                break;
            }
        }
        i += run;
    }
    // The engine heard of success when it handed the packets over; a device
    // that fails now says so once per burst.
    if (failed) device->report(2, "Cannot write data to VPN");
    b.count = 0;
    b.used = 0;
}

// Off a worker, or without offloads, the packet is written at once. On a worker it is copied into
// the batch; a batch for another instance, a full packet table or too little area space is flushed
// first. The first packet of a burst registers the flush to run after the worker's current item.
VpnResult CWintunVpn::WritePacket(const uint8_t* data, size_t length) {
    std::shared_ptr<WTInstanceEx> current = instance.load();
    if (!current || !current->session) return VpnResult::Failure("Cannot write data to VPN - not initialized");
    // A packet is at most kReadBufferSize, 65535 bytes, so after a flush it always fits in the 256
    // KiB area.
    if (length == 0 || length > WTInstanceEx::kReadBufferSize) return VpnResult::Failure("Cannot write data to VPN");
    // The batch is the worker's: off it the packet goes at once.
    if (!current->offloads || !TaskProcessor::CTaskProcessor::OnAnyWorker()) return writeNow(*current, data, length);
    if (!writeBatch) writeBatch = std::make_unique<WriteBatch>();
    WriteBatch& b = *writeBatch;
    // Example: with 200000 bytes used, a 60000-byte packet finds only 62144 bytes free, which is
    // enough, and is appended; a second one then finds 2144 bytes free, so the batch is flushed
    // and that packet starts a new batch at offset 0.
    if (b.count != 0 && (b.device != current || b.count == WriteBatch::kMaxPackets || WriteBatch::kAreaBytes - b.used < length))
        flushWrites();
    // A flush above clears flushQueued, so the rest of the burst gets a flush of its own
    // registered.
    if (!b.flushQueued) {
        // An adapter not held by a shared pointer has nothing to hold until
        // the flush: its packets go at once.
        std::shared_ptr<CWintunVpn> self = weak_from_this().lock();
        if (!self || !TaskProcessor::CTaskProcessor::FlushAfterCurrentItem(&CWintunVpn::flushWritesOf, self))
            return writeNow(*current, data, length);
        b.flushQueued = true;
    }
    std::memcpy(b.area.get() + b.used, data, length);
    b.packets[b.count++] = {b.area.get() + b.used, length};
    b.used += length;
    // The batch holds the instance until the flush, so a Start that replaces it cannot close the
    // fd under queued packets.
    b.device = current;
    return VpnResult::Success();
}

VpnResult CWintunVpn::ReadLoop(const PacketFunction& onPacket, const BurstEndFunction& onBurstEnd) {
    return ReadLoop(onPacket, onBurstEnd, {});
}

// Runs on the read thread until a stop, a read error or a poll error. It reads the non-blocking fd
// until EAGAIN, calls onBurstEnd once, then sleeps in poll. With offloads, VnetSegment::Cut splits
// each superpacket and calls emit per packet, building into the lent room if there is one and into
// segments otherwise.
VpnResult CWintunVpn::ReadLoop(const PacketFunction& onPacket, const BurstEndFunction& onBurstEnd,
                               const RoomFunction& room) {
    std::shared_ptr<WTInstanceEx> current = instance.load();
    if (!current) return VpnResult::Failure("Cannot read data from VPN - not initialized");
    if (!current->session) return VpnResult::Failure("Cannot read data from VPN");
    const bool offloads = current->offloads;
    // Made once per loop: the read and, with offloads, the segments cut from
    // it when the caller lends no room for them.
    std::vector<uint8_t> buffer(offloads ? WTInstanceEx::kVnetReadSize : WTInstanceEx::kReadBufferSize);
    std::vector<uint8_t> segments(offloads ? WTInstanceEx::kReadBufferSize : 0);
    // The zero starting point means the first drop is reported; after that, at most one drop line
    // is written per second, however many drops occur.
    std::chrono::steady_clock::time_point lastDropLine{};
    auto stopped = [&] { return stopRequested.load() || current->stopFlag.load() != 0; };
    struct Emitting {
        const PacketFunction& onPacket;
        const RoomFunction& room;
        // Counts the packets emitted by one Cut; the count is added to packetsRead after Cut
        // returns and then reset to zero.
        uint64_t packets = 0;
    } emitting{onPacket, room};
    auto emit = [](void* context, uint8_t* data, size_t length) {
        auto* e = static_cast<Emitting*>(context);
        ++e->packets;
        e->onPacket(data, length);
    };
    // These lambdas capture nothing, so they convert to the plain function pointers Cut takes;
    // their state travels through the Emitting context.
    VnetSegment::Room lent = nullptr;
    if (room) lent = [](void* context, size_t length) { return static_cast<Emitting*>(context)->room(length); };
    while (!stopped()) {
        ssize_t n = ::read(current->adapter, buffer.data(), buffer.size());
        if (n > 0) reads.fetch_add(1, std::memory_order_relaxed);
        if (n > 0 && !offloads) {
            packetsRead.fetch_add(1, std::memory_order_relaxed);
            onPacket(buffer.data(), static_cast<size_t>(n));
            continue;
        }
        if (n > 0) {
            constexpr size_t kHeader = VnetSegment::VnetHeaderLayout::size;
            const char* dropped = "read shorter than its header";
            // A read no longer than the header carries no packet and counts as a drop. Cut returns
            // null, or a reason text that is logged as a drop.
            if (static_cast<size_t>(n) > kHeader)
                dropped = VnetSegment::Cut(buffer.data(), buffer.data() + kHeader, static_cast<size_t>(n) - kHeader,
                                           segments.data(), segments.size(), emit, &emitting, lent);
            packetsRead.fetch_add(emitting.packets, std::memory_order_relaxed);
            emitting.packets = 0;
            if (dropped != nullptr) {
                auto now = std::chrono::steady_clock::now();
                if (now - lastDropLine >= std::chrono::seconds(1)) {
                    lastDropLine = now;
                    current->report(2, "Packet from the TUN device dropped: %s", dropped);
                }
            }
            continue;
        }
        // EINTR retries at once; any other error except EAGAIN ends the loop with a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            current->reportReadError(static_cast<uint32_t>(errno));
            return VpnResult::Failure("Cannot read data from VPN");
        }
        // Checked again before sleeping, so a stop that arrived during the burst is not missed; a
        // later stop wakes poll through the eventfd.
        if (stopped()) break;
        if (onBurstEnd) onBurstEnd();
        pollfd waits[2] = {{current->readWaitEvent, POLLIN, 0}, {current->stopEvent, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            current->reportReadError(static_cast<uint32_t>(errno));
            return VpnResult::Failure("Cannot read data from VPN");
        }
        // A readable stop event ends the loop even when packets are waiting; readiness of the TUN
        // fd alone just loops back to read.
        if (waits[1].revents != 0) break;
    }
    return VpnResult::Success();
}

VpnResult CWintunVpn::Noop(size_t) { return VpnResult::Success(); }

// Each counter is loaded on its own with relaxed order, so the four figures may come from slightly
// different moments.
CWintunVpn::IoCounters CWintunVpn::Counters() const {
    return {reads.load(std::memory_order_relaxed), packetsRead.load(std::memory_order_relaxed),
            writes.load(std::memory_order_relaxed), packetsWritten.load(std::memory_order_relaxed)};
}

bool CWintunVpn::Offloading() const {
    std::shared_ptr<WTInstanceEx> current = instance.load();
    return current && current->offloads;
}

// The sticky flag is set first, so a Start in progress signals the instance it is making. Then the
// published instance is signalled, and the firewall watch is ended and joined before this returns.
void CWintunVpn::RequestStop() {
    stopRequested.store(true);
    if (std::shared_ptr<WTInstanceEx> current = instance.load()) current->signalStop();
    stopFirewallWatch();
}

VpnResult CWintunVpn::ReplaceRoutes(const std::vector<routePrefix>& routes) {
    std::shared_ptr<WTInstanceEx> current = instance.load();
    if (!current || !current->session) return VpnResult::Failure("Cannot replace routes - not initialized");
    std::lock_guard lock(current->routeMutex);
    // The delete step walks this copy of the routes held before any additions, so a route added by
    // this call is never deleted by it.
    std::vector<routePrefix> old = current->addedRoutes;
    std::string failures;
    // New routes first, so that no destination is ever without one.
    for (const routePrefix& route : routes) {
        bool held = false;
        // A route listed twice is added only once: the first adds it to addedRoutes, and the
        // second then finds it held.
        for (const routePrefix& r : current->addedRoutes) held = held || sameRoute(r, route);
        if (held) continue;
        OperationResult added = current->addRoute(route);
        if (!added.ok()) {
            if (auto log = current->logger.lock()) CLogLine(log, kLogContextGeneral, LogLevel::Error) << added.message;
            if (failures.empty()) failures = added.message;
        }
    }
    for (const routePrefix& route : old) {
        bool kept = false;
        for (const routePrefix& r : routes) kept = kept || sameRoute(r, route);
        if (kept) continue;
        int code = current->netlink.deleteRoute(current->ifindex, route.address, route.prefixLength,
                                                WTInstanceEx::kRouteMetric);
        if (code == 0 || code == ESRCH) {
            auto& added = current->addedRoutes;
            for (auto it = added.begin(); it != added.end(); ++it)
                if (sameRoute(*it, route)) {
                    added.erase(it);
                    break;
                }
        } else if (failures.empty()) {
            failures = AdapterNetlink::kernelFailure("Failed to delete route ", code, current->netlink.lastExtack()).message;
        }
    }
    if (!failures.empty()) return VpnResult::Failure(failures);
    return VpnResult::Success();
}
