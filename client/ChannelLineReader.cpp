/*
 * Splits a descriptor's bytes into newline-ended lines inside one growing wiped buffer. fill reads
 * behind the kept bytes, after compact has slid them to the front, and next scans for the newline.
 * next hands out a view that the following call may move or overwrite. A line over the limit is
 * wiped and reported as TooLong rather than held whole.
 */
#include "ChannelLineReader.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

ChannelLineReader::ChannelLineReader(int fd, size_t maxLine, size_t chunk)
    : fd(fd), maxLine(maxLine), chunk(chunk == 0 ? 1 : chunk) {}

void ChannelLineReader::compact() {
    if (begin == 0) return;
    const size_t kept = end - begin;
    std::memmove(buffer.data(), buffer.data() + begin, kept);
    // Wipes the stale bytes left behind the moved ones, from kept up to the old end.
    Secret::wipe(buffer.data() + kept, end - kept);
    begin = 0;
    end = kept;
}

bool ChannelLineReader::fill() {
    if (finished) return false;
    compact();
    buffer.reserve(end + chunk, end);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data() + end, chunk);
        if (got > 0) {
            end += static_cast<size_t>(got);
            return true;
        }
        if (got < 0 && errno == EINTR) continue;
        finished = true;  // EOF, or a pipe that failed: the window is gone
        return false;
    }
}

ChannelLineReader::Result ChannelLineReader::next(std::string_view& line) {
    for (;;) {
        const char* start = buffer.data() + begin;
        // Only bytes past scanned are searched, so a long line read in many chunks is not
        // rescanned from its start after each read.
        const void* newline = scanned < end - begin ? std::memchr(start + scanned, '\n', end - begin - scanned) : nullptr;
        if (newline != nullptr) {
            lineBegin = begin;
            lineSize = static_cast<size_t>(static_cast<const char*>(newline) - start);
            begin += lineSize + 1;
            scanned = 0;
            if (lineSize > maxLine) {
                wipeLine();
                line = {};
                return Result::TooLong;
            }
            line = std::string_view(buffer.data() + lineBegin, lineSize);
            return Result::Line;
        }
        scanned = end - begin;
        if (scanned > maxLine) {
            // Drop what is held and everything up to the next newline.
            Secret::wipe(buffer.data(), end);
            begin = end = scanned = 0;
            for (;;) {
                // Reads chunk by chunk, wiping each chunk that holds no newline; the bytes after
                // the newline stay in the buffer as the start of the next line. On EOF nothing is
                // kept, and the following call returns End.
                if (!fill()) break;
                const void* found = std::memchr(buffer.data(), '\n', end);
                if (found != nullptr) {
                    const size_t drop = static_cast<size_t>(static_cast<const char*>(found) - buffer.data()) + 1;
                    Secret::wipe(buffer.data(), drop);
                    begin = drop;
                    break;
                }
                Secret::wipe(buffer.data(), end);
                end = 0;
            }
            lineSize = 0;
            line = {};
            return Result::TooLong;
        }
        if (!fill()) {
            if (end == begin) return Result::End;
            // A last line without its newline.
            lineBegin = begin;
            lineSize = end - begin;
            begin = end;
            scanned = 0;
            line = std::string_view(buffer.data() + lineBegin, lineSize);
            return Result::Line;
        }
    }
}

void ChannelLineReader::wipeLine() {
    Secret::wipe(buffer.data() + lineBegin, lineSize);
    lineSize = 0;
}
