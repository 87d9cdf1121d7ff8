// Chains of different exchanges on different threads, and the one-time build
// of the SRP group when several threads make the first call together.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TestTls.h"
#include "dbapi.h"

using namespace velmo::testtls;

// Four threads each run a chain of three POSTs to a server that echoes the body. Each request
// passes the previous response in, and the test expects exactly one connection per chain.
TEST(DbapiConcurrency, ParallelChainsKeepTheirOwnConnections) {
    TempDir dir;
    TestCa ca;
    ScopedConfig config(dir, R"({"caFile":")" + ca.writePemFile(dir.path()) + R"(","connectTimeoutSeconds":5})");
    TlsTestServer server(ca, {}, [](const HttpRequest& r) { return HttpResponse::json(200, r.body); });
    constexpr int kThreads = 4;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            dbapi_sockaddr_union none;
            std::memset(&none, 0, sizeof none);
            dbapi_response* h = nullptr;
            bool ok = true;
            for (int i = 0; i < 3 && ok; ++i) {
                std::string body = std::to_string(t) + "/" + std::to_string(i);
                // The chain starts with a null handle. Each returned handle is fed to the next
                // call, and only the last one is freed.
                h = dbapi_post_request(h, nullptr, &none, server.url("/").c_str(), body.c_str(), 1000);
                // The echo server returns the body, so the lengths match only if this chain's own
                // request was answered.
                ok = h != nullptr && dbapi_response_ok(h) == 1 && dbapi_response_body_length(h) == body.size();
            }
            if (ok) ++good;
            dbapi_response_free(h);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), kThreads);
    // One connection per chain, and every request of a chain on it.
    EXPECT_EQ(server.connectionsAccepted(), static_cast<uint64_t>(kThreads));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u * kThreads);
    for (const auto& r : reqs) {
        for (const auto& other : reqs) {
            // The first character of the body is the thread index, a single digit because kThreads
            // is 4, so it identifies the chain.
            if (r.body.substr(0, 1) == other.body.substr(0, 1)) {
                EXPECT_EQ(r.connectionId, other.connectionId) << r.body << " " << other.body;
            }
        }
    }
}

// Four threads make their first SRP step-1 call at the same time. Each record must then hold a
// public value whose length lies in (600, 683].
TEST(DbapiConcurrency, FirstSrpCallsTogether) {
    constexpr int kThreads = 4;
    std::vector<dbapi_srp_step1_record> records(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { dbapi_srp_step1(&records[t]); });
    for (auto& th : threads) th.join();
    for (const auto& r : records) {
        EXPECT_GT(r.public_a_len, 600u);
        EXPECT_LE(r.public_a_len, 683u);
    }
}
