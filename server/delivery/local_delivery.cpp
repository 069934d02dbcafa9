#include "server/delivery/local_delivery.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <sstream>
#include <vector>

#include "foundation/dates.h"
#include "foundation/helpers.h"
#include "foundation/local_domains.h"
#include "foundation/log.h"
#include "foundation/queue_names.h"
#include "foundation/rfc822.h"
#include "foundation/route_file.h"
#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "server/delivery/automatic_answer.h"
#include "server/delivery/delivery_notices.h"
#include "server/delivery/delivery_texts.h"
#include "server/delivery/forwarded_copies.h"
#include "server/delivery/gateway_lookup.h"
#include "server/delivery/mailbox_writer.h"
#include "server/store/store_handover.h"
#include "server/delivery/templates.h"

namespace qn {

using texts::Say;

namespace {

std::string ResolvedPostmaster(const DeliveryServices& s, const std::string& domain, bool& isAlias) {
    std::string p = "postmaster@" + domain;
    isAlias = s.aliases && s.aliases->IsAlias(p);
    if (isAlias) p = s.aliases->Resolve(p);
    return p;
}

bool BadQueueAndLog(const DeliveryServices& s, const std::string& path) {
    const std::string bad = MoveToBadQueue(s, path);
    if (bad.empty()) return false;
    s.Log(Say(texts::k9380, bad));
    s.Log(kLogGroupEnd);
    return true;
}

// Over quota: the sender gets the message back with the quota notice, the
// postmaster is told when the address is an alias. A message nobody could be
// told about goes to the bad-message queue instead of being dropped.
void RefuseOverQuota(const DeliveryServices& s, Rfc822& m, const std::string& path, bool count, std::int64_t limit) {
    const std::string recipient = m.GetRecipient();
    auto notice = [&](const std::string& to) {
        return count ? SendCountQuotaNotice(s, to, recipient, static_cast<int>(limit), path)
                     : SendDiskQuotaNotice(s, to, recipient, limit, path);
    };
    const bool toSender = notice(m.GetReturnPath().empty() ? m.GetSender() : m.GetReturnPath());
    bool isAlias = false;
    const std::string pm = ResolvedPostmaster(s, s.setup->GetDomainName(), isAlias);
    if (isAlias && notice(pm)) s.Log(Say(texts::k9371, path));
    if (toSender) {
        s.Log(kLogGroupEnd);
        std::remove(path.c_str());
    } else {
        BadQueueAndLog(s, path);
    }
}

void UnknownRecipient(const DeliveryServices& s, Rfc822& m, const std::string& path) {
    const std::string recipient = m.GetRecipient();
    s.Log(Say(texts::k9378, recipient));
    if (s.setup->GetYesNo(setting::kDomainRouteBack) && m.GetMailingList().empty()) {
        ReturnUnknownUser(s, m.GetReturnPath(), recipient, path, false);
        s.Log(Say(texts::k9379, path));
    }
    if (s.setup->GetYesNo(setting::kDomainSendToPostmaster)) {
        bool isAlias = false;
        const std::string pm = ResolvedPostmaster(s, m.GetRecipientDomain(), isAlias);
        if (isAlias) {
            ReturnUnknownUser(s, pm, recipient, path, true);
            s.Log(Say(texts::k9371, path));
        }
    }
    bool keptCopy = false;
    const bool wantCopy = s.setup->GetYesNo(setting::kDomainSendToBad);
    if (wantCopy) {
        const std::string dir = s.setup->GetBadMessages();
        MakeDirPath(dir);
        const std::string bad = MakeQueueFileName(dir, kBadQueuePriority, "QN", ".MSG");
        if (!bad.empty() && CopyQueueFile(path, bad, 0) > 0) {
            keptCopy = true;
            s.Log(Say(texts::k9380, bad));
        }
    }
    if (s.setup->GetYesNo(setting::kDomainUuEnableAdvanced)) {
        const std::string host = s.setup->GetUuHost();
        if (ForwardCopies(s, m, recipient, "Quillon-Redirect", m.GetSender(), host, s.setup->GetUuAddress(),
                          s.setup->GetUuPort(), false) > 0)
            keptCopy = true;
        s.Log(Say(texts::k9381, path, host));
    }
    // The settings keep a copy: when it could not be made, the message stays
    // in the queue for the next run rather than being lost.
    if (wantCopy && !keptCopy) {
        s.Log("Could not keep a copy of " + path + "; it stays in the queue for the next run");
        s.Log(kLogGroupEnd);
        return;
    }
    s.Log(kLogGroupEnd);
    std::remove(path.c_str());
}

// The names of the queue a pass looks the lock and companions up in (any
// case): a listing read for the pass, or the loop's kept listing of the folder
// (as of this turn's news: a name another program made since is missed as it
// would be a moment earlier), read once here when the loop has none.
class QueueNames {
public:
    explicit QueueNames(const plat::DirNames& listing) : listing_(&listing) {}
    explicit QueueNames(std::string dir) : dir_(std::move(dir)) {}
    bool Has(const std::string& name) const {
        if (listing_) return listing_->Has(name);
        if (std::optional<bool> kept = plat::ListedHasAnyNoCase(dir_, {name})) return *kept;
        if (!own_) own_.emplace(dir_);
        return own_->Has(name);
    }

private:
    const plat::DirNames* listing_ = nullptr;
    std::string dir_;
    mutable std::optional<plat::DirNames> own_;
};

// The companion of path with ext in place of its extension, looked up in the
// pass's names (any case). onDisk: also asked of the disk, in the spelling
// writers use, for one a program may have made during the pass (the content
// filter, say).
bool HasCompanion(const QueueNames& names, const std::string& path, std::string_view ext, bool onDisk) {
    std::string lower(ext);
    ToLowerAscii(lower);
    if (onDisk && plat::FileExistsAt(ReplaceExtension(path, lower))) return true;
    const std::string companion = ReplaceExtension(path, ext);
    const auto slash = companion.rfind('/');
    return names.Has(slash == std::string::npos ? companion : companion.substr(slash + 1));
}

// One queue file on its way through a pass, as the checks below see it.
struct Delivery {
    Delivery(const DeliveryServices& services, std::string& file, bool badQueue, const QueueNames& listed)
        : s(services), path(file), badQueueMode(badQueue), names(listed) {}

    const DeliveryServices& s;
    std::string& path;   // the content filter may rename the file
    const bool badQueueMode;
    const QueueNames& names;
    // The store still holds the file but has made it safe already: only a
    // mailbox may take it now; every other outcome waits for the store's own
    // request for a run.
    bool early = false;
    // What the pass's own look at the file found of early, when it made one.
    std::optional<bool> storing;
    // The content filter looked at the file (it may hold or rename it).
    bool filtered = false;
    // No program has had the file since its store wrote it (a stored
    // files' pass: the pre-process program, when set, holds such a pass
    // back), so the text the store kept is what it holds.
    bool asStored = false;
    std::optional<Rfc822> message;
    // The mailing-list field as written (not reduced to an address).
    std::string list;
    const UserDbApi* db = nullptr;
    int account = -1;
    std::string accountAddress;
};

// What a check decides: the file goes on to the next check, or stops here
// (it went somewhere else, or it waits for a later pass).
enum class Verdict { Continue, Stop };

Verdict NotOnItsWayToMailbox(Delivery& d) {
    return MailboxWriteInFlight(d.s, d.path) ? Verdict::Stop : Verdict::Continue;
}

// Asked before the lock companion: a delivered file waiting for the store to
// let go of it, or being removed now that it has, costs a pass one look-up
// instead of three.
Verdict StoreLetsItGo(Delivery& d) {
    d.early = d.storing ? *d.storing : IsQueueFileStoring(d.path);
    const StoreHandover::Held held = d.s.handover ? d.s.handover->State(d.path) : StoreHandover::Held::None;
    if (held == StoreHandover::Held::Settled) return Verdict::Stop;
    if (d.early && (d.badQueueMode || !d.s.handover || held != StoreHandover::Held::Ready)) return Verdict::Stop;
    return Verdict::Continue;
}

// A file still being written is not filtered either.
Verdict NotBeingWritten(Delivery& d) {
    return HasCompanion(d.names, d.path, ".LCK", !d.asStored) ? Verdict::Stop : Verdict::Continue;
}

Verdict PassesContentFilter(Delivery& d) {
    const DeliveryServices& s = d.s;
    if (d.early && s.filter && s.filter->IsOn()) return Verdict::Stop;
    if (d.badQueueMode || !s.filter) return Verdict::Continue;
    std::string report;
    const int r = s.filter->Run(d.path, report, 0);
    if (!report.empty()) LogFilterReport(s, d.path, report);
    if (r == kFilterDeleted || r == kFilterHeld) return Verdict::Stop;
    d.filtered = r != kFilterAbsent;   // absent: the filter is off and did not look at the file
    return Verdict::Continue;
}

// A file the store holds is as it wrote it, unless a program looked at it:
// its header as the store's worker parsed it, else its text.
bool ParseHeld(const DeliveryServices& s, Rfc822& m) {
    if (std::unique_ptr<HeldHeaders> held = s.handover->TakeHeldHeaders(m.GetFilePath())) {
        const Rfc822Context context = s.Messages();
        held->lines.WriteTo(context.log);
        m = std::move(held->message);
        m.SetContext(context);
        return held->parsed;
    }
    if (auto text = s.handover->HeldText(m.GetFilePath())) m.SetWrittenText(std::move(text));
    return m.ParseQueueFileHeaders();
}

Verdict HeadersReadable(Delivery& d) {
    const DeliveryServices& s = d.s;
    Rfc822& m = d.message.emplace(d.path, s.Messages());
    // Asked again when the filter ran meanwhile: it may hold or rename the file.
    if (d.filtered && HasCompanion(d.names, m.GetFilePath(), ".LCK", true)) return Verdict::Stop;
    const bool parsed = d.asStored && !d.filtered && s.handover ? ParseHeld(s, m) : m.ParseQueueFileHeaders();
    if (parsed) return Verdict::Continue;
    if (d.early) return Verdict::Stop;
    const std::string bad = MoveToBadQueue(s, d.path);
    if (bad.empty()) return Verdict::Stop;
    s.Log(Say(texts::k9341, d.path));
    s.Log(Say(texts::k9342, bad));
    s.Log(kLogGroupEnd);
    return Verdict::Stop;
}

Verdict SenderNotSuppressed(Delivery& d) {
    const DeliveryServices& s = d.s;
    Rfc822& m = *d.message;
    const std::string domain = m.GetRecipientDomain();
    if (m.IsArchiveCopy() || !s.suppression || !s.suppression->IsAddressSuppressed(domain, m.GetSender()))
        return Verdict::Continue;
    if (d.early) return Verdict::Stop;
    s.Log(Say(texts::k9339, domain, m.GetSender()));
    if (s.suppression->InformSuppressed(domain)) {
        s.Log(Say(texts::k9330, m.GetSender()));
        const std::string pm = "Postmaster@" + domain;
        m.SetRecipient(pm);
        m.SetReplyTo(pm);
        m.SetSender(m.GetReturnPath());
        TemplateOptions o;
        o.spoolRaw = true;
        const std::string work = ApplyMessageTemplate(s, m, s.setup->AppDir() + s.setup->GetFilesRefusalMessage(), o);
        if (!work.empty()) std::remove(work.c_str());
        m.SetFilePath(d.path);
    } else {
        s.Log(Say(texts::k9331, m.GetSender()));
    }
    BadQueueAndLog(s, d.path);
    return Verdict::Stop;
}

Verdict ListSenderNotBlocked(Delivery& d) {
    const DeliveryServices& s = d.s;
    const Rfc822& m = *d.message;
    // Read once here for every later check.
    d.list = m.GetParsedHeader(kHdrMailingList, false).value_or("");
    if (d.list.empty() || m.IsArchiveCopy() || !s.lists || !s.lists->IsSenderBlocked(d.list, m.GetFrom()))
        return Verdict::Continue;
    if (d.early) return Verdict::Stop;
    s.Log(Say(texts::k9340, d.list, m.GetFrom()));
    BadQueueAndLog(s, d.path);
    return Verdict::Stop;
}

Verdict NotForGateway(Delivery& d) {
    const DeliveryServices& s = d.s;
    Rfc822& m = *d.message;
    // Early, the gateway's own pass takes its domains; any other domain has no
    // gateway entry for the forwarding to find either.
    if (d.early && s.gateways) return IsGatewayDomain(*s.setup, m.GetRecipient()) ? Verdict::Stop : Verdict::Continue;
    return s.gateways && s.gateways->Forward(m) ? Verdict::Stop : Verdict::Continue;
}

// A route file beside it: the mail run sends it on.
Verdict NotRouted(Delivery& d) {
    return HasCompanion(d.names, d.path, kRouteExtension, !d.asStored || d.filtered) ? Verdict::Stop
                                                                                      : Verdict::Continue;
}

Verdict ForLocalDomain(Delivery& d) {
    int kind = 0;
    return IsLocalDomain(d.s.Local(), d.message->GetRecipient(), kind, false) ? Verdict::Continue : Verdict::Stop;
}

Verdict KnownAccount(Delivery& d) {
    const UserDbApi& db = UserDb();
    d.db = &db;
    // Without a usable account list every recipient would look unknown: the
    // message waits for the list to be repaired.
    if (!db.QN_GetByEmail || !AccountListUsable()) return Verdict::Stop;
    Rfc822& m = *d.message;
    d.account = db.QN_GetByEmail(m.GetRecipient().c_str());
    if (d.account >= 0) return Verdict::Continue;
    if (d.early) return Verdict::Stop;
    // Its record was cut short and is kept aside: the account is not gone, the message waits.
    if (AccountRecordSetAside(d.s.setup->AppDir(), m.GetRecipient())) return Verdict::Stop;
    UnknownRecipient(d.s, m, d.path);
    return Verdict::Stop;
}

Verdict WithinQuota(Delivery& d) {
    const DeliveryServices& s = d.s;
    const UserDbApi& db = *d.db;
    const int idx = d.account;
    if (!db.QN_GetApplyQuotas(idx)) return Verdict::Continue;
    Rfc822& m = *d.message;
    const int count = db.QN_GetFileCount(idx);
    const std::int64_t size = db.QN_GetDirSize(idx);
    const int maxCount = db.QN_GetMaxMessageCount(idx);
    // A limit of N holds N messages.
    if (count >= maxCount) {
        if (d.early) return Verdict::Stop;
        s.Log(Say(texts::k9370, m.GetRecipient()));
        RefuseOverQuota(s, m, d.path, true, maxCount);
        return Verdict::Stop;
    }
    const std::int64_t maxDisk = db.QN_GetMaxDiskSpace(idx);
    const std::int64_t fileSize = GetFileSizeByName(d.path, false, false);
    if (fileSize + size >= maxDisk) {
        if (d.early) return Verdict::Stop;
        s.Log(Say(texts::k9372, m.GetRecipient()));
        RefuseOverQuota(s, m, d.path, false, maxDisk);
        return Verdict::Stop;
    }
    return Verdict::Continue;
}

// Forwarding removes the queue file and taking attachments out rewrites it
// (a new file the store's record does not hold): not before the store lets
// go of it.
Verdict NotRewrittenEarly(Delivery& d) {
    const UserDbApi& db = *d.db;
    if (d.early && (db.QN_GetIsForwarding(d.account) || db.QN_GetAutoDecode(d.account))) return Verdict::Stop;
    return Verdict::Continue;
}

// Auto-responses and the responder group commands; never stops the file.
Verdict AnswerResponders(Delivery& d) {
    const DeliveryServices& s = d.s;
    Rfc822& m = *d.message;
    char emailBuf[QN_EMAIL_SIZE] = {};
    d.db->QN_GetEmail(d.account, emailBuf);
    d.accountAddress = emailBuf;
    const std::string& account = d.accountAddress;
    std::string l = d.list;
    const AutoResponderPort* responders = s.responders;
    if (!responders || !responders->AnswersFor(account)) return Verdict::Continue;
    if (l.empty() && responders->ShouldAutoRespond(account, m.GetSender(), m.GetPrecedence()) &&
        !AutomaticAnswerBarred(m))
        responders->SendAutoResponse(account, m);
    if (l.empty() && responders->AddToGroup(m, account, m.GetSender(), l)) {
        s.Log(Say(texts::k9373, m.GetSender(), l));
        s.Log(kLogGroupEnd);
    }
    if (l.empty() && responders->RemoveFromGroup(m, account, m.GetSender(), l)) {
        s.Log(Say(texts::k9374, m.GetSender(), l));
        s.Log(kLogGroupEnd);
    }
    return Verdict::Continue;
}

// Stops when the account forwards without keeping a copy.
Verdict KeptAfterForwarding(Delivery& d) {
    const DeliveryServices& s = d.s;
    const UserDbApi& db = *d.db;
    const int idx = d.account;
    if (!db.QN_GetIsForwarding(idx)) return Verdict::Continue;
    Rfc822& m = *d.message;
    char address[QN_FWD_ADDRESS_SIZE] = {}, server[QN_FWD_SERVER_SIZE] = {}, sendAs[QN_FWD_SENDAS_SIZE] = {},
         port[QN_FWD_PORT_SIZE] = {};
    db.QN_GetForwardingInfo(idx, address, server, sendAs, port);
    if (!address[0]) return Verdict::Continue;
    const int copies = ForwardCopies(s, m, address, m.GetRecipient(), m.GetSender(), server, sendAs, port, true);
    if (db.QN_GetKeepForwardedMail(idx)) return Verdict::Continue;
    if (s.responders && s.responders->HasRunProcess(d.accountAddress))
        s.responders->RunAccountProcess(d.accountAddress, "");
    // Only drop the queue file once a copy is queued; otherwise the next pass tries again.
    if (copies > 0) std::remove(d.path.c_str());
    return Verdict::Stop;
}

using DeliveryCheck = Verdict (*)(Delivery&);

// The checks a queue file passes, in this order, before it goes into the
// account's mailbox: the store's hold and the lock come before anything reads
// the file, the content filter before its header is read.
constexpr DeliveryCheck kDeliveryChecks[] = {
    NotOnItsWayToMailbox,
    StoreLetsItGo,
    NotBeingWritten,
    PassesContentFilter,
    HeadersReadable,
    SenderNotSuppressed,
    ListSenderNotBlocked,
    NotForGateway,
    NotRouted,
    ForLocalDomain,
    KnownAccount,
    WithinQuota,
    NotRewrittenEarly,
    AnswerResponders,
    KeptAfterForwarding,
};

// An ordinary queue file on disk now: not gone, not still being stored.
bool WaitsInQueue(const std::string& path) { return PlainQueueFileStoring(path) == false; }

void DeliverOne(const DeliveryServices& s, std::string path, bool badQueueMode, const QueueNames& names,
                bool asStored = false, std::optional<bool> storing = std::nullopt) {
    Delivery d(s, path, badQueueMode, names);
    d.asStored = asStored;
    d.storing = storing;
    for (DeliveryCheck check : kDeliveryChecks)
        if (check(d) == Verdict::Stop) return;
    if (d.early) s.handover->Taken(path);
    WriteToMailbox(s, std::move(*d.message), d.account, d.accountAddress, path);
}

}  // namespace

void LogFilterReport(const DeliveryServices& s, const std::string& path, const std::string& report) {
    s.Log(Say(texts::kSifterMatched, path));
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line)) s.Log("[SIFTER] " + line);
    s.Log(kLogGroupEnd);
}

std::string MoveToBadQueue(const DeliveryServices& s, const std::string& path) {
    const std::string dir = s.setup->GetBadMessages();
    MakeDirPath(dir);
    const std::string bad = MakeQueueFileName(dir, kBadQueuePriority, "QN", ".MSG");
    if (bad.empty() || CopyQueueFile(path, bad, kCopyMove) <= 0) return {};
    return bad;
}

bool DeliverLocalQueue(const DeliveryServices& s, const std::string& dir, bool badQueueMode) {
    if (!s.setup) return false;
    if (!badQueueMode && s.handover) s.handover->PassBegins();
    const std::string localQ = s.setup->GetLocalQ();
    const std::string lock = plat::JoinPath(localQ, kQueueLockName);
    // One listing per pass: every file's companions, and the queue lock when
    // dir is the local queue, are looked up in it, so a pass costs the same
    // per file whatever the length of the queue. It is taken before the
    // pre-process program is asked for, so a file stored meanwhile waits for
    // the next pass instead of slipping past the program.
    const plat::DirNames names(dir);
    const bool lockHeld = dir == localQ ? names.Has(kQueueLockName) : plat::FindNoCase(localQ, kQueueLockName).has_value();
    if (lockHeld) return false;  // another pass holds it
    const std::vector<std::string> waiting = names.Matching("*.MSG");
    // Every file already on its way to a mailbox: nothing for this pass, and
    // its lock file is not made only to be removed again.
    const bool anyReady = std::any_of(waiting.begin(), waiting.end(), [&s, &dir](const std::string& name) {
        return !MailboxWriteInFlight(s, plat::JoinPath(dir, name));
    });
    if (!anyReady) {
        if (!badQueueMode && s.sends) s.sends->ProcessLanDomainQueue();
        return true;
    }
    if (!TakeQueueLock(localQ)) {
        if (FileExists(lock)) return false;  // another pass holds it
    }
    if (!badQueueMode) {
        if (!waiting.empty() && s.preProcess && !s.preProcess->ReadyForPass()) {
            ReleaseQueueLock(localQ);
            return false;
        }
        if (s.sends) s.sends->ProcessLanDomainQueue();
    }
    const QueueNames listed(names);
    for (const std::string& name : waiting) {
        const std::string path = plat::JoinPath(dir, name);
        if (!plat::FileExistsAt(path)) continue;
        DeliverOne(s, path, badQueueMode, listed);
        // Not taken while the store holds it: the store stops waiting for its copy.
        if (!MailboxWriteInFlight(s, path) && s.handover) s.handover->Left(path);
    }
    ReleaseQueueLock(localQ);
    return true;
}

bool DeliverLocalFiles(const DeliveryServices& s, const std::vector<std::string>& paths, bool lookForOthers) {
    if (!s.setup) return false;
    const std::string localQ = s.setup->GetLocalQ();
    const std::string folder = plat::DirOf(plat::JoinPath(localQ, "x"));
    std::vector<std::string> given;
    for (const std::string& path : paths)
        if (plat::DirOf(path) == folder) given.push_back(path);
    // Any other file waiting in the queue (left by an earlier pass, put there
    // by another program) gets the whole pass, as any run gives it; so does
    // every file when the loop keeps no listing of the queue. Files other
    // stores hold or are still storing ask for their own pass, and a name
    // the listing has not yet seen go (a settled file, taken away on a
    // worker) needs none: the disk has the last word on both.
    if (lookForOthers) {
        const std::optional<std::vector<std::string>> queued = plat::ListedMatchingNoCase(localQ, "*.MSG");
        if (!queued) return DeliverLocalQueue(s, localQ, false);
        for (const std::string& name : *queued) {
            const std::string path = plat::JoinPath(localQ, name);
            if (std::find(given.begin(), given.end(), path) == given.end() && !MailboxWriteInFlight(s, path) &&
                !(s.handover && s.handover->State(path) != StoreHandover::Held::None) && WaitsInQueue(path))
                return DeliverLocalQueue(s, localQ, false);
        }
    }
    // No listing read for the rest either: the lock and the companions are
    // looked up in the same kept listing.
    const QueueNames names(localQ);
    if (names.Has(std::string(kQueueLockName))) return false;   // another pass holds it
    std::vector<std::string> waiting;
    for (const std::string& path : given)
        if (!MailboxWriteInFlight(s, path)) waiting.push_back(path);
    if (waiting.empty()) {
        if (s.sends) s.sends->ProcessLanDomainQueue();
        return true;
    }
    if (s.preProcess && !s.preProcess->ReadyForPass()) return false;
    // No lock file is taken: this pass ends within the loop turn, a later
    // pass leaves the files it hands to a mailbox alone until their copies
    // end, and a lock someone else holds was looked for above.
    if (s.handover) s.handover->PassBegins();
    for (const std::string& path : waiting) {
        // One look tells both that it is there and whether the store still holds a second name of it.
        const std::optional<bool> storing = PlainQueueFileStoring(path);
        if (!storing && !plat::FileExistsAt(path)) continue;
        DeliverOne(s, path, false, names, true, storing);
        if (!MailboxWriteInFlight(s, path) && s.handover) s.handover->Left(path);
    }
    // After the files: their mailbox copies are under way first.
    if (s.sends) s.sends->ProcessLanDomainQueue();
    return true;
}

bool TakeQueueLock(const std::string& dir) {
    const std::string lock = plat::JoinPath(dir, kQueueLockName);
    if (plat::RenameNoReplace(plat::JoinPath(dir, kQueueLockIdleName), lock)) return true;
    if (errno != ENOENT) return false;   // EEXIST: held
    return plat::CreateExclusive(lock, kLockFileText, 0600);
}

void ReleaseQueueLock(const std::string& dir) {
    const std::string lock = plat::JoinPath(dir, kQueueLockName);
    if (::rename(lock.c_str(), plat::JoinPath(dir, kQueueLockIdleName).c_str()) != 0) std::remove(lock.c_str());
    // A kept listing of the queue sees the lock gone at its next look-up.
    plat::NoteEntryChanged(lock);
}

}  // namespace qn
