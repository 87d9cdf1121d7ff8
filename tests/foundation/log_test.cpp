/*
 * Single-threaded checks of the logging layer. They cover how a CLogLine's pieces and levels
 * decide what reaches the memory queue and the file, and the queue's trimming. They also cover
 * UTF-8 repair and line escaping, file rotation with its permission, FIFO and symlink rules,
 * duration and address texts, the WireGuard callback bridge, and the settings-driven shared
 * instance. Most tests build a CLogTransfer, set a threshold per sink and write through a CLogLine
 * that is committed when it goes out of scope. They then inspect TakeMessages and the files named
 * by TempDir::file.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <random>
#include <optional>
#include <thread>

#include "Log.h"
#include "log_test_util.h"

namespace {

struct Piece {
    // Any other level is written with Write(level, text), which can also lower the line's level.
    int level;  // 0: plain streamed text
    const char* text;
};

// The single message the queue must hold for a case.
struct Expected {
    int level;
    std::string text;
};

// The thresholds of both sinks, the line's starting level, the pieces in order and the expected
// result per sink; nullopt means that sink must receive nothing.
struct MatrixCase {
    const char* name;
    int memoryLevel, fileLevel, startLevel;
    std::vector<Piece> pieces;
    std::optional<Expected> queue;
    std::optional<std::string> file;
};

}  // namespace

TEST(LogLine, ThresholdMatrix) {
    // Worked example, "per-sink pieces": the queue threshold is 4 and the file threshold is 2. The
    // pieces are "a" at 2 and "b" at 4. The queue keeps both at the lowest level, 2, giving "ab",
    // while the file keeps only the piece at or below 2, giving "a". A threshold of 0 admits
    // nothing, even for a line that starts at 0, and a level 5 piece is never admitted.
    const MatrixCase cases[] = {
        {"error and debug, queue 2 file 0", 2, 0, 5, {{1, "E"}, {4, "D"}}, Expected{1, "E"}, std::nullopt},
        {"no levelled piece keeps level 5", 4, 4, 5, {{0, "plain"}}, std::nullopt, std::nullopt},
        {"both sinks off", 0, 0, 5, {{1, "E"}}, std::nullopt, std::nullopt},
        {"start level 0 is still off at threshold 0", 0, 0, 0, {{0, "x"}}, std::nullopt, std::nullopt},
        {"per-sink pieces", 4, 2, 5, {{2, "a"}, {4, "b"}}, Expected{2, "ab"}, std::string("a")},
        {"start level 4, file only", 3, 4, 4, {{0, "x"}}, std::nullopt, std::string("x")},
        {"plain text follows a piece", 3, 3, 5, {{3, "Info "}, {0, "42"}}, Expected{3, "Info 42"}, std::string("Info 42")},
        {"piece above both thresholds dropped", 2, 2, 5, {{3, "gone"}}, std::nullopt, std::nullopt},
        {"level 5 piece never admitted", 4, 4, 5, {{5, "x"}}, std::nullopt, std::nullopt},
        {"line level is the lowest", 4, 0, 5, {{4, "d"}, {2, "v"}, {3, "i"}}, Expected{2, "dvi"}, std::nullopt},
    };
    for (const MatrixCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        CLogTransfer log;
        // No size limit is given, so rotation cannot interfere with these one-line checks.
        ASSERT_TRUE(log.OpenFile(dir.path).ok());
        log.SetMemoryLevel(c.memoryLevel);
        log.SetFileLevel(c.fileLevel);
        {
            // Context id 9 lets the queue check confirm the id is carried into the message.
            CLogLine line(log, 9, c.startLevel);
            for (const Piece& p : c.pieces) {
                if (p.level == 0) line << p.text;
                else line.Write(p.level, p.text);
            }
        }
        auto queued = log.TakeMessages();
        if (c.queue) {
            ASSERT_EQ(queued.size(), 1u);
            EXPECT_EQ(queued[0].level, c.queue->level);
            EXPECT_EQ(queued[0].text, c.queue->text);
            EXPECT_EQ(queued[0].contextId, 9);
        } else {
            EXPECT_TRUE(queued.empty());
        }
        // File 0 is the current file, and a fresh TempDir per case means it holds only this case's
        // line.
        auto lines = readLines(dir.file(0));
        if (c.file) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(textOfFileLine(lines[0]), *c.file);
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

TEST(LogLine, DefaultsAreQueueTwoFileZero) {
    CLogTransfer log;
    EXPECT_EQ(log.MemoryLevel(), 2);
    EXPECT_EQ(log.FileLevel(), 0);
    // The file sink stays closed until OpenFile, even though a threshold exists.
    EXPECT_FALSE(log.FileOpen());
    { CLogLine(log, -1).Write(LogLevel::Event, "seen"); }
    { CLogLine(log, -1).Write(LogLevel::Info, "not seen"); }
    auto queued = log.TakeMessages();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].text, "seen");
    // With the file sink closed and at 0, no file text is kept for the message.
    EXPECT_TRUE(queued[0].fileText.empty());
}

TEST(LogLine, StreamsValuesAndTakesTimeAtStart) {
    CLogTransfer log;
    log.SetMemoryLevel(4);
    // Taken before the line is built, so the time check brackets the moment of construction.
    int64_t before = time(nullptr);
    {
        CLogLine line(log, -2, LogLevel::Debug);
        const char* none = nullptr;
        uint8_t prefix = 16;
        // uint8_t prints as the number 16, not as a character. The double keeps six significant
        // digits (1.23457), the bool prints as 1, and a null const char* adds nothing.
        line << "n=" << -7 << " u8=" << prefix << " d=" << 1.2345678 << " b=" << true << " c=" << 'x'
             << " s=" << std::string("str") << none;
        // A null text adds nothing, yet it still lowers the line from Debug (4) to Info (3), as
        // the level check shows.
        line.Write(LogLevel::Info, none);
    }
    auto queued = log.TakeMessages();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].text, "n=-7 u8=16 d=1.23457 b=1 c=x s=str");
    EXPECT_EQ(queued[0].level, 3);
    EXPECT_GE(queued[0].time, before);
    EXPECT_LE(queued[0].time, time(nullptr));
}

TEST(LogLine, NullLoggerGoesNowhere) {
    std::shared_ptr<CLogTransfer> none;
    // With a null logger the writes go nowhere. Level stays 5 even after an Error write, so pieces
    // do not lower it.
    CLogLine line(none, -1);
    line.Write(LogLevel::Error, "x") << 5;
    EXPECT_EQ(line.Level(), 5);
}

TEST(LogQueue, TrimsOldestThousandPastFiveThousand) {
    CLogTransfer log;
    log.SetMemoryLevel(4);
    EXPECT_TRUE(log.TakeMessages().empty());
    // The 5001st append pushes the queue past 5000, which drops the oldest 1000 and leaves 4001
    // messages, "1000" to "5000".
    for (int i = 0; i < 5001; ++i) log.Append(LogMessage{3, -1, std::to_string(i), "", 0});
    auto queued = log.TakeMessages();
    ASSERT_EQ(queued.size(), 4001u);
    EXPECT_EQ(queued.front().text, "1000");
    EXPECT_EQ(queued.back().text, "5000");
    EXPECT_TRUE(log.TakeMessages().empty());

    // Exactly 5000 messages are all kept, so trimming starts only once the queue holds more than
    // 5000.
    for (int i = 0; i < 5000; ++i) log.Append(LogMessage{3, -1, std::to_string(i), "", 0});
    EXPECT_EQ(log.TakeMessages().size(), 5000u);
}

TEST(LogQueue, AppendHonoursTheQueueThreshold) {
    CLogTransfer log;  // queue threshold 2
    log.Append(LogMessage{3, -1, "info", "", 0});
    // Level 0 is refused although it is not above the threshold; only levels from 1 up to the
    // threshold are queued.
    log.Append(LogMessage{0, -1, "level 0", "", 0});
    log.Append(LogMessage{1, -1, "error", "", 0});
    auto queued = log.TakeMessages();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].text, "error");
}

TEST(LogText, InvalidUtf8IsReplaced) {
    // U+FFFD, the replacement character, in UTF-8.
    const std::string fffd = "\xEF\xBF\xBD";
    // The rows show the replacement rules. An impossible byte or continuation gets one U+FFFD
    // each, as do the bytes of an overlong form, a surrogate or a code point above U+10FFFF. A
    // valid but cut-off prefix becomes one U+FFFD. NUL bytes and valid multi-byte characters are
    // kept.
    const std::pair<std::string, std::string> cases[] = {
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + fffd + "b"},
        {"\x80\x80", fffd + fffd},                            // lone continuations
        {"\xC0\x80", fffd + fffd},                            // overlong NUL
        {"\xED\xA0\x80", fffd + fffd + fffd},                 // surrogate
        {"x\xE2\x82", "x" + fffd},                            // truncated at the end
        {"\xE2\x82x", fffd + "x"},                            // truncated in the middle
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},      // above U+10FFFF
        {"\xF5", fffd},
        {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        std::string text = input;
        sanitizeUtf8(text);
        EXPECT_EQ(text, expected) << input;
    }
}

// Random bytes, biased towards UTF-8 lead and continuation bytes: afterwards
// the JSON library (its own validator) accepts every text, valid texts stay
// as they were, and a second pass changes nothing.
TEST(LogText, SanitizedTextsAlwaysSerialiseAsJson) {
    // A fixed seed makes any failing round reproducible.
    std::mt19937 random(20261216);
    // Bytes at the edges of the ASCII, continuation and lead-byte ranges, mixed half the time with
    // uniform bytes.
    const unsigned char interesting[] = {0x00, 0x41, 0x7F, 0x80, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0,
                                         0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 0xA0, 0x9F, 0x8F, 0x90};
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        size_t length = random() % 12;
        for (size_t i = 0; i < length; ++i)
            text += static_cast<char>(random() % 2 ? interesting[random() % sizeof interesting] : random() % 256);
        bool validBefore = true;
        // With its default strict handler, nlohmann::json's dump throws type_error on invalid
        // UTF-8, which serves as the independent validity check.
        try {
            (void)nlohmann::json(text).dump();
        } catch (const nlohmann::json::type_error&) {
            validBefore = false;
        }
        std::string sanitized = text;
        sanitizeUtf8(sanitized);
        // The failure message is dumped with the replace handler so that printing it cannot throw.
        ASSERT_NO_THROW((void)nlohmann::json(sanitized).dump()) << nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (validBefore) {
            ASSERT_EQ(sanitized, text);
        }
        std::string again = sanitized;
        sanitizeUtf8(again);
        // A second pass must change nothing, so the repair is idempotent.
        ASSERT_EQ(again, sanitized);
    }
}

TEST(LogText, FileLineFormatEscapesBreaksAndQueueKeepsThem) {
    TempDir dir;
    CLogTransfer log;
    ASSERT_TRUE(log.OpenFile(dir.path).ok());
    log.SetMemoryLevel(4);
    log.SetFileLevel(4);
    const int64_t when = 1700000000;
    // Both the queue text and the file text carry CR LF and an invalid byte, under context id 7.
    log.Append(LogMessage{2, 7, "peer\r\nforged \xFF", "peer\r\nforged \xFF", when});

    char stamp[64];
    time_t t = when;
    struct tm local {};
    localtime_r(&t, &local);
    // Built with localtime_r and a 12-hour %I, as the file lines are stamped, so the expectation
    // holds in any time zone.
    strftime(stamp, sizeof stamp, "%Y-%m-%d %I:%M:%S", &local);
    // The file line is the stamp, the context id, "-" and the text. CR and LF appear escaped as \r
    // and \n so a message cannot forge a second line, and the invalid byte is replaced.
    EXPECT_EQ(readAll(dir.file(0)), std::string(stamp) + " 7 - peer\\r\\nforged \xEF\xBF\xBD\n");

    auto queued = log.TakeMessages();
    ASSERT_EQ(queued.size(), 1u);
    // The queue keeps the real breaks but still replaces the invalid byte.
    EXPECT_EQ(queued[0].text, "peer\r\nforged \xEF\xBF\xBD");
}

TEST(LogFile, RotatesAtSmallSizeThroughTenFiles) {
    TempDir dir;
    CLogTransfer log;
    const uint64_t maxSize = 200;
    ASSERT_TRUE(log.OpenFile(dir.path, maxSize).ok());
    log.SetFileLevel(3);
    // 200 lines of about 45 bytes is roughly 9000 bytes, far more than ten files of just over 200
    // bytes can hold.
    const int lines = 200;  // about 45 bytes each: far more than ten files hold
    for (int i = 0; i < lines; ++i) CLogLine(log, -1, LogLevel::Info) << "line " << i << " of the rotation test";

    // File index 10 never appears, so at most ten files, 0 to 9, are kept.
    EXPECT_FALSE(std::filesystem::exists(dir.file(10)));
    std::vector<int> seen;
    // Walking from 9 down to 0 reads the files oldest first, so the collected numbers should
    // ascend.
    for (int index = 9; index >= 0; --index) {
        ASSERT_TRUE(std::filesystem::exists(dir.file(index))) << index;
        struct stat st {};
        ASSERT_EQ(stat(dir.file(index).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << index;
        auto fileLines = readLines(dir.file(index));
        uint64_t size = std::filesystem::file_size(dir.file(index));
        if (index > 0) {
            // The size check runs after a write, so a rotated file holds the line that took it
            // past the limit.
            EXPECT_GT(size, maxSize) << index;  // rotated only once it was exceeded
        }
        for (const std::string& l : fileLines) {
            int n = -1;
            ASSERT_EQ(sscanf(textOfFileLine(l).c_str(), "line %d", &n), 1) << l;
            seen.push_back(n);
        }
    }
    // Oldest first across the files, consecutive, and ending with the newest line.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), lines - 1);
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] + 1);
    // A first number above 0 shows the oldest files were discarded rather than kept beyond ten.
    EXPECT_GT(seen.front(), 0);  // the oldest files were dropped
}

// Right after an append-mode open the stream position reads 0 whatever the
// file holds; the rotation check must still see the file's true end.
TEST(LogFile, ReopenedFileAlreadyPastTheLimitRotatesOnItsNextLine) {
    TempDir dir;
    // File 0 already holds 501 bytes, more than the 200-byte limit given below.
    std::ofstream(dir.file(0)) << std::string(500, 'x') << "\n";
    CLogTransfer log;
    ASSERT_TRUE(log.OpenFile(dir.path, 200).ok());
    log.SetFileLevel(2);
    // This single line makes it rotate. The old content plus "next" move to file 1, and a new,
    // empty file 0 stays open.
    CLogLine(log, -1, LogLevel::Event) << "next";
    ASSERT_TRUE(std::filesystem::exists(dir.file(1)));
    auto rotated = readLines(dir.file(1));
    ASSERT_EQ(rotated.size(), 2u);
    EXPECT_EQ(rotated[0], std::string(500, 'x'));
    EXPECT_EQ(textOfFileLine(rotated[1]), "next");
    EXPECT_TRUE(log.FileOpen());
    EXPECT_EQ(std::filesystem::file_size(dir.file(0)), 0u);
}

// A log file left by an older run with wider rights is narrowed to 0600, and
// a FIFO in its place is refused at once.
TEST(LogFile, OlderFileIsNarrowedAndAFifoRefused) {
    TempDir dir;
    std::ofstream(dir.file(0)) << "old\n";
    // Wider than 0600 before the open, so the following check shows OpenFile narrowed it.
    ASSERT_EQ(chmod(dir.file(0).c_str(), 0644), 0);
    {
        CLogTransfer log;
        ASSERT_TRUE(log.OpenFile(dir.path).ok());
    }
    struct stat st;
    ASSERT_EQ(stat(dir.file(0).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_EQ(unlink(dir.file(0).c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file(0).c_str(), 0600), 0);
    CLogTransfer log;
    // OpenFile must fail at once on a FIFO and leave no file open.
    EXPECT_FALSE(log.OpenFile(dir.path).ok());
    EXPECT_FALSE(log.FileOpen());
}

// Switching the file sink to a directory that does not work keeps the file
// open so far: the log loses no line for a mistyped setting.
TEST(LogFile, FailedSwitchKeepsTheOpenFile) {
    TempDir dir;
    CLogTransfer log;
    log.SetFileLevel(4);
    ASSERT_TRUE(log.OpenFile(dir.path).ok());
    // The failed switch returns an error but must not close the file already open.
    EXPECT_FALSE(log.OpenFile(dir.path + "/no/such").ok());
    EXPECT_TRUE(log.FileOpen());
    // The line still lands in the original directory's file 0.
    CLogLine(log, 3, LogLevel::Error) << "still here";
    auto lines = readLines(dir.file(0));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(textOfFileLine(lines[0]), "still here");
}

TEST(LogFile, OffUnlessOpenedAndRefusesSymlinks) {
    TempDir dir;
    {
        CLogTransfer log;
        log.SetFileLevel(4);
        // With no file opened, writing creates nothing, so the directory stays empty.
        CLogLine(log, -1, LogLevel::Error) << "nowhere";
        EXPECT_FALSE(log.FileOpen());
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));

    std::string target = dir.path + "/target";
    std::ofstream(target) << "keep";
    // File 0's name is a symlink to another file; opening must fail with ELOOP in the message and
    // leave the target untouched.
    ASSERT_EQ(symlink(target.c_str(), dir.file(0).c_str()), 0);
    CLogTransfer log;
    OperationResult r = log.OpenFile(dir.path);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.message.find("error=" + std::to_string(ELOOP)), std::string::npos) << r.message;
    EXPECT_FALSE(log.FileOpen());
    EXPECT_EQ(readAll(target), "keep");

    // An empty directory path is refused.
    EXPECT_FALSE(log.OpenFile("").ok());
}

TEST(LogFile, MakesMissingDirectoryPrivateAndAppends) {
    TempDir dir;
    std::string sub = dir.path + "/logs";
    {
        CLogTransfer log;
        ASSERT_TRUE(log.OpenFile(sub).ok());
        log.SetFileLevel(2);
        CLogLine(log, -1, LogLevel::Event) << "first";
    }
    struct stat st {};
    ASSERT_EQ(stat(sub.c_str(), &st), 0);
    // A directory that OpenFile creates is made owner-only, 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    CLogTransfer log;
    ASSERT_TRUE(log.OpenFile(sub).ok());
    log.SetFileLevel(2);
    CLogLine(log, -1, LogLevel::Event) << "second";
    // Velmo_c.0.txt is file 0's name. Reopening appends, so both runs' lines are there in order.
    auto lines = readLines(sub + "/Velmo_c.0.txt");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(textOfFileLine(lines[0]), "first");
    EXPECT_EQ(textOfFileLine(lines[1]), "second");
}

TEST(FormatDuration, Table) {
    // Anything below 1 second, negatives included, is "<1 sec". Under an hour the text is MM:SS
    // and under a day HH:MM:SS. From a day on it is D.HH:MM:SS, with the day count padded to two
    // digits and allowed to grow, as 100 days shows.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "<1 sec"},          {-1, "<1 sec"},           {-90000, "<1 sec"},
        {5, "00:05"},           {59, "00:59"},            {60, "01:00"},
        {3599, "59:59"},        {3600, "01:00:00"},       {3725, "01:02:05"},
        {86399, "23:59:59"},    {86400, "01.00:00:00"},   {90061, "01.01:01:01"},
        {30 * 3600, "01.06:00:00"}, {100 * 86400 + 1, "100.00:00:01"},
    };
    for (const auto& [seconds, expected] : cases) EXPECT_EQ(formatDuration(seconds), expected) << seconds;
}

namespace {

// Builds an IPv4 address with its port in network byte order; v6 does the same for IPv6.
TaskProcessor::sockaddr_union v4(const char* text, uint16_t port) {
    TaskProcessor::sockaddr_union a{};
    a.sin.sin_family = AF_INET;
    a.sin.sin_port = htons(port);
    inet_pton(AF_INET, text, &a.sin.sin_addr);
    return a;
}

TaskProcessor::sockaddr_union v6(const char* text, uint16_t port) {
    TaskProcessor::sockaddr_union a{};
    a.sin6.sin6_family = AF_INET6;
    a.sin6.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &a.sin6.sin6_addr);
    return a;
}

std::string lineText(const TaskProcessor::sockaddr_union& a, bool endpoint) {
    CLogTransfer log;
    log.SetMemoryLevel(4);
    {
        CLogLine line(log, -1, LogLevel::Info);
        if (endpoint) line.WriteEndpoint(a);
        else line.WriteAddress(a);
    }
    auto queued = log.TakeMessages();
    return queued.empty() ? "<none>" : queued[0].text;
}

}  // namespace

TEST(LogAddress, Texts) {
    TaskProcessor::sockaddr_union unknown{};
    unknown.sa.sa_family = 0;
    TaskProcessor::sockaddr_union unix{};
    unix.sa.sa_family = AF_UNIX;
    struct Case {
        TaskProcessor::sockaddr_union address;
        const char* address_text;
        const char* endpoint_text;
    };
    const std::string unixFamily = std::to_string(AF_UNIX);
    // WriteAddress omits a zero port, while WriteEndpoint always appends ":port". IPv6 addresses
    // are not bracketed. For an unknown family the address text has a space before the number,
    // while the endpoint text has none.
    const Case cases[] = {
        {v4("10.0.0.1", 0), "10.0.0.1", "10.0.0.1:0"},
        {v4("10.0.0.1", 53), "10.0.0.1:53", "10.0.0.1:53"},
        {v4("255.255.255.255", 65535), "255.255.255.255:65535", "255.255.255.255:65535"},
        {v6("::1", 0), "::1", "::1:0"},
        {v6("2001:db8::17", 443), "2001:db8::17:443", "2001:db8::17:443"},
        {v6("::ffff:10.0.0.1", 53), "::ffff:10.0.0.1:53", "::ffff:10.0.0.1:53"},
        {unknown, "[unknown addr family 0]", "[unknown addr family0]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lineText(c.address, false), c.address_text);
        EXPECT_EQ(lineText(c.address, true), c.endpoint_text);
    }
    // AF_UNIX is rendered as an unknown family too.
    EXPECT_EQ(lineText(unix, false), "[unknown addr family " + unixFamily + "]");
    EXPECT_EQ(lineText(unix, true), "[unknown addr family" + unixFamily + "]");
}

TEST(WireguardBridge, TextLengths) {
    auto log = std::make_shared<CLogTransfer>();
    log->SetMemoryLevel(3);
    wireguardLogger = log;
    wireguardLogPeerName = "laptop";
    // Character i (1-based) of a test text is 'A' + (i - 1) % 26.
    auto text = [](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += static_cast<char>('A' + i % 26);
        return s;
    };
    // Texts of 1 to 27 characters lose only their last character. Texts of 28 or more lose the
    // first 28 and the last one, and an empty text writes nothing. For 40 characters, positions 29
    // to 39 remain, which is substr(28, 11), "CDEFGHIJKLM". Each message gets the "WG laptop: "
    // prefix, level 3 and context id -2.
    const std::pair<size_t, std::optional<std::string>> cases[] = {
        {0, std::nullopt},
        {1, ""},
        {27, text(26)},
        {28, ""},
        {29, ""},
        {40, text(39).substr(28)},  // characters 29 to 39
    };
    for (const auto& [length, expected] : cases) {
        SCOPED_TRACE(length);
        wireguardLogCallback(text(length).c_str());
        auto queued = log->TakeMessages();
        if (!expected) {
            EXPECT_TRUE(queued.empty());
            continue;
        }
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0].text, "WG laptop: " + *expected);
        EXPECT_EQ(queued[0].level, 3);
        EXPECT_EQ(queued[0].contextId, -2);
    }
    EXPECT_EQ(text(40).substr(28, 11), "CDEFGHIJKLM");
    // A null text queues nothing.
    wireguardLogCallback(nullptr);
    EXPECT_TRUE(log->TakeMessages().empty());

    // The peer name belongs to the calling thread.
    std::thread([] { wireguardLogCallback("0123456789012345678901234567other\n"); }).join();
    auto queued = log->TakeMessages();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].text, "WG : other");
    wireguardLogPeerName.clear();

    // Nothing happens once the log is gone.
    std::weak_ptr<CLogTransfer> weak = log;
    log.reset();
    // The weak pointer expires right after the local reset, so the global logger does not keep the
    // log alive; the later callback must then do nothing.
    EXPECT_TRUE(weak.expired());
    wireguardLogCallback("0123456789012345678901234567late\n");
    wireguardLogger.reset();
}

TEST(WireguardBridge, BelowThresholdWritesNothing) {
    // The default queue threshold of 2 refuses the callback's level 3.
    auto log = std::make_shared<CLogTransfer>();  // queue threshold 2: level 3 is not admitted
    wireguardLogger = log;
    wireguardLogCallback("0123456789012345678901234567text\n");
    EXPECT_TRUE(log->TakeMessages().empty());
    wireguardLogger.reset();
}

TEST(LogInstance, OneLeakedLogWithFileSinkFromSettings) {
    TempDir dir;
    const std::string config = dir.path + "/velmo.conf";
    const std::string logs = dir.path + "/logs";
    std::ofstream(config) << R"({"logDirectory":")" << logs << R"("})";
    ASSERT_EQ(chmod(config.c_str(), 0600), 0);
    const char* old = std::getenv("VELMO_CONFIG");
    std::string saved = old ? old : "";
    // Points Instance at this configuration. The variable is restored right after the first call,
    // and the second call returns the same object, so the settings count only when the instance is
    // first made.
    setenv("VELMO_CONFIG", config.c_str(), 1);

    std::shared_ptr<CLogTransfer> log = CLogTransfer::Instance();
    if (old) setenv("VELMO_CONFIG", saved.c_str(), 1);
    else unsetenv("VELMO_CONFIG");
    ASSERT_TRUE(log);
    EXPECT_EQ(log.get(), CLogTransfer::Instance().get());
    ASSERT_TRUE(log->FileOpen());
    EXPECT_EQ(log->FileLevel(), 0);  // opened, but off until a run raises the threshold
    log->SetFileLevel(2);
    CLogLine(log, -1, LogLevel::Event) << "Client ready";
    log->SetFileLevel(0);
    // Closed before reading, so the line is on disk when the file is read.
    log->CloseFile();
    auto lines = readLines(logs + "/Velmo_c.0.txt");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(textOfFileLine(lines[0]), "Client ready");
}
