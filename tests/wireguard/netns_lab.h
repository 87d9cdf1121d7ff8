// Two network namespaces joined by a veth pair: "ours" runs our engine's
// driver, "theirs" runs wireguard-go. Everything is removed in the destructor,
// also when a test fails half-way; the namespace names carry the owner's mark
// (NamespaceOwner.h), so what a killed test left goes when the next starts.
#pragma once

#include "NamespaceOwner.h"
#include "WireGuardEngine.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <chrono>

namespace wglab {

// Runs the shell's command -v; true only when the shell exits with status 0, so a missing tool and
// a shell that cannot run both give false.
inline bool haveTool(const char* name) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// The engine's base64 text is copied into a std::string and the engine's buffer is handed back; a
// null text becomes an empty string.
inline std::string keyText(const WireGuardKey& k) {
    char* t = WireGuardEngine::keyToBase64(k);
    std::string s = t ? t : "";
    WireGuardEngine::freeKeyText(t);
    return s;
}

// A socket made inside a namespace stays there; only the making thread enters it.
inline int socketIn(const std::string& ns, int domain, int type, int protocol) {
    // result stays -1 when the namespace file cannot be opened or setns fails. The thread that
    // entered the namespace ends at join, so the caller's thread never changes namespace.
    int result = -1;
    std::thread t([&] {
        int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        if (setns(fd, CLONE_NEWNET) == 0)
            result = socket(domain, type | SOCK_CLOEXEC, protocol);
        close(fd);
    });
    t.join();
    return result;
}

inline sockaddr_in address(const std::string& ip, uint16_t port) {
    // Zero-initialised, so an ip that inet_pton cannot parse leaves the address 0.0.0.0. The port
    // is stored in network byte order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

using Clock = std::chrono::steady_clock;

// Construction only picks names and a temporary folder. setUp builds both namespaces and the veth
// link, a start method brings up each side, and the destructor undoes all of it whether or not
// setUp got through.
class Lab {
public:
    // Addresses: veth 10.201.0.1 (ours) / .2 (theirs); tunnel 10.202.0.1 / .2.
    static constexpr const char* OursVeth = "10.201.0.1";
    static constexpr const char* TheirsVeth = "10.201.0.2";
    static constexpr const char* OursTunnel = "10.202.0.1";
    static constexpr const char* TheirsTunnel = "10.202.0.2";

    explicit Lab(const std::string& tag) {
        // counter is shared by every Lab in the process, so two labs with one tag still get
        // distinct names, and the pid is cut to five digits. Example: pid 123456, tag "p", third
        // lab gives id "23456p2".
        static int counter = 0;
        std::string id = std::to_string(getpid() % 100000) + tag + std::to_string(counter++);
        velmo_test::removeOrphanedNamespaces();
        // Interface names stay short (15 characters at most); they live inside the namespaces.
        ours = "wgo" + id + velmo_test::ownerMark();
        theirs = "wgt" + id + velmo_test::ownerMark();
        oursIf = "wgo" + id;
        theirsIf = "wgt" + id;
        vethOurs = "vo" + id;
        vethTheirs = "vt" + id;
        // mkdtemp rewrites the X characters in place. On failure dir stays empty, so setUp returns
        // false and the destructor skips the folder.
        char dirTemplate[] = "/tmp/wglab.XXXXXX";
        if (mkdtemp(dirTemplate))
            dir = dirTemplate;
    }
    ~Lab() {
        // Children are stopped newest first, before their namespaces are deleted. The deletions
        // run even after a partial setUp, and their exit status is ignored.
        for (auto it = pids.rbegin(); it != pids.rend(); ++it)
            stop(*it);
        run("ip netns del " + ours);
        run("ip netns del " + theirs);
        if (!dir.empty())
            run("rm -rf " + dir);
    }

    // The && chain returns false at the first command that fails. mtu_ is assigned in the last
    // term, so it changes only when every command succeeded, and a zero or negative mtu makes
    // setUp fail.
    bool setUp(int mtu = 1420) {
        if (dir.empty())
            return false;
        // No IPv6 inside: the kernel's own solicitations on a new interface
        // would start a handshake before the test means to.
        return run("ip netns add " + ours) == 0 && run("ip netns add " + theirs) == 0 &&
               run("ip netns exec " + ours + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1") == 0 &&
               run("ip netns exec " + theirs + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1") == 0 &&
               run("ip link add " + vethOurs + " netns " + ours + " type veth peer name " + vethTheirs + " netns " +
                  theirs) == 0 &&
               run("ip -n " + ours + " addr add " + OursVeth + "/24 dev " + vethOurs) == 0 &&
               run("ip -n " + theirs + " addr add " + TheirsVeth + "/24 dev " + vethTheirs) == 0 &&
               run("ip -n " + ours + " link set " + vethOurs + " up") == 0 &&
               run("ip -n " + theirs + " link set " + vethTheirs + " up") == 0 &&
               run("ip -n " + ours + " link set lo up") == 0 && run("ip -n " + theirs + " link set lo up") == 0 &&
               (mtu_ = mtu) > 0;
    }

    std::string writeKey(const std::string& name, const std::string& text) {
        std::string path = dir + "/" + name;
        // The file is created with mode 0600 and truncated. Returns the path, or an empty string
        // when the file cannot be opened or the write is short.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return "";
        ssize_t n = write(fd, text.data(), text.size());
        close(fd);
        return n == ssize_t(text.size()) ? path : "";
    }

    pid_t spawn(const std::string& ns, const std::vector<std::string>& args, const std::string& logName) {
        // The child sends stdout and stderr to logName in the lab folder, then replaces itself
        // with ip netns exec ns plus args. WG_PROCESS_FOREGROUND is set only in the child. Returns
        // -1 when fork fails, and nothing is recorded then.
        pid_t pid = fork();
        if (pid == 0) {
            std::string log = dir + "/" + logName;
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            std::vector<std::string> full = {"ip", "netns", "exec", ns};
            full.insert(full.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& a : full)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            setenv("WG_PROCESS_FOREGROUND", "1", 1);
            execvp("ip", argv.data());
            // _exit keeps a failed exec from running the test process's exit handlers inside the
            // child.
            _exit(127);
        }
        if (pid > 0)
            pids.push_back(pid);
        return pid;
    }

    static void stop(pid_t pid) {
        // SIGTERM first, with waitpid polled every 20 ms for up to 5 s. A child still alive then
        // gets SIGKILL and a blocking waitpid, so it is reaped either way.
        kill(pid, SIGTERM);
        auto deadline = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < deadline) {
            if (waitpid(pid, nullptr, WNOHANG) == pid)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    bool waitForLink(const std::string& ns, const std::string& ifname) {
        // The interface exists only once the spawned program has made it, so this polls every 50
        // ms for up to 10 s.
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            if (run("ip -n " + ns + " link show " + ifname) == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    bool configureTunnel(const std::string& ns, const std::string& ifname, const std::string& cidr) {
        // The MTU is whatever the last successful setUp stored, 1420 otherwise.
        return run("ip -n " + ns + " addr add " + cidr + " dev " + ifname) == 0 &&
               run("ip -n " + ns + " link set " + ifname + " mtu " + std::to_string(mtu_) + " up") == 0;
    }

    // wireguard-go in namespace ns as interface ifname, with one peer.
    bool startWireguardGo(const std::string& ns, const std::string& ifname, const std::string& secret,
                          const std::string& peerPublic, uint16_t listenPort, const std::string& peerEndpoint,
                          const std::string& allowed, const std::string& cidr) {
        // The key file must exist before wg set names it, and wg set needs ifname, which appears
        // only after wireguard-go starts; hence waitForLink in between. cidr is assigned last.
        std::string keyFile = writeKey(ifname + ".key", secret);
        if (keyFile.empty() || spawn(ns, {"wireguard-go", "-f", ifname}, ifname + ".log") <= 0 ||
            !waitForLink(ns, ifname))
            return false;
        return run("ip netns exec " + ns + " wg set " + ifname + " private-key " + keyFile + " listen-port " +
                  std::to_string(listenPort) + " peer " + peerPublic + " allowed-ips " + allowed + " endpoint " +
                  peerEndpoint) == 0 &&
               configureTunnel(ns, ifname, cidr);
    }

    // wireguard-go in "theirs", peered with our key.
    bool startTheirs(const std::string& theirSecret, const std::string& ourPublic, uint16_t ourPort,
                     uint16_t theirPort) {
        return startWireguardGo(theirs, theirsIf, theirSecret, ourPublic, theirPort,
                                std::string(OursVeth) + ":" + std::to_string(ourPort), std::string(OursTunnel) + "/32",
                                std::string(TheirsTunnel) + "/24");
    }

    // wireguard-go in "ours" instead of our engine (the reference for benchmarks).
    bool startWireguardGoInOurs(const std::string& ourSecret, const std::string& theirPublic, uint16_t ourPort,
                                uint16_t theirPort) {
        return startWireguardGo(ours, oursIf, ourSecret, theirPublic, ourPort,
                                std::string(TheirsVeth) + ":" + std::to_string(theirPort),
                                std::string(TheirsTunnel) + "/32", std::string(OursTunnel) + "/24");
    }

    // Our driver in "ours".
    bool startOurs(const std::string& driver, const std::string& ourSecret, const std::string& theirPublic,
                   uint16_t ourPort, uint16_t theirPort, int keepalive = 0) {
        // The driver reads its secret from the key file, while the peer's public key and endpoint
        // go on its command line. Once oursIf exists it is configured like the wireguard-go side.
        std::string keyFile = writeKey("ours.key", ourSecret);
        if (keyFile.empty() ||
            spawn(ours,
                  {driver, "--tun", oursIf, "--port", std::to_string(ourPort), "--peer",
                   std::string(TheirsVeth) + ":" + std::to_string(theirPort), "--key-file", keyFile, "--peer-key",
                   theirPublic, "--keepalive", std::to_string(keepalive), "--max-seconds", "300"},
                  "ours.log") <= 0 ||
            !waitForLink(ours, oursIf))
            return false;
        return configureTunnel(ours, oursIf, std::string(OursTunnel) + "/24");
    }

    std::string log(const std::string& name) const {
        // The 20000-byte cap is checked after each 4096-byte read, so the text may run up to 4095
        // bytes past it. A missing file gives an empty string.
        std::string out;
        FILE* f = fopen((dir + "/" + name).c_str(), "r");
        if (!f)
            return out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0 && out.size() < 20000)
            out.append(buf, n);
        fclose(f);
        return out;
    }

    // Runs a command, its output kept in the lab's folder for failure reports.
    int run(const std::string& cmd) const {
        // Output goes to /dev/null before the folder exists. Returns -1 when the shell did not
        // exit normally, including when system itself fails.
        std::string log = dir.empty() ? std::string("/dev/null") : dir + "/commands.log";
        int rc = std::system((cmd + " >>" + log + " 2>&1").c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }

    std::string ours, theirs, oursIf, theirsIf, vethOurs, vethTheirs, dir;

private:
    std::vector<pid_t> pids;
    int mtu_ = 1420;
};

// ICMP echo from namespace ns to ip until `replies` answers came or the time is up.
inline int ping(const std::string& ns, const std::string& ip, int replies, int seconds) {
    // A raw ICMP socket receives whole IPv4 datagrams, header included, which is why replies are
    // parsed past ihl.
    int fd = socketIn(ns, AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0)
        return -1;
    sockaddr_in to = address(ip, 0);
    uint16_t id = uint16_t(getpid());
    int got = 0;
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    for (uint16_t seq = 1; got < replies && Clock::now() < deadline; ++seq) {
        uint8_t req[64] = {};
        req[0] = ICMP_ECHO;
        req[4] = uint8_t(id >> 8);
        req[5] = uint8_t(id);
        req[6] = uint8_t(seq >> 8);
        req[7] = uint8_t(seq);
        // Internet checksum over all 64 bytes while the checksum field is still zero. Big-endian
        // 16-bit words are summed, carries are folded back until none remain, and the complement
        // goes into bytes 2 and 3.
        uint32_t sum = 0;
        for (size_t i = 0; i < sizeof req; i += 2)
            sum += uint32_t(req[i]) << 8 | req[i + 1];
        while (sum >> 16)
            sum = (sum & 0xffff) + (sum >> 16);
        uint16_t check = uint16_t(~sum);
        req[2] = uint8_t(check >> 8);
        req[3] = uint8_t(check);
        sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // Each request waits up to 300 ms. A reply that does not match, such as one for an older
        // seq, is skipped, and the wait continues for the time left.
        auto waitUntil = Clock::now() + std::chrono::milliseconds(300);
        while (Clock::now() < waitUntil) {
            pollfd p{fd, POLLIN, 0};
            int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(waitUntil - Clock::now()).count());
            if (poll(&p, 1, ms > 0 ? ms : 0) <= 0)
                break;
            uint8_t buf[1500];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            // Anything shorter than a 20-byte IP header plus an 8-byte ICMP header cannot be an
            // echo reply.
            if (n < 28)
                continue;
            // The low nibble counts 32-bit words. Example: 0x45 gives 5 × 4 = 20, so the ICMP type
            // is buf[20].
            size_t ihl = size_t(buf[0] & 15) * 4;
            if (size_t(n) >= ihl + 8 && buf[ihl] == ICMP_ECHOREPLY && buf[ihl + 4] == uint8_t(id >> 8) &&
                buf[ihl + 5] == uint8_t(id) && buf[ihl + 6] == uint8_t(seq >> 8) && buf[ihl + 7] == uint8_t(seq)) {
                ++got;
                break;
            }
        }
    }
    close(fd);
    return got;
}

// Sends `bytes` of a pattern over TCP from namespace `from` to `toIp` in `to`;
// true when all arrived intact.
inline bool tcpTransfer(const std::string& from, const std::string& to, const std::string& toIp, uint16_t port,
                        size_t bytes) {
    int server = socketIn(to, AF_INET, SOCK_STREAM, 0);
    int client = socketIn(from, AF_INET, SOCK_STREAM, 0);
    if (server < 0 || client < 0)
        return false;
    int one = 1;
    setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = address(toIp, port);
    // A 20 s limit on each send and receive, so a stalled tunnel ends the transfer instead of
    // blocking the test.
    timeval tv{20, 0};
    setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(server, 1) != 0) {
        close(server);
        close(client);
        return false;
    }
    bool received = false;
    std::thread reader([&] {
        // Waits at most 20 s for the connection, then reads until the client closes, an error
        // occurs or a receive times out. received is set only when no byte mismatched and the
        // count equals bytes.
        pollfd p{server, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1)
            return;
        int c = accept(server, nullptr, nullptr);
        if (c < 0)
            return;
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        size_t total = 0;
        bool intact = true;
        uint8_t buf[65536];
        for (;;) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            // Each byte is checked against its offset in the whole stream, so data split across
            // recv calls still lines up. Example: offset 40 gives 40·7+3 = 283, which is 27 as a
            // byte.
            for (ssize_t i = 0; i < n; ++i)
                intact &= buf[i] == uint8_t((total + size_t(i)) * 7 + 3);
            total += size_t(n);
        }
        received = intact && total == bytes;
        close(c);
    });
    // The reader is already waiting when connect runs. If connect fails, nothing is sent and the
    // reader gives up after its own 20 s.
    bool sent = connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < bytes; ++i)
        data[i] = uint8_t(i * 7 + 3);
    for (size_t off = 0; sent && off < bytes;) {
        // MSG_NOSIGNAL turns a write to a reset connection into an error instead of a SIGPIPE that
        // would end the test process.
        ssize_t n = send(client, data.data() + off, bytes - off, MSG_NOSIGNAL);
        if (n <= 0)
            sent = false;
        else
            off += size_t(n);
    }
    // Closing the client lets the reader see end of stream. The listener is closed only after the
    // reader is joined.
    close(client);
    reader.join();
    close(server);
    return sent && received;
}

} // namespace wglab
