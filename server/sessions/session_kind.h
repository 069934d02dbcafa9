// Owns the session kinds, the process-wide session counters and the
// interface from the sessions to the running engine (SessionHost: the
// settings store, the Router window, the server log and the console's session
// list). Used by TcpWnd, the derived protocol sessions and the Router, which
// implements the host and has each session given it at its making. Never
// reaches the Router's code directly: sessions sit below it and talk to it
// only through posted messages and the host.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "foundation/local_domains.h"
#include "foundation/string_table.h"
#include "platform/window.h"

namespace qn {

class Setup;
class SessionList;
struct LiveIpCache;

// `SessionKind`: the numbers are stored and compared as ints.
enum SessionKind : int {
    kPopServerSession = 1,
    kRoundfetchSession = 2,
    kSweepboxSession = 3,
    kSmtpInboundSession = 4,
    kSmtpOutboundSession = 5,
    kConfigSession = 6,
    kDequeueSession = 7,
    kImapSession = 8,
    kWebMailSession = 9,
    kPopBeforeSendSession = 10,
};

// Session numbers run 1..kMaxSessionNumber and then repeat.
constexpr int kMaxSessionNumber = 1000;
// The next session number after last (0 before the first session).
int NextSessionNumber(int last);

// What each kind shows and needs.
struct SessionKindInfo {
    std::string_view captionFormat;   // "%s" host, "%ld" ordinal; empty for remote configuration
    std::string_view acceptWord;      // "Accepting %s connection from [%s]"
    std::string_view connectWord;     // "Attempting %s connection to [%s]"
    bool outbound;                    // client role from construction, owns a DNS socket
};
SessionKindInfo KindInfo(int kind);
// True for the kinds that resolve names themselves (and so need a DNS server).
bool KindNeedsDns(int kind);

// The process-wide session counters. Single thread: plain integers.
struct SessionCounters {
    int LiveSessionCount = 0;
    int PopServerSessionCount = 0;
    int RoundfetchSessionCount = 0;
    int InboundSmtpSessionCount = 0;
    int OutboundSmtpSessionCount = 0;
    int ConfigSessionCount = 0;
    bool SweepboxRunning = false;
    bool PopBeforeSendRunning = false;
};
SessionCounters& Counters();
// A session of kind begins: counts it and answers its ordinal (the live count
// just after counting it).
int CountSessionStart(int kind);
// A session of kind ends: takes it off again; no count goes below 0.
void CountSessionEnd(int kind);

// Private messages a session posts to the Router window.
constexpr unsigned WM_PROCESSLOCALQ = 906;
constexpr unsigned WM_PROCESSREMOTEQ = 907;
constexpr unsigned WM_STARTSMTPSENDS = 934;

// Where the system's DNS servers are listed when no setting names one.
inline constexpr std::string_view kSystemResolverConf = "/etc/resolv.conf";

// The engine as a session sees it; implemented by the Router, handed to each
// session at its making. A session without one (tests, tools) has no
// settings, no Router to post to, no log and no row in a session list.
class SessionHost {
public:
    virtual ~SessionHost() = default;
    virtual const Setup* SessionSetup() const = 0;
    virtual plat::HWND RouterWindow() const = 0;
    // Router::WriteLog(text, toFile, stamped).
    virtual void WriteLog(std::string_view text, bool toFile, bool stamped) = 0;
    virtual SessionList* Sessions() const = 0;
    // The log pane stops / resumes redrawing around a transcript copy.
    virtual void SetLogRedraw(bool redraw) = 0;
    virtual std::string ResolverConf() const { return std::string(kSystemResolverConf); }
    // Which addresses and domains are served here (none by default).
    virtual const LocalDomainSource& LocalDomains() const { return NoLocalDomains(); }
    // The live IP cache the outbound lookups read and fill (none by default).
    virtual LiveIpCache* IpCache() const { return nullptr; }
};

// A string-table text, or fallback while the table does not carry it.
std::string_view TableText(int id, std::string_view fallback);
template <typename... Args>
std::string FormatTableText(int id, std::string_view fallback, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        return FormatText(TableText(id, fallback), nullptr, 0);
    } else {
        const FormatArg list[] = {detail::ToFormatArg(args)...};
        return FormatText(TableText(id, fallback), list, sizeof...(Args));
    }
}

}  // namespace qn
