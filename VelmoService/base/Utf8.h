#pragma once
// One reader of UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF) for everything that checks or repairs outside texts.

#include <cstddef>

struct Utf8Sequence {
    size_t length;  // bytes the lead byte asks for; 0 for a byte that cannot lead
    size_t valid;   // bytes of the sequence's well-formed prefix (at least 1 when length is set)
    bool complete() const { return length != 0 && valid == length; }
};

// The sequence that starts at p, with n >= 1 bytes left.
Utf8Sequence scanUtf8(const unsigned char* p, size_t n);
