// What leaves the tunnel: transport data (and keepalives) and initiations.
#include "WireGuardTunnel.h"

#include <cstring>

using namespace WireGuardMessages;
using namespace WireGuardResults;
using namespace WireGuardTiming;

// With no usable current keypair, the packet is dropped and the result is sendInitiation's. That
// can be done() when an initiation already went out within RekeyTimeout.
WireGuardResult WireGuardTunnel::encapsulate(const uint8_t* packet, uint32_t length, uint8_t* out, uint32_t outSize) {
    if (!packet || length == 0 || !out)
        return error(WIREGUARD_ERROR_INVALID_ARGUMENT);
    uint64_t t = now();
    if (!keypairUsable(current.get(), t)) {
        // No session: the packet is dropped and a handshake started instead.
        return sendInitiation(false, out, outSize, t);
    }
    WireGuardResult r = sendTransport(*current, packet, length, out, outSize, t);
    // The new-handshake timer is armed only when the data actually left.
    if (r.kind == WireGuardResultKind::WriteToNetwork)
        dataSent(t);
    return r;
}

// A fresh handshake (retry false) resets the attempt count, so it gets its full number of tries.
// At most one initiation goes out per RekeyTimeout. That limit is checked before the buffer size,
// so a too-small buffer is not reported while the limit holds.
WireGuardResult WireGuardTunnel::sendInitiation(bool retry, uint8_t* out, uint32_t outSize, uint64_t t) {
    if (!retry)
        handshakeAttempts = 0;
    if (everSentHandshake && t - lastHandshakeSent < RekeyTimeout)
        return done();
    if (outSize < InitiationSize)
        return error(WIREGUARD_ERROR_BUFFER_TOO_SMALL);
    if (uint32_t err = createInitiation(Initiation(out), t)) {
        std::memset(out, 0, InitiationSize); // nothing of a failed initiation leaves
        return error(err);
    }
    initiationSent(t);
    log("Sending handshake initiation");
    return toNetwork(InitiationSize);
}

// The plaintext is padded up to a multiple of 16: length 1 takes 16 bytes, 17 takes 32, and 0
// leaves only header and tag.
size_t WireGuardTunnel::transportSize(uint32_t length) {
    return TransportHeaderSize + ((size_t(length) + 15) & ~size_t(15)) + TagSize;
}

// Writes the header and the zero-padded plaintext into out and returns the counter it used.
// memmove allows packet to overlap out. The counter is advanced before any sealing, so each
// counter value is used once even if sealing fails later.
uint64_t WireGuardTunnel::writeTransport(Keypair& k, const uint8_t* packet, uint32_t length, uint8_t* out,
                                         uint64_t t) {
    size_t padded = (size_t(length) + 15) & ~size_t(15);
    uint64_t counter = k.sendCounter;
    Transport m(out);
    m.setType(TypeTransport);
    m.setReceiver(k.remoteIndex);
    m.setCounter(counter);
    uint8_t* body = m.body();
    if (length)
        std::memmove(body, packet, length);
    std::memset(body + length, 0, padded - length);
    k.sendCounter = counter + 1;
    packetSent(t);
    // Keepalives count as well: an idle tunnel kept up by them must rekey
    // before its keys expire, not after.
    if ((k.initiator && t - k.created >= RekeyAfterTime) || k.sendCounter >= RekeyAfterMessages)
        handshakeWanted = true; // sent by the next tick: one result per call
    return counter;
}

WireGuardResult WireGuardTunnel::sendTransport(Keypair& k, const uint8_t* packet, uint32_t length, uint8_t* out,
                                               uint32_t outSize, uint64_t t) {
    size_t total = transportSize(length);
    if (total > outSize)
        return error(WIREGUARD_ERROR_BUFFER_TOO_SMALL);
    uint64_t counter = writeTransport(k, packet, length, out, t);
    uint8_t* body = Transport(out).body();
    // The padded plaintext is sealed in place, and the tag goes after it.
    if (!k.send.seal(counter, body, total - TransportHeaderSize - TagSize, body))
        return error(WIREGUARD_ERROR_INTERNAL);
    return toNetwork(total);
}

// Mirrors queueOpen. False sends the caller to encapsulate. The message is fully written and its
// counter taken during this call, so counters follow call order; the batch does only the sealing.
bool WireGuardTunnel::queueTransport(WireGuardBatch& b, const uint8_t* packet, uint32_t length, uint32_t outSize,
                                     WireGuardResult& queued) {
    if (!packet || length == 0)
        return false;
    uint64_t t = now();
    size_t total = transportSize(length);
    if (!keypairUsable(current.get(), t) || total > outSize)
        return false; // the initiation or the error comes from encapsulate
    if (inOtherBatch(b)) {
        queued = error(WIREGUARD_ERROR_BUFFER_TOO_SMALL);
        return true;
    }
    uint32_t number = 0;
    uint8_t* data = nullptr;
    WireGuardBatching::Job* job = b.reserve(total, number, data);
    if (!job) {
        queued = error(WIREGUARD_ERROR_BUFFER_TOO_SMALL);
        return true;
    }
    job->tunnel = this;
    job->key = &current->send;
    job->counter = writeTransport(*current, packet, length, data, t);
    job->at = t;
    job->length = uint32_t(total);
    job->kind = WireGuardBatching::JobKind::Seal;
    joinBatch(b);
    dataSent(t);
    queued = result(WireGuardResultKind::Queued, number);
    return true;
}
