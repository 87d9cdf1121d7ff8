// The administrator's lines on stderr: one line each, whatever the text
// holds, and a failure retried every second is one line.
#include <gtest/gtest.h>

#include <string>

#include "StderrLine.h"

namespace {

// Runs fn while gtest captures everything written to stderr, and returns that text.
template <class F>
std::string stderrOf(F fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

}  // namespace

// Line feeds and carriage returns become spaces, so "\r\n" becomes two spaces. Tab, NUL and DEL
// become spaces too, and bytes that are not valid UTF-8 become U+FFFD (EF BF BD). The text is cut
// at 2000 bytes before this is done. In the sixth case the cut splits "é" after its first byte,
// and that stray byte is replaced, giving a 2002-byte line.
TEST(StderrLine, EveryTextIsOneLine) {
    struct Case {
        std::string text;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"plain", "plain\n"},
        {"", "\n"},
        {"two\nlines\r\nforged", "two lines  forged\n"},
        {std::string("tab\tnul") + '\0' + "del\x7f", "tab nul del \n"},
        {"bad \xff utf-8 \xc3", "bad \xef\xbf\xbd utf-8 \xef\xbf\xbd\n"},
        {std::string(1999, 'a') + "\xc3\xa9", std::string(1999, 'a') + "\xef\xbf\xbd\n"},  // cut inside a sequence
        {std::string(5000, 'b'), std::string(2000, 'b') + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(stderrOf([&] { StderrLine::write(c.text); }), c.line);
    }
}

// write prints only when the text differs from the last one printed, and returns whether it did.
// forget clears that memory, so the same text prints again.
TEST(StderrLine, ChangesWritesEachNewTextOnce) {
    StderrLine::Changes lines;
    const std::string printed = stderrOf([&] {
        EXPECT_TRUE(lines.write("backend down"));
        for (int i = 0; i < 5; ++i) EXPECT_FALSE(lines.write("backend down"));
        EXPECT_TRUE(lines.write("no TUN device"));
        EXPECT_TRUE(lines.write("backend down"));  // back again: a change too
        lines.forget();
        EXPECT_TRUE(lines.write("backend down"));
    });
    EXPECT_EQ(printed, "backend down\nno TUN device\nbackend down\nbackend down\n");
}

// Texts that change at every try (a backend's words) stop at the limit.
TEST(StderrLine, ChangesStopAtTheLimit) {
    StderrLine::Changes lines;
    std::string expected;
    const std::string printed = stderrOf([&] {
        // Every try has a new text. The kLimit-th printed line carries the note, and nothing after
        // it is printed, so 3 * kLimit tries give exactly kLimit lines.
        for (int i = 0; i < 3 * StderrLine::Changes::kLimit; ++i) lines.write("try " + std::to_string(i));
    });
    for (int i = 0; i + 1 < StderrLine::Changes::kLimit; ++i) expected += "try " + std::to_string(i) + "\n";
    expected += "try " + std::to_string(StderrLine::Changes::kLimit - 1) + " (later changes are left out)\n";
    EXPECT_EQ(printed, expected);
}

// The memory of writeOnce lasts for the whole process, so repeating the first text prints nothing.
// The "(once test)" texts occur in no other test, so earlier tests in the same process cannot have
// used them.
TEST(StderrLine, WriteOnceTellsATextOnceInTheProcess) {
    const std::string printed = stderrOf([] {
        StderrLine::writeOnce("Log folder refused: /x is owned by uid 7 (once test)");
        StderrLine::writeOnce("Capture folder refused: /x is owned by uid 7 (once test)");
        StderrLine::writeOnce("Log folder refused: /x is owned by uid 7 (once test)");
    });
    EXPECT_EQ(printed,
              "Log folder refused: /x is owned by uid 7 (once test)\n"
              "Capture folder refused: /x is owned by uid 7 (once test)\n");
}
