#pragma once
// The whole system on the lab: the test backend and test relay, an exit node
// in server mode driven by frames on its socket, and two clients each driven
// by its own `velmo` over the JSON-line channel.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "E2eLab.h"
#include "InetServices.h"
#include "NodeDrivers.h"

namespace e2e {

constexpr uint16_t kBackendPort = 8443;
constexpr uint16_t kRelayPort = 40000;
constexpr const char* kNetworkName = "e2e";

// What a service says while its traffic engine has not landed.
constexpr const char* kRunsMissing = "Runs are not available in this build";

// Why the system cannot run here yet, or nothing when it can.
std::optional<std::string> systemMissing();

class System {
public:
    System();
    ~System();

    // Lab, inet services, backend, relay and the three services; false with
    // the reason in error().
    // Without services: the topology, inet, backend and relay only.
    bool setUp(bool secondClient = true, bool services = true);
    const std::string& error() const { return error_; }
    // Set when a start failed only because this build cannot run yet.
    const std::string& notYet() const { return notYet_; }
    Lab& lab() { return lab_; }
    InetServices& inet() { return *inet_; }

    // The exit's start over its socket, then c1 with "password", then c2 with
    // "hash" from the "auth" echo of c1's status; each until "run" (bounded).
    bool startAll();
    bool startExit();
    bool startClient(const std::string& node, bool withHash);

    // Programs.
    bool startBackend();
    void stopBackend();
    bool startRelay(uint64_t instance);
    void killRelay();
    std::string relayCommand(const std::string& line);
    // The tunnel ids the relay holds registered from a node's address.
    std::set<uint32_t> relayIdsOf(const std::string& node);
    // A relay raises its configuration id when its membership changes: once
    // the node has left the relay (present false) or registered with it again
    // (present true), the harness sends "raise-config". False when that did
    // not happen within the bound.
    bool raiseConfigOnMembership(const std::string& node, bool present, double seconds);
    // The relay's registrations: tunnel id -> "ADDRESS PORT".
    std::map<std::string, std::string> relayRegistrations();
    // A relay raises its configuration id when its membership changes; the
    // test relay does so on its switch. Once `count` nodes are registered
    // from endpoints other than those in `before` (a rebuilt node beats from
    // a new socket), one "raise-config". False when they were not within
    // `seconds`.
    bool raiseConfigWhenRegistered(const std::map<std::string, std::string>& before, size_t count, double seconds);
    // For starts and stops the harness does not make itself (lines typed in
    // the lab): one "raise-config" whenever the registrations differ from
    // `known`, which is then brought up to date. True when it raised.
    bool followRelayMembership(std::map<std::string, std::string>& known);
    bool startService(const std::string& node);
    void killService(const std::string& node);
    bool startVelmo(const std::string& node);

    // A status of a node: the exit's over a socket of the harness, a client's
    // through its velmo. null when no reply came.
    nlohmann::json status(const std::string& node);
    // Polls status until "current" is "run" and, for a client, the server
    // node is listed and active. Seconds taken or -1.
    double waitRun(const std::string& node, double seconds);
    // The "data" reply text of a node ("allMessages").
    std::string dataReply(const std::string& node);
    VelmoChannel& velmo(const std::string& node);
    bool velmoRunning(const std::string& node) const { return velmo_.count(node) > 0; }
    pid_t servicePid(const std::string& node) const { return services_.count(node) ? services_.at(node) : -1; }
    pid_t relayPid() const { return relay_; }
    ServiceSocket& exitSocket() { return exitSocket_; }
    nlohmann::json startRequest(const std::string& node, bool withHash) const;

    // The secrets this run handed out, and every text they must not appear in.
    std::vector<std::string> secrets() const;
    // Findings of the secret scan: "file: what".
    std::vector<std::string> scanForSecrets();
    // The tail of every log of the run, for a failure report.
    std::string logTails(size_t bytesPerFile = 3000) const;
    // Lines of a node's service log files (all ten) that hold the text.
    size_t logLines(const std::string& node, const std::string& text) const;

    std::string pin, credential, relayToken;
    std::map<std::string, std::string> instanceKeys;
    std::string c1Hash, c1HashRecordId;  // from c1's "auth" echo
    uint64_t relayInstance = 1;

private:
    std::string settingsFor(const std::string& node);

    Lab lab_;
    std::unique_ptr<InetServices> inet_;
    std::string error_, notYet_;
    pid_t backend_ = -1, relay_ = -1;
    Pipes relayPipes_;
    std::string relayPending_;
    std::map<std::string, pid_t> services_, velmoPids_;
    std::map<std::string, std::unique_ptr<VelmoChannel>> velmo_;
    ServiceSocket exitSocket_;
};

}  // namespace e2e
