#pragma once
// The launch of the service installer with administrator rights: the
// elevator (pkexec) runs "<folder of velmo>/velmoservice /InstallService".
#include <string>

constexpr const char* kInstallRefused = "Cannot install with elevated privileges.";

// This program's own path (readlink of /proc/self/exe into 5000 bytes; a full
// buffer is ENAMETOOLONG). False with error set on failure.
bool ownProgramPath(std::string& path, int& error, const char* link = "/proc/self/exe");

// The service program beside this one: the folder up to its last '/' and
// "velmoservice".
std::string serviceProgramBeside(const std::string& programPath);

// Runs the elevator with {elevator, servicePath, "/InstallService"} (no shell,
// stdin from /dev/null, its stdout onto our stderr: only the channel writes to
// stdout), waits for it and reaps it. The elevator tells a decline only by its
// exit status: 126 (dismissed) and 127 (not authorized) refuse, as does a
// failed launch; any other end means the installer ran and reported its own
// failure, if any, on stderr.
bool launchElevatedInstaller(const std::string& elevator, const std::string& servicePath);

// "true", kInstallRefused or "GetModuleFileName failed with error <code>".
std::string installService(const std::string& elevator);
