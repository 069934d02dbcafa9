// Owns the user-list repair (Rollfix): every USERLIST.DAT line of the exact
// record length with its required fields stays, every other line moves to
// USERLIST.BAD, and the list as it was is kept as USERLIST.OLD. Used by the
// Rollfix program, which the user database library starts when the list's
// size is not a whole number of records, and which an administrator may run.
// Never changes a line it keeps; never leaves the folder without the
// USERLIST.DAT it found (each file is replaced atomically).
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qn::util {

// A good record: exactly this many characters (without its line end).
constexpr std::size_t kRollfixRecordChars = 235;
// A progress line after every so many lines read.
constexpr int kRollfixProgressEvery = 50;

// The line without leading and trailing blanks (code 32 only).
std::string RollfixTrimLine(std::string_view line);

// True for a line of kRollfixRecordChars characters whose domain, mailbox,
// full name, mail directory and password start with a non-blank and whose
// two number fields start with a digit.
bool RollfixCheckLine(std::string_view line);

// The program: args are the command-line arguments after the program name
// (an application-directory option already taken out), appDir the folder
// used when no directory is given. Writes every message to out. Answers 0
// after a repair, -1 after the usage text or an error.
int RollfixMain(const std::vector<std::string>& args, const std::string& appDir, std::ostream& out);

}  // namespace qn::util
