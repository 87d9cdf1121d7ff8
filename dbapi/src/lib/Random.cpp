/*
 * Ends the process on unrecoverable failure and fills buffers from OpenSSL's private random
 * generator. Requests are split into chunks of at most INT_MAX bytes because RAND_priv_bytes takes
 * an int length.
 */
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "Toolkit.h"

namespace dbapi_internal {

void fatal(const char* what) {
    std::fprintf(stderr, "velmo dbapi: fatal: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

void secureRandom(uint8_t* out, size_t length) {
    while (length > 0) {
        int chunk = length > INT_MAX ? INT_MAX : static_cast<int>(length);
        if (RAND_priv_bytes(out, chunk) != 1) {
            ERR_clear_error();
            fatal("the system's random source failed; refusing to continue");
        }
        out += chunk;
        length -= static_cast<size_t>(chunk);
    }
}

}  // namespace dbapi_internal
