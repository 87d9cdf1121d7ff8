#pragma once
// What the rule logic needs of a host firewall. A CFirewallBackend is one
// place that decides on inbound traffic (an nft chain, the legacy INPUT
// chain, a firewalld zone): rules it may list, repair and extend. A
// CHostFirewall is one firewall of the host, which names its places anew at
// each look (a reload may have replaced them). Tests use in-memory ones.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// One rule as listed. The comment is "<name>: <description>".
struct FirewallRuleRecord {
    uint64_t handle = 0;                         // the backend's id of the rule
    std::string comment;
    std::optional<bool> allow;                   // none: no readable verdict
    std::optional<std::string> localAddresses;   // "a.b.c.d/len"; none: unreadable
};

// The rule that add makes.
struct FirewallRuleSpec {
    std::string ruleName;         // the name part of the comment
    std::string comment;          // "<name>: <description>", or the name alone
    std::string programPath;      // kept for backends that match the receiving program
    std::string interfaceName;    // the inbound interface the rule is bound to
    bool tcp = true;              // TCP, else UDP
    std::string localAddresses;   // "a.b.c.d/len"
};

// Every call gives true, or false with the backend's first error line.
class CFirewallBackend {
public:
    virtual ~CFirewallBackend() = default;
    // How failures name the place ("inet filter input"); empty for a lone place.
    virtual std::string placeName() const { return {}; }
    // Makes the group (and whatever holds its rules) when missing.
    virtual bool open(const std::string& group, std::string& error) = 0;
    virtual bool list(std::vector<FirewallRuleRecord>& rules, std::string& error) = 0;
    virtual bool setAllow(const FirewallRuleRecord& rule, std::string& error) = 0;
    virtual bool setLocalAddresses(const FirewallRuleRecord& rule, const std::string& addresses, std::string& error) = 0;
    virtual bool add(const FirewallRuleSpec& rule, std::string& error) = 0;
};

// One firewall of the host with the places where it decides.
class CHostFirewall {
public:
    virtual ~CHostFirewall() = default;
    // Named in "Could not adjust <name>. ...".
    virtual const char* name() const = 0;
    // The places that must hold the rule; none where this firewall is not in
    // use. False with the reason when the firewall cannot be read.
    virtual bool places(const FirewallRuleSpec& rule, std::vector<std::shared_ptr<CFirewallBackend>>& out,
                        std::string& error) = 0;
    // Why a firewall in use got no place at the last look (the log's text
    // after "Could not adjust <name>. "); empty when it needs none.
    virtual std::string refusal() const { return {}; }
    // False for a firewall whose look is costly (process starts) and whose
    // changes show in nftables notifications: the periodic look skips it.
    virtual bool lookedAtPeriodically() const { return true; }
};

// A host firewall of one fixed place: what a test or a bench passes.
class CSinglePlaceFirewall final : public CHostFirewall {
public:
    explicit CSinglePlaceFirewall(std::shared_ptr<CFirewallBackend> place) : place(std::move(place)) {}
    const char* name() const override { return "firewall"; }
    bool places(const FirewallRuleSpec&, std::vector<std::shared_ptr<CFirewallBackend>>& out, std::string&) override {
        out = {place};
        return true;
    }

private:
    std::shared_ptr<CFirewallBackend> place;
};
