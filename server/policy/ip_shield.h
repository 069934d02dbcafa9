// Owns the IP shield: ipshield.dat ties sender domains to the client
// addresses allowed to use them, and the file half of the "IP Shielding"
// dialog (its entries and the three sender-verification settings).
// SmtpWnd asks CheckIpShield at every MAIL. Reads the file on every check, so
// a saved change applies to the next MAIL; never refuses or logs by itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

class Setup;

constexpr std::size_t kIpShieldLineMax = 255;        // the check's lines; longer ones are cut
constexpr std::size_t kIpShieldDialogLineMax = 499;  // the dialog's loader
constexpr int kIpShieldHeaderFirst = 9110;     // string-table comment block 9110..9113
constexpr int kIpShieldHeaderLast = 9113;

struct IpShieldEntry {
    std::string domain;   // text before the last ',', trimmed
    std::string pattern;  // text after the first ',', trimmed; a part "*" matches any value
};

// One entry line (no line end); a line without ',' gives its text as both.
IpShieldEntry ParseIpShieldLine(std::string_view line);

// The entries of a file's content, in file order (comments and empty lines skipped).
std::vector<IpShieldEntry> ParseIpShieldFile(std::string_view content);

// True when the entries allow sender (its domain: the text after the first
// '@', or the whole text) from the dotted remote address: a domain without
// entries is not shielded; a shielded one needs a matching entry.
bool IpShieldAllows(const std::vector<IpShieldEntry>& entries, std::string_view sender, std::string_view remote);

// The same on the file at path; a missing or unreadable file shields nothing.
bool CheckIpShield(const std::string& path, std::string_view sender, std::string_view remote);

// The shield file: application directory + [Files] IpShield.
std::string IpShieldPath(const Setup& setup);

// The dialog's data.
struct IpShieldPacket {
    std::vector<std::string> entries;  // entry lines as they stand in the file
    bool validateSender = false;       // [Special] ValidateSender
    bool forcePopCheck = false;        // [Special] ForcePopCheck
    std::string popCheckInterval = "0";  // [Special] PopCheckInterval (minutes, as text)
};

// Reads the entry lines of the file and the three [Special] settings.
IpShieldPacket LoadIpShieldPacket(const std::string& path, const Setup& setup);

// "domain, address" for the dialog's Add; false when the same line is already listed.
bool AddIpShieldEntry(IpShieldPacket& packet, std::string_view domain, std::string_view address);

// Rewrites the file (comment block, then the entries) and the settings: a
// negative interval becomes "0", and below 1 ForcePopCheck is saved as No.
// False when the file could not be written (settings are not touched then).
bool SaveIpShield(const std::string& path, const Setup& setup, IpShieldPacket packet);

}  // namespace qn
