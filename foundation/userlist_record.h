// Owns the layout of a USERLIST.DAT record (235 characters of fixed-width
// fields, then CR LF) and its reading: the user library loads its table with
// these records and fields, and whoever checks a USERLIST.DAT text before it
// reaches the library (the remote-configuration upload) reads it the same
// way, so that no check sees a different record than the library keeps.
// Pure text work; never touches a file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

constexpr std::size_t kUserRecordChars = 235;
constexpr std::size_t kUserLineSize = 237;

struct UserListColumn {
    std::size_t col;
    std::size_t width;
    std::string_view name;
};
inline constexpr UserListColumn kUserColDomain{0, 45, "Domain"};
inline constexpr UserListColumn kUserColMailbox{45, 30, "Mailbox"};
inline constexpr UserListColumn kUserColFullName{75, 30, "FullName"};
inline constexpr UserListColumn kUserColMailDir{105, 90, "MailDir"};
inline constexpr UserListColumn kUserColPassword{195, 20, "Password"};
inline constexpr UserListColumn kUserColFlags{215, 10, "Flags"};
inline constexpr UserListColumn kUserColMaxCount{225, 4, "MaxMessageCount"};
inline constexpr UserListColumn kUserColMaxDisk{229, 6, "MaxDiskSpace"};
inline constexpr UserListColumn kUserColumns[] = {kUserColDomain,   kUserColMailbox,  kUserColFullName,
                                                  kUserColMailDir,  kUserColPassword, kUserColFlags,
                                                  kUserColMaxCount, kUserColMaxDisk};

// The whole records of a USERLIST.DAT text as the library loads them: one
// every kUserLineSize characters, whatever they hold (a line break inside a
// field does not end the record); a tail cut short is no record.
std::vector<std::string_view> UserListRecords(std::string_view text);

// A field as the library keeps it: the column with leading and trailing
// blanks and control characters removed (those inside stay).
std::string UserListField(std::string_view record, const UserListColumn& column);

// True when a record's fields hold no control character and it ends in CR LF.
bool IsWholeUserRecord(std::string_view record);

// True when value may be stored in a field of an account record: no control
// character at all (a tab or line break would change what the record says).
bool IsRecordFieldText(std::string_view value);

}  // namespace qn
