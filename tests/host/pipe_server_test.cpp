// The pipe server in-process, in a private root-owned folder; unprivileged
// peers are forked children.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "Log.h"
#include "NamedMutex.h"
#include "PipeServer.h"
#include "ThreadTesting.h"
#include "host_test_support.h"

using namespace hosttest;

namespace {

std::string echo(const std::string& request) { return "re:" + request; }

// The group the tests allow besides root: one that exists on Debian from the
// start, never one made or changed here.
constexpr const char* kAllowedGroup = "users";
constexpr gid_t kAllowedGid = 100;

// Runs body in a forked child and returns its exit status (-1 when it had to
// be killed after the limit).
int inChild(const std::function<int()>& body, std::chrono::seconds limit = std::chrono::seconds(20)) {
    pid_t pid = ::fork();
    if (pid < 0) return -2;
    if (pid == 0) ::_exit(body());
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In a child: become uid 65534 with the given groups, connect and say hello.
// Exit 0 served, 1 connected but closed without a reply, 2 connect failed.
int helloAs(const std::string& socket, gid_t gid, std::vector<gid_t> groups) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(65534) != 0) return 9;
    int fd = connectTo(socket);
    if (fd < 0) return 2;
    auto reply = roundTrip(fd, "hello");
    ::close(fd);
    return reply && *reply == "re:hello" ? 0 : 1;
}

// The threads of this process, the detached ones included.
size_t threadCount() {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

class PipeServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        paths = PipeServerPaths::InFolder(folder.run(), kAllowedGroup);
    }
    void TearDown() override {
        if (server) server->Stop();
        EXPECT_TRUE(waitUntil([] { return CMessagePipeServer::ActiveClients() == 0; }));
    }
    void start(CommandHandler handler = echo) {
        server = std::make_unique<CMessagePipeServer>(paths, handler);
        std::string error;
        ASSERT_TRUE(server->Start(error)) << error;
    }
    TempFolder folder;
    PipeServerPaths paths;
    std::unique_ptr<CMessagePipeServer> server;
};

}  // namespace

TEST_F(PipeServerTest, RepliesComeInOrderOnePerRequest) {
    start();
    int fd = connectTo(paths.socket);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(writeMessage(fd, "r" + std::to_string(i)));
    for (int i = 0; i < 50; ++i) {
        std::string reply;
        ASSERT_TRUE(readMessage(fd, reply)) << pipeLastError.text;
        EXPECT_EQ(reply, "re:r" + std::to_string(i));
    }
    // An empty frame reaches the handler as an empty text.
    EXPECT_EQ(roundTrip(fd, ""), "re:");
    ::close(fd);
}

TEST_F(PipeServerTest, SocketIsRootAndGroupOnlyAndFolderIsMadeWhenMissing) {
    start();
    struct stat st {};
    ASSERT_EQ(::lstat(paths.folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::lstat(paths.socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, kAllowedGid);
    // The running mark is there and readable by anyone.
    ASSERT_EQ(::lstat(paths.serviceLock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_TRUE(NamedMutex::Test(paths.serviceLock));
    // The client's mark is made for the group to read and lock, never to
    // write into, and nobody holds it.
    ASSERT_EQ(::lstat(paths.clientLock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, kAllowedGid);
    EXPECT_FALSE(NamedMutex::TestFlock(paths.clientLock));
}

// Anyone may read the service's mark and so read-lock it: that neither stops
// the next service nor reads as a running one.
TEST_F(PipeServerTest, AnotherAccountsReadLockNeitherStopsNorFakesTheService) {
    ASSERT_EQ(::mkdir(paths.folder.c_str(), 0755), 0);
    {
        NamedMutex earlier;  // a service that ran before
        ASSERT_EQ(earlier.Take(paths.serviceLock, 0644), 0);
    }
    struct stat before {};
    ASSERT_EQ(::stat(paths.serviceLock.c_str(), &before), 0);
    ReadLockHolder squatter(paths.serviceLock, 65534);
    ASSERT_TRUE(squatter.holding);
    EXPECT_FALSE(NamedMutex::Test(paths.serviceLock));
    start();
    EXPECT_TRUE(NamedMutex::Test(paths.serviceLock));
    struct stat after {};
    ASSERT_EQ(::stat(paths.serviceLock.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);  // a new file, write-locked before it got the name
    EXPECT_EQ(after.st_mode & 07777, 0644u);
    EXPECT_EQ(after.st_uid, 0u);
    // Nothing but the three files: the new one left no temporary behind.
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(paths.folder)) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 3u);
    int fd = connectTo(paths.socket);
    EXPECT_EQ(roundTrip(fd, "up"), "re:up");
    ::close(fd);
}

// The client's mark is put right (owner, group, mode, and emptied) but never
// replaced: clients hold their locks on it. An older service made it 0660,
// and members of the group wrote into it.
TEST_F(PipeServerTest, ClientMarkIsPutRightInPlace) {
    ASSERT_EQ(::mkdir(paths.folder.c_str(), 0755), 0);
    {
        const int old = ::open(paths.clientLock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(old, 0);
        ASSERT_EQ(::write(old, "filling /run", 12), 12);
        ASSERT_EQ(::fchmod(old, 0660), 0);
        ::close(old);
    }
    NamedMutex client;
    ASSERT_EQ(client.TakeExistingFlock(paths.clientLock), 0);
    struct stat before {};
    ASSERT_EQ(::stat(paths.clientLock.c_str(), &before), 0);
    ASSERT_EQ(before.st_gid, 0u);
    start();
    struct stat after {};
    ASSERT_EQ(::stat(paths.clientLock.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_gid, kAllowedGid);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_size, 0);
    EXPECT_TRUE(NamedMutex::TestFlock(paths.clientLock));
}

// A member of the group holds the mark through a read-only descriptor, and
// cannot write into it.
TEST_F(PipeServerTest, GroupMembersLockTheClientMarkButCannotWriteIntoIt) {
    start();
    const std::string mark = paths.clientLock;
    EXPECT_EQ(inChild([&] {
                  const gid_t groups[] = {kAllowedGid};
                  if (::setgroups(1, groups) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 9;
                  const int writer = ::open(mark.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                  if (writer >= 0 || errno != EACCES) return 3;
                  NamedMutex client;
                  if (client.TakeExistingFlock(mark) != 0) return 4;
                  return NamedMutex::TestFlock(mark) ? 0 : 5;
              }),
              0);
    EXPECT_FALSE(NamedMutex::TestFlock(mark));
    struct stat st {};
    ASSERT_EQ(::stat(mark.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

TEST_F(PipeServerTest, ClientMarkIsNeverFollowed) {
    ASSERT_EQ(::mkdir(paths.folder.c_str(), 0755), 0);
    const std::string target = folder.path() + "/target";
    ASSERT_EQ(::close(::open(target.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    ASSERT_EQ(::symlink(target.c_str(), paths.clientLock.c_str()), 0);
    CMessagePipeServer refused(paths, echo);
    std::string error;
    EXPECT_FALSE(refused.Start(error));
    EXPECT_EQ(error, "CreateMessagePipe failed with error " + std::to_string(ELOOP));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_gid, 0u);
}

TEST_F(PipeServerTest, WithoutTheGroupTheSocketIsRootOnly) {
    paths.group = "velmo-test-no-such-group";
    start();
    struct stat st {};
    ASSERT_EQ(::lstat(paths.socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(inChild([&] { return helloAs(paths.socket, 65534, {kAllowedGid}); }), 2);
    int fd = connectTo(paths.socket);
    EXPECT_EQ(roundTrip(fd, "x"), "re:x");
    ::close(fd);
}

TEST_F(PipeServerTest, NewClientReplacesTheOldOneWhichSeesTheEnd) {
    start();
    int first = connectTo(paths.socket);
    ASSERT_EQ(roundTrip(first, "a"), "re:a");
    int second = connectTo(paths.socket);
    ASSERT_EQ(roundTrip(second, "b"), "re:b");
    EXPECT_TRUE(seesEnd(first));
    EXPECT_EQ(roundTrip(second, "c"), "re:c");
    ::close(first);
    ::close(second);
}

TEST_F(PipeServerTest, GarbageClientIsClosedAndTheServerGoesOn) {
    start();
    for (const std::string& garbage : {std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8),
                                       std::string("\xD0\xC0\xB0\xA0\x81\x96\x98\x00", 8),  // 10,000,001
                                       std::string("\xD0\xC0\xB0\xA0\xFF\xFF\xFF\xFF", 8)}) {
        int bad = connectTo(paths.socket);
        ASSERT_GE(bad, 0);
        ASSERT_EQ(::send(bad, garbage.data(), garbage.size(), MSG_NOSIGNAL), 8);
        EXPECT_TRUE(seesEnd(bad));
        ::close(bad);
        int good = connectTo(paths.socket);
        EXPECT_EQ(roundTrip(good, "ok"), "re:ok");
        ::close(good);
    }
}

TEST_F(PipeServerTest, OnlyRootAndTheGroupAreServed) {
    start();
    // Root.
    EXPECT_EQ(inChild([&] {
                  int fd = connectTo(paths.socket);
                  return fd >= 0 && roundTrip(fd, "hello") == std::optional<std::string>("re:hello") ? 0 : 1;
              }),
              0);
    // Group member by a supplementary group, and by the primary group.
    EXPECT_EQ(inChild([&] { return helloAs(paths.socket, 65534, {kAllowedGid}); }), 0);
    EXPECT_EQ(inChild([&] { return helloAs(paths.socket, kAllowedGid, {}); }), 0);
    // Outsider: the socket's mode already stops it.
    EXPECT_EQ(inChild([&] { return helloAs(paths.socket, 65534, {}); }), 2);
    // With the mode opened up, the peer check still refuses it, and the
    // client being served is not replaced by it.
    int served = connectTo(paths.socket);
    ASSERT_EQ(roundTrip(served, "1"), "re:1");
    ASSERT_EQ(::chmod(paths.socket.c_str(), 0666), 0);
    EXPECT_EQ(inChild([&] { return helloAs(paths.socket, 65534, {}); }), 1);
    EXPECT_EQ(roundTrip(served, "2"), "re:2");
    ::close(served);
}

TEST_F(PipeServerTest, StartTwiceStopIdleAndRestart) {
    start();
    CMessagePipeServer other(PipeServerPaths::InFolder(folder.path() + "/other", kAllowedGroup), echo);
    std::string error;
    EXPECT_FALSE(other.Start(error));
    EXPECT_EQ(error, "Engine is already running");
    EXPECT_FALSE(other.Stop());
    EXPECT_TRUE(server->Stop());
    EXPECT_FALSE(server->Stop());
    EXPECT_FALSE(std::filesystem::exists(paths.socket));
    // The mark outlives the stop: it lasts as long as the process.
    EXPECT_TRUE(NamedMutex::Test(paths.serviceLock));
    ASSERT_TRUE(server->Start(error)) << error;
    int fd = connectTo(paths.socket);
    EXPECT_EQ(roundTrip(fd, "again"), "re:again");
    ::close(fd);
}

TEST_F(PipeServerTest, StopEndsTheServedConnection) {
    start();
    int fd = connectTo(paths.socket);
    ASSERT_EQ(roundTrip(fd, "a"), "re:a");
    EXPECT_TRUE(server->Stop());
    EXPECT_TRUE(seesEnd(fd));
    ::close(fd);
}

TEST_F(PipeServerTest, UnsafeFoldersAreRefused) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        int error;
    };
    const std::vector<Case> cases = {
        {"group-writable", [](const std::string& p) { ::mkdir(p.c_str(), 0755); ::chmod(p.c_str(), 0775); }, EPERM},
        {"other-writable sticky", [](const std::string& p) { ::mkdir(p.c_str(), 0755); ::chmod(p.c_str(), 01777); }, EPERM},
        {"not root's", [](const std::string& p) { ::mkdir(p.c_str(), 0755); (void)!::chown(p.c_str(), 65534, 65534); }, EPERM},
        {"symbolic link", [&](const std::string& p) { ::mkdir((p + "-real").c_str(), 0755); (void)!::symlink((p + "-real").c_str(), p.c_str()); }, ENOTDIR},
        {"file", [](const std::string& p) { ::close(::open(p.c_str(), O_CREAT | O_WRONLY, 0644)); }, ENOTDIR},
    };
    for (const auto& c : cases) {
        const std::string dir = folder.path() + "/" + std::to_string(&c - cases.data());
        c.make(dir);
        CMessagePipeServer refused(PipeServerPaths::InFolder(dir, kAllowedGroup), echo);
        std::string error;
        EXPECT_FALSE(refused.Start(error)) << c.name;
        EXPECT_EQ(error, "CreateMessagePipe failed with error " + std::to_string(c.error)) << c.name;
        EXPECT_FALSE(CMessagePipeServer::running.load());
    }
}

TEST_F(PipeServerTest, StaleSocketIsReplacedOtherFilesAreNot) {
    ASSERT_EQ(::mkdir(paths.folder.c_str(), 0755), 0);
    {
        // A socket file left by a service that died.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        paths.socket.copy(address.sun_path, sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    start();
    int fd = connectTo(paths.socket);
    EXPECT_EQ(roundTrip(fd, "fresh"), "re:fresh");
    ::close(fd);
    server->Stop();

    ASSERT_EQ(::close(::open(paths.socket.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
    std::string error;
    EXPECT_FALSE(server->Start(error));
    EXPECT_EQ(error, "CreateMessagePipe failed with error " + std::to_string(EEXIST));
    struct stat st {};
    ASSERT_EQ(::lstat(paths.socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(PipeServerTest, LiveServiceKeepsItsSocket) {
    ASSERT_EQ(::mkdir(paths.folder.c_str(), 0755), 0);
    int ready[2];
    int quit[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(quit), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Another service: holds the mark and listens on the socket.
        ::close(quit[1]);
        NamedMutex mark;
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        paths.socket.copy(address.sun_path, sizeof address.sun_path - 1);
        bool ok = mark.Take(paths.serviceLock, 0644) == 0 &&
                  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 4) == 0;
        char c = ok ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(quit[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    CMessagePipeServer second(paths, echo);
    std::string error;
    EXPECT_FALSE(second.Start(error));
    EXPECT_EQ(error, "CreateMessagePipe failed with error " + std::to_string(EADDRINUSE));
    // The live one still answers connections on its socket.
    int fd = connectTo(paths.socket);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    ::close(quit[1]);
    ::waitpid(child, nullptr, 0);
    for (int f : {ready[0], ready[1], quit[0]}) ::close(f);
}

TEST_F(PipeServerTest, ListenerOutlivesRunningOutOfDescriptors) {
    // In a child: the server runs with no descriptor to spare until told.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(go[1]);
        // A listener already blocked in accept holds the descriptor of its
        // next client; this client of our own takes that one up.
        int own = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        CMessagePipeServer local(paths, echo);
        std::string error;
        if (!local.Start(error)) ::_exit(3);
        // One client served, from its accept to the end of its thread, while
        // descriptors are spare: the sanitizers check a type on its first use
        // and need a pipe for that, so serving "own" below meets no new type.
        const size_t threads = threadCount();
        int first = connectTo(paths.socket);
        if (first < 0 || roundTrip(first, "first") != std::optional<std::string>("re:first")) ::_exit(5);
        ::close(first);
        if (!waitUntil([&] { return threadCount() == threads; })) ::_exit(6);
        struct rlimit original {};
        ::getrlimit(RLIMIT_NOFILE, &original);
        // The lowest free descriptor bounds the table: no new one fits.
        int probe = ::open("/dev/null", O_RDONLY);
        ::close(probe);
        struct rlimit tight = original;
        tight.rlim_cur = static_cast<rlim_t>(probe);
        ::setrlimit(RLIMIT_NOFILE, &tight);
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        paths.socket.copy(address.sun_path, sizeof address.sun_path - 1);
        if (::connect(own, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
        char c = 'y';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(go[0], &c, 1);
        ::setrlimit(RLIMIT_NOFILE, &original);
        (void)!::read(go[0], &c, 1);
        local.Stop();
        ::_exit(0);
    }
    ::close(go[0]);
    // A child that ended early must fail the test, not end it with SIGPIPE.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ::sigaction(SIGPIPE, &ignore, &previous);
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    int fd = connectTo(paths.socket);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(writeMessage(fd, "waiting"));
    // Nothing can be accepted yet; give the listener a few failed rounds.
    struct timeval shortWait {0, 300000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof shortWait);
    char byte;
    EXPECT_LT(::recv(fd, &byte, 1, MSG_PEEK), 0);
    struct timeval longWait {5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &longWait, sizeof longWait);
    EXPECT_EQ(::write(go[1], "g", 1), 1);  // descriptors again
    std::string reply;
    EXPECT_TRUE(readMessage(fd, reply)) << pipeLastError.text;
    EXPECT_EQ(reply, "re:waiting");
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(::write(go[1], "q", 1), 1);
    ::close(go[1]);
    int status = -1;
    const bool ended = waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(20));
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    ::sigaction(SIGPIPE, &previous, nullptr);
    for (int f : {ready[0], ready[1]}) ::close(f);
}

// A listener that ended on its own (here: its socket shut down under it, so
// accept fails for good) leaves the socket's number taken until Stop: Stop
// must not shut down whatever socket got that number since.
TEST_F(PipeServerTest, StopAfterTheListenerEndedTouchesNoReusedDescriptor) {
    start();
    const size_t running = threadCount();  // the listener, and any thread a sanitizer runtime started with it
    int listening = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        struct sockaddr_un address {};
        socklen_t length = sizeof address;
        int accepting = 0;
        socklen_t size = sizeof accepting;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sun_family == AF_UNIX &&
            paths.socket == address.sun_path &&
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) == 0 && accepting == 1)
            listening = fd;
    }
    ASSERT_GE(listening, 0);
    ASSERT_EQ(::shutdown(listening, SHUT_RDWR), 0);
    ASSERT_TRUE(waitUntil([&] { return threadCount() == running - 1; })) << "the listener did not end";
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_TRUE(server->Stop());
    EXPECT_EQ(::send(pair[0], "x", 1, MSG_NOSIGNAL), 1) << "Stop shut down a socket that is not its own";
    char c = 0;
    EXPECT_EQ(::recv(pair[1], &c, 1, MSG_DONTWAIT), 1);
    // The listening socket itself is closed by Stop.
    EXPECT_EQ(::fcntl(listening, F_GETFD), -1);
    for (int f : pair) ::close(f);
}

TEST_F(PipeServerTest, ClientThreadThatCannotBeMadeEndsThatClientWithALineAndTheNextIsServed) {
    start();
    CLogTransfer::Instance()->TakeMessages();
    ThreadTesting::refuse(CMessagePipeServer::kClientThreadSite, 1);
    int refused = connectTo(paths.socket);
    ASSERT_GE(refused, 0);
    EXPECT_TRUE(seesEnd(refused));
    ::close(refused);
    ThreadTesting::refuse(CMessagePipeServer::kClientThreadSite, 0);
    size_t lines = 0;
    for (const LogMessage& m : CLogTransfer::Instance()->TakeMessages())
        lines += m.level == 1 && m.text == "Pipe client thread creation failed with error " + std::to_string(EAGAIN);
    EXPECT_EQ(lines, 1u);
    int next = connectTo(paths.socket);
    EXPECT_EQ(roundTrip(next, "after"), "re:after");
    ::close(next);
}

TEST_F(PipeServerTest, ListenerThreadThatCannotBeMadeFailsTheStartAndALaterOneServes) {
    ThreadTesting::refuse(CMessagePipeServer::kListenerThreadSite, 1);
    server = std::make_unique<CMessagePipeServer>(paths, echo);
    std::string error;
    EXPECT_FALSE(server->Start(error));
    ThreadTesting::refuse(CMessagePipeServer::kListenerThreadSite, 0);
    EXPECT_EQ(error, "CreateMessagePipe failed with error " + std::to_string(EAGAIN));
    EXPECT_FALSE(CMessagePipeServer::running.load());
    EXPECT_FALSE(std::filesystem::exists(paths.socket));
    ASSERT_TRUE(server->Start(error)) << error;
    int fd = connectTo(paths.socket);
    EXPECT_EQ(roundTrip(fd, "up"), "re:up");
    ::close(fd);
}
