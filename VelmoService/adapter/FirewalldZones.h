#pragma once
// Which firewalld zone takes the rule. A zone's rules admit whatever lands
// in the zone: every interface it holds, every source it holds and, for the
// default zone, every interface of no zone. So the rule goes only into a
// zone that holds velmo-server alone, no source, and is not the default. An
// unbound velmo-server goes to a built-in zone that refuses by default and
// holds nothing (block, else drop); firewalld makes new zones only in its
// permanent configuration, which the service leaves alone. Where no zone
// fits, velmo-server stays where it is, without the rule.

#include <optional>
#include <string>
#include <vector>

struct FirewalldZone {
    std::string name;
    std::string target;  // "default", "ACCEPT", "%%REJECT%%", "DROP"
    std::vector<std::string> interfaces, sources, richRules;
};

// The zones of a "firewall-cmd --list-all-zones" output, in its order; none
// when a property line comes before any zone or a zone is named twice.
std::optional<std::vector<FirewalldZone>> parseFirewalldZones(const std::string& listing);

struct FirewalldPlan {
    std::string zone;                    // where the rule goes; empty: nowhere
    bool bind = false;                   // velmo-server is to be bound to zone first
    bool ruleThere = false;              // zone holds the rule already
    std::vector<std::string> removeFrom;  // zones whose copy of the rule admits more than velmo-server
    std::string refusal;                 // why the rule goes nowhere: "<zone>: <reason>..."
};

// The refusing built-in zones an unbound interface may go to, in order.
inline const char* const kFirewalldRefusingZones[] = {"block", "drop"};

FirewalldPlan firewalldPlan(const std::vector<FirewalldZone>& zones, const std::string& defaultZone,
                            const std::string& interfaceName, const std::string& richRule);
