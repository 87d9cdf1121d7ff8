#pragma once
// The firewall on libnftables. An nft accept ends only its own base chain,
// and a drop in any base chain is final, so the rule goes at the head of
// every base chain where the host decides on TCP arriving on velmo-server:
// every input-hook chain of family ip or inet, every prerouting chain of
// those families and every ingress chain (netdev, inet) that can drop or
// reject (by its policy, a rule, a verdict map or a chain it jumps to), in
// every table (iptables-nft's and ufw's included). Every command is a JSON
// document built with nlohmann json, so no text of a rule (its comment holds
// the program's file name) is ever read as nft syntax.
//
// A check lists the ruleset once, without the elements of named sets (a
// blocklist may hold hundreds of thousands): the chains, their rules and the
// verdict maps that a chain's decision needs, listed on their own.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FirewallBackend.h"

// One rule of a listing with the rule object as nft gave it.
struct NftListedRule {
    FirewallRuleRecord record;
    nlohmann::json rule;
};

// The rules with a comment of an "nft -j list ..." output. Malformed rules
// are left out; none when the listing itself is unreadable.
std::optional<std::vector<NftListedRule>> parseNftRuleListing(const std::string& listing);

// The verdicts a rule or a verdict map can give: a drop or reject, the chains
// it jumps or goes to, and the named maps whose verdicts it uses.
struct NftVerdicts {
    bool dropsOrRejects = false;
    std::vector<std::string> targets;  // chains it jumps or goes to
    std::vector<std::string> maps;     // named verdict maps ("vmap @name")
};

// What decides where the rule goes: the chains and, per rule, its verdicts.
struct NftRuleset {
    struct Chain {
        std::string family, table, name;
        std::string hook;    // empty: a regular chain
        std::string policy;  // "accept" when absent
    };
    struct Rule {
        std::string family, table, chain;
        std::optional<std::string> comment;
        NftVerdicts verdicts;
    };
    std::vector<Chain> chains;
    std::vector<Rule> rules;
};

// A "nft -j list ruleset" output; none when unreadable.
std::optional<NftRuleset> parseNftRuleset(const std::string& listing);

// The verdicts of the elements of a "nft -j list map" output; none when
// unreadable or when it holds no verdict map.
std::optional<NftVerdicts> parseNftMapVerdicts(const std::string& listing);

// A named verdict map's verdicts, by family, table and name; none when they
// cannot be read (the map then counts as one that drops).
using NftMapLookup =
    std::function<std::optional<NftVerdicts>(const std::string& family, const std::string& table, const std::string& name)>;

// The base chains that must hold the rule ("family table chain"), our own
// group's table and the excluded tables left out. maps: may be empty (every
// named verdict map then counts as one that drops).
std::vector<NftRuleset::Chain> nftRulePlaces(const NftRuleset& ruleset, const std::string& ownTable,
                                             const std::vector<std::string>& excludedTables,
                                             const NftMapLookup& maps = {});

// One base chain as a place of the rule; the rule goes in at the head.
class CNftablesFirewall final : public CFirewallBackend {
public:
    // listed: the chain's rules from the host's listing of this check, used
    // by the next list instead of a listing of its own.
    CNftablesFirewall(std::string family, std::string table, std::string chain,
                      std::optional<std::vector<NftListedRule>> listed = std::nullopt)
        : family(std::move(family)), table(std::move(table)), chain(std::move(chain)), snapshot(std::move(listed)) {}

    std::string placeName() const override { return family + " " + table + " " + chain; }
    bool open(const std::string& group, std::string& error) override;
    bool list(std::vector<FirewallRuleRecord>& rules, std::string& error) override;
    bool setAllow(const FirewallRuleRecord& rule, std::string& error) override;
    bool setLocalAddresses(const FirewallRuleRecord& rule, const std::string& addresses, std::string& error) override;
    bool add(const FirewallRuleSpec& rule, std::string& error) override;

private:
    bool replace(uint64_t handle, std::string& error);

    const std::string family, table, chain;
    // Used by one ensure at a time (FirewallRule serialises it).
    std::optional<std::vector<NftListedRule>> snapshot;  // taken by the first list
    std::map<uint64_t, nlohmann::json> listed;  // the last listing, with repairs applied
};

// The nftables ruleset of the host (of the calling thread's network
// namespace). The tables of a running firewalld are left to it: it rewrites
// them on every reload.
class CNftablesHost final : public CHostFirewall {
public:
    // firewalldRuns: asked at each look; may be empty.
    explicit CNftablesHost(std::function<bool()> firewalldRuns = {}) : firewalldRuns(std::move(firewalldRuns)) {}

    const char* name() const override { return "nftables"; }
    bool places(const FirewallRuleSpec& rule, std::vector<std::shared_ptr<CFirewallBackend>>& out,
                std::string& error) override;

    // The table an earlier version kept for the rule; removed when it holds
    // nothing but rules of the program's name.
    static constexpr const char* kOwnTable = "velmo";

private:
    std::function<bool()> firewalldRuns;
};

// Runs one JSON command document; output holds nft's JSON reply, with the
// elements of named sets and maps only when withElements.
bool runNftCommand(const nlohmann::json& command, std::string& output, std::string& error, bool withElements = false);

// The terse ruleset listing of this namespace (no set elements).
bool listNftRuleset(std::string& output, std::string& error);
