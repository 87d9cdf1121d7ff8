#pragma once
// Internals of CSocket's batched datagram path (SocketBatch.cpp): the
// receive batch that recvmmsg fills and the read pass hands out one datagram
// per completion, and the send batch that collects the worker's SendTo's of
// one burst for one call at its end. Nothing outside this folder uses them.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "Reactor.h"
#include "Socket.h"

namespace TaskProcessor::detail {

struct IoContext;

struct DatagramBatch {
    // One recvmmsg reads at most this many datagrams, each slot room for any
    // datagram (and for a UDP_GRO train of them).
    static constexpr int kReceiveSlots = 32;
    static constexpr size_t kSlotBytes = Reactor::kReceiveBufferSize;
    // A burst's sends: whichever fills first ends the batch early.
    static constexpr int kMaxSends = 64;
    static constexpr size_t kSendAreaBytes = 256 * 1024;
    // One UDP_SEGMENT send: within the IP length limit with its headers, and
    // no more segments than every kernel with the option takes.
    static constexpr size_t kMaxSegmentedBytes = 65000;
    static constexpr int kMaxSegments = 64;
    // Larger datagrams go alone: a segment must fit the path's MTU, and
    // 1452 bytes of UDP payload fit an Ethernet MTU over IPv4 and IPv6.
    static constexpr size_t kMaxSegmentSize = 1452;

    // Receive side. Not zeroed: only the pages the kernel writes become
    // resident.
    std::unique_ptr<uint8_t[]> receiveArea;
    mmsghdr received[kReceiveSlots];
    iovec receiveIov[kReceiveSlots];
    sockaddr_union senders[kReceiveSlots];
    alignas(cmsghdr) uint8_t receiveControl[kReceiveSlots][CMSG_SPACE(sizeof(int))];
    int receivedCount = 0;   // messages of the last recvmmsg
    int nextMessage = 0;     // the next one to hand out
    size_t nextOffset = 0;   // within a UDP_GRO message: where its next segment starts

    // Send side: the contexts wait in `pending`, their bytes in `sendArea` at
    // their `offset`, in the order the sends were started.
    std::unique_ptr<uint8_t[]> sendArea;
    IoQueue pending;
    int pendingCount = 0;
    size_t used = 0;
    mmsghdr messages[kMaxSends];
    iovec sendIov[kMaxSends];
    alignas(cmsghdr) uint8_t sendControl[kMaxSends][CMSG_SPACE(sizeof(uint16_t))];
    int datagramsOf[kMaxSends];
    bool segmentation = true;  // off for good once the kernel refused it with EIO
    // Trains only of segments up to this size: a train refused with EINVAL or EMSGSIZE
    // (its segments did not fit the path) is not tried again at its size.
    size_t segmentLimit = kMaxSegmentSize;

    // The flows of the datagrams that wait in the socket's write queue: bytes
    // per slot (slot 0 the socket's own datagrams, the others shared by the
    // flows that hash onto them), so that the cap takes from the largest.
    static constexpr uint32_t kFlowSlots = 128;
    size_t flowBytes[kFlowSlots] = {};
    static uint32_t slotOf(uint32_t flow) { return flow == 0 ? 0 : 1 + flow % (kFlowSlots - 1); }

    CSocket::BatchCounters counters;
};

// One datagram for a Recv/RecvFrom of a batching socket: the next one of the
// batch, or a new recvmmsg when it is used up. Same contract as
// attemptReceive.
bool attemptBatchedReceive(IoContext& c, int fd, DatagramBatch& batch);

}  // namespace TaskProcessor::detail
