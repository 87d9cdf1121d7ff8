// Peak resident memory of one backend exchange whose answer is large: a
// 48 MiB JSON array in the authentication answer, the same in the data
// answer, an answer of that size that holds the most the bounds let through,
// the largest answer a real network sends (65,534 peers, every one live), and
// the most peers in the least text (empty records). Each exchange runs in a process of its own (this program again,
// with --client), so the figure is the exchange's alone, not the test
// backend's; the process reads its peak (VmHWM) after resetting it just
// before the exchange.
//
//   bench_backend_answer_memory [MiB]   (the arrays' size; default 48)

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "BackendClient.h"
#include "ResidentSize.h"
#include "TestBackend.h"

namespace {

const std::vector<uint8_t> kHash(64, 0x11);
const char kCredential[] = "bench:pw";

std::string saltPin() { return velmo_test::b64Encode(std::vector<uint8_t>(16, 1)); }
std::string saltSrp() { return velmo_test::b64Encode(std::vector<uint8_t>(16, 2)); }

// "[0,0,...,0]" of about `bytes` characters.
std::string zeroArray(size_t bytes) {
    std::string text;
    text.reserve(bytes + 2);
    text += '[';
    while (text.size() + 2 < bytes) text += "0,";
    text += "0]";
    return text;
}

const char kRelay[] = R"("relay_data":{"relay_ip":"127.0.0.1","relay_port":40000,"relay_token":"1f"})";

// The data answer of a full network: every address of the /16 but the
// network's own, broadcast and the two the service keeps, each a live peer
// with a key and a secured value of their real lengths.
std::string fullNetwork() {
    const int count = 65534;
    const std::string key(43, 'K'), secured(86, 'S');
    std::string text = std::string("{") + kRelay + ",\"live_peers\":[";
    for (int i = 1; i <= count; ++i) text += std::to_string(i) + (i < count ? "," : "");
    text += "],\"peers\":[";
    for (int i = 1; i <= count; ++i) {
        text += R"({"peer_name":"node-)" + std::to_string(i) + R"(","peer_id":)" + std::to_string(i) +
                R"(,"peer_data":{"server":false,"public_key":")" + key + R"(=","secured":")" + secured +
                R"(","stopped":false,"b_os":0}})" + (i < count ? "," : "");
    }
    return text + "]}";
}

// The most records for the least text: as many peers as the bounds let
// through, each an empty record. A record's fixed size, not its text, is what
// such an answer costs.
std::string emptyRecords() {
    std::string text = std::string("{") + kRelay + ",\"peers\":[";
    for (size_t i = 0; i < kMaxNetworkPeers; ++i) text += i ? ",{}" : "{}";
    return text + "]}";
}

// A data answer of `bytes` that the bounds still let through with the most
// they allow held: members holding empty objects (about 160 bytes each once
// parsed, in 11 of text; the keys differ, as a repeated key is held once),
// laid out with blanks before each colon (a long run of blanks would count
// in the lexer's buffers).
std::string atTheBounds(size_t bytes) {
    const int groups = 9, members = 65536;
    auto build = [&](size_t pad) {
        const std::string blanks(pad, ' ');
        std::string text = std::string("{") + kRelay + ",\"x\":[";
        for (int i = 0; i < groups; ++i) {
            text += i ? ",{" : "{";
            for (int m = 0; m < members; ++m) text += (m ? ",\"k" : "\"k") + std::to_string(m) + "\"" + blanks + ":{}";
            text += "}";
        }
        return text + "]}";
    };
    const size_t bare = build(0).size();
    return build(bytes > bare ? (bytes - bare) / (size_t{groups} * members) : 0);
}

// The exchange, in this process: prints "<KiB before> <KiB peak> <message>".
int runClient(const std::string& host) {
    VelmoSettings settings;
    if (!VelmoSettings::Load(settings).ok()) return 1;
    dbRequestContext ctx;
    ctx.authParams = authParameters::makeHash("bench", kHash, false, "", "");
    ctx.ownRecord.peerName = "laptop";
    ctx.ownRecord.data.publicKey = "PUBLICKEY";
    ctx.ownRecord.data.setPinHash(kHash);
    TaskProcessor::sockaddr_union address{};
    OperationResult result;
    std::string errType;
    resetPeakResident();
    long before = residentKiB();
    {
        CBackendClient client(host);
        client.requestNetworkData(result, address, ctx, true, "bench", errType, true, 1, settings);
    }
    long peak = peakResidentKiB();
    printf("%ld %ld %s\n", before, peak, result.ok() ? "success" : result.message.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--client") return runClient(argv[2]);
    size_t mib = argc > 1 ? static_cast<size_t>(std::max(1, atoi(argv[1]))) : 48;

    auto certs = velmo_test::TestCertificates::make();
    char tmpl[] = "/tmp/velmo-answer-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    std::string dir = tmpl;
    std::ofstream(dir + "/ca.pem") << certs.caPem;
    std::ofstream(dir + "/velmo.conf") << nlohmann::json{{"backendCredential", kCredential}, {"caFile", dir + "/ca.pem"}}.dump();
    std::filesystem::permissions(dir + "/velmo.conf",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    setenv("VELMO_CONFIG", (dir + "/velmo.conf").c_str(), 1);

    velmo_test::TestBackend backend;
    backend.setCredential(kCredential);
    std::string error;
    if (!backend.start("127.0.0.1", 0, certs.serverCertPem, certs.serverKeyPem, &error)) {
        fprintf(stderr, "test backend: %s\n", error.c_str());
        return 1;
    }
    backend.addNetworkWithHash("bench", kHash, saltPin(), saltSrp());
    const std::string host = "127.0.0.1:" + std::to_string(backend.port());
    char self[PATH_MAX] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;

    const size_t bytes = mib << 20;
    const std::string salts = "\"salt_pin\":\"" + saltPin() + "\",\"salt_srp\":\"" + saltSrp() + "\"";
    struct Case {
        const char* title;
        velmo_test::Stage stage;
        std::string body;
    } cases[] = {
        {"array in the authentication answer", velmo_test::Stage::Auth,
         "{\"old\":true," + salts + ",\"x\":" + zeroArray(bytes) + "}"},
        {"array in the data answer", velmo_test::Stage::Main,
         std::string("{") + kRelay + ",\"x\":" + zeroArray(bytes) + "}"},
        {"data answer at the bounds", velmo_test::Stage::Main, atTheBounds(bytes)},
        {"full network (65,534 live peers)", velmo_test::Stage::Main, fullNetwork()},
        {"65,536 empty peer records", velmo_test::Stage::Main, emptyRecords()},
    };
    printf("backend answer memory: peak resident growth of one exchange\n");
    printf("  %-38s %10s %10s %10s %7s  %s\n", "answer", "size MiB", "before MiB", "peak MiB", "x size",
           "result");
    int status = 0;
    for (auto& c : cases) {
        backend.clearFaults();
        backend.scriptReply(c.stage, velmo_test::HttpReply{200, "application/json", c.body, false});
        const double size = static_cast<double>(c.body.size()) / (1 << 20);
        FILE* child = popen((std::string(self) + " --client " + host).c_str(), "r");
        char line[512] = {};
        long before = 0, peak = 0;
        int used = 0;
        if (child == nullptr || fgets(line, sizeof line, child) == nullptr ||
            sscanf(line, "%ld %ld %n", &before, &peak, &used) != 2) {
            fprintf(stderr, "exchange process failed\n");
            status = 1;
        }
        if (child != nullptr) pclose(child);
        std::string message = line + used;
        if (!message.empty() && message.back() == '\n') message.pop_back();
        printf("  %-38s %10.1f %10.1f %10.1f %7.2f  %s\n", c.title, size, before / 1024.0, peak / 1024.0,
               (peak - before) / 1024.0 / size, message.c_str());
    }
    backend.stop();
    std::filesystem::remove_all(dir);
    return status;
}
