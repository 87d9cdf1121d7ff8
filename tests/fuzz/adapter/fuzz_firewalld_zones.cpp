// firewall-cmd --list-all-zones listings: the parser must never read past its
// input, and the zone chosen for the rule must hold no other interface and
// no source, and not be the default zone; a zone left out says why.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "FirewalldZones.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto zones = parseFirewalldZones(std::string(reinterpret_cast<const char*>(data), size));
    if (!zones) return 0;
    const std::string rule = "rule family=\"ipv4\" destination address=\"172.30.0.0/16\" protocol value=\"tcp\" accept";
    for (const char* defaultZone : {"public", "block", "drop"}) {
        FirewalldPlan plan = firewalldPlan(*zones, defaultZone, "velmo-server", rule);
        if (plan.zone.empty() == plan.refusal.empty()) abort();
        if (plan.zone.empty()) continue;
        if (plan.zone == defaultZone) abort();
        for (const FirewalldZone& zone : *zones) {
            if (zone.name != plan.zone) continue;
            if (!zone.sources.empty()) abort();
            for (const std::string& interface : zone.interfaces)
                if (interface != "velmo-server") abort();
        }
        if (std::find(plan.removeFrom.begin(), plan.removeFrom.end(), plan.zone) != plan.removeFrom.end()) abort();
    }
    return 0;
}
