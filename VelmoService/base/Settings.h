#pragma once
// The service's few settings, read from one JSON file: /etc/velmo/velmo.conf, or
// the file that VELMO_CONFIG names. A missing file gives the defaults.
// backendCredential is a secret: it is never logged nor shown, and every copy
// of it (the file text, the parsed document, this record) is wiped when freed.
//
// Settings are loaded once per use (a start, one backend exchange) and passed
// down to what needs them; nothing caches them for the process.

#include <string>
#include <string_view>

#include "OperationResult.h"
#include "SecretString.h"

struct VelmoSettings {
    std::string backendHost = "backend.velmo.invalid";
    SecretString backendCredential;  // "user:password" sent to the backend
    std::string caFile;             // replaces the system trust anchors when set
    int connectTimeoutSeconds = 30;
    int stallTimeoutSeconds = 60;
    std::string logDirectory;      // log file sink; idle while empty
    std::string captureDirectory;  // packet capture; idle while empty

    static constexpr const char* kDefaultPath = "/etc/velmo/velmo.conf";

    // VELMO_CONFIG when set and not empty, the default path otherwise.
    static std::string Path();

    // Reads one file. With requireRootOwned, a file that is not owned by root or
    // that group or others may write is refused: it decides where the service
    // connects and which credential it sends.
    // Refused: a text that is not JSON (the line and column where it stops,
    // never a quote of it: it holds the credential), JSON of another kind than
    // an object, a key that is not one of the settings (a misspelt key would
    // otherwise leave its default in force unseen), a value out of range.
    static OperationResult LoadFile(const std::string& path, bool requireRootOwned, VelmoSettings& out);

    // The same checks on a text already read; path only names it in the texts.
    static OperationResult ParseText(std::string_view text, const std::string& path, VelmoSettings& out);

    // Reads Path(); the ownership check applies when the process runs as root.
    static OperationResult Load(VelmoSettings& out);

    // Reads Path() for the log's one setting, logDirectory, alone: the log is
    // made before anything else and needs neither the credential nor the rest.
    static OperationResult LoadLogDirectory(std::string& directory);
};
