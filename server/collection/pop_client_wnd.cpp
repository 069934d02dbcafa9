/*
 * Runs a POP3 collection session on a socket window: it finds the server's address, connects,
 * feeds the received bytes to a PopClient and carries out what that asks through the PopClientIo
 * callbacks. A retrieved message goes into a work file, is prepared as local copies and committed
 * through a journal, and only then is the dialogue told whether it was stored. Ends are posted as
 * messages stamped with generation_, and BusyCount holds back EndSession while the dialogue is
 * running or a commit is outstanding. EndSession closes the current connection's work first, then
 * tries the same server again past a message that was given up, then the next Roundfetch entry,
 * and closes the window last. The id store is saved at the end of each connection, and journals
 * are removed only after that save succeeded.
 */
#include "server/collection/pop_client_wnd.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "foundation/dates.h"
#include "foundation/helpers.h"
#include "foundation/local_domains.h"
#include "foundation/mailbox_locks.h"
#include "foundation/queue_names.h"
#include "foundation/setup.h"
#include "foundation/unless.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "server/collection/roundfetch_list.h"
#include "server/lists/group_list.h"
#include "server/delivery/delivery_services.h"
#include "server/store/durable_writer.h"
#include "server/delivery/gateway_lookup.h"
#include "server/store/queue_writer.h"
#include "server/sessions/ip_cache.h"
#include "server/sessions/mx_resolver.h"
#include "server/sessions/smtp_parser.h"

namespace qn {

namespace {

constexpr std::string_view kStoringLog = "Storing <%s>";
constexpr std::string_view kLockCount = "Lockcount=1\r\n";
constexpr std::string_view kNoHost = "[ROUNDFETCH] The Roundfetch entry for <%s> names no host; session ended";
constexpr std::string_view kNoAccount = "[ROUNDFETCH] No account <%s>; its Roundfetch entry is skipped";
constexpr std::string_view kNotStored =
    "Message %d could not be stored; it stays on the server for the next collection (kept as <%s>)";
constexpr std::string_view kCommitPending =
    "Message %d: a collected copy could not be moved into place; the start-up completes it";
constexpr std::string_view kConnectingAgain =
    "Connecting again to collect the messages after message <%s>, which is left on the server";
constexpr std::string_view kReplyTooSlow = "A reply from the server did not end within %d seconds; session ended.";
// New connections one entry may make past messages that never end.
constexpr int kConnectsAgainMax = 3;
constexpr int kKiloBytes = 1000;
constexpr std::size_t kHiwaterLimitRead = 32;

// The engine's log, with the collected messages counted as such (not as received by SMTP).
class CollectedLog final : public ReceptionLog {
public:
    // Holds borrowed pointers, so it must outlive the QueueServices copy it is put into; both uses
    // below keep the two in the same block.
    CollectedLog(ReceptionLog* log, CollectionPort& engine) : log_(log), engine_(engine) {}
    void Log(std::string_view line) override {
        if (log_) log_->Log(line);
    }
    void CountReceived() override { engine_.CountCollected(); }

private:
    ReceptionLog* log_;
    CollectionPort& engine_;
};

// The session's summary lines, and with a window its transcript.
class WindowLines final : public SessionLines {
public:
    // Without a window the transcript lines are dropped and only the summary is kept, which is how
    // the Received header is built; MessageDone passes the window to get both.
    WindowLines(std::vector<std::string>& summary, TcpWnd* window = nullptr) : summary_(summary), window_(window) {}
    void Transcript(std::string_view line) override {
        if (window_) window_->Log(line);
    }
    bool Summary(std::string_view line) override {
        summary_.emplace_back(line);
        return true;
    }

private:
    std::vector<std::string>& summary_;
    TcpWnd* window_;
};


std::string Format(std::string_view fmt, std::initializer_list<FormatArg> args) {
    return FormatText(fmt, args.begin(), args.size());
}

// Work files kept after a message could not be stored, by store and id: a
// second failure of the same message replaces the first copy.
std::map<std::string, std::string>& KeptWorkFiles() {
    // Lives as long as the process, so a later session that meets the same message can find and
    // remove the copy an earlier window kept. After a restart the paths are forgotten, though the
    // files remain.
    static std::map<std::string, std::string> kept;
    return kept;
}

// Messages left on a server that their owner was told about, by store and
// id: a message met at every collection brings one notice.
std::set<std::string>& NotifiedLeftMessages() {
    static std::set<std::string> notified;
    return notified;
}

// Replaces the last extension, so a work file QN12.TMP gets the lock QN12.LCK beside it; a name
// without a dot simply has .LCK appended.
std::string LockPathOf(const std::string& work) {
    const std::size_t dot = work.rfind('.');
    return (dot == std::string::npos ? work : work.substr(0, dot)) + ".LCK";
}

}  // namespace

std::unique_ptr<TcpWnd> MakePopClientSession(int sessionNumber, int kind, std::unique_ptr<CollectionPort> engine,
                                             SessionHost* host) {
    return std::make_unique<PopClientWnd>(sessionNumber, kind, std::move(engine), host);
}

PopClientWnd::PopClientWnd(int sessionNumber, int kind, std::unique_ptr<CollectionPort> engine, SessionHost* host)
    : TcpWnd(sessionNumber, kind, host), engine_(std::move(engine)) {
    if (const Setup* s = S()) {
        // At least one query is made even when the setting is zero or negative.
        maxDnsAttempts_ = std::max(1, s->GetMaxDNSLookupAttemptsInt());
        const int port = s->GetPortsDnsInt();
        // A port outside 1 to 65535 is ignored and dnsPort_ keeps its default, which also prevents
        // a larger number from being cut down to 16 bits.
        if (port > 0 && port < 65536) dnsPort_ = static_cast<std::uint16_t>(port);
    }
    // The Sweepbox has one store and one set of limits for the whole session, so they are loaded
    // here; a Roundfetch session loads them for each entry in TakeAccount.
    if (kind == kSweepboxSession) LoadSweepbox();
}

PopClientWnd::~PopClientWnd() {
    // A commit still running finds the window gone: its journal stays for the start-up.
    *alive_ = false;
    // Covers a window destroyed without passing through CloseWindow, which clears lockWritten_
    // after removing the lock itself.
    if (lockWritten_ && S()) std::remove(plat::JoinPath(S()->GetSmtpInbound(), kPopLockName).c_str());
}

void PopClientWnd::LoadSweepbox() {
    const Setup* s = S();
    if (!s) return;
    SweepboxState st;
    st.settings = SweepboxSettings::Load(*s);
    const std::string app = s->AppDir();
    // The three lists are shared pointers because the lookups that capture them are kept in
    // sweepbox_ and run long after this method has returned.
    auto deleteUnless = std::make_shared<UnlessPacket>(s->GetFilesDeleteUnless(), app);
    auto forwardUnless = std::make_shared<UnlessPacket>(s->GetFilesForwardUnless(), app);
    auto deliverUnless = std::make_shared<UnlessPacket>(s->GetFilesDeliverUnless(), app);
    SweepboxLookups& l = st.lookups;
    l.sessionDomain = LocalDomain;
    const QueueServices* q = engine_ ? engine_->Queue() : nullptr;
    // Without queue services or an address table the address comes back unchanged, so callers need
    // no separate case for a missing alias table.
    l.resolveAlias = [q](const std::string& a) { return q && q->addresses ? q->addresses->ResolveAlias(a) : a; };
    // The alias is resolved first, so an address counts as local when its target is. The capture
    // copies resolveAlias as it stands here, so that member must be set before this line; an empty
    // copy would throw when called.
    l.isLocal = [q, resolve = l.resolveAlias](const std::string& a) {
        int kind = 0;
        return IsLocalDomain(q ? q->Local() : NoLocalDomains(), resolve(a), kind, false);
    };
    l.isGatewayDomain = [s](const std::string& a) { return IsGatewayDomain(*s, a); };
    l.rewriteGateway = [s](const std::string& a) {
        return RewriteGatewayAddress(a, s->GetDomainName(), [s](std::string_view d) { return IsGatewayDomain(*s, d); });
    };
    const std::string domain = LocalDomain;
    l.accountByFullName = [domain](const std::string& name) -> std::optional<std::string> {
        if (!IsUserLibraryLoaded()) return std::nullopt;
        const int idx = UserDb().QN_GetByFullName(name.c_str(), domain.c_str());
        if (idx < 0) return std::nullopt;
        char email[QN_EMAIL_SIZE] = {};
        UserDb().QN_GetEmail(idx, email);
        return std::string(email);
    };
    l.isAccount = [](const std::string& a) { return IsUserLibraryLoaded() && UserDb().QN_GetByEmail(a.c_str()) >= 0; };
    l.isList = [q](const std::string& a) { return q && q->lists && q->lists->FindList(a) >= 0; };
    l.matchRoute = [s](const std::string& a, std::string& target, int& rule) {
        return MatchSweepboxRoute(*s, a, target, kRouteTargetCapacity, rule);
    };
    l.deleteUnless = [deleteUnless](const std::string& a) { return deleteUnless->MatchAddress(a); };
    l.forwardUnless = [forwardUnless](const std::string& a) { return forwardUnless->MatchAddress(a); };
    l.deliverUnless = [deliverUnless](const std::string& a) { return deliverUnless->MatchAddress(a); };
    l.log = [this](std::string_view text) { Log(text); };
    duplicatesPath_ = plat::ResolveNoCase(app + s->GetFilesMessageID());
    duplicates_ = DuplicateList(LoadDuplicateFile(duplicatesPath_));
    // Points at the window's own member, so the list the preparation step consults is the one
    // Committed adds to and CloseWindow saves. Moving st into sweepbox_ does not disturb the
    // pointer.
    st.duplicates = &duplicates_;
    storeRef_ = {plat::ResolveNoCase(app + s->GetFilesUIDLFile()), {}};
    store_ = LoadUidlStore(storeRef_);
    maxUidlCount_ = st.settings.maxUidlCount;
    sizeLimit_ = st.settings.maxMessageSize;
    sweepbox_ = std::move(st);
}

void PopClientWnd::LockCollection() {
    const Setup* s = S();
    if (!s) return;
    // Remembers whether this session created the lock file; both places that remove it test this
    // flag, so a lock the session did not create is left alone.
    lockWritten_ = plat::CreateExclusive(plat::JoinPath(s->GetSmtpInbound(), kPopLockName), kLockFileText, 0600);
}

void PopClientWnd::SetCollectionAddresses(std::string_view host) {
    host_ = host;
    SetTo("Quillon@" + LocalDomain);
    SetFrom(host);
}

// ---- Roundfetch entries ----

bool PopClientWnd::TakeAccount(const RoundfetchEntry& entry) {
    // With no user library, or no such account, the result is false and StartRoundfetch logs the
    // entry and goes on to the next one.
    const int idx = IsUserLibraryLoaded() ? UserDb().QN_GetByEmail(entry.address.c_str()) : -1;
    if (idx < 0) return false;
    const UserDbApi& db = UserDb();
    char fullName[QN_FULLNAME_SIZE] = {}, mailDir[QN_MAILDIR_SIZE] = {}, email[QN_EMAIL_SIZE] = {};
    db.QN_GetFullName(idx, fullName);
    db.QN_GetMailDir(idx, mailDir);
    db.QN_GetEmail(idx, email);
    RoundfetchAccount a;
    a.index = idx;
    a.fullName = fullName;
    a.mailDir = mailDir;
    // File names are appended directly to mailDir, as for the hiwater file below, so it must end
    // in a slash.
    if (!a.mailDir.empty() && a.mailDir.back() != '/') a.mailDir += '/';
    a.address = email;
    char address[QN_FWD_ADDRESS_SIZE] = {}, server[QN_FWD_SERVER_SIZE] = {}, sendAs[QN_FWD_SENDAS_SIZE] = {},
         port[QN_FWD_PORT_SIZE] = {};
    db.QN_GetForwardingInfo(idx, address, server, sendAs, port);
    a.forwardTo = address;
    a.forwardServer = server;
    a.forwardSendAs = sendAs;
    a.forwardPort = port;
    a.forwarding = !a.forwardTo.empty();
    // True when the account does not forward at all, or forwards and also keeps its forwarded
    // mail; false only for forwarding without a kept copy.
    a.keepLocalCopy = !(a.forwarding && !db.QN_GetKeepForwardedMail(idx));
    account_ = a;
    const std::string hiwater = plat::ResolveNoCase(a.mailDir + std::string(kHiwaterFileName));
    // The section is formed from host and logon, so two entries of one account that collect from
    // different mailboxes keep separate id lists in the same file.
    storeRef_ = {hiwater, Format(kRoundfetchStoreSection, {std::string_view(entry.host), std::string_view(entry.logon)})};
    store_ = LoadUidlStore(storeRef_);
    // A missing value counts as 100 and a negative one as 0.
    maxUidlCount_ = std::max(0, DecimalToInt(plat::IniGetString(hiwater, "Roundfetch", "MaxUIDLCount", "100",
                                                                kHiwaterLimitRead)));
    // The setting is in units of 1000 bytes: 50 gives 50000, and 0, the default, means no limit.
    // It is widened before the multiplication because 3000000 times 1000 would not fit in a 32-bit
    // int.
    sizeLimit_ = static_cast<long long>(std::max(0, DecimalToInt(plat::IniGetString(
                     hiwater, "Roundfetch", "MaxMessageSize", "0", kHiwaterLimitRead)))) *
                 kKiloBytes;
    return true;
}

// Takes entries until one can be tried. True means a connection was started or its failure has
// been posted as an end; false means this session tries no more entries, and EndSession then
// closes the window.
bool PopClientWnd::StartRoundfetch() {
    const Setup* s = S();
    for (;;) {
        std::optional<std::string> line = engine_ ? engine_->TakeRoundfetchEntry() : std::nullopt;
        if (!line) {
            noMoreEntries_ = true;
            return false;
        }
        // The transcript of the entry before is written out first, so its lines do not run into
        // those of this one.
        if (client_ || !TranscriptLines().Empty()) FlushTranscript(false);
        for (unsigned m : {WM_CONNECTTIMER, WM_PROTOCOLTIMER, WM_DNSTIMER}) StopCountdown(m);
        // Must come before Connect: an end still queued from the previous connection carries the
        // old number and is dropped by WindowProc, while a failure posted below carries the new
        // one.
        ++generation_;
        Aborting = false;
        // The messages to leave and the number of reconnections belong to one entry, so each entry
        // starts with none.
        leaveOnServer_.clear();
        connectsAgain_ = 0;
        const RoundfetchEntry entry = ParseRoundfetchEntry(*line, LocalDomain);
        if (!TakeAccount(entry)) {
            WriteLog(Format(kNoAccount, {std::string_view(entry.address)}));
            continue;
        }
        logon_ = entry.logon;
        password_ = entry.password;
        leaveMail_ = !entry.removeMail;
        host_ = entry.host;
        // Unlike an unknown account, an entry without a host ends the session's entries
        // altogether: noMoreEntries_ keeps EndSession from asking for another.
        if (host_.empty()) {
            WriteLog(Format(kNoHost, {std::string_view(account_.address)}));
            noMoreEntries_ = true;
            return false;
        }
        Log(Format(PopClientTextFor(s, kRoundfetchCollecting),
                   {std::string_view(host_), std::string_view(account_.fullName)}));
        Log(Format(PopClientTextFor(s, kRoundfetchStoredHere), {std::string_view(account_.mailDir)}));
        Log(PopClientTextFor(s, leaveMail_ ? kRoundfetchLeaving : kRoundfetchRemoving));
        SetRemoteHost(host_);
        SetFrom(host_);
        SetTo(account_.fullName);
        // A failed connection still returns true and posts an end, so that an unreachable server
        // costs only its own entry; returning false would make EndSession close the window.
        if (!Connect(host_, PopOutPort)) PostEnd();
        return true;
    }
}

// ---- connecting ----

bool PopClientWnd::Connect(const std::string& host, std::uint32_t port) {
    // Host and port are kept because the DNS reply arrives later and opens the connection from
    // them, and ConnectAgainWithout uses them again.
    host_ = host;
    port_ = port;
    if (host.empty()) return false;
    Log("Attempting " + std::string(KindInfo(Kind()).connectWord) + " connection to [" + host + " : " +
        std::to_string(port) + "]");
    RemoteHost = host.substr(0, kRemoteHostMax);
    SetRemoteHost(host);
    SetSessionCaption(host);
    // The address is sought in order: a dotted address as given, the cache, the hosts file, and
    // DNS last. The first three open the connection before this method returns, so their result is
    // already the outcome.
    if (IsDottedIpv4(host)) return OpenConnection(host);
    if (LiveIpCache* cache = IpCache()) {
        if (auto cached = cache->Find(host)) {
            Log("Cache hit on [" + host + "]; IP = [" + *cached + "]");
            return OpenConnection(*cached);
        }
    }
    const std::string hostsFile = S() ? S()->GetFilesHostsFile() : std::string("/etc/hosts");
    if (auto match = FindInHostsFile(hostsFile, host)) {
        Log("Match to hosts file - " + match->name + " = " + match->address);
        return OpenConnection(match->address);
    }
    // From here true means only that a query is under way; OnDnsSocketEvent opens the connection,
    // and it or EvDnsTick posts the end if that fails.
    dnsAttempt_ = 1;
    SendAQuery();
    return true;
}

void PopClientWnd::SendAQuery() {
    Log("A-record resolution of [" + host_ + "] in progress (DNS Server: " + DnsServer + ")...");
    StopCountdown(WM_INACTIVITYTIMER);
    StopCountdown(WM_DNSTIMER);
    CountdownMessage = WM_DNSTIMER;
    TimeoutCaption = "A-Record Timeout";
    SetGroupCaption(TimeoutCaption);
    // DnsSeconds is counted down by the ticks, while DnsTimeout keeps the full wait for the log
    // line in EvDnsTick.
    DnsSeconds = DnsTimeout = S() ? S()->GetTimeoutsARecordInt() : 10;
    StartCountdown(WM_DNSTIMER, 1);
    // A query that cannot be sent is waited for like a lost one.
    if (!dns_.Send(Handle(), host_, kDnsTypeA, DnsServer, dnsPort_))
        Log("DNS query for [" + host_ + "] could not be sent.");
}

void PopClientWnd::OnDnsSocketEvent(unsigned event, unsigned error) {
    if (event != plat::FD_READ || error != 0 || Ending) return;
    DnsReply reply;
    DnsMatch match;
    // A datagram that Receive does not accept is ignored with the countdown still running, so it
    // neither ends the wait nor prolongs it.
    if (!dns_.Receive(reply, match)) return;
    StopCountdown(WM_DNSTIMER);
    AAnswer a;
    const int result = ReadAAnswer(reply, host_, a);
    // An answer that yields no address ends the attempt at once; only silence is retried, by
    // EvDnsTick.
    if (result != kDnsOk) {
        Log(DnsResultText(result));
        Aborting = true;
        PostEnd();
        return;
    }
    Log(LoggablePeerText("D=" + a.owner + " TTL=(" + std::to_string(a.ttl / 60) + ") A=[" + a.address + "]",
                         kDnsLogLineMax));
    // Whole minutes, rounded down: a TTL of 150 seconds is learned as 2, and one of 59 seconds as
    // 0.
    const int minutes = static_cast<int>(a.ttl / 60);
    if (LiveIpCache* cache = IpCache()) cache->Learn(a.owner, a.address, minutes);
    if (!OpenConnection(a.address)) PostEnd();
}

void PopClientWnd::EvDnsTick() {
    if (Paused || Ending || CountDown(DnsSeconds)) return;
    StopCountdown(WM_DNSTIMER);
    Log(std::to_string(DnsTimeout) + " second wait for DNS response exceeded (attempt " + std::to_string(dnsAttempt_) +
        " of " + std::to_string(maxDnsAttempts_) + ").");
    dns_.Forget();
    // With a maximum of 3, the first two time-outs raise the attempt to 2 and 3 and send another
    // query; the third raises it to 4 and ends the wait.
    if (++dnsAttempt_ > maxDnsAttempts_) {
        Aborting = true;
        PostEnd();
        return;
    }
    DnsServer = SelectDnsServer();
    SendAQuery();
}

bool PopClientWnd::OpenConnection(const std::string& address) {
    // A deadline left from an earlier connection must not run out on this one.
    Deadline = 0;
    if (!OpenStream(address, port_)) return false;
    // The dialogue is created as soon as the stream is open, because ProcessReply throws away
    // bytes that arrive while there is no client_, and the server's greeting comes first.
    BeginDialogue();
    return true;
}

// ---- the dialogue ----

void PopClientWnd::BeginDialogue() {
    const Setup* s = S();
    PopClientSettings set;
    set.role = Kind() == kPopBeforeSendSession ? PopCollectRole::kBeforeSend
               : roundfetch_                   ? PopCollectRole::kRoundfetch
                                               : PopCollectRole::kSweepbox;
    // A session that is to stop after the password takes the logon-only role, whatever its kind.
    if (stopAfterPass_) set.role = PopCollectRole::kBeforeSend;
    set.logon = logon_;
    set.password = password_;
    set.leaveMail = leaveMail_;
    set.maxUidlCount = maxUidlCount_;
    set.sizeLimit = sizeLimit_;
    if (sweepbox_) set.deleteLargeMsgs = sweepbox_->settings.deleteLargeMsgs;
    set.deleteOldMail = s ? s->GetYesNo(setting::kSweepboxDeleteOldMail) : true;
    set.fixTrailingBlankLines = s ? s->GetYesNo(setting::kSpecialFixMSIEBug) : true;
    set.storeName = storeRef_.path;
    set.leaveOnServer = leaveOnServer_;

    PopClientIo io;
    io.send = [this](std::string_view line) { SendLine(std::string(line) + "\r\n"); };
    io.log = [this](std::string_view text) { Log(text); };
    // The quota callback is set only for an account that has quotas applied; leaving it empty
    // makes the dialogue use sizeLimit instead.
    if (roundfetch_ && account_.index >= 0 && IsUserLibraryLoaded() && UserDb().QN_GetApplyQuotas(account_.index))
        io.quota = [this](int number, long long size) { return QuotaRefusal(number, size); };
    io.beginMessage = [this](int number, long long size) { return BeginMessage(number, size); };
    io.messageData = [this](std::string_view text) { return WriteMessageText(text); };
    io.messageDone = [this](int number, const std::string& uidl) { MessageDone(number, uidl); };
    io.discardMessage = [this] { DiscardWorkFile(); };
    io.messageLeft = [this](int, const std::string& uidl, const std::string& why) { MessageLeft(uidl, why); };
    // The end is posted, not carried out here: this callback can run inside a PopClient method,
    // and EndSession destroys that object through FinishEntry.
    io.end = [this](bool, bool) { PostEnd(); };
    // The dialogue reads the window's own store_, so an id added in Committed is there for it
    // before MessageHandled is called.
    client_ = std::make_unique<PopClient>(s, std::move(set), std::move(io), &store_);
}

void PopClientWnd::PostEnd() {
    if (Handle() != 0) plat::PostMessage(Handle(), WM_SESSIONEND, generation_, 0);
}

// An end numbered 4 is dropped once generation_ is 5, so it cannot close the newer connection; an
// end without a number, wParam 0, is passed on.
plat::LRESULT PopClientWnd::WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) {
    // An end posted for an earlier entry's connection is not this one's.
    if (msg == WM_SESSIONEND && wParam != 0 && wParam != generation_) return 0;
    return TcpWnd::WindowProc(msg, wParam, lParam);
}

void PopClientWnd::ProcessReply() {
    // Once the dialogue is gone or the window is closing, late bytes are dropped so that they
    // cannot be fed to the next connection's dialogue.
    if (!client_ || Ending) {
        IoBuffer.clear();
        return;
    }
    std::string bytes;
    bytes.swap(IoBuffer);
    // While BusyCount is above zero an EndSession call only sets endRequested_, so client_ stays
    // alive until Feed has returned. If a commit is still outstanding afterwards, the count stays
    // above zero and Committed carries out the end.
    ++BusyCount;
    client_->Feed(bytes);
    --BusyCount;
    // Must precede the EndSession below, which resets client_.
    TimeReply();
    if (endRequested_ && BusyCount == 0) EndSession();
}

void PopClientWnd::TimeReply() {
    // A reply that has begun must end within its bound, however slowly it
    // comes: a line within the protocol time-out, the UIDL listing within a
    // few of them, a message at a least rate.
    const int seconds = client_->InListing()   ? ReplySeconds() * kPopListingTimeFactor
                        : client_->InMessage() ? MessageSeconds(client_->MessageSize())
                        : client_->InPartialLine() ? ReplySeconds()
                                                   : 0;
    // A bound of unchanged length keeps its running deadline, so bytes that trickle in do not
    // extend it. With a reply time-out of 30 seconds, an unfinished line gets 30 seconds and a
    // listing 120 from its start; when neither a reply nor a message is in progress, the deadline
    // is cleared.
    if (seconds == 0 || seconds != deadlineSeconds_) Deadline = 0;
    deadlineSeconds_ = seconds;
    if (seconds > 0 && Deadline == 0) Deadline = SteadyNowMs() + static_cast<std::uint64_t>(seconds) * 1000;
}

int PopClientWnd::MessageSeconds(long long size) const { return PopRetrSeconds(size, ReplySeconds()); }

// Without a setup, or with a time-out of zero or less, 30 seconds apply, so the bounds derived
// from this are never zero.
int PopClientWnd::ReplySeconds() const {
    const int seconds = S() ? S()->GetTimeoutsProtocolInt() : 30;
    return seconds > 0 ? seconds : 30;
}

std::optional<std::string> PopClientWnd::QuotaRefusal(int number, long long size) const {
    const UserDbApi& db = UserDb();
    const int idx = account_.index;
    const long long count = db.QN_GetFileCount(idx), max = db.QN_GetMaxMessageCount(idx);
    // The message to come is counted in: with a maximum of 100, an account holding 99 may take one
    // more and one holding 100 may not.
    if (count + 1 > max)
        return Format(PopClientTextFor(S(), kPopOverCountQuota), {static_cast<long long>(number), max});
    const long long used = db.QN_GetDirSize(idx), disk = db.QN_GetMaxDiskSpace(idx);
    // A message that fills the space exactly is still accepted.
    if (used + size > disk)
        return Format(PopClientTextFor(S(), kPopOverDiskQuota), {static_cast<long long>(number), size, disk});
    return std::nullopt;
}

bool PopClientWnd::BeginMessage(int number, long long size) {
    const Setup* s = S();
    if (!s) return false;
    const std::string inbound = s->GetSmtpInbound();
    MakeDirPath(inbound);
    WorkFileName = MakeQueueFileName(inbound, kCollectedPriority, "QN", ".TMP");
    if (WorkFileName.empty()) return false;
    lockFile_ = LockPathOf(WorkFileName);
    // The lock is written before the work file is opened, so the file is never being filled
    // without one.
    if (!plat::AtomicReplace(lockFile_, kLockCount, false, 0600)) return false;
    Log(Format(kStoringLog, {std::string_view(WorkFileName)}));
    OutFile.close();
    // The stream is reused for every message, and closing it when it was not open sets its failure
    // flag; clearing that lets the open below be judged on its own result.
    OutFile->clear();
    OutFile->open(WorkFileName, std::ios::binary | std::ios::trunc);
    if (!*OutFile) return false;
    TransferStart = 0;
    TransferTotal = static_cast<long>(size);
    currentNumber_ = number;
    if (roundfetch_ && engine_ && engine_->Queue()) {
        // Works on a copy of the services, so the log and summary objects, which live only in this
        // block, are never left behind in the engine's shared ones. The Received header must be
        // written now, ahead of the server's text.
        QueueServices q = *engine_->Queue();
        CollectedLog log(q.log, *engine_);
        WindowLines summary(SummaryLines);
        q.log = &log;
        q.session = &summary;
        ReceivedMessage r;
        r.remoteHost = host_;
        r.remoteIp = StreamSock ? StreamSock->PeerAddress() : std::string();
        r.localDomain = LocalDomain;
        r.socketHandle = StreamSock ? static_cast<long>(StreamSock->Handle()) : 0;
        r.sessionNumber = SessionNumber();
        r.protocol = kProtocolRoundfetch;
        *OutFile << MakeReceivedHeader(q, r, account_.address, false) << "\r\n";
    }
    return static_cast<bool>(*OutFile);
}

bool PopClientWnd::WriteMessageText(std::string_view text) {
    OutFile->write(text.data(), static_cast<std::streamsize>(text.size()));
    return static_cast<bool>(*OutFile);
}

// Clears the names after removing the files, so a second call finds nothing to remove.
void PopClientWnd::DiscardWorkFile() {
    OutFile.close();
    if (!WorkFileName.empty()) std::remove(WorkFileName.c_str());
    if (!lockFile_.empty()) std::remove(lockFile_.c_str());
    WorkFileName.clear();
    lockFile_.clear();
}

// Prepares the copies, commits them through a journal and leaves the answer to the dialogue to
// Committed; when preparation fails it answers false itself, and the message stays on the server.
void PopClientWnd::MessageDone(int number, const std::string& uidl) {
    // A stream that was not open fails its close.
    const bool wasOpen = OutFile.is_open();
    OutFile.close();
    // Writes are buffered, so a full disk may show only at the close; such a file is not routed.
    const bool written = wasOpen && !OutFile->fail();
    Log(Format(PopClientTextFor(S(), kPopTransmissionComplete), {std::string_view(WorkFileName)}));
    ++MessageCount;
    ShowTransferRate();
    CollectionContext c;
    c.setup = S();
    c.queue = engine_ ? engine_->Queue() : nullptr;
    c.delivery = engine_ ? engine_->Delivery() : nullptr;
    const NoticeServices notices = engine_ ? engine_->Notices() : NoticeServices{};
    c.notices = &notices;
    WindowLines lines(SummaryLines, this);
    c.session = &lines;
    CollectedMessage m;
    m.workFile = WorkFileName;
    m.remoteHost = host_;
    m.remoteIp = StreamSock ? StreamSock->PeerAddress() : std::string();
    m.localDomain = LocalDomain;
    m.socketHandle = StreamSock ? static_cast<long>(StreamSock->Handle()) : 0;
    m.sessionNumber = SessionNumber();

    PreparedCopies copies;
    if (written && c.setup && c.queue && c.delivery) {
        if (sweepbox_) {
            QueueServices q = *c.queue;
            CollectedLog log(q.log, *engine_);   // a queue comes only with the engine
            q.log = &log;
            c.queue = &q;
            copies = PrepareSweepboxCopies(c, m, *sweepbox_);
            // Puts the engine's services back, since q and log end with this block and c would
            // otherwise point at a dead object.
            c.queue = engine_->Queue();
        } else if (roundfetch_) {
            copies = PrepareRoundfetchCopies(c, m, account_);
        }
    }
    if (!copies.ok) {
        // Logged before KeepFailedMessage, which clears WorkFileName.
        Log(Format(kNotStored, {static_cast<long long>(number), std::string_view(WorkFileName)}));
        KeepFailedMessage(uidl);
        client_->MessageHandled(false);
        return;
    }
    if (!copies.from.empty()) SetFrom(copies.from);
    CollectionJournal journal{storeRef_, uidl, copies.files};
    const std::string journalPath = JournalPathFor(WorkFileName);
    const std::string dedupe = copies.dedupeValue;
    // Raised until Committed lowers it, even across a return to the message loop, so the window
    // does not end itself with a commit outstanding.
    ++BusyCount;
    auto result = std::make_shared<CommitResult>(CommitResult::kFailed);
    // The task captures only values and the shared result, never the window, so it can finish
    // after the window is gone.
    auto task = [journalPath, journal, result] {
        *result = CommitCollected(journalPath, journal);
        return *result != CommitResult::kFailed;
    };
    auto done = [this, alive = alive_, result, uidl, journalPath, dedupe](bool) {
        // The destructor sets the shared flag to false, so a completion that comes afterwards
        // returns before it touches any member.
        if (!*alive) return;
        Committed(*result, uidl, journalPath, dedupe);
    };
    const QueueServices* q = engine_ ? engine_->Queue() : nullptr;
    if (DurableWriter* writer = q ? q->writer : nullptr) {
        writer->RunTask(std::move(task), std::move(done));
    } else {
        // Without a writer the commit runs here, and Committed is called before this method
        // returns.
        task();
        done(true);
    }
}

void PopClientWnd::Committed(CommitResult result, const std::string& uidl, const std::string& journal,
                             const std::string& dedupe) {
    --BusyCount;
    // A pending commit counts as stored, because its journal lets the start-up move the copies
    // into place; the remote copy may therefore go.
    const bool routed = result != CommitResult::kFailed;
    if (!routed) {
        Log(Format(kNotStored, {static_cast<long long>(currentNumber_), std::string_view(WorkFileName)}));
        KeepFailedMessage(uidl);
    } else {
        if (result == CommitResult::kPending) Log(Format(kCommitPending, {static_cast<long long>(currentNumber_)}));
        if (!WorkFileName.empty()) std::remove(WorkFileName.c_str());
        if (!lockFile_.empty()) std::remove(lockFile_.c_str());
        WorkFileName.clear();
        lockFile_.clear();
        // The id goes into the store before the dialogue may delete the message.
        if (!uidl.empty()) {
            store_.Add(uidl);
            // A copy kept from an earlier failure of this message is of no use now.
            auto kept = KeptWorkFiles().find(KeptKey(uidl));
            if (kept != KeptWorkFiles().end()) {
                std::remove(kept->second.c_str());
                KeptWorkFiles().erase(kept);
            }
        }
        // The journal of a pending commit is not listed here, so SaveStore does not remove it and
        // the start-up still finds it.
        if (result == CommitResult::kDone) doneJournals_.push_back(journal);
        if (sweepbox_ && !dedupe.empty()) duplicates_.Add(dedupe, sweepbox_->settings.maxDedupeDepth);
    }
    // When an end is already asked for the dialogue is not continued, but the id is in store_ by
    // now, so SaveStore still records the message.
    if (client_ && !endRequested_) {
        ++BusyCount;
        client_->MessageHandled(routed);
        --BusyCount;
    }
    if (endRequested_ && BusyCount == 0) EndSession();
}

// An id is unique only within its own mailbox; the store's path and section keep equal ids from
// two mailboxes apart.
std::string PopClientWnd::KeptKey(const std::string& uidl) const {
    return storeRef_.path + "\n" + storeRef_.section + "\n" + uidl;
}

void PopClientWnd::KeepFailedMessage(const std::string& uidl) {
    OutFile.close();
    if (!lockFile_.empty()) std::remove(lockFile_.c_str());
    if (!uidl.empty() && !WorkFileName.empty()) {
        // A first failure creates an empty entry here and fills it; a second removes the earlier
        // file and records the new one, so one copy per message remains. A message without an id
        // cannot be matched later, so its file is kept but not recorded.
        std::string& earlier = KeptWorkFiles()[KeptKey(uidl)];
        if (!earlier.empty() && earlier != WorkFileName) std::remove(earlier.c_str());
        earlier = WorkFileName;
    }
    WorkFileName.clear();
    lockFile_.clear();
}

void PopClientWnd::MessageLeft(const std::string& uidl, const std::string& why) {
    // The engine is tested first, so a message is not marked as notified when no notice can be
    // sent.
    if (!engine_ || !NotifiedLeftMessages().insert(KeptKey(uidl)).second) return;
    const std::string to = roundfetch_ && !account_.address.empty() ? account_.address : std::string(kNoticePostmaster);
    SendCollectionLeftNotice(engine_->Notices(), to, host_, logon_, why);
}

bool PopClientWnd::ConnectAgainWithout(const std::string& uidl) {
    // Refused without an id, after three reconnections, for a logon-only session, or when the id
    // is already on the list, so that one message cannot cause reconnections without end.
    if (uidl.empty() || connectsAgain_ >= kConnectsAgainMax || Kind() == kPopBeforeSendSession ||
        std::find(leaveOnServer_.begin(), leaveOnServer_.end(), uidl) != leaveOnServer_.end())
        return false;
    leaveOnServer_.push_back(uidl);
    ++connectsAgain_;
    ++generation_;
    Aborting = false;
    Log(Format(kConnectingAgain, {std::string_view(LoggablePeerText(uidl, kPopLoggedLineMax))}));
    // BeginDialogue hands leaveOnServer_ to the new dialogue, which passes over the message. If
    // the connection fails at once, EndSession goes on to the next entry or closes the window.
    return Connect(host_, port_);
}

void PopClientWnd::OnTimeout() {
    // A passed deadline means the server is sending too slowly, as opposed to the silence handled
    // further down. A message can be given up and stepped past on a new connection; an unfinished
    // line or listing offers nothing to step past, so the dialogue is aborted.
    if (Deadline != 0 && SteadyNowMs() >= Deadline && client_ && !client_->Ended()) {
        Deadline = 0;
        if (client_->InMessage()) {
            client_->GiveUpMessage(true);
            return;
        }
        Log(Format(kReplyTooSlow, {static_cast<long long>(deadlineSeconds_)}));
        client_->Abort();
        return;
    }
    // A message that stopped arriving is left; the ones after it are still collected.
    if (client_ && client_->InMessage() && !client_->Ended()) {
        Log("Connection timed out!");
        client_->GiveUpMessage();
        return;
    }
    TcpWnd::OnTimeout();
}

// ---- ending ----

void PopClientWnd::Disconnect() {
    Aborting = true;
    EndSession();
}

void PopClientWnd::SaveStore() {
    if (storeRef_.path.empty() || Kind() == kPopBeforeSendSession) return;
    // With a dialogue, ids no longer on the server are dropped if its listing was complete;
    // without one there is nothing to compare with, and the store is saved whole.
    const std::vector<std::string> ids = client_ ? client_->StoreToSave(store_) : store_.Strings();
    // Only a store that holds their ids lets the journals go.
    if (!SaveUidlStore(storeRef_, ids)) return;
    for (const std::string& j : doneJournals_) std::remove(j.c_str());
    doneJournals_.clear();
}

void PopClientWnd::FinishEntry() {
    for (unsigned m : {WM_CONNECTTIMER, WM_PROTOCOLTIMER, WM_DNSTIMER}) StopCountdown(m);
    dns_.Close();
    // A dialogue cut short is aborted first, so that it gives up its message in progress before
    // the stream and the store are dealt with.
    if (client_ && !client_->Ended()) client_->Abort();
    if (client_) {
        // Each connection has its own PopClient, so its results are added to the session's totals
        // before it is reset.
        largeMet_ = largeMet_ || client_->LargeMessageMet();
        totalBytes_ += client_->BytesCollected();
    }
    if (OutFile.is_open()) DiscardWorkFile();
    if (StreamSock) StreamSock->Close();
    // Must run while client_ still exists, because StoreToSave uses what its listing saw.
    SaveStore();
    client_.reset();
}

void PopClientWnd::EndSession() {
    if (Ending) return;
    if (BusyCount > 0) {
        // A message is being stored (or the dialogue is running): the end
        // comes as soon as that returns.
        endRequested_ = true;
        return;
    }
    endRequested_ = false;
    // Read before FinishEntry, which destroys the dialogue that holds it.
    const std::string givenUp = client_ ? client_->GivenUp() : std::string();
    FinishEntry();
    if (ConnectAgainWithout(givenUp)) return;
    if (roundfetch_ && !noMoreEntries_ && StartRoundfetch()) return;
    CloseWindow();
}

void PopClientWnd::CloseWindow() {
    if (sweepbox_) {
        const SweepboxSettings& st = sweepbox_->settings;
        // The warning is taken from the engine last, so it is used up only when a notice is about
        // to be sent.
        if (st.warnLargeMsgs && largeMet_ && engine_ && engine_->TakeLargeMessageWarning())
            SendSweepboxLargeMessageNotice(engine_->Notices(), std::string(kNoticePostmaster), st.deleteLargeMsgs);
        if (!duplicatesPath_.empty()) SaveDuplicateFile(duplicatesPath_, duplicates_.Values());
    }
    if (lockWritten_ && S()) std::remove(plat::JoinPath(S()->GetSmtpInbound(), kPopLockName).c_str());
    // Cleared so that the destructor does not remove a lock another session may have created in
    // the meantime.
    lockWritten_ = false;
    FlushTranscript(false);
    // Set before the socket and window go, so that events still arriving and a repeated EndSession
    // return without doing anything.
    Ending = true;
    if (StreamSock) StreamSock->Close();
    if (Handle() != 0) plat::DestroyWindow(Handle());
}

}  // namespace qn
