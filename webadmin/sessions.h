// Owns the web configuration program's sessions in "Sessions.ini" beside the
// program: one section per session id with the logged-on account (EMail),
// the account an administrator edits (EditUser), the last use (LastAccess,
// seconds since 1970) and the session's form token (Token). Ids are fifteen
// capital letters and tokens 32 hexadecimal digits, both from the system's
// cryptographic random source. A session idle for more than 600 seconds is
// gone. Writers in several processes take turns through a named mutex.
// Also owns "Logons.ini" beside it: the wrong logons per client address,
// kept between the program's runs so that guessing is slowed as on the
// mail protocols. Both files are private to the server's user (0600).
// Used by the program's views; never shows a token or id to anyone but the
// session's own pages.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace qn::admin {

inline constexpr std::string_view kSessionsFile = "Sessions.ini";
inline constexpr std::string_view kLogonsFile = "Logons.ini";
constexpr std::size_t kLogonAddressesKept = 1000;   // bounds the file under a flood of addresses
constexpr std::size_t kSessionIdLength = 15;
constexpr std::size_t kTokenLength = 32;
constexpr std::time_t kSessionIdleSeconds = 600;
constexpr std::size_t kSessionEmailRead = 76;

struct Session {
    std::string id;
    std::string email;
    std::string editUser;
    std::string token;
    std::time_t lastAccess = 0;
};

class SessionStore {
public:
    // path: the sessions file; appDir: the installation whose runtime folder
    // holds the writers' mutex.
    SessionStore(std::string path, std::string appDir);

    // A new session for email (with a fresh token); nullopt when the random
    // source or the file fails.
    std::optional<Session> Create(std::string_view email, std::time_t now);
    // The live session of id; nullopt for an unknown, malformed or expired id
    // (an expired one is deleted).
    std::optional<Session> Find(std::string_view id, std::time_t now);
    bool SetEmail(std::string_view id, std::string_view email);
    bool SetEditUser(std::string_view id, std::string_view email);
    bool Touch(std::string_view id, std::time_t now);
    bool Delete(std::string_view id);
    // Deletes every session idle for more than the limit; answers how many.
    int DeleteExpired(std::time_t now);

    // Fifteen capital letters.
    static bool IsWellFormedId(std::string_view id);

private:
    bool Write(std::string_view id, std::string_view key, std::optional<std::string_view> value);
    std::string path_;
    std::string lockFolder_;
};

// The wrong logons of each client address (the rule of server/policy/logon_guard.h):
// after a failure the address waits before its next try is checked at all.
class LogonSlowing {
public:
    // path: the logons file; appDir as for SessionStore (the same writers' mutex).
    LogonSlowing(std::string path, std::string appDir);
    // Seconds address must still wait before a try is checked; 0: it may try now.
    std::int64_t WaitFor(std::string_view address, std::time_t now) const;
    void Failed(std::string_view address, std::time_t now);
    void Succeeded(std::string_view address);

private:
    std::string path_;
    std::string lockFolder_;
};

}  // namespace qn::admin
