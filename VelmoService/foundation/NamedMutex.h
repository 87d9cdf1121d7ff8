#pragma once
// A system-wide running mark on a lock file: a program holds a lock on the
// whole file for as long as it runs, and other processes test whether the
// lock is held. The mark is the lock, not the file: the file stays behind
// when its holder ends and is never unlinked.
//
// Two kinds, each tested only for its own kind:
// - an OFD write lock (Take, TakeExisting, TakeReplacing; Test): the service's
//   mark. A read lock, which anyone who may read the file can take, marks
//   nothing.
// - an exclusive flock (the *Flock calls; TestFlock): the client's mark. A
//   descriptor opened read-only can take it, so those who may hold the mark
//   need no right to write into the file.
// A file this object makes is created 0600 and locked before it gets its
// mode, so no other account can open it, and so lock it, before it is held.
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
    // exclusively and, once it is locked, gives it createMode with fchmod, so
    // the umask cannot narrow it (other users must be able to open it). Returns 0 when taken,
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
    // The exclusive flock, on a descriptor opened read-only: the same results
    // as Take and TakeExisting (EACCES when this account may not read it).
    int TakeFlock(const std::string& path, mode_t createMode);
    int TakeExistingFlock(const std::string& path);
    void Release();
    bool Held() const { return fd >= 0; }

    // Whether some process holds the write lock: absent when the file is
    // missing, unlocked or only read-locked; present when it is write-locked
    // and on every other failure, so an odd file never reads as "not running".
    static bool Test(const std::string& path);
    // Whether some process holds an exclusive flock on the file, learnt from
    // the kernel's lock table (locksTable) by the file's device and inode:
    // never by taking the lock, which even shared would turn away a client
    // that starts at that moment. Absent when the file is missing, unlocked
    // or only share-locked; present when held and on every other failure.
    static bool TestFlock(const std::string& path, const std::string& locksTable = "/proc/locks");

private:
    enum class Kind { OfdWrite, Flock };
    int take(const std::string& path, mode_t createMode, bool create, Kind kind);
    int lockOpened(int file, Kind kind, bool created, mode_t createMode);
    int fd = -1;
};
