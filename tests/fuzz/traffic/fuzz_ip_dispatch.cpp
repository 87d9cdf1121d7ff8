// The IP dispatch on outside packets: a server-mode and a client-mode engine,
// each with an adapter session and three peer sessions (one an exit node),
// a relay socket pointed at a loopback sink and the local handling on a
// recorder that sends nothing. Byte 0 picks the engine (bit 7) and the sender
// (0 the host, 1-3 the peers 3, 7 and 9); the rest is the packet. The adapter
// aborts on a packet from a peer whose source that peer may not use.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Log.h"
#include "TaskProcessor.h"
#include "TrafficProcessor.h"
#include "TrafficTesting.h"

namespace {

using E = CTrafficProcessor;
using Access = TrafficTesting::Access;

constexpr uint32_t kOwnId = 5;
constexpr uint32_t kPeers[3] = {3, 7, 9};  // 3 is the exit node

uint32_t address(uint32_t id) { return htonl((172u << 24) | (30u << 16) | id); }

// Who sent the packet now being dispatched: set by LLVMFuzzerTestOneInput before each dispatch and
// read by WritePacket, which has no other way to know the sender.
struct Sender {
    bool clientEngine = false;
    int peer = -1;  // index into kPeers, -1 for the host
};
Sender current;

class CheckingAdapter final : public TrafficAdapter::CVpnWrapper {
public:
    bool clientEngine = false;
    TrafficAdapter::VpnResult Start(bool, uint32_t, uint32_t, uint8_t, uint32_t, const TaskProcessor::sockaddr_union&,
                                    const std::vector<TrafficAdapter::routePrefix>&,
                                    const std::vector<TrafficAdapter::routePrefix6>&,
                                    std::shared_ptr<CLogTransfer>) override {
        return {};
    }
    // Packets sent by the host, and anything shorter than a minimal 20-byte IPv4 header, are not
    // checked; for IPv4 the source address is read from header offset 12.
    TrafficAdapter::VpnResult WritePacket(const uint8_t* data, size_t length) override {
        if (current.peer < 0 || length < 20) return {};
        uint32_t id = kPeers[current.peer];
        if ((data[0] >> 4) == 4) {
            uint32_t source;
            std::memcpy(&source, data + 12, 4);
            bool exitNodeToClient = clientEngine && id == 3;
            if (exitNodeToClient ? source == address(kOwnId) : source != address(id)) abort();
        }
        return {};
    }
    TrafficAdapter::VpnResult ReadLoop(const PacketFunction&, const BurstEndFunction&) override { return {}; }
    TrafficAdapter::VpnResult Noop(size_t) override { return {}; }
    void RequestStop() override {}
    TrafficAdapter::VpnResult ReplaceRoutes(const std::vector<TrafficAdapter::routePrefix>&) override { return {}; }
};

// Each call makes a new random secret key and returns the base64 text of its public key, copied
// out before the engine's text is freed.
std::string publicKey() {
    WireGuardKey secret = WireGuardEngine::generateSecretKey();
    char* text = WireGuardEngine::keyToBase64(WireGuardEngine::derivePublicKey(secret));
    std::string key = text;
    WireGuardEngine::freeKeyText(text);
    return key;
}

struct Engine {
    std::shared_ptr<TaskProcessor::CTaskProcessor> tp;
    std::shared_ptr<E> engine;
    std::shared_ptr<CheckingAdapter> adapter = std::make_shared<CheckingAdapter>();
    std::shared_ptr<E::peerSessionInformation> sessions[3];
    std::shared_ptr<E::vpnSessionInformation> main;

    // Order matters: the relay address is set on the worker before createRelaySocket so the socket
    // targets the sink, and peer sessions are read back only after replacePeerSessions has made
    // them.
    Engine(bool server, int sinkPort) {
        tp = std::make_shared<TaskProcessor::CTaskProcessor>();
        if (!tp->Init().ok()) abort();
        auto log = std::make_shared<CLogTransfer>();
        log->SetMemoryLevel(0);
        std::vector<uint8_t> hash(64, 7);
        engine = std::make_shared<E>(log, tp, authParameters::makeHash("net", hash, false, "", ""), "fuzz");
        // The local handler claims every packet and sends nothing, so locally addressed traffic
        // ends here.
        engine->setLocalHandlerForTesting([](const E::LocalPacket&) { return true; });
        // Only the client engine's adapter grants the exit node its wider source rule.
        adapter->clientEngine = !server;
        Access::applyStartParameters(*engine, "backend.test", server, server ? "net" : "laptop");
        Access::onWorker(*engine, [&](E& e) {
            Access::status(e).ownTunnelId = kOwnId;
            Access::network(e).localAddress4.s_addr = address(kOwnId);
            main = std::make_shared<E::vpnSessionInformation>();
            main->adapter = adapter;
            Access::mainSession(e) = main;
            TaskProcessor::sockaddr_union sink{};
            sink.sin.sin_family = AF_INET;
            sink.sin.sin_port = htons(static_cast<uint16_t>(sinkPort));
            sink.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            Access::relayAddress(e) = sink;
        });
        if (!Access::createRelaySocket(*engine)) abort();
        E::PeerMap peers;
        for (uint32_t id : kPeers) {
            E::peerParameters p;
            p.tunnelId = id;
            // Peer 3 is the only server among the peers and takes the name "net"; the others are
            // named peer7 and peer9.
            p.name = id == 3 ? "net" : "peer" + std::to_string(id);
            p.server = id == 3;
            p.publicKey = publicKey();
            p.secured = p.live = true;
            peers[id] = p;
        }
        Access::replacePeerSessions(*engine, peers);
        Access::onWorker(*engine, [&](E& e) {
            for (int i = 0; i < 3; ++i) sessions[i] = Access::peerSessions(e)[kPeers[i]];
        });
    }
};

// Binds a UDP socket to loopback port 0 so the kernel picks a free port, then reads that port
// back; the descriptor stays open for the process so relayed datagrams have a bound receiver.
int makeSink() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Function statics are built once, on the first input; the sink comes first because both
    // engines need its port.
    static int sinkPort = makeSink();
    static Engine server(true, sinkPort);
    static Engine client(false, sinkPort);
    // At most one selector byte plus 65535 bytes of packet, the largest IPv4 total length.
    if (size < 1 || size > 65535 + 1) return 0;
    // Bit 7 selects the engine and bits 0-1 the sender; bits 2-6 are ignored. For example 0x82 is
    // the client engine with peer 7, and 0x04 is the server engine with the host.
    Engine& e = (data[0] & 0x80) ? client : server;
    int pick = data[0] & 0x03;
    current.clientEngine = &e == &client;
    current.peer = pick == 0 ? -1 : pick - 1;
    // The packet gets its own buffer of exactly its length, so any read past its end falls outside
    // the allocation.
    std::vector<uint8_t> packet(data + 1, data + size);
    E::packetSession sender = pick == 0 ? E::packetSession(e.main) : E::packetSession(e.sessions[pick - 1]);
    Access::processIpPacket(*e.engine, sender, pick == 0 ? "localhost" : "peer", packet.data(), packet.size());
    return 0;
}
