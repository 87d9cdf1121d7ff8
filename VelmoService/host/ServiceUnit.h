#pragma once
// The systemd unit of the service: one text (system/velmo.service.in), which
// the build ships as a file (cmake/VelmoServiceFiles.cmake, with the
// installed program's path) and /InstallService writes where no unit is
// found, so that the two never differ.
#include <string>

// The unit file text for a program path; empty when the path cannot be put
// on a command line safely (control characters, '"', '\'). '%' and '$' are
// doubled (systemd's specifiers and variables).
std::string serviceUnitText(const std::string& programPath);
