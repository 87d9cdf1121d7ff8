// velmoservice /RunConsole with exactly the unit's capability set brings up a
// server run: TUN device, routes and firewall rule. Everything runs in
// namespaces of its own (network, mount, PID): the test backend and relay
// listen on that namespace's loopback, and the namespace's end takes them
// with it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ChildStart.h"
#include "OperationResult.h"
#include "ServiceHost.h"
#include "host_test_support.h"
#include "run_support.h"

using namespace hosttest;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr int kBackendPort = 44300;
constexpr int kRelayPort = 44400;

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::fchmod(fd, mode);
    ::close(fd);
}

// The unit's CapabilityBoundingSet as a setpriv bounding-set argument.
std::string unitBoundingSet() {
    const std::string unit = serviceUnitText("/usr/bin/true");
    const std::string key = "CapabilityBoundingSet=";
    size_t at = unit.find(key);
    std::istringstream caps(unit.substr(at + key.size(), unit.find('\n', at) - at - key.size()));
    std::string set = "-all";
    for (std::string cap; caps >> cap;) {
        std::string name = cap.substr(4);  // without "CAP_"
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        set += ",+" + name;
    }
    return set;
}

class ServiceRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (namespaces, TUN)";
        dir = folder.path();
        runFolder = dir + "/velmo";
        ASSERT_EQ(::mkdir(runFolder.c_str(), 0755), 0);
        int status = -1;
        ASSERT_EQ(runProgram({VELMO_TEST_BACKEND_PROGRAM, "--make-certs", dir}, status), 0);
        ASSERT_EQ(status, 0);
        json state = hosttest::testBackendState(kRelayPort);
        ASSERT_NO_FATAL_FAILURE(writeFile(dir + "/state.json", state.dump(), 0600));
        json settings = hosttest::testServiceSettings(kBackendPort, dir + "/ca.pem");
        ASSERT_NO_FATAL_FAILURE(writeFile(dir + "/velmo.conf", settings.dump(), 0600));
    }
    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);  // unshare; its PID namespace goes with it
            ::waitpid(pid, nullptr, 0);
        }
    }

    // unshare forks the namespace's first process: a shell that starts the
    // backend and the relay and then becomes velmoservice under setpriv.
    // `extra`: shell lines run in the namespace before the programs start.
    void spawn(const std::string& extra = "") {
        pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int err = ::open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ::dup2(err, 2);
            ::dup2(err, 1);
            ::setenv("VELMO_CONFIG", (dir + "/velmo.conf").c_str(), 1);
            const std::string bounding = "--bounding-set=" + unitBoundingSet();
            const std::string script =
                "mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -p /run/lock /run/velmo && "
                "mount --bind \"$0/velmo\" /run/velmo && ip link set lo up || exit 90\n" + extra +
                // A host firewall of its own: the rule must land at the head of its input chain.
                "nft add table inet filter && nft add chain inet filter input "
                "'{ type filter hook input priority 0; policy accept; }' && "
                "nft add rule inet filter input iif lo accept || exit 91\n"
                "\"$1\" --port " + std::to_string(kBackendPort) +
                " --cert \"$0/server.pem\" --state \"$0/state.json\" &\n"
                "sleep 300 | \"$2\" --token 5eed --port " + std::to_string(kRelayPort) + " &\n"
                "exec /usr/bin/setpriv \"$3\" -- \"$4\" /RunConsole\n";
            ::execlp("unshare", "unshare", "-n", "-m", "-p", "--fork", "--kill-child", "--propagation", "private",
                     "sh", "-c", script.c_str(), dir.c_str(), VELMO_TEST_BACKEND_PROGRAM, VELMO_TEST_RELAY_PROGRAM,
                     bounding.c_str(), VELMO_SERVICE_PROGRAM, static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    // velmoservice: the only child of unshare.
    pid_t servicePid() {
        std::string children = readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
        return static_cast<pid_t>(std::atol(children.c_str()));
    }
    // Runs a command in the service's network namespace; its output.
    std::string inNamespace(const std::vector<std::string>& command) {
        std::vector<std::string> argv = {"/usr/bin/nsenter", "-t", std::to_string(servicePid()), "-n", "--"};
        argv.insert(argv.end(), command.begin(), command.end());
        int status = -1;
        std::string out;
        if (runProgram(argv, status, &out) != 0 || status != 0) return {};
        return out;
    }
    json command(int fd, const std::string& request) { return serviceCommand(fd, request); }
    int waitExit() {
        int status = 0;
        bool ended = waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20s);
        if (!ended) return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // The log lines of the service that hold the text (the whole history).
    size_t logLinesWith(int fd, const std::string& text) {
        command(fd, R"({"req":100,"data":1})");  // the new lines join the history
        const json reply = command(fd, R"({"req":100,"data":"allMessages"})");
        size_t count = 0;
        if (reply.contains("ok") && reply["ok"].is_array())
            for (const auto& entry : reply["ok"])
                if (entry["log"].value("msg", "").find(text) != std::string::npos) ++count;
        return count;
    }
    int connectWhenUp() {
        int fd = -1;
        waitUntil(
            [&] {
                fd = connectTo(runFolder + "/velmo.sock");
                return fd >= 0;
            },
            velmo_test::kChildStartDeadline);
        return fd;
    }
    // Lines of the service's stderr (and of the backend's and the relay's,
    // which share it) that begin with the text.
    size_t stderrLinesStartingWith(const std::string& text) {
        std::istringstream lines(readFile(dir + "/stderr"));
        size_t count = 0;
        for (std::string line; std::getline(lines, line);) count += line.rfind(text, 0) == 0 ? 1 : 0;
        return count;
    }
    static std::string startRequest(bool isServer) {
        return json{{"req", 100},
                    {"start", {{"isServer", isServer}, {"nodeName", "net"}, {"serverName", "net"}, {"type", "password"},
                               {"password", hosttest::kTestPin}}}}
            .dump();
    }

    TempFolder folder;
    std::string dir;
    std::string runFolder;
    pid_t pid = -1;
};

}  // namespace

TEST_F(ServiceRun, ServerRunComesUpUnderTheUnitsCapabilities) {
    ASSERT_NO_FATAL_FAILURE(spawn());
    int fd = -1;
    ASSERT_TRUE(waitUntil(
        [&] {
            fd = connectTo(runFolder + "/velmo.sock");
            return fd >= 0;
        },
        velmo_test::kChildStartDeadline))
        << readFile(dir + "/stderr");

    json start{{"req", 100},
               {"start", {{"isServer", true}, {"nodeName", "net"}, {"serverName", "net"}, {"type", "password"},
                          {"password", hosttest::kTestPin}}}};
    ASSERT_EQ(command(fd, start.dump()).value("rpl", 0), 100);
    const json status = waitForRunState(fd, "run", 60s);
    ASSERT_EQ(status.value("current", ""), "run") << status.dump() << "\n" << readFile(dir + "/stderr");
    EXPECT_EQ(status.value("nodeType", ""), "server");

    // The TUN device with its address, the network's route and the rule.
    std::string link = inNamespace({"ip", "-o", "addr", "show", "dev", "velmo-server"});
    EXPECT_NE(link.find("172.30."), std::string::npos) << link;
    EXPECT_NE(link.find("/16"), std::string::npos) << link;
    std::string routes = inNamespace({"ip", "-o", "route", "show", "dev", "velmo-server"});
    EXPECT_NE(routes.find("metric 200"), std::string::npos) << routes;
    std::string rules = inNamespace({"nft", "list", "chain", "inet", "filter", "input"});
    const size_t ours = rules.find("iifname \"velmo-server\"");
    EXPECT_NE(ours, std::string::npos) << rules;
    EXPECT_LT(ours, rules.find("iif \"lo\" accept")) << rules;

    // The stop takes the device away; the process then stops on SIGTERM.
    EXPECT_EQ(command(fd, R"({"req":100,"stop":1})").value("rpl", 0), 100);
    EXPECT_EQ(waitForRunState(fd, "stop", 20s).value("current", ""), "stop");
    EXPECT_TRUE(waitUntil([&] { return inNamespace({"ip", "-o", "link", "show"}).find("velmo-server") == std::string::npos; },
                          10s));
    ::close(fd);
    ASSERT_EQ(::kill(servicePid(), SIGTERM), 0);
    EXPECT_EQ(waitExit(), 0) << readFile(dir + "/stderr");
}

// A start whose backend cannot be reached tells the administrator once, with
// the status reply's text and its reason, not at every retry.
TEST_F(ServiceRun, UnreachableBackendIsOneStderrLine) {
    json settings = hosttest::testServiceSettings(1, dir + "/ca.pem");  // nothing listens on port 1
    ASSERT_NO_FATAL_FAILURE(writeFile(dir + "/velmo.conf", settings.dump(), 0600));
    ASSERT_NO_FATAL_FAILURE(spawn());
    const int fd = connectWhenUp();
    ASSERT_GE(fd, 0) << readFile(dir + "/stderr");
    ASSERT_EQ(command(fd, startRequest(false)).value("rpl", 0), 100);
    // Three tries at least (one a second), so that the retries had their chance to repeat it.
    EXPECT_TRUE(waitUntil([&] { return logLinesWith(fd, "Could not connect to backend") >= 3; }, 30s))
        << readFile(dir + "/stderr");
    const json status = command(fd, R"({"req":100,"status":1})")["ok"];
    EXPECT_EQ(status.value("lastError", ""), "Backend request failed");
    EXPECT_EQ(stderrLinesStartingWith("Backend request failed ("), 1u) << readFile(dir + "/stderr");
    const std::string printed = readFile(dir + "/stderr");
    EXPECT_EQ(stderrLinesStartingWith("Backend request failed (Socket connect failed: Connection refused)"), 1u)
        << printed;
    EXPECT_EQ(printed.find(hosttest::kTestCredential), std::string::npos);
    ::close(fd);
    ASSERT_EQ(::kill(servicePid(), SIGTERM), 0);
    EXPECT_EQ(waitExit(), 0) << readFile(dir + "/stderr");
}

// Without a TUN device the adapter's start fails at every retry; the
// journal gets one plain line.
TEST_F(ServiceRun, MissingTunDeviceIsOneStderrLine) {
    ASSERT_NO_FATAL_FAILURE(spawn("mount -t tmpfs -o mode=0755 tmpfs /dev/net || exit 92\n"));
    const int fd = connectWhenUp();
    ASSERT_GE(fd, 0) << readFile(dir + "/stderr");
    ASSERT_EQ(command(fd, startRequest(true)).value("rpl", 0), 100);
    EXPECT_TRUE(waitUntil([&] { return logLinesWith(fd, "Cannot start VPN session") >= 3; }, 30s))
        << readFile(dir + "/stderr");
    const std::string line =
        "Cannot start VPN session: No TUN device: /dev/net/tun cannot be opened error=" + systemErrorText(ENOENT);
    EXPECT_EQ(command(fd, R"({"req":100,"status":1})")["ok"].value("lastError", ""), line);
    EXPECT_EQ(stderrLinesStartingWith("Cannot start VPN session"), 1u) << readFile(dir + "/stderr");
    EXPECT_EQ(stderrLinesStartingWith(line), 1u) << readFile(dir + "/stderr");
    ::close(fd);
    ASSERT_EQ(::kill(servicePid(), SIGTERM), 0);
    EXPECT_EQ(waitExit(), 0) << readFile(dir + "/stderr");
}
