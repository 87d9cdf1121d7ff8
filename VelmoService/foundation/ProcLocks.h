#pragma once
// The kernel's table of file locks (/proc/locks), read to learn whether a
// file is held without taking any lock on it. The table is outside input:
// every line is checked field by field, and a line that does not have the
// expected shape names no lock.
//
// A line, as the kernel writes it:
//   "<id>: [-> ]<kind> <mode> <type> <pid> <major>:<minor>:<inode> <start> <end>"
// e.g. "2: FLOCK  ADVISORY  WRITE 1190 00:19:5660 0 EOF"; "->" marks a process
// that waits for the lock above it (it does not hold it); major and minor are
// hexadecimal, the inode decimal.
#include <cstdint>
#include <string>
#include <string_view>

namespace ProcLocks {

// A file as the table names it: the device of its file system and its inode.
struct FileId {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint64_t inode = 0;
    bool operator==(const FileId&) const = default;
};

// What one line says.
struct LockLine {
    std::string_view kind;  // "FLOCK", "POSIX", "OFDLCK", "LEASE", ...
    bool waiting = false;   // a "->" line: a request, not a holder
    bool write = false;     // type WRITE (an exclusive flock)
    FileId file;
};

// Reads one line (without its '\n'); false when it is not a lock line on an
// inode ("<none>" files, other shapes, numbers that do not fit).
bool parseLine(std::string_view line, LockLine& out);

// Whether the line is a held exclusive flock on the file.
bool holdsExclusiveFlock(std::string_view line, const FileId& file);

// Whether any line of the text (lines ended by '\n'; a last line without one
// counts too) is a held exclusive flock on the file.
bool exclusiveFlockHeld(std::string_view table, const FileId& file);

// Reads the table file in pieces (it is never held whole: a busy machine has
// many locks). 0 with `held` set, or the errno of a failed open or read.
int scanForExclusiveFlock(const std::string& tablePath, const FileId& file, bool& held);

}  // namespace ProcLocks
