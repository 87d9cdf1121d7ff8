// CSocket: the batched datagram path of a busy socket. Many datagrams cross
// the kernel boundary per call (recvmmsg in, UDP_SEGMENT or sendmmsg out);
// above it, every datagram is still one operation with one completion.
#include "SocketBatch.h"

#include <errno.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "SocketContext.h"
#include "SocketTesting.h"

namespace TaskProcessor {
namespace detail {

namespace {

std::atomic<bool> refuseSegmentation{false};

// The segment size of a UDP_GRO message, 0 without one.
size_t groSegmentSize(const msghdr& header) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&header), c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int size;
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            return size > 0 ? static_cast<size_t>(size) : 0;
        }
    }
    return 0;
}

bool sameDestination(const IoContext& a, const IoContext& b) {
    return a.addressLength == b.addressLength && std::memcmp(&a.address, &b.address, a.addressLength) == 0;
}

bool segmented(const mmsghdr& message) { return message.msg_hdr.msg_controllen != 0; }

// The segment size a train message carries in its UDP_SEGMENT header.
size_t segmentSizeOf(const mmsghdr& message) {
    uint16_t size;
    std::memcpy(&size, CMSG_DATA(CMSG_FIRSTHDR(&message.msg_hdr)), sizeof size);
    return size;
}

// sendmsg for one message, sendmmsg for more. The test seam refuses the
// first UDP_SEGMENT message as an older kernel does (EIO), after sending
// those before it.
int sendMessages(int fd, mmsghdr* messages, int count) {
    if (refuseSegmentation.load(std::memory_order_relaxed)) {
        int first = 0;
        while (first < count && !segmented(messages[first])) ++first;
        if (first == 0 && count > 0) {
            errno = EIO;
            return -1;
        }
        count = first;
    }
    if (count == 1) {
        ssize_t n = ::sendmsg(fd, &messages[0].msg_hdr, MSG_NOSIGNAL);
        if (n < 0) return -1;
        messages[0].msg_len = static_cast<unsigned>(n);
        return 1;
    }
    return ::sendmmsg(fd, messages, static_cast<unsigned>(count), MSG_NOSIGNAL);
}

}  // namespace

bool attemptBatchedReceive(IoContext& c, int fd, DatagramBatch& b) {
    if (b.nextMessage >= b.receivedCount) {
        for (int i = 0; i < DatagramBatch::kReceiveSlots; ++i) {
            msghdr& h = b.received[i].msg_hdr;
            b.receiveIov[i] = {b.receiveArea.get() + static_cast<size_t>(i) * DatagramBatch::kSlotBytes,
                               DatagramBatch::kSlotBytes};
            h.msg_name = &b.senders[i];
            h.msg_namelen = sizeof(sockaddr_union);
            h.msg_iov = &b.receiveIov[i];
            h.msg_iovlen = 1;
            h.msg_control = b.receiveControl[i];
            h.msg_controllen = sizeof b.receiveControl[i];
            h.msg_flags = 0;
            b.received[i].msg_len = 0;
        }
        int n;
        for (;;) {
            ++b.counters.receiveCalls;
            n = ::recvmmsg(fd, b.received, DatagramBatch::kReceiveSlots, 0, nullptr);
            if (n > 0) break;
            if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return false;
            if (errno == EINTR) continue;
            c.Fail(errno);
            return true;
        }
        b.receivedCount = n;
        b.nextMessage = 0;
        b.nextOffset = 0;
    }
    const int i = b.nextMessage;
    const mmsghdr& m = b.received[i];
    const size_t total = m.msg_len;
    size_t segment = groSegmentSize(m.msg_hdr);
    if (segment == 0 || segment > total) segment = total;
    const size_t offset = b.nextOffset;
    const size_t length = std::min(segment, total - offset);
    if (offset + length >= total) {
        ++b.nextMessage;
        b.nextOffset = 0;
    } else {
        b.nextOffset = offset + length;
    }
    ++b.counters.datagramsReceived;
    c.received = b.receiveIov[i].iov_base ? static_cast<uint8_t*>(b.receiveIov[i].iov_base) + offset : nullptr;
    // A Recv takes what fits of its datagram, as recv does; the rest is gone.
    c.bytes = std::min(length, c.length);
    if (c.kind == IoKind::RecvFrom) {
        c.address = b.senders[i];
        c.addressLength = m.msg_hdr.msg_namelen;
    }
    return true;
}

void FlushSocketSends(void* socket) noexcept { SocketAccess::FlushSends(*static_cast<CSocket*>(socket)); }

}  // namespace detail

namespace SocketTesting {
void refuseSegmentation(bool refuse) { detail::refuseSegmentation.store(refuse); }
}  // namespace SocketTesting

using detail::DatagramBatch;
using detail::IoContext;

bool CSocket::EnableBatching() {
    std::lock_guard lock(mutex);
    if (batch) return true;
    if (kind != 2 || sock < 0) {
        errno = EINVAL;
        return false;
    }
    std::unique_ptr<DatagramBatch> made(new (std::nothrow) DatagramBatch);
    if (made) {
        made->receiveArea.reset(new (std::nothrow) uint8_t[DatagramBatch::kReceiveSlots * DatagramBatch::kSlotBytes]);
        made->sendArea.reset(new (std::nothrow) uint8_t[DatagramBatch::kSendAreaBytes]);
    }
    if (!made || !made->receiveArea || !made->sendArea) {
        errno = ENOMEM;
        return false;
    }
    // Trains of datagrams where the device coalesces them (veths do not by
    // default); cut apart again on the way up.
    int one = 1;
    ::setsockopt(sock, SOL_UDP, UDP_GRO, &one, sizeof one);
    batch = std::move(made);
    return true;
}

CSocket::BatchCounters CSocket::Counters() const {
    std::lock_guard lock(mutex);
    return batch ? batch->counters : BatchCounters{};
}

bool CSocket::Segmenting() const {
    std::lock_guard lock(mutex);
    return batch && batch->segmentation;
}

void CSocket::QueueBatchedSendLocked(IoContext* c, const uint8_t* data) {
    DatagramBatch& b = *batch;
    if (b.pendingCount == DatagramBatch::kMaxSends || DatagramBatch::kSendAreaBytes - b.used < c->length)
        FlushSendsLocked();
    if (!detail::empty(writeQueue)) {
        // The kernel's buffer filled during that flush: this one waits behind
        // the others, copied, as any send that cannot go at once.
        QueueWriteLocked(c, data);
        return;
    }
    // An empty datagram may come with no data pointer at all.
    if (c->length != 0) std::memcpy(b.sendArea.get() + b.used, data, c->length);
    c->offset = b.used;
    b.used += c->length;
    detail::push(b.pending, c);
    ++b.pendingCount;
    if (!flushQueued) {
        flushQueued = true;
        reactor->QueueFlush(&detail::FlushSocketSends, shared_from_this());
    }
}

void CSocket::FlushSendsLocked() {
    DatagramBatch& b = *batch;
    // Segmenting for the rest of this flush; a run the kernel refused goes
    // again as separate datagrams.
    bool segmentNow = b.segmentation;
    while (!detail::empty(b.pending)) {
        // Messages from the head of the queue: a run of equal sizes to one
        // address (its last may be shorter) is one UDP_SEGMENT message.
        int count = 0;
        IoContext* c = b.pending.head;
        while (c != nullptr && count < DatagramBatch::kMaxSends) {
            IoContext* first = c;
            const size_t size = first->length;
            size_t bytes = size;
            int datagrams = 1;
            c = c->next;
            if (segmentNow && size > 0 && size <= b.segmentLimit) {
                while (c != nullptr && datagrams < DatagramBatch::kMaxSegments && c->length > 0 &&
                       c->length <= size && bytes + c->length <= DatagramBatch::kMaxSegmentedBytes &&
                       detail::sameDestination(*first, *c)) {
                    bytes += c->length;
                    ++datagrams;
                    const bool shorter = c->length < size;
                    c = c->next;
                    if (shorter) break;  // only the last segment may be shorter
                }
            }
            mmsghdr& m = b.messages[count];
            m.msg_len = 0;
            msghdr& h = m.msg_hdr;
            b.sendIov[count] = {b.sendArea.get() + first->offset, bytes};
            h.msg_name = &first->address;
            h.msg_namelen = first->addressLength;
            h.msg_iov = &b.sendIov[count];
            h.msg_iovlen = 1;
            h.msg_flags = 0;
            h.msg_control = nullptr;
            h.msg_controllen = 0;
            if (datagrams > 1) {
                h.msg_control = b.sendControl[count];
                h.msg_controllen = sizeof b.sendControl[count];
                cmsghdr* cm = CMSG_FIRSTHDR(&h);
                cm->cmsg_level = SOL_UDP;
                cm->cmsg_type = UDP_SEGMENT;
                cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                const uint16_t segment = static_cast<uint16_t>(size);
                std::memcpy(CMSG_DATA(cm), &segment, sizeof segment);
            }
            b.datagramsOf[count] = datagrams;
            ++count;
        }

        // Completes the datagrams of message `index` from the queue's head.
        auto complete = [&](int index, int error) {
            for (int k = 0; k < b.datagramsOf[index]; ++k) {
                IoContext* done = detail::pop(b.pending);
                --b.pendingCount;
                if (error != 0)
                    done->Fail(error);
                else
                    done->bytes = done->length;
                if (!PostCompletionLocked(done)) DiscardLocked(done);
            }
        };

        int sent = 0;
        bool rebuild = false;
        while (sent < count && !rebuild) {
            ++b.counters.sendCalls;
            int n = detail::sendMessages(sock, b.messages + sent, count - sent);
            if (n > 0) {
                for (int k = 0; k < n; ++k) {
                    b.counters.datagramsSent += static_cast<uint64_t>(b.datagramsOf[sent + k]);
                    if (b.datagramsOf[sent + k] > 1) ++b.counters.segmentedSends;
                    complete(sent + k, 0);
                }
                sent += n;
                continue;
            }
            const int error = errno;
            if (error == EINTR) continue;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                // The kernel's buffer is full: the rest waits, copied, and
                // goes one datagram at a time when the socket is writable.
                while (!detail::empty(b.pending)) {
                    IoContext* waiting = detail::pop(b.pending);
                    QueueWriteLocked(waiting, b.sendArea.get() + waiting->offset);
                }
                b.pendingCount = 0;
                b.used = 0;
                writable = false;
                SetWantWriteLocked(true);
                return;
            }
            if (b.datagramsOf[sent] > 1) {
                // Older kernels refuse UDP_SEGMENT with EIO where the device
                // lacks checksum offload: never again on this socket. EINVAL
                // (EMSGSIZE on newer kernels) says the segments do not fit
                // the path's MTU: no train of that size again, or every burst
                // would pay a refused call. Any other refusal sends the train
                // apart this time.
                ++b.counters.refusedTrains;
                if (error == EINVAL || error == EMSGSIZE)
                    b.segmentLimit = std::min(b.segmentLimit, detail::segmentSizeOf(b.messages[sent]) - 1);
                else
                    segmentNow = false;
                if (error == EIO) b.segmentation = false;
                rebuild = true;
                break;
            }
            complete(sent, error);
            ++sent;
        }
    }
    b.pendingCount = 0;
    b.used = 0;
}

void CSocket::FlushSends() {
    std::lock_guard lock(mutex);
    flushQueued = false;
    if (batch && sock >= 0 && !cancelled) FlushSendsLocked();
}

}  // namespace TaskProcessor
