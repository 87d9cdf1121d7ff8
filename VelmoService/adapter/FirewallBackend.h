#pragma once
// What the rule logic needs of a host firewall: one group of rules that it
// may list, repair and extend. The Linux backend is CNftablesFirewall; tests
// use an in-memory one.

#include <cstdint>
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
    // Makes the group (and whatever holds its rules) when missing.
    virtual bool open(const std::string& group, std::string& error) = 0;
    virtual bool list(std::vector<FirewallRuleRecord>& rules, std::string& error) = 0;
    virtual bool setAllow(const FirewallRuleRecord& rule, std::string& error) = 0;
    virtual bool setLocalAddresses(const FirewallRuleRecord& rule, const std::string& addresses, std::string& error) = 0;
    virtual bool add(const FirewallRuleSpec& rule, std::string& error) = 0;
};
