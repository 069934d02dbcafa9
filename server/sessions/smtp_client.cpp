/*
 * Delivers queued messages over SMTP, one at a time, from the queue file to the server's final
 * answer. LoadNextMessage locks a file, StartDelivery parses it and picks a host, and Connect
 * finds an address through the IP cache, the hosts file or a DNS query. ProcessReply then drives
 * the dialogue, with ClientState telling what a 250 answers. A failed host leads through
 * ResetForNextHost to the next exchanger or the gateway, often by a posted window message, so that
 * the current call unwinds first. EndSession is where an attempt closes: it requeues or releases
 * the message and may start the next one. The flags haveMessage_ and delivered_ decide what it
 * does, so they must be right before it is called.
 */
#include "server/sessions/smtp_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "foundation/dates.h"
#include "foundation/helpers.h"
#include "foundation/local_domains.h"
#include "foundation/queue_names.h"
#include "foundation/rfc822.h"
#include "foundation/route_file.h"
#include "foundation/setup.h"
#include "foundation/unless.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "server/sessions/ip_cache.h"

namespace qn {

namespace {


// Cuts at max bytes; a shorter text comes back unchanged.
std::string Cut(std::string s, std::size_t max) {
    if (s.size() > max) s.resize(max);
    return s;
}

// The steady clock does not follow changes of the system time, so a Deadline built from it cannot
// jump.
std::uint64_t SteadyMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// The envelope sender stored with the queued message ("X-Return-Path:"),
// nullopt when the file carries none.
std::optional<std::string> StoredReturnPath(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The blank line ends the header; a matching line in the message's text must not be taken
        // for the sender.
        if (line.empty()) break;
        if (!HasPrefixNoCase(line, kHdrReturnPath)) continue;
        std::string v = TrimBlanks(std::string_view(line).substr(kHdrReturnPath.size()));
        if (std::size_t lt = v.find('<'); lt != std::string::npos) {
            std::size_t gt = v.find('>', lt);
            // With "<a@b>", lt is 0 and gt is 4, so three characters from position 1 remain. A
            // missing '>' takes the rest of the line.
            v = v.substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1);
        }
        // "<>" gives an empty string, not nullopt: the caller then keeps the empty sender instead
        // of falling back to the parsed return path.
        return TrimBlanks(v);
    }
    return std::nullopt;
}

// The address of a sender text that may carry a name ("Name <a@b>" -> "a@b").
std::string EnvelopeAddress(std::string_view text) {
    std::string s = TrimBlanks(text);
    if (std::size_t lt = s.find('<'); lt != std::string::npos) {
        std::size_t gt = s.find('>', lt);
        s = TrimBlanks(s.substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1));
    }
    return s;
}

// Reduces a recipient text to what RCPT carries. In "a@b (Ann)" the parentheses stand at 4 and 8,
// so five characters go and trimming leaves "a@b". Only the first parenthesised part is removed,
// and an unclosed one takes the rest of the text with it. Angle brackets go only as an outer pair.
std::string RecipientForRcpt(std::string r) {
    if (std::size_t lp = r.find('('); lp != std::string::npos) {
        std::size_t rp = r.find(')', lp);
        r.erase(lp, rp == std::string::npos ? std::string::npos : rp - lp + 1);
    }
    r = TrimBlanks(r);
    if (r.size() >= 2 && r.front() == '<' && r.back() == '>') r = r.substr(1, r.size() - 2);
    return r;
}

}  // namespace

// The lock lies beside the message under the same name, so every session derives the same path
// from the same message.
std::string MessageLockPath(const std::string& message) { return ReplaceExtension(message, ".lck"); }

// The lock is the existence of the file. Its holder gives the message back by removing the file,
// so each way of finishing with a message has to do that.
bool LockMessage(const std::string& lockPath) {
    // O_EXCL makes the test and the creation one step: when two sessions try at once, one open
    // fails and that session leaves the message alone.
    int fd = ::open(lockPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    static constexpr char kText[] = "Lockcount=1\r\n";
    // The 1 taken off is the array's closing zero, so 13 bytes are written.
    bool ok = ::write(fd, kText, sizeof kText - 1) == static_cast<ssize_t>(sizeof kText - 1);
    ::close(fd);
    return ok;
}

// Builds the copy in memory and writes it in one go. Each delivery header found is replaced by one
// naming this recipient; when there is none, one is added at the end of the header. Every line
// leaves with CRLF, whichever ending it had.
bool CopyForLocalRecipient(const std::string& destination, const std::string& message, const std::string& recipient) {
    std::ifstream in(message, std::ios::binary);
    if (!in) return false;
    std::string out, line;
    bool inHeader = true, replaced = false;
    const std::string deliver = std::string(kHdrDeliverTo) + " " + recipient + "\r\n";
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Longer lines lose their tail in the copy; the queued message itself is not changed.
        if (line.size() > kLocalCopyLineMax) line.resize(kLocalCopyLineMax);
        if (inHeader && line.empty()) {
            // The header is added before the blank line is written, as after it the line would
            // belong to the text.
            if (!replaced) out += deliver;
            inHeader = false;
        } else if (inHeader && HasPrefixNoCase(line, kHdrDeliverTo)) {
            // The new line already carries its CRLF, hence the continue past the common append
            // below.
            out += deliver;
            replaced = true;
            continue;
        }
        out += line + "\r\n";
    }
    // A message without any blank line never left the header in the loop, so the missing delivery
    // line is added here.
    if (inHeader && !replaced) out += deliver;
    return plat::AtomicReplace(destination, out);
}

SmtpClient::SmtpClient(int sessionNumber, int kind, std::unique_ptr<OutboundPort> port, SessionHost* host)
    : TcpWnd(sessionNumber, kind, host), port_(std::move(port)) {
    if (const Setup* s = S()) {
        // At least one attempt, even when the setting is 0 or negative.
        maxDnsAttempts_ = std::max(1, s->GetMaxDNSLookupAttemptsInt());
        int port = s->GetPortsDnsInt();
        // A port outside 1 to 65535 is passed over and dnsPort_ keeps its initial value; the cast
        // below that test cannot truncate.
        if (port > 0 && port < 65536) dnsPort_ = static_cast<std::uint16_t>(port);
    }
    DnsServer = SelectDnsServer();
}

SmtpClient::~SmtpClient() = default;

// Without a Setup the key's own default decides, so a session can run on defaults alone.
bool SmtpClient::Yes(const SettingKey& flag) const {
    const Setup* s = S();
    return s ? s->GetYesNo(flag) : LowerAscii(flag.def) == "yes";
}

// An empty name means that no gateway is set; callers test for that before they compare hosts.
std::string SmtpClient::Gateway() const { return S() ? S()->GetGatewayName() : std::string(); }

// Picks the server for the next query and flips usePrimaryNext_, so each call changes the turn.
// EvDnsTick relies on this: calling it again after a time-out moves the retry to the other server
// where two are known.
std::string SmtpClient::SelectDnsServer() {
    const Setup* s = S();
    if (!s) return {};
    std::string chosen;
    if (s->GetYesNo(setting::kDomainUseInternalDnsServer)) {
        // Index 0 or 1 follows the turn. When the system list has no entry there, chosen stays
        // empty and the configured servers are used.
        auto sys = GetDnsServer(usePrimaryNext_ ? 0 : 1, Host() ? Host()->ResolverConf() : std::string(kSystemResolverConf));
        if (sys) chosen = *sys;
    }
    if (chosen.empty()) {
        std::string primary = s->GetDnsServer(), backup = s->GetBackupDnsServer();
        chosen = usePrimaryNext_ || backup.empty() ? primary : backup;
        // Covers an empty primary with a backup set. If both are empty the result is empty too,
        // and ConnectToDomain then skips the MX lookup.
        if (chosen.empty()) chosen = backup;
    }
    usePrimaryNext_ = !usePrimaryNext_;
    return chosen;
}

// Reads the settings anew at each call, so a change in Setup counts from the next failure on.
// Without a Setup the struct's own defaults stand.
RetrySettings SmtpClient::Retry() const {
    RetrySettings r;
    if (const Setup* s = S()) {
        r.retryDir = s->GetRetryQ();
        r.badDir = s->GetBadMessages();
        r.inboundDir = s->GetSmtpInbound();
        r.minutesToQueue = s->GetMinutesToQueueInt();
        r.daysToRetry = s->GetDaysToRetryInt();
        r.notifyWhenQueued = s->GetYesNo(setting::kRetryNotifyWhenQueued);
        r.notifyOnFailure = s->GetYesNo(setting::kRetryNotifyOnFailure);
        r.informSender = s->GetYesNo(setting::kRetryInformSender);
        r.informPostmaster = s->GetYesNo(setting::kRetryInformPostmaster);
        r.unlessFromServer = s->GetYesNo(setting::kRetryUnlessFromQuillon);
        r.badMsgDir = s->GetYesNo(setting::kRetryBadMsgDir);
        r.deleteBadForwarded = s->GetYesNo(setting::kSpecialDeleteBadForwardedMail);
    }
    return r;
}

// Gathers what the retry code needs about the current message. It must be called while
// messageFile_, RouteFileName and lockFile_ still belong to that message; the ages are measured
// from the message file at this moment.
FailedMessage SmtpClient::Failed() const {
    FailedMessage m;
    m.path = messageFile_;
    m.routePath = RouteFileName;
    m.lockPath = lockFile_;
    m.sender = sender_;
    m.ageMinutes = GetFileAgeMinutes(messageFile_);
    m.ageDays = GetFileAgeDays(messageFile_);
    m.redirected = redirected_;
    return m;
}

// ---- taking a message ----

bool SmtpClient::LoadNextMessage(std::string& path) {
    // Without a port there is no queue, and the function answers false as for an empty one.
    std::set<std::string>* list = port_ ? port_->QueueList(LanDomainDelivery) : nullptr;
    while (list && !list->empty()) {
        // The list holds lower-cased paths: the file itself may be spelled otherwise.
        path = plat::ResolveNoCase(*list->begin());
        // The entry leaves the list before any check, so a file skipped below is not met again in
        // this loop and the loop must end.
        list->erase(list->begin());
        // A file that went meanwhile is dropped; one another session holds is left to it.
        if (!FileExists(path)) continue;
        std::string report;
        if (port_) {
            int result = port_->ContentFilter(path, report);
            if (!report.empty()) {
                Log(path + " matched content filter rule(s)");
                Log(report);
            }
            // The filter runs before the lock is taken, so skipping the message here leaves no
            // lock behind.
            if (result == 4) {
                Log("----------");
                continue;
            }
        }
        lockFile_ = MessageLockPath(path);
        // On failure haveMessage_ is not set, so the session does not treat the message as its
        // own.
        if (!LockMessage(lockFile_)) continue;
        RouteFileName = RouteFilePath(path);
        recipients_.clear();
        RecipientInProgress = false;
        bool hasRoute = RouteFileExists(RouteFileName);
        // A route slip splits its recipients in two: the remote ones are served by this
        // connection, the local ones each get a copy of their own in the local queue.
        if (hasRoute) {
            for (const std::string& r : ReadRouteRecipients(RouteFileName, kRemoteRcptsSection))
                recipients_.push_back(Cut(r, kSenderFieldMax));
            bool localsSafe = true;
            for (const std::string& r : ReadRouteRecipients(RouteFileName, kLocalRcptsSection)) {
                std::string dir = S() ? S()->GetLocalQ() : std::string();
                std::string name = MakeQueueFileName(dir, kLocalCopyPriority, "QN", ".MSG");
                // After the first failure the && makes no further copy.
                localsSafe = localsSafe && !name.empty() && CopyForLocalRecipient(name, path, r);
            }
            // The local recipients leave the slip only when each copy was written.
            if (localsSafe) DropLocalRecipients(RouteFileName);
        }
        messageFile_ = path;
        haveMessage_ = true;
        SetPriorityFromFile(path);
        std::error_code ec;
        // StartDelivery's dialogue sends this size with MAIL when the server offers SIZE. The
        // error_code form keeps a file that has just gone from throwing.
        TransferTotal = static_cast<long>(std::filesystem::file_size(path, ec));
        if (hasRoute && recipients_.empty()) {
            std::remove(path.c_str());
            std::remove(RouteFileName.c_str());
            std::remove(lockFile_.c_str());
            haveMessage_ = false;
            continue;
        }
        // AddRecipient inserts by binary search with the same caseless comparison, so the list has
        // to be in this order.
        std::sort(recipients_.begin(), recipients_.end(),
                  [](const std::string& a, const std::string& b) { return LowerAscii(a) < LowerAscii(b); });
        return true;
    }
    return false;
}

// Puts the current message aside and ends the session. It only posts the end, so the caller still
// runs on and must return without using the message again.
void SmtpClient::MoveToBadQueue(int movedId, std::string_view movedText) {
    std::string dir = S() ? S()->GetBadMessages() : std::string();
    std::string target = MakeQueueFileName(dir, kBadMessagePriority, "QN", ".MSG");
    // While BusyCount is above 0, ProcessReply and Disconnect do nothing, so neither can act on
    // the message in the middle of the move.
    ++BusyCount;
    bool moved = !target.empty() && CopyQueueFile(messageFile_, target, kCopyMove) > 0;
    --BusyCount;
    if (moved) {
        Log(FormatTableText(movedId, movedText, target));
        // The slip goes only after a successful move; a message that stays queued keeps its route.
        if (RouteFileExists(RouteFileName)) std::remove(RouteFileName.c_str());
    } else {
        // Never lost: the message waits in its queue for the next run.
        Log("Message <" + messageFile_ + "> could not be moved to the bad-message queue; it stays queued.");
    }
    std::remove(lockFile_.c_str());
    // With this false, EndSession neither requeues the message nor touches its files.
    haveMessage_ = false;
    plat::PostMessage(Handle(), WM_SESSIONEND, 0, 0);
}

// Deletes the message for good, with its slip and its lock, and posts the end of the session. Any
// notice to the sender has to be made before this call.
void SmtpClient::DropMessage() {
    std::remove(messageFile_.c_str());
    if (RouteFileExists(RouteFileName)) std::remove(RouteFileName.c_str());
    std::remove(lockFile_.c_str());
    haveMessage_ = false;
    plat::PostMessage(Handle(), WM_SESSIONEND, 0, 0);
}

// Writes the notice from the postmaster's side, for which it changes the recipient and reply
// address inside msg. Read what you need of the original recipient before calling it. Without a
// port or a Setup only the log line and those changes remain.
void SmtpClient::RefuseToSender(Rfc822& msg, const std::string& sender, const std::string& templateFile) {
    Log(FormatTableText(9330, "[ROUTER] %s will be informed of message rejection.", sender));
    const std::string postmaster = "Postmaster@" + LocalDomain;
    msg.SetRecipient(postmaster);
    msg.SetReplyTo(postmaster);
    // The two parts of the template path are joined as they are, with no separator put between
    // them.
    if (port_ && S()) port_->RefusalNotice(msg, S()->AppDir() + templateFile);
}

// True means that the message has already been dropped or moved and the session's end is posted,
// so StartDelivery must stop there. The checks run in order: the account's local-only flag,
// suppression by address, then the list's blocked senders.
bool SmtpClient::StoppedByPolicy(Rfc822& msg) {
    const std::string sender = msg.GetSender();
    // An account that may send only within the site: its sender is told, the message goes.
    const UserDbApi& db = UserDb();
    int kind = kNotLocal;
    const LocalDomainSource& local = Host() ? Host()->LocalDomains() : NoLocalDomains();
    // Mail for a gateway domain is exempt from the local-only rule; IsLocalDomain reports through
    // kind which sort of domain it matched.
    const bool toGateway = IsLocalDomain(local, msg.GetRecipient(), kind, false) && kind == kGatewayDomain;
    // The account library is optional, so both function pointers are tested before either is
    // called.
    if (!msg.IsRedirected() && !sender.empty() && !toGateway && IsUserLibraryLoaded() && db.QN_GetByEmail &&
        db.QN_GetLocalOnly) {
        const int idx = db.QN_GetByEmail(sender.c_str());
        // A negative index means that no account has this address, and such a sender is not
        // restricted.
        if (idx >= 0 && db.QN_GetLocalOnly(idx)) {
            Log(FormatTableText(9396, "[ROUTER] Account is not allowed to send outbound mail."));
            const std::string mailbox = msg.GetSenderMailbox();
            RefuseToSender(msg, sender, S() ? S()->GetFilesLocalOnly() : std::string("loconly.rsp"));
            msg.SetSender(mailbox + "@" + LocalDomain);
            DropMessage();
            return true;
        }
    }
    if (port_ && port_->IsAddressSuppressed(LocalDomain, sender)) {
        Log(FormatTableText(9339, "[ROUTER] Message sent to domain %s by %s rejected due to suppression file match.",
                            LocalDomain, sender));
        // Here the message is kept in the bad-message queue whether or not its sender is told,
        // unlike the local-only case, which deletes it.
        if (port_->InformSuppressed(LocalDomain))
            RefuseToSender(msg, sender, S() ? S()->GetFilesRefusalMessage() : std::string("refusal.rsp"));
        else
            Log(FormatTableText(9331, "[ROUTER] %s will NOT be informed of message rejection.", sender));
        MoveToBadQueue(9380, "[ROUTER] Message moved to <%s>");
        return true;
    }
    const std::string& list = msg.GetMailingList();
    // Only a message that came through a list has a list name; for others this check is skipped.
    if (!list.empty() && port_ && port_->IsListSenderBlocked(list, sender)) {
        Log(FormatTableText(9340, "[ROUTER] Message sent to list %s by %s rejected due to list suppression file match.",
                            list, sender));
        MoveToBadQueue(9380, "[ROUTER] Message moved to <%s>");
        return true;
    }
    return false;
}

// Turns a locked file into an envelope and a host to call. The message must have been taken by
// LoadNextMessage, which sets RouteFileName and the slip's recipients. Each early return follows a
// call that has posted the session's end.
void SmtpClient::StartDelivery(const std::string& path) {
    Rfc822 msg(path, {S(), nullptr});
    Log("Parsing Message <" + path + ">");
    if (!msg.ParseHeaders(false, "", 0)) {
        Log(FormatTableText(9398, "Message missing TO field or has invalid FROM or exceeds max hop count setting."));
        Log(FormatTableText(9341, "[RFC822] Error parsing <%s>", path));
        MoveToBadQueue(9342, "[RFC822] Message moved to <%s>");
        return;
    }
    const bool hasRoute = RouteFileExists(RouteFileName);
    Log(msg.GetSender().empty() ? std::string("From: (sender not specified)") : "From: " + msg.GetSender());
    Log("To: " + msg.GetRecipient());
    Log(HasPrefixNoCase(msg.GetRecipient(), "Quillon") ? std::string("Subject: <censored>")
                                                     : "Subject: " + msg.GetSubject());
    Log("Message-Id: " + msg.GetMessageId());
    std::uint32_t port = SmtpOutPort;
    if (hasRoute) {
        // The slip's port is held in a local until the policy checks have passed; only then does
        // it replace SmtpOutPort.
        port = static_cast<std::uint32_t>(ReadRoutePort(RouteFileName, static_cast<long>(SmtpOutPort)));
        Log("Route Slip Host: " + ReadRouteHost(RouteFileName));
        Log("Route Slip Port: " + std::to_string(port));
    }
    if (StoppedByPolicy(msg)) return;
    redirected_ = msg.IsRedirected();
    listName_ = msg.GetMailingList();
    listMember_ = msg.GetRecipient();
    // Two senders are kept: sender_ is the one shown and told of failures, mailFrom_ is the one
    // given in MAIL.
    sender_ = Cut(msg.GetSender(), kSenderFieldMax);
    SetFrom(sender_);
    if (!msg.GetMailingList().empty()) {
        // A list's copies go out from its notification address, so that the
        // members' bounces reach the list's owner, not the poster.
        mailFrom_ = Cut(EnvelopeAddress(msg.GetSender()), kSenderFieldMax);
    } else {
        auto stored = StoredReturnPath(path);
        // A stored but empty return path is used as it is; only a file without that header falls
        // back to the parsed one.
        mailFrom_ = Cut(stored ? *stored : msg.GetReturnPath(), kSenderFieldMax);
    }
    // Without a slip the message has the one recipient of its header; with one, LoadNextMessage
    // has read them already.
    if (!hasRoute) AddRecipient(msg.GetRecipient());
    // SendNextRecipient uses up recipients_, so this full list lets ResetForNextHost offer
    // everybody to the next host.
    allRecipients_ = recipients_;

    std::string host;
    // Spooling everything to the gateway does not apply to LAN delivery. A host named in the slip,
    // read next, overrides either choice.
    if (Yes(setting::kDomainSpoolAllMail) && !LanDomainDelivery) host = Gateway();
    else host = msg.GetRecipientHost();
    if (hasRoute) {
        std::string routed = ReadRouteHost(RouteFileName);
        if (!routed.empty()) host = routed;
        ignoreRcptErrors_ = ReadIgnoreRcptErrors(RouteFileName);
        SmtpOutPort = port;
    }
    host = TrimBlanks(host);
    if (!host.empty() && host.front() == '[') host.erase(0, 1);
    if (!host.empty() && host.back() == ']') host.pop_back();
    if (host.empty()) {
        Log(FormatTableText(9399, "No domain to send message to!"));
        MoveToBadQueue(9342, "[RFC822] Message moved to <%s>");
        return;
    }
    // With MX records turned off the host itself is called, on the port chosen above.
    if (Yes(setting::kDomainUseMXRecords)) ConnectToDomain(host);
    else Connect(host, SmtpOutPort);
}

// Keeps the list sorted without regard to case. An equal address is inserted after the one already
// there, so duplicates are not merged; a blank address is ignored.
void SmtpClient::AddRecipient(std::string_view address) {
    std::string a = Cut(TrimBlanks(address), kSenderFieldMax);
    if (a.empty()) return;
    auto at = std::upper_bound(recipients_.begin(), recipients_.end(), a,
                               [](const std::string& x, const std::string& y) { return LowerAscii(x) < LowerAscii(y); });
    recipients_.insert(at, a);
    toField_ = a;
    SetTo(a);
}

// Sets the shown sender and the envelope sender alike, where StartDelivery may give them different
// values.
void SmtpClient::SetSender(std::string_view sender) {
    sender_ = Cut(std::string(sender), kSenderFieldMax);
    mailFrom_ = sender_;
    SetFrom(sender_);
}

// ---- name resolution ----

void SmtpClient::ConnectToDomain(std::string_view domain) {
    RemoteHost = Cut(std::string(domain), kRemoteHostMax);
    // A numeric address has no exchangers and without a DNS server none can be asked for; both
    // cases go straight to Connect.
    if (!IsDottedIpv4(RemoteHost) && !DnsServer.empty()) {
        Log("MX-record resolution of [" + RemoteHost + "] in progress (DNS Server: " + DnsServer + ")...");
        ResolveMx(RemoteHost);
        return;
    }
    Connect(RemoteHost, SmtpOutPort);
}

// Fills mx_ from the cache or asks the DNS server. A cache hit takes the same road as later
// retries: WM_NEXTMX resets the connection state, and Connect with an empty host takes the first
// entry.
void SmtpClient::ResolveMx(const std::string& domain) {
    const UnlessPacket* cache = port_ ? port_->MxCache() : nullptr;
    if (cache && FindInMxCache(*cache, domain, mx_)) {
        std::string file = S() ? S()->GetFilesMxCache() : std::string("mxcache.dat");
        for (char& c : file) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        Log("Match to " + file + " file:");
        for (const std::string& e : mx_.Entries()) Log(e);
        StopCountdown(WM_DNSTIMER);
        plat::PostMessage(Handle(), WM_NEXTMX, 0, 0);
        return;
    }
    SendQuery(domain, kDnsTypeMx);
}

// Starts one query and its countdown. Exactly one of mxPending_ and aPending_ is set afterwards,
// and both ReadDnsReply and EvDnsTick read from them what was asked.
void SmtpClient::SendQuery(const std::string& name, std::uint16_t type) {
    const bool mx = type == kDnsTypeMx;
    if (!mx) Log("A-record resolution of [" + name + "] in progress (DNS Server: " + DnsServer + ")...");
    // The inactivity timer rests during a lookup, whose own countdown sets the bound.
    StopCountdown(WM_INACTIVITYTIMER);
    StopCountdown(WM_DNSTIMER);
    CountdownMessage = WM_DNSTIMER;
    TimeoutCaption = mx ? "MX-Record Timeout" : "A-Record Timeout";
    SetGroupCaption(TimeoutCaption);
    // MX and A queries have separate time-outs. DnsTimeout keeps the starting value for the log
    // line, while DnsSeconds counts down.
    DnsSeconds = DnsTimeout = S() ? (mx ? S()->GetTimeoutsDnsInt() : S()->GetTimeoutsARecordInt()) : 10;
    StartCountdown(WM_DNSTIMER, 1);
    mxPending_ = mx;
    aPending_ = !mx;
    // The count starts again with each query, so each one may log a few stray packets.
    ignoredDatagrams_ = 0;
    // A query that cannot be sent is waited for like a lost one: the
    // countdown moves on to the next try.
    if (!dns_.Send(Handle(), name, type, DnsServer, dnsPort_)) Log("DNS query for [" + name + "] could not be sent.");
}

// Other events and errors are left to the countdown, which treats them like an answer that never
// came.
void SmtpClient::OnDnsSocketEvent(unsigned event, unsigned error) {
    if (event == plat::FD_READ && error == 0) ReadDnsReply();
}

void SmtpClient::ReadDnsReply() {
    DnsReply reply;
    DnsMatch match;
    // A datagram that does not match leaves the countdown and the pending flags alone, so the wait
    // for the true answer goes on.
    if (!dns_.Receive(reply, match)) {
        // A flood of stray datagrams writes a few lines, not one each.
        if (match == DnsMatch::kUnreadable || match == DnsMatch::kAccepted || ++ignoredDatagrams_ > kDnsIgnoredLogged)
            return;
        switch (match) {
        case DnsMatch::kWrongId: Log(DnsResultText(kDnsOutdated)); break;
        case DnsMatch::kWrongSource: Log("Packet from an address other than the DNS server asked was ignored."); break;
        case DnsMatch::kWrongQuestion: Log("Packet from DNS server answered another question and was ignored."); break;
        case DnsMatch::kUnreadable:
        case DnsMatch::kAccepted: break;
        }
        return;
    }
    // Only an accepted reply stops the wait.
    StopCountdown(WM_DNSTIMER);
    if (mxPending_) {
        // The A query that may follow has its full number of attempts again.
        dnsAttempt_ = 1;
        mxPending_ = false;
        std::vector<std::string> lines;
        int ttl = S() ? S()->GetTimeoutsTimeToLiveInt() : 60;
        int result = ReadMxAnswer(reply, RemoteHost, LocalDomain, Yes(setting::kDomainUseMXARecords), ttl, mx_, lines);
        for (const std::string& l : lines) Log(LoggablePeerText(l, kDnsLogLineMax));
        std::string host;
        if (result == kDnsOk && TakeNextMx(host)) {
            // From here RemoteHost is the exchanger; if no exchanger was found it is still the
            // domain, which is then called itself.
            RemoteHost = Cut(host, kRemoteHostMax);
        } else {
            // The lookup succeeded but left no usable entry, so the log must not report success.
            if (result == kDnsOk) result = kDnsNoRecords;
            Log(DnsResultText(result));
            // When the message can be returned, ReturnToSender clears haveMessage_ and EndSession
            // does not queue it again. A message with a route slip stays this session's, and
            // EndSession deals with it.
            if (result == 8403 && Yes(setting::kDomainImmediateReturn)) {
                if (ReturnToSender(true)) Log("Message will be returned to sender during next queue run");
                Aborting = true;
                EndSession();
                return;
            }
        }
        Connect(RemoteHost, SmtpOutPort);
        return;
    }
    if (aPending_) {
        dnsAttempt_ = 1;
        aPending_ = false;
        AAnswer a;
        int result = ReadAAnswer(reply, RemoteHost, a);
        if (result != kDnsOk) {
            Log(DnsResultText(result));
            if (Kind() == kSmtpOutboundSession && !LanDomainDelivery && !ConnectingToGateway) {
                unsigned next = WM_NEXTMX;
                // With no exchanger left the setting chooses between ending the session, where
                // EndSession requeues the message under the same setting, and trying the gateway.
                if (mx_.Empty()) next = Yes(setting::kDomainRequeueUndeliverables) ? WM_SESSIONEND : WM_USEGATEWAY;
                plat::PostMessage(Handle(), next, 0, 0);
            } else {
                plat::PostMessage(Handle(), WM_SESSIONEND, 0, 0);
            }
            return;
        }
        // The name is handed on for display before RemoteHost is overwritten with the address.
        SetRemoteHost(RemoteHost);
        RemoteHost = a.address;
        SetRemoteIp(a.address);
        SetSessionCaption(a.owner);
        // Whole minutes, rounded down: 3599 seconds give 59, and anything under 60 gives 0.
        int minutes = static_cast<int>(a.ttl / 60);
        Log(LoggablePeerText("D=" + a.owner + " TTL=(" + std::to_string(minutes) + ") A=[" + a.address + "]",
                             kDnsLogLineMax));
        if (LiveIpCache* cache = IpCache()) cache->Learn(a.owner, a.address, minutes);
        // For the other kinds of session the answer is only recorded here; no connection is
        // opened.
        if (Kind() == kSmtpOutboundSession || Kind() == kDequeueSession) OpenConnection(RemoteHost, SmtpOutPort);
    }
}

// Takes the first entry off mx_, so an exchanger is tried once per filling of the list. False,
// with TimeToLive at 0, means that none is left.
bool SmtpClient::TakeNextMx(std::string& host) {
    TimeToLive = 0;
    auto entry = mx_.TakeFirst();
    if (!entry) return false;
    Log("Attempting MX: " + *entry);
    MxEntryParts p = SplitMxEntry(*entry);
    // An entry with an address spares the A query. The name is then shown, and the address goes to
    // Connect.
    if (!p.address.empty()) {
        host = p.address;
        SetRemoteHost(p.domain);
        SetSessionCaption(p.domain);
    } else {
        host = p.host;
    }
    // Connect leaves this name in place when it is given an address, so later comparisons with the
    // gateway still have a name.
    hostField_ = p.host;
    TimeToLive = p.ttlMinutes;
    return true;
}

// Tries the cheapest source of an address first: the text itself, the live cache, the hosts file,
// then DNS. True means that the attempt is under way, not that it is connected; after false the
// next host has been arranged or the session ended, so callers just return.
bool SmtpClient::Connect(std::string host, std::uint32_t port) {
    const std::string gateway = Gateway();
    const int kind = Kind();
    const bool canUseGateway = kind != kPopBeforeSendSession && kind != kDequeueSession &&
                               kind != kRoundfetchSession && kind != kSweepboxSession;
    ConnectingToGateway = canUseGateway && !gateway.empty() && EqualsNoCase(host, gateway);
    if (ConnectingToGateway && RouteFileExists(RouteFileName)) {
        std::string deliverTo = ReadRouteHost(RouteFileName);
        // A slip that names another host must not have its message carried off to the gateway; the
        // session ends instead.
        if (!deliverTo.empty() && !EqualsNoCase(deliverTo, gateway)) {
            Aborting = true;
            EndSession();
            return false;
        }
    }
    // The gateway gets one try per message: GatewayAllowed is cleared when it is used below. LAN
    // delivery is exempt.
    if (ConnectingToGateway && !GatewayAllowed && !LanDomainDelivery) {
        Aborting = true;
        EndSession();
        return false;
    }
    if (kind == kSmtpOutboundSession) {
        ClientState = 0;
        std::string next;
        // An empty host is the sign to take the next exchanger, as WM_NEXTMX does; when none is
        // left the session ends just below.
        if (host.empty() && TakeNextMx(next)) {
            host = next;
            ConnectingToGateway = false;
        }
    }
    if (host.empty()) {
        Aborting = true;
        EndSession();
        return false;
    }
    if (ConnectingToGateway) {
        Log("Attempting to send message to gateway.");
        GatewayAllowed = false;
        hostField_ = host;
    }
    Log("Attempting " + std::string(KindInfo(kind).connectWord) + " connection to [" + host + " : " +
        std::to_string(port) + "]");
    RemoteHost = Cut(host, kRemoteHostMax);
    SmtpOutPort = port;
    // A name always replaces the old one. An address does so only when there is nothing to
    // replace, so the exchanger's name from TakeNextMx survives.
    if (hostField_.empty() || !IsDottedIpv4(host)) hostField_ = host;
    if (IsDottedIpv4(host)) return OpenConnection(host, port);
    if (LiveIpCache* cache = IpCache()) {
        if (auto cached = cache->Find(host)) {
            SetRemoteIp(*cached);
            SetRemoteHost(host);
            SetSessionCaption(host);
            Log("Cache hit on [" + host + "]; IP = [" + *cached + "]");
            RemoteHost = *cached;
            return OpenConnection(*cached, port);
        }
    }
    std::string hostsFile = S() ? S()->GetFilesHostsFile() : std::string("/etc/hosts");
    if (auto match = FindInHostsFile(hostsFile, host)) {
        SetRemoteIp(match->address);
        SetRemoteHost(match->name);
        SetSessionCaption(match->name);
        RemoteHost = match->name;
        std::string upper = hostsFile;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        Log("Match to " + upper + " file - " + match->name + " = " + match->address);
        // The match is handled through a posted message, so this call returns true before the
        // connection is opened. The address waits in hostsAddress_, as RemoteHost still holds the
        // name for the log.
        hostsAddress_ = match->address;
        plat::PostMessage(Handle(), WM_HOSTRESOLVED, 0, 0);
        return true;
    }
    SendQuery(host, kDnsTypeA);
    return true;
}

// On failure TryNextHost has already chosen what comes next, so a caller must not pick another
// host itself.
bool SmtpClient::OpenConnection(const std::string& address, std::uint32_t port) {
    if (OpenStream(address, port)) return true;
    TryNextHost();
    return false;
}

// Runs with each tick of the countdown and acts only when the time is used up; a paused session
// does not count.
void SmtpClient::EvDnsTick() {
    if (Paused || CountDown(DnsSeconds)) return;
    StopCountdown(WM_DNSTIMER);
    Log(std::to_string(DnsTimeout) + " second wait for DNS response exceeded (attempt " + std::to_string(dnsAttempt_) +
        " of " + std::to_string(maxDnsAttempts_) + ").");
    ++dnsAttempt_;
    // The flags are cleared before a retry sets them again, so the kind of the lost query is
    // remembered here.
    const bool wasMx = mxPending_, wasA = aPending_;
    mxPending_ = aPending_ = false;
    dns_.Forget();
    if (wasMx) {
        // With three attempts allowed, the time-outs raise dnsAttempt_ to 2, 3 and 4, and the
        // third one gives up.
        if (dnsAttempt_ > maxDnsAttempts_) {
            dnsAttempt_ = 1;
            // LAN delivery calls the domain directly when no MX answer comes; other mail goes to
            // the gateway.
            if (LanDomainDelivery) Connect(RemoteHost, SmtpOutPort);
            else Connect(Gateway(), SmtpOutPort);
            return;
        }
        DnsServer = SelectDnsServer();
        ConnectToDomain(RemoteHost);
        return;
    }
    if (wasA) {
        if (dnsAttempt_ > maxDnsAttempts_) {
            dnsAttempt_ = 1;
            Aborting = true;
            EndSession();
            return;
        }
        // Connect used up the gateway's one try before it asked for the address. Without this it
        // would refuse the repeated lookup and end the session.
        if (Kind() == kSmtpOutboundSession && ConnectingToGateway) GatewayAllowed = true;
        DnsServer = SelectDnsServer();
        Connect(RemoteHost, SmtpOutPort);
    }
}

// Puts the connection and dialogue back to their start for another host. The message, its lock,
// the remaining exchangers, GatewayAllowed, delivered_ and transientFailure_ are kept, as they
// belong to the message and not to the connection.
void SmtpClient::ResetForNextHost() {
    if (StreamSock) StreamSock->Close();
    for (unsigned m : {WM_CONNECTTIMER, WM_PROTOCOLTIMER, WM_DNSTIMER}) StopCountdown(m);
    ConnectSeconds = S() ? S()->GetTimeoutsConnectInt() : 30;
    ProtocolSeconds = S() ? S()->GetTimeoutsProtocolInt() : 30;
    DnsSeconds = S() ? S()->GetTimeoutsDnsInt() : 10;
    ResetInactivityTimer();
    ClientState = 0;
    TransferPhase = 1;
    TransferMode = 1;
    InFile.close();
    Connected = Aborting = quitReceived_ = ConnectingToGateway = ehloSent_ = sizeOffered_ = false;
    RecipientInProgress = false;
    // Recipients already offered to the last host are offered again, since no host has taken the
    // text yet.
    recipients_ = allRecipients_;
    IoBuffer.clear();
    reader_.Reset();
    unloggedLines_ = 0;
    Deadline = 0;
}

// Chooses what follows a failed connection: the next exchanger, then the gateway, then the end of
// the session.
void SmtpClient::TryNextHost() {
    ResetForNextHost();
    if (delivered_ || !haveMessage_) {
        // Set after the reset, which clears it. A message already taken makes this a good ending,
        // whatever became of the connection.
        if (delivered_) quitReceived_ = true;
        Aborting = !delivered_;
        EndSession();
        return;
    }
    const std::string gateway = Gateway();
    if (!mx_.Empty()) {
        plat::PostMessage(Handle(), WM_NEXTMX, 0, 0);
    } else if (Kind() == kSmtpOutboundSession && GatewayAllowed && !gateway.empty() &&
               !EqualsNoCase(hostField_, gateway)) {
        plat::PostMessage(Handle(), WM_USEGATEWAY, 0, 0);
    } else {
        Aborting = true;
        EndSession();
    }
}

plat::LRESULT SmtpClient::WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) {
    switch (msg) {
    case WM_NEXTMX:
        // A posted message can arrive after the session has ended; it must not open a new
        // connection.
        if (Ending) return 0;
        if (delivered_ || !haveMessage_) {
            // The peer closed after the message was taken: nothing is left to send.
            quitReceived_ = delivered_;
            Aborting = !delivered_;
            EndSession();
            return 0;
        }
        ResetForNextHost();
        Connect("", SmtpOutPort);
        return 0;
    case WM_USEGATEWAY: {
        if (Ending) return 0;
        // The reset clears ConnectingToGateway, and Connect sets it again from the host it is
        // given.
        ResetForNextHost();
        std::string gateway = Gateway();
        if (gateway.empty()) {
            Aborting = true;
            EndSession();
            return 0;
        }
        // The gateway is called on the configured port, not on one that a route slip gave for its
        // own host.
        Connect(gateway, S() ? static_cast<std::uint32_t>(S()->GetPortsSmtpOutInt()) : SmtpOutPort);
        return 0;
    }
    case WM_HOSTRESOLVED:
        if (Ending) return 0;
        StopCountdown(WM_DNSTIMER);
        Log("Host [" + RemoteHost + "] resolved to [" + hostsAddress_ + "]");
        // Swapped only after the log line, which shows the name and the address together.
        RemoteHost = hostsAddress_;
        OpenConnection(hostsAddress_, SmtpOutPort);
        return 0;
    default: return TcpWnd::WindowProc(msg, wParam, lParam);
    }
}

// ---- the dialogue ----

bool SmtpClient::SendCommand(int id, std::initializer_list<ReplyArg> args) {
    // The logged line and the sent one are the same text. False means that the line did not go
    // out, and callers then leave the dialogue at once.
    std::string line = FormatSmtpText(S(), id, args);
    Log(line);
    return SendLine(line + "\r\n") == kSendDone;
}

// Offers one recipient per call. For two, the first goes out in kStateMail, whose 250 leads back
// here; the second goes out in kStateLastRcpt, whose 250 leads to DATA. An empty list ends the
// session, as there is nobody to send to.
void SmtpClient::SendNextRecipient() {
    if (recipients_.empty()) {
        ClientState = 0;
        Aborting = true;
        EndSession();
        return;
    }
    std::string r = recipients_.front();
    recipients_.erase(recipients_.begin());
    toField_ = r;
    SetTo(r);
    RecipientInProgress = true;
    ClientState = recipients_.empty() ? kStateLastRcpt : kStateMail;
    // The comment and brackets are taken off for the command only; toField_ and the display keep
    // the full text.
    SendCommand(kSmtpClientRcpt, {RecipientForRcpt(r)});
}

void SmtpClient::SendText() {
    Log("Sending <" + messageFile_ + "> to [" + (StreamSock ? StreamSock->PeerAddress() : std::string()) + "]");
    // Set before the text goes, so that the next 250 is read as the server's acceptance of the
    // message.
    ClientState = kStateText;
    TransferStart = SteadyMs();
    BytesTransferred = 0;
    ShowTransferRate();
    if (!BeginFileTransfer(messageFile_)) {
        Log("Message file <" + messageFile_ + "> could not be opened.");
        Aborting = true;
        EndSession();
        return;
    }
    // The first write event is posted by hand to set the transfer going; this class leaves the
    // message to TcpWnd.
    plat::PostMessage(Handle(), plat::WM_SOCKETNOTIFY, StreamSock->Handle(),
                      plat::MakeSelectLParam(plat::FD_WRITE, 0));
}

// Works through each whole line in IoBuffer. Only the last line of a reply moves the dialogue; the
// lines before it are logged and searched for SIZE.
void SmtpClient::ProcessReply() {
    // The bytes stay in IoBuffer and are read at a later call.
    if (BusyCount > 0 || TransferMode == 2) return;
    while (!Ending) {
        std::string line;
        bool last = false;
        switch (reader_.Next(IoBuffer, line, last)) {
        case SmtpReplyReader::Status::kLine: break;
        case SmtpReplyReader::Status::kNeedMore:
            // A reply that has begun must end within the protocol time-out,
            // however slowly its bytes come.
            if ((reader_.InReply() || !IoBuffer.empty()) && Deadline == 0) Deadline = SteadyMs() + ReplySeconds() * 1000;
            return;
        // This and the next two cases bound what a server can make the session hold: the length of
        // a line, the lines of a reply and its bytes.
        case SmtpReplyReader::Status::kOverlongLine:
            EndOverBadReply("A reply line from the server is longer than " + std::to_string(kSmtpReplyLineMax) +
                            " characters; session ended, the message stays queued.");
            return;
        case SmtpReplyReader::Status::kTooManyLines:
            EndOverBadReply("A reply from the server runs past " + std::to_string(kSmtpReplyLinesMax) +
                            " lines; session ended, the message stays queued.");
            return;
        case SmtpReplyReader::Status::kTooLong:
            EndOverBadReply("A reply from the server runs past " + std::to_string(kSmtpReplyBytesMax) +
                            " bytes; session ended, the message stays queued.");
            return;
        }
        // The reply is complete, so its time limit is lifted; the next reply sets a new one when
        // it begins.
        if (last) Deadline = 0;
        // A long reply shows its first lines and its last one.
        if (reader_.Lines() <= kSmtpReplyLinesLogged) {
            Log(LoggablePeerText(line));
        } else if (!last) {
            ++unloggedLines_;
        } else {
            Log("(" + std::to_string(unloggedLines_) + " more lines of this reply not logged)");
            Log(LoggablePeerText(line));
        }
        if (last) unloggedLines_ = 0;
        if (!last) {
            if (ehloSent_ && (HasPrefixNoCase(line, "250-SIZE") || HasPrefixNoCase(line, "250 SIZE"))) sizeOffered_ = true;
            continue;
        }
        // A line shorter than three characters gives code 0, which matches no case below and goes
        // to HandleFailure.
        const int code = line.size() >= 3 ? std::atoi(line.substr(0, 3).c_str()) : 0;
        if (code == 220) {
            // A greeting is the start of the dialogue; in these states it would send HELO again in
            // the middle of it.
            if (ClientState == kStateHelo || ClientState == kStateText) {
                Log("Unexpected greeting from the server.");
                Aborting = true;
                EndSession();
                return;
            }
            std::string helo = S() ? S()->GetHeloDomainName() : LocalDomain;
            // Remembers that EHLO was sent, so that HandleFailure can fall back to HELO and SIZE
            // lines are looked for.
            ehloSent_ = Yes(setting::kSpecialESmtpAllowed);
            ClientState = kStateHelo;
            if (!SendCommand(ehloSent_ ? kSmtpClientEhlo : kSmtpClientHelo, {helo})) return;
            continue;
        }
        if (code == 250 || code == 251 || code == 252) {
            switch (ClientState) {
            case kStateHelo:
                if (DequeueSignal && DequeueAfterHelo) {
                    Log("Sending dequeue string now");
                    // The dequeue string stands in for the message: the 250 that answers it leads
                    // to QUIT like the one after a text.
                    ClientState = kStateText;
                    std::string dequeue = S() ? S()->GetDequeueString() : std::string();
                    Log(dequeue);
                    if (SendLine(dequeue + "\r\n") != kSendDone) return;
                    break;
                }
                // Catches SIZE on the reply's last line; the loop above sees only the lines before
                // it.
                if (ehloSent_ && HasPrefixNoCase(line, "250 SIZE")) sizeOffered_ = true;
                {
                    std::string from = mailFrom_;
                    // An empty sender is replaced by the configured one; if that is empty too,
                    // MAIL goes out with none.
                    if (from.empty() && S()) from = S()->GetForceFrom();
                    ClientState = kStateMail;
                    bool sent = sizeOffered_
                                    ? SendCommand(kSmtpClientMailSize, {from, static_cast<long long>(TransferTotal)})
                                    : SendCommand(kSmtpClientMail, {from});
                    if (!sent) return;
                }
                break;
            // This state covers the 250 to MAIL and to each recipient but the last, since both are
            // followed by another RCPT.
            case kStateMail: SendNextRecipient(); break;
            case kStateLastRcpt:
                ClientState = kStateData;
                if (!SendCommand(kSmtpClientData)) return;
                break;
            case kStateText:
                if (haveMessage_) {
                    // The server has taken the message, so its files go at once, before QUIT. If
                    // the connection breaks after this, no later run can send it a second time.
                    std::remove(messageFile_.c_str());
                    if (RouteFileExists(RouteFileName)) std::remove(RouteFileName.c_str());
                    std::remove(lockFile_.c_str());
                }
                // From here on no failure may lead to a new host or to a requeue; TryNextHost,
                // WM_NEXTMX and EndSession all check this flag.
                delivered_ = true;
                ClientState = kStateQuit;
                if (!SendCommand(kSmtpClientQuit)) return;
                break;
            default:
                Log("Reply does not fit the dialogue.");
                Aborting = true;
                EndSession();
                return;
            }
            continue;
        }
        if (code == 354) {
            SendText();
            // Leaves the loop while the text goes out; the server's verdict comes in a later call.
            return;
        }
        if (code == 221) {
            // Makes EndSession write the good closing line and lets it take the next message after
            // a delivery.
            quitReceived_ = true;
            Aborting = true;
            EndSession();
            return;
        }
        HandleFailure(code, line);
        return;
    }
}

// A setting of 0 or less becomes 30, so a deadline never falls due at the moment it is set.
int SmtpClient::ReplySeconds() const {
    const int seconds = S() ? S()->GetTimeoutsProtocolInt() : 30;
    return seconds > 0 ? seconds : 30;
}

// Ends a session whose replies cannot be followed. The failure counts as a passing one, and
// haveMessage_ stays set, so EndSession keeps the message or requeues it.
void SmtpClient::EndOverBadReply(std::string_view why) {
    Log(why);
    transientFailure_ = true;
    // What is left of the broken reply must not be read as the start of another.
    IoBuffer.clear();
    Aborting = true;
    EndSession();
}

// Collects the facts and lets DecideFailure choose. Three answers carry on the same dialogue; the
// rest say QUIT first and then change host, return the message or end.
void SmtpClient::HandleFailure(int code, const std::string& line) {
    (void)line;
    FailureFacts f;
    f.code = code;
    f.clientState = ClientState;
    f.ehloSent = ehloSent_;
    f.ignoreRcptErrors = ignoreRcptErrors_;
    f.transientBefore = transientFailure_;
    f.outbound = Kind() == kSmtpOutboundSession;
    f.mxLeft = !mx_.Empty();
    f.hasRouteSlip = RouteFileExists(RouteFileName);
    f.nextMxOnError = Yes(setting::kDomainNextMXOnError);
    f.spoolUndeliverable = Yes(setting::kDomainSpoolUndeliverableMail);
    f.requeueUndeliverables = Yes(setting::kDomainRequeueUndeliverables);
    std::string gateway = Gateway();
    // Like is compared with like: a gateway given as an address against RemoteHost, one given as a
    // name against the name in hostField_.
    std::string failing = IsDottedIpv4(gateway) ? RemoteHost : hostField_;
    f.failingHostIsGateway = !gateway.empty() && EqualsNoCase(failing, gateway);
    bool transientNow = false;
    FailureAction action = DecideFailure(f, transientNow);
    switch (action) {
    case FailureAction::kSendHelo:
        // Cleared so that a second refusal is not taken for a refused EHLO again.
        ehloSent_ = false;
        SendCommand(kSmtpClientHelo, {S() ? S()->GetHeloDomainName() : LocalDomain});
        return;
    case FailureAction::kSkipRecipient: SendNextRecipient(); return;
    case FailureAction::kSendData:
        ClientState = kStateData;
        SendCommand(kSmtpClientData);
        return;
    default: break;
    }
    // Kept across hosts, as ResetForNextHost does not clear it: DecideFailure learns at the next
    // host that an earlier one failed only for the moment.
    if (transientNow) transientFailure_ = true;
    if (!SendCommand(kSmtpClientQuit)) return;
    switch (action) {
    case FailureAction::kNextMx:
        // Closes the stream straight after QUIT, without waiting for the 221.
        ResetForNextHost();
        plat::PostMessage(Handle(), WM_NEXTMX, 0, 0);
        return;
    case FailureAction::kGateway:
        ResetForNextHost();
        plat::PostMessage(Handle(), WM_USEGATEWAY, 0, 0);
        return;
    case FailureAction::kReturnTemporary:
    case FailureAction::kReturnPermanent:
        ClientState = 0;
        // Called before EndSession, because it clears haveMessage_ and so keeps the message from
        // being requeued as well.
        ReturnToSender(action == FailureAction::kReturnPermanent);
        break;
    default: ClientState = 0; break;
    }
    Aborting = true;
    EndSession();
}

// Hands a refused message to the return code and answers whether a notice was sent. A dequeue
// session has no message to return.
bool SmtpClient::ReturnToSender(bool permanent) {
    if (!haveMessage_ || DequeueSignal) return false;
    // A routed list's copy serves a whole group of members: one refusal
    // returns nothing and deletes nothing.
    if (RouteFileExists(RouteFileName)) return false;
    auto log = [this](std::string_view t) { Log(std::string(t)); };
    if (permanent) PruneBouncingMember();   // list mail gets no failure notice either way
    bool sent = ReturnMessageToSender(Failed(), Retry(), permanent, NoticeToSender(), TranscriptLines().Lines(), log);
    // Cleared whatever the result, so EndSession will not remove the lock; its path went along in
    // Failed().
    haveMessage_ = false;
    return sent;
}

// The function returned holds a plain pointer to the port, so it must not outlive this client.
// Without a port it is empty.
NoticeSender SmtpClient::NoticeToSender() const {
    if (!port_) return {};
    return [port = port_.get()](const NoticeRequest& n) { return port->Notice(n); };
}

// Passes the transcript on, from which the port can judge the member's failure. Mail that came
// through no list is left alone.
void SmtpClient::PruneBouncingMember() {
    if (listName_.empty() || listMember_.empty() || !port_) return;
    auto log = [this](std::string_view t) { Log(std::string(t)); };
    port_->PruneListMember(listName_, listMember_, TranscriptLines().Lines(), log);
}

void SmtpClient::OnConnectFailed() {
    // After a refused connect the gateway is tried once, ahead of the
    // remaining exchangers; without a gateway the next exchanger follows.
    const std::string gateway = Gateway();
    // Ends the session when the gateway has had its try, is the host that just failed, or does not
    // apply to this kind.
    if (Kind() != kSmtpOutboundSession || !GatewayAllowed || ConnectingToGateway ||
        (!gateway.empty() && EqualsNoCase(RemoteHost, gateway))) {
        Aborting = true;
        EndSession();
        return;
    }
    ResetForNextHost();
    // An empty gateway name works here too: Connect takes an empty host as the call for the next
    // exchanger.
    Connect(gateway, SmtpOutPort);
}

void SmtpClient::OnSendComplete() {
    // SendNextMessage measures this count against the limit per session.
    ++MessageCount;
    if (port_) port_->CountSent();
}

void SmtpClient::OnTimeout() {
    // The reply deadline is checked first, since it also fires on a server that keeps sending a
    // little at a time and would otherwise be taken for a silent one.
    if (Deadline != 0 && SteadyMs() >= Deadline) {
        EndOverBadReply("A reply from the server did not end within " + std::to_string(ReplySeconds()) +
                        " seconds; session ended, the message stays queued.");
        return;
    }
    Log("Connection timed out!");
    // Only a host that was never reached is swapped for the gateway, and not when the gateway is
    // itself that host, which would repeat the same attempt.
    if (!Connected && Yes(setting::kDomainSpoolUndeliverableMail) && !delivered_) {
        std::string gateway = Gateway();
        if (!gateway.empty() && !EqualsNoCase(RemoteHost, gateway)) {
            Log("Spooling mail to default gateway");
            ResetForNextHost();
            Connect(gateway, S() ? static_cast<std::uint32_t>(S()->GetPortsSmtpOutInt()) : SmtpOutPort);
            return;
        }
    }
    Aborting = true;
    EndSession();
}

// Ignored while a file is being moved, so the session does not end halfway through it.
void SmtpClient::Disconnect() {
    if (BusyCount > 0) return;
    Aborting = true;
    EndSession();
}

// Gives up the claim on the message but leaves the file where it is; a later run can lock it
// again.
void SmtpClient::ReleaseMessage() {
    if (!lockFile_.empty()) std::remove(lockFile_.c_str());
    haveMessage_ = false;
}

// Reuses this session for another message. False means that the limit is reached or the queue is
// empty, and EndSession then closes for good.
bool SmtpClient::SendNextMessage() {
    int max = S() ? S()->GetMaxSentPerThreadInt() : 0;
    // A limit of 0 or less sets no bound.
    if (max > 0 && MessageCount >= max) return false;
    std::string path;
    if (!LoadNextMessage(path)) return false;
    // Closes the last message's transcript before the next one writes its first line.
    FlushTranscript(false);
    SummaryLines.clear();
    mx_.Clear();
    if (StreamSock) StreamSock->Close();
    for (unsigned m : {WM_CONNECTTIMER, WM_PROTOCOLTIMER, WM_DNSTIMER}) StopCountdown(m);
    ResetForNextHost();
    delivered_ = transientFailure_ = ignoreRcptErrors_ = redirected_ = false;
    mxPending_ = aPending_ = false;
    dns_.Close();
    hostField_.clear();
    // The next message gets its own single try at the gateway.
    GatewayAllowed = Kind() == kSmtpOutboundSession;
    // Replaces a port that the last message's slip may have set.
    SmtpOutPort = S() ? static_cast<std::uint32_t>(S()->GetPortsSmtpOutInt()) : SmtpOutPort;
    BytesTransferred = 0;
    TransferStart = SteadyMs();
    ShowTransferRate();
    StartDelivery(path);
    // True even if StartDelivery has already ended the session again; the outer EndSession then
    // returns without ending it twice.
    return true;
}

// Settles the message, then the session. Callers set quitReceived_ and Aborting beforehand, and
// after the call they return at once, as the window may be gone or another message under way.
void SmtpClient::EndSession() {
    if (Ending) return;
    // The closing line of this connection, read back by the statistics tool.
    Log(FormatSmtpText(S(), quitReceived_ ? kSmtpSessionOk : kSmtpSessionAborted,
                       {static_cast<long long>(BytesTransferred)}));
    BytesTransferred = 0;
    for (unsigned m : {WM_CONNECTTIMER, WM_PROTOCOLTIMER, WM_DNSTIMER}) StopCountdown(m);
    dns_.Close();
    mxPending_ = aPending_ = false;
    if (delivered_) {
        ReleaseMessage();
        // Only a server that answered QUIT after a delivery is followed by another message; Ending
        // is still false, so the session lives on.
        if (quitReceived_ && Kind() == kSmtpOutboundSession && !DequeueSignal && SendNextMessage()) return;
    } else if (haveMessage_ && FileExists(messageFile_)) {
        if (Yes(setting::kDomainRequeueUndeliverables) && !DequeueSignal) {
            auto log = [this](std::string_view t) { Log(std::string(t)); };
            // Runs before ReleaseMessage, so the lock still stands while the message is handled. A
            // list member is pruned only when the retries are given up.
            if (RequeueUndeliverable(Failed(), Retry(), NoticeToSender(), TranscriptLines().Lines(), log) ==
                RequeueOutcome::kGivenUp)
                PruneBouncingMember();
        }
        ReleaseMessage();
    } else if (haveMessage_) {
        // The file has gone, but the lock must still be removed.
        ReleaseMessage();
    }
    FlushTranscript(false);
    // Set before the stream and window are closed, so that a call or posted message arriving on
    // the way finds the session over.
    Ending = true;
    if (StreamSock) StreamSock->Close();
    if (Handle() != 0) plat::DestroyWindow(Handle());
}

// Returns the session as a TcpWnd, so the caller owns it without needing this class's type; the
// port passes into the session's ownership.
std::unique_ptr<TcpWnd> MakeSmtpClient(int sessionNumber, int kind, std::unique_ptr<OutboundPort> port,
                                       SessionHost* host) {
    return std::make_unique<SmtpClient>(sessionNumber, kind, std::move(port), host);
}

}  // namespace qn
