// Owns the slowing of password guessing for every served logon: the failed
// logons counted per client address and account (the wait before the next answer
// doubles with each one, up to a cap) and the number of failures after which
// a connection is ended. Used by PopSession, ImapSession and the
// remote-configuration session, which keep the counts in this process, and by
// the web configuration program, which keeps them in a file between its runs.
// Never decides whether a password is right and never keeps a password.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qn {

constexpr int kLogonDelayFirstMs = 1000;        // the wait after an address's first failure
constexpr int kLogonDelayMaxMs = 30000;
constexpr int kLogonFailuresPerConnection = 3;  // then the connection ends
constexpr std::int64_t kLogonMemorySeconds = 900;   // an address's count is forgotten after this quiet time

// One address's failures: how many and when the last was (seconds since 1970).
struct LogonFailures {
    int count = 0;
    std::int64_t last = 0;
};

// Counts one more failure at now: the milliseconds to wait before answering it.
int CountLogonFailure(LogonFailures& failures, std::int64_t now);

// An address's failures are counted per account it tried (lower case; the
// configuration port's names stand apart from the mail accounts); the wait
// follows the address's failures at all its accounts together.
constexpr std::size_t kLogonAccountsPerAddress = 64;   // more are counted as one

// A failed logon from address at account: the milliseconds to wait before answering it.
int NoteLogonFailure(const std::string& address, std::string_view account);
// A successful logon from address at account clears that account's count
// only: guesses at another account from the same address stay slowed.
void NoteLogonSuccess(const std::string& address, std::string_view account);
// The account key of a remote-configuration logon name.
std::string ConfigLogonAccount(std::string_view name);

// The remote configuration port closes a session that failed to log on (a
// wrong password, or none in time) at once and refuses its address until
// the wait is over, so that the wait never holds a place another address
// needs. Milliseconds on the steady clock.
void BarLogons(const std::string& address, int ms, std::int64_t nowMs);
// The milliseconds the address is still refused (0: none).
int LogonBarLeftMs(const std::string& address, std::int64_t nowMs);
// The steady clock the bars are kept on.
std::int64_t LogonBarClockMs();
// Forgets every address (tests).
void ResetLogonGuard();

}  // namespace qn
