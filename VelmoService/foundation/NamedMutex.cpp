#include "NamedMutex.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

#include "ProcLocks.h"

namespace {

constexpr int kOpenFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// A flock needs no write access: the client's mark is opened read-only.
constexpr int kFlockOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

struct flock wholeFile(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    lock.l_pid = 0;  // required by OFD locks
    return lock;
}

int closeWith(int file, int error) {
    ::close(file);
    return error;
}

// Opens the lock file, creating it only when missing: then private (0600),
// so that nobody else can open it before it is locked and given its mode.
// -1 with errno on failure.
int openLockFile(const std::string& path, int flags, bool create, bool& created) {
    created = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = ::open(path.c_str(), flags);
        if (fd >= 0 || errno != ENOENT || !create) return fd;
        fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            created = true;
            return fd;
        }
        if (errno != EEXIST) return -1;
        // Someone made it between our two opens: open theirs.
    }
    errno = EAGAIN;
    return -1;
}

// The strongest lock others hold on the file at path: F_WRLCK, F_RDLCK or
// F_UNLCK; -1 with errno when it cannot be read.
int heldLockType(const std::string& path) {
    int file = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) return -1;
    struct stat st {};
    if (::fstat(file, &st) != 0) return closeWith(file, -1);
    if (!S_ISREG(st.st_mode)) {
        ::close(file);
        errno = EINVAL;
        return -1;
    }
    // A write lock conflicts with every other lock, so GETLK names any; a
    // write lock never shares the file with read locks of other holders.
    struct flock lock = wholeFile(F_WRLCK);
    if (::fcntl(file, F_OFD_GETLK, &lock) != 0) return closeWith(file, -1);
    ::close(file);
    return lock.l_type;
}

}  // namespace

NamedMutex::~NamedMutex() { Release(); }

NamedMutex::NamedMutex(NamedMutex&& other) noexcept : fd(std::exchange(other.fd, -1)) {}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
    if (this != &other) {
        Release();
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

void NamedMutex::Release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Checks the opened file and locks it, then gives a file made just now its
// mode; the file is closed on failure.
int NamedMutex::lockOpened(int file, Kind kind, bool created, mode_t createMode) {
    struct stat st {};
    if (::fstat(file, &st) != 0) return closeWith(file, errno);
    // A read-only open takes a folder too: refused as the write open would.
    if (S_ISDIR(st.st_mode)) return closeWith(file, EISDIR);
    if (!S_ISREG(st.st_mode)) return closeWith(file, EINVAL);
    if (kind == Kind::OfdWrite) {
        struct flock lock = wholeFile(F_WRLCK);
        if (::fcntl(file, F_OFD_SETLK, &lock) != 0) return closeWith(file, errno == EACCES ? EAGAIN : errno);
    } else if (::flock(file, LOCK_EX | LOCK_NB) != 0) {
        return closeWith(file, errno == EWOULDBLOCK ? EAGAIN : errno);
    }
    if (created && ::fchmod(file, createMode) != 0) return closeWith(file, errno);
    fd = file;
    return 0;
}

int NamedMutex::take(const std::string& path, mode_t createMode, bool create, Kind kind) {
    Release();
    bool created = false;
    const int file = openLockFile(path, kind == Kind::OfdWrite ? kOpenFlags : kFlockOpenFlags, create, created);
    if (file < 0) return errno;
    return lockOpened(file, kind, created, createMode);
}

int NamedMutex::Take(const std::string& path, mode_t createMode) { return take(path, createMode, true, Kind::OfdWrite); }

int NamedMutex::TakeExisting(const std::string& path) { return take(path, 0, false, Kind::OfdWrite); }

int NamedMutex::TakeFlock(const std::string& path, mode_t createMode) { return take(path, createMode, true, Kind::Flock); }

int NamedMutex::TakeExistingFlock(const std::string& path) { return take(path, 0, false, Kind::Flock); }

int NamedMutex::TakeReplacing(const std::string& path, mode_t createMode) {
    int result = Take(path, createMode);
    if (result == 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) == createMode) return 0;
        Release();  // not ours alone: others may have opened it for writing
    } else if (result == EAGAIN) {
        const int held = heldLockType(path);
        if (held == F_WRLCK) return EAGAIN;  // a live holder
        if (held < 0) return errno;
        // Read locks only (or released since): replaced all the same, so that
        // nobody can keep the path's file.
    } else {
        return result;
    }
    std::string temporary = path + ".XXXXXX";
    int file = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (file < 0) return errno;
    auto fail = [&](int error) {
        ::unlink(temporary.c_str());
        ::close(file);
        return error;
    };
    // Locked while it is still 0600 (as mkostemp made it), so that no one
    // can open it to read-lock it first; locked before it has the name, so
    // that no one sees the path unlocked.
    struct flock lock = wholeFile(F_WRLCK);
    if (::fcntl(file, F_OFD_SETLK, &lock) != 0) return fail(errno);
    if (::fchmod(file, createMode) != 0) return fail(errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno);
    fd = file;
    return 0;
}

bool NamedMutex::Test(const std::string& path) {
    const int held = heldLockType(path);
    if (held < 0) return errno != ENOENT;
    return held == F_WRLCK;
}

bool NamedMutex::TestFlock(const std::string& path, const std::string& locksTable) {
    // lstat: nothing is opened, so nothing can be locked by the test.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno != ENOENT;
    if (!S_ISREG(st.st_mode)) return true;
    const ProcLocks::FileId file{major(st.st_dev), minor(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    bool held = false;
    if (ProcLocks::scanForExclusiveFlock(locksTable, file, held) != 0) return true;
    return held;
}
