// The strict URL-safe decoder accepts only canonical text: whatever it
// decodes encodes back to the same text, and a rejection writes nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dbapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    std::vector<uint8_t> decoded(size, 0xA5);
    uint64_t n = dbapi_base64_decode(text, size, decoded.data(), decoded.size());
    if (n == 0) {
        for (uint8_t b : decoded)
            if (b != 0xA5) std::abort();
        return 0;
    }
    if (n != size / 4 * 3 + (size % 4 == 0 ? 0 : size % 4 - 1)) std::abort();
    std::vector<char> again(size + 4);
    uint64_t m = dbapi_base64_encode(decoded.data(), n, again.data(), again.size());
    if (m != size || std::memcmp(again.data(), text, size) != 0) std::abort();
    return 0;
}
