// The "status" reply, from the wrapper's own fields and from a hand-made
// status record of a run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "StatusReply.h"
#include "fake_run.h"

using namespace hosttest;
using nlohmann::json;

namespace {

// Each helper sends JSON text through processCommand with request id 100. Every reply echoes that
// id as "rpl", and the exact-text checks below depend on it.
class StatusReply : public CommandStateFixture {
protected:
    std::string statusText() { return processCommand(R"({"req":100,"status":1})"); }
    // at("ok") throws when the reply holds "error" instead, so a test that calls status() fails
    // loudly on an error reply.
    json status() { return json::parse(statusText()).at("ok"); }
    // Starts a password run as server or client, then returns the most recent FakeRun the fixture
    // recorded. Callers guard against a null result with ASSERT_TRUE.
    std::shared_ptr<FakeRun> startRun(bool server = false) {
        processCommand(std::string(R"({"req":100,"start":{"isServer":)") + (server ? "true" : "false") +
                       R"(,"nodeName":"me","serverName":"net","type":"password","password":"pw"}})");
        return runs.Last();
    }
};

}  // namespace

TEST_F(StatusReply, BeforeAnyStartKeysComeInOrder) {
    // The whole reply text is compared, so this fixes the key order, which is alphabetical at both
    // levels. It also fixes the empty-string defaults for auth, and shows that no "nodes" key
    // appears before a run exists.
    EXPECT_EQ(statusText(),
              R"({"ok":{"auth":{"dataId":"","hashPassword":"","hashRecordId":"","serverName":""},)"
              R"("current":"stop","lastError":"","nodeType":"none","wasRunning":false},"rpl":100})");
}

TEST_F(StatusReply, HandMadeRunRecord) {
    auto run = startRun(true);
    ASSERT_TRUE(run);
    {
        // Every field of the run's status record below is written while run->mutex is held.
        std::lock_guard lock(run->mutex);
        EngineStatusInfo& info = *run->status;
        // Status code 1 is read back as "current":"run", and the statusMessage comes back as
        // "lastError".
        info.statusCode = 1;
        info.wasRunning = true;
        info.statusMessage = "all good";
        info.backendContext.authParams.serverName = "net";
        info.backendContext.authParams.hashRecordId = "rec";
        info.backendContext.authParams.dataId = "did";
        info.backendContext.authParams.hashPassword = {1, 2, 3};  // not what is echoed
        // The reply's hashPassword comes from these bytes, not from authParams.hashPassword. FB FF
        // split into 6-bit groups 62, 63, 60, which in the URL-safe base64 alphabet without
        // padding read "-_8".
        info.backendContext.ownRecord.data.pinHash = {0xFB, 0xFF};
        auto peer = [](uint32_t id, const char* name, bool live, bool secured, uint8_t os, bool server, bool stopped) {
            CTrafficProcessor::peerParameters p;
            p.tunnelId = id;
            p.name = name;
            p.live = live;
            p.secured = secured;
            p.os = os;
            p.server = server;
            p.stopped = stopped;
            return p;
        };
        // Peers are keyed by tunnel id. os 1 is echoed as "windows" and os 9 as "unknown"; live
        // false becomes "active":false.
        info.peers[7] = peer(7, "seven", true, true, 1, true, false);
        info.peers[3] = peer(3, "three", false, true, 9, false, true);
        // This session shares key 7 with a peer, so its counters and times are merged into that
        // peer's node.
        auto session = std::make_shared<CTrafficProcessor::peerSessionInformation>();
        session->tunnelId = 7;
        session->upRaw = 11;
        session->downRaw = 12;
        session->upClean = 13;
        session->downClean = 14;
        session->packetsWithoutAck = 15;
        session->connectTime = 1700000000;
        session->lastUpActivityTime = 1700000001;
        session->lastDownActivityTime = 1700000002;
        info.peerSessions[7] = session;
        // The orphan's tunnelId is never set, yet its node reports id 5, so ids come from the map
        // key. The fields it lacks come out as an empty name, os "linux", active and not stopped.
        auto orphan = std::make_shared<CTrafficProcessor::peerSessionInformation>();
        orphan->upRaw = 5;
        info.peerSessions[5] = orphan;  // a session whose peer is gone
    }
    const std::string text = statusText();
    json s = json::parse(text).at("ok");
    EXPECT_EQ(s.at("current"), "run");
    EXPECT_EQ(s.at("nodeType"), "server");
    EXPECT_EQ(s.at("wasRunning"), true);
    EXPECT_EQ(s.at("lastError"), "all good");
    EXPECT_EQ(s.at("auth"), (json{{"serverName", "net"}, {"hashPassword", "-_8"}, {"hashRecordId", "rec"}, {"dataId", "did"}}));
    // The nodes are the union of the peer keys {3, 7} and the session keys {5, 7}, which gives
    // three nodes.
    ASSERT_EQ(s.at("nodes").size(), 3u);
    // Ascending ids: the peer without a session, the session without a peer, both.
    EXPECT_EQ(s["nodes"][0].dump(),
              R"({"active":false,"connectTime":0,"downClean":0,"downRaw":0,"id":3,"isServer":false,)"
              R"("lastDownActivityTime":0,"lastUpActivityTime":0,"name":"three","os":"unknown","packetsWithoutAck":0,)"
              R"("stopped":true,"upClean":0,"upRaw":0})");
    EXPECT_EQ(s["nodes"][1].dump(),
              R"({"active":true,"connectTime":0,"downClean":0,"downRaw":0,"id":5,"isServer":false,)"
              R"("lastDownActivityTime":0,"lastUpActivityTime":0,"name":"","os":"linux","packetsWithoutAck":0,)"
              R"("stopped":false,"upClean":0,"upRaw":5})");
    // The only node with both a peer and a session: name, os and flags come from the peer, and the
    // counters and times come from the session.
    EXPECT_EQ(s["nodes"][2].dump(),
              R"({"active":true,"connectTime":1700000000,"downClean":14,"downRaw":12,"id":7,"isServer":true,)"
              R"("lastDownActivityTime":1700000002,"lastUpActivityTime":1700000001,"name":"seven","os":"windows",)"
              R"("packetsWithoutAck":15,"stopped":false,"upClean":13,"upRaw":11})");
}

TEST_F(StatusReply, StatesOfARunAndTheirLines) {
    auto run = startRun();
    ASSERT_TRUE(run);
    // A run that has just started reports "connecting" before its status code is touched.
    EXPECT_EQ(status().at("current"), "connecting");
    // This drains the lines produced by the start, so each case below sees only the lines its own
    // code change caused.
    TakeLines();
    struct Case {
        int32_t code;
        const char* name;
        std::vector<std::string> lines;
    };
    // Codes map as 0 stop, 1 run, 2 stopping and 3 connecting; 4 and 9 both map to error. A line
    // appears only when the state changes into one of the four named states. Repeating 1 gives
    // nothing, going to error gives nothing, and leaving error back to 1 prints "Client ready"
    // again.
    for (const auto& c : std::vector<Case>{{1, "run", {"Client ready"}},
                                           {1, "run", {}},
                                           {3, "connecting", {"Initialization started"}},
                                           {4, "error", {}},
                                           {1, "run", {"Client ready"}},
                                           {2, "stopping", {"Stopping..."}},
                                           {0, "stop", {"Client stopped"}},
                                           {9, "error", {}}}) {
        {
            std::lock_guard lock(run->mutex);
            run->status->statusCode = c.code;
        }
        json s = status();
        EXPECT_EQ(s.at("current"), c.name) << c.code;
        // nodeType follows the start command's isServer=false, whatever the status code is.
        EXPECT_EQ(s.at("nodeType"), "client");
        EXPECT_EQ(TakeLines(), c.lines) << c.code;
    }
}

// When hasStatus is false the reply is built from the wrapper alone. It gives "connecting" and the
// node type from the start command, but empty auth fields even though the start sent serverName
// "net", and no "nodes" key.
TEST_F(StatusReply, NoCopyFallsBackToTheWrapper) {
    auto run = startRun(true);
    ASSERT_TRUE(run);
    {
        std::lock_guard lock(run->mutex);
        run->hasStatus = false;  // the engine let go of its task processor
    }
    json s = status();
    EXPECT_EQ(s.at("current"), "connecting");
    EXPECT_EQ(s.at("nodeType"), "server");
    EXPECT_EQ(s.at("auth").at("serverName"), "");
    EXPECT_FALSE(s.contains("nodes"));
}

// An unknown command leaves an apiError made of code 1, the raw call text and "Unknown command".
// Before any run it is repeated on every status read. Once a run starts, each new apiError is
// shown on one status read and then cleared.
TEST_F(StatusReply, ApiErrorIsReportedOncePerRun) {
    processCommand(R"({"req":100})");
    for (int i = 0; i < 2; ++i) {
        json s = status();
        ASSERT_TRUE(s.contains("apiError"));
        EXPECT_EQ(s["apiError"], (json{{"code", 1}, {"call", R"({"req":100})"}, {"text", "Unknown command"}}));
    }
    startRun();
    EXPECT_TRUE(status().contains("apiError"));
    EXPECT_FALSE(status().contains("apiError"));
    processCommand("nonsense");
    EXPECT_TRUE(status().contains("apiError"));
    EXPECT_FALSE(status().contains("apiError"));
}

// One invalid UTF-8 byte in the engine's message turns the whole status reply into an error with
// code 0. The following hello still gets a normal reply.
TEST_F(StatusReply, EngineTextThatIsNotUtf8IsADataFormatError) {
    auto run = startRun();
    {
        std::lock_guard lock(run->mutex);
        run->status->statusMessage = "bad \xff";
    }
    EXPECT_EQ(statusText(), R"({"error":{"code":0,"text":"Data format error 316"},"rpl":100})");
    EXPECT_EQ(processCommand(R"({"req":100,"hello":1})"), R"({"ok":103,"rpl":100})");
}

TEST_F(StatusReply, NameTables) {
    // Out-of-range values fall back to a name: "unknown" for osName, whether the value is too
    // large or negative, and "none" for nodeTypeName.
    EXPECT_STREQ(osName(0), "linux");
    EXPECT_STREQ(osName(3), "ios");
    EXPECT_STREQ(osName(4), "unknown");
    EXPECT_STREQ(osName(-1), "unknown");
    EXPECT_STREQ(nodeTypeName(0), "none");
    EXPECT_STREQ(nodeTypeName(7), "none");
}

#include "JsonText.h"

// The reply writer's string escaping is compared byte for byte with nlohmann::json's dump. The
// cases include an embedded NUL, control bytes, DEL, multibyte UTF-8 and a 301-byte string.
TEST(StatusReplyText, StringsComeOutAsTheJsonLibraryDumpsThem) {
    const std::vector<std::string> texts = {
        "", "plain", "quote \" backslash \\ slash /", std::string("nul \0 end", 9), "\x01\x08\x09\x0a\x0b\x0c\x0d\x1f\x7f",
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xef\xbf\xbd", std::string(300, 'x') + "\n",
    };
    for (const auto& text : texts) {
        std::string out;
        JsonText::appendString(out, text);
        EXPECT_EQ(out, json(text).dump()) << text;
    }
    // Each of these byte strings is not valid UTF-8. The writer must reject every one with
    // JsonTextError, just as the library throws type_error on dump.
    for (const std::string bad : {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"}) {
        std::string out;
        EXPECT_THROW(JsonText::appendString(out, bad), JsonTextError);
        EXPECT_THROW((void)json(bad).dump(), json::type_error);
    }
    std::string numbers;
    JsonText::appendUnsigned(numbers, UINT64_MAX);
    numbers += ',';
    JsonText::appendSigned(numbers, INT64_MIN);
    // The extreme values UINT64_MAX and INT64_MIN must print exactly as the library prints them.
    EXPECT_EQ(numbers, json(UINT64_MAX).dump() + "," + json(INT64_MIN).dump());
}

TEST_F(StatusReply, WrittenReplyMatchesTheJsonLibrary) {
    auto run = startRun(true);
    {
        std::lock_guard lock(run->mutex);
        run->status->statusMessage = "line\nbreak \"quoted\" \xc3\xa9";
        CTrafficProcessor::peerParameters peer;
        peer.tunnelId = 2;
        peer.name = "tab\tname";
        run->status->peers[2] = peer;
    }
    // An empty object gives the apiError "Data format error 403", which makes sure the reply also
    // has an apiError object to write.
    processCommand("{}");  // leaves an apiError for the reply
    const std::string text = statusText();
    // Parsing the reply and dumping it again gives the same text. This holds only if the writer
    // sorts keys the way the library's default sorted object does and escapes newline, quote, tab
    // and é the same way.
    EXPECT_EQ(text, json::parse(text).dump());
    EXPECT_NE(text.find("\"apiError\":{\"call\":\"{}\",\"code\":1,\"text\":\"Data format error 403\"}"), std::string::npos);
}
