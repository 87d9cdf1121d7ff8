// velmo-e2e-lab as a person uses it: the start, status and stop lines it
// prints are typed back into it; a typed stop and then the printed start
// bring c1 back to "run" with the exit active, and traffic passes again
// (its relay learns every change of membership, not only the lab's own).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>

#include "E2eLab.h"
#include "InetServices.h"

using namespace e2e;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Lines of a program's stdout, each within a deadline.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // Returns the next whole line without its newline, reading more only when the buffer holds
    // none; bytes after that newline stay buffered for the next call. It gives nullopt on timeout,
    // end of file or a read error, so a last line with no newline is never returned.
    std::optional<std::string> line(std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        for (;;) {
            if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                // Every returned line is kept in seen_ so that a failed assertion can print the
                // whole exchange with the lab.
                seen_ += line + "\n";
                return line;
            }
            // The time left is worked out again on each round, so the whole call stays within
            // limit and not each read; for example, a 20 s limit with 19.5 s already spent leaves
            // poll 500 ms.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    const std::string& seen() const { return seen_; }

private:
    int fd_;
    std::string buffer_, seen_;
};

// The text of a channel reply's "result", parsed as the service's reply.
json serviceReply(const std::string& line) {
    // Parsing does not throw: a malformed line gives a discarded value, and a missing or
    // non-string result gives null. The result string is parsed again as the service's own JSON
    // reply.
    json reply = json::parse(line, nullptr, false);
    if (!reply.is_object() || !reply.contains("result") || !reply["result"].is_string()) return nullptr;
    return json::parse(reply["result"].get<std::string>(), nullptr, false);
}

// Needs current "run" and at least one node with both isServer and active true; the defaults of
// value() make missing fields count as false.
bool runningWithExit(const json& status) {
    if (!status.is_object() || !status.contains("ok") || !status["ok"].is_object()) return false;
    const json& ok = status["ok"];
    if (ok.value("current", "") != "run" || !ok.contains("nodes")) return false;
    for (const auto& node : ok["nodes"])
        if (node.value("isServer", false) && node.value("active", false)) return true;
    return false;
}

}  // namespace

TEST(EndToEnd, LabTakesItsPrintedLinesTypedBack) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array.
    char made[] = "/tmp/velmo-lab-test-XXXXXX";
    ASSERT_NE(::mkdtemp(made), nullptr);
    const std::string dir = made;
    {
        Processes processes(dir);
        Pipes pipes;
        const pid_t lab = processes.spawn({VELMO_LAB_PROGRAM, dir + "/state"}, "lab.log", {}, &pipes);
        ASSERT_GT(lab, 0);
        LineReader out(pipes.out);
        auto send = [&](const std::string& line) {
            const std::string text = line + "\n";
            return ::write(pipes.in, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        };

        // Up to its prompt: c1's namespace and the three lines it offers.
        std::string c1Namespace, startLine, statusLine, stopLine;
        // When set, next points at the string that the following line fills, trimmed of leading
        // spaces: a header such as "status:" puts its command on the line after it.
        std::string* next = nullptr;
        for (;;) {
            auto line = out.line(std::chrono::seconds(180));
            ASSERT_TRUE(line) << out.seen();
            if (line->find("the system cannot run here yet") != std::string::npos) GTEST_SKIP() << *line;
            if (next != nullptr) {
                *next = line->substr(line->find_first_not_of(' '));
                next = nullptr;
            } else if (line->rfind("  c1 ", 0) == 0) {
                std::istringstream fields(*line);
                std::string name, ip;
                fields >> name >> ip >> c1Namespace;
            } else if (line->find("c1 was started with") != std::string::npos) {
                next = &startLine;
            } else if (*line == "status:") {
                next = &statusLine;
            } else if (*line == "stop:") {
                next = &stopLine;
            }
            // The line about tearing the lab down marks the end of the listing before the prompt,
            // so reading stops there.
            if (line->find("tears the lab down") != std::string::npos) break;
        }
        ASSERT_NE(out.seen().find("probe: TCP echo of 64 KiB from c1"), std::string::npos) << out.seen();
        ASSERT_FALSE(c1Namespace.empty()) << out.seen();
        // The escaped quotes show the start command sits as a JSON string inside the line, ready
        // to be typed back as printed.
        ASSERT_NE(startLine.find("\\\"start\\\""), std::string::npos) << out.seen();

        // A typed stop, then the start the lab printed.
        ASSERT_TRUE(send(stopLine));
        auto reply = out.line(std::chrono::seconds(20));
        ASSERT_TRUE(reply) << out.seen();
        EXPECT_EQ(serviceReply(*reply), json::parse(R"({"ok":1,"rpl":100})")) << *reply;
        ASSERT_TRUE(send(startLine));
        reply = out.line(std::chrono::seconds(20));
        ASSERT_TRUE(reply) << out.seen();
        EXPECT_EQ(serviceReply(*reply), json::parse(R"({"ok":0,"rpl":100})")) << *reply;
        bool running = false;
        // Status is asked every 500 ms for up to 60 s, each reply within 20 s, until c1 runs with
        // an active exit.
        const auto end = Clock::now() + std::chrono::seconds(60);
        while (!running && Clock::now() < end) {
            ASSERT_TRUE(send(statusLine));
            reply = out.line(std::chrono::seconds(20));
            ASSERT_TRUE(reply) << out.seen();
            running = runningWithExit(serviceReply(*reply));
            if (!running) ::usleep(500 * 1000);
        }
        EXPECT_TRUE(running) << out.seen();
        // probe gives a negative value when nothing comes back through the tunnel.
        EXPECT_GE(probe(c1Namespace, kInetIp, 15), 0) << "no traffic through the tunnel after the typed start";

        // The lab is told to go down before its process is stopped; the check only asks that
        // stopping did not give -1.
        ASSERT_TRUE(send("down"));
        EXPECT_EQ(processes.stop(lab) == -1, false);
        ::close(pipes.in);
        ::close(pipes.out);
    }
    (void)!std::system(("rm -rf '" + dir + "'").c_str());
}
