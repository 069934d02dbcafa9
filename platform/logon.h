// Owns the system logon check: user name and password tried against PAM
// under a service name the caller gives (a setting of the caller's).
// Used where a dynamic password means "the system account's password".
// Never falls back to another PAM service, never logs or keeps the password.
// A check may block (PAM modules sleep after a failure or ask the network):
// never call it on the server's message loop.
#pragma once

#include <string>
#include <string_view>

namespace plat {

enum class LogonResult {
    kOk,            // the password is right and the account may log on now
    kRefused,       // wrong password, unknown user, or the account may not log on
    kNotAvailable,  // no PAM service of that name is configured, or PAM itself failed
};

// Directories searched for the service's file; a service without one is not available.
inline constexpr const char* kPamServiceDirs[] = {"/etc/pam.d", "/usr/lib/pam.d"};

// True when a PAM service file of that name exists (a plain name: no '/', not "." or "..").
bool PamServiceConfigured(std::string_view service);

// Authenticates user with password under the PAM service, then checks the account (expired,
// locked, outside its hours). An empty user name is refused.
LogonResult CheckSystemLogon(std::string_view service, std::string_view user, std::string_view password);

}  // namespace plat
