#pragma once
// firewalld, where it runs: it rewrites its own nftables table on every
// reload, so the rule goes through it, in its runtime configuration only.
// Whether it runs is asked of the system bus (does its name have an owner),
// so a stopped firewalld costs no process start. Where it runs, one listing
// of its zones and its default zone decide (FirewalldZones.h): velmo-server
// is bound to a refusing zone of its own unless it is bound already, and
// that zone gets one rich rule for TCP to the virtual network's addresses,
// found again by its exact text. firewall-cmd runs as a child process with
// argv only.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FirewallBackend.h"

// The rich rule for TCP (or UDP) to addresses ("a.b.c.d/len").
std::string firewalldRichRule(const std::string& addresses, bool tcp);

// True for a name firewalld could have given a zone.
bool isFirewalldZoneName(const std::string& name);

class CFirewalldZone final : public CFirewallBackend {
public:
    // ruleThere: whether the host's listing of this check showed the rule in
    // the zone; the first list answers from it.
    CFirewalldZone(std::string program, std::string zone, FirewallRuleSpec rule, int abortFd,
                   std::optional<bool> ruleThere = std::nullopt)
        : program(std::move(program)), zone(std::move(zone)), rule(std::move(rule)), abortFd(abortFd),
          listedThere(ruleThere) {}

    std::string placeName() const override { return "zone " + zone; }
    bool open(const std::string& group, std::string& error) override;
    // The zone's rich rule of exactly our text, as a rule of the program's name.
    bool list(std::vector<FirewallRuleRecord>& rules, std::string& error) override;
    // A rich rule found by its text already has the verdict and addresses.
    bool setAllow(const FirewallRuleRecord& rule, std::string& error) override;
    bool setLocalAddresses(const FirewallRuleRecord& rule, const std::string& addresses, std::string& error) override;
    bool add(const FirewallRuleSpec& rule, std::string& error) override;

private:
    const std::string program, zone;
    const FirewallRuleSpec rule;
    const int abortFd;
    std::optional<bool> listedThere;  // taken by the first list; one ensure at a time
};

class CFirewalldHost final : public CHostFirewall {
public:
    static constexpr const char* kBusName = "org.fedoraproject.FirewallD1";

    explicit CFirewalldHost(int abortFd = -1) : abortFd(abortFd) {}

    const char* name() const override { return "firewalld"; }
    bool places(const FirewallRuleSpec& rule, std::vector<std::shared_ptr<CFirewallBackend>>& out,
                std::string& error) override;
    // Its reloads rewrite its nftables table, so notifications show them.
    bool lookedAtPeriodically() const override { return false; }

    std::string refusal() const override { return lastRefusal; }

    // Whether the last look found it running (read by the nftables host).
    bool running() const { return runningAtLastLook.load(); }

private:
    const int abortFd;
    std::atomic<bool> runningAtLastLook{false};
    std::string lastRefusal;  // written by places, read after it: both under FirewallRule's mutex
};
