/*
 * Test hooks of the WireGuard engine: a tunnel's clock can be replaced so that
 * its timers run on a fake clock, and a hash can be made to fail so that the
 * failure paths of the key derivation can be reached. Not used by the service.
 */
#ifndef VELMO_WIREGUARD_TESTING_H
#define VELMO_WIREGUARD_TESTING_H

#include "WireGuardEngine.h"

#ifdef __cplusplus
extern "C" {
#endif

/* monotonicNs: a clock that never goes back (the default is CLOCK_BOOTTIME);
   wallNs: nanoseconds since 1970 for the handshake timestamps (the default is
   CLOCK_REALTIME). Either may be null to keep the default. */
void wireguard_tunnel_set_clock(WireGuardTunnelHandle tunnel, uint64_t (*monotonicNs)(void* context),
                                uint64_t (*wallNs)(void* context), void* context);

/* On the calling thread, lets hashesBefore more BLAKE2s hashes succeed and
   fails the one after (once); a negative number disarms. Resets the count
   below. */
void wireguard_testing_fail_hash(int32_t hashesBefore);
/* How many hashes failed by the seam on this thread since it was armed. */
uint32_t wireguard_testing_injected_failures(void);

#ifdef __cplusplus
}
#endif

#endif
