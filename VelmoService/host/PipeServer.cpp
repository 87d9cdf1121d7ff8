#include "PipeServer.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "Log.h"
#include "NamedMutex.h"
#include "ThreadStart.h"

std::atomic<bool> CMessagePipeServer::running{false};

namespace {

std::atomic<int> activeClients{0};

void logLine(int32_t level, const std::string& text) {
    CLogLine(CLogTransfer::Instance(), kLogContextGeneral).Write(level, text);
}

// The running marks this process holds, by path: never released, so the mark
// lasts as long as the process, as clients expect.
std::mutex marksMutex;
std::map<std::string, NamedMutex>& heldMarks() {
    static auto* marks = new std::map<std::string, NamedMutex>();  // leaked on purpose
    return *marks;
}

int takeServiceMark(const std::string& path) {
    std::lock_guard<std::mutex> lock(marksMutex);
    auto& marks = heldMarks();
    if (marks.count(path) != 0) return 0;
    NamedMutex mark;
    // Anyone may read the file and so read-lock it: a file held that way is
    // replaced, and only a write lock (root's alone) means a live service.
    int result = mark.TakeReplacing(path, 0644);
    if (result == EAGAIN) return EADDRINUSE;  // another service owns this folder
    if (result != 0) return result;
    marks.emplace(path, std::move(mark));
    return 0;
}

// The socket folder must not let anyone but root swap or add files in it.
int checkFolder(const std::string& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        if (errno != ENOENT) return errno;
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return errno;
        if (::lstat(folder.c_str(), &st) != 0) return errno;
        if (S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) != 0755 &&
            ::chmod(folder.c_str(), 0755) != 0)  // main's umask narrowed it
            return errno;
        if (::lstat(folder.c_str(), &st) != 0) return errno;
    }
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return EPERM;
    return 0;
}

bool lookUpGroup(const std::string& name, gid_t& gid) {
    std::vector<char> buffer(4096);
    for (int attempt = 0; attempt < 6; ++attempt) {
        struct group entry {};
        struct group* found = nullptr;
        int r = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (r == ERANGE) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (r != 0 || found == nullptr) return false;
        gid = found->gr_gid;
        return true;
    }
    return false;
}

// A connected client. Its thread owns the fd and closes it when it ends; the
// listener and Stop only shut it down, under the mutex, so they can never hit
// an fd number that has been reused.
struct ClientConnection {
    explicit ClientConnection(int f) : fd(f) {}
    void Shutdown() {
        std::lock_guard<std::mutex> lock(mutex);
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    void Close() {
        std::lock_guard<std::mutex> lock(mutex);
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    std::mutex mutex;  // guards fd against Shutdown racing Close
    int fd;
};

// The connection being served now; the listener replaces it, Stop ends it.
std::mutex servedMutex;
std::weak_ptr<ClientConnection> served;  // guarded by servedMutex

void pipeClientThread(std::shared_ptr<ClientConnection> connection, CommandHandler handler) {
    const int fd = connection->fd;  // stays valid: only this thread closes it
    std::string request;
    std::string reply;
    for (;;) {
        if (!CMessagePipeServer::running.load()) break;
        if (!readMessage(fd, request)) break;
        if (!CMessagePipeServer::running.load()) break;
        try {
            reply = handler(request);
        } catch (...) {
            break;  // the handler promises not to throw; never let it end the process
        }
        if (!writeMessage(fd, reply)) break;
        // A large frame's buffers go back now, not at the end of the connection.
        releaseFrameBuffer(request);
        releaseFrameBuffer(reply);
    }
    connection->Close();
    activeClients.fetch_sub(1);
}

// Whether the peer is root or belongs to the allowed group.
bool peerAllowed(int fd, bool haveGroup, gid_t allowed, uid_t& uid) {
    struct ucred cred {};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
    uid = cred.uid;
    if (cred.uid == 0) return true;
    if (!haveGroup) return false;
    if (cred.gid == allowed) return true;
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 4; ++attempt) {
        socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
            groups.resize(size / sizeof(gid_t));
            for (gid_t g : groups)
                if (g == allowed) return true;
            return false;
        }
        if (errno != ERANGE) return false;
        groups.resize(size / sizeof(gid_t) + 16);
    }
    return false;
}

bool transientAcceptError(int error) {
    switch (error) {
    case EINTR: case ECONNABORTED: case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case EPROTO:
        return true;
    default:
        return false;
    }
}

void pipeListenerThread(int listenFd, std::string group, bool haveGroup, gid_t allowed, CommandHandler handler) {
    for (;;) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (!CMessagePipeServer::running.load()) {
            if (fd >= 0) ::close(fd);
            break;
        }
        if (fd < 0) {
            int error = errno;
            if (transientAcceptError(error)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            logLine(1, "Pipe listener ended: accept failed with error " + std::to_string(error));
            break;
        }
        uid_t uid = 0;
        if (!peerAllowed(fd, haveGroup, allowed, uid)) {
            // Refused before it can replace the client being served.
            ::close(fd);
            logLine(2, "Pipe client refused: uid " + std::to_string(uid) + " is neither root nor in group " + group);
            continue;
        }
        auto connection = std::make_shared<ClientConnection>(fd);
        {
            std::lock_guard<std::mutex> lock(servedMutex);
            if (auto previous = served.lock()) previous->Shutdown();
            served = connection;
        }
        activeClients.fetch_add(1);
        try {
            ThreadStart::make(CMessagePipeServer::kClientThreadSite, pipeClientThread, connection, handler).detach();
        } catch (const std::system_error& e) {
            // This client gets no reply (its end comes after the line); the
            // next one may find room.
            logLine(1, "Pipe client thread creation failed with error " + std::to_string(e.code().value()));
            activeClients.fetch_sub(1);
            connection->Close();
        }
    }
    // listenFd stays open: Stop shuts it down and closes it after the join, so
    // its number cannot be reused by then, even when this thread ended first.
}

}  // namespace

PipeServerPaths PipeServerPaths::InFolder(const std::string& folder, const std::string& group) {
    PipeServerPaths paths;
    paths.folder = folder;
    paths.socket = folder + "/velmo.sock";
    paths.serviceLock = folder + "/velmoservice.lock";
    paths.clientLock = folder + "/velmo.lock";
    paths.group = group;
    return paths;
}

int MakeClientMark(const PipeServerPaths& paths) {
    if (int error = checkFolder(paths.folder)) return error;
    gid_t gid = 0;
    if (!lookUpGroup(paths.group, gid)) gid = 0;
    // Opened for writing only to put right a file of the old mode, which
    // the group could write into.
    int fd = ::open(paths.clientLock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    struct stat st {};
    int error = 0;
    if (::fstat(fd, &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = EINVAL;
    // The owner first, then the mode: the file is never open to the group
    // before it is the group's.
    else if ((st.st_uid != 0 || st.st_gid != gid) && ::fchown(fd, 0, gid) != 0)
        error = errno;
    else if (::fchmod(fd, kClientMarkMode) != 0)
        error = errno;
    // The mark holds no data: what the group wrote while it could goes.
    else if (st.st_size != 0 && ::ftruncate(fd, 0) != 0)
        error = errno;
    ::close(fd);
    return error;
}

int CreateMessagePipe(const PipeServerPaths& paths) {
    if (int error = checkFolder(paths.folder)) return errno = error, -1;
    // The mark first: holding it proves that no live service owns a socket
    // file found here, so a stale one may go.
    if (int error = takeServiceMark(paths.serviceLock)) return errno = error, -1;
    if (int error = MakeClientMark(paths)) return errno = error, -1;
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (paths.socket.size() >= sizeof address.sun_path) return errno = ENAMETOOLONG, -1;
    paths.socket.copy(address.sun_path, paths.socket.size());
    struct stat st {};
    if (::lstat(paths.socket.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return errno = EEXIST, -1;
        if (::unlink(paths.socket.c_str()) != 0) return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    auto fail = [&] {
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    };
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail();
    gid_t gid = 0;
    if (lookUpGroup(paths.group, gid)) {
        if (::chown(paths.socket.c_str(), 0, gid) != 0 || ::chmod(paths.socket.c_str(), 0660) != 0) {
            int error = errno;
            ::unlink(paths.socket.c_str());
            errno = error;
            return fail();
        }
    } else {
        if (::chmod(paths.socket.c_str(), 0600) != 0) return fail();
        logLine(2, "No group " + paths.group + ": the control socket serves root only");
    }
    if (::listen(fd, 64) != 0) {
        int error = errno;
        ::unlink(paths.socket.c_str());
        errno = error;
        return fail();
    }
    return fd;
}

CMessagePipeServer::CMessagePipeServer(PipeServerPaths p, CommandHandler h)
    : paths(std::move(p)), handler(std::move(h)) {}

CMessagePipeServer::~CMessagePipeServer() {
    if (listener.joinable()) Stop();
}

int CMessagePipeServer::ActiveClients() { return activeClients.load(); }

bool CMessagePipeServer::Start(std::string& error) {
    if (running.exchange(true)) {
        error = "Engine is already running";
        return false;
    }
    gid_t gid = 0;
    const bool haveGroup = lookUpGroup(paths.group, gid);
    int fd = CreateMessagePipe(paths);
    if (fd < 0) {
        error = "CreateMessagePipe failed with error " + std::to_string(errno);
        running.store(false);
        return false;
    }
    listenFd = fd;
    try {
        listener = ThreadStart::make(kListenerThreadSite, pipeListenerThread, fd, paths.group, haveGroup, gid, handler);
    } catch (const std::system_error& e) {
        ::close(fd);
        ::unlink(paths.socket.c_str());
        listenFd = -1;
        running.store(false);
        error = "CreateMessagePipe failed with error " + std::to_string(e.code().value());
        return false;
    }
    return true;
}

bool CMessagePipeServer::Stop() {
    if (!listener.joinable() || !running.exchange(false)) return false;
    // Wakes the blocked accept; the listener sees the cleared flag and ends.
    ::shutdown(listenFd, SHUT_RDWR);
    ::unlink(paths.socket.c_str());
    {
        std::lock_guard<std::mutex> lock(servedMutex);
        if (auto current = served.lock()) current->Shutdown();
    }
    listener.join();
    ::close(listenFd);
    listenFd = -1;
    return true;
}
