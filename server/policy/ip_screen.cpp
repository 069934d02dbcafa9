/*
 * Decides whether a remote address may reach a local one, and loads, edits and saves the rules
 * behind that decision. Each INI section holds rules under keys numbered from 0, and their order
 * is their precedence. ParseIpScreenValue and IpScreenValue turn a stored value into a rule and
 * back, for the check and the editing functions alike. No rules are kept here between calls; the
 * path names the file to use.
 */
#include "server/policy/ip_screen.h"

#include <algorithm>
#include <optional>

#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "platform/files.h"
#include "platform/ini.h"

namespace qn {
namespace {

std::string RuleKey(std::size_t n) { return kIpScreenKeyFormat + std::to_string(n); }

bool BeginsWithA(std::string_view s) { return !s.empty() && (s[0] == 'A' || s[0] == 'a'); }

// The first matching rule of a section decides; nullopt when none matches.
std::optional<bool> MatchSection(const std::string& path, std::string_view section, std::string_view remote) {
    // The first missing or empty key ends the list, so the numbering must have no gaps: with keys
    // 0, 1 and 3, rule 3 is not reached.
    for (std::size_t n = 0;; ++n) {
        std::string value = plat::IniGetString(path, section, RuleKey(n), "", kIpScreenValueRead);
        if (value.empty()) return std::nullopt;
        IpScreenRule rule = ParseIpScreenValue(value);
        if (MatchWildcard(rule.pattern, remote)) return rule.allow;
    }
}

}  // namespace

// Splits at the first comma: "10.1.*.*,Allow" gives pattern "10.1.*.*" and allow true. Without a
// comma the action stays empty, so the rule prevents.
IpScreenRule ParseIpScreenValue(std::string_view value) {
    IpScreenRule rule;
    std::string pattern(value);
    std::string action;
    const std::size_t comma = pattern.find(',');
    if (comma != std::string::npos) {
        action = pattern.substr(comma + 1);
        pattern.resize(comma);
    }
    TrimChar(pattern, ' ', 2);
    TrimChar(action, ' ', 1);
    rule.pattern = std::move(pattern);
    rule.allow = BeginsWithA(action);
    return rule;
}

std::string IpScreenValue(const IpScreenRule& rule) { return rule.pattern + (rule.allow ? ",Allow" : ",Prevent"); }

// The local address's own rules go first, then the shared section's, and last the local section's
// default, which is Allow when the key is absent.
bool CheckIpScreen(const std::string& path, std::string_view local, std::string_view remote) {
    if (std::optional<bool> v = MatchSection(path, local, remote)) return *v;
    if (std::optional<bool> v = MatchSection(path, kIpScreenAllSection, remote)) return *v;
    return BeginsWithA(plat::IniGetString(path, local, kIpScreenDefaultKey, "Allow", kIpScreenValueRead));
}

std::string IpScreenPath(const Setup& setup) { return plat::ResolveNoCase(setup.AppDir() + setup.GetFilesIPScreen()); }

std::vector<std::string> IpScreenLocalList(const Setup& setup) { return IpScreenLocalList(setup.LoadDomainIps()); }

// Stops at the same key as MatchSection, so the loaded list is what the check uses.
std::vector<IpScreenRule> LoadIpScreenRules(const std::string& path, std::string_view section) {
    std::vector<IpScreenRule> rules;
    for (std::size_t n = 0;; ++n) {
        std::string value = plat::IniGetString(path, section, RuleKey(n), "", kIpScreenValueRead);
        if (value.empty()) break;
        rules.push_back(ParseIpScreenValue(value));
    }
    return rules;
}

// Keeps the first of duplicate addresses in their given order; the shared section comes last, even
// when there are no addresses.
std::vector<std::string> IpScreenLocalList(const std::vector<std::string>& domainIps) {
    std::vector<std::string> list;
    for (const std::string& ip : domainIps)
        if (std::find(list.begin(), list.end(), ip) == list.end()) list.push_back(ip);
    list.emplace_back(kIpScreenAllSection);
    return list;
}

// Returns 0 when accepted, otherwise a message number. Only the dots are counted, so wildcards
// such as "10.1.*.*" pass.
int ValidateIpPattern(std::string_view pattern) {
    if (pattern.empty()) return kMsgIpEmpty;
    if (CountChar(pattern, '.') != 3) return kMsgIpNotDotted;
    return 0;
}

// A rule with the same pattern is replaced, not duplicated, and the new one goes to the end, where
// earlier rules take precedence.
void AddIpScreenRule(std::vector<IpScreenRule>& rules, IpScreenRule rule) {
    std::erase_if(rules, [&](const IpScreenRule& r) { return EqualsNoCase(r.pattern, rule.pattern); });
    rules.push_back(std::move(rule));
}

bool ReadIpScreenDefault(const std::string& path, std::string_view section) {
    return EqualsNoCase(plat::IniGetString(path, section, kIpScreenDefaultKey, "Allow", kIpScreenValueRead), "Allow");
}

bool SaveIpScreenEntries(const std::string& path, const std::vector<std::string>& sectionsToClear,
                         const std::vector<IpScreenNode>& nodes, std::string_view selected, bool undefinedAllowed) {
    plat::IniBatch batch(path);
    // Old keys are cleared before the new ones are set: going from five rules to three must drop
    // keys 3 and 4, or they would still be read as rules. A section that shrinks therefore has to
    // be in sectionsToClear.
    for (const std::string& section : sectionsToClear)
        for (std::size_t n = 0; plat::IniFind(path, section, RuleKey(n)); ++n) batch.Set(section, RuleKey(n), std::nullopt);
    for (const IpScreenNode& node : nodes)
        for (std::size_t n = 0; n < node.rules.size(); ++n) batch.Set(node.section, RuleKey(n), IpScreenValue(node.rules[n]));
    // The shared section keeps no default, since CheckIpScreen reads only the local section's.
    if (EqualsNoCase(selected, kIpScreenAllSection))
        batch.Set(selected, kIpScreenDefaultKey, std::nullopt);
    else
        batch.Set(selected, kIpScreenDefaultKey, undefinedAllowed ? "Allow" : "Prevent");
    return batch.Commit();
}

}  // namespace qn
