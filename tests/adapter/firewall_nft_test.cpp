// The rule logic on the nftables host, in a network namespace of its own:
// host rulesets are set up with `nft -f`, results read back with `nft -j`.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "FirewallRule.h"
#include "NftablesFirewall.h"
#include "adapter_lab.h"

using namespace adapterlab;

// Sets up host rulesets with nft -f in the test's own namespace, runs ensureHost over
// CNftablesHost, and reads the result back as JSON that rulesIn boils down to one SeenRule per
// rule, in chain order. Every ruleset written by the fixture starts with "flush ruleset", and
// TearDown flushes again, so no table survives into the next test. The host gets a callback that
// reads firewalldRuns, which lets a test say firewalld is running without starting it. The cases
// cover which chains receive the rule, how rules already carrying our name are repaired, and that
// nothing else in the ruleset changes.
static ::testing::Environment* const namespaceEnvironment =
    ::testing::AddGlobalTestEnvironment(new NamespaceEnvironment);

namespace {

constexpr const char* kDescription = "Allow velmo server to work";
// The full comment the rule writes for the program name velmoservice: the name, a colon and a
// space, then the description.
constexpr const char* kComment = "velmoservice: Allow velmo server to work";

// What a test compares for each listed rule. A field stays empty (or false) when the rule has no
// matching expression.
struct SeenRule {
    std::string comment, verdict, daddr;
    bool hasCounter = false;
};

// Returns an empty list when the chain cannot be listed, so a missing chain reads as having no
// rules.
std::vector<SeenRule> rulesIn(const std::string& chain) {
    std::vector<SeenRule> rules;
    nlohmann::json listing = captureJson("nft -j list chain " + chain);
    if (!listing.is_object()) return rules;
    for (auto& item : listing.value("nftables", nlohmann::json::array())) {
        if (!item.contains("rule")) continue;
        SeenRule seen;
        seen.comment = item["rule"].value("comment", "");
        for (auto& s : item["rule"].value("expr", nlohmann::json::array())) {
            // When several expressions carry a verdict, the last one seen wins.
            for (const char* v : {"accept", "drop", "reject", "jump", "goto"})
                if (s.contains(v)) seen.verdict = v;
            if (s.contains("counter")) seen.hasCounter = true;
            if (s.contains("match") && s["match"]["left"].contains("payload") &&
                s["match"]["left"]["payload"].value("field", "") == "daddr") {
                auto& right = s["match"]["right"];
                seen.daddr = right.is_string() ? right.get<std::string>()
                                               : right["prefix"].value("addr", "") + "/" +
                                                     std::to_string(right["prefix"].value("len", 0));
            }
        }
        rules.push_back(seen);
    }
    return rules;
}

size_t oursIn(const std::string& chain) {
    size_t n = 0;
    // Counts comments that begin with "velmoservice", with its letter case, so "VelmoService: ..."
    // rules are not counted.
    for (const SeenRule& r : rulesIn(chain)) n += r.comment.rfind("velmoservice", 0) == 0;
    return n;
}

// The ruleset's text without our rules and without counter values.
std::string withoutOurs(const std::string& ruleset) {
    std::string out, line;
    std::istringstream lines(ruleset);
    while (std::getline(lines, line)) {
        // Matches the text form that nft list prints for our rules, so comparing the two outputs
        // shows whether anything besides our lines changed.
        if (line.find("comment \"velmoservice") != std::string::npos) continue;
        out += line + "\n";
    }
    return out;
}

struct FirewallNft : ::testing::Test {
    std::string dir;
    std::unique_ptr<FirewallRule> rule;
    // The host's callback reads this at every check, so a test can switch it between two ensure
    // calls.
    bool firewalldRuns = false;
    CNftablesHost host{[this] { return firewalldRuns; }};
    std::string error;
    uint32_t added = 0;

    void SetUp() override {
        ADAPTER_NEEDS_NAMESPACE();
        char pattern[] = "/tmp/velmo-nft-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        programAt("/usr/sbin/velmoservice");
    }
    void TearDown() override {
        run("nft flush ruleset");
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    // create_symlink throws if the link already exists, hence the remove first. A new FirewallRule
    // is built because the rule reads its program path from the link.
    void programAt(const std::string& path) {
        std::filesystem::remove(dir + "/exe");
        std::filesystem::create_symlink(path, dir + "/exe");
        rule = std::make_unique<FirewallRule>(dir + "/exe");
    }
    void ruleset(const std::string& text) {
        // The temporary ofstream is closed, and its text written out, at the end of this
        // statement, before nft reads the file. Because the file begins with "flush ruleset", one
        // nft -f run replaces the whole ruleset.
        std::ofstream(dir + "/prior.nft") << "flush ruleset\n" << text;
        ASSERT_EQ(run("nft -f " + dir + "/prior.nft"), 0) << text;
    }
    // A default-deny inet filter input chain with the given rules.
    void defaultDeny(const std::string& rules = "") {
        // The conntrack rule comes first, so after ensure ours is at index 0 and any prior rule
        // from the argument is at index 1 or later.
        ruleset("table inet filter {\n chain input {\n  type filter hook input priority filter; policy drop;\n"
                "  ct state established,related accept\n" +
                rules + " }\n}\n");
    }
    bool ensure() { return rule->ensureHost(host, "172.30.0.0/16", "velmo", kDescription, error, &added); }
};

// Three chains on the input hook for IPv4 traffic get the rule: inet filter input, ip legacyshape
// INPUT and the lower-priority inet lowprio in2. A regular chain that is only jumped to, the
// output hook and the ip6-only table get none.
TEST_F(FirewallNft, EveryInputChainGetsOneRuleAtItsHeadAndTwoStartsLeaveOne) {
    ruleset(R"(table inet filter {
 chain extra { tcp dport 22 accept; }
 chain input { type filter hook input priority filter; policy drop; ct state established,related accept; jump extra; }
 chain output { type filter hook output priority filter; policy accept; }
}
table ip legacyshape {
 chain INPUT { type filter hook input priority filter; policy drop; counter drop; }
}
table ip6 six { chain input { type filter hook input priority filter; policy drop; }; }
table inet lowprio { chain in2 { type filter hook input priority 10; policy accept; }; }
)");
    std::string before = capture("nft list ruleset");
    ASSERT_TRUE(ensure()) << error;
    // One rule for each of the three chains named in the loop below.
    EXPECT_EQ(added, 3u);
    ASSERT_TRUE(ensure()) << error;
    EXPECT_EQ(added, 0u) << "the second start finds every rule";
    for (const char* chain : {"inet filter input", "ip legacyshape INPUT", "inet lowprio in2"}) {
        auto rules = rulesIn(chain);
        ASSERT_FALSE(rules.empty()) << chain;
        EXPECT_EQ(rules[0].comment, kComment) << chain << ": at the head";
        EXPECT_EQ(rules[0].verdict, "accept") << chain;
        EXPECT_EQ(rules[0].daddr, "172.30.0.0/16") << chain;
        EXPECT_TRUE(rules[0].hasCounter) << chain;
        EXPECT_EQ(oursIn(chain), 1u) << chain;
    }
    for (const char* chain : {"inet filter extra", "inet filter output", "ip6 six input"})
        EXPECT_EQ(oursIn(chain), 0u) << chain << ": not a place that decides on IPv4 input";
    // nft list fails for a table that does not exist, so a nonzero status shows the rule logic
    // made no table of its own.
    EXPECT_NE(run("nft list table inet velmo"), 0) << "no table of our own";
    // Compares the whole ruleset before and after, with our lines taken out of both.
    EXPECT_EQ(withoutOurs(capture("nft list ruleset")), withoutOurs(before)) << "nothing else changed";
}

// pre accepts by policy but jumps to checks, which drops, so it can drop. pre2 drops by policy.
// pre3 only counts packets, and checks is not hooked at all.
TEST_F(FirewallNft, PreroutingChainsThatCanDropGetTheRule) {
    ruleset(R"(table inet raw {
 chain checks { ip saddr 192.0.2.0/24 drop; }
 chain pre { type filter hook prerouting priority raw; policy accept; jump checks; }
 chain pre2 { type filter hook prerouting priority mangle; policy drop; }
 chain pre3 { type filter hook prerouting priority -100; policy accept; counter; }
}
)");
    ASSERT_TRUE(ensure()) << error;
    EXPECT_EQ(oursIn("inet raw pre"), 1u) << "drops in a chain it jumps to";
    EXPECT_EQ(oursIn("inet raw pre2"), 1u) << "policy drop";
    EXPECT_EQ(oursIn("inet raw pre3"), 0u) << "cannot drop";
    EXPECT_EQ(oursIn("inet raw checks"), 0u);
}

// Drops the rule must get ahead of: verdict maps, anonymous and named, with
// a drop or a jump to a chain that drops; ingress chains of netdev and inet.
TEST_F(FirewallNft, DropsThroughVerdictMapsAndIngressChainsGetTheRuleAtTheirHead) {
    // An ingress chain needs its device on older kernels.
    ASSERT_EQ(run("ip tuntap add velmo-server mode tun"), 0);
    // places must each receive exactly one rule at their head; notPlaces must receive none.
    struct Case {
        const char* what;
        const char* ruleset;
        std::vector<const char*> places, notPlaces;
    } cases[] = {
        {"anonymous verdict map with a drop, one with a jump to a chain that drops",
         R"(table inet raw {
 chain checks { ip saddr 192.0.2.0/24 drop; }
 chain pre { type filter hook prerouting priority raw; policy accept; iifname vmap { "velmo-server" : drop }; }
 chain pre2 { type filter hook prerouting priority mangle; policy accept; iifname vmap { "velmo-server" : jump checks }; }
 chain pre3 { type filter hook prerouting priority -100; policy accept; iifname vmap { "lo" : accept }; }
})",
         {"inet raw pre", "inet raw pre2"},
         {"inet raw pre3", "inet raw checks"}},
        {"named verdict maps, listed on their own",
         R"(table inet raw {
 map drops { type ifname : verdict; elements = { "eth9" : accept, "velmo-server" : drop }; }
 map accepts { type ifname : verdict; elements = { "velmo-server" : accept }; }
 chain checks { reject; }
 map jumps { type ifname : verdict; elements = { "velmo-server" : goto checks }; }
 chain pre { type filter hook prerouting priority raw; policy accept; iifname vmap @drops; }
 chain pre2 { type filter hook prerouting priority mangle; policy accept; iifname vmap @jumps; }
 chain pre3 { type filter hook prerouting priority -100; policy accept; iifname vmap @accepts; }
})",
         {"inet raw pre", "inet raw pre2"},
         {"inet raw pre3"}},
        {"netdev ingress by policy or a rule, inet ingress by policy; not an ingress that cannot drop",
         R"(table netdev edge {
 chain ing { type filter hook ingress device "velmo-server" priority 0; policy drop; }
 chain ing2 { type filter hook ingress device "velmo-server" priority 10; policy accept; ip daddr 172.30.0.0/16 drop; }
 chain ing3 { type filter hook ingress device "velmo-server" priority 20; policy accept; counter; }
}
table inet edge {
 chain ing { type filter hook ingress device "velmo-server" priority 0; policy drop; }
})",
         {"netdev edge ing", "netdev edge ing2", "inet edge ing"},
         {"netdev edge ing3"}},
    };
    // Each ruleset replaces the previous one through its flush, but the tun device made above
    // stays for all three cases.
    for (const Case& c : cases) {
        ruleset(c.ruleset);
        ASSERT_TRUE(ensure()) << c.what << ": " << error;
        // One rule is added for each chain that can drop, and none anywhere else.
        EXPECT_EQ(added, c.places.size()) << c.what;
        for (const char* chain : c.places) {
            auto rules = rulesIn(chain);
            ASSERT_FALSE(rules.empty()) << c.what << ": " << chain;
            EXPECT_EQ(rules[0].comment, kComment) << c.what << ": " << chain << " at the head";
            EXPECT_EQ(rules[0].verdict, "accept") << c.what << ": " << chain;
            EXPECT_EQ(oursIn(chain), 1u) << c.what << ": " << chain;
        }
        for (const char* chain : c.notPlaces) EXPECT_EQ(oursIn(chain), 0u) << c.what << ": " << chain;
        // Running it again on the same ruleset must find every rule it added.
        ASSERT_TRUE(ensure()) << c.what << ": " << error;
        EXPECT_EQ(added, 0u) << c.what << ": the second check finds every rule";
    }
    // Removes the tun device made for the ingress chains.
    run("ip link del velmo-server");
}

// The check lists no set elements, yet a repair keeps a rule's own
// anonymous set whole.
TEST_F(FirewallNft, RepairNextToALargeSetKeepsTheRulesOwnSet) {
    std::string elements;
    for (int i = 0; i < 2000; ++i) elements += (i ? ", 10.1." : "10.1.") + std::to_string(i / 250) + "." + std::to_string(i % 250);
    ruleset("table inet filter {\n set blocked { type ipv4_addr; elements = { " + elements +
            " }; }\n chain input {\n  type filter hook input priority filter; policy drop;\n"
            "  ip saddr @blocked drop\n  iifname \"velmo-server\" tcp dport { 22, 80 } drop comment \"velmoservice: "
            "kept by the admin\"\n }\n}\n");
    // The rule with our name but another description has only its verdict repaired, so it must be
    // written back with its own { 22, 80 } set.
    ASSERT_TRUE(ensure()) << error;
    auto rules = rulesIn("inet filter input");
    // There are still two rules because a rule with our name exists, so nothing is added. The
    // repaired rule is still second.
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[1].verdict, "accept");
    EXPECT_NE(capture("nft list chain inet filter input").find("tcp dport { 22, 80 } accept"), std::string::npos);
    // The last of the 2000 elements is still there, so the repair did not rewrite the large named
    // set.
    EXPECT_NE(capture("nft list set inet filter blocked").find("10.1.7.249"), std::string::npos) << "the set is whole";
}

TEST_F(FirewallNft, DropRuleBecomesAccept) {
    defaultDeny(std::string("  iifname \"velmo-server\" ip daddr 172.30.0.0/16 ip protocol tcp counter drop comment \"") +
                kComment + "\"\n");
    // The counter and the comment stay; only drop becomes accept, and since our rule exists
    // nothing is added.
    ASSERT_TRUE(ensure()) << error;
    auto rules = rulesIn("inet filter input");
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[1].verdict, "accept");
    EXPECT_EQ(added, 0u);
}

TEST_F(FirewallNft, SameDescriptionAddressesReplaced) {
    defaultDeny(std::string("  iifname \"velmo-server\" ip daddr 10.0.0.0/8 ip protocol tcp drop comment \"") + kComment +
                "\"\n");
    ASSERT_TRUE(ensure()) << error;
    auto rules = rulesIn("inet filter input");
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[1].daddr, "172.30.0.0/16");
    // Both the addresses and the verdict are repaired, and the second change must not undo the
    // first.
    EXPECT_EQ(rules[1].verdict, "accept") << "the second repair keeps the first";
}

TEST_F(FirewallNft, OtherDescriptionVerdictOnly) {
    defaultDeny("  ip daddr 10.0.0.0/8 reject comment \"velmoservice: kept by the admin\"\n");
    ASSERT_TRUE(ensure()) << error;
    auto rules = rulesIn("inet filter input");
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[1].verdict, "accept");
    EXPECT_EQ(rules[1].daddr, "10.0.0.0/8");
    // With another description only the verdict changes; the addresses and the comment stay as
    // they were.
    EXPECT_EQ(rules[1].comment, "velmoservice: kept by the admin");
}

TEST_F(FirewallNft, TwoRulesOfTheNameBothRepaired) {
    defaultDeny(std::string("  ip daddr 10.0.0.0/8 drop comment \"") + kComment + "\"\n" +
                "  ip daddr 192.0.2.0/24 drop comment \"" + kComment + "\"\n" +
                "  ip daddr 198.51.100.0/24 drop comment \"someone else\"\n");
    ASSERT_TRUE(ensure()) << error;
    auto rules = rulesIn("inet filter input");
    ASSERT_EQ(rules.size(), 4u);
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(rules[i].verdict, "accept");
        EXPECT_EQ(rules[i].daddr, "172.30.0.0/16");
    }
    // Both rules with our full comment are repaired (indices 1 and 2 after the conntrack rule),
    // and the rule with another comment stays a drop.
    EXPECT_EQ(rules[3].verdict, "drop") << "a foreign rule is left alone";
}

TEST_F(FirewallNft, NameInAnotherCaseGetsOneAdded) {
    defaultDeny("  ip daddr 10.0.0.0/8 drop comment \"VelmoService: Allow velmo server to work\"\n");
    ASSERT_TRUE(ensure()) << error;
    auto rules = rulesIn("inet filter input");
    // The comment differs only in letter case, so it is not ours: a new rule goes to the head and
    // the old one, now third, stays a drop.
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0].comment, kComment);
    EXPECT_EQ(rules[2].verdict, "drop");
}

TEST_F(FirewallNft, NameWithNftSyntaxIsStoredLiterally) {
    defaultDeny();
    // The file name is cut at its last dot, so the rule name becomes we"ird; drop; x. The test
    // checks that it reaches nft as plain comment text.
    programAt(dir + "/we\"ird; drop; x.bin");
    ASSERT_TRUE(ensure()) << error;
    auto rules = rulesIn("inet filter input");
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].comment, "we\"ird; drop; x: Allow velmo server to work");
    EXPECT_EQ(rules[0].verdict, "accept");
    // The second call finds the rule by the same literal comment, so the chain still holds two
    // rules.
    ASSERT_TRUE(ensure()) << error;
    EXPECT_EQ(rulesIn("inet filter input").size(), 2u) << "found again by its literal name";
}

// A table inet velmo that holds nothing but our rule is deleted. Once it also holds another rule
// it stays, and because its chain already has our rule nothing is added to it.
TEST_F(FirewallNft, OwnTableOfEarlierVersionsGoesOnlyWhenItHoldsOnlyOurRule) {
    const std::string own = std::string("table inet velmo {\n chain input {\n  type filter hook input priority filter; "
                                        "policy accept;\n  iifname \"velmo-server\" ip daddr 172.30.0.0/16 ip protocol "
                                        "tcp counter accept comment \"") +
                            kComment + "\"\n";
    ruleset(own + " }\n}\n");
    ASSERT_TRUE(ensure()) << error;
    EXPECT_NE(run("nft list table inet velmo"), 0) << "removed";
    ruleset(own + "  tcp dport 22 accept\n }\n}\n");
    ASSERT_TRUE(ensure()) << error;
    EXPECT_EQ(run("nft list table inet velmo"), 0) << "a foreign rule keeps it";
    EXPECT_EQ(oursIn("inet velmo input"), 1u) << "and nothing is added there";
}

TEST_F(FirewallNft, TablesOfARunningFirewalldAreLeftToIt) {
    ruleset(R"(table inet firewalld { chain filter_INPUT { type filter hook input priority filter + 10; policy accept; reject; }; }
table inet filter { chain input { type filter hook input priority filter; policy drop; }; }
)");
    firewalldRuns = true;
    // While firewalld is said to run, its table is skipped and only inet filter input gets the
    // rule.
    ASSERT_TRUE(ensure()) << error;
    EXPECT_EQ(oursIn("inet firewalld filter_INPUT"), 0u);
    EXPECT_EQ(oursIn("inet filter input"), 1u);
    firewalldRuns = false;
    // Once firewalldRuns is false, filter_INPUT, whose rule rejects, is treated like any other
    // chain and gets the rule.
    ASSERT_TRUE(ensure()) << error;
    EXPECT_EQ(oursIn("inet firewalld filter_INPUT"), 1u) << "a table left behind is a table like any other";
}

// With no chain there is nowhere to add the rule: nothing is added and no table is created, so the
// listing stays empty.
TEST_F(FirewallNft, EmptyRulesetNeedsNothing) {
    ruleset("");
    ASSERT_TRUE(ensure()) << error;
    EXPECT_EQ(added, 0u);
    EXPECT_EQ(capture("nft list ruleset"), "");
}

}  // namespace
