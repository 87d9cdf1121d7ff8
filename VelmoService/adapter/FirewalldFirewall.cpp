#include "FirewalldFirewall.h"

#include "FirewallTool.h"
#include "IptablesLegacyFirewall.h"

namespace {

constexpr const char* kProgram = "firewall-cmd";
constexpr int kQueryNo = 1;       // firewall-cmd's "no" of a --query-*
constexpr int kNoZone = 2;        // firewall-cmd's "no zone" of --get-zone-of-interface

FirewallTool::Result runTool(const std::string& program, std::vector<std::string> args, int abortFd) {
    args.insert(args.begin(), kProgram);
    return FirewallTool::run(program, args, abortFd);
}

std::string trimmed(const std::string& text) {
    size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return {};
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(start, end - start + 1);
}

}  // namespace

std::string firewalldRichRule(const std::string& addresses, bool tcp) {
    return std::string("rule family=\"ipv4\" destination address=\"") + addresses + "\" protocol value=\"" +
           (tcp ? "tcp" : "udp") + "\" accept";
}

bool isFirewalldZoneName(const std::string& name) {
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
    if (!isIpv4Prefix(rule.localAddresses)) {
        error = "not an IPv4 prefix";
        return false;
    }
    FirewallTool::Result result =
        runTool(program, {"--zone=" + zone, "--query-rich-rule=" + firewalldRichRule(rule.localAddresses, rule.tcp)},
                abortFd);
    if (result.ok()) {
        FirewallRuleRecord record;
        record.handle = 1;
        record.comment = rule.comment;
        record.allow = true;
        record.localAddresses = rule.localAddresses;
        rules.push_back(std::move(record));
        return true;
    }
    if (result.finished && result.exitCode == kQueryNo) return true;
    error = result.reason();
    return false;
}

bool CFirewalldZone::setAllow(const FirewallRuleRecord&, std::string& error) {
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
    runningAtLastLook = false;
    std::string program = FirewallTool::find(kProgram);
    if (program.empty()) return true;  // not installed
    // Where firewalld runs, one call tells where the interface is; any other
    // failure is a firewalld that does not run, unless --state says it does.
    FirewallTool::Result bound = runTool(program, {"--get-zone-of-interface=" + rule.interfaceName}, abortFd);
    bool unbound = bound.finished && bound.exitCode == kNoZone;
    if (!bound.ok() && !unbound) {
        if (!runTool(program, {"--state"}, abortFd).ok()) return true;  // not running
        error = "zone of " + rule.interfaceName + ": " + bound.reason();
        runningAtLastLook = true;
        return false;
    }
    runningAtLastLook = true;
    std::string zone = trimmed(bound.out);
    if (unbound || zone.empty()) {
        // Not bound yet: a zone that refuses everything but what its rules admit.
        zone = kRefusingZone;
        FirewallTool::Result added =
            runTool(program, {"--zone=" + zone, "--add-interface=" + rule.interfaceName}, abortFd);
        if (!added.ok()) {
            error = "binding " + rule.interfaceName + " to zone " + zone + ": " + added.reason();
            return false;
        }
    } else if (!isFirewalldZoneName(zone)) {
        error = "unreadable zone name";
        return false;
    }
    out.push_back(std::make_shared<CFirewalldZone>(program, zone, rule, abortFd));
    return true;
}
