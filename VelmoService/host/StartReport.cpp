#include "StartReport.h"

#include <string>

#include "Settings.h"
#include "StderrLine.h"
#include "TrustedDirectory.h"

namespace {

// The walk of the log and the capture, with nothing made.
void reportFolder(const std::string& directory, const char* what) {
    if (directory.empty()) return;  // that sink is off
    OperationResult checked = TrustedDirectory::check(directory, what);
    if (!checked.ok()) StderrLine::writeOnce(checked.message);  // the log's own open tells it again otherwise
}

}  // namespace

void reportSettingsAtStart() {
    VelmoSettings settings;
    OperationResult loaded = VelmoSettings::Load(settings);
    if (loaded.ok()) {
        reportFolder(settings.logDirectory, "Log");
        reportFolder(settings.captureDirectory, "Capture");
        return;
    }
    StderrLine::write(loaded.message);
    // The log reads its one setting alone, and may work where a start cannot.
    std::string logDirectory;
    if (VelmoSettings::LoadLogDirectory(logDirectory).ok()) reportFolder(logDirectory, "Log");
}
