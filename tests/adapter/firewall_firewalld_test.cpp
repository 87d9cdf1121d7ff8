// The rule logic on a real firewalld (tests/fixtures/firewall: a namespace,
// its own bus and copies of its configuration), through firewall-cmd as the
// service runs it: where velmo-server goes, where the rich rule goes, and
// what stays as it was when no zone fits.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "FirewallRule.h"
#include "FirewalldFirewall.h"
#include "HostFirewall.h"
#include "Netns.h"

namespace {

// This rich rule is what each zone is queried for, and what the second case plants beforehand in
// block.
constexpr const char* kRule = "rule family=\"ipv4\" destination address=\"172.30.0.0/16\" protocol value=\"tcp\" accept";

// firewalld runs in a fresh namespace with its own bus. Setting the environment variable sends
// CFirewalldHost's bus calls there.
TEST(FirewalldHost, RuleOnlyWhereItAdmitsNothingButVelmoServerAndTheAdminsChoiceKept) {
    if (!velmo_test::canMakeNamespaces()) GTEST_SKIP() << "needs CAP_NET_ADMIN and ip(8)";
    velmo_test::Netns ns("fwd");
    ASSERT_TRUE(ns.ok);
    velmo_test::HostFirewall firewall(velmo_test::HostFirewall::Firewalld, ns.name);
    std::string why;
    ASSERT_TRUE(firewall.setUp(why)) << why;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", firewall.busAddress().c_str(), 1);
    char pattern[] = "/tmp/velmo-fwd-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    // The rule is built from a path in the temp folder that links to the service's binary.
    // remove_all at the end deletes the link, not its target.
    std::filesystem::create_symlink("/usr/sbin/velmoservice", dir + "/exe");
    FirewallRule rule(dir + "/exe");
    CFirewalldHost host;

    // Each case gives its setup, the expected result and error text, and the zone velmo-server
    // must end in, where empty means none is reported. It also lists every zone that must hold the
    // rule.
    struct Case {
        const char* what;
        std::string setup;  // firewall-cmd commands after a reload (the runtime reset)
        bool ok;
        const char* error;
        const char* zoneOfVelmoServer;  // after the check
        std::vector<const char*> zonesWithTheRule;
    } cases[] = {
        {"default zone public: velmo-server goes to block", "true", true, "", "block", {"block"}},
        {"default zone block, with a copy of the rule there from an earlier version: drop, and the copy goes",
         "firewall-cmd --set-default-zone=block && firewall-cmd --zone=block --add-rich-rule='" + std::string(kRule) + "'",
         true, "", "drop", {"drop"}},
        {"bound by the admin to a zone with a LAN interface: refused, left as it was",
         "firewall-cmd --set-default-zone=public && firewall-cmd --zone=home --add-interface=eth-lan && "
         "firewall-cmd --zone=home --add-interface=velmo-server",
         false,
         "home: also holds interface eth-lan; velmo-server stays there without the rule",
         "home", {}},
        {"block and drop taken: the fallback leaves velmo-server in the default zone",
         "firewall-cmd --set-default-zone=public && firewall-cmd --zone=block --add-interface=eth-lan && "
         "firewall-cmd --zone=drop --add-source=192.0.2.0/24",
         false,
         "block: also holds interface eth-lan; drop: holds source 192.0.2.0/24; velmo-server stays in the default zone "
         "without the rule",
         "", {}},
    };
    for (const Case& c : cases) {
        // Every case first sets public as the default and reloads, which drops the previous case's
        // runtime changes. Its own setup then runs on top; "true" adds nothing.
        ASSERT_EQ(firewall.run("firewall-cmd --set-default-zone=public && firewall-cmd --reload && " + c.setup),
                  0)
            << c.what;
        // This snapshot of all zones is compared at the end for the refused cases, which must
        // change nothing.
        std::string before = firewall.capture("firewall-cmd --list-all-zones");
        // On a loaded machine firewall-cmd may outlast the tool's limit; the
        // service's watch then tries again, and so does the test, a few times.
        std::string error;
        bool ok = false;
        for (int attempt = 0; attempt < 4; ++attempt) {
            ok = rule.ensureHost(host, "172.30.0.0/16", "velmo", "Allow velmo server to work", error);
            // Only a timeout is retried; success or any other error ends the loop, so there are at
            // most four tries.
            if (error.find("did not finish in time") == std::string::npos) break;
        }
        EXPECT_EQ(ok, c.ok) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_TRUE(host.running()) << c.what;
        std::string zone = firewall.capture("firewall-cmd --get-zone-of-interface=velmo-server");
        // get-zone-of-interface prints the zone followed by a newline. An empty expectation stands
        // for no output at all.
        EXPECT_EQ(zone, std::string(c.zoneOfVelmoServer) + (*c.zoneOfVelmoServer ? "\n" : "")) << c.what;
        // Only these five zones are checked. Each must hold the rule exactly when zonesWithTheRule
        // lists it.
        for (const char* z : {"block", "drop", "public", "home", "trusted"}) {
            bool expected = false;
            for (const char* w : c.zonesWithTheRule) expected = expected || std::string(w) == z;
            // query-rich-rule exits with 0 only when the zone has the rule.
            EXPECT_EQ(firewall.run(std::string("firewall-cmd --zone=") + z + " --query-rich-rule='" + kRule + "'") == 0,
                      expected)
                << c.what << ": zone " << z;
        }
        if (!c.ok) {
            EXPECT_EQ(firewall.capture("firewall-cmd --list-all-zones"), before) << c.what << ": left as it was";
        }
    }
    // This is reached only when every ASSERT has passed. A failed one leaves the variable set and
    // the folder in place.
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    std::filesystem::remove_all(dir);
}

}  // namespace
