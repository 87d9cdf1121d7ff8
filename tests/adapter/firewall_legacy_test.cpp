// The rule logic on the legacy xtables through iptables-legacy, in a network
// namespace of its own: prior rules set up with iptables-legacy, results read
// back with iptables-legacy -S. Skips where the kernel has no legacy xtables.

#include <gtest/gtest.h>

#include <filesystem>

#include "FirewallRule.h"
#include "IptablesLegacyFirewall.h"
#include "adapter_lab.h"

using namespace adapterlab;

static ::testing::Environment* const namespaceEnvironment =
    ::testing::AddGlobalTestEnvironment(new NamespaceEnvironment);

namespace {

constexpr const char* kDescription = "Allow velmo server to work";

struct FirewallLegacy : ::testing::Test {
    std::string dir;
    std::unique_ptr<FirewallRule> rule;
    CIptablesLegacyHost host;
    std::string error;
    uint32_t added = 0;

    void SetUp() override {
        ADAPTER_NEEDS_NAMESPACE();
        if (run("iptables-legacy -w 5 -L INPUT -n") != 0)
            GTEST_SKIP() << "this kernel has no legacy xtables (iptables-legacy -L fails)";
        char pattern[] = "/tmp/velmo-legacy-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        std::filesystem::create_symlink("/usr/sbin/velmoservice", dir + "/exe");
        rule = std::make_unique<FirewallRule>(dir + "/exe");
        ASSERT_EQ(run("iptables-legacy -w 5 -F INPUT && iptables-legacy -w 5 -P INPUT DROP"), 0);
    }
    void TearDown() override {
        run("iptables-legacy -w 5 -F INPUT; iptables-legacy -w 5 -P INPUT ACCEPT");
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    bool ensure() { return rule->ensureHost(host, "172.30.0.0/16", "velmo", kDescription, error, &added); }
    std::vector<std::string> inputRules() {
        std::vector<std::string> lines;
        std::istringstream text(capture("iptables-legacy -w 5 -S INPUT"));
        for (std::string line; std::getline(text, line);)
            if (line.rfind("-A INPUT ", 0) == 0) lines.push_back(line);
        return lines;
    }
};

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
    ASSERT_EQ(run("iptables-legacy -w 5 -A INPUT -d 192.0.2.0/24 -p udp -m comment --comment 'velmoservice: the admin''s' "
                  "-j REJECT --reject-with icmp-port-unreachable"),
              0);
    ASSERT_EQ(run("iptables-legacy -w 5 -A INPUT -d 198.51.100.0/24 -m comment --comment 'VelmoService: other case' -j DROP"),
              0);
    ASSERT_TRUE(ensure()) << error;
    EXPECT_EQ(added, 0u) << "rules of the name exist";
    auto rules = inputRules();
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0], "-A INPUT -d 172.30.0.0/16 -i velmo-server -p tcp -m comment --comment \"velmoservice: "
                        "Allow velmo server to work\" -j ACCEPT")
        << "verdict and addresses repaired";
    EXPECT_EQ(rules[1], "-A INPUT -d 192.0.2.0/24 -p udp -m comment --comment \"velmoservice: the admins\" -j ACCEPT")
        << "only the verdict repaired";
    EXPECT_EQ(rules[2], "-A INPUT -d 198.51.100.0/24 -m comment --comment \"VelmoService: other case\" -j DROP")
        << "another letter case is not ours";
}

TEST_F(FirewallLegacy, NoLegacyTablesNoPlace) {
    CIptablesLegacyHost none(-1, dir + "/no-such-names-file");
    std::vector<std::shared_ptr<CFirewallBackend>> places;
    FirewallRuleSpec spec;
    ASSERT_TRUE(none.places(spec, places, error));
    EXPECT_TRUE(places.empty());
}

}  // namespace
