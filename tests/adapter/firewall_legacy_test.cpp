// The rule logic on the legacy xtables through iptables-legacy, in a network
// namespace of its own: prior rules set up with iptables-legacy, results read
// back with iptables-legacy -S. Skips where the kernel has no legacy xtables.

#include <gtest/gtest.h>

#include <filesystem>

#include "FirewallRule.h"
#include "IptablesLegacyFirewall.h"
#include "adapter_lab.h"

using namespace adapterlab;

// Runs the rule logic against legacy xtables inside the namespace that NamespaceEnvironment sets
// up for the whole test program. Every test starts from an INPUT chain that SetUp flushed and set
// to policy DROP. It then builds prior rules with iptables-legacy commands, calls the rule logic,
// and compares the "-A INPUT" lines of iptables-legacy -S with exact expected text, so each quote
// and each option order matters. The rule is built from a temporary link to
// /usr/sbin/velmoservice, which is why every expected comment begins with "velmoservice:".
// TearDown puts the policy back to ACCEPT.
static ::testing::Environment* const namespaceEnvironment =
    ::testing::AddGlobalTestEnvironment(new NamespaceEnvironment);

namespace {

constexpr const char* kDescription = "Allow velmo server to work";

// Per-test state. dir holds the program link, rule is rebuilt in each SetUp, and added receives
// the number of rules the last ensureHost call created (1 when it had to add, 0 when it found
// ours).
struct FirewallLegacy : ::testing::Test {
    std::string dir;
    std::unique_ptr<FirewallRule> rule;
    CIptablesLegacyHost host;
    std::string error;
    uint32_t added = 0;

    void SetUp() override {
        ADAPTER_NEEDS_NAMESPACE();
        // -w 5 waits up to five seconds for the xtables lock. A failing list means there is no
        // legacy table to test, so the test is skipped rather than failed.
        if (run("iptables-legacy -w 5 -L INPUT -n") != 0)
            GTEST_SKIP() << "this kernel has no legacy xtables (iptables-legacy -L fails)";
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array and not a
        // string literal.
        char pattern[] = "/tmp/velmo-legacy-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // The target need not exist: the rule reads only the link's text, and its file name
        // "velmoservice" becomes the rule name.
        std::filesystem::create_symlink("/usr/sbin/velmoservice", dir + "/exe");
        rule = std::make_unique<FirewallRule>(dir + "/exe");
        // With an empty chain and a DROP policy, the only "-A INPUT" lines later are the ones a
        // test made and the ones the rule logic made. The && sets the policy only after the flush
        // succeeded.
        ASSERT_EQ(run("iptables-legacy -w 5 -F INPUT && iptables-legacy -w 5 -P INPUT DROP"), 0);
    }
    void TearDown() override {
        // Uses ";" so the ACCEPT policy is restored even if the flush fails.
        run("iptables-legacy -w 5 -F INPUT; iptables-legacy -w 5 -P INPUT ACCEPT");
        std::error_code ec;
        // dir is empty when SetUp skipped before mkdtemp. The error_code overload keeps a failed
        // removal from throwing out of TearDown.
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    bool ensure() { return rule->ensureHost(host, "172.30.0.0/16", "velmo", kDescription, error, &added); }
    // rfind(..., 0) == 0 is a prefix test, so the "-P INPUT DROP" line is dropped and index 0 is
    // the head of the chain.
    std::vector<std::string> inputRules() {
        std::vector<std::string> lines;
        std::istringstream text(capture("iptables-legacy -w 5 -S INPUT"));
        for (std::string line; std::getline(text, line);)
            if (line.rfind("-A INPUT ", 0) == 0) lines.push_back(line);
        return lines;
    }
};

// Our rule must go ahead of the conntrack rule that was already there. A second call must find it
// by its comment and add nothing, leaving two rules.
TEST_F(FirewallLegacy, AddedAtTheHeadOnceWithEveryProperty) {
    ASSERT_EQ(run("iptables-legacy -w 5 -A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT"), 0);
    ASSERT_TRUE(ensure()) << error;
    EXPECT_EQ(added, 1u);
    ASSERT_TRUE(ensure()) << error;
    EXPECT_EQ(added, 0u);
    auto rules = inputRules();
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0], "-A INPUT -d 172.30.0.0/16 -i velmo-server -p tcp -m comment --comment \"velmoservice: "
                        "Allow velmo server to work\" -j ACCEPT");
}

TEST_F(FirewallLegacy, RepairsKeepWhatTheDescriptionDoesNotCover) {
    ASSERT_EQ(run("iptables-legacy -w 5 -A INPUT -d 10.0.0.0/8 -i velmo-server -p tcp -m comment --comment "
                  "'velmoservice: Allow velmo server to work' -j DROP"),
              0);
    // In the shell, 'the admin''s' joins 'the admin' and 's', so the stored comment is
    // "velmoservice: the admins". It has our name but another description.
    ASSERT_EQ(run("iptables-legacy -w 5 -A INPUT -d 192.0.2.0/24 -p udp -m comment --comment 'velmoservice: the admin''s' "
                  "-j REJECT --reject-with icmp-port-unreachable"),
              0);
    ASSERT_EQ(run("iptables-legacy -w 5 -A INPUT -d 198.51.100.0/24 -m comment --comment 'VelmoService: other case' -j DROP"),
              0);
    ASSERT_TRUE(ensure()) << error;
    // Neither repaired rule counts as missing, so nothing is added even though only the first one
    // has our full comment.
    EXPECT_EQ(added, 0u) << "rules of the name exist";
    auto rules = inputRules();
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0], "-A INPUT -d 172.30.0.0/16 -i velmo-server -p tcp -m comment --comment \"velmoservice: "
                        "Allow velmo server to work\" -j ACCEPT")
        << "verdict and addresses repaired";
    EXPECT_EQ(rules[1], "-A INPUT -d 192.0.2.0/24 -p udp -m comment --comment \"velmoservice: the admins\" -j ACCEPT")
        << "only the verdict repaired";
    // The name is matched with its letter case, so this DROP rule is neither repaired nor counted.
    EXPECT_EQ(rules[2], "-A INPUT -d 198.51.100.0/24 -m comment --comment \"VelmoService: other case\" -j DROP")
        << "another letter case is not ours";
}

// The INPUT chain's one place, with a command of another root tool that runs
// right after each listing (between the rule logic's look and its repair).
class ChangedAfterListing : public CFirewallBackend {
public:
    // Wraps one real place and passes every call through to it. The only change is that list runs
    // command after the inner listing.
    ChangedAfterListing(std::shared_ptr<CFirewallBackend> inner, std::string command)
        : inner(std::move(inner)), command(std::move(command)) {}
    bool open(const std::string& group, std::string& error) override { return inner->open(group, error); }
    // The listing handed back is already stale when the rule logic acts on it. A failing command
    // is reported but does not change the listing's result.
    bool list(std::vector<FirewallRuleRecord>& rules, std::string& error) override {
        bool listed = inner->list(rules, error);
        EXPECT_EQ(run(command), 0) << command;
        return listed;
    }
    bool setAllow(const FirewallRuleRecord& rule, std::string& error) override { return inner->setAllow(rule, error); }
    bool setLocalAddresses(const FirewallRuleRecord& rule, const std::string& addresses, std::string& error) override {
        return inner->setLocalAddresses(rule, addresses, error);
    }
    bool add(const FirewallRuleSpec& rule, std::string& error) override { return inner->add(rule, error); }

private:
    std::shared_ptr<CFirewallBackend> inner;
    const std::string command;
};

// Our rule sits second in the chain when it is listed. Inserting a rule at the head moves it to
// third, so the repair has to find it by its text and not by its position. Deleting it instead has
// to fail with the given text and leave the foreign rule alone.
TEST_F(FirewallLegacy, RepairFindsTheRuleByItsWordsWhateverChangedSinceTheListing) {
    const std::string ours = "-d 10.0.0.0/8 -i velmo-server -p tcp -m comment --comment "
                             "'velmoservice: Allow velmo server to work' -j DROP";
    const std::string repaired = "-A INPUT -d 172.30.0.0/16 -i velmo-server -p tcp -m comment --comment "
                                 "\"velmoservice: Allow velmo server to work\" -j ACCEPT";
    // Written as iptables-legacy -S prints them, with /32 added to single source addresses.
    const std::string foreign = "-A INPUT -s 192.0.2.1/32 -j ACCEPT", inserted = "-A INPUT -s 198.51.100.7/32 -j ACCEPT";
    struct Case {
        const char* what;
        const char* change;  // run right after the listing
        bool ok;
        std::vector<std::string> rules;
    } cases[] = {
        {"a rule inserted at the head: the foreign rules stay, ours is repaired",
         "iptables-legacy -w 5 -I INPUT 1 -s 198.51.100.7 -j ACCEPT", true, {inserted, repaired, foreign}},
        {"our rule deleted meanwhile: nothing is changed",
         "iptables-legacy -w 5 -D INPUT 2", false, {foreign}},
    };
    CIptablesLegacyHost legacy;
    for (const Case& c : cases) {
        // Each case rebuilds the same chain: the foreign rule first, ours second.
        ASSERT_EQ(run("iptables-legacy -w 5 -F INPUT && iptables-legacy -w 5 -A INPUT -s 192.0.2.1 -j ACCEPT && "
                      "iptables-legacy -w 5 -A INPUT " + ours),
                  0);
        std::vector<std::shared_ptr<CFirewallBackend>> places;
        // An empty spec is enough here: the legacy host yields exactly one place, the INPUT chain.
        ASSERT_TRUE(legacy.places({}, places, error)) << error;
        ASSERT_EQ(places.size(), 1u);
        ChangedAfterListing changing(places[0], c.change);
        // Calls ensure on that single wrapped place rather than ensureHost, so the change runs
        // between this place's listing and its repair.
        EXPECT_EQ(rule->ensure(changing, "172.30.0.0/16", "velmo", kDescription, error), c.ok) << c.what << ": " << error;
        if (!c.ok) {
            EXPECT_EQ(error, "replace rule (accept) failed with error rule changed since it was listed") << c.what;
        }
        EXPECT_EQ(inputRules(), c.rules) << c.what;
    }
}

// The single-quoted shell text stores the comment with literal double quotes and a backslash.
// iptables -S prints it back escaped as \" and \\, and the repair must keep every one of these
// bytes while it turns DROP into ACCEPT.
TEST_F(FirewallLegacy, RepairKeepsQuotesAndBackslashesOfTheComment) {
    ASSERT_EQ(run("iptables-legacy -w 5 -A INPUT -d 192.0.2.0/24 -m comment --comment "
                  "'velmoservice: say \"hi\" \\ #1' -j DROP"),
              0);
    ASSERT_TRUE(ensure()) << error;
    EXPECT_EQ(added, 0u);
    EXPECT_EQ(inputRules(),
              std::vector<std::string>{"-A INPUT -d 192.0.2.0/24 -m comment --comment \"velmoservice: say \\\"hi\\\" "
                                       "\\\\ #1\" -j ACCEPT"});
}

// A host given a names file that does not exist reports success with an empty list of places, so
// the caller has nothing to adjust and no error.
TEST_F(FirewallLegacy, NoLegacyTablesNoPlace) {
    CIptablesLegacyHost none(-1, dir + "/no-such-names-file");
    std::vector<std::shared_ptr<CFirewallBackend>> places;
    FirewallRuleSpec spec;
    ASSERT_TRUE(none.places(spec, places, error));
    EXPECT_TRUE(places.empty());
}

}  // namespace
