/*
 * Runs a host firewall tool as a child process and collects its output, bounded by a deadline and
 * an abort fd. run spawns the program with posix_spawn, using an environment forced to the C
 * locale. stdout and stderr go to pipes, and stdin is a socket fed with the input or /dev/null. A
 * poll loop reads the output and sends the input until both output pipes close. It then waits for
 * the exit under the same deadline and abort, killing and reaping the child if either ends the
 * run. Result::reason turns a failed run into one line for the caller's error text.
 */
#include "FirewallTool.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace FirewallTool {

namespace {

// Output past the limit is still read and then dropped, so the child never blocks on a full pipe;
// one chunk may carry a sink up to 8191 bytes past the limit.
constexpr size_t kOutputLimit = 4u << 20;  // a listing far above any real ruleset

// Counted only after posix_spawn succeeds.
std::atomic<uint64_t> programsStarted{0};  // any thread

std::string firstLine(const std::string& text) {
    // Example: "\n  error: x\nmore" gives "error: x".
    size_t start = text.find_first_not_of("\r\n \t");
    if (start == std::string::npos) return {};
    size_t end = text.find_first_of("\r\n", start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Messages in English, whatever the service's locale, and the rest of the
// environment as it is (firewall-cmd needs the bus address when one is set).
std::vector<std::string> childEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry = *e;
        // rfind at position 0 is a prefix test; all three locale variables are dropped so the
        // single LC_ALL=C below governs.
        if (entry.rfind("LC_ALL=", 0) == 0 || entry.rfind("LANG=", 0) == 0 || entry.rfind("LANGUAGE=", 0) == 0)
            continue;
        env.push_back(std::move(entry));
    }
    env.push_back("LC_ALL=C");
    return env;
}

void closeIf(int& fd) {
    // Resetting to -1 makes repeated calls harmless and lets the loops test fd >= 0.
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

uint64_t startedCount() { return programsStarted.load(); }

std::string Result::reason() const {
    if (!started) return "cannot start the program";
    if (!finished) return "the program did not finish in time";
    std::string line = firstLine(err);
    if (line.empty()) line = firstLine(out);
    if (line.empty()) line = "exit status " + std::to_string(exitCode);
    return line;
}

std::string find(const std::string& program) {
    // The first match wins in this order; the file must be regular and executable by this process.
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        std::string path = dir + program;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

Result run(const std::string& path, const std::vector<std::string>& argv, int abortFd,
           std::chrono::milliseconds timeout, const std::string& input) {
    Result result;
    // An oversized input returns with started false, so reason reports that the program cannot
    // start.
    if (input.size() > kInputLimit) return result;
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    // stdin is a socket: a program that ends before it read everything
    // costs a failed send (MSG_NOSIGNAL), never a SIGPIPE.
    int inPair[2] = {-1, -1};
    // Without input the pair stays at -1, and every later use of it is skipped.
    if (!input.empty() && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inPair) != 0) return result;
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        // closeIf ignores the -1 entries, so a partial failure closes only what was opened.
        for (int* fd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1], &inPair[0], &inPair[1]}) closeIf(*fd);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input.empty()) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    else posix_spawn_file_actions_adddup2(&actions, inPair[1], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The child starts with no signal blocked and every disposition reset to its default, whatever
    // the service has blocked or ignored.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env = childEnvironment();
    std::vector<char*> envp;
    // envp points into env, which outlives the spawn.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int spawned = posix_spawn(&pid, path.c_str(), &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent drops its write ends, so a read end reports EOF once the child and anything it
    // passed them to have closed them.
    closeIf(outPipe[1]);
    closeIf(errPipe[1]);
    closeIf(inPair[1]);
    if (spawned != 0) {
        closeIf(outPipe[0]);
        closeIf(errPipe[0]);
        closeIf(inPair[0]);
        return result;
    }
    result.started = true;
    programsStarted.fetch_add(1);
    int& inFd = inPair[0];
    size_t inputSent = 0;
    // Non-blocking, so a child that stops reading never stalls the loop.
    if (inFd >= 0) ::fcntl(inFd, F_SETFL, O_NONBLOCK);

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool killed = false;
    char buffer[8192];
    // A child that keeps its output open is killed at the deadline.
    while (outPipe[0] >= 0 || errPipe[0] >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            killed = true;
            break;
        }
        // poll ignores entries whose fd is negative, so a missing abort fd or stdin costs nothing.
        pollfd fds[4] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}, {abortFd, POLLIN, 0}, {inFd, POLLOUT, 0}};
        int ready = ::poll(fds, 4, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            killed = true;
            break;
        }
        // Any event on the abort fd ends the run, including an error or hang-up.
        if (abortFd >= 0 && fds[2].revents != 0) {
            killed = true;
            break;
        }
        if (inFd >= 0 && fds[3].revents != 0) {
            ssize_t n = ::send(inFd, input.data() + inputSent, input.size() - inputSent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) inputSent += static_cast<size_t>(n);
            // Closing stdin once everything is sent gives the child its end of input; a hard send
            // error closes it early.
            if ((n < 0 && errno != EINTR && errno != EAGAIN) || inputSent == input.size()) closeIf(inFd);
        }
        int* pipes[2] = {&outPipe[0], &errPipe[0]};
        std::string* sinks[2] = {&result.out, &result.err};
        for (int i = 0; i < 2; ++i) {
            if (*pipes[i] < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(*pipes[i], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            // EOF or a read error closes that pipe; the loop ends when both are closed.
            if (n <= 0) {
                closeIf(*pipes[i]);
                continue;
            }
            if (sinks[i]->size() < kOutputLimit) sinks[i]->append(buffer, static_cast<size_t>(n));
        }
    }
    closeIf(outPipe[0]);
    closeIf(errPipe[0]);
    closeIf(inFd);
    int status = -1;  // no exit status unless waitpid gives one
    // A program that closed its output may still run: the same deadline and
    // abort hold for its end.
    while (!killed) {
        pid_t waited = ::waitpid(pid, &status, WNOHANG);
        if (waited == pid || (waited < 0 && errno != EINTR)) break;
        if (waited == 0) {
            pollfd abortWait{abortFd, POLLIN, 0};
            if (std::chrono::steady_clock::now() >= deadline || ::poll(&abortWait, 1, 10) > 0) killed = true;
        }
    }
    if (killed) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // A child ended by a signal, or one killed here, leaves finished false.
    if (!killed && WIFEXITED(status)) {
        result.finished = true;
        result.exitCode = WEXITSTATUS(status);
    }
    return result;
}

}  // namespace FirewallTool
