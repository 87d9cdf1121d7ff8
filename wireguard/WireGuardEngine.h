/*
 * WireGuard protocol engine: C interface.
 *
 * One tunnel per peer. A tunnel holds no reference to any other tunnel; the
 * only process-wide state is the log callback. Calls on one tunnel must not
 * overlap, but they may come from different threads, and a tunnel may be freed
 * on any thread.
 *
 * Every call returns one result; only a batch (below) delivers later. Output
 * buffers are written only up to the size given with them.
 */
#ifndef VELMO_WIREGUARD_ENGINE_H
#define VELMO_WIREGUARD_ENGINE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A 32-byte X25519 key (secret or public). */
typedef struct WireGuardKey {
    uint8_t bytes[32];
} WireGuardKey;

typedef struct WireGuardTunnel* WireGuardTunnelHandle;
typedef struct WireGuardBatch* WireGuardBatchHandle;

#ifdef __cplusplus
} /* extern "C" */
enum class WireGuardResultKind : uint32_t {
    Done = 0,              /* nothing to do */
    WriteToNetwork = 1,    /* size bytes of the output are a datagram for the peer */
    Error = 2,             /* size is one of the WIREGUARD_ERROR_* numbers */
    WriteToTunnelIpv4 = 4, /* size bytes of the output are an IPv4 packet */
    WriteToTunnelIpv6 = 6, /* size bytes of the output are an IPv6 packet */
    Queued = 8,            /* queued in a batch; size is the job's number */
};
extern "C" {
#else
typedef uint32_t WireGuardResultKind;
#endif

#define WIREGUARD_RESULT_DONE 0u
#define WIREGUARD_RESULT_WRITE_TO_NETWORK 1u
#define WIREGUARD_RESULT_ERROR 2u
#define WIREGUARD_RESULT_WRITE_TO_TUNNEL_IPV4 4u
#define WIREGUARD_RESULT_WRITE_TO_TUNNEL_IPV6 6u
#define WIREGUARD_RESULT_QUEUED 8u

typedef struct WireGuardResult {
    WireGuardResultKind kind;
    uint64_t size;
} WireGuardResult;

/* Error numbers carried in WireGuardResult::size when kind is Error. */
#define WIREGUARD_ERROR_INVALID_ARGUMENT 1u   /* null tunnel, null buffer, empty packet */
#define WIREGUARD_ERROR_BUFFER_TOO_SMALL 2u   /* the output buffer cannot hold the result */
#define WIREGUARD_ERROR_INVALID_MESSAGE 3u    /* unknown type, wrong length, reserved bytes set */
/* mac1 (or a required mac2) does not match; under load also a message whose
   cookie reply is held back: its initiation was answered less than 5 s ago,
   or 20 replies went in the last second */
#define WIREGUARD_ERROR_INVALID_MAC 4u
#define WIREGUARD_ERROR_UNKNOWN_INDEX 5u      /* receiver index names no handshake or keypair */
#define WIREGUARD_ERROR_DECRYPT_FAILED 6u     /* authentication tag does not match */
#define WIREGUARD_ERROR_REPLAYED 7u           /* counter seen before or left of the window */
#define WIREGUARD_ERROR_KEYPAIR_EXPIRED 8u    /* the keypair is too old or its counter is spent */
#define WIREGUARD_ERROR_WRONG_PEER 9u         /* an initiation from a static key that is not our peer's */
#define WIREGUARD_ERROR_STALE_TIMESTAMP 10u   /* initiation not newer than the last one accepted */
#define WIREGUARD_ERROR_INVALID_KEY 11u       /* a Diffie-Hellman result of all zeros */
#define WIREGUARD_ERROR_INVALID_PACKET 12u    /* the decrypted payload is not an IPv4/IPv6 packet */
#define WIREGUARD_ERROR_UNEXPECTED_COOKIE 13u /* cookie reply without a matching handshake */
#define WIREGUARD_ERROR_INTERNAL 14u          /* a cryptographic primitive failed */

/* A new random X25519 secret key (clamped). */
WireGuardKey wireguard_generate_secret_key(void);
/* The public key of a secret key. */
WireGuardKey wireguard_derive_public_key(const WireGuardKey* secretKey);
/* Standard base64 of a key: 44 characters and a NUL, owned by the engine;
   release it with wireguard_free_key_text. Null when out of memory. */
char* wireguard_key_to_base64(const WireGuardKey* key);
void wireguard_free_key_text(char* text);

/* Installs the process-wide log function; the first install wins and any
   later one returns 0. The function is called with each log line, during the
   call that produced it: a 28-character prefix, the text, and "\n". */
int wireguard_set_log_callback(void (*callback)(const char* line));

/* A new tunnel from the own secret key and the peer's public key (standard
   base64, 44 characters), an optional preshared key (base64 or null), the
   persistent keepalive in seconds (0 for none) and an index (unused, 0). Null
   when a key text cannot be read. */
WireGuardTunnelHandle wireguard_create_tunnel(const char* secretKey, const char* peerPublicKey,
                                              const char* presharedKey, uint16_t persistentKeepalive,
                                              uint32_t index);
void wireguard_free_tunnel(WireGuardTunnelHandle tunnel);

/* An IP packet from the host into the tunnel: the transport datagram, or the
   handshake initiation when there is no session yet (the packet is dropped). */
WireGuardResult wireguard_encapsulate(WireGuardTunnelHandle tunnel, const uint8_t* packet, uint32_t length,
                                      uint8_t* out, uint32_t outSize);
/* A datagram from the peer: the IP packet inside it, or the datagram that
   answers it (response, keepalive, cookie reply), or Done, or Error. */
WireGuardResult wireguard_decapsulate(WireGuardTunnelHandle tunnel, const uint8_t* datagram, uint32_t length,
                                      uint8_t* out, uint32_t outSize);
/* The timers: at most one datagram that is due now (handshake, keepalive). */
WireGuardResult wireguard_tick(WireGuardTunnelHandle tunnel, uint8_t* out, uint32_t outSize);

/* Batches: transport data of many tunnels whose encryption and decryption run
   on the engine's crypto threads together. A batch is used by one thread at a
   time, like a tunnel; the crypto threads touch only the keys and the
   messages. What is queued is delivered in the order it was queued, so each
   tunnel's packets keep their order in both directions, and the replay
   window, the timers and the keypairs behave as with the calls above. An
   ordinary call on a tunnel with jobs queued delivers them first (unless
   their batch is running). A tunnel has jobs in one batch at a time: while
   the batch that holds some runs, another batch refuses the tunnel's
   transport data (Error WIREGUARD_ERROR_BUFFER_TOO_SMALL), as a full queue
   drops. Deliveries made during a call must not free the tunnel of that
   call. */

/* Jobs one batch holds at most; a job's number is below this. */
#define WIREGUARD_BATCH_JOBS 256u

/* Called once for every queued job, in order, on the thread that runs the
   batch: the job's number, its result as the calls above give it (the
   datagram, the IP packet, Done for a keepalive, Error), and its bytes, valid
   until the call returns. It may queue further jobs, which run before the run
   returns. The job of a tunnel freed meanwhile gives Error
   WIREGUARD_ERROR_UNKNOWN_INDEX. */
typedef void (*WireGuardDeliverFunction)(void* context, uint32_t job, WireGuardResult result, uint8_t* data);

/* Null when out of memory. A batch is never freed while it runs. */
WireGuardBatchHandle wireguard_create_batch(WireGuardDeliverFunction deliver, void* context);
void wireguard_free_batch(WireGuardBatchHandle batch);
/* As wireguard_encapsulate, but transport data is queued (Queued). Any other
   result is written to out after what was queued before has been delivered.
   A batch that is full is run first; one that is full while it runs refuses
   the packet (Error WIREGUARD_ERROR_BUFFER_TOO_SMALL), as a full queue
   drops. */
WireGuardResult wireguard_encapsulate_batched(WireGuardBatchHandle batch, WireGuardTunnelHandle tunnel,
                                              const uint8_t* packet, uint32_t length, uint8_t* out,
                                              uint32_t outSize);
/* As wireguard_decapsulate, but a transport message is queued (Queued); the
   datagram is copied, so its buffer is free again on return. */
WireGuardResult wireguard_decapsulate_batched(WireGuardBatchHandle batch, WireGuardTunnelHandle tunnel,
                                              const uint8_t* datagram, uint32_t length, uint8_t* out,
                                              uint32_t outSize);
/* Runs the crypto of everything queued and delivers it; returns at once when
   the batch is running already (from inside a delivery). */
void wireguard_run_batch(WireGuardBatchHandle batch);

#ifdef __cplusplus
} /* extern "C" */

/* The names the service uses. */
namespace WireGuardEngine {
inline WireGuardKey generateSecretKey() { return wireguard_generate_secret_key(); }
inline WireGuardKey derivePublicKey(const WireGuardKey& secretKey) { return wireguard_derive_public_key(&secretKey); }
inline char* keyToBase64(const WireGuardKey& key) { return wireguard_key_to_base64(&key); }
inline void freeKeyText(char* text) { wireguard_free_key_text(text); }
inline bool setLogCallback(void (*callback)(const char*)) { return wireguard_set_log_callback(callback) != 0; }
inline WireGuardTunnelHandle createTunnel(const char* secretKey, const char* peerPublicKey, const char* presharedKey,
                                          uint16_t persistentKeepalive, uint32_t index) {
    return wireguard_create_tunnel(secretKey, peerPublicKey, presharedKey, persistentKeepalive, index);
}
inline void freeTunnel(WireGuardTunnelHandle tunnel) { wireguard_free_tunnel(tunnel); }
inline WireGuardResult encapsulate(WireGuardTunnelHandle tunnel, const uint8_t* packet, uint32_t length, uint8_t* out,
                                   uint32_t outSize) {
    return wireguard_encapsulate(tunnel, packet, length, out, outSize);
}
inline WireGuardResult decapsulate(WireGuardTunnelHandle tunnel, const uint8_t* datagram, uint32_t length,
                                   uint8_t* out, uint32_t outSize) {
    return wireguard_decapsulate(tunnel, datagram, length, out, outSize);
}
inline WireGuardResult tick(WireGuardTunnelHandle tunnel, uint8_t* out, uint32_t outSize) {
    return wireguard_tick(tunnel, out, outSize);
}
inline WireGuardBatchHandle createBatch(WireGuardDeliverFunction deliver, void* context) {
    return wireguard_create_batch(deliver, context);
}
inline void freeBatch(WireGuardBatchHandle batch) { wireguard_free_batch(batch); }
inline WireGuardResult encapsulateBatched(WireGuardBatchHandle batch, WireGuardTunnelHandle tunnel,
                                          const uint8_t* packet, uint32_t length, uint8_t* out, uint32_t outSize) {
    return wireguard_encapsulate_batched(batch, tunnel, packet, length, out, outSize);
}
inline WireGuardResult decapsulateBatched(WireGuardBatchHandle batch, WireGuardTunnelHandle tunnel,
                                          const uint8_t* datagram, uint32_t length, uint8_t* out, uint32_t outSize) {
    return wireguard_decapsulate_batched(batch, tunnel, datagram, length, out, outSize);
}
inline void runBatch(WireGuardBatchHandle batch) { wireguard_run_batch(batch); }
} // namespace WireGuardEngine
#endif

#endif /* VELMO_WIREGUARD_ENGINE_H */
