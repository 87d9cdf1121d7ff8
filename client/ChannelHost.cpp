/*
 * Hosts the channel loop: one ready line goes out, then each line the reader yields becomes one
 * reply line from the channel handler. The input line and the reply are both wiped once they have
 * been used.
 */
#include "ChannelHost.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "ChannelLineReader.h"
#include "EngineChannel.h"
#include "SecretString.h"

namespace {

// Appends the newline to the caller's own string, then writes until every byte is out, retrying on
// EINTR; a zero-length or failed write gives false.
bool writeLine(int fd, std::string& text) {
    text.push_back('\n');
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

}  // namespace

std::vector<std::string> entryArguments(int argc, const char* const* argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(isValidUtf8(argv[i]) ? argv[i] : "");
    return arguments;
}

int runEngineChannel(int in, int out, EnginePipeClient& client, const std::vector<std::string>& arguments) {
    // A larger pipe moves a reply of megabytes in fewer wake-ups; where it
    // cannot grow (not a pipe, or over the system's limit) nothing changes.
    ::fcntl(out, F_SETPIPE_SZ, 1 << 20);
    std::string ready = readyLine(arguments);
    if (!writeLine(out, ready)) return 0;
    ChannelLineReader reader(in);
    for (;;) {
        std::string_view line;
        const ChannelLineReader::Result got = reader.next(line);
        if (got == ChannelLineReader::Result::End) return 0;
        std::string reply = got == ChannelLineReader::Result::Line ? handleChannelLine(client, line) : tooLongLineReply();
        // The view points into the reader's buffer, so it is wiped before the next read; the reply
        // already holds its own copy of whatever it needs.
        reader.wipeLine();
        const bool written = writeLine(out, reply);
        Secret::wipe(reply);
        if (!written) return 0;
    }
}
