#pragma once
// Helpers of the client tests: temporary folders, the fake elevator, and (for
// the program tests) a private mount namespace in which velmo runs with its
// own /run, so no test touches the host's /run/lock or /run/velmo.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace clienttest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline int msLeft(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    ::chmod(path.c_str(), mode);
}

// A root-owned (or caller-owned) 0755 folder under /tmp, removed at the end.
class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/velmo-client-XXXXXX";
        const char* made = ::mkdtemp(name);
        path = made ? made : "";
        ::chmod(path.c_str(), 0755);
    }
    ~TempDir() {
        if (!path.empty()) (void)!std::system(("rm -rf '" + path + "'").c_str());
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

// A fake elevator: records its arguments, one per line, in argvFile, writes a
// line to its stdout (which must not reach the channel) and the given text to
// its stderr, then exits with the chosen status, or kills itself with SIGKILL
// when killed is set.
inline std::string makeFakeElevator(const std::string& folder, int status, const std::string& errText = "",
                                    bool killed = false) {
    static int count = 0;
    const std::string script = folder + "/fake-elevator-" + std::to_string(status) + "-" + std::to_string(++count);
    writeFile(folder + "/elevator-stderr-" + std::to_string(count), errText, 0644);
    writeFile(script,
              "#!/bin/sh\n"
              "printf '%s\\n' \"$@\" > '" + folder + "/elevator-argv'\n"
              "echo elevator-stdout\n"
              "cat '" + folder + "/elevator-stderr-" + std::to_string(count) + "' >&2\n" +
                  (killed ? std::string("kill -KILL $$\n") : std::string()) +
              "exit " + std::to_string(status) + "\n",
              0755);
    return script;
}

// Whether this process has a child that is not reaped (a zombie included).
inline bool haveUnreapedChild() {
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

// Reads lines from a descriptor with deadlines.
class LineReader {
public:
    explicit LineReader(int fd) : fd(fd) {}
    // The next line without '\n', or nothing at EOF or the deadline.
    std::optional<std::string> line(std::chrono::milliseconds deadline = 10s) {
        const auto end = Clock::now() + deadline;
        for (;;) {
            const size_t nl = held.find('\n');
            if (nl != std::string::npos) {
                std::string out = held.substr(0, nl);
                held.erase(0, nl + 1);
                return out;
            }
            if (eof) return std::nullopt;
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, msLeft(end));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return std::nullopt;
            char chunk[65536];
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                eof = true;
                continue;
            }
            held.append(chunk, static_cast<size_t>(got));
        }
    }
    // Everything until EOF (bounded by the deadline).
    std::string rest(std::chrono::milliseconds deadline = 10s) {
        const auto end = Clock::now() + deadline;
        while (!eof && Clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, msLeft(end)) <= 0) break;
            char chunk[65536];
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) eof = true;
            else held.append(chunk, static_cast<size_t>(got));
        }
        std::string out;
        out.swap(held);
        return out;
    }

private:
    int fd;
    std::string held;
    bool eof = false;
};

// A program started with pipes on stdin, stdout and stderr, optionally in the
// mount namespace of another process.
class Child {
public:
    // env: "NAME=value" entries set in the child (an entry "NAME" alone unsets).
    Child(const std::vector<std::string>& argv, pid_t namespaceOf = 0, const std::vector<std::string>& env = {}) {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int ns = -1;
        if (namespaceOf > 0) {
            ns = ::open(("/proc/" + std::to_string(namespaceOf) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0) return;
        }
        // The environment is built before the fork: only async-signal-safe
        // calls may follow it.
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            bool replaced = false;
            for (const auto& change : env) {
                const std::string name = change.substr(0, change.find('='));
                if (entry.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
            }
            if (!replaced) environment.push_back(entry);
        }
        for (const auto& change : env)
            if (change.find('=') != std::string::npos) environment.push_back(change);
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls from here to exec.
            if (ns >= 0 && ::setns(ns, CLONE_NEWNS) != 0) ::_exit(120);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::execve(args[0], args.data(), envp.data());
            ::_exit(121);
        }
        if (ns >= 0) ::close(ns);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        stdinFd = in[1];
        stdoutFd = out[0];
        stderrFd = err[0];
        stdoutLines = std::make_unique<LineReader>(stdoutFd);
        stderrLines = std::make_unique<LineReader>(stderrFd);
    }
    ~Child() {
        closeStdin();
        if (pid > 0 && !status) {
            ::kill(pid, SIGKILL);
            wait(5s);
        }
        if (stdoutFd >= 0) ::close(stdoutFd);
        if (stderrFd >= 0) ::close(stderrFd);
    }
    bool started() const { return pid > 0; }
    bool send(const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t put = ::write(stdinFd, text.data() + done, text.size() - done);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return false;
            done += static_cast<size_t>(put);
        }
        return true;
    }
    void closeStdin() {
        if (stdinFd >= 0) ::close(stdinFd);
        stdinFd = -1;
    }
    std::optional<std::string> line(std::chrono::milliseconds deadline = 10s) { return stdoutLines->line(deadline); }
    std::string restOfStdout(std::chrono::milliseconds deadline = 10s) { return stdoutLines->rest(deadline); }
    std::string restOfStderr(std::chrono::milliseconds deadline = 10s) { return stderrLines->rest(deadline); }
    // The exit code once it ended (128 + signal for a signal), or nothing.
    std::optional<int> wait(std::chrono::milliseconds deadline = 10s) {
        if (status) return status;
        const auto end = Clock::now() + deadline;
        for (;;) {
            int raw = 0;
            const pid_t got = ::waitpid(pid, &raw, WNOHANG);
            if (got == pid) {
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                return status;
            }
            if (got < 0 && errno != EINTR) return std::nullopt;
            if (Clock::now() >= end) return std::nullopt;
            std::this_thread::sleep_for(2ms);
        }
    }
    pid_t pid = -1;

private:
    int stdinFd = -1, stdoutFd = -1, stderrFd = -1;
    std::unique_ptr<LineReader> stdoutLines, stderrLines;
    std::optional<int> status;
};

// A process that holds a private mount namespace with a fresh tmpfs on /run
// (with /run/lock 1777 and /run/velmo 0755) until it is destroyed. Programs
// under test join it; the test reaches its files through /proc/PID/root.
// Unless told otherwise, the client's running mark is there as the service
// makes it (root's, 0640, group markGid).
class MountLab {
public:
    static constexpr gid_t kMarkGid = 64101;  // no name needed: ids are enough
    explicit MountLab(bool withClientMark = true) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            char ok = 0;
            if (::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                ::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0 &&
                ::mkdir("/run/lock", 01777) == 0 && ::chmod("/run/lock", 01777) == 0 &&
                ::mkdir("/run/velmo", 0755) == 0)
                ok = 1;
            if (ok && withClientMark) {
                const int mark = ::open("/run/velmo/velmo.lock", O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                ok = mark >= 0 && ::fchown(mark, 0, kMarkGid) == 0 && ::fchmod(mark, 0640) == 0;
                if (mark >= 0) ::close(mark);
            }
            (void)!::write(ready[1], &ok, 1);
            if (!ok) ::_exit(1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char ok = 0;
        pollfd p{ready[0], POLLIN, 0};
        if (::poll(&p, 1, 5000) == 1 && ::read(ready[0], &ok, 1) == 1 && ok == 1) usable = true;
        ::close(ready[0]);
    }
    ~MountLab() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int raw = 0;
            ::waitpid(pid, &raw, 0);
        }
    }
    // A path inside the namespace, as the test reaches it.
    std::string outside(const std::string& inside) const { return "/proc/" + std::to_string(pid) + "/root" + inside; }
    // Binds a file of the host over a file inside the namespace (both must exist).
    bool bindFile(const std::string& source, const std::string& inside) const {
        const std::string cmd = "nsenter -m -t " + std::to_string(pid) + " mount --bind '" + source + "' '" + inside + "'";
        return std::system(cmd.c_str()) == 0;
    }
    bool usable = false;
    pid_t pid = -1;
};

#define REQUIRE_ROOT()                                                                 \
    do {                                                                               \
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (mount namespaces, uids)"; \
    } while (0)

}  // namespace clienttest
