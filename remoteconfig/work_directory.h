// Owns the client's directories: the program directory (beside the program
// file) and the work directory QNCFGWRK in it, which holds the work copy of a
// server's configuration. Used by the program's start, the sessions and the
// pane's Reset.
#pragma once

#include <optional>
#include <string>

namespace qn::rc {

inline constexpr const char* kWorkDirName = "QNCFGWRK";
// The version the client announces (VERS) and the work copy's default IdString.
inline constexpr const char* kClientVersion = "3.0.1";

// The directory of the running program, ending with '/'.
std::string ProgramDirectory();
// programDir + "QNCFGWRK/".
std::string WorkDirectory(const std::string& programDir);
// Creates the work directory when it is missing; false when it does not exist afterwards.
bool EnsureWorkDirectory(const std::string& workDir);
// Deletes every file of the work directory except the one named keep (a
// path or a bare name; "" keeps nothing). nullopt when all went, else the
// path of the first file that could not be deleted (the rest stay).
std::optional<std::string> EmptyWorkDirectory(const std::string& workDir, const std::string& keep = {});

}  // namespace qn::rc
