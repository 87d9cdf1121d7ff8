// The local handling of server mode: TCP and UDP that an exit node carries to
// the internet itself, and its virtual DNS address. Until that forwarding is
// built, every such packet is dropped (as handled); tests put a recorder here.

#include "TrafficProcessor.h"

bool CTrafficProcessor::handleLocalPacket(const LocalPacket& packet) {
    assertWorker();
    if (localHandlerOverride) return localHandlerOverride(packet);
    return true;
}
