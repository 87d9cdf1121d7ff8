#include "TrustedDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace TrustedDirectory {
namespace {

constexpr int kStepFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        const int out = fd;
        fd = -1;
        return out;
    }
    void reset(int next) {
        if (fd >= 0) ::close(fd);
        fd = next;
    }
};

// The reason the folder open as fd (named `shown`) is not safe, or empty.
std::string folderRefusal(int fd, const std::string& shown) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return shown + " cannot be examined (" + systemErrorText(static_cast<uint32_t>(errno)) + ")";
    if (!S_ISDIR(st.st_mode)) return shown + " is not a folder";
    if (!trustedOwner(st.st_uid)) return shown + " is owned by uid " + std::to_string(st.st_uid);
    // A sticky folder lets others add entries but not replace ours; the entry
    // below it must then pass on its own, which the next step checks.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        return shown + " may be written by other accounts";
    return {};
}

// Walks the canonical, existing path from "/" one component at a time.
OperationResult walk(const std::string& canonical, const std::string& subject, Fd& out) {
    Fd at;
    at.fd = ::open("/", kStepFlags);
    if (at.fd < 0) return OperationResult::SystemFailure(subject + " folder / cannot be opened ", static_cast<uint32_t>(errno));
    if (std::string why = folderRefusal(at.fd, "/"); !why.empty())
        return OperationResult::Failure(subject + " folder refused: " + why);
    size_t start = 1;
    while (start < canonical.size()) {
        size_t end = canonical.find('/', start);
        if (end == std::string::npos) end = canonical.size();
        const std::string name = canonical.substr(start, end - start);
        const std::string shown = canonical.substr(0, end);
        start = end + 1;
        if (name.empty()) continue;
        const int next = ::openat(at.fd, name.c_str(), kStepFlags);
        if (next < 0)
            return OperationResult::SystemFailure(subject + " folder " + shown + " cannot be opened ",
                                                  static_cast<uint32_t>(errno));
        at.reset(next);
        if (std::string why = folderRefusal(at.fd, shown); !why.empty())
            return OperationResult::Failure(subject + " folder refused: " + why);
    }
    out.reset(at.release());
    return OperationResult::Success();
}

std::string canonicalPath(const std::string& path, int& error) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) {
        error = errno;
        return {};
    }
    error = 0;
    return resolved.get();
}

}  // namespace

bool trustedOwner(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

OperationResult open(const std::string& path, const std::string& what, int& fd) {
    if (path.empty()) return OperationResult::Failure(what + " directory is empty");
    int error = 0;
    Fd held;
    if (std::string canonical = canonicalPath(path, error); !canonical.empty()) {
        OperationResult walked = walk(canonical, what, held);
        if (!walked.ok()) return walked;
        fd = held.release();
        return OperationResult::Success();
    }
    if (error != ENOENT)
        return OperationResult::SystemFailure(what + " directory " + path + " cannot be resolved ", static_cast<uint32_t>(error));

    // Missing: the folder above it must exist and pass before the last
    // component is made inside it.
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const size_t slash = trimmed.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : trimmed.substr(0, slash));
    const std::string leaf = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    const std::string canonicalParent = canonicalPath(parent, error);
    if (canonicalParent.empty())
        return OperationResult::SystemFailure(what + " directory " + path + " cannot be made ", static_cast<uint32_t>(error));
    Fd above;
    OperationResult walked = walk(canonicalParent, what, above);
    if (!walked.ok()) return walked;
    if (::mkdirat(above.fd, leaf.c_str(), 0700) != 0 && errno != EEXIST)
        return OperationResult::SystemFailure(what + " directory " + path + " cannot be made ", static_cast<uint32_t>(errno));
    held.fd = ::openat(above.fd, leaf.c_str(), kStepFlags);
    if (held.fd < 0)
        return OperationResult::SystemFailure(what + " directory " + path + " cannot be opened ", static_cast<uint32_t>(errno));
    if (std::string why = folderRefusal(held.fd, path); !why.empty())
        return OperationResult::Failure(what + " folder refused: " + why);
    fd = held.release();
    return OperationResult::Success();
}

std::string fileRefusal(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return "cannot be examined (" + systemErrorText(static_cast<uint32_t>(errno)) + ")";
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    if (!trustedOwner(st.st_uid)) return "is owned by uid " + std::to_string(st.st_uid);
    if (st.st_nlink != 1) return "has other links";
    return {};
}

}  // namespace TrustedDirectory
