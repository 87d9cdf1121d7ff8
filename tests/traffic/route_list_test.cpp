// The adapter's route list: the include prefixes less the backend's and the
// relay's addresses. Checked against a plain address-membership model.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "RouteList.h"

namespace {

using TrafficAdapter::routePrefix;
using TrafficRoutes::buildRouteList;
using TrafficRoutes::subtractPrefix;

// Parses dotted text into a network-order address. A failed parse is reported through EXPECT and
// yields zero.
uint32_t ip(const char* text) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return a.s_addr;
}

routePrefix prefix(const char* text, uint8_t length) { return {ip(text), length}; }

// Host-order mask for a prefix length, for example 24 gives 0xFFFFFF00. Length 0 is special-cased
// because shifting a 32-bit value by 32 is undefined.
uint32_t maskOf(unsigned length) { return length == 0 ? 0 : ~uint32_t{0} << (32 - length); }

// Membership in host order, the model the list is checked against.
bool contains(const routePrefix& p, uint32_t hostAddress) {
    // The prefix address is in network order and the probe in host order, so only the prefix is
    // converted. A /0 prefix has mask 0 and contains every address.
    const uint32_t mask = maskOf(p.prefixLength);
    return (ntohl(p.address) & mask) == (hostAddress & mask);
}

// Linear scan, which is enough for lists of a few dozen prefixes.
bool covered(const std::vector<routePrefix>& list, uint32_t hostAddress) {
    for (const routePrefix& p : list) {
        if (contains(p, hostAddress)) return true;
    }
    return false;
}

// Formats a prefix as "a.b.c.d/len" for failure messages and expected values.
std::string text(const routePrefix& p) {
    char buffer[INET_ADDRSTRLEN];
    in_addr a{p.address};
    inet_ntop(AF_INET, &a, buffer, sizeof buffer);
    return std::string(buffer) + "/" + std::to_string(p.prefixLength);
}

// Every prefix must have no bits set below its length. Two aligned prefixes overlap exactly when
// the shorter contains the longer's base address, so each pair is tested that way.
void expectCanonicalAndDisjoint(const std::vector<routePrefix>& list) {
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(ntohl(list[i].address) & ~maskOf(list[i].prefixLength), 0u) << text(list[i]);
        for (size_t j = i + 1; j < list.size(); ++j) {
            // On equal lengths list[i] is taken as shorter. Containment then means the two
            // prefixes are identical.
            const routePrefix& shorter = list[i].prefixLength <= list[j].prefixLength ? list[i] : list[j];
            const routePrefix& longer = &shorter == &list[i] ? list[j] : list[i];
            EXPECT_FALSE(contains(shorter, ntohl(longer.address))) << text(list[i]) << " overlaps " << text(list[j]);
        }
    }
}

TEST(RouteList, ClientWithBackendAndRelayOnOneAddressGets32RoutesShortestFirst) {
    const routePrefix host = prefix("198.51.100.7", 32);
    const auto routes = buildRouteList({prefix("0.0.0.0", 0)}, {host, host});
    ASSERT_EQ(routes.size(), 32u);
    for (size_t i = 0; i < routes.size(); ++i) EXPECT_EQ(routes[i].prefixLength, i + 1) << text(routes[i]);
    EXPECT_EQ(text(routes[0]), "0.0.0.0/1");
    EXPECT_EQ(text(routes[31]), "198.51.100.6/32");
    expectCanonicalAndDisjoint(routes);
    const uint32_t h = ntohl(host.address);
    EXPECT_FALSE(covered(routes, h));
    // Probes both neighbours, both ends of the space and the host with its top bit flipped. All of
    // them must stay routed.
    for (uint32_t probe : {h - 1, h + 1, 0u, ~0u, h ^ 0x80000000u}) EXPECT_TRUE(covered(routes, probe));
}

// Two hosts sharing s leading bits give s siblings along the common path. Each host's half below
// the split then gives 31 - s more, for a total of s + 2(31 - s) = 62 - s = 63 - k. For example, s
// = 31 gives 31 routes.
TEST(RouteList, ClientWithTwoAddressesGets63LessSharedBits) {
    struct Case {
        const char* backend;
        const char* relay;
        unsigned sharedLeadingBits;
    };
    const Case cases[] = {
        {"198.51.100.7", "198.51.100.6", 31},
        {"198.51.100.7", "203.0.113.9", 4},  // 1100 0110 vs 1100 1011
        {"10.0.0.1", "192.0.2.1", 0},
        {"127.0.0.1", "127.0.0.2", 30},
    };
    for (const Case& c : cases) {
        const auto routes = buildRouteList({prefix("0.0.0.0", 0)}, {prefix(c.backend, 32), prefix(c.relay, 32)});
        const unsigned k = c.sharedLeadingBits + 1;
        EXPECT_EQ(routes.size(), 63u - k) << c.backend << " " << c.relay;
        expectCanonicalAndDisjoint(routes);
        EXPECT_FALSE(covered(routes, ntohl(ip(c.backend))));
        EXPECT_FALSE(covered(routes, ntohl(ip(c.relay))));
    }
}

// Exclusions that lie outside the include prefix leave it whole.
TEST(RouteList, ServerKeepsTheVirtualNetworkAloneWhenTheExclusionsLieOutside) {
    const auto routes =
        buildRouteList({prefix("172.30.0.0", 16)}, {prefix("198.51.100.7", 32), prefix("203.0.113.9", 32)});
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(text(routes[0]), "172.30.0.0/16");
}

TEST(RouteList, InnerExclusionSplitsAndACoveringOneRemoves) {
    // A /32 inside a /16 leaves one sibling per length 17 to 32, which is 16 routes. Addresses
    // outside the /16 stay unrouted.
    auto routes = buildRouteList({prefix("172.30.0.0", 16)}, {prefix("172.30.5.5", 32)});
    EXPECT_EQ(routes.size(), 16u);
    expectCanonicalAndDisjoint(routes);
    EXPECT_FALSE(covered(routes, ntohl(ip("172.30.5.5"))));
    EXPECT_TRUE(covered(routes, ntohl(ip("172.30.5.4"))));
    EXPECT_FALSE(covered(routes, ntohl(ip("172.31.0.0"))));

    // An exclusion that covers or equals the include removes it entirely. Subtracting a disjoint
    // prefix returns the minuend unchanged.
    EXPECT_TRUE(buildRouteList({prefix("172.30.0.0", 16)}, {prefix("172.0.0.0", 8)}).empty());
    EXPECT_TRUE(buildRouteList({prefix("172.30.0.0", 16)}, {prefix("172.30.0.0", 16)}).empty());
    EXPECT_TRUE(subtractPrefix(prefix("10.1.2.3", 32), prefix("0.0.0.0", 0)).empty());
    const auto disjoint = subtractPrefix(prefix("10.0.0.0", 8), prefix("11.0.0.0", 8));
    ASSERT_EQ(disjoint.size(), 1u);
    EXPECT_EQ(text(disjoint[0]), "10.0.0.0/8");
}

// Only AF_INET records add a /32 exclusion. A zeroed record and an IPv6 record both add nothing.
TEST(RouteList, OnlyIpv4RecordsAddExclusions) {
    std::vector<routePrefix> exclude;
    TaskProcessor::sockaddr_union zero{};
    TrafficRoutes::appendHostExclusion(exclude, zero);
    TaskProcessor::sockaddr_union v6{};
    v6.sin6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::1", &v6.sin6.sin6_addr);
    TrafficRoutes::appendHostExclusion(exclude, v6);
    EXPECT_TRUE(exclude.empty());

    TaskProcessor::sockaddr_union v4{};
    v4.sin.sin_family = AF_INET;
    v4.sin.sin_addr.s_addr = ip("192.0.2.44");
    TrafficRoutes::appendHostExclusion(exclude, v4);
    ASSERT_EQ(exclude.size(), 1u);
    EXPECT_EQ(text(exclude[0]), "192.0.2.44/32");
}

// Property test against the membership model. The fixed seed makes every round reproducible.
// Include lengths run from 0 to 16, each round has 1 to 4 exclusions, and their lengths run from 0
// to 32.
TEST(RouteList, RandomListsAreCanonicalDisjointAndCoverExactlyWhatTheyShould) {
    std::mt19937 random(20261216);
    for (int round = 0; round < 300; ++round) {
        const unsigned includeLength = random() % 17;
        const uint32_t includeBase = random() & maskOf(includeLength);
        const routePrefix include{htonl(includeBase), static_cast<uint8_t>(includeLength)};
        std::vector<routePrefix> exclude;
        const int count = 1 + random() % 4;
        for (int i = 0; i < count; ++i) {
            const unsigned length = random() % 33;
            // Half of the exclusions fall inside the include prefix.
            uint32_t base = random();
            // Copies the include's leading bits, so the exclusion lies inside the include or, if
            // shorter, covers it.
            if (random() % 2) base = includeBase | (base & ~maskOf(includeLength));
            exclude.push_back({htonl(base & maskOf(length)), static_cast<uint8_t>(length)});
        }
        const auto routes = buildRouteList({include}, exclude);
        expectCanonicalAndDisjoint(routes);
        std::vector<uint32_t> probes;
        // 64 random addresses inside the include prefix.
        for (int i = 0; i < 64; ++i) probes.push_back(includeBase | (random() & ~maskOf(includeLength)));
        // Each exclusion's first and last address and the addresses just outside it. Unsigned
        // wraparound at 0 and at all-ones is well defined and just probes the other end of the
        // space.
        for (const routePrefix& p : exclude) {
            probes.push_back(ntohl(p.address));
            probes.push_back(ntohl(p.address) | ~maskOf(p.prefixLength));
            probes.push_back(ntohl(p.address) - 1);
            probes.push_back((ntohl(p.address) | ~maskOf(p.prefixLength)) + 1);
        }
        for (uint32_t a : probes) {
            // An address must be routed exactly when the include contains it and no exclusion
            // does.
            const bool expected = contains(include, a) && !covered(exclude, a);
            ASSERT_EQ(covered(routes, a), expected) << "round " << round << " address " << a;
        }
    }
}

}  // namespace
