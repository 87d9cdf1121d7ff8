// Parsers of what the kernel and the firewall tools hand back: netlink acks
// with their extack text, nft rule and ruleset listings, iptables listings.

#include <gtest/gtest.h>

#include <cstring>
#include <linux/netlink.h>
#include <vector>

#include "FirewalldFirewall.h"
#include "FirewalldZones.h"
#include "IptablesLegacyFirewall.h"
#include "NftablesFirewall.h"
#include "Netlink.h"

using AdapterNetlink::parseReply;
using AdapterNetlink::ReplyState;

namespace {

// Shared by the ack() builder and the parseReply calls, so a built message matches the expected
// reply unless a test changes one of them.
constexpr uint32_t kSeq = 7, kPort = 4242;

// One NLMSG_ERROR message, capped, with an optional extack text attribute.
std::vector<uint8_t> ack(int error, const std::string& text, uint32_t seq = kSeq, uint32_t port = kPort) {
    std::vector<uint8_t> attr;
    // The attribute length counts its 4-byte header and the text with its NUL, and the buffer is
    // padded to NLA_ALIGN. For example, "abcd" gives nla_len 4 + 5 = 9, stored in 12 bytes.
    if (!text.empty()) {
        nlattr a{static_cast<uint16_t>(NLA_HDRLEN + text.size() + 1), NLMSGERR_ATTR_MSG};
        attr.resize(NLA_ALIGN(a.nla_len));
        memcpy(attr.data(), &a, sizeof a);
        memcpy(attr.data() + NLA_HDRLEN, text.c_str(), text.size() + 1);
    }
    nlmsghdr h{};
    // The length is the netlink header plus nlmsgerr plus the attribute. NLM_F_CAPPED marks the
    // echoed request as its header alone, which is why the attribute follows nlmsgerr directly.
    // NLM_F_ACK_TLVS is set only when there is an attribute to carry.
    h.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + sizeof(nlmsgerr) + attr.size());
    h.nlmsg_type = NLMSG_ERROR;
    h.nlmsg_flags = NLM_F_CAPPED | (text.empty() ? 0 : NLM_F_ACK_TLVS);
    h.nlmsg_seq = seq;
    h.nlmsg_pid = port;
    nlmsgerr e{};
    // The error is carried negated: ack(22, ...) stores -22, and parseReply reports 22.
    e.error = -error;
    e.msg.nlmsg_len = 40;  // the request's header only (capped)
    e.msg.nlmsg_seq = seq;
    std::vector<uint8_t> out(h.nlmsg_len);
    memcpy(out.data(), &h, sizeof h);
    memcpy(out.data() + NLMSG_HDRLEN, &e, sizeof e);
    if (!attr.empty()) memcpy(out.data() + NLMSG_HDRLEN + sizeof e, attr.data(), attr.size());
    return out;
}

TEST(AdapterNetlinkReply, AckErrorAndText) {
    // An error of zero with no text is a plain ack: Acked, error 0.
    auto plain = ack(0, "");
    ReplyState s = parseReply(plain.data(), plain.size(), kSeq, kPort);
    EXPECT_EQ(s.kind, ReplyState::Acked);
    EXPECT_EQ(s.error, 0);
    auto failed = ack(22, "Invalid prefix for given prefix length");
    s = parseReply(failed.data(), failed.size(), kSeq, kPort);
    EXPECT_EQ(s.kind, ReplyState::Acked);
    EXPECT_EQ(s.error, 22);
    EXPECT_EQ(s.extack, "Invalid prefix for given prefix length");
}

TEST(AdapterNetlinkReply, OtherSequenceOrPortIsSkipped) {
    // `stale` carries the previous sequence number and `foreign` another port. parseReply passes
    // over both, so a buffer holding just these two stays Pending. Only the matching ack appended
    // after them makes it Acked, with that ack's error of 0 rather than the 17 of the skipped
    // ones.
    auto stale = ack(17, "", kSeq - 1);
    auto foreign = ack(17, "", kSeq, kPort + 1);
    auto mine = ack(0, "");
    std::vector<uint8_t> both = stale;
    both.insert(both.end(), foreign.begin(), foreign.end());
    EXPECT_EQ(parseReply(both.data(), both.size(), kSeq, kPort).kind, ReplyState::Pending);
    both.insert(both.end(), mine.begin(), mine.end());
    ReplyState s = parseReply(both.data(), both.size(), kSeq, kPort);
    EXPECT_EQ(s.kind, ReplyState::Acked);
    EXPECT_EQ(s.error, 0);
}

TEST(AdapterNetlinkReply, LengthsBeyondTheDatagramAreMalformed) {
    // ack(1, "text") is the base; each corruption below starts from a copy of it.
    auto message = ack(1, "text");
    // Header longer than what arrived; error record cut short.
    EXPECT_EQ(parseReply(message.data(), message.size() - 4, kSeq, kPort).kind, ReplyState::Malformed);
    auto shortError = message;
    // nlmsg_len is rewritten to the header plus 8 bytes, fewer than an nlmsgerr needs, and exactly
    // that many bytes are passed. The header is consistent with the buffer, but the error record
    // inside it is not whole.
    uint32_t len = NLMSG_HDRLEN + 8;
    memcpy(shortError.data(), &len, sizeof len);
    EXPECT_EQ(parseReply(shortError.data(), len, kSeq, kPort).kind, ReplyState::Malformed);
    // An attribute running past the message is dropped, the ack stays.
    auto badAttr = message;
    // The first two bytes after nlmsgerr are the attribute's nla_len; 200 is more than the message
    // holds.
    uint16_t attrLen = 200;
    memcpy(badAttr.data() + NLMSG_HDRLEN + sizeof(nlmsgerr), &attrLen, sizeof attrLen);
    ReplyState s = parseReply(badAttr.data(), badAttr.size(), kSeq, kPort);
    EXPECT_EQ(s.kind, ReplyState::Acked);
    EXPECT_EQ(s.error, 1);
    EXPECT_EQ(s.extack, "");
}

TEST(AdapterNetlinkReply, ErrorOutsideTheErrnoRangeIsMalformed) {
    // Each value is written over the error field, which sits first in nlmsgerr right after the
    // netlink header. The cases are a positive value and two very negative ones, and each must
    // give Malformed.
    for (int32_t raw : {1, -4096, INT32_MIN}) {
        auto message = ack(0, "");
        memcpy(message.data() + NLMSG_HDRLEN, &raw, sizeof raw);
        EXPECT_EQ(parseReply(message.data(), message.size(), kSeq, kPort).kind, ReplyState::Malformed) << raw;
    }
}

TEST(AdapterNetlinkReply, ExtackTextIsBoundedAndStopsAtNul) {
    // A 1000-character text comes back cut to exactly kMaxExtackText characters.
    std::string longText(1000, 'k');
    auto message = ack(22, longText);
    EXPECT_EQ(parseReply(message.data(), message.size(), kSeq, kPort).extack.size(), AdapterNetlink::kMaxExtackText);
    // Without a terminator inside the attribute the text ends with it.
    auto unterminated = ack(22, "abcd");
    // The NUL after "abcd" inside the attribute becomes 'e', so the text ends only where the
    // attribute's 9 bytes end. Only the first five characters are compared.
    unterminated[NLMSG_HDRLEN + sizeof(nlmsgerr) + NLA_HDRLEN + 4] = 'e';
    EXPECT_EQ(parseReply(unterminated.data(), unterminated.size(), kSeq, kPort).extack.substr(0, 5), "abcde");
}

TEST(FirewallNftListing, RulesWithAndWithoutReadableParts) {
    const char* listing = R"({"nftables":[{"metainfo":{"version":"1.0.6"}},
      {"table":{"family":"inet","name":"velmo","handle":1}},
      {"rule":{"family":"inet","table":"velmo","chain":"input","handle":4,"comment":"velmoservice: d",
        "expr":[{"match":{"op":"==","left":{"payload":{"protocol":"ip","field":"daddr"}},"right":{"prefix":{"addr":"10.0.0.0","len":8}}}},{"drop":null}]}},
      {"rule":{"family":"inet","table":"velmo","chain":"input","handle":5,"comment":"velmoservice: d",
        "expr":[{"match":{"op":"==","left":{"payload":{"protocol":"ip","field":"daddr"}},"right":"10.1.1.1"}},{"counter":{"packets":1,"bytes":2}}]}},
      {"rule":{"family":"inet","table":"velmo","chain":"input","handle":6,"comment":"x",
        "expr":[{"match":{"op":"==","left":{"payload":{"protocol":"ip","field":"daddr"}},"right":{"set":["10.0.0.1"]}}},{"accept":null}]}},
      {"rule":{"family":"inet","table":"velmo","chain":"input","handle":"7","comment":"velmoservice: d","expr":[]}},
      {"rule":{"family":"inet","table":"velmo","chain":"input","handle":8,"expr":[{"accept":null}]}},
      {"rule":[1,2]}]})";
    // Of the six rule entries, handles 4, 5 and 6 are kept. Handle 7 is a string, 8 has no
    // comment, and the last rule is an array rather than an object. Handle 6's comment "x" shows
    // that the comment's wording is not checked.
    auto rules = parseNftRuleListing(listing);
    ASSERT_TRUE(rules);
    ASSERT_EQ(rules->size(), 3u) << "a handle that is no number and a rule without comment are not ours";
    // allow follows the rule's verdict: drop gives false, accept gives true, and a counter alone
    // gives no value. localAddresses comes from the ip daddr match: a prefix as addr/len, a single
    // address as written, and a set as none.
    EXPECT_EQ((*rules)[0].record.handle, 4u);
    EXPECT_EQ((*rules)[0].record.allow, false);
    EXPECT_EQ((*rules)[0].record.localAddresses, "10.0.0.0/8");
    EXPECT_EQ((*rules)[1].record.allow, std::nullopt);
    EXPECT_EQ((*rules)[1].record.localAddresses, "10.1.1.1");
    EXPECT_EQ((*rules)[2].record.allow, true);
    EXPECT_EQ((*rules)[2].record.localAddresses, std::nullopt);
}

TEST(FirewallNftListing, UnreadableListings) {
    // Each of these lacks a readable "nftables" array, so parsing fails. An empty array is a
    // readable listing with no rules, which keeps a failed listing apart from an empty one.
    for (const char* text : {"", "not json", "[]", "{}", R"({"nftables":{}})", R"({"nftables":[)"})
        EXPECT_FALSE(parseNftRuleListing(text)) << text;
    auto empty = parseNftRuleListing(R"({"nftables":[]})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// A ruleset in nft's JSON: chains and rules given as compact objects.
std::string rulesetOf(const std::vector<std::string>& items) {
    // The metainfo entry always comes first, so each item is appended after a comma; an empty item
    // list leaves only metainfo.
    std::string text = R"({"nftables":[{"metainfo":{"json_schema_version":1}})";
    for (const std::string& item : items) text += "," + item;
    return text + "]}";
}

// Handle, type and prio are the same fixed values for every base chain built here; only family,
// table, name, hook and policy vary.
std::string baseChain(const char* family, const char* table, const char* name, const char* hook, const char* policy) {
    return std::string(R"({"chain":{"family":")") + family + R"(","table":")" + table + R"(","name":")" + name +
           R"(","handle":1,"type":"filter","hook":")" + hook + R"(","prio":0,"policy":")" + policy + R"("}})";
}

// A chain without hook or policy, reached only through jump or goto.
std::string regularChain(const char* family, const char* table, const char* name) {
    return std::string(R"({"chain":{"family":")") + family + R"(","table":")" + table + R"(","name":")" + name +
           R"(","handle":2}})";
}

// Every rule gets handle 9, and the statement is the single element of its expression list.
std::string ruleIn(const char* family, const char* table, const char* chain, const char* statement) {
    return std::string(R"({"rule":{"family":")") + family + R"(","table":")" + table + R"(","chain":")" + chain +
           R"(","handle":9,"expr":[)" + statement + "]}}";
}

// The named verdict maps of the cases below, as "nft -j list map" gives them;
// any other map cannot be listed.
std::optional<NftVerdicts> mapOf(const std::string&, const std::string&, const std::string& name) {
    // Each named map is produced by parsing a one-map ruleset, so these cases go through
    // parseNftMapVerdicts too.
    auto map = [](const char* elements) {
        return parseNftMapVerdicts(
            rulesetOf({std::string(R"({"map":{"family":"inet","name":"m","table":"t","type":"ifname","handle":3,)"
                                   R"("map":"verdict","elem":[)") +
                       elements + "]}}"}));
    };
    // "drops" pairs an accept for another interface with a drop for velmo-server. "empty" has no
    // elements. Any other name, such as "unlisted", gets nullopt.
    if (name == "drops") return map(R"(["eth9",{"accept":null}],["velmo-server",{"drop":null}])");
    if (name == "jumps") return map(R"(["velmo-server",{"jump":{"target":"checks"}}])");
    if (name == "accepts") return map(R"(["velmo-server",{"accept":null}])");
    if (name == "empty") return map("");
    return std::nullopt;
}

// "velmo" is passed as the table to pass over. As the "our own table" case shows, only its inet
// chain is left out and its ip chain still counts. An unparsable ruleset yields the single entry
// "unreadable", which matches no expected list.
std::vector<std::string> placesOf(const std::vector<std::string>& items, std::vector<std::string> excluded = {}) {
    auto ruleset = parseNftRuleset(rulesetOf(items));
    std::vector<std::string> names;
    if (!ruleset) return {"unreadable"};
    for (const auto& chain : nftRulePlaces(*ruleset, "velmo", excluded, mapOf))
        names.push_back(chain.family + " " + chain.table + " " + chain.name);
    return names;
}

// A place is a base chain of family ip, inet or netdev on the input, prerouting or ingress hook.
// Input chains count under any policy. Prerouting and ingress chains count only when they can
// drop: by policy, by a drop or reject rule of their own, by a verdict map entry, or by following
// jump and goto through chains of the same table. Loops end, and a chain of the same name in
// another table is not followed.
TEST(FirewallNftRuleset, PlacesAreTheBaseChainsWhereTheHostDecidesOnIpv4Input) {
    using V = std::vector<std::string>;
    // `what` labels the case in failure output; `places` is the expected list in order.
    struct Case {
        const char* what;
        std::vector<std::string> items;
        V places;
    } cases[] = {
        {"input chains of ip and inet, any policy",
         {baseChain("inet", "filter", "input", "input", "drop"), baseChain("ip", "filter", "INPUT", "input", "accept")},
         V{"inet filter input", "ip filter INPUT"}},
        {"ip6, arp and bridge are not IPv4 input",
         {baseChain("ip6", "filter", "INPUT", "input", "drop"), baseChain("bridge", "f", "in", "input", "drop"),
          baseChain("arp", "f", "in", "input", "drop"), baseChain("ip6", "f", "pre", "prerouting", "drop")},
         V{}},
        {"ingress of netdev and inet: by policy, by a rule; not when it cannot drop",
         {baseChain("netdev", "f", "ing", "ingress", "drop"), baseChain("inet", "f", "ing", "ingress", "drop"),
          baseChain("netdev", "g", "ing", "ingress", "accept"), ruleIn("netdev", "g", "ing", R"({"drop":null})"),
          baseChain("netdev", "h", "ing", "ingress", "accept"), ruleIn("netdev", "h", "ing", R"({"counter":null})"),
          baseChain("inet", "h", "ing", "ingress", "accept"), baseChain("netdev", "h", "eg", "egress", "drop")},
         V{"netdev f ing", "inet f ing", "netdev g ing"}},
        {"anonymous verdict maps: a drop, a jump to a chain that drops; not one of accepts",
         {baseChain("inet", "t", "pre1", "prerouting", "accept"),
          ruleIn("inet", "t", "pre1",
                 R"({"vmap":{"key":{"meta":{"key":"iifname"}},"data":{"set":[["velmo-server",{"drop":null}]]}}})"),
          baseChain("inet", "t", "pre2", "prerouting", "accept"),
          ruleIn("inet", "t", "pre2",
                 R"({"vmap":{"key":{"meta":{"key":"iifname"}},"data":{"set":[["velmo-server",{"jump":{"target":"checks"}}]]}}})"),
          regularChain("inet", "t", "checks"), ruleIn("inet", "t", "checks", R"({"reject":null})"),
          baseChain("netdev", "t", "ing", "ingress", "accept"),
          ruleIn("netdev", "t", "ing",
                 R"({"vmap":{"key":{"meta":{"key":"iifname"}},"data":{"set":[["lo",{"accept":null}]]}}})")},
         V{"inet t pre1", "inet t pre2"}},
        {"named verdict maps: by their elements; one that cannot be listed counts as a drop",
         {baseChain("inet", "t", "pre1", "prerouting", "accept"),
          ruleIn("inet", "t", "pre1", R"({"vmap":{"key":{"meta":{"key":"iifname"}},"data":"@drops"}})"),
          baseChain("inet", "t", "pre2", "prerouting", "accept"),
          ruleIn("inet", "t", "pre2", R"({"vmap":{"key":{"meta":{"key":"iifname"}},"data":"@jumps"}})"),
          regularChain("inet", "t", "checks"), ruleIn("inet", "t", "checks", R"({"drop":null})"),
          baseChain("inet", "t", "pre3", "prerouting", "accept"),
          ruleIn("inet", "t", "pre3", R"({"vmap":{"key":{"meta":{"key":"iifname"}},"data":"@accepts"}})"),
          ruleIn("inet", "t", "pre3", R"({"vmap":{"key":{"meta":{"key":"iifname"}},"data":"@empty"}})"),
          baseChain("netdev", "t", "ing", "ingress", "accept"),
          ruleIn("netdev", "t", "ing", R"({"vmap":{"key":{"meta":{"key":"iifname"}},"data":"@unlisted"}})")},
         V{"inet t pre1", "inet t pre2", "netdev t ing"}},
        {"regular chains and other hooks are not places",
         {regularChain("inet", "filter", "extra"), baseChain("inet", "filter", "out", "output", "drop"),
          baseChain("inet", "filter", "fwd", "forward", "drop")},
         V{}},
        {"our own table is not a place",
         {baseChain("inet", "velmo", "input", "input", "accept"), baseChain("ip", "velmo", "input", "input", "drop")},
         V{"ip velmo input"}},
        {"prerouting: by policy, by its own drop, by a reject two jumps away",
         {baseChain("inet", "raw", "pre1", "prerouting", "drop"), baseChain("inet", "raw", "pre2", "prerouting", "accept"),
          ruleIn("inet", "raw", "pre2", R"({"drop":null})"), baseChain("inet", "raw", "pre3", "prerouting", "accept"),
          ruleIn("inet", "raw", "pre3", R"({"jump":{"target":"a"}})"), regularChain("inet", "raw", "a"),
          ruleIn("inet", "raw", "a", R"({"goto":{"target":"b"}})"), regularChain("inet", "raw", "b"),
          ruleIn("inet", "raw", "b", R"({"reject":{"type":"icmp","expr":"port-unreachable"}})")},
         V{"inet raw pre1", "inet raw pre2", "inet raw pre3"}},
        {"prerouting that cannot drop, a jump loop, a drop in another table's chain of the same name",
         {baseChain("inet", "nat", "pre", "prerouting", "accept"), ruleIn("inet", "nat", "pre", R"({"jump":{"target":"loop"}})"),
          regularChain("inet", "nat", "loop"), ruleIn("inet", "nat", "loop", R"({"jump":{"target":"pre"}})"),
          regularChain("inet", "other", "loop"), ruleIn("inet", "other", "loop", R"({"drop":null})")},
         V{}},
    };
    // Each case runs alone through placesOf with nothing excluded.
    for (const Case& c : cases) EXPECT_EQ(placesOf(c.items), c.places) << c.what;
    // Excluded entries are "family table" strings. Here the inet firewalld table's input chain is
    // left out, leaving only filter's.
    EXPECT_EQ(placesOf({baseChain("inet", "firewalld", "filter_INPUT", "input", "accept"),
                        baseChain("inet", "filter", "input", "input", "drop")},
                       {"inet firewalld"}),
              V{"inet filter input"});
}

// Only maps whose data is "verdict" are read: a mark map fails, and so do empty text, a bare array
// and a map entry that is not an object. Inside a verdict map, an element that is no pair (the 7)
// is skipped. A concatenated key still yields its goto target "x" and no drop.
TEST(FirewallNftRuleset, MapListingsOfVerdictMapsOnly) {
    EXPECT_FALSE(parseNftMapVerdicts(rulesetOf({R"({"map":{"family":"inet","name":"m","table":"t","type":"ipv4_addr",)"
                                                R"("map":"mark","elem":[["10.0.0.1",1]]}})"})))
        << "not a verdict map";
    for (const char* text : {"", "[]", R"({"nftables":[{"map":7}]})"}) EXPECT_FALSE(parseNftMapVerdicts(text)) << text;
    auto odd = parseNftMapVerdicts(rulesetOf({R"({"map":{"map":"verdict","elem":[[{"concat":["a",1]},{"goto":{"target":"x"}}],7]}})"}));
    ASSERT_TRUE(odd);
    EXPECT_FALSE(odd->dropsOrRejects);
    EXPECT_EQ(odd->targets, std::vector<std::string>{"x"});
}

TEST(FirewallNftRuleset, UnreadableRulesetsAndPartsSkipped) {
    for (const char* text : {"", "[]", R"({"nftables":7})", R"({"nftables":[)"}) EXPECT_FALSE(parseNftRuleset(text)) << text;
    // A chain whose family is a number and a chain given as an array are dropped, as is the rule
    // whose expr is an object. The rule whose expressions hold a number and a jump with a numeric
    // target is kept, but it yields no target.
    auto odd = parseNftRuleset(rulesetOf({R"({"chain":{"family":4,"table":"t","name":"c"}})", R"({"chain":[]})",
                                          R"({"rule":{"family":"ip","table":"t","chain":"c","expr":{}}})",
                                          R"({"rule":{"family":"ip","table":"t","chain":"c","expr":[7,{"jump":{"target":3}}]}})"}));
    ASSERT_TRUE(odd);
    EXPECT_TRUE(odd->chains.empty());
    ASSERT_EQ(odd->rules.size(), 1u);
    EXPECT_TRUE(odd->rules[0].verdicts.targets.empty());
    // A base chain listed without a policy reads as "accept".
    auto policyless = parseNftRuleset(rulesetOf({R"({"chain":{"family":"ip","table":"t","name":"c","hook":"input"}})"}));
    ASSERT_TRUE(policyless);
    EXPECT_EQ(policyless->chains[0].policy, "accept");
}

TEST(FirewallIptablesListing, PositionsCommentsTargetsAndQuotes) {
    const char* listing =
        "-P INPUT DROP\n"
        "-N ufw-before-input\n"
        "-A INPUT -j ufw-before-input\n"
        "-A ufw-before-input -i lo -j ACCEPT\n"
        "-A INPUT -d 10.0.0.0/8 -i velmo-server -p tcp -m comment --comment \"velmoservice: Allow velmo server to work\" -j DROP\n"
        "-A INPUT -d 172.30.0.0/16 -m comment --comment \"say \\\"hi\\\" \\\\ there\" -j REJECT --reject-with icmp-port-unreachable\n"
        "-A INPUT -s 192.0.2.1/32 -m comment --comment plain -j ACCEPT\n"
        "-A INPUT -d notanaddress -j ACCEPT\n";
    // Only -A lines of the named chain come back, numbered from 1 in listing order as their
    // handle, since iptables addresses rules by position. The jump to ufw-before-input is handle
    // 1, the DROP rule handle 2. -P and -N lines and other chains' rules are not counted.
    auto rules = parseIptablesRules(listing, "INPUT");
    ASSERT_TRUE(rules);
    ASSERT_EQ(rules->size(), 5u) << "only the INPUT rules";
    EXPECT_EQ((*rules)[0].record.handle, 1u);
    EXPECT_EQ((*rules)[0].record.comment, "");
    EXPECT_EQ((*rules)[0].record.allow, false) << "a jump is no accept";
    EXPECT_EQ((*rules)[1].record.handle, 2u);
    EXPECT_EQ((*rules)[1].record.comment, "velmoservice: Allow velmo server to work");
    EXPECT_EQ((*rules)[1].record.allow, false);
    EXPECT_EQ((*rules)[1].record.localAddresses, "10.0.0.0/8");
    EXPECT_EQ((*rules)[2].record.comment, "say \"hi\" \\ there");
    // `words` keeps the rule's tokens, so the reject type's argument is its last one.
    EXPECT_EQ((*rules)[2].words.back(), "icmp-port-unreachable");
    EXPECT_EQ((*rules)[3].record.comment, "plain");
    EXPECT_EQ((*rules)[3].record.allow, true);
    EXPECT_EQ((*rules)[3].record.localAddresses, std::nullopt) << "a source is no local address";
    // A -d value that is not an IPv4 prefix gives no local address.
    EXPECT_EQ((*rules)[4].record.localAddresses, std::nullopt);
    // An unterminated quote makes the whole listing unreadable, while empty text is a readable
    // listing with no rules.
    EXPECT_FALSE(parseIptablesRules("-A INPUT -m comment --comment \"open\n", "INPUT"));
    auto empty = parseIptablesRules("", "INPUT");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(FirewallTexts, Ipv4PrefixesZoneNamesAndTheRichRule) {
    // A bare address is accepted. A prefix length must be plain decimal from 0 to 32 with nothing
    // after it. Empty text, an address without a length, letters, IPv6 and option-like text are
    // refused.
    for (const char* good : {"172.30.0.0/16", "10.0.0.1", "0.0.0.0/0", "1.2.3.4/32"}) EXPECT_TRUE(isIpv4Prefix(good)) << good;
    for (const char* bad : {"", "/16", "172.30.0.0/", "172.30.0.0/33", "172.30.0.0/1a", "172.30.0.0/016x",
                            "a.b.c.d/8", "172.30.0.0/16 accept", "::1/128", "-I"})
        EXPECT_FALSE(isIpv4Prefix(bad)) << bad;
    // Letters, digits, '-' and '_' pass, as in "my-zone_2". A leading '-', a space, a quote, a
    // newline or empty text is refused.
    for (const char* good : {"block", "public", "my-zone_2"}) EXPECT_TRUE(isFirewalldZoneName(good)) << good;
    for (const char* bad : {"", "-x", "a b", "a\"b", "zone\n"}) EXPECT_FALSE(isFirewalldZoneName(bad)) << bad;
    // With allow true the rich rule matches TCP to the destination prefix and ends in accept.
    EXPECT_EQ(firewalldRichRule("172.30.0.0/16", true),
              "rule family=\"ipv4\" destination address=\"172.30.0.0/16\" protocol value=\"tcp\" accept");
}

// ---- firewalld's zones ----

constexpr const char* kZoneRule = "rule family=\"ipv4\" destination address=\"172.30.0.0/16\" protocol value=\"tcp\" accept";

// One zone as "firewall-cmd --list-all-zones" prints it.
std::string zoneText(const std::string& name, const std::string& target, const std::string& interfaces,
                     const std::string& sources = "", bool ours = false) {
    // The header gets " (active)" only when the zone has interfaces or sources. The tab-indented
    // line after forward-ports is a continuation entry that must not be read as a rich rule. With
    // `ours`, kZoneRule is the zone's only rich rule.
    return name + (interfaces.empty() && sources.empty() ? "" : " (active)") + "\n  target: " + target +
           "\n  icmp-block-inversion: no\n  interfaces: " + interfaces + "\n  sources: " + sources +
           "\n  services: \n  ports: \n  protocols: \n  forward: no\n  masquerade: no\n  forward-ports: \n"
           "\tport=80:proto=tcp:toport=8080:toaddr=\n  source-ports: \n  icmp-blocks: \n  rich rules: " +
           (ours ? std::string("\n\t") + kZoneRule : std::string()) + "\n\n";
}

TEST(FirewalldZones, ListingReadAsFirewallCmdPrintsIt) {
    // Interfaces and sources are split on spaces and keep their order.
    auto zones = parseFirewalldZones(zoneText("block", "%%REJECT%%", "velmo-server eth1", "", true) +
                                     zoneText("trusted", "ACCEPT", "", "10.0.0.0/8 192.0.2.0/24"));
    ASSERT_TRUE(zones);
    ASSERT_EQ(zones->size(), 2u);
    EXPECT_EQ((*zones)[0].name, "block");
    EXPECT_EQ((*zones)[0].target, "%%REJECT%%");
    EXPECT_EQ((*zones)[0].interfaces, (std::vector<std::string>{"velmo-server", "eth1"}));
    EXPECT_EQ((*zones)[0].richRules, std::vector<std::string>{kZoneRule}) << "a forward port is not a rich rule";
    EXPECT_EQ((*zones)[1].sources, (std::vector<std::string>{"10.0.0.0/8", "192.0.2.0/24"}));
    // A property line before any zone header is refused, and so is a zone named twice. Empty text
    // is a readable listing with no zones.
    EXPECT_FALSE(parseFirewalldZones("  target: ACCEPT\n")) << "a property before any zone";
    EXPECT_FALSE(parseFirewalldZones(zoneText("drop", "DROP", "eth1") + zoneText("drop", "DROP", "")))
        << "a zone named twice";
    EXPECT_TRUE(parseFirewalldZones("")->empty());
}

TEST(FirewalldZones, TheRuleGoesOnlyWhereItAdmitsNothingButVelmoServer) {
    using V = std::vector<std::string>;
    const std::string publicZone = zoneText("public", "default", "eth0");
    // `zone` is the one chosen, empty when refused, and `bind` is whether velmo-server still has
    // to be added to it. `removeFrom` lists zones whose copy of the rule goes, and `refusal` is
    // the text given when no zone is chosen.
    struct Case {
        const char* what;
        std::string zones, defaultZone;
        std::string zone;
        bool bind;
        V removeFrom;
        std::string refusal;
    } cases[] = {
        {"unbound: block", publicZone + zoneText("block", "%%REJECT%%", "") + zoneText("drop", "DROP", ""), "public",
         "block", true, {}, ""},
        {"unbound, block is the default: drop, and our copy in block goes",
         zoneText("block", "%%REJECT%%", "", "", true) + zoneText("drop", "DROP", ""), "block", "drop", true, {"block"}, ""},
        {"unbound, block holds another interface or admits by default: drop",
         zoneText("block", "%%REJECT%%", "eth1") + zoneText("drop", "DROP", ""), "public", "drop", true, {}, ""},
        {"bound alone to a zone of the admin's: there, even one that admits", publicZone + zoneText("trusted", "ACCEPT", "velmo-server"),
         "public", "trusted", false, {}, ""},
        {"bound to a zone with another interface: refused, our copy there goes",
         zoneText("public", "default", "eth0 velmo-server", "", true), "drop", "", false, {"public"},
         "public: also holds interface eth0; velmo-server stays there without the rule"},
        {"bound to a zone with a source", zoneText("work", "default", "velmo-server", "10.0.0.0/8"), "public", "", false, {},
         "work: holds source 10.0.0.0/8; velmo-server stays there without the rule"},
        {"bound to the default zone", zoneText("block", "%%REJECT%%", "velmo-server", "", true), "block", "", false,
         {"block"}, "block: the default zone, which also serves every interface of no zone; velmo-server stays there "
                    "without the rule"},
        {"unbound, no free zone: the fallback",
         zoneText("block", "ACCEPT", "") + zoneText("drop", "DROP", "", "192.0.2.0/24"), "public", "", false, {},
         "block: admits by default (target ACCEPT); drop: holds source 192.0.2.0/24; velmo-server stays in the default "
         "zone without the rule"},
        {"unbound, neither zone exists", publicZone, "public", "", false, {},
         "block: no such zone; drop: no such zone; velmo-server stays in the default zone without the rule"},
    };
    // When unbound, block is tried and then drop. A candidate is passed over when it is the
    // default, holds another interface or a source, or admits by default; the refusal joins each
    // candidate's reason. When bound, the zone is kept unless it holds another interface or a
    // source or is the default. ruleThere stays false in every case because no chosen zone already
    // lists the rule.
    for (const Case& c : cases) {
        auto zones = parseFirewalldZones(c.zones);
        ASSERT_TRUE(zones) << c.what;
        FirewalldPlan plan = firewalldPlan(*zones, c.defaultZone, "velmo-server", kZoneRule);
        EXPECT_EQ(plan.zone, c.zone) << c.what;
        EXPECT_EQ(plan.bind, c.bind) << c.what;
        EXPECT_FALSE(plan.ruleThere) << c.what;
        EXPECT_EQ(plan.removeFrom, c.removeFrom) << c.what;
        EXPECT_EQ(plan.refusal, c.refusal) << c.what;
    }
    // drop already holds velmo-server and lists kZoneRule, so the plan reports the rule as
    // present.
    auto bound = parseFirewalldZones(zoneText("drop", "DROP", "velmo-server", "", true));
    EXPECT_TRUE(firewalldPlan(*bound, "public", "velmo-server", kZoneRule).ruleThere) << "found in the listing";
}

}  // namespace
