// The RFC 1071 ones' complement sum, written out plainly so the fuzzers check
// the code's checksums against a sum of their own.
#pragma once

#include <cstddef>
#include <cstdint>

inline uint32_t plainSum(const uint8_t* p, size_t n, uint32_t sum) {
    for (size_t i = 0; i < n; i += 2) {
        sum += (static_cast<uint32_t>(p[i]) << 8) | (i + 1 < n ? p[i + 1] : 0);
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return sum;
}
