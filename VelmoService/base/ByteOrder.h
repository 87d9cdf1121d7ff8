/*
 * Reads and writes 16-, 24-, 32- and 64-bit integers byte by byte, so the pointer needs no
 * alignment and the host's byte order never matters. Wider forms are built from two narrower ones.
 */
#pragma once
// Loads and stores of fixed-width integers at unaligned places in wire data.
// Big-endian is network order; little-endian is what WireGuard and pcap use.

#include <cstdint>
#include <cstring>

namespace ByteOrder {

// For bytes 12 34 (hex), load16be gives 0x1234 and load16le gives 0x3412.
inline uint16_t load16be(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// Three-byte fields load into a uint32 whose top byte is always zero.
inline uint32_t load24be(const uint8_t* p) {
    return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | uint32_t{p[2]};
}
inline uint32_t load32be(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline uint64_t load64be(const uint8_t* p) { return (uint64_t{load32be(p)} << 32) | load32be(p + 4); }

inline void store16be(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
// Only the low 24 bits of v are written; the top byte is dropped.
inline void store24be(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
}
inline void store32be(uint8_t* p, uint32_t v) {
    store16be(p, static_cast<uint16_t>(v >> 16));
    store16be(p + 2, static_cast<uint16_t>(v));
}
inline void store64be(uint8_t* p, uint64_t v) {
    store32be(p, static_cast<uint32_t>(v >> 32));
    store32be(p + 4, static_cast<uint32_t>(v));
}

inline uint16_t load16le(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t load32le(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline uint64_t load64le(const uint8_t* p) { return uint64_t{load32le(p)} | (uint64_t{load32le(p + 4)} << 32); }

inline void store16le(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void store32le(uint8_t* p, uint32_t v) {
    store16le(p, static_cast<uint16_t>(v));
    store16le(p + 2, static_cast<uint16_t>(v >> 16));
}
inline void store64le(uint8_t* p, uint64_t v) {
    store32le(p, static_cast<uint32_t>(v));
    store32le(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace ByteOrder
