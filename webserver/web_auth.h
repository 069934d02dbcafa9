// Owns the Basic credentials of the web servers: the scrambled text form in
// which [WebServer] Auth and the CgiAuth keys are stored (a byte chain over a
// 256-entry table, then Base64 without padding) and the check of a request's
// Authorization header against the expected user name and password. The
// table is fixed, the same in both programs and every installation, whatever
// key the rest of the system scrambles with. Used by the HTTP connection and
// the CGI table. Never logs a password.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qn::web {

// Room of the stored forms: Auth is read into 255 characters, CgiAuth into 127.
constexpr std::size_t kAuthReadSize = 256;
constexpr std::size_t kCgiAuthReadSize = 128;
// Characters of the Authorization value decoded.
constexpr std::size_t kAuthHeaderMax = 255;

std::string ScrambleAuthValue(std::string_view clear);
std::string UnscrambleAuthValue(std::string_view scrambled);

struct BasicAuthResult {
    bool pass = false;
    std::optional<std::string> user;   // the offered user name, when Basic credentials came
};

// expected is "user:password" in clear. A client at 127.0.0.1 passes without
// credentials unless localAuth ([WebServer] LocalAuth) is set. User names
// compare without regard to case, passwords exactly.
BasicAuthResult CheckBasicAuth(std::string_view expected, const std::optional<std::string>& authorization,
                               std::string_view clientAddress, bool localAuth);

}  // namespace qn::web
