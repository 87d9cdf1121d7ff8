// The adapter's own messages: level mapping into the run's log, the bounded
// text, and the read-error texts.

#include <gtest/gtest.h>

#include "Log.h"
#include "WintunVpn.h"

namespace {

// Each test gets a fresh in-memory log wired into the instance as both callback and logger. only()
// expects exactly one message and returns an empty LogMessage when none came, so the later checks
// fail rather than crash.
struct AdapterReport : ::testing::Test {
    std::shared_ptr<CLogTransfer> log = std::make_shared<CLogTransfer>();
    WTInstanceEx instance;
    void SetUp() override {
        log->SetMemoryLevel(4);
        instance.messageCallback = instanceLogCallback;
        instance.logger = log;
    }
    LogMessage only() {
        auto messages = log->TakeMessages();
        EXPECT_EQ(messages.size(), 1u);
        return messages.empty() ? LogMessage{} : messages.front();
    }
};

TEST_F(AdapterReport, LevelsMapToInfoInfoError) {
    // Report levels 0 and 1 land at log level 3 and level 2 at log level 1, always with context 0
    // and the formatted text.
    const int expected[] = {3, 3, 1};
    for (int level = 0; level < 3; ++level) {
        instance.report(level, "message %d", level);
        LogMessage m = only();
        EXPECT_EQ(m.level, expected[level]);
        EXPECT_EQ(m.contextId, 0);
        EXPECT_EQ(m.text, "message " + std::to_string(level));
    }
}

// 600 characters formatted through %s come back as exactly 511.
TEST_F(AdapterReport, LongReportIsCutTo511) {
    std::string text(600, 'a');
    instance.report(0, "%s", text.c_str());
    EXPECT_EQ(only().text, std::string(511, 'a'));
}

// Code 5 has a system text, giving text then code in decimal and hex. 1450 has none here, leaving
// only the code after two spaces.
TEST_F(AdapterReport, ReadErrorTexts) {
    instance.reportReadError(5);
    LogMessage m = only();
    EXPECT_EQ(m.text, "Packet read failed: Input/output error (Code 5/0x5)");
    EXPECT_EQ(m.level, 1);
    instance.reportReadError(1450);
    EXPECT_EQ(only().text, "Packet read failed:  Code 1450/0x5aa");
}

// With the logger reset, a report still returns and writes nothing.
TEST_F(AdapterReport, GoneLogWritesNothing) {
    instance.logger.reset();
    instance.report(2, "nobody hears this");
    EXPECT_TRUE(log->TakeMessages().empty());
}

}  // namespace
