/*
 * Keeps one named inbound rule present in each place a host firewall decides on inbound traffic.
 * Both entry points take the mutex, then read the running program's path from the exe link and
 * derive the rule name from it. In each place the group is opened, the listed rules are scanned,
 * those carrying the name are repaired, and a rule is added only if none carried it. Each failure
 * comes back as the failing step's text followed by the backend's own error line.
 */
#include "FirewallRule.h"

#include <cctype>
#include <cerrno>
#include <string_view>
#include <unistd.h>
#include <vector>

FirewallRule& FirewallRule::process() {
    static FirewallRule* rule = new FirewallRule();  // never destroyed: detached start threads may use it at exit
    return *rule;
}

// Example: "/opt/app/Tool.bin" gives "Tool.bin", then "Tool", then "tool"; a name with no dot is
// only lowered.
std::string FirewallRule::nameOfPath(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.resize(dot);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// readProgram relies on this copy followed by nameOfPath to turn the path into the name.
void FirewallRule::pathAsName() { ruleName = programPath; }

std::string FirewallRule::programPathCopy() const {
    std::lock_guard lock(mutex);
    return programPath;
}

std::string FirewallRule::ruleNameCopy() const {
    std::lock_guard lock(mutex);
    return ruleName;
}

bool FirewallRule::ensure(CFirewallBackend& backend, const std::string& localAddresses, const std::string& group,
                          const std::string& description, std::string& error) {
    std::lock_guard lock(mutex);
    error.clear();
    // The path and name are read afresh on each call, so a program moved between calls gets a rule
    // under its new name.
    if (!readProgram(error)) return false;
    bool addedOne = false;
    return ensurePlace(backend, localAddresses, group, description, error, addedOne);
}

bool FirewallRule::ensureHost(CHostFirewall& host, const std::string& localAddresses, const std::string& group,
                              const std::string& description, std::string& error, uint32_t* added) {
    std::lock_guard lock(mutex);
    error.clear();
    if (added != nullptr) *added = 0;
    if (!readProgram(error)) return false;
    std::vector<std::shared_ptr<CFirewallBackend>> places;
    std::string text;
    // The spec is always built for TCP, and it is the one the host uses to choose and prepare its
    // places.
    if (!host.places(specFor(true, localAddresses, description), places, text)) {
        error = "list places failed with error " + text;
        return false;
    }
    for (const std::shared_ptr<CFirewallBackend>& place : places) {
        bool addedOne = false;
        std::string failure;
        // Later places still run after a failure; only the first failure is kept, prefixed with
        // the place's name when it has one.
        if (!ensurePlace(*place, localAddresses, group, description, failure, addedOne) && error.empty())
            error = place->placeName().empty() ? failure : place->placeName() + ": " + failure;
        if (addedOne && added != nullptr) ++*added;
    }
    // With no places and no refusal, the call succeeds having done nothing.
    if (error.empty()) error = host.refusal();
    return error.empty();
}

bool FirewallRule::ensurePlace(CFirewallBackend& backend, const std::string& localAddresses, const std::string& group,
                               const std::string& description, std::string& error, bool& addedOne) {
    addedOne = false;
    if (!open(backend, group, error)) return false;
    uint32_t count = 0;
    if (!scan(backend, count, localAddresses, description, error)) return false;
    // An add happens only when no listed rule carried the name; a rule whose description differs
    // still counts.
    if (count == 0) {
        if (!add(backend, true, localAddresses, description, error)) return false;
        addedOne = true;
    }
    return true;
}

bool FirewallRule::readProgram(std::string& error) {
    std::vector<char> buffer(4096);
    ssize_t n = ::readlink(exeLink.c_str(), buffer.data(), buffer.size() - 1);
    // A zero-length result carries no errno, so ENOENT is reported in its place.
    if (n <= 0) {
        error = "readlink failed with error " + std::to_string(n < 0 ? errno : ENOENT);
        return false;
    }
    programPath.assign(buffer.data(), static_cast<size_t>(n));
    // A program file replaced while it runs (an upgrade) reads back with this
    // mark; without cutting it the next server start would add a second rule.
    constexpr std::string_view kDeleted = " (deleted)";
    // The strict ">" keeps a path made only of the mark from being emptied.
    if (programPath.size() > kDeleted.size() && programPath.ends_with(kDeleted))
        programPath.resize(programPath.size() - kDeleted.size());
    pathAsName();
    ruleName = nameOfPath(ruleName);
    return true;
}

bool FirewallRule::open(CFirewallBackend& backend, const std::string& group, std::string& error) {
    std::string text;
    if (!backend.open(group, text)) {
        error = "add table failed with error " + text;
        return false;
    }
    return true;
}

bool FirewallRule::scan(CFirewallBackend& backend, uint32_t& count, const std::string& localAddresses,
                        const std::string& description, std::string& error) {
    count = 0;
    std::vector<FirewallRuleRecord> rules;
    std::string text;
    if (!backend.list(rules, text)) {
        error = "list rules failed with error " + text;
        return false;
    }
    for (const FirewallRuleRecord& rule : rules) {
        size_t colon = rule.comment.find(": ");
        // With no ": " the whole comment is the name, so a rule whose comment is just the name
        // matches too.
        std::string name = rule.comment.substr(0, colon);
        if (name != ruleName) continue;
        // A rule without a readable verdict is repaired too.
        if (rule.allow != true && !backend.setAllow(rule, text)) {
            error = "replace rule (accept) failed with error " + text;
            return false;
        }
        // Addresses are rewritten only on a rule carrying this exact description whose addresses
        // could be read and differ from the wanted ones.
        if (colon != std::string::npos && rule.comment.compare(colon + 2, std::string::npos, description) == 0 &&
            rule.localAddresses && *rule.localAddresses != localAddresses &&
            !backend.setLocalAddresses(rule, localAddresses, text)) {
            error = "replace rule (ip daddr) failed with error " + text;
            return false;
        }
        ++count;
    }
    return true;
}

FirewallRuleSpec FirewallRule::specFor(bool tcp, const std::string& localAddresses,
                                       const std::string& description) const {
    FirewallRuleSpec spec;
    spec.ruleName = ruleName;
    // Example: name "tool" and description "peers" give "tool: peers"; an empty description gives
    // "tool", whose addresses scan never rewrites.
    spec.comment = description.empty() ? ruleName : ruleName + ": " + description;
    spec.programPath = programPath;
    spec.interfaceName = kInterfaceName;
    spec.tcp = tcp;
    spec.localAddresses = localAddresses;
    return spec;
}

bool FirewallRule::add(CFirewallBackend& backend, bool tcp, const std::string& localAddresses,
                       const std::string& description, std::string& error) {
    FirewallRuleSpec spec = specFor(tcp, localAddresses, description);
    std::string text;
    if (!backend.add(spec, text)) {
        error = "add rule failed with error " + text;
        return false;
    }
    return true;
}
