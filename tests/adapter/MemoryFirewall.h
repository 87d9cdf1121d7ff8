/*
 * Implements the firewall backend over a vector of rule records for tests. Each override first
 * counts a call, then returns false with a fixed message if failAt names its step. Otherwise it
 * changes the vector and counts the repair or addition. Tests seed rules with put, run the code
 * under test, and then check the rules with find along with the counters.
 */
#pragma once
// An in-memory firewall backend: the rules as records, every change counted,
// and a switch per step that makes it fail.

#include <string>
#include <vector>

#include "FirewallBackend.h"

struct MemoryRule {
    FirewallRuleRecord record;
    FirewallRuleSpec spec;  // as added; empty for rules set up by the test
};

class CMemoryFirewall : public CFirewallBackend {
public:
    // None matches no step, so with it no call fails.
    enum Step { None, Open, List, SetAllow, SetAddresses, Add };

    std::vector<MemoryRule> rules;
    std::vector<std::string> openedGroups;
    Step failAt = None;
    // calls counts every override call, failed ones included. The other counters grow only on
    // success.
    int calls = 0, allowRepairs = 0, addressRepairs = 0, adds = 0;

    // The test chooses the handle and duplicates are not checked. find returns the first rule with
    // a matching handle.
    void put(uint64_t handle, std::string comment, std::optional<bool> allow, std::optional<std::string> addresses) {
        MemoryRule rule;
        rule.record.handle = handle;
        rule.record.comment = std::move(comment);
        rule.record.allow = allow;
        rule.record.localAddresses = std::move(addresses);
        rules.push_back(std::move(rule));
    }
    const FirewallRuleRecord* find(uint64_t handle) const {
        for (const MemoryRule& r : rules)
            if (r.record.handle == handle) return &r.record;
        return nullptr;
    }

    // Opened group names are kept in call order.
    bool open(const std::string& group, std::string& error) override {
        ++calls;
        if (failAt == Open) return fail(error, "open refused");
        openedGroups.push_back(group);
        return true;
    }
    // out is cleared first, so it ends with copies of exactly the current records.
    bool list(std::vector<FirewallRuleRecord>& out, std::string& error) override {
        ++calls;
        if (failAt == List) return fail(error, "list refused");
        out.clear();
        for (const MemoryRule& r : rules) out.push_back(r.record);
        return true;
    }
    // Every rule with the handle is changed, and the counter grows even when no rule matches.
    bool setAllow(const FirewallRuleRecord& rule, std::string& error) override {
        ++calls;
        if (failAt == SetAllow) return fail(error, "verdict refused");
        for (MemoryRule& r : rules)
            if (r.record.handle == rule.handle) r.record.allow = true;
        ++allowRepairs;
        return true;
    }
    bool setLocalAddresses(const FirewallRuleRecord& rule, const std::string& addresses, std::string& error) override {
        ++calls;
        if (failAt == SetAddresses) return fail(error, "addresses refused");
        for (MemoryRule& r : rules)
            if (r.record.handle == rule.handle) r.record.localAddresses = addresses;
        ++addressRepairs;
        return true;
    }
    // The new handle is 1000 plus the rule count before the push, so two seeded rules give handle
    // 1002. The spec is stored with the rule.
    bool add(const FirewallRuleSpec& spec, std::string& error) override {
        ++calls;
        if (failAt == Add) return fail(error, "add refused");
        MemoryRule rule;
        rule.record.handle = 1000 + rules.size();
        rule.record.comment = spec.comment;
        rule.record.allow = true;
        rule.record.localAddresses = spec.localAddresses;
        rule.spec = spec;
        rules.push_back(std::move(rule));
        ++adds;
        return true;
    }

private:
    // Sets the error text and returns false, so each override can fail in one statement.
    static bool fail(std::string& error, const char* text) {
        error = text;
        return false;
    }
};
