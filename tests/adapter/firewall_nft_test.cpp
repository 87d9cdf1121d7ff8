// The rule logic on the nftables backend, in a namespace of its own; prior
// rules are set up with `nft -f`, results read back with `nft -j`.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "FirewallRule.h"
#include "NftablesFirewall.h"
#include "adapter_lab.h"

using namespace adapterlab;

static ::testing::Environment* const namespaceEnvironment =
    ::testing::AddGlobalTestEnvironment(new NamespaceEnvironment);

namespace {

constexpr const char* kDescription = "Allow velmo server to work";

struct SeenRule {
    std::string comment, verdict, daddr;
    bool hasCounter = false;
};

std::vector<SeenRule> rulesInTable() {
    std::vector<SeenRule> rules;
    for (auto& item : captureJson("nft -j list table inet velmo").value("nftables", nlohmann::json::array())) {
        if (!item.contains("rule")) continue;
        SeenRule seen;
        seen.comment = item["rule"].value("comment", "");
        for (auto& s : item["rule"].value("expr", nlohmann::json::array())) {
            for (const char* v : {"accept", "drop", "reject"})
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

struct FirewallNft : ::testing::Test {
    std::string dir;
    std::unique_ptr<FirewallRule> rule;
    CNftablesFirewall backend;
    std::string error;

    void SetUp() override {
        ADAPTER_NEEDS_NAMESPACE();
        char pattern[] = "/tmp/velmo-nft-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        programAt("/usr/sbin/velmoservice");
    }
    void TearDown() override {
        run("nft delete table inet velmo");
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    void programAt(const std::string& path) {
        std::filesystem::remove(dir + "/exe");
        std::filesystem::create_symlink(path, dir + "/exe");
        rule = std::make_unique<FirewallRule>(dir + "/exe");
    }
    void prior(const std::string& rules) {
        std::ofstream(dir + "/prior.nft") << "table inet velmo {\n chain input {\n  type filter hook input priority filter; policy accept;\n"
                                          << rules << " }\n}\n";
        ASSERT_EQ(run("nft -f " + dir + "/prior.nft"), 0) << rules;
    }
    bool ensure() { return rule->ensure(backend, "172.30.0.0/16", "velmo", kDescription, error); }
};

TEST_F(FirewallNft, EnsureTwiceLeavesOneRule) {
    ASSERT_TRUE(ensure()) << error;
    ASSERT_TRUE(ensure()) << error;
    auto rules = rulesInTable();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].comment, "velmoservice: Allow velmo server to work");
    EXPECT_EQ(rules[0].verdict, "accept");
    EXPECT_EQ(rules[0].daddr, "172.30.0.0/16");
    EXPECT_TRUE(rules[0].hasCounter);
    std::string text = capture("nft list chain inet velmo input");
    EXPECT_NE(text.find("type filter hook input priority filter; policy accept;"), std::string::npos) << text;
}

TEST_F(FirewallNft, DropRuleBecomesAccept) {
    prior(R"(iifname "velmo-server" ip daddr 172.30.0.0/16 ip protocol tcp counter drop comment "velmoservice: Allow velmo server to work")" "\n");
    ASSERT_TRUE(ensure()) << error;
    auto rules = rulesInTable();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].verdict, "accept");
}

TEST_F(FirewallNft, SameDescriptionAddressesReplaced) {
    prior(R"(iifname "velmo-server" ip daddr 10.0.0.0/8 ip protocol tcp drop comment "velmoservice: Allow velmo server to work")" "\n");
    ASSERT_TRUE(ensure()) << error;
    auto rules = rulesInTable();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].daddr, "172.30.0.0/16");
    EXPECT_EQ(rules[0].verdict, "accept") << "the second repair keeps the first";
}

TEST_F(FirewallNft, OtherDescriptionVerdictOnly) {
    prior(R"(ip daddr 10.0.0.0/8 reject comment "velmoservice: kept by the admin")" "\n");
    ASSERT_TRUE(ensure()) << error;
    auto rules = rulesInTable();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].verdict, "accept");
    EXPECT_EQ(rules[0].daddr, "10.0.0.0/8");
    EXPECT_EQ(rules[0].comment, "velmoservice: kept by the admin");
}

TEST_F(FirewallNft, TwoRulesOfTheNameBothRepaired) {
    prior(R"(ip daddr 10.0.0.0/8 drop comment "velmoservice: Allow velmo server to work")" "\n"
          R"(ip daddr 192.0.2.0/24 drop comment "velmoservice: Allow velmo server to work")" "\n"
          R"(ip daddr 198.51.100.0/24 drop comment "someone else")" "\n");
    ASSERT_TRUE(ensure()) << error;
    auto rules = rulesInTable();
    ASSERT_EQ(rules.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(rules[i].verdict, "accept");
        EXPECT_EQ(rules[i].daddr, "172.30.0.0/16");
    }
    EXPECT_EQ(rules[2].verdict, "drop") << "a foreign rule is left alone";
}

TEST_F(FirewallNft, NameInAnotherCaseGetsOneAdded) {
    prior(R"(ip daddr 10.0.0.0/8 drop comment "VelmoService: Allow velmo server to work")" "\n");
    ASSERT_TRUE(ensure()) << error;
    auto rules = rulesInTable();
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].verdict, "drop");
    EXPECT_EQ(rules[1].comment, "velmoservice: Allow velmo server to work");
}

TEST_F(FirewallNft, NameWithNftSyntaxIsStoredLiterally) {
    programAt(dir + "/we\"ird; drop; x.bin");
    ASSERT_TRUE(ensure()) << error;
    auto rules = rulesInTable();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].comment, "we\"ird; drop; x: Allow velmo server to work");
    EXPECT_EQ(rules[0].verdict, "accept");
    ASSERT_TRUE(ensure()) << error;
    EXPECT_EQ(rulesInTable().size(), 1u) << "found again by its literal name";
}

}  // namespace
