// Whole backend exchanges against the test backend over TLS 1.3 on loopback.

#include "dbapi.h"
#include "exchange_support.h"

using nlohmann::json;
using namespace exchange_test;

namespace {

// The two salts come from different byte runs, so an exchange that swapped them would be seen.
const std::string kSaltPin = velmo_test::b64Encode(bytesOf(16, 100));
const std::string kSaltSrp = velmo_test::b64Encode(bytesOf(16, 150));

// Reads four base64-decoded bytes as a little-endian 32-bit value; any other length gives 0. Bytes
// 04 03 02 01 give 0x01020304. The top byte is cast to uint32_t first so that shifting it by 24
// does not overflow int.
uint32_t decodeId(const std::string& text) {
    auto b = velmo_test::b64Decode(text);
    if (!b || b->size() != 4) return 0;
    return (*b)[0] | ((*b)[1] << 8) | ((*b)[2] << 16) | (uint32_t((*b)[3]) << 24);
}

TEST_F(ExchangeTest, HashCredentialReadsTheNetworkOverOneConnection) {
    auto hash = bytesOf(64);
    backend->addNetworkWithHash("net", hash, kSaltPin, kSaltSrp);
    backend->addPeer("net", {5, "net", true, "SRVKEY", "SRVSEC", 1, false, true, ""});
    backend->addPeer("net", {6, "other", false, "K6", "S6", 3, true, false, ""});
    backend->setRelay(json{{"relay_ip", "127.0.0.1"}, {"relay_port", 40001}, {"relay_token", "abc"}});

    auto ctx = hashContext("net", "laptop", hash);
    // Not a get and a client: the main request goes to the set path, as checked below.
    auto o = run(ctx, false, true);
    ASSERT_TRUE(o.result.ok()) << o.result.message;
    EXPECT_TRUE(o.client->ok);
    EXPECT_EQ(o.errType, "");
    EXPECT_EQ(o.client->relayIp, "127.0.0.1");
    EXPECT_EQ(o.client->relayPort, 40001);
    // The relay token text "abc" is read as hexadecimal, 0xabc.
    EXPECT_EQ(o.client->relayToken, 0xabcu);
    ASSERT_EQ(o.client->peers.size(), 2u);
    EXPECT_EQ(o.client->peers[0].peerName, "net");
    EXPECT_TRUE(o.client->peers[0].live);
    EXPECT_TRUE(o.client->peers[0].data.isServer);
    EXPECT_EQ(o.client->peers[0].data.publicKey, "SRVKEY");
    EXPECT_EQ(o.client->peers[1].peerId, 6u);
    EXPECT_FALSE(o.client->peers[1].live);
    EXPECT_EQ(o.client->peers[1].data.osCode, 3);
    EXPECT_EQ(o.client->ownRecord.peerName, "laptop");
    EXPECT_EQ(o.client->ownRecord.peerId, 7u);
    // After a success the SRP salt of the answer is kept in the context as hashRecordId.
    EXPECT_EQ(ctx.authParams.hashRecordId, kSaltSrp);

    // One TCP connection, one TLS handshake, both requests on it, credential
    // sent; the connection ends with the exchange.
    EXPECT_EQ(backend->handshakes(), 1u);
    EXPECT_TRUE(backend->waitAllClosed(5000));
    auto reqs = backend->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "/peer/1/auth/net/laptop");
    EXPECT_EQ(reqs[1].path, "/peer/1/set/net/laptop");
    EXPECT_EQ(reqs[0].connection, reqs[1].connection);
    EXPECT_TRUE(reqs[0].credentialOk);
    EXPECT_TRUE(reqs[1].credentialOk);
    // The address slot comes back filled with the loopback IPv4 address and the backend's port.
    EXPECT_EQ(address.sa.sa_family, AF_INET);
    EXPECT_EQ(ntohs(address.sin.sin_port), backend->port());

    json auth = body(0), main = body(1);
    EXPECT_EQ(auth["con_id"], main["con_id"]);
    // The connection id is expected to lie between 1 and 2147483647.
    uint32_t conId = decodeId(auth["con_id"]);
    EXPECT_GE(conId, 1u);
    EXPECT_LE(conId, 2147483647u);
    // The default session id of run, 0x01020304, is sent encoded in vpn_s_id, and the same value
    // goes in both requests.
    EXPECT_EQ(decodeId(auth["vpn_s_id"]), 0x01020304u);
    EXPECT_EQ(auth["vpn_s_id"], main["vpn_s_id"]);
    EXPECT_EQ(auth["network_name"], "net");
    EXPECT_EQ(auth["peer_data"]["b_os"], 0);
    EXPECT_EQ(auth["peer_data"]["secured"], ctx.ownRecord.data.secured);
    // The auth request does not name a peer id; the own id 7 comes back only in the main answer.
    EXPECT_FALSE(auth.contains("peer_id"));
    EXPECT_TRUE(main.contains("client_proof"));
    // A client of an existing network sends a proof, not a verifier.
    EXPECT_FALSE(main.contains("verifier"));
    EXPECT_EQ(main["instance_key"], "instance-1");
    EXPECT_EQ(main["old"], true);  // the authentication response goes back unchanged
    EXPECT_TRUE(main.contains("b_pub"));

    // The next exchange opens its own connection to the address it learned.
    auto again = run(ctx, true, true);
    ASSERT_TRUE(again.result.ok()) << again.result.message;
    EXPECT_EQ(backend->handshakes(), 2u);
    EXPECT_EQ(backend->requests()[3].path, "/peer/1/get/net/laptop");
}

TEST_F(ExchangeTest, PasswordCredentialDerivesTheHashOnce) {
    backend->addNetworkWithPin("net", "1234", kSaltPin, kSaltSrp);
    auto ctx = passwordContext("net", "laptop", "1234");
    StepTrace::Instance().Clear();
    // A get with a password context. The hash is derived from the PIN during this exchange, and
    // the context becomes a hash context.
    auto o = run(ctx, true, true);
    ASSERT_TRUE(o.result.ok()) << o.result.message;
    EXPECT_EQ(StepTrace::Instance().Size(), 10u);  // eight exchange steps, two PIN-hash steps
    EXPECT_EQ(ctx.authParams.kind, authParameters::Hash);
    EXPECT_EQ(ctx.authParams.hashPassword.size(), 64u);
    EXPECT_EQ(ctx.getPinHash(), ctx.authParams.hashPassword);
    // No hash exists at the first authentication request; the main request
    // carries the value made from the new hash.
    EXPECT_EQ(body(0)["peer_data"]["secured"], "");
    EXPECT_EQ(body(1)["peer_data"]["secured"], ctx.ownRecord.data.makeSecured(ctx.getPinHash()));
    EXPECT_EQ(backend->requests()[1].path, "/peer/1/get/net/laptop");

    StepTrace::Instance().Clear();
    auto second = run(ctx, true, true);
    ASSERT_TRUE(second.result.ok()) << second.result.message;
    // The second run has the hash already, so only the eight exchange steps are traced.
    EXPECT_EQ(StepTrace::Instance().Size(), 8u);
}

// The first exchange uses authu and setu with the data id and opens the sealed url data with the
// data key to get the network hash. The context then holds the network name and the hash kind, so
// the next exchange uses the plain auth and get paths with "net".
TEST_F(ExchangeTest, UrlCredentialOpensTheDataThenUsesTheNetworkName) {
    auto hash = bytesOf(64, 7);
    backend->addNetworkWithHash("net", hash, kSaltPin, kSaltSrp);
    backend->addUrlData("D-1_x", "net", velmo_test::sealUrlData(hash, "data key"));
    dbRequestContext ctx;
    ctx.authParams = authParameters::makeUrl("D-1_x", "data key", "");
    ctx.ownRecord.peerName = "phone";
    ctx.ownRecord.data.publicKey = "PUB-phone";
    // No pin hash is known before the url data is opened.
    ctx.ownRecord.data.setPinHash({});

    auto o = run(ctx, false, true);
    ASSERT_TRUE(o.result.ok()) << o.result.message;
    auto reqs = backend->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "/peer/1/authu/D-1_x/phone");
    EXPECT_EQ(reqs[1].path, "/peer/1/setu/D-1_x/phone");
    EXPECT_EQ(body(0)["url_data_id"], "D-1_x");
    EXPECT_EQ(body(1)["url_data_id"], "D-1_x");
    // The main request names the url data by id only and does not send url_data back.
    EXPECT_FALSE(body(1).contains("url_data"));
    EXPECT_EQ(ctx.getPinHash(), hash);
    EXPECT_EQ(ctx.authParams.serverName, "net");
    EXPECT_EQ(ctx.authParams.kind, authParameters::Hash);
    // Once the hash is learned, the secured value is rebuilt from it.
    EXPECT_EQ(ctx.ownRecord.data.secured, ctx.ownRecord.data.makeSecured(hash));

    auto next = run(ctx, true, true);
    ASSERT_TRUE(next.result.ok()) << next.result.message;
    reqs = backend->requests();
    EXPECT_EQ(reqs[2].path, "/peer/1/auth/net/phone");
    EXPECT_EQ(reqs[3].path, "/peer/1/get/net/phone");
}

// A server set on an unknown network registers it. The main request carries a verifier instead of
// a proof, and, since urlRegenerate is set, a sealed url_data of the length checked below.
TEST_F(ExchangeTest, ServerRegistersANewNetworkWithVerifierAndUrlData) {
    auto hash = bytesOf(64, 33);
    auto ctx = hashContext("home", "home", hash, true);
    ctx.authParams.urlRegenerate = true;
    ctx.authParams.dataKey = "data key";

    auto o = run(ctx, false, false);
    ASSERT_TRUE(o.result.ok()) << o.result.message;
    json main = body(1);
    EXPECT_TRUE(main.contains("verifier"));
    EXPECT_FALSE(main.contains("client_proof"));
    ASSERT_TRUE(main.contains("url_data"));
    EXPECT_EQ(main["url_data"].get<std::string>().size(), 107u);
    auto net = backend->network("home");
    ASSERT_TRUE(net.has_value());
    // The stored verifier is recomputed from the hash and the stored SRP salt by the test's own
    // helper.
    EXPECT_EQ(net->verifier, velmo_test::makeVerifier(hash, *velmo_test::b64Decode(net->saltSrp)));
    ASSERT_FALSE(ctx.authParams.dataId.empty());
    // After the url data is made, urlRegenerate is cleared and dataId holds the new id.
    EXPECT_FALSE(ctx.authParams.urlRegenerate);
    auto stored = backend->urlData(ctx.authParams.dataId);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(velmo_test::openUrlData(*stored, "data key"), hash);  // independent opening

    // A client of the new network proves the same hash.
    auto laptop = hashContext("home", "laptop", hash);
    // A client joining the new network proves the same hash and sees the server as its only peer,
    // live and verified with that hash.
    auto c = run(laptop, false, true);
    ASSERT_TRUE(c.result.ok()) << c.result.message;
    ASSERT_EQ(c.client->peers.size(), 1u);
    EXPECT_EQ(c.client->peers[0].peerName, "home");
    EXPECT_TRUE(c.client->peers[0].data.isServer);
    EXPECT_TRUE(c.client->peers[0].live);
    EXPECT_TRUE(c.client->peers[0].data.isVerifiedWith(laptop.getPinHash()));
}

TEST_F(ExchangeTest, NonAsciiNamesSurviveTheRoundTrip) {
    const std::string network = "Caf\xC3\xA9 net", node = "Zo\xC3\xAB";
    // The server registers a network whose name holds UTF-8 bytes and a space.
    auto ctx = hashContext(network, network, bytesOf(64), true);
    auto o = run(ctx, false, false);
    ASSERT_TRUE(o.result.ok()) << o.result.message;
    // Each UTF-8 byte is percent-encoded and the space becomes '+', in both path segments.
    EXPECT_EQ(backend->requests()[0].path, "/peer/1/auth/Caf%C3%A9+net/Caf%C3%A9+net");
    auto laptop = hashContext(network, node, bytesOf(64));
    auto c = run(laptop, true, true);
    ASSERT_TRUE(c.result.ok()) << c.result.message;
    EXPECT_EQ(c.client->ownRecord.peerName, "");  // a get does not create the record
    ASSERT_EQ(c.client->peers.size(), 1u);
    EXPECT_EQ(c.client->peers[0].peerName, network);  // equal to the network name, byte for byte
}

TEST_F(ExchangeTest, WrongPinIsSrpFailed) {
    backend->addNetworkWithHash("net", bytesOf(64, 1), kSaltPin, kSaltSrp);
    // The network was made with bytes counting from 1, and the client proves bytes counting from
    // 2.
    auto ctx = hashContext("net", "laptop", bytesOf(64, 2));
    auto o = run(ctx, false, true);
    EXPECT_FALSE(o.result.ok());
    EXPECT_EQ(o.result.message, "Main request failed: SRP authentication failed");
    EXPECT_EQ(o.errType, "srp_failed");
    EXPECT_FALSE(o.client->ok);
    // The record id is not stored after the SRP failure.
    EXPECT_TRUE(ctx.authParams.hashRecordId.empty());  // only a success stores it
}

// Three of the four combinations of get and client; a server set is left out because it registers
// the network. Each stops after the one auth request, and no network named "nowhere" is created.
TEST_F(ExchangeTest, UnknownNetworkIsNoNetForClientsAndGets) {
    struct Case {
        bool get, client;
    } cases[] = {{false, true}, {true, true}, {true, false}};
    for (const auto& c : cases) {
        backend->clearRequests();
        auto ctx = hashContext("nowhere", "n", bytesOf(64));
        auto o = run(ctx, c.get, c.client);
        EXPECT_EQ(o.result.message, "Server not found") << c.get << c.client;
        EXPECT_EQ(o.errType, "no_net");
        EXPECT_EQ(backend->requests().size(), 1u);
    }
    EXPECT_FALSE(backend->network("nowhere").has_value());
}

TEST_F(ExchangeTest, EmptyOwnHashIsNeverTheSrpPassword) {
    // A new network would be registered with a verifier over 64 zero bytes.
    auto ctx = hashContext("fresh", "fresh", base64DecodeString("not!base64"), true);
    auto o = run(ctx, false, false);
    EXPECT_EQ(o.result.message, "Auth responce cannot be processed");
    EXPECT_EQ(backend->requests().size(), 1u);
    EXPECT_FALSE(backend->network("fresh").has_value());

    // A network whose stored hash is 64 zero bytes, joined with an empty hash, is also refused
    // after the auth request.
    backend->addNetworkWithHash("net", std::vector<uint8_t>(64, 0), kSaltPin, kSaltSrp);
    auto joiner = hashContext("net", "x", {});
    auto j = run(joiner, false, true);
    EXPECT_EQ(j.result.message, "Auth responce cannot be processed");
    // Requests are not cleared between the two exchanges, so the count of 2 covers one auth
    // request from each.
    EXPECT_EQ(backend->requests().size(), 2u);
}

TEST_F(ExchangeTest, NameOfALiveNodeFromAnotherInstallIsNameReuse) {
    backend->addNetworkWithHash("net", bytesOf(64), kSaltPin, kSaltSrp);
    auto first = hashContext("net", "laptop", bytesOf(64));
    // The two installs differ in session id and instance key but use the same node name and hash.
    ASSERT_TRUE(run(first, false, true, 1, "install-1").result.ok());
    auto other = hashContext("net", "laptop", bytesOf(64));
    auto o = run(other, false, true, 2, "install-2");
    EXPECT_EQ(o.result.message, "Main request failed: A node with this name already exists");
    EXPECT_EQ(o.errType, "name_reuse");
    // The same install sets its record again; once it has stopped, the name is free.
    ASSERT_TRUE(run(first, false, true, 1, "install-1").result.ok());
    // Once the record is set as stopped, another install may take the name.
    first.ownRecord.data.isStopped = true;
    ASSERT_TRUE(run(first, false, true, 1, "install-1").result.ok());
    EXPECT_TRUE(run(other, false, true, 2, "install-2").result.ok());
}

TEST_F(ExchangeTest, UnknownUrlDataIsNoUrl) {
    dbRequestContext ctx;
    ctx.authParams = authParameters::makeUrl("missing", "key", "");
    ctx.ownRecord.peerName = "phone";
    // Even for a get, an unknown data id stops at the auth request with no_url.
    auto o = run(ctx, true, true);
    EXPECT_EQ(o.result.message, "Auth request failed: URL data not found");
    EXPECT_EQ(o.errType, "no_url");
}

// Each case injects one fault, once, at the given stage and clears what earlier cases left behind.
// The exchange must fail with the expected text and error type, open one connection and not retry.
TEST_F(ExchangeTest, BackendFaults) {
    using velmo_test::Fault;
    using velmo_test::Stage;
    struct Case {
        Stage stage;
        Fault fault;
        std::string err, errType;
        std::string message;  // empty: any toolkit text
        std::string expectErrType;
        bool ok;
    } cases[] = {
        {Stage::Auth, Fault::NotFoundJson, "x", "no_url", "Auth request failed: x", "no_url", false},
        {Stage::Auth, Fault::ServerErrorHtml, "", "", "Auth requests return code 500", "", false},
        {Stage::Auth, Fault::CloseWithoutReply, "", "", "", "", false},
        {Stage::Main, Fault::NotFoundJson, "gone", "name_reuse", "Main request failed: gone", "name_reuse", false},
        {Stage::Main, Fault::ServerErrorHtml, "", "", "Main request return code 500", "", false},
        {Stage::Main, Fault::CloseWithoutReply, "", "", "", "", false},
        {Stage::Main, Fault::WrongProof, "", "", "Main request failed: SRP authentication failed", "srp_failed",
         false},
    };
    backend->addNetworkWithHash("net", bytesOf(64), kSaltPin, kSaltSrp);
    for (const auto& c : cases) {
        backend->clearFaults();
        backend->clearRequests();
        // The err and errType strings are what the backend puts in its answer for this fault. The
        // case's expectErrType is what the client must report.
        backend->setFault(c.stage, c.fault, 1, c.err, c.errType);
        uint64_t connectionsBefore = backend->connections();
        auto ctx = hashContext("net", "laptop", bytesOf(64));
        auto o = run(ctx, false, true);
        // Nothing is sent again: one connection, each request at most once.
        EXPECT_EQ(backend->connections() - connectionsBefore, 1u) << c.message;
        // An auth fault ends the exchange after one request, and a main fault after two.
        EXPECT_EQ(backend->requests().size(), c.stage == Stage::Auth ? 1u : 2u) << c.message;
        EXPECT_FALSE(o.result.ok());
        if (c.message.empty())
            EXPECT_FALSE(o.result.message.empty());
        else
            EXPECT_EQ(o.result.message, c.message);
        EXPECT_EQ(o.errType, c.expectErrType) << c.message;
        EXPECT_EQ(o.client->ok, c.ok);
        // The exchange released its connection before it returned.
        EXPECT_TRUE(backend->waitAllClosed(5000)) << c.message;
    }
}

// Only the main answer is scripted. An unparsable body leaves ok false. A parsed body without a
// readable relay (missing, or a token such as "zz" that is not hex) reports "Data request cannot
// be made" but sets ok. Only a token that reads gives an empty message.
TEST_F(ExchangeTest, MainResponseBodies) {
    struct Case {
        std::string body;
        std::string message;
        bool ok;
    } cases[] = {
        {"", "Data responce cannot be parsed", false},
        {"<html>", "Data responce cannot be parsed", false},
        {"{}", "Data request cannot be made", true},
        {"[]", "Data request cannot be made", true},
        {R"({"relay_data":{"relay_ip":"1.2.3.4","relay_port":1,"relay_token":"zz"}})", "Data request cannot be made",
         true},
        {R"({"relay_data":{"relay_ip":"1.2.3.4","relay_port":1,"relay_token":"1"}})", "", true},
    };
    backend->addNetworkWithHash("net", bytesOf(64), kSaltPin, kSaltSrp);
    for (const auto& c : cases) {
        backend->scriptReply(velmo_test::Stage::Main, velmo_test::HttpReply{200, "application/json", c.body, false});
        auto ctx = hashContext("net", "laptop", bytesOf(64));
        auto o = run(ctx, false, true);
        EXPECT_EQ(o.result.message, c.message) << c.body;
        EXPECT_EQ(o.client->ok, c.ok) << c.body;
        // The record id is stored exactly when the client ends with ok set.
        EXPECT_EQ(ctx.authParams.hashRecordId.empty(), !c.ok) << c.body;
    }
}

// The authentication response as the backend might send it; the main request
// then goes to the backend, which no longer knows the connection (that failure
// does not matter here: what was sent does).
TEST_F(ExchangeTest, AuthenticationResponseCases) {
    // The salts member text, used to complete most of the scripted auth answers below.
    const std::string salts = "\"salt_pin\":\"" + kSaltPin + "\",\"salt_srp\":\"" + kSaltSrp + "\"";
    // b_pub of 686 'A' characters is still accepted, and 687 is refused as too big.
    const std::string b686(686, 'A'), b687(687, 'A');
    struct Case {
        std::string body;
        std::string message;  // empty: the main request was sent
        const char* mainHas;
        const char* mainLacks;
    } cases[] = {
        {"{" + salts + "}", "Auth responce cannot be processed", nullptr, nullptr},
        {R"({"old":true,"salt_srp":"x"})", "Auth responce cannot be processed", nullptr, nullptr},
        {R"({"old":true,"salt_pin":"x"})", "Auth responce cannot be processed", nullptr, nullptr},
        {R"({"old":"yes",)" + salts + "}", "Auth responce cannot be processed", nullptr, nullptr},
        {R"({"old":true,"salt_pin":1,"salt_srp":"x"})", "Auth responce cannot be processed", nullptr, nullptr},
        {"[1]", "Auth responce cannot be processed", nullptr, nullptr},
        {"not json", "Auth responce cannot be processed", nullptr, nullptr},
        {R"({"old":true,"url_data":5,)" + salts + "}", "Auth responce cannot be processed", nullptr, nullptr},
        {R"({"old":false,)" + salts + "}", "Server not found", nullptr, nullptr},
        {R"({"old":0,)" + salts + "}", "Server not found", nullptr, nullptr},
        {R"({"old":true,"b_pub":")" + b687 + "\"," + salts + "}", "Incorrect auth responce: b_pub too big", nullptr,
         nullptr},
        {R"({"old":true,"b_pub":")" + b686 + "\"," + salts + "}", "", "client_proof", "verifier"},
        {R"({"old":true,"b_pub":"",)" + salts + "}", "", "verifier", "client_proof"},
        {R"({"old":true,"b_pub":5,)" + salts + "}", "", "verifier", "client_proof"},
        {R"({"old":1,"salt_pin":")" + kSaltPin + R"(","salt_srp":"","b_pub":"AAAA"})", "", "b_pub", "verifier"},
        {R"({"old":true,"extra":{"k":[1]},"url_data":"abc",)" + salts + "}", "", "extra", "url_data"},
    };
    // Each case scripts the auth answer. The refused ones must stop after one request with the
    // given text. For the others, the main request is checked for the member that must be there
    // and the one that must not.
    for (const auto& c : cases) {
        backend->clearRequests();
        // The scripted answer replaces the backend's own, so a main request that follows fails at
        // the backend; only its body is checked.
        backend->scriptReply(velmo_test::Stage::Auth, velmo_test::HttpReply{200, "application/json", c.body, false});
        auto ctx = hashContext("net", "laptop", bytesOf(64));
        auto o = run(ctx, false, true);
        auto reqs = backend->requests();
        if (!c.message.empty()) {
            EXPECT_EQ(o.result.message, c.message) << c.body;
            EXPECT_EQ(reqs.size(), 1u) << c.body;
            continue;
        }
        ASSERT_EQ(reqs.size(), 2u) << c.body;
        json main = body(1);
        EXPECT_TRUE(main.contains(c.mainHas)) << c.body;
        EXPECT_FALSE(main.contains(c.mainLacks)) << c.body;
        // An empty salt_srp never yields a client proof, even though the answer has a b_pub.
        if (c.body.find("\"salt_srp\":\"\"") != std::string::npos) {
            EXPECT_FALSE(main.contains("client_proof"));
        }
        if (c.body.find(b686) != std::string::npos) {
            EXPECT_EQ(main["client_proof"], "");  // B = 0: no proof
        }
        // A member the client does not know goes back in the main request unchanged, while
        // url_data from the answer does not.
        if (c.body.find("extra") != std::string::npos) {
            EXPECT_EQ(main["extra"], json::parse(R"({"k":[1]})"));
        }
    }
}

TEST_F(ExchangeTest, CachedRecordIdOfAnotherServer) {
    backend->addNetworkWithHash("net", bytesOf(64), kSaltPin, kSaltSrp);
    auto ctx = hashContext("net", "laptop", bytesOf(64));
    // A cached record id that differs from the answer's SRP salt stops the exchange after the auth
    // request.
    ctx.authParams.hashRecordId = "another";
    auto o = run(ctx, false, true);
    EXPECT_EQ(o.result.message, "Cached auth data is belongs to another server");
    EXPECT_EQ(backend->requests().size(), 1u);
}

TEST_F(ExchangeTest, PathsForEachCredentialKind) {
    // A complete auth answer is scripted for every case, so each exchange goes on to a main
    // request whatever the backend knows.
    const std::string reply = "{\"old\":true,\"salt_pin\":\"" + kSaltPin + "\",\"salt_srp\":\"" + kSaltSrp +
                              "\",\"b_pub\":\"" + velmo_test::b64Encode(bytesOf(32)) + "\"}";
    struct Case {
        bool url, get;
        std::string auth, main;
    } cases[] = {
        {false, false, "/peer/1/auth/a%2Fb/my+node", "/peer/1/set/a%2Fb/my+node"},
        {false, true, "/peer/1/auth/a%2Fb/my+node", "/peer/1/get/a%2Fb/my+node"},
        {true, false, "/peer/1/authu/D%2F1%3Fx/my+node", "/peer/1/setu/D%2F1%3Fx/my+node"},
        {true, true, "/peer/1/authu/D%2F1%3Fx/my+node", "/peer/1/getu/D%2F1%3Fx/my+node"},
    };
    for (const auto& c : cases) {
        backend->clearRequests();
        backend->scriptReply(velmo_test::Stage::Auth, velmo_test::HttpReply{200, "application/json", reply, false});
        auto ctx = hashContext("a/b", "my node", bytesOf(64));
        if (c.url) {
            // An id with path characters stays one path segment.
            ctx.authParams = authParameters::makeUrl("D/1?x", "key", "");
            ctx.ownRecord.data.setPinHash(bytesOf(64));
        }
        // The result is not checked; only the paths and bodies sent are.
        run(ctx, c.get, true);
        auto reqs = backend->requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[0].path, c.auth);
        EXPECT_EQ(reqs[1].path, c.main);
        // url_data_id is sent in both requests exactly for the url credential.
        EXPECT_EQ(body(0).contains("url_data_id"), c.url);
        EXPECT_EQ(body(1).contains("url_data_id"), c.url);
    }
}

TEST_F(ExchangeTest, HandleSlotOwnership) {
    // The scripted "{}" answers any stage up to 10 times, so the test can post directly.
    backend->scriptReply(velmo_test::Stage::Any, velmo_test::HttpReply{200, "application/json", "{}", false}, 10);
    CBackendClient client(host);
    dbapi_response* slot = nullptr;
    OperationResult result;
    uint16_t status = 0;
    std::string got;
    const std::string base = "https://" + host + "/peer/1/auth/n/n";

    // postRequest writes the response handle into slot, which then holds the open connection for
    // the next post.
    client.postRequest(result, slot, address, base, "{}", status, got, settings);
    ASSERT_TRUE(result.ok()) << result.message;
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(got, "{}");

    // A body that is not UTF-8: no handle, the slot keeps its connection.
    dbapi_response* before = slot;
    // The body is refused before it is sent, and slot still points to the same handle.
    client.postRequest(result, slot, address, base, "{\"a\":\"\xFF\"}", status, got, settings);
    EXPECT_EQ(result.message, "Input data cannot be parsed");
    EXPECT_EQ(slot, before);
    got.clear();
    client.postRequest(result, slot, address, base, "{}", status, got, settings);
    EXPECT_TRUE(result.ok()) << result.message;
    // The post after the refused one reuses the kept connection: still one handshake.
    EXPECT_EQ(backend->handshakes(), 1u);

    // A URL that does not parse: the slot holds the failure, nothing leaks (ASan).
    client.postRequest(result, slot, address, "https://exa mple\x01/", "{}", status, got, settings);
    EXPECT_FALSE(result.ok());
    ASSERT_NE(slot, nullptr);
    // After a failed post, slot holds a handle whose dbapi_response_ok is 0.
    EXPECT_EQ(dbapi_response_ok(slot), 0);
    // A failure's handle has no connection to pass on.
    client.postRequest(result, slot, address, base, "{}", status, got, settings);
    EXPECT_EQ(result.message, "Provided HTTP client is not initialised");
    // The caller owns the handle in slot and frees it. Only one connection was opened over all
    // four posts.
    dbapi_response_free(slot);
    EXPECT_EQ(backend->connections(), 1u);
}

}  // namespace

namespace {

// The exchange connects with the settings its caller loaded, not with a file it
// reads again: a credential given in them is sent, even when the settings file
// names another (or none).
TEST_F(ExchangeTest, ConnectsWithTheSettingsPassedDown) {
    // The refused exchange uses settings copied from the fixture's with a wrong credential, and
    // the backend reports the credential as not accepted.
    auto hash = bytesOf(64);
    backend->addNetworkWithHash("net", hash, kSaltPin, kSaltSrp);
    backend->setRelay(json{{"relay_ip", "127.0.0.1"}, {"relay_port", 40001}, {"relay_token", "abc"}});

    VelmoSettings wrong = settings;
    wrong.backendCredential = "velmo-test:not-the-password";
    auto ctx = hashContext("net", "laptop", hash);
    Outcome refused;
    refused.client = std::make_unique<CBackendClient>(host);
    refused.client->requestNetworkData(refused.result, address, ctx, false, "k", refused.errType, true, 1, wrong);
    EXPECT_FALSE(refused.result.ok());
    ASSERT_GE(backend->requests().size(), 1u);
    EXPECT_FALSE(backend->requests()[0].credentialOk);

    // The file is gone; the settings in hand still carry the exchange.
    setenv("VELMO_CONFIG", (dir + "/absent.conf").c_str(), 1);
    auto again = hashContext("net", "laptop", hash);
    auto o = run(again, false, true);
    setenv("VELMO_CONFIG", (dir + "/velmo.conf").c_str(), 1);
    EXPECT_TRUE(o.result.ok()) << o.result.message;
}

}  // namespace

namespace exchange_test {

// A hostile backend answers with arrays nested 200,000 deep (400 KB), at each
// place an answer is parsed. The answer is refused before it is parsed (a
// parse and the copies after it recurse per level): each exchange fails by its
// own error path, and the process lives on for the next case.
TEST_F(ExchangeTest, DeeplyNestedAnswersFailByTheirErrorPath) {
    using velmo_test::HttpReply;
    using velmo_test::Stage;
    // In each case the scripted answer is flagged deeplyNested and must fail with its own stage
    // and status text, with ok unset and no error type read. An error status is reported by its
    // code, not by the body.
    struct Case {
        Stage stage;
        int status;
        std::string message;
    } cases[] = {
        {Stage::Auth, 200, "Auth responce cannot be processed"},
        {Stage::Auth, 404, "Auth requests return code 404"},
        {Stage::Main, 200, "Data responce cannot be parsed"},
        {Stage::Main, 403, "Main request return code 403"},
    };
    // In an answer that is otherwise sound: the live peers were copied whole.
    const std::string main200 =
        R"({"relay_data":{"relay_ip":"127.0.0.1","relay_port":1,"relay_token":"1"},"live_peers":[]})";
    backend->addNetworkWithHash("net", bytesOf(64), kSaltPin, kSaltSrp);
    for (const auto& c : cases) {
        backend->clearFaults();
        // A main answer with status 200 is sound apart from the nesting, so the refusal comes from
        // the nesting alone. The other cases use "{}".
        HttpReply reply{c.status, "application/json", c.stage == Stage::Main && c.status == 200 ? main200 : "{}", false};
        reply.deeplyNested = true;
        backend->scriptReply(c.stage, reply);
        auto ctx = hashContext("net", "laptop", bytesOf(64));
        auto o = run(ctx, false, true);
        EXPECT_EQ(o.result.message, c.message);
        EXPECT_FALSE(o.client->ok) << c.message;
        EXPECT_TRUE(o.errType.empty()) << c.message;
    }
    // The backend's own answer, deeply nested by the switch, then a sound one.
    backend->clearFaults();
    // The fault nests the backend's own main answer. The run after it is expected to succeed.
    backend->setFault(Stage::Main, velmo_test::Fault::DeeplyNested);
    auto ctx = hashContext("net", "laptop", bytesOf(64));
    EXPECT_EQ(run(ctx, false, true).result.message, "Data responce cannot be parsed");
    EXPECT_TRUE(run(ctx, false, true).result.ok());
}

}  // namespace exchange_test

namespace exchange_test {

// Answers under the body limit whose parsed value would pass the bounds of
// what they carry: each is refused before it is parsed, by a text that names
// the answer, and nothing more is sent. An error answer past them counts as
// unreadable.
TEST_F(ExchangeTest, AnswersPastTheirBoundsAreRefused) {
    using velmo_test::Stage;
    // Builds an array of n zeros; for n = 0 it gives "[]".
    auto zeros = [](size_t n) {
        std::string text = "[";
        for (size_t i = 0; i < n; ++i) text += i ? ",0" : "0";
        return text + "]";
    };
    const std::string salts = "\"salt_pin\":\"" + kSaltPin + "\",\"salt_srp\":\"" + kSaltSrp + "\"";
    const std::string relay = R"("relay_data":{"relay_ip":"127.0.0.1","relay_port":1,"relay_token":"1"})";
    // About 1.2 million values in lists a network could have.
    std::string manyValues = "[";
    // 18 lists of kMaxNetworkPeers zeros each, none longer than the live-id bound.
    for (int i = 0; i < 18; ++i) manyValues += (i ? "," : "") + zeros(kMaxNetworkPeers);
    manyValues += "]";
    // About 105 MiB once parsed, in 5 MB of text: members that hold empty objects.
    std::string heavy = "[";
    for (int i = 0; i < 10; ++i) {
        heavy += i ? ",{" : "{";
        // Every member reuses the key "k" and holds an empty object.
        for (size_t m = 0; m < kMaxNetworkPeers; ++m) heavy += m ? ",\"k\":{}" : "\"k\":{}";
        heavy += "}";
    }
    heavy += "]";
    struct Case {
        const char* what;
        Stage stage;
        int status;
        std::string body;
        std::string message;
        size_t requests;
    } cases[] = {
        {"long list", Stage::Auth, 200, "{\"old\":true," + salts + ",\"x\":" + zeros(1025) + "}",
         "Auth responce is too big", 1},
        {"many values", Stage::Auth, 200, "{\"old\":true," + salts + ",\"x\":[" + zeros(1000) + "," + zeros(1000) +
         "," + zeros(1000) + "," + zeros(1000) + "," + zeros(1000) + "]}", "Auth responce is too big", 1},
        {"long string", Stage::Auth, 200, "{\"old\":true," + salts + ",\"x\":\"" + std::string(1 << 20, 'a') + "\"}",
         "Auth responce is too big", 1},
        {"long run of blanks", Stage::Auth, 200, "{\"old\":true," + salts + std::string(1 << 20, ' ') + "}",
         "Auth responce is too big", 1},
        {"auth error", Stage::Auth, 404, "{\"err\":\"x\",\"err_type\":\"no_url\",\"x\":" + zeros(5000) + "}",
         "Auth requests return code 404", 1},
        {"live ids", Stage::Main, 200, "{" + relay + ",\"live_peers\":" + zeros(kMaxNetworkPeers + 1) + "}",
         "Data responce is too big", 2},
        {"values", Stage::Main, 200, "{" + relay + ",\"x\":" + manyValues + "}", "Data responce is too big", 2},
        {"held bytes", Stage::Main, 200, "{" + relay + ",\"x\":" + heavy + "}", "Data responce is too big", 2},
        {"main error", Stage::Main, 403, "{\"err\":\"x\",\"err_type\":\"no_url\",\"x\":" + zeros(5000) + "}",
         "Main request return code 403", 2},
    };
    backend->addNetworkWithHash("net", bytesOf(64), kSaltPin, kSaltSrp);
    for (const auto& c : cases) {
        // Every body is under the client's body limit, so each refusal comes from the bounds on
        // the parsed value, not from the size of the text.
        ASSERT_LE(c.body.size(), CBackendClient::kBodyLimit) << c.what;
        backend->clearFaults();
        backend->clearRequests();
        backend->scriptReply(c.stage, velmo_test::HttpReply{c.status, "application/json", c.body, false});
        auto ctx = hashContext("net", "laptop", bytesOf(64));
        auto o = run(ctx, false, true);
        EXPECT_EQ(o.result.message, c.message) << c.what;
        EXPECT_FALSE(o.client->ok) << c.what;
        EXPECT_TRUE(o.errType.empty()) << c.what;
        EXPECT_TRUE(o.client->peers.empty()) << c.what;
        // One request for auth refusals and two for main ones: nothing further is sent after a
        // refusal.
        EXPECT_EQ(backend->requests().size(), c.requests) << c.what;
        // No record id is stored, even when only the main answer was refused.
        EXPECT_TRUE(ctx.authParams.hashRecordId.empty()) << c.what;
        EXPECT_TRUE(backend->waitAllClosed(5000)) << c.what;
    }
    // The same backend's sound answer right after.
    backend->clearFaults();
    auto ctx = hashContext("net", "laptop", bytesOf(64));
    // A sound exchange right after the refusals is expected to succeed against the same backend.
    EXPECT_TRUE(run(ctx, false, true).result.ok());
}

}  // namespace exchange_test
