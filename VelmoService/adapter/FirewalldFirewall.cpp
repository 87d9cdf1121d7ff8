/*
 * Fits the single inbound rule into firewalld as a rich rule. At each look the host finds
 * firewall-cmd and asks the bus whether firewalld runs. It reads the default zone and the full
 * zone listing, and firewalldPlan picks the zone that should hold the rule. The host removes the
 * rule from the zones the plan names, binds the interface when the plan asks, and offers the
 * chosen zone as the one place. The zone place lists by querying the rich rule's whole text, or by
 * the plan's answer the first time, and adds with --add-rich-rule. It cannot edit a rule in place.
 */
#include "FirewalldFirewall.h"

#include "FirewallTool.h"
#include "FirewalldZones.h"
#include "IptablesLegacyFirewall.h"
#include "SystemBus.h"

namespace {

constexpr const char* kProgram = "firewall-cmd";
constexpr int kQueryNo = 1;       // firewall-cmd's "no" of a --query-*

FirewallTool::Result runTool(const std::string& program, std::vector<std::string> args, int abortFd) {
    // The program's name goes first as argv[0]; program is the full path from find.
    args.insert(args.begin(), kProgram);
    return FirewallTool::run(program, args, abortFd);
}

// Example: "public\n" gives "public".
std::string trimmed(const std::string& text) {
    size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return {};
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(start, end - start + 1);
}

}  // namespace

std::string firewalldRichRule(const std::string& addresses, bool tcp) {
    // Query, add and remove all build their text here, so they match firewalld's rule byte for
    // byte.
    return std::string("rule family=\"ipv4\" destination address=\"") + addresses + "\" protocol value=\"" +
           (tcp ? "tcp" : "udp") + "\" accept";
}

bool isFirewalldZoneName(const std::string& name) {
    // The name goes into a --zone= argument, so only a short run of safe characters is taken and a
    // leading '-' is refused.
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.'))
            return false;
    return name[0] != '-';
}

bool CFirewalldZone::open(const std::string& /*group*/, std::string& /*error*/) { return true; }

bool CFirewalldZone::list(std::vector<FirewallRuleRecord>& rules, std::string& error) {
    rules.clear();
    // The prefix is checked before it is put into the rule text.
    if (!isIpv4Prefix(rule.localAddresses)) {
        error = "not an IPv4 prefix";
        return false;
    }
    std::optional<bool> there;
    // The plan's answer serves only the first list; the swap clears it, so later lists ask
    // firewall-cmd.
    there.swap(listedThere);
    FirewallTool::Result result;
    if (there) {
        result.started = result.finished = true;
        result.exitCode = *there ? 0 : kQueryNo;
    } else {
        result = runTool(program, {"--zone=" + zone, "--query-rich-rule=" + firewalldRichRule(rule.localAddresses, rule.tcp)},
                         abortFd);
    }
    // The record repeats the spec's comment, verdict and addresses, so FirewallRule's scan counts
    // it and repairs nothing.
    if (result.ok()) {
        FirewallRuleRecord record;
        record.handle = 1;
        record.comment = rule.comment;
        record.allow = true;
        record.localAddresses = rule.localAddresses;
        rules.push_back(std::move(record));
        return true;
    }
    // "No" gives an empty list, and the caller then adds the rule.
    if (result.finished && result.exitCode == kQueryNo) return true;
    error = result.reason();
    return false;
}

bool CFirewalldZone::setAllow(const FirewallRuleRecord&, std::string& error) {
    // Only reached when a listed record differs from the spec, which list never produces.
    error = "a rich rule is found by its whole text";
    return false;
}

bool CFirewalldZone::setLocalAddresses(const FirewallRuleRecord&, const std::string&, std::string& error) {
    error = "a rich rule is found by its whole text";
    return false;
}

bool CFirewalldZone::add(const FirewallRuleSpec& spec, std::string& error) {
    if (!isIpv4Prefix(spec.localAddresses)) {
        error = "not an IPv4 prefix";
        return false;
    }
    FirewallTool::Result result =
        runTool(program, {"--zone=" + zone, "--add-rich-rule=" + firewalldRichRule(spec.localAddresses, spec.tcp)},
                abortFd);
    if (!result.ok()) {
        error = result.reason();
        return false;
    }
    return true;
}

bool CFirewalldHost::places(const FirewallRuleSpec& rule, std::vector<std::shared_ptr<CFirewallBackend>>& out,
                            std::string& error) {
    out.clear();
    // The state of the previous look is cleared before this one starts.
    lastRefusal.clear();
    runningAtLastLook = false;
    std::string program = FirewallTool::find(kProgram);
    if (program.empty()) return true;  // not installed
    // An empty optional means the bus gave no answer; it is then treated as neither owned nor
    // free.
    std::optional<bool> owned = SystemBus::nameHasOwner(kBusName, abortFd);
    if (owned == false) return true;  // not running
    if (!isIpv4Prefix(rule.localAddresses)) {
        error = "not an IPv4 prefix";
        return false;
    }
    FirewallTool::Result defaultZone = runTool(program, {"--get-default-zone"}, abortFd);
    if (!defaultZone.ok()) {
        // Without the bus's answer, a firewalld that does not answer is one
        // that does not run, unless --state says it does.
        if (!owned && !runTool(program, {"--state"}, abortFd).ok()) return true;
        runningAtLastLook = true;
        error = "default zone: " + defaultZone.reason();
        return false;
    }
    runningAtLastLook = true;
    FirewallTool::Result listing = runTool(program, {"--list-all-zones"}, abortFd);
    std::optional<std::vector<FirewalldZone>> zones;
    if (listing.ok()) zones = parseFirewalldZones(listing.out);
    if (!zones) {
        error = "zones: " + (listing.ok() ? std::string("unreadable listing") : listing.reason());
        return false;
    }
    const std::string richRule = firewalldRichRule(rule.localAddresses, rule.tcp);
    FirewalldPlan plan = firewalldPlan(*zones, trimmed(defaultZone.out), rule.interfaceName, richRule);
    for (const std::string& zone : plan.removeFrom) {
        // Every listed zone is tried even after a failure, and the first failure is reported.
        FirewallTool::Result removed = runTool(program, {"--zone=" + zone, "--remove-rich-rule=" + richRule}, abortFd);
        if (!removed.ok() && error.empty()) error = "removing the rule from zone " + zone + ": " + removed.reason();
    }
    if (!error.empty()) return false;
    // No zone means no place; the plan's reason is kept in lastRefusal.
    if (plan.zone.empty()) {
        lastRefusal = plan.refusal;
        return true;
    }
    // The zone name comes from parsed tool output and is checked before it becomes an argument.
    if (!isFirewalldZoneName(plan.zone)) {
        error = "unreadable zone name";
        return false;
    }
    if (plan.bind) {
        // The interface is bound to the zone only when the plan asks for it.
        FirewallTool::Result added =
            runTool(program, {"--zone=" + plan.zone, "--add-interface=" + rule.interfaceName}, abortFd);
        if (!added.ok()) {
            error = "binding " + rule.interfaceName + " to zone " + plan.zone + ": " + added.reason();
            return false;
        }
    }
    // The place carries the plan's knowledge of whether the rule is already there, which spares
    // list one query.
    out.push_back(std::make_shared<CFirewalldZone>(program, plan.zone, rule, abortFd, plan.ruleThere));
    return true;
}
