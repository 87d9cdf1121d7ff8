// The engine object: a fresh status, the defaults of the virtual network, the
// status copy and its secrets, the key pair and the status rule.

#include <arpa/inet.h>

#include "WireGuardEngine.h"
#include "engine_support.h"

using namespace engine_test;

namespace {

std::string ipText(in_addr a) {
    char b[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, b, sizeof b);
    return b;
}

// The IPv6 form, which inet_ntop writes compressed, so the expected strings use "::" for runs of
// zero groups.
std::string ipText(const in6_addr& a) {
    char b[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a, b, sizeof b);
    return b;
}

// A rig that is never started leaves every status field at its starting value: ownTunnelId starts
// with all bits set rather than zero, and only the server name in the auth parameters is filled,
// from kNetwork.
TEST(TrafficEngine, FreshCopyIsEmpty) {
    EngineRig rig;
    auto copy = rig.engine->getStatusInfoCopy();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->statusCode, 0);
    EXPECT_EQ(copy->statusMessage, "");
    EXPECT_EQ(copy->ownTunnelId, 0xFFFFFFFFu);
    EXPECT_TRUE(copy->privateKey.empty());
    EXPECT_EQ(copy->publicKey, "");
    EXPECT_EQ(copy->backendHost, "");
    EXPECT_EQ(copy->nodeName, "");
    EXPECT_TRUE(copy->peers.empty());
    EXPECT_TRUE(copy->peerSessions.empty());
    EXPECT_FALSE(copy->wasRunning);
    EXPECT_FALSE(copy->isServer);
    EXPECT_FALSE(copy->isClient);
    EXPECT_EQ(copy->lastServerDataTime, 0);
    EXPECT_EQ(copy->backendContext.authParams.serverName, kNetwork);
}

TEST(TrafficEngine, DefaultNetworkDerivesNatAndDns) {
    auto v = Engine::virtualNetworkAddresses::defaults();
    EXPECT_EQ(ipText(v.network4), "172.30.0.0");
    EXPECT_EQ(ipText(v.localAddress4), "0.0.0.0");
    EXPECT_EQ(ipText(v.natAddress4), "172.30.255.253");
    EXPECT_EQ(ipText(v.dnsAddress4), "172.30.255.254");
    EXPECT_EQ(ipText(v.netmask4), "255.255.0.0");
    EXPECT_EQ(ipText(v.routePrefix4), "172.30.0.0");
    EXPECT_EQ(ipText(v.template6), "fd0d:86fa:c3bc::4");
    EXPECT_EQ(ipText(v.natAddress6), "fd0d:86fa:c3bc:ff::");
    EXPECT_EQ(ipText(v.routePrefix6), "fd0d:86fa:c3bc::");
    EXPECT_EQ(ipText(v.netmask6), "ffff:ffff:ffff:ffff::");
    EXPECT_EQ(ipText(v.localAddress6), "::");
}

// Started as a server named "net", the engine must hold a key pair the tunnel library accepts and
// an own record that mirrors it.
TEST(TrafficEngine, KeyPairFillsTheOwnRecord) {
    EngineRig rig;
    rig.start("backend.test", true, "net");
    // Status is read inside onWorker so the read runs on the engine's worker thread.
    auto first = rig.onWorker([](Engine& e) { return Access::status(e).publicKey; });
    auto copy = rig.onWorker([](Engine& e) {
        const auto& s = Access::status(e);
        // The public key belongs to the private key.
        WireGuardTunnelHandle t = WireGuardEngine::createTunnel(s.privateKey.c_str(), s.publicKey.c_str(), nullptr, 0, 0);
        // A non-null handle from createTunnel counts as the two keys being readable; the handle is
        // freed only when one was made.
        bool readable = t != nullptr;
        if (t) WireGuardEngine::freeTunnel(t);
        // 44 characters is base64 of a 32-byte key: ceil(32 / 3) * 4 = 44.
        return readable && s.privateKey.size() == 44 && s.publicKey.size() == 44 &&
               s.backendContext.ownRecord.peerName == "net" && s.backendContext.ownRecord.data.isServer &&
               !s.backendContext.ownRecord.data.isStopped &&
               s.backendContext.ownRecord.data.publicKey == s.publicKey &&
               s.backendContext.ownRecord.data.pinHash == networkHash() &&
               s.backendContext.ownRecord.data.secured == securedFor(s.publicKey);
    });
    EXPECT_TRUE(copy);
    // A second generateKeyPair must replace the pair, which the differing public key shows.
    Access::generateKeyPair(*rig.engine);
    auto second = rig.onWorker([](Engine& e) { return Access::status(e).publicKey; });
    EXPECT_NE(first, second);
    EXPECT_EQ(first.size(), 44u);
}

TEST(TrafficEngine, PasswordCredentialKeepsThePinText) {
    // A password credential with the PIN "1234"; the false start argument makes this a client, as
    // isClient confirms.
    EngineRig rig(authParameters::makePassword(kNetwork, "1234", false, "", ""));
    rig.start("backend.test", false, "laptop");
    auto pin = rig.onWorker([](Engine& e) { return Access::status(e).backendContext.ownRecord.data.pinText; });
    EXPECT_EQ(pin, "1234");
    auto copy = rig.engine->getStatusInfoCopy();
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->isClient);
    EXPECT_EQ(copy->nodeName, "laptop");
    EXPECT_EQ(copy->backendHost, "backend.test");
}

TEST(TrafficEngine, CopyHoldsNoSecretsAndSnapshotsTheSessions) {
    EngineRig rig(authParameters::makeHash(kNetwork, networkHash(), false, "data-key", ""));
    rig.start("backend.test", false, "laptop");
    // Plants a password, a PIN text and a live peer session with its own tunnel and timer, so the
    // copy can be checked for stripping each of them.
    rig.onWorker([](Engine& e) {
        Access::status(e).backendContext.authParams.password = "pw";
        Access::status(e).backendContext.ownRecord.data.pinText = "1234";
        auto s = std::make_shared<Engine::peerSessionInformation>();
        s->tunnelId = 9;
        s->peer.name = "phone";
        s->downRaw = 100;
        s->upRaw = 50;
        s->tickTimer = std::make_shared<TaskProcessor::CTaskProcessor::CTimer>(1000, 1000, [] {}, nullptr);
        WireGuardKey k = WireGuardEngine::generateSecretKey();
        char* text = WireGuardEngine::keyToBase64(WireGuardEngine::derivePublicKey(k));
        s->tunnel.reset(WireGuardEngine::createTunnel(Access::status(e).privateKey.c_str(), text, nullptr, 40, 0),
                        WireGuardEngine::freeTunnel);
        WireGuardEngine::freeKeyText(text);
        // Stored under tunnel id 9, the key the snapshot is looked up by.
        Access::peerSessions(e)[9] = s;
    });
    auto copy = rig.engine->getStatusInfoCopy();
    ASSERT_TRUE(copy);
    // The copy clears the private key, password, data key and PIN text, while the hash password
    // and public key stay.
    EXPECT_TRUE(copy->privateKey.empty());
    EXPECT_EQ(copy->backendContext.authParams.password, "");
    EXPECT_EQ(copy->backendContext.authParams.dataKey, "");
    EXPECT_EQ(copy->backendContext.ownRecord.data.pinText, "");
    EXPECT_EQ(copy->backendContext.authParams.hashPassword, networkHash());
    EXPECT_EQ(copy->publicKey.size(), 44u);
    ASSERT_EQ(copy->peerSessions.size(), 1u);
    const auto& snap = copy->peerSessions.at(9);
    EXPECT_EQ(snap->peer.name, "phone");
    EXPECT_EQ(snap->downRaw, 100u);
    EXPECT_EQ(snap->upRaw, 50u);
    // The snapshot keeps the session's counters and name but carries neither the tunnel handle nor
    // the timer.
    EXPECT_FALSE(snap->tunnel);
    EXPECT_FALSE(snap->tickTimer);
    // The engine's own record keeps its secrets and no session map.
    rig.onWorker([](Engine& e) {
        // Raising downRaw on the live session after the copy leaves the snapshot at 100, so the
        // copy holds session objects of its own.
        Access::peerSessions(e)[9]->downRaw = 999;
        // The engine's own status keeps no sessions; they live in a separate map and enter only
        // the copy.
        EXPECT_TRUE(Access::status(e).peerSessions.empty());
        EXPECT_EQ(Access::status(e).backendContext.authParams.password, "pw");
        EXPECT_EQ(Access::status(e).privateKey.size(), 44u);
    });
    EXPECT_EQ(snap->downRaw, 100u);
}

// Once the task processor is released, getStatusInfoCopy returns null instead of a copy.
TEST(TrafficEngine, CopyIsEmptyOnceTheProcessorIsGone) {
    EngineRig rig;
    ASSERT_TRUE(rig.engine->getStatusInfoCopy());
    Access::releaseTaskProcessor(*rig.engine);
    EXPECT_FALSE(rig.engine->getStatusInfoCopy());
}

// Code 3 applies from a fresh status; after code 2, setStatusUnlessStopping ignores codes 1 and 3
// and the message stays "Stopping", while plain setStatus still sets 4.
TEST(TrafficEngine, StoppingStatusSurvivesCodesOneAndThree) {
    EngineRig rig;
    Access::setStatusUnlessStopping(*rig.engine, 3, "coming up");
    EXPECT_EQ(Access::statusCode(*rig.engine), 3);
    Access::setStatus(*rig.engine, 2, "Stopping");
    Access::setStatusUnlessStopping(*rig.engine, 1, "");
    Access::setStatusUnlessStopping(*rig.engine, 3, "late");
    EXPECT_EQ(Access::statusCode(*rig.engine), 2);
    EXPECT_EQ(Access::statusMessage(*rig.engine), "Stopping");
    Access::setStatus(*rig.engine, 4, "error");
    EXPECT_EQ(Access::statusCode(*rig.engine), 4);
}

// Each rig draws once from its engine's generator, and the two draws must differ.
TEST(TrafficEngine, EachEngineSeedsItsOwnGenerator) {
    EngineRig a, b;
    auto x = a.onWorker([](Engine& e) { return Access::generator(e)(); });
    auto y = b.onWorker([](Engine& e) { return Access::generator(e)(); });
    // Fixed seeds would give equal first draws.
    EXPECT_NE(x, y);
}

}  // namespace
