#pragma once
// The firewall backend on libnftables. The group is the table "inet <group>"
// with the base chain "input" (filter hook, priority filter, policy accept).
// Every command is a JSON document built with nlohmann json, so no text of a
// rule (its comment holds the program's file name) is ever read as nft syntax.

#include <map>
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

// The rules of an "nft -j list table" output. Malformed rules are left out;
// none when the listing itself is unreadable.
std::optional<std::vector<NftListedRule>> parseNftRuleListing(const std::string& listing);

class CNftablesFirewall final : public CFirewallBackend {
public:
    bool open(const std::string& group, std::string& error) override;
    bool list(std::vector<FirewallRuleRecord>& rules, std::string& error) override;
    bool setAllow(const FirewallRuleRecord& rule, std::string& error) override;
    bool setLocalAddresses(const FirewallRuleRecord& rule, const std::string& addresses, std::string& error) override;
    bool add(const FirewallRuleSpec& rule, std::string& error) override;

private:
    bool replace(uint64_t handle, std::string& error);

    // Used by one ensure at a time (FirewallRule serialises it).
    std::string table;
    std::map<uint64_t, nlohmann::json> listed;  // the last listing, with repairs applied
};
