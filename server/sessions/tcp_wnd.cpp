/*
 * Carries a session window from socket to end. Accept screens and counts an incoming connection,
 * or OpenStream connects out. Socket notifications then lead through ReceiveChunk and TakeInput
 * into IoBuffer and on to the derived session's ProcessInput or ProcessReply, while SendLine and
 * SendPending carry the answers. Countdown ticks and Deadline end a session that stalls. The
 * session also takes part in shared per-address counts and an admission list: it may be made to
 * wait for a place, or be shed for a newcomer, and ReleaseSessionCounts gives back what it took.
 * It all runs on the loop thread.
 */
#include "server/sessions/tcp_wnd.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "foundation/dates.h"
#include "foundation/helpers.h"
#include "foundation/log.h"
#include "foundation/setup.h"
#include "foundation/time_manager.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "server/policy/ip_screen.h"
#include "server/policy/logon_guard.h"
#include "server/sessions/session_limits.h"

namespace qn {
namespace {

std::uint64_t NowMs() { return SteadyNowMs(); }

// The domain that owns a local address: the primary domain for its address,
// else the first domain of the domains file whose "IP" is that address.
std::string DomainOfAddress(const Setup& s, const std::string& address) {
    if (address == s.GetDomainIp(false)) return s.GetDomainName();
    std::string file = s.AppDir() + s.GetFilesDomains();
    std::vector<std::string> names = s.LoadDomainNames();
    for (std::size_t i = 1; i < names.size(); ++i)
        if (plat::IniGetString(file, names[i], "IP", "", 20) == address) return names[i];
    // Empty means that no domain claims the address. Accept then falls back to the primary
    // domain's name, or for QNConfig leaves LocalDomain as the constructor set it.
    return {};
}

}  // namespace

// Reads the steady clock, which a change of the system time does not move. Its zero point has no
// meaning, so a value is good only for differences and for comparison with another one from here,
// as Deadline is used.
std::uint64_t SteadyNowMs() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::string FirstNameServer(std::string_view conf) {
    while (!conf.empty()) {
        std::size_t end = conf.find('\n');
        std::string_view line = conf.substr(0, end);
        // The last line may lack its line feed; nothing is left then and the loop ends after it.
        conf = end == std::string_view::npos ? std::string_view{} : conf.substr(end + 1);
        std::size_t p = line.find_first_not_of(" \t");
        if (p == std::string_view::npos || line.substr(p, 10) != "nameserver") continue;
        std::string_view rest = line.substr(p + 10);
        std::size_t a = rest.find_first_not_of(" \t");
        // Position 0 means that text follows the keyword without a gap, as in "nameservers", so it
        // is another word. No position at all means that the keyword stands alone.
        if (a == 0 || a == std::string_view::npos) continue;
        rest = rest.substr(a);
        // The carriage return counts as an end as well, so a file with CR LF lines gives a clean
        // address.
        std::string_view addr = rest.substr(0, rest.find_first_of(" \t\r"));
        if (addr.find(':') == std::string_view::npos && !addr.empty()) return std::string(addr);
    }
    return {};
}

// Looks for the end mark in the new piece first and then across the join with earlier pieces, of
// which carry holds the tail. On true the buffer is cut to the text before the mark, carry is
// empty, and what followed the mark in the buffer is dropped. The caller must pass the same carry
// for all pieces of one text.
bool FindEndOfData(std::string& buffer, std::string& carry, bool sunOs) {
    if (auto p = buffer.find("\r\n.\r\n"); p != std::string::npos) {
        buffer.resize(p);
        carry.clear();
        return true;
    }
    // An empty text has no line break of its own ahead of the dot, so a buffer holding just the
    // dot line is matched by itself.
    if (buffer == ".\r\n") {
        buffer.clear();
        carry.clear();
        return true;
    }
    // With sunOs set, bare line feeds around the dot count too. This is tried after the CR LF
    // forms, so those win when both could match.
    if (sunOs) {
        if (auto p = buffer.find("\n.\n"); p != std::string::npos) {
            buffer.resize(p);
            carry.clear();
            return true;
        }
        if (buffer == ".\n") {
            buffer.clear();
            carry.clear();
            return true;
        }
    }
    // Keeps the last kEndCarryKeep bytes seen. That must be at least five, the length of the mark,
    // because the trimming happens before the search. With five, "text\r\n." leaves "xt\r\n.";
    // adding the next piece "\r\n" and trimming gives "\r\n.\r\n", which is found.
    if (buffer.size() < kEndCarryKeep) carry += buffer;
    else carry = buffer.substr(buffer.size() - kEndCarryKeep);
    if (carry.size() > kEndCarryKeep) carry.erase(0, carry.size() - kEndCarryKeep);
    if (carry.find("\r\n.\r\n") != std::string::npos || (sunOs && carry.find("\n.\n") != std::string::npos)) {
        // The mark lies across the join, so what this buffer holds up to its end is mark and not
        // text. The mark's first bytes came with earlier pieces and are not taken back here.
        buffer.clear();
        carry.clear();
        return true;
    }
    return false;
}

// Reads a yes/no setting. Without a Setup the setting's own default decides by its first letter,
// so a session can be built and run with no configuration loaded.
bool TcpWnd::Flag(const SettingKey& flag) const {
    const Setup* s = S();
    const std::string_view def = flag.def;
    return s ? s->GetYesNo(flag) : (!def.empty() && (def[0] == 'Y' || def[0] == 'y'));
}

// Takes the session's number and reads its settings before any window or connection exists.
// Without a Setup the fields keep their defaults. Row fields filled here show up later, when
// SetupWindow puts the row on the list.
TcpWnd::TcpWnd(int sessionNumber, int kind, SessionHost* host)
    : host_(host), sessionNumber_(sessionNumber), kind_(kind), transcript_(250) {
    // The session counts from here on; ReleaseSessionCounts takes it off again. The ordinal also
    // marks its transcript lines and its caption.
    sessionOrdinal_ = CountSessionStart(kind);
    row_.label = std::to_string(sessionNumber);
    role_ = KindInfo(kind).outbound ? kRoleClient : 0;
    GatewayAllowed = kind == kSmtpOutboundSession;
    RealTimeTranscript = Flag(setting::kLogsLogSessionsInRealTime);
    if (const Setup* s = S()) {
        EmergencyCutoff = s->GetEmergencyCutoffBytes();
        Latency = s->GetTimeoutsLatencyInt();
        // A first value only: Accept replaces it with the domain that owns the local address the
        // client reached.
        LocalDomain = s->GetDomainName();
        // The ports and the address cache's lifetime of the side a session is on:
        // an accepted session never connects out.
        if (role_ == kRoleClient) {
            TimeToLive = s->GetTimeoutsTimeToLiveInt();
            PopOutPort = static_cast<std::uint32_t>(s->GetPortsPopOutInt());
            SmtpOutPort = static_cast<std::uint32_t>(s->GetPortsSmtpOutInt());
        } else {
            PopInPort = static_cast<std::uint32_t>(s->GetPortsPopInInt());
            SmtpInPort = static_cast<std::uint32_t>(s->GetPortsSmtpInInt());
        }
        transcript_.SetMaxLines(s->GetMaxSessionLines());
    }
    SetRowField(row_.domain, LocalDomain, kRowDomainWidth);
    // Only the sessions that resolve names ask for a DNS server.
    if (KindNeedsDns(kind)) DnsServer = SelectDnsServer();
    // An unconnected socket object, so that StreamSock is not null before Accept or OpenStream
    // puts the real one in its place.
    StreamSock = std::make_unique<plat::Socket>();
    // The room goes back through KeepRoom in the destructor.
    IoBuffer = TakeRoom(kIoBufferSize);
}

TcpWnd::~TcpWnd() {
    // Timers are registered by window handle. WM_DESTROY normally removes them first; this covers
    // an object that goes while its handle is still set.
    if (TimeManager* tm = GetTimeManager(); tm && Handle() != 0) {
        for (unsigned m : {WM_INACTIVITYTIMER, WM_CONNECTTIMER, WM_PROTOCOLTIMER, WM_DNSTIMER})
            tm->RemoveTimer(Handle(), m);
    }
    // Does nothing when WM_DESTROY or Shed has already released the counts. It matters for a
    // session whose window never received WM_DESTROY.
    ReleaseSessionCounts();
    const plat::HWND router = host_ ? host_->RouterWindow() : 0;
    // An inbound SMTP session posts no local-queue run at its end: each of its
    // messages went to the store at its 250, and the store asks for the run
    // once that message's local-queue files are committed. A second run per
    // connection would only repeat the first.
    if (router != 0 && kind_ == kPopBeforeSendSession) plat::PostMessage(router, WM_STARTSMTPSENDS, 0, 0);
    // The real-time transcript file lives only as long as its session; the lasting record is what
    // FlushTranscript wrote to the log.
    if (RealTimeTranscript && S())
        std::remove(RealTimeTranscriptPath(S()->GetLogFiles(), sessionNumber_).c_str());
    if (RunQueuesOnClose && router != 0) {
        // Without worker threads the runs are always posted: they happen on
        // the next turn of the loop, after this session has gone.
        plat::PostMessage(router, WM_PROCESSLOCALQ, 0, 0);
        plat::PostMessage(router, WM_PROCESSREMOTEQ, 0, 0);
    }
    // A session that never reached the row stage in SetupWindow, for example for want of a DNS
    // server, has no row to take off.
    if (SessionList* list = host_ ? host_->Sessions() : nullptr; rowShown_ && list) list->RemoveSession(row_);
    KeepRoom(std::move(IoBuffer));
}

// Undoes the counting done by the constructor, Accept and GivePlace. Shed, WM_DESTROY and the
// destructor all call it, in whatever order they happen, and the flag lets only the first call
// through. A zero admission_ or an empty address means that this part was never taken or is
// already back.
void TcpWnd::ReleaseSessionCounts() {
    if (std::exchange(countsReleased_, true)) return;
    CountSessionEnd(kind_);
    if (admission_ != 0) UnlistSession(std::exchange(admission_, 0));
    if (!clientCounted_.empty()) ClientSessionEnd(kind_, clientCounted_);
    ReleasePendingPlace();
}

// Gives back the place among the connections that have not logged on, at logon or at the session's
// end. An empty pendingCounted_ means that the session holds none, so a second call does nothing.
void TcpWnd::ReleasePendingPlace() {
    if (pendingCounted_.empty()) return;
    // Emptied before the calls below, since waking another session runs code outside this one,
    // which must not find the place still held here.
    const std::string address = std::exchange(pendingCounted_, {});
    PendingSessionEnd(kind_, address);
    // A connection of the same address that waits takes the place.
    if (WakeHeldSession(kind_, address)) return;
    const Setup* s = S();
    const int limit = s ? PendingPerClientLimit(*s) : 0;
    // Nobody waited, so the burst window closes once the address is below its limit or has none.
    // With a limit of 4, three left closes it and four left keeps it open.
    if (limit <= 0 || PendingSessionCount(kind_, address) < limit) CloseBurstWindow(kind_, address);
}

// Marks the session as active for the choice of which one gives way. A zero admission_ means it is
// not on the list: not yet admitted, or already shed.
void TcpWnd::NoteActivity() {
    if (admission_ != 0) NoteSessionActive(admission_, NowMs());
}

// An outbound session closes at once. An accepted one uses CloseGently, as its last act is often a
// line to the client, such as a refusal or the shed notice.
void TcpWnd::CloseStream() {
    if (!StreamSock) return;
    if (KindInfo(kind_).outbound) StreamSock->Close();
    else StreamSock->CloseGently();
}

// A derived StartSession asks this first and returns when it is true. The request is remembered,
// and WM_PLACEGIVEN calls StartSession again once GivePlace has cleared held_, so the greeting is
// only put off.
bool TcpWnd::DeferStart() {
    if (!held_) return false;
    startAsked_ = true;
    return true;
}

void TcpWnd::StartLogonBounds() {
    const Setup* s = S();
    if (!s) return;
    // Until it logs on the connection has a bounded time to live.
    logonSeconds_ = LogonSeconds(*s, kind_);
    // Inbound SMTP gets no deadline here: SmtpWnd uses Deadline for the time a message's text may
    // take, and clears it between commands.
    if (kind_ != kSmtpInboundSession) Deadline = NowMs() + static_cast<std::uint64_t>(logonSeconds_) * 1000;
    // A negative value makes the reset below read the idle setting afresh instead of using the
    // cached one.
    IdleSetting = -1;
    ResetInactivityTimer();
}

// Turns a waiting session into a counted one; the admission list calls it through the callback
// given to HoldSession. The guard makes a late call harmless after the wait has ended by refusal
// or the session is closing.
void TcpWnd::GivePlace() {
    if (!held_ || Ending) return;
    held_ = false;
    // Stopped so that the end of the wait does not reach a session that already has its place.
    if (Handle() != 0) plat::KillTimer(Handle(), kPlaceWaitTimerId);
    pendingCounted_ = listedAddress_;
    PendingSessionStart(kind_, pendingCounted_);
    StartLogonBounds();
    NoteActivity();
    // Greeted from the loop, not from inside the session that freed the place.
    if (Handle() != 0) plat::PostMessage(Handle(), WM_PLACEGIVEN, 0, 0);
}

// Ends the wait without a place, when its timer fires or could not be set. held_ is cleared first,
// so a GivePlace arriving afterwards does nothing.
void TcpWnd::RefuseWaiting() {
    if (!held_ || Ending) return;
    held_ = false;
    // The session itself is still on the list as held, so no one is added for it. RefusedAsBusy,
    // which counts before listing, adds one.
    const int count = PendingSessionCount(kind_, listedAddress_) + HeldFromAddress(kind_, listedAddress_);
    RefuseAsBusy(listedAddress_,
                 "Too many connections not logged on from [" + listedAddress_ + "] (" + std::to_string(count) + ")",
                 BusyReason::kAddressPending, count);
    Aborting = true;
    EndSession();
}

// Notes a failed logon for the address and bars it for a time based on that count;
// AdmitConfigClient reads the bar at the next connection. A session that has logged on, or was
// never listed, leaves no mark.
void TcpWnd::BarFailedAddress() {
    if (listedAddress_.empty() || !AwaitingLogon()) return;
    BarLogons(listedAddress_, NoteLogonFailure(listedAddress_, ConfigLogonAccount("")), LogonBarClockMs());
}

// Runs inside another session's MakeRoom, so it does only what cannot wait: the notice to the
// client and the release of the counts. From here shed_ makes ReceiveChunk and TakeInput refuse
// further input.
void TcpWnd::Shed() {
    admission_ = 0;   // already off the list
    if (Ending || shed_) return;
    shed_ = true;
    Aborting = true;
    Log("Closed to make room for a new client: it had not logged on and was the one silent longest.");
    std::string line = ShedLine();
    // One small write; whatever does not fit is not waited for.
    if (!line.empty() && StreamSock) StreamSock->Send(line.data(), line.size());
    // Released now and not at the window's end, because the newcomer checks the counts right after
    // MakeRoom returns.
    ReleaseSessionCounts();
    // Posted, so that the window is destroyed in a turn of its own and not in the middle of the
    // newcomer's Accept.
    if (Handle() != 0) plat::PostMessage(Handle(), WM_SESSIONEND, 0, 0);
}

// Decides whether a QNConfig client may come in, and lists it if so. The checks go from the bar
// after failed logons, through the one-administrator and one-per-address rules, to the number of
// places. On false nothing has been counted or listed, so the caller has nothing to undo.
bool TcpWnd::AdmitConfigClient(const std::string& remote) {
    const std::string address = remote.empty() ? std::string("?") : remote;
    // An address that failed to log on waits out its delay elsewhere.
    if (int left = LogonBarLeftMs(address, LogonBarClockMs()); left > 0) {
        // Rounded up, so that a remaining wait is not shown as 0 seconds: 1 ms gives 1, and 2500
        // ms gives 3.
        Log("QNConfig connection from [" + remote + "] refused for " + std::to_string((left + 999) / 1000) +
            " more seconds after its failed logon.");
        return false;
    }
    // One administrator at a time; and one connection per address, so that
    // a client reconnecting at once never holds every place.
    if (ListedLoggedOn(kind_) > 0 || ListedFromAddress(kind_, address) > 0) {
        Log("Multiple QNConfig connections attempted at the same time.");
        return false;
    }
    MakeRoom(address);
    // Asked again after MakeRoom, which may have found nobody who can give way.
    if (ListedSessions(kind_) >= kConfigSessionsMax) {
        Log("Multiple QNConfig connections attempted at the same time.");
        return false;
    }
    listedAddress_ = address;
    admission_ = ListSession(kind_, address, NowMs(), [this] { Shed(); });
    return true;
}

// Returns the reason for refusing a further session of the account, or an empty string when it may
// log on. A limit of 0 or less means none. With a limit of 3, two open sessions let another in and
// three do not, so it has to be asked before this session counts for the account.
std::string TcpWnd::AccountRefusal(const std::string& account) const {
    const Setup* s = S();
    const int limit = s ? PerAccountLimit(*s, kind_) : 0;
    if (limit <= 0 || account.empty()) return {};
    const int open = AccountSessions(kind_, account);
    if (open < limit) return {};
    return "this account already has " + std::to_string(open) + " sessions open, the most allowed; "
           "log out of one or try again later";
}

// Sheds at most one session, and only when the port is at its capacity. When SessionToShed names
// nobody the port stays full; QNConfig and IMAP therefore test their own limits afterwards, and
// other kinds are let in.
void TcpWnd::MakeRoom(const std::string& address) {
    const Setup* s = S();
    const int capacity = s ? PortSessionLimit(*s, kind_) : 0;
    if (capacity <= 0 || ListedSessions(kind_) < capacity) return;
    if (std::optional<AdmissionId> victim = SessionToShed(kind_, address, NowMs())) {
        Log("All " + std::to_string(capacity) +
            " places are taken: the connection silent longest that has not logged on gives way.");
        ShedSession(*victim, NowMs());
    }
}

// Tries the configured server, then the backup, then the system's resolver file. An empty result
// makes SetupWindow abort a session of a kind that needs DNS.
std::string TcpWnd::SelectDnsServer() {
    if (const Setup* s = S()) {
        std::string dns = s->GetDnsServer();
        if (dns.empty()) dns = s->GetBackupDnsServer();
        if (!dns.empty()) return dns;
    }
    auto conf = plat::ReadFile(host_ ? host_->ResolverConf() : std::string(kSystemResolverConf));
    return conf ? FirstNameServer(*conf) : std::string{};
}

void TcpWnd::WriteLog(std::string_view text, bool toFile, bool stamped) {
    if (host_) host_->WriteLog(text, toFile, stamped);
}

// Does nothing until the row is on the list. Changes made earlier stay in row_ and appear with the
// kColAll update in SetupWindow.
void TcpWnd::UpdateRow(unsigned mask) {
    if (SessionList* list = host_ ? host_->Sessions() : nullptr; rowShown_ && list)
        list->UpdateSession(Handle(), row_, mask, kind_);
}

// Turns window messages into session events. Ending through WM_SESSIONEND lets code deep inside
// another call, such as Shed or SetupWindow, ask for the end and have it happen on a later turn.
plat::LRESULT TcpWnd::WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) {
    switch (msg) {
    case plat::WM_CREATE: SetupWindow(); return 0;
    case plat::WM_DESTROY:
        // The handle dies with this message: the countdown slots must go now.
        for (unsigned m : {WM_INACTIVITYTIMER, WM_CONNECTTIMER, WM_PROTOCOLTIMER, WM_DNSTIMER}) StopCountdown(m);
        // The object goes only when the outermost loop turn ends, which a
        // busy server may not reach for long: the session stops counting now.
        ReleaseSessionCounts();
        return 0;
    case plat::WM_SOCKETNOTIFY: EvSocketNotify(wParam, plat::SelectEvent(lParam), plat::SelectError(lParam)); return 0;
    case WM_INACTIVITYTIMER: EvInactivityTick(); return 0;
    case WM_CONNECTTIMER: EvConnectTick(); return 0;
    case WM_PROTOCOLTIMER: EvProtocolTick(); return 0;
    case WM_DNSTIMER: EvDnsTick(); return 0;
    case WM_SESSIONEND: EndSession(); return 0;
    case WM_PLACEGIVEN:
        // The request from DeferStart is used up here. If StartSession was not called during the
        // wait, nothing is done: the later call finds held_ clear and greets normally.
        if (std::exchange(startAsked_, false) && !Ending) {
            StartSession();
            // Input that came during the wait was already read from the socket, so no new read
            // event will announce it; it is handed on here. The greeting may have ended the
            // session, hence the second look at Ending.
            if (!IoBuffer.empty() && !Ending && role_ == kRoleServer) ProcessInput();
        }
        return 0;
    case plat::WM_TIMER:
        if (wParam == kPlaceWaitTimerId) {
            plat::KillTimer(Handle(), kPlaceWaitTimerId);
            RefuseWaiting();
            return 0;
        }
        return plat::Window::WindowProc(msg, wParam, lParam);
    case plat::WM_CLOSE: Disconnect(); return 0;
    default: return plat::Window::WindowProc(msg, wParam, lParam);
    }
}

void TcpWnd::SetupWindow() {
    // Log drops everything until this is set, so it comes before the first line written below.
    TranscriptOn = true;
    // Only the sessions that resolve names need a DNS server; inbound
    // sessions serve their clients without one.
    if (DnsServer.empty() && KindNeedsDns(kind_)) {
        Log("DNS server IP address is blank!  Please provide a DNS server IP (Setup->Primary Domain screen)");
        Log("The following session will be aborted because there's no DNS server available.");
        Aborting = true;
        // Posted, because the window is still handling WM_CREATE and must not be destroyed inside
        // it.
        plat::PostMessage(Handle(), WM_SESSIONEND, 0, 0);
        return;
    }
    rowShown_ = true;
    UpdateRow(kColAll);
    SetSessionCaption("");
    CountdownMessage = WM_INACTIVITYTIMER;
    TimeoutCaption = "Inactivity Timeout";
    groupCaption_ = TimeoutCaption;
    ResetInactivityTimer();
    StartCountdown(WM_INACTIVITYTIMER, kInactivityPeriod);
    // Taken at once so that the time left is shown without waiting for the first period.
    EvInactivityTick();
}

void TcpWnd::StartCountdown(unsigned message, int periodSeconds) {
    if (TimeManager* tm = GetTimeManager()) tm->AddTimer(Handle(), message, periodSeconds);
}

void TcpWnd::StopCountdown(unsigned message) {
    if (TimeManager* tm = GetTimeManager()) tm->RemoveTimer(Handle(), message);
}

// Restarts the idle time from the tightest bound that applies: the kind's setting, for inbound
// SMTP the time per command, and before logon the logon time. An IMAP session with
// NoopTimeoutActive set keeps its running count.
void TcpWnd::ResetInactivityTimer() {
    if (kind_ == kImapSession && NoopTimeoutActive) return;
    // Input restarts the idle time-out at every read: its setting is read
    // again at most once a second.
    const std::uint64_t now = NowMs();
    if (IdleSetting < 0 || now - IdleSettingAt >= kIdleSettingAgeMs) {
        IdleSettingAt = now;
        IdleSetting = S() ? IdleSeconds(*S(), kind_)
                          : (kind_ == kImapSession ? kDefaultImapIdleMinutes : kDefaultTcpIdleMinutes) * 60;
        // An SMTP client may be held to a tighter time for each command.
        if (kind_ == kSmtpInboundSession && S()) {
            const int bound = SmtpCommandSeconds(*S());
            // A setting of 0 or less gives way to the bound too. With a bound of 300, both an idle
            // time of 600 and one of 0 become 300.
            if (bound > 0 && (IdleSetting <= 0 || IdleSetting > bound)) IdleSetting = bound;
        }
    }
    // The logon bound below changes only the running count, not the cached setting. With a setting
    // of 300 and a logon time of 60, the client gets 60 until it logs on.
    InactivitySeconds = IdleSetting;
    // Before logon a connection may be held to a shorter while between commands.
    if (logonSeconds_ > 0 && (InactivitySeconds <= 0 || InactivitySeconds > logonSeconds_))
        InactivitySeconds = logonSeconds_;
}

// Lifts the limits that apply before logon and frees the place among the waiting connections. It
// returns early when there are none to lift, so repeated calls cost nothing.
void TcpWnd::LoggedOn(const std::string& account) {
    if (logonSeconds_ == 0 && pendingCounted_.empty()) return;
    ReleasePendingPlace();
    logonSeconds_ = 0;
    // For inbound SMTP the deadline belongs to the message text and is left alone.
    if (kind_ != kSmtpInboundSession) Deadline = 0;
    IdleSetting = -1;
    ResetInactivityTimer();
    if (admission_ == 0) return;
    // An SMTP client that handed over a message and idles may still give
    // way; during its next transaction Working() keeps it.
    if (kind_ != kSmtpInboundSession) NoteSessionLoggedOn(admission_, account);
    NoteActivity();
}

// Takes over an accepted socket and decides whether to serve it. False means refused with Aborting
// set, and the caller has to end the session; only the failure to set the notification window has
// ended it already. The IP screen comes before any counting, so an address it turns away takes no
// place.
bool TcpWnd::Accept(std::unique_ptr<plat::Socket> socket) {
    if (!socket) return false;
    StreamSock = std::move(socket);
    if (!StreamSock->SetNotifyWindow(Handle())) {
        ReportError(StreamSock->LastError(), "Can't set notification window", true);
        return false;
    }
    std::string remote = StreamSock->PeerAddress();
    std::string local = StreamSock->LocalAddress();
    SetRemoteIp(remote);
    // QNConfig connections use their own list of allowed addresses and their own admission, and
    // return from this block without the IP screen and the per-address counts below.
    if (kind_ == kConfigSession) {
        if (!IsConfigIpAllowed(remote)) {
            Log(FormatTableText(7409, "TCP QNCONFIG connection attempted from [%s]\r\n", remote));
            Log(TableText(7410, "*** QNCONFIG ALERT ***\r\n"));
            Log(TableText(7411, "Unauthorized IP attempting to connect to QNCONFIG port.\r\n"));
            Log(TableText(7412, "Connection refused by Quillon.\r\n"));
            Aborting = true;
            return false;
        }
        if (!AdmitConfigClient(remote)) {
            Aborting = true;
            return false;
        }
        if (const Setup* s = S()) {
            if (std::string owner = DomainOfAddress(*s, local); !owner.empty()) LocalDomain = owner;
            // The only session must not be held by a client that never logs on.
            logonSeconds_ = LogonSeconds(*s, kind_);
            Deadline = NowMs() + static_cast<std::uint64_t>(logonSeconds_) * 1000;
            IdleSetting = -1;
            ResetInactivityTimer();
        }
        Log(FormatTableText(7404, "Accepting %s connection from [%s]\r\n", std::string_view("QNConfig"), remote));
        return true;
    }
    if (const Setup* s = S()) {
        std::string owner = DomainOfAddress(*s, local);
        LocalDomain = owner.empty() ? s->GetDomainName() : owner;
        if (SetRowField(row_.domain, LocalDomain, kRowDomainWidth)) UpdateRow(kColDomain);
        if (!CheckIpScreen(IpScreenPath(*s), local, remote)) {
            Log(FormatTableText(7405, "TCP connection attempted to [%s] from [%s]\r\n", LocalDomain, remote));
            Log(TableText(7406, "*** IP Screen Alert ***\r\n"));
            Log(TableText(7407, "IP screen settings will not allow this connection.\r\n"));
            Log(TableText(7408, "Connection refused by Quillon.\r\n"));
            Aborting = true;
            return false;
        }
    }
    if (RefusedAsBusy(remote)) {
        Aborting = true;
        return false;
    }
    Log(FormatTableText(7404, "Accepting %s connection from [%s]\r\n", KindInfo(kind_).acceptWord, remote));
    // From here TakeInput hands what arrives to ProcessInput and not to ProcessReply.
    role_ = kRoleServer;
    Connected = true;
    return true;
}

// Applies the limits to a new connection in order: sessions per address, connections not logged
// on, room on the port, and the IMAP total. True means that the refusal line has gone out. False
// means that the session is listed, either counted at once or held until GivePlace or
// RefuseWaiting settles it.
bool TcpWnd::RefusedAsBusy(const std::string& remote) {
    const Setup* s = S();
    // Clients whose address is unknown share one name, and so one set of counts.
    const std::string address = remote.empty() ? std::string("?") : remote;
    listedAddress_ = address;
    const int perClient = s ? PerClientLimit(*s, kind_) : 0;
    if (perClient != 0 || kind_ == kImapSession) {
        // Counted now, so that the session takes itself off again when it goes.
        clientCounted_ = address;
        // The count includes this session, so the limit itself is still allowed: with a limit of
        // 5, the fifth passes and the sixth is refused.
        const int count = ClientSessionStart(kind_, clientCounted_);
        if (perClient > 0 && count > perClient) {
            RefuseAsBusy(remote, "Too many sessions from [" + remote + "] (" + std::to_string(count) + ")",
                         BusyReason::kAddress, count);
            return true;
        }
    }
    std::uint64_t holdMs = 0;
    if (s && HasLogonBounds(kind_)) {
        const int limit = PendingPerClientLimit(*s);
        if (limit > 0 && PendingSessionCount(kind_, address) >= limit) {
            // Over the limit: a burst waits a little for the places its
            // first connections free by logging on; idle crowds are refused.
            const std::uint64_t now = NowMs();
            const std::uint64_t end = BurstWindowEnd(kind_, address, now);
            const int held = HeldFromAddress(kind_, address);
            // With a limit of 4, four connections may be pending and four more may wait while the
            // window is open. The next is refused and reported as 4 + 4 + 1 = 9. After the
            // window's end nobody waits.
            if (now >= end || held >= limit) {
                const int count = PendingSessionCount(kind_, address) + held + 1;
                RefuseAsBusy(remote,
                             "Too many connections not logged on from [" + remote + "] (" + std::to_string(count) + ")",
                             BusyReason::kAddressPending, count);
                return true;
            }
            // The wait lasts for what is left of the address's window, so those who come later in
            // a burst wait less.
            holdMs = end - now;
        } else {
            pendingCounted_ = address;
            PendingSessionStart(kind_, pendingCounted_);
            StartLogonBounds();
        }
    }
    // A full port: a session idle elsewhere gives way.
    MakeRoom(address);
    // Tested after MakeRoom, because a session shed there has already left the count. The count
    // includes this session, so only a number above the limit refuses.
    if (kind_ == kImapSession && s && ImapSessionCount() > ImapSessionLimit(*s)) {
        RefuseAsBusy(remote, "Too many sessions (" + std::to_string(ImapSessionCount()) + ")", BusyReason::kPort,
                     ImapSessionCount());
        return true;
    }
    // Listed only after the refusals above, so a refused connection can neither be shed nor force
    // out another. The second callback lets the list ask whether the session is in the middle of
    // work.
    admission_ = ListSession(kind_, address, NowMs(), [this] { Shed(); }, [this] { return Working(); });
    if (holdMs > 0) {
        held_ = true;
        HoldSession(admission_, [this] { GivePlace(); });
        // Without a running timer the wait would have no end, so the session is refused at once.
        if (Handle() == 0 || !plat::SetTimer(Handle(), kPlaceWaitTimerId, static_cast<unsigned>(holdMs))) {
            RefuseWaiting();
            return true;
        }
        Log("Waiting for a place among the connections not logged on from [" + remote + "]");
    }
    return false;
}

// Writes the refusal to the transcript and sends the kind's busy line, if it has one. It does not
// close anything: the callers set Aborting and see to the end.
void TcpWnd::RefuseAsBusy(const std::string& remote, const std::string& why, BusyReason reason, int count) {
    Log(FormatTableText(7404, "Accepting %s connection from [%s]\r\n", KindInfo(kind_).acceptWord, remote));
    Log(why + "; connection refused.");
    std::string line = BusyLine(reason, count);
    if (!line.empty() && StreamSock) {
        // One small write into a fresh socket's empty buffer: it never blocks.
        StreamSock->Send(line.data(), line.size());
        // The line end is for the client only; the transcript gets the line without it.
        std::string_view shownLine(line);
        while (!shownLine.empty() && (shownLine.back() == '\n' || shownLine.back() == '\r')) shownLine.remove_suffix(1);
        Log(shownLine);
    }
}

// Words the refusal in the protocol of the port. An empty result closes the connection without a
// line; kinds other than POP and IMAP get one only through an override, as SmtpWnd has.
std::string TcpWnd::BusyLine(BusyReason why, int count) const {
    std::string lead;
    switch (kind_) {
    case kPopServerSession: lead = "-ERR "; break;
    case kImapSession: lead = "* BYE "; break;
    default: return {};
    }
    const std::string n = std::to_string(count);
    switch (why) {
    case BusyReason::kAddress: return lead + "Too many connections from your address (" + n + ").  Try again later.\r\n";
    case BusyReason::kAddressPending:
        return lead + "Too many connections not logged on from your address (" + n + ").  Try again later.\r\n";
    case BusyReason::kPort: return lead + "Too many sessions (" + n + ").  Try again later.\r\n";
    }
    return {};
}

// The last line for a session that gives way, in the form its client's protocol expects. Shed
// sends nothing when it is empty.
std::string TcpWnd::ShedLine() const {
    switch (kind_) {
    case kConfigSession: return "-ERR closed to make room for another client\r\n";
    case kPopServerSession: return "-ERR Idle session closed to make room for other clients.\r\n";
    case kImapSession: return "* BYE Idle session closed to make room for other clients.\r\n";
    default: return {};
    }
}

// Sorts socket events by socket and then by kind. The DNS socket is tested first, since it shares
// the notification message with the session's stream.
void TcpWnd::EvSocketNotify(plat::WPARAM socket, unsigned event, unsigned error) {
    if (socket != 0 && socket == DnsSocketHandle()) {
        OnDnsSocketEvent(event, error);
        return;
    }
    // OpenStream replaces the socket for a new host, and events of the old one may still be
    // queued; they are dropped here by their handle.
    if (!StreamSock || socket != StreamSock->Handle()) return;
    switch (event) {
    case plat::FD_READ:
        if (error != 0) {
            ReportError(static_cast<int>(error), "Error reading from socket\r\n", false);
            Aborting = true;
            EndSession();
            return;
        }
        // The first bytes from the host are its greeting. The protocol countdown gives way to the
        // inactivity one before the bytes are handled, so the reply is processed under the right
        // time-out.
        if (AwaitingGreeting) {
            StopCountdown(WM_PROTOCOLTIMER);
            AwaitingGreeting = false;
            CountdownMessage = WM_INACTIVITYTIMER;
            TimeoutCaption = groupCaption_ = "Inactivity Timeout";
            ResetInactivityTimer();
            StartCountdown(WM_INACTIVITYTIMER, kInactivityPeriod);
            EvInactivityTick();
        }
        ReceiveData();
        return;
    case plat::FD_WRITE:
        if (error != 0) {
            ReportError(static_cast<int>(error), "Error writing to socket\r\n", false);
            Aborting = true;
            EndSession();
            return;
        }
        // Goes on from SendCursor, where a full socket buffer stopped the last attempt. Between
        // transfers SendPending returns kSendNothing, and the event has no effect.
        if (SendPending() == kSendDone) {
            Log(TableText(7422, "Transfer Complete.\r\n"));
            TransferPhase = 2;
            bool commandKinds = kind_ == kSmtpInboundSession || kind_ == kSmtpOutboundSession ||
                                kind_ == kConfigSession || kind_ == kDequeueSession;
            TransferMode = commandKinds ? 1 : 2;
            InFile.close();
            OnSendComplete();
        }
        return;
    case plat::FD_CONNECT:
        StopCountdown(WM_CONNECTTIMER);
        if (error != 0) {
            Log(plat::SocketErrorText(static_cast<int>(error)) + "\r\n");
            // What follows a failed connection depends on the kind of session; it is not ended
            // here.
            OnConnectFailed();
            return;
        }
        Log(TableText(7420, "Socket connection established\r\n"));
        Log(TableText(7421, "Waiting for protocol initiation...\r\n"));
        AwaitingGreeting = true;
        StopCountdown(WM_INACTIVITYTIMER);
        CountdownMessage = WM_PROTOCOLTIMER;
        TimeoutCaption = groupCaption_ = "Protocol Timeout";
        ProtocolSeconds = S() ? S()->GetTimeoutsProtocolInt() : 30;
        StartCountdown(WM_PROTOCOLTIMER, 1);
        // Together with the tick taken now the wait is as long as configured: 30 shows 29 at once,
        // and the tick 30 seconds later finds 0 and ends it.
        EvProtocolTick();
        SetRemoteIp(StreamSock->PeerAddress());
        Connected = true;
        return;
    case plat::FD_CLOSE:
        Connected = false;
        if (error != 0 && kind_ != kSmtpOutboundSession) {
            ReportError(static_cast<int>(error), "Unexpected socket closure\r\n", true);
            Aborting = true;
            EndSession();
            return;
        }
        if (kind_ == kSmtpOutboundSession) {
            if (error != 0) ReportError(static_cast<int>(error), "Unexpected socket closure\r\n", false);
            // A closed connection does not end an outbound SMTP session. What comes next is
            // decided on a later turn, through the posted message.
            plat::PostMessage(Handle(), WM_NEXTMX, 0, 0);
            return;
        }
        Aborting = true;
        EndSession();
        return;
    default: return;
    }
}

bool TcpWnd::ReceiveData() {
    // One large read takes what a message's text has waiting; the protocol
    // still gets it in pieces of kReadChunk, so that every bound on pending
    // input holds as it did with reads of that size.
    return ReceiveChunk() >= 0;
}

// Reads once and passes the bytes on in pieces. The result is -1 when the session is over, 0 when
// nothing was waiting, and otherwise the number of bytes read.
int TcpWnd::ReceiveChunk() {
    if (Ending || shed_) return -1;
    if (ResetOnInput) ResetInactivityTimer();
    // Only the loop thread reads sockets.
    static thread_local std::array<char, kReadSize> buf;
    int n = StreamSock->Receive(buf.data(), buf.size());
    if (n < 0) {
        if (StreamSock->LastError() == plat::kSocketWouldBlock) return 0;
        ReportError(StreamSock->LastError(), "Error reading from socket!\r\n", false);
        Aborting = true;
        EndSession();
        return -1;
    }
    const std::size_t len = static_cast<std::size_t>(n);
    for (std::size_t at = 0; at < len; at += kReadChunk) {
        if (!TakeInput(buf.data() + at, std::min(kReadChunk, len - at))) return -1;
        // Handling a piece may end the session, for instance with a QUIT; the rest of the read is
        // then dropped.
        if (Ending || !StreamSock) break;
    }
    return n;
}

// Checks one piece against the limits, adds it to IoBuffer and lets the protocol work on it. False
// means that the session has ended or is ending, and the caller must not hand over more.
bool TcpWnd::TakeInput(char* piece, std::size_t len) {
    if (Ending || shed_) return false;
    // A NUL byte becomes a blank in every mode: cutting the read at it would
    // drop whatever followed (a pipelined command, the end-of-data mark).
    for (char* p = piece; (p = static_cast<char*>(std::memchr(p, '\0', static_cast<std::size_t>(piece + len - p))));)
        *p++ = ' ';
    BytesTransferred += static_cast<long>(len);
    // A cutoff of 0 or less switches this off. The work file is dealt with before Disconnect,
    // while the session still has its dialogue.
    if (kind_ == kSmtpInboundSession && EmergencyCutoff > 0 && BytesTransferred > EmergencyCutoff) {
        Log("Bytes transferred exceeds emergency session cutoff value!  Aborting session!");
        DiscardWorkFile();
        Aborting = true;
        Disconnect();
        return false;
    }
    // Tested before the bytes are added, so IoBuffer stays within InputMax even when the protocol
    // leaves input unread or the session is still waiting for its place.
    if (IoBuffer.size() + len > InputMax) {
        Log("Receive buffer error, aborting.  Message cannot be delivered.");
        DiscardWorkFile();
        Aborting = true;
        StreamSock->Close();
        Disconnect();
        return false;
    }
    IoBuffer.append(piece, len);
    // The last argument tells bytes heard from the client (true) from a line sent to it (false, in
    // SendLine). Being heard is noted apart from activity, which some sessions grant only for real
    // progress.
    if (admission_ != 0) NoteSessionHeard(admission_, NowMs(), true);
    if (ActivityOnInput) NoteActivity();
    // Not greeted yet: what it sent waits for its session.
    if (held_) return true;
    if (role_ == kRoleServer) ProcessInput();
    else ProcessReply();
    return true;
}

void TcpWnd::DiscardWorkFile() {
    // Closed first, so that the stream does not still hold the file when it is removed.
    OutFile.close();
    if (!WorkFileName.empty()) std::remove(WorkFileName.c_str());
}

// Sends the whole text before it returns, waiting when the socket is full. On kSendFailed the
// session has already been ended, so the caller must stop working on it.
int TcpWnd::SendLine(std::string_view text) {
    if (Ending) return kSendFailed;
    // What was logged before a reply is in the log file before the client sees the reply.
    WriteHeldLogLines();
    ResetInactivityTimer();
    if (admission_ != 0) NoteSessionHeard(admission_, NowMs(), false);
    int wouldBlocks = 0;
    while (!text.empty()) {
        int n = StreamSock->Send(text.data(), text.size());
        if (n > 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        int err = StreamSock->LastError();
        // The retries are counted over the whole text and not per part, so the loop thread is held
        // for about kSendLineRetries times Latency milliseconds at most. A send that returns 0
        // counts as a failure.
        if (n < 0 && err == plat::kSocketWouldBlock && ++wouldBlocks <= kSendLineRetries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(Latency));
            continue;
        }
        ReportError(err, "Error writing to socket\r\n", false);
        Aborting = true;
        EndSession();
        return kSendFailed;
    }
    return kSendDone;
}

// Starts a connection to one host on a fresh socket. True means only that the attempt is under
// way: FD_CONNECT brings the result, and the connect countdown bounds the wait. On false no
// countdown runs any more, so the caller has to go on to another host or end the session.
bool TcpWnd::OpenStream(const std::string& address, std::uint32_t port) {
    StopCountdown(WM_DNSTIMER);
    StopCountdown(WM_INACTIVITYTIMER);
    StreamSock = std::make_unique<plat::Socket>();
    // Input left over from an earlier host must not be read as an answer of this one.
    IoBuffer.clear();
    if (!StreamSock->Create(plat::SocketType::Stream, Handle()) ||
        !StreamSock->Connect(address, static_cast<std::uint16_t>(port))) {
        Log(plat::SocketErrorText(StreamSock->LastError()));
        return false;
    }
    SetRemoteIp(address);
    ConnectSeconds = S() ? S()->GetTimeoutsConnectInt() : 30;
    CountdownMessage = WM_CONNECTTIMER;
    TimeoutCaption = "Connect Timeout";
    groupCaption_ = TimeoutCaption;
    StartCountdown(WM_CONNECTTIMER, 1);
    return true;
}

// Opens the file and loads its first piece, but sends nothing; SendPending does that and fetches
// the later pieces itself. False means that the file could not be opened and TransferMode is
// unchanged.
bool TcpWnd::BeginFileTransfer(const std::string& path, bool stuffDots) {
    InFile.close();
    // The stream object is used again, and the end-of-file state of the previous file must not
    // stick to it.
    InFile->clear();
    InFile->open(path, std::ios::binary);
    if (!InFile.is_open()) return false;
    TransferMode = 2;
    atLineStart_ = true;
    stuffDots_ = stuffDots;
    ReadFromFile();
    return true;
}

// Fills IoBuffer with the next piece, ready to send, and returns true when it was the last, which
// then carries the end mark. With dot stuffing, a file holding "a\r\n.b" becomes
// "a\r\n..b\r\n.\r\n". It overwrites IoBuffer, so the piece before must have gone out completely.
bool TcpWnd::ReadFromFile() {
    char raw[kReadChunk];
    InFile->read(raw, sizeof raw);
    std::string chunk(raw, static_cast<std::size_t>(InFile->gcount()));
    // Looks one byte ahead, so a file that ends exactly with this piece gets its end mark now and
    // not in an empty piece of its own.
    bool atEnd = InFile->peek() == std::char_traits<char>::eof();
    if (atEnd) {
        // A file that already ends with the marker's dot must not send it twice.
        if (chunk.size() > 2 && chunk.compare(chunk.size() - 3, 3, "\r\n.") == 0) chunk.pop_back();
        else if (chunk.size() > 2 && chunk.compare(chunk.size() - 3, 3, "\n.\r") == 0) chunk.resize(chunk.size() - 2);
    }
    IoBuffer.clear();
    for (char c : chunk) {
        // Every line that begins with a dot gets one more, so the peer's
        // removal of the first leading dot restores the line.
        if (stuffDots_ && atLineStart_ && c == '.') IoBuffer += '.';
        IoBuffer += c;
        // Kept in a member, because a line may begin at the start of the next piece.
        atLineStart_ = c == '\n';
    }
    if (atEnd) IoBuffer += "\r\n.\r\n";
    SendCursor = 0;
    return atEnd;
}

// Sends until the file is through or the socket takes no more. Besides the kSend values it can
// return the socket's error number, after it has ended the session, so callers should test for
// kSendDone.
int TcpWnd::SendPending() {
    if (TransferMode == 1 || IoBuffer.empty()) return kSendNothing;
    for (;;) {
        ResetInactivityTimer();
        while (SendCursor < IoBuffer.size()) {
            int n = StreamSock->Send(IoBuffer.data() + SendCursor, IoBuffer.size() - SendCursor);
            if (n < 0) {
                int err = StreamSock->LastError();
                // SendCursor keeps the place, and the next FD_WRITE goes on from there.
                if (err == plat::kSocketWouldBlock) return kSendWouldBlock;
                ReportError(err, "Error writing to socket!\r\n", false);
                Aborting = true;
                EndSession();
                return err;
            }
            SendCursor += static_cast<std::size_t>(n);
            BytesTransferred += n;
            BytesSent += n;
            ShowTransferRate();
        }
        if (!InFile.is_open() || InFile->peek() == std::char_traits<char>::eof()) {
            IoBuffer.clear();
            SendCursor = 0;
            atLineStart_ = true;
            return kSendDone;
        }
        ReadFromFile();
    }
}

void TcpWnd::Log(std::string_view text) {
    // Once Ending is set a line would miss the final flush, so it is dropped.
    if (Ending || !TranscriptOn) return;
    std::string line = ComposeTranscriptLine(LogStampText(std::time(nullptr)), StreamSock ? StreamSock->Handle() : 0,
                                             sessionOrdinal_, text);
    // The file is opened and closed for each line, so a reader sees the transcript up to the last
    // line while the session runs.
    if (RealTimeTranscript && S()) {
        std::string path = RealTimeTranscriptPath(S()->GetLogFiles(), sessionNumber_);
        if (std::FILE* f = std::fopen(path.c_str(), "ab")) {
            std::fprintf(f, "%s\r\n", line.c_str());
            std::fclose(f);
        }
    }
    // The callback lets a full transcript be written out as a partial block in mid-session, so a
    // long session does not outgrow its line limit.
    transcript_.Add(std::move(line), [this] { FlushTranscript(true); });
}

// Takes the collected lines out and writes them as one block. A partial flush leaves the summary
// alone; it is written once, with the last block when the session ends. Redrawing is off meanwhile
// and must be switched on again afterwards.
void TcpWnd::FlushTranscript(bool partial) {
    if (host_) host_->SetLogRedraw(false);
    std::vector<std::string> lines = transcript_.Take();
    bool detailed = Flag(setting::kLogsDetailedLog);
    WriteTranscriptBlock(lines, partial, detailed, HostLog());
    if (!partial && Flag(setting::kLogsSummarizedLog)) FlushSummary();
    if (host_) host_->SetLogRedraw(true);
}

void TcpWnd::FlushSummary() { WriteSummaryBlock(SummaryLines, HostLog()); }

LogWriter TcpWnd::HostLog() const {
    if (!host_) return {};
    // Captures the host pointer and not the session, so the writer depends only on the host's
    // lifetime.
    return [host = host_](std::string_view text, bool toFile, bool stamped) { host->WriteLog(text, toFile, stamped); };
}

void TcpWnd::ReportError(int socketError, std::string_view text, bool end) {
    if (socketError != 0) Log(plat::SocketErrorText(socketError));
    if (!text.empty()) Log(text);
    if (end) {
        Aborting = true;
        EndSession();
    }
}

void TcpWnd::OnTimeout() {
    Log("Connection timed out!");
    Aborting = true;
    EndSession();
}

void TcpWnd::Disconnect() {
    // Without a console there is nobody to ask; the session simply ends.
    Aborting = true;
    EndSession();
}

// Takes one period off the idle time and ends the session when that or the deadline has run out.
// Input can keep restarting the idle time but does not move Deadline. While Paused is set no time
// passes, so a shuffle cannot time out.
void TcpWnd::EvInactivityTick() {
    if (Ending) {
        Disconnect();
        return;
    }
    if (Paused) return;
    InactivitySeconds -= kInactivityPeriod;
    if (InactivitySeconds <= 0 || (Deadline != 0 && NowMs() >= Deadline)) {
        InFile.close();
        OnTimeout();
        return;
    }
    SetTimeLeft(TimeLeftText(InactivitySeconds));
}

// A timed-out LAN, gateway or collection session has no other host to try: it ends.
bool TcpWnd::EndedWithoutNextHost() {
    if (!(LanDomainDelivery || ConnectingToGateway || kind_ == kRoundfetchSession || kind_ == kSweepboxSession ||
          kind_ == kPopBeforeSendSession))
        return false;
    Aborting = true;
    EndSession();
    return true;
}

// One second off a wait for the host: true while time is left (it is shown), false once it ran out.
bool TcpWnd::CountDown(int& seconds) {
    // Tests before it subtracts: 2 shows 1, then 0, and the third tick returns false.
    if (seconds-- < 1) return false;
    SetTimeLeft(TimeLeftText(seconds));
    return true;
}

void TcpWnd::EvConnectTick() {
    if (Paused || CountDown(ConnectSeconds)) return;
    Log(FormatTableText(7400, "%d second wait for connect timeout exceeded.\r\n",
                        S() ? S()->GetTimeoutsConnectInt() : 30));
    StopCountdown(WM_CONNECTTIMER);
    // Sessions with a single host end here; the others go on to the next one, with the countdown
    // already stopped.
    if (EndedWithoutNextHost()) return;
    TryNextHost();
}

void TcpWnd::EvProtocolTick() {
    if (Paused || CountDown(ProtocolSeconds)) return;
    Log(FormatTableText(7402, "%d second wait for protocol timeout exceeded.\r\n",
                        S() ? S()->GetTimeoutsProtocolInt() : 30));
    StopCountdown(WM_PROTOCOLTIMER);
    StopCountdown(WM_CONNECTTIMER);
    if (EndedWithoutNextHost()) return;
    // Cleared before the next host is tried; FD_CONNECT sets it again for the new connection.
    AwaitingGreeting = false;
    TryNextHost();
}

// Stops all the countdown ticks through Paused while a message is handed on. EndShuffle has to
// follow, or the session would never time out.
void TcpWnd::BeginShuffle() {
    Paused = true;
    groupCaption_ = "Shuffling Messages";
    SetTimeLeft("No Time Limit");
}

void TcpWnd::EndShuffle() {
    Paused = false;
    groupCaption_ = TimeoutCaption;
    // Runs the current countdown's tick at once, so that the real time left replaces "No Time
    // Limit". Paused must already be cleared, or the tick would do nothing.
    if (Handle() != 0) plat::SendMessage(Handle(), CountdownMessage, 0, 0);
}

void TcpWnd::ShowTransferRate() {
    if (BytesTransferred < 0) BytesTransferred = 0;
    // Without a start time there is no elapsed time to divide by, and the formatter is told so.
    double elapsed = TransferStart == 0 ? 0.0 : static_cast<double>(NowMs() - TransferStart);
    rateField_ = TransferRateText(BytesTransferred, TransferTotal, TransferStart != 0, elapsed);
    if (SetRowField(row_.transferRate, rateField_, kRowRateWidth)) UpdateRow(kColRate);
}

void TcpWnd::SetSessionCaption(std::string_view host) { caption_ = SessionCaption(kind_, host, sessionOrdinal_); }

// Like the setters that follow, keeps the full text in a field of its own and redraws the column
// only when the row's version of it has changed.
void TcpWnd::SetRemoteHost(std::string_view text) {
    hostField_ = text;
    if (SetRowField(row_.remoteHost, text, kRowHostWidth)) UpdateRow(kColHost);
}
void TcpWnd::SetRemoteIp(std::string_view text) {
    ipField_ = text;
    if (SetRowField(row_.remoteAddress, text, kRowAddressWidth)) UpdateRow(kColAddress);
}
void TcpWnd::SetFrom(std::string_view text) {
    fromField_ = text;
    if (SetRowField(row_.from, text, kRowFromWidth)) UpdateRow(kColFrom);
}
void TcpWnd::SetTo(std::string_view text) {
    toField_ = text;
    if (SetRowField(row_.to, text, kRowToWidth)) UpdateRow(kColTo);
}
void TcpWnd::SetTimeLeft(std::string_view text) {
    timeLeftField_ = text;
    if (SetRowField(row_.timeLeft, text, kRowTimeLeftWidth)) UpdateRow(kColTimeLeft);
}
void TcpWnd::SetPriorityFromFile(std::string_view path) {
    // A queue file that yields no priority leaves the row as it was.
    if (auto p = PriorityFromQueueFile(path)) {
        SetRowField(row_.priority, *p, kRowPriorityWidth);
        UpdateRow(kColPriority);
    }
}

}  // namespace qn

namespace qn {

// The transcript goes out first. Ending is set before the socket and the window go, so that events
// raised by closing them do not start the end again. Destroying the window brings WM_DESTROY,
// which releases the session's counts.
void ClosingSession::EndSession() {
    if (Ending) return;
    FlushTranscript(false);
    Ending = true;
    CloseStream();
    if (Handle() != 0) plat::DestroyWindow(Handle());
}

}  // namespace qn
