// Figures of the service host: "hello" round trips through the pipe server
// against a raw frame echo on the same socket type; a 10,000,000-byte frame
// against a plain write/read loop; "status" with 250 nodes and "data" with
// 5000 lines against a plain dump of the same document; RSS over 10,000 full
// "data" polls. The server part needs root (root-owned socket folder).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "CommandProtocol.h"
#include "EngineWrapper.h"
#include "Log.h"
#include "PipeFrame.h"
#include "PipeServer.h"
#include "StatusReply.h"
#include "ResidentSize.h"

using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Takes v by value, so nth_element reorders a copy. The index is the floor of p·(size−1): with
// 20,000 samples, p 0.99 picks index 19,799 and p 0.5 picks 9,999.
double percentile(std::vector<double> v, double p) {
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
    return v[i];
}

int connectTo(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The zero-initialised address keeps a terminating byte, because at most sizeof sun_path − 1
    // characters are copied. A failed connect ends the whole bench.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    return fd;
}

struct Latency {
    double median, p99, rate;
};

// Each sample is one framed write plus one framed read. The rate divides count by the whole loop's
// time, sample bookkeeping included. Any failed frame exits with the pipe's last error text.
Latency roundTrips(int fd, const std::string& request, int count) {
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(count));
    std::string reply;
    auto begin = Clock::now();
    for (int i = 0; i < count; ++i) {
        auto t = Clock::now();
        if (!writeMessage(fd, request) || !readMessage(fd, reply)) {
            std::fprintf(stderr, "round trip failed: %s\n", pipeLastError.text.c_str());
            std::exit(1);
        }
        samples.push_back(micros(Clock::now() - t));
    }
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    return {percentile(samples, 0.5), percentile(samples, 0.99), count / seconds};
}

// A folder of the bench's own for sockets; the caller removes it.
std::string benchFolder() {
    char pattern[] = "/tmp/velmo-bench-XXXXXX";
    std::string dir = ::mkdtemp(pattern);
    ::chmod(dir.c_str(), 0755);
    return dir;
}

// Starts the server; a failure ends the bench.
void startServer(CMessagePipeServer& server) {
    std::string error;
    if (!server.Start(error)) {
        std::fprintf(stderr, "server: %s\n", error.c_str());
        std::exit(1);
    }
}

void benchHello() {
    if (::geteuid() != 0) {
        std::printf("hello round trips: skipped (needs root)\n");
        return;
    }
    const std::string dir = benchFolder();
    const int count = 20000;
    const std::string hello = R"({"req":100,"hello":1})";

    // Raw frame echo: one thread, the same socket type, the frame functions.
    std::string echoPath = dir + "/echo.sock";
    // This listener serves as the baseline: one connection, and every frame it reads is answered
    // with a fixed reply until a read or write fails.
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    echoPath.copy(address.sun_path, sizeof address.sun_path - 1);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 4);
    std::thread echo([&] {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        std::string text;
        while (readMessage(fd, text) && writeMessage(fd, R"({"ok":103,"rpl":100})")) {
        }
        ::close(fd);
    });
    // Closing raw makes the echo's readMessage fail, which ends its loop, so the join below
    // returns.
    int raw = connectTo(echoPath);
    Latency base = roundTrips(raw, hello, count);
    ::close(raw);
    echo.join();
    ::close(listener);

    // The server's socket folder is dir/run, and the bench connects to velmo.sock inside it. Each
    // request is handled by processCommand.
    CMessagePipeServer server(PipeServerPaths::InFolder(dir + "/run"), processCommand);
    startServer(server);
    int fd = connectTo(dir + "/run/velmo.sock");
    Latency served = roundTrips(fd, hello, count);
    ::close(fd);
    server.Stop();
    std::filesystem::remove_all(dir);
    // The rate ratio is server rate over raw echo rate, so 0.7 means the server reaches 70% of the
    // bare frame exchange.
    std::printf("hello round trips (%d): server median %.1f us p99 %.1f us %.0f/s; raw echo median %.1f us p99 %.1f us "
                "%.0f/s; rate ratio %.2f (goal >= 0.7)\n",
                count, served.median, served.p99, served.rate, base.median, base.p99, base.rate, served.rate / base.rate);
}

void benchBigFrame() {
    const std::string text(10'000'000, 'x');
    const int rounds = 20;
    // Each round uses a fresh socketpair. The reader runs on its own thread because 10,000,000
    // bytes overflow the socket buffer, and the writer would otherwise block with no one draining.
    auto run = [&](bool framed) {
        std::vector<double> samples;
        for (int r = 0; r < rounds; ++r) {
            int fds[2];
            ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
            std::string got;
            // Timing starts before the reader thread is created, so thread start-up is inside
            // every sample, framed or plain.
            auto t = Clock::now();
            std::thread reader([&] {
                if (framed) {
                    readMessage(fds[1], got);
                } else {
                    // The plain reader knows the size in advance and loops until all bytes arrive
                    // or read returns 0 or fails.
                    got.resize(text.size());
                    size_t done = 0;
                    while (done < got.size()) {
                        ssize_t n = ::read(fds[1], got.data() + done, got.size() - done);
                        if (n <= 0) break;
                        done += static_cast<size_t>(n);
                    }
                }
            });
            if (framed) {
                writeMessage(fds[0], text);
            } else {
                size_t done = 0;
                while (done < text.size()) {
                    ssize_t n = ::write(fds[0], text.data() + done, text.size() - done);
                    if (n <= 0) break;
                    done += static_cast<size_t>(n);
                }
            }
            reader.join();
            samples.push_back(micros(Clock::now() - t));
            ::close(fds[0]);
            ::close(fds[1]);
        }
        return percentile(samples, 0.5);
    };
    double plain = run(false);
    double framed = run(true);
    // Bytes per microsecond equal MB/s, so 1e7 / us gives MB/s; 5000 us gives 2000 MB/s. plain /
    // framed is the framed rate over the plain rate.
    std::printf("10,000,000-byte frame: framed median %.0f us (%.0f MB/s), plain loop %.0f us (%.0f MB/s); "
                "rate ratio %.2f (goal >= 0.9)\n",
                framed, 1e7 / framed, plain, 1e7 / plain, plain / framed);
}

// 40 connections, one after the other, each sending only a header that
// declares 10,000,000 bytes and then waiting: the server's RSS with the last
// one still open, and after it closed.
void benchBigHeaders() {
    if (::geteuid() != 0) {
        std::printf("RSS over 40 big frame headers: skipped (needs root)\n");
        return;
    }
    const std::string dir = benchFolder();
    CMessagePipeServer server(PipeServerPaths::InFolder(dir + "/run"), processCommand);
    startServer(server);
    uint8_t header[messageHeader::kSize];
    // The header declares kMaxFrameLength bytes, but no body follows it, so the server is left
    // waiting on a frame that never completes.
    messageHeader{messageHeader::kMagic, kMaxFrameLength}.store(header);
    const long before = residentKiB();
    // open holds the previous connection, or −1 before the first.
    int open = -1;
    for (int i = 0; i < 40; ++i) {
        int fd = connectTo(dir + "/run/velmo.sock");
        (void)::send(fd, header, sizeof header, MSG_NOSIGNAL);
        // The server serves the newest connection and closes the one before.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // The older connection is closed only after the new one has sent its header and waited 30
        // ms.
        if (open >= 0) ::close(open);
        open = fd;
    }
    const long held = residentKiB();
    ::close(open);
    // The 300 ms wait gives the server time to notice the close before the resident size is read
    // again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long after = residentKiB();
    server.Stop();
    std::filesystem::remove_all(dir);
    std::printf("RSS over 40 big frame headers: %ld KiB before, %ld KiB with the last open (+%ld), %ld KiB after it "
                "closed (+%ld)\n",
                before, held, held - before, after, after - before);
}

struct BenchRun : IEngineRun {
    explicit BenchRun(const authParameters& auth) : status(std::make_shared<EngineStatusInfo>(auth)) {
        for (uint32_t id = 1; id <= 250; ++id) {
            CTrafficProcessor::peerParameters peer;
            peer.tunnelId = id;
            peer.name = "peer-" + std::to_string(id);
            peer.live = peer.secured = true;
            peer.os = static_cast<uint8_t>(id % 4);
            status->peers[id] = peer;
            auto session = std::make_shared<CTrafficProcessor::peerSessionInformation>();
            session->tunnelId = id;
            // Counters differ for each id; id 2 gets 2,000,006 up and 1,999,966 down.
            session->upRaw = id * 1000003ull;
            session->downRaw = id * 999983ull;
            session->connectTime = 1700000000 + id;
            status->peerSessions[id] = session;
        }
        status->statusCode = 1;
        status->isServer = true;
    }
    bool StartRun(const std::string&, const std::string&, bool) override { return true; }
    void RequestAdapterStop() override {}
    void StopRun() override {}
    std::shared_ptr<EngineStatusInfo> StatusCopy() override { return std::make_shared<EngineStatusInfo>(*status); }
    std::shared_ptr<EngineStatusInfo> status;
};

// Times rounds calls of f and returns the median, which is index floor(0.5·(rounds−1)); 500 rounds
// picks index 249.
template <typename F>
double medianMicros(int rounds, F&& f) {
    std::vector<double> samples;
    for (int i = 0; i < rounds; ++i) {
        auto t = Clock::now();
        f();
        samples.push_back(micros(Clock::now() - t));
    }
    return percentile(samples, 0.5);
}

void benchReplies() {
    CEngineWrapper& wrapper = CEngineWrapper::Instance();
    // The run maker is replaced on the singleton before the start command below, so the run that
    // start makes is a BenchRun and not a real engine.
    wrapper.SetRunMaker([](const std::shared_ptr<CLogTransfer>&, const authParameters& auth, const std::string&) {
        return RunMakeResult{std::make_shared<BenchRun>(auth), {}};
    });
    processCommand(R"({"req":100,"start":{"isServer":true,"nodeName":"n","serverName":"s","type":"password"}})");
    const std::string statusRequest = R"({"req":100,"status":1})";
    double status = medianMicros(500, [&] { processCommand(statusRequest); });
    // The same document, made and dumped directly.
    json doc = json::parse(processCommand(statusRequest));
    double dump = medianMicros(500, [&] { json copy = doc; (void)copy.dump(); });
    std::printf("\"status\" with 250 nodes: %.0f us, plain dump of the same document %.0f us; %.2fx (goal <= 1.5x)\n",
                status, dump, status / dump);

    auto& log = *wrapper.Logger();
    processCommand(R"({"req":100,"data":1,"level":3})");
    for (int i = 0; i < 5000; ++i)
        CLogLine(log, kLogContextGeneral).Write(3, "a log line of a usual length, number " + std::to_string(i));
    processCommand(R"({"req":100,"data":1,"level":3})");
    const std::string dataRequest = R"({"req":100,"data":"allMessages","level":3})";
    double data = medianMicros(200, [&] { processCommand(dataRequest); });
    json dataDoc = json::parse(processCommand(dataRequest));
    double dataDump = medianMicros(200, [&] { json copy = dataDoc; (void)copy.dump(); });
    std::printf("\"data\" with 5000 lines: %.0f us, plain dump of the same document %.0f us; %.2fx (goal <= 1.5x)\n",
                data, dataDump, data / dataDump);

    long before = residentKiB();
    long mid = 0;
    for (int i = 0; i < 10000; ++i) {
        processCommand(dataRequest);
        // Sampling after 1,000 polls as well as after 10,000 separates early growth from growth
        // that keeps going.
        if (i == 999) mid = residentKiB();
    }
    long after = residentKiB();
    std::printf("RSS over 10,000 full \"data\" polls: %ld KiB before, %ld KiB after 1,000, %ld KiB after 10,000\n",
                before, mid, after);
}

}  // namespace

int main() {
    benchBigHeaders();
    benchHello();
    benchBigFrame();
    benchReplies();
    // _exit runs no atexit handlers or static destructors and does not flush stdio, so stdout is
    // flushed first or buffered figures would be lost.
    std::fflush(stdout);
    ::_exit(0);  // detached reset and client threads may still hold the leaked state
}
