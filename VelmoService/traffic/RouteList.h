#pragma once
// The adapter's IPv4 route list: the include prefixes less the exclude
// prefixes (the backend's and the relay's own addresses, so that their
// traffic never enters the tunnel it carries).

#include <cstddef>
#include <vector>

#include "SockaddrUnion.h"
#include "VpnWrapper.h"

namespace TrafficRoutes {

using TrafficAdapter::routePrefix;

// The prefixes that cover exactly the addresses of a that are not in b,
// shortest first: [a] when they are disjoint, empty when b contains a.
std::vector<routePrefix> subtractPrefix(routePrefix a, routePrefix b);

// The include list with every exclude prefix taken out, in order. An entry
// that an exclusion splits is replaced in place by the pieces that are not in
// the list already.
std::vector<routePrefix> buildRouteList(const std::vector<routePrefix>& include,
                                        const std::vector<routePrefix>& exclude);

// Adds the /32 of an IPv4 socket address to an exclude list. Other families
// add nothing: their address is not where an IPv4 record keeps it.
void appendHostExclusion(std::vector<routePrefix>& exclude, const TaskProcessor::sockaddr_union& address);

}  // namespace TrafficRoutes
