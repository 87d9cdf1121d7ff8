// CSocket: the sends that wait for the kernel to take them. On a datagram
// socket what waits is capped: a sender faster than its uplink would
// otherwise queue without bound, every later datagram (a relay beat, another
// peer's flow) would wait behind all of it, and what queued would still be
// leaving minutes after the sender stopped.
#include <errno.h>
#include <sys/socket.h>

#include "SocketBatch.h"
#include "SocketContext.h"

namespace TaskProcessor {
namespace {

// The kernel's default send buffer, should the socket not tell its own.
constexpr size_t kFallbackSendBuffer = 212992;

size_t sendBufferOf(int fd) {
    int size = 0;
    socklen_t length = sizeof size;
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length) != 0 || size <= 0)
        return kFallbackSendBuffer;
    return static_cast<size_t>(size);
}

bool isDatagramSend(const detail::IoContext& c) {
    return c.kind == detail::IoKind::SendTo || c.kind == detail::IoKind::Send;
}

}  // namespace

using detail::IoContext;

void CSocket::QueueWriteLocked(IoContext* c, const uint8_t* data) {
    if (kind == 2 && isDatagramSend(*c) && !AdmitWaitingDatagramLocked(c)) return;
    c->own.assign(data, data + c->length);
    detail::push(writeQueue, c);
    SetWantWriteLocked(true);
}

bool CSocket::AdmitWaitingDatagramLocked(IoContext* c) {
    if (queueLimit == 0) queueLimit = kQueuedSendBuffers * sendBufferOf(sock);
    size_t* flows = batch ? batch->flowBytes : nullptr;
    // The newcomer counts in its flow while the loser is chosen.
    if (flows) flows[c->flowSlot] += c->length;
    while (queuedBytes + c->length > queueLimit) {
        uint32_t largest = c->flowSlot;
        if (flows) {
            for (uint32_t slot = 0; slot < detail::DatagramBatch::kFlowSlots; ++slot)
                if (flows[slot] > flows[largest]) largest = slot;
        }
        if (largest == c->flowSlot) {
            // Its own flow holds the most (or the socket has one flow): the
            // newcomer goes, and what waits keeps its order.
            if (flows) flows[c->flowSlot] -= c->length;
            DropLocked(c);
            return false;
        }
        // Another flow holds more: its oldest waiting datagram makes room.
        IoContext* before = nullptr;
        IoContext* victim = writeQueue.head;
        while (victim != nullptr && !(isDatagramSend(*victim) && victim->flowSlot == largest)) {
            before = victim;
            victim = victim->next;
        }
        if (victim == nullptr) {
            flows[largest] = 0;  // cannot happen: the slot counts only what waits
            continue;
        }
        if (before != nullptr)
            before->next = victim->next;
        else
            writeQueue.head = victim->next;
        if (writeQueue.tail == victim) writeQueue.tail = before;
        victim->next = nullptr;
        TookWaitingLocked(victim);
        DropLocked(victim);
    }
    queuedBytes += c->length;
    if (queuedBytes > peakQueuedBytes) peakQueuedBytes = queuedBytes;
    return true;
}

void CSocket::DropLocked(IoContext* c) {
    ++droppedDatagrams;
    c->Fail(ENOBUFS);
    if (!PostCompletionLocked(c)) DiscardLocked(c);
}

void CSocket::TookWaitingLocked(const IoContext* c) {
    if (kind != 2 || !isDatagramSend(*c)) return;
    queuedBytes -= c->length;
    if (batch) batch->flowBytes[c->flowSlot] -= c->length;
}

void CSocket::ForgetWaitingLocked() {
    queuedBytes = 0;
    if (batch)
        for (size_t& bytes : batch->flowBytes) bytes = 0;
}

CSocket::SendQueueCounters CSocket::SendQueue() const {
    std::lock_guard lock(mutex);
    SendQueueCounters counters;
    counters.queuedBytes = queuedBytes;
    counters.peakQueuedBytes = peakQueuedBytes;
    counters.limitBytes = queueLimit;
    counters.droppedDatagrams = droppedDatagrams;
    return counters;
}

}  // namespace TaskProcessor
