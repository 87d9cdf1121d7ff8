#pragma once
// Reads the engine channel's input, one line at a time. A line longer than
// the limit is never buffered whole: it is skipped to its newline and
// reported once, so the host can answer it and go on.
#include <cstddef>
#include <string_view>

#include "WipedBuffer.h"

class ChannelLineReader {
public:
    static constexpr size_t kMaxLine = size_t(64) << 20;

    enum class Result { Line, TooLong, End };

    explicit ChannelLineReader(int fd, size_t maxLine = kMaxLine, size_t chunk = size_t(64) << 10);

    // The next line without its '\n' (a last line without one counts too);
    // valid until the next call. End on EOF or a read error.
    Result next(std::string_view& line);
    // Wipes the bytes of the line last returned (it may carry a password).
    void wipeLine();

private:
    // Reads more input behind what is kept; false on EOF or error.
    bool fill();
    void compact();

    int fd;
    size_t maxLine;
    size_t chunk;
    Secret::WipedBuffer buffer;  // bytes read; its capacity is the room for them
    size_t begin = 0;    // first unread byte
    size_t end = 0;      // one past the last byte read
    size_t scanned = 0;  // bytes after begin known to hold no '\n'
    size_t lineBegin = 0, lineSize = 0;
    bool finished = false;
};
