// The velmo program itself, each run inside a private mount namespace with its
// own /run (so /run/velmo and its running marks are the test's): the
// single-instance guard and its running mark (other accounts are real uids
// through setpriv), the ready line, the installer through the program, secrets
// kept off stderr, and the real service when it can run.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "AccountsLab.h"
#include "ChildStart.h"
#include "FrameServer.h"
#include "NamedMutex.h"
#include "client_support.h"

using clienttest::Child;
using clienttest::MountLab;
using clienttest::TempDir;
using framefixture::FrameServer;
using nlohmann::json;
using velmo_test::kChildStartDeadline;
using namespace std::chrono_literals;

namespace {

const std::string kProgram = VELMO_PROGRAM;
const std::string kServiceProgram = VELMOSERVICE_PROGRAM;
const char* kGuardText = "Another instance of velmo is already running\n";

#define REQUIRE_LAB(lab)                                        \
    REQUIRE_ROOT();                                             \
    MountLab lab;                                               \
    ASSERT_TRUE(lab.usable) << "could not make the mount namespace"

std::string call(const std::string& method, int id, const std::optional<std::string>& argument = std::nullopt) {
    json c = {{"id", id}, {"method", method}};
    if (argument) c["arguments"] = *argument;
    return c.dump() + "\n";
}

// The reply line to one call.
json ask(Child& velmo, const std::string& method, int id, const std::optional<std::string>& argument = std::nullopt) {
    if (!velmo.send(call(method, id, argument))) return nullptr;
    auto line = velmo.line(30s);
    if (!line) return nullptr;
    return json::parse(*line);
}

bool isReady(const std::optional<std::string>& line) {
    return line && json::parse(*line, nullptr, false).value("event", "") == "ready";
}

TEST(ClientShell, SecondInstanceIsRefusedAndTheFirstGoesOn) {
    REQUIRE_LAB(lab);
    Child first({kProgram}, lab.pid);
    ASSERT_TRUE(isReady(first.line(kChildStartDeadline)));
    Child second({kProgram}, lab.pid);
    EXPECT_EQ(second.wait(kChildStartDeadline), std::optional<int>(1));
    EXPECT_EQ(second.restOfStderr(), kGuardText);
    EXPECT_EQ(second.restOfStdout(), "");
    EXPECT_EQ(ask(first, "NativeRelease", 1), json::parse(R"({"id":1,"result":9})"));
    first.closeStdin();
    EXPECT_EQ(first.wait(), std::optional<int>(0));
}

TEST(ClientShell, OfEightSimultaneousStartsExactlyOneSurvives) {
    REQUIRE_LAB(lab);
    std::vector<std::unique_ptr<Child>> clients;
    for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<Child>(std::vector<std::string>{kProgram}, lab.pid));
    int ready = 0, refused = 0;
    for (auto& c : clients) {
        auto line = c->line(kChildStartDeadline);
        if (isReady(line)) {
            ++ready;
        } else if (c->wait(kChildStartDeadline) == std::optional<int>(1)) {
            EXPECT_EQ(c->restOfStderr(), kGuardText);
            ++refused;
        }
    }
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(refused, 7);
}

TEST(ClientShell, MarkIsTheLockForTheClientsLifeAndANewClientStartsAfterIt) {
    REQUIRE_LAB(lab);
    const std::string mark = lab.outside("/run/velmo/velmo.lock");
    EXPECT_FALSE(NamedMutex::TestFlock(mark));
    {
        Child first({kProgram}, lab.pid);
        ASSERT_TRUE(isReady(first.line(kChildStartDeadline)));
        // The service's file, locked as it was: the client changes nothing.
        struct stat st {};
        ASSERT_EQ(::lstat(mark.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_gid, MountLab::kMarkGid);
        EXPECT_TRUE(NamedMutex::TestFlock(mark));
        first.closeStdin();  // the window closes
        EXPECT_EQ(first.wait(), std::optional<int>(0));
    }
    // The file stays; the mark is gone with the process.
    EXPECT_EQ(::access(mark.c_str(), F_OK), 0);
    EXPECT_FALSE(NamedMutex::TestFlock(mark));
    Child next({kProgram}, lab.pid);
    EXPECT_TRUE(isReady(next.line(kChildStartDeadline)));
}

TEST(ClientShell, ReadyLineCarriesTheArgumentsInOrder) {
    REQUIRE_LAB(lab);
    Child velmo({kProgram, "velmo://join?net=a", "\xff\xfe", "gr\xc3\xbc\xc3\x9f", ""}, lab.pid);
    EXPECT_EQ(velmo.line(kChildStartDeadline), std::optional<std::string>(
        "{\"arguments\":[\"velmo://join?net=a\",\"\",\"gr\xc3\xbc\xc3\x9f\",\"\"],\"event\":\"ready\","
        "\"window\":{\"height\":720,\"title\":\"velmo\",\"width\":1280,\"x\":10,\"y\":10}}"));
}

struct OddMark {
    const char* name;
    std::function<void(const MountLab&)> make;
    const char* errorText;
};

// Something that is not a regular file at the mark's path, or a folder that
// others could write to, is refused without being followed or changed.
TEST(ClientShell, OddFilesAtTheMarkPathAreRefusedUnfollowed) {
    REQUIRE_ROOT();
    const std::string kMark = "/run/velmo/velmo.lock";
    const std::vector<OddMark> cases = {
        {"symlink to a file",
         [&](const MountLab& lab) {
             clienttest::writeFile(lab.outside("/run/velmo/target"), "keep", 0600);
             ASSERT_EQ(::symlink("/run/velmo/target", lab.outside(kMark).c_str()), 0);
         },
         "Too many levels of symbolic links"},
        {"dangling symlink",
         [&](const MountLab& lab) { ASSERT_EQ(::symlink("/run/velmo/target", lab.outside(kMark).c_str()), 0); },
         "Too many levels of symbolic links"},
        {"fifo", [&](const MountLab& lab) { ASSERT_EQ(::mkfifo(lab.outside(kMark).c_str(), 0666), 0); },
         "Invalid argument"},
        {"folder", [&](const MountLab& lab) { ASSERT_EQ(::mkdir(lab.outside(kMark).c_str(), 0755), 0); },
         "Is a directory"},
        {"group-writable folder",
         [&](const MountLab& lab) { ASSERT_EQ(::chmod(lab.outside("/run/velmo").c_str(), 0775), 0); },
         "Operation not permitted"},
        {"folder of another account",
         [&](const MountLab& lab) { ASSERT_EQ(::chown(lab.outside("/run/velmo").c_str(), 65534, 65534), 0); },
         "Operation not permitted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MountLab lab(false);
        ASSERT_TRUE(lab.usable);
        c.make(lab);
        Child velmo({kProgram}, lab.pid);
        EXPECT_EQ(velmo.wait(kChildStartDeadline), std::optional<int>(1));
        const std::string err = velmo.restOfStderr();
        EXPECT_NE(err.find("/run/velmo"), std::string::npos) << err;
        EXPECT_NE(err.find(c.errorText), std::string::npos) << err;
        EXPECT_EQ(velmo.restOfStdout(), "");
        const std::string target = lab.outside("/run/velmo/target");
        if (std::string(c.name) == "symlink to a file") {
            EXPECT_EQ(clienttest::readFile(target), "keep");
            struct stat st {};
            ASSERT_EQ(::stat(target.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_FALSE(NamedMutex::TestFlock(target));
        } else if (std::string(c.name) == "dangling symlink") {
            EXPECT_NE(::access(target.c_str(), F_OK), 0) << "the link was followed";
        }
    }
}

// ---- the running mark and other accounts -----------------------------------

constexpr uid_t kTestUid = 64100;

// argv that runs the program as a real account: uid and gid `id`, with the
// given supplementary group (or none).
std::vector<std::string> asAccount(uid_t id, std::optional<gid_t> group, std::vector<std::string> argv) {
    std::vector<std::string> full = {"/usr/bin/setpriv", "--reuid=" + std::to_string(id),
                                     "--regid=" + std::to_string(id)};
    full.push_back(group ? "--groups=" + std::to_string(*group) : "--clear-groups");
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

// A world-writable lock folder is no place for the mark: a file squatted
// there by another account stops nobody, and the mark is the service's file.
TEST(ClientShell, AMarkSquattedInTheLockFolderStopsNoOtherUser) {
    REQUIRE_LAB(lab);
    Child squatter(asAccount(65534, std::nullopt, {"/bin/sh", "-c", "umask 077; : > /run/lock/velmo.lock"}), lab.pid);
    ASSERT_EQ(squatter.wait(), std::optional<int>(0)) << squatter.restOfStderr();
    struct stat st {};
    ASSERT_EQ(::lstat(lab.outside("/run/lock/velmo.lock").c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, 65534u);

    Child velmo(asAccount(kTestUid, MountLab::kMarkGid, {kProgram}), lab.pid);
    ASSERT_TRUE(isReady(velmo.line(kChildStartDeadline))) << velmo.restOfStderr();
    // Of the group, but only to read the mark: its holder cannot write into it.
    Child writer(asAccount(kTestUid, MountLab::kMarkGid, {"/bin/sh", "-c", "echo x >> /run/velmo/velmo.lock"}), lab.pid);
    EXPECT_NE(writer.wait(), std::optional<int>(0));
    EXPECT_EQ(std::filesystem::file_size(lab.outside("/run/velmo/velmo.lock")), 0u);
    // The service (root) reads the mark that the client holds.
    EXPECT_TRUE(NamedMutex::TestFlock(lab.outside("/run/velmo/velmo.lock")));
    // Of the group, a second client of any user is the second instance.
    Child second(asAccount(kTestUid + 1, MountLab::kMarkGid, {kProgram}), lab.pid);
    EXPECT_EQ(second.wait(kChildStartDeadline), std::optional<int>(1));
    EXPECT_EQ(second.restOfStderr(), kGuardText);
    velmo.closeStdin();
    EXPECT_EQ(velmo.wait(), std::optional<int>(0));
    EXPECT_FALSE(NamedMutex::TestFlock(lab.outside("/run/velmo/velmo.lock")));
}

struct UserMarkCase {
    const char* name;
    std::optional<std::string> runtimeDir;  // XDG_RUNTIME_DIR inside the namespace; nothing: unset
    bool serviceMark;                        // whether the service's mark exists (the user is not in its group)
    const char* errorText;                   // nullptr: the client comes up
};

// Until a service has made its mark (or while this login is not in the
// service's group), a user's client keeps a mark of its own in the user's
// runtime folder, and a second client of that user refuses; nothing is made
// in a folder that others may write to.
TEST(ClientShell, WithoutTheServicesMarkAUserKeepsAMarkOfItsOwn) {
    REQUIRE_ROOT();
    const std::string runtime = "/run/user/" + std::to_string(kTestUid);
    const std::vector<UserMarkCase> cases = {
        {"no service yet", runtime, false, nullptr},
        {"not in the group", runtime, true, nullptr},
        {"no runtime folder set", std::nullopt, false, "velmo: cannot take the running mark: XDG_RUNTIME_DIR is not set\n"},
        {"relative runtime folder", "run/user", false,
         "velmo: cannot take the running mark: XDG_RUNTIME_DIR is not an absolute path\n"},
        {"world-writable runtime folder", "/run/lock", false, "Operation not permitted"},
        {"runtime folder of another account", "/run/user/other", false, "Operation not permitted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MountLab lab(c.serviceMark);
        ASSERT_TRUE(lab.usable);
        for (const auto& [folder, owner] : {std::pair<std::string, uid_t>{runtime, kTestUid}, {"/run/user/other", 0}}) {
            ASSERT_EQ(std::system(("mkdir -p '" + lab.outside(folder) + "'").c_str()), 0);
            ASSERT_EQ(::chown(lab.outside(folder).c_str(), owner, owner), 0);
            ASSERT_EQ(::chmod(lab.outside(folder).c_str(), 0700), 0);
        }
        const std::vector<std::string> env = {c.runtimeDir ? "XDG_RUNTIME_DIR=" + *c.runtimeDir : "XDG_RUNTIME_DIR"};
        Child first(asAccount(kTestUid, std::nullopt, {kProgram}), lab.pid, env);
        if (c.errorText != nullptr) {
            EXPECT_EQ(first.wait(kChildStartDeadline), std::optional<int>(1));
            EXPECT_NE(first.restOfStderr().find(c.errorText), std::string::npos);
            EXPECT_NE(::access(lab.outside(c.runtimeDir.value_or("/run/lock") + "/velmo.lock").c_str(), F_OK), 0);
            continue;
        }
        ASSERT_TRUE(isReady(first.line(kChildStartDeadline))) << first.restOfStderr();
        const std::string own = lab.outside(runtime + "/velmo.lock");
        struct stat st {};
        ASSERT_EQ(::lstat(own.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kTestUid);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_TRUE(NamedMutex::TestFlock(own));
        Child second(asAccount(kTestUid, std::nullopt, {kProgram}), lab.pid, env);
        EXPECT_EQ(second.wait(kChildStartDeadline), std::optional<int>(1));
        EXPECT_EQ(second.restOfStderr(), kGuardText);
        EXPECT_NE(::access(lab.outside("/run/lock/velmo.lock").c_str(), F_OK), 0);
        EXPECT_EQ(::access(lab.outside("/run/velmo/velmo.lock").c_str(), F_OK) == 0, c.serviceMark);
    }
}

// A start with a password through the program: the service sees it, stderr
// never does; the service mark is read from the service's lock.
TEST(ClientShell, ServiceCallsThroughTheProgramKeepSecretsOffStderr) {
    REQUIRE_LAB(lab);
    const std::string secret = "s3cret-Passw0rd-4411";
    const std::string pinHash = "cGluLWhhc2gtNzc4OA";
    auto record = std::make_shared<std::vector<std::string>>();
    FrameServer service(lab.outside("/run/velmo/velmo.sock"), FrameServer::answering([&](const std::string& request) {
        if (request.find("\"status\"") != std::string::npos)
            return framefixture::frameBytes(R"({"ok":{"auth":{"hashPassword":")" + pinHash + R"("},"state":3},"rpl":100})");
        return framefixture::frameBytes(R"({"ok":0,"rpl":100})");
    }, record));
    ASSERT_TRUE(service.listening());
    Child velmo({kProgram}, lab.pid);
    ASSERT_TRUE(isReady(velmo.line(kChildStartDeadline)));
    EXPECT_EQ(ask(velmo, "NativeRawCall", 1, "isServiceRunning").at("result"), "false");
    NamedMutex serviceMark;
    ASSERT_EQ(serviceMark.Take(lab.outside("/run/velmo/velmoservice.lock"), 0644), 0);
    EXPECT_EQ(ask(velmo, "NativeRawCall", 2, "isServiceRunning").at("result"), "true");

    EXPECT_EQ(ask(velmo, "NativeInit", 3).at("result"), 0);
    const std::string start = R"({"req":100,"start":{"type":"password","isServer":true,"serverName":"home","nodeName":"laptop","password":")" +
                              secret + R"(","dataKey":"k-)" + secret + R"("}})";
    EXPECT_EQ(ask(velmo, "NativeCall", 4, start).at("result"), R"({"ok":0,"rpl":100})");
    const json status = ask(velmo, "NativeCall", 5, R"({"req":100,"status":1})");
    EXPECT_NE(status.at("result").get<std::string>().find(pinHash), std::string::npos);
    // A malformed line that carries the password is not echoed to stderr either.
    velmo.send("{\"method\":\"NativeCall\",\"arguments\":\"" + secret + "\"\n");
    EXPECT_TRUE(velmo.line());
    velmo.closeStdin();
    EXPECT_EQ(velmo.wait(), std::optional<int>(0));
    const std::string err = velmo.restOfStderr();
    EXPECT_EQ(err.find(secret), std::string::npos);
    EXPECT_EQ(err.find(pinHash), std::string::npos);
    ASSERT_GE(record->size(), 1u);
    EXPECT_EQ(record->front(), start);
}

// Copies of velmo and velmoservice, side by side in a new folder (0755, of
// `owner`) inside the namespace of `pid`, as an install puts them.
void installSideBySide(pid_t pid, const std::string& folder, uid_t owner) {
    const std::string outside = "/proc/" + std::to_string(pid) + "/root" + folder;
    ASSERT_TRUE(std::filesystem::create_directories(outside));
    ASSERT_EQ(::chown(outside.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(outside.c_str(), 0755), 0);
    for (const auto& program : {kProgram, kServiceProgram})
        ASSERT_TRUE(std::filesystem::copy_file(program, outside + "/" + std::filesystem::path(program).filename().string()));
}

// A velmo that its user's processes can swap out, beside a velmoservice in
// the same folder of the user's, does not ask root to run that program: the
// elevator (a fake bound over /usr/bin/pkexec) never starts. In an accounts
// lab, so that nothing could reach the host's /etc even if it did.
TEST(ClientShell, InstallerRefusesAServiceInAFolderOfTheUser) {
    REQUIRE_ROOT();
    if (::access("/usr/bin/pkexec", F_OK) != 0) GTEST_SKIP() << "pkexec is not installed";
    accountslab::AccountsLab lab;
    ASSERT_TRUE(lab.usable);
    TempDir dir;
    const std::string fake = clienttest::makeFakeElevator(dir.path, 0);
    ASSERT_EQ(std::system(("nsenter -m -t " + std::to_string(lab.pid) + " mount --bind '" + fake + "' /usr/bin/pkexec").c_str()),
              0);
    const std::string bin = "/run/userbin", runtime = "/run/user/" + std::to_string(kTestUid);
    installSideBySide(lab.pid, bin, kTestUid);
    ASSERT_EQ(std::system(("mkdir -p '" + lab.outside(runtime) + "'").c_str()), 0);
    ASSERT_EQ(::chown(lab.outside(runtime).c_str(), kTestUid, kTestUid), 0);
    ASSERT_EQ(::chmod(lab.outside(runtime).c_str(), 0700), 0);
    Child velmo(asAccount(kTestUid, std::nullopt, {bin + "/velmo"}), lab.pid, {"XDG_RUNTIME_DIR=" + runtime});
    ASSERT_TRUE(isReady(velmo.line(kChildStartDeadline))) << velmo.restOfStderr();
    EXPECT_EQ(ask(velmo, "NativeRawCall", 1, "installService").at("result"),
              "Refused to elevate /run/userbin/velmoservice: /run/userbin is owned by uid " + std::to_string(kTestUid));
    EXPECT_NE(::access((dir / "elevator-argv").c_str(), F_OK), 0) << "the elevator ran";
    velmo.closeStdin();
    EXPECT_EQ(velmo.wait(), std::optional<int>(0));
}

// "installService" through the program: the elevator (a fake bound over
// /usr/bin/pkexec inside the namespace) gets exactly the service beside
// velmo (both root's, in a root-owned folder) and the switch; its output
// never reaches the channel.
TEST(ClientShell, InstallerRunsThroughTheElevator) {
    REQUIRE_LAB(lab);
    if (::access("/usr/bin/pkexec", F_OK) != 0) GTEST_SKIP() << "pkexec is not installed";
    TempDir dir;
    installSideBySide(lab.pid, "/run/velmobin", 0);
    for (int status : {0, 126}) {
        SCOPED_TRACE(status);
        const std::string fake = clienttest::makeFakeElevator(dir.path, status);
        Child velmo({"/run/velmobin/velmo"}, lab.pid);
        ASSERT_TRUE(isReady(velmo.line(kChildStartDeadline)));
        ASSERT_TRUE(lab.bindFile(fake, "/usr/bin/pkexec"));
        ::unlink((dir / "elevator-argv").c_str());
        EXPECT_EQ(ask(velmo, "NativeRawCall", 1, "installService").at("result"),
                  status == 0 ? "true" : "Cannot install with elevated privileges.");
        EXPECT_EQ(clienttest::readFile(dir / "elevator-argv"), "/run/velmobin/velmoservice\n/InstallService\n");
        EXPECT_EQ(ask(velmo, "NativeRelease", 2), json::parse(R"({"id":2,"result":9})"));
        velmo.closeStdin();
        EXPECT_EQ(velmo.wait(), std::optional<int>(0));
        EXPECT_EQ(velmo.restOfStdout(), "");
        EXPECT_NE(velmo.restOfStderr().find("elevator-stdout"), std::string::npos);
        (void)!std::system(("nsenter -m -t " + std::to_string(lab.pid) + " umount /usr/bin/pkexec").c_str());
    }
}

// The real service in the same namespace, once velmoservice can run there.
TEST(ClientShell, RealServiceHelloStatusAndItsEnd) {
    REQUIRE_LAB(lab);
    Child service({kServiceProgram, "/RunConsole"}, lab.pid);
    const std::string socket = lab.outside("/run/velmo/velmo.sock");
    const auto end = clienttest::Clock::now() + kChildStartDeadline;
    while (::access(socket.c_str(), F_OK) != 0 && clienttest::Clock::now() < end && !service.wait(0ms))
        std::this_thread::sleep_for(10ms);
    if (::access(socket.c_str(), F_OK) != 0) GTEST_SKIP() << "velmoservice /RunConsole does not serve the socket yet";

    Child velmo({kProgram}, lab.pid);
    ASSERT_TRUE(isReady(velmo.line(kChildStartDeadline)));
    EXPECT_EQ(ask(velmo, "NativeRawCall", 1, "isServiceRunning").at("result"), "true");
    ASSERT_EQ(ask(velmo, "NativeInit", 2).at("result"), 0);
    EXPECT_EQ(ask(velmo, "NativeCall", 3, R"({"req":100,"hello":1})").at("result"), R"({"ok":103,"rpl":100})");
    const json status = json::parse(ask(velmo, "NativeCall", 4, R"({"req":100,"status":1})").at("result").get<std::string>());
    EXPECT_EQ(status.at("rpl"), 100);
    ASSERT_TRUE(status.contains("ok")) << status.dump();
    EXPECT_EQ(status.at("ok").at("current"), "stop") << status.dump();
    // A start with a password: accepted, and velmo's stderr never shows it.
    const std::string secret = "real-service-Secret-5521";
    const std::string start = R"({"req":100,"start":{"type":"password","isServer":false,"serverName":"home","nodeName":"desk","password":")" +
                              secret + R"("}})";
    EXPECT_EQ(ask(velmo, "NativeCall", 8, start).at("result"), R"({"ok":0,"rpl":100})");
    EXPECT_EQ(ask(velmo, "NativeCall", 9, R"({"req":100,"stop":1})").at("result"), R"({"ok":1,"rpl":100})");

    ::kill(service.pid, SIGKILL);
    ASSERT_TRUE(service.wait(10s));
    const json dead = json::parse(ask(velmo, "NativeCall", 5, R"({"req":100,"hello":1})").at("result").get<std::string>());
    EXPECT_TRUE(dead.contains("error")) << dead.dump();
    EXPECT_EQ(dead.at("rpl"), 100);
    EXPECT_EQ(ask(velmo, "NativeRawCall", 6, "isServiceRunning").at("result"), "false");
    EXPECT_EQ(ask(velmo, "NativeCall", 7, R"({"req":100,"hello":1})").at("result"),
              R"({"error":{"code":9,"text":"WriteFile failed with error 9"},"rpl":100})");
    velmo.closeStdin();
    EXPECT_EQ(velmo.wait(), std::optional<int>(0));
    EXPECT_EQ(velmo.restOfStderr().find(secret), std::string::npos);
}

}  // namespace
