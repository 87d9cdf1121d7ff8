#pragma once
// The inbound rule that lets the peers of a server reach its own address in
// the virtual network: found by the program's rule name, repaired where it
// differs, added only when no rule carries the name.

#include <cstdint>
#include <mutex>
#include <string>

#include "FirewallBackend.h"

class FirewallRule {
public:
    // The interface the rule is bound to (the server's adapter).
    static constexpr const char* kInterfaceName = "velmo-server";

    // exeLink is the link that names the running program.
    explicit FirewallRule(std::string exeLink = "/proc/self/exe") : exeLink(std::move(exeLink)) {}

    // The one used by the adapter: two runs' start threads may overlap.
    static FirewallRule& process();

    // True when every step that ran succeeded; otherwise false with the text
    // of the step that failed in error.
    bool ensure(CFirewallBackend& backend, const std::string& localAddresses, const std::string& group,
                const std::string& description, std::string& error);

    // The name of a program path: the file name after the last '/', cut
    // before its last '.', each character lowered.
    static std::string nameOfPath(const std::string& path);

    // ensure in every place of one host firewall: each place is counted,
    // repaired and extended on its own, and a failing place does not keep
    // the others from theirs. added counts the places that got a new rule.
    // The error names the place that failed first; without a failure, it is
    // the host's refusal (a firewall in use that got no place), if any.
    bool ensureHost(CHostFirewall& host, const std::string& localAddresses, const std::string& group,
                    const std::string& description, std::string& error, uint32_t* added = nullptr);

    std::string programPathCopy() const;
    std::string ruleNameCopy() const;

private:
    bool ensurePlace(CFirewallBackend& backend, const std::string& localAddresses, const std::string& group,
                     const std::string& description, std::string& error, bool& addedOne);
    bool readProgram(std::string& error);
    FirewallRuleSpec specFor(bool tcp, const std::string& localAddresses, const std::string& description) const;
    bool open(CFirewallBackend& backend, const std::string& group, std::string& error);
    bool scan(CFirewallBackend& backend, uint32_t& count, const std::string& localAddresses,
              const std::string& description, std::string& error);
    bool add(CFirewallBackend& backend, bool tcp, const std::string& localAddresses, const std::string& description,
             std::string& error);
    void pathAsName();

    const std::string exeLink;
    mutable std::mutex mutex;  // serialises ensure; guards programPath and ruleName
    std::string programPath;
    std::string ruleName;
};
