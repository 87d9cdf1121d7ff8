#pragma once
// Opens a folder for the service's private files only when no other account
// can reach into it: the folder and every folder above it are owned by root
// or by the service's own uid, and none of them may be written by the group
// or by others. A sticky folder (such as /tmp), whose entries only their
// owners may replace, passes above the folder, never as the folder itself
// (anyone could make the names of the files there first); the entry below it
// is checked like every other one. Each step is opened from the one before
// it without following a link, so a folder swapped during the walk fails the
// walk. The same walk, with root as the only trusted owner, checks a program
// that root is to run.
//
// The folder comes back held open (O_PATH | O_DIRECTORY): files are then
// made, renamed and opened relative to it, and a folder swapped after the
// check cannot redirect them.

#include <sys/types.h>

#include <string>

#include "OperationResult.h"

namespace TrustedDirectory {

// root or the service's effective uid.
bool trustedOwner(uid_t owner);

// Opens the folder, making its last component (mode 0700) when it is missing
// and the folder above it passed. On success fd holds the folder; on failure
// fd is untouched and nothing was made. `what` names the user of the folder
// ("Log", "Capture") in the failure text.
OperationResult open(const std::string& path, const std::string& what, int& fd);

// The same walk and the same texts, with nothing made or kept: a missing
// last folder passes when the folder that would hold it does. The service's
// start tells the administrator this way about a folder the log or the
// capture will refuse.
OperationResult check(const std::string& path, const std::string& what);

// The reason a file opened as fd must not be written, or empty: it is not a
// regular file, another uid owns it, or it has further hard links.
std::string fileRefusal(int fd);

// A program that root is to run (by the elevator, or by the service's unit at
// every boot) must be one that only root can change: a regular file of
// root's that no one else may write, whose folders pass the walk with root
// as the only trusted owner. 0 with `canonical` the resolved path (the one
// to run), or the errno (EPERM for an owner or a mode, EINVAL for a path
// that is not absolute or not a regular file, else the failed call's) with
// `reason` naming the entry and why.
int checkRootProgram(const std::string& path, std::string& canonical, std::string& reason);

}  // namespace TrustedDirectory
