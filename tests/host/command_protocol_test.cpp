// The command protocol through processCommand, with a fake run behind the
// wrapper.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CommandProtocol.h"
#include "fake_run.h"

using namespace hosttest;
using nlohmann::json;

namespace {

// Exact text of an error reply: code 0, the given text inserted without escaping, and rpl 100
// echoing the request number.
std::string errorReply(const std::string& text) {
    return R"({"error":{"code":0,"text":")" + text + R"("},"rpl":100})";
}

class CommandProtocol : public CommandStateFixture {
protected:
    // Returns the "ok" object of a status reply; at() throws if the reply has none, which fails
    // the test.
    json status() { return json::parse(processCommand(R"({"req":100,"status":1})")).at("ok"); }
    // A client-mode start with node "node" and server "net"; the given fields are appended after a
    // comma, so they must be non-empty for the request to stay valid JSON.
    static std::string startRequest(const std::string& fields) {
        return R"({"req":100,"start":{"isServer":false,"nodeName":"node","serverName":"net",)" + fields + "}}";
    }
};

struct RequestCase {
    const char* request;
    std::string reply;
};

}  // namespace

// The table walks the checks in order: malformed text (empty, truncated, trailing text, a comment,
// a raw 0xFF byte) gives parse error 101; a missing or wrongly cased command key gives Unknown
// command; a req that is not the number 100 gives a version error, though 100.0 passes; a
// non-object gives 304, a missing required key 403, and a wrongly typed value 302. hello accepts a
// boolean or any number, even out of integer range.
TEST_F(CommandProtocol, RequestTable) {
    const std::vector<RequestCase> cases = {
        {"", errorReply("Parse error 101")},
        {"{\"req\":100", errorReply("Parse error 101")},
        {"{\"req\":100,\"hello\":1} x", errorReply("Parse error 101")},
        {"{\"req\":100,\"hello\":1,/*c*/\"x\":1}", errorReply("Parse error 101")},
        {"{\"req\":100,\"hello\":\"\xff\"}", errorReply("Parse error 101")},
        {"{\"req\":100}", errorReply("Unknown command")},
        {"{\"req\":100,\"Hello\":1}", errorReply("Unknown command")},
        {"{\"req\":\"100\",\"hello\":1}", errorReply("Incorrect format version")},
        {"{\"req\":101,\"hello\":1}", errorReply("Incorrect format version")},
        {"{\"req\":true,\"hello\":1}", errorReply("Incorrect format version")},
        {"[1]", errorReply("Data format error 304")},
        {"7", errorReply("Data format error 304")},
        {"{\"hello\":1}", errorReply("Data format error 403")},
        {"{\"req\":100,\"hello\":\"x\"}", errorReply("Data format error 302")},
        {"{\"req\":100,\"hello\":null}", errorReply("Data format error 302")},
        {"{\"req\":100,\"hello\":true}", R"({"ok":103,"rpl":100})"},
        {"{\"req\":100.0,\"hello\":1}", R"({"ok":103,"rpl":100})"},
        {"{\"req\":100,\"hello\":1e300}", R"({"ok":103,"rpl":100})"},
        {"{\"req\":100,\"hello\":4294967296}", R"({"ok":103,"rpl":100})"},
        {"{\"req\":100,\"hello\":-18446744073709551615}", R"({"ok":103,"rpl":100})"},
        {"{\"req\":100,\"start\":{}}", errorReply("Data format error 403")},
        {"{\"req\":100,\"start\":5}", errorReply("Data format error 304")},
        {"{\"req\":100,\"start\":{\"isServer\":1,\"type\":\"password\"}}", errorReply("Data format error 302")},
        {"{\"req\":100,\"start\":{\"isServer\":true}}", errorReply("Data format error 403")},
        {"{\"req\":100,\"start\":{\"password\":null,\"isServer\":true,\"type\":\"password\"}}",
         errorReply("Data format error 302")},
        {"{\"req\":100,\"start\":{\"urlRegenerate\":\"yes\",\"isServer\":true,\"type\":\"url\"}}",
         errorReply("Data format error 302")},
        {"{\"req\":100,\"start\":{\"isServer\":true,\"type\":3}}", errorReply("Data format error 302")},
        {"{\"req\":100,\"data\":1,\"level\":\"2\"}", errorReply("Data format error 302")},
        {"{\"req\":100,\"stop\":null}", R"({"ok":1,"rpl":100})"},
    };
    // Replies are compared byte for byte; the request is printed when one differs.
    for (const auto& c : cases) EXPECT_EQ(processCommand(c.request), c.reply) << c.request;
}

// The expectations pin which of several command keys in one request is acted on: the first request
// gets the hello reply and leaves the run untouched, while the second gets the stop reply and the
// run records further calls.
TEST_F(CommandProtocol, FirstCommandKeyWins) {
    // Starts a password run and takes the fake run the fixture recorded for it.
    auto run = [&] {
        processCommand(startRequest(R"("type":"password","password":"p")"));
        return runs.Last();
    }();
    ASSERT_TRUE(run);
    EXPECT_EQ(processCommand(R"({"stop":1,"req":100,"hello":1})"), R"({"ok":103,"rpl":100})");
    // The single call records the backend host, the node name and client mode.
    EXPECT_EQ(run->Calls(), std::vector<std::string>{"start backend.test node client"});
    EXPECT_EQ(processCommand(R"({"req":100,"status":1,"stop":1})"), R"({"ok":1,"rpl":100})");
    EXPECT_EQ(run->Calls().size(), 3u);  // the stop ran, not the status
}

TEST_F(CommandProtocol, DeepNestingIsAParseErrorBeforeParsing) {
    // Sixty-four levels pass the depth limit and reach the non-object check (304); sixty-five are
    // refused as a parse error.
    EXPECT_EQ(processCommand(std::string(64, '[') + std::string(64, ']')), errorReply("Data format error 304"));
    EXPECT_EQ(processCommand(std::string(65, '[') + std::string(65, ']')), errorReply("Parse error 101"));
    // Brackets inside strings do not count.
    EXPECT_EQ(processCommand(R"({"req":100,"hello":1,"x":")" + std::string(200, '[') + "\"}"),
              R"({"ok":103,"rpl":100})");
    // Ten million unclosed brackets still yield parse error 101.
    EXPECT_EQ(processCommand(std::string(10'000'000, '[')), errorReply("Parse error 101"));
}

// For a hash start the base64url hashPassword is decoded to bytes and the password field is
// dropped; the url start that follows ends up with urlRegenerate false even though the request set
// it true.
TEST_F(CommandProtocol, StartFieldsReachTheRun) {
    const std::string hash = "-_8";  // bytes FB FF
    ASSERT_EQ(processCommand(startRequest(R"("type":"hash","hashPassword":")" + hash +
                                          R"(","hashRecordId":"rec","dataKey":"dk","urlRegenerate":true,"instanceKey":"ik","password":"dropped")")),
              R"({"ok":0,"rpl":100})");
    auto run = runs.Last();
    ASSERT_TRUE(run);
    EXPECT_EQ(run->auth.kind, authParameters::Hash);
    EXPECT_EQ(run->auth.serverName, "net");
    EXPECT_EQ(run->auth.hashPassword, (std::vector<uint8_t>{0xFB, 0xFF}));
    EXPECT_EQ(run->auth.hashRecordId, "rec");
    EXPECT_EQ(run->auth.dataKey, "dk");
    EXPECT_TRUE(run->auth.password.empty());
    EXPECT_EQ(run->instanceKey, "ik");
    EXPECT_EQ(run->Calls(), std::vector<std::string>{"start backend.test node client"});

    ASSERT_EQ(processCommand(R"({"req":100,"start":{"isServer":true,"nodeName":"n","type":"url","dataId":"d","urlRegenerate":true}})"),
              R"({"ok":0,"rpl":100})");
    // Last() now returns the run made by the second start.
    run = runs.Last();
    EXPECT_EQ(run->auth.kind, authParameters::Url);
    EXPECT_EQ(run->auth.dataId, "d");
    EXPECT_FALSE(run->auth.urlRegenerate);
    EXPECT_EQ(run->Calls(), std::vector<std::string>{"start backend.test n server"});
}

// Name limits are counted in bytes, not characters: 50 bytes pass, 51 fail, and 50 plus a
// three-byte sequence (53) fails; an empty server name is refused for password starts but accepted
// for url starts.
TEST_F(CommandProtocol, StartChecksCountBytes) {
    // 25 two-byte sequences give 50 bytes in 25 characters.
    const std::string fifty = [] {
        std::string s;
        for (int i = 0; i < 25; ++i) s += "\xc3\xa9";  // 2 bytes each
        return s;
    }();
    struct Case {
        std::string fields;
        int ok;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"("type":"password","nodeName":")" + fifty + "\"", 0, ""},
        {R"("type":"password","nodeName":")" + fifty + "a\"", -1, "Node name too long"},
        {R"("type":"password","nodeName":""  )", -1, "Empty node name"},
        {R"("type":"password","serverName":")" + fifty + "\"", 0, ""},
        {R"("type":"password","serverName":")" + fifty + "\xe2\x82\xac\"", -1, "Server name too long"},
        {R"("type":"password","serverName":"")", -1, "Empty server name"},
        {R"("type":"url","serverName":"")", 0, ""},
        {R"("type":"unknown")", -1, "Invalid Start type"},
        {R"("type":"Password")", -1, "Invalid Start type"},
    };
    for (const auto& c : cases) {
        StopAndSettle();
        // Later keys of the same name win in the parser, so each case overrides the defaults.
        const std::string request = startRequest(c.fields);
        // A start replies ok 0 when accepted and -1 when one of its checks refuses it.
        EXPECT_EQ(processCommand(request), R"({"ok":)" + std::to_string(c.ok) + R"(,"rpl":100})") << c.fields;
        json s = status();
        // A refused start puts the state into error with lastError set, but records no apiError.
        if (c.ok == -1) {
            EXPECT_EQ(s.at("current"), "error") << c.fields;
            EXPECT_EQ(s.at("lastError"), c.error) << c.fields;
            EXPECT_FALSE(s.contains("apiError")) << c.fields;
        } else {
            EXPECT_EQ(s.at("current"), "connecting") << c.fields;
        }
    }
}

TEST_F(CommandProtocol, RejectedStartsWriteNoLine) {
    // Drains earlier lines so that only lines written by the two refused starts would be seen.
    TakeLines();
    processCommand(startRequest(R"("type":"x")"));
    processCommand(startRequest(R"("type":"password","nodeName":"")"));
    EXPECT_TRUE(TakeLines().empty());
    json s = status();
    // lastError comes from the second refusal; nodeType stays none because neither start began a
    // run.
    EXPECT_EQ(s.at("lastError"), "Empty node name");
    EXPECT_EQ(s.at("nodeType"), "none");
}

TEST_F(CommandProtocol, ApiErrorHoldsTheRequestWithoutSecrets) {
    // isServer is 1 instead of a boolean, so the request fails with 302 and is recorded as the
    // last API error.
    const std::string request =
        R"({"req":100,"start":{"isServer":1,"password":"hunter2","hashPassword":"c2VjcmV0","dataKey":"dk-secret","instanceKey":"ik-secret","nodeName":"n"}})";
    processCommand(request);
    {
        // LastApiError is read under the command mutex.
        std::lock_guard lock(commandMutex());
        const ApiErrorRecord record = LastApiError::current();
        // The record keeps code 1 even though the reply to the client carried code 0.
        EXPECT_EQ(record.code, 1);
        EXPECT_EQ(record.text, "Data format error 302");
        for (const char* secret : {"hunter2", "c2VjcmV0", "dk-secret", "ik-secret"})
            EXPECT_EQ(record.call.find(secret), std::string::npos) << record.call;
        // Non-secret fields survive in the recorded call.
        EXPECT_NE(record.call.find("\"nodeName\":\"n\""), std::string::npos) << record.call;
    }
    // Invalid UTF-8 is repaired, so later status replies stay valid JSON.
    processCommand("{\"req\":100,\"x\":\"\xff\"}");
    std::string reply = processCommand(R"({"req":100,"status":1})");
    json s = json::parse(reply).at("ok");
    // The raw 0xFF byte is replaced by the UTF-8 replacement character EF BF BD in the recorded
    // call.
    EXPECT_EQ(s.at("apiError").at("call"), "{\"req\":100,\"x\":\"\xef\xbf\xbd\"}");
    EXPECT_EQ(s.at("apiError").at("code"), 1);
    EXPECT_EQ(s.at("apiError").at("text"), "Parse error 101");
}

// A secret key may be spelt with \u escapes. A request that parses is
// redacted on its decoded keys; the kept text of one that does not parse ends
// before the first secret key name or the first \u escape, whichever is first.
TEST_F(CommandProtocol, ApiErrorRedactsEscapedSecretKeys) {
    // A request that parses is written back with its keys in sorted order and each secret value
    // replaced by "(removed)".
    const struct {
        std::string request;
        const char* call;  // what apiError keeps; null: the deep case below
    } cases[] = {
        // parses: the decoded key is a secret one
        {R"({"req":100,"start":{"isServer":1,"pass\u0077ord":"hunter2","nodeName":"n"}})",
         R"x({"req":100,"start":{"isServer":1,"nodeName":"n","password":"(removed)"}})x"},
        {R"({"req":100,"start":{"isServer":1,"\u0064ataKey":"hunter2"}})",
         R"x({"req":100,"start":{"dataKey":"(removed)","isServer":1}})x"},
        // does not parse: cut at the first escape or key name
        {R"({"req":100,"start":{"nodeName":"n","pass\u0077ord":"hunter2")", R"({"req":100,"start":{"nodeName":"n","pass)"},
        {R"({"req":100,"start":{"nodeName":"\u006e","password":"hunter2")", R"({"req":100,"start":{"nodeName":")"},
        {R"({"req":100,"start":{"nodeName":"n","password":"hunter2")", R"({"req":100,"start":{"nodeName":"n",")"},
        {R"({"req":100,"start":{"instanceKey":"x","n":"\u0041")", R"({"req":100,"start":{")"},
        {R"({"req":100,"x":"\u0068unter2",)", R"({"req":100,"x":")"},
        // too deep to parse: the same cut
        {std::string(70, '[') + R"({"pass\u0077ord":"hunter2"})", nullptr},
    };
    for (const auto& c : cases) {
        processCommand(c.request);
        std::lock_guard lock(commandMutex());
        const ApiErrorRecord record = LastApiError::current();
        EXPECT_EQ(record.code, 1) << c.request;
        // Whatever the cut, the secret value never appears in the record.
        EXPECT_EQ(record.call.find("hunter2"), std::string::npos) << record.call;
        if (c.call != nullptr) {
            EXPECT_EQ(record.call, c.call) << c.request;
        } else {
            EXPECT_EQ(record.call, std::string(70, '[') + "{\"pass") << c.request;
        }
    }
}

TEST_F(CommandProtocol, ThrowingRunBecomesOneErrorReply) {
    // A run maker that throws stands in for a failure inside start.
    CEngineWrapper::Instance().SetRunMaker(
        [](const std::shared_ptr<CLogTransfer>&, const authParameters&, const std::string&) -> RunMakeResult {
            throw std::runtime_error("boom");
        });
    EXPECT_EQ(processCommand(startRequest(R"("type":"password")")), errorReply("Internal error"));
    {
        std::lock_guard lock(commandMutex());
        EXPECT_EQ(LastApiError::current().text, "Internal error");
    }
    // After the internal error the protocol still answers the next command normally.
    EXPECT_EQ(processCommand(R"({"req":100,"hello":1})"), R"({"ok":103,"rpl":100})");
}

TEST_F(CommandProtocol, ParseStartTypeIsExact) {
    EXPECT_EQ(parseStartType("password"), startType::password);
    EXPECT_EQ(parseStartType("hash"), startType::hash);
    EXPECT_EQ(parseStartType("url"), startType::url);
    // Matching is exact: no case folding, trimming or prefix match, and the empty string is
    // unknown.
    for (const char* other : {"", "unknown", "URL", "hash ", "passwordx"}) EXPECT_EQ(parseStartType(other), startType::unknown);
}
