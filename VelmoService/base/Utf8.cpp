/*
 * Classifies the UTF-8 sequence at p by its lead byte, then walks its continuation bytes. For
 * leads E0, ED, F0 and F4 it narrows the second byte's range, and it reports both the length asked
 * for and the length of the well-formed prefix.
 */
#include "Utf8.h"

Utf8Sequence scanUtf8(const unsigned char* p, size_t n) {
    const unsigned char b = p[0];
    if (b < 0x80) return {1, 1};
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        if (b == 0xE0) low = 0xA0;        // no overlong forms
        else if (b == 0xED) high = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        if (b == 0xF0) low = 0x90;
        else if (b == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return {0, 0};
    }
    size_t valid = 1;
    while (valid < length && valid < n) {
        const unsigned char c = p[valid];
        const unsigned char lo = valid == 1 ? low : 0x80, hi = valid == 1 ? high : 0xBF;
        if (c < lo || c > hi) break;
        ++valid;
    }
    // For E2 82 followed by 'A', length is 3 and valid is 2, so the sequence is not complete.
    return {length, valid};
}
