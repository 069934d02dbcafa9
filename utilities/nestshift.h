// Owns the conversion of the older web mail product's data (Nestshift): its
// address book becomes the web mail server's global book and each account's
// personal book, and each account's "*.np" mail folders move under the
// account's "TW" folder. Used by the Nestshift program, run by hand once.
// Reads the server's user list directly; never changes it. Every book is
// written whole through an atomic replace; a message is never written over
// another one.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qn::util {

// USERLIST.DAT columns the conversion reads.
constexpr std::size_t kNestshiftMailboxColumn = 45, kNestshiftMailboxWidth = 30;
constexpr std::size_t kNestshiftMailDirColumn = 105, kNestshiftMailDirWidth = 90;
// The lookup key: this many leading characters of the mailbox field.
constexpr std::size_t kNestshiftLookupKeyChars = 20;
// A progress line after every so many accounts' folders.
constexpr int kNestshiftFolderProgressEvery = 25;

struct UserListEntry {
    std::string mailbox;
    std::string mailDir;     // ends with '/'
    std::string lookupKey;
    bool bookStarted = false;
};

// One entry per whole record line of the user list text (a record cut
// short by the end of the text is not one); lines without a mailbox or a
// mail directory give no entry.
std::vector<UserListEntry> LoadUserListEntries(std::string_view userList);

// The index of the first entry whose lookup key equals key in any case, or -1.
int FindUserListEntry(const std::vector<UserListEntry>& entries, std::string_view key);

// An address-book line in the new form: the third and fourth comma-separated
// fields, each trimmed and followed by a tab, then every further field
// trimmed, with nothing between them (no line end).
std::string ConvertAddressFields(std::string_view line);

// Moves the "*.np" folders of mailDir (ending with '/') under mailDir "TW/".
// A folder whose new place exists gives up its messages one by one, each
// numbered from the new folder's HIWATER.MRK; the old folder goes when empty.
void MoveOldFolders(const std::string& mailDir);

// The program: args are the command-line arguments after the program name.
// Answers 0 after a conversion, -1 otherwise.
int NestshiftMain(const std::vector<std::string>& args, std::ostream& out);

}  // namespace qn::util
