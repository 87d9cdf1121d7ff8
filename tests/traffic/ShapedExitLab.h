#pragma once
// An exit engine whose links are slower than the traffic it is handed, for the
// tests and the benchmark of its send queues. The namespaces of the real-path
// tests (ForwardingLab.h: srv, net, cli) with a client engine in cli and the
// exit engine, the backend and the relay in srv; cli reaches the relay over a
// veth of its own. Either of the exit's links can be shaped with tbf:
//   - the uplink toward the internet: srv's veth to net;
//   - the relay link: srv's loopback, which carries the exit's relay socket
//     (the relay listens on an address of srv).
// Floods in both directions (1200-byte UDP datagrams at a paced rate) and a
// TCP echo that measures its longest pause run beside them. Root only.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "EngineLab.h"
#include "ForwardingLab.h"
#include "InetServices.h"

namespace velmo_test {

class ShapedExitLab {
public:
    static constexpr uint16_t kSinkPort = 9;    // in net: takes the flood toward the internet, never reads
    static constexpr uint16_t kFloodPort = 19;  // in net: floods back whoever sends it a datagram

    ShapedExitLab() = default;
    ~ShapedExitLab();
    ShapedExitLab(const ShapedExitLab&) = delete;
    ShapedExitLab& operator=(const ShapedExitLab&) = delete;

    // Both engines up, the tunnel proven by an echo; false with the reason.
    bool start(std::string& error);
    void stop();

    // tbf at `rate` (tc's words, e.g. "10mbit") with a 1 MB queue.
    bool shapeUplink(const std::string& rate);
    bool shapeRelayLink(const std::string& rate);

    // From cli to the sink in net: `size`-byte datagrams, `perSecond` of them,
    // for `seconds`. Returns once sent.
    void floodToInternet(double seconds, int perSecond, size_t size);
    // The server in net floods cli's flow for `seconds`: asked by one datagram
    // from cli, it answers with `perSecond` datagrams of `size` bytes a second.
    // Returns once the server has sent the last one.
    void floodFromInternet(double seconds, int perSecond, size_t size);

    // A TCP echo from cli through the tunnel, one small exchange every 20 ms,
    // on one connection, until stopped.
    class EchoWatch {
    public:
        explicit EchoWatch(const ShapedExitLab& lab);
        ~EchoWatch();
        // Ends the echo; then the figures below are final.
        void stop();
        bool connected() const { return connected_.load(); }
        uint64_t exchanges() const { return exchanges_.load(); }
        uint64_t failures() const { return failures_.load(); }  // a failed exchange ends the watch
        // The longest time between two answered exchanges (from the first),
        // or from the last answer to the end of the watch.
        std::chrono::milliseconds longestPause() const { return std::chrono::milliseconds(longestMs_.load()); }

    private:
        std::atomic<bool> stop_{false}, connected_{false};
        std::atomic<uint64_t> exchanges_{0}, failures_{0};
        std::atomic<int64_t> longestMs_{0};
        std::thread thread_;
    };

    EngineLab::Node& exitNode() { return *exit_; }
    EngineLab::Node& clientNode() { return *client_; }
    ForwardingNamespaces& namespaces() { return ns_; }
    // Lines of the exit that a restarted or re-made relay link writes.
    size_t relayRestartLines();

private:
    bool shape(const Netns& ns, const std::string& device, const std::string& rate);

    ForwardingNamespaces ns_;
    std::unique_ptr<e2e::InetServices> inet_;
    std::unique_ptr<EngineLab> lab_;
    EngineLab::Node* exit_ = nullptr;
    EngineLab::Node* client_ = nullptr;
    int sink_ = -1;  // in net
    std::thread flooder_;
    std::atomic<bool> flooderStop_{false};
    int flooderSocket_ = -1;  // in net
};

}  // namespace velmo_test
