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

// Who may own what the walk passes: root and the service's uid (the
// service's private files), or root alone (a program that root is to run).
enum class Owners { RootOrService, RootOnly };

bool ownedByTrusted(uid_t owner, Owners owners) { return owners == Owners::RootOnly ? owner == 0 : trustedOwner(owner); }

const char* trustedOwnersText(Owners owners) { return owners == Owners::RootOnly ? "root's" : "root's or the service's"; }

// Why the walk stopped: a failed call (`error` its errno, `text` the context
// of the failure) or a refusal (`error` EPERM or ENOTDIR, `text` the reason).
struct Refusal {
    int error = 0;
    bool system = false;
    std::string text;
};

Refusal systemRefusal(const std::string& context, int error) { return {error, true, context}; }

// Whether the folder open as fd (named `shown`) is safe; `last` is the folder
// that will hold the files itself. A sticky folder (such as /tmp) lets
// others add entries but not replace ours, so it may lie above, where the
// entry below it is checked on its own; the last folder must be closed to
// others, since any of them could make the very names the files will have.
bool folderPasses(int fd, const std::string& shown, Owners owners, bool last, Refusal& refusal) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        refusal = systemRefusal(shown + " cannot be examined ", errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        refusal = {ENOTDIR, false, shown + " is not a folder"};
        return false;
    }
    if (!ownedByTrusted(st.st_uid, owners)) {
        refusal = {EPERM, false, shown + " is owned by uid " + std::to_string(st.st_uid)};
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
    if ((st.st_mode & S_ISVTX) == 0) {
        refusal = {EPERM, false, shown + " may be written by other accounts"};
        return false;
    }
    if (!last) return true;
    refusal = {EPERM, false,
               shown + " is a shared sticky folder: the folder itself must be " + trustedOwnersText(owners) +
                   " and writable by no one else"};
    return false;
}

// Walks the canonical, existing path from "/" one component at a time; the
// path's own folder is the last one unless `lastIsAbove` (a folder is to be
// made in it).
bool walk(const std::string& canonical, Owners owners, bool lastIsAbove, Fd& out, Refusal& refusal) {
    Fd at;
    at.fd = ::open("/", kStepFlags);
    if (at.fd < 0) {
        refusal = systemRefusal("/ cannot be opened ", errno);
        return false;
    }
    size_t start = 1;
    bool last = start >= canonical.size();
    if (!folderPasses(at.fd, "/", owners, last && !lastIsAbove, refusal)) return false;
    while (!last) {
        size_t end = canonical.find('/', start);
        if (end == std::string::npos) end = canonical.size();
        const std::string name = canonical.substr(start, end - start);
        const std::string shown = canonical.substr(0, end);
        start = end + 1;
        last = start >= canonical.size();
        if (name.empty()) continue;
        const int next = ::openat(at.fd, name.c_str(), kStepFlags);
        if (next < 0) {
            refusal = systemRefusal(shown + " cannot be opened ", errno);
            return false;
        }
        at.reset(next);
        if (!folderPasses(at.fd, shown, owners, last && !lastIsAbove, refusal)) return false;
    }
    out.reset(at.release());
    return true;
}

// The walk's outcome in the texts of the log and the capture.
OperationResult asResult(const Refusal& refusal, const std::string& subject) {
    if (refusal.system) return OperationResult::SystemFailure(subject + " folder " + refusal.text, static_cast<uint32_t>(refusal.error));
    return OperationResult::Failure(subject + " folder refused: " + refusal.text);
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

namespace {

// open's walk; without `make` a missing last folder is checked up to the
// folder that would hold it and nothing is made (fd is then left as it was).
OperationResult openOrCheck(const std::string& path, const std::string& what, int* fd, bool make) {
    if (path.empty()) return OperationResult::Failure(what + " directory is empty");
    int error = 0;
    Fd held;
    if (std::string canonical = canonicalPath(path, error); !canonical.empty()) {
        Refusal refusal;
        if (!walk(canonical, Owners::RootOrService, false, held, refusal)) return asResult(refusal, what);
        if (fd != nullptr) *fd = held.release();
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
    Refusal refusal;
    if (!walk(canonicalParent, Owners::RootOrService, true, above, refusal)) return asResult(refusal, what);
    if (!make) return OperationResult::Success();
    if (::mkdirat(above.fd, leaf.c_str(), 0700) != 0 && errno != EEXIST)
        return OperationResult::SystemFailure(what + " directory " + path + " cannot be made ", static_cast<uint32_t>(errno));
    held.fd = ::openat(above.fd, leaf.c_str(), kStepFlags);
    if (held.fd < 0)
        return OperationResult::SystemFailure(what + " directory " + path + " cannot be opened ", static_cast<uint32_t>(errno));
    if (!folderPasses(held.fd, path, Owners::RootOrService, true, refusal)) return asResult(refusal, what);
    if (fd != nullptr) *fd = held.release();
    return OperationResult::Success();
}

}  // namespace

OperationResult open(const std::string& path, const std::string& what, int& fd) { return openOrCheck(path, what, &fd, true); }

OperationResult check(const std::string& path, const std::string& what) { return openOrCheck(path, what, nullptr, false); }

int checkRootProgram(const std::string& path, std::string& canonical, std::string& reason) {
    canonical.clear();
    reason.clear();
    if (path.empty() || path[0] != '/') {
        reason = path + " is not an absolute path";
        return EINVAL;
    }
    int error = 0;
    // The elevator must get the checked path itself: a link on the given
    // path may lie in a folder that is not checked.
    const std::string resolved = canonicalPath(path, error);
    if (resolved.empty()) {
        reason = path + " cannot be resolved error=" + systemErrorText(static_cast<uint32_t>(error));
        return error;
    }
    const size_t slash = resolved.rfind('/');
    const std::string folder = slash == 0 ? "/" : resolved.substr(0, slash);
    const std::string leaf = resolved.substr(slash + 1);
    Fd held;
    Refusal refusal;
    if (!walk(folder, Owners::RootOnly, false, held, refusal)) {
        reason = refusal.system ? refusal.text + "error=" + systemErrorText(static_cast<uint32_t>(refusal.error))
                                : refusal.text;
        return refusal.error;
    }
    Fd file;
    struct stat st {};
    if (!leaf.empty()) file.fd = ::openat(held.fd, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (file.fd >= 0 && ::fstat(file.fd, &st) != 0) file.reset(-1);
    if (!leaf.empty() && file.fd < 0) {
        error = errno;
        reason = resolved + " cannot be opened error=" + systemErrorText(static_cast<uint32_t>(error));
        return error;
    }
    if (leaf.empty() || !S_ISREG(st.st_mode)) {
        reason = resolved + " is not a regular file";
        return EINVAL;
    }
    if (st.st_uid != 0) {
        reason = resolved + " is owned by uid " + std::to_string(st.st_uid);
        return EPERM;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        reason = resolved + " may be written by other accounts";
        return EPERM;
    }
    canonical = resolved;
    return 0;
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
