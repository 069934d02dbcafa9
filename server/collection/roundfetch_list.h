// Owns the run-time reading of the Roundfetch file (one line per remote POP
// mailbox of a local account): `RoundfetchPacket`, which loads its entries,
// `PruneRoundfetchList`, which keeps only the entries to collect now, and the
// parse of one entry into its six fields. Used by the collection run (the
// Router's remote cycle) and the Roundfetch sessions. Never writes the file
// (the account editor does) and never logs a password.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

class Setup;

constexpr std::size_t kRoundfetchLineMax = 499;   // characters of a line the readers take

// One entry: "address, host, logon, scrambled password, enabled, remove mail".
struct RoundfetchEntry {
    std::string address;    // the local account ("@" and the session domain added when missing)
    std::string host;
    std::string logon;
    std::string password;   // clear text (the file holds the scrambled form)
    bool enabled = false;   // field 5 begins with 'Y' or 'y'
    bool removeMail = false;   // field 6 begins with 'Y' or 'y': delete collected mail remotely
};

class RoundfetchPacket {
public:
    RoundfetchPacket() = default;
    // Loads path: lines cut to kRoundfetchLineMax characters, comment lines
    // ('#' first) and empty lines left out. A missing file gives no entries.
    explicit RoundfetchPacket(const std::string& path);
    // The file named by [Files] Roundfetch in the application directory.
    static RoundfetchPacket Load(const Setup& setup);

    std::vector<std::string>& Entries() { return entries_; }
    const std::vector<std::string>& Entries() const { return entries_; }

private:
    std::vector<std::string> entries_;
};

// Removes, in place, every entry whose account does not collect (collects
// answers false for it, unknown accounts included) or whose fifth field does
// not begin with 'Y' or 'y'. A bare mailbox gets "@" and primaryDomain.
void PruneRoundfetchList(std::vector<std::string>& entries, std::string_view primaryDomain,
                         const std::function<bool(const std::string& address)>& collects);

// The account editor's side: whether an entry belongs to address (it begins
// with the address and a comma, compared without regard to case), one entry
// line as the editor writes it, and the whole file after one account's
// entries were replaced: the fixed comment block, every entry that belongs
// to none of addresses in file order, then lines.
bool RoundfetchEntryOf(std::string_view line, std::string_view address);
std::string RoundfetchLine(std::string_view address, std::string_view host, std::string_view logon,
                           std::string_view storedPassword, std::string_view enabled, std::string_view removeMail);
std::string RoundfetchFileText(const std::vector<std::string>& entries, const std::vector<std::string>& addresses,
                               const std::vector<std::string>& lines);
// The file named by [Files] Roundfetch in the application directory.
std::string RoundfetchFilePath(const Setup& setup);

// The fields of one entry, each trimmed; the address is the first blank-
// separated word of field 1 with "@" and sessionDomain added when it has none.
RoundfetchEntry ParseRoundfetchEntry(std::string_view line, std::string_view sessionDomain);

}  // namespace qn
