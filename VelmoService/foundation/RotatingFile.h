#pragma once
// An append-only file that rotates through directory/<stem>.0<extension> (being
// written) to directory/<stem>.9<extension> (the oldest), shared by the log and
// the packet capture.
//
// Every file is private and stays ours: the directory must pass
// TrustedDirectory (owned by root or the service's uid up to "/", no folder
// on the way writable by other accounts unless sticky and above the folder
// itself) and is made 0700 when
// missing; it is held open from then on and every file is opened, renamed and
// removed relative to it, so a folder swapped after the check cannot redirect
// a write. Files are created 0600, an older file with wider rights is narrowed
// to 0600; a symbolic link in place of a file is refused (O_NOFOLLOW), so is
// anything but a regular file of ours with one link (opened non-blocking, so
// that a FIFO planted there cannot stall the open; writes then block as usual).
// A refusal is written to stderr with its reason; the owner puts it into its log.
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
    // failure names what of `what` ("Log", "Capture") could not be made,
    // opened or was refused.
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
    // and a new file 0 is opened in the held folder. Rotated when a new, empty
    // file 0 is open; Failed when the reopen failed or was refused, which leaves
    // the file closed (the reason in `failure`); Kept when nothing was due.
    enum class Rotation { Kept, Rotated, Failed };
    Rotation RotateIfLarge(std::string* failure = nullptr);

private:
    std::string nameOf(int index) const;
    // Opens one file of the folder dirFd for appending into out and outSize;
    // an empty text, or the reason of the failure (out untouched). error gets
    // the errno of a failed system call, else 0.
    static std::string openFile(int dirFd, const std::string& name, int& out, uint64_t& outSize, int& error);
    void closeAll();

    std::string stem, extension;
    std::string directory;
    std::string subject;   // "Log", "Capture": for the texts of refusals
    uint64_t maxSize = 0;
    uint64_t size = 0;
    int dirFd = -1;  // the held folder while a file is open
    int fd = -1;
};
