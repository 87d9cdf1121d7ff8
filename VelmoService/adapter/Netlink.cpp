/*
 * Speaks rtnetlink to the kernel for link, address and route changes, over one NETLINK_ROUTE
 * socket. RequestBuilder lays out the header, the family record and the attributes of each
 * request. transact stamps the sequence number and port id, sends the request, and passes received
 * datagrams to parseReply until one carries the ack for that sequence. open must succeed first, or
 * transact returns EBADF. Each request method returns 0 or an errno and leaves the kernel's
 * extended-ack text in extack, which kernelFailure can append to an OperationResult.
 */
#include "Netlink.h"

#include <cerrno>
#include <cstring>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace AdapterNetlink {

namespace {

// A request under construction: header, family record, attributes, in one
// aligned stack buffer (the largest request is well under its size).
class RequestBuilder {
public:
    RequestBuilder(uint16_t type, uint16_t flags) {
        std::memset(buffer, 0, sizeof buffer);
        header()->nlmsg_type = type;
        // Every request asks for an ack, which transact needs in order to finish; callers add
        // flags such as NLM_F_CREATE | NLM_F_EXCL.
        header()->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
        header()->nlmsg_len = NLMSG_HDRLEN;
    }
    nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buffer); }

    // Call this before adding any attribute: the body is placed at the current length, and the
    // length grows by the body's aligned size.
    template <typename T>
    T* body() {
        size_t at = header()->nlmsg_len;
        header()->nlmsg_len = static_cast<uint32_t>(at + NLMSG_ALIGN(sizeof(T)));
        return reinterpret_cast<T*>(buffer + at);
    }
    void attribute(uint16_t type, const void* data, size_t length) {
        // For a 4-byte value, rta_len is RTA_LENGTH(4) = 8, and the message grows by the padded
        // length.
        size_t at = NLMSG_ALIGN(header()->nlmsg_len);
        auto* attr = reinterpret_cast<rtattr*>(buffer + at);
        attr->rta_type = type;
        attr->rta_len = static_cast<uint16_t>(RTA_LENGTH(length));
        std::memcpy(RTA_DATA(attr), data, length);
        header()->nlmsg_len = static_cast<uint32_t>(at + RTA_ALIGN(attr->rta_len));
    }
    void attributeU32(uint16_t type, uint32_t value) { attribute(type, &value, sizeof value); }
    uint8_t* data() { return buffer; }
    size_t length() { return header()->nlmsg_len; }

private:
    // The alignment makes the cast of the buffer's start to nlmsghdr valid.
    alignas(nlmsghdr) uint8_t buffer[256];
};

// What adding and deleting one of our routes share: an IPv4 unicast route of
// the main table, ours (RTPROT_STATIC), to `destination` out of `ifindex` at
// `metric`.
void routeBody(RequestBuilder& request, uint8_t scope, int ifindex, uint32_t destination, uint8_t prefixLength,
               uint32_t metric) {
    // The rtmsg record comes right after the header, before the attributes that follow.
    auto* route = request.body<rtmsg>();
    route->rtm_family = AF_INET;
    route->rtm_dst_len = prefixLength;
    route->rtm_table = RT_TABLE_MAIN;
    route->rtm_protocol = RTPROT_STATIC;
    route->rtm_scope = scope;
    route->rtm_type = RTN_UNICAST;
    request.attribute(RTA_DST, &destination, sizeof destination);
    request.attributeU32(RTA_OIF, static_cast<uint32_t>(ifindex));
    request.attributeU32(RTA_PRIORITY, metric);
}

std::string boundedText(const uint8_t* data, size_t length) {
    size_t n = 0;
    while (n < length && n < kMaxExtackText && data[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(data), n);
}

}  // namespace

// Walks every message in one datagram and skips those of another sequence or port; with no ack of
// ours, it returns the state with its default kind, and transact then reads the next datagram.
ReplyState parseReply(const uint8_t* data, size_t length, uint32_t seq, uint32_t portId) {
    ReplyState state;
    size_t at = 0;
    while (length - at >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, data + at, sizeof header);
        // A length shorter than a header, or one that runs past the datagram, makes the whole
        // reply malformed.
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > length - at) {
            state.kind = ReplyState::Malformed;
            return state;
        }
        const uint8_t* payload = data + at + NLMSG_HDRLEN;
        size_t payloadLength = header.nlmsg_len - NLMSG_HDRLEN;
        bool ours = header.nlmsg_seq == seq && header.nlmsg_pid == portId;
        if (ours && header.nlmsg_type == NLMSG_ERROR) {
            if (payloadLength < sizeof(nlmsgerr)) {
                state.kind = ReplyState::Malformed;
                return state;
            }
            nlmsgerr err;
            std::memcpy(&err, payload, sizeof err);
            // The kernel sends 0 or a negated errno; anything else is no answer of its.
            if (err.error > 0 || err.error < -4095) {
                state.kind = ReplyState::Malformed;
                return state;
            }
            state.kind = ReplyState::Acked;
            // Stored as a positive errno, so a success ack gives 0.
            state.error = -err.error;
            if (header.nlmsg_flags & NLM_F_ACK_TLVS) {
                // The request comes back after the error record unless capped.
                size_t offset = sizeof(nlmsgerr);
                if (!(header.nlmsg_flags & NLM_F_CAPPED)) {
                    // Checks that the echoed request fits before skipping it; if it does not, the
                    // ack stands without any text.
                    if (err.msg.nlmsg_len < sizeof(nlmsghdr) || err.msg.nlmsg_len - sizeof(nlmsghdr) > payloadLength - offset)
                        return state;  // no room for the echoed request: no text
                    offset += NLMSG_ALIGN(err.msg.nlmsg_len - sizeof(nlmsghdr));
                }
                while (offset < payloadLength && payloadLength - offset >= sizeof(nlattr)) {
                    nlattr attr;
                    std::memcpy(&attr, payload + offset, sizeof attr);
                    // A bad attribute length ends the walk, keeping whatever text was already
                    // found.
                    if (attr.nla_len < sizeof(nlattr) || attr.nla_len > payloadLength - offset) break;
                    if ((attr.nla_type & NLA_TYPE_MASK) == NLMSGERR_ATTR_MSG)
                        state.extack = boundedText(payload + offset + NLA_HDRLEN, attr.nla_len - NLA_HDRLEN);
                    offset += NLA_ALIGN(attr.nla_len);
                }
            }
            return state;
        }
        // NLMSG_DONE of ours also counts as an ack, with error 0.
        if (ours && header.nlmsg_type == NLMSG_DONE) {
            state.kind = ReplyState::Acked;
            return state;
        }
        size_t step = NLMSG_ALIGN(header.nlmsg_len);
        // A final message without padding room ends the walk instead of stepping past the end of
        // the buffer.
        if (step > length - at) break;
        at += step;
    }
    return state;
}

CNetlinkSocket::~CNetlinkSocket() {
    if (fd >= 0) ::close(fd);
}

int CNetlinkSocket::open() {
    fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return errno;
    int one = 1;
    // Extended acks carry the kernel's reason; capped acks keep them small.
    setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
    setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
    timeval timeout{5, 0};
    // The receive timeout makes recvmsg fail with EAGAIN, which transact reports as ETIMEDOUT.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    socklen_t size = sizeof local;
    // Binding with nl_pid 0 lets the kernel pick the port id, which getsockname reads back for
    // matching replies.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
        int code = errno;
        ::close(fd);
        fd = -1;
        return code;
    }
    portId = local.nl_pid;
    return 0;
}

int CNetlinkSocket::transact(uint8_t* message, size_t length) {
    extack.clear();
    if (fd < 0) return EBADF;
    auto* header = reinterpret_cast<nlmsghdr*>(message);
    // Each transact uses a fresh sequence number, so a late ack to an earlier request does not
    // match this one.
    uint32_t seq = nextSeq++;
    header->nlmsg_seq = seq;
    header->nlmsg_pid = portId;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        // Retried only on EINTR; any other send error is returned at once.
        ssize_t sent = ::sendto(fd, message, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
        if (sent >= 0) break;
        if (errno != EINTR) return errno;
    }
    // A reply larger than this buffer is reported as EMSGSIZE rather than parsed in part.
    alignas(nlmsghdr) uint8_t reply[8192];
    // Bounded: a kernel answers one request with one ack; stray datagrams
    // from others are dropped, but never more than this many.
    for (int round = 0; round < 64; ++round) {
        sockaddr_nl from{};
        iovec io{reply, sizeof reply};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        ssize_t got = ::recvmsg(fd, &msg, 0);
        if (got < 0) {
            // An interrupted receive still uses up one of the 64 rounds.
            if (errno == EINTR) continue;
            return errno == EAGAIN ? ETIMEDOUT : errno;
        }
        if (msg.msg_flags & MSG_TRUNC) return EMSGSIZE;
        // The kernel sends from port id 0, so datagrams from any other sender are skipped.
        if (msg.msg_namelen < sizeof from || from.nl_pid != 0) continue;  // only the kernel answers
        ReplyState state = parseReply(reply, static_cast<size_t>(got), seq, portId);
        if (state.kind == ReplyState::Malformed) return EPROTO;
        if (state.kind == ReplyState::Acked) {
            extack = std::move(state.extack);
            return state.error;
        }
    }
    return ETIMEDOUT;
}

int CNetlinkSocket::setMtuAndQueueLength(int ifindex, uint32_t mtu, uint32_t txQueueLength) {
    // Flags 0 with RTM_NEWLINK change the existing link found by ifi_index, without creating one.
    RequestBuilder request(RTM_NEWLINK, 0);
    auto* info = request.body<ifinfomsg>();
    info->ifi_family = AF_UNSPEC;
    info->ifi_index = ifindex;
    request.attributeU32(IFLA_MTU, mtu);
    request.attributeU32(IFLA_TXQLEN, txQueueLength);
    return transact(request.data(), request.length());
}

int CNetlinkSocket::setLinkUp(int ifindex) {
    RequestBuilder request(RTM_NEWLINK, 0);
    auto* info = request.body<ifinfomsg>();
    info->ifi_family = AF_UNSPEC;
    info->ifi_index = ifindex;
    info->ifi_flags = IFF_UP;
    // ifi_change limits the change to IFF_UP, so the link's other flags stay as they are.
    info->ifi_change = IFF_UP;
    return transact(request.data(), request.length());
}

int CNetlinkSocket::addAddress(int ifindex, uint32_t address, uint8_t prefixLength) {
    // NLM_F_EXCL makes an address that already exists fail with EEXIST.
    RequestBuilder request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
    auto* info = request.body<ifaddrmsg>();
    info->ifa_family = AF_INET;
    info->ifa_prefixlen = prefixLength;
    info->ifa_scope = RT_SCOPE_UNIVERSE;
    info->ifa_index = static_cast<uint32_t>(ifindex);
    request.attribute(IFA_LOCAL, &address, sizeof address);
    request.attribute(IFA_ADDRESS, &address, sizeof address);
    return transact(request.data(), request.length());
}

int CNetlinkSocket::addRoute(int ifindex, uint32_t destination, uint8_t prefixLength, uint32_t preferredSource,
                             uint32_t metric) {
    RequestBuilder request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL);
    // Link scope marks the destination as reachable directly on the interface, with no gateway.
    routeBody(request, RT_SCOPE_LINK, ifindex, destination, prefixLength, metric);
    request.attribute(RTA_PREFSRC, &preferredSource, sizeof preferredSource);
    return transact(request.data(), request.length());
}

int CNetlinkSocket::deleteRoute(int ifindex, uint32_t destination, uint8_t prefixLength, uint32_t metric) {
    RequestBuilder request(RTM_DELROUTE, 0);
    // A deletion sends the same table, protocol, destination, interface and metric as the route
    // that was added, so that it matches that route.
    routeBody(request, RT_SCOPE_NOWHERE, ifindex, destination, prefixLength, metric);
    return transact(request.data(), request.length());
}

OperationResult kernelFailure(const std::string& context, int code, const std::string& extack) {
    OperationResult result = OperationResult::SystemFailure(context, static_cast<uint32_t>(code));
    // The kernel's text, when present, follows the message after ": ".
    if (!extack.empty()) result.message += ": " + extack;
    return result;
}

}  // namespace AdapterNetlink
