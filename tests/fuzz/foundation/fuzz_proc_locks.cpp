// Bytes as the kernel's lock table: the whole-text scan must agree with the
// line-by-line reading, and a line read as a lock must name what it says.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ProcLocks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view table(reinterpret_cast<const char*>(data), size);
    // The file of the first line that parses, so that the scan has a match
    // to find.
    ProcLocks::FileId target{0xfe, 0, 1};
    bool anyHeld = false;
    for (std::string_view rest = table; !rest.empty();) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        ProcLocks::LockLine parsed;
        if (!ProcLocks::parseLine(line, parsed)) continue;
        if (parsed.kind.empty() || parsed.kind.data() < line.data() ||
            parsed.kind.data() + parsed.kind.size() > line.data() + line.size())
            std::abort();
        if (!anyHeld && line.size() <= 256 && parsed.kind == "FLOCK" && parsed.write && !parsed.waiting) {
            target = parsed.file;
            anyHeld = true;
        }
    }
    // Without such a line nothing is held, whatever the file.
    if (ProcLocks::exclusiveFlockHeld(table, target) != anyHeld) std::abort();
    return 0;
}
