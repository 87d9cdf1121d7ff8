#pragma once
// The frame of the local control socket, shared by the service and the client:
// an 8-byte header (magic, signed payload length, both little-endian) and a
// UTF-8 JSON text. Each function blocks its thread; EINTR is retried.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace PipePaths {
// The control socket and the folder it lives in (root-owned, made by the
// service or by systemd's RuntimeDirectory).
constexpr const char* kFolder = "/run/velmo";
constexpr const char* kSocket = "/run/velmo/velmo.sock";
// The service's running mark: write-locked while a service runs (root's,
// 0644: anyone may test it, only root may hold it).
constexpr const char* kServiceLock = "/run/velmo/velmoservice.lock";
// The client's running mark: write-locked while a client runs. The service
// makes it (root:velmo 0660) at its start and at install; clients open it
// without creating it.
constexpr const char* kClientLock = "/run/velmo/velmo.lock";
// Where a client keeps its mark while the service has not made the one above:
// this file under the user's own runtime folder ($XDG_RUNTIME_DIR).
constexpr const char* kUserClientLock = "velmo.lock";
// The group whose members may use the socket besides root.
constexpr const char* kGroup = "velmo";
}  // namespace PipePaths

// The wire layout of the header.
struct messageHeader {
    static constexpr size_t kSize = 8;
    static constexpr size_t kMagicOffset = 0;   // uint32 LE
    static constexpr size_t kLengthOffset = 4;  // int32 LE
    static constexpr uint32_t kMagic = 0xA0B0C0D0;

    uint32_t magic = kMagic;
    int32_t length = 0;

    void store(uint8_t* out) const;
    static messageHeader load(const uint8_t* in);
};

// Payload lengths a reader accepts (and a writer sends): 0 to this, inclusive.
constexpr int32_t kMaxFrameLength = 10'000'000;

// The last failure of a frame function on this thread. Nothing clears it on
// success. Per thread: the service's client threads and the client's channel
// each read the error of their own call.
struct PipeError {
    int32_t code = 0;
    std::string text;
};
extern thread_local PipeError pipeLastError;

// code := code; text := message followed by the code in decimal.
void setPipeError(std::string_view message, int64_t code);

// A payload is read into a buffer that grows as it arrives, from this much on.
constexpr size_t kFrameReadChunk = 64 * 1024;
// A frame buffer larger than this is given back once its frame is done.
constexpr size_t kKeptFrameCapacity = 64 * 1024;

// Fills buffer with exactly n bytes, growing it as they arrive (so a large n
// alone allocates at most kFrameReadChunk). EOF: code 0, "ReadFile zero byte".
bool readExact(int fd, std::string& buffer, size_t n);
// Frees the memory of a buffer that a large frame left large; a small one is
// kept for the next frame.
void releaseFrameBuffer(std::string& buffer);
// Writes all bytes (send with MSG_NOSIGNAL on sockets). 0 written: code 0,
// "WriteFile zero byte".
bool writeAll(int fd, std::string_view bytes);
// Reads one frame. The length is checked before anything is allocated, and
// the payload's buffer grows as it arrives.
bool readMessage(int fd, std::string& text);
// Writes one frame. A text over kMaxFrameLength is refused ("Length error,
// len=" and its size) and nothing is written: the 32-bit length would
// otherwise desynchronise the stream.
bool writeMessage(int fd, std::string_view text);
