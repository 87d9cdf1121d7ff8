/*
 * Builds and drives the whole end-to-end system inside the lab and then checks what it leaked.
 * setUp must come first: it starts the lab, the inet services, the backend's certificates and
 * state file, the backend, the relay and the node services, then connects the exit socket.
 * startAll follows, and its order matters because c2 starts with the hash stored from c1's status.
 * The relay is driven by one-line commands over its stdin and stdout pipes, and startRelay and
 * relayCommand share the relayPending_ buffer of unread output. The secrets made in the
 * constructor are what scanForSecrets later looks for in the lab's files and in the nodes' data
 * replies.
 */
#include "E2eSystem.h"

#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <thread>

#include "ChildStart.h"
#include "RedactedJson.h"

namespace e2e {

namespace {

// Each random byte becomes two lowercase hex digits, high nibble first, so the result is always 2
// * bytes characters long; byte 0xa7 gives "a7".
std::string randomHex(size_t bytes) {
    std::vector<unsigned char> b(bytes);
    RAND_bytes(b.data(), int(bytes));
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (auto c : b) out += hex[c >> 4], out += hex[c & 15];
    return out;
}

// Room for four characters per started group of three bytes, plus one for the NUL that
// EVP_EncodeBlock writes; the resize to its count drops that NUL. 32 bytes need 45 chars, and the
// result is 44 chars ending in one '='.
std::string b64Standard(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    out.resize(size_t(n));
    return out;
}

// Standard or URL-safe, padded or not; nullopt when it is not base64.
std::optional<std::string> b64Decode(std::string text) {
    // The URL-safe alphabet is mapped onto the standard one, and padding is restored below,
    // because EVP_DecodeBlock accepts only padded standard base64.
    for (char& c : text) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    while (text.size() % 4) text += '=';
    // Three bytes per four characters is the most the decoder can write.
    std::string out(text.size() / 4 * 3, '\0');
    // EVP_DecodeBlock counts the zero bytes that padding stands for, so the pad count is taken off
    // below. A 43-char key padded to 44 gives n = 33 and pad = 1, which leaves 32 bytes.
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    // A negative count means a character outside the alphabet.
    if (n < 0) return std::nullopt;
    size_t pad = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
    out.resize(size_t(n) - pad);
    return out;
}

// The programs under test; VELMO_E2E_SERVICE and VELMO_E2E_CLIENT name other
// builds of them (an ASan build, say).
std::string serviceProgram() {
    // A set but empty variable counts as unset and falls back to the built-in program.
    const char* p = std::getenv("VELMO_E2E_SERVICE");
    return p && *p ? p : VELMO_SERVICE_PROGRAM;
}

std::string clientProgram() {
    const char* p = std::getenv("VELMO_E2E_CLIENT");
    return p && *p ? p : VELMO_CLIENT_PROGRAM;
}

}  // namespace

// The checks run in order (root, then the tools, then the two programs), and the first failure is
// the reason returned.
std::optional<std::string> systemMissing() {
    if (geteuid() != 0) return "needs root (network namespaces)";
    for (const char* tool : {"ip", "nsenter", "unshare", "ss"})
        if (!wglab::haveTool(tool)) return std::string("needs the tool ") + tool;
    // The placeholders of programs whose module has not landed yet say so.
    for (const std::string& path : {serviceProgram(), clientProgram()}) {
        // A missing or unreadable file reads as empty, which is reported as not built.
        std::ifstream in(path, std::ios::binary);
        std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (image.empty()) return path + " is not built";
        if (image.find("is not built yet") != std::string::npos)
            return path + " is still a placeholder (its module has not landed)";
    }
    return std::nullopt;
}

System::System() {
    // Three random bytes give 0 to 16777215; modulo 900000 plus 100000 always yields six digits,
    // 100000 to 999999. For example, "0f4240" is 1000000, which leaves 100000 and gives PIN
    // "200000".
    pin = std::to_string(100000 + (std::stoul(randomHex(3), nullptr, 16) % 900000));
    // The credential reads "e2e-" plus 8 hex digits, a colon, then 32 hex digits; secrets() also
    // lists the part after the colon on its own.
    credential = "e2e-" + randomHex(4) + ":" + randomHex(16);
    relayToken = randomHex(8);
    // One 32-hex-digit instance key per node, which startRequest sends as "instanceKey".
    for (const char* n : {"exit", "c1", "c2"}) instanceKeys[n] = randomHex(16);
}

System::~System() {
    // The clients go before their services, the services before the lab.
    velmo_.clear();
    exitSocket_.close();
    // The pipes are closed here only for the last relay; startRelay closes those of an earlier one
    // when it restarts.
    if (relayPipes_.in >= 0) close(relayPipes_.in);
    if (relayPipes_.out >= 0) close(relayPipes_.out);
}

// Each step needs the ones before it, and the first failure returns with error_ set.
bool System::setUp(bool secondClient, bool services) {
    if (!lab_.setUp()) {
        error_ = lab_.error();
        return false;
    }
    inet_ = std::make_unique<InetServices>(lab_.inet(), kInetIp);
    if (!inet_->start()) {
        error_ = inet_->error();
        return false;
    }
    // The backend program makes the certificates into the lab directory; server.pem is read by
    // startBackend and ca.pem by every node's settings.
    if (lab_.run(std::string(VELMO_TEST_BACKEND_PROGRAM) + " --make-certs " + lab_.dir() + " --san-ip " +
                 kBackendIp) != 0) {
        error_ = "the test backend made no certificates";
        return false;
    }
    // The exit's first "set" registers the network with the PIN; the file
    // carries it across a backend outage.
    nlohmann::json state{{"credential", credential},
                         {"relay_data",
                          {{"relay_ip", kRelayIp}, {"relay_port", kRelayPort}, {"relay_token", relayToken}}},
                         {"networks", nlohmann::json::array()}};
    // writeFile yields the path written, so an empty result means the write failed.
    if (lab_.writeFile("backend-state.json", state.dump()).empty()) {
        error_ = "cannot write the backend state";
        return false;
    }
    // The relay starts with relayInstance, which is 1 unless a test has changed it.
    if (!startBackend() || !startRelay(relayInstance)) return false;
    if (!services) return true;
    // c2 is started only when secondClient is set.
    for (const char* n : {"exit", "c1", "c2"})
        if ((secondClient || std::string(n) != "c2") && !startService(n)) return false;
    // The comma expression sets error_ and then yields false as the result.
    return exitSocket_.connect(lab_.socketPath("exit"), 10000) || (error_ = "no exit socket", false);
}

// Each node gets its own log directory. The mkdir result is ignored, so an existing directory from
// an earlier start is fine, and the settings file's path is returned for VELMO_CONFIG.
std::string System::settingsFor(const std::string& node) {
    std::string logs = lab_.dir() + "/logs-" + node;
    mkdir(logs.c_str(), 0700);
    nlohmann::json s{{"backendHost", std::string(kBackendIp) + ":" + std::to_string(kBackendPort)},
                     {"caFile", lab_.dir() + "/ca.pem"},
                     {"backendCredential", credential},
                     {"logDirectory", logs}};
    return lab_.writeFile("velmo-" + node + ".conf", s.dump());
}

// The backend runs in the backend node's network namespace through the enterNet prefix.
bool System::startBackend() {
    std::vector<std::string> argv = Lab::enterNet(lab_.node("backend").ns);
    for (std::string a : {std::string(VELMO_TEST_BACKEND_PROGRAM), std::string("--address"), std::string(kBackendIp),
                          std::string("--port"), std::to_string(kBackendPort), std::string("--cert"),
                          lab_.dir() + "/server.pem", std::string("--state"), lab_.dir() + "/backend-state.json"})
        argv.push_back(a);
    backend_ = lab_.processes().spawn(argv, "backend.log");
    // Readiness is the word "listening" in its log, checked every 20 ms; a dead process ends the
    // wait early, and the log goes into the error.
    auto deadline = Clock::now() + velmo_test::kChildStartDeadline;
    while (Clock::now() < deadline) {
        if (lab_.readFile("backend.log").find("listening") != std::string::npos) return true;
        if (!lab_.processes().alive(backend_)) break;
        std::this_thread::sleep_for(Millis(20));
    }
    error_ = "the test backend did not listen: " + lab_.readFile("backend.log");
    return false;
}

void System::stopBackend() {
    // backend_ is reset so that a second stop does nothing.
    if (backend_ > 0) lab_.processes().stop(backend_);
    backend_ = -1;
}

// The relay's stdin is relayPipes_.in and its stdout relayPipes_.out. Old pipes and stale output
// are dropped so a previous relay's lines are never taken as answers.
bool System::startRelay(uint64_t instance) {
    relayInstance = instance;
    if (relayPipes_.in >= 0) close(relayPipes_.in);
    if (relayPipes_.out >= 0) close(relayPipes_.out);
    relayPipes_ = {};
    relayPending_.clear();
    std::vector<std::string> argv = Lab::enterNet(lab_.node("relay").ns);
    for (std::string a : {std::string(VELMO_TEST_RELAY_PROGRAM), std::string("--address"), std::string(kRelayIp),
                          std::string("--port"), std::to_string(kRelayPort), std::string("--token"), relayToken,
                          std::string("--instance"), std::to_string(instance)})
        argv.push_back(a);
    relay_ = lab_.processes().spawn(argv, "relay.log", {}, &relayPipes_);
    std::string line;
    auto deadline = Clock::now() + velmo_test::kChildStartDeadline;
    // Reads only until the first complete line; anything after it stays in relayPending_ for
    // relayCommand.
    while (Clock::now() < deadline && relayPending_.find('\n') == std::string::npos) {
        pollfd p{relayPipes_.out, POLLIN, 0};
        // The 100 ms poll timeout lets the deadline be checked even while the relay is silent; a
        // read of zero (EOF) or an error ends the wait.
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        ssize_t n = read(relayPipes_.out, buf, sizeof buf);
        if (n <= 0) break;
        relayPending_.append(buf, size_t(n));
    }
    size_t nl = relayPending_.find('\n');
    // The first line must begin with "listening".
    if (nl == std::string::npos || relayPending_.rfind("listening", 0) != 0) {
        error_ = "the test relay did not listen: " + lab_.readFile("relay.log");
        return false;
    }
    relayPending_.erase(0, nl + 1);
    return true;
}

void System::killRelay() {
    // The pipes stay open until the next startRelay or the destructor.
    if (relay_ > 0) lab_.processes().kill(relay_);
    relay_ = -1;
}

// One request line, one answer line: the answer is the next complete line of relay output, waited
// for up to 5 s. Returns "" on a short write, on timeout or on EOF.
std::string System::relayCommand(const std::string& line) {
    std::string data = line + "\n";
    if (write(relayPipes_.in, data.data(), data.size()) != ssize_t(data.size())) return "";
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (relayPending_.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd p{relayPipes_.out, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[65536];
        ssize_t n = read(relayPipes_.out, buf, sizeof buf);
        if (n <= 0) break;
        relayPending_.append(buf, size_t(n));
    }
    size_t nl = relayPending_.find('\n');
    if (nl == std::string::npos) return "";
    std::string answer = relayPending_.substr(0, nl);
    relayPending_.erase(0, nl + 1);
    return answer;
}

std::set<uint32_t> System::relayIdsOf(const std::string& node) {
    std::set<uint32_t> ids;
    // Endpoints read "ADDRESS PORT".
    const std::string prefix = lab_.node(node).ip + " ";
    for (const auto& [id, endpoint] : relayRegistrations())
        if (endpoint.rfind(prefix, 0) == 0) ids.insert(uint32_t(std::stoul(id)));
    return ids;
}

bool System::raiseConfigOnMembership(const std::string& node, bool present, double seconds) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(int64_t(seconds * 1000));
    for (;;) {
        // The membership is looked at once before the deadline is checked, so even zero seconds
        // gets one look. Returns whether the relay answered "ok" to the raise.
        if (relayIdsOf(node).empty() != present) return relayCommand("raise-config") == "ok";
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(Millis(50));
    }
    error_ = node + (present ? " did not register with the relay" : " did not leave the relay");
    return false;
}

std::map<std::string, std::string> System::relayRegistrations() {
    std::map<std::string, std::string> out;
    // Parsing without exceptions turns an empty or broken answer into a discarded value, so this
    // yields an empty map.
    auto stats = nlohmann::json::parse(relayCommand("stats"), nullptr, false);
    if (stats.is_object() && stats.contains("registered") && stats["registered"].is_object())
        for (const auto& [id, endpoint] : stats["registered"].items())
            if (endpoint.is_string()) out[id] = endpoint.get<std::string>();
    return out;
}

bool System::followRelayMembership(std::map<std::string, std::string>& known) {
    std::map<std::string, std::string> now = relayRegistrations();
    // Unchanged registrations return false without any command; below, known is updated even when
    // the raise is not answered "ok".
    if (now == known) return false;
    known = std::move(now);
    return relayCommand("raise-config") == "ok";
}

bool System::raiseConfigWhenRegistered(const std::map<std::string, std::string>& before, size_t count,
                                       double seconds) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(int64_t(seconds * 1000));
    while (Clock::now() < deadline) {
        // Counts the ids that are new or moved to another endpoint; ids that vanished do not
        // count. With before {1: "A 5000"} and now {1: "A 5001", 2: "B 5000"}, moved is 2.
        size_t moved = 0;
        for (const auto& [id, endpoint] : relayRegistrations()) {
            auto it = before.find(id);
            if (it == before.end() || it->second != endpoint) ++moved;
        }
        if (moved >= count) return relayCommand("raise-config") == "ok";
        std::this_thread::sleep_for(Millis(100));
    }
    return false;
}

bool System::startService(const std::string& node) {
    std::string settings = settingsFor(node);
    // The service runs inside the node's namespaces through the lab's enter prefix, in console
    // mode.
    std::vector<std::string> argv = lab_.enter(node);
    argv.push_back(serviceProgram());
    argv.push_back("/RunConsole");
    // A system bus that does not exist: the exit's firewall step must never
    // reach a firewalld of the host running the tests.
    pid_t pid = lab_.processes().spawn(argv, "service-" + node + ".log",
                                       {"VELMO_CONFIG=" + settings,
                                        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + lab_.dir() + "/no-system-bus"});
    // The pid is stored before readiness is known, so killService can still stop a service whose
    // start failed.
    services_[node] = pid;
    std::string socket = lab_.socketPath(node);
    auto deadline = Clock::now() + velmo_test::kChildStartDeadline;
    while (Clock::now() < deadline) {
        ServiceSocket s;
        // Ready means the socket file exists and a connect succeeds within 200 ms; that probe
        // socket is dropped on each pass.
        if (access(socket.c_str(), F_OK) == 0 && s.connect(socket, 200)) return true;
        if (!lab_.processes().alive(pid)) break;
        std::this_thread::sleep_for(Millis(50));
    }
    error_ = "the service of " + node + " made no socket: " + lab_.readFile("service-" + node + ".log");
    return false;
}

void System::killService(const std::string& node) {
    // The harness's own exit connection is closed first; status() connects again when it next
    // needs one.
    if (node == "exit") exitSocket_.close();
    auto it = services_.find(node);
    if (it != services_.end()) lab_.processes().kill(it->second);
    // Erasing an absent node does nothing.
    services_.erase(node);
}

bool System::startVelmo(const std::string& node) {
    std::vector<std::string> argv = lab_.enter(node);
    argv.push_back(clientProgram());
    Pipes pipes;
    // The channel speaks over the child's stdin and stdout; its stderr goes to the named file.
    pid_t pid = lab_.processes().spawn(argv, "velmo-" + node + ".stderr", {}, &pipes);
    // A failed spawn returns false without setting error_.
    if (pid <= 0) return false;
    velmoPids_[node] = pid;
    velmo_[node] = std::make_unique<VelmoChannel>(pipes.in, pipes.out);
    // The first reply comes once the program is up.
    const auto startMs = std::chrono::milliseconds(velmo_test::kChildStartDeadline).count();
    // NativeInit's timeout is the child start deadline in milliseconds; its "result" must be 0,
    // and a missing one reads as -1, which fails.
    nlohmann::json init = velmo_[node]->call("NativeInit", nullptr, static_cast<int>(startMs));
    if (!init.is_object() || init.value("result", -1) != 0) {
        error_ = "velmo of " + node + " did not connect: " + redactedDump(init) + " " +
                 lab_.readFile("velmo-" + node + ".stderr");
        return false;
    }
    return true;
}

// std::map::at throws std::out_of_range for a node whose velmo was not started.
VelmoChannel& System::velmo(const std::string& node) { return *velmo_.at(node); }

// The "hash" form uses c1Hash and c1HashRecordId, so it works only after startClient("c1") has
// stored them; instanceKeys.at throws for a node other than the three.
nlohmann::json System::startRequest(const std::string& node, bool withHash) const {
    nlohmann::json start{{"isServer", node == "exit"},
                         {"serverName", kNetworkName},
                         // An exit node is a server only under the network's own name.
                         {"nodeName", node == "exit" ? std::string(kNetworkName) : node},
                         {"instanceKey", instanceKeys.at(node)}};
    if (withHash) {
        start["type"] = "hash";
        start["hashPassword"] = c1Hash;
        start["hashRecordId"] = c1HashRecordId;
    } else {
        start["type"] = "password";
        start["password"] = pin;
    }
    return {{"req", 100}, {"start", start}};
}

nlohmann::json System::status(const std::string& node) {
    nlohmann::json request{{"req", 100}, {"status", 1}};
    if (node == "exit") {
        // The exit is asked over exitSocket_, with the connection made again if needed; a client
        // is asked through its velmo. Both wait up to 5 s.
        if (!exitSocket_.connect(lab_.socketPath("exit"), 2000)) return nullptr;
        return exitSocket_.call(request, 5000);
    }
    auto it = velmo_.find(node);
    return it == velmo_.end() ? nullptr : it->second->service(request, nullptr, 5000);
}

double System::waitRun(const std::string& node, double seconds) {
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(int64_t(seconds * 1000));
    // Polls every 250 ms. The exit is ready on "run" alone; a client also needs a listed node that
    // is both isServer and active. Returns the seconds taken.
    while (Clock::now() < deadline) {
        nlohmann::json s = status(node);
        if (s.is_object() && s.contains("ok") && s["ok"].value("current", "") == "run") {
            bool ready = node == "exit";
            for (const auto& n : s["ok"].value("nodes", nlohmann::json::array()))
                if (n.value("isServer", false) && n.value("active", false)) ready = true;
            if (ready) return secondsSince(start);
        }
        // A build without runs will not change its mind.
        if (s.is_object() && s.contains("ok") && s["ok"].value("lastError", "") == kRunsMissing) return -1;
        std::this_thread::sleep_for(Millis(250));
    }
    return -1;
}

bool System::startExit() {
    // The start frame waits up to 10 s, and its "ok" must be 0.
    nlohmann::json r = exitSocket_.call(startRequest("exit", false), 10000);
    if (!r.is_object() || r.value("ok", -1) != 0) {
        error_ = "the exit refused its start: " + redactedDump(r);
        return false;
    }
    if (waitRun("exit", 30) < 0) {
        nlohmann::json s = status("exit");
        // notYet_ marks the failure as the build lacking runs, so a test can tell it from a real
        // fault.
        if (s.is_object() && s["ok"].value("lastError", "") == kRunsMissing) notYet_ = kRunsMissing;
        error_ = "the exit did not run: " + redactedDump(s);
        return false;
    }
    return true;
}

bool System::startClient(const std::string& node, bool withHash) {
    // The node's velmo is launched on first use and kept for later starts.
    if (!velmo_.count(node) && !startVelmo(node)) return false;
    nlohmann::json r = velmo(node).service(startRequest(node, withHash));
    if (!r.is_object() || r.value("ok", -1) != 0) {
        error_ = node + " refused its start: " + redactedDump(r);
        return false;
    }
    // A relay raises its configuration id when its membership changes, and
    // the running nodes learn a new client from the exchange that follows;
    // the client has stored its key before it registers. The first client
    // too: the exit's own first exchange may come before the client's.
    if (!raiseConfigOnMembership(node, true, 15)) return false;
    if (waitRun(node, 30) < 0) {
        error_ = node + " did not run: " + redactedDump(status(node));
        return false;
    }
    // c1's status echoes its hash and record id under "auth"; they become c2's credentials and are
    // also among the secrets.
    if (node == "c1") {
        nlohmann::json s = status("c1");
        c1Hash = s["ok"]["auth"].value("hashPassword", "");
        c1HashRecordId = s["ok"]["auth"].value("hashRecordId", "");
    }
    return true;
}

// Stops at the first failure; c2 cannot come before c1 because its start uses c1's hash.
bool System::startAll() { return startExit() && startClient("c1", false) && startClient("c2", true); }

std::string System::dataReply(const std::string& node) {
    nlohmann::json request{{"req", 100}, {"data", "allMessages"}};
    std::string raw;
    if (node == "exit") {
        // The exit is asked over a fresh socket of its own rather than exitSocket_, and the raw
        // frame text is returned. A client fills raw through its velmo. Either way the result is
        // "" when no reply came.
        ServiceSocket s;
        if (!s.connect(lab_.socketPath("exit"), 2000) || !s.sendFrame(request.dump()) || !s.readFrame(raw, 5000))
            return "";
        return raw;
    }
    auto it = velmo_.find(node);
    if (it != velmo_.end()) it->second->service(request, &raw, 5000);
    return raw;
}

std::vector<std::string> System::secrets() const {
    // Without a ':' find yields npos, and npos + 1 is 0, so the third entry would be the whole
    // credential.
    std::vector<std::string> out{pin, credential, credential.substr(credential.find(':') + 1)};
    for (const auto& [node, key] : instanceKeys) out.push_back(key);
    if (!c1Hash.empty()) {
        out.push_back(c1Hash);
        // The hash is also listed as standard base64, padded and unpadded, so a copy in another
        // alphabet or padding is still found.
        if (auto raw = b64Decode(c1Hash)) {
            std::string standard = b64Standard(*raw);
            out.push_back(standard);
            std::string unpadded = standard.substr(0, standard.find('='));
            out.push_back(unpadded);
        }
    }
    return out;
}

std::vector<std::string> System::scanForSecrets() {
    std::vector<std::string> findings;
    // The public keys the backend keeps are the only 32-byte keys that may show.
    std::set<std::string> publicKeys;
    std::string state = lab_.readFile("backend-state.json");
    auto parsed = nlohmann::json::parse(state, nullptr, false);
    if (parsed.is_object())
        for (const auto& net : parsed.value("networks", nlohmann::json::array()))
            for (const auto& peer : net.value("peers", nlohmann::json::array()))
                if (peer.contains("peer_data"))
                    if (auto raw = b64Decode(peer["peer_data"].value("public_key", ""))) publicKeys.insert(*raw);
    std::vector<std::pair<std::string, std::string>> texts;
    for (const std::string& path : lab_.files()) {
        std::string name = path.substr(path.rfind('/') + 1);
        // Inputs of the harness: the settings hold the credential, the state
        // file the backend's own records, the certificates their keys.
        if (name.rfind("velmo-", 0) == 0 && name.size() > 5 && name.substr(name.size() - 5) == ".conf") continue;
        if (name == "backend-state.json" || name == "ca.pem" || name == "server.pem") continue;
        texts.emplace_back(path, lab_.readFile(path));
    }
    // Each node's data reply is scanned like a file, labelled by its node.
    for (const char* node : {"exit", "c1", "c2"}) texts.emplace_back(std::string("data reply of ") + node, dataReply(node));
    const std::vector<std::string> known = secrets();
    // 43 base64 characters carry 258 bits, just over a 32-byte key, with an optional '='; both
    // alphabets match.
    static const std::regex keyText("[A-Za-z0-9+/_-]{43}=?");
    for (const auto& [where, text] : texts) {
        for (const std::string& s : known)
            if (s.size() >= 6 && text.find(s) != std::string::npos) findings.push_back(where + ": holds a secret");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), keyText); it != std::sregex_iterator(); ++it) {
            std::string token = it->str();
            // Only a whole token: not a slice of a longer base64 run.
            size_t at = size_t(it->position());
            auto isB64 = [](char c) { return std::isalnum(uint8_t(c)) || c == '+' || c == '/' || c == '_' || c == '-'; };
            // A match touching another base64 character on either side is skipped.
            if ((at > 0 && isB64(text[at - 1])) || (at + token.size() < text.size() && isB64(text[at + token.size()])))
                continue;
            auto raw = b64Decode(token);
            if (raw && raw->size() == 32 && !publicKeys.count(*raw))
                findings.push_back(where + ": a 32-byte key text " + token.substr(0, 6) + "...");
        }
    }
    return findings;
}

size_t System::logLines(const std::string& node, const std::string& text) const {
    size_t count = 0;
    // Looks in Velmo_c.0.txt through Velmo_c.9.txt of the node's log directory and counts each
    // non-overlapping occurrence of the text, so a line holding it twice counts twice.
    for (int i = 0; i < 10; ++i) {
        const std::string log = lab_.readFile(lab_.dir() + "/logs-" + node + "/Velmo_c." + std::to_string(i) + ".txt");
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
    }
    return count;
}

std::string System::logTails(size_t bytesPerFile) const {
    std::string out;
    for (const std::string& path : lab_.files()) {
        // Inputs hold the credential and keys; they are no log.
        if (path.find(".conf") != std::string::npos || path.find(".pem") != std::string::npos ||
            path.find("backend-state.json") != std::string::npos)
            continue;
        std::string text = lab_.readFile(path);
        // Keeps only the last bytesPerFile bytes: a 5000-byte log with the default 3000 becomes
        // "..." plus its final 3000 bytes.
        if (text.size() > bytesPerFile) text = "..." + text.substr(text.size() - bytesPerFile);
        out += "==== " + path + "\n" + text + "\n";
    }
    return out;
}

}  // namespace e2e
