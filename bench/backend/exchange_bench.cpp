// One whole backend exchange against the local test backend, repeated, with its
// wall time split by the exchange's own step trace into Argon2d (the PIN hash),
// SRP-6a (client steps 1 and 2) and HTTPS (the two POSTs, which include the test
// backend's own SRP work, shown apart). The Argon2d share is the floor: its
// cost (32 MiB, 2 passes) is fixed by the protocol.
//
//   bench_backend_exchange [rounds]   (default 10)

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "BackendClient.h"
#include "Log.h"
#include "StepTrace.h"
#include "TestBackend.h"

namespace {

// Seconds per part of one round. server is a share of https, not a part of its own, so rest
// subtracts only argon, srp and https from total.
struct Split {
    double total = 0, argon = 0, srp = 0, https = 0, server = 0, rest = 0;
};

// Reads the "Perf Time: <since first> <since previous> <label>" lines.
std::map<std::string, double> readTrace(CLogTransfer& log) {
    std::map<std::string, double> delta;
    // Any message of two words followed by two numbers is read as a trace line. The label is the
    // rest of the line with its leading blanks removed. Repeated labels have their since-previous
    // times added together.
    for (const auto& m : log.TakeMessages()) {
        std::istringstream in(m.text);
        std::string perf, time;
        double sinceFirst, sincePrevious;
        if (!(in >> perf >> time >> sinceFirst >> sincePrevious)) continue;
        std::string label;
        std::getline(in, label);
        label.erase(0, label.find_first_not_of(' '));
        delta[label] += sincePrevious;
    }
    return delta;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // An even count gives the upper middle value; an empty list gives 0.
    return v.empty() ? 0 : v[v.size() / 2];
}

void report(const char* title, const std::vector<Split>& splits, int rounds) {
    // Each column's median is taken on its own, converted to milliseconds. The parts therefore
    // need not add up to the whole, and the percentages are ratios of medians.
    auto col = [&](double Split::*m) {
        std::vector<double> v;
        for (const auto& s : splits) v.push_back(s.*m * 1000);
        return median(v);
    };
    double total = col(&Split::total);
    printf("backend exchange, %s, %d rounds (median ms)\n", title, rounds);
    printf("  whole exchange        %8.2f\n", total);
    printf("  Argon2d PIN hash      %8.2f  (%4.1f %%)\n", col(&Split::argon), 100 * col(&Split::argon) / total);
    printf("  SRP-6a client steps   %8.2f  (%4.1f %%)\n", col(&Split::srp), 100 * col(&Split::srp) / total);
    printf("  HTTPS, both POSTs     %8.2f  (%4.1f %%)\n", col(&Split::https), 100 * col(&Split::https) / total);
    printf("    of which backend    %8.2f  (test backend's SRP and state)\n", col(&Split::server));
    printf("  rest (JSON, records)  %8.2f\n", col(&Split::rest));
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    auto certs = velmo_test::TestCertificates::make();
    char tmpl[] = "/tmp/velmo-backend-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    std::string dir = tmpl;
    std::ofstream(dir + "/ca.pem") << certs.caPem;
    std::ofstream(dir + "/velmo.conf") << nlohmann::json{{"backendCredential", "bench:pw"}, {"caFile", dir + "/ca.pem"}}.dump();
    // The configuration file is left readable and writable by its owner only before the client
    // settings are loaded from it.
    std::filesystem::permissions(dir + "/velmo.conf",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Points VELMO_CONFIG at this file for the settings loaded below.
    setenv("VELMO_CONFIG", (dir + "/velmo.conf").c_str(), 1);

    velmo_test::TestBackend backend;
    backend.setCredential("bench:pw");
    std::string error;
    // Port 0 lets the test backend pick a free port; port() reads it back when the host string is
    // built.
    if (!backend.start("127.0.0.1", 0, certs.serverCertPem, certs.serverKeyPem, &error)) {
        fprintf(stderr, "test backend: %s\n", error.c_str());
        return 1;
    }
    const std::string saltPin = velmo_test::b64Encode(std::vector<uint8_t>(16, 1));
    const std::string saltSrp = velmo_test::b64Encode(std::vector<uint8_t>(16, 2));
    backend.addNetworkWithPin("bench", "24680", saltPin, saltSrp);
    for (int i = 0; i < 3; ++i)
        backend.addPeer("bench", {static_cast<uint32_t>(100 + i), "peer" + std::to_string(i), i == 0, "KEY", "SEC", 1,
                                  false, true, ""});
    std::string host = "127.0.0.1:" + std::to_string(backend.port());

    CLogTransfer log;
    log.SetMemoryLevel(4);
    TaskProcessor::sockaddr_union address{};
    VelmoSettings settings;
    if (!VelmoSettings::Load(settings).ok()) return 1;
    // Filled by the password pass and used by the hash pass, so measure(true) has to run before
    // measure(false).
    std::vector<uint8_t> knownHash;
    auto measure = [&](bool password) -> std::vector<Split> {
    std::vector<Split> splits;
    // Runs rounds + 1 times, because round 0 is dropped.
    for (int round = 0; round <= rounds; ++round) {  // round 0 warms up
        // A fresh password context each time: the first exchange of a run
        // derives the PIN hash. A hash context starts with it.
        dbRequestContext ctx;
        ctx.ownRecord.peerName = "laptop" + std::to_string(round) + (password ? "p" : "h");
        ctx.ownRecord.data.publicKey = "PUBLICKEY";
        if (password) {
            ctx.authParams = authParameters::makePassword("bench", "24680", false, "", "");
            ctx.ownRecord.data.pinText = "24680";
        } else {
            ctx.authParams = authParameters::makeHash("bench", knownHash, false, "", "");
            ctx.ownRecord.data.setPinHash(knownHash);
        }
        // Clearing the trace and marking "start" here makes every since-first time count from this
        // point in the round.
        StepTrace::Instance().Clear();
        StepTrace::Instance().Mark("start");
        // The change in the backend's handler time over the round is its share of the HTTPS time.
        uint64_t serverBefore = backend.handlerNanos();
        auto begin = std::chrono::steady_clock::now();
        CBackendClient client(host);
        OperationResult result;
        std::string errType;
        client.requestNetworkData(result, address, ctx, false, "bench", errType, true, 1, settings);
        double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (!result.ok()) {
            fprintf(stderr, "exchange failed: %s\n", result.message.c_str());
            exit(1);
        }
        // Every password round overwrites the hash; the last round's hash is the one the hash pass
        // uses.
        if (password) knownHash = ctx.getPinHash();
        StepTrace::Instance().Print(log);
        auto d = readTrace(log);
        // The warm-up round's trace is read before it is skipped, so its lines do not spill into
        // round 1.
        if (round == 0) continue;
        Split s;
        s.total = total;
        s.argon = d["Pin hash calculation done"];
        // SRP is the sum of client steps 1 and 2; HTTPS is the sum of the authentication and data
        // requests.
        s.srp = d["DB request auth SRP step 1 done"] + d["SRP2 request calculated"];
        s.https = d["DB request auth request done"] + d["DB request data done"];
        // Nanoseconds to seconds, to match the other parts of the split.
        s.server = (backend.handlerNanos() - serverBefore) / 1e9;
        s.rest = s.total - s.argon - s.srp - s.https;
        splits.push_back(s);
    }
    return splits;
    };
    auto passwordSplits = measure(true);
    auto hashSplits = measure(false);
    backend.stop();
    std::filesystem::remove_all(dir);
    report("password credential (first exchange of a run)", passwordSplits, rounds);
    report("hash credential (every later exchange)", hashSplits, rounds);
    return 0;
}
