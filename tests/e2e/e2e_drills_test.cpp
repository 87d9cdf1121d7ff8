// Client to client, and fault drills on the running system: relay restart and instance change,
// backend outage, exit restart, a client's address change, stop and start,
// and bad input on every outside-facing door. "Back" is the probe passing
// within 15 s (after a rebuild, of the nodes registering again: only then
// does the relay's membership, and with it its configuration id, change);
// each drill prints its time. Nothing here retries past a
// deadline or restarts a node to make a case pass.
#include <arpa/inet.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "RedactedJson.h"
#include "e2e_case.h"

using namespace e2e;

namespace {

// The virtual address of a node's tunnel device.
std::string virtualAddress(Lab& lab, const std::string& node) {
    std::string out = lab.capture("ip -n " + lab.node(node).ns + " -4 -o addr show dev velmo-client");
    size_t at = out.find("inet ");
    if (at == std::string::npos) return "";
    at += 5;
    return out.substr(at, out.find('/', at) - at);
}

// The UDP ports of a node's service.
std::vector<uint16_t> udpPorts(Lab& lab, const std::string& node) {
    std::string out = lab.capture("ip netns exec " + lab.node(node).ns + " ss -Hunap");
    std::vector<uint16_t> ports;
    static const std::regex line(R"(\S+\s+\d+\s+\d+\s+\S+:(\d+)\s+.*velmoservice)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
        ports.push_back(uint16_t(std::stoi((*it)[1].str())));
    return ports;
}

// A probe that must keep passing: one 64 KiB echo a second for `seconds`.
// The number of failed attempts.
int keepsPassing(const std::string& ns, double seconds) {
    int failed = 0;
    const auto end = Clock::now() + std::chrono::milliseconds(int64_t(seconds * 1000));
    while (Clock::now() < end) {
        const auto attempt = Clock::now();
        if (!tcpEcho(ns, kInetIp, kEchoPort, 64 * 1024, 5000)) ++failed;
        std::this_thread::sleep_until(std::min(end, attempt + std::chrono::seconds(1)));
    }
    return failed;
}

// A datagram as the relay's own socket sends it, for a raw socket in the
// relay's namespace: IPv4 (20) + UDP (8) + the payload. The kernel fills the
// IP length and checksum; UDP over IPv4 may go without one.
class FromRelay {
public:
    explicit FromRelay(size_t payloadLength) : bytes(kHeaders + payloadLength, 0) {
        bytes[kVersionAndLength] = 0x45;
        bytes[kTimeToLive] = 64;
        bytes[kProtocol] = IPPROTO_UDP;
        inet_pton(AF_INET, kRelayIp, bytes.data() + kSource);
        bytes[kSourcePort] = kRelayPort >> 8, bytes[kSourcePort + 1] = kRelayPort & 0xff;
        const size_t udpLength = 8 + payloadLength;
        bytes[kUdpLength] = uint8_t(udpLength >> 8), bytes[kUdpLength + 1] = uint8_t(udpLength);
    }
    uint8_t* payload() { return bytes.data() + kHeaders; }
    // Sends it to `to` over the raw socket; true when the kernel took it.
    bool sendTo(int fd, const sockaddr_in& to) {
        std::memcpy(bytes.data() + kDestination, &to.sin_addr, 4);
        std::memcpy(bytes.data() + kDestinationPort, &to.sin_port, 2);
        return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0;
    }

private:
    static constexpr size_t kVersionAndLength = 0, kTimeToLive = 8, kProtocol = 9, kSource = 12, kDestination = 16;
    static constexpr size_t kSourcePort = 20, kDestinationPort = 22, kUdpLength = 24, kHeaders = 28;
    std::vector<uint8_t> bytes;
};

// A relay's answer to a beat (100 bytes): the tag, type 1, then the
// configuration id, the acknowledged beat and the instance id, big-endian.
struct RelayAnswer {
    static constexpr size_t size = 100, type = 4, config = 5, acked = 13, instance = 21;
    static void start(uint8_t* a) {
        a[0] = 0x41, a[1] = 0x15, a[2] = 0x69, a[3] = 0x9f;
        a[type] = 1;
    }
    static void put64(uint8_t* p, uint64_t v) {
        for (int i = 7; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
    }
};

// No node registered again from a new socket, as a rebuild would have.
void expectSameRegistrations(const std::map<std::string, std::string>& before,
                             const std::map<std::string, std::string>& after) {
    for (const auto& [id, endpoint] : before) {
        auto it = after.find(id);
        EXPECT_TRUE(it != after.end() && it->second == endpoint) << "tunnel id " << id << " at " << endpoint
                                                                 << " moved: a node rebuilt";
    }
}

}  // namespace

class EndToEnd : public SystemCase {};

TEST_F(EndToEnd, RelayRestart) {
    ASSERT_GE(back("before"), 0);
    const auto before = system->relayRegistrations();
    ASSERT_EQ(before.size(), 3u);
    system->killRelay();
    const auto started = Clock::now();
    ASSERT_TRUE(system->startRelay(system->relayInstance + 1)) << system->error();
    // Every node rebuilds with a new key and registers again from a new
    // socket: the relay's membership changed, and the nodes learn each
    // other's new keys from the exchange its configuration id asks for.
    EXPECT_TRUE(system->raiseConfigWhenRegistered(before, 3, 15)) << "the nodes did not register again";
    const auto registered = Clock::now();
    std::printf("[ time ] relay restart: all nodes registered again %.2f s after its start\n", secondsSince(started));
    // Each node takes the raised configuration id once the answers to ten
    // beats in a row carried it, and learns the others' new keys.
    const double t = back("relay restart");
    EXPECT_GE(t, 0);
    if (t >= 0) std::printf("[ time ] relay restart: back %.2f s after its start\n", secondsSince(started));
    for (const char* client : {"c1", "c2"}) {
        double left = 15 - secondsSince(registered);
        EXPECT_GE(system->waitRun(client, left > 1 ? left : 1), 0) << client << ": " << redactedDump(system->status(client));
    }
}

TEST_F(EndToEnd, RelayInstanceChange) {
    ASSERT_GE(back("before"), 0);
    const auto before = system->relayRegistrations();
    ASSERT_EQ(before.size(), 3u);
    const uint64_t instance = system->relayInstance + 7;
    const auto switched = Clock::now();
    ASSERT_EQ(system->relayCommand("instance " + std::to_string(instance)), "ok");
    system->relayInstance = instance;
    // The old tunnel carries traffic until the nodes notice the new instance,
    // so a probe now proves nothing: wait until all three have rebuilt and
    // registered from new sockets, which changes the relay's membership.
    ASSERT_TRUE(system->raiseConfigWhenRegistered(before, 3, 15)) << "the nodes did not rebuild and register again";
    const auto registered = Clock::now();
    std::printf("[ time ] relay instance change: all nodes registered again %.2f s after the switch\n",
                secondsSince(switched));
    const double t = back("relay instance change");
    EXPECT_GE(t, 0);
    if (t >= 0) std::printf("[ time ] relay instance change: back %.2f s after the switch\n", secondsSince(switched));
    for (const char* client : {"c1", "c2"}) {
        double left = 15 - secondsSince(registered);
        EXPECT_GE(system->waitRun(client, left > 1 ? left : 1), 0) << client << ": " << redactedDump(system->status(client));
    }
}

TEST_F(EndToEnd, BackendOutage) {
    const std::string c1 = system->lab().node("c1").ns;
    ASSERT_GE(back("before"), 0);
    const auto before = system->relayRegistrations();
    ASSERT_EQ(before.size(), 3u);
    system->stopBackend();
    EXPECT_EQ(keepsPassing(c1, 30), 0) << "the probe failed while the backend was away";
    // A new relay instance means a rebuild, and a rebuild needs the backend.
    EXPECT_EQ(system->relayCommand("instance " + std::to_string(system->relayInstance + 7)), "ok");
    bool failed = false;
    for (auto deadline = Clock::now() + std::chrono::seconds(15); !failed && Clock::now() < deadline;
         std::this_thread::sleep_for(Millis(250)))
        failed = !tcpEcho(c1, kInetIp, kEchoPort, 64 * 1024, 3000);
    EXPECT_TRUE(failed) << "the tunnel kept running through a rebuild without the backend";
    ASSERT_TRUE(system->startBackend()) << system->error();
    const auto returned = Clock::now();
    // The rebuilt nodes register from new sockets: a change of membership.
    EXPECT_TRUE(system->raiseConfigWhenRegistered(before, 3, 15)) << "the nodes did not register again";
    const double t = back("backend return", std::max(1.0, 15 - secondsSince(returned)));
    EXPECT_GE(t, 0);
    if (t >= 0) std::printf("[ time ] backend return: back %.2f s after its start\n", secondsSince(returned));
}

TEST_F(EndToEnd, ExitRestart) {
    ASSERT_GE(back("before"), 0);
    system->killService("exit");
    ASSERT_TRUE(system->startService("exit")) << system->error();
    ASSERT_TRUE(system->exitSocket().connect(system->lab().socketPath("exit"), 10000));
    const auto started = Clock::now();
    // The same start, so the same instanceKey: the backend knows the node.
    ASSERT_TRUE(system->startExit()) << system->error();
    // The relay's membership changed: it raises its configuration id.
    EXPECT_EQ(system->relayCommand("raise-config"), "ok");
    double t = back("exit restart");
    EXPECT_GE(t, 0);
    std::printf("[ time ] exit restart: back %.2f s after its start\n", secondsSince(started));
}

TEST_F(EndToEnd, ClientAddressChange) {
    ASSERT_GE(back("before"), 0);
    ASSERT_TRUE(system->lab().changeAddress("c1", "10.210.0.21"));
    EXPECT_GE(back("client address change"), 0);
}

TEST_F(EndToEnd, StopAndStart) {
    ASSERT_GE(back("before"), 0);
    EXPECT_NE(networkState(system->lab(), "c1"), beforeStart) << "a run changed nothing in c1";
    nlohmann::json stop = system->velmo("c1").service({{"req", 100}, {"stop", 1}});
    EXPECT_EQ(stop.value("ok", 0), 1) << redactedDump(stop);
    bool stopped = false;
    for (auto deadline = Clock::now() + std::chrono::seconds(15); !stopped && Clock::now() < deadline;
         std::this_thread::sleep_for(Millis(250))) {
        nlohmann::json s = system->status("c1");
        stopped = s.is_object() && s["ok"].value("current", "") == "stop" &&
                  networkState(system->lab(), "c1") == beforeStart;
    }
    EXPECT_TRUE(stopped) << "after the stop:\n" << networkState(system->lab(), "c1") << "before the first start:\n"
                         << beforeStart;
    // The relay's membership changed twice: c1 left it, and its next run
    // joins it with a new key, which the others learn from the backend.
    EXPECT_TRUE(system->raiseConfigOnMembership("c1", false, 5)) << system->error();
    EXPECT_EQ(probe(system->lab().node("c1").ns, kInetIp, 1), -1) << "inet reached without a run";
    const auto started = Clock::now();
    nlohmann::json r = system->velmo("c1").service(system->startRequest("c1", false));
    EXPECT_EQ(r.value("ok", -1), 0) << redactedDump(r);
    EXPECT_TRUE(system->raiseConfigOnMembership("c1", true, 15)) << system->error();
    EXPECT_GE(system->waitRun("c1", 30), 0);
    EXPECT_GE(back("stop and start"), 0);
    std::printf("[ time ] stop and start: back %.2f s after the start\n", secondsSince(started));
}

TEST_F(EndToEnd, GarbageDatagramsWhileTheProbeRuns) {
    Lab& lab = system->lab();
    // A foreign address on the bridge.
    ASSERT_EQ(lab.run("ip -n " + lab.hub() + " addr add 10.210.0.99/24 dev e2br"), 0);
    std::vector<sockaddr_in> targets{wglab::address(kRelayIp, kRelayPort)};
    for (const char* client : {"c1", "c2"})
        for (uint16_t port : udpPorts(lab, client))
            targets.push_back(wglab::address(lab.node(client).ip, port));
    ASSERT_GE(targets.size(), 3u) << "no relay socket of the clients found by ss";
    int fd = wglab::socketIn(lab.hub(), AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    const auto before = system->relayRegistrations();
    ASSERT_EQ(before.size(), 3u);

    std::atomic<bool> done{false}, flooding{false};
    std::atomic<int> probes{0}, failures{0}, duringFlood{0};
    std::thread prober([&] {
        while (!done.load()) {
            probes.fetch_add(1);
            // Only a probe that began and ended inside the flood shows the
            // tunnel carried traffic while the garbage arrived.
            const bool began = flooding.load();
            const bool passed = tcpEcho(lab.node("c1").ns, kInetIp, kEchoPort, 64 * 1024, 5000);
            if (!passed) failures.fetch_add(1);
            if (passed && began && flooding.load()) duringFlood.fetch_add(1);
        }
    });
    uint8_t buf[1500];
    int sent = 0;
    flooding = true;
    const auto floodStart = Clock::now();
    for (int round = 0; round < 4000; ++round) {
        size_t length = size_t(round * 37 % 1501);
        RAND_bytes(buf, int(sizeof buf));
        if (round % 3 == 0 && length >= 25) {
            // A relay control datagram's shape: the kind tag, every type, a
            // forged token and tunnel id.
            const uint8_t tag[4] = {0x41, 0x15, 0x69, 0x9f};
            std::memcpy(buf, tag, 4);
            buf[4] = uint8_t(round);
        } else if (round % 3 == 1 && length >= 32) {
            // A WireGuard-shaped datagram with a forged tunnel id.
            buf[0] = uint8_t(1 + round % 4);
        }
        const sockaddr_in& to = targets[size_t(round) % targets.size()];
        if (sendto(fd, buf, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0) ++sent;
        // Spread over about two seconds, so that several probes run inside it.
        if (round % 20 == 0) std::this_thread::sleep_for(Millis(10));
    }
    flooding = false;
    std::printf("[ time ] garbage: %d datagrams over %.2f s, %d probes passed inside\n", sent,
                secondsSince(floodStart), duringFlood.load());
    // Let the probe run a while after the flood as well.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    done = true;
    prober.join();
    close(fd);
    EXPECT_GT(sent, 3000);
    EXPECT_GT(probes.load(), 0);
    EXPECT_GE(duringFlood.load(), 3) << "the probe hardly ran while the garbage arrived";
    EXPECT_EQ(failures.load(), 0) << "of " << probes.load() << " probes";
    // No node took the garbage for a relay change: a rebuild would have
    // registered it from a new socket, and the probe could pass again after it.
    expectSameRegistrations(before, system->relayRegistrations());
    EXPECT_GE(back("after the garbage"), 0);
    for (const char* node : {"exit", "c1", "c2"}) EXPECT_EQ(system->status(node)["ok"].value("current", ""), "run") << node;
}

// Relay answers forged from the relay's own address and port (raw IPv4 in
// the relay's namespace) to every node's relay socket: a sweep of every
// acknowledged beat from 0 to 1,000 with another instance id, then with a
// configuration id of 2^40, for a few seconds while the beats go on. The
// probe keeps passing and no node rebuilds (a rebuild would register it
// again from a new socket).
TEST_F(EndToEnd, ForgedRelayAnswersWhileTheProbeRuns) {
    Lab& lab = system->lab();
    ASSERT_GE(back("before"), 0);
    std::vector<sockaddr_in> targets;
    for (const char* node : {"exit", "c1", "c2"})
        for (uint16_t port : udpPorts(lab, node)) targets.push_back(wglab::address(lab.node(node).ip, port));
    ASSERT_GE(targets.size(), 3u) << "no relay socket of the nodes found by ss";
    const int fd = wglab::socketIn(lab.node("relay").ns, AF_INET, SOCK_RAW, IPPROTO_RAW);
    ASSERT_GE(fd, 0);
    const auto before = system->relayRegistrations();
    ASSERT_EQ(before.size(), 3u);

    std::atomic<bool> done{false};
    std::atomic<int> probes{0}, failures{0};
    std::thread prober([&] {
        while (!done.load()) {
            probes.fetch_add(1);
            if (!tcpEcho(lab.node("c1").ns, kInetIp, kEchoPort, 64 * 1024, 5000)) failures.fetch_add(1);
        }
    });
    FromRelay datagram(RelayAnswer::size);
    uint8_t* answer = datagram.payload();
    RelayAnswer::start(answer);
    struct Forgery {
        uint64_t config, instance;
    } forgeries[] = {{0, system->relayInstance + 1}, {uint64_t{1} << 40, system->relayInstance}};
    int sent = 0;
    const auto start = Clock::now();
    for (int round = 0; round < 3; ++round) {
        for (const Forgery& f : forgeries) {
            RelayAnswer::put64(answer + RelayAnswer::config, f.config);
            RelayAnswer::put64(answer + RelayAnswer::instance, f.instance);
            for (uint64_t ack = 0; ack <= 1000; ++ack) {
                RelayAnswer::put64(answer + RelayAnswer::acked, ack);
                for (const sockaddr_in& to : targets)
                    if (datagram.sendTo(fd, to)) ++sent;
                if (ack % 50 == 0) std::this_thread::sleep_for(Millis(25));
            }
        }
    }
    std::printf("[ time ] forged answers: %d datagrams over %.2f s\n", sent, secondsSince(start));
    // The beats go on a while after the forgeries, each answered by the relay.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    done = true;
    prober.join();
    close(fd);
    EXPECT_GT(sent, 3 * 2 * 1001 * 3 - 10);
    EXPECT_GT(probes.load(), 2);
    EXPECT_EQ(failures.load(), 0) << "of " << probes.load() << " probes";
    expectSameRegistrations(before, system->relayRegistrations());
    for (const char* node : {"exit", "c1", "c2"}) EXPECT_EQ(system->status(node)["ok"].value("current", ""), "run") << node;
}

// Forged answers with every likely beat while the relay withholds its own
// (its silent switch, so that no real answer gets through, as when a flood
// makes the kernel drop them): answers from the relay's own address and
// port to every node's relay socket for every beat number from 1 to 3,000,
// with another instance id, for 20 s, the probe running. They answer the
// beats each node sent as well, so the link stays up, and no node may take
// them for a relay change: none rebuilds (it would register again from a new
// socket and write its rebuild line), each writes its line of forged answers,
// and all run on once the relay answers again.
TEST_F(EndToEnd, ForgedAnswersWithEveryLikelyBeatWhileTheRelayWithholdsItsOwn) {
    Lab& lab = system->lab();
    ASSERT_GE(back("before"), 0);
    const char* const nodes[] = {"exit", "c1", "c2"};
    std::vector<sockaddr_in> targets;
    for (const char* node : nodes)
        for (uint16_t port : udpPorts(lab, node)) targets.push_back(wglab::address(lab.node(node).ip, port));
    ASSERT_GE(targets.size(), 3u) << "no relay socket of the nodes found by ss";
    const int fd = wglab::socketIn(lab.node("relay").ns, AF_INET, SOCK_RAW, IPPROTO_RAW);
    ASSERT_GE(fd, 0);
    const auto before = system->relayRegistrations();
    ASSERT_EQ(before.size(), 3u);
    const char kRebuilt[] = "The tunnel will be rebuilt after being inactive";
    const char kForged[] = "Forged answer from relay dropped: beat ";
    for (const char* node : nodes) ASSERT_EQ(system->logLines(node, kRebuilt), 0u) << node;
    auto relayStat = [&](const char* name) {
        auto stats = nlohmann::json::parse(system->relayCommand("stats"), nullptr, false);
        return stats.is_object() ? stats.value(name, uint64_t{0}) : uint64_t{0};
    };

    std::atomic<bool> done{false};
    std::atomic<int> probes{0}, passed{0};
    std::thread prober([&] {
        while (!done.load()) {
            probes.fetch_add(1);
            if (tcpEcho(lab.node("c1").ns, kInetIp, kEchoPort, 64 * 1024, 5000)) passed.fetch_add(1);
        }
    });
    FromRelay datagram(RelayAnswer::size);
    uint8_t* answer = datagram.payload();
    RelayAnswer::start(answer);
    RelayAnswer::put64(answer + RelayAnswer::instance, system->relayInstance + 1);

    ASSERT_EQ(system->relayCommand("silent on"), "ok");
    const uint64_t withheldBefore = relayStat("withheld");
    int sent = 0, sweeps = 0;
    const auto start = Clock::now();
    while (secondsSince(start) < 20) {
        for (uint64_t ack = 1; ack <= 3000; ++ack) {
            RelayAnswer::put64(answer + RelayAnswer::acked, ack);
            for (const sockaddr_in& to : targets)
                if (datagram.sendTo(fd, to)) ++sent;
            if (ack % 100 == 0) std::this_thread::sleep_for(Millis(2));
        }
        ++sweeps;
    }
    const double floodSeconds = secondsSince(start);
    const uint64_t withheld = relayStat("withheld") - withheldBefore;
    ASSERT_EQ(system->relayCommand("silent off"), "ok");
    close(fd);
    std::printf("[ time ] forged flood: %d datagrams in %d sweeps over %.2f s, %llu answers withheld, %d of %d probes "
                "passed\n",
                sent, sweeps, floodSeconds, static_cast<unsigned long long>(withheld), passed.load(), probes.load());
    // Every node's beats went unanswered by the relay the whole time.
    EXPECT_GE(withheld, 3u * 15);
    // Each node read the forgeries: its rate-limited line.
    for (const char* node : nodes) {
        bool seen = false;
        for (auto deadline = Clock::now() + std::chrono::seconds(10); !seen && Clock::now() < deadline;
             std::this_thread::sleep_for(Millis(250)))
            seen = system->logLines(node, kForged) > 0;
        EXPECT_TRUE(seen) << node << " wrote no line of forged answers";
    }
    // The relay answers again: each node's next beats are answered.
    const uint64_t answers = relayStat("answers");
    bool answered = false;
    for (auto deadline = Clock::now() + std::chrono::seconds(10); !answered && Clock::now() < deadline;
         std::this_thread::sleep_for(Millis(250)))
        answered = relayStat("answers") >= answers + 3 * 3;
    EXPECT_TRUE(answered) << "the relay's answers did not resume";
    EXPECT_GE(back("after the forged flood"), 0);
    done = true;
    prober.join();
    // No node took the forgeries for a relay change.
    expectSameRegistrations(before, system->relayRegistrations());
    for (const char* node : nodes) {
        EXPECT_EQ(system->logLines(node, kRebuilt), 0u) << node << " rebuilt its tunnel";
        EXPECT_EQ(system->status(node)["ok"].value("current", ""), "run") << node;
    }
}

TEST_F(EndToEnd, ClientToClient) {
    Lab& lab = system->lab();
    const std::string c1Virtual = virtualAddress(lab, "c1"), c2Virtual = virtualAddress(lab, "c2");
    ASSERT_FALSE(c1Virtual.empty());
    ASSERT_FALSE(c2Virtual.empty());
    // Echo services on each client's virtual address.
    InetServices atC1(lab.node("c1").ns, c1Virtual), atC2(lab.node("c2").ns, c2Virtual);
    ASSERT_TRUE(atC1.start()) << atC1.error();
    ASSERT_TRUE(atC2.start()) << atC2.error();
    const auto t = Clock::now();
    bool tcp = false;
    for (auto deadline = Clock::now() + std::chrono::seconds(15); !tcp && Clock::now() < deadline;
         std::this_thread::sleep_for(Millis(250)))
        tcp = tcpEcho(lab.node("c1").ns, c2Virtual, kEchoPort, 64 * 1024, 5000);
    EXPECT_TRUE(tcp) << "TCP from c1 to c2's " << c2Virtual;
    UdpResult udp = udpEchoes(lab.node("c2").ns, c1Virtual, kEchoPort, 100, 20000);
    EXPECT_GE(udp.back, 95);
    EXPECT_EQ(udp.corrupt, 0);
    EXPECT_EQ(atC2.sources(), std::set<std::string>{c1Virtual});
    // The echoes came back from c1's own address, not from one the exit
    // forwarded in its own name.
    EXPECT_EQ(atC1.sources(), std::set<std::string>{c2Virtual});
    std::printf("[ time ] client to client: %.2f s\n", secondsSince(t));
}

namespace {

// What the relay sends and gets, seen by a packet socket in its namespace
// (which sees what leaves as well as what arrives): the first handshake
// initiation it forwards, to whom, and the cookie replies that reach it and
// that it forwards.
class RelaySends {
public:
    struct Initiation {
        std::vector<uint8_t> bytes;  // the UDP payload, as its receiver gets it
        std::string to;
        uint16_t port = 0;
    };

    ~RelaySends() { stop(); }
    bool start(const std::string& ns) {
        // Every protocol: only such a socket sees what leaves (IPv4 is told
        // by its first byte).
        constexpr uint16_t all = 0x0003;
        fd_ = wglab::socketIn(ns, AF_PACKET, SOCK_DGRAM, htons(all));
        if (fd_ < 0) return false;
        const timeval wait{0, 100000};  // the reader looks at its stop flag between reads
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        const int room = 8 << 20;  // a flood of copies passes here too
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
        reader_ = std::thread([this] { read(); });
        return true;
    }
    void stop() {
        done_ = true;
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    std::optional<Initiation> firstInitiation(double seconds) {
        for (auto deadline = Clock::now() + Millis(int64_t(seconds * 1000)); Clock::now() < deadline;
             std::this_thread::sleep_for(Millis(100))) {
            std::lock_guard lock(mutex_);
            if (initiation_) return initiation_;
        }
        return std::nullopt;
    }
    int cookiesIn() const { return cookiesIn_.load(); }    // sent to the relay
    int cookiesOut() const { return cookiesOut_.load(); }  // forwarded by it

private:
    void read() {
        in_addr relay{};
        inet_pton(AF_INET, kRelayIp, &relay);
        uint8_t packet[2048];
        while (!done_.load()) {
            const ssize_t n = recv(fd_, packet, sizeof packet, 0);
            if (n < 28 || (packet[0] >> 4) != 4 || packet[9] != IPPROTO_UDP) continue;
            const size_t ipHeader = size_t(packet[0] & 15) * 4;
            if (size_t(n) < ipHeader + 8) continue;
            const uint8_t* udp = packet + ipHeader;
            const uint8_t* payload = udp + 8;
            const size_t length = size_t(n) - ipHeader - 8;
            const bool cookie = length == 64 && payload[0] == 3;
            if (std::memcmp(packet + 16, &relay, 4) == 0 && (udp[2] << 8 | udp[3]) == kRelayPort) {
                if (cookie) cookiesIn_.fetch_add(1);
                continue;
            }
            if (std::memcmp(packet + 12, &relay, 4) != 0 || (udp[0] << 8 | udp[1]) != kRelayPort) continue;
            if (cookie) cookiesOut_.fetch_add(1);
            if (length != 148 || payload[0] != 1) continue;
            std::lock_guard lock(mutex_);
            if (initiation_) continue;
            char to[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, packet + 16, to, sizeof to);
            initiation_ = Initiation{{payload, payload + length}, to, uint16_t(udp[2] << 8 | udp[3])};
        }
    }

    int fd_ = -1;
    std::thread reader_;
    std::atomic<bool> done_{false};
    std::atomic<int> cookiesIn_{0}, cookiesOut_{0};
    std::mutex mutex_;
    std::optional<Initiation> initiation_;
};

// CPU seconds a process has used (user and system), or -1.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');  // the name may hold spaces
    if (end == std::string::npos) return -1;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoull(field);
        if (i == 15) system = std::stoull(field);
    }
    return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

// How many times a node's logs hold a text.
int linesWith(Lab& lab, const std::string& node, const std::string& text) {
    // In a subshell: capture's own redirections would feed wc instead.
    const std::string out =
        lab.capture("(grep -rhoF '" + text + "' '" + lab.dir() + "/logs-" + node + "' | wc -l)");
    return std::atoi(out.c_str());
}

class ReplayedInitiation : public SystemCase {
protected:
    void beforeServicesStart() override {
        ASSERT_TRUE(sends.start(system->lab().node("relay").ns)) << "no packet socket in the relay's namespace";
    }
    RelaySends sends;
};

// Raw IPv4 from a node's own virtual address, for floods through its tunnel
// that no socket of its own answers for: SYNs to a port of inet and
// datagrams to inet's UDP echo, each from a port of its own. The kernel
// fills the IP length and checksum; the TCP checksum is computed here (the
// exit drops a SYN whose checksum is wrong), UDP over IPv4 goes without one.
class RawFlood {
public:
    RawFlood(const std::string& ns, const std::string& from) : fd(wglab::socketIn(ns, AF_INET, SOCK_RAW, IPPROTO_RAW)) {
        inet_pton(AF_INET, from.c_str(), &source);
        inet_pton(AF_INET, kInetIp, &destination);
    }
    ~RawFlood() {
        if (fd >= 0) close(fd);
    }
    bool ready() const { return fd >= 0 && source != 0; }
    bool syn(uint16_t sourcePort, uint16_t port) {
        uint8_t p[40] = {};
        header(p, IPPROTO_TCP, sizeof p);
        uint8_t* t = p + 20;
        put16(t, sourcePort);
        put16(t + 2, port);
        t[7] = 1;  // sequence 1
        t[12] = 5 << 4;
        t[13] = 0x02;
        put16(t + 14, 0xffff);
        uint32_t sum = ones(p + 12, 8, 0) + IPPROTO_TCP + 20;
        put16(t + 16, uint16_t(~fold(ones(t, 20, sum))));
        return send(p, sizeof p);
    }
    bool datagram(uint16_t sourcePort, uint16_t port) {
        uint8_t p[32] = {};
        header(p, IPPROTO_UDP, sizeof p);
        put16(p + 20, sourcePort);
        put16(p + 22, port);
        put16(p + 24, 12);
        std::memcpy(p + 28, "fl00", 4);
        return send(p, sizeof p);
    }

private:
    static void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
    static uint32_t ones(const uint8_t* p, size_t n, uint32_t sum) {
        for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
        return sum;
    }
    static uint32_t fold(uint32_t sum) {
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        return sum;
    }
    void header(uint8_t* p, uint8_t protocol, size_t length) const {
        p[0] = 0x45;
        put16(p + 2, uint16_t(length));
        p[8] = 64;
        p[9] = protocol;
        std::memcpy(p + 12, &source, 4);
        std::memcpy(p + 16, &destination, 4);
    }
    bool send(const uint8_t* p, size_t n) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = destination;
        return sendto(fd, p, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == ssize_t(n);
    }

    int fd;
    in_addr_t source = 0, destination = 0;
};

}  // namespace

// One real initiation (valid mac1), taken as the relay forwarded it during the
// start, replayed 10,000 times from the relay's own address and port to its
// receiver over about 5 s. Its receiver is put under load by the copies and
// answers with a cookie reply, but only once per 5 s for the same initiation,
// and its line follows the replies.
TEST_F(ReplayedInitiation, IsAnsweredOncePerFiveSeconds) {
    Lab& lab = system->lab();
    ASSERT_GE(back("before"), 0);
    const std::optional<RelaySends::Initiation> captured = sends.firstInitiation(15);
    ASSERT_TRUE(captured) << "the relay forwarded no initiation during the start";
    std::string victim;
    for (const char* node : {"exit", "c1", "c2"})
        if (lab.node(node).ip == captured->to) victim = node;
    ASSERT_FALSE(victim.empty()) << "an initiation to " << captured->to;
    const auto before = system->relayRegistrations();
    const char* line = "Sending cookie reply (under load)";
    const int repliesBefore = sends.cookiesIn(), relayedBefore = sends.cookiesOut();
    const int linesBefore = linesWith(lab, victim, line);

    const int fd = wglab::socketIn(lab.node("relay").ns, AF_INET, SOCK_RAW, IPPROTO_RAW);
    ASSERT_GE(fd, 0);
    FromRelay datagram(captured->bytes.size());
    std::memcpy(datagram.payload(), captured->bytes.data(), captured->bytes.size());
    const sockaddr_in to = wglab::address(captured->to, captured->port);
    int sent = 0;
    const double cpuBefore = cpuSeconds(system->servicePid(victim));
    const auto start = Clock::now();
    for (int copy = 0; copy < 10000; ++copy) {
        if (datagram.sendTo(fd, to)) ++sent;
        if (copy % 20 == 19) std::this_thread::sleep_for(Millis(10));
    }
    const double replaySeconds = secondsSince(start);
    const double cpu = cpuSeconds(system->servicePid(victim)) - cpuBefore;
    close(fd);

    // The copies reached the engine: under load it answered at least once.
    int lines = 0;
    for (auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline;
         std::this_thread::sleep_for(Millis(250)))
        if ((lines = linesWith(lab, victim, line) - linesBefore) > 0) break;
    // Late replies and lines would come within this.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    lines = linesWith(lab, victim, line) - linesBefore;
    const int replies = sends.cookiesIn() - repliesBefore, relayed = sends.cookiesOut() - relayedBefore;
    const double seconds = secondsSince(start);
    std::printf("[ time ] replayed initiation: %d copies to %s over %.2f s, %d cookie replies from it (%d relayed), "
                "%d lines, its service at %.0f%% of a core\n",
                sent, victim.c_str(), replaySeconds, replies, relayed, lines, 100 * cpu / replaySeconds);
    EXPECT_GT(sent, 9990);
    // One initiation, answered once per 5 s: one reply at the start, at most
    // one more per 5 s that the replay and the count took.
    const int allowed = 1 + int(seconds / 5);
    EXPECT_GE(replies, 1) << "no cookie reply: the replay never put " << victim << " under load";
    EXPECT_LE(replies, allowed);
    EXPECT_LE(relayed, replies);
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, allowed);
    expectSameRegistrations(before, system->relayRegistrations());
    EXPECT_GE(back("after the replay"), 0);
    for (const char* node : {"exit", "c1", "c2"}) EXPECT_EQ(system->status(node)["ok"].value("current", ""), "run") << node;
}

// c2 floods the exit through its own tunnel with SYNs (to a closed port of
// inet, as fast as they are refused) and datagrams from new source ports,
// about 8,000 packets a second, more than the exit's sessions; c1 connects
// while it goes on. Every connection and every UDP flow of c1 is served: no
// origin holds more than half of the exit.
TEST_F(EndToEnd, OneOriginFloodingWhileAnotherConnects) {
    Lab& lab = system->lab();
    ASSERT_GE(back("before"), 0);
    const std::string c2Virtual = virtualAddress(lab, "c2");
    ASSERT_FALSE(c2Virtual.empty());
    RawFlood flood(lab.node("c2").ns, c2Virtual);
    ASSERT_TRUE(flood.ready());
    constexpr uint16_t kClosedPort = 9;
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    std::thread flooder([&] {
        uint16_t port = 10000;
        const auto end = Clock::now() + std::chrono::seconds(120);
        while (!done.load() && Clock::now() < end) {
            for (int i = 0; i < 200; ++i) {
                port = port >= 60000 ? 10000 : uint16_t(port + 1);
                sent += flood.syn(port, kClosedPort) + flood.datagram(port, kEchoPort);
            }
            std::this_thread::sleep_for(Millis(50));
        }
    });
    // The exit is full of c2's flows before c1 begins: 16,000 packets, twice
    // what its sessions take in the lab.
    const auto start = Clock::now();
    while (sent.load() < 16000 && Clock::now() - start < std::chrono::seconds(60))
        std::this_thread::sleep_for(Millis(50));
    EXPECT_GE(sent.load(), 16000);
    int connections = 0, flows = 0;
    constexpr int kConnections = 10, kFlows = 5;
    for (int i = 0; i < kConnections; ++i) connections += tcpEcho(lab.node("c1").ns, kInetIp, kEchoPort, 16 * 1024, 5000);
    // Each call is a flow of its own (a new socket); one answer shows it was taken.
    for (int i = 0; i < kFlows; ++i) flows += udpEchoes(lab.node("c1").ns, kInetIp, kEchoPort, 10, 3000).back > 0;
    done = true;
    flooder.join();
    std::printf("[ time ] flood from c2: %d packets over %.2f s; c1 served %d of %d connections, %d of %d UDP flows\n",
                sent.load(), secondsSince(start), connections, kConnections, flows, kFlows);
    EXPECT_EQ(connections, kConnections);
    EXPECT_EQ(flows, kFlows);
    EXPECT_GE(back("after the flood"), 0);
    for (const char* node : {"exit", "c1", "c2"}) EXPECT_EQ(system->status(node)["ok"].value("current", ""), "run") << node;
}

// A connection of c1 held open across a rebuild of every node (the relay
// takes another instance): once the tunnel is back, its next segment draws a
// reset from the exit, which no longer knows the flow; it does not hang.
TEST_F(EndToEnd, ARebuildMidTransfer) {
    Lab& lab = system->lab();
    ASSERT_GE(back("before"), 0);
    const int held = wglab::socketIn(lab.node("c1").ns, AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(held, 0);
    timeval wait{20, 0};
    setsockopt(held, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    setsockopt(held, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    const sockaddr_in echo = wglab::address(kInetIp, kEchoPort);
    char buffer[16];
    ASSERT_EQ(connect(held, reinterpret_cast<const sockaddr*>(&echo), sizeof echo), 0) << strerror(errno);
    ASSERT_EQ(send(held, "before", 6, MSG_NOSIGNAL), 6);
    ASSERT_EQ(recv(held, buffer, 6, MSG_WAITALL), 6);

    const auto before = system->relayRegistrations();
    ASSERT_EQ(before.size(), 3u);
    const uint64_t instance = system->relayInstance + 11;
    ASSERT_EQ(system->relayCommand("instance " + std::to_string(instance)), "ok");
    system->relayInstance = instance;
    ASSERT_TRUE(system->raiseConfigWhenRegistered(before, 3, 40)) << "the nodes did not rebuild and register again";
    ASSERT_GE(back("after the rebuild", 40), 0);

    const auto next = Clock::now();
    ssize_t result = 1;
    int error = 0;
    if (send(held, "after", 5, MSG_NOSIGNAL) == 5) result = recv(held, buffer, sizeof buffer, 0);
    error = errno;
    close(held);
    std::printf("[ time ] rebuild mid-transfer: the old flow ended %.3f s after its next segment (%s)\n",
                secondsSince(next), result < 0 ? strerror(error) : "no reset");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, ECONNRESET) << strerror(error);
}
