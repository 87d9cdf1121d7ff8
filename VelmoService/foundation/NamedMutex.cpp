#include "NamedMutex.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr int kOpenFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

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

// Opens the lock file, creating it only when missing. -1 with errno on failure.
int openLockFile(const std::string& path, mode_t createMode) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = ::open(path.c_str(), kOpenFlags);
        if (fd >= 0 || errno != ENOENT) return fd;
        fd = ::open(path.c_str(), kOpenFlags | O_CREAT | O_EXCL, createMode);
        if (fd >= 0) {
            if (::fchmod(fd, createMode) != 0) {
                int error = errno;
                ::close(fd);
                errno = error;
                return -1;
            }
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

// Checks the opened file and write-locks it; the file is closed on failure.
int NamedMutex::lockOpened(int file) {
    struct stat st {};
    if (::fstat(file, &st) != 0) return closeWith(file, errno);
    if (!S_ISREG(st.st_mode)) return closeWith(file, EINVAL);
    struct flock lock = wholeFile(F_WRLCK);
    if (::fcntl(file, F_OFD_SETLK, &lock) != 0) return closeWith(file, errno == EACCES ? EAGAIN : errno);
    fd = file;
    return 0;
}

int NamedMutex::Take(const std::string& path, mode_t createMode) {
    Release();
    int file = openLockFile(path, createMode);
    if (file < 0) return errno;
    return lockOpened(file);
}

int NamedMutex::TakeExisting(const std::string& path) {
    Release();
    int file = ::open(path.c_str(), kOpenFlags);
    if (file < 0) return errno;
    return lockOpened(file);
}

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
    if (::fchmod(file, createMode) != 0) return fail(errno);
    struct flock lock = wholeFile(F_WRLCK);
    if (::fcntl(file, F_OFD_SETLK, &lock) != 0) return fail(errno);
    // Locked before it has the name: no one sees the path unlocked.
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno);
    fd = file;
    return 0;
}

bool NamedMutex::Test(const std::string& path) {
    const int held = heldLockType(path);
    if (held < 0) return errno != ENOENT;
    return held == F_WRLCK;
}
