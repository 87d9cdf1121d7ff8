#include "NamedMutex.h"

#include <cerrno>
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

int NamedMutex::Take(const std::string& path, mode_t createMode) {
    Release();
    int file = openLockFile(path, createMode);
    if (file < 0) return errno;
    struct stat st {};
    if (::fstat(file, &st) != 0) {
        int error = errno;
        ::close(file);
        return error;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(file);
        return EINVAL;
    }
    struct flock lock = wholeFile(F_WRLCK);
    if (::fcntl(file, F_OFD_SETLK, &lock) != 0) {
        int error = errno == EACCES ? EAGAIN : errno;
        ::close(file);
        return error;
    }
    fd = file;
    return 0;
}

bool NamedMutex::Test(const std::string& path) {
    int file = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) return errno != ENOENT;
    struct stat st {};
    bool present = true;
    if (::fstat(file, &st) == 0 && S_ISREG(st.st_mode)) {
        struct flock lock = wholeFile(F_WRLCK);
        if (::fcntl(file, F_OFD_GETLK, &lock) == 0) present = lock.l_type != F_UNLCK;
    }
    ::close(file);
    return present;
}
