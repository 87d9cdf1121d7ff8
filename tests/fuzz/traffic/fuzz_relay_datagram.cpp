// Relay datagrams as the relay socket hands them over: the classifier and the
// control reader, on a buffer of exactly the datagram's length.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "RelayWire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65507) return 0;
    std::vector<uint8_t> datagram(data, data + size);
    uint8_t* p = datagram.empty() ? nullptr : datagram.data();
    RelayWire::DatagramKind kind = RelayWire::classify(p, size);
    switch (kind) {
        case RelayWire::DatagramKind::Empty:
            if (size != 0) abort();
            break;
        case RelayWire::DatagramKind::Wireguard: {
            if (size < 12 || p[0] < 1 || p[0] > 4) abort();
            uint32_t id = RelayWire::tunnelIdOf(p);
            if (id == 0 || id > 0xFFFFFF) abort();
            RelayWire::setTunnelId(p, 0);
            if (RelayWire::classify(p, size) != RelayWire::DatagramKind::ZeroTunnelId) abort();
            break;
        }
        case RelayWire::DatagramKind::Control: {
            if (size < 12) abort();
            RelayWire::ControlFields f = RelayWire::readControl(p, size);
            bool answer = f.type == 1 || f.type == 2;
            if (f.tooShort != (answer && size < 29)) abort();
            if (f.hasAck != (answer && size >= 29)) abort();
            if (!answer && (f.configId != 0 || f.instanceId != 0)) abort();
            break;
        }
        case RelayWire::DatagramKind::ZeroTunnelId:
            if (size < 12 || RelayWire::tunnelIdOf(p) != 0) abort();
            break;
        case RelayWire::DatagramKind::Other:
            break;
    }
    // The reader on its own copes with any length too.
    RelayWire::readControl(p, size);
    return 0;
}
