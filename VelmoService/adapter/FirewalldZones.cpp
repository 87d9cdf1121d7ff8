/*
 * Reads the text of a firewalld zone listing into zones, then chooses from those zones where the
 * rich rule may go. parseFirewalldZones keeps each zone's name, target, interfaces, sources and
 * rich rules in listing order. firewalldPlan takes that list together with the default zone's
 * name, the interface and the rule's exact text. It prefers the zone that already holds the
 * interface, and otherwise the first refusing built-in zone that holds nothing. widerThan is the
 * one test shared by both choices and by the search for stray copies to remove.
 */
#include "FirewalldZones.h"

#include <algorithm>
#include <sstream>

namespace {

// Splits on any run of whitespace, so empty or blank text gives no words.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

bool holds(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Why the rule in zone would admit more than what arrives on interfaceName;
// empty when it would not.
std::string widerThan(const FirewalldZone& zone, const std::string& defaultZone, const std::string& interfaceName) {
    // Checked first, so the default zone is refused even when it holds no interface and no source.
    if (zone.name == defaultZone) return "the default zone, which also serves every interface of no zone";
    // Any interface other than interfaceName counts against the zone; the zone need not hold
    // interfaceName itself, so an empty, sourceless, non-default zone yields an empty reason.
    for (const std::string& other : zone.interfaces)
        if (other != interfaceName) return "also holds interface " + other;
    if (!zone.sources.empty()) return "holds source " + zone.sources.front();
    return {};
}

}  // namespace

// Zone header lines start at column 0, property lines start with a space, and tab-led lines
// continue the last property key seen.
std::optional<std::vector<FirewalldZone>> parseFirewalldZones(const std::string& listing) {
    std::vector<FirewalldZone> zones;
    std::istringstream lines(listing);
    std::string line, key;
    while (std::getline(lines, line)) {
        // Drops the carriage return of a CRLF line ending so that keys and words compare cleanly.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Blank lines are skipped and leave the current key as it is.
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        if (line[0] != ' ' && line[0] != '\t') {
            // "name" or "name (default, active)"
            FirewalldZone zone;
            // The name ends at the first space, so "public (default, active)" gives "public".
            zone.name = line.substr(0, line.find(' '));
            // firewalld names each zone once; a listing that does not is unreadable.
            for (const FirewalldZone& seen : zones)
                if (seen.name == zone.name) return std::nullopt;
            zones.push_back(std::move(zone));
            // Clears the key so that tab-led lines under a new header, before any key, are
            // dropped.
            key.clear();
            continue;
        }
        if (zones.empty()) return std::nullopt;
        FirewalldZone& zone = zones.back();
        if (line[0] == '\t') {  // one more entry of a multi-line property
            // Only rich rules keep continuation lines, with their single leading tab removed;
            // other multi-line properties are ignored.
            if (key == "rich rules") zone.richRules.push_back(line.substr(1));
            continue;
        }
        size_t start = line.find_first_not_of(' ');
        size_t colon = line.find(':', start);
        // A space-led line without a colon is ignored, and the previous key stays in force.
        if (colon == std::string::npos) continue;
        // For "  target: DROP" the key is "target" and the value is " DROP".
        key = line.substr(start, colon - start);
        std::string value = line.substr(colon + 1);
        if (key == "target") {
            std::vector<std::string> v = words(value);
            // Only the first word is kept; an empty value gives an empty target.
            zone.target = v.empty() ? "" : v.front();
        } else if (key == "interfaces") {
            zone.interfaces = words(value);
        } else if (key == "sources") {
            zone.sources = words(value);
        }
    }
    return zones;
}

FirewalldPlan firewalldPlan(const std::vector<FirewalldZone>& zones, const std::string& defaultZone,
                            const std::string& interfaceName, const std::string& richRule) {
    FirewalldPlan plan;
    const FirewalldZone* bound = nullptr;
    // If several zones list the interface, the last one in the listing wins.
    for (const FirewalldZone& zone : zones)
        if (holds(zone.interfaces, interfaceName)) bound = &zone;
    if (bound != nullptr) {
        std::string wider = widerThan(*bound, defaultZone, interfaceName);
        if (wider.empty()) plan.zone = bound->name;
        else plan.refusal = bound->name + ": " + wider + "; velmo-server stays there without the rule";
    } else {
        std::string reasons;
        // Tried in array order, block before drop; the first zone with no reason against it is
        // taken and marked for binding.
        for (const char* name : kFirewalldRefusingZones) {
            auto zone = std::find_if(zones.begin(), zones.end(), [&](const FirewalldZone& z) { return z.name == name; });
            std::string why;
            if (zone == zones.end()) why = "no such zone";
            else if (std::string wider = widerThan(*zone, defaultZone, interfaceName); !wider.empty()) why = wider;
            else if (zone->target != "%%REJECT%%" && zone->target != "REJECT" && zone->target != "DROP")
                why = "admits by default (target " + zone->target + ")";
            if (why.empty()) {
                plan.zone = name;
                plan.bind = true;
                break;
            }
            // Reasons accumulate, for example "block: also holds interface eth1; drop: no such
            // zone".
            reasons += std::string(reasons.empty() ? "" : "; ") + name + ": " + why;
        }
        // A refusal is set only when neither refusing zone fits.
        if (plan.zone.empty()) plan.refusal = reasons + "; velmo-server stays in the default zone without the rule";
    }
    // A copy of the rule where it admits more than velmo-server (an earlier
    // version put it into the zone velmo-server was in) goes.
    for (const FirewalldZone& zone : zones) {
        // Parsed names are never empty, so with no chosen zone ruleThere stays false and every
        // zone is checked for removal.
        if (zone.name == plan.zone) {
            plan.ruleThere = holds(zone.richRules, richRule);
            continue;
        }
        // A copy survives in any zone that widerThan finds no fault with, even when that zone is
        // not the chosen one.
        if (holds(zone.richRules, richRule) && !widerThan(zone, defaultZone, interfaceName).empty())
            plan.removeFrom.push_back(zone.name);
    }
    return plan;
}
