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
#include "ServiceUnit.h"

// The token that decides the mode: the text after the last blank of the
// arguments joined by blanks (the whole text when it has no blank).
std::string commandToken(int argc, const char* const* argv);

// The usage text, six lines.
extern const char* const kUsageText;

// What the service-manager steps work on; tests point them elsewhere.
struct serviceHandles {
    // Where /InstallService writes the unit when systemd finds none (no
    // package shipped one); the only unit file /UninstallService removes.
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

// Installed means enabled: the unit starts at boot. A unit file alone (the
// package's, before an install) is not installed, running or not.
//
// Checks that systemctl can be run and asks for the unit's enablement
// (`systemctl is-enabled`): installed when it is "enabled". unitFileState,
// when set, gets the word itself ("enabled", "disabled", "masked", ...),
// empty when systemd finds no unit file.
bool OpenServiceHandles(const serviceHandles& handles, bool& installed, std::string& error,
                        std::string* unitFileState = nullptr);
// Installed as above; the state (is-active) only for an installed service.
bool QueryServiceState(const serviceHandles& handles, bool& installed, ServiceState& state, std::string& error,
                       std::string* unitFileState = nullptr);
// Stops an installed, running service without waiting for it.
bool StopService(const serviceHandles& handles, std::string& error);
// Makes the group when it is missing and adds the user who asked for the
// install (PKEXEC_UID, else SUDO_UID; nobody for a plain root login), then
// makes the client's running mark, whether or not the service is installed
// already; then enables the unit, after writing one to unitPath only where
// systemd finds no unit file.
bool InstallService(const serviceHandles& handles, std::string& error);
// Stops (when not stopped) and disables an installed service; removes
// unitPath only when it holds the very text that /InstallService writes for
// this program, never a unit of the package's or of an administrator's.
bool UninstallService(const serviceHandles& handles, std::string& error);

// The account named by a uid text from the environment: a decimal uid of an
// existing user. False for anything else.
bool userOfUidText(const char* text, uid_t& uid, std::string& name);

// Runs argv[0] with argv (no shell). Returns 0 and the exit status (128 +
// signal for a killed program), or the errno of a failed spawn. With out
// set, the program's standard output is collected into it; with dropStderr,
// its standard error goes to /dev/null.
int runProgram(const std::vector<std::string>& argv, int& status, std::string* out = nullptr, bool dropStderr = false);

// Looks at the client's running mark once; when it is present, looks again
// every interval while it stays present, then calls stop once and ends.
// looked, when set, runs after each look (tests wait on it: a look leaves
// nothing else to see).
void clientWatcherThread(const std::string& lockPath, std::chrono::milliseconds interval,
                         const std::function<void()>& stop, const std::function<void()>& looked = {});
// Runs clientWatcherThread on a detached thread and returns once it has
// looked for the first time. False with the error's text when the thread
// cannot be made.
bool startClientWatch(const std::string& lockPath, std::chrono::milliseconds interval, std::function<void()> stop,
                      std::string& error,
                      std::function<void()> looked = {});
constexpr const char* kClientWatchThreadSite = "client watch";  // ThreadStart site

// The whole program: returns the exit code (the run modes end with _exit).
int serviceEntry(int argc, const char* const* argv);
