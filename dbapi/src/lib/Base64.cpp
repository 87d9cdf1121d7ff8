// URL-safe base64 (RFC 4648 section 5) without padding, strict on decode, and
// the standard alphabet with padding for the HTTP authorization header.
#include <cstring>

#include "Toolkit.h"
#include "dbapi.h"

namespace dbapi_internal {

namespace {

constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each full group of 3 bytes becomes a 24-bit value and then four 6-bit indices into the alphabet.
// A tail of 1 byte gives 2 characters and a tail of 2 bytes gives 3, with "==" or "=" added only
// when pad is set. For example, the single byte 0xFF gives v = 0xFF0000, so the indices are 63 and
// 48.
std::string encode(ByteView data, const char* alphabet, bool pad) {
    std::string out;
    // This is the padded length, which is never less than the unpadded one. For example, 4 bytes
    // reserve 8 characters.
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    size_t rest = data.size() - i;
    if (rest == 1) {
        uint32_t v = uint32_t{data[i]} << 16;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

// Maps only the URL-safe alphabet to 0..63. '=', '+', '/' and whitespace give -1, so padded or
// standard-alphabet input fails to decode.
int urlValue(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

}  // namespace

std::string base64UrlEncode(ByteView data) { return encode(data, kUrlAlphabet, false); }
std::string base64StdEncode(ByteView data) { return encode(data, kStdAlphabet, true); }

}  // namespace dbapi_internal

using namespace dbapi_internal;

extern "C" uint64_t dbapi_base64_encode(const uint8_t* source, uint64_t sourceLength, char* destination,
                                        uint64_t capacity) {
    // Empty input or zero capacity returns 0 without encoding. Longer output is cut to capacity,
    // and no terminator is written.
    if (sourceLength == 0 || capacity == 0) return 0;
    std::string text = base64UrlEncode({source, static_cast<size_t>(sourceLength)});
    uint64_t n = text.size() < capacity ? text.size() : capacity;
    std::memcpy(destination, text.data(), n);
    wipe(text);  // the source may be a secret
    return n;
}

extern "C" uint64_t dbapi_base64_decode(const char* text, uint64_t textLength, uint8_t* destination,
                                        uint64_t capacity) {
    // A length of 1 mod 4 leaves a lone character holding only 6 bits, which is less than a byte.
    // Both this case and empty input return 0, the same value as a decode error.
    if (textLength == 0 || textLength % 4 == 1) return 0;
    Bytes out;
    out.reserve(textLength / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (uint64_t i = 0; i < textLength; ++i) {
        int v = urlValue(static_cast<unsigned char>(text[i]));
        if (v < 0) {
            wipe(out);
            return 0;
        }
        // The accumulator holds fewer than 8 bits after each step. For example, "AA" gives 12
        // bits, one byte out and 4 bits left.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    // The bits left over carry no data and must be zero.
    if (acc != 0) {
        wipe(out);
        return 0;
    }
    // Output longer than capacity is silently cut. Callers should size destination as textLength /
    // 4 * 3 + 2.
    uint64_t n = out.size() < capacity ? out.size() : capacity;
    if (n > 0) std::memcpy(destination, out.data(), n);
    wipe(out);
    return n;
}
