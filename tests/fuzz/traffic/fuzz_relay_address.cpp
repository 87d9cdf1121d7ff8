// relay_ip and relay_port of a backend result into the relay's socket
// address: two bytes of port, then the text.

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "RelayWire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    uint16_t port = static_cast<uint16_t>((data[0] << 8) | data[1]);
    std::string ip(reinterpret_cast<const char*>(data + 2), size - 2);
    TaskProcessor::sockaddr_union base{};
    std::memset(&base, 0xA5, sizeof base);
    TaskProcessor::sockaddr_union out = base;
    bool ok = RelayWire::parseRelayAddress(ip, port, base, out);
    if (!ok) {
        if (std::memcmp(&out, &base, sizeof out) != 0) abort();  // untouched on refusal
        return 0;
    }
    if (port == 0) abort();
    char text[INET6_ADDRSTRLEN];
    if (out.sa.sa_family == AF_INET) {
        if (ntohs(out.sin.sin_port) != port) abort();
        if (ip.find(':') != std::string::npos && ip.rfind("::ffff:", 0) != 0) abort();
        inet_ntop(AF_INET, &out.sin.sin_addr, text, sizeof text);
    } else if (out.sa.sa_family == AF_INET6) {
        if (ntohs(out.sin6.sin6_port) != port) abort();
        inet_ntop(AF_INET6, &out.sin6.sin6_addr, text, sizeof text);
    } else {
        abort();
    }
    // The address part of the result parses back to the same address.
    TaskProcessor::sockaddr_union again{};
    if (!RelayWire::parseRelayAddress(text, port, out, again) || std::memcmp(&again, &out, sizeof out) != 0) abort();
    return 0;
}
