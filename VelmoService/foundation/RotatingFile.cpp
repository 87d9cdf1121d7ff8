#include "RotatingFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

CRotatingFile::CRotatingFile(std::string stem_, std::string extension_)
    : stem(std::move(stem_)), extension(std::move(extension_)) {}

CRotatingFile::~CRotatingFile() { Close(); }

std::string CRotatingFile::FileName(int index) const { return fileIn(directory, index); }

std::string CRotatingFile::fileIn(const std::string& dir, int index) const {
    return dir + "/" + stem + "." + std::to_string(index) + extension;
}

OperationResult CRotatingFile::Open(const std::string& dir, uint64_t max, std::string_view what) {
    const std::string subject(what);
    if (dir.empty()) return OperationResult::Failure(subject + " directory is empty");
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return OperationResult::SystemFailure(subject + " directory " + dir + " cannot be made ", errno);
    int opened = -1;
    uint64_t openedSize = 0;
    if (const int error = openFile(fileIn(dir, 0), opened, openedSize); error != 0)
        return OperationResult::SystemFailure(subject + " file " + fileIn(dir, 0) + " cannot be opened ", error);
    Close();
    directory = dir;
    maxSize = max;
    fd = opened;
    size = openedSize;
    return OperationResult::Success();
}

void CRotatingFile::Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    size = 0;
}

int CRotatingFile::openFile(const std::string& path, int& out, uint64_t& outSize) {
    const int opened = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (opened < 0) return errno;
    struct stat st {};
    if (::fstat(opened, &st) != 0) {
        const int error = errno;
        ::close(opened);
        return error;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(opened);
        return EINVAL;
    }
    // A file left by an older run may have wider rights than its contents deserve.
    if ((st.st_mode & 07777) != 0600) (void)::fchmod(opened, 0600);
    const int flags = ::fcntl(opened, F_GETFL);
    if (flags >= 0) (void)::fcntl(opened, F_SETFL, flags & ~O_NONBLOCK);
    out = opened;
    outSize = static_cast<uint64_t>(st.st_size);
    return 0;
}

bool CRotatingFile::Append(std::initializer_list<std::string_view> pieces) {
    if (fd < 0) return false;
    iovec parts[8];
    size_t count = 0, total = 0;
    for (std::string_view piece : pieces) {
        if (piece.empty()) continue;
        if (count == sizeof parts / sizeof parts[0]) return false;
        parts[count++] = {const_cast<char*>(piece.data()), piece.size()};
        total += piece.size();
    }
    if (total == 0) return true;
    size_t written = 0;
    iovec* next = parts;
    size_t left = count;
    // A regular file takes the whole write unless the disk is full or the
    // write is interrupted; either way a part of a unit is never left behind.
    while (written < total) {
        const ssize_t n = ::writev(fd, next, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (written != 0) (void)::ftruncate(fd, static_cast<off_t>(size));
            return false;
        }
        written += static_cast<size_t>(n);
        size_t skip = static_cast<size_t>(n);
        while (left > 0 && skip >= next->iov_len) {
            skip -= next->iov_len;
            ++next;
            --left;
        }
        if (left > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + skip;
            next->iov_len -= skip;
        }
    }
    size += total;
    return true;
}

bool CRotatingFile::RotateIfLarge() {
    if (fd < 0 || size <= maxSize) return false;
    ::close(fd);
    fd = -1;
    size = 0;
    (void)std::remove(FileName(kFiles - 1).c_str());
    for (int n = kFiles - 1; n >= 1; --n) (void)std::rename(FileName(n - 1).c_str(), FileName(n).c_str());
    return openFile(FileName(0), fd, size) == 0;
}
