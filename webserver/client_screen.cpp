/*
 * Walks numbered pattern lists, read key by key from a settings file, and turns the first match
 * into a yes or no. The mail-style screen goes through two sections and then falls back to a
 * default verdict; the remote-configuration list has no such verdict and refuses when nothing
 * matches.
 */
#include "webserver/client_screen.h"

#include "foundation/helpers.h"
#include "platform/ini.h"
#include "server/policy/ip_screen.h"

namespace qn::web {
namespace {

bool BeginsWithA(std::string_view s) { return !s.empty() && (s[0] == 'A' || s[0] == 'a'); }

// The verdict of the first rule of section that matches, or none.
std::optional<bool> MatchRules(const std::string& path, std::string_view section, std::string_view client) {
    // The numbering must have no gap: with keys 0, 1 and 3 present, the empty value at 2 ends the
    // search and 3 is not read.
    for (std::size_t n = 0;; ++n) {
        const std::string value =
            plat::IniGetString(path, section, kIpScreenKeyFormat + std::to_string(n), "", kScreenValueRead);
        if (value.empty()) return std::nullopt;
        IpScreenRule rule = ParseIpScreenValue(value);
        TrimSpace(rule.pattern);
        if (MatchWildcard(rule.pattern, client)) return rule.allow;
    }
}

}  // namespace

bool IsWebClientAllowed(const std::string& screenPath, std::string_view local, std::string_view client) {
    if (std::optional<bool> v = MatchRules(screenPath, local, client)) return *v;
    if (std::optional<bool> v = MatchRules(screenPath, kIpScreenAllSection, client)) return *v;
    std::string verdict = plat::IniGetString(screenPath, local, kIpScreenDefaultKey, "", kScreenDefaultRead);
    if (verdict.empty())
        verdict = plat::IniGetString(screenPath, kIpScreenAllSection, kIpScreenDefaultKey, "Allow", kScreenDefaultRead);
    // Only the first letter counts, in either case; any other word refuses.
    return BeginsWithA(verdict);
}

bool IsHelmsiteClientAllowed(const std::string& mainIniPath, std::string_view client) {
    for (std::size_t n = 0;; ++n) {
        const std::string key = "IP" + std::to_string(n);
        // Only IP0 has a default, so an absent list admits every IPv4 client.
        std::string pattern = plat::IniGetString(mainIniPath, "ConfigIP", key, n == 0 ? "*.*.*.*" : "", kScreenValueRead);
        TrimSpace(pattern);
        if (pattern.empty()) return false;
        if (MatchWildcard(pattern, client)) return true;
    }
}

}  // namespace qn::web
