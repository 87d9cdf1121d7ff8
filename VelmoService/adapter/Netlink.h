#pragma once
// rtnetlink on our own socket: the few link, address and route requests that
// the adapter needs, each acknowledged by the kernel. No `ip` process.

#include <cstddef>
#include <cstdint>
#include <string>

#include "OperationResult.h"

namespace AdapterNetlink {

// What one received datagram says about the request (seq, portId).
struct ReplyState {
    enum Kind { Pending, Acked, Malformed } kind = Pending;
    int error = 0;        // errno of the kernel's answer, 0 for a plain ack
    std::string extack;   // the kernel's message, bounded; empty when none
};

// The longest extack text kept.
constexpr size_t kMaxExtackText = 256;

// Reads one datagram of replies. Messages for another sequence number or
// port are skipped; lengths are checked against the datagram's size, and a
// message that does not fit makes the datagram Malformed.
ReplyState parseReply(const uint8_t* data, size_t length, uint32_t seq, uint32_t portId);

// One NETLINK_ROUTE socket with extended acks. Not shared between threads
// (the adapter instance guards it with its own mutex).
class CNetlinkSocket {
public:
    CNetlinkSocket() = default;
    ~CNetlinkSocket();
    CNetlinkSocket(const CNetlinkSocket&) = delete;
    CNetlinkSocket& operator=(const CNetlinkSocket&) = delete;

    // errno of the failure, 0 on success.
    int open();
    bool isOpen() const { return fd >= 0; }

    // Each returns 0 or the errno of the failure; lastExtack() then holds the
    // kernel's text of the last failure (empty when it sent none).
    int setMtuAndQueueLength(int ifindex, uint32_t mtu, uint32_t txQueueLength);
    int setLinkUp(int ifindex);
    // IPv4, addresses in network byte order; EEXIST is returned as is.
    int addAddress(int ifindex, uint32_t address, uint8_t prefixLength);
    int addRoute(int ifindex, uint32_t destination, uint8_t prefixLength, uint32_t preferredSource, uint32_t metric);
    int deleteRoute(int ifindex, uint32_t destination, uint8_t prefixLength, uint32_t metric);

    const std::string& lastExtack() const { return extack; }

private:
    int transact(uint8_t* message, size_t length);

    int fd = -1;
    uint32_t portId = 0;
    uint32_t nextSeq = 1;
    std::string extack;
};

// SystemFailure(context, code) with ": " and the kernel's text appended when
// it sent one.
OperationResult kernelFailure(const std::string& context, int code, const std::string& extack);

}  // namespace AdapterNetlink
