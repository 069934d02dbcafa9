// Owns the few configuration constants that more than one program needs
// without the whole configuration store: file names, the configuration
// version and the default web access rights. Used by the store, the
// application start-up and the user database library. Holds no code.
#pragma once

#include <string_view>

namespace qn {

inline constexpr std::string_view kMainIniName = "QUILLON.INI";
inline constexpr std::string_view kSweepboxIniName = "SWEEPBOX.INI";
// The web configuration server's settings file, relative to the application directory.
inline constexpr std::string_view kWebConfigIniRelPath = "../helmsite/helmsite.ini";
// A work copy's own: the web server port an editor set, never uploaded.
inline constexpr std::string_view kWorkCopyWebConfigIni = "helmsite.ini";
inline constexpr std::string_view kProductName = "Quillon";
// Version of the configuration files this program writes.
inline constexpr std::string_view kConfigVersion = "3.0.1";

// Web access rights of a new account: 16 letters Y/N, written as
// [_Default_] Access of the web access file when that key is missing.
inline constexpr std::string_view kDefaultWebAccess = "YYNNNYNYNNNNNNYN";

}  // namespace qn
