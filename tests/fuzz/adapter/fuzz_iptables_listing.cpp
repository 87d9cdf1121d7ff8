// iptables -S listings: the parser must never read past its input, and every
// rule it gives has its position, and addresses only where they are a prefix.
// A listed rule's words, written as a restore line, read back the same.
#include <cstdlib>
#include <string>

#include "IptablesLegacyFirewall.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto rules = parseIptablesRules(std::string(reinterpret_cast<const char*>(data), size), "INPUT");
    if (!rules) return 0;
    uint64_t position = 0;
    for (const IptablesListedRule& rule : *rules) {
        if (rule.record.handle != ++position) abort();
        if (rule.record.localAddresses && !isIpv4Prefix(*rule.record.localAddresses)) abort();
        std::string line = "-A INPUT";
        bool writable = true;
        for (const std::string& word : rule.words) {
            auto text = iptablesRestoreWord(word);
            writable = writable && text.has_value();
            if (text) line += " " + *text;
        }
        if (!writable) continue;
        auto back = parseIptablesRules(line, "INPUT");
        if (!back || back->size() != 1 || (*back)[0].words != rule.words) abort();
    }
    return 0;
}
