// Owns the remote-configuration settings as the engine reads them: the client
// addresses allowed to connect ([ConfigIP] Ip0, Ip1, ...), the administrator's
// and the supervisor's logons ([QNconfig], stored scrambled by the settings
// store), and the files of the application directory that each access level
// downloads and may send back. Used by the session's accept check, its logon
// and its download and upload steps. Reads settings only; never writes them
// and never touches a socket.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "server/config/config_package.h"

namespace qn {

class Setup;

// [ConfigIP] holds at most this many patterns (Ip0 to Ip4999); a value is read
// with this many characters at most.
constexpr int kConfigIpMax = 5000;
constexpr std::size_t kConfigIpValueMax = 255;
inline constexpr std::string_view kConfigIpMissing = "_MISSING_";

// Names the application directory gives its own files.
inline constexpr std::string_view kSifterIniName = "SIFTER.INI";
inline constexpr std::string_view kUserListName = "USERLIST.DAT";
inline constexpr std::string_view kScheduleName = "SCHEDULE.DAT";

// One pattern "a.b.c.d" (each part a number or "*") against a dotted client
// address, compared as text part by part. A pattern with fewer dots repeats
// its last part ("*" matches everything).
bool ConfigPatternMatches(std::string_view pattern, std::string_view address);
// True when a [ConfigIP] pattern matches the address; the list ends at the
// first missing key, and an empty list allows nobody.
bool IsConfigIpAllowed(const Setup& setup, std::string_view address);

// The access level of a logon: the administrator's pair, else the
// supervisor's pair, the name compared without case and the password
// exactly; an empty name or password, or one that matches no pair, is
// kAccessNone.
int AuthorizeConfigLogon(const Setup& setup, std::string_view user, std::string_view password);

// The files a download carries besides the wildcard kinds, in their order,
// as named in the package (the [Files] names as configured). The
// supervisor's first entry, the main INI, is made for the session.
std::vector<std::string> DownloadFileNames(const Setup& setup, int level);
// Extensions whose files of the application directory follow, in this order.
std::vector<std::string_view> DownloadWildcardKinds(int level);
// The file a package name stands for: the main and Sweepbox INI where the
// settings store keeps them, any other name in the application directory in
// whatever case the directory has it.
std::string ConfigFilePath(const Setup& setup, std::string_view name);
// The names each level may replace (besides the semaphores and wildcard kinds).
UploadNames UploadNamesFor(const Setup& setup);

}  // namespace qn
