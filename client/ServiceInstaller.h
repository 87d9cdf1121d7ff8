#pragma once
// The launch of the service installer with administrator rights: the
// elevator (pkexec) runs "<folder of velmo>/velmoservice /InstallService",
// and only when that program is one that root alone can change: from a
// folder its user may write to, any process of the user could swap it
// before the administrator authenticates.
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
// stdout), waits for it and reaps it. Its stderr passes on to ours too, and the
// last non-empty line of it is kept. The answer:
//   "true"                 exit 0, or "Service is already installed" (the
//                          wanted state holds)
//   kInstallRefused        a failed launch; 126 (dismissed), 127 (not authorized,
//                          or no authentication agent); our stderr then gets
//                          "pkexec failed with error <code> (<reason>)", the
//                          spawn's errno with its text for a failed launch
//   that last line         any other failure
//   kInstallFailed         any other failure without a line (a signal, say)
std::string launchElevatedInstaller(const std::string& elevator, const std::string& servicePath);

constexpr const char* kInstallFailed = "Installation failed";
constexpr const char* kAlreadyInstalled = "Service is already installed";

// The start of the reply for a service program that root must not be asked
// to run: "Refused to elevate <path>: <reason>", the reason naming the entry
// (the file or a folder above it) and why: "<entry> is owned by uid <uid>",
// "<entry> may be written by other accounts", "<entry> is a shared sticky
// folder: ...", "<path> is not a regular file", or "<entry> cannot be
// resolved|opened error=<code> (<text>)".
constexpr const char* kUntrustedProgram = "Refused to elevate ";
constexpr const char* kServiceMissing = "Cannot find the service program ";

// "true", kInstallRefused, the installer's error, the refusal above,
// "GetModuleFileName failed with error <code>", or, before any elevation,
// kServiceMissing with the path and the errno text when the service program
// is missing. servicePath empty: the service beside this program. The
// elevator gets the checked, resolved path.
std::string installService(const std::string& elevator, const std::string& servicePath = "");
