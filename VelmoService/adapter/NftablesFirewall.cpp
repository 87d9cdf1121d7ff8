#include "NftablesFirewall.h"

#include <memory>

#include <nftables/libnftables.h>

using nlohmann::json;

namespace {

constexpr const char* kFamily = "inet";
constexpr const char* kChain = "input";

const char* const kVerdicts[] = {"accept", "drop", "reject", "jump", "goto", "return", "continue", "queue"};

bool isVerdict(const json& statement) {
    if (!statement.is_object() || statement.size() != 1) return false;
    for (const char* v : kVerdicts)
        if (statement.contains(v)) return true;
    return false;
}

// The destination match "ip daddr ...", or null.
json* daddrMatch(json& expr) {
    for (json& statement : expr) {
        if (!statement.is_object()) continue;
        auto match = statement.find("match");
        if (match == statement.end() || !match->is_object()) continue;
        auto left = match->find("left");
        if (left == match->end() || !left->is_object()) continue;
        auto payload = left->find("payload");
        if (payload == left->end() || !payload->is_object()) continue;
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
bool runCommand(const json& command, std::string& output, std::string& error) {
    std::unique_ptr<nft_ctx, ContextDeleter> ctx(nft_ctx_new(NFT_CTX_DEFAULT));
    if (!ctx) {
        error = "cannot make an nftables context";
        return false;
    }
    // JSON output also makes the library read the input as JSON.
    nft_ctx_output_set_flags(ctx.get(), NFT_CTX_OUTPUT_JSON | NFT_CTX_OUTPUT_HANDLE);
    nft_ctx_buffer_output(ctx.get());
    nft_ctx_buffer_error(ctx.get());
    std::string text = command.dump();
    if (nft_run_cmd_from_buffer(ctx.get(), text.c_str()) != 0) {
        error = firstLine(nft_ctx_get_error_buffer(ctx.get()));
        return false;
    }
    const char* out = nft_ctx_get_output_buffer(ctx.get());
    output = out != nullptr ? out : "";
    return true;
}

}  // namespace

std::optional<std::vector<NftListedRule>> parseNftRuleListing(const std::string& listing) {
    try {
        json document = json::parse(listing);
        if (!document.is_object()) return std::nullopt;
        auto items = document.find("nftables");
        if (items == document.end() || !items->is_array()) return std::nullopt;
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
            listed.record.localAddresses = addressesOf(listed.rule["expr"]);
            rules.push_back(std::move(listed));
        }
        return rules;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

bool CNftablesFirewall::open(const std::string& group, std::string& error) {
    table = group;
    listed.clear();
    json command = {{"nftables",
                     json::array({{{"add", {{"table", {{"family", kFamily}, {"name", group}}}}}},
                                  {{"add",
                                    {{"chain",
                                      {{"family", kFamily},
                                       {"table", group},
                                       {"name", kChain},
                                       {"type", "filter"},
                                       {"hook", "input"},
                                       {"prio", 0},
                                       {"policy", "accept"}}}}}}})}};
    std::string output;
    return runCommand(command, output, error);
}

bool CNftablesFirewall::list(std::vector<FirewallRuleRecord>& rules, std::string& error) {
    json command = {{"nftables", json::array({{{"list", {{"table", {{"family", kFamily}, {"name", table}}}}}}})}};
    std::string output;
    if (!runCommand(command, output, error)) return false;
    auto parsed = parseNftRuleListing(output);
    if (!parsed) {
        error = "unreadable rule listing";
        return false;
    }
    listed.clear();
    rules.clear();
    for (NftListedRule& rule : *parsed) {
        rules.push_back(rule.record);
        listed[rule.record.handle] = std::move(rule.rule);
    }
    return true;
}

bool CNftablesFirewall::replace(uint64_t handle, std::string& error) {
    json rule = listed[handle];
    json command = {{"nftables", json::array({{{"replace", {{"rule", rule}}}}})}};
    std::string output;
    return runCommand(command, output, error);
}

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
    json* match = it == listed.end() ? nullptr : daddrMatch(it->second["expr"]);
    if (match == nullptr) {
        error = "rule has no destination match";
        return false;
    }
    (*match)["right"] = addressValue(addresses);
    return replace(record.handle, error);
}

bool CNftablesFirewall::add(const FirewallRuleSpec& spec, std::string& error) {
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
    json rule = {{"family", kFamily}, {"table", table}, {"chain", kChain}, {"comment", spec.comment}, {"expr", expr}};
    json command = {{"nftables", json::array({{{"add", {{"rule", rule}}}}})}};
    std::string output;
    return runCommand(command, output, error);
}
