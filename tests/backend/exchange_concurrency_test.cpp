// Exchanges of different contexts may run at once on different threads, each
// with its own connection.

#include <thread>

#include "exchange_support.h"

using namespace exchange_test;

namespace {

// Four threads each create their own CBackendClient and run one exchange, each with its own
// context, address slot and session id i. Every outcome is checked only after all threads are
// joined.
TEST_F(ExchangeTest, ParallelExchangesEachKeepTheirConnection) {
    const auto hash = bytesOf(64, 5);
    backend->addNetworkWithHash("net", hash, velmo_test::b64Encode(bytesOf(16)), velmo_test::b64Encode(bytesOf(16, 9)));
    constexpr int kThreads = 4;
    std::vector<dbRequestContext> contexts;
    for (int i = 0; i < kThreads; ++i) contexts.push_back(hashContext("net", "node" + std::to_string(i), hash));
    std::vector<Outcome> outcomes(kThreads);
    std::vector<TaskProcessor::sockaddr_union> addresses(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The lambda takes the vectors by reference and i by value, so each thread writes only to
        // its own index of outcomes and addresses.
        threads.emplace_back([&, i] {
            outcomes[i].client = std::make_unique<CBackendClient>(host);
            outcomes[i].client->requestNetworkData(outcomes[i].result, addresses[i], contexts[i], false, "k",
                                                   outcomes[i].errType, true, static_cast<uint32_t>(i), settings);
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_TRUE(outcomes[i].result.ok()) << outcomes[i].result.message;
        EXPECT_EQ(outcomes[i].client->ownRecord.peerName, "node" + std::to_string(i));
    }
    // One handshake per thread shows that no two exchanges shared a connection.
    EXPECT_EQ(backend->handshakes(), static_cast<uint64_t>(kThreads));
    auto reqs = backend->requests();
    ASSERT_EQ(reqs.size(), 2u * kThreads);
    // Each connection carried exactly one authentication and one main request.
    std::map<uint64_t, int> perConnection;
    // Counts requests per connection id; each connection must carry two, the auth and the main
    // request.
    for (const auto& r : reqs) ++perConnection[r.connection];
    for (const auto& [conn, n] : perConnection) EXPECT_EQ(n, 2) << conn;
}

}  // namespace
