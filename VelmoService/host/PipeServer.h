#pragma once
// The service's end of the control socket. One listening Unix stream socket;
// one client is served at a time: each newly accepted client replaces the one
// before it, whose connection is shut down. Only root and members of the
// service's group may connect. The service's running mark (a lock file beside
// the socket) is taken on the first Start and held for the life of the process;
// the client's running mark is made there too, for clients to lock.
#include <atomic>
#include <functional>
#include <string>
#include <sys/types.h>
#include <thread>

#include "PipeFrame.h"

// Where the server lives; tests use a folder of their own.
struct PipeServerPaths {
    std::string folder = PipePaths::kFolder;
    std::string socket = PipePaths::kSocket;
    std::string serviceLock = PipePaths::kServiceLock;
    std::string clientLock = PipePaths::kClientLock;
    std::string group = PipePaths::kGroup;  // besides root, its members may connect

    static PipeServerPaths InFolder(const std::string& folder, const std::string& group = PipePaths::kGroup);
};

// Turns one request text into its reply text; must not throw.
using CommandHandler = std::function<std::string(const std::string& request)>;

class CMessagePipeServer {
public:
    CMessagePipeServer(PipeServerPaths paths, CommandHandler handler);
    ~CMessagePipeServer();  // stops a running server
    CMessagePipeServer(const CMessagePipeServer&) = delete;
    CMessagePipeServer& operator=(const CMessagePipeServer&) = delete;

    // False with "Engine is already running" while any server of the process
    // runs, or with "CreateMessagePipe failed with error " and the errno.
    bool Start(std::string& error);
    // False when not running. Wakes the listener, removes the socket file,
    // ends the served connection and waits for the listener.
    bool Stop();

    static constexpr const char* kListenerThreadSite = "pipe listener";  // ThreadStart sites
    static constexpr const char* kClientThreadSite = "pipe client";

    // Process-wide: set while a server runs; changed by atomic exchange.
    static std::atomic<bool> running;
    // Client threads still alive (they are detached); for tests and benches.
    static int ActiveClients();

private:
    PipeServerPaths paths;
    CommandHandler handler;
    int listenFd = -1;  // the listener thread accepts on it; only Stop (after Start, on the caller's thread) closes it
    std::thread listener;
};

// Makes the listening socket (with the folder checks, the running marks and
// the stale-socket removal). -1 with errno on failure.
int CreateMessagePipe(const PipeServerPaths& paths);

// The client's running mark: readable by the group, so that its members can
// open it to flock it, and writable by root alone, so that they cannot fill
// /run through it.
constexpr mode_t kClientMarkMode = 0640;

// Makes the client's running mark in the checked folder (made when missing):
// a regular file root:<group> kClientMarkMode (root:root when the group is
// missing), empty. A file of another owner, mode or size (an older service
// made it 0660, open to the group's writes) is put right in place, never
// replaced, since clients hold locks on it. 0 or the errno.
int MakeClientMark(const PipeServerPaths& paths);
