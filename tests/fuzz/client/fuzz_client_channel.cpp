// The engine channel with outside input on both sides: the bytes before the
// first NUL are the user interface's lines, the bytes after it are what an
// in-memory service sends on every connection (then it stops writing). Each
// input line must get exactly one reply line, a JSON object with an "id".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "ChannelLineReader.h"
#include "EngineChannel.h"
#include "PipeClient.h"

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

bool writeAllTo(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t put = ::write(fd, p, n);
        if (put <= 0) return false;
        p += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Everything must fit the socket and pipe buffers: nothing here reads
    // the other ends while the client writes.
    if (size > 32768) return 0;
    const char* bytes = reinterpret_cast<const char*>(data);
    const char* nul = static_cast<const char*>(std::memchr(bytes, 0, size));
    const std::string lines(bytes, nul ? static_cast<size_t>(nul - bytes) : size);
    const std::string serviceBytes = nul ? std::string(nul + 1, bytes + size) : std::string();

    PipeClientSettings settings;
    settings.socketPath = "/nonexistent/velmo.sock";
    settings.serviceLockPath = "/nonexistent/velmoservice.lock";
    settings.elevatorPath = "/nonexistent/elevator";  // never a real elevation
    settings.serviceUid = ::geteuid();
    EnginePipeClient client(settings);
    std::vector<int> serviceEnds;
    client.setConnector([&](int& error) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            error = errno;
            return -1;
        }
        require(writeAllTo(pair[1], serviceBytes.data(), serviceBytes.size()));
        ::shutdown(pair[1], SHUT_WR);
        serviceEnds.push_back(pair[1]);
        return pair[0];
    });

    int input[2];
    require(::pipe2(input, O_CLOEXEC) == 0);
    require(writeAllTo(input[1], lines.data(), lines.size()));
    ::close(input[1]);

    size_t expected = 0;
    for (char c : lines) expected += c == '\n';
    if (!lines.empty() && lines.back() != '\n') ++expected;

    // A small limit, so the fuzzer reaches the skipping of long lines.
    ChannelLineReader reader(input[0], 512, 61);
    size_t replies = 0;
    for (;;) {
        std::string_view line;
        const auto got = reader.next(line);
        if (got == ChannelLineReader::Result::End) break;
        const std::string reply =
            got == ChannelLineReader::Result::Line ? handleChannelLine(client, line) : tooLongLineReply();
        ++replies;
        require(reply.find('\n') == std::string::npos);
        const auto parsed = nlohmann::json::parse(reply, nullptr, false);
        require(parsed.is_object() && parsed.contains("id"));
        require(parsed.contains("result") + parsed.contains("error") + parsed.contains("notImplemented") == 1);
    }
    require(replies == expected);
    ::close(input[0]);
    for (int fd : serviceEnds) ::close(fd);
    return 0;
}
