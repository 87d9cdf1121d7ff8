// Traffic session records of server mode: ids, texts, closes, caps and the
// once-a-second upkeep, on a real engine and task processor with a fake
// clock. No socket here sends anything: they are made and closed only.

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "Socket.h"
#include "engine_support.h"

using namespace engine_test;

namespace {

using Udp = Engine::sessionInformationUdp;
using Tcp = Engine::sessionInformationTcp;
// Nanoseconds per second, for the steady clock that counts in nanoseconds; advanceSeconds(3) adds
// 3,000,000,000 to it and 3 to the wall clock.
constexpr int64_t kSecond = 1'000'000'000;

// Builds an IPv4 address from a dotted-quad literal. The union is zeroed first so the bytes it
// does not set are zero, and the port is put into network byte order with htons. The result of
// inet_pton is not checked, so only valid literals belong here.
TaskProcessor::sockaddr_union v4(const char* ip, uint16_t port) {
    TaskProcessor::sockaddr_union a{};
    a.sin.sin_family = AF_INET;
    a.sin.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin.sin_addr);
    return a;
}

// A real engine on a FakeClock. Each read or change of the engine's maps goes through
// rig.onWorker, so it runs on the engine's worker.
struct RecordsRig {
    FakeClock clock;
    // Declared after clock, so rig is built after the clock it points to and destroyed before it.
    EngineRig rig{hashAuth(), &clock};

    // steady() and wall() are the two start times each created session gets.
    int64_t steady() const { return clock.ns.load(); }
    int64_t wall() const { return clock.seconds.load(); }
    // Moves both clocks together; WallClockSteppedBackStillErases moves them apart on purpose.
    void advanceSeconds(int64_t s) {
        clock.ns += s * kSecond;
        clock.seconds += s;
    }

    // EXPECT_TRUE rather than ASSERT_TRUE, because gtest's ASSERT macros only work in functions
    // that return void. A failed create is reported and null is returned.
    std::shared_ptr<TaskProcessor::CSocket> socket(int type) {
        auto s = TaskProcessor::CSocket::Create(rig.tp, AF_INET, type, 0);
        EXPECT_TRUE(s);
        return s;
    }

    // A UDP flow as the forwarding files it: registry, flow map, socket.
    std::shared_ptr<Udp> udpFlow(uint16_t port, bool withSocket = true, uint16_t sourcePort = 40000) {
        std::shared_ptr<Udp> s;
        rig.onWorker([&](Engine& e) {
            // The 1 given here is what a->type later reads as in
            // IdsStartAtAHundredInBothRegistries. The remote address is the destination, and the
            // name "ip:port" is what typeName() puts "UDP " in front of.
            s = Access::createUdpSession(e, 1, steady(), wall());
            s->logContextId = 0;
            s->protocol = 17;
            s->sourceAddress = v4("172.30.0.7", sourcePort);
            s->destination = v4("198.51.100.10", port);
            s->remoteAddress = s->destination;
            s->name = "198.51.100.10:" + std::to_string(port);
            // Without a socket, connectedSocket stays null and socketIds stays empty; the
            // description of such a flow shows "us: 0, sd: 0".
            if (withSocket) {
                s->connectedSocket = socket(SOCK_DGRAM);
                // The id of the socket record is kept in the session, so the session's entry in
                // the socket registry can be found from it.
                s->socketIds.push_back(Access::registerUdpSocket(e, s->connectedSocket, s)->id);
            }
            // Keyed by (source, destination). A second udpFlow with the same two ports overwrites
            // this entry, which ClosedSessionOutsideTheFlowMapsIsErasedToo relies on.
            Access::udpSessionsByFlow(e)[Engine::FlowKey(s->sourceAddress, s->destination)] = s;
        });
        return s;
    }

    // A TCP flow with its two NAT entries; sockets as asked.
    std::shared_ptr<Tcp> tcpFlow(bool nat, bool remote, uint16_t clientPort = 50000) {
        std::shared_ptr<Tcp> s;
        rig.onWorker([&](Engine& e) {
            s = Access::createTcpSession(e, 2, steady(), wall());
            s->logContextId = 0;
            s->destination = v4("203.0.113.5", 443);
            s->target = s->destination;
            s->name = "203.0.113.5:443";
            s->clientSource = v4("172.30.0.7", clientPort);
            s->natSource = v4("172.30.255.253", 61000);
            if (nat) s->natSocket = socket(SOCK_STREAM);
            if (remote) s->remoteSocket = socket(SOCK_STREAM);
            // Only the remote socket is registered; the NAT socket gets no socket id.
            if (s->remoteSocket) s->socketIds.push_back(Access::registerTcpSocket(e, s->remoteSocket, s)->id);
            // Two flow-map entries per TCP session, one per direction of the NAT, so tcpEntries()
            // reads 2 for a single session.
            Access::tcpSessionsByFlow(e)[Engine::FlowKey(s->clientSource, s->destination)] = s;
            Access::tcpSessionsByFlow(e)[Engine::FlowKey(s->destination, s->natSource)] = s;
        });
        return s;
    }

    // One pass of the once-a-second upkeep. Tests move the clocks first to cross a limit.
    void sweep() {
        rig.onWorker([](Engine& e) { Access::sweepSessions(e); });
    }
    size_t udpEntries() {
        return rig.onWorker([](Engine& e) { return Access::udpSessionsByFlow(e).size(); });
    }
    size_t tcpEntries() {
        return rig.onWorker([](Engine& e) { return Access::tcpSessionsByFlow(e).size(); });
    }
    size_t registryEntries() {
        return rig.onWorker([](Engine& e) { return Access::sessionRegistry(e).sessions.size(); });
    }
    size_t socketEntries() {
        return rig.onWorker([](Engine& e) {
            // Unlike the other maps, the socket registry is read under its own mutex, even on the
            // worker.
            std::lock_guard lock(Access::socketRegistry(e).mutex);
            return Access::socketRegistry(e).sockets.size();
        });
    }
};

// Sessions share one id sequence from 100: a gets 100, b 101 and c 102. The socket registry counts
// separately, so a's socket is 100 and b's is 101, and c registers none. Variant index 0 holds UDP
// sessions and index 1 holds TCP sessions.
TEST(TrafficSessionRecords, IdsStartAtAHundredInBothRegistries) {
    RecordsRig r;
    auto a = r.udpFlow(5000);
    auto b = r.tcpFlow(false, true);
    auto c = r.udpFlow(5001, false);
    EXPECT_EQ(a->id, 100u);
    EXPECT_EQ(b->id, 101u);
    EXPECT_EQ(c->id, 102u);
    ASSERT_EQ(a->socketIds.size(), 1u);
    ASSERT_EQ(b->socketIds.size(), 1u);
    EXPECT_EQ(a->socketIds[0], 100u);
    EXPECT_EQ(b->socketIds[0], 101u);
    r.rig.onWorker([&](Engine& e) {
        auto& sessions = Access::sessionRegistry(e).sessions;
        ASSERT_EQ(sessions.size(), 3u);
        EXPECT_EQ(sessions.at(100).index(), 0u);
        EXPECT_EQ(sessions.at(101).index(), 1u);
        std::lock_guard lock(Access::socketRegistry(e).mutex);
        EXPECT_EQ(Access::socketRegistry(e).sockets.at(101)->session.index(), 1u);
    });
    EXPECT_EQ(a->type, 1);
    EXPECT_EQ(b->type, 4);
    EXPECT_EQ(a->state, Engine::created);
}

TEST(TrafficSessionRecords, TypeNamesAndDescriptions) {
    RecordsRig r;
    auto tcp = r.tcpFlow(false, false, 50123);
    tcp->packetCount = 3;
    auto udp = r.udpFlow(53);
    udp->bytesSent = 40;
    udp->bytesReceived = 120;
    udp->pendingDatagrams.resize(2);
    auto bare = r.udpFlow(123, false);
    // The fd is read here because the expected UDP description prints it after "us: ".
    const int fd = udp->connectedSocket->NativeHandle();
    ASSERT_GE(fd, 0);

    // Family 0 on both ends: empty address texts.
    Engine::dynamicSessionInformation plain(7, 0, 9, r.steady(), r.wall());
    plain.name = "x:1";

    struct Case {
        std::string typeName, description, expectedType, expectedDescription;
    };
    const int64_t now = r.wall();
    // Each expected text is traced from its setup. The TCP flow was made first, so it has id 100
    // and "cnt: 3" from packetCount. The UDP flow has id 101, "data: 40/120" from its byte counts
    // and "sd: 2" from the two pending datagrams.
    const std::vector<Case> cases = {
        {tcp->typeName(), tcp->description(now), "203.0.113.5:443",
         "id: 100/2, type: 4, opened, remote: /203.0.113.5, data: 0/0, ls: 0, uid: 0, nat: "
         "172.30.255.253/172.30.255.253/172.30.0.7, cnt: 3, op: 0"},
        {udp->typeName(), udp->description(now), "UDP 198.51.100.10:53",
         "id: 101/1, type: 1, opened, remote: 198.51.100.10/198.51.100.10, data: 40/120, ls: 1, uid: 0, local: "
         "172.30.0.7, proto: 17, us: " +
             std::to_string(fd) + ", sd: 2"},
        {bare->typeName(), bare->description(now), "UDP 198.51.100.10:123",
         "id: 102/1, type: 1, opened, remote: 198.51.100.10/198.51.100.10, data: 0/0, ls: 0, uid: 0, local: "
         "172.30.0.7, proto: 17, us: 0, sd: 0"},
        {plain.typeName(), plain.description(now), "UNK x:1",
         "id: 7/9, type: 0, opened, remote: /, data: 0/0, ls: 0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.typeName, c.expectedType);
        EXPECT_EQ(c.description, c.expectedDescription);
    }
    // With closedTime four seconds before now, "opened" is replaced by "closed 4".
    tcp->closedTime = now - 4;
    EXPECT_NE(tcp->description(now).find(", closed 4, remote: "), std::string::npos);
}

// A close returns true only on the first call, and only that call writes a line. The second TCP
// close passes true, yet no "unknown reason" line appears, because the session was already closed.
TEST(TrafficSessionRecords, ClosesAreIdempotentWithOneLine) {
    RecordsRig r;
    auto tcp = r.tcpFlow(true, true);
    auto udp = r.udpFlow(5000);
    auto extra = r.socket(SOCK_STREAM);
    tcp->sockets.push_back(extra);
    bool first = false, second = false, udpFirst = false, udpSecond = false;
    r.rig.onWorker([&](Engine& e) {
        first = Access::closeTcpSession(e, tcp.get(), false);
        second = Access::closeTcpSession(e, tcp.get(), true);
        udpFirst = Access::closeUdpSession(e, udp.get());
        udpSecond = Access::closeUdpSession(e, udp.get());
    });
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_TRUE(udpFirst);
    EXPECT_FALSE(udpSecond);
    EXPECT_EQ(r.rig.logs.count("203.0.113.5:443 closed ("), 1u);
    EXPECT_EQ(r.rig.logs.count("UDP 198.51.100.10:5000 closed ("), 1u);
    EXPECT_EQ(r.rig.logs.count("closed with unknown reason"), 0u);
    auto line = r.rig.logs.find("203.0.113.5:443 closed (");
    ASSERT_TRUE(line);
    // closedTime equals the current wall time at the close, so the line reads "closed 0".
    EXPECT_NE(line->text.find(", closed 0, "), std::string::npos) << line->text;
    EXPECT_EQ(tcp->state, Engine::closed);
    // Every socket of the TCP session is gone; the UDP socket waits for the upkeep.
    EXPECT_EQ(tcp->natSocket->NativeHandle(), -1);
    EXPECT_EQ(tcp->remoteSocket->NativeHandle(), -1);
    EXPECT_EQ(extra->NativeHandle(), -1);
    // Closing a UDP session leaves its socket open and its flow entry in place; both go in a later
    // upkeep pass (see the ten-second test). TCP keeps both of its flow entries too.
    EXPECT_GE(udp->connectedSocket->NativeHandle(), 0);
    EXPECT_EQ(r.udpEntries(), 1u);
    EXPECT_EQ(r.tcpEntries(), 2u);
}

// Closing an open TCP session with true writes the "unknown reason" line at level 1. Its text
// shows the session still as "opened", so it is built before the session reads as closed.
TEST(TrafficSessionRecords, UnknownReasonLineShowsTheOpenSession) {
    RecordsRig r;
    auto tcp = r.tcpFlow(true, true);
    r.rig.onWorker([&](Engine& e) { Access::closeTcpSession(e, tcp.get(), true); });
    auto line = r.rig.logs.find(" closed with unknown reason");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, 1);
    EXPECT_NE(line->text.find(", opened, "), std::string::npos) << line->text;
}

TEST(TrafficSessionRecords, UdpIdleLimitsByPort) {
    struct Case {
        uint16_t port;
        int64_t idle;
        bool closed;
    };
    // The idle limit depends on the destination port: 53 closes after 30 seconds, 443 after 60 and
    // 80 after 120. Each pair checks the last second that stays open and the first second that
    // closes.
    const Case cases[] = {{53, 30, false}, {53, 31, true},   {443, 60, false},
                          {443, 61, true}, {80, 120, false}, {80, 121, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.port) + " idle " + std::to_string(c.idle));
        RecordsRig r;
        auto s = r.udpFlow(c.port);
        s->bytesSent = 5;
        s->bytesReceived = 6;
        r.advanceSeconds(c.idle);
        r.sweep();
        EXPECT_EQ(s->closedTime != 0, c.closed);
        if (c.closed) {
            auto line = r.rig.logs.find(" close, 5 sent, 6 received, lifetime ");
            ASSERT_TRUE(line);
            EXPECT_EQ(line->level, 3);
            // The upkeep pass that closes the flow does not erase it.
            EXPECT_EQ(r.udpEntries(), 1u);  // erased by a later pass
        }
    }
}

// Erasing needs more than ten seconds since the close. At exactly 10 seconds the flow, its
// registry entry and its socket all stay; at 11 seconds they all go, and the fd is closed only
// then.
TEST(TrafficSessionRecords, ClosedUdpSessionIsErasedAfterTenSecondsWithItsSocket) {
    RecordsRig r;
    auto s = r.udpFlow(5000);
    r.rig.onWorker([&](Engine& e) { Access::closeUdpSession(e, s.get()); });
    r.advanceSeconds(10);
    r.sweep();
    EXPECT_EQ(r.udpEntries(), 1u);
    EXPECT_EQ(r.registryEntries(), 1u);
    EXPECT_GE(s->connectedSocket->NativeHandle(), 0);
    r.advanceSeconds(1);
    r.sweep();
    EXPECT_EQ(r.udpEntries(), 0u);
    EXPECT_EQ(r.registryEntries(), 0u);
    EXPECT_EQ(r.socketEntries(), 0u);
    EXPECT_EQ(s->connectedSocket->NativeHandle(), -1);
}

// Unlike a UDP flow's single entry, both TCP flow entries, the registry entry and the socket
// record all go in the same pass.
TEST(TrafficSessionRecords, TcpEntriesAndRegistryGoInOnePass) {
    RecordsRig r;
    auto s = r.tcpFlow(true, true);
    r.rig.onWorker([&](Engine& e) { Access::closeTcpSession(e, s.get(), false); });
    EXPECT_EQ(r.tcpEntries(), 2u);
    r.advanceSeconds(11);
    r.sweep();
    EXPECT_EQ(r.tcpEntries(), 0u);
    EXPECT_EQ(r.registryEntries(), 0u);
    EXPECT_EQ(r.socketEntries(), 0u);
}

// A closed session whose flow entry a newer session of the same flow took
// is in the registry alone; the upkeep erases it all the same, and keeps no
// closed id of a session that went.
TEST(TrafficSessionRecords, ClosedSessionOutsideTheFlowMapsIsErasedToo) {
    RecordsRig r;
    // old and newer use the same ports and so the same flow key.
    auto old = r.udpFlow(5000, false);
    auto erasedAtOnce = r.udpFlow(5001, false);
    r.rig.onWorker([&](Engine& e) {
        Access::closeUdpSession(e, old.get());
        Access::closeUdpSession(e, erasedAtOnce.get());
        // Built straight from the shared_ptr, which selects the UDP alternative. This erases the
        // session at once, so no upkeep pass is needed for it.
        Access::eraseClosedSession(e, Engine::TrafficSessionRef(erasedAtOnce));
    });
    auto newer = r.udpFlow(5000, false);
    EXPECT_EQ(r.udpEntries(), 1u);
    // Two registry entries: old, now held by the registry alone, and newer. erasedAtOnce is
    // already gone.
    EXPECT_EQ(r.registryEntries(), 2u);
    r.advanceSeconds(10);
    r.sweep();
    EXPECT_EQ(r.registryEntries(), 2u);
    r.advanceSeconds(1);
    r.sweep();
    EXPECT_EQ(r.registryEntries(), 1u);
    EXPECT_EQ(r.udpEntries(), 1u);
    r.rig.onWorker([&](Engine& e) {
        EXPECT_EQ(Access::sessionRegistry(e).sessions.count(newer->id), 1u);
        // An empty closedIds shows that no id of erasedAtOnce or old was left behind.
        EXPECT_TRUE(Access::sessionRegistry(e).closedIds.empty());
        EXPECT_TRUE(Access::sessionsPerOrigin(e).empty());
    });
}

// The wall clock goes back an hour while the steady clock moves 11 seconds. The session is still
// erased, so the ten-second wait follows the steady clock.
TEST(TrafficSessionRecords, WallClockSteppedBackStillErases) {
    RecordsRig r;
    auto s = r.udpFlow(5000);
    r.rig.onWorker([&](Engine& e) { Access::closeUdpSession(e, s.get()); });
    r.clock.seconds -= 3600;
    r.clock.ns += 11 * kSecond;
    r.sweep();
    EXPECT_EQ(r.udpEntries(), 0u);
    EXPECT_EQ(s->connectedSocket->NativeHandle(), -1);
}

TEST(TrafficSessionRecords, TcpTimeouts) {
    struct Case {
        bool nat, remote;
        int64_t idle;
        const char* line;  // null: stays open
        int level;
    };
    // Each limit depends on which sockets exist. Remote only times out after 60 seconds at level
    // 3. NAT only, or no sockets, gives "could not connect" after 300 seconds at level 1. Both
    // sockets give "unknown reason" after 3600 seconds at level 1.
    const Case cases[] = {
        {false, true, 60, nullptr, 0},
        {false, true, 61, " timed out before the completion", 3},
        {true, false, 300, nullptr, 0},
        {true, false, 301, " timed out: could not connect to 203.0.113.5:443", 1},
        {false, false, 301, " timed out: could not connect to 203.0.113.5:443", 1},
        {true, true, 3600, nullptr, 0},
        {true, true, 3601, " closed with unknown reason", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("nat ") + std::to_string(c.nat) + " remote " + std::to_string(c.remote) +
                     " idle " + std::to_string(c.idle));
        RecordsRig r;
        auto s = r.tcpFlow(c.nat, c.remote);
        r.advanceSeconds(c.idle);
        r.sweep();
        EXPECT_EQ(s->closedTime != 0, c.line != nullptr);
        if (c.line == nullptr) continue;
        auto line = r.rig.logs.find(c.line);
        ASSERT_TRUE(line);
        EXPECT_EQ(line->level, c.level);
        EXPECT_EQ(line->text.rfind("203.0.113.5:443", 0), 0u) << line->text;
        EXPECT_EQ(r.rig.logs.count("203.0.113.5:443 closed ("), 1u);
        // Checking the timeout again on the closed session returns true and, by the count above,
        // writes no second close line.
        bool again = r.rig.onWorker([&](Engine& e) { return Access::checkTcpSessionTimeout(e, s.get(), r.steady()); });
        EXPECT_TRUE(again);
    }
}

// Stopping closes each session with a "closed (… stopped)" line; TCP names get a "TCP " prefix
// here, at level 2.
TEST(TrafficSessionRecords, StopClosesEverySessionWithItsLine) {
    RecordsRig r;
    auto u = r.udpFlow(5000);
    auto t = r.tcpFlow(true, true);
    r.rig.onWorker([](Engine& e) { Access::closeAllSessions(e); });
    EXPECT_TRUE(r.rig.logs.has("UDP 198.51.100.10:5000 closed (Velmo stopped)"));
    auto line = r.rig.logs.find("TCP 203.0.113.5:443 closed (Velmo stopped)");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, 2);
    EXPECT_NE(u->closedTime, 0);
    EXPECT_NE(t->closedTime, 0);
    EXPECT_EQ(t->remoteSocket->NativeHandle(), -1);
    // No upkeep follows a stop: the UDP fd goes with it.
    EXPECT_EQ(u->connectedSocket->NativeHandle(), -1);
    EXPECT_EQ(r.registryEntries(), 2u);  // the entries stay
}

// Each session is tied to a peer record; closing the sessions of one peer leaves c, which belongs
// to the other peer, open and without a line.
TEST(TrafficSessionRecords, PeerCloseEndsOnlyThatPeersFlows) {
    RecordsRig r;
    auto gone = std::make_shared<Engine::peerSessionInformation>();
    auto stays = std::make_shared<Engine::peerSessionInformation>();
    auto a = r.udpFlow(5000);
    auto b = r.tcpFlow(true, true);
    auto c = r.udpFlow(5001);
    r.rig.onWorker([&](Engine& e) {
        Access::adoptSessionOrigin(e, *a, gone);
        Access::adoptSessionOrigin(e, *b, gone);
        Access::adoptSessionOrigin(e, *c, stays);
        Access::closeSessionsOfOrigin(e, gone);
    });
    EXPECT_NE(a->closedTime, 0);
    EXPECT_NE(b->closedTime, 0);
    EXPECT_EQ(c->closedTime, 0);
    EXPECT_TRUE(r.rig.logs.has("UDP 198.51.100.10:5000 close, "));
    EXPECT_TRUE(r.rig.logs.has("203.0.113.5:443 close, "));
    EXPECT_FALSE(r.rig.logs.has("UDP 198.51.100.10:5001 clos"));
}

TEST(TrafficSessionRecords, ClosedFlowComingBackIsErasedAtOnce) {
    RecordsRig r;
    auto u = r.udpFlow(5000);
    auto t = r.tcpFlow(true, true);
    r.rig.onWorker([&](Engine& e) {
        Access::closeUdpSession(e, u.get());
        Access::closeTcpSession(e, t.get(), false);
        // The variant alternative is chosen explicitly: index 0 for UDP and 1 for TCP. Erasing
        // removes the flow entries, the registry entry and the socket records, and closes the UDP
        // fd.
        Access::eraseClosedSession(e, Engine::TrafficSessionRef(std::in_place_index<0>, u));
        Access::eraseClosedSession(e, Engine::TrafficSessionRef(std::in_place_index<1>, t));
    });
    EXPECT_EQ(r.udpEntries(), 0u);
    EXPECT_EQ(r.tcpEntries(), 0u);
    EXPECT_EQ(r.registryEntries(), 0u);
    EXPECT_EQ(r.socketEntries(), 0u);
    EXPECT_EQ(u->connectedSocket->NativeHandle(), -1);
}

TEST(TrafficSessionRecords, CapsRefuseWithOneLinePerMinute) {
    RecordsRig r;
    auto peerA = std::make_shared<Engine::peerSessionInformation>();
    auto peerB = std::make_shared<Engine::peerSessionInformation>();
    r.rig.onWorker([&](Engine& e) {
        // Marked as fitted before the caps are set. In CapsFitTheFdLimit, the first admit without
        // this flag fits the caps to the fd limit instead.
        Access::sessionCapsFitted(e) = true;
        Access::sessionCap(e) = 4;
        Access::tcpSessionCapPerOrigin(e) = 2;
    });
    // TCP flows: over a cap they are refused (UDP flows make room instead).
    auto admit = [&](const std::shared_ptr<Engine::peerSessionInformation>& p) {
        return r.rig.onWorker([&](Engine& e) {
            if (!Access::admitNewSession(e, p, Engine::sessionInformationTcp::kType)) return false;
            auto s = Access::createTcpSession(e, 1, r.steady(), r.wall());
            Access::adoptSessionOrigin(e, *s, p);
            return true;
        });
    };
    // Trace with a total cap of 4 and 2 per origin. A's third flow is refused by its own share. B
    // then fills the total to 4, so B's third flow is refused too.
    EXPECT_TRUE(admit(peerA));
    EXPECT_TRUE(admit(peerA));
    EXPECT_FALSE(admit(peerA));  // per origin
    EXPECT_TRUE(admit(peerB));
    EXPECT_TRUE(admit(peerB));
    EXPECT_FALSE(admit(peerB));  // in all, and B holds its share
    // Refusals within one minute share one line. After 61 seconds the next refusal writes a second
    // line.
    EXPECT_EQ(r.rig.logs.count("Traffic session refused"), 1u);
    r.advanceSeconds(61);
    EXPECT_FALSE(admit(peerB));
    EXPECT_EQ(r.rig.logs.count("Traffic session refused"), 2u);
    // Erased sessions give their place back.
    r.rig.onWorker([&](Engine& e) {
        // std::get<1> assumes each entry is a TCP session, which holds because only admit()
        // created sessions here.
        for (auto& [id, ref] : Access::sessionRegistry(e).sessions) Access::closeTcpSession(e, std::get<1>(ref).get(), false);
    });
    // Eleven seconds after the closes, the upkeep erases them and clears the per-origin counts, so
    // A is admitted again.
    r.advanceSeconds(11);
    r.sweep();
    EXPECT_TRUE(r.rig.onWorker([](Engine& e) { return Access::sessionsPerOrigin(e).empty(); }));
    EXPECT_TRUE(admit(peerA));
}

TEST(TrafficSessionRecords, AtTheUdpCapSpentFlowsThenTheLeastActiveMakeRoom) {
    RecordsRig r;
    auto peer = std::make_shared<Engine::peerSessionInformation>();
    r.rig.onWorker([](Engine& e) {
        Access::sessionCapsFitted(e) = true;
        Access::udpSessionCapPerOrigin(e) = 3;
    });
    // A flow of the peer as the forwarding files it, its first datagram noted.
    auto open = [&](uint16_t port, uint16_t sourcePort) {
        auto s = r.udpFlow(port, true, sourcePort);
        r.rig.onWorker([&](Engine& e) {
            s->dnsFlow = port == 53;
            Access::adoptSessionOrigin(e, *s, peer);
            Access::noteUdpFlowActivity(e, *s, true);
        });
        return s;
    };
    auto madeRoom = [&] {
        bool room = false;
        // A UDP admit is expected to succeed every time; room reports whether a flow was erased to
        // make space.
        EXPECT_TRUE(r.rig.onWorker([&](Engine& e) { return Access::admitNewSession(e, peer, Udp::kType, &room); }));
        return room;
    };
    // A flow counts as erased only if it is gone from both the registry and the flow map.
    auto erased = [&](const std::shared_ptr<Udp>& s) {
        return r.rig.onWorker([&](Engine& e) {
            return Access::sessionRegistry(e).sessions.count(s->id) == 0 &&
                   Access::udpSessionsByFlow(e).count(Engine::FlowKey(s->sourceAddress, s->destination)) == 0;
        });
    };
    auto oldest = open(7, 40001);
    auto answered = open(53, 40002);
    auto asking = open(53, 40003);  // its query still unanswered
    // After this, oldest is the most recently active, and asking is the least recently active
    // still-open flow.
    r.rig.onWorker([&](Engine& e) {
        Access::noteUdpFlowActivity(e, *answered, false);  // the answer
        Access::noteUdpFlowActivity(e, *oldest, true);     // now the most recently active
    });
    // The answered DNS flow first, erased at once with its socket.
    EXPECT_TRUE(madeRoom());
    EXPECT_TRUE(erased(answered));
    EXPECT_EQ(answered->connectedSocket->NativeHandle(), -1);
    EXPECT_FALSE(erased(asking) || erased(oldest));
    // Then the least recently active.
    auto fourth = open(9, 40004);
    EXPECT_TRUE(madeRoom());
    EXPECT_TRUE(erased(asking));
    EXPECT_FALSE(erased(oldest) || erased(fourth));
    // A closed flow before any open one.
    auto fifth = open(9, 40005);
    r.rig.onWorker([&](Engine& e) { Access::closeUdpSession(e, fifth.get()); });
    EXPECT_TRUE(madeRoom());
    EXPECT_TRUE(erased(fifth));
    EXPECT_FALSE(erased(oldest) || erased(fourth));
    // Below the cap nothing goes; the three that went wrote one line.
    EXPECT_FALSE(madeRoom());
    EXPECT_EQ(r.rig.logs.count(" closed to make room for a new flow"), 1u);
    // At the UDP cap in all, an origin below its share takes the place of
    // the flow of the origin that holds the most that gives way first; one
    // that holds its share takes the place of its own.
    auto other = std::make_shared<Engine::peerSessionInformation>();
    r.rig.onWorker([&](Engine& e) {
        // Trace with a total cap of 2. The peer holds oldest and fourth; other holds none. oldest
        // gives way, leaving a count of 1.
        Access::udpSessionCap(e) = 2;
        EXPECT_TRUE(Access::admitNewSession(e, other, Udp::kType));
        EXPECT_EQ(Access::udpSessionCount(e), 1u);
    });
    EXPECT_TRUE(erased(oldest));
    EXPECT_FALSE(erased(fourth));
    // With ofOther the total is back at 2 and other holds its share of one, so other's own flow
    // makes room.
    auto ofOther = r.udpFlow(9, true, 40006);
    r.rig.onWorker([&](Engine& e) {
        Access::adoptSessionOrigin(e, *ofOther, other);
        EXPECT_TRUE(Access::admitNewSession(e, other, Udp::kType));
        EXPECT_EQ(Access::udpSessionCount(e), 1u);
    });
    EXPECT_TRUE(erased(ofOther));
    EXPECT_FALSE(erased(fourth));
}

TEST(TrafficSessionRecords, CapsFitTheFdLimit) {
    RecordsRig r;
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    size_t cap = 0, perOrigin = 0, udpCap = 0, udpPerOrigin = 0;
    r.rig.onWorker([&](Engine& e) {
        // A first admit with no origin makes the engine fit its caps, and raise its file limit,
        // before the values are read.
        Access::admitNewSession(e, Engine::packetSession(Engine::packetSessionSpecial::NoSession),
                                Engine::sessionInformationTcp::kType);
        cap = Access::sessionCap(e);
        perOrigin = Access::tcpSessionCapPerOrigin(e);
        udpCap = Access::udpSessionCap(e);
        udpPerOrigin = Access::udpSessionCapPerOrigin(e);
    });
    rlimit after{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);  // soft raised to hard
    EXPECT_LE(cap, Engine::kMaxSessions);
    EXPECT_LE(perOrigin, cap);
    // UDP keeps at least half of all places for TCP.
    EXPECT_LE(udpCap, cap / 2 + 1);
    EXPECT_LE(udpPerOrigin, udpCap);
    if (after.rlim_cur != RLIM_INFINITY) {
        // Trace for a soft limit of 1024: cap*3+256 must stay at most 1024, so cap is at most 256.
        // The floor of 259 still allows a cap of 1, since 1*3+256 = 259.
        EXPECT_LE(cap * 3 + 256, std::max<uint64_t>(after.rlim_cur, 259));
    }
}

}  // namespace
