// Keypairs: derivation at the end of a handshake, lookup by index, the
// current/previous/next rotation, expiry and zeroing.
#include "WireGuardTunnel.h"

#include <new>

using namespace WireGuardCrypto;
using namespace WireGuardTiming;

std::unique_ptr<Keypair> WireGuardTunnel::deriveKeypair(const uint8_t chainKey[HashSize], bool asInitiator,
                                                        uint32_t localIndex, uint32_t remoteIndex, uint64_t t) {
    uint8_t first[HashSize];
    uint8_t second[HashSize];
    std::unique_ptr<Keypair> k;
    if (kdf(chainKey, nullptr, 0, first, second)) {
        k.reset(new (std::nothrow) Keypair);
        if (k && !(k->send.init(asInitiator ? first : second, true) &&
                   k->receive.init(asInitiator ? second : first, false)))
            k.reset();
    }
    wipe(first, sizeof first);
    wipe(second, sizeof second);
    if (!k)
        return nullptr;
    k->created = t;
    k->localIndex = localIndex;
    k->remoteIndex = remoteIndex;
    k->initiator = asInitiator;
    k->serial = ++keypairSerial;
    return k;
}

bool WireGuardTunnel::keypairUsable(const Keypair* k, uint64_t t) const {
    return k && t - k->created < RejectAfterTime && k->sendCounter < RejectAfterMessages;
}

Keypair* WireGuardTunnel::keypairFor(uint32_t localIndex) const {
    for (const std::unique_ptr<Keypair>* slot : {&current, &next, &previous})
        if (*slot && (*slot)->localIndex == localIndex)
            return slot->get();
    return nullptr;
}

// As initiator the new keypair sends at once; a keypair still waiting for
// confirmation (a crossed handshake) remains receivable as previous.
void WireGuardTunnel::installAsInitiator(std::unique_ptr<Keypair> keypair) {
    settleBatch();
    if (next)
        previous = std::move(next);
    else
        previous = std::move(current);
    current = std::move(keypair);
}

// The responder's keypair waits in next until the initiator's first packet
// confirms it; our own pending initiation, if any, stays valid.
void WireGuardTunnel::installAsResponder(std::unique_ptr<Keypair> keypair) {
    settleBatch();
    next = std::move(keypair);
}

// The initiator used the keypair: it is confirmed and may send now.
bool WireGuardTunnel::confirmIfNext(const Keypair* k) {
    if (!k || k != next.get())
        return false;
    settleBatch();
    previous = std::move(current);
    current = std::move(next);
    return true;
}

void WireGuardTunnel::zeroKeys() {
    settleBatch();
    current.reset();
    previous.reset();
    next.reset();
    initiator.clear();
    haveCookie = false;
    wipe(cookie, sizeof cookie);
    zeroKeysAt = 0;
}
