/*
 * Test hooks of the WireGuard engine: a tunnel's clock can be replaced so that
 * its timers run on a fake clock. Not used by the service.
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

#ifdef __cplusplus
}
#endif

#endif
