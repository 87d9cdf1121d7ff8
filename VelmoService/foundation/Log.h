#pragma once
// The service's one log. A line is built in pieces on the writer's stack
// (CLogLine), each piece with a level; when the line ends it goes to the log
// (CLogTransfer) as one LogMessage. The log has two sinks with a threshold
// each: the in-memory queue that the "data" command empties, and a rotating
// text file that stays off unless a directory is configured.

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "OperationResult.h"
#include "RotatingFile.h"
#include "SockaddrUnion.h"

// Levels of pieces and lines. A sink admits a level L when 1 <= L <= threshold.
enum class LogLevel : int32_t { Error = 1, Event = 2, Info = 3, Debug = 4 };

// Context ids: what a line is about. Sessions use their own id.
constexpr int32_t kLogContextGeneral = -1;
constexpr int32_t kLogContextEngine = -2;   // engine, relay, WireGuard, step trace
constexpr int32_t kLogContextAdapter = 0;

// The start level of a line that has received no levelled piece: never sent.
constexpr int32_t kLogStartLevel = 5;

struct LogMessage {
    int32_t level = 0;
    int32_t contextId = 0;
    std::string text;      // for the queue; empty when the queue did not admit the line
    std::string fileText;  // for the file; empty when the file did not admit the line
    int64_t time = 0;      // seconds since 1970 (UTC) when the line was begun
};

class CLogTransfer {
public:
    static constexpr uint64_t kDefaultMaxFileSize = 0x100000;  // 1 MiB
    static constexpr size_t kQueueLimit = 5000;
    static constexpr size_t kQueueTrim = 1000;

    // Queue threshold 2, file threshold 0, no file.
    CLogTransfer();
    ~CLogTransfer();
    CLogTransfer(const CLogTransfer&) = delete;
    CLogTransfer& operator=(const CLogTransfer&) = delete;

    // The process-wide log, made on first use. Its file sink is opened in the
    // logDirectory of the settings file when that is set. Deliberately never
    // destroyed: detached threads may still write while the process exits.
    static std::shared_ptr<CLogTransfer> Instance();

    // Adds a finished line to the sinks that admit its level. Texts are made
    // valid UTF-8 first; file lines get their CR and LF escaped.
    void Append(LogMessage message);

    // The whole pending queue, oldest first; the queue is empty afterwards.
    std::deque<LogMessage> TakeMessages();

    void SetMemoryLevel(int32_t level) { memoryLevel.store(level, std::memory_order_relaxed); }
    void SetFileLevel(int32_t level) { fileLevel.store(level, std::memory_order_relaxed); }
    int32_t MemoryLevel() const { return memoryLevel.load(std::memory_order_relaxed); }
    int32_t FileLevel() const { return fileLevel.load(std::memory_order_relaxed); }

    static bool Admits(int32_t level, int32_t threshold) { return level >= 1 && level <= threshold; }
    // True when either sink admits the level: writers of verbose lines test
    // this before formatting.
    bool Admits(int32_t level) const { return Admits(level, MemoryLevel()) || Admits(level, FileLevel()); }
    bool Admits(LogLevel level) const { return Admits(static_cast<int32_t>(level)); }

    // Switches the file sink on: directory + "/Velmo_c.0.txt", appended to,
    // created mode 0600, never through a symbolic link, never in a folder or
    // file another account could reach (CRotatingFile); the directory is made
    // (mode 0700) when missing. A failure goes to stderr and to the queue. Files rotate when a write leaves the file
    // larger than maxFileSize. Lines reach the file only while the file
    // threshold admits them.
    OperationResult OpenFile(const std::string& directory, uint64_t maxFileSize = kDefaultMaxFileSize);
    void CloseFile();
    bool FileOpen() const;

private:
    friend class CLogLine;
    void appendDecided(LogMessage& message, bool toQueue, bool toFile);
    static std::string formatFileLine(const LogMessage& message);
    void writeFileLine(const std::string& line);
    // An Error line of the queue alone (context -1) about the file sink.
    void reportFileFailure(const std::string& text);

    std::atomic<int32_t> memoryLevel{2};
    std::atomic<int32_t> fileLevel{0};

    std::mutex mutex;  // guards pending
    std::deque<LogMessage> pending;

    mutable std::mutex fileMutex;  // guards file: open, write, rotation and close
    CRotatingFile file{"Velmo_c", ".txt"};
};

// One line under construction. Never shared between threads; the line goes to
// the log when the object is destroyed. A null logger makes a line that goes
// nowhere.
class CLogLine {
public:
    CLogLine(CLogTransfer* logger, int32_t contextId, int32_t startLevel = kLogStartLevel);
    CLogLine(CLogTransfer& logger, int32_t contextId, int32_t startLevel = kLogStartLevel)
        : CLogLine(&logger, contextId, startLevel) {}
    CLogLine(const std::shared_ptr<CLogTransfer>& logger, int32_t contextId, int32_t startLevel = kLogStartLevel)
        : CLogLine(logger.get(), contextId, startLevel) {}
    CLogLine(CLogTransfer* logger, int32_t contextId, LogLevel startLevel)
        : CLogLine(logger, contextId, static_cast<int32_t>(startLevel)) {}
    CLogLine(CLogTransfer& logger, int32_t contextId, LogLevel startLevel)
        : CLogLine(&logger, contextId, static_cast<int32_t>(startLevel)) {}
    CLogLine(const std::shared_ptr<CLogTransfer>& logger, int32_t contextId, LogLevel startLevel)
        : CLogLine(logger.get(), contextId, static_cast<int32_t>(startLevel)) {}
    ~CLogLine();
    CLogLine(const CLogLine&) = delete;
    CLogLine& operator=(const CLogLine&) = delete;

    // A piece with a level: dropped when neither sink admits the level;
    // otherwise the line's level becomes the lower of both and the text goes
    // to the texts of the sinks that admit the piece.
    CLogLine& Write(int32_t level, std::string_view text);
    CLogLine& Write(int32_t level, const char* text) { return Write(level, text ? std::string_view(text) : std::string_view()); }
    CLogLine& Write(int32_t level, const std::string& text) { return Write(level, std::string_view(text)); }
    CLogLine& Write(LogLevel level, std::string_view text) { return Write(static_cast<int32_t>(level), text); }
    CLogLine& Write(LogLevel level, const char* text) { return Write(static_cast<int32_t>(level), text); }
    CLogLine& Write(LogLevel level, const std::string& text) { return Write(static_cast<int32_t>(level), std::string_view(text)); }

    // A plain value goes to both texts and leaves the level unchanged.
    // Integers (also 8-bit ones) are written as decimal numbers, floating
    // point as printf "%g", bool as 1 or 0, char as the character.
    template <typename T>
    CLogLine& operator<<(const T& value) {
        using V = std::decay_t<T>;
        if constexpr (std::is_same_v<V, char>) {
            appendPlain(std::string_view(&value, 1));
        } else if constexpr (std::is_same_v<V, bool>) {
            appendPlain(value ? "1" : "0");
        } else if constexpr (std::is_enum_v<V>) {
            *this << static_cast<std::underlying_type_t<V>>(value);
        } else if constexpr (std::is_integral_v<V>) {
            char buffer[24];
            auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, +value);  // + prints 8-bit values as numbers
            (void)ec;
            appendPlain(std::string_view(buffer, static_cast<size_t>(end - buffer)));
        } else if constexpr (std::is_floating_point_v<V>) {
            appendPlain(formatFloat(static_cast<double>(value)));
        } else if constexpr (std::is_convertible_v<V, const char*>) {
            appendCString(value);  // also literals and char arrays
        } else {
            static_assert(std::is_convertible_v<const T&, std::string_view>, "log lines take texts and numbers");
            appendPlain(std::string_view(value));
        }
        return *this;
    }

    // The numeric address (IPv6 without brackets) and ":" + port, the port
    // left out when it is 0. Another family gives "[unknown addr family N]".
    CLogLine& WriteAddress(const TaskProcessor::sockaddr_union& address);
    // The same with the port always written; another family gives
    // "[unknown addr familyN]".
    CLogLine& WriteEndpoint(const TaskProcessor::sockaddr_union& address);

    // "WG ", wireguardLogPeerName, ": " and the text, four level-3 pieces.
    CLogLine& logWireguardLine(std::string_view text);

    int32_t Level() const { return level; }

    // printf "%g": the default stream form of floating point.
    static std::string formatFloat(double value);

private:
    void appendCString(const char* text) {
        if (text != nullptr) appendPlain(std::string_view(text));
    }
    void appendPlain(std::string_view text) {
        memoryText.append(text);
        fileText.append(text);
    }
    CLogLine& writeSockaddr(const TaskProcessor::sockaddr_union& address, bool alwaysPort, const char* unknownPrefix);

    CLogTransfer* logger;
    int32_t level;
    int32_t contextId;
    std::string memoryText;
    std::string fileText;
    int64_t created;
};

// Session lifetimes for "closed" lines: "<1 sec" for 0 and below, else MM:SS,
// HH:MM:SS or DD.HH:MM:SS, every field at least two digits.
std::string formatDuration(int64_t seconds);

// Replaces every invalid UTF-8 sequence of the text with U+FFFD (one per
// maximal invalid subpart). Log texts carry DNS names, peer names and backend
// texts, and the "data" reply must stay valid JSON.
void sanitizeUtf8(std::string& text);
// CR and LF as the two-character texts "\r" and "\n", so that no text can
// begin a forged line in a log file.
void escapeLineBreaks(std::string& text);

// The WireGuard log bridge. wireguardLogger is set to the run's log before the
// bridge is installed; wireguardLogPeerName names the peer session around
// each call into the WireGuard engine on the calling thread.
class CWireguardLoggerRef {
public:
    CWireguardLoggerRef& operator=(const std::weak_ptr<CLogTransfer>& log);
    CWireguardLoggerRef& operator=(const std::shared_ptr<CLogTransfer>& log);
    std::shared_ptr<CLogTransfer> lock() const;
    void reset();

private:
    mutable std::mutex mutex;
    std::weak_ptr<CLogTransfer> log;
};

extern CWireguardLoggerRef& wireguardLogger;
extern thread_local std::string wireguardLogPeerName;

// The WireGuard engine's log hook: the text without its last character (and
// without its first 28 when it was at least 28 long) becomes a level-3 line
// "WG <peer>: <text>" of context -2. Empty texts are ignored.
extern "C" void wireguardLogCallback(const char* text);
// The piece that the callback logs for a text of the engine.
std::string wireguardLogText(std::string_view text);
