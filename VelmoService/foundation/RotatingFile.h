#pragma once
// An append-only file that rotates through directory/<stem>.0<extension> (being
// written) to directory/<stem>.9<extension> (the oldest), shared by the log and
// the packet capture.
//
// Every file is private: the directory is made mode 0700 when missing, files
// are created 0600 and an older file with wider rights is narrowed to 0600; a
// symbolic link in place of a file is refused (O_NOFOLLOW), so is anything but
// a regular file (opened non-blocking, so that a FIFO planted there cannot
// stall the open; writes then block as usual).
//
// No lock: the owner serialises its calls (the log under its file lock, the
// capture on the worker thread).

#include <sys/uio.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "OperationResult.h"

class CRotatingFile {
public:
    static constexpr int kFiles = 10;

    CRotatingFile(std::string stem, std::string extension);
    ~CRotatingFile();
    CRotatingFile(const CRotatingFile&) = delete;
    CRotatingFile& operator=(const CRotatingFile&) = delete;

    // Makes the directory when missing and opens file 0 of it for appending,
    // in place of the file open so far; maxSize is the size past which
    // RotateIfLarge moves on. On failure the file open so far stays; the
    // failure names what of `what` ("Log", "Capture") could not be made or opened.
    OperationResult Open(const std::string& directory, uint64_t maxSize, std::string_view what);
    void Close();
    bool IsOpen() const { return fd >= 0; }
    // Bytes in the open file.
    uint64_t Size() const { return size; }
    const std::string& Directory() const { return directory; }
    void SetMaxSize(uint64_t bytes) { maxSize = bytes; }
    std::string FileName(int index) const;

    // Writes the pieces as one unit: all of them, or (after a failed or short
    // write, which is cut back off the file) none. False when nothing was written.
    bool Append(std::initializer_list<std::string_view> pieces);
    // When the open file has grown past maxSize: file 9 goes, 0..8 move up one,
    // and a new file 0 is opened. True when a new, empty file 0 is open; a
    // failed reopen leaves the file closed.
    bool RotateIfLarge();

private:
    std::string fileIn(const std::string& dir, int index) const;
    // Opens one file for appending into out and outSize; the errno of the
    // failure (out untouched), or 0.
    static int openFile(const std::string& path, int& out, uint64_t& outSize);

    std::string stem, extension;
    std::string directory;
    uint64_t maxSize = 0;
    uint64_t size = 0;
    int fd = -1;
};
