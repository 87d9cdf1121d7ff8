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
    // The address written is the one the text names.
    if (out.sa.sa_family == AF_INET) {
        in_addr back{};
        if (inet_pton(AF_INET, text, &back) != 1 || back.s_addr != out.sin.sin_addr.s_addr) abort();
    } else {
        in6_addr back{};
        if (inet_pton(AF_INET6, text, &back) != 1 || std::memcmp(&back, &out.sin6.sin6_addr, 16) != 0) abort();
    }
    return 0;
}
