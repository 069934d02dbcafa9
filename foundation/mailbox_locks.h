// Owns the names of the locks that hold a whole mail directory: the POP3
// maildrop lock (also taken by the pass over the system mailbox, by the mail
// directory mover, and by a collection session in the SMTP inbound
// directory) and the IMAP folder lock. Used by every program that makes,
// tests or clears one. Holds names only; every user finds a lock in any
// case, so a lock another program spelt differently still counts.
#pragma once

#include <string_view>

namespace qn {

inline constexpr std::string_view kPopLockName = "poplock.lck";
inline constexpr std::string_view kImapLockName = "IMAP.LCK";

}  // namespace qn
