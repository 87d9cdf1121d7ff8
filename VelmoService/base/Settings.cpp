/*
 * Loads the service settings from one JSON file. readDocument opens the file and checks its type,
 * ownership and size, reads it into a wiping string and hands it to parseDocument. readValues
 * refuses any unknown key, then fills a fresh VelmoSettings from the known keys. Every text of the
 * parsed document lives in wiping strings, so the credential leaves no plain copy on the way.
 * LoadFile and ParseText run the same checks on a file or on a text, and Load picks the path and
 * the ownership rule. LoadLogDirectory takes only logDirectory from the same file.
 */
#include "Settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

namespace {

// The parsed file: its texts (the credential among them) live in wiping
// strings, so the document and the parser's text buffer leave no copy behind.
using SettingsJson = nlohmann::basic_json<std::map, std::vector, Secret::WipedString>;

// 1 MiB. It bounds both the size fstat reports and the bytes actually read, since the file may
// grow between the two.
constexpr size_t kMaxFileSize = 1 << 20;

// Closes the descriptor on every return path of readDocument; a failed open leaves -1, which the
// destructor skips.
struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) close(fd);
    }
};

// The file holds the backend credential: the read buffer is wiped.
struct ReadBuffer {
    char bytes[4096];
    ~ReadBuffer() { Secret::wipe(bytes, sizeof bytes); }
};

// "line L, column C" (1-based, columns in bytes) of the parser's stop at the
// 1-based byte `at`, which lies past the end when the text ended early.
std::string errorPlace(std::string_view text, size_t at) {
    const size_t stop = at == 0 ? 0 : std::min(at - 1, text.size());
    size_t line = 1, lineStart = 0;
    for (size_t i = 0; i < stop; ++i) {
        if (text[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    }
    std::string place = "line " + std::to_string(line) + ", column " + std::to_string(stop - lineStart + 1);
    // at greater than the size means the parser wanted a byte after the last one.
    if (at > text.size()) place += ": the text ends early";
    return place;
}

OperationResult parseDocument(std::string_view text, const std::string& path, SettingsJson& doc) {
    const std::string notJson = "Settings file " + path + " is not valid JSON (";
    // Only the position is taken from a failure: the parser's text quotes
    // the file, and the file holds a secret.
    try {
        // The parse reads the wiping string's bytes in place and stores them in a document whose
        // strings also wipe.
        doc = SettingsJson::parse(text.begin(), text.end());
    } catch (const SettingsJson::parse_error& e) {
        return OperationResult::Failure(notJson + errorPlace(text, e.byte) + ")");
    } catch (const SettingsJson::exception&) {
        // Every other library exception gets this fixed text, so nothing of the file is quoted.
        return OperationResult::Failure(notJson + "a number out of range)");
    }
    // An array or a scalar root parses fine but holds no named settings, so it is refused here.
    if (!doc.is_object()) return OperationResult::Failure("Settings file " + path + " is not a JSON object");
    return OperationResult::Success();
}

// Reads and parses one settings file; a missing file gives an empty object.
OperationResult readDocument(const std::string& path, bool requireRootOwned, SettingsJson& doc) {
    // O_CLOEXEC keeps the descriptor out of any program the process later executes.
    FileCloser file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        // Only a missing file means defaults; any other open error, such as a denied permission,
        // fails with its errno.
        if (errno == ENOENT) {
            doc = SettingsJson::object();
            return OperationResult::Success();
        }
        return OperationResult::SystemFailure("Settings file " + path + " cannot be opened ", errno);
    }
    struct stat st {};
    if (fstat(file.fd, &st) != 0) return OperationResult::SystemFailure("Settings file " + path + " cannot be read ", errno);
    if (!S_ISREG(st.st_mode)) return OperationResult::Failure("Settings file " + path + " is not a regular file");
    // The test runs on the open descriptor, so the file checked is the file read. A root-owned
    // file with mode 0644 passes; mode 0664, 0646 or a non-zero owner uid is refused.
    if (requireRootOwned && (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0))
        return OperationResult::Failure("Settings file " + path +
                                        " is refused: it must be owned by root and writable by no one else");
    if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) return OperationResult::Failure("Settings file " + path + " is too large");
    Secret::WipedString text;
    // Reserving the reported size up front avoids regrowth during the read, so fewer buffers are
    // copied, wiped and freed.
    text.reserve(static_cast<size_t>(st.st_size));
    ReadBuffer buffer;
    for (;;) {
        ssize_t n = read(file.fd, buffer.bytes, sizeof buffer.bytes);
        if (n < 0) {
            if (errno == EINTR) continue;
            return OperationResult::SystemFailure("Settings file " + path + " cannot be read ", errno);
        }
        if (n == 0) break;
        // Checked before appending, so a file that grew after fstat still stops at 1 MiB of text.
        if (text.size() + static_cast<size_t>(n) > kMaxFileSize) return OperationResult::Failure("Settings file " + path + " is too large");
        text.append(buffer.bytes, static_cast<size_t>(n));
    }
    // text and buffer are wiped on return, once the document holds its own wiping copies.
    return parseDocument(std::string_view(text.data(), text.size()), path, doc);
}

// A text setting; an absent key leaves target as it was.
template <class Target>
OperationResult readString(const SettingsJson& doc, const char* key, Target& target) {
    auto it = doc.find(key);
    if (it == doc.end()) return OperationResult::Success();
    if (!it->is_string()) return OperationResult::Failure(std::string("Setting \"") + key + "\" must be a text");
    // get_ref gives the stored wiping string itself, so no plain std::string copy of the
    // credential is made on the way to target.
    const Secret::WipedString& text = it->get_ref<const Secret::WipedString&>();
    target = std::string_view(text.data(), text.size());
    return OperationResult::Success();
}

OperationResult readSeconds(const SettingsJson& doc, const char* key, int& target) {
    auto it = doc.find(key);
    if (it == doc.end()) return OperationResult::Success();
    // The integer test comes first, so 1.5 or "30" fail. The range test runs on long long, so a
    // value such as 2^40 is refused before it could be narrowed to int.
    if (!it->is_number_integer() || it->get<long long>() < 1 || it->get<long long>() > 86400)
        return OperationResult::Failure(std::string("Setting \"") + key + "\" must be a whole number of seconds from 1 to 86400");
    // The value lies within 1..86400, so the int conversion is exact.
    target = it->get<int>();
    return OperationResult::Success();
}

// The keys of the file, for the check that finds a misspelt one.
constexpr const char* kKnownKeys[] = {"backendHost",         "backendCredential", "caFile",          "connectTimeoutSeconds",
                                      "stallTimeoutSeconds", "logDirectory",      "captureDirectory"};

OperationResult readValues(const SettingsJson& doc, const std::string& path, VelmoSettings& out) {
    // The unknown-key check covers the whole document before any value is read, so a misspelt key
    // fails the load even when every other value is valid.
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const Secret::WipedString& key = it.key();
        const std::string_view name(key.data(), key.size());
        bool known = false;
        for (const char* k : kKnownKeys) known = known || name == k;
        if (known) continue;
        // A key is no secret, but it may be long: the text keeps its start.
        constexpr size_t kShown = 64;
        // For a 100-byte key, the message shows its first 64 bytes followed by "...".
        std::string shown(name.substr(0, kShown));
        if (name.size() > kShown) shown += "...";
        return OperationResult::Failure("Settings file " + path + " holds an unknown setting \"" + shown + "\"");
    }
    // values starts from the defaults and reaches out only after every key has passed, so any
    // failure leaves out unchanged.
    VelmoSettings values;
    OperationResult r;
    for (auto [key, target] : {std::pair{"backendHost", &values.backendHost}, std::pair{"caFile", &values.caFile},
                               std::pair{"logDirectory", &values.logDirectory},
                               std::pair{"captureDirectory", &values.captureDirectory}}) {
        if (r = readString(doc, key, *target); !r.ok()) return r;
    }
    // The credential is read outside the loop: its target is a SecretString, while the loop's
    // pointers are all std::string.
    if (r = readString(doc, "backendCredential", values.backendCredential); !r.ok()) return r;
    for (auto [key, target] : {std::pair{"connectTimeoutSeconds", &values.connectTimeoutSeconds},
                               std::pair{"stallTimeoutSeconds", &values.stallTimeoutSeconds}}) {
        if (r = readSeconds(doc, key, *target); !r.ok()) return r;
    }
    out = std::move(values);
    return OperationResult::Success();
}

}  // namespace

std::string VelmoSettings::Path() {
    // An empty VELMO_CONFIG counts as unset.
    const char* env = std::getenv("VELMO_CONFIG");
    if (env != nullptr && *env != '\0') return env;
    return kDefaultPath;
}

OperationResult VelmoSettings::LoadFile(const std::string& path, bool requireRootOwned, VelmoSettings& out) {
    SettingsJson doc;
    OperationResult r = readDocument(path, requireRootOwned, doc);
    if (!r.ok()) return r;
    return readValues(doc, path, out);
}

OperationResult VelmoSettings::ParseText(std::string_view text, const std::string& path, VelmoSettings& out) {
    SettingsJson doc;
    OperationResult r = parseDocument(text, path, doc);
    if (!r.ok()) return r;
    return readValues(doc, path, out);
}

// geteuid, not getuid: the ownership rule follows the rights the process acts with.
OperationResult VelmoSettings::Load(VelmoSettings& out) { return LoadFile(Path(), geteuid() == 0, out); }

OperationResult VelmoSettings::LoadLogDirectory(std::string& directory) {
    SettingsJson doc;
    // readDocument applies the same file checks here, but readValues is not run. Unknown keys and
    // bad values of other settings therefore do not fail this read; only a non-text logDirectory
    // does.
    OperationResult r = readDocument(Path(), geteuid() == 0, doc);
    if (!r.ok()) return r;
    std::string value;
    // An absent key leaves value empty, so directory becomes empty, and the log then opens no
    // file.
    if (r = readString(doc, "logDirectory", value); !r.ok()) return r;
    directory = std::move(value);
    return OperationResult::Success();
}
