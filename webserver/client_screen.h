// Owns the decision whether a web server serves a client at all, from the
// client's IPv4 address before anything is read: TWStandard applies the mail
// server's IP screen file (ipscreen.dat), Helmsite admits only the addresses
// listed for remote configuration ([ConfigIP] of QUILLON.INI). Both read
// their file at every connection (an edit applies at once) and keep no state.
// Used by the HTTP connection on the worker threads.
#pragma once

#include <string>
#include <string_view>

namespace qn::web {

constexpr std::size_t kScreenValueRead = 64;     // pattern values: 63 characters
constexpr std::size_t kScreenDefaultRead = 32;   // IPScreenDefault: 31 characters

// TWStandard: the rules of the local address's section, then of "All IPs";
// the first matching pattern decides; no match: the local section's
// IPScreenDefault, else that of "All IPs" (default "Allow"). A missing file
// allows everyone.
bool IsWebClientAllowed(const std::string& screenPath, std::string_view local, std::string_view client);

// Helmsite: [ConfigIP] IP0 (default "*.*.*.*"), IP1, ... up to the first
// empty key; true when one pattern matches the client.
bool IsHelmsiteClientAllowed(const std::string& mainIniPath, std::string_view client);

}  // namespace qn::web
