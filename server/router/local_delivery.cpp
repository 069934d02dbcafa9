#include "server/router/local_delivery.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <sstream>
#include <vector>

#include "foundation/dates.h"
#include "foundation/helpers.h"
#include "foundation/log.h"
#include "foundation/queue_names.h"
#include "foundation/rfc822.h"
#include "foundation/route_file.h"
#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "server/router/auto_responder.h"
#include "server/router/delivery_notices.h"
#include "server/router/delivery_texts.h"
#include "server/router/gateway_lookup.h"
#include "server/router/mailbox_writer.h"
#include "server/router/store_handover.h"
#include "server/router/templates.h"

namespace qn {

using texts::Say;

namespace {

std::string ResolvedPostmaster(const DeliveryServices& s, const std::string& domain, bool& isAlias) {
    std::string p = "postmaster@" + domain;
    isAlias = s.isAlias && s.isAlias(p);
    if (isAlias && s.resolveAlias) p = s.resolveAlias(p);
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
    if (s.setup->GetYesNo("Domain", "RouteBack", "No") && m.GetMailingList().empty()) {
        ReturnUnknownUser(s, m.GetReturnPath(), recipient, path, false);
        s.Log(Say(texts::k9379, path));
    }
    if (s.setup->GetYesNo("Domain", "SendToPostmaster", "Yes")) {
        bool isAlias = false;
        const std::string pm = ResolvedPostmaster(s, m.GetRecipientDomain(), isAlias);
        if (isAlias) {
            ReturnUnknownUser(s, pm, recipient, path, true);
            s.Log(Say(texts::k9371, path));
        }
    }
    bool keptCopy = false;
    const bool wantCopy = s.setup->GetYesNo("Domain", "SendToBad", "Yes");
    if (wantCopy) {
        const std::string dir = s.setup->GetBadMessages();
        MakeDirPath(dir);
        const std::string bad = MakeQueueFileName(dir, kBadQueuePriority, "QN", ".MSG");
        if (!bad.empty() && CopyQueueFile(path, bad, 0) > 0) {
            keptCopy = true;
            s.Log(Say(texts::k9380, bad));
        }
    }
    if (s.setup->GetYesNo("Domain", "UuEnableAdvanced", "No")) {
        const std::string host = s.setup->GetUuHost();
        if (m.ForwardTo(recipient, "Quillon-Redirect", m.GetSender(), host, s.setup->GetUuAddress(),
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
// pass's names (any case).
bool HasCompanion(const QueueNames& names, const std::string& path, std::string_view ext) {
    std::string lower(ext);
    ToLowerAscii(lower);
    // Made during the pass (by the content filter, say): the spellings writers use.
    if (plat::FileExistsAt(ReplaceExtension(path, lower))) return true;
    const std::string companion = ReplaceExtension(path, ext);
    const auto slash = companion.rfind('/');
    return names.Has(slash == std::string::npos ? companion : companion.substr(slash + 1));
}

void DeliverOne(const DeliveryServices& s, std::string path, bool badQueueMode, const QueueNames& names) {
    if (MailboxWriteInFlight(path)) return;
    // A file the store still holds but has already made safe ("early") may
    // only go into a mailbox now: every other outcome removes or changes the
    // queue file, which waits for the store's own request for a run. Asked
    // before the lock companion: a delivered file waiting for the store to
    // let go of it costs a pass one look-up instead of three.
    const bool early = IsQueueFileStoring(path);
    if (early && (badQueueMode || !s.handover || s.handover->State(path) != StoreHandover::Held::Ready)) return;
    // A file still being written is not filtered either.
    if (HasCompanion(names, path, ".LCK")) return;
    if (early && s.runContentFilter && (!s.contentFilterOn || s.contentFilterOn())) return;
    bool filtered = false;
    if (!badQueueMode && s.runContentFilter) {
        std::string report;
        const int r = s.runContentFilter(path, report, 0);
        if (!report.empty()) LogFilterReport(s, path, report);
        if (r == kFilterDeleted || r == kFilterHeld) return;
        filtered = r != kFilterAbsent;   // absent: the filter is off and did not look at the file
    }
    Rfc822 m(path);
    // Asked again when the filter ran meanwhile: it may hold or rename the file.
    if (filtered && HasCompanion(names, m.GetFilePath(), ".LCK")) return;
    if (!m.ParseHeaders(true, "", kRfc822AddressKeep)) {
        if (early) return;
        const std::string bad = MoveToBadQueue(s, path);
        if (bad.empty()) return;
        s.Log(Say(texts::k9341, path));
        s.Log(Say(texts::k9342, bad));
        s.Log(kLogGroupEnd);
        return;
    }
    const std::string domain = m.GetRecipientDomain();
    if (!m.IsArchiveCopy() && s.isAddressSuppressed && s.isAddressSuppressed(domain, m.GetSender())) {
        if (early) return;
        s.Log(Say(texts::k9339, domain, m.GetSender()));
        if (s.informSuppressed && s.informSuppressed(domain)) {
            s.Log(Say(texts::k9330, m.GetSender()));
            const std::string pm = "Postmaster@" + domain;
            m.SetRecipient(pm);
            m.SetReplyTo(pm);
            m.SetSender(m.GetReturnPath());
            TemplateOptions o;
            o.spoolRaw = true;
            const std::string work = ApplyMessageTemplate(s, m, s.setup->AppDir() + s.setup->GetFilesRefusalMessage(), o);
            if (!work.empty()) std::remove(work.c_str());
            m.SetFilePath(path);
        } else {
            s.Log(Say(texts::k9331, m.GetSender()));
        }
        BadQueueAndLog(s, path);
        return;
    }
    // The field as written (not reduced to an address), read once for every check below.
    const std::string list = m.GetParsedHeader(kHdrMailingList, false).value_or("");
    if (!list.empty() && !m.IsArchiveCopy() && s.isListSenderBlocked && s.isListSenderBlocked(list, m.GetFrom())) {
        if (early) return;
        s.Log(Say(texts::k9340, list, m.GetFrom()));
        BadQueueAndLog(s, path);
        return;
    }
    if (early && s.forwardToGateway && IsGatewayDomain(*s.setup, m.GetRecipient())) return;
    if (s.forwardToGateway && s.forwardToGateway(m)) return;
    if (HasCompanion(names, path, kRouteExtension)) return;
    int kind = 0;
    if (!IsLocalDomain(m.GetRecipient(), kind, false)) return;

    const UserDbApi& db = UserDb();
    // Without a usable account list every recipient would look unknown: the
    // message waits for the list to be repaired.
    if (!db.QN_GetByEmail || !AccountListUsable()) return;
    const int idx = db.QN_GetByEmail(m.GetRecipient().c_str());
    if (idx < 0) {
        if (early) return;
        // Its record was cut short and is kept aside: the account is not gone, the message waits.
        if (AccountRecordSetAside(s.setup->AppDir(), m.GetRecipient())) return;
        UnknownRecipient(s, m, path);
        return;
    }
    if (db.QN_GetApplyQuotas(idx)) {
        const int count = db.QN_GetFileCount(idx);
        const std::int64_t size = db.QN_GetDirSize(idx);
        const int maxCount = db.QN_GetMaxMessageCount(idx);
        // A limit of N holds N messages.
        if (count >= maxCount) {
            if (early) return;
            s.Log(Say(texts::k9370, m.GetRecipient()));
            RefuseOverQuota(s, m, path, true, maxCount);
            return;
        }
        const std::int64_t maxDisk = db.QN_GetMaxDiskSpace(idx);
        const std::int64_t fileSize = GetFileSizeByName(path, false, false);
        if (fileSize + size >= maxDisk) {
            if (early) return;
            s.Log(Say(texts::k9372, m.GetRecipient()));
            RefuseOverQuota(s, m, path, false, maxDisk);
            return;
        }
    }
    // Forwarding removes the queue file and taking attachments out rewrites
    // it (a new file the store's record does not hold): not before the store
    // lets go of it.
    if (early && (db.QN_GetIsForwarding(idx) || db.QN_GetAutoDecode(idx))) return;
    char emailBuf[QN_EMAIL_SIZE] = {};
    db.QN_GetEmail(idx, emailBuf);
    const std::string account = emailBuf;
    std::string l = list;
    if (l.empty() && s.shouldAutoRespond && s.shouldAutoRespond(account, m.GetSender(), m.GetPrecedence()) &&
        s.sendAutoResponse && !AutomaticAnswerBarred(m))
        s.sendAutoResponse(account, m);
    if (l.empty() && s.addResponderToGroup && s.addResponderToGroup(m, account, m.GetSender(), l)) {
        s.Log(Say(texts::k9373, m.GetSender(), l));
        s.Log(kLogGroupEnd);
    }
    if (l.empty() && s.removeResponderFromGroup && s.removeResponderFromGroup(m, account, m.GetSender(), l)) {
        s.Log(Say(texts::k9374, m.GetSender(), l));
        s.Log(kLogGroupEnd);
    }
    if (db.QN_GetIsForwarding(idx)) {
        char address[QN_FWD_ADDRESS_SIZE] = {}, server[QN_FWD_SERVER_SIZE] = {}, sendAs[QN_FWD_SENDAS_SIZE] = {},
             port[QN_FWD_PORT_SIZE] = {};
        db.QN_GetForwardingInfo(idx, address, server, sendAs, port);
        if (address[0]) {
            const int copies = m.ForwardTo(address, m.GetRecipient(), m.GetSender(), server, sendAs, port, true);
            if (!db.QN_GetKeepForwardedMail(idx)) {
                if (s.hasRunProcess && s.runAccountProcess && s.hasRunProcess(account))
                    s.runAccountProcess(account, "");
                // Only drop the queue file once a copy is queued; otherwise the next pass tries again.
                if (copies > 0) std::remove(path.c_str());
                return;
            }
        }
    }
    if (early) s.handover->Taken(path);
    WriteToMailbox(s, m, idx, account, path);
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
    const bool anyReady = std::any_of(waiting.begin(), waiting.end(), [&dir](const std::string& name) {
        return !MailboxWriteInFlight(plat::JoinPath(dir, name));
    });
    if (!anyReady) {
        if (!badQueueMode && s.processLanDomainQueue) s.processLanDomainQueue();
        return true;
    }
    if (!TakeQueueLock(localQ)) {
        if (FileExists(lock)) return false;  // another pass holds it
    }
    if (!badQueueMode) {
        if (!waiting.empty() && s.runLocalPreProcess && !s.runLocalPreProcess()) {
            ReleaseQueueLock(localQ);
            return false;
        }
        if (s.processLanDomainQueue) s.processLanDomainQueue();
    }
    const QueueNames listed(names);
    for (const std::string& name : waiting) {
        const std::string path = plat::JoinPath(dir, name);
        if (!plat::FileExistsAt(path)) continue;
        DeliverOne(s, path, badQueueMode, listed);
        // Not taken while the store holds it: the store stops waiting for its copy.
        if (!MailboxWriteInFlight(path) && s.handover) s.handover->Left(path);
    }
    ReleaseQueueLock(localQ);
    return true;
}

bool DeliverLocalFiles(const DeliveryServices& s, const std::vector<std::string>& paths) {
    if (!s.setup) return false;
    const std::string localQ = s.setup->GetLocalQ();
    const std::string folder = plat::DirOf(plat::JoinPath(localQ, "x"));
    std::vector<std::string> given;
    for (const std::string& path : paths)
        if (plat::DirOf(path) == folder) given.push_back(path);
    // Any other file waiting in the queue (left by an earlier pass, put there
    // by another program) gets the whole pass, as any run gives it; so does
    // every file when the loop keeps no listing of the queue. Files other
    // stores hold ask for their own pass.
    const std::optional<std::vector<std::string>> queued = plat::ListedMatchingNoCase(localQ, "*.MSG");
    if (!queued) return DeliverLocalQueue(s, localQ, false);
    for (const std::string& name : *queued) {
        const std::string path = plat::JoinPath(localQ, name);
        if (std::find(given.begin(), given.end(), path) == given.end() && !MailboxWriteInFlight(path) &&
            !(s.handover && s.handover->State(path) != StoreHandover::Held::None))
            return DeliverLocalQueue(s, localQ, false);
    }
    // No listing read for the rest either: the lock and the companions are
    // looked up in the same kept listing.
    const QueueNames names(localQ);
    if (names.Has(std::string(kQueueLockName))) return false;   // another pass holds it
    std::vector<std::string> waiting;
    for (const std::string& path : given)
        if (!MailboxWriteInFlight(path)) waiting.push_back(path);
    if (waiting.empty()) {
        if (s.processLanDomainQueue) s.processLanDomainQueue();
        return true;
    }
    if (!TakeQueueLock(localQ)) {
        if (FileExists(plat::JoinPath(localQ, kQueueLockName))) return false;
    }
    if (s.runLocalPreProcess && !s.runLocalPreProcess()) {
        ReleaseQueueLock(localQ);
        return false;
    }
    if (s.handover) s.handover->PassBegins();
    for (const std::string& path : waiting) {
        if (!plat::FileExistsAt(path)) continue;
        DeliverOne(s, path, false, names);
        if (!MailboxWriteInFlight(path) && s.handover) s.handover->Left(path);
    }
    // After the files: their mailbox copies are under way first.
    if (s.processLanDomainQueue) s.processLanDomainQueue();
    ReleaseQueueLock(localQ);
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
