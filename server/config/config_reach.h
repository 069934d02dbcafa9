// Owns what a supervisor reaches through the remote-configuration files: the
// passwords its download withholds (USERLIST.DAT and the Roundfetch file
// carry a marker instead), the accounts with more rights than its own (a
// web administrator) whose records, sections and entries an upload keeps as
// stored, and the mail directories an upload may give an account. Used by
// the download and the apply of a supervisor's session. Pure text work on
// the files' contents (the caller reads and writes them); only the mail
// directory check looks at the file system, to follow links.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

// Stands in a supervisor's download for every password it may not read.
// Two backslashes make the user library and the client keep it as typed
// (they never unscramble it), so an upload that leaves it brings it back
// unchanged; no stored scrambled value (Base64) can hold a backslash.
inline constexpr std::string_view kWithheldPassword = "\\\\withheld";

// The web access letter that makes a web administrator (third of the 16).
constexpr std::size_t kWebAdministratorLetter = 2;
bool IsWebAdministratorAccess(std::string_view access);

// USERLIST.DAT text with every whole record's password column replaced by
// kWithheldPassword.
std::string WithholdUserListPasswords(std::string_view text);
// The Roundfetch file with every entry's remote password (field 4) replaced
// by kWithheldPassword; comments and other fields as they stand.
std::string WithholdRoundfetchPasswords(std::string_view text);

// The lower-case address (mailbox@domain) of every record of a USERLIST.DAT text.
std::vector<std::string> UserListAddresses(std::string_view text);

// A supervisor's USERLIST.DAT against the stored one.
struct UserListCheck {
    std::string text;                 // what may be written (when refusal is empty)
    std::string refusal;              // why nothing may be written
    std::vector<std::string> kept;    // higher-rights accounts whose stored record was kept
};
// higher: lower-case addresses of the accounts above the supervisor. Their
// stored records are kept whatever the upload says (left out, changed or
// given to another record); a withheld password takes the stored one of the
// same account; a new or moved mail directory must lie inside mailRoot (as
// the file system resolves it, links followed) and be neither another
// account's directory nor inside one nor around one, however spelled.
UserListCheck CheckSupervisorUserList(std::string_view uploaded, std::string_view stored,
                                      const std::vector<std::string>& higher, const std::string& mailRoot);

// A supervisor's Roundfetch file against the stored one: the entries of a
// higher-rights account stay as stored (the upload's own for it dropped),
// a withheld password takes the stored one of the same account, host and
// logon. primaryDomain completes a bare mailbox as the collection does.
struct RoundfetchCheck {
    std::string text;
    std::string refusal;
};
RoundfetchCheck CheckSupervisorRoundfetch(std::string_view uploaded, std::string_view stored,
                                          const std::vector<std::string>& higher, const std::string& primaryDomain);

// The directory as the file system reaches it: empty and "." parts dropped,
// the longest existing part resolved through its links, lower case, ending
// in '/'. Empty for a relative path or one with a ".." part.
std::string RealMailDir(std::string_view dir);

}  // namespace qn
