/*
 * Manages one legacy iptables chain through the iptables-legacy tools. list runs -S on the chain,
 * parses its rules into records keyed by their 1-based position, and stores each rule's words in
 * `listed`. setAllow and setLocalAddresses edit a copy of those words and pass it to replace,
 * which first checks with -C that the old words are still present, then swaps old for new in one
 * restore commit. places offers the INPUT chain only when the namespace's legacy table-name file
 * has a non-empty first line.
 */
#include "IptablesLegacyFirewall.h"

#include <arpa/inet.h>

#include <fstream>
#include <sstream>

#include "FirewallTool.h"

namespace {

constexpr const char* kProgram = "iptables-legacy";
constexpr const char* kRestoreProgram = "iptables-legacy-restore";
constexpr int kNoSuchRule = 1;  // iptables' exit status of a -C that finds nothing

// The words of one line; "..." groups a word, and inside it a backslash
// takes the next character as it is. False on an open quote.
bool splitWords(const std::string& line, std::vector<std::string>& words) {
    // Only space and tab separate words.
    words.clear();
    std::string word;
    bool inWord = false, quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quoted) {
            // Inside quotes a backslash takes the next character literally; a backslash as the
            // last character is kept as is and leaves the quote open, so the line is rejected.
            if (c == '\\' && i + 1 < line.size()) word += line[++i];
            else if (c == '"') quoted = false;
            else word += c;
            continue;
        }
        if (c == ' ' || c == '\t') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        // A quote can open in the middle of a word, so a"b c" gives the single word `ab c`, and
        // `""` gives one empty word.
        if (c == '"') quoted = true;
        else word += c;
    }
    if (quoted) return false;
    if (inWord) words.push_back(word);
    return true;
}

// The value that follows option in words, or none.
std::optional<std::string> valueOf(const std::vector<std::string>& words, const char* option) {
    // Returns the first occurrence; an option that is the last word has no value and gives none.
    for (size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == option) return words[i + 1];
    return std::nullopt;
}

}  // namespace

std::optional<std::string> iptablesRestoreWord(const std::string& word) {
    // The length-3 string makes NUL one of the characters searched for.
    if (word.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return std::nullopt;
    // A word stays plain only when it is non-empty and holds none of these characters; an empty
    // word becomes a pair of double quotes.
    if (!word.empty() && word.find_first_of(" \t\"\\'#") == std::string::npos) return word;
    std::string quoted = "\"";
    for (char c : word) {
        // For example, a"b becomes "a\"b".
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

bool isIpv4Prefix(const std::string& text) {
    size_t slash = text.find('/');
    std::string address = text.substr(0, slash);
    in_addr parsed{};
    // inet_pton with AF_INET accepts only a full dotted quad such as 10.0.0.1.
    if (address.empty() || inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
    if (slash == std::string::npos) return true;
    std::string length = text.substr(slash + 1);
    // One or two digits only, so stoi cannot overflow; "08" is read as 8, and 33 is rejected
    // below.
    if (length.empty() || length.size() > 2) return false;
    for (char c : length)
        if (c < '0' || c > '9') return false;
    return std::stoi(length) <= 32;
}

std::optional<std::vector<IptablesListedRule>> parseIptablesRules(const std::string& listing,
                                                                  const std::string& chain) {
    std::vector<IptablesListedRule> rules;
    std::istringstream lines(listing);
    std::string line;
    // Counts only lines of this chain, so handle 1 is the first -A line; -P and -N lines and lines
    // of other chains do not advance it.
    uint64_t position = 0;
    while (std::getline(lines, line)) {
        std::vector<std::string> words;
        if (!splitWords(line, words)) return std::nullopt;
        if (words.size() < 2 || words[0] != "-A" || words[1] != chain) continue;
        IptablesListedRule rule;
        rule.words.assign(words.begin() + 2, words.end());
        rule.record.handle = ++position;
        rule.record.comment = valueOf(rule.words, "--comment").value_or("");
        // allow is set only when a -j target is present; otherwise the record keeps its default.
        if (auto target = valueOf(rule.words, "-j")) rule.record.allow = *target == "ACCEPT";
        // localAddresses is filled only when the -d value is a valid IPv4 prefix.
        if (auto daddr = valueOf(rule.words, "-d"); daddr && isIpv4Prefix(*daddr)) rule.record.localAddresses = daddr;
        rules.push_back(std::move(rule));
    }
    return rules;
}

bool CIptablesLegacyChain::runTool(std::vector<std::string> args, std::string* output, std::string& error) {
    // Each call puts the program name first as argv[0], followed by -w 5 so that the tool waits
    // for the xtables lock.
    args.insert(args.begin(), {kProgram, "-w", "5"});
    FirewallTool::Result result = FirewallTool::run(program, args, abortFd);
    if (!result.ok()) {
        error = result.reason();
        return false;
    }
    if (output != nullptr) *output = std::move(result.out);
    return true;
}

bool CIptablesLegacyChain::open(const std::string& /*group*/, std::string& /*error*/) {
    // Drops the words of any earlier listing, so handles from before open cannot be edited.
    listed.clear();
    return true;
}

bool CIptablesLegacyChain::list(std::vector<FirewallRuleRecord>& rules, std::string& error) {
    std::string output;
    if (!runTool({"-S", chain}, &output, error)) return false;
    auto parsed = parseIptablesRules(output, chain);
    if (!parsed) {
        error = "unreadable rule listing";
        return false;
    }
    rules.clear();
    listed.clear();
    for (IptablesListedRule& rule : *parsed) {
        rules.push_back(rule.record);
        // Keys the words by the same handle that the caller receives in its record.
        listed[rule.record.handle] = std::move(rule.words);
    }
    return true;
}

bool CIptablesLegacyChain::replace(uint64_t position, std::vector<std::string> words, std::string& error) {
    const std::vector<std::string>& old = listed[position];
    // -I at the old position puts the repaired rule where the old one stood, for example "-I INPUT
    // 3 ...".
    std::string deleted = "-D " + chain, inserted = "-I " + chain + " " + std::to_string(position);
    auto append = [](std::string& line, const std::vector<std::string>& ruleWords) {
        for (const std::string& word : ruleWords) {
            std::optional<std::string> text = iptablesRestoreWord(word);
            if (!text) return false;
            line += " " + *text;
        }
        return true;
    };
    // iptablesRestoreWord fails only on a line break or a NUL, which is why the error names a line
    // break.
    if (!append(deleted, old) || !append(inserted, words)) {
        error = "rule word holds a line break";
        return false;
    }
    // The check passes the words unquoted, since they travel as argv rather than as restore text.
    std::vector<std::string> check = {"-C", chain};
    check.insert(check.end(), old.begin(), old.end());
    check.insert(check.begin(), {kProgram, "-w", "5"});
    FirewallTool::Result found = FirewallTool::run(program, check, abortFd);
    if (!found.ok()) {
        // Exit status 1 from -C means the listed words are no longer in the chain; any other
        // failure reports the tool's own reason.
        error = found.finished && found.exitCode == kNoSuchRule ? "rule changed since it was listed" : found.reason();
        return false;
    }
    // One commit: -D finds the rule by its words wherever it is now.
    std::string text = "*filter\n" + deleted + "\n" + inserted + "\nCOMMIT\n";
    // --noflush keeps every other rule of the filter table; the restore tool applies the deletion
    // and the insertion in one commit.
    FirewallTool::Result restored =
        FirewallTool::run(restoreProgram, {kRestoreProgram, "-w", "5", "--noflush"}, abortFd, std::chrono::seconds(10), text);
    if (!restored.ok()) {
        error = restored.reason();
        return false;
    }
    // The handle keeps its position, now mapped to the repaired words.
    listed[position] = std::move(words);
    return true;
}

bool CIptablesLegacyChain::setAllow(const FirewallRuleRecord& record, std::string& error) {
    auto it = listed.find(record.handle);
    if (it == listed.end()) {
        error = "rule not listed";
        return false;
    }
    // The target and its options are last in a listed rule.
    std::vector<std::string> words = it->second;
    for (size_t i = 0; i < words.size(); ++i)
        if (words[i] == "-j") {
            words.resize(i);
            break;
        }
    words.insert(words.end(), {"-j", "ACCEPT"});
    return replace(record.handle, std::move(words), error);
}

bool CIptablesLegacyChain::setLocalAddresses(const FirewallRuleRecord& record, const std::string& addresses,
                                             std::string& error) {
    auto it = listed.find(record.handle);
    // The address text is checked before it can reach a restore line.
    if (!isIpv4Prefix(addresses)) {
        error = "not an IPv4 prefix";
        return false;
    }
    bool changed = false;
    std::vector<std::string> words;
    // An unlisted handle leaves the words empty, which ends in the "no destination match" error.
    if (it != listed.end()) words = it->second;
    // Every -d value in the rule is replaced, not only the first.
    for (size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == "-d") {
            words[i + 1] = addresses;
            changed = true;
        }
    if (!changed) {
        error = "rule has no destination match";
        return false;
    }
    return replace(record.handle, std::move(words), error);
}

bool CIptablesLegacyChain::add(const FirewallRuleSpec& spec, std::string& error) {
    if (!isIpv4Prefix(spec.localAddresses)) {
        error = "not an IPv4 prefix";
        return false;
    }
    // Position 1 places the new rule at the head of the chain, ahead of any rule that could drop
    // the traffic.
    return runTool({"-I", chain, "1", "-i", spec.interfaceName, "-d", spec.localAddresses, "-p",
                    spec.tcp ? "tcp" : "udp", "-m", "comment", "--comment", spec.comment, "-j", "ACCEPT"},
                   nullptr, error);
}

bool CIptablesLegacyHost::places(const FirewallRuleSpec& /*rule*/, std::vector<std::shared_ptr<CFirewallBackend>>& out,
                                 std::string& error) {
    out.clear();
    std::ifstream names(namesFile);
    std::string first;
    // A missing, unreadable or empty names file is not an error: out stays empty, so this host
    // offers no place.
    if (!names || !std::getline(names, first) || first.empty()) return true;  // no legacy tables in use
    // find returns an empty path for a program it cannot locate, and both programs are required.
    std::string program = FirewallTool::find(kProgram), restoreProgram = FirewallTool::find(kRestoreProgram);
    if (program.empty() || restoreProgram.empty()) {
        error = "legacy tables hold rules, but iptables-legacy or iptables-legacy-restore is missing";
        return false;
    }
    // INPUT is the only place this host ever offers.
    out.push_back(std::make_shared<CIptablesLegacyChain>(program, restoreProgram, "INPUT", abortFd));
    return true;
}
