#include "PipeFrame.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <sys/socket.h>
#include <unistd.h>

#include "ByteOrder.h"

thread_local PipeError pipeLastError;

void messageHeader::store(uint8_t* out) const {
    ByteOrder::store32le(out + kMagicOffset, magic);
    ByteOrder::store32le(out + kLengthOffset, static_cast<uint32_t>(length));
}

messageHeader messageHeader::load(const uint8_t* in) {
    messageHeader header;
    header.magic = ByteOrder::load32le(in + kMagicOffset);
    header.length = static_cast<int32_t>(ByteOrder::load32le(in + kLengthOffset));
    return header;
}

void setPipeError(std::string_view message, int64_t code) {
    pipeLastError.code = code > INT32_MAX ? INT32_MAX : code < INT32_MIN ? INT32_MIN : static_cast<int32_t>(code);
    pipeLastError.text.assign(message);
    pipeLastError.text += std::to_string(code);
}

namespace {

void setPipeText(const char* text) {
    pipeLastError.code = 0;
    pipeLastError.text = text;
}

// Reads up to n bytes into p; -1 with errno on failure.
ssize_t readSome(int fd, char* p, size_t n) {
    for (;;) {
        ssize_t got = ::read(fd, p, n);
        if (got >= 0 || errno != EINTR) return got;
    }
}

ssize_t writeSome(int fd, const char* p, size_t n) {
    for (;;) {
        ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
        if (put < 0 && errno == ENOTSOCK) put = ::write(fd, p, n);  // pipes in tools and tests
        if (put >= 0 || errno != EINTR) return put;
    }
}

// Moves all n bytes through `step` (readSome or writeSome). A failed step
// sets the pipe error to `failedText` and errno; a step that moves nothing
// (the peer is gone) to `zeroText`.
template <typename Pointer, typename Step>
bool transferAll(int fd, Pointer p, size_t n, Step step, const char* failedText, const char* zeroText) {
    size_t done = 0;
    while (done < n) {
        ssize_t moved = step(fd, p + done, n - done);
        if (moved < 0) {
            setPipeError(failedText, errno);
            return false;
        }
        if (moved == 0) {
            setPipeText(zeroText);
            return false;
        }
        done += static_cast<size_t>(moved);
    }
    return true;
}

bool readInto(int fd, char* p, size_t n) {
    return transferAll(fd, p, n, readSome, "ReadFile failed with error ", "ReadFile zero byte");
}

}  // namespace

bool readExact(int fd, std::string& buffer, size_t n) {
    // The buffer grows as the bytes arrive, never more than doubling what is
    // in: a header that declares a large payload commits no memory before its
    // body comes.
    buffer.clear();
    while (buffer.size() < n) {
        const size_t done = buffer.size();
        buffer.resize(std::min(n, std::max(kFrameReadChunk, done * 2)));
        if (!readInto(fd, buffer.data() + done, buffer.size() - done)) return false;
    }
    return true;
}

void releaseFrameBuffer(std::string& buffer) {
    if (buffer.capacity() > kKeptFrameCapacity) std::string().swap(buffer);
}

bool writeAll(int fd, std::string_view bytes) {
    return transferAll(fd, bytes.data(), bytes.size(), writeSome, "WriteFile failed with error ", "WriteFile zero byte");
}

bool readMessage(int fd, std::string& text) {
    uint8_t raw[messageHeader::kSize];
    if (!readInto(fd, reinterpret_cast<char*>(raw), sizeof raw)) return false;
    const messageHeader header = messageHeader::load(raw);
    if (header.magic != messageHeader::kMagic) {
        setPipeText("Incorrect header format");
        return false;
    }
    if (header.length < 0 || header.length > kMaxFrameLength) {
        setPipeError("Length error, len=", header.length);
        return false;
    }
    return readExact(fd, text, static_cast<size_t>(header.length));
}

bool writeMessage(int fd, std::string_view text) {
    if (text.size() > static_cast<size_t>(kMaxFrameLength)) {
        setPipeError("Length error, len=", static_cast<int64_t>(text.size()));
        return false;
    }
    messageHeader header;
    header.length = static_cast<int32_t>(text.size());
    uint8_t raw[messageHeader::kSize];
    header.store(raw);
    if (!writeAll(fd, std::string_view(reinterpret_cast<const char*>(raw), sizeof raw))) return false;
    return writeAll(fd, text);
}
