#pragma once
// The legacy xtables of the host: where they hold tables
// (/proc/thread-self/net/ip_tables_names is not empty), the rule goes at the
// head of the filter table's INPUT chain through iptables-legacy, run as a
// child process with argv only. A repair names the rule by its own words,
// never by its position alone (another root tool may change the chain
// meanwhile): -C finds it, and one iptables-legacy-restore --noflush commit
// deletes it and inserts the repaired rule in its place, so the chain is
// never without it. Needs CAP_NET_ADMIN and CAP_NET_RAW.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FirewallBackend.h"

// One rule of "iptables -S <chain>": its position (1-based) as the handle,
// and its words after "-A <chain>".
struct IptablesListedRule {
    FirewallRuleRecord record;
    std::vector<std::string> words;
};

// The "-A <chain> ..." lines of an "iptables -S <chain>" output, quotes
// undone as iptables writes them. Lines of other chains are skipped; a line
// with an open quote ends the listing as unreadable.
std::optional<std::vector<IptablesListedRule>> parseIptablesRules(const std::string& listing, const std::string& chain);

// One word as iptables-restore reads it back: plain, or in double quotes
// with '"' and '\\' escaped. None for a word that no restore line can hold
// (a line break or a NUL in it).
std::optional<std::string> iptablesRestoreWord(const std::string& word);

// True for "a.b.c.d/len" with len 0-32, or a plain "a.b.c.d".
bool isIpv4Prefix(const std::string& text);

class CIptablesLegacyChain final : public CFirewallBackend {
public:
    // program, restoreProgram: the paths of iptables-legacy and
    // iptables-legacy-restore.
    CIptablesLegacyChain(std::string program, std::string restoreProgram, std::string chain, int abortFd)
        : program(std::move(program)), restoreProgram(std::move(restoreProgram)), chain(std::move(chain)),
          abortFd(abortFd) {}

    std::string placeName() const override { return "filter " + chain; }
    bool open(const std::string& group, std::string& error) override;
    bool list(std::vector<FirewallRuleRecord>& rules, std::string& error) override;
    bool setAllow(const FirewallRuleRecord& rule, std::string& error) override;
    bool setLocalAddresses(const FirewallRuleRecord& rule, const std::string& addresses, std::string& error) override;
    bool add(const FirewallRuleSpec& rule, std::string& error) override;

private:
    bool runTool(std::vector<std::string> args, std::string* output, std::string& error);
    bool replace(uint64_t position, std::vector<std::string> words, std::string& error);

    const std::string program, restoreProgram, chain;
    const int abortFd;
    std::map<uint64_t, std::vector<std::string>> listed;  // as in the chain now; one ensure at a time
};

class CIptablesLegacyHost final : public CHostFirewall {
public:
    // namesFile: the legacy tables of the calling thread's namespace.
    explicit CIptablesLegacyHost(int abortFd = -1, std::string namesFile = "/proc/thread-self/net/ip_tables_names")
        : abortFd(abortFd), namesFile(std::move(namesFile)) {}

    const char* name() const override { return "iptables-legacy"; }
    bool places(const FirewallRuleSpec& rule, std::vector<std::shared_ptr<CFirewallBackend>>& out,
                std::string& error) override;

private:
    const int abortFd;
    const std::string namesFile;
};
