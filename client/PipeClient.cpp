#include "PipeClient.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "NamedMutex.h"
#include "SecretString.h"
#include "ServiceInstaller.h"

EnginePipeClient::EnginePipeClient(PipeClientSettings settings) : config(std::move(settings)) {}

EnginePipeClient::~EnginePipeClient() { closeConnection(); }

int EnginePipeClient::openEnginePipe(int& error) const {
    if (connect) return connect(error);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (config.socketPath.size() >= sizeof address.sun_path) {
        error = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, config.socketPath.data(), config.socketPath.size());
    // Non-blocking for the connect only: a service whose backlog is full
    // fails at once (EAGAIN), as a busy pipe does, instead of waiting.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    const int flags = rc == 0 ? ::fcntl(fd, F_GETFL) : -1;
    if (rc != 0 || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

void EnginePipeClient::closeConnection() {
    if (enginePipeHandle >= 0) ::close(enginePipeHandle);
    enginePipeHandle = -1;
}

uint32_t EnginePipeClient::nativeInit() {
    int error = 0;
    const int fd = openEnginePipe(error);
    if (fd < 0) return static_cast<uint32_t>(error);
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        error = errno;
        ::close(fd);
        return static_cast<uint32_t>(error);
    }
    if (peer.uid != config.serviceUid) {
        ::close(fd);
        return kErrorNotTheService;
    }
    closeConnection();
    enginePipeHandle = fd;
    return 0;
}

uint32_t EnginePipeClient::nativeRelease() {
    if (enginePipeHandle < 0) return kErrorNoConnection;
    closeConnection();
    return 0;
}

std::string EnginePipeClient::nativeCall(std::string_view request) {
    // Refused before a byte is written: the stream stays in step, so the
    // connection stays too.
    if (request.size() > static_cast<size_t>(kMaxFrameLength)) {
        (void)writeMessage(enginePipeHandle, request);
        return makeClientErrorReply(pipeLastError.code, pipeLastError.text);
    }
    std::string reply;
    if (writeMessage(enginePipeHandle, request) && readMessage(enginePipeHandle, reply)) return reply;
    Secret::wipe(reply);
    // The stream is out of step after a failed frame (a refused length leaves
    // its payload unread): the next call must not read it as a reply.
    std::string error = makeClientErrorReply(pipeLastError.code, pipeLastError.text);
    closeConnection();
    return error;
}

std::string EnginePipeClient::nativeRawCall(std::string_view command) {
    if (command == "isServiceRunning") return NamedMutex::Test(config.serviceLockPath) ? "true" : "false";
    if (command == "installService") return installService(config.elevatorPath, config.servicePath);
    return "false";
}

std::string makeClientErrorReply(int64_t code, std::string_view text) {
    const nlohmann::json reply = {{"error", {{"code", code}, {"text", text}}}, {"rpl", 100}};
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
