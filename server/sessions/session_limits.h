// Owns the limits that keep one client from holding the server: the session
// limit of IMAP, the limit on sessions per client address of each served
// protocol, the tighter limit and time bound on connections that have not
// logged on yet, the time an SMTP client has for one command and for one
// message's text, and the count of live sessions per client address. Used by
// TcpWnd's accept path and by the SMTP session. Never refuses anything
// itself: the sessions decide and answer.
#pragma once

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
// [Timeouts] Logon, in seconds: how long such a connection may stay before
// it logs on (SMTP: how long it may stay idle between commands).
constexpr int kDefaultLogonSeconds = 30;
int LogonSeconds(const Setup& setup);
// The kinds whose connections are held to the two bounds above.
bool HasLogonBounds(int kind);

// [Timeouts] SmtpCommand and SmtpData, in seconds: the time a client has to
// send one whole command line, and its whole message text after DATA.
constexpr int kSmtpCommandSeconds = 300;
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

}  // namespace qn
