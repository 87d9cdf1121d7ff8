#include "RotatingFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "StderrLine.h"
#include "TrustedDirectory.h"

namespace {

// Refusals are shown on stderr too: the log file may be the very thing that
// was refused, and the memory log is read only by a client that asks.
void reportToStderr(const std::string& text) { StderrLine::write(text); }

}  // namespace

CRotatingFile::CRotatingFile(std::string stem_, std::string extension_)
    : stem(std::move(stem_)), extension(std::move(extension_)) {}

CRotatingFile::~CRotatingFile() { Close(); }

std::string CRotatingFile::FileName(int index) const { return directory + "/" + nameOf(index); }

std::string CRotatingFile::nameOf(int index) const { return stem + "." + std::to_string(index) + extension; }

OperationResult CRotatingFile::Open(const std::string& dir, uint64_t max, std::string_view what) {
    const std::string named(what);
    int folder = -1;
    OperationResult checked = TrustedDirectory::open(dir, named, folder);
    if (!checked.ok()) {
        StderrLine::writeOnce(checked.message);  // the service's start may have told it already
        return checked;
    }
    int opened = -1;
    uint64_t openedSize = 0;
    int error = 0;
    if (std::string why = openFile(folder, nameOf(0), opened, openedSize, error); !why.empty()) {
        ::close(folder);
        const std::string context = named + " file " + dir + "/" + nameOf(0) + " ";
        OperationResult failed = error != 0 ? OperationResult::SystemFailure(context + "cannot be opened ", static_cast<uint32_t>(error))
                                            : OperationResult::Failure(context + "refused: " + why);
        reportToStderr(failed.message);
        return failed;
    }
    Close();
    directory = dir;
    subject = named;
    maxSize = max;
    dirFd = folder;
    fd = opened;
    size = openedSize;
    return OperationResult::Success();
}

void CRotatingFile::Close() { closeAll(); }

void CRotatingFile::closeAll() {
    if (fd >= 0) ::close(fd);
    if (dirFd >= 0) ::close(dirFd);
    fd = -1;
    dirFd = -1;
    size = 0;
}

std::string CRotatingFile::openFile(int folder, const std::string& name, int& out, uint64_t& outSize, int& error) {
    error = 0;
    const int opened =
        ::openat(folder, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (opened < 0) {
        error = errno;
        return systemErrorText(static_cast<uint32_t>(error));
    }
    // Nothing is written into a file that is not wholly ours.
    if (std::string why = TrustedDirectory::fileRefusal(opened); !why.empty()) {
        ::close(opened);
        return why;
    }
    struct stat st {};
    if (::fstat(opened, &st) != 0) {
        error = errno;
        ::close(opened);
        return systemErrorText(static_cast<uint32_t>(error));
    }
    // A file left by an older run may have wider rights than its contents deserve.
    if ((st.st_mode & 07777) != 0600) (void)::fchmod(opened, 0600);
    const int flags = ::fcntl(opened, F_GETFL);
    if (flags >= 0) (void)::fcntl(opened, F_SETFL, flags & ~O_NONBLOCK);
    out = opened;
    outSize = static_cast<uint64_t>(st.st_size);
    return {};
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
            // Best effort: the write has failed already, whatever this does.
            if (written != 0 && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
            }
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

CRotatingFile::Rotation CRotatingFile::RotateIfLarge(std::string* failure) {
    if (fd < 0 || size <= maxSize) return Rotation::Kept;
    ::close(fd);
    fd = -1;
    size = 0;
    // Relative to the folder checked at Open, never by path.
    (void)::unlinkat(dirFd, nameOf(kFiles - 1).c_str(), 0);
    for (int n = kFiles - 1; n >= 1; --n) (void)::renameat(dirFd, nameOf(n - 1).c_str(), dirFd, nameOf(n).c_str());
    int error = 0;
    if (std::string why = openFile(dirFd, nameOf(0), fd, size, error); !why.empty()) {
        const std::string text = subject + " file " + FileName(0) + (error != 0 ? " cannot be opened: " : " refused: ") + why;
        reportToStderr(text);
        if (failure != nullptr) *failure = text;
        closeAll();
        return Rotation::Failed;
    }
    return Rotation::Rotated;
}
