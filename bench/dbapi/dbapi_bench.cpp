// Figures of the toolkit: the Argon2d derivations, the SRP steps, SHA-512 and
// base64 throughput, and the HTTPS POST over a new and over a kept connection
// (loopback TLS test server). Prints one line per figure.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TestTls.h"
#include "dbapi.h"

using Clock = std::chrono::steady_clock;

static double msPerCall(int n, const std::function<void()>& f) {
    // The call before timing is not counted. The result is the mean over n calls, not a median.
    f();  // warm-up
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) f();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / n;
}

static long maxRssKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // On Linux ru_maxrss is this process's peak resident set in KiB. It never falls, so a
    // difference shows growth of the peak.
    return u.ru_maxrss;
}

int main() {
    // This is read before the first pin hash, so the difference covers the Argon2d memory.
    long rssBefore = maxRssKiB();
    dbapi_pin_hash_result pin;
    const uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    double pinMs = msPerCall(10, [&] { dbapi_pin_hash(&pin, reinterpret_cast<const uint8_t*>("123456"), 6, salt, 16); });
    std::printf("dbapi_pin_hash (Argon2d 32 MiB, 2 passes): %.1f ms/call, peak RSS +%ld KiB\n", pinMs,
                maxRssKiB() - rssBefore);
    dbapi_sealed_record plain{}, sealed;
    std::printf("dbapi_record_seal: %.1f ms/call\n",
                msPerCall(10, [&] { dbapi_record_seal(&sealed, &plain, reinterpret_cast<const uint8_t*>("k"), 1); }));

    dbapi_srp_step1_record step1;
    std::printf("dbapi_srp_step1: %.2f ms/call\n", msPerCall(50, [&] { dbapi_srp_step1(&step1); }));
    auto in = std::make_unique<dbapi_srp_step2_input>();
    // Zeroing leaves every field but step1 at zero, so the first step2 timing runs without B.
    std::memset(in.get(), 0, sizeof *in);
    in->step1 = step1;
    auto out = std::make_unique<dbapi_srp_step2_output>();
    std::printf("dbapi_srp_step2 without B: %.2f ms/call\n", msPerCall(50, [&] { dbapi_srp_step2(out.get(), in.get()); }));
    in->has_public_b = 1;
    std::memcpy(in->public_b, step1.public_a, step1.public_a_len);  // any valid B will do
    in->public_b_len = step1.public_a_len;
    std::printf("dbapi_srp_step2 with B: %.2f ms/call\n", msPerCall(50, [&] { dbapi_srp_step2(out.get(), in.get()); }));

    std::vector<uint8_t> data(1 << 20, 0x5A), back(1 << 20);
    // Base64 needs 4 characters per 3 bytes, so 1 MiB needs 349,526 * 4 = 1,398,104. Here (1 <<
    // 20) / 3 * 4 = 1,398,100, and the + 8 makes room for the last group.
    std::vector<char> text((1 << 20) / 3 * 4 + 8);
    uint8_t digest[64];
    double shaMs = msPerCall(50, [&] { dbapi_sha512(digest, data.data(), data.size()); });
    // Each call hashes 1 MiB, so 1000 / ms is MiB/s; 2 ms per call gives 500 MiB/s.
    std::printf("dbapi_sha512: %.0f MiB/s\n", 1000.0 / shaMs);
    uint64_t len = 0;
    double encMs = msPerCall(50, [&] { len = dbapi_base64_encode(data.data(), data.size(), text.data(), text.size()); });
    // The decode reads exactly the len characters the last encode produced.
    double decMs = msPerCall(50, [&] { dbapi_base64_decode(text.data(), len, back.data(), back.size()); });
    std::printf("dbapi_base64_encode: %.0f MiB/s, dbapi_base64_decode: %.0f MiB/s (of binary data)\n", 1000.0 / encMs,
                1000.0 / decMs);

    velmo::testtls::TempDir dir;
    velmo::testtls::TestCa ca;
    // The config names the test CA's PEM file as caFile, so requests to the test server can verify
    // its certificate.
    velmo::testtls::ScopedConfig config(dir, R"({"caFile":")" + ca.writePemFile(dir.path()) + R"("})");
    std::string reply(4096, 'r');
    velmo::testtls::TlsTestServer server(ca, {}, [&](const velmo::testtls::HttpRequest&) {
        return velmo::testtls::HttpResponse::json(200, reply);
    });
    dbapi_sockaddr_union none;
    std::memset(&none, 0, sizeof none);
    std::string url = server.url("/peer/1/auth/n/m");
    std::string body(1024, 'b');
    // A null handle and a free after every call give the new-connection figure.
    double fresh = msPerCall(20, [&] {
        dbapi_response_free(dbapi_post_request(nullptr, nullptr, &none, url.c_str(), body.c_str(), 1 << 20));
    });
    dbapi_response* h = dbapi_post_request(nullptr, nullptr, &none, url.c_str(), body.c_str(), 1 << 20);
    // Each call is passed the handle from the call before and stores the one it returns, which
    // gives the kept-connection figure.
    double kept = msPerCall(200, [&] { h = dbapi_post_request(h, nullptr, &none, url.c_str(), body.c_str(), 1 << 20); });
    std::printf("dbapi_post_request 1 KiB up, 4 KiB down, loopback: new connection %.2f ms, kept connection %.3f ms (ok %d)\n",
                fresh, kept, dbapi_response_ok(h));
    dbapi_response_free(h);
    return 0;
}
