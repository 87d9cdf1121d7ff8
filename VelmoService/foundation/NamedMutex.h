#pragma once
// A system-wide running mark on a lock file: a program holds an OFD write
// lock on the whole file for as long as it runs, and other processes test
// whether the lock is held. The mark is the write lock, not the file: the file
// stays behind when its holder ends and is never unlinked, and a read lock
// (which anyone who may read the file can take) marks nothing.
#include <string>
#include <sys/types.h>

class NamedMutex {
public:
    NamedMutex() = default;
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;
    NamedMutex(NamedMutex&& other) noexcept;
    NamedMutex& operator=(NamedMutex&& other) noexcept;

    // Takes the lock in one atomic step. Opens the existing regular file
    // (never through a symbolic link); only when it is missing creates it
    // exclusively and gives it createMode with fchmod, so the umask cannot
    // narrow it (other users must be able to open it). Returns 0 when taken,
    // EAGAIN when another open file holds it, else the errno of the failure
    // (a symbolic link gives ELOOP, a folder EISDIR, another non-regular file
    // EINVAL). The lock lasts until this object is destroyed or Release.
    int Take(const std::string& path, mode_t createMode);
    // The same on a file that must already exist: ENOENT when it is missing,
    // EACCES when this account may not open it for writing.
    int TakeExisting(const std::string& path);
    // Take for a file in a folder only this account can write to, where the
    // file may be squatted: when the file is held by read locks only, or is
    // not this account's with exactly createMode, a new file is made beside
    // it, write-locked, and renamed over the path, so whatever an old
    // descriptor holds no longer counts. EAGAIN only for a write lock.
    int TakeReplacing(const std::string& path, mode_t createMode);
    void Release();
    bool Held() const { return fd >= 0; }

    // Whether some process holds the write lock: absent when the file is
    // missing, unlocked or only read-locked; present when it is write-locked
    // and on every other failure, so an odd file never reads as "not running".
    static bool Test(const std::string& path);

private:
    int lockOpened(int file);
    int fd = -1;
};
