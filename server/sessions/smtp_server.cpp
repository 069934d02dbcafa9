#include "server/sessions/smtp_server.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/dates.h"
#include "foundation/helpers.h"
#include "foundation/local_domains.h"
#include "foundation/queue_names.h"
#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/sysinfo.h"
#include "server/policy/ip_shield.h"
#include "server/policy/relay_rules.h"
#include "server/sessions/session_kind.h"
#include "server/policy/suppression.h"
#include "server/sessions/transcript.h"

namespace qn {
namespace {

constexpr int kWorkFilePriority = 50;
constexpr std::size_t kTranscriptLineMax = 254;
constexpr std::size_t kRecentValueRead = 32;
constexpr std::size_t kUserFieldBuffer = 260;
constexpr const char* kLoopback = "127.0.0.1";
constexpr std::chrono::seconds kFreeSpaceKept{1};

std::string_view StripLineEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}
bool FileThere(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
// fsync of a closed file and its directory, for a server without the worker pool.
bool SyncNow(const std::string& path) {
    const bool ok = plat::SyncPath(path);
    plat::SyncDir(std::filesystem::path(path).parent_path().string());
    return ok;
}
// Without a seal in the process: the held text (if any) becomes the work file here.
bool WriteHeldText(const std::string& path, const std::string* text) {
    if (!text) return true;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text->data(), static_cast<std::streamsize>(text->size()));
    out.close();
    return out.good();
}
std::string FullNameOf(std::string_view address, std::string* email) {
    if (!IsUserLibraryLoaded() || !UserDb().QN_GetByEmail || !UserDb().QN_GetFullName) return {};
    std::string a(address);
    int idx = UserDb().QN_GetByEmail(a.c_str());
    if (idx < 0) return {};
    char buf[kUserFieldBuffer] = {};
    UserDb().QN_GetFullName(idx, buf);
    std::string name(buf);
    if (email && UserDb().QN_GetEmail) {
        char mail[kUserFieldBuffer] = {};
        UserDb().QN_GetEmail(idx, mail);
        *email = mail;
    }
    if (name.empty()) name = " ";  // found, without a name
    return name;
}
// The free space of a directory's file system, asked at most once a second:
// the MAIL commands of many sessions share one look.
// fresh: measured now whatever was kept.
std::optional<plat::DiskSpace> FreeSpaceOf(const std::string& dir, bool fresh = false) {
    struct Kept {
        std::string dir;
        std::chrono::steady_clock::time_point at;
        std::optional<plat::DiskSpace> space;
    };
    thread_local Kept kept;
    const auto now = std::chrono::steady_clock::now();
    if (fresh || kept.dir != dir || now - kept.at >= kFreeSpaceKept) kept = Kept{dir, now, plat::GetDiskSpace(dir)};
    return kept.space;
}
bool AccountExists(const LocalDomainSource& src, std::string_view address) {
    if (src.isAccount) return src.isAccount(std::string(address));
    if (IsUserLibraryLoaded() && UserDb().QN_GetByEmail) return UserDb().QN_GetByEmail(std::string(address).c_str()) >= 0;
    return false;
}

}  // namespace

SmtpServer::SmtpServer(const Setup& setup, SmtpServerIo io, std::string localDomain, std::string remoteIp,
                       int sessionNumber, InboundStore* store, SmtpServices* services)
    : setup_(setup), io_(std::move(io)), store_(store), services_(services), localDomain_(std::move(localDomain)),
      remoteIp_(std::move(remoteIp)),
      sessionNumber_(sessionNumber), alive_(std::make_shared<bool>(true)) {
    pending_ = TakeRoom(kSmtpPieceRoom);
    maxMessageBytes_ = setup_.GetMaxSmtpMessageSizeBytes();
    if (maxMessageBytes_ < 0) maxMessageBytes_ = 0;
}

SmtpServer::~SmtpServer() {
    *alive_ = false;
    CloseWorkFile();
    // Anything still in the work file was never handed on or never answered.
    if (!messageSaved_) DeleteWorkFile();
    KeepRoom(std::move(pending_));
}

// ---- sending ----

bool SmtpServer::SendLine(const std::string& line) {
    if (mode_ == Mode::kEnded) return false;
    if (io_.log) io_.log(StripLineEnd(line));
    output_ += line;
    return true;
}

bool SmtpServer::Flush() {
    if (output_.empty()) return mode_ != Mode::kEnded;
    std::string out;
    out.swap(output_);
    const bool sent = !io_.send || io_.send(out);
    GiveBackRoom(out, output_);   // for the next reply
    if (!sent) {
        mode_ = Mode::kEnded;
        return false;
    }
    return mode_ != Mode::kEnded;
}

bool SmtpServer::Reply(int id, int code, std::initializer_list<ReplyArg> args) {
    return SendLine(FormatSmtpReply(setup_, id, code, args));
}

void SmtpServer::Transcript(int id, std::initializer_list<ReplyArg> args) {
    if (io_.log) io_.log(FormatSmtpText(&setup_, id, args));
}

void SmtpServer::EndNow() {
    Flush();
    Finish();
    if (io_.endSession) io_.endSession();
}

// ---- greeting ----

void SmtpServer::Start(int inboundSessions, int liveSessions) {
    if (inboundSessions > setup_.GetMaxInboundSmtpInt()) {
        Reply(kSmtpTooBusy, 421, {static_cast<long long>(inboundSessions)});
        EndNow();
        return;
    }
    std::string id = setup_.GetIdString().substr(0, kIdStringMax);
    std::string greeting =
        FormatSmtpReply(setup_, kSmtpGreeting, 220, {localDomain_, static_cast<long long>(liveSessions), id});
    std::string policy = plat::ResolveNoCase(setup_.AppDir() + kPolicyFileName);
    std::error_code ec;
    // Mostly there is none: the kept listing says so without a look at the disk.
    const bool exists = plat::FileExistsAt(policy);
    auto size = exists ? std::filesystem::file_size(policy, ec) : 0;
    // A stream is made only for a file there is: its locale set-up is no
    // small part of a session's start.
    std::optional<std::ifstream> policyIn;
    if (exists && !ec && size < kPolicyFileMax) policyIn.emplace(policy, std::ios::binary);
    if (!policyIn || !policyIn->is_open()) {
        SendLine(greeting);
        Flush();
        return;
    }
    // The greeting opens a multi-line reply that the file closes.
    if (greeting.size() > 3) greeting[3] = '-';
    if (io_.log) io_.log(StripLineEnd(greeting));
    std::string all = greeting;
    std::string line;
    std::ifstream& in = *policyIn;
    while (std::getline(in, line)) {
        if (in.eof()) break;  // a last line without a line end is not sent
        line = std::string(StripLineEnd(line).substr(0, kPolicyLineMax));
        if (io_.log) io_.log(line);
        all += line + "\r\n";
    }
    output_ += all;
    Flush();
}

// ---- input ----

void SmtpServer::Input(std::string_view bytes) {
    if (mode_ == Mode::kEnded) return;
    pending_.append(bytes);
    if (mode_ == Mode::kAwaitingDisk || mode_ == Mode::kAwaitingCheck) {
        if (pending_.size() > kSmtpPendingInputMax) {
            if (io_.log) io_.log("Receive buffer error, aborting.  Message cannot be delivered.");
            EndNow();
        }
        return;
    }
    Process();
}


// Runs every complete command in the pending input; the replies of one
// batch of pipelined commands leave in one write.
void SmtpServer::Process() {
    if (processing_) return;  // a reply given from inside the loop; the loop goes on
    processing_ = true;
    for (;;) {
        if (mode_ == Mode::kData) {
            DataInput();
            if (mode_ == Mode::kData) break;  // all input taken, no end yet
            continue;
        }
        if (mode_ != Mode::kCommand) break;
        SmtpLineCutter::Result cut = cutter_.Next(pending_);
        if (cut.kind == SmtpLineCutter::Kind::kNone) break;
        Command(cut);
    }
    processing_ = false;
    Flush();
}

void SmtpServer::Command(const SmtpLineCutter::Result& cut) {
    if (cut.kind == SmtpLineCutter::Kind::kOverlong) {
        if (io_.log) io_.log("Command line too long.");
        Reply(kSmtpLineTooLong, 500);
        return;
    }
    SmtpCommand cmd = ParseCommandLine(cut.line);
    if (cmd.verb == SmtpVerb::kContinuation) return;
    // AUTH is not offered, yet a client may send its credentials anyway:
    // neither the AUTH line's arguments nor the lines after it are shown.
    authContinues_ = authContinues_ && MayBeAuthContinuation(cut.line, false, IsSmtpVerbWord);
    if (io_.log)
        io_.log(authContinues_ ? std::string(kHiddenLineText)
                               : LoggablePeerText(CredentialSafeLine(cut.line, false), kTranscriptLineMax));
    if (OpensAuthentication(cut.line, false)) authContinues_ = true;
    const bool mailCommand = cmd.verb == SmtpVerb::kMail || cmd.verb == SmtpVerb::kRcpt ||
                             cmd.verb == SmtpVerb::kData || cmd.verb == SmtpVerb::kQuit;
    if (!mailCommand && ++idleCommands_ > kSmtpIdleCommandLimit) {
        if (io_.log) io_.log("Too many commands without mail.");
        Reply(kSmtpIdleCommands, 421, {localDomain_});
        EndNow();
        return;
    }
    const bool hadSender = haveSender_;
    const std::size_t hadRecipients = recipients_.size();
    switch (cmd.verb) {
    case SmtpVerb::kXyzzy: SendLine("250 Nothing Happens\r\n"); break;
    case SmtpVerb::kHelo: Helo(cmd, false); break;
    case SmtpVerb::kEhlo: Helo(cmd, true); break;
    case SmtpVerb::kMail: Mail(cmd); break;
    case SmtpVerb::kRcpt: Rcpt(cmd); break;
    case SmtpVerb::kVrfy: Vrfy(cmd); break;
    case SmtpVerb::kExpn: Expn(cmd); break;
    case SmtpVerb::kEtrn: Etrn(cmd); break;
    case SmtpVerb::kRset: Rset(); break;
    case SmtpVerb::kHelp: Reply(kSmtpHelp, 214); break;
    case SmtpVerb::kNoop: Reply(kSmtpNoop, 250); break;
    case SmtpVerb::kData: Data(cut.bareLf); break;
    case SmtpVerb::kTurn: Reply(kSmtpTurn, 502); break;
    case SmtpVerb::kQuit: Quit(); break;
    case SmtpVerb::kContinuation:
    case SmtpVerb::kUnknown: Unknown(); break;
    }
    if ((haveSender_ && !hadSender) || recipients_.size() > hadRecipients || mode_ == Mode::kData) ++progress_;
}

// ---- commands ----

void SmtpServer::Helo(const SmtpCommand& cmd, bool extended) {
    if (extended && !setup_.GetYesNo(setting::kSpecialESmtpAllowed)) {
        Reply(kSmtpEhloRefused, 502);
        return;
    }
    // EHLO must name the client; a bare HELO is answered as before.
    if (extended && cmd.argument.find_first_not_of(" \t") == std::string::npos) {
        Reply(kSmtpEhloNoDomain, 501);
        return;
    }
    // The name goes into replies, the log and the Received field: cleaned once here.
    remoteHost_ = LoggablePeerText(cmd.argument, kSmtpAddressMax);
    esmtp_ = extended;
    if (io_.setRemoteHost) io_.setRemoteHost(remoteHost_);
    if (!extended) lastRecipient_.clear();
    if (services_) {
        mode_ = Mode::kAwaitingCheck;
        Flush();   // replies before this HELO go out while the lists are asked
        std::weak_ptr<bool> alive = alive_;
        // The lookups may outlive the session: their lines reach it only while it lives.
        using Sink = std::function<void(std::string_view)> SmtpServerIo::*;
        auto guarded = [this, alive](Sink sink) -> SmtpServices::TextSink {
            if (!(io_.*sink)) return {};
            return [this, alive, sink](std::string_view text) {
                auto live = alive.lock();
                if (live && *live) (io_.*sink)(text);
            };
        };
        const bool checking = services_->CheckBlacklist(remoteIp_, guarded(&SmtpServerIo::log),
                                                        guarded(&SmtpServerIo::addSummary),
                                                        [this, alive, extended](BlacklistAnswer a) {
            auto live = alive.lock();
            if (!live || !*live || mode_ != Mode::kAwaitingCheck) return;
            mode_ = Mode::kCommand;
            HeloAnswer(extended, a);
            Process();
        });
        if (checking || mode_ != Mode::kAwaitingCheck) return;
        mode_ = Mode::kCommand;   // no check: answered at once
    }
    HeloAnswer(extended, BlacklistAnswer{});
}

void SmtpServer::HeloAnswer(bool extended, const BlacklistAnswer& a) {
    if (a.refused) {
        // The check wrote the line to the transcript itself.
        output_ += a.refusalLine;
        EndNow();
        return;
    }
    if (!a.warning.empty()) rblWarning_ = a.warning;
    if (!extended) {
        if (Reply(kSmtpHelo, 250, {localDomain_, remoteHost_})) greeted_ = true;
        return;
    }
    if (!Reply(kSmtpEhlo, 250, {localDomain_, remoteHost_})) return;
    greeted_ = true;
    if (setup_.GetYesNo(setting::kSpecialAllowVRFY) && !Reply(kSmtpCapVrfy, 250)) return;
    if (!Reply(kSmtpCapExpn, 250) || !Reply(kSmtpCapEtrn, 250)) return;
    Reply(kSmtpCapSize, 250);
}

void SmtpServer::Mail(const SmtpCommand& cmd) {
    if (!greeted_) {
        Reply(kSmtpBadSequence, 503);
        return;
    }
    if (haveSender_) {
        CloseWorkFile();
        if (messageSaved_) Shuffle();
    }
    if (!ParametersKnown(cmd.argument, true)) return;
    if (DiskLow()) {
        Reply(kSmtpNoStorage, 452);
        return;
    }
    if (maxMessageBytes_ >= 1) {
        if (auto size = FindSizeParameter(cmd.argument)) {
            declaredSize_ = size->value;
            if (size->value > maxMessageBytes_) {
                Reply(kSmtpSizeExceeded, 552);
                return;
            }
        }
    }
    std::string address = ParsePathArgument(cmd.argument, false);
    if (address.size() > kSmtpAddressMax || HoldsControlBytes(address)) {
        Reply(kSmtpInvalidSyntax, 501);
        return;
    }
    if (IsRoutedAddress(address)) {
        Reply(kSmtpRoutedMail, 553);
        return;
    }
    if (!CheckIpShield(IpShieldPath(setup_), address, remoteIp_)) {
        Reply(kSmtpShieldRefused, 550, {DomainOf(address)});
        return;
    }
    std::string resolved;
    int kind = kNotLocal;
    if (setup_.GetYesNo(setting::kSpecialValidateSender) && !address.empty() &&
        IsLocalDomain(Local(), address, kind, false) &&
        (kind == kPrimaryDomain || kind == kSecondaryDomain || kind == kGatewayDomain)) {
        resolved = Resolve(CompleteAddress(address, localDomain_), kSmtpResolveCapacity);
        const LocalDomainSource& src = Local();
        bool valid = false, popFailed = false;
        if (AccountExists(src, resolved)) {
            if (!setup_.GetYesNo(setting::kSpecialForcePopCheck) || remoteIp_ == kLoopback || PopCheckPassed())
                valid = true;
            else
                popFailed = true;
        }
        if (!valid && src.isMailingList && src.isMailingList(resolved)) valid = true;
        if (!valid && src.isGatewayDomain && src.isGatewayDomain(std::string(DomainOf(resolved)))) valid = true;
        if (!valid && setup_.GetYesNo(setting::kLanDomainRelayMail) && IsLanDomain(src, resolved)) valid = true;
        if (!valid) {
            Reply(popFailed ? kSmtpPopCheckFirst : kSmtpSenderUnknown, 550, {address});
            return;
        }
    }
    const SuppressList* suppressed = services_ ? services_->Suppressed() : nullptr;
    // The list first: the domain's switch is a settings file read, and most senders are not listed.
    if (suppressed && suppressed->IsAddressSuppressed(localDomain_, address) &&
        GetRefuseDuringSMTP(setup_, localDomain_)) {
        Reply(kSmtpSuppressed, 553, {localDomain_, address});
        return;
    }
    recipients_.clear();
    sender_ = address;
    if (io_.setFrom) io_.setFrom(sender_);
    // Relaying by a local sender needs proof that the client is that sender.
    const RelayPacket* relay = services_ ? services_->Relay() : nullptr;
    senderVerified_ = (relay && relay->IsRelayTrustedIp(remoteIp_)) || PopCheckPassed();
    std::string line = FormatSmtpReply(setup_, kSmtpSenderOk, 250, {address});
    if (!resolved.empty() && !EqualsNoCase(resolved, CompleteAddress(address, localDomain_)))
        Transcript(kSmtpSenderOkAlias, {address, resolved});
    else if (io_.log)
        io_.log(StripLineEnd(line));
    output_ += line;
    haveSender_ = true;
    transaction_ = true;
    haveRecipient_ = false;
}

void SmtpServer::Rcpt(const SmtpCommand& cmd) {
    if (!greeted_ || !haveSender_) {
        Reply(kSmtpBadSequence, 503);
        return;
    }
    if (!ParametersKnown(cmd.argument, false)) return;
    std::string address = ParsePathArgument(cmd.argument, true);
    if (address.empty() || address.size() > kSmtpAddressMax || HoldsControlBytes(address)) {
        Reply(kSmtpInvalidSyntax, 501);
        return;
    }
    if (IsRoutedAddress(address)) {
        Reply(kSmtpRoutedMail, 553);
        return;
    }
    std::string completed = CompleteAddress(address, localDomain_);
    if (completed.find('@') == std::string::npos) {
        // Too long to take the domain: refused rather than guessed at.
        Reply(kSmtpInvalidSyntax, 501);
        return;
    }
    lastRecipient_ = completed;
    std::string rcpt = Resolve(completed, kSmtpRcptResolveCapacity);
    bool aliased = !EqualsNoCase(rcpt, lastRecipient_);
    const LocalDomainSource& src = Local();
    rcpt = RewriteGatewayAddress(rcpt, setup_.GetDomainName(), [&](std::string_view d) {
        return src.isGatewayDomain && src.isGatewayDomain(std::string(d));
    });
    const RelayPacket* relay = services_ ? services_->Relay() : nullptr;
    static const RelayPacket kNoRules{};
    RelayQuery query{rcpt, sender_, remoteIp_, aliased, senderVerified_};
    // The relay rules and the account check below ask about the same address: it is looked up once.
    struct Asked {
        std::string address;
        bool mustExist = false;
        bool local = false;
    };
    std::optional<Asked> asked;
    const auto isLocal = [&src, &asked](std::string_view a, bool mustExist) {
        if (asked && asked->mustExist == mustExist && asked->address == a) return asked->local;
        const bool local = IsLocalAddress(src, a, mustExist);
        asked = Asked{std::string(a), mustExist, local};
        return local;
    };
    RelayVerdict verdict = CheckRelay(relay ? *relay : kNoRules, ReadRelaySwitches(setup_), query, isLocal);
    int kind = kNotLocal;
    const bool localDomain = IsLocalDomain(src, lastRecipient_, kind, true);
    // An account list that cannot be read must not turn local mail away for good.
    if (localDomain && (kind == kPrimaryDomain || kind == kSecondaryDomain) && !AccountListUsable()) {
        Reply(kSmtpAccountsUnavailable, 451, {lastRecipient_});
        return;
    }
    // An account whose record was cut short is not unknown: its mail waits.
    // (A known account is asked first: it costs no look at the account files.)
    const std::string account = rcpt.substr(0, rcpt.find(' ', rcpt.find('@')));
    if (localDomain && (kind == kPrimaryDomain || kind == kSecondaryDomain) && !isLocal(account, true) &&
        AccountRecordSetAside(setup_.AppDir(), account)) {
        Reply(kSmtpAccountsUnavailable, 451, {lastRecipient_});
        return;
    }
    // The postmaster of every local domain takes mail from anyone; the
    // alias table leads it to the administrator's account.
    const bool postmaster = localDomain && IsPostmasterAddress(lastRecipient_);
    if (verdict == RelayVerdict::kRefused && !postmaster) {
        if (io_.log) {
            io_.log("Can't accept or relay message.");
            io_.log("Sender not from trusted domain or IP and recipient not a valid local account.");
        }
        if (localDomain) Reply(kSmtpRelayRefused, 550, {lastRecipient_});
        else Reply(kSmtpRelayDenied, 550, {lastRecipient_});
        return;
    }
    if (auto at = rcpt.find('@'); at != std::string::npos) {
        if (auto blank = rcpt.find(' ', at); blank != std::string::npos) rcpt.resize(blank);
    }
    if (rcpt.empty()) {
        Reply(kSmtpInvalidSyntax, 501);
        return;
    }
    // A recipient named twice in one transaction gets the message once.
    auto pos = std::lower_bound(recipients_.begin(), recipients_.end(), rcpt, LessNoCase);
    if (pos == recipients_.end() || !EqualsNoCase(*pos, rcpt)) recipients_.insert(pos, rcpt);
    if (io_.setTo) io_.setTo(rcpt);
    std::string line = FormatSmtpReply(setup_, kSmtpRecipientOk, 250, {lastRecipient_});
    if (aliased) Transcript(kSmtpRecipientOkAlias, {lastRecipient_, rcpt});
    else if (io_.log) io_.log(StripLineEnd(line));
    output_ += line;
    haveRecipient_ = true;
}

void SmtpServer::Vrfy(const SmtpCommand& cmd) {
    if (!setup_.GetYesNo(setting::kSpecialAllowVRFY)) {
        // Not verified, but mail for the address is still taken.
        Reply(kSmtpVrfyDisabled, 252);
        return;
    }
    std::string address = ParseBracketArgument(cmd.argument).substr(0, kSmtpAddressMax);
    if (address.empty()) {
        Reply(kSmtpUnknownCommand, 550);
        return;
    }
    std::string resolved = Resolve(CompleteAddress(address, localDomain_), kSmtpResolveCapacity);
    std::string email;
    std::string name = FullNameOf(resolved, &email);
    if (!name.empty()) Reply(kSmtpVrfyFound, 250, {name == " " ? std::string() : name, email});
    else Reply(kSmtpVrfyUnknown, 550, {resolved});
}

void SmtpServer::Expn(const SmtpCommand& cmd) {
    std::string address = ParseBracketArgument(cmd.argument).substr(0, kSmtpAddressMax);
    if (address.empty()) {
        Reply(kSmtpUnknownCommand, 550);
        return;
    }
    address = address.find('@') != std::string::npos ? Resolve(address, kSmtpResolveCapacity)
                                                      : CompleteAddress(address, localDomain_);
    std::string list = address.substr(0, kExpnListNameMax);
    std::optional<std::vector<std::string>> lines;
    if (services_) lines = services_->ExpandList(list);
    std::vector<std::pair<std::string, std::string>> members;
    if (lines) {
        for (const std::string& raw : *lines) {
            const std::string line(StripLineEnd(raw));
            if (line.empty() || line[0] == '#' || line[0] == ';') continue;
            std::string member = CompleteAddress(line.substr(0, line.find(' ')), localDomain_);
            std::string name = FullNameOf(member, nullptr);
            if (name.empty() || name == " ") name = "N/A";
            members.emplace_back(name, member);
        }
    }
    if (members.empty()) {
        Reply(kSmtpExpnUnknown, 550, {list});
        return;
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
        bool last = i + 1 == members.size();
        if (!Reply(last ? kSmtpExpnLastMember : kSmtpExpnMember, 250, {members[i].first, members[i].second})) return;
    }
}

void SmtpServer::Etrn(const SmtpCommand& cmd) {
    std::string node = ParseEtrnNode(cmd.argument);
    if (!IsEtrnNode(node)) {
        Reply(kSmtpInvalidSyntax, 501);
        return;
    }
    EtrnAnswer a;
    if (services_) a = services_->Etrn(node, remoteIp_);
    switch (a.result) {
    case EtrnAnswer::Result::kNoNode: Reply(kSmtpEtrnNoNode, 458, {node}); break;
    case EtrnAnswer::Result::kNoAccess: Reply(kSmtpEtrnNoAccess, 459, {remoteIp_, node}); break;
    case EtrnAnswer::Result::kNothingWaiting: Reply(kSmtpEtrnNoMessages, 251, {node}); break;
    case EtrnAnswer::Result::kStarted: Reply(kSmtpEtrnStarted, 253, {static_cast<long long>(a.count), node}); break;
    case EtrnAnswer::Result::kFailed: Reply(kSmtpEtrnFailed, 458, {node}); break;
    }
}

void SmtpServer::Rset() {
    CloseWorkFile();
    if (messageSaved_) Shuffle();
    DeleteWorkFile();
    recipients_.clear();
    haveSender_ = haveRecipient_ = messageSaved_ = transaction_ = false;
    lastRecipient_.clear();
    if (io_.setFrom) io_.setFrom("Pending...");
    if (io_.setTo) io_.setTo("Pending...");
    Reply(kSmtpRset, 250);
}

std::string NewSmtpWorkFile(const std::string& inboundDir) {
    return MakeQueueFileName(inboundDir, kWorkFilePriority, "QN", ".TMP");
}

std::string InboundStore::NewWorkFile(const std::string& inboundDir) { return NewSmtpWorkFile(inboundDir); }

void SmtpServer::Data(bool bareLf) {
    if (!greeted_ || !haveSender_ || !haveRecipient_) {
        Reply(kSmtpBadSequence, 503);
        return;
    }
    // A saved message is handed on before a second DATA replaces it.
    if (messageSaved_) Shuffle();
    DeleteWorkFile();
    workFile_ = store_ ? store_->NewWorkFile(setup_.GetSmtpInbound()) : NewSmtpWorkFile(setup_.GetSmtpInbound());
    if (workFile_.empty()) {
        Reply(kSmtpNoWorkFile, 550);
        return;
    }
    // Only the name is taken now: the text is held and the seal makes the
    // file (a long message goes to it once it outgrows memory).
    holding_ = true;
    if (io_.log) io_.log("Storing <" + workFile_ + ">");
    messageId_ = MakeMessageId(workFile_, PrimaryDomainOf(Local()));
    workOverSize_ = false;
    workFailed_ = false;
    bool sunOs = setup_.GetYesNo(setting::kSpecialSunOsCompatible);
    reader_.emplace(sunOs && bareLf);
    mode_ = Mode::kData;
    if (io_.dataStarted) io_.dataStarted();
    if (!Reply(kSmtpData, 354)) return;
}

void SmtpServer::Quit() {
    quitReceived_ = true;
    Reply(kSmtpQuit, 221);
    EndNow();
}

void SmtpServer::Unknown() {
    if (++unknownCommands_ > kSmtpUnknownCommandLimit) {
        if (io_.log) io_.log("Too many errors encountered.");
        EndNow();
        return;
    }
    Reply(kSmtpUnknownCommand, 500);
}

// ---- message text ----

void SmtpServer::DataInput() {
    std::string text;
    const bool hold = holding_ && !workOverSize_;
    // The text is never longer than its input. A first piece that fills a
    // whole read brings more: a usual message then fits its first room.
    if (hold && held_.capacity() - held_.size() < pending_.size()) {
        const std::size_t first = held_.empty() && pending_.size() >= kSmtpPieceRoom ? kSmtpHeldTextFirstRoom : 0;
        held_.reserve(std::max({held_.size() + pending_.size(), 2 * held_.capacity(), first}));
    }
    std::size_t used = reader_->Feed(pending_, hold ? held_ : text);
    pending_.erase(0, used);
    if (!workOverSize_ && maxMessageBytes_ >= 1 &&
        reader_->StoredBytes() > static_cast<std::uint64_t>(maxMessageBytes_)) {
        // Refused at the end anyway: stop filling the disk (and memory).
        workOverSize_ = true;
        CloseWorkFile();
        std::string().swap(held_);
    }
    if (hold && !workOverSize_ && held_.size() > kSmtpHeldTextMax && !SpillHeldText()) workFailed_ = true;
    if (!hold && !workOverSize_ && !workFailed_ && !text.empty())
        if (out_) out_->write(text.data(), static_cast<std::streamsize>(text.size()));
    if (reader_->Ended()) EndOfData();
}

bool SmtpServer::SpillHeldText() {
    holding_ = false;
    if (store_) store_->DropWorkFile(workFile_);
    out_.emplace(workFile_, std::ios::binary | std::ios::trunc);
    if (out_->is_open()) out_->write(held_.data(), static_cast<std::streamsize>(held_.size()));
    std::string().swap(held_);
    return out_->is_open() && out_->good();
}

void SmtpServer::EndOfData() {
    bool overSize = workOverSize_;
    bool writeFailed = workFailed_;
    if (out_ && out_->is_open()) {
        out_->flush();
        writeFailed = writeFailed || !out_->good();
        out_->close();
    }
    out_.reset();
    std::shared_ptr<const std::string> held;
    if (holding_) held = std::make_shared<const std::string>(std::move(held_));
    holding_ = false;
    std::string().swap(held_);
    reader_.reset();
    mode_ = Mode::kCommand;
    transaction_ = false;   // kAwaitingDisk keeps it until the answer
    if (overSize) {
        DeleteWorkFile();
        Reply(kSmtpSizeExceeded, 552);
        return;
    }
    if (writeFailed) {
        DeleteWorkFile();
        Reply(kSmtpNoWorkFile, 451);
        return;
    }
    // The 250 promises the message: it waits until the work file is on disk.
    mode_ = Mode::kAwaitingDisk;
    if (store_) {
        std::weak_ptr<bool> alive = alive_;
        InboundMessage m = Message();
        m.heldText = std::move(held);
        store_->Seal(std::move(m), [this, alive](bool ok, const std::string& file) {
            auto a = alive.lock();
            if (a && *a && mode_ == Mode::kAwaitingDisk) {
                if (ok) workFile_ = file;
                DiskDone(ok);
                return;
            }
            // The session ended while the disk worked: the message was never
            // acknowledged, and the file the seal made goes.
            if (ok) std::remove(file.c_str());
        });
    } else {
        DiskDone(WriteHeldText(workFile_, held.get()) && SyncNow(workFile_));
    }
}

void SmtpServer::DiskDone(bool ok) {
    if (mode_ != Mode::kAwaitingDisk) return;
    mode_ = Mode::kCommand;
    if (!ok) {
        DeleteWorkFile();
        Reply(kSmtpNoWorkFile, 451);
    } else {
        messageSaved_ = true;
        ++messageCount_;
        ++progress_;
        idleCommands_ = 0;
        if (!Reply(kSmtpMessageSaved, 250)) return;
        // The 250 leaves first; then the message goes on to the queues at
        // once instead of waiting for the client's next command.
        if (!Flush()) return;
        Shuffle(true);
    }
    Process();
}

// ---- handing on ----

InboundMessage SmtpServer::Message() const {
    InboundMessage m;
    m.workFile = workFile_;
    m.sender = sender_;
    m.recipients = recipients_;
    m.lastRecipient = lastRecipient_;
    m.messageId = messageId_;
    m.rblWarning = rblWarning_;
    m.localDomain = localDomain_;
    m.remoteHost = remoteHost_;
    m.esmtp = esmtp_;
    m.remoteIp = remoteIp_;
    m.sessionNumber = sessionNumber_;
    m.log = io_.log;
    return m;
}

void SmtpServer::Shuffle(bool sealed) {
    messageSaved_ = false;
    // A seal that just reported success is the look at the disk.
    if (sealed ? workFile_.empty() : !FileThere(workFile_)) return;
    if (io_.shuffling) io_.shuffling(true);
    if (io_.log) io_.log(TableText(8042, "Shuffling message(s) into proper queue(s)"));
    if (store_) {
        // The store owns the work file now, or there was nothing to store.
        if (store_->Store(Message())) workFile_.clear();
        else DeleteWorkFile();
    } else {
        // No store in this process: an acknowledged message is never thrown away.
        if (io_.log) io_.log("Message kept in <" + workFile_ + ">.");
        workFile_.clear();
    }
    rblWarning_.clear();
    if (io_.shuffling) io_.shuffling(false);
}

void SmtpServer::CloseWorkFile() {
    if (out_ && out_->is_open()) out_->close();
    out_.reset();
}

void SmtpServer::DeleteWorkFile() {
    CloseWorkFile();
    holding_ = false;
    std::string().swap(held_);
    if (!workFile_.empty()) {
        if (store_) store_->DropWorkFile(workFile_);
        std::remove(workFile_.c_str());
    }
    workFile_.clear();
}

void SmtpServer::Finish() {
    if (finished_) return;
    finished_ = true;
    Mode was = mode_;
    mode_ = Mode::kEnded;
    CloseWorkFile();
    long bytes = io_.bytesTransferred ? io_.bytesTransferred() : 0;
    Transcript(quitReceived_ ? kSmtpSessionOk : kSmtpSessionAborted, {static_cast<long long>(bytes)});
    if (quitReceived_ && services_) services_->SessionSucceeded(MakeRfc822Date());
    if (was == Mode::kData || was == Mode::kAwaitingDisk) {
        // Never answered: the client will send it again.
        reader_.reset();
        DeleteWorkFile();
    } else if (messageSaved_) {
        Shuffle();
    }
}

// ---- checks ----

bool SmtpServer::ParametersKnown(std::string_view argument, bool mail) {
    // Only SIZE is announced; a parameter of an extension not offered
    // (BODY=8BITMIME, SMTPUTF8, DSN's NOTIFY...) is refused, not ignored.
    for (const EsmtpParameter& p : ParseEsmtpParameters(argument)) {
        if (mail && EqualsNoCase(p.keyword, "SIZE")) continue;
        Reply(kSmtpParameterUnknown, 555);
        return false;
    }
    return true;
}

bool SmtpServer::DiskLow() const {
    const double threshold = setup_.GetLowDiskThresholdBytes();
    auto low = [threshold](const std::optional<plat::DiskSpace>& space) {
        return space && static_cast<double>(space->availableBytes) < threshold;
    };
    const std::string dir = setup_.GetSmtpInbound();
    // A kept reading vouches for room only: a refusal is measured again, so
    // mail is taken as soon as there is room.
    return low(FreeSpaceOf(dir)) && low(FreeSpaceOf(dir, true));
}

// ---- lookups ----

bool SmtpServer::PopCheckPassed() const {
    std::string value = plat::IniGetString(setup_.AppDir() + kRecentFileName, remoteIp_, "Time", "0", kRecentValueRead);
    long long when = 0;
    for (char c : value) {
        if (c < '0' || c > '9' || when > 1'000'000'000'000LL) break;
        when = when * 10 + (c - '0');
    }
    if (when <= 0) return false;
    long long minutes = (static_cast<long long>(std::time(nullptr)) - when) / 60;
    return minutes <= setup_.GetPopCheckIntervalInt();
}

std::string SmtpServer::Resolve(std::string_view address, std::size_t capacity) const {
    return services_ ? services_->ResolveAlias(address, capacity) : std::string(address);
}

}  // namespace qn
