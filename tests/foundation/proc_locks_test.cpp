// The kernel's lock table as outside input: lines of every shape the kernel
// writes, and broken ones, read the same whole or in pieces.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ProcLocks.h"

using ProcLocks::FileId;

namespace {

// The file id every case is matched against, as major, minor and inode. The table writes it as
// "fe:00:10953187", hex, hex and decimal, so "FE:000:10953187" names the same file.
const FileId kMark{0xfe, 0x00, 10953187};

// One table line, and the answer that both the single-line reader and the whole-table reader must
// give for it.
struct LineCase {
    const char* name;
    std::string line;
    bool held;  // a held exclusive flock on kMark
};

}  // namespace

// Per these cases, a line counts only when it has an id with digits, type FLOCK, access WRITE, no
// "->", a numeric pid and exactly kMark's file. The pid's value does not matter (0 and 1 pass),
// and the range after the file may be missing.
TEST(ProcLocks, OnlyAHeldExclusiveFlockOnTheFileCounts) {
    const LineCase cases[] = {
        {"held exclusive flock", "1: FLOCK  ADVISORY  WRITE 20391 fe:00:10953187 0 EOF", true},
        {"pid of another namespace", "7: FLOCK  ADVISORY  WRITE 0 fe:00:10953187 0 EOF", true},
        {"upper-case hex, three-digit minor", "3: FLOCK  ADVISORY  WRITE 1 FE:000:10953187 0 EOF", true},
        {"no range after the file", "1: FLOCK  ADVISORY  WRITE 20391 fe:00:10953187", true},
        {"shared flock", "1: FLOCK  ADVISORY  READ 20391 fe:00:10953187 0 EOF", false},
        {"a waiter, not a holder", "1: -> FLOCK  ADVISORY  WRITE 20408 fe:00:10953187 0 EOF", false},
        {"a deeper waiter", "1:  -> FLOCK  ADVISORY  WRITE 20408 fe:00:10953187 0 EOF", false},
        {"OFD write lock", "2: OFDLCK ADVISORY  WRITE -1 fe:00:10953187 0 EOF", false},
        {"POSIX write lock", "2: POSIX  ADVISORY  WRITE 512 fe:00:10953187 0 EOF", false},
        {"lease", "4: LEASE  ACTIVE    WRITE 512 fe:00:10953187 0 EOF", false},
        {"other inode", "1: FLOCK  ADVISORY  WRITE 20391 fe:00:10953188 0 EOF", false},
        {"other device", "1: FLOCK  ADVISORY  WRITE 20391 fe:01:10953187 0 EOF", false},
        {"no inode", "1: FLOCK  ADVISORY  WRITE 20391 <none>:0 0 EOF", false},
        {"unknown type", "1: FLOCK  ADVISORY  EXCL 20391 fe:00:10953187 0 EOF", false},
        {"no id", "FLOCK  ADVISORY  WRITE 20391 fe:00:10953187 0 EOF", false},
        {"id without digits", "x: FLOCK  ADVISORY  WRITE 20391 fe:00:10953187 0 EOF", false},
        {"pid not a number", "1: FLOCK  ADVISORY  WRITE 2x0 fe:00:10953187 0 EOF", false},
        {"other major of three digits", "1: FLOCK  ADVISORY  WRITE 1 1fe:00:10953187 0 EOF", false},
        {"major overflowing", "1: FLOCK  ADVISORY  WRITE 1 1000000fe:00:10953187 0 EOF", false},
        {"inode overflowing", "1: FLOCK  ADVISORY  WRITE 1 fe:00:184467440737095516150 0 EOF", false},
        {"file cut short", "1: FLOCK  ADVISORY  WRITE 1 fe:00", false},
        {"empty inode", "1: FLOCK  ADVISORY  WRITE 1 fe:00: 0 EOF", false},
        {"cut after the type", "1: FLOCK  ADVISORY  WRITE", false},
        {"empty", "", false},
        {"blanks", "      ", false},
    };
    // Each case is checked twice: alone, and as the second line of a table whose first line never
    // matches. The table case shows that the reader looks past a line that does not match and
    // reads a final line ending in a line feed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ProcLocks::holdsExclusiveFlock(c.line, kMark), c.held) << c.line;
        // The leading POSIX READ line names inode 1, so it cannot match, and the table's answer
        // must be the case line's answer.
        EXPECT_EQ(ProcLocks::exclusiveFlockHeld("9: POSIX  ADVISORY  READ 1 fe:00:1 0 EOF\n" + c.line + "\n", kMark),
                  c.held);
    }
}

// Here parseLine sets waiting from "->" and write from the access word (READ gives false). It
// reads "103:02:77" as major 0x103, minor 0x02 and decimal inode 77.
TEST(ProcLocks, ParsedFieldsOfALine) {
    ProcLocks::LockLine line;
    ASSERT_TRUE(ProcLocks::parseLine("12: -> OFDLCK ADVISORY  READ -1 103:02:77 0 EOF", line));
    EXPECT_EQ(line.kind, "OFDLCK");
    EXPECT_TRUE(line.waiting);
    EXPECT_FALSE(line.write);
    EXPECT_EQ(line.file, (FileId{0x103, 0x02, 77}));
}

// A table read from a file in pieces: lines across the reader's chunks,
// overlong lines skipped (also one that ends in a lock line's shape), and a
// last line without its line feed.
TEST(ProcLocks, ScanOfATableFileInPieces) {
    // mkstemp fills in the XXXXXX inside the array itself, so pattern then holds the real name.
    // The descriptor is closed because scan reopens the path by name.
    char pattern[] = "/tmp/velmo-locks-XXXXXX";
    const int fd = ::mkstemp(pattern);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const std::string path = pattern;
    const std::string other = "1: POSIX  ADVISORY  WRITE 512 fe:00:4 0 EOF\n";
    const std::string lock = "2: FLOCK  ADVISORY  WRITE 20391 fe:00:10953187 0 EOF";
    // Rewrites the file with the table and scans it from disk; 0 means the read worked. It checks
    // that the in-memory reader agrees on the same text. held starts true, so each false answer
    // shows that the scan wrote it.
    auto scan = [&](const std::string& table) {
        std::FILE* out = std::fopen(path.c_str(), "wb");
        std::fwrite(table.data(), 1, table.size(), out);
        std::fclose(out);
        bool held = true;
        EXPECT_EQ(ProcLocks::scanForExclusiveFlock(path, kMark, held), 0);
        EXPECT_EQ(ProcLocks::exclusiveFlockHeld(table, kMark), held);
        return held;
    };
    // "other" is 44 bytes, so the loop stops at 910 copies, 40040 bytes.
    std::string many;
    while (many.size() < 40000) many += other;  // the lock line straddles a 16 KiB chunk
    EXPECT_TRUE(scan(many + lock + "\n" + other));
    EXPECT_TRUE(scan(many + lock));
    EXPECT_FALSE(scan(many));
    // The lock's text ends a 352-byte line that starts with x's, and that line is skipped as a
    // whole.
    EXPECT_FALSE(scan(std::string(300, 'x') + lock + "\n"));
    // An overlong last line without a line feed is skipped too, even though it ends in the lock.
    EXPECT_FALSE(scan(std::string(100000, ' ') + lock));
    // After an overlong line is skipped, reading resumes at the next line feed, so the lock on its
    // own line is found.
    EXPECT_TRUE(scan(std::string(300, 'x') + "\n" + lock + "\n"));
    EXPECT_FALSE(scan(""));
    bool held = false;
    // A path that cannot be opened comes back as the errno value, here ENOENT.
    EXPECT_EQ(ProcLocks::scanForExclusiveFlock(path + ".missing", kMark, held), ENOENT);
    std::filesystem::remove(path);
}
