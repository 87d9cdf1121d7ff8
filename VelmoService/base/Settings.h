#pragma once
// The service's few settings, read from one JSON file: /etc/velmo/velmo.conf, or
// the file that VELMO_CONFIG names. A missing file gives the defaults.
// backendCredential is a secret: it is never logged nor shown.

#include <string>

#include "OperationResult.h"

struct VelmoSettings {
    std::string backendHost = "backend.velmo.invalid";
    std::string backendCredential;  // "user:password" sent to the backend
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
    static OperationResult LoadFile(const std::string& path, bool requireRootOwned, VelmoSettings& out);

    // Reads Path(); the ownership check applies when the process runs as root.
    static OperationResult Load(VelmoSettings& out);
};
