/*
 * Runs the service log. A CLogLine gathers the pieces of one message, kept separately for the
 * in-memory queue and for the file, and only pieces a sink admits are kept. Its destructor hands
 * one LogMessage to the line's CLogTransfer. appendDecided repairs UTF-8 and escapes line breaks
 * for the file. It pushes onto the pending queue under mutex and writes the file line under
 * fileMutex, never holding both locks at once. TakeMessages drains the queue. The WireGuard bridge
 * turns engine texts into log lines through a weak reference, so texts arriving after the log is
 * gone are dropped.
 */
#include "Log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "Settings.h"
#include "Utf8.h"

// ---------------------------------------------------------------- texts

void sanitizeUtf8(std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n && p[i] < 0x80) ++i;  // ASCII fast path
    if (i == n) return;

    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    bool changed = false;
    size_t copied = 0;  // text[copied, i) is still to be copied unchanged
    while (i < n) {
        unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        const Utf8Sequence sequence = scanUtf8(p + i, n - i);
        if (sequence.complete()) {
            i += sequence.length;
            continue;
        }
        // An invalid lead byte or a truncated sequence: its maximal well-formed
        // prefix (at least one byte) becomes one replacement character.
        if (!changed) {
            // The output is built only once a first bad sequence is found; a valid text returns
            // untouched and allocates nothing.
            out.reserve(n + 8);
            changed = true;
        }
        // For "a\xC3(", this copies "a", appends U+FFFD for the lone C3 and resumes at "(", giving
        // "a\xEF\xBF\xBD(".
        out.append(text, copied, i - copied);
        out.append(kReplacement);
        // A byte that cannot lead has valid 0 but must still advance, so it is replaced and
        // skipped as one byte.
        i += sequence.valid == 0 ? 1 : sequence.valid;
        copied = i;
    }
    if (!changed) return;
    out.append(text, copied, n - copied);
    text.swap(out);
}

void escapeLineBreaks(std::string& text) {
    // A text without line breaks returns before any copy is made.
    if (text.find_first_of("\r\n") == std::string::npos) return;
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    text.swap(out);
}

std::string formatDuration(int64_t seconds) {
    // Wall-clock differences can go negative; they read like a zero.
    if (seconds <= 0) return "<1 sec";
    // For 93784 seconds the parts are 1 day, 2 hours, 3 minutes and 4 seconds, printed as
    // "01.02:03:04".
    int64_t days = seconds / 86400, hours = (seconds / 3600) % 24, minutes = (seconds / 60) % 60, secs = seconds % 60;
    char buffer[64];
    if (days > 0)
        snprintf(buffer, sizeof buffer, "%02lld.%02lld:%02lld:%02lld", static_cast<long long>(days),
                 static_cast<long long>(hours), static_cast<long long>(minutes), static_cast<long long>(secs));
    else if (hours > 0)
        snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld", static_cast<long long>(hours),
                 static_cast<long long>(minutes), static_cast<long long>(secs));
    else
        snprintf(buffer, sizeof buffer, "%02lld:%02lld", static_cast<long long>(minutes), static_cast<long long>(secs));
    return buffer;
}

// ---------------------------------------------------------------- CLogLine

CLogLine::CLogLine(CLogTransfer* logger_, int32_t contextId_, int32_t startLevel)
    : logger(logger_), level(startLevel), contextId(contextId_), created(static_cast<int64_t>(::time(nullptr))) {}

// A line with no logger produces no message. Otherwise the line's level, lowered by Write to its
// smallest admitted piece, picks the sinks again.
CLogLine::~CLogLine() {
    if (logger == nullptr) return;
    bool toQueue = CLogTransfer::Admits(level, logger->MemoryLevel());
    bool toFile = CLogTransfer::Admits(level, logger->FileLevel());
    if (!toQueue && !toFile) return;
    LogMessage message;
    message.level = level;
    message.contextId = contextId;
    // Each text moves out only for a sink that admits the line; the text of the other sink is left
    // behind.
    if (toQueue) message.text = std::move(memoryText);
    if (toFile) message.fileText = std::move(fileText);
    message.time = created;
    logger->appendDecided(message, toQueue, toFile);
}

CLogLine& CLogLine::Write(int32_t pieceLevel, std::string_view text) {
    if (logger == nullptr) return *this;
    bool toQueue = CLogTransfer::Admits(pieceLevel, logger->MemoryLevel());
    bool toFile = CLogTransfer::Admits(pieceLevel, logger->FileLevel());
    if (!toQueue && !toFile) return *this;
    // The line keeps the smallest level number among its admitted pieces.
    if (pieceLevel < level) level = pieceLevel;
    if (toQueue) memoryText.append(text);
    if (toFile) fileText.append(text);
    return *this;
}

std::string CLogLine::formatFloat(double value) {
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

CLogLine& CLogLine::writeSockaddr(const TaskProcessor::sockaddr_union& address, bool alwaysPort,
                                  const char* unknownPrefix) {
    char text[INET6_ADDRSTRLEN + 16];
    const void* raw = nullptr;
    uint16_t port = 0;
    int family = address.sa.sa_family;
    if (family == AF_INET) {
        raw = &address.sin.sin_addr;
        port = ntohs(address.sin.sin_port);
    } else if (family == AF_INET6) {
        raw = &address.sin6.sin6_addr;
        port = ntohs(address.sin6.sin6_port);
    } else {
        appendPlain(unknownPrefix);
        *this << family;
        appendPlain("]");
        return *this;
    }
    // errno is saved right after the failed call, before appends that could change it.
    if (inet_ntop(family, raw, text, sizeof text) == nullptr) {
        int error = errno;
        appendPlain("[err ");
        *this << error;
        appendPlain("]");
        return *this;
    }
    appendPlain(text);
    if (alwaysPort || port != 0) {
        appendPlain(":");
        *this << port;
    }
    return *this;
}

CLogLine& CLogLine::WriteAddress(const TaskProcessor::sockaddr_union& address) {
    return writeSockaddr(address, false, "[unknown addr family ");
}

CLogLine& CLogLine::WriteEndpoint(const TaskProcessor::sockaddr_union& address) {
    return writeSockaddr(address, true, "[unknown addr family");
}

// Every piece is written at Info, so Info alone decides the sinks, and the thread's peer name goes
// between "WG " and the engine text.
CLogLine& CLogLine::logWireguardLine(std::string_view text) {
    Write(LogLevel::Info, "WG ");
    Write(LogLevel::Info, wireguardLogPeerName);
    Write(LogLevel::Info, ": ");
    Write(LogLevel::Info, text);
    return *this;
}

// ---------------------------------------------------------------- CLogTransfer

CLogTransfer::CLogTransfer() = default;

CLogTransfer::~CLogTransfer() { CloseFile(); }

// The first call builds the log and, when the settings name a log directory, opens its file; every
// later call returns that same instance.
std::shared_ptr<CLogTransfer> CLogTransfer::Instance() {
    // Leaked on purpose: never destroyed while detached threads may still log.
    static std::shared_ptr<CLogTransfer>* instance = [] {
        auto* log = new std::shared_ptr<CLogTransfer>(std::make_shared<CLogTransfer>());
        std::string directory;
        // A settings failure leaves the log without a file rather than failing. Only logDirectory
        // is read, since the log is built before anything else.
        if (VelmoSettings::LoadLogDirectory(directory).ok() && !directory.empty()) {
            // A failure is reported by OpenFile itself.
            (void)(*log)->OpenFile(directory);
        }
        return log;
    }();
    return *instance;
}

void CLogTransfer::Append(LogMessage message) {
    bool toQueue = Admits(message.level, MemoryLevel());
    bool toFile = Admits(message.level, FileLevel());
    if (!toQueue && !toFile) return;
    appendDecided(message, toQueue, toFile);
}

// Callers have already decided the sinks, so a CLogLine's message is not tested against Admits a
// second time.
void CLogTransfer::appendDecided(LogMessage& message, bool toQueue, bool toFile) {
    // Made valid here, on the writer's thread and outside every lock.
    if (toQueue) sanitizeUtf8(message.text);
    if (toFile) {
        sanitizeUtf8(message.fileText);
        escapeLineBreaks(message.fileText);
    }
    std::string fileLine;
    // The file line, stamp included, is formatted before any lock is taken. An unused fileText is
    // cleared so the queued message carries only its text.
    if (toFile) fileLine = formatFileLine(message);
    else message.fileText.clear();
    if (toQueue) {
        std::lock_guard<std::mutex> lock(mutex);
        pending.push_back(std::move(message));
        // Once the queue exceeds kQueueLimit, its oldest kQueueTrim messages are dropped, so an
        // unread queue stays bounded.
        if (pending.size() > kQueueLimit) pending.erase(pending.begin(), pending.begin() + kQueueTrim);
    }
    // Released before anything is written to the file.
    if (toFile) writeFileLine(fileLine);
}

std::deque<LogMessage> CLogTransfer::TakeMessages() {
    std::deque<LogMessage> taken;
    std::lock_guard<std::mutex> lock(mutex);
    // Swapping under the lock hands over everything queued and leaves pending empty in one step.
    taken.swap(pending);
    return taken;
}

// The file is opened under fileMutex, but a failure is reported only after it is released, since
// reporting takes the queue's mutex.
OperationResult CLogTransfer::OpenFile(const std::string& dir, uint64_t maxSize) {
    OperationResult opened;
    {
        std::lock_guard<std::mutex> lock(fileMutex);
        opened = file.Open(dir, maxSize, "Log");
    }
    // A configured file sink that cannot work (or was refused) is worth the
    // user's notice; the file itself is not told.
    if (!opened.ok()) reportFileFailure(opened.message);
    return opened;
}

void CLogTransfer::reportFileFailure(const std::string& text) {
    LogMessage message;
    message.level = static_cast<int32_t>(LogLevel::Error);
    message.contextId = kLogContextGeneral;
    message.text = text;
    message.time = static_cast<int64_t>(::time(nullptr));
    // The report goes to the queue only: the file is the sink that failed.
    if (Admits(message.level, MemoryLevel())) appendDecided(message, true, false);
}

void CLogTransfer::CloseFile() {
    std::lock_guard<std::mutex> lock(fileMutex);
    file.Close();
}

bool CLogTransfer::FileOpen() const {
    std::lock_guard<std::mutex> lock(fileMutex);
    return file.IsOpen();
}

std::string CLogTransfer::formatFileLine(const LogMessage& message) {
    time_t when = static_cast<time_t>(message.time);
    struct tm local {};
    char stamp[64] = "";
    // When localtime_r fails, the stamp stays empty and the line begins with a blank.
    if (localtime_r(&when, &local) != nullptr) strftime(stamp, sizeof stamp, "%Y-%m-%d %I:%M:%S", &local);
    std::string line;
    line.reserve(message.fileText.size() + 40);
    line += stamp;
    line += ' ';
    line += std::to_string(message.contextId);
    line += " - ";
    line += message.fileText;
    line += '\n';
    return line;
}

void CLogTransfer::writeFileLine(const std::string& line) {
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(fileMutex);
        // A line that cannot be written is lost for the file; the log goes on.
        // A failed reopen after rotation turns the file sink off.
        if (!file.Append({line}) || file.RotateIfLarge(&failure) != CRotatingFile::Rotation::Failed) return;
    }
    // Only a failed rotation reaches this point. Its text is reported outside fileMutex, since
    // reporting takes the queue's mutex.
    reportFileFailure(failure);
}

// ---------------------------------------------------------------- WireGuard bridge

CWireguardLoggerRef& CWireguardLoggerRef::operator=(const std::weak_ptr<CLogTransfer>& value) {
    // The mutex guards the weak_ptr, which engine threads read through lock() while another thread
    // may replace or reset it.
    std::lock_guard<std::mutex> lock(mutex);
    log = value;
    return *this;
}

CWireguardLoggerRef& CWireguardLoggerRef::operator=(const std::shared_ptr<CLogTransfer>& value) {
    return *this = std::weak_ptr<CLogTransfer>(value);
}

std::shared_ptr<CLogTransfer> CWireguardLoggerRef::lock() const {
    std::lock_guard<std::mutex> lock(mutex);
    return log.lock();
}

void CWireguardLoggerRef::reset() {
    std::lock_guard<std::mutex> lock(mutex);
    log.reset();
}

// Leaked like the log itself: the engine's threads may log during exit.
CWireguardLoggerRef& wireguardLogger = *new CWireguardLoggerRef;
// One per thread, so each engine thread names its own peer in its lines.
thread_local std::string wireguardLogPeerName;

std::string wireguardLogText(std::string_view text) {
    // The engine's texts end with a line break and, from 28 characters on,
    // begin with a 28-character prefix. The cut is clamped: a text of exactly
    // 28 characters leaves nothing behind instead of failing.
    const size_t original = text.size();
    // An empty text returns early, since remove_suffix needs at least one character.
    if (original == 0) return {};
    text.remove_suffix(1);
    // For a 40-character text, dropping the line break leaves 39 characters and the prefix cut
    // leaves 11. A 10-character text keeps 9, with no cut.
    if (original >= 28) text.remove_prefix(std::min<size_t>(28, text.size()));
    return std::string(text);
}

extern "C" void wireguardLogCallback(const char* text) {
    if (text == nullptr || *text == '\0') return;
    // A log that is already destroyed, or was never set, gives an empty pointer, and the text is
    // dropped.
    std::shared_ptr<CLogTransfer> log = wireguardLogger.lock();
    if (!log) return;
    CLogLine line(log, kLogContextEngine);
    line.logWireguardLine(wireguardLogText(text));
}
