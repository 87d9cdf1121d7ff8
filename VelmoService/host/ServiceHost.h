#pragma once
// The program entry of velmoservice and its life as a systemd service: the
// choice of mode from the command line, the run with its readiness notice and
// stop signal, the client watch, and install, uninstall and stop through
// systemctl.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "PipeServer.h"

// The token that decides the mode: the text after the last blank of the
// arguments joined by blanks (the whole text when it has no blank).
std::string commandToken(int argc, const char* const* argv);

// The usage text, six lines.
extern const char* const kUsageText;

// What the service-manager steps work on; tests point them elsewhere.
struct serviceHandles {
    std::string unitPath = "/etc/systemd/system/velmo.service";
    std::string unitName = "velmo.service";
    std::string systemctl = "/usr/bin/systemctl";
    std::string programPath;  // empty: the running program (/proc/self/exe)
    // The system's own group tools (Debian's passwd package).
    std::string groupadd = "/usr/sbin/groupadd";
    std::string gpasswd = "/usr/bin/gpasswd";
    // The socket's folder, group and the client's running mark.
    PipeServerPaths paths;
};

enum class ServiceState { Unknown, Stopped, Running, Other };

// Checks that systemctl can be run and whether the unit exists.
bool OpenServiceHandles(const serviceHandles& handles, bool& installed, std::string& error);
bool QueryServiceState(const serviceHandles& handles, bool& installed, ServiceState& state, std::string& error);
bool StopService(const serviceHandles& handles, std::string& error);
// Makes the group when it is missing and adds the user who asked for the
// install (PKEXEC_UID, else SUDO_UID; nobody for a plain root login), then
// makes the client's running mark, whether or not the service is installed
// already; then writes and enables the unit.
bool InstallService(const serviceHandles& handles, std::string& error);
bool UninstallService(const serviceHandles& handles, std::string& error);

// The account named by a uid text from the environment: a decimal uid of an
// existing user. False for anything else.
bool userOfUidText(const char* text, uid_t& uid, std::string& name);

// The unit file text for a program path; empty when the path cannot be put
// on a command line safely (control characters, '"', '\').
std::string serviceUnitText(const std::string& programPath);

// Runs argv[0] with argv (no shell). Returns 0 and the exit status (128 +
// signal for a killed program), or the errno of a failed spawn. With out
// set, the program's standard output is collected into it.
int runProgram(const std::vector<std::string>& argv, int& status, std::string* out = nullptr);

// Looks at the client's running mark once; when it is present, looks again
// every interval while it stays present, then calls stop once and ends.
// looked, when set, runs after each look (tests wait on it: a look leaves
// nothing else to see).
void clientWatcherThread(const std::string& lockPath, std::chrono::milliseconds interval,
                         const std::function<void()>& stop, const std::function<void()>& looked = {});
// Runs clientWatcherThread on a detached thread. False with the error's text
// when the thread cannot be made.
bool startClientWatch(const std::string& lockPath, std::chrono::milliseconds interval, std::function<void()> stop,
                      std::string& error,
                      std::function<void()> looked = {});
constexpr const char* kClientWatchThreadSite = "client watch";  // ThreadStart site

// The whole program: returns the exit code (the run modes end with _exit).
int serviceEntry(int argc, const char* const* argv);
