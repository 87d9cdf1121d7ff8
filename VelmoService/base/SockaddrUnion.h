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
#endif
