// Bytes from the fuzzer go over a stream socket in chunks of varying size into
// readMessage; every frame it accepts must survive a write and read again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "PipeFrame.h"

namespace {

bool knownFailure(const std::string& text) {
    return text == "ReadFile zero byte" || text == "Incorrect header format" || text.rfind("Length error, len=", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t chunk = 1 + data[0] % 64;
    data += 1;
    size -= 1;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    std::thread writer([&] {
        for (size_t done = 0; done < size;) {
            size_t n = std::min(chunk, size - done);
            ssize_t put = ::send(fds[0], data + done, n, MSG_NOSIGNAL);
            if (put <= 0) break;
            done += static_cast<size_t>(put);
        }
        ::shutdown(fds[0], SHUT_WR);
    });
    std::string text;
    for (int frames = 0; frames < 1000; ++frames) {
        if (!readMessage(fds[1], text)) {
            if (!knownFailure(pipeLastError.text)) std::abort();
            break;
        }
        if (text.size() > static_cast<size_t>(kMaxFrameLength)) std::abort();
        int echo[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, echo) != 0) break;
        std::string back;
        std::thread reader([&] {
            if (!readMessage(echo[1], back)) back = std::string(1, '\x01') + "failed";
        });
        if (!writeMessage(echo[0], text)) std::abort();
        reader.join();
        if (back != text) std::abort();
        ::close(echo[0]);
        ::close(echo[1]);
    }
    ::shutdown(fds[1], SHUT_RDWR);  // lets a writer blocked on a full buffer go
    writer.join();
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
}
