// The engine channel: the dispatch table, malformed lines, one reply per line
// in order, and the host loop over real pipes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "ChannelHost.h"
#include "ChannelLineReader.h"
#include "EngineChannel.h"
#include "FrameServer.h"
#include "PipeClient.h"
#include "client_support.h"

using clienttest::TempDir;
using framefixture::FrameServer;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Points every path of the client into the temporary folder, so no test reaches a real socket or
// lock. The elevator path names a file that is never created. The service uid is the test's own
// effective uid, so a fixture server run by this process is accepted as the service.
PipeClientSettings settingsIn(const TempDir& dir) {
    PipeClientSettings s;
    s.socketPath = dir / "velmo.sock";
    s.serviceLockPath = dir / "velmoservice.lock";
    s.elevatorPath = dir / "no-elevator";
    s.serviceUid = ::geteuid();
    return s;
}

// One input line for handleChannelLine and the exact reply text expected for it. The comparison is
// byte for byte, so key order and number form count as well as content.
struct LineCase {
    std::string line;
    std::string reply;
};

// With no service listening, NativeInit gives 2 and NativeRelease gives 9 whatever its arguments.
// NativeCall gives the no-connection reply, and only the part of the method before the first colon
// selects the handler. Matching is exact and case-sensitive, so "nativecall", "NativeCallX", ""
// and ":NativeCall" are not implemented. A missing, null or non-string arguments field is a
// missing input parameter. NativeRawCall answers "false" here for any string.
TEST(EngineChannel, DispatchTableWithoutService) {
    TempDir dir;
    EnginePipeClient client(settingsIn(dir));
    // The id is echoed exactly as given: a string, null, true, a negative fraction and the largest
    // unsigned 64-bit value. A missing id becomes null. Spaces around the object, spaces around
    // colons and unknown keys are ignored.
    const std::vector<LineCase> cases = {
        {R"({"id":1,"method":"NativeInit"})", R"({"id":1,"result":2})"},
        {R"({"arguments":"x","id":2,"method":"NativeRelease"})", R"({"id":2,"result":9})"},
        {R"({"arguments":"{\"req\":100,\"hello\":1}","id":3,"method":"NativeCall"})",
         R"({"id":3,"result":"{\"error\":{\"code\":9,\"text\":\"WriteFile failed with error 9\"},\"rpl\":100}"})"},
        {R"({"arguments":"{}","id":4,"method":"NativeCall:anything:more"})",
         R"({"id":4,"result":"{\"error\":{\"code\":9,\"text\":\"WriteFile failed with error 9\"},\"rpl\":100}"})"},
        {R"({"id":"five","method":"nativecall"})", R"({"id":"five","notImplemented":true})"},
        {R"({"id":6,"method":"NativeCallX"})", R"({"id":6,"notImplemented":true})"},
        {R"({"id":7,"method":""})", R"({"id":7,"notImplemented":true})"},
        {R"({"id":8,"method":":NativeCall"})", R"({"id":8,"notImplemented":true})"},
        {R"({"id":9,"method":"NativeCall"})", R"({"error":{"code":"Missing input parameter","message":""},"id":9})"},
        {R"({"arguments":5,"id":10,"method":"NativeRawCall"})",
         R"({"error":{"code":"Missing input parameter","message":""},"id":10})"},
        {R"({"arguments":null,"id":11,"method":"NativeCall"})",
         R"({"error":{"code":"Missing input parameter","message":""},"id":11})"},
        {R"({"arguments":"reboot","id":12,"method":"NativeRawCall"})", R"({"id":12,"result":"false"})"},
        {R"({"arguments":"isServiceRunning","id":13,"method":"NativeRawCall:x"})", R"({"id":13,"result":"false"})"},
        {R"({"arguments":"","id":14,"method":"NativeRawCall"})", R"({"id":14,"result":"false"})"},
        {R"({"id":null,"method":"NativeRelease"})", R"({"id":null,"result":9})"},
        {R"({"id":true,"method":"NativeRelease"})", R"({"id":true,"result":9})"},
        {R"({"id":-2.5,"method":"NativeRelease"})", R"({"id":-2.5,"result":9})"},
        {R"({"id":18446744073709551615,"method":"NativeRelease"})", R"({"id":18446744073709551615,"result":9})"},
        {R"({"method":"NativeRelease"})", R"({"id":null,"result":9})"},
        {R"(  {"method" : "NativeRelease", "id" : "ü", "extra": [1,2]}  )", R"({"id":"ü","result":9})"},
    };
    // The streamed line names the input that failed, since all cases share one test.
    for (const auto& c : cases) EXPECT_EQ(handleChannelLine(client, c.line), c.reply) << c.line;
}

// Each malformed line gets one "Malformed call" reply whose message names the check that failed.
// The id is echoed only once the line is an object whose id is a scalar. The two byte cases give
// "not UTF-8" even though neither parses, so the UTF-8 check runs before JSON parsing. Trailing
// text after a complete object makes the line "not JSON".
TEST(EngineChannel, MalformedLinesGetOneReplyAndTheHostGoesOn) {
    TempDir dir;
    EnginePipeClient client(settingsIn(dir));
    // Sixty-five nested arrays are refused as too deep. Depth is counted on structure only: the
    // 200 brackets inside a string value in deepInString do not count, so that line is served as a
    // normal NativeRelease.
    const std::string deep = std::string(65, '[') + std::string(65, ']');
    const std::string deepInString = R"({"id":1,"method":"NativeRelease","x":")" + std::string(200, '[') + R"("})";
    const std::vector<LineCase> cases = {
        {"", R"({"error":{"code":"Malformed call","message":"not JSON"},"id":null})"},
        {"garbage", R"({"error":{"code":"Malformed call","message":"not JSON"},"id":null})"},
        {R"({"id":1,"method":"NativeInit"} trailing)", R"({"error":{"code":"Malformed call","message":"not JSON"},"id":null})"},
        {"{\"id\":1,\"method\":\"Native\xff\"}", R"({"error":{"code":"Malformed call","message":"not UTF-8"},"id":null})"},
        {"\xc0\xaf", R"({"error":{"code":"Malformed call","message":"not UTF-8"},"id":null})"},
        {R"([1,2])", R"({"error":{"code":"Malformed call","message":"not an object"},"id":null})"},
        {R"("NativeInit")", R"({"error":{"code":"Malformed call","message":"not an object"},"id":null})"},
        {R"({"id":3})", R"({"error":{"code":"Malformed call","message":"no string method"},"id":3})"},
        {R"({"id":4,"method":7})", R"({"error":{"code":"Malformed call","message":"no string method"},"id":4})"},
        {R"({"id":{"a":1},"method":"NativeInit"})", R"({"error":{"code":"Malformed call","message":"id is not a scalar"},"id":null})"},
        {deep, R"({"error":{"code":"Malformed call","message":"nested too deep"},"id":null})"},
        {deepInString, R"({"id":1,"result":9})"},
    };
    for (const auto& c : cases) EXPECT_EQ(handleChannelLine(client, c.line), c.reply) << c.line;
}

// A handler that throws yields one "Internal error" reply with the request's id and an empty
// message, and the next line is still served normally.
TEST(EngineChannel, HandlerExceptionBecomesOneInternalErrorReply) {
    TempDir dir;
    EnginePipeClient client(settingsIn(dir));
    // setConnector replaces the way NativeInit opens its connection; this one throws from inside
    // the NativeInit handler.
    client.setConnector([](int&) -> int { throw std::runtime_error("connector failed"); });
    EXPECT_EQ(handleChannelLine(client, R"({"id":1,"method":"NativeInit"})"),
              R"({"error":{"code":"Internal error","message":""},"id":1})");
    // The host is still usable afterwards.
    EXPECT_EQ(handleChannelLine(client, R"({"id":2,"method":"NativeRelease"})"), R"({"id":2,"result":9})");
}

TEST(EngineChannel, ServiceReplyPassesUnchangedAndInvalidUtf8BecomesReplacement) {
    TempDir dir;
    const std::string good = "{\"ok\":\"gr\xc3\xbc\xc3\x9f \\\"q\\\" \\u0001\",\"rpl\":100}";
    FrameServer server(dir / "velmo.sock", FrameServer::answering([&](const std::string& request) {
        return framefixture::frameBytes(request == "bad" ? std::string("a\xff" "b\xed\xa0\x80" "c") : good);
    }));
    ASSERT_TRUE(server.listening());
    EnginePipeClient client(settingsIn(dir));
    // Init against the fixture succeeds with result 0.
    EXPECT_EQ(handleChannelLine(client, R"({"id":1,"method":"NativeInit"})"), R"({"id":1,"result":0})");
    // The reply is parsed so that the result string itself is compared, not its escaped form.
    const json first = json::parse(handleChannelLine(client, R"({"arguments":"good","id":2,"method":"NativeCall"})"));
    EXPECT_EQ(first.at("result").get<std::string>(), good);
    const std::string second = handleChannelLine(client, R"({"arguments":"bad","id":3,"method":"NativeCall"})");
    EXPECT_EQ(second, "{\"id\":3,\"result\":\"a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" "c\"}");
}

// The one-pass writer of string results gives what the JSON library gives.
TEST(EngineChannel, StringResultsAreWrittenAsTheJsonLibraryWritesThem) {
    // Fixed cases: empty, quotes and backslash, multi-byte text, DEL, a lone NUL byte, and then
    // every control byte below 0x20.
    std::vector<std::string> texts = {"", "plain", "\"quoted\" \\ back", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80",
                                      "\x7f del", std::string(1, '\0')};
    std::string controls;
    for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
    texts.push_back(controls);
    // A fixed seed makes the 300 generated texts the same on every run. Each text takes its piece
    // count, 0 to 39, from the seed before its pieces are drawn.
    uint32_t seed = 12345;
    const std::vector<std::string> pieces = {"a", "bcdefgh", "\"", "\\", "\n", "\x01", "\x1f", "\xc3\xa9", "\xe2\x82\xac",
                                             "\xf0\x9f\x98\x80", "01234567", " "};
    for (int t = 0; t < 300; ++t) {
        std::string text;
        const int count = static_cast<int>(seed % 40);
        for (int i = 0; i < count; ++i) {
            // A linear congruential step. The piece is taken from the upper bits because the low
            // bits of such a generator repeat quickly.
            seed = seed * 1664525u + 1013904223u;
            text += pieces[(seed >> 16) % pieces.size()];
        }
        texts.push_back(text);
    }
    for (const auto& text : texts) {
        std::string mine;
        // appendJsonString appends the quoted, escaped form to mine. It must equal
        // nlohmann::json's dump of the same string for every text.
        appendJsonString(mine, text);
        EXPECT_EQ(mine, json(text).dump()) << json(text).dump();
        const json reply = {{"id", 7}, {"result", text}};
        // channelDump of a whole reply must also match dump(), including the id-before-result key
        // order.
        EXPECT_EQ(channelDump(reply), reply.dump());
    }
}

// entryArguments drops argv[0] and keeps the rest in order. An argument that is not valid UTF-8
// becomes an empty string rather than being dropped, so the positions hold. readyLine wraps the
// arguments with the event name and fixed window fields, with keys in alphabetical order as the
// expected text shows.
TEST(EngineChannel, ReadyLineCarriesTheArgumentsInOrder) {
    const char* argv[] = {"velmo", "--first", "gr\xc3\xbc\xc3\x9f", "bad\xff", "", "last", nullptr};
    const auto arguments = entryArguments(6, argv);
    ASSERT_EQ(arguments, (std::vector<std::string>{"--first", "gr\xc3\xbc\xc3\x9f", "", "", "last"}));
    EXPECT_EQ(readyLine(arguments),
              "{\"arguments\":[\"--first\",\"gr\xc3\xbc\xc3\x9f\",\"\",\"\",\"last\"],\"event\":\"ready\","
              "\"window\":{\"height\":720,\"title\":\"velmo\",\"width\":1280,\"x\":10,\"y\":10}}");
    EXPECT_EQ(readyLine({}), R"({"arguments":[],"event":"ready","window":{"height":720,"title":"velmo","width":1280,"x":10,"y":10}})");
}

// The host over pipes: ready first, then one reply per line, in order, and
// an end at EOF; a last line without its newline is still answered.
TEST(EngineChannel, HostAnswersEveryLineInOrderAndEndsAtEof) {
    TempDir dir;
    EnginePipeClient client(settingsIn(dir));
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    int exitCode = -1;
    // The host thread closes its write end when runEngineChannel returns, so the reader below sees
    // EOF after the last reply.
    std::thread host([&] {
        exitCode = runEngineChannel(in[0], out[1], client, {"a"});
        ::close(out[1]);
    });
    std::string input;
    // Three hundred lines cycle through a served NativeRelease, a line that is not JSON and an
    // unknown method. The loop index is used as the id, so reply order can be checked.
    constexpr int kCalls = 300;
    for (int i = 0; i < kCalls; ++i) {
        if (i % 3 == 0) input += "{\"id\":" + std::to_string(i) + ",\"method\":\"NativeRelease\"}\n";
        else if (i % 3 == 1) input += "not json " + std::to_string(i) + "\n";
        else input += "{\"id\":" + std::to_string(i) + ",\"method\":\"Other\"}\n";
    }
    // The last call has no newline; it must still be answered once EOF arrives.
    input += R"({"id":"last","method":"NativeRelease"})";
    // Writes of at most 777 bytes split lines across the host's reads. The separate thread lets
    // writing overlap with the test reading replies.
    std::thread writer([&] {
        size_t done = 0;
        while (done < input.size()) {
            const ssize_t n = ::write(in[1], input.data() + done, std::min<size_t>(777, input.size() - done));
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::close(in[1]);
    });
    clienttest::LineReader lines(out[0]);
    // The ready event must come before any reply.
    auto ready = lines.line();
    ASSERT_TRUE(ready);
    EXPECT_EQ(json::parse(*ready).at("event"), "ready");
    for (int i = 0; i < kCalls; ++i) {
        auto line = lines.line();
        ASSERT_TRUE(line) << i;
        const json reply = json::parse(*line);
        if (i % 3 == 0) EXPECT_EQ(*line, "{\"id\":" + std::to_string(i) + ",\"result\":9}");
        else if (i % 3 == 1) EXPECT_EQ(reply.at("error").at("code"), "Malformed call");
        else EXPECT_EQ(*line, "{\"id\":" + std::to_string(i) + ",\"notImplemented\":true}");
    }
    EXPECT_EQ(lines.line(), std::optional<std::string>(R"({"id":"last","result":9})"));
    writer.join();
    host.join();
    // The host returns 0 when its input ends.
    EXPECT_EQ(exitCode, 0);
    // After the host closed its end, the reader reports end of stream.
    EXPECT_EQ(lines.line(), std::nullopt);
    ::close(in[0]);
    ::close(out[0]);
}

// A line over the limit is skipped to its newline, never held whole, and
// answered once; the lines around it are served.
TEST(EngineChannel, OverlongLineIsSkippedToItsNewline) {
    // With a limit of 1000 bytes, a line of exactly 1000 bytes is served whole. A 1001-byte line
    // gives TooLong once, and reading resumes after its newline. The final 1001-byte line has no
    // newline, yet it still gives TooLong before End.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const std::string input = "first\n" + std::string(1000, 'x') + "\nsecond\n" + std::string(1001, 'w') + "\nthird\n" +
                              std::string(1001, 'y');
    std::thread writer([&] {
        (void)!::write(fds[1], input.data(), input.size());
        ::close(fds[1]);
    });
    ChannelLineReader reader(fds[0], 1000, 7);
    std::string_view line;
    ASSERT_EQ(reader.next(line), ChannelLineReader::Result::Line);
    EXPECT_EQ(line, "first");
    ASSERT_EQ(reader.next(line), ChannelLineReader::Result::Line);
    EXPECT_EQ(line, std::string(1000, 'x'));
    ASSERT_EQ(reader.next(line), ChannelLineReader::Result::Line);
    EXPECT_EQ(line, "second");
    EXPECT_EQ(reader.next(line), ChannelLineReader::Result::TooLong);
    ASSERT_EQ(reader.next(line), ChannelLineReader::Result::Line);
    EXPECT_EQ(line, "third");
    EXPECT_EQ(reader.next(line), ChannelLineReader::Result::TooLong);
    EXPECT_EQ(reader.next(line), ChannelLineReader::Result::End);
    writer.join();
    ::close(fds[0]);
}

// A line of kMaxLine + 1 bytes through the real host gets one "line too long" reply with a null
// id. The NativeRelease after it is then served. The 60 s deadline leaves the host time to read
// and skip the whole line.
TEST(EngineChannel, SixtyFourMebibyteLimitThroughTheHost) {
    TempDir dir;
    EnginePipeClient client(settingsIn(dir));
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::thread host([&] {
        runEngineChannel(in[0], out[1], client, {});
        ::close(out[1]);
    });
    // The writer runs on its own thread because write blocks whenever the pipe is full, until the
    // host drains it.
    std::thread writer([&] {
        std::string big(ChannelLineReader::kMaxLine + 1, 'z');
        big += "\n{\"id\":1,\"method\":\"NativeRelease\"}\n";
        size_t done = 0;
        while (done < big.size()) {
            const ssize_t n = ::write(in[1], big.data() + done, big.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::close(in[1]);
    });
    clienttest::LineReader lines(out[0]);
    ASSERT_TRUE(lines.line());  // ready
    EXPECT_EQ(lines.line(60s), std::optional<std::string>(R"({"error":{"code":"Malformed call","message":"line too long"},"id":null})"));
    EXPECT_EQ(lines.line(), std::optional<std::string>(R"({"id":1,"result":9})"));
    writer.join();
    host.join();
    ::close(in[0]);
    ::close(out[0]);
}

}  // namespace
