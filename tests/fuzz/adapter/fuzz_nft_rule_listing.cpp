// nft rule, ruleset and verdict map listings: the parsers must never throw,
// the places must be base chains of ip or inet (or ingress chains), and the
// rule logic over the listed rules must leave every rule of its name
// allowed, adding one only when none carried the name. The same text also
// stands for the listing of every named verdict map.
#include <cstdlib>
#include <string>

#include "FirewallRule.h"
#include "MemoryFirewall.h"
#include "NftablesFirewall.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto ruleset = parseNftRuleset(text)) {
        NftMapLookup maps = [&text](const std::string&, const std::string&, const std::string&) {
            return parseNftMapVerdicts(text);
        };
        for (const NftRuleset::Chain& place : nftRulePlaces(*ruleset, "velmo", {"inet firewalld"}, maps)) {
            const bool ingress = place.hook == "ingress" && (place.family == "netdev" || place.family == "inet");
            if (place.hook.empty() || (place.family != "ip" && place.family != "inet" && !ingress) ||
                (place.family == "inet" && (place.table == "velmo" || place.table == "firewalld")))
                abort();
        }
    }
    auto rules = parseNftRuleListing(text);
    if (!rules) return 0;
    static FirewallRule rule;
    CMemoryFirewall backend;
    for (const NftListedRule& listed : *rules) backend.put(listed.record.handle, listed.record.comment,
                                                           listed.record.allow, listed.record.localAddresses);
    std::string error;
    if (!rule.ensure(backend, "172.30.0.0/16", "velmo", "Allow velmo server to work", error)) abort();
    std::string name = rule.ruleNameCopy();
    size_t ours = 0;
    for (const MemoryRule& r : backend.rules) {
        if (r.record.comment.substr(0, r.record.comment.find(": ")) != name) continue;
        ++ours;
        if (r.record.allow != true) abort();
    }
    if (ours == 0 || (backend.adds != 0 && ours != 1)) abort();
    return 0;
}
