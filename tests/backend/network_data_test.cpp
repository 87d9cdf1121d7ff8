// The reading of the main response: relay data, live peers, peers, own record,
// the url-mode network name; and the blanking of response bytes.

#include <gtest/gtest.h>

#include "BackendClient.h"

using nlohmann::json;

namespace {

TEST(RelayToken, Table) {
    struct Case {
        std::string text;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"1f", true, 31},
        {"0x1F", true, 31},
        {"0X1f", true, 31},
        {"  \t1f", true, 31},
        {"+1f", true, 31},
        {"-1", true, UINT64_MAX},
        {"1fzz", true, 31},
        {"0xg", true, 0},
        {"ffffffffffffffff", true, UINT64_MAX},
        {"10000000000000000", false, 0},  // 17 digits, above 2^64 - 1
        {"", false, 0},
        {"zz", false, 0},
        {"0x", true, 0},
        {" -", false, 0},
    };
    for (const auto& c : cases) {
        uint64_t v = 12345;
        EXPECT_EQ(parseRelayToken(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(RelayPort, Table) {
    struct Case {
        const char* value;
        bool ok;
        uint16_t port;
    } cases[] = {
        {"7.9", true, 7}, {"65536", true, 0}, {"65537", true, 1}, {"true", true, 1},  {"false", true, 0},
        {"443", true, 443}, {"-1", true, 65535}, {"\"443\"", false, 0}, {"null", false, 0}, {"[1]", false, 0},
    };
    for (const auto& c : cases) {
        json v = json::parse(c.value);
        if (c.ok) {
            EXPECT_EQ(parseRelayPort(v), c.port) << c.value;
        } else {
            EXPECT_ANY_THROW(parseRelayPort(v)) << c.value;
        }
    }
}

json baseResponse() {
    return json::parse(R"({"relay_data":{"relay_ip":"10.1.2.3","relay_port":7000,"relay_token":"0x1F"}})");
}

TEST(NetworkData, RelayAndLivePeers) {
    json r = baseResponse();
    r["live_peers"] = json::parse("[3, 5, 5.7, true]");
    r["peers"] = json::parse(R"([{"peer_name":"a","peer_id":3,"peer_data":{"server":true,"public_key":"K3"}},
                                 {"peer_name":"b","peer_id":4},
                                 {"peer_name":"c","peer_id":1}])");
    r["peer_data"] = json::parse(R"({"peer_name":"me","peer_id":9,"peer_data":{"server":false}})");
    dbRequestContext ctx;
    CBackendClient client("h");
    client.readNetworkData(r, ctx);
    EXPECT_EQ(client.relayIp, "10.1.2.3");
    EXPECT_EQ(client.relayPort, 7000);
    EXPECT_EQ(client.relayToken, 31u);
    ASSERT_EQ(client.peers.size(), 3u);
    EXPECT_EQ(client.peers[0].peerName, "a");
    EXPECT_TRUE(client.peers[0].live);
    EXPECT_TRUE(client.peers[0].data.isServer);
    EXPECT_FALSE(client.peers[1].live);
    EXPECT_TRUE(client.peers[2].live);  // true reads as 1
    EXPECT_EQ(client.ownRecord.peerName, "me");
    EXPECT_EQ(client.ownRecord.peerId, 9u);
}

TEST(NetworkData, NoPeersIsFine) {
    dbRequestContext ctx;
    CBackendClient client("h");
    client.readNetworkData(baseResponse(), ctx);
    EXPECT_TRUE(client.peers.empty());
    EXPECT_EQ(client.ownRecord.peerName, "");
}

TEST(NetworkData, RequiredMembersThrow) {
    const char* bad[] = {
        R"({})",
        R"({"relay_data":{"relay_port":1,"relay_token":"1"}})",
        R"({"relay_data":{"relay_ip":"x","relay_port":"1","relay_token":"1"}})",
        R"({"relay_data":{"relay_ip":"x","relay_port":1,"relay_token":"zz"}})",
        R"({"relay_data":{"relay_ip":"x","relay_port":1,"relay_token":"10000000000000000"}})",
        R"({"relay_data":{"relay_ip":"x","relay_port":1,"relay_token":"1"},"live_peers":["3"]})",
        R"({"relay_data":{"relay_ip":"x","relay_port":1,"relay_token":"1"},"url_data_id":5})",
    };
    for (const char* text : bad) {
        dbRequestContext ctx;
        CBackendClient client("h");
        EXPECT_ANY_THROW(client.readNetworkData(json::parse(text), ctx)) << text;
    }
}

TEST(NetworkData, UrlModeNeedsNetworkNameAndSwitchesKind) {
    dbRequestContext ctx;
    ctx.authParams = authParameters::makeUrl("D1", "key", "");
    ctx.authParams.hashPassword = std::vector<uint8_t>(64, 1);
    {
        CBackendClient client("h");
        EXPECT_ANY_THROW(client.readNetworkData(baseResponse(), ctx));
        EXPECT_EQ(ctx.authParams.kind, authParameters::Url);
    }
    json r = baseResponse();
    r["network_name"] = "net";
    CBackendClient client("h");
    client.readNetworkData(r, ctx);
    EXPECT_EQ(ctx.authParams.serverName, "net");
    EXPECT_EQ(ctx.authParams.kind, authParameters::Hash);
}

TEST(NetworkData, UrlDataIdInPasswordModeReplacesIdAndClearsRegenerate) {
    dbRequestContext ctx;
    ctx.authParams = authParameters::makePassword("net", "pw", true, "key", "");
    json r = baseResponse();
    r["url_data_id"] = "new-id";
    r["network_name"] = "ignored";
    CBackendClient client("h");
    client.readNetworkData(r, ctx);
    EXPECT_EQ(ctx.authParams.dataId, "new-id");
    EXPECT_FALSE(ctx.authParams.urlRegenerate);
    EXPECT_EQ(ctx.authParams.serverName, "net");
}

TEST(ResponseText, KeepsUtf8BlanksTheRest) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Caf\xC3\xA9", "Caf\xC3\xA9"},
        {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\tb\nc\x7F", "a b c\x7F"},
        {"\xFF\xC3", "  "},
        {"\xC0\xAF", "  "},           // overlong
        {"\xED\xA0\x80", "   "},      // surrogate
        {"\xF4\x90\x80\x80", "    "}, // above U+10FFFF
        {"\xC3\xA9\xA9", "\xC3\xA9 "},
        {std::string("a\0b", 3), "a b"},
    };
    for (const auto& c : cases) {
        std::string s = c.in;
        sanitizeResponseText(s);
        EXPECT_EQ(s, c.out);
    }
}

}  // namespace

// The nesting limit leaves room for every real answer: peers with nested
// records, 64 levels in all, parse; one level more does not.
TEST(BackendAnswer, NestingLimitIsSixtyFourLevels) {
    const std::string at(kMaxAnswerDepth, '[');
    const std::string closing(kMaxAnswerDepth, ']');
    EXPECT_FALSE(parseBackendAnswer(at + closing).is_discarded());
    EXPECT_TRUE(parseBackendAnswer("[" + at + closing + "]").is_discarded());
    // Brackets inside strings, escaped quotes included, do not count.
    EXPECT_FALSE(parseBackendAnswer("{\"a\":\"" + std::string(100, '[') + "\\\"" + std::string(100, '{') + "\"}").is_discarded());
}


namespace {

// The data answer of the largest network: a peer at every host address of the
// /16 but the four the network keeps, every one live, with a key, a secured
// value and a name of real lengths (the name longer than fits inline).
std::string fullNetworkAnswer(size_t peers) {
    const std::string key(43, 'K'), secured(86, 'S');
    std::string text = R"({"relay_data":{"relay_ip":"10.1.2.3","relay_port":5000,"relay_token":"1f"},"live_peers":[)";
    for (size_t i = 1; i <= peers; ++i) text += (i > 1 ? "," : "") + std::to_string(i);
    text += R"(],"peers":[)";
    for (size_t i = 1; i <= peers; ++i) {
        text += (i > 1 ? "," : "");
        text += R"({"peer_name":"a-rather-long-node-name-)" + std::to_string(i) + R"(","peer_id":)" +
                std::to_string(i) + R"(,"peer_data":{"server":false,"public_key":")" + key + R"(=","secured":")" +
                secured + R"(","stopped":false,"b_os":0}})";
    }
    return text + R"(],"peer_data":{"peer_name":"me","peer_id":1}})";
}

}  // namespace

// The bounds leave room for the largest real answer; one list entry more than
// a network can have is refused before the answer is parsed.
TEST(BackendAnswer, BoundsLetTheLargestNetworkThrough) {
    const size_t peers = 65532;
    bool over = true;
    json answer = parseBackendAnswer(fullNetworkAnswer(peers), kDataAnswerBounds, &over);
    ASSERT_FALSE(answer.is_discarded());
    EXPECT_FALSE(over);
    CBackendClient client("unused");
    dbRequestContext context;
    client.readNetworkData(answer, context);
    ASSERT_EQ(client.peers.size(), peers);
    EXPECT_TRUE(client.peers.back().live);
    EXPECT_EQ(client.peers.back().peerId, peers);
    EXPECT_EQ(client.peers.back().data.secured, std::string(86, 'S'));

    std::string longer = R"({"live_peers":[)";
    for (size_t i = 0; i <= kMaxNetworkPeers; ++i) longer += (i ? ",0" : "0");
    longer += "]}";
    EXPECT_TRUE(parseBackendAnswer(longer, kDataAnswerBounds, &over).is_discarded());
    EXPECT_TRUE(over);
    // The same list in an authentication answer is far past what one carries.
    EXPECT_TRUE(parseBackendAnswer(R"({"x":[0,0]})", kAuthAnswerBounds, &over).is_object());
    EXPECT_FALSE(over);
    EXPECT_TRUE(parseBackendAnswer(longer, kAuthAnswerBounds, &over).is_discarded());
    EXPECT_TRUE(over);
    // A body that does not parse is not over the bounds.
    EXPECT_TRUE(parseBackendAnswer("[1,", kDataAnswerBounds, &over).is_discarded());
    EXPECT_FALSE(over);
}
