/*
 * Turns the work file of one collected message into copies staged under temporary names, each
 * paired with its final name in PreparedCopies. PrepareSweepboxCopies finds the recipients in the
 * header and stores through the queue services, while PrepareRoundfetchCopies serves one known
 * account with its archive, forwards and mailbox copy. Files reach the same list either directly
 * or through CollectedStaging, so DiscardCopies can remove them together when a later step fails.
 * Nothing here moves a file to its final name; the caller gets ok and the list.
 */
#include "server/collection/collection_route.h"

#include <unistd.h>

#include <fstream>

#include "foundation/codecs.h"
#include "foundation/header_field.h"
#include "foundation/helpers.h"
#include "foundation/local_domains.h"
#include "foundation/mbf.h"
#include "foundation/queue_names.h"
#include "foundation/rfc822.h"
#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "server/delivery/forwarded_copies.h"
#include "server/lists/notices.h"
#include "server/delivery/delivery_services.h"
#include "server/store/durable_writer.h"
#include "server/store/queue_writer.h"
#include "server/store/store_received.h"
#include "server/delivery/templates.h"

namespace qn {

namespace {

constexpr std::string_view kDuplicateRejected =
    "Message rejected, value of header [%s] matched previously downloaded message";
constexpr std::string_view kBadHeader = "[ROUNDFETCH] The header of the message for <%s> cannot be read; "
                                        "kept in the bad-message queue as <%s>";
constexpr std::string_view kCopyFailed = "Copy <%s> of the collected message could not be written";
constexpr std::string_view kNoticeRefused = "The notice to <%s> is refused by the notice rules; message dropped";

std::string Format(std::string_view fmt, std::initializer_list<FormatArg> args) {
    return FormatText(fmt, args.begin(), args.size());
}

// Does nothing without a session, so callers need not test for one.
void Say(const CollectionContext& c, const std::string& text) {
    if (c.session) c.session->Transcript(text);
}

// Stages a copy of the work file under a fresh name of dir.
bool StageCopy(const CollectionContext& c, const std::string& work, const std::string& dir, PreparedCopies& out,
               std::string* finalName = nullptr) {
    const std::string name = MakeQueueFileName(dir, kCollectedPriority, "QN", ".MSG");
    // An empty name means no queue name could be made; the copy is then not tried and the log line
    // shows the directory instead.
    const std::string temp = name.empty() ? std::string() : CopyToTemp(work, name);
    if (temp.empty()) {
        Say(c, Format(kCopyFailed, {std::string_view(name.empty() ? dir : name)}));
        return false;
    }
    out.files.push_back({temp, name});
    if (finalName) *finalName = name;
    return true;
}

// Leaves sender and recipients unset; callers fill in what their kind of store needs.
ReceivedMessage ReceivedFor(const CollectedMessage& m, std::string_view protocol) {
    ReceivedMessage r;
    r.workFile = m.workFile;
    r.remoteHost = m.remoteHost;
    r.remoteIp = m.remoteIp;
    r.localDomain = m.localDomain;
    r.socketHandle = m.socketHandle;
    r.sessionNumber = m.sessionNumber;
    r.protocol = protocol;
    return r;
}

// Every written file staged into out, for one store.
class CollectedStaging final : public QueueStaging {
public:
    // Keeps a reference, so the PreparedCopies must outlive this object.
    explicit CollectedStaging(PreparedCopies& out) : out_(out) {}
    void Stage(const std::string& temp, const std::string& final) override { out_.files.push_back({temp, final}); }

private:
    PreparedCopies& out_;
};

// The queue services with the session's lines and every written file staged through staging.
QueueServices Staging(const CollectionContext& c, CollectedStaging& staging) {
    // Works on a copy, so the shared services keep their own writer and session. The result points
    // at staging, which must stay alive until the store call is done.
    QueueServices q = *c.queue;
    q.writer = nullptr;
    q.session = c.session;
    q.staging = &staging;
    return q;
}

// The message through the account's mailbox format into a temp file in its mail directory.
bool StageMailboxCopy(const CollectionContext& c, Rfc822& msg, const RoundfetchAccount& a, PreparedCopies& out) {
    const UserDbApi& db = UserDb();
    char format[QN_MAILFORMAT_SIZE] = {};
    db.QN_GetMailFormat(a.index, format);
    const MBF mbf(c.setup->AppDir(), format);
    // The directory must exist before a temp file can be made in it.
    MakeDirPath(a.mailDir);
    if (db.QN_GetAutoDecode(a.index)) {
        // Relies on mailDir ending in a slash.
        const std::string filesDir = a.mailDir + "FILES/";
        MakeDirPath(filesDir);
        msg.ExtractAttachments(filesDir, mbf.GetAttachPrefix(), mbf.GetAttachExt());
    }
    TemplateOptions options;
    options.formatName = true;
    options.keepSource = true;
    options.stripX = c.setup->GetYesNo(setting::kSpecialStripXHeaders);
    options.stripFrom = c.setup->GetYesNo(setting::kSpecialStripInvalidFrom);
    // Rendered straight into its temp file: a collected message may be far
    // larger than memory should hold.
    const std::string name =
        MakeQueueFileName(a.mailDir, kCollectedPriority, mbf.GetMsgPrefix(), "." + mbf.GetMsgExt());
    auto temp = name.empty() ? std::nullopt : MakeDurableTemp(name);
    const RenderedFile rendered =
        temp ? RenderMessageTemplateToFile(*c.delivery, msg, format, options, temp->fd, {},
                                           db.QN_GetEncryptMail(a.index))
             : RenderedFile::WriteFailed;
    if (temp) ::close(temp->fd);
    if (rendered != RenderedFile::Written) {
        // The temp is not yet in out.files, so DiscardCopies would miss it and it has to be
        // removed here.
        if (temp) ::unlink(temp->path.c_str());
        // Without a template, or without a file name, the log line names the mail directory.
        const bool named = !name.empty() && rendered != RenderedFile::NoTemplate;
        Say(c, Format(kCopyFailed, {std::string_view(named ? name : a.mailDir)}));
        return false;
    }
    out.files.push_back({temp->path, name});
    return true;
}

}  // namespace

// Returns the path of the filled temp file, which then belongs to the caller, or "" with nothing
// left behind. finalPath is only handed to MakeDurableTemp; no file of that name is written here.
std::string CopyToTemp(const std::string& source, const std::string& finalPath) {
    std::ifstream in(source, std::ios::binary);
    auto temp = MakeDurableTemp(finalPath);
    // The temp may have been made even though the source did not open, so it is closed and
    // removed.
    if (!in || !temp) {
        if (temp) {
            ::close(temp->fd);
            ::unlink(temp->path.c_str());
        }
        return {};
    }
    char buf[64 * 1024];
    bool ok = true;
    while (ok && in) {
        in.read(buf, sizeof buf);
        // The last read usually comes up short and sets the fail bit, yet its bytes still count:
        // 102400 bytes arrive as 65536 and then 36864.
        const std::streamsize n = in.gcount();
        if (n > 0) ok = plat::WriteAll(temp->fd, std::string_view(buf, static_cast<std::size_t>(n)));
    }
    // close stands first so that it runs even after a failed write. eof tells a finished read from
    // one broken off by an error.
    ok = ::close(temp->fd) == 0 && ok && in.eof();
    if (!ok) {
        ::unlink(temp->path.c_str());
        return {};
    }
    return temp->path;
}

// Removes only the temp files, never anything under a final name. The list is emptied, so a second
// call does nothing.
void DiscardCopies(PreparedCopies& copies) {
    for (const StagedFile& f : copies.files) ::unlink(f.temp.c_str());
    copies.files.clear();
}

// The save copy, if wanted, is staged before the duplicate test, so a rejected duplicate is still
// saved. Whenever ok ends up false, no staged file is left in the list.
PreparedCopies PrepareSweepboxCopies(const CollectionContext& c, const CollectedMessage& m, const SweepboxState& s) {
    PreparedCopies out;
    const SweepboxSettings& set = s.settings;
    if (set.saveMessages && !set.savePath.empty() && !StageCopy(c, m.workFile, set.savePath, out)) return out;

    std::ifstream in(m.workFile, std::ios::binary);
    if (set.dedupeOnHeader && s.duplicates) {
        out.dedupeValue = DedupeValue(in, set.dedupeHeader);
        if (!out.dedupeValue.empty() && s.duplicates->Contains(out.dedupeValue)) {
            Say(c, Format(kDuplicateRejected, {std::string_view(set.dedupeHeader)}));
            // The value is already on the duplicate list, so none is handed back; the rejected
            // message counts as dealt with.
            out.dedupeValue.clear();
            out.ok = true;
            return out;
        }
    }
    // The same stream can be used again after DedupeValue because the parser clears its state and
    // rewinds it.
    const SweepboxRecipients r = ParseSweepboxRecipients(in, set, s.lookups);
    out.from = r.from;
    const std::string postmaster(kNoticePostmaster);
    const bool mayNotify = c.notices && MayNotify(*c.notices, postmaster, false);
    if (!r.nonLocal.empty() && mayNotify) SendNonLocalSummary(*c.notices, postmaster, r.nonLocal, m.workFile);
    if (r.NoAddress()) {
        // The notice carries the only copy: the message counts as stored once it is written.
        if (!mayNotify) {
            Say(c, Format(kNoticeRefused, {std::string_view(postmaster)}));
            // A refused notice counts as done, so the message is dropped rather than reported as
            // failed.
            out.ok = true;
        } else {
            out.ok = SendNoAddressNotice(*c.notices, postmaster, m.workFile);
        }
        if (!out.ok) DiscardCopies(out);
        return out;
    }
    // NoAddress was false, so only remote addresses meant for the summary were found and there is
    // nothing to queue. The list may still hold the save copy.
    if (r.recipients.empty()) {
        out.ok = true;
        return out;
    }
    ReceivedMessage rm = ReceivedFor(m, kProtocolSweepbox);
    rm.sender = r.from;
    rm.recipients = r.recipients;
    StoreOutcome outcome;
    CollectedStaging staging(out);
    // outcome is read right after this call, so the callback must have run by the time it returns.
    StoreReceivedMessage(Staging(c, staging), rm, [&outcome](const StoreOutcome& o) { outcome = o; });
    // One failed recipient fails the whole message, and the copies already staged for the others
    // are discarded with it.
    out.ok = outcome.failed == 0;
    if (!out.ok) DiscardCopies(out);
    return out;
}

PreparedCopies PrepareRoundfetchCopies(const CollectionContext& c, const CollectedMessage& m,
                                       const RoundfetchAccount& a) {
    PreparedCopies out;
    Rfc822 msg(m.workFile, c.delivery ? c.delivery->Messages() : Rfc822Context{c.setup, nullptr});
    // The result is acted on only after the archive step, so an unreadable message is archived
    // too.
    const bool readable = msg.ParseHeaders(true, a.address, 0);
    out.from = msg.GetSender();
    // Both settings must be on. Archive files are staged in out like the rest, so a later failure
    // discards them as well.
    if (c.setup->GetYesNo(setting::kSpecialKeepArchiveCopy) &&
        c.setup->GetYesNo(setting::kSpecialArchiveRoundfetchMail)) {
        ReceivedMessage rm = ReceivedFor(m, kProtocolRoundfetch);
        rm.sender = msg.GetSender();
        CollectedStaging staging(out);
        StoreArchiveCopies(Staging(c, staging), rm);
    }
    if (!readable) {
        // Never dropped: the message waits in the bad-message queue.
        std::string bad;
        out.ok = StageCopy(c, m.workFile, c.setup->GetBadMessages(), out, &bad);
        if (out.ok) Say(c, Format(kBadHeader, {std::string_view(a.address), std::string_view(bad)}));
        else DiscardCopies(out);
        return out;
    }
    // Forwarding comes before the mailbox copy, which may extract attachments from msg, so
    // forwards are made from the message as parsed.
    if (a.forwarding)
        if (c.delivery)
            ForwardCopies(*c.delivery, msg, a.forwardTo, a.address, msg.GetSender(), a.forwardServer,
                          a.forwardSendAs, a.forwardPort, true);
    if (a.keepLocalCopy && !StageMailboxCopy(c, msg, a, out)) {
        DiscardCopies(out);
        return out;
    }
    // Also reached when no local copy is wanted; the list may then be empty and the result is
    // still a success.
    out.ok = true;
    return out;
}

}  // namespace qn
