/* The engine's header is plain C: this file is compiled as C and drives a
   tunnel pair through the C names only. */
#include "WireGuardEngine.h"

#include <string.h>

/* Returns 1 only if a data packet sealed by a comes out of b unchanged after a full handshake, and
   0 otherwise. */
int wireguard_c_round_trip(void) {
    WireGuardKey sa = wireguard_generate_secret_key();
    WireGuardKey sb = wireguard_generate_secret_key();
    WireGuardKey pa = wireguard_derive_public_key(&sa);
    WireGuardKey pb = wireguard_derive_public_key(&sb);
    char* tsa = wireguard_key_to_base64(&sa);
    char* tsb = wireguard_key_to_base64(&sb);
    char* tpa = wireguard_key_to_base64(&pa);
    char* tpb = wireguard_key_to_base64(&pb);
    /* Each tunnel gets its own secret key and the other side's public key, both as base64 text. */
    WireGuardTunnelHandle a = wireguard_create_tunnel(tsa, tpb, NULL, 0, 0);
    WireGuardTunnelHandle b = wireguard_create_tunnel(tsb, tpa, NULL, 0, 0);
    /* The buffers are static, so their 65600 bytes each stay off the stack. */
    static uint8_t x[65600], y[65600];
    /* A 20-byte IPv4 header: version 4, header length 5 words, total length 20. */
    uint8_t packet[20] = {0x45, 0, 0, 20};
    int ok = 0;
    WireGuardResult r = wireguard_encapsulate(a, packet, sizeof packet, x, sizeof x);
    if (r.kind == WIREGUARD_RESULT_WRITE_TO_NETWORK) {
        /* These steps carry the initiation to b, the response to a, and the keepalive to b. Their
           kinds are not checked; only the final packet decides ok. */
        r = wireguard_decapsulate(b, x, (uint32_t)r.size, y, sizeof y);
        r = wireguard_decapsulate(a, y, (uint32_t)r.size, x, sizeof x);
        r = wireguard_decapsulate(b, x, (uint32_t)r.size, y, sizeof y);
        r = wireguard_encapsulate(a, packet, sizeof packet, x, sizeof x);
        r = wireguard_decapsulate(b, x, (uint32_t)r.size, y, sizeof y);
        ok = r.kind == WIREGUARD_RESULT_WRITE_TO_TUNNEL_IPV4 && r.size == 20 && memcmp(y, packet, 20) == 0;
    }
    /* The frees run whether or not the first send produced a network message. */
    wireguard_free_tunnel(a);
    wireguard_free_tunnel(b);
    wireguard_free_key_text(tsa);
    wireguard_free_key_text(tsb);
    wireguard_free_key_text(tpa);
    wireguard_free_key_text(tpb);
    return ok;
}
