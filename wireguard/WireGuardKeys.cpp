// Key operations and the log hook of the WireGuard engine.
#include "WireGuardCrypto.h"
#include "WireGuardEngine.h"
#include "WireGuardLog.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

using namespace WireGuardCrypto;

namespace {
using LogCallback = void (*)(const char*);
// The only state shared by all tunnels; set once, never changed afterwards.
std::atomic<LogCallback> logCallback{nullptr};
} // namespace

namespace WireGuardLog {

// True from the first successful wireguard_set_log_callback on, since the hook is never replaced
// or cleared.
bool installed() { return logCallback.load(std::memory_order_acquire) != nullptr; }

void write(uint64_t wallNs, const char* text) {
    // The acquire load pairs with the acq_rel exchange that installs the hook, so a callback seen
    // here is fully published.
    LogCallback callback = logCallback.load(std::memory_order_acquire);
    if (!callback)
        return;
    // Splits nanoseconds since the epoch; for example 1500000123456 gives 1500 seconds and 123
    // microseconds.
    time_t seconds = time_t(wallNs / 1000000000ull);
    unsigned micros = unsigned((wallNs % 1000000000ull) / 1000u);
    tm parts{};
    // The prefix is in UTC.
    gmtime_r(&seconds, &parts);
    char line[320];
    // "YYYY-MM-DD HH:MM:SS.uuuuuu: " is the 28-character prefix the log bridge drops.
    int n = snprintf(line, sizeof line, "%04d-%02d-%02d %02d:%02d:%02d.%06u: %s\n", (parts.tm_year + 1900) % 10000,
                     (parts.tm_mon + 1) % 100, parts.tm_mday % 100, parts.tm_hour % 100, parts.tm_min % 100,
                     parts.tm_sec % 100, micros % 1000000u, text);
    // Each modulus keeps its field within its printed width, so the prefix stays 28 characters;
    // snprintf cuts a longer line to 319 characters, which can drop the trailing newline.
    if (n > 0)
        callback(line);
}

} // namespace WireGuardLog

extern "C" {

WireGuardKey wireguard_generate_secret_key(void) {
    WireGuardKey key;
    // Random bytes, then clamped, so the result is already a valid X25519 secret.
    randomBytes(key.bytes, sizeof key.bytes);
    clampSecret(key.bytes);
    return key;
}

WireGuardKey wireguard_derive_public_key(const WireGuardKey* secretKey) {
    WireGuardKey out{};
    if (!secretKey)
        return out;
    uint8_t secret[KeySize];
    std::memcpy(secret, secretKey->bytes, KeySize);
    // A local copy is clamped, so an unclamped input gives the same public key as its clamped
    // form, and the caller's key is left unchanged.
    clampSecret(secret);
    // On failure, the caller gets the same all-zero result as for a null input.
    if (!x25519Public(out.bytes, secret))
        std::memset(out.bytes, 0, KeySize);
    wipe(secret, sizeof secret);
    return out;
}

char* wireguard_key_to_base64(const WireGuardKey* key) {
    if (!key)
        return nullptr;
    // 32 bytes in base64 take 44 characters, and one more byte holds the terminator.
    char* text = static_cast<char*>(std::malloc(45));
    if (text)
        keyToBase64(text, key->bytes);
    return text;
}

void wireguard_free_key_text(char* text) {
    if (!text)
        return;
    // The text may be a secret key.
    wipe(text, strnlen(text, 45));
    std::free(text);
}

int wireguard_set_log_callback(void (*callback)(const char* line)) {
    if (!callback)
        return 0;
    LogCallback expected = nullptr;
    // Only the first non-null callback is kept; a null callback, or any later one, returns 0.
    return logCallback.compare_exchange_strong(expected, callback, std::memory_order_acq_rel) ? 1 : 0;
}

} // extern "C"
