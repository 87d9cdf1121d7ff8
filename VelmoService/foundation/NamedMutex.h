#pragma once
// A system-wide running mark on a lock file: a program holds an OFD write
// lock on the whole file for as long as it runs, and other processes test
// whether the lock is held. The mark is the lock, not the file: the file stays
// behind when its holder ends and is never unlinked.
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
    void Release();
    bool Held() const { return fd >= 0; }

    // Whether some process holds the lock: absent when the file is missing or
    // unlocked; present when it is locked and on every other failure, so an
    // odd file never reads as "not running".
    static bool Test(const std::string& path);

private:
    int fd = -1;
};
