/*
 * Sets up the stock WireGuard side of the benchmark by running wg, ip, sysctl and nft as shell
 * commands in the lab's namespaces. startStockPair makes two key pairs, starts wireguard-go in c1
 * and in the exit, and configures each as the other's peer. enterPlainPeer needs that pair's exit
 * public key: it adds the exit device to the backend's state file, restarts the backend, opens the
 * relay's plain leg and waits for c1 to list the new member. stockRouting and plainRouting switch
 * forwarding and NAT around W and R rounds; turning either off sets the exit's ip_forward back to
 * 0. chooseStockBinary picks the wireguard-go to run.
 */
#include "StockPeers.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "TestBackend.h"

namespace e2e::bench {

namespace {

// wireguard-go's control sockets live in one folder for all namespaces: each
// device needs a name of its own.
const std::string kWgC1Device = "e2wc" + std::to_string(getpid() % 100000);
// The pid modulo 100000 keeps names short and distinct between concurrent runs: pid 1234567 gives
// "e2we34567", nine characters, within Linux's interface name limit.
const std::string kWgExitDevice = "e2we" + std::to_string(getpid() % 100000);
constexpr const char* kWgC1 = "10.213.0.1";
constexpr const char* kWgExit = "10.213.0.2";
constexpr uint16_t kWgC1Port = 51831, kWgExitPort = 51830;
// The relay's socket for the stock peer, beside its own port.
constexpr uint16_t kPlainLegPort = 40100;
constexpr const char* kPlainPeerName = "wgstock";
constexpr const char* kInetDevice = "e2up0";  // the exit's veth to inet

// The key pair by wg itself, the secret in a file of the lab's folder only.
bool stockKeys(Lab& lab, const std::string& name, std::string& keyFile, std::string& publicKey) {
    // Creates the file first so its path exists for the redirection; an empty path means the write
    // failed.
    keyFile = lab.writeFile(name, "");
    // Subshells: run() and capture() append their own redirections, which
    // would win over ours.
    if (keyFile.empty() || lab.run("(umask 077; wg genkey > " + keyFile + ")") != 0) return false;
    // The public key is derived from the private key file; trailing newlines and spaces are then
    // trimmed.
    publicKey = lab.capture("(wg pubkey < " + keyFile + ")");
    while (!publicKey.empty() && (publicKey.back() == '\n' || publicKey.back() == ' ')) publicKey.pop_back();
    // A WireGuard key is 32 bytes, which is 44 characters of base64; any other length means wg
    // failed.
    return publicKey.size() == 44;
}

// 172.30.0.0/16 plus the tunnel id: the address the engine gives a peer.
std::string virtualAddress(uint32_t id) {
    return "172.30." + std::to_string((id >> 8) & 255) + "." + std::to_string(id & 255);
}

// Polls every 50 ms for up to 10 s until wireguard-go has created its device in ns.
bool waitLink(Lab& lab, const std::string& ns, const std::string& device) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        if (lab.run("ip -n " + ns + " link show " + device) == 0) return true;
        std::this_thread::sleep_for(Millis(50));
    }
    return false;
}

std::string firstLine(const std::string& command) {
    std::string out;
    // stderr is merged so a version printed there still counts; stdin from /dev/null keeps the
    // program from waiting on input.
    if (FILE* p = popen((command + " 2>&1 </dev/null").c_str(), "r")) {
        char buf[256];
        if (fgets(buf, sizeof buf, p)) out = buf;
        // Reads the remaining output before pclose waits for the program.
        while (fgets(buf, sizeof buf, p)) {
        }
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

}  // namespace

// Chooses in order: the variable when set and non-empty, then the fetched binary when executable,
// then the bare name for a PATH lookup.
StockBinary chooseStockBinary() {
    StockBinary b;
    // Where scripts/fetch-modern-wireguard-go.sh unpacks the package.
    const std::string unpacked = VELMO_BENCH_MODERN_WIREGUARD_GO_DIR;
    const std::string fetched = unpacked + "/usr/bin/wireguard-go";
    if (const char* named = std::getenv("VELMO_BENCH_WIREGUARD_GO"); named && *named) {
        b.path = named;
        b.origin = "named by VELMO_BENCH_WIREGUARD_GO";
    } else if (access(fetched.c_str(), X_OK) == 0) {
        b.path = fetched;
        b.origin = "fetched by scripts/fetch-modern-wireguard-go.sh";
    } else {
        b.path = "wireguard-go";
        b.origin = "the stock one on PATH (no newer one fetched)";
    }
    // The fetch script notes the package's version beside what it unpacked.
    if (b.path == fetched) {
        // Only runs when the path equals the fetched one, which also covers a variable naming that
        // same path.
        std::ifstream note(unpacked + "/.version");
        std::string package;
        if (std::getline(note, package)) b.origin += ", package " + package;
    }
    // An empty version means the program printed nothing at all.
    b.version = firstLine(b.path + " --version");
    return b;
}

StockPair startStockPair(Lab& lab, const std::string& binary) {
    StockPair r;
    std::string c1Key, exitKey, c1Public;
    // A key failure returns up false with both pids at -1.
    if (!stockKeys(lab, "wg-c1.key", c1Key, c1Public) || !stockKeys(lab, "wg-exit.key", exitKey, r.exitPublic))
        return r;
    const std::string c1 = lab.node("c1").ns, exit = lab.node("exit").ns;
    // With -f wireguard-go stays in the foreground, so the spawned pid is the device's process
    // that the benchmark measures.
    r.c1 = lab.processes().spawn({"ip", "netns", "exec", c1, binary, "-f", kWgC1Device}, "wg-c1.log",
                                 {"WG_PROCESS_FOREGROUND=1"});
    r.exit = lab.processes().spawn({"ip", "netns", "exec", exit, binary, "-f", kWgExitDevice}, "wg-exit.log",
                                   {"WG_PROCESS_FOREGROUND=1"});
    // Each step runs only if the ones before succeeded, and the devices must exist before wg set.
    // c1 sends inet's and the exit's tunnel address to the exit, while the exit accepts only c1's
    // tunnel address. Both devices get MTU 1420.
    r.up = waitLink(lab, c1, kWgC1Device) && waitLink(lab, exit, kWgExitDevice) &&
           lab.run("ip netns exec " + c1 + " wg set " + kWgC1Device + " private-key " + c1Key + " listen-port " +
                   std::to_string(kWgC1Port) + " peer " + r.exitPublic + " allowed-ips " + kInetIp + "/32," +
                   kWgExit + "/32 endpoint " + kExitIp + ":" + std::to_string(kWgExitPort)) == 0 &&
           lab.run("ip netns exec " + exit + " wg set " + kWgExitDevice + " private-key " + exitKey +
                   " listen-port " + std::to_string(kWgExitPort) + " peer " + c1Public + " allowed-ips " + kWgC1 +
                   "/32 endpoint " + lab.node("c1").ip + ":" + std::to_string(kWgC1Port)) == 0 &&
           lab.run("ip -n " + c1 + " addr add " + kWgC1 + "/24 dev " + kWgC1Device) == 0 &&
           lab.run("ip -n " + exit + " addr add " + kWgExit + "/24 dev " + kWgExitDevice) == 0 &&
           lab.run("ip -n " + c1 + " link set " + kWgC1Device + " mtu 1420 up") == 0 &&
           lab.run("ip -n " + exit + " link set " + kWgExitDevice + " mtu 1420 up") == 0;
    return r;
}

PlainPeer enterPlainPeer(System& system, const StockPair& pair) {
    PlainPeer peer;
    Lab& lab = system.lab();
    // Parsing without exceptions: malformed text gives a discarded value, which is not an object,
    // so network stays null.
    nlohmann::json state = nlohmann::json::parse(lab.readFile("backend-state.json"), nullptr, false);
    // When several networks share the name, the last match is used.
    nlohmann::json* network = nullptr;
    if (state.is_object())
        for (auto& n : state["networks"])
            if (n.value("name", "") == kNetworkName) network = &n;
    if (network == nullptr) {
        peer.why = "the backend state has no network";
        return peer;
    }
    uint32_t c1Id = 0;
    std::string c1Public;
    for (const auto& p : (*network)["peers"])
        if (p.value("peer_name", "") == "c1") {
            // 0 stands for a missing id and is rejected below, as are an empty key, a zero next id
            // and an undecodable salt.
            c1Id = p.value("peer_id", 0u);
            c1Public = p["peer_data"].value("public_key", "");
        }
    // The stock peer takes next_peer_id, which is then advanced so the backend hands it out no
    // more.
    const uint32_t id = network->value("next_peer_id", 0u);
    auto salt = velmo_test::b64Decode(network->value("salt_pin", ""));
    if (c1Id == 0 || c1Public.empty() || id == 0 || !salt) {
        peer.why = "the backend state lacks c1's record or the network's salt";
        return peer;
    }
    // The value the network's members check: the fixture's own Argon2d and SHA-512.
    std::string secured = velmo_test::securedValue(velmo_test::pinHash(system.pin, *salt), pair.exitPublic);
    (*network)["peers"].push_back({{"peer_id", id},
                                   {"peer_name", kPlainPeerName},
                                   {"live", true},
                                   {"peer_data",
                                    {{"server", false},
                                     {"public_key", pair.exitPublic},
                                     {"secured", secured},
                                     {"b_os", 1},
                                     {"stopped", false}}}});
    (*network)["next_peer_id"] = id + 1;
    // The backend is stopped before its state file is overwritten, then started again on the
    // edited file.
    system.stopBackend();
    if (lab.writeFile("backend-state.json", state.dump()).empty() || !system.startBackend()) {
        peer.why = "the backend did not come back with the stock peer: " + system.error();
        return peer;
    }
    // The leg spec has the form "peer=c1@legport,exit:port"; with ids 7 and 3 it starts
    // "7=3@40100,".
    const std::string leg = std::to_string(id) + "=" + std::to_string(c1Id) + "@" + std::to_string(kPlainLegPort) +
                            "," + kExitIp + ":" + std::to_string(kWgExitPort);
    // Any answer other than exactly "ok" counts as refused.
    if (std::string answer = system.relayCommand("plain-leg " + leg); answer != "ok") {
        peer.why = "the relay refused the plain leg: " + answer;
        return peer;
    }
    peer.address = virtualAddress(id);
    peer.c1Address = virtualAddress(c1Id);
    // The exit's wireguard-go gets the relay's plain-leg port as c1's endpoint, so its packets to
    // c1 pass through the relay.
    if (lab.run("ip netns exec " + lab.node("exit").ns + " wg set " + kWgExitDevice + " peer " + c1Public +
                " allowed-ips " + peer.c1Address + "/32 endpoint " + kRelayIp + ":" + std::to_string(kPlainLegPort)) !=
        0) {
        peer.why = "wg did not take c1's key";
        return peer;
    }
    // The nodes learn the new member from the exchange a raised relay
    // configuration starts.
    for (int round = 0; round < 10 && !peer.up; ++round) {
        system.relayCommand("raise-config");
        auto deadline = Clock::now() + std::chrono::seconds(3);
        // Checks c1's status every 250 ms for up to 3 s per raise; after 10 raises, about 30 s, it
        // gives up.
        while (Clock::now() < deadline && !peer.up) {
            nlohmann::json s = system.status("c1");
            if (s.is_object() && s.contains("ok"))
                for (const auto& n : s["ok"].value("nodes", nlohmann::json::array()))
                    if (n.value("id", 0u) == id && n.value("active", false)) peer.up = true;
            if (!peer.up) std::this_thread::sleep_for(Millis(250));
        }
    }
    if (!peer.up) peer.why = "c1 never listed the stock peer active";
    return peer;
}

bool stockRouting(Lab& lab, bool on) {
    // Setting up stops at the first failing step and leaves the earlier ones in place; a later
    // call with on false removes them.
    const std::string c1 = lab.node("c1").ns, exit = lab.node("exit").ns;
    const std::string toExit = std::string(kExitIp) + "/32 dev " + lab.node("c1").veth;
    // /32 routes are more specific than any of our client's: inet through
    // wireguard-go, and wireguard-go's own datagrams to the exit over the
    // bridge rather than into our tunnel.
    if (on)
        return lab.run("ip -n " + c1 + " route add " + toExit) == 0 &&
               lab.run("ip -n " + c1 + " route add " + std::string(kInetIp) + "/32 dev " + kWgC1Device) == 0 &&
               lab.run("ip netns exec " + exit + " sysctl -qw net.ipv4.ip_forward=1") == 0 &&
               lab.run("ip netns exec " + exit +
                       " nft 'add table ip e2ebench; add chain ip e2ebench post { type nat hook postrouting priority "
                       "100; }; add rule ip e2ebench post oifname \"" + kInetDevice + "\" masquerade'") == 0;
    // Teardown ignores each removal's result, so it also works after a partial set-up; only the
    // sysctl's result is returned.
    lab.run("ip -n " + c1 + " route del " + std::string(kInetIp) + "/32 dev " + kWgC1Device);
    lab.run("ip -n " + c1 + " route del " + toExit);
    lab.run("ip netns exec " + exit + " nft delete table ip e2ebench");
    return lab.run("ip netns exec " + exit + " sysctl -qw net.ipv4.ip_forward=0") == 0;
}

bool plainRouting(Lab& lab, const PlainPeer& peer, bool on) {
    // DNAT sends what arrives on the wireguard-go device for the stock peer's address to inet, and
    // masquerade puts the exit's inet address as the source so that answers return to the exit.
    const std::string exit = lab.node("exit").ns;
    // The /32 to c1 beats the exit's own route for the virtual network, so it
    // lives only for R rounds (T's answers go through our exit node).
    if (on)
        return lab.run("ip -n " + exit + " route add " + peer.c1Address + "/32 dev " + kWgExitDevice) == 0 &&
               lab.run("ip netns exec " + exit + " sysctl -qw net.ipv4.ip_forward=1") == 0 &&
               lab.run("ip netns exec " + exit +
                       " nft 'add table ip e2ebenchr; add chain ip e2ebenchr pre { type nat hook prerouting priority "
                       "-100; }; add rule ip e2ebenchr pre iifname \"" + kWgExitDevice + "\" ip daddr " +
                       peer.address + " dnat to " + kInetIp + "; add chain ip e2ebenchr post { type nat hook "
                       "postrouting priority 100; }; add rule ip e2ebenchr post oifname \"" + kInetDevice +
                       "\" masquerade'") == 0;
    // As in stockRouting, only the sysctl's result decides the return value.
    lab.run("ip -n " + exit + " route del " + peer.c1Address + "/32 dev " + kWgExitDevice);
    lab.run("ip netns exec " + exit + " nft delete table ip e2ebenchr");
    return lab.run("ip netns exec " + exit + " sysctl -qw net.ipv4.ip_forward=0") == 0;
}

}  // namespace e2e::bench
