// The test backend as a program: certificates made by the program itself, a
// state file read at start and rewritten after a change, a stop on SIGTERM.

#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>

#include "ChildStart.h"
#include "exchange_support.h"

using namespace exchange_test;

namespace {

// Each test gets its own temporary directory. TearDown kills and reaps a child still running,
// closes the pipe, and unsets VELMO_CONFIG so it reaches no later test in the process. It then
// removes the directory, ignoring errors through the error_code overload.
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velmo-backend-program-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
        unsetenv("VELMO_CONFIG");
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Runs the program to its end and returns its exit status, or -1 if a signal ended it. args is
    // taken by value so that data() gives the writable pointers execv takes. A child whose execv
    // fails leaves with 127 instead of running on as a copy of the test.
    int runToEnd(std::vector<std::string> args) {
        pid_t p = fork();
        if (p == 0) {
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(p, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Starts the program and reads its "listening ADDRESS PORT" line (bounded).
    uint16_t start(std::vector<std::string> args) {
        int fds[2];
        if (pipe(fds) != 0) return 0;
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // Closing the parent's write end lets read return 0 once the child exits, so the loop
        // stops instead of waiting out the deadline.
        close(fds[1]);
        out = fds[0];
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + velmo_test::kChildStartDeadline;
        // Reads in 100 ms poll slices until a newline arrives or kChildStartDeadline passes. pid
        // is already stored in the member, so TearDown stops the child however this ends.
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<size_t>(n));
        }
        unsigned port = 0;
        if (sscanf(line.c_str(), "listening %*s %u", &port) != 1) return 0;
        return static_cast<uint16_t>(port);
    }

    std::string dir;
    pid_t pid = -1;
    int out = -1;
};

TEST_F(ProgramTest, ServesAnExchangeAndKeepsItsState) {
    const std::string program = VELMO_TEST_BACKEND_PROGRAM;
    // The program first writes ca.pem and server.pem into dir. The state then names one network
    // with two salts and a pin hash, plus the relay data to be handed out.
    ASSERT_EQ(runToEnd({program, "--make-certs", dir}), 0);
    const auto hash = bytesOf(64, 3);
    nlohmann::json state{
        {"credential", kCredential},
        {"relay_data", {{"relay_ip", "127.0.0.1"}, {"relay_port", 41000}, {"relay_token", "ff"}}},
        {"networks",
         {{{"name", "net"},
           {"salt_pin", velmo_test::b64Encode(bytesOf(16))},
           {"salt_srp", velmo_test::b64Encode(bytesOf(16, 50))},
           {"pin_hash", velmo_test::b64Encode(hash)}}}}};
    std::ofstream(dir + "/state.json") << state.dump();
    nlohmann::json settings{{"backendCredential", kCredential}, {"caFile", dir + "/ca.pem"}};
    std::ofstream(dir + "/velmo.conf") << settings.dump();
    std::filesystem::permissions(dir + "/velmo.conf",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    setenv("VELMO_CONFIG", (dir + "/velmo.conf").c_str(), 1);

    // Port 0 lets the program take a free port, which start reads from the listening line.
    uint16_t port = start({program, "--address", "127.0.0.1", "--port", "0", "--cert", dir + "/server.pem",
                           "--state", dir + "/state.json"});
    ASSERT_NE(port, 0);

    dbRequestContext ctx;
    ctx.authParams = authParameters::makeHash("net", hash, false, "", "");
    ctx.ownRecord.peerName = "laptop";
    ctx.ownRecord.data.publicKey = "PK";
    ctx.ownRecord.data.setPinHash(hash);
    CBackendClient client("localhost:" + std::to_string(port));
    TaskProcessor::sockaddr_union address{};
    OperationResult result;
    std::string errType;
    VelmoSettings loaded;
    ASSERT_TRUE(VelmoSettings::Load(loaded).ok());
    // The exchange returns the relay data from the state file: port 41000, and the token "ff" read
    // as hexadecimal, 0xff.
    client.requestNetworkData(result, address, ctx, false, "k", errType, true, 1, loaded);
    ASSERT_TRUE(result.ok()) << result.message;
    EXPECT_EQ(client.relayPort, 41000);
    EXPECT_EQ(client.relayToken, 0xffu);

    // After SIGTERM the child is polled every 10 ms for up to 10 s and must exit with status 0.
    // pid is reset once the child is reaped, so TearDown does not signal a pid that may be reused.
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        usleep(10000);
    ASSERT_EQ(done, pid);
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The rewritten state holds the peer this request registered, plus a verifier that
    // velmo_test::makeVerifier reproduces from the pin hash and the second salt, bytesOf(16, 50).
    std::ifstream in(dir + "/state.json");
    nlohmann::json saved = nlohmann::json::parse(in);
    ASSERT_EQ(saved["networks"].size(), 1u);
    ASSERT_EQ(saved["networks"][0]["peers"].size(), 1u);
    EXPECT_EQ(saved["networks"][0]["peers"][0]["peer_name"], "laptop");
    EXPECT_EQ(saved["networks"][0]["verifier"],
              velmo_test::makeVerifier(hash, bytesOf(16, 50)));
}

}  // namespace

// A backend inside a namespace is reached by its address there, so the
// certificate must name that address too; a text that is no address is refused.
TEST_F(ProgramTest, MakesCertificatesForAFurtherAddress) {
    const std::string program = VELMO_TEST_BACKEND_PROGRAM;
    EXPECT_NE(runToEnd({program, "--make-certs", dir, "--san-ip", "10.210.0.2x"}), 0);
    ASSERT_EQ(runToEnd({program, "--make-certs", dir, "--san-ip", "10.210.0.2"}), 0);
    FILE* f = fopen((dir + "/server.pem").c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(X509_check_ip_asc(cert, "10.210.0.2", 0), 1);
    EXPECT_EQ(X509_check_ip_asc(cert, "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
    EXPECT_NE(X509_check_ip_asc(cert, "10.210.0.3", 0), 1);
    X509_free(cert);
}
