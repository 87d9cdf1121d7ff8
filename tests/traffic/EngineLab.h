#pragma once
// Engines in one process, each with its own task processor, log and in-memory
// adapter, joined through an in-process test backend (TLS on loopback, test
// CA) and test relay. Driven the way the engine wrapper drives one: start with
// an adapter, then RequestStop, stopVPN and drop. Server mode's local handling
// goes to a recorder that sends nothing, so nothing leaves the machine.
//
// One lab per test; it sets VELMO_CONFIG for its lifetime. A node may get a
// real adapter instead: a server node with one keeps the real local handling
// (it forwards). Each node's processor and start thread live in the network
// namespace of the thread that adds and starts it.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Log.h"
#include "MemoryAdapter.h"
#include "TaskProcessor.h"
#include "TestBackend.h"
#include "TestRelay.h"
#include "TrafficProcessor.h"

namespace velmo_test {

class EngineLab {
public:
    static constexpr char kNetwork[] = "net";
    static constexpr char kCredential[] = "velmo-test:s3cret";
    static constexpr uint64_t kToken = 0x5eed5eed;

    struct Options {
        bool startRelay = true;
        std::string captureDirectory;  // empty: no capture
        // Where the backend and the relay listen (the backend's certificate
        // names it), e.g. an address that engines in other namespaces reach.
        std::string address = "127.0.0.1";
    };

    // What the dispatch handed to the local handling of a server.
    struct LocalRecord {
        bool fromPeer = false;
        std::string name;
        std::vector<uint8_t> packet;
        uint8_t protocol = 0;
    };

    struct Node {
        std::string name;
        bool isServer = false;
        std::shared_ptr<TaskProcessor::CTaskProcessor> processor;
        std::shared_ptr<CLogTransfer> log;
        std::shared_ptr<MemoryAdapter> adapter;  // null when the node has a real one
        std::shared_ptr<TrafficAdapter::CVpnWrapper> vpn;  // what the engine runs on
        std::shared_ptr<CTrafficProcessor> engine;
        std::weak_ptr<TaskProcessor::CTaskProcessor> weakProcessor;
        std::weak_ptr<CTrafficProcessor> weakEngine;

        // Log lines seen so far (thread-safe).
        std::vector<LogMessage> lines();
        size_t count(const std::string& text);
        bool waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
        std::vector<LocalRecord> local();
        int32_t statusCode();  // -1 once the engine is gone or stopped
        uint32_t ownId();      // from a status copy; 0xFFFFFFFF unknown

        std::mutex mutex;  // guards seen and recorded
        std::vector<LogMessage> seen;
        std::vector<LocalRecord> recorded;
    };

    explicit EngineLab(Options options);
    EngineLab() : EngineLab(Options{}) {}
    ~EngineLab();
    EngineLab(const EngineLab&) = delete;
    EngineLab& operator=(const EngineLab&) = delete;

    // A new engine (not started). Servers are named as the network. Without
    // an adapter the node gets an in-memory one (and a server its recorder).
    Node& add(const std::string& name, bool isServer, std::shared_ptr<TrafficAdapter::CVpnWrapper> adapter = nullptr);
    bool start(Node& node);
    // The wrapper's order: RequestStop, stopVPN, drop the references.
    void stop(Node& node, const std::string& message = "Stopped by user");
    // After stop: engine and processor gone within the limit.
    bool released(Node& node, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Waits until the node's status code is `code`.
    bool waitStatus(Node& node, int32_t code, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Waits until the node has a peer session for every other started node.
    bool waitSessions(Node& node, size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20));

    TestBackend& backend() { return *backend_; }
    TestRelay* relay() { return relay_.get(); }
    const std::string& host() const { return host_; }
    const std::string& directory() const { return dir_; }
    std::vector<std::unique_ptr<Node>>& nodes() { return nodes_; }

    // Waits for a condition with a deadline, polling.
    static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit);

private:
    std::string dir_;
    std::unique_ptr<TestBackend> backend_;
    std::unique_ptr<TestRelay> relay_;
    std::string host_;
    std::vector<std::unique_ptr<Node>> nodes_;
};

// IPv4 UDP packet builder for tests (checksums filled).
std::vector<uint8_t> udpPacket(const std::string& source, uint16_t sourcePort, const std::string& destination,
                               uint16_t destinationPort, const std::vector<uint8_t>& payload);

}  // namespace velmo_test
