/*
 * Decides whether a lock table holds an exclusive flock on one file, given either as a whole
 * string or as a file read in chunks. parseLine cuts a line into blank-separated tokens with
 * nextToken and checks each field with parseNumber and parseFileId; holdsExclusiveFlock keeps only
 * held, WRITE-type FLOCK lines on the wanted file. FlockScanner rebuilds lines across chunk
 * borders in a fixed buffer and stops at the first match. Both exclusiveFlockHeld and
 * scanForExclusiveFlock feed it and then call finish, so a last line without '\n' is checked too.
 */
#include "ProcLocks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ProcLocks {
namespace {

// Longer lines are no lock lines (the kernel's are under 100 bytes); they are
// skipped, never held.
constexpr size_t kMaxLine = 256;

// Cuts the next blank-separated token off the front of `rest`.
std::string_view nextToken(std::string_view& rest) {
    const size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(begin);
    const size_t end = rest.find(' ');
    const std::string_view token = rest.substr(0, end);
    // With no blank after the token, it is the last one and rest becomes empty; otherwise rest
    // keeps the separating blank, which the next call skips.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return token;
}

// Digits of the base into value; false for no digits, another character or a
// value above `limit`.
bool parseNumber(std::string_view text, unsigned base, uint64_t limit, uint64_t& value) {
    if (text.empty()) return false;
    value = 0;
    for (char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a') + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A') + 10;
        else
            return false;
        // value * base + digit stays within limit exactly when value <= (limit - digit) / base.
        // E.g. base 10 with limit 4294967295: value 429496729 with digit 6 gives 4294967289 / 10 =
        // 429496728, so it is refused; with digit 5 it passes and gives 4294967295.
        if (value > (limit - digit) / base) return false;
        value = value * base + digit;
    }
    return true;
}

// "<major>:<minor>:<inode>".
bool parseFileId(std::string_view text, FileId& out) {
    const size_t first = text.find(':');
    if (first == std::string_view::npos) return false;
    const size_t second = text.find(':', first + 1);
    if (second == std::string_view::npos) return false;
    uint64_t major = 0, minor = 0, inode = 0;
    // A third ':' lands in the inode part and fails there, since ':' is no digit.
    if (!parseNumber(text.substr(0, first), 16, UINT32_MAX, major) ||
        !parseNumber(text.substr(first + 1, second - first - 1), 16, UINT32_MAX, minor) ||
        !parseNumber(text.substr(second + 1), 10, UINT64_MAX, inode))
        return false;
    out.major = static_cast<uint32_t>(major);
    out.minor = static_cast<uint32_t>(minor);
    out.inode = inode;
    return true;
}

}  // namespace

bool parseLine(std::string_view line, LockLine& out) {
    std::string_view rest = line;
    const std::string_view id = nextToken(rest);
    uint64_t number = 0;
    // The id must be digits followed by ':', as "2:"; its value is only checked and is then
    // overwritten.
    if (id.size() < 2 || id.back() != ':' || !parseNumber(id.substr(0, id.size() - 1), 10, UINT64_MAX, number))
        return false;
    LockLine parsed;
    std::string_view kind = nextToken(rest);
    if (kind == "->") {
        parsed.waiting = true;
        kind = nextToken(rest);
    }
    const std::string_view mode = nextToken(rest);
    const std::string_view type = nextToken(rest);
    // An empty type is also refused below, since it is none of the three accepted words.
    if (kind.empty() || mode.empty()) return false;
    if (type == "WRITE")
        parsed.write = true;
    else if (type != "READ" && type != "UNLCK")
        return false;
    std::string_view pid = nextToken(rest);
    // Only the digits are checked; the pid's value is not kept.
    if (!pid.empty() && pid.front() == '-') pid.remove_prefix(1);
    if (!parseNumber(pid, 10, UINT32_MAX, number)) return false;
    // What follows the file (the range) is not needed.
    if (!parseFileId(nextToken(rest), parsed.file)) return false;
    // kind points into `line`, so it is valid only while the caller's text lives; FlockScanner
    // uses it before the buffer is reused.
    parsed.kind = kind;
    // out is written only on success and keeps its old value on any refusal.
    out = parsed;
    return true;
}

bool holdsExclusiveFlock(std::string_view line, const FileId& file) {
    LockLine parsed;
    return parseLine(line, parsed) && parsed.kind == "FLOCK" && !parsed.waiting && parsed.write && parsed.file == file;
}

namespace {

// Cuts text given in pieces into lines and looks at each; a line that
// outgrows the buffer is skipped up to its end, never held.
class FlockScanner {
public:
    explicit FlockScanner(const FileId& f) : file(f) {}
    void feed(const char* data, size_t n) {
        for (size_t i = 0; i < n && !held; ++i) {
            if (data[i] == '\n') {
                finishLine();
            } else if (!skipping) {
                // A line of exactly 256 bytes is still examined; the 257th byte switches to
                // skipping until the next '\n'.
                if (length == kMaxLine)
                    skipping = true;
                else
                    line[length++] = data[i];
            }
        }
    }
    // The last line may lack its '\n'.
    bool finish() {
        // With an empty buffer this parses an empty line, which is refused and changes nothing.
        if (!held) finishLine();
        return held;
    }
    bool found() const { return held; }

private:
    void finishLine() {
        // Resetting here lets the next line start fresh after a skipped one.
        if (!skipping && holdsExclusiveFlock(std::string_view(line, length), file)) held = true;
        length = 0;
        skipping = false;
    }
    const FileId file;
    char line[kMaxLine];
    size_t length = 0;
    bool skipping = false;
    bool held = false;
};

}  // namespace

bool exclusiveFlockHeld(std::string_view table, const FileId& file) {
    FlockScanner scanner(file);
    scanner.feed(table.data(), table.size());
    return scanner.finish();
}

int scanForExclusiveFlock(const std::string& tablePath, const FileId& file, bool& held) {
    held = false;
    const int fd = ::open(tablePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    FlockScanner scanner(file);
    char chunk[16384];
    // Reading stops at the first match; the rest of the table is never read.
    while (!scanner.found()) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            return error;
        }
        // A read of 0 bytes is the end of the file.
        if (got == 0) break;
        scanner.feed(chunk, static_cast<size_t>(got));
    }
    held = scanner.finish();
    ::close(fd);
    return 0;
}

}  // namespace ProcLocks
