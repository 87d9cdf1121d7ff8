// Whole runs in one process: a server and two clients through the test backend
// and relay, carrying UDP through real tunnels between in-memory adapters.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "BackendRecords.h"
#include "EngineLab.h"
#include "TrafficTesting.h"

namespace {

using namespace std::chrono_literals;
using velmo_test::EngineLab;
using velmo_test::udpPacket;
using Access = TrafficTesting::Access;

std::string address(uint32_t id) { return "172.30.0." + std::to_string(id); }

std::vector<uint8_t> payload(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// Waits for the host packet equal to `expected`, skipping others.
bool hostReceives(EngineLab::Node& node, const std::vector<uint8_t>& expected, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        auto p = node.adapter->WaitForHostPacket(100ms);
        if (p && *p == expected) return true;
    }
    return false;
}

// Injects the packet at `from` until `to`'s host has it: the first packets
// of a tunnel start its handshake and are dropped.
bool deliver(EngineLab::Node& from, EngineLab::Node& to, const std::vector<uint8_t>& packet) {
    for (int i = 0; i < 50; ++i) {
        from.adapter->Inject(packet);
        if (hostReceives(to, packet, 200ms)) return true;
    }
    return false;
}

struct Trio {
    EngineLab lab;
    EngineLab::Node* server = nullptr;
    EngineLab::Node* a = nullptr;
    EngineLab::Node* b = nullptr;

    void up() {
        server = &lab.add("net", true);
        ASSERT_TRUE(lab.start(*server));
        ASSERT_TRUE(lab.waitStatus(*server, 1)) << "server not ready";
        a = &lab.add("alpha", false);
        b = &lab.add("beta", false);
        ASSERT_TRUE(lab.start(*a));
        ASSERT_TRUE(lab.start(*b));
        // Joins reach running engines through the relay's config id.
        ASSERT_TRUE(EngineLab::eventually([&] { return a->ownId() != 0xFFFFFFFF && b->ownId() != 0xFFFFFFFF; }, 20s));
        lab.relay()->raiseConfig();
        ASSERT_TRUE(lab.waitSessions(*server, 2, 30s));
        ASSERT_TRUE(lab.waitSessions(*a, 2, 30s));
        ASSERT_TRUE(lab.waitSessions(*b, 2, 30s));
        ASSERT_TRUE(lab.waitStatus(*a, 1, 30s)) << "client alpha not ready";
        ASSERT_TRUE(lab.waitStatus(*b, 1, 30s)) << "client beta not ready";
    }
};

TEST(EngineRun, ThreeEnginesCarryUdpThroughTunnelsAndStopClean) {
    Trio t;
    ASSERT_NO_FATAL_FAILURE(t.up());
    uint32_t sid = t.server->ownId(), aid = t.a->ownId(), bid = t.b->ownId();

    // Client to the server's host, byte-exact, and back.
    auto toServer = udpPacket(address(aid), 4000, address(sid), 5000, payload(1200, 1));
    EXPECT_TRUE(deliver(*t.a, *t.server, toServer));
    auto back = udpPacket(address(sid), 5000, address(aid), 4000, payload(300, 9));
    EXPECT_TRUE(deliver(*t.server, *t.a, back));

    // Client to client directly.
    auto direct = udpPacket(address(aid), 4001, address(bid), 5001, payload(500, 3));
    EXPECT_TRUE(deliver(*t.a, *t.b, direct));

    // Client to the internet goes to the server's local handling (recorded
    // there; nothing is sent).
    auto outside = udpPacket(address(aid), 4002, "127.0.0.1", 53, payload(40, 5));
    t.a->adapter->Inject(outside);
    ASSERT_TRUE(EngineLab::eventually(
        [&] {
            for (const auto& r : t.server->local())
                if (r.packet == outside && r.fromPeer && r.name == "alpha") return true;
            return false;
        },
        5s));

    // A spoofed source (beta's address from alpha's tunnel) reaches no one.
    size_t before = t.b->adapter->HostPacketCount() + t.server->adapter->HostPacketCount();
    auto spoof = udpPacket(address(bid), 4003, address(sid), 5003, payload(64, 8));
    t.a->adapter->Inject(spoof);
    EXPECT_TRUE(t.server->waitFor("Source address not allowed for alpha: " + address(bid)));
    EXPECT_EQ(t.b->adapter->HostPacketCount() + t.server->adapter->HostPacketCount(), before);

    for (auto* n : {t.a, t.b, t.server}) t.lab.stop(*n);
    for (auto* n : {t.a, t.b, t.server}) {
        EXPECT_TRUE(t.lab.released(*n)) << n->name;
        EXPECT_TRUE(n->waitFor("Stop VPN: cleanup complete"));
    }
}

TEST(EngineRun, StatusCopiesUnderTrafficAndStopsUnderTraffic) {
    Trio t;
    ASSERT_NO_FATAL_FAILURE(t.up());
    uint32_t sid = t.server->ownId(), aid = t.a->ownId();
    std::atomic<bool> done{false};
    std::atomic<int> copies{0};
    std::weak_ptr<CTrafficProcessor> weak = t.a->weakEngine;
    std::thread reader([&] {
        for (int i = 0; i < 100000 && !done.load(); ++i) {
            if (auto e = weak.lock()) {
                if (e->getStatusInfoCopy()) ++copies;
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    auto packet = udpPacket(address(aid), 4000, address(sid), 5000, payload(800, 2));
    for (int i = 0; i < 200; ++i) t.a->adapter->Inject(packet);
    EXPECT_TRUE(EngineLab::eventually([&] { return t.server->adapter->HostPacketCount() >= 50; }, 10s));
    for (int i = 0; i < 200; ++i) t.a->adapter->Inject(packet);
    // Stops while packets are still queued and flowing.
    t.lab.stop(*t.a);
    t.lab.stop(*t.server);
    done = true;
    reader.join();
    EXPECT_GT(copies.load(), 0);
    t.lab.stop(*t.b);
    for (auto* n : {t.a, t.b, t.server}) EXPECT_TRUE(t.lab.released(*n)) << n->name;
}

TEST(EngineRun, ClientMadeNotLiveLosesItsSessions) {
    Trio t;
    ASSERT_NO_FATAL_FAILURE(t.up());
    uint32_t bid = t.b->ownId();
    t.lab.backend().setLive(EngineLab::kNetwork, bid, false);
    t.lab.relay()->raiseConfig();
    EXPECT_TRUE(t.a->waitFor("Connection closed with beta", 20s));
    EXPECT_TRUE(t.server->waitFor("Connection closed with beta", 20s));
}

TEST(EngineRun, RelayInstanceChangeEmptiesSessionsAndTheyComeBack) {
    Trio t;
    ASSERT_NO_FATAL_FAILURE(t.up());
    t.lab.relay()->setInstance(77);
    ASSERT_TRUE(t.a->waitFor("The tunnel will be rebuilt after being inactive", 20s));
    // The rebuild makes new keys; the next exchanges bring the sessions back.
    // Each node learns the others' new keys at its next exchange, which the
    // relay's configuration id asks for.
    bool ready = EngineLab::eventually(
        [&] {
            t.lab.relay()->raiseConfig();
            return EngineLab::eventually([&] { return t.a->statusCode() == 1; }, 2s);
        },
        60s);
    EXPECT_TRUE(ready);
    EXPECT_TRUE(t.lab.waitSessions(*t.a, 2, 20s));
}

TEST(EngineRun, APeerWhoseNewKeyMakesNoTunnelLosesItsSession) {
    Trio t;
    ASSERT_NO_FATAL_FAILURE(t.up());
    // A member that is no engine here, so only the backend speaks for it.
    std::vector<uint8_t> hash(64);
    for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<uint8_t>(7 + i);
    auto secured = [&](const std::string& key) {
        peerData d;
        d.publicKey = key;
        return d.makeSecured(hash);
    };
    WireGuardKey secret = WireGuardEngine::generateSecretKey();
    char* text = WireGuardEngine::keyToBase64(WireGuardEngine::derivePublicKey(secret));
    std::string key = text;
    WireGuardEngine::freeKeyText(text);
    t.lab.backend().addPeer(EngineLab::kNetwork, {50, "ghost", false, key, secured(key), 1, false, true, ""});
    auto askUntil = [&](const std::function<bool()>& done) {
        return EngineLab::eventually(
            [&] {
                t.lab.relay()->raiseConfig();
                return EngineLab::eventually(done, 2s);
            },
            40s);
    };
    ASSERT_TRUE(askUntil([&] { return t.a->count("Connection with ghost") > 0; }));
    // The backend now names a key no tunnel can be made with.
    auto state = t.lab.backend().stateJson();
    for (auto& n : state["networks"])
        for (auto& p : n["peers"])
            if (p["peer_name"] == "ghost") {
                p["peer_data"]["public_key"] = "not a key";
                p["peer_data"]["secured"] = secured("not a key");
            }
    t.lab.backend().loadState(state);
    ASSERT_TRUE(askUntil([&] { return t.a->count("Connection closed with ghost") > 0; }));
    auto e = t.a->weakEngine.lock();
    ASSERT_TRUE(e);
    auto copy = e->getStatusInfoCopy();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->peerSessions.count(50), 0u);
    EXPECT_EQ(copy->peerSessions.size(), 2u);
}

}  // namespace
