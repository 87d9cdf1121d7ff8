// What arrives from the peer: each message type, checked and answered.
#include "WireGuardTunnel.h"

#include "ByteOrder.h"

#include <cstring>

using namespace WireGuardCrypto;
using namespace WireGuardMessages;
using namespace WireGuardNoise;
using namespace WireGuardResults;
using namespace WireGuardTiming;

namespace {
// Just enough of the IP headers to find where the padding starts.
constexpr size_t Ipv4HeaderSize = 20;
constexpr size_t Ipv4TotalLengthOffset = 2;
constexpr size_t Ipv6HeaderSize = 40;
constexpr size_t Ipv6PayloadLengthOffset = 4;
} // namespace

// Dispatches one datagram on its type byte. It first needs at least 4 bytes and zero reserved
// bytes. Handshake messages must have their exact size, and a transport message must be at least a
// keepalive's size. A wrong size or an unknown type falls through to INVALID_MESSAGE. The clock is
// read once, and that t goes down to every handler, so all timer updates for this datagram use one
// instant.
WireGuardResult WireGuardTunnel::decapsulate(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t outSize) {
    if (!data || !out)
        return error(WIREGUARD_ERROR_INVALID_ARGUMENT);
    if (length < 4 || !MessageView<const uint8_t>(data).reservedZero())
        return error(WIREGUARD_ERROR_INVALID_MESSAGE);
    uint64_t t = now();
    switch (data[MessageView<const uint8_t>::TypeOffset]) {
    case TypeInitiation:
        if (length != InitiationSize)
            break;
        return handleInitiation(data, out, outSize, t);
    case TypeResponse:
        if (length != ResponseSize)
            break;
        return handleResponse(data, out, outSize, t);
    case TypeCookie:
        if (length != CookieSize)
            break;
        return handleCookie(data, t);
    case TypeTransport:
        if (length < KeepaliveSize)
            break;
        return handleTransport(data, length, out, outSize, t);
    default:
        break;
    }
    return error(WIREGUARD_ERROR_INVALID_MESSAGE);
}

// The response is built straight into out before any tunnel state changes. The timestamp, keypair
// and index are committed only after consuming the initiation, creating the response and adding
// the macs have all succeeded. The size check comes first so nothing is written into a buffer that
// cannot hold the response.
WireGuardResult WireGuardTunnel::handleInitiation(const uint8_t* data, uint8_t* out, uint32_t outSize, uint64_t t) {
    if (outSize < ResponseSize)
        return error(WIREGUARD_ERROR_BUFFER_TOO_SMALL);
    WireGuardResult refusal;
    // When admitHandshake declines the message, the result it filled in is returned as it stands.
    if (!admitHandshake(data, InitiationSize, out, outSize, t, refusal))
        return refusal;

    ConstInitiation m(data);
    // The chain and hash start from the values setup derived for messages addressed to us.
    NoiseState n(initialChain, initialHashToUs);
    uint8_t timestamp[TimestampSize];
    std::unique_ptr<Keypair> keypair;
    uint32_t localIndex = 0;
    uint32_t err = consumeInitiation(m, n, timestamp);
    if (!err)
        err = createResponse(m, n, Response(out), t, keypair, localIndex);
    if (!err && !addMacs(out, ResponseSize, t))
        err = WIREGUARD_ERROR_INTERNAL;
    // Any failure zeroes the half-built response, so no partial message leaves; no tunnel state
    // has been touched yet.
    if (err) {
        std::memset(out, 0, ResponseSize);
        return error(err);
    }

    // Order matters here: the initiation counts as received, the new session starts the zero-keys
    // deadline, and the response counts as sent, which clears a pending keepalive.
    std::memcpy(lastTimestamp, timestamp, TimestampSize);
    log("Received handshake initiation");
    installAsResponder(std::move(keypair));
    lastHandshakeSenderIndex = localIndex;
    packetReceived(t);
    sessionDerived(t);
    packetSent(t);
    // The new keypair is logged from next, where installAsResponder left it.
    log("Sending handshake response, keypair %u created", next->serial);
    return toNetwork(ResponseSize);
}

// Success answers with a keepalive, so out must hold at least that. A response is considered only
// while an initiation of ours is active and the response names its index. Anything else gets
// UNKNOWN_INDEX and leaves state alone.
WireGuardResult WireGuardTunnel::handleResponse(const uint8_t* data, uint8_t* out, uint32_t outSize, uint64_t t) {
    if (outSize < KeepaliveSize)
        return error(WIREGUARD_ERROR_BUFFER_TOO_SMALL);
    WireGuardResult refusal;
    if (!admitHandshake(data, ResponseSize, out, outSize, t, refusal))
        return refusal;
    ConstResponse m(data);
    if (!initiator.active || m.receiver() != initiator.localIndex)
        return error(WIREGUARD_ERROR_UNKNOWN_INDEX);

    std::unique_ptr<Keypair> keypair;
    if (uint32_t err = consumeResponse(m, t, keypair))
        return error(err); // a forged response leaves the handshake waiting for the real one

    // The initiator's ephemeral secret and noise state are wiped before the keypair is installed.
    // Clearing awaitingCookie and calling handshakeComplete stop the retransmissions.
    initiator.clear();
    installAsInitiator(std::move(keypair));
    awaitingCookie = false;
    handshakeComplete();
    sessionDerived(t);
    packetReceived(t);
    log("Received handshake response, keypair %u created", current->serial);
    // The keepalive confirms the keypair to the responder.
    return sendTransport(*current, nullptr, 0, out, outSize, t);
}

// Shared by handleTransport and queueOpen, so the direct and batched paths refuse the same
// messages, with the reason passed back through refusal. Both limits are inclusive: a counter
// equal to RejectAfterMessages is already refused.
Keypair* WireGuardTunnel::transportKeypair(ConstTransport m, uint64_t t, uint32_t& refusal) const {
    Keypair* k = keypairFor(m.receiver());
    if (!k) {
        refusal = WIREGUARD_ERROR_UNKNOWN_INDEX;
        return nullptr;
    }
    uint64_t counter = m.counter();
    if (t - k->created >= RejectAfterTime || counter >= RejectAfterMessages) {
        refusal = WIREGUARD_ERROR_KEYPAIR_EXPIRED;
        return nullptr;
    }
    return k;
}

WireGuardResult WireGuardTunnel::handleTransport(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t outSize,
                                                 uint64_t t) {
    ConstTransport m(data);
    uint32_t refusal = 0;
    Keypair* k = transportKeypair(m, t, refusal);
    if (!k)
        return error(refusal);
    // A keepalive is exactly KeepaliveSize long, so it opens to 0 plaintext bytes.
    size_t plainLen = length - KeepaliveSize;
    if (plainLen > outSize)
        return error(WIREGUARD_ERROR_BUFFER_TOO_SMALL);
    // The ciphertext passed to open is everything after the header, tag included. The replay check
    // only happens later, in acceptTransport, so only authentic counters ever enter the window.
    bool opened = k->receive.open(m.counter(), m.body(), length - TransportHeaderSize, out);
    return acceptTransport(k, m.counter(), opened, out, plainLen, t);
}

// False sends the caller back to decapsulate. That happens for anything that is not a well-formed
// transport message fitting outSize, and for a refused keypair. True means the message's result is
// settled: Queued with its number in the batch, or BUFFER_TOO_SMALL when the tunnel sits in
// another batch or the batch has no room.
bool WireGuardTunnel::queueOpen(WireGuardBatch& b, const uint8_t* data, uint32_t length, uint32_t outSize,
                                WireGuardResult& queued) {
    if (!data || length < KeepaliveSize || !MessageView<const uint8_t>(data).reservedZero() ||
        data[MessageView<const uint8_t>::TypeOffset] != TypeTransport || length - KeepaliveSize > outSize)
        return false; // any other message, and every refusal, comes from decapsulate
    uint64_t t = now();
    ConstTransport m(data);
    uint32_t refusal = 0;
    Keypair* k = transportKeypair(m, t, refusal);
    if (!k)
        return false;
    if (inOtherBatch(b)) {
        queued = error(WIREGUARD_ERROR_BUFFER_TOO_SMALL);
        return true;
    }
    uint32_t number = 0;
    uint8_t* copy = nullptr;
    WireGuardBatching::Job* job = b.reserve(length, number, copy);
    if (!job) {
        queued = error(WIREGUARD_ERROR_BUFFER_TOO_SMALL);
        return true;
    }
    // The message is copied into the batch's storage, so data need not outlive this call. The
    // keypair's index and serial are recorded so finishOpen can tell whether that keypair ended in
    // the meantime.
    std::memcpy(copy, data, length);
    job->tunnel = this;
    job->key = &k->receive;
    job->counter = m.counter();
    job->at = t;
    job->length = length;
    job->localIndex = k->localIndex;
    job->serial = k->serial;
    job->kind = WireGuardBatching::JobKind::Open;
    joinBatch(b);
    queued = result(WireGuardResultKind::Queued, number);
    return true;
}

// Runs after the batch opened the copied message in place. job.crypted carries whether that open
// succeeded, and the plaintext lies in the copy's body.
WireGuardResult WireGuardTunnel::finishOpen(const WireGuardBatching::Job& job, uint8_t* message) {
    uint8_t* plain = Transport(message).body();
    size_t plainLen = job.length - KeepaliveSize;
    // A keypair that ended since is gone for this message as it would have
    // been had the message come after.
    Keypair* k = keypairFor(job.localIndex);
    if (!k || k->serial != job.serial) {
        std::memset(plain, 0, plainLen);
        return error(WIREGUARD_ERROR_UNKNOWN_INDEX);
    }
    return acceptTransport(k, job.counter, job.crypted, plain, plainLen, job.at);
}

// Common tail of the direct and batched paths. A failed open or a replayed counter zeroes the
// plaintext and refuses it. Only after both checks does the message confirm next, count as
// received and possibly ask for a rekey.
WireGuardResult WireGuardTunnel::acceptTransport(Keypair* k, uint64_t counter, bool opened, uint8_t* out,
                                                 size_t plainLen, uint64_t t) {
    if (!opened) {
        std::memset(out, 0, plainLen);
        return error(WIREGUARD_ERROR_DECRYPT_FAILED);
    }
    if (!k->replay.accept(counter)) {
        std::memset(out, 0, plainLen);
        return error(WIREGUARD_ERROR_REPLAYED);
    }

    if (confirmIfNext(k)) {
        handshakeComplete();
        log("Keypair %u confirmed", current->serial);
    }
    packetReceived(t);
    // Ask for new keys before ours become unusable, once per keypair.
    if (current && current->initiator && !sentLastMinuteHandshake &&
        t - current->created >= RejectAfterTime - KeepaliveTimeout - RekeyTimeout) {
        sentLastMinuteHandshake = true;
        handshakeWanted = true;
    }
    if (plainLen == 0)
        return done(); // keepalive

    dataReceived(t);
    // plainLen is above zero here, so out[0] exists. The result length drops the padding. For
    // example, an IPv4 total length of 60 in 64 padded bytes yields WriteToTunnelIpv4 with 60. An
    // IPv6 payload length of 24 gives 40 + 24 = 64.
    uint8_t version = out[0] >> 4;
    if (version == 4 && plainLen >= Ipv4HeaderSize) {
        size_t total = ByteOrder::load16be(out + Ipv4TotalLengthOffset);
        if (total >= Ipv4HeaderSize && total <= plainLen)
            return result(WireGuardResultKind::WriteToTunnelIpv4, total);
    } else if (version == 6 && plainLen >= Ipv6HeaderSize) {
        size_t total = Ipv6HeaderSize + ByteOrder::load16be(out + Ipv6PayloadLengthOffset);
        if (total <= plainLen)
            return result(WireGuardResultKind::WriteToTunnelIpv6, total);
    }
    // An unknown version, or a length that overruns the plaintext, zeroes it and refuses the
    // packet.
    std::memset(out, 0, plainLen);
    return error(WIREGUARD_ERROR_INVALID_PACKET);
}
