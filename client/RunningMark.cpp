#include "RunningMark.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "NamedMutex.h"
#include "PipeFrame.h"

namespace {

// The checks of the service's socket folder, for a given owner: a real
// folder (not a link), that owner's, writable by nobody else.
int checkFolder(const std::string& folder, uid_t owner) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (st.st_uid != owner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return EPERM;
    return 0;
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

ClientMarkPlaces defaultClientMarkPlaces() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return {PipePaths::kClientLock, runtime != nullptr ? runtime : ""};
}

int takeClientMark(NamedMutex& mark, const ClientMarkPlaces& places, std::string& path) {
    path = folderOf(places.systemMark);
    const int folder = checkFolder(path, 0);
    if (folder == 0) {
        path = places.systemMark;
        // Read-only: the group may read the file, never write into it.
        const int taken = mark.TakeExistingFlock(places.systemMark);
        // Missing: no service has run yet. Refused: this user is not (yet, in
        // this login) in the service's group, and cannot reach the service
        // either. Both fall back to the user's own mark.
        if (taken != ENOENT && taken != EACCES) return taken;
    } else if (folder != ENOENT) {
        return folder;
    }
    if (places.runtimeDir.empty() || places.runtimeDir[0] != '/') {
        path = "$XDG_RUNTIME_DIR";
        return kNoRuntimeDir;
    }
    path = places.runtimeDir;
    if (const int unsafe = checkFolder(places.runtimeDir, ::getuid())) return unsafe;
    path = places.runtimeDir + "/" + PipePaths::kUserClientLock;
    // The same kind of lock as the system mark's.
    return mark.TakeFlock(path, 0600);
}
