// mac1 and mac2 of the handshake messages, the under-load check, and the
// cookie replies we send and receive.
#include "WireGuardTunnel.h"

#include <cstring>

using namespace WireGuardCrypto;
using namespace WireGuardMessages;
using namespace WireGuardResults;
using namespace WireGuardTiming;

// Writes mac1 under the peer's mac1 key over every byte before it, then mac2 over every byte
// before mac2. mac2 is a real MAC only while a cookie received less than CookieRefreshTime ago is
// held; otherwise it is zeros.
bool WireGuardTunnel::addMacs(uint8_t* message, size_t size, uint64_t t) {
    uint8_t* mac1 = message + mac1Offset(size);
    uint8_t* mac2 = message + mac2Offset(size);
    if (!keyedBlake2s(mac1, MacSize, mac1KeyPeer, HashSize, message, mac1Offset(size)))
        return false;
    if (haveCookie && t - cookieReceivedAt < CookieRefreshTime) {
        if (!keyedBlake2s(mac2, MacSize, cookie, MacSize, message, mac2Offset(size)))
            return false;
    } else {
        std::memset(mac2, 0, MacSize);
    }
    // handleCookie opens a cookie reply with this mac1 as associated data, so it must be the mac1
    // of the message just built.
    std::memcpy(lastMac1Sent, mac1, MacSize);
    awaitingCookie = true;
    return true;
}

// Recomputes mac1 under our own key and compares in constant time; any failure of the hash refuses
// the message.
bool WireGuardTunnel::checkMac1(const uint8_t* message, size_t size) const {
    uint8_t mac[MacSize];
    if (!keyedBlake2s(mac, MacSize, mac1KeyOwn, HashSize, message, mac1Offset(size)))
        return false;
    return equalConstantTime(mac, message + mac1Offset(size), MacSize);
}

// Counts each call in a fixed one-second window. Going over UnderLoadThreshold extends the load
// state to UnderLoadHold past now, so it outlasts the burst. Each call counts, so call it once per
// message.
bool WireGuardTunnel::underLoad(uint64_t t) {
    if (t - loadWindowStart >= Second) {
        loadWindowStart = t;
        loadCount = 0;
    }
    if (++loadCount > UnderLoadThreshold)
        underLoadUntil = t + UnderLoadHold;
    return t < underLoadUntil;
}

// The cookie is a MAC of the sender's address under a secret that changes
// every two minutes. Over the relay every datagram comes from one address, and
// the engine is not told it, so the tunnel itself stands for the address.
bool WireGuardTunnel::currentCookieTag(uint8_t tag[MacSize], uint64_t t) {
    // Also runs on the first call, since no secret exists yet; the tag stays stable until the
    // secret is renewed.
    if (!haveCookieSecret || t - cookieSecretAt >= CookieRefreshTime) {
        randomBytes(cookieSecret, sizeof cookieSecret);
        cookieSecretAt = t;
        haveCookieSecret = true;
    }
    return keyedBlake2s(tag, MacSize, cookieSecret, KeySize, peerPublic, KeySize);
}

bool WireGuardTunnel::admitHandshake(const uint8_t* message, size_t size, uint8_t* out, uint32_t outSize, uint64_t t,
                                     WireGuardResult& refusal) {
    // mac1 is checked first, so a message with a bad mac1 never adds to the load count.
    if (!checkMac1(message, size)) {
        refusal = error(WIREGUARD_ERROR_INVALID_MAC);
        return false;
    }
    // Without load, mac2 is not checked at all.
    if (!underLoad(t))
        return true;
    uint8_t tag[MacSize];
    uint8_t mac2[MacSize];
    bool ok = currentCookieTag(tag, t) && keyedBlake2s(mac2, MacSize, tag, MacSize, message, mac2Offset(size)) &&
              equalConstantTime(mac2, message + mac2Offset(size), MacSize);
    wipe(tag, sizeof tag);
    if (ok)
        return true;
    // The buffer is checked before admit, so a reply that cannot be written is not counted in the
    // ring.
    if (outSize < CookieSize)
        refusal = error(WIREGUARD_ERROR_BUFFER_TOO_SMALL);
    else if (!cookieReplies.admit(message + mac1Offset(size), t))
        refusal = error(WIREGUARD_ERROR_INVALID_MAC); // answered lately, or the replies' cap is reached
    else
        refusal = sendCookieReply(message, size, out, t);
    return false;
}

// Seals the cookie tag under a random 24-byte nonce, with the handshake's mac1 as associated data,
// so only the holder of that mac1 can open it. On failure the output is zeroed, so no partial
// reply goes out.
WireGuardResult WireGuardTunnel::sendCookieReply(const uint8_t* message, size_t size, uint8_t* out, uint64_t t) {
    uint8_t tag[MacSize];
    if (!currentCookieTag(tag, t))
        return error(WIREGUARD_ERROR_INTERNAL);
    CookieReply reply(out);
    reply.setType(TypeCookie);
    reply.setReceiver(MessageView<const uint8_t>(message).index()); // the sender's index
    randomBytes(reply.nonce(), CookieReply::NonceSize);
    bool ok = xaeadSeal(cookieKeyOwn, reply.nonce(), tag, MacSize, message + mac1Offset(size), MacSize,
                        reply.sealedCookie());
    wipe(tag, sizeof tag);
    if (!ok) {
        std::memset(out, 0, CookieSize);
        return error(WIREGUARD_ERROR_INTERNAL);
    }
    // admitLine limits the log to one line a second; leftOut counts the lines skipped since then.
    if (uint64_t leftOut = 0; cookieReplies.admitLine(t, leftOut)) {
        if (leftOut)
            log("Sending cookie reply (under load) (%llu more since the last)", static_cast<unsigned long long>(leftOut));
        else
            log("Sending cookie reply (under load)");
    }
    return toNetwork(CookieSize);
}

WireGuardResult WireGuardTunnel::handleCookie(const uint8_t* data, uint64_t t) {
    ConstCookieReply m(data);
    // Taken only after our own handshake message, and only for the sender index of that message.
    if (!awaitingCookie || m.receiver() != lastHandshakeSenderIndex)
        return error(WIREGUARD_ERROR_UNEXPECTED_COOKIE);
    uint8_t value[MacSize];
    if (!xaeadOpen(cookieKeyPeer, m.nonce(), m.sealedCookie(), ConstCookieReply::SealedCookieSize, lastMac1Sent,
                   MacSize, value))
        return error(WIREGUARD_ERROR_DECRYPT_FAILED);
    // From here on addMacs puts a real mac2 on each message, until CookieRefreshTime has passed
    // since t.
    std::memcpy(cookie, value, MacSize);
    wipe(value, sizeof value);
    haveCookie = true;
    cookieReceivedAt = t;
    awaitingCookie = false; // one cookie per handshake message
    log("Received cookie reply");
    return done();
}
