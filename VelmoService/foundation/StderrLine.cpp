/*
 * Writes cleaned single lines to stderr, with two filters in front of it. writeOnce remembers
 * texts in a process-wide set guarded by onceMutex. Changes drops repeats of its own last text and
 * caps its total number of lines.
 */
#include "StderrLine.h"

#include <unistd.h>

#include <cerrno>
#include <set>

#include "Log.h"

namespace StderrLine {
namespace {

constexpr size_t kMaxLine = 2000;
constexpr size_t kMaxRemembered = 64;

std::mutex onceMutex;
std::set<std::string>& written() {
    static auto* texts = new std::set<std::string>();  // leaked: detached threads may write at exit
    return *texts;
}

}  // namespace

void write(std::string_view text) {
    // Cut first, then cleaned, so a written line has at most 2,000 bytes plus its '\n'.
    std::string line(text.substr(0, kMaxLine));
    for (char& c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = ' ';
    }
    sanitizeUtf8(line);  // a cut may have split a sequence
    line += '\n';
    for (size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere to write: nothing else to do
        done += static_cast<size_t>(n);
    }
}

void writeOnce(std::string_view text) {
    {
        std::lock_guard<std::mutex> lock(onceMutex);
        std::set<std::string>& texts = written();
        // Once 64 texts are held, nothing is added or looked up, so every later text is written,
        // even one already held.
        if (texts.size() < kMaxRemembered && !texts.emplace(text).second) return;
    }
    write(text);
}

bool Changes::write(std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex);
    if ((any && last == text) || written >= kLimit) return false;
    any = true;
    last.assign(text);
    // E.g. with written at 15 this becomes 16, which is not below kLimit, so the suffix is added;
    // later calls return false.
    if (++written < kLimit) {
        StderrLine::write(text);
    } else {
        StderrLine::write(std::string(text) + " (later changes are left out)");
    }
    return true;
}

// written is left as it is, so the limit still counts earlier lines.
void Changes::forget() {
    std::lock_guard<std::mutex> lock(mutex);
    any = false;
    last.clear();
}

}  // namespace StderrLine
