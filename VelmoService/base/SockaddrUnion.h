#pragma once
// The one socket-address record of the service. Log lines, packets, DNS answers,
// sockets and the toolkit's C-callable records all use this layout, so it lives
// in a header of its own that needs nothing else of ours.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#ifdef __cplusplus
namespace TaskProcessor {
#endif

typedef union sockaddr_union {
    struct sockaddr sa;
    struct sockaddr_in sin;
    struct sockaddr_in6 sin6;
    struct sockaddr_storage storage;
} sockaddr_union;

#ifdef __cplusplus
static_assert(sizeof(sockaddr_union) == 128, "socket-address record must be 128 bytes");
static_assert(offsetof(sockaddr_union, sa.sa_family) == 0, "family first in every form");
#endif

#ifdef __cplusplus
}  // namespace TaskProcessor

#include <cstring>

// Comparisons of socket addresses that the engine makes per packet. A
// namespace of their own, so that argument lookup on sockaddr_union never
// meets them beside a file's own helpers.
namespace Endpoints {

// The port in host order; 0 for a family without one.
inline uint16_t portOf(const TaskProcessor::sockaddr_union& address) {
    if (address.sa.sa_family == AF_INET) return ntohs(address.sin.sin_port);
    if (address.sa.sa_family == AF_INET6) return ntohs(address.sin6.sin6_port);
    return 0;
}

// Same family, address and port; anything but IPv4 and IPv6 is never the same.
inline bool sameEndpoint(const TaskProcessor::sockaddr_union& a, const TaskProcessor::sockaddr_union& b) {
    if (a.sa.sa_family != b.sa.sa_family) return false;
    if (a.sa.sa_family == AF_INET)
        return a.sin.sin_port == b.sin.sin_port && a.sin.sin_addr.s_addr == b.sin.sin_addr.s_addr;
    if (a.sa.sa_family == AF_INET6)
        return a.sin6.sin6_port == b.sin6.sin6_port && std::memcmp(&a.sin6.sin6_addr, &b.sin6.sin6_addr, 16) == 0;
    return false;
}

}  // namespace Endpoints
#endif
