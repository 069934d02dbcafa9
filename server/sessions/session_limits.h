// Owns the limits that keep one client from holding the server: the session
// limit of IMAP, the limit on sessions per client address of each served
// protocol, the tighter limit and time bound on connections that have not
// logged on yet, the time an SMTP client has for one command and for one
// message's text, and the count of live sessions per client address. Used by
// TcpWnd's accept path and by the SMTP session. Never refuses anything
// itself: the sessions decide and answer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qn {

class Setup;

// [Sessions] MaxInboundImap: IMAP sessions at one time (like MaxInboundPop).
// An idle IMAP session costs about 15 KB: a thousand stay far below any
// machine's memory.
constexpr int kDefaultImapSessionLimit = 1000;
int ImapSessionLimit(const Setup& setup);

// [Sessions] MaxSmtpPerClient, MaxPopPerClient, MaxImapPerClient: sessions of
// one protocol from one client address. A missing or empty key means half the
// protocol's session limit (at least 1); 0 means no limit. Kinds other than
// SMTP inbound, POP server and IMAP have no such limit (0).
int PerClientLimit(const Setup& setup, int kind);

// [Sessions] MaxPendingPerClient: connections of one protocol from one
// address that have not logged on yet (SMTP: not yet handed over a
// message). Kept small so that a few addresses never fill the server, yet
// room for a relay's usual twenty parallel deliveries; a missing or empty
// key means kDefaultPendingPerClient, 0 no limit.
constexpr int kDefaultPendingPerClient = 20;
int PendingPerClientLimit(const Setup& setup);
// The inactivity limit of a session of kind, in seconds: [Timeouts] Tcp
// minutes, for IMAP [Timeouts] IMAP minutes (0 or less: their defaults).
constexpr int kDefaultTcpIdleMinutes = 10, kDefaultImapIdleMinutes = 20;
int IdleSeconds(const Setup& setup, int kind);
// [Timeouts] Logon, in seconds: how long such a connection may stay before
// it logs on (SMTP: how long it may stay idle between commands). Missing:
// the kind's inactivity limit, the time the mail standards give a client
// for its next command; the single remote-configuration session keeps
// kConfigLogonSeconds.
constexpr int kConfigLogonSeconds = 30;
int LogonSeconds(const Setup& setup, int kind);
// The kinds whose connections are held to the two bounds above.
bool HasLogonBounds(int kind);

// [Timeouts] SmtpCommand and SmtpData, in seconds: the time a client has to
// send one whole command line, and its whole message text after DATA. A
// missing SmtpCommand (0) sets no bound tighter than the inactivity limit,
// which only a whole command restarts.
constexpr int kSmtpDataSeconds = 600;
int SmtpCommandSeconds(const Setup& setup);
int SmtpDataSeconds(const Setup& setup);

// Live sessions of one kind per client address (single thread).
// ClientSessionStart counts one and answers the count with it included.
int ClientSessionStart(int kind, const std::string& address);
void ClientSessionEnd(int kind, const std::string& address);
// Live IMAP sessions (the POP counter holds both protocols).
int ImapSessionCount();
// The same count for the connections not yet logged on.
int PendingSessionStart(int kind, const std::string& address);
void PendingSessionEnd(int kind, const std::string& address);

// ---- admission: who gives way when a port is full ----
//
// Every admitted session of a served kind is listed with its address, the
// account it logged on to and the times it was last heard and answered.
// When the port is full only a connection that has not logged on gives way
// (SMTP: one outside a mail transaction), the longest silent first, and
// never one answered or heard within kShedGraceMs: it may be sending its
// logon. One that has sent nothing yet has kGreetingGraceMs after its
// greeting, time for a slow line's first command. A logged-on session is never closed for somebody else; a newcomer
// that finds nobody to take the place of is refused. An address whose
// connection gave way may, for kShedMarkMs, take only a free place, so that
// a crowd reconnecting at once cannot keep pushing others out.

// [Sessions] MaxInboundSmtp, MaxInboundPop, MaxInboundImap: the port's
// sessions; the remote configuration port has kConfigSessionsMax. 0: none.
constexpr int kConfigSessionsMax = 8;
int PortSessionLimit(const Setup& setup, int kind);
// [Sessions] MaxImapPerAccount: logged-on IMAP sessions of one account (0:
// no limit; a missing key means kDefaultPerAccount). A log-on over it is
// refused. POP3 needs none: the mailbox lock already allows one session
// per account.
constexpr int kDefaultPerAccount = 10;
int PerAccountLimit(const Setup& setup, int kind);

constexpr std::uint64_t kShedGraceMs = 3000;
constexpr std::uint64_t kGreetingGraceMs = 1000;
constexpr std::uint64_t kShedMarkMs = 60000;

using AdmissionId = std::uint64_t;
// shed: ends the session at once (it takes itself off the list first).
// working: true while the session must not give way although not logged
// on (SMTP: inside a mail transaction); may be empty.
AdmissionId ListSession(int kind, const std::string& address, std::uint64_t nowMs, std::function<void()> shed,
                        std::function<bool()> working = nullptr);
void UnlistSession(AdmissionId id);
// The client made progress (the order of who gives way).
void NoteSessionActive(AdmissionId id, std::uint64_t nowMs);
// Bytes came from the client (spoke), or it was answered (the grace).
void NoteSessionHeard(AdmissionId id, std::uint64_t nowMs, bool spoke);
// account: the key of the account (one key however its name was typed).
void NoteSessionLoggedOn(AdmissionId id, const std::string& account);
int ListedSessions(int kind);
int ListedLoggedOn(int kind);
int ListedFromAddress(int kind, const std::string& address);
// Logged-on sessions of one account (its key, compared without case).
int AccountSessions(int kind, const std::string& account);
// The session that gives way to a newcomer from address in a full port, or
// none (see above).
std::optional<AdmissionId> SessionToShed(int kind, const std::string& newcomer, std::uint64_t nowMs);
// Ends a listed session through its shed function, marking its address;
// false when it is gone.
bool ShedSession(AdmissionId id, std::uint64_t nowMs);

// A burst of connections from one address beyond its limit on connections
// not logged on waits, without a greeting, for a place that a prompt logon
// frees. The wait is bounded per address: the first connection over the
// limit opens a window of kBurstHoldMs; once it has passed, connections over
// the limit are refused at once until the address is below its limit again.
constexpr std::uint64_t kBurstHoldMs = 5000;
int PendingSessionCount(int kind, const std::string& address);
// The end of the address's window (opened now when none is open).
std::uint64_t BurstWindowEnd(int kind, const std::string& address, std::uint64_t nowMs);
void CloseBurstWindow(int kind, const std::string& address);
// wake: gives the waiting session its place.
void HoldSession(AdmissionId id, std::function<void()> wake);
int HeldFromAddress(int kind, const std::string& address);
// Wakes the address's longest-waiting session; false when none waits.
bool WakeHeldSession(int kind, const std::string& address);

}  // namespace qn
