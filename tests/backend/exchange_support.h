/*
 * Fixture for the exchange tests. Once per suite it makes test certificates, then writes the CA
 * and a settings file that names it and carries the backend credential into a fresh temporary
 * directory, and points VELMO_CONFIG at that file. Per test it starts a TestBackend on a free
 * loopback port with the same credential and loads the settings that every run passes down.
 * hashContext and passwordContext build request contexts, run does one exchange with a new client,
 * and body parses a recorded request body. SetUp reads the file that SetUpTestSuite writes, so the
 * suite set-up must come first.
 */
#pragma once
// Shared set-up of the exchange tests: a test CA, a settings file that trusts it
// and carries the backend credential, and a test backend on loopback.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "BackendClient.h"
#include "StepTrace.h"
#include "TestBackend.h"

namespace exchange_test {

inline const char kCredential[] = "velmo-test:s3cret";

// Byte values count up from start and wrap through the uint8_t cast: bytesOf(3, 254) gives 254,
// 255, 0.
inline std::vector<uint8_t> bytesOf(size_t n, uint8_t start = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i);
    return v;
}

struct Outcome {
    OperationResult result;
    std::string errType;
    // The client is kept after the exchange so that tests can read its ok flag, peers, relay and
    // own record.
    std::unique_ptr<CBackendClient> client;
};

class ExchangeTest : public ::testing::Test {
protected:
    static inline velmo_test::TestCertificates certs;
    static inline std::string dir;

    static void SetUpTestSuite() {
        certs = velmo_test::TestCertificates::make();
        // mkdtemp replaces the X's in place, so the template must be a writable array. A null
        // return fails the suite set-up.
        char tmpl[] = "/tmp/velmo-backend-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::ofstream(dir + "/ca.pem") << certs.caPem;
        nlohmann::json settings{{"backendCredential", kCredential}, {"caFile", dir + "/ca.pem"}};
        std::ofstream(dir + "/velmo.conf") << settings.dump();
        // Only the owner may read and write the settings file, which holds the credential.
        std::filesystem::permissions(dir + "/velmo.conf", std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::owner_write);
        // The final 1 overwrites any VELMO_CONFIG already in the environment.
        setenv("VELMO_CONFIG", (dir + "/velmo.conf").c_str(), 1);
    }

    static void TearDownTestSuite() {
        unsetenv("VELMO_CONFIG");
        std::error_code ec;
        // The error_code overload keeps a removal failure from throwing during teardown.
        std::filesystem::remove_all(dir, ec);
    }

    void SetUp() override {
        backend = std::make_unique<velmo_test::TestBackend>();
        backend->setCredential(kCredential);
        std::string error;
        // Port 0 lets the backend pick a free port, which port() reads back to form host.
        ASSERT_TRUE(backend->start("127.0.0.1", 0, certs.serverCertPem, certs.serverKeyPem, &error)) << error;
        host = "127.0.0.1:" + std::to_string(backend->port());
        // Loaded once per test and passed down, as the engine does per exchange.
        ASSERT_TRUE(VelmoSettings::LoadFile(dir + "/velmo.conf", false, settings).ok());
    }

    void TearDown() override { backend->stop(); }

    // The context as the engine prepares it at a new key pair.
    static dbRequestContext hashContext(const std::string& network, const std::string& node,
                                        const std::vector<uint8_t>& hash, bool server = false) {
        dbRequestContext c;
        c.authParams = authParameters::makeHash(network, hash, false, "", "");
        c.ownRecord.peerName = node;
        c.ownRecord.data.isServer = server;
        c.ownRecord.data.publicKey = "PUB-" + node;
        // The own record's pin hash is the same hash the credential carries.
        c.ownRecord.data.setPinHash(c.authParams.hashPassword);
        return c;
    }

    static dbRequestContext passwordContext(const std::string& network, const std::string& node,
                                            const std::string& pin) {
        dbRequestContext c;
        c.authParams = authParameters::makePassword(network, pin, false, "", "");
        c.ownRecord.peerName = node;
        c.ownRecord.data.publicKey = "PUB-" + node;
        c.ownRecord.data.pinText = pin;
        return c;
    }

    // address is a fixture member, so the address one exchange fills in is still there for the
    // next run in the same test.
    Outcome run(dbRequestContext& ctx, bool get, bool client, uint32_t sessionId = 0x01020304,
                const std::string& instanceKey = "instance-1") {
        Outcome o;
        o.client = std::make_unique<CBackendClient>(host);
        o.client->requestNetworkData(o.result, address, ctx, get, instanceKey, o.errType, client, sessionId,
                                     settings);
        return o;
    }

    nlohmann::json body(size_t index) const {
        auto r = backend->requests();
        // An index past the recorded requests gives null. Parsing with exceptions off turns an
        // unparsable body into a discarded value instead of throwing.
        if (index >= r.size()) return nullptr;
        return nlohmann::json::parse(r[index].body, nullptr, false);
    }

    std::unique_ptr<velmo_test::TestBackend> backend;
    std::string host;
    VelmoSettings settings;
    TaskProcessor::sockaddr_union address{};
};

}  // namespace exchange_test
