#pragma once
// The client's end of the control socket: one connection to the service, the
// four native methods of the engine channel and the two local requests.
// Everything here runs on the channel's one thread and blocks it.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "PipeFrame.h"

// Where the client finds the service and its elevator. The program uses the
// defaults; tests point them at their own files.
struct PipeClientSettings {
    std::string socketPath = PipePaths::kSocket;
    std::string serviceLockPath = PipePaths::kServiceLock;
    std::string elevatorPath = "/usr/bin/pkexec";
    // The service program to install; empty: velmoservice beside this program.
    std::string servicePath;
    // The only owner a service may have: the client sends passwords and PIN
    // hashes, so whatever else listens on the path is refused.
    uid_t serviceUid = 0;
};

// Errors of the open, as errno values (the channel reports them as they are).
constexpr uint32_t kErrorNoConnection = 9;  // EBADF: the invalid handle
constexpr uint32_t kErrorNotTheService = 13;  // EACCES: the peer is not root

class EnginePipeClient {
public:
    // Makes a connected stream to the service: the fd, or -1 with error set.
    using Connector = std::function<int(int& error)>;

    explicit EnginePipeClient(PipeClientSettings settings = {});
    ~EnginePipeClient();
    EnginePipeClient(const EnginePipeClient&) = delete;
    EnginePipeClient& operator=(const EnginePipeClient&) = delete;

    // 0, or the errno of the open (2 no socket, 111 nobody listening, 11 a
    // full backlog, 13 a listener that is not the service). On failure an
    // open connection stays; on success it is replaced.
    uint32_t nativeInit();
    // 0, or 9 when no connection is open.
    uint32_t nativeRelease();
    // The service's reply as it came, or the client's error reply. A failed
    // frame read or write closes the connection, so no later reply can meet
    // the wrong request; a request over the frame limit is refused before
    // anything is written and keeps it.
    std::string nativeCall(std::string_view request);
    // "isServiceRunning", "installService"; anything else "false".
    std::string nativeRawCall(std::string_view command);

    int handle() const { return enginePipeHandle; }
    const PipeClientSettings& settings() const { return config; }
    // Replaces the socket open (the fuzz target's in-memory service).
    void setConnector(Connector connector) { connect = std::move(connector); }

private:
    int openEnginePipe(int& error) const;
    void closeConnection();

    PipeClientSettings config;
    Connector connect;
    // The one connection of the process; -1 when none is open.
    int enginePipeHandle = -1;
};

// {"error":{"code":<code>,"text":<text>},"rpl":100}, the shape of the
// service's own error reply.
std::string makeClientErrorReply(int64_t code, std::string_view text);
