// The local handling of server mode: TCP and UDP that an exit node carries to
// the internet itself, and its virtual DNS address. Tests may put a recorder
// here, so that they send nothing out.

#include "NetPacket.h"
#include "TrafficProcessor.h"

bool CTrafficProcessor::handleLocalPacket(const LocalPacket& packet) {
    assertWorker();
    if (localHandlerOverride) return localHandlerOverride(packet);
    if (packet.protocol == NetPacket::kProtocolUdp)
        return processUdpPacket(*packet.sender, packet.name, packet.source,
                                packet.destination, packet.packet, packet.length, packet.transportHeader,
                                packet.payload, packet.payloadLength);
    if (packet.protocol == NetPacket::kProtocolTcp)
        return processVpnXTcpData(*packet.sender, packet.name, packet.source, packet.destination, packet.packet,
                                  packet.length, packet.transportHeader);
    return true;
}
