// Owns the suppression lists: the "Suppress%d" patterns and the two options
// of every domain in the domain file (domains.dat), the run-time list built
// from them, the check of one sender against it, plain pattern files
// (IsAddressInFile), and the file half of the "Address Suppression" page.
// The Router builds the run-time list (start-up, SUPPRESS.SEM, Save, upload);
// SmtpWnd checks senders at MAIL; local delivery and the SMTP client check
// queued mail. The run-time list is rebuilt whole, never edited in place.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

class Setup;

constexpr const char* kAllDomainsSection = "All Domains";
constexpr const char* kSuppressKey = "Suppress";             // + n, from 0 without gaps
constexpr std::size_t kSuppressPatternRead = 128;            // patterns hold at most 127 characters
constexpr std::size_t kPatternFileLineMax = 255;             // IsAddressInFile lines
constexpr int kMsgSuppressEmpty = 8030;                      // the page's refusal of an empty pattern

// The run-time list: "DOMAIN,PATTERN" or "*,PATTERN" (All Domains), upper-cased, sorted.
class SuppressList {
public:
    SuppressList() = default;

    // Reads the patterns of every domain (the caller's domain list, normally
    // Setup::LoadDomainNames) and of "All Domains" from the domain file.
    // A missing file gives an empty list.
    static SuppressList Load(const std::string& domainsFile, const std::vector<std::string>& domains);

    // True when "domain,address" (upper-cased) matches an entry as a wildcard pattern.
    bool IsAddressSuppressed(std::string_view domain, std::string_view address) const;

    const std::vector<std::string>& Entries() const { return entries_; }

private:
    std::vector<std::string> entries_;
};

// The domain file: application directory + [Files] Domains.
std::string DomainsFilePath(const Setup& setup);

// Empties list and fills it anew (the Router's rebuild): the domains of
// Setup::LoadDomainNames and "All Domains" from the domain file.
void LoadSuppressList(SuppressList& list, const Setup& setup);
// False without a list.
bool IsAddressSuppressed(const SuppressList* list, std::string_view domain, std::string_view address);

// The domain's options in the domain file (defaults: RefuseDuringSMTP on,
// InformSuppressedAddresses off).
bool GetRefuseDuringSMTP(const Setup& setup, std::string_view domain);
bool GetInformSuppressedAddresses(const Setup& setup, std::string_view domain);

// True when a line of the file (not empty, not beginning with '#'), taken as a
// wildcard pattern, matches text. Missing file: false.
bool IsAddressInFile(const std::string& path, std::string_view text);

// ---- the page's file half ----

// One section's patterns in key order (stops at the first missing or empty key).
std::vector<std::string> LoadSuppressPatterns(const std::string& domainsFile, std::string_view section);

// The page's domain list: the domains followed by "All Domains".
std::vector<std::string> SuppressDomainList(const std::vector<std::string>& domains);

// Appends pattern, first removing the same text (case-insensitive). 0, or
// kMsgSuppressEmpty and nothing added for an empty pattern.
int AddSuppressPattern(std::vector<std::string>& patterns, std::string pattern);

struct SuppressNode {
    std::string section;
    std::vector<std::string> patterns;
};
struct SuppressOptions {
    bool refuseDuringSmtp = true;
    bool informSuppressedAddresses = false;
};

// The options shown for a section; for "All Domains" both are off and its
// two option keys are removed from the file (as the page does).
SuppressOptions ShowSuppressOptions(const Setup& setup, std::string_view section);

// Save: removes Suppress0.. of every section of sectionsToClear up to the
// first missing key, writes every node's patterns (each cut to 127
// characters) as Suppress0.. in order and, unless `selected` is "All
// Domains", its two options as Yes/No ("All Domains": its two option keys
// are removed). One atomic rewrite; false when the file
// cannot be written. The caller then rebuilds the run-time list.
bool SaveSuppressEntries(const std::string& domainsFile, const std::vector<std::string>& sectionsToClear,
                         const std::vector<SuppressNode>& nodes, std::string_view selected,
                         const SuppressOptions& options);

}  // namespace qn
