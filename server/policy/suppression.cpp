/*
 * Matches addresses against the wildcard patterns stored per domain, and loads and saves those
 * patterns with two options for each domain. SuppressList::Load turns the numbered keys of each
 * section into upper-case "DOMAIN,PATTERN" entries, and IsAddressSuppressed builds its text in the
 * same form to compare. The page functions work on plain pattern lists, and SaveSuppressEntries
 * writes them back as numbered keys. IsAddressInFile is separate and matches against the lines of
 * a text file.
 */
#include "server/policy/suppression.h"

#include <algorithm>
#include <optional>

#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "platform/files.h"
#include "platform/ini.h"

namespace qn {
namespace {

constexpr const char* kRefuseKey = "RefuseDuringSMTP";
constexpr const char* kInformKey = "InformSuppressedAddresses";

// Keys count up from 0 without gaps, because both the loader and the clearing loop stop at the
// first one missing.
std::string PatternKey(std::size_t n) { return kSuppressKey + std::to_string(n); }

void AddEntries(std::vector<std::string>& out, const std::string& file, std::string_view section,
                std::string_view prefix) {
    for (const std::string& pattern : LoadSuppressPatterns(file, section)) {
        // For the domain "example.com" the pattern "*@spam.net" becomes "EXAMPLE.COM,*@SPAM.NET".
        std::string entry = std::string(prefix) + "," + pattern;
        ToUpperAscii(entry);
        out.push_back(std::move(entry));
    }
}

}  // namespace

std::vector<std::string> LoadSuppressPatterns(const std::string& domainsFile, std::string_view section) {
    std::vector<std::string> patterns;
    for (std::size_t n = 0;; ++n) {
        std::string p = plat::IniGetString(domainsFile, section, PatternKey(n), "", kSuppressPatternRead);
        // An empty value ends the list just as a missing key does, so patterns stored after it are
        // not seen.
        if (p.empty()) break;
        patterns.push_back(std::move(p));
    }
    return patterns;
}

SuppressList SuppressList::Load(const std::string& domainsFile, const std::vector<std::string>& domains) {
    SuppressList list;
    for (const std::string& domain : domains) AddEntries(list.entries_, domainsFile, domain, domain);
    // With "*" in the domain's place, these patterns apply whichever domain is asked about.
    AddEntries(list.entries_, domainsFile, kAllDomainsSection, "*");
    std::sort(list.entries_.begin(), list.entries_.end());
    return list;
}

bool SuppressList::IsAddressSuppressed(std::string_view domain, std::string_view address) const {
    std::string text = std::string(domain) + "," + std::string(address);
    // The entries were put in upper case when loaded, so the text must be too, or a difference in
    // letter case could hide a match.
    ToUpperAscii(text);
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const std::string& pattern) { return MatchWildcard(pattern, text); });
}

std::string DomainsFilePath(const Setup& setup) { return plat::ResolveNoCase(setup.AppDir() + setup.GetFilesDomains()); }

void LoadSuppressList(SuppressList& list, const Setup& setup) {
    list = SuppressList::Load(DomainsFilePath(setup), setup.LoadDomainNames());
}

bool IsAddressSuppressed(const SuppressList* list, std::string_view domain, std::string_view address) {
    // Without a list nothing is suppressed.
    return list != nullptr && list->IsAddressSuppressed(domain, address);
}

bool GetRefuseDuringSMTP(const Setup& setup, std::string_view domain) {
    return setup.GetYesNoInFile(domain, kRefuseKey, "Yes", setup.GetFilesDomains());
}

bool GetInformSuppressedAddresses(const Setup& setup, std::string_view domain) {
    return setup.GetYesNoInFile(domain, kInformKey, "No", setup.GetFilesDomains());
}

bool IsAddressInFile(const std::string& path, std::string_view text) {
    std::optional<std::string> content = plat::ReadFile(plat::ResolveNoCase(path));
    // A file that cannot be read counts as one without a match.
    if (!content) return false;
    std::string_view rest = *content;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = line.substr(0, kPatternFileLineMax);
        if (!line.empty() && line[0] != '#' && MatchWildcard(line, text)) return true;
        // Ends the loop after a last line without a line end; npos + 1 would wrap to 0 and the
        // same line would be read for ever.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

std::vector<std::string> SuppressDomainList(const std::vector<std::string>& domains) {
    std::vector<std::string> list = domains;
    list.emplace_back(kAllDomainsSection);
    return list;
}

int AddSuppressPattern(std::vector<std::string>& patterns, std::string pattern) {
    if (pattern.empty()) return kMsgSuppressEmpty;
    // A pattern that differs only in letter case is replaced and moves to the end: adding "A@X" to
    // "a@x", "b@x" leaves "b@x", "A@X".
    std::erase_if(patterns, [&](const std::string& p) { return EqualsNoCase(p, pattern); });
    patterns.push_back(std::move(pattern));
    return 0;
}

SuppressOptions ShowSuppressOptions(const Setup& setup, std::string_view section) {
    // Showing this section also changes the file: option keys stored under it are removed, and
    // both options are reported as off whatever they held.
    if (EqualsNoCase(section, kAllDomainsSection)) {
        const std::string domainsFile = DomainsFilePath(setup);
        plat::IniBatch batch(domainsFile);
        if (plat::IniFind(domainsFile, section, kRefuseKey)) batch.Set(section, kRefuseKey, std::nullopt);
        if (plat::IniFind(domainsFile, section, kInformKey)) batch.Set(section, kInformKey, std::nullopt);
        batch.Commit();
        return SuppressOptions{false, false};
    }
    return SuppressOptions{GetRefuseDuringSMTP(setup, section), GetInformSuppressedAddresses(setup, section)};
}

bool SaveSuppressEntries(const std::string& domainsFile, const std::vector<std::string>& sectionsToClear,
                         const std::vector<SuppressNode>& nodes, std::string_view selected,
                         const SuppressOptions& options) {
    plat::IniBatch batch(domainsFile);
    // Old keys are cleared before the new ones are set. When a section shrinks from five patterns
    // to three, keys 3 and 4 would otherwise remain and be loaded again.
    for (const std::string& section : sectionsToClear)
        for (std::size_t n = 0; plat::IniFind(domainsFile, section, PatternKey(n)); ++n)
            batch.Set(section, PatternKey(n), std::nullopt);
    // Each pattern is cut to one character less than the size LoadSuppressPatterns passes for
    // reading. None may be empty, since that would end the list on the next load;
    // AddSuppressPattern refuses empty ones.
    for (const SuppressNode& node : nodes)
        for (std::size_t n = 0; n < node.patterns.size(); ++n)
            batch.Set(node.section, PatternKey(n),
                      std::string_view(node.patterns[n]).substr(0, kSuppressPatternRead - 1));
    // Only the selected section's options are written; the other sections in nodes get patterns
    // alone.
    if (!EqualsNoCase(selected, kAllDomainsSection)) {
        batch.Set(selected, kRefuseKey, options.refuseDuringSmtp ? "Yes" : "No");
        batch.Set(selected, kInformKey, options.informSuppressedAddresses ? "Yes" : "No");
    } else {
        // "All Domains" has no options: stale ones go with the save.
        if (plat::IniFind(domainsFile, selected, kRefuseKey)) batch.Set(selected, kRefuseKey, std::nullopt);
        if (plat::IniFind(domainsFile, selected, kInformKey)) batch.Set(selected, kInformKey, std::nullopt);
    }
    // Patterns and options go out in this one commit, so its result speaks for the whole save.
    return batch.Commit();
}

}  // namespace qn
