#include "server/delivery/mailbox_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "foundation/codecs.h"
#include "foundation/dates.h"
#include "foundation/header_field.h"
#include "foundation/helpers.h"
#include "foundation/log.h"
#include "foundation/mailbox_locks.h"
#include "foundation/mbf.h"
#include "foundation/queue_names.h"
#include "foundation/rfc822.h"
#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "platform/cached_file.h"
#include "platform/files.h"
#include "platform/files_written.h"
#include "server/delivery/delivery_texts.h"
#include "server/delivery/forwarded_copies.h"
#include "server/store/durable_writer.h"
#include "server/delivery/gateway_lookup.h"
#include "server/store/removal_flusher.h"
#include "server/store/store_handover.h"
#include "server/delivery/templates.h"

namespace qn {

using texts::Say;

namespace {

// A domain's address for the mailbox format's macros, from the settings.
class SetupDomainIps final : public DomainIpLookup {
public:
    explicit SetupDomainIps(const Setup* setup) : setup_(setup) {}
    std::string DomainIp(const std::string& domain) const override { return GetDomainIp(*setup_, domain); }

private:
    const Setup* setup_;
};

constexpr std::string_view kReturnPathLine = "Return-Path: <%s>\r\n";
constexpr std::size_t kListedMailDirsMax = 32;   // mail folders named from a kept listing at once
constexpr int kNewListedMailDirsPerSecond = 8;
constexpr auto kListedMailDirIdle = std::chrono::seconds(10);     // then the folder makes room
constexpr auto kUnlistedMailDirWait = std::chrono::seconds(60);   // before listing it is tried again
constexpr std::size_t kKeptMailFormatsMax = 4096;   // accounts whose mailbox format is kept at once

void LogNotDelivered(const DeliveryServices& s, const std::string& name, const std::string& queuePath,
                     const std::string& fullName, const std::string& why) {
    s.Log(Say(texts::k9375, name));
    s.Log(texts::k9377);
    if (!why.empty()) s.Log("[ROUTER] " + why);
    s.Log(Say(texts::k9376, queuePath, fullName));
    s.Log(texts::k9333);
    s.Log(kLogGroupEnd);
}

// A settings view of its own for the workers: the store holds no state, every
// read goes to the (thread-safe) INI layer.
const Setup& WorkerSetup(MailboxWriterState& state, const Setup& main) {
    auto& view = state.views[main.AppDir()];
    if (!view) view = std::make_unique<Setup>(main.AppDir(), main.GetIdString(), SetupHooks{}, Setup::Start::AccessOnly);
    return *view;
}

// Everything the file work needs, copied off the loop's objects.
struct MailboxJob {
    Rfc822 message;
    std::string queuePath;
    char queueKind = kRecordLocalQueue;
    std::string mailDir;
    std::string format;
    std::shared_ptr<const std::string> formatText;   // as the loop's cache holds it (null: the worker reads it)
    std::string msgPrefix, msgExt;
    std::string mailboxName;   // chosen on the loop, tried first ("": the worker chooses)
    TemplateOptions options;
    bool encrypt = false;
    const Setup* setup = nullptr;   // the workers' view
    StoreHandover* handover = nullptr;   // the engine's (null: no store holds the queue file)
    RemovalFlusherSlot* removals = nullptr;   // the engine's (null: removals are synced at once)
    bool asyncOutcome = false;   // the outcome may come back later, through the loop
};

struct MailboxOutcome {
    bool delivered = false;
    std::string mailboxFile;
    std::string why;        // what failed, for the log
    bool waiting = false;   // the link waits for the queue file's name, or its own name, to be on disk
    bool settledElsewhere = false;   // another pass delivered and settled the queue file
};
using MailboxLater = std::function<void(const MailboxOutcome&)>;

bool Linked(const std::string& record) {
    struct stat st {};
    return ::lstat(record.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink >= 2;
}

// How long a delivered copy's record may wait for a sync of the local queue
// that takes its queue file away for good. Nothing waits for that removal:
// the record only keeps a crash from delivering the file again.
constexpr std::chrono::milliseconds kRecordRemovalDelay{1000};

// The queue file goes for good, then the record: a record left behind always
// means "this queue file is delivered". The record waits for a directory sync
// shared with other deliveries; meanwhile no pass can see the queue file. Its
// file is kept for the next queue file where no one else has it open.
void Settle(RemovalFlusherSlot* removals, const std::string& queuePath, const std::string& record) {
    plat::RecycleFile(queuePath);
    if (AfterDirSync(removals, plat::DirOf(queuePath), [record](bool) { ::unlink(record.c_str()); }, kRecordRemovalDelay))
        return;
    plat::SyncDir(plat::DirOf(queuePath));
    ::unlink(record.c_str());
}

// The same once the store no longer holds the queue file (a copy made while
// the store was still removing the message's work file).
void SettleAfterStore(const MailboxJob& job, const std::string& record) {
    RemovalFlusherSlot* removals = job.removals;
    const std::string& queuePath = job.queuePath;
    if (!job.handover) return Settle(removals, queuePath, record);
    job.handover->Settle(queuePath, [removals, queuePath, record] { Settle(removals, queuePath, record); });
}

// Writes the copy into a new record file, rendered as it goes, and fsyncs
// it; the record appears only then, and nothing is left behind when that
// fails (a full disk, an I/O error, a format that cannot be read). Its fsync
// writes no directory entry: the one sync of the mailbox folder after the
// link covers both names.
bool WriteRecord(const std::string& record, const MailboxJob& job, const DeliveryServices& ws,
                 const TemplateTexts& texts, const std::string& head, std::string& why, plat::FileNote* note) {
    RenderedFile result = RenderedFile::Written;
    auto write = [&](int fd) {
        Rfc822 message = job.message;   // a second try renders from the same fields
        result = RenderMessageTemplateToFile(ws, message, job.format, job.options, fd, head, job.encrypt, texts);
        return result == RenderedFile::Written;
    };
    if (plat::WriteNewFileSynced(record, write, kDurableMailMode, note)) return true;
    why = result == RenderedFile::NoTemplate ? "Mailbox format " + job.format + " could not be read"
                                             : "Can't write " + record + ": " + std::strerror(errno);
    return false;
}

// The envelope sender the delivered copy names in its Return-Path: the queue
// file's "X-Return-Path:" (present but empty for the null sender), else the
// return path the message model found. queueText: the file's text, read already.
std::string EnvelopeSender(const Rfc822& m, const std::string* queueText) {
    std::ifstream file;
    TextStream memory(queueText ? std::string_view(*queueText) : std::string_view());
    if (!queueText) file.open(m.GetFilePath(), std::ios::binary);
    std::istream& in = queueText ? static_cast<std::istream&>(memory) : file;
    std::string line;
    if (!ReadHeaderField(in, kHdrReturnPath, line, false, kRfc822LongRead, true, true)) return m.GetReturnPath();
    std::string value = ExtractAddress(std::string_view(line).substr(kHdrReturnPath.size()));
    value.erase(std::remove_if(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; }),
                value.end());
    return value;
}

// How long a linked copy's name may wait for a sync of its mail folder that
// later copies share. Its source stays until then, and a crash meanwhile
// leaves a copy the start-up repair knows by its record.
constexpr std::chrono::milliseconds kMailDirSyncDelay{20};

std::string RecordFolder(const std::string& mailDir) { return mailDir + std::string(kDeliveryRecordFolder); }

// The syncs of the copy's names ended: the mail directory's, then the records'
// folder's (the record's name must be on disk before its queue file goes:
// after a crash it tells the copy is there). Both done, the copy is delivered
// and its queue file settled; failed names the folder whose sync failed, and
// the copy is taken back (the queue file stays for another try).
void AfterCopySynced(const MailboxJob& job, const std::string& record, MailboxOutcome& out, const std::string& failed,
                     const std::string& error = {}) {
    if (!failed.empty()) {
        out.why = "Can't sync " + failed + (error.empty() ? "" : ": " + error);
        ::unlink(out.mailboxFile.c_str());
        ::unlink(record.c_str());
        out.mailboxFile.clear();
        return;
    }
    out.delivered = true;
    SettleAfterStore(job, record);
}

// The last step, once the queue file's name is on disk: the record (written
// and fsynced) is linked to a free mailbox name, the mail directory and the
// records' folder synced, the queue file settled. With later (the outcome's
// way back to the loop) and the shared flusher, the syncs are shared with
// other copies: the answer is waiting and later gets the outcome.
MailboxOutcome LinkIntoMailbox(const std::shared_ptr<MailboxJob>& shared, const std::string& record,
                               const MailboxLater& later) {
    const MailboxJob& job = *shared;
    MailboxOutcome out;
    // The mailbox name is taken only when free: a collision moves on.
    for (int tries = 0; tries < kQueueNameTries; ++tries) {
        std::string name = tries == 0 && !job.mailboxName.empty()
                               ? job.mailboxName
                               : MakeQueueFileName(job.mailDir, kMailboxPriority, job.msgPrefix, "." + job.msgExt);
        if (name.empty()) break;
        if (::link(record.c_str(), name.c_str()) == 0) {
            out.mailboxFile = name;
            break;
        }
        if (errno == EEXIST) continue;
        if (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK) {
            // A file system without hard links: the copy is still whole and
            // safe, only the crash record is lost with the rename.
            if (plat::CommitTempFileNew(record, name, false)) out.mailboxFile = name;
            else if (errno == EEXIST) continue;
        }
        break;
    }
    if (out.mailboxFile.empty()) {
        out.why = "No free mailbox file name in " + job.mailDir + ": " + std::strerror(errno);
        ::unlink(record.c_str());
        return out;
    }
    if (later && AfterDirSync(job.removals, job.mailDir, [shared, record, out, later](bool synced) {
            auto settle = [shared, record, out, later](const std::string& failed, const std::string& error) {
                MailboxOutcome o = out;
                AfterCopySynced(*shared, record, o, failed, error);
                later(o);
            };
            if (!synced) return settle(shared->mailDir, {});
            // The records' folder's sync is shared the same way.
            const std::string records = RecordFolder(shared->mailDir);
            if (AfterDirSync(shared->removals, records, [settle, records](bool ok) { settle(ok ? "" : records, {}); },
                             kMailDirSyncDelay))
                return;
            const bool ok = plat::SyncDir(records);
            settle(ok ? "" : records, ok ? "" : std::strerror(errno));
        }, kMailDirSyncDelay)) {
        out.waiting = true;
        return out;
    }
    std::string failed, error;
    for (const std::string& dir : {job.mailDir, RecordFolder(job.mailDir)}) {
        if (plat::SyncDir(dir)) continue;
        error = std::strerror(errno);
        failed = dir;
        break;
    }
    AfterCopySynced(job, record, out, failed, error);
    return out;
}

// The records' folder of mailDir (and mailDir), made when missing. Never a
// link, as the mail directory is not: records are written and removed there,
// so it could lead anywhere.
bool RecordFolderReady(const std::string& mailDir, std::string& why) {
    const std::string dir = RecordFolder(mailDir);
    if (plat::IsLinkAt(dir)) {
        why = "The records folder " + dir + " is a link";
        return false;
    }
    if (MakeDirPath(dir)) return true;
    why = "Can't make " + dir + ": " + std::strerror(errno);
    return false;
}

// The worker's part: render and write the record; the link follows at once,
// or (waiting) on the store's worker once the queue file's name is on disk,
// which then hands the outcome to later.
MailboxOutcome RunMailboxJob(const std::shared_ptr<MailboxJob>& shared, MailboxLater later) {
    MailboxJob& job = *shared;
    MailboxOutcome out;
    if (!RecordFolderReady(job.mailDir, out.why)) return out;
    const std::string record = DeliveryRecordPath(job.mailDir, job.queueKind, plat::BaseOf(job.queuePath));
    struct stat st {};
    const bool recordThere = ::lstat(record.c_str(), &st) == 0 || errno != ENOENT;
    if (recordThere && S_ISREG(st.st_mode) && st.st_nlink >= 2) {
        // Delivered by an earlier pass that stopped before settling.
        out.delivered = true;
        SettleAfterStore(job, record);
        return out;
    }
    if (recordThere) ::unlink(record.c_str());   // an unfinished copy of an earlier try
    // The queue file goes before its record does: gone with no linked record
    // left, it was delivered and settled by another pass after this one read it
    // (or taken away otherwise): there is nothing to copy any more.
    if (::lstat(job.queuePath.c_str(), &st) != 0 && errno == ENOENT) {
        out.delivered = true;
        out.settledElsewhere = true;
        return out;
    }

    SetupDomainIps domainIps(job.setup);
    DeliveryServices ws;
    ws.setup = job.setup;
    ws.domainIps = &domainIps;
    // The queue file as the local pass read it (a short one), else read from
    // its file as the copy is written.
    const TemplateTexts texts{job.formatText, job.message.GetParsedText()};
    const std::string envelopeSender = EnvelopeSender(job.message, texts.message.get());
    const FormatArg sender[] = {std::string_view(envelopeSender)};
    const std::string head = FormatText(kReturnPathLine, sender, 1);

    const std::string origin = job.handover ? job.handover->Origin(job.queuePath) : std::string();
    plat::FileNote note{kOriginNote, origin};
    if (!WriteRecord(record, job, ws, texts, head, out.why, origin.empty() ? nullptr : &note)) return out;
    // A copy linked before the queue file's name is on disk could be
    // delivered again after a crash: the store's retry would make that queue
    // file anew, unless the copy carries the note of its origin. Until the
    // link nothing is visible.
    auto link = [shared, record, later](bool synced) {
        MailboxOutcome o;
        if (synced) {
            o = LinkIntoMailbox(shared, record, shared->asyncOutcome ? later : MailboxLater());
            if (o.waiting) return;
        } else {
            o.why = "Can't sync the queue directory of " + shared->queuePath;
            ::unlink(record.c_str());
        }
        later(o);
    };
    bool now = true;
    if (job.handover) {
        now = job.handover->AfterNameSynced(job.queuePath, std::move(link), note.set);
    } else if (IsQueueFileStoring(job.queuePath)) {
        // No store shares its state: a file a record still holds is not linked.
        link(false);
        now = false;
    }
    if (!now) {
        out.waiting = true;
        return out;
    }
    return LinkIntoMailbox(shared, record, job.asyncOutcome ? later : MailboxLater());
}

// A free mailbox name chosen on the loop, where the kept listing of mailDir
// answers the checks for other spellings and companion files at once (on a
// worker each is a look-up of a name the folder never held). "" leaves the
// choice to the worker: no loop turn, a folder that cannot be kept listed,
// or more new folders than the loop should list now. Either way the name is
// taken only by link(), which moves on when it is not free.
std::string NameFromListing(MailboxWriterState& state, const std::string& mailDir, const MBF& mbf) {
    MailboxWriterState::ListedMailDirs& listed = state.listed;
    const auto now = std::chrono::steady_clock::now();
    auto it = listed.dirs.find(mailDir);
    if (it == listed.dirs.end()) {
        // Listing a folder costs the loop a read of it: a few new ones a
        // second, and never more at once than the loop keeps listings of.
        std::erase_if(listed.dirs, [&](const auto& d) { return now - d.second.lastUse > kListedMailDirIdle; });
        if (listed.dirs.size() >= kListedMailDirsMax) return {};
        if (now - listed.second >= std::chrono::seconds(1)) {
            listed.second = now;
            listed.newInSecond = 0;
        }
        if (listed.newInSecond >= kNewListedMailDirsPerSecond) return {};
        ++listed.newInSecond;
        it = listed.dirs.emplace(mailDir, MailboxWriterState::ListedMailDir{}).first;
    }
    MailboxWriterState::ListedMailDir& dir = it->second;
    dir.lastUse = now;
    if (now < dir.unlistedUntil) return {};
    if (!plat::ListedHasAnyNoCase(mailDir, {})) {
        dir.unlistedUntil = now + kUnlistedMailDirWait;
        return {};
    }
    return MakeQueueFileName(mailDir, kMailboxPriority, mbf.GetMsgPrefix(), "." + mbf.GetMsgExt());
}

// The account's mailbox format. The user library reads it from its formats
// file at every call, with look-ups of that file and of the settings file
// that no loop turn spares (about eight system calls a delivery); the answer
// is kept per account while the loop's cached texts of both files stay the
// same (an unchanged file keeps its text pointer).
std::string MailFormatOf(MailboxWriterState& state, const Setup& setup, int idx, const std::string& account) {
    using Kept = MailboxWriterState::KeptFormats;
    Kept& kept = state.formats;
    auto ini = plat::KeptFileText(setup.MainIniPath());
    if (ini != kept.ini || kept.formatsPath.empty()) {
        kept = Kept{};
        kept.ini = ini;
        kept.formatsPath = plat::ResolveNoCase(setup.AppDir() + setup.GetFilesMailFormatDB());
    }
    auto formats = plat::KeptFileText(kept.formatsPath);
    if (formats != kept.formats || kept.byAccount.size() >= kKeptMailFormatsMax) {
        kept.byAccount.clear();
        kept.formats = formats;
    }
    if (auto it = kept.byAccount.find(account); it != kept.byAccount.end()) return it->second;
    char format[QN_MAILFORMAT_SIZE] = {};
    UserDb().QN_GetMailFormat(idx, format);
    return kept.byAccount[account] = format;
}

}  // namespace

MailboxWriterState::MailboxWriterState() = default;
MailboxWriterState::~MailboxWriterState() = default;

std::string DeliveryRecordPath(const std::string& mailDir, char queueKind, const std::string& queueFile) {
    return RecordFolder(mailDir) + std::string(kDeliveryRecordPrefix) + queueKind + "." + queueFile +
           std::string(kDeliveryRecordExtension);
}

bool MailboxWriteInFlight(const DeliveryServices& s, const std::string& queuePath) {
    return s.mailboxes && s.mailboxes->inFlight.count(queuePath) > 0;
}

MailboxWriteResult WriteToMailbox(const DeliveryServices& s, Rfc822 message, int idx,
                                  const std::string& accountAddress, const std::string& queuePath) {
    MailboxWriteResult result;
    // Without the engine's state (tools, tests) one is kept for this copy alone.
    std::shared_ptr<MailboxWriterState> own = s.mailboxes ? nullptr : std::make_shared<MailboxWriterState>();
    MailboxWriterState& state = s.mailboxes ? *s.mailboxes : *own;
    const UserDbApi& db = UserDb();
    const std::string format = MailFormatOf(state, *s.setup, idx, accountAddress);
    char mailDirBuf[QN_MAILDIR_SIZE] = {};
    char fullNameBuf[QN_FULLNAME_SIZE] = {};
    db.QN_GetMailDir(idx, mailDirBuf);
    db.QN_GetFullName(idx, fullNameBuf);
    std::string mailDir = mailDirBuf;
    if (!mailDir.empty() && mailDir.back() != '/') mailDir += '/';
    const std::string fullName = fullNameBuf;
    const MBF mbf(s.setup->AppDir(), format);

    auto finish = [&s, &state, own, queuePath, accountAddress, fullName](const MailboxOutcome& o) {
        state.inFlight.erase(queuePath);
        if (o.settledElsewhere) return;
        if (!o.delivered) {
            LogNotDelivered(s, o.mailboxFile, queuePath, fullName, o.why);
            if (s.handover) s.handover->Left(queuePath);
        }
        if (s.responders && s.responders->HasRunProcess(accountAddress))
            s.responders->RunAccountProcess(accountAddress, o.mailboxFile);
    };
    if (mailDir.empty()) {
        finish(MailboxOutcome{false, {}, "The account has no mail directory"});
        return result;
    }
    // Nothing is written through a linked mail folder: it could lead anywhere.
    if (plat::IsLinkAt(mailDir)) {
        finish(MailboxOutcome{false, {}, "The mail directory " + mailDir + " is a link"});
        return result;
    }

    // Attachments and receipts stay on the loop: both log, and both are rare.
    if (db.QN_GetAutoDecode(idx)) {
        const std::string filesDir = mailDir + "FILES/";
        MakeDirPath(filesDir);
        message.ExtractAttachments(filesDir, mbf.GetAttachPrefix(), mbf.GetAttachExt());
    }
    std::string receipt;
    if (s.setup->GetYesNo(setting::kSpecialHonorConfirm) && message.GetReceiptAddress(receipt))
        SendReceipt(s, message, receipt);

    auto job = std::make_shared<MailboxJob>(MailboxJob{std::move(message), queuePath, kRecordLocalQueue, mailDir, format,
                                                       nullptr, mbf.GetMsgPrefix(), mbf.GetMsgExt(), {}, {},
                                                       false, nullptr});
    // A copy not held in memory is read from the queue file as it is written:
    // the message may name a file an earlier module of the pass has given up.
    if (!job->message.GetParsedText() && job->message.GetFilePath() != queuePath)
        job->message.SetFilePath(queuePath);
    const std::string bad = s.setup->GetBadMessages();
    if (!bad.empty() && queuePath.compare(0, bad.size(), bad) == 0) job->queueKind = kRecordBadQueue;
    job->options.formatName = true;
    job->options.keepSource = true;
    job->options.dropReturnPath = true;
    job->options.stripX = s.setup->GetYesNo(setting::kSpecialStripXHeaders);
    // Looked up and read here, where the application folder's listing and the
    // cache answer without touching the disk, instead of on the worker.
    // Kept between calls, read again only when the file changed; nullptr (missing,
    // not a plain file): the renderer reads the file itself.
    job->formatText = plat::KeptFileText(MessageTemplatePath(s, format, job->options));
    job->encrypt = db.QN_GetEncryptMail(idx);
    job->setup = &WorkerSetup(state, *s.setup);
    job->mailboxName = NameFromListing(state, mailDir, mbf);
    job->handover = s.handover;
    job->removals = s.removals;

    state.inFlight.insert(queuePath);
    DurableWriter* writer = s.writer;
    job->asyncOutcome = writer != nullptr;
    // A link that waited ends on the store's worker: its outcome goes to the loop.
    MailboxLater later = [writer, finish](const MailboxOutcome& o) {
        if (writer) writer->Post([finish, o] { finish(o); });
        else finish(o);
    };
    auto outcome = std::make_shared<MailboxOutcome>();
    auto task = [job, outcome, later] {
        *outcome = RunMailboxJob(job, later);
        return outcome->delivered;
    };
    if (writer) {
        writer->RunTask(task, [finish, outcome](bool) {
            if (!outcome->waiting) finish(*outcome);
        });
        result.pending = true;
        return result;
    }
    task();
    if (outcome->waiting) {
        result.pending = true;
        return result;
    }
    finish(*outcome);
    result.delivered = outcome->delivered;
    result.mailboxFile = outcome->mailboxFile;
    return result;
}

MailDirRepair RepairMailDir(const std::string& mailDirGiven, const std::string& localQ, const std::string& badQ,
                            StoreHandover* handover, const std::string& inboundDir, RemovalFlusherSlot* removals) {
    MailDirRepair r;
    std::string mailDir = mailDirGiven;
    if (mailDir.empty()) return r;
    if (mailDir.back() != '/') mailDir += '/';
    const std::string pattern = std::string(kDeliveryRecordPrefix) + "?.*" + std::string(kDeliveryRecordExtension);
    // Records lie in the records' folder, or beside the copies where an older
    // version left them. A linked records' folder is not followed (delivery
    // refuses one too).
    std::vector<std::string> dirs{mailDir};
    if (const std::string recordDir = RecordFolder(mailDir); !plat::IsLinkAt(recordDir))
        dirs.insert(dirs.begin(), recordDir);
    std::vector<std::string> records;
    for (const std::string& dir : dirs)
        for (const std::string& name : plat::ListNoCase(dir, pattern)) records.push_back(dir + name);
    for (const std::string& record : records) {
        const std::string name = plat::BaseOf(record);
        const char kind = name[kDeliveryRecordPrefix.size()];
        const std::size_t from = kDeliveryRecordPrefix.size() + 2;
        const std::string queueName = name.substr(from, name.size() - from - kDeliveryRecordExtension.size());
        const std::string& queueDir = (kind == kRecordBadQueue) ? badQ : localQ;
        // Until the record goes, its queue file's number must not name a new file.
        KeepQueueNumbersAbove(queueDir, {queueName});
        if (Linked(record)) {
            const std::string queuePath = plat::JoinPath(queueDir, queueName);
            if (IsQueueFileStoring(queuePath)) {
                // Delivered while the store still held it: removing it now would
                // let the store's retry make it again. Settled after the retry.
                ++r.waiting;
                continue;
            }
            // Made from a file whose name had not reached the disk: its work
            // file's store, made again, passes this copy's entry by and the
            // record stays until it has.
            if (kind == kRecordLocalQueue) {
                if (auto origin = handover ? plat::ReadFileNote(record, kOriginNote) : std::nullopt;
                    origin && handover->NoteCopyMadeBeforeCrash(*origin, inboundDir)) {
                    ++r.waiting;
                    continue;
                }
            }
            Settle(removals, queuePath, record);
            ++r.finished;
        } else {
            ::unlink(record.c_str());
            ++r.undone;
        }
    }
    for (const std::string& name : plat::ListNoCase(mailDir, "*.LCK")) {
        if (EqualsNoCase(name, kPopLockName) || EqualsNoCase(name, kImapLockName)) continue;
        if (::unlink((mailDir + name).c_str()) == 0) ++r.locksRemoved;
    }
    for (const std::string& dir : dirs) r.tempsRemoved += PurgeDurableTemps(dir);
    return r;
}

}  // namespace qn
