/*
 * Reads and edits the host's nftables ruleset through libnftables, with every command and reply as
 * JSON, to keep one accept rule at the head of each base chain that decides on the service's
 * traffic. CNftablesHost::places lists the terse ruleset once and parses that same text twice:
 * into chains and verdicts to choose the places, and into commented rules that each chosen chain
 * receives as its snapshot. A CNftablesFirewall answers its first list from that snapshot and
 * later lists from a fresh listing, keeping the raw rule objects by handle in listed. setAllow and
 * setLocalAddresses edit those stored objects and send them back whole with a replace command, so
 * a handle must have come from list on the same object first. add inserts a new rule built from
 * the spec.
 */
#include "NftablesFirewall.h"

#include <map>
#include <memory>

#include <nftables/libnftables.h>

using nlohmann::json;

namespace {

// The keys of nft JSON verdict statements; a statement carrying one of them ends or redirects the
// rule's evaluation.
const char* const kVerdicts[] = {"accept", "drop", "reject", "jump", "goto", "return", "continue", "queue"};

// A verdict is an object with exactly one key taken from kVerdicts: {"accept": null} is one,
// {"counter": null} is not, and an object with a second key never counts.
bool isVerdict(const json& statement) {
    if (!statement.is_object() || statement.size() != 1) return false;
    for (const char* v : kVerdicts)
        if (statement.contains(v)) return true;
    return false;
}

// The destination match "ip daddr ...", or null.
json* daddrMatch(json& expr) {
    // Statements are scanned in order and the first equality match on ip daddr wins; the pointer
    // points into expr so callers can rewrite it in place, and it holds only while expr keeps its
    // shape.
    for (json& statement : expr) {
        if (!statement.is_object()) continue;
        auto match = statement.find("match");
        if (match == statement.end() || !match->is_object()) continue;
        auto left = match->find("left");
        if (left == match->end() || !left->is_object()) continue;
        auto payload = left->find("payload");
        if (payload == left->end() || !payload->is_object()) continue;
        // A match without "op" takes the default "==", so it counts as equality.
        if (payload->value("protocol", json()) == "ip" && payload->value("field", json()) == "daddr" &&
            match->value("op", json("==")) == "==")
            return &*match;
    }
    return nullptr;
}

std::optional<std::string> addressesOf(json& expr) {
    json* match = daddrMatch(expr);
    if (match == nullptr) return std::nullopt;
    auto right = match->find("right");
    if (right == match->end()) return std::nullopt;
    if (right->is_string()) return right->get<std::string>();
    if (right->is_object()) {
        auto prefix = right->find("prefix");
        if (prefix != right->end() && prefix->is_object()) {
            auto addr = prefix->find("addr");
            auto len = prefix->find("len");
            if (addr != prefix->end() && addr->is_string() && len != prefix->end() && len->is_number_unsigned())
                return addr->get<std::string>() + "/" + std::to_string(len->get<uint64_t>());
        }
    }
    return std::nullopt;
}

// The last verdict statement decides: true only when it is accept, false for drop, jump or any
// other verdict, and none when the rule has no verdict.
std::optional<bool> verdictOf(const json& expr) {
    std::optional<bool> allow;
    for (const json& statement : expr)
        if (isVerdict(statement)) allow = statement.contains("accept");
    return allow;
}

// "a.b.c.d/len" as nft's prefix object; a text without a length stays a plain address.
json addressValue(const std::string& text) {
    size_t slash = text.find('/');
    if (slash == std::string::npos) return text;
    unsigned len = 0;
    for (size_t i = slash + 1; i < text.size() && i < slash + 4; ++i)
        if (text[i] >= '0' && text[i] <= '9') len = len * 10 + static_cast<unsigned>(text[i] - '0');
    return json{{"prefix", {{"addr", text.substr(0, slash)}, {"len", len}}}};
}

// Keeps only the first line of nft's error text; a null buffer or an empty first line (text
// starting with a newline) becomes "unknown error".
std::string firstLine(const char* text) {
    std::string s = text != nullptr ? text : "";
    size_t end = s.find('\n');
    if (end != std::string::npos) s.resize(end);
    return s.empty() ? "unknown error" : s;
}

struct ContextDeleter {
    void operator()(nft_ctx* ctx) const { nft_ctx_free(ctx); }
};

// Runs one JSON command document; output holds nft's JSON reply.
bool runNftCommandImpl(const json& command, std::string& output, std::string& error, bool withElements) {
    // The unique_ptr frees the context on every return below, the failing ones included.
    std::unique_ptr<nft_ctx, ContextDeleter> ctx(nft_ctx_new(NFT_CTX_DEFAULT));
    if (!ctx) {
        error = "cannot make an nftables context";
        return false;
    }
    // JSON output also makes the library read the input as JSON. Terse
    // output also keeps the library from fetching set elements at all.
    unsigned int flags = NFT_CTX_OUTPUT_JSON | NFT_CTX_OUTPUT_HANDLE;
    if (!withElements) flags |= NFT_CTX_OUTPUT_TERSE;
    nft_ctx_output_set_flags(ctx.get(), flags);
    // Buffering makes the getters below return the text instead of having the library print it.
    nft_ctx_buffer_output(ctx.get());
    nft_ctx_buffer_error(ctx.get());
    std::string text = command.dump();
    // A non-zero result is a failure; its first error line is reported and output is left
    // untouched.
    if (nft_run_cmd_from_buffer(ctx.get(), text.c_str()) != 0) {
        error = firstLine(nft_ctx_get_error_buffer(ctx.get()));
        return false;
    }
    const char* out = nft_ctx_get_output_buffer(ctx.get());
    output = out != nullptr ? out : "";
    return true;
}

// Every verdict below node: verdict statements and the elements of an
// anonymous verdict map alike; a named map is noted by its name. Nesting
// deeper than any listing has counts as a drop.
void collectVerdicts(const json& node, NftVerdicts& out, int depth = 0) {
    // Past 32 levels the subtree is not read and counts as a drop, so a structure too deep to
    // judge still leads to a place for the rule.
    if (depth > 32) {
        out.dropsOrRejects = true;
        return;
    }
    if (node.is_array()) {
        for (const json& item : node) collectVerdicts(item, out, depth + 1);
        return;
    }
    if (!node.is_object()) return;
    // Every key is checked and then recursed into, so verdicts nested in an anonymous vmap's data
    // or in set elements are found as well.
    for (auto it = node.begin(); it != node.end(); ++it) {
        const std::string& key = it.key();
        if (key == "drop" || key == "reject") {
            out.dropsOrRejects = true;
        } else if ((key == "jump" || key == "goto") && it->is_object()) {
            auto target = it->find("target");
            if (target != it->end() && target->is_string()) out.targets.push_back(target->get<std::string>());
        } else if (key == "vmap" && it->is_object()) {
            auto data = it->find("data");
            if (data != it->end() && data->is_string()) {
                const std::string& name = data->get_ref<const std::string&>();
                // "@name" is recorded as "name"; a bare "@" is ignored, and an anonymous map's
                // data is an object that the recursion below walks.
                if (name.size() > 1 && name[0] == '@') out.maps.push_back(name.substr(1));
            }
        }
        collectVerdicts(*it, out, depth + 1);
    }
}

// The "nftables" array of a listing; null when the document is not one.
const json* listingItems(const json& document) {
    // Both parsers accept only a top-level object whose "nftables" value is an array.
    if (!document.is_object()) return nullptr;
    auto items = document.find("nftables");
    return items == document.end() || !items->is_array() ? nullptr : &*items;
}

}  // namespace

bool runNftCommand(const json& command, std::string& output, std::string& error, bool withElements) {
    return runNftCommandImpl(command, output, error, withElements);
}

bool listNftRuleset(std::string& output, std::string& error) {
    return runNftCommand({{"nftables", json::array({{{"list", {{"ruleset", nullptr}}}}})}}, output, error);
}

// Only rules that carry a handle, comment, expr array, family, table and chain are kept; the full
// rule object is kept too so a later replace can send it back with only the repaired part changed.
std::optional<std::vector<NftListedRule>> parseNftRuleListing(const std::string& listing) {
    try {
        json document = json::parse(listing);
        const json* items = listingItems(document);
        if (items == nullptr) return std::nullopt;
        std::vector<NftListedRule> rules;
        for (const json& item : *items) {
            if (!item.is_object()) continue;
            auto rule = item.find("rule");
            if (rule == item.end() || !rule->is_object()) continue;
            auto handle = rule->find("handle");
            auto comment = rule->find("comment");
            auto expr = rule->find("expr");
            auto family = rule->find("family");
            auto table = rule->find("table");
            auto chain = rule->find("chain");
            if (handle == rule->end() || !handle->is_number_unsigned() || comment == rule->end() ||
                !comment->is_string() || expr == rule->end() || !expr->is_array() || family == rule->end() ||
                !family->is_string() || table == rule->end() || !table->is_string() || chain == rule->end() ||
                !chain->is_string())
                continue;  // not a rule of ours
            NftListedRule listed;
            listed.rule = *rule;
            listed.record.handle = handle->get<uint64_t>();
            listed.record.comment = comment->get<std::string>();
            listed.record.allow = verdictOf(*expr);
            // The stored copy is passed because addressesOf takes a non-const reference; "expr"
            // was checked above, so operator[] inserts nothing.
            listed.record.localAddresses = addressesOf(listed.rule["expr"]);
            rules.push_back(std::move(listed));
        }
        return rules;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

// Unlike parseNftRuleListing, rules without a comment are kept here, since any rule can decide
// whether a chain drops.
std::optional<NftRuleset> parseNftRuleset(const std::string& listing) {
    try {
        json document = json::parse(listing);
        const json* items = listingItems(document);
        if (items == nullptr) return std::nullopt;
        NftRuleset ruleset;
        auto text = [](const json& object, const char* key) -> std::optional<std::string> {
            auto it = object.find(key);
            if (it == object.end() || !it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };
        for (const json& item : *items) {
            if (!item.is_object()) continue;
            if (auto chain = item.find("chain"); chain != item.end() && chain->is_object()) {
                auto family = text(*chain, "family"), table = text(*chain, "table"), name = text(*chain, "name");
                if (!family || !table || !name) continue;
                // A chain without "hook" is a regular chain (empty hook), and a missing policy is
                // read as "accept".
                NftRuleset::Chain c{*family, *table, *name, text(*chain, "hook").value_or(""),
                                    text(*chain, "policy").value_or("accept")};
                ruleset.chains.push_back(std::move(c));
                continue;
            }
            auto rule = item.find("rule");
            if (rule == item.end() || !rule->is_object()) continue;
            auto family = text(*rule, "family"), table = text(*rule, "table"), chain = text(*rule, "chain");
            auto expr = rule->find("expr");
            if (!family || !table || !chain || expr == rule->end() || !expr->is_array()) continue;
            NftRuleset::Rule r{*family, *table, *chain, text(*rule, "comment"), {}};
            collectVerdicts(*expr, r.verdicts);
            ruleset.rules.push_back(std::move(r));
        }
        return ruleset;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

// Only the first map item of type "verdict" is read; a listing without one gives none, which
// canDrop treats as a map that drops.
std::optional<NftVerdicts> parseNftMapVerdicts(const std::string& listing) {
    try {
        json document = json::parse(listing);
        const json* items = listingItems(document);
        if (items == nullptr) return std::nullopt;
        for (const json& item : *items) {
            if (!item.is_object()) continue;
            auto map = item.find("map");
            if (map == item.end() || !map->is_object() || map->value("map", json()) != "verdict") continue;
            NftVerdicts verdicts;
            if (auto elements = map->find("elem"); elements != map->end()) collectVerdicts(*elements, verdicts);
            verdicts.maps.clear();  // a map's elements name no maps
            return verdicts;
        }
        return std::nullopt;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

namespace {

// Missing fields read as empty strings, so a rule object lacking them matches no chain.
bool isInChain(const NftListedRule& rule, const std::string& family, const std::string& table, const std::string& chain) {
    return rule.rule.value("family", "") == family && rule.rule.value("table", "") == table &&
           rule.rule.value("chain", "") == chain;
}

// Builds the "family table" form in which excluded tables are given, e.g. "inet firewalld".
std::string tableKey(const std::string& family, const std::string& table) { return family + " " + table; }

// Whether a chain, or one it jumps or goes to (also through a verdict map),
// can drop or reject. Bounded: each chain of the table is visited once.
bool canDrop(const NftRuleset& ruleset, const NftRuleset::Chain& base, const NftMapLookup& maps) {
    // Only the base chain's policy matters: chains reached by jump or goto are regular chains and
    // carry no policy of their own. Example: prerouting with policy accept jumps to x, and a rule
    // in x drops, so the result is true.
    if (base.policy == "drop") return true;
    std::vector<std::string> pending{base.name}, seen;
    while (!pending.empty()) {
        std::string name = pending.back();
        pending.pop_back();
        bool visited = false;
        // seen is a linear list, so each chain name of the table is expanded at most once even
        // when jumps form a cycle.
        for (const std::string& s : seen) visited = visited || s == name;
        if (visited) continue;
        seen.push_back(name);
        for (const NftRuleset::Rule& rule : ruleset.rules) {
            // Only rules of the base chain's family and table are followed, since jumps cannot
            // leave a table.
            if (rule.family != base.family || rule.table != base.table || rule.chain != name) continue;
            if (rule.verdicts.dropsOrRejects) return true;
            for (const std::string& target : rule.verdicts.targets) pending.push_back(target);
            for (const std::string& map : rule.verdicts.maps) {
                // With no lookup, or a map that cannot be read, the chain counts as one that can
                // drop.
                std::optional<NftVerdicts> verdicts = maps ? maps(base.family, base.table, map) : std::nullopt;
                if (!verdicts || verdicts->dropsOrRejects) return true;
                for (const std::string& target : verdicts->targets) pending.push_back(target);
            }
        }
    }
    return false;
}

}  // namespace

// Chains are taken in listing order. ip and inet input chains are always places; ip and inet
// prerouting chains and netdev or inet ingress chains are places only when canDrop holds; regular
// chains have an empty hook and are never places.
std::vector<NftRuleset::Chain> nftRulePlaces(const NftRuleset& ruleset, const std::string& ownTable,
                                             const std::vector<std::string>& excludedTables, const NftMapLookup& maps) {
    std::vector<NftRuleset::Chain> places;
    for (const NftRuleset::Chain& chain : ruleset.chains) {
        const bool ipv4 = chain.family == "ip" || chain.family == "inet";
        // Ingress sees every packet of its devices before prerouting; nft's
        // listing does not name the devices, so every ingress chain counts.
        const bool ingress = (chain.family == "netdev" || chain.family == "inet") && chain.hook == "ingress";
        if (!ipv4 && !ingress) continue;
        // Only the inet table of the own name is skipped; an ip or netdev table with that name is
        // judged like any other.
        if (chain.family == "inet" && chain.table == ownTable) continue;
        bool excluded = false;
        for (const std::string& table : excludedTables) excluded = excluded || tableKey(chain.family, chain.table) == table;
        if (excluded) continue;
        if ((ipv4 && chain.hook == "input") ||
            ((ingress || (ipv4 && chain.hook == "prerouting")) && canDrop(ruleset, chain, maps)))
            places.push_back(chain);
    }
    return places;
}

// Clearing listed drops handles from an earlier check so edits always follow a fresh list; this
// never fails.
bool CNftablesFirewall::open(const std::string& /*group*/, std::string& /*error*/) {
    listed.clear();
    return true;  // the chain is the host's: it exists or the listing fails
}

bool CNftablesFirewall::list(std::vector<FirewallRuleRecord>& rules, std::string& error) {
    // A listing of the chain alone would fetch every set element of its
    // table: the terse ruleset is the cheap listing.
    std::optional<std::vector<NftListedRule>> parsed;
    // The swap leaves snapshot empty, so only the first list uses the host's listing and every
    // later one lists again.
    parsed.swap(snapshot);
    if (!parsed) {
        std::string output;
        if (!listNftRuleset(output, error)) return false;
        parsed = parseNftRuleListing(output);
    }
    if (!parsed) {
        error = "unreadable rule listing";
        return false;
    }
    // listed is cleared only after a readable listing, so a failed list keeps the previous
    // handles.
    listed.clear();
    rules.clear();
    for (NftListedRule& rule : *parsed) {
        if (!isInChain(rule, family, table, chain)) continue;
        rules.push_back(rule.record);
        // The record is copied before the rule object is moved, and a handle seen twice keeps the
        // later object.
        listed[rule.record.handle] = std::move(rule.rule);
    }
    return true;
}

bool CNftablesFirewall::replace(uint64_t handle, std::string& error) {
    // Callers have checked the handle; the stored object carries family, table, chain and handle,
    // so the replace targets that exact rule.
    json rule = listed[handle];
    json command = {{"nftables", json::array({{{"replace", {{"rule", rule}}}}})}};
    std::string output;
    return runNftCommand(command, output, error);
}

// Every verdict is removed and accept appended, keeping the other statements in order: [match,
// counter, drop] becomes [match, counter, accept]. The stored object keeps the edit whether or not
// nft accepts the replace.
bool CNftablesFirewall::setAllow(const FirewallRuleRecord& record, std::string& error) {
    auto it = listed.find(record.handle);
    if (it == listed.end()) {
        error = "rule not listed";
        return false;
    }
    json& expr = it->second["expr"];
    json kept = json::array();
    for (json& statement : expr)
        if (!isVerdict(statement)) kept.push_back(std::move(statement));
    kept.push_back({{"accept", nullptr}});
    expr = std::move(kept);
    return replace(record.handle, error);
}

bool CNftablesFirewall::setLocalAddresses(const FirewallRuleRecord& record, const std::string& addresses,
                                          std::string& error) {
    auto it = listed.find(record.handle);
    // Only the first ip daddr equality match is rewritten; an unknown handle or a rule without one
    // fails before any command runs.
    json* match = it == listed.end() ? nullptr : daddrMatch(it->second["expr"]);
    if (match == nullptr) {
        error = "rule has no destination match";
        return false;
    }
    (*match)["right"] = addressValue(addresses);
    return replace(record.handle, error);
}

bool CNftablesFirewall::add(const FirewallRuleSpec& spec, std::string& error) {
    // The shape iptables-nft writes for "-i IF -d NET -p tcp -j ACCEPT", so
    // iptables-nft (and ufw over it) still reads a chain that holds it.
    json expr = json::array({
        {{"match", {{"op", "=="}, {"left", {{"meta", {{"key", "iifname"}}}}}, {"right", spec.interfaceName}}}},
        {{"match",
          {{"op", "=="},
           {"left", {{"payload", {{"protocol", "ip"}, {"field", "daddr"}}}}},
           {"right", addressValue(spec.localAddresses)}}}},
        {{"match",
          {{"op", "=="},
           {"left", {{"payload", {{"protocol", "ip"}, {"field", "protocol"}}}}},
           {"right", spec.tcp ? "tcp" : "udp"}}}},
        {{"counter", nullptr}},
        {{"accept", nullptr}},
    });
    // "insert" without a position puts the rule at the chain's head, before
    // every jump and goto of the chain.
    json rule = {{"family", family}, {"table", table}, {"chain", chain}, {"comment", spec.comment}, {"expr", expr}};
    // nft assigns the new rule a handle that this call does not return; it becomes known at the
    // next list.
    json command = {{"nftables", json::array({{{"insert", {{"rule", rule}}}}})}};
    std::string output;
    return runNftCommand(command, output, error);
}

bool CNftablesHost::places(const FirewallRuleSpec& rule, std::vector<std::shared_ptr<CFirewallBackend>>& out,
                           std::string& error) {
    out.clear();
    std::string output;
    // One listing feeds both parsers, so the chains chosen and the rules handed to them describe
    // the same moment.
    if (!listNftRuleset(output, error)) return false;
    auto ruleset = parseNftRuleset(output);
    auto listedRules = parseNftRuleListing(output);
    if (!ruleset || !listedRules) {
        error = "unreadable ruleset listing";
        return false;
    }
    // Our own table of earlier versions admits nothing that another table
    // drops; it goes when nothing but the rule of this program is in it.
    bool ownTable = false, onlyOurs = true;
    for (const NftRuleset::Chain& chain : ruleset->chains)
        if (chain.family == "inet" && chain.table == kOwnTable) {
            ownTable = true;
            // Any chain other than "input" in the own table means it holds more than the old rule.
            onlyOurs = onlyOurs && chain.name == "input";
        }
    for (const NftRuleset::Rule& r : ruleset->rules)
        if (r.family == "inet" && r.table == kOwnTable)
            onlyOurs = onlyOurs && r.comment && r.comment->substr(0, r.comment->find(": ")) == rule.ruleName;
    if (ownTable && onlyOurs && !rule.ruleName.empty()) {
        json remove = {
            {"nftables", json::array({{{"delete", {{"table", {{"family", "inet"}, {"name", kOwnTable}}}}}}})}};
        std::string ignored, failure;
        runNftCommand(remove, ignored, failure);  // a table that stays changes nothing
    }
    std::vector<std::string> excluded;
    // The callback is optional and asked on every check, since firewalld may start or stop between
    // checks.
    if (firewalldRuns && firewalldRuns()) excluded = {"inet firewalld", "ip firewalld"};
    // Terse listings leave out a named map's elements: a verdict map that a
    // decision needs is listed on its own, once per check.
    std::map<std::string, std::optional<NftVerdicts>> mapsSeen;
    NftMapLookup maps = [&mapsSeen](const std::string& family, const std::string& table, const std::string& name) {
        // The key joins family, table and name; try_emplace stores none first, so a failed listing
        // stays none, counts as dropping and is not retried within this check.
        auto [it, fresh] = mapsSeen.try_emplace(family + " " + table + " " + name);
        if (fresh) {
            json command = {{"nftables", json::array({{{"list", {{"map", {{"family", family}, {"table", table},
                                                                          {"name", name}}}}}}})}};
            std::string listing, failure;
            // withElements is needed here because terse output leaves out the very elements being
            // judged.
            if (runNftCommand(command, listing, failure, true)) it->second = parseNftMapVerdicts(listing);
        }
        return it->second;
    };
    for (const NftRuleset::Chain& chain : nftRulePlaces(*ruleset, kOwnTable, excluded, maps)) {
        std::vector<NftListedRule> rules;
        for (const NftListedRule& rule : *listedRules)
            if (isInChain(rule, chain.family, chain.table, chain.name)) rules.push_back(rule);
        // Each place gets a copy of its own chain's rules, which its first list uses instead of
        // listing the ruleset again.
        out.push_back(std::make_shared<CNftablesFirewall>(chain.family, chain.table, chain.name, std::move(rules)));
    }
    return true;
}
