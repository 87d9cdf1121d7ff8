#include "Settings.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace {

// The file holds the backend credential: copies of its text are wiped.
struct WipedText {
    std::string text;
    char buffer[4096];
    ~WipedText() {
        explicit_bzero(text.data(), text.size());
        explicit_bzero(buffer, sizeof buffer);
    }
};

struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) close(fd);
    }
};

OperationResult readString(const nlohmann::json& doc, const char* key, std::string& target) {
    auto it = doc.find(key);
    if (it == doc.end()) return OperationResult::Success();
    if (!it->is_string()) return OperationResult::Failure(std::string("Setting \"") + key + "\" must be a text");
    target = it->get<std::string>();
    return OperationResult::Success();
}

OperationResult readSeconds(const nlohmann::json& doc, const char* key, int& target) {
    auto it = doc.find(key);
    if (it == doc.end()) return OperationResult::Success();
    if (!it->is_number_integer() || it->get<long long>() < 1 || it->get<long long>() > 86400)
        return OperationResult::Failure(std::string("Setting \"") + key + "\" must be a whole number of seconds from 1 to 86400");
    target = it->get<int>();
    return OperationResult::Success();
}

}  // namespace

std::string VelmoSettings::Path() {
    const char* env = std::getenv("VELMO_CONFIG");
    if (env != nullptr && *env != '\0') return env;
    return kDefaultPath;
}

OperationResult VelmoSettings::LoadFile(const std::string& path, bool requireRootOwned, VelmoSettings& out) {
    VelmoSettings values;
    FileCloser file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        if (errno == ENOENT) {
            out = values;
            return OperationResult::Success();
        }
        return OperationResult::SystemFailure("Settings file " + path + " cannot be opened ", errno);
    }
    struct stat st {};
    if (fstat(file.fd, &st) != 0) return OperationResult::SystemFailure("Settings file " + path + " cannot be read ", errno);
    if (!S_ISREG(st.st_mode)) return OperationResult::Failure("Settings file " + path + " is not a regular file");
    if (requireRootOwned && (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0))
        return OperationResult::Failure("Settings file " + path +
                                        " is refused: it must be owned by root and writable by no one else");
    WipedText content;
    std::string& text = content.text;
    if (st.st_size > 1 << 20) return OperationResult::Failure("Settings file " + path + " is too large");
    text.reserve(static_cast<size_t>(st.st_size));  // no reallocation leaves an unwiped copy behind
    for (;;) {
        ssize_t n = read(file.fd, content.buffer, sizeof content.buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return OperationResult::SystemFailure("Settings file " + path + " cannot be read ", errno);
        }
        if (n == 0) break;
        if (text.size() + static_cast<size_t>(n) > 1 << 20) return OperationResult::Failure("Settings file " + path + " is too large");
        text.append(content.buffer, static_cast<size_t>(n));
    }
    // The exception text is not used: it may quote the file, and the file holds a secret.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return OperationResult::Failure("Settings file " + path + " is not a JSON object");

    for (auto [key, target] : {std::pair{"backendHost", &values.backendHost},
                               std::pair{"backendCredential", &values.backendCredential},
                               std::pair{"caFile", &values.caFile},
                               std::pair{"logDirectory", &values.logDirectory},
                               std::pair{"captureDirectory", &values.captureDirectory}}) {
        OperationResult r = readString(doc, key, *target);
        if (!r.ok()) return r;
    }
    for (auto [key, target] : {std::pair{"connectTimeoutSeconds", &values.connectTimeoutSeconds},
                               std::pair{"stallTimeoutSeconds", &values.stallTimeoutSeconds}}) {
        OperationResult r = readSeconds(doc, key, *target);
        if (!r.ok()) return r;
    }
    out = std::move(values);
    return OperationResult::Success();
}

OperationResult VelmoSettings::Load(VelmoSettings& out) { return LoadFile(Path(), geteuid() == 0, out); }
