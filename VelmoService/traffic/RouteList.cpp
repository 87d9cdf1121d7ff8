/*
 * Works out the IPv4 route list by prefix arithmetic. subtractPrefix walks the two prefixes bit by
 * bit in host order and splits one around the other. buildRouteList applies each exclusion to
 * every entry of a working copy of the include list and splices the pieces in where the split
 * entry stood. routePrefix addresses stay in network order and are converted only inside the
 * arithmetic.
 */
#include "RouteList.h"

#include <arpa/inet.h>

#include <algorithm>

namespace TrafficRoutes {

namespace {

// Bit 0 is the most significant bit of the first address byte.
inline bool bitAt(uint32_t hostOrder, unsigned j) { return ((hostOrder >> (31 - j)) & 1u) != 0; }

// Sets or clears bit j, numbered as in bitAt.
inline uint32_t withBit(uint32_t hostOrder, unsigned j, bool value) {
    const uint32_t mask = 1u << (31 - j);
    return value ? (hostOrder | mask) : (hostOrder & ~mask);
}

bool samePrefix(const routePrefix& x, const routePrefix& y) {
    return x.address == y.address && x.prefixLength == y.prefixLength;
}

}  // namespace

std::vector<routePrefix> subtractPrefix(routePrefix a, routePrefix b) {
    std::vector<routePrefix> pieces;
    // A /0 covers every address, so nothing of a remains.
    if (b.prefixLength == 0) return pieces;
    // Lengths above 32 are clamped.
    const unsigned aLength = std::min<unsigned>(a.prefixLength, 32);
    const unsigned bLength = std::min<unsigned>(b.prefixLength, 32);
    uint32_t current = ntohl(a.address);
    const uint32_t other = ntohl(b.address);
    for (unsigned j = 0; j < bLength; ++j) {
        const bool bBit = bitAt(other, j);
        if (j < aLength) {
            // A differing bit inside a's own prefix means the two are disjoint. If b is no longer
            // than a and every bit matches, b contains a and the loop ends with no pieces.
            if (bitAt(current, j) != bBit) return {a};
            continue;
        }
        // Bits 0..j-1 of current already equal b's: the piece is the half of
        // the rest that leaves b's side at bit j.
        pieces.push_back({htonl(withBit(current, j, !bBit)), static_cast<uint8_t>(j + 1)});
        // current follows b's side, so the next piece branches off inside b's half.
        current = withBit(current, j, bBit);
    }
    return pieces;
}

std::vector<routePrefix> buildRouteList(const std::vector<routePrefix>& include,
                                        const std::vector<routePrefix>& exclude) {
    std::vector<routePrefix> list = include;
    for (const routePrefix& x : exclude) {
        for (size_t i = 0; i < list.size();) {
            const routePrefix entry = list[i];
            std::vector<routePrefix> difference = subtractPrefix(entry, x);
            // A single piece equal to the entry means x misses it, and the entry stays.
            if (difference.size() == 1 && samePrefix(difference[0], entry)) {
                ++i;
                continue;
            }
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            size_t inserted = 0;
            for (const routePrefix& piece : difference) {
                const bool present =
                    std::any_of(list.begin(), list.end(), [&](const routePrefix& e) { return samePrefix(e, piece); });
                if (present) continue;
                // Pieces go where the entry stood, and any already in the list are skipped. i then
                // steps past them, since they are disjoint from x.
                list.insert(list.begin() + static_cast<std::ptrdiff_t>(i + inserted), piece);
                ++inserted;
            }
            i += inserted;
        }
    }
    return list;
}

void appendHostExclusion(std::vector<routePrefix>& exclude, const TaskProcessor::sockaddr_union& address) {
    if (address.sa.sa_family != AF_INET) return;
    // s_addr is kept in network order, as routePrefix.address expects.
    exclude.push_back({address.sin.sin_addr.s_addr, 32});
}

}  // namespace TrafficRoutes
