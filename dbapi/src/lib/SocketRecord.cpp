// Conversions between the shared socket-address record and a socket address.
#include <cstring>

#include "Toolkit.h"

namespace dbapi_internal {

// Copies only the family, port and address fields (for IPv6 also flow info and scope) into zeroed
// storage. length is set to the matching structure size. Any other family, including 0, gives
// nullopt.
std::optional<SocketAddress> socket_record_to_address(const TaskProcessor::sockaddr_union& record) {
    SocketAddress out;
    if (record.sa.sa_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
        a->sin_family = AF_INET;
        a->sin_port = record.sin.sin_port;
        a->sin_addr = record.sin.sin_addr;
        out.length = sizeof *a;
        return out;
    }
    if (record.sa.sa_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = record.sin6.sin6_port;
        a->sin6_flowinfo = record.sin6.sin6_flowinfo;
        a->sin6_addr = record.sin6.sin6_addr;
        a->sin6_scope_id = record.sin6.sin6_scope_id;
        out.length = sizeof *a;
        return out;
    }
    return std::nullopt;
}

// A null address, an unknown family, or a length shorter than the family's structure gives an
// all-zero record. The length check keeps the code from reading past a shorter buffer.
TaskProcessor::sockaddr_union socket_address_to_record(const sockaddr* address, socklen_t length) {
    TaskProcessor::sockaddr_union record;
    std::memset(&record, 0, sizeof record);
    if (address == nullptr) return record;
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(address);
        record.sin.sin_family = AF_INET;
        record.sin.sin_port = a->sin_port;
        record.sin.sin_addr = a->sin_addr;
    } else if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(address);
        record.sin6.sin6_family = AF_INET6;
        record.sin6.sin6_port = a->sin6_port;
        record.sin6.sin6_flowinfo = a->sin6_flowinfo;
        record.sin6.sin6_addr = a->sin6_addr;
        record.sin6.sin6_scope_id = a->sin6_scope_id;
    }
    return record;
}

}  // namespace dbapi_internal
