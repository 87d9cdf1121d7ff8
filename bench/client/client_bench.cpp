// The cost of the engine host: a "hello" round trip from the UI's pipe
// through velmo to a service and back, against a direct frame round trip to
// the same service; and a 9,999,000-byte reply through the channel against
// the direct frame read, with the host's peak memory growth. The host runs as
// a child process (as velmo does) serving pipes; the service is a frame echo
// on a Unix socket in a temporary folder.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ChannelHost.h"
#include "PipeClient.h"
#include "PipeFrame.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBigReply = 9'999'000;
// On the direct connection this text is sent raw. helloCall carries the same text as its escaped
// "arguments" string, so both paths get the same reply from the service.
const std::string kHelloRequest = R"({"hello":1,"req":100})";
const std::string kHelloReply = R"({"ok":103,"rpl":100})";

// The 'x' padding makes the whole string exactly kBigReply bytes. The head is 7 characters and the
// tail 12, so there are 9,999,000 - 19 = 9,998,981 x's.
std::string bigReply() {
    const std::string head = R"({"ok":")", tail = R"(","rpl":100})";
    return head + std::string(kBigReply - head.size() - tail.size(), 'x') + tail;
}

// If socket, bind or listen fails, this returns -1. path.size() bytes are copied with no
// terminator, so the path must fit in sun_path; the zeroed address supplies the NUL.
int listenAt(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) return -1;
    return fd;
}

int connectTo(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    return fd;
}

// The service: each connection on a thread; "big" gets the large reply,
// anything else the hello reply.
void serve(int listener, std::atomic<bool>& stop) {
    // The large reply is built once and shared by reference with every connection thread, which
    // only read it.
    const std::string big = bigReply();
    std::vector<std::thread> threads;
    while (!stop) {
        pollfd p{listener, POLLIN, 0};
        // The 50 ms timeout lets the loop check stop again, so main can end the service.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        threads.emplace_back([fd, &big] {
            std::string request;
            // Each connection is answered until readMessage fails. Only the exact request "big"
            // gets the large reply.
            while (readMessage(fd, request))
                if (!writeMessage(fd, request == "big" ? big : kHelloReply)) break;
            ::close(fd);
        });
    }
    // These joins wait for every connection to close. main therefore closes its direct socket and
    // waits for the host before it sets stop.
    for (auto& t : threads) t.join();
}

bool writeText(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A return of 0 or an error stops the loop and gives false. Partial writes continue from
        // done.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reply lines from the host, read straight into one growing buffer; a line
// stays valid until the next call.
struct Lines {
    int fd;
    std::string held;
    // held[0, end) holds the bytes read so far, and held[0, begin) is the line last returned.
    size_t begin = 0, end = 0;
    std::string_view next() {
        // The previous line is erased before the search, which is why a returned view is only good
        // until the next call.
        if (begin > 0) {
            held.erase(0, begin);
            end -= begin;
            begin = 0;
        }
        // The search continues from scanned, so a long line read in many chunks has each byte
        // searched once.
        size_t scanned = 0;
        for (;;) {
            const void* nl = std::memchr(held.data() + scanned, '\n', end - scanned);
            if (nl != nullptr) {
                const size_t size = static_cast<size_t>(static_cast<const char*>(nl) - held.data());
                begin = size + 1;
                return std::string_view(held.data(), size);
            }
            scanned = end;
            // Each read gets room for 1 MiB past end. held is never shrunk, so its size stays at
            // its largest.
            if (held.size() < end + (1 << 20)) held.resize(end + (1 << 20));
            const ssize_t n = ::read(fd, held.data() + end, held.size() - end);
            // End of input or a read error returns an empty view, which looks the same as an empty
            // line.
            if (n <= 0) return {};
            end += static_cast<size_t>(n);
        }
    }
};

// VmHWM is the peak resident set in KiB. This returns -1 when the file cannot be opened or has no
// such line.
long vmHwmKiB(pid_t pid) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::atol(line + 6);
    std::fclose(f);
    return kib;
}

// Takes the upper middle for an even count and needs a non-empty vector.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Each call is timed on its own, in microseconds, so the median can set aside single slow calls.
template <class F>
std::vector<double> timeEach(int n, F fn) {
    std::vector<double> us;
    us.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const auto start = Clock::now();
        fn();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return us;
}

}  // namespace

int main() {
    char folder[] = "/tmp/velmo-client-bench-XXXXXX";
    if (!::mkdtemp(folder)) return 1;
    const std::string socketPath = std::string(folder) + "/velmo.sock";

    // The host first, while this process has one thread.
    int toHost[2], fromHost[2];
    if (::pipe2(toHost, O_CLOEXEC) != 0 || ::pipe2(fromHost, O_CLOEXEC) != 0) return 1;
    const pid_t host = ::fork();
    // The child runs the channel on its two pipe ends and leaves through _exit with the channel's
    // result, so it never reaches the code below.
    if (host == 0) {
        PipeClientSettings settings;
        settings.socketPath = socketPath;
        settings.serviceUid = ::geteuid();
        EnginePipeClient client(settings);
        ::close(toHost[1]);
        ::close(fromHost[0]);
        ::_exit(runEngineChannel(toHost[0], fromHost[1], client, {}));
    }
    ::close(toHost[0]);
    ::close(fromHost[1]);

    // The listener exists before NativeInit is sent, which is when the host connects to the
    // service.
    const int listener = listenAt(socketPath);
    if (listener < 0) return 1;
    std::atomic<bool> stop{false};
    std::thread service([&] { serve(listener, stop); });

    Lines lines{fromHost[0], {}};
    // The first line from the host is read and discarded.
    lines.next();  // ready
    writeText(toHost[1], R"({"id":0,"method":"NativeInit"})" "\n");
    // NativeInit must return result 0 before any NativeCall is timed. Any other line means the
    // host could not reach the service.
    if (lines.next() != R"({"id":0,"result":0})") {
        std::fprintf(stderr, "the host could not reach the bench service\n");
        return 1;
    }

    const int direct = connectTo(socketPath);
    const std::string helloCall = R"({"arguments":"{\"hello\":1,\"req\":100}","id":1,"method":"NativeCall"})" "\n";
    const int kRounds = 5000;
    std::string reply;
    // Two hundred untimed rounds on each path come before the timings. The replies are read but
    // never checked.
    for (int i = 0; i < 200; ++i) {  // warm both paths
        writeText(toHost[1], helloCall);
        lines.next();
        writeMessage(direct, kHelloRequest);
        readMessage(direct, reply);
    }
    const auto viaHost = timeEach(kRounds, [&] {
        writeText(toHost[1], helloCall);
        lines.next();
    });
    const auto viaFrame = timeEach(kRounds, [&] {
        writeMessage(direct, kHelloRequest);
        readMessage(direct, reply);
    });
    const double hostHello = median(viaHost), frameHello = median(viaFrame);
    std::printf("hello round trip: through velmo %.1f us, direct frame %.1f us (medians of %d), ratio %.2f (goal <= 2.0)\n",
                hostHello, frameHello, kRounds, hostHello / frameHello);

    // The peak is read after the hello rounds, so any growth comes from the large replies alone.
    const long hwmBefore = vmHwmKiB(host);
    const std::string bigCall = R"({"arguments":"big","id":2,"method":"NativeCall"})" "\n";
    const int kBigRounds = 15;
    size_t lineSize = 0;
    const auto bigViaHost = timeEach(kBigRounds, [&] {
        writeText(toHost[1], bigCall);
        // Only the last reply line's size is kept, and it is printed beside kBigReply.
        lineSize = lines.next().size();
    });
    const long hwmAfter = vmHwmKiB(host);
    const auto bigViaFrame = timeEach(kBigRounds, [&] {
        writeMessage(direct, "big");
        readMessage(direct, reply);
    });
    const double hostBig = median(bigViaHost), frameBig = median(bigViaFrame);
    std::printf("%zu-byte reply: through velmo %.0f us (line %zu bytes), direct frame %.0f us (medians of %d), ratio %.2f (goal <= 3.0)\n",
                kBigReply, hostBig, lineSize, frameBig, kBigRounds, hostBig / frameBig);
    // The KiB difference times 1024 is in bytes. For example, 39,060 KiB is 39,997,440 bytes,
    // which is 4.00 times kBigReply.
    const double growth = static_cast<double>(hwmAfter - hwmBefore) * 1024.0;
    std::printf("velmo VmHWM: %ld KiB before, %ld KiB after the large replies: growth %.2fx the reply (goal <= 4.0)\n",
                hwmBefore, hwmAfter, growth / static_cast<double>(kBigReply));

    ::close(direct);
    ::close(toHost[1]);
    // toHost[1] is closed just above, so the host has reached the end of its input before waitpid
    // waits for it.
    int status = 0;
    ::waitpid(host, &status, 0);
    ::close(fromHost[0]);
    // stop is set only after the direct socket and the host are gone, so every connection thread
    // can end and serve's joins return.
    stop = true;
    service.join();
    ::close(listener);
    ::unlink(socketPath.c_str());
    ::rmdir(folder);
    return 0;
}
