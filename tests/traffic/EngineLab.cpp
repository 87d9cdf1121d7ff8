// The engine lab: see EngineLab.h.

#include "EngineLab.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "AuthParameters.h"
#include "NetPacket.h"

namespace velmo_test {

namespace {

// A fixed 64-byte hash, 7 through 70. The same value goes to the backend's network and to each
// engine's makeHash in add, so the two agree.
std::vector<uint8_t> labHash() {
    std::vector<uint8_t> v(64);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(7 + i);
    return v;
}

// Sixteen bytes counting up from start: salt(100) gives 100..115 and salt(150) gives 150..165, so
// the lab's two salts differ.
std::vector<uint8_t> salt(uint8_t start) {
    std::vector<uint8_t> v(16);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(start + i);
    return v;
}

}  // namespace

// The condition is checked before the deadline, so a condition already true returns true even with
// a zero limit. Otherwise it polls every 5 ms.
bool EngineLab::eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Drains the log's new messages into seen under the mutex, so concurrent callers lose nothing.
// Each call returns every line seen since the node was added.
std::vector<LogMessage> EngineLab::Node::lines() {
    std::lock_guard lock(mutex);
    for (auto& m : log->TakeMessages()) seen.push_back(std::move(m));
    return seen;
}

// Counts lines containing text anywhere, over all lines seen so far, so the count never falls.
size_t EngineLab::Node::count(const std::string& text) {
    size_t n = 0;
    for (const auto& m : lines())
        if (m.text.find(text) != std::string::npos) ++n;
    return n;
}

// Also matches lines logged before the call.
bool EngineLab::Node::waitFor(const std::string& text, std::chrono::milliseconds limit) {
    return eventually([&] { return count(text) > 0; }, limit);
}

std::vector<EngineLab::LocalRecord> EngineLab::Node::local() {
    std::lock_guard lock(mutex);
    return recorded;
}

int32_t EngineLab::Node::statusCode() {
    // Goes through the weak pointer: once stop drops the engine, or no status copy exists, the
    // result is -1.
    auto e = weakEngine.lock();
    if (!e) return -1;
    auto copy = e->getStatusInfoCopy();
    return copy ? copy->statusCode : -1;
}

uint32_t EngineLab::Node::ownId() {
    auto e = weakEngine.lock();
    auto copy = e ? e->getStatusInfoCopy() : nullptr;
    return copy ? copy->ownTunnelId : 0xFFFFFFFFu;
}

EngineLab::EngineLab(Options options) {
    // For loopback no extra name is passed. Any other address is put into the server certificate
    // so the TLS name check matches.
    TestCertificates certs =
        TestCertificates::make(options.address == "127.0.0.1" ? std::vector<std::string>{}
                                                               : std::vector<std::string>{options.address});
    // mkdtemp replaces the XXXXXX in tmpl itself, which then holds the directory path.
    char tmpl[] = "/tmp/velmo-engine-lab-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("no temp dir");
    dir_ = tmpl;
    // The temporary stream is flushed and closed at the end of the statement, before the path is
    // used.
    std::ofstream(dir_ + "/ca.pem") << certs.caPem;
    nlohmann::json settings{{"backendCredential", kCredential}, {"caFile", dir_ + "/ca.pem"},
                            {"connectTimeoutSeconds", 5}};
    if (!options.captureDirectory.empty()) settings["captureDirectory"] = options.captureDirectory;
    {
        std::ofstream(dir_ + "/velmo.conf") << settings.dump();
    }
    // Limits the config, which holds the backend credential, to the owner.
    std::filesystem::permissions(dir_ + "/velmo.conf",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Overwrites any existing value for the whole process, which is why one lab runs per test; the
    // destructor unsets it.
    setenv("VELMO_CONFIG", (dir_ + "/velmo.conf").c_str(), 1);

    backend_ = std::make_unique<TestBackend>();
    backend_->setCredential(kCredential);
    std::string error;
    // Port 0 lets the backend take a free port, which is read back for host_.
    if (!backend_->start(options.address, 0, certs.serverCertPem, certs.serverKeyPem, &error))
        throw std::runtime_error("test backend: " + error);
    host_ = options.address + ":" + std::to_string(backend_->port());
    backend_->addNetworkWithHash(kNetwork, labHash(), b64Encode(salt(100)), b64Encode(salt(150)));
    if (options.startRelay) {
        TestRelay::Options o;
        o.token = kToken;
        o.address = options.address;
        relay_ = std::make_unique<TestRelay>(o);
        char hex[24];
        // The token goes out as lowercase hex without a prefix: 0x5eed5eed becomes "5eed5eed".
        snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(kToken));
        backend_->setRelay(nlohmann::json{{"relay_ip", options.address}, {"relay_port", relay_->port()}, {"relay_token", hex}});
    }
}

EngineLab::~EngineLab() {
    // Stops every node still running first, then waits for each engine and processor to be
    // released before tearing down the relay, the backend, the variable and the directory.
    for (auto& node : nodes_)
        if (node->engine) stop(*node);
    for (auto& node : nodes_) released(*node);
    nodes_.clear();
    relay_.reset();
    if (backend_) backend_->stop();
    unsetenv("VELMO_CONFIG");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

EngineLab::Node& EngineLab::add(const std::string& name, bool isServer,
                                std::shared_ptr<TrafficAdapter::CVpnWrapper> adapter) {
    auto node = std::make_unique<Node>();
    // A server takes the network's name, while its install id below still uses the name argument.
    node->name = isServer ? std::string(kNetwork) : name;
    node->isServer = isServer;
    node->processor = std::make_shared<TaskProcessor::CTaskProcessor>();
    if (!node->processor->Init().ok()) throw std::runtime_error("task processor");
    node->log = std::make_shared<CLogTransfer>();
    node->log->SetMemoryLevel(4);
    if (adapter) {
        node->vpn = std::move(adapter);
    } else {
        node->adapter = std::make_shared<MemoryAdapter>();
        node->vpn = node->adapter;
    }
    node->engine = std::make_shared<CTrafficProcessor>(node->log, node->processor,
                                                      authParameters::makeHash(kNetwork, labHash(), false, "", ""),
                                                      "install-" + name);
    // Node lives in a unique_ptr, so its address stays fixed as nodes_ grows. Only nodes with a
    // memory adapter get the recorder, so a server with a real adapter keeps its own local
    // handling.
    Node* raw = node.get();
    if (node->adapter) node->engine->setLocalHandlerForTesting([raw](const CTrafficProcessor::LocalPacket& p) {
        LocalRecord r;
        // A sender held in the variant's second alternative counts as coming from a peer; a null
        // name is recorded as empty.
        r.fromPeer = p.sender && p.sender->index() == 1;
        r.name = p.name ? p.name : "";
        r.packet.assign(p.packet, p.packet + p.length);
        r.protocol = p.protocol;
        std::lock_guard lock(raw->mutex);
        raw->recorded.push_back(std::move(r));
        return true;
    });
    // Weak references let released() and the status queries see the engine and processor go once
    // stop drops the strong ones.
    node->weakProcessor = node->processor;
    node->weakEngine = node->engine;
    nodes_.push_back(std::move(node));
    return *nodes_.back();
}

bool EngineLab::start(Node& node) { return node.engine->startVPN(host_, node.name, node.isServer, node.vpn); }

void EngineLab::stop(Node& node, const std::string& message) {
    // Calling stop again on a stopped node does nothing.
    if (!node.engine) return;
    node.vpn->RequestStop();
    node.engine->stopVPN(message);
    node.engine.reset();
    node.processor.reset();
}

bool EngineLab::released(Node& node, std::chrono::milliseconds limit) {
    // True only when both are gone; any other holder of either keeps this waiting.
    return eventually([&] { return node.weakEngine.expired() && node.weakProcessor.expired(); }, limit);
}

bool EngineLab::waitStatus(Node& node, int32_t code, std::chrono::milliseconds limit) {
    return eventually([&] { return node.statusCode() == code; }, limit);
}

bool EngineLab::waitSessions(Node& node, size_t count, std::chrono::milliseconds limit) {
    return eventually(
        [&] {
            auto e = node.weakEngine.lock();
            auto copy = e ? e->getStatusInfoCopy() : nullptr;
            // At least count sessions, not exactly.
            return copy && copy->peerSessions.size() >= count;
        },
        limit);
}

std::vector<uint8_t> udpPacket(const std::string& source, uint16_t sourcePort, const std::string& destination,
                               uint16_t destinationPort, const std::vector<uint8_t>& payload) {
    TaskProcessor::sockaddr_union s{}, d{};
    s.sin.sin_family = AF_INET;
    d.sin.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &s.sin.sin_addr);
    inet_pton(AF_INET, destination.c_str(), &d.sin.sin_addr);
    s.sin.sin_port = htons(sourcePort);
    d.sin.sin_port = htons(destinationPort);
    size_t header = 0;
    // The first call, given no buffer, only leaves the header length in header. The second writes
    // into a buffer of header plus payload bytes.
    NetPacket::BuildIpPacket(s, d, NetPacket::kProtocolUdp, payload.data(), payload.size(), false, nullptr, 0, header);
    std::vector<uint8_t> out(header + payload.size());
    NetPacket::BuildIpPacket(s, d, NetPacket::kProtocolUdp, payload.data(), payload.size(), true, out.data(),
                             out.size(), header);
    return out;
}

}  // namespace velmo_test
