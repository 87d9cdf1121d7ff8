// The rule logic over the in-memory backend: what it repairs, what it adds,
// and the text of each failing step.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "FirewallRule.h"
#include "MemoryFirewall.h"

namespace {

// Checks FirewallRule against CMemoryFirewall, an in-memory backend. Its counters (adds,
// allowRepairs, addressRepairs, calls) show which backend calls ensure made, and its failAt field
// makes one chosen step fail. The rule takes its name from the file name in the program link's
// target. It counts a rule as ours only when its comment begins with that exact name, in that
// letter case, followed directly by the colon. A rule with the full "name: description" comment
// gets both its addresses and its verdict repaired, a rule with only the name gets just its
// verdict repaired, and one rule is added only when no rule carries the name.
constexpr const char* kAddresses = "172.30.0.0/16";
constexpr const char* kGroup = "velmo";
constexpr const char* kDescription = "Allow velmo server to work";

// A link that names a program path of the test's choice.
class ProgramLink {
public:
    explicit ProgramLink(const std::string& target) {
        char pattern[] = "/tmp/velmo-fw-XXXXXX";
        if (mkdtemp(pattern) != nullptr) dir = pattern;
        link = dir + "/exe";
        std::filesystem::create_symlink(target, link);
    }
    ~ProgramLink() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir, link;
};

// program is declared before rule, so the link exists when rule is built from program.link.
struct FirewallRuleLogic : ::testing::Test {
    ProgramLink program{"/usr/sbin/VelmoService.bin"};
    FirewallRule rule{program.link};
    CMemoryFirewall backend;
    std::string error;

    bool ensure() { return rule.ensure(backend, kAddresses, kGroup, kDescription, error); }
};

TEST(FirewallRuleName, FileNameCutAtLastDotAndLowered) {
    struct Case {
        const char* path;
        const char* name;
    } cases[] = {
        {"/usr/sbin/velmoservice", "velmoservice"},
        {"/opt/Velmo/VelmoService.exe", "velmoservice"},
        {"/a/b.c/Velmo.Service.bin", "velmo.service"},
        {"NoSlash.X", "noslash"},
        {"/dir/.hidden", ""},
        {"/dir/trailing/", ""},
    };
    // Only the last dot of the file name counts: "/a/b.c/Velmo.Service.bin" gives "velmo.service".
    // ".hidden" is cut at its first character and a trailing slash leaves no file name, so both
    // give "".
    for (const Case& c : cases) EXPECT_EQ(FirewallRule::nameOfPath(c.path), c.name) << c.path;
}

TEST_F(FirewallRuleLogic, NoRuleOfTheNameAddsOneWithEveryProperty) {
    ASSERT_TRUE(ensure()) << error;
    EXPECT_EQ(rule.programPathCopy(), "/usr/sbin/VelmoService.bin");
    EXPECT_EQ(rule.ruleNameCopy(), "velmoservice");
    ASSERT_EQ(backend.rules.size(), 1u);
    const FirewallRuleSpec& spec = backend.rules[0].spec;
    EXPECT_EQ(spec.comment, "velmoservice: Allow velmo server to work");
    EXPECT_EQ(spec.programPath, "/usr/sbin/VelmoService.bin");
    EXPECT_EQ(spec.interfaceName, "velmo-server");
    EXPECT_TRUE(spec.tcp);
    EXPECT_EQ(spec.localAddresses, kAddresses);
    // The group is opened once, before the listing.
    EXPECT_EQ(backend.openedGroups, std::vector<std::string>{kGroup});
}

TEST_F(FirewallRuleLogic, SameDescriptionOtherAddressesReplacedNothingAdded) {
    backend.put(7, "velmoservice: Allow velmo server to work", true, "10.0.0.0/8");
    ASSERT_TRUE(ensure()) << error;
    EXPECT_EQ(backend.rules.size(), 1u);
    EXPECT_EQ(backend.find(7)->localAddresses, kAddresses);
    // The verdict was already allow, so only the addresses were rewritten.
    EXPECT_EQ(backend.allowRepairs, 0);
}

TEST_F(FirewallRuleLogic, BlockBecomesAllow) {
    backend.put(7, "velmoservice: Allow velmo server to work", false, kAddresses);
    ASSERT_TRUE(ensure()) << error;
    EXPECT_EQ(backend.find(7)->allow, true);
    // The addresses already matched, so only the verdict changed and no rule was added.
    EXPECT_EQ(backend.addressRepairs, 0);
    EXPECT_EQ(backend.adds, 0);
}

TEST_F(FirewallRuleLogic, OtherDescriptionOnlyTheVerdictIsRepaired) {
    backend.put(7, "velmoservice: something else", false, "10.0.0.0/8");
    ASSERT_TRUE(ensure()) << error;
    EXPECT_EQ(backend.find(7)->allow, true);
    EXPECT_EQ(backend.find(7)->localAddresses, "10.0.0.0/8");
    EXPECT_EQ(backend.adds, 0);
}

TEST_F(FirewallRuleLogic, TwoRulesOfTheNameBothRepairedNoneAdded) {
    backend.put(7, "velmoservice: Allow velmo server to work", false, "10.0.0.0/8");
    backend.put(9, "velmoservice: Allow velmo server to work", false, "192.0.2.0/24");
    ASSERT_TRUE(ensure()) << error;
    EXPECT_EQ(backend.rules.size(), 2u);
    for (uint64_t h : {7u, 9u}) {
        EXPECT_EQ(backend.find(h)->allow, true);
        EXPECT_EQ(backend.find(h)->localAddresses, kAddresses);
    }
}

TEST_F(FirewallRuleLogic, NameInAnotherCaseDoesNotCount) {
    backend.put(7, "VelmoService: Allow velmo server to work", false, "10.0.0.0/8");
    ASSERT_TRUE(ensure()) << error;
    EXPECT_EQ(backend.adds, 1);
    // The case-differing rule does not count, so one rule is added and the old one is left as it
    // was.
    EXPECT_EQ(backend.find(7)->allow, false);
    EXPECT_EQ(backend.find(7)->localAddresses, "10.0.0.0/8");
}

// "velmoservicex:" does not stop right after the name, and "other: velmoservice:" does not begin
// with it, so neither counts, nothing is repaired and one rule is added.
TEST_F(FirewallRuleLogic, ForeignAndPrefixedCommentsAreNotOurs) {
    backend.put(1, "velmoservicex: Allow velmo server to work", false, "10.0.0.0/8");
    backend.put(2, "other: velmoservice: Allow velmo server to work", false, "10.0.0.0/8");
    ASSERT_TRUE(ensure()) << error;
    EXPECT_EQ(backend.adds, 1);
    EXPECT_EQ(backend.allowRepairs, 0);
}

TEST_F(FirewallRuleLogic, UnreadableVerdictIsRepaired) {
    // A verdict the backend could not read (nullopt) is treated as not allow and rewritten.
    backend.put(7, "velmoservice: Allow velmo server to work", std::nullopt, kAddresses);
    ASSERT_TRUE(ensure()) << error;
    EXPECT_EQ(backend.allowRepairs, 1);
    EXPECT_EQ(backend.find(7)->allow, true);
    EXPECT_EQ(backend.adds, 0);
}

TEST_F(FirewallRuleLogic, UnreadableAddressesAreLeftAlone) {
    // Addresses the backend could not read are left alone, unlike an unreadable verdict.
    backend.put(7, "velmoservice: Allow velmo server to work", true, std::nullopt);
    ASSERT_TRUE(ensure()) << error;
    EXPECT_EQ(backend.addressRepairs, 0);
    EXPECT_EQ(backend.adds, 0);
}

TEST_F(FirewallRuleLogic, EachFailingStepGivesFalseAndItsText) {
    struct Case {
        CMemoryFirewall::Step step;
        bool withRule;
        const char* text;
    } cases[] = {
        {CMemoryFirewall::Open, false, "add table failed with error open refused"},
        {CMemoryFirewall::List, false, "list rules failed with error list refused"},
        {CMemoryFirewall::SetAllow, true, "replace rule (accept) failed with error verdict refused"},
        {CMemoryFirewall::SetAddresses, true, "replace rule (ip daddr) failed with error addresses refused"},
        {CMemoryFirewall::Add, false, "add rule failed with error add refused"},
    };
    for (const Case& c : cases) {
        CMemoryFirewall b;
        b.failAt = c.step;
        // The two repair steps run only when a rule with our name exists, so those cases put one
        // in first.
        if (c.withRule) b.put(7, "velmoservice: Allow velmo server to work", false, "10.0.0.0/8");
        std::string text;
        EXPECT_FALSE(rule.ensure(b, kAddresses, kGroup, kDescription, text));
        EXPECT_EQ(text, c.text);
        if (c.step == CMemoryFirewall::List) {
            EXPECT_EQ(b.adds, 0) << "an unreadable listing never leads to an add";
        }
    }
}

TEST(FirewallRuleOpen, ProgramReplacedWhileRunningKeepsItsName) {
    // The kernel marks the link of a replaced program with " (deleted)". The suffix is dropped, so
    // both the path and the name stay those of velmoservice and the existing rule is found.
    ProgramLink program("/usr/sbin/velmoservice (deleted)");
    FirewallRule rule(program.link);
    CMemoryFirewall backend;
    backend.put(7, "velmoservice: Allow velmo server to work", true, kAddresses);
    std::string error;
    ASSERT_TRUE(rule.ensure(backend, kAddresses, kGroup, kDescription, error)) << error;
    EXPECT_EQ(rule.programPathCopy(), "/usr/sbin/velmoservice");
    EXPECT_EQ(backend.adds, 0);
}

TEST(FirewallRuleOpen, UnreadableProgramLinkFails) {
    FirewallRule rule("/nonexistent/velmo-link");
    CMemoryFirewall backend;
    std::string error;
    EXPECT_FALSE(rule.ensure(backend, kAddresses, kGroup, kDescription, error));
    // 2 is ENOENT, the link does not exist. calls stays 0 because the backend is never touched
    // once the path cannot be read.
    EXPECT_EQ(error, "readlink failed with error 2");
    EXPECT_EQ(backend.calls, 0);
}

TEST(FirewallRuleOpen, ProcessRuleNamesThisProgram) {
    CMemoryFirewall backend;
    std::string error;
    ASSERT_TRUE(FirewallRule::process().ensure(backend, kAddresses, kGroup, kDescription, error)) << error;
    // process() builds the rule from /proc/self/exe, so the comment carries the test binary's own
    // name.
    EXPECT_EQ(FirewallRule::process().programPathCopy(), std::filesystem::read_symlink("/proc/self/exe").string());
    ASSERT_EQ(backend.rules.size(), 1u);
    EXPECT_EQ(backend.rules[0].record.comment, "adapter_firewall_test: Allow velmo server to work");
}

}  // namespace
