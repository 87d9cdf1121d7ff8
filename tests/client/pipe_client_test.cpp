// The pipe client against the frame fixture server: connection states, every
// frame failure with its code and text, the closing of an out-of-step stream,
// the service's owner check, the service mark and the installer launch.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "FrameServer.h"
#include "NamedMutex.h"
#include "PipeClient.h"
#include "OperationResult.h"
#include "ServiceInstaller.h"
#include "client_support.h"

using clienttest::TempDir;
using framefixture::Connection;
using framefixture::FrameServer;
using framefixture::frameBytes;
using framefixture::headerBytes;
using namespace std::chrono_literals;

namespace {

// The reply every nativeCall gives while there is no connection. The test CallBeforeInit ties it
// to makeClientErrorReply with code 9.
const std::string kNoConnection = R"({"error":{"code":9,"text":"WriteFile failed with error 9"},"rpl":100})";
// The fixture's answer to "hello"; tests compare replies to it byte for byte.
const std::string kHelloReply = R"({"ok":103,"rpl":100})";

// Same layout as the channel tests: all paths are in the temporary folder, and the test's own uid
// counts as the service.
PipeClientSettings settingsIn(const TempDir& dir) {
    PipeClientSettings s;
    s.socketPath = dir / "velmo.sock";
    s.serviceLockPath = dir / "velmoservice.lock";
    s.elevatorPath = dir / "no-elevator";
    s.serviceUid = ::geteuid();
    return s;
}

// Answers "hello" with the service's hello reply, anything else with the
// bytes that bad() gives for it.
FrameServer::Handler helloOr(std::function<std::string(const std::string&)> bad) {
    return FrameServer::answering([bad](const std::string& request) {
        return request == "hello" ? frameBytes(kHelloReply) : bad(request);
    });
}

// Release without a connection gives 9. After Init, handle is a descriptor; Release closes it,
// giving 0 and leaving handle at -1. A second Release gives 9 again, and calls give the
// no-connection reply.
TEST(PipeClient, ReleaseTwiceGivesZeroThenNoConnection) {
    TempDir dir;
    FrameServer server(dir / "velmo.sock", helloOr([](const std::string&) { return std::string(); }));
    ASSERT_TRUE(server.listening());
    EnginePipeClient client(settingsIn(dir));
    EXPECT_EQ(client.nativeRelease(), 9u);
    ASSERT_EQ(client.nativeInit(), 0u);
    EXPECT_GE(client.handle(), 0);
    EXPECT_EQ(client.nativeCall("hello"), kHelloReply);
    EXPECT_EQ(client.nativeRelease(), 0u);
    EXPECT_EQ(client.handle(), -1);
    EXPECT_EQ(client.nativeRelease(), 9u);
    EXPECT_EQ(client.nativeCall("hello"), kNoConnection);
}

TEST(PipeClient, CallBeforeInitGivesTheNoConnectionReply) {
    TempDir dir;
    EnginePipeClient client(settingsIn(dir));
    EXPECT_EQ(client.nativeCall(R"({"req":100,"hello":1})"), kNoConnection);
    EXPECT_EQ(makeClientErrorReply(9, "WriteFile failed with error 9"), kNoConnection);
}

// With no socket file, Init gives 2. With a socket file that was bound but never listened on, the
// connection is refused, and Init gives 111, the ECONNREFUSED value the connector test below also
// expects. Either way the handle stays -1.
TEST(PipeClient, InitWithoutServiceOrWithAStaleSocket) {
    TempDir dir;
    EnginePipeClient client(settingsIn(dir));
    EXPECT_EQ(client.nativeInit(), 2u);  // no socket file
    {
        // A socket file whose listener is gone.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = dir / "velmo.sock";
        // address{} zeroes the struct, so the copied path stays terminated as long as it is
        // shorter than sun_path.
        std::memcpy(address.sun_path, path.c_str(), path.size());
        // bind creates the socket file; closing the socket leaves the file with no listener behind
        // it.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    EXPECT_EQ(client.nativeInit(), 111u);
    EXPECT_EQ(client.handle(), -1);
}

// A service whose backlog is full refuses at once, like a busy pipe.
TEST(PipeClient, FullBacklogFailsAtOnce) {
    TempDir dir;
    const std::string path = dir / "velmo.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A backlog of 0 lets the queue fill after very few pending connections.
    ASSERT_EQ(::listen(listener, 0), 0);
    std::vector<int> waiting;
    for (int i = 0; i < 8; ++i) {
        // Nonblocking connects fail once the queue is full instead of blocking the test; at most
        // eight are tried.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            break;
        }
        waiting.push_back(fd);
    }
    EnginePipeClient client(settingsIn(dir));
    const auto start = clienttest::Clock::now();
    // Init must fail at once with EAGAIN, not wait for room, as the 2 s bound below checks.
    EXPECT_EQ(client.nativeInit(), static_cast<uint32_t>(EAGAIN));
    EXPECT_LT(clienttest::Clock::now() - start, 2s);
    for (int fd : waiting) ::close(fd);
    ::close(listener);
}

// The first Init takes fds[0] from the connector. The second fails with ECONNREFUSED, reported as
// 111, and the handle is still fds[0]. So a connection is only replaced once a new one has opened.
TEST(PipeClient, FailedInitKeepsTheOpenConnection) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    PipeClientSettings mine;
    mine.serviceUid = ::geteuid();
    EnginePipeClient own(mine);
    bool fail = false;
    // The connector reports failure by setting error and returning -1; otherwise it returns the
    // descriptor to use.
    own.setConnector([&](int& error) {
        if (fail) {
            error = ECONNREFUSED;
            return -1;
        }
        return fds[0];
    });
    ASSERT_EQ(own.nativeInit(), 0u);
    fail = true;
    EXPECT_EQ(own.nativeInit(), 111u);
    EXPECT_EQ(own.handle(), fds[0]);
    ::close(fds[1]);
}

// The server's first connection only waits for EOF. A second successful Init must close it, which
// the server sees, and later calls go to the second connection, which answers hello.
TEST(PipeClient, SecondInitClosesTheFirstConnection) {
    TempDir dir;
    std::atomic<int> eofSeen{0};
    FrameServer server(dir / "velmo.sock", [&](Connection& c) {
        if (c.index == 0) {
            if (c.waitForEof(10s)) ++eofSeen;
            return;
        }
        auto request = c.readFrame();
        if (request) c.sendRaw(frameBytes(kHelloReply));
        c.waitForEof();
    });
    ASSERT_TRUE(server.listening());
    EnginePipeClient client(settingsIn(dir));
    ASSERT_EQ(client.nativeInit(), 0u);
    // Waiting for the first accept ensures the second Init becomes connection index 1.
    ASSERT_TRUE(server.waitAccepted(1));
    ASSERT_EQ(client.nativeInit(), 0u);
    // The server thread notices the close on its own schedule, so the flag is polled every
    // millisecond for up to 10 s.
    const auto end = clienttest::Clock::now() + 10s;
    while (eofSeen == 0 && clienttest::Clock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(eofSeen, 1);
    EXPECT_EQ(client.nativeCall("hello"), kHelloReply);
}

// badReply runs once the "bad" request has been read and writes the broken answer for that case.
struct FrameCase {
    const char* name;
    std::function<void(Connection&)> badReply;  // runs after the request was read
    std::string expected;
};

// Each failure gives its code and text, closes the connection (the next call
// gets 9), and a new Init works.
TEST(PipeClient, FrameFailuresCloseTheConnectionWithTheirCodeAndText) {
    // The first 58 bytes of a frame with a 100-byte payload: a reply cut off partway, for the
    // mid-payload case.
    const std::string half = frameBytes(std::string(100, 'p')).substr(0, 58);
    // A length above 10,000,000 or below zero is reported with the length as code and in the text.
    // Wrong magic gives code 0 and "Incorrect header format". A close before the frame is complete
    // gives code 0 and "ReadFile zero byte".
    const std::vector<FrameCase> cases = {
        {"length 10,000,001", [](Connection& c) { c.sendRaw(headerBytes(framefixture::kMagic, 10'000'001)); },
         R"({"error":{"code":10000001,"text":"Length error, len=10000001"},"rpl":100})"},
        {"length -1", [](Connection& c) { c.sendRaw(headerBytes(framefixture::kMagic, -1)); },
         R"({"error":{"code":-1,"text":"Length error, len=-1"},"rpl":100})"},
        {"length INT32_MIN", [](Connection& c) { c.sendRaw(headerBytes(framefixture::kMagic, INT32_MIN)); },
         R"({"error":{"code":-2147483648,"text":"Length error, len=-2147483648"},"rpl":100})"},
        {"wrong magic", [](Connection& c) { c.sendRaw(headerBytes(0xA0B0C0D1, 2) + "{}"); },
         R"({"error":{"code":0,"text":"Incorrect header format"},"rpl":100})"},
        {"close mid-payload", [half](Connection& c) { c.sendRaw(half); c.close(); },
         R"({"error":{"code":0,"text":"ReadFile zero byte"},"rpl":100})"},
        {"close mid-header", [](Connection& c) { c.sendRaw(headerBytes(framefixture::kMagic, 5).substr(0, 5)); c.close(); },
         R"({"error":{"code":0,"text":"ReadFile zero byte"},"rpl":100})"},
        {"close without a reply", [](Connection& c) { c.close(); },
         R"({"error":{"code":0,"text":"ReadFile zero byte"},"rpl":100})"},
    };
    for (const auto& fc : cases) {
        SCOPED_TRACE(fc.name);
        TempDir dir;
        // Answers hello until "bad" arrives, then runs the case's reply and waits up to 5 s for
        // the client to close. The count of 100 only bounds the loop.
        FrameServer server(dir / "velmo.sock", [&](Connection& c) {
            for (int i = 0; i < 100; ++i) {
                auto request = c.readFrame();
                if (!request) return;
                if (*request == "bad") {
                    fc.badReply(c);
                    c.waitForEof(5s);
                    return;
                }
                if (!c.sendRaw(frameBytes(kHelloReply))) return;
            }
        });
        ASSERT_TRUE(server.listening());
        EnginePipeClient client(settingsIn(dir));
        ASSERT_EQ(client.nativeInit(), 0u);
        EXPECT_EQ(client.nativeCall("hello"), kHelloReply);
        EXPECT_EQ(client.nativeCall("bad"), fc.expected);
        // Every frame failure drops the connection.
        EXPECT_EQ(client.handle(), -1);
        // The rest of the bad frame is never read as the next reply.
        EXPECT_EQ(client.nativeCall("hello"), kNoConnection);
        // A fresh Init opens a new connection, which a new run of the handler serves from the
        // start.
        ASSERT_EQ(client.nativeInit(), 0u);
        EXPECT_EQ(client.nativeCall("hello"), kHelloReply);
    }
}

// Replies sent in 997-byte and in 1-byte pieces are gathered whole. A 10,000,000-byte payload, the
// largest length that is not a length error, is read. An empty payload gives an empty string.
TEST(PipeClient, SplitAndLargestRepliesAreReadWhole) {
    TempDir dir;
    const std::string largest(10'000'000, 'L');
    const std::string split = "{\"ok\":\"" + std::string(5000, 's') + "\",\"rpl\":100}";
    FrameServer server(dir / "velmo.sock", [&](Connection& c) {
        for (int i = 0; i < 10; ++i) {
            auto request = c.readFrame();
            if (!request) return;
            if (*request == "split") c.sendInPieces(frameBytes(split), 997, 2ms);
            else if (*request == "tiny pieces") c.sendInPieces(frameBytes(kHelloReply), 1, 1ms);
            else if (*request == "largest") c.sendRaw(frameBytes(largest));
            else if (*request == "empty") c.sendRaw(frameBytes(""));
        }
    });
    ASSERT_TRUE(server.listening());
    EnginePipeClient client(settingsIn(dir));
    ASSERT_EQ(client.nativeInit(), 0u);
    EXPECT_EQ(client.nativeCall("split"), split);
    EXPECT_EQ(client.nativeCall("tiny pieces"), kHelloReply);
    const std::string got = client.nativeCall("largest");
    EXPECT_EQ(got.size(), largest.size());
    // A plain boolean check is used so that a failure does not print ten million bytes.
    EXPECT_TRUE(got == largest);
    EXPECT_EQ(client.nativeCall("empty"), "");
}

// A 4 MB request to a service that reads it in small pieces arrives whole.
TEST(PipeClient, LargeRequestToASlowReader) {
    TempDir dir;
    std::string request(4'000'000, 'r');
    // A letter every 4093 bytes marks positions, so a lost, repeated or shifted piece no longer
    // compares equal.
    for (size_t i = 0; i < request.size(); i += 4093) request[i] = static_cast<char>('a' + i % 26);
    FrameServer server(dir / "velmo.sock", [&](Connection& c) {
        auto got = c.readFrame(60s, 65536, 1ms);
        // The fixture answers "whole" only if the full request arrived intact.
        c.sendRaw(frameBytes(got && *got == request ? "whole" : "broken"));
        c.waitForEof();
    });
    ASSERT_TRUE(server.listening());
    EnginePipeClient client(settingsIn(dir));
    ASSERT_EQ(client.nativeInit(), 0u);
    EXPECT_EQ(client.nativeCall(request), "whole");
}

// The writer refuses a request over the frame limit before it writes a byte,
// so the stream is still in step: the connection stays and the next call works.
TEST(PipeClient, RequestOverTheFrameLimitIsRefusedAndTheConnectionKept) {
    TempDir dir;
    FrameServer server(dir / "velmo.sock", helloOr([](const std::string&) { return std::string(); }));
    ASSERT_TRUE(server.listening());
    EnginePipeClient client(settingsIn(dir));
    ASSERT_EQ(client.nativeInit(), 0u);
    // The descriptor is saved to show that the refusal keeps the same connection rather than
    // reopening it.
    const int before = client.handle();
    EXPECT_EQ(client.nativeCall(std::string(10'000'001, 'x')),
              R"({"error":{"code":10000001,"text":"Length error, len=10000001"},"rpl":100})");
    EXPECT_EQ(client.handle(), before);
    EXPECT_EQ(client.nativeCall("hello"), kHelloReply);
    // A second refusal shows the stream stayed in step after the first one.
    EXPECT_EQ(client.nativeCall(std::string(10'000'001, 'x')),
              R"({"error":{"code":10000001,"text":"Length error, len=10000001"},"rpl":100})");
    EXPECT_EQ(client.nativeCall("hello"), kHelloReply);
}

// Passwords go only to the service: a listener that is not root is refused.
TEST(PipeClient, ListenerThatIsNotTheServiceIsRefused) {
    // Running a listener under another uid needs root.
    REQUIRE_ROOT();
    TempDir dir;
    // The last argument runs the listener as uid 65534. With serviceUid 0, Init gives 13, no
    // connection is kept and calls get the no-connection reply.
    FrameServer server(dir / "velmo.sock", helloOr([](const std::string&) { return std::string(); }), 65534);
    ASSERT_TRUE(server.listening());
    PipeClientSettings settings = settingsIn(dir);
    settings.serviceUid = 0;
    EnginePipeClient client(settings);
    EXPECT_EQ(client.nativeInit(), 13u);
    EXPECT_EQ(client.handle(), -1);
    EXPECT_EQ(client.nativeCall("hello"), kNoConnection);
    // The same listener at root is accepted.
    FrameServer root(dir / "root.sock", helloOr([](const std::string&) { return std::string(); }));
    settings.socketPath = dir / "root.sock";
    EnginePipeClient rootClient(settings);
    EXPECT_EQ(rootClient.nativeInit(), 0u);
    EXPECT_EQ(rootClient.nativeCall("hello"), kHelloReply);
}

// The service's running mark, as the service holds it: a lock in another
// process.
TEST(PipeClient, IsServiceRunningFollowsTheLockNotTheFile) {
    TempDir dir;
    const PipeClientSettings settings = settingsIn(dir);
    EnginePipeClient client(settings);
    EXPECT_EQ(client.nativeRawCall("isServiceRunning"), "false");  // no file
    clienttest::writeFile(settings.serviceLockPath, "", 0644);
    EXPECT_EQ(client.nativeRawCall("isServiceRunning"), "false");  // unlocked file

    int toChild[2], fromChild[2];
    ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
    const std::string path = settings.serviceLockPath;
    const pid_t child = ::fork();
    // The child takes the lock, reports whether Take returned 0, then blocks on its pipe until the
    // parent closes the other end.
    if (child == 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        NamedMutex mark;
        char taken = mark.Take(path, 0644) == 0 ? 1 : 0;
        (void)!::write(fromChild[1], &taken, 1);
        char done;
        (void)!::read(toChild[0], &done, 1);
        ::_exit(0);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    char taken = 0;
    // The parent waits for the child's report, so the check below runs while the lock is held.
    ASSERT_EQ(::read(fromChild[0], &taken, 1), 1);
    ASSERT_EQ(taken, 1);
    EXPECT_EQ(client.nativeRawCall("isServiceRunning"), "true");
    ::close(toChild[1]);  // the child ends, and its lock with it
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(fromChild[0]);
    EXPECT_EQ(client.nativeRawCall("isServiceRunning"), "false");

    // A read lock, which anyone who may read the file can take, marks nothing.
    const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // Zeroed l_start and l_len make the lock cover the whole file; F_OFD_SETLK ties it to this
    // open file description.
    struct flock shared {};
    shared.l_type = F_RDLCK;
    shared.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(reader, F_OFD_SETLK, &shared), 0);
    EXPECT_EQ(client.nativeRawCall("isServiceRunning"), "false");
    ::close(reader);

    // Anything odd at the path counts as running.
    ::unlink(path.c_str());
    // A folder in place of the lock file.
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    EXPECT_EQ(client.nativeRawCall("isServiceRunning"), "true");
}

// Runs fn with fd 1 pointed at a file; returns what was written there.
template <class F>
std::string capturingStdout(const std::string& file, F fn) {
    // Flushing first keeps earlier buffered output out of the capture file.
    std::fflush(stdout);
    // The saved copy of fd 1 restores the real stdout after fn returns.
    const int saved = ::dup(1);
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(out, 1);
    ::close(out);
    fn();
    ::dup2(saved, 1);
    ::close(saved);
    return clienttest::readFile(file);
}

// One elevator run: exit status, stderr text, and whether the elevator kills itself with SIGKILL,
// with the reply expected from installService.
struct InstallCase {
    int status;
    std::string errText;  // what the elevator (with the installer under it) writes to stderr
    bool killed;
    std::string reply;
};

// A program that only root can change stands in for the service (the test
// programs are not installed side by side).
const char* const kRootsProgram = "/usr/bin/true";

// The elevator always gets the canonical service path and /InstallService as its arguments. Exit 0
// counts as success. Exit 1 with "Service is already installed" also gives "true". Other failures
// give the last non-blank stderr line with trailing whitespace trimmed, or kInstallFailed when
// there is none, even when the elevator was killed. Exits 126 and 127 give kInstallRefused. The
// elevator's stdout never reaches fd 1, and no child is left unreaped.
TEST(PipeClient, InstallerRunsTheServiceThroughTheElevator) {
    TempDir dir;
    // canonical resolves symbolic links, so the expected argument is the resolved path of the
    // program.
    const std::string expectedService = std::filesystem::canonical(kRootsProgram);

    // Only success and the wanted state are "true"; a failure reports the
    // installer's last line.
    const std::vector<InstallCase> cases = {
        {0, "", false, "true"},
        {0, "a warning\n", false, "true"},
        {1, "Service is already installed\n", false, "true"},
        {1, "gpasswd: cannot lock /etc/group\ngpasswd failed with error 10\n\n", false, "gpasswd failed with error 10"},
        {1, "CreateService failed with error 13\r\n \t\n", false, "CreateService failed with error 13"},
        {1, "no line end", false, "no line end"},
        {3, "", false, kInstallFailed},
        {0, "", true, kInstallFailed},
        {0, "half way\n", true, "half way"},
        {126, "Error executing command as another user: Request dismissed\n", false, kInstallRefused},
        {127, "", false, kInstallRefused}};
    for (const auto& ic : cases) {
        SCOPED_TRACE(ic.status);
        SCOPED_TRACE(ic.errText);
        PipeClientSettings settings = settingsIn(dir);
        // Each case gets its own script and stderr file; the counter makes their names unique.
        settings.elevatorPath = clienttest::makeFakeElevator(dir.path, ic.status, ic.errText, ic.killed);
        settings.servicePath = kRootsProgram;
        EnginePipeClient client(settings);
        ::unlink((dir / "elevator-argv").c_str());
        std::string reply;
        const std::string printed = capturingStdout(dir / "stdout", [&] { reply = client.nativeRawCall("installService"); });
        EXPECT_EQ(reply, ic.reply);
        EXPECT_EQ(clienttest::readFile(dir / "elevator-argv"), expectedService + "\n/InstallService\n");
        EXPECT_EQ(printed, "") << "the elevator wrote to the channel";
        EXPECT_FALSE(clienttest::haveUnreapedChild());
    }

    // An elevator that cannot be started gives the refusal too, and leaves no child.
    PipeClientSettings missing = settingsIn(dir);
    missing.elevatorPath = dir / "no-such-elevator";
    missing.servicePath = kRootsProgram;
    EnginePipeClient client(missing);
    EXPECT_EQ(client.nativeRawCall("installService"), kInstallRefused);
    EXPECT_FALSE(clienttest::haveUnreapedChild());
}

// Why the elevation did not happen goes to stderr, after the elevator's own
// lines; the reply stays the refusal.
TEST(PipeClient, RefusedElevationSaysWhyOnStderr) {
    // The elevator's stdout and stderr both end up on stderr, its stdout first. After them comes
    // one line whose cause is chosen from the elevator's stderr text. With no matching text, a 127
    // names both possible causes.
    TempDir dir;
    struct Case {
        int status;
        std::string errText;
        std::string line;
    };
    const std::vector<Case> cases = {
        {126, "Error executing command as another user: Request dismissed\n",
         "pkexec failed with error 126 (the authentication was dismissed)"},
        {127, "Error executing command as another user: No authentication agent found.\n",
         "pkexec failed with error 127 (no authentication agent)"},
        {127, "Error executing command as another user: Not authorized\n\nThis incident has been reported.\n",
         "pkexec failed with error 127 (not authorised)"},
        {127, "", "pkexec failed with error 127 (not authorised, or no authentication agent)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.errText);
        PipeClientSettings settings = settingsIn(dir);
        settings.elevatorPath = clienttest::makeFakeElevator(dir.path, c.status, c.errText);
        settings.servicePath = kRootsProgram;
        EnginePipeClient client(settings);
        std::string reply;
        // stderr is captured through gtest while stdout goes to a file, so both streams are
        // checked separately.
        testing::internal::CaptureStderr();
        capturingStdout(dir / "stdout", [&] { reply = client.nativeRawCall("installService"); });
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(reply, kInstallRefused);
        EXPECT_EQ(printed, "elevator-stdout\n" + c.errText + c.line + "\n");
    }
    PipeClientSettings missing = settingsIn(dir);
    missing.elevatorPath = dir / "no-such-elevator";
    missing.servicePath = kRootsProgram;
    testing::internal::CaptureStderr();
    const std::string reply = EnginePipeClient(missing).nativeRawCall("installService");
    // When the elevator cannot be started, the line carries the system's text for ENOENT.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "pkexec failed with error " + systemErrorText(ENOENT) + "\n");
    EXPECT_EQ(reply, kInstallRefused);
}

// A service program that others could change is never handed to the
// elevator: the reply says which entry and why.
TEST(PipeClient, InstallerRefusesAProgramOthersCanChange) {
    // Mode 0757 lets other accounts write the program, so installService refuses before elevating.
    // The reply names the path and the first entry that failed the check. As root, the folder
    // passes and the file fails; as a user, the user-owned temporary folder fails first.
    TempDir dir;
    PipeClientSettings settings = settingsIn(dir);
    settings.elevatorPath = clienttest::makeFakeElevator(dir.path, 0);
    settings.servicePath = dir / "velmoservice";
    clienttest::writeFile(settings.servicePath, "#!/bin/sh\n", 0757);
    EnginePipeClient client(settings);
    // As root the folder passes and the file is refused; as a user the
    // user's folder is.
    const std::string reason = ::geteuid() == 0 ? settings.servicePath + " may be written by other accounts"
                                                : dir.path + " is owned by uid " + std::to_string(::geteuid());
    EXPECT_EQ(client.nativeRawCall("installService"), "Refused to elevate " + settings.servicePath + ": " + reason);
    // No argument record means the elevator never ran.
    EXPECT_NE(::access((dir / "elevator-argv").c_str(), F_OK), 0) << "the elevator ran";
    // Missing: named before any elevation.
    settings.servicePath = dir / "missing";
    // A missing program is reported with kServiceMissing, the path and the system text, and the
    // elevator is not run.
    EXPECT_EQ(EnginePipeClient(settings).nativeRawCall("installService"),
              std::string(kServiceMissing) + settings.servicePath + ": No such file or directory");
    EXPECT_NE(::access((dir / "elevator-argv").c_str(), F_OK), 0) << "the elevator ran";
}

// serviceProgramBeside replaces the last path component with velmoservice, even at the root.
// ownProgramPath returns false and sets ENOENT for a link that does not exist.
TEST(PipeClient, ServiceProgramBesideTheClient) {
    EXPECT_EQ(serviceProgramBeside("/opt/velmo/bin/velmo"), "/opt/velmo/bin/velmoservice");
    EXPECT_EQ(serviceProgramBeside("/velmo"), "/velmoservice");
    std::string path;
    int error = 0;
    EXPECT_FALSE(ownProgramPath(path, error, "/nonexistent/link"));
    EXPECT_EQ(error, ENOENT);
}

// A start with a password: the password reaches the service and nothing of
// it reaches stderr.
TEST(PipeClient, PasswordNeverReachesStderr) {
    // fd 2 is sent to a file around Init and the call. The fixture records each request frame.
    TempDir dir;
    auto record = std::make_shared<std::vector<std::string>>();
    FrameServer server(dir / "velmo.sock", FrameServer::answering(
        [](const std::string&) { return frameBytes(R"({"ok":0,"rpl":100})"); }, record));
    ASSERT_TRUE(server.listening());
    const std::string secret = "correct-horse-battery-9137";
    const std::string start = R"({"req":100,"start":{"type":"password","isServer":false,"serverName":"net","nodeName":"n1","password":")" +
                              secret + R"(","hashPassword":"aGFzaA"}})";
    // Flushing first keeps earlier stderr output out of the file.
    std::fflush(stderr);
    const int saved = ::dup(2);
    const std::string errFile = dir / "stderr";
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(err, 2);
    ::close(err);
    EnginePipeClient client(settingsIn(dir));
    const uint32_t init = client.nativeInit();
    const std::string reply = client.nativeCall(start);
    ::dup2(saved, 2);
    ::close(saved);
    EXPECT_EQ(init, 0u);
    EXPECT_EQ(reply, R"({"ok":0,"rpl":100})");
    // Exactly one frame arrived, so Init sends none; the start request must reach the service
    // unchanged.
    ASSERT_EQ(record->size(), 1u);
    EXPECT_EQ(record->front(), start);
    // No byte sequence of the password may appear anywhere in what was written to stderr.
    EXPECT_EQ(clienttest::readFile(errFile).find(secret), std::string::npos);
}

}  // namespace
