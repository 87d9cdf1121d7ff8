/*
 * Checks the error-text helpers and the three ways an OperationResult is built. A success has
 * status 0, no message and no code. A plain failure has status 1 and the given text. A system
 * failure appends "error=" and the code's text to the given prefix, and keeps the code in
 * systemError.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "OperationResult.h"

TEST(SystemErrorText, CodesTable) {
    struct Case {
        uint32_t code;
        std::string expected;
    };
    const Case cases[] = {
        {0, "0 (Success)"},
        {EADDRINUSE, std::to_string(EADDRINUSE) + " (Address already in use)"},
        {0xFFFFFFFFu, "4294967295"},  // no text for it: the number alone
        {99999, "99999"},
    };
    // Streaming c.code after the check names the failing case in the test output.
    for (const Case& c : cases) EXPECT_EQ(systemErrorText(c.code), c.expected) << c.code;
}

// Exactly one trailing character goes, whatever it is: two spaces leave one, CR LF leaves the CR,
// and an empty string stays empty.
TEST(SystemErrorText, TrimRemovesExactlyOneCharacter) {
    EXPECT_EQ(trimSystemText("text "), "text");
    EXPECT_EQ(trimSystemText("text  "), "text ");
    EXPECT_EQ(trimSystemText("text\r\n"), "text\r");
    EXPECT_EQ(trimSystemText("text"), "text");
    EXPECT_EQ(trimSystemText(""), "");
}

TEST(OperationResult, Forms) {
    OperationResult ok = OperationResult::Success();
    EXPECT_EQ(ok.status, 0);
    EXPECT_TRUE(ok.message.empty());
    EXPECT_EQ(ok.systemError, 0u);

    OperationResult failed = OperationResult::Failure("Backend hostname is empty");
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.message, "Backend hostname is empty");
    EXPECT_EQ(failed.systemError, 0u);

    OperationResult sys = OperationResult::SystemFailure("socket cannot be bound ", EADDRINUSE);
    EXPECT_EQ(sys.status, 1);
    EXPECT_EQ(sys.message, "socket cannot be bound error=" + systemErrorText(EADDRINUSE));
    EXPECT_EQ(sys.systemError, static_cast<uint32_t>(EADDRINUSE));
}
