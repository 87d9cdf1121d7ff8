// The timers: each event of the protocol arms or disarms them, and tick sends
// what is due (one datagram per call).
#include "WireGuardTunnel.h"

using namespace WireGuardMessages;
using namespace WireGuardResults;
using namespace WireGuardTiming;

// A deadline of 0 means disarmed throughout, which is why persistentAt becomes 1 when the clock
// reads 0. The load counters restart from the current time.
void WireGuardTunnel::resetTimers() {
    uint64_t t = now();
    everSentHandshake = false;
    lastHandshakeSent = retransmitAt = keepaliveAt = newHandshakeAt = zeroKeysAt = 0;
    handshakeAttempts = 0;
    // With a persistent keepalive the first tick brings the tunnel up, so it
    // is ready before the first packet.
    persistentAt = persistentKeepalive ? (t ? t : 1) : 0;
    loadWindowStart = t;
    loadCount = 0;
    underLoadUntil = 0;
}

// The retransmission falls due RekeyTimeout plus a random jitter below RekeyTimeoutJitterMax after
// this send. The initiation also counts as a sent packet.
void WireGuardTunnel::initiationSent(uint64_t t) {
    everSentHandshake = true;
    lastHandshakeSent = t;
    uint64_t jitter = 0;
    WireGuardCrypto::randomBytes(&jitter, sizeof jitter);
    retransmitAt = t + RekeyTimeout + jitter % RekeyTimeoutJitterMax;
    handshakeWanted = false;
    packetSent(t);
}

void WireGuardTunnel::dataSent(uint64_t t) {
    // Armed only if it is not already armed, so the deadline runs from the first data sent since
    // the last received packet; packetReceived disarms it.
    if (newHandshakeAt == 0)
        newHandshakeAt = t + KeepaliveTimeout + RekeyTimeout;
}

void WireGuardTunnel::handshakeComplete() {
    initiator.retransmitting = false;
    retransmitAt = 0;
    handshakeAttempts = 0;
    sentLastMinuteHandshake = false;
    handshakeWanted = false;
    gaveUpLogged = false;
}

void WireGuardTunnel::sessionDerived(uint64_t t) { zeroKeysAt = t + ZeroKeysAfter; }

void WireGuardTunnel::packetSent(uint64_t t) {
    keepaliveAt = 0;
    traversal(t);
}

void WireGuardTunnel::packetReceived(uint64_t t) {
    newHandshakeAt = 0;
    traversal(t);
}

void WireGuardTunnel::dataReceived(uint64_t t) {
    // Likewise, the keepalive deadline runs from the first data received since our last sent
    // packet, which disarms it.
    if (keepaliveAt == 0)
        keepaliveAt = t + KeepaliveTimeout;
}

void WireGuardTunnel::traversal(uint64_t t) {
    if (persistentKeepalive)
        persistentAt = t + uint64_t(persistentKeepalive) * Second;
}

// At most one datagram leaves per call. The priority is a due retransmission, then a wanted or
// overdue handshake, then a keepalive. Keys are zeroed first when their deadline has passed.
WireGuardResult WireGuardTunnel::tick(uint8_t* out, uint32_t outSize) {
    // Errors here would repeat on every tick; a buffer too small just waits.
    if (!out || outSize < InitiationSize)
        return done();
    uint64_t t = now();

    if (zeroKeysAt && t >= zeroKeysAt) {
        zeroKeys();
        log("Zeroing keys after %u seconds without a new handshake", unsigned(ZeroKeysAfter / Second));
    }

    if (initiator.retransmitting && retransmitAt && t >= retransmitAt) {
        // handshakeAttempts goes up before each retry. Giving up once it exceeds
        // MaxTimerHandshakes means the first send plus MaxTimerHandshakes + 1 retries, which is
        // the MaxTimerHandshakes + 2 in the log. Giving up arms the zero-keys deadline unless it
        // is already armed.
        if (handshakeAttempts > MaxTimerHandshakes) {
            initiator.retransmitting = false;
            retransmitAt = 0;
            keepaliveAt = 0;
            handshakeWanted = false;
            if (zeroKeysAt == 0)
                zeroKeysAt = t + ZeroKeysAfter;
            if (!gaveUpLogged)
                log("Handshake did not complete after %d attempts, giving up", MaxTimerHandshakes + 2);
            gaveUpLogged = true;
        } else {
            ++handshakeAttempts;
            log("Handshake did not complete after %u seconds, retrying (try %d)", unsigned(RekeyTimeout / Second),
                handshakeAttempts + 1);
            // A retry held back by the rate limit falls through to the later checks.
            WireGuardResult r = sendInitiation(true, out, outSize, t);
            if (r.kind == WireGuardResultKind::WriteToNetwork)
                return r;
        }
    }

    if (newHandshakeAt && t >= newHandshakeAt) {
        newHandshakeAt = 0;
        log("Retrying handshake because we stopped hearing back after %u seconds",
            unsigned((KeepaliveTimeout + RekeyTimeout) / Second));
        handshakeWanted = true;
    }

    if (handshakeWanted) {
        if (initiator.retransmitting) {
            handshakeWanted = false; // one is under way
        } else {
            WireGuardResult r = sendInitiation(false, out, outSize, t);
            if (r.kind == WireGuardResultKind::WriteToNetwork)
                return r;
        }
    }

    bool keepaliveDue = keepaliveAt && t >= keepaliveAt;
    bool persistentDue = persistentAt && t >= persistentAt;
    // The persistent deadline moves on even when nothing is sent. Without a usable keypair, only a
    // due persistent keepalive starts an initiation, and only when none is being retransmitted.
    if (keepaliveDue || persistentDue) {
        keepaliveAt = 0;
        if (persistentDue)
            persistentAt = t + uint64_t(persistentKeepalive) * Second;
        if (keypairUsable(current.get(), t))
            return sendTransport(*current, nullptr, 0, out, outSize, t);
        if (persistentDue && !initiator.retransmitting) {
            WireGuardResult r = sendInitiation(false, out, outSize, t);
            if (r.kind == WireGuardResultKind::WriteToNetwork)
                return r;
        }
    }
    return done();
}
