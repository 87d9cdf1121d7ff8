#pragma once
// One line for the administrator on stderr: under the unit the journal keeps
// it (`journalctl -u velmo`), in the console it is on the screen. For the
// service's own troubles that nobody asked about (a settings file, a folder,
// a backend or a device that a start cannot use); the log and its queue stay
// as they are. Never give it a secret.
#include <mutex>
#include <string>
#include <string_view>

namespace StderrLine {

// Writes the text and a line feed in one write(2), so that lines of other
// threads never interleave. Control characters (CR and LF among them) become
// blanks, invalid UTF-8 becomes U+FFFD and a text over 2,000 bytes is cut:
// parts of it may come from outside (a backend's answer).
void write(std::string_view text);

// Writes a text only the first time in the process (the first 64 distinct
// texts; later ones always): a folder refused at the start's check and again
// when the log opens gives one line.
void writeOnce(std::string_view text);

// Writes a text only when it differs from the one it wrote last, so that a
// failure retried every second gives one line, and each new failure one more.
// At most kLimit lines in all, the last marked " (later changes are left
// out)": a text may carry a backend's words, which could change at every try.
class Changes {
public:
    static constexpr int kLimit = 16;
    // True when the line was written.
    bool write(std::string_view text);
    void forget();  // the next text is written whatever it is (the limit stays)

private:
    std::mutex mutex;
    std::string last;  // guarded by mutex
    bool any = false;  // guarded by mutex
    int written = 0;   // guarded by mutex
};

}  // namespace StderrLine
