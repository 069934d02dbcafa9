// Owns the IP screen: the per-local-address rules of ipscreen.dat that decide
// whether a remote address may connect, and the file half of the "IP
// Screening" page (reading, replacing and saving rules and defaults).
// TcpWnd::Accept asks CheckIpScreen for every inbound SMTP, POP3 and IMAP4
// connection. Reads the file on every check (no reload needed after an edit);
// never logs and never refuses anything itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qn {

class Setup;

constexpr const char* kIpScreenAllSection = "All IPs";
constexpr const char* kIpScreenKeyFormat = "IPScreen";      // + n, from 0 without gaps
constexpr const char* kIpScreenDefaultKey = "IPScreenDefault";
constexpr std::size_t kIpScreenValueRead = 50;              // values hold at most 49 characters

// String-table texts of the page's refusals.
constexpr int kMsgIpEmpty = 8110;
constexpr int kMsgIpNotDotted = 8112;

struct IpScreenRule {
    std::string pattern;  // remote address with '*' and '?' wildcards
    bool allow = true;    // the action begins with 'A' or 'a'
};

// True when the connection from remote to local is allowed: the rules of the
// local address's section, then those of "All IPs", in key order, first match
// wins; no match: the section's IPScreenDefault (default "Allow").
// A missing file or section allows everything.
bool CheckIpScreen(const std::string& path, std::string_view local, std::string_view remote);

// The screen file: application directory + [Files] IPScreen.
std::string IpScreenPath(const Setup& setup);

// One stored value "pattern,action" split as the check splits it.
IpScreenRule ParseIpScreenValue(std::string_view value);
// "pattern,Allow" / "pattern,Prevent".
std::string IpScreenValue(const IpScreenRule& rule);

// The rules of one section in key order (stops at the first missing or empty key).
std::vector<IpScreenRule> LoadIpScreenRules(const std::string& path, std::string_view section);

// The page's address list: the domains' local addresses (no duplicates, in
// order) followed by "All IPs".
std::vector<std::string> IpScreenLocalList(const std::vector<std::string>& domainIps);
// The same from Setup::LoadDomainIps.
std::vector<std::string> IpScreenLocalList(const Setup& setup);

// 0 when the pattern may be added, else the string-table number of the
// refusal (kMsgIpEmpty, kMsgIpNotDotted: not exactly three '.').
int ValidateIpPattern(std::string_view pattern);

// Appends rule to rules, first removing a rule with the same pattern (case-insensitive).
void AddIpScreenRule(std::vector<IpScreenRule>& rules, IpScreenRule rule);

// Section's IPScreenDefault: true unless it is present and not "Allow"
// (compared without regard to case), as the page shows it.
bool ReadIpScreenDefault(const std::string& path, std::string_view section);

// Save: for every entry of sectionsToClear the keys IPScreen0.. are removed up
// to the first missing one; then every (section, rules) of nodes is written
// as IPScreen0.. in order; then the default of `selected` is written as
// "Allow"/"Prevent", or removed when `selected` is "All IPs". One atomic
// rewrite; false when the file cannot be written (it is then unchanged).
struct IpScreenNode {
    std::string section;
    std::vector<IpScreenRule> rules;
};
bool SaveIpScreenEntries(const std::string& path, const std::vector<std::string>& sectionsToClear,
                         const std::vector<IpScreenNode>& nodes, std::string_view selected, bool undefinedAllowed);

}  // namespace qn
