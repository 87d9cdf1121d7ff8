// The firewall's tool runner, the rule logic over several places, and the
// watch that keeps the rule during a server run: nftables notifications in a
// namespace of the test's own, a periodic look over an in-memory host, the
// restore line, failures logged once, and a stop that ends at once even while
// a tool call is in flight.

#include <gtest/gtest.h>

#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/eventfd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>

#include "FirewallRule.h"
#include "FirewallTool.h"
#include "FirewallWatch.h"
#include "Log.h"
#include "WintunVpn.h"
#include "adapter_lab.h"

using namespace adapterlab;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Tests FirewallTool::run, ensureHost over several places in memory, and CFirewallWatch both alone
// and when CWintunVpn starts it for a server run. Timing checks poll with eventually() instead of
// sleeping for a fixed time, and secondsOf measures how long stops and tool calls take against
// bounds of one to three seconds. LockedPlace and PlacesHost give a host firewall in memory whose
// rules a test can flush, or make fail, from its own thread while the watch thread reads them. The
// watch's callback is told whether a check came from an nftables notification or from a periodic
// look.
static ::testing::Environment* const namespaceEnvironment =
    ::testing::AddGlobalTestEnvironment(new NamespaceEnvironment);

namespace {

constexpr const char* kRestored = "Firewall rule restored after a ruleset change";

template <class F>
bool eventually(F&& f, std::chrono::milliseconds within) {
    // Polls every 20 ms until the deadline, then calls f once more, so a condition that turns true
    // right at the end still counts.
    const auto end = Clock::now() + within;
    while (Clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return f();
}

// Whether a socket of this namespace has joined the nftables notification
// group (/proc lists each netlink socket with its first 32 groups as a mask).
bool hearsNftables() {
    std::ifstream table("/proc/self/net/netlink");
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string socket;
        int protocol = -1;
        uint32_t pid = 0;
        uint32_t groups = 0;
        // The columns are socket address, protocol, port id and the hexadecimal group mask.
        fields >> socket >> protocol >> pid >> std::hex >> groups;
        // Group number N is bit N - 1 of the mask.
        if (fields && protocol == NETLINK_NETFILTER && (groups & (1u << (NFNLGRP_NFTABLES - 1))) != 0) return true;
    }
    return false;
}

double secondsOf(const std::function<void()>& f) {
    auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A non-blocking eventfd used as the stop or abort descriptor. signal() adds 1 to its counter,
// which makes the descriptor readable.
class EventFd {
public:
    EventFd() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~EventFd() { close(fd); }
    void signal() const {
        uint64_t one = 1;
        // An eventfd write always takes exactly the 8-byte counter value.
        EXPECT_EQ(write(fd, &one, sizeof one), 8);
    }
    const int fd;
};

// ---- the tool runner ----

TEST(FirewallTool, ExitStatusOutputAndReason) {
    std::string sh = FirewallTool::find("sh");
    ASSERT_FALSE(sh.empty());
    EXPECT_TRUE(FirewallTool::find("no-such-velmo-tool").empty());
    // Exactly kInputLimit bytes: this is accepted, while one byte more is refused before the
    // program starts.
    const std::string full(FirewallTool::kInputLimit, 'x');
    struct Case {
        const char* script;
        std::string input;
        bool ok;
        int exitCode;
        std::string out;
        const char* reason;
    } cases[] = {
        {"echo listed", "", true, 0, "listed\n", "listed"},
        {"exit 1", "", false, 1, "", "exit status 1"},
        {"echo out; echo 'first line' >&2; echo second >&2; exit 3", "", false, 3, "out\n", "first line"},
        {"echo $LC_ALL", "", true, 0, "C\n", "C"},
        {"cat", "", true, 0, "", "exit status 0"},  // stdin is /dev/null
        {"cat", "*filter\nCOMMIT\n", true, 0, "*filter\nCOMMIT\n", "*filter"},
        {"cat", full, true, 0, full, full.c_str()},
        {"exit 0", full, true, 0, "", "exit status 0"},  // stdin not read: no SIGPIPE
    };
    for (const Case& c : cases) {
        // -1 is passed where the later tests pass an abort descriptor.
        FirewallTool::Result r = FirewallTool::run(sh, {"sh", "-c", c.script}, -1, 10s, c.input);
        EXPECT_TRUE(r.started) << c.script;
        EXPECT_EQ(r.ok(), c.ok) << c.script;
        EXPECT_EQ(r.exitCode, c.exitCode) << c.script;
        EXPECT_EQ(r.out, c.out) << c.script;
        EXPECT_EQ(r.reason(), c.reason) << c.script;
    }
    EXPECT_FALSE(FirewallTool::run(sh, {"sh", "-c", "cat"}, -1, 10s, full + "x").started) << "input over the limit";
    FirewallTool::Result missing = FirewallTool::run("/nonexistent/velmo-tool", {"velmo-tool"}, -1);
    EXPECT_FALSE(missing.started);
    // A program that cannot be started gives started == false and this fixed reason.
    EXPECT_EQ(missing.reason(), "cannot start the program");
}

TEST(FirewallTool, TimeOutAndAbortKillTheProgram) {
    std::string sh = FirewallTool::find("sh");
    FirewallTool::Result slow;
    // The 300 ms limit ends a 30 s sleep. The 3 s bound shows the program was killed rather than
    // waited for.
    double took = secondsOf([&] { slow = FirewallTool::run(sh, {"sh", "-c", "sleep 30"}, -1, 300ms); });
    EXPECT_FALSE(slow.finished);
    EXPECT_EQ(slow.reason(), "the program did not finish in time");
    EXPECT_LT(took, 3.0);
    // A program that closed its output and still runs is bounded too.
    took = secondsOf([&] { slow = FirewallTool::run(sh, {"sh", "-c", "exec sleep 30 >&- 2>&-"}, -1, 300ms); });
    EXPECT_FALSE(slow.finished);
    EXPECT_LT(took, 3.0);
    // No time limit is passed here: the eventfd signalled from another thread after 200 ms is what
    // ends the call.
    EventFd abort;
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        abort.signal();
    });
    took = secondsOf([&] { slow = FirewallTool::run(sh, {"sh", "-c", "sleep 30"}, abort.fd); });
    stopper.join();
    EXPECT_FALSE(slow.finished);
    EXPECT_LT(took, 3.0);
}

// ---- the rule logic over several places ----

// One place in memory whose rules may change under the watch: every access
// under its own lock.
class LockedPlace : public CFirewallBackend {
public:
    explicit LockedPlace(std::string name) : name(std::move(name)) {}
    std::string placeName() const override { return name; }
    // Opening always succeeds, and both repairs succeed without changing anything, so these tests
    // observe only adds and listing failures.
    bool open(const std::string&, std::string&) override { return true; }
    bool list(std::vector<FirewallRuleRecord>& out, std::string& error) override {
        std::lock_guard lock(mutex);
        if (failList) return fail(error, "list refused");
        out = rules;
        return true;
    }
    bool setAllow(const FirewallRuleRecord&, std::string&) override { return true; }
    bool setLocalAddresses(const FirewallRuleRecord&, const std::string&, std::string&) override { return true; }
    bool add(const FirewallRuleSpec& spec, std::string& error) override {
        std::lock_guard lock(mutex);
        if (failAdd) return fail(error, "add refused");
        FirewallRuleRecord record;
        // Handles count up from 1, and every added record is an allow.
        record.handle = ++adds;
        record.comment = spec.comment;
        record.allow = true;
        record.localAddresses = spec.localAddresses;
        rules.push_back(record);
        return true;
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return rules.size();
    }
    void flush() {
        std::lock_guard lock(mutex);
        rules.clear();
    }
    void setFailList(bool fails) {
        std::lock_guard lock(mutex);
        failList = fails;
    }

    const std::string name;
    std::mutex mutex;  // guards everything below
    std::vector<FirewallRuleRecord> rules;
    bool failList = false, failAdd = false;
    uint64_t adds = 0;

private:
    static bool fail(std::string& error, const char* text) {
        error = text;
        return false;
    }
};

// A host that hands out the given places unchanged. Its name "testwall" shows up in the logged
// failure text, and periodic = false gives a host that is looked at only after notifications.
class PlacesHost : public CHostFirewall {
public:
    explicit PlacesHost(std::vector<std::shared_ptr<LockedPlace>> places, bool periodic = true)
        : placesList(std::move(places)), periodic(periodic) {}
    const char* name() const override { return "testwall"; }
    bool lookedAtPeriodically() const override { return periodic; }
    bool places(const FirewallRuleSpec&, std::vector<std::shared_ptr<CFirewallBackend>>& out, std::string&) override {
        out.assign(placesList.begin(), placesList.end());
        return true;
    }
    std::vector<std::shared_ptr<LockedPlace>> placesList;
    const bool periodic;
};

// Place b refuses to add. a and c must still get the rule, and the error names b as "place: text".
TEST(FirewallRuleHost, EachPlaceOnItsOwnAndTheFailureNamesItsPlace) {
    auto a = std::make_shared<LockedPlace>("inet filter input");
    auto b = std::make_shared<LockedPlace>("ip filter INPUT");
    auto c = std::make_shared<LockedPlace>("inet raw pre");
    b->failAdd = true;
    PlacesHost host({a, b, c});
    FirewallRule rule;
    std::string error;
    uint32_t added = 0;
    EXPECT_FALSE(rule.ensureHost(host, "172.30.0.0/16", "velmo", "Allow velmo server to work", error, &added));
    EXPECT_EQ(error, "ip filter INPUT: add rule failed with error add refused");
    EXPECT_EQ(added, 2u) << "the places after a failing one still get the rule";
    EXPECT_EQ(a->count(), 1u);
    EXPECT_EQ(c->count(), 1u);
    b->failAdd = false;
    // Once b accepts, only b is missing a rule, so one is added. The next call adds none and each
    // place holds exactly one.
    EXPECT_TRUE(rule.ensureHost(host, "172.30.0.0/16", "velmo", "Allow velmo server to work", error, &added)) << error;
    EXPECT_EQ(added, 1u);
    EXPECT_TRUE(rule.ensureHost(host, "172.30.0.0/16", "velmo", "Allow velmo server to work", error, &added)) << error;
    EXPECT_EQ(added, 0u);
    for (auto& place : {a, b, c}) EXPECT_EQ(place->count(), 1u) << place->name;
}

// ---- the watch ----

TEST(FirewallWatch, NftablesChangeCallsTheCheckSoonAndTheStopEndsIt) {
    ADAPTER_NEEDS_NAMESPACE();
    EventFd stop;
    CFirewallWatch watch(stop.fd);
    std::atomic<int> notified{0}, looks{0};
    // Notified checks and periodic looks are counted apart.
    watch.start([&](bool byNotification) { (byNotification ? notified : looks)++; });
    // The change below could go unheard if it were made before the watch's socket joined the
    // group.
    EXPECT_TRUE(eventually(hearsNftables, 5s)) << "the watch's socket never joined the nftables group";
    // One transaction, one burst: two nft runs may land further apart than
    // the quiet time on a loaded machine.
    EXPECT_EQ(run("printf 'add table inet velmowatch\\nadd chain inet velmowatch c\\n' | nft -f -"), 0);
    auto changed = Clock::now();
    EXPECT_TRUE(eventually([&] { return notified.load() > 0; }, 1500ms));
    std::printf("[ watch ] check %.2f s after the change\n",
                std::chrono::duration<double>(Clock::now() - changed).count());
    // Notifications that come together lead to a single check.
    EXPECT_EQ(notified.load(), 1) << "one burst, one check";
    EXPECT_GT(watch.notifications(), 0u);
    // A periodic look comes even when nothing has changed.
    EXPECT_TRUE(eventually([&] { return looks.load() > 0; }, 3s)) << "the periodic look";
    stop.signal();
    // The stop descriptor must end the watch thread within a second.
    EXPECT_LT(secondsOf([&] { watch.join(); }), 1.0);
    run("nft delete table inet velmowatch");
}

TEST(FirewallWatch, StopEndsACheckWithAToolCallInFlight) {
    EventFd stop;
    CFirewallWatch watch(stop.fd);
    std::atomic<bool> inCheck{false};
    std::string sh = FirewallTool::find("sh");
    watch.start([&](bool) {
        inCheck = true;
        // The stop descriptor is also the tool's abort descriptor, so one signal ends both the 30
        // s sleep and the watch.
        FirewallTool::run(sh, {"sh", "-c", "sleep 30"}, stop.fd);
    });
    ASSERT_TRUE(eventually([&] { return inCheck.load(); }, 4s));
    stop.signal();
    EXPECT_LT(secondsOf([&] { watch.join(); }), 1.0);
}

// Each test gets a log kept in memory and one place behind a PlacesHost, given to a CWintunVpn
// that a test then starts as server or client.
struct ServerWatch : ::testing::Test {
    std::shared_ptr<CLogTransfer> log = std::make_shared<CLogTransfer>();
    std::shared_ptr<LockedPlace> place = std::make_shared<LockedPlace>("chain");
    std::shared_ptr<CWintunVpn> vpn;

    void SetUp() override {
        ADAPTER_NEEDS_NAMESPACE();
        log->SetMemoryLevel(4);
        vpn = std::make_shared<CWintunVpn>(
            std::vector<std::shared_ptr<CHostFirewall>>{std::make_shared<PlacesHost>(std::vector{place})});
    }
    TrafficAdapter::VpnResult start(bool server) {
        uint32_t network = 0, mask = 0, own = 0;
        inet_pton(AF_INET, "172.30.0.0", &network);
        inet_pton(AF_INET, "255.255.0.0", &mask);
        inet_pton(AF_INET, "172.30.0.5", &own);
        TaskProcessor::sockaddr_union relay{};
        return vpn->Start(server, network, mask, 16, own, relay, {}, {}, log);
    }
    // Counts the log lines that contain text.
    size_t linesWith(const std::string& text) {
        size_t n = 0;
        for (const auto& line : log->TakeMessages()) n += line.text.find(text) != std::string::npos;
        return n;
    }
};

TEST_F(ServerWatch, RuleRemovedDuringTheRunIsRestoredAndLoggedUntilTheStop) {
    ASSERT_EQ(start(true).failed, 0u);
    // A server start adds the rule at once, before any look.
    ASSERT_EQ(place->count(), 1u);
    place->flush();
    auto flushed = Clock::now();
    // After the flush the watch must put the rule back within 5 s and log the restore line exactly
    // once.
    ASSERT_TRUE(eventually([&] { return place->count() == 1; }, 5s)) << "not restored within 5 s";
    std::printf("[ watch ] restored %.2f s after the flush\n",
                std::chrono::duration<double>(Clock::now() - flushed).count());
    EXPECT_TRUE(eventually([&] { return linesWith(kRestored) == 1; }, 1s));
    EXPECT_LT(secondsOf([&] { vpn->RequestStop(); }), 1.0) << "the watch stops with the run";
    place->flush();
    // After the stop, the rule stays gone for longer than one look interval, so no check runs
    // after the stop.
    std::this_thread::sleep_for(CFirewallWatch::kLookInterval + 500ms);
    EXPECT_EQ(place->count(), 0u) << "nothing looks after the stop";
}

TEST_F(ServerWatch, FailureIsLoggedOnceNotAtEveryLook) {
    place->setFailList(true);
    ASSERT_EQ(start(true).failed, 0u) << "the adapter comes up without the rule";
    // Two periodic looks fail in this time, yet the failure is logged only once. The line combines
    // the host name, the place name and the error.
    std::this_thread::sleep_for(2 * CFirewallWatch::kLookInterval + 500ms);
    EXPECT_EQ(linesWith("Could not adjust testwall. chain: list rules failed with error list refused"), 1u);
    place->setFailList(false);
    EXPECT_TRUE(eventually([&] { return place->count() == 1; }, 4s)) << "the watch adds it once the firewall allows";
}

// A firewall looked at only after notifications (firewalld) whose look
// failed at the start is tried again at the periodic looks.
TEST_F(ServerWatch, CostlyLookThatFailedIsTriedAgainWithoutANotification) {
    auto costly = std::make_shared<LockedPlace>("zone");
    // Replaces the fixture's vpn before the start, so only the place that is not looked at
    // periodically is used.
    vpn = std::make_shared<CWintunVpn>(std::vector<std::shared_ptr<CHostFirewall>>{
        std::make_shared<PlacesHost>(std::vector{costly}, false)});
    costly->setFailList(true);
    ASSERT_EQ(start(true).failed, 0u);
    EXPECT_EQ(costly->count(), 0u);
    costly->setFailList(false);
    // With no notification at all, the failed host must be tried again at a periodic look.
    EXPECT_TRUE(eventually([&] { return costly->count() == 1; }, 2 * CFirewallWatch::kLookInterval + 2s))
        << "never tried again";
    vpn->RequestStop();
}

TEST_F(ServerWatch, ClientRunHasNoWatch) {
    ASSERT_EQ(start(false).failed, 0u);
    std::this_thread::sleep_for(CFirewallWatch::kLookInterval + 500ms);
    // A client run neither adds the rule nor starts a watch that could add it later.
    EXPECT_EQ(place->count(), 0u);
}

}  // namespace
