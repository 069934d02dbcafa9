// The worker's commit of a store: queue files written, linked under their
// names while their records hold them, synced in the order that keeps every
// message exactly once across a crash, then handed to the queue runs.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "foundation/queue_names.h"
#include "foundation/route_file.h"
#include "foundation/setup.h"
#include "platform/files.h"
#include "server/store/durable_writer.h"
#include "server/store/received_seal.h"
#include "server/store/removal_flusher.h"
#include "server/store/store_batch.h"
#include "server/sessions/smtp_server.h"

namespace qn::storing {

namespace {

constexpr std::string_view kNotSyncedLog =
    "[SMTP] **ERROR** Queue files of <%s> could not be synced to disk; the message is kept and stored again at the next start";

// The mailbox copy of queuePath is safe (its removal waits for the store).
bool Delivered(const Batch& b, const std::string& queuePath) {
    return b.handover->State(queuePath) == StoreHandover::Held::Settled;
}

// Links the record to a free queue name (moving on when the name is taken).
bool LinkToQueue(Commit& c) {
    std::string name = c.queuePath;
    for (int tries = 0; tries < kQueueNameTries; ++tries) {
        if (name.empty()) {
            name = MakeQueueFileName(c.dir, c.priority, "QN", ".MSG");
            if (name.empty()) return false;
            if (c.archive) name[name.rfind('/') + 1] = 'P';
        }
        if (::link(c.record.c_str(), name.c_str()) == 0) {
            c.queuePath = name;
            return true;
        }
        if (errno != EEXIST) return false;
        name.clear();
    }
    return false;
}

void FinishStore(const std::shared_ptr<Batch>& b);

// A local file made by this try: delivery may take it before the store ends.
bool MayGoEarly(const Commit& c) { return c.ok && !c.done && c.local; }

// The records go, which hands the queue files to the queue runs; the early
// files are let go, and removals that waited for that run now.
void LetGo(const Batch& b, const std::vector<std::string>& early) {
    for (const Commit& c : b.commits)
        if (c.ok) ::unlink(c.record.c_str());
    for (const std::string& path : early) b.handover->LetGo(path);
}

bool EndStore(const std::shared_ptr<Batch>& batch);

// The worker's part of a store, in the order that keeps every message exactly
// once across a crash: each queue file is written and linked under its name
// while its record (a second link) keeps it from being taken; delivery may
// take the local files from then on, and the queue directories are synced;
// their content is synced before the work file and envelope go (or the
// envelope keeps the recipients that failed), synced; the records go last,
// which hands the queue files to the queue runs. A crash before the content
// sync leaves the work file: the start-up recovery writes those files again.
//
// A mailbox copy of a local file may be written and fsynced while its queue
// directory is being synced, but it is linked under its mailbox name only
// once that sync succeeded (StoreHandover::AfterNameSynced). Before that link a crash
// leaves nothing visible (an unlinked delivery record, which the start-up
// removes); after it the queue file's name is on disk, so the start-up
// repair of the mail directory and the store's retry meet it as before.
//
// The content of a local file whose mailbox copy is already safe (its
// delivery record linked, the mail directory synced) is not synced: the file
// only waits to be removed, and after a crash the start-up repair removes it
// by its record without reading it (or, while the work file stays, the
// recovery writes it again first). So the store waits, without holding a
// worker, until delivery has made or given up the copies of its local files,
// or for a short bound, and then syncs the content of the others only.
void RunStore(const std::shared_ptr<Batch>& batch) {
    Batch& b = *batch;
    const std::string envelope = EnvelopePathFor(b.message.workFile);
    bool envelopeReady = true;
    if (b.rewriteEnvelope)
        envelopeReady = plat::AtomicReplace(envelope, EnvelopeText(b.message), true, kDurableMailMode);
    bool contentSynced = true;
    for (Commit& c : b.commits) {
        if (c.done) {
            if (c.rewrite) contentSynced = WriteQueueBody(b.message, c.head, c.record, true, true) && contentSynced;
            c.ok = true;
            continue;
        }
        bool ok = envelopeReady;
        // A local file's delivery may come at once: its text stays in hand for it.
        std::string text;
        ok = ok && WriteQueueBody(b.message, c.head, c.record, false, false, c.local ? &text : nullptr);
        if (ok && !text.empty()) c.text = std::make_shared<const std::string>(std::move(text));
        ok = ok && LinkToQueue(c);
        if (ok && !c.routeText.empty() &&
            !plat::AtomicReplace(RouteFilePath(c.queuePath), c.routeText, false, kDurableMailMode)) {
            ::unlink(c.queuePath.c_str());
            ok = false;
        }
        if (!ok) {
            ::unlink(c.record.c_str());
            if (!c.retryEntry.empty() && std::find(b.failed.begin(), b.failed.end(), c.retryEntry) == b.failed.end())
                b.failed.push_back(c.retryEntry);
            continue;
        }
        c.ok = true;
    }
    // The local files are whole: delivery may write their mailbox copies
    // while their names and content reach the disk and the work file goes.
    // A file for one recipient gives its copy a note of where it came from
    // (see OriginNote): such a copy is linked without waiting for the
    // name, which is synced only if delivery has not made the copy safe when
    // the store ends.
    const bool asked = b.askLocalRun && b.services.writer && b.services.runs;
    std::vector<std::string> early;
    std::string identity;
    for (Commit& c : b.commits) {
        if (!MayGoEarly(c)) continue;
        early.push_back(c.queuePath);
        c.noted = asked && !c.key.empty();
        if (c.noted && identity.empty()) identity = WorkFileIdentity(b.message.workFile);
        std::unique_ptr<HeldHeaders> headers;
        if (asked && c.text && b.headerSettings)
            headers = std::make_unique<HeldHeaders>(c.queuePath, c.text, *b.headerSettings);
        b.handover->Hold(c.queuePath, c.noted ? OriginNoteFor(identity, c.key, c.retryEntry) : std::string(),
                         std::move(c.text), std::move(headers));
    }
    if (!early.empty() && asked) {
        b.services.writer->Post([batch, early] {
            batch->askedEarly = true;
            batch->passesAtAsk = batch->handover->Passes();
            batch->services.runs->DeliverStoredFiles(early);
        });
    }
    std::set<std::string> syncNow;
    for (const Commit& c : b.commits)
        if (c.ok && !c.noted) syncNow.insert(c.dir);
    bool dirsSynced = true;
    for (const std::string& dir : syncNow) dirsSynced = plat::SyncDir(dir) && dirsSynced;
    for (Commit& c : b.commits) {
        if (!MayGoEarly(c) || (c.noted && !syncNow.count(c.dir) && dirsSynced)) continue;
        c.noted = false;   // its name is synced (or the store stops here)
        b.handover->NameSynced(c.queuePath, dirsSynced);
    }
    if (!dirsSynced) {
        // The new names may not survive a crash: the work file, envelope and
        // records stay, and the next retry finds the queue files made.
        return;
    }
    // Off the way to the mailbox: the content of every other queue file
    // reaches the disk before its source goes (an earlier try's too: it may
    // have ended before this step).
    for (const Commit& c : b.commits)
        if (c.ok && !c.rewrite && !MayGoEarly(c)) contentSynced = plat::SyncPath(c.record) && contentSynced;
    b.contentSynced = contentSynced;
    b.early = std::move(early);
    // A hand-over of its own is shared with no delivery: nothing to wait for.
    if (asked && !b.early.empty() && contentSynced && !b.own) {
        b.waited = b.deferred = b.handover->WaitForDelivery(b.early, *b.services.writer, [batch](bool onLoop) {
            if (onLoop) {
                batch->services.writer->RunTask([batch] { return !EndStore(batch); }, [batch](bool finish) {
                    if (finish) FinishStore(batch);
                });
            } else if (!EndStore(batch)) {
                batch->services.writer->Post([batch] { FinishStore(batch); });
            }
        });
        if (b.deferred) return;
    }
    b.deferred = EndStore(batch);
}

// The sealed file of a message just stored is emptied and named again as a
// spare instead of removed, so that the next message's seal needs no new
// file (making a file costs far more than emptying one where the file system
// keeps freed inodes from reuse for a while). Its old name goes with the same
// directory sync a removal would; the text it still holds on disk until the
// emptying gets there records its old name, so the start-up never takes it
// for a message (ReadSealedMessage). Only the engine's stores of this run's
// seals (a recovered file may predate that record). The spare's path, or
// empty: removed instead.
std::string RecycleSealedFile(const Batch& b) {
    const std::string& sealed = b.message.workFile;
    if (!b.own && b.services.writer && b.services.removals && !b.message.recovered) {
        const std::string work = NewSmtpWorkFile(plat::DirOf(sealed));
        const std::string spare = work.empty() ? std::string() : SealedPathFor(work);
        if (!spare.empty() && ::truncate(sealed.c_str(), 0) == 0 && plat::RenameNoReplace(sealed, spare)) return spare;
    }
    ::unlink(sealed.c_str());
    return {};
}

// The rest of a store once delivery had its chance at the local files (any
// thread but the loop): their content is synced unless their copy is safe,
// then the work file goes. True when the end of the store was handed to the
// removal flusher (which finishes it); false: the caller finishes it.
bool EndStore(const std::shared_ptr<Batch>& batch) {
    Batch& b = *batch;
    const std::string envelope = EnvelopePathFor(b.message.workFile);
    const std::vector<std::string>& early = b.early;
    // The names that were left unsynced: a file whose copy is not safe yet
    // needs its name on disk before the work file goes.
    std::set<std::string> dirs;
    for (const Commit& c : b.commits)
        if (c.noted && !Delivered(b, c.queuePath)) dirs.insert(c.dir);
    bool namesSynced = true;
    for (const std::string& dir : dirs) namesSynced = plat::SyncDir(dir) && namesSynced;
    for (const Commit& c : b.commits)
        if (c.noted && dirs.count(c.dir)) b.handover->NameSynced(c.queuePath, namesSynced);
    if (!namesSynced) return false;   // as a failed sync of the names in RunStore: the work file stays
    bool contentSynced = b.contentSynced;
    for (const Commit& c : b.commits)
        if (MayGoEarly(c) && !Delivered(b, c.queuePath))
            contentSynced = plat::SyncPath(c.record) && contentSynced;
    if (!contentSynced) {
        // Their source stays, and so do the records: no run takes the files
        // and no retry lets go of them before a restart writes them again.
        b.keepClaim = true;
        return false;
    }
    if (b.failed.empty()) {
        // What marks the message as answered goes first: a work file without
        // its envelope is never taken for mail, and an envelope alone is a
        // store that had ended.
        if (IsSealedFile(b.message.workFile)) {
            b.recycled = RecycleSealedFile(b);
            ::unlink(envelope.c_str());
        } else {
            ::unlink(envelope.c_str());
            ::unlink(b.message.workFile.c_str());
        }
        // Until this removal is on disk only the records stand between a crash
        // and a second copy: they wait for a directory sync shared with other
        // stores, and the store ends there.
        auto end = [batch](bool synced) {
            batch->recycledNamed = synced;
            LetGo(*batch, batch->early);
            batch->services.writer->Post([batch] { FinishStore(batch); });
        };
        // A spare is handed out only once its name is surely on disk.
        const bool handed =
            b.services.writer &&
            (b.recycled.empty()
                 ? AfterRemovalSync(b.services.removals, plat::DirOf(envelope), [end] { end(false); })
                 : AfterDirSync(b.services.removals, plat::DirOf(envelope), end, kRemovalDelay));
        if (handed) return true;
        b.recycledNamed = plat::SyncDir(plat::DirOf(envelope));
    } else {
        ReceivedMessage rest = b.message;
        rest.recipients = b.failed;
        rest.expanded = true;
        plat::AtomicReplace(envelope, EnvelopeText(rest), true, kDurableMailMode);
    }
    LetGo(b, early);
    return false;
}

// Back on the loop: logs, queue runs, the caller's answer.
void FinishStore(const std::shared_ptr<Batch>& b) {
    const QueueServices& s = b->services;
    if (!b->recycled.empty()) {
        if (b->recycledNamed) b->handover->AddRecycledSpare(b->recycled);
        else ::unlink(b->recycled.c_str());
        b->recycled.clear();
    }
    bool localQueued = false, urgent = false;
    for (const Commit& c : b->commits) {
        if (!c.ok) {
            Log(s, Format(kQueueFailedLog, {std::string_view(c.queuePath), std::string_view(c.retryEntry),
                                            std::string_view(b->message.workFile)}));
            continue;
        }
        ++b->outcome.queued;
        if (c.local) localQueued = true;
        urgent = urgent || c.urgent;
    }
    b->outcome.failed = static_cast<int>(b->failed.size());
    if (b->keepClaim) Log(s, Format(kNotSyncedLog, {std::string_view(b->message.workFile)}));
    else b->handover->Release(b->message.workFile);
    if (urgent && s.runs) s.runs->RequestQueueRun();
    // Asked once the files were on disk; asked again when a pass has begun
    // since and left some of them (it had to leave them for later). A run
    // asked for and not yet begun sees them anyway.
    bool untaken = false;
    for (const Commit& c : b->commits) {
        if (!c.ok || !c.local) continue;
        if (!b->handover->ForgetTaken(c.queuePath) && (c.done || plat::FileExistsAt(c.queuePath))) untaken = true;
    }
    const bool runPending = b->askedEarly && b->handover->Passes() == b->passesAtAsk;
    if (localQueued && untaken && !runPending && b->askLocalRun && s.runs) s.runs->RequestLocalQueueRun();
    b->finished = true;
    if (b->done) b->done(b->outcome);
    if (b->held) s.writer->Release();
}

// Stage mode: every written queue file (its route slip first, as a temp of
// its own) goes to the caller, which commits them all in one step and owns
// the work file.
void StageStore(const std::shared_ptr<Batch>& b) {
    const QueueServices& s = b->services;
    for (Commit& c : b->commits) {
        if (!c.routeText.empty()) {
            const std::string slip = RouteFilePath(c.queuePath);
            auto route = MakeDurableTemp(slip);
            const bool written = route && plat::WriteAll(route->fd, c.routeText);
            if (route) ::close(route->fd);
            if (!written) {
                if (route) ::unlink(route->path.c_str());
                ::unlink(c.record.c_str());
                Log(s, Format(kQueueFailedLog, {std::string_view(slip), std::string_view(c.retryEntry),
                                                std::string_view(b->message.workFile)}));
                if (!c.retryEntry.empty() &&
                    std::find(b->failed.begin(), b->failed.end(), c.retryEntry) == b->failed.end())
                    b->failed.push_back(c.retryEntry);
                continue;
            }
            s.staging->Stage(route->path, slip);
        }
        s.staging->Stage(c.record, c.queuePath);
        ++b->outcome.queued;
    }
    b->outcome.failed = static_cast<int>(b->failed.size());
    b->handover->Release(b->message.workFile);
    if (b->done) b->done(b->outcome);
}

}  // namespace

void Run(const std::shared_ptr<Batch>& batch) {
    if (batch->services.staging) {
        StageStore(batch);
        return;
    }
    const QueueServices& s = batch->services;
    if (s.setup) {
        const std::string localQ = s.setup->GetLocalQ();
        for (Commit& c : batch->commits) c.local = c.dir == plat::JoinPath(localQ, "");
        batch->askLocalRun = s.setup->GetYesNo(setting::kAdvancedProcLQAfterSmtp);
        const bool anyLocal =
            std::any_of(batch->commits.begin(), batch->commits.end(), [](const Commit& c) { return c.local; });
        if (batch->askLocalRun && anyLocal) batch->headerSettings = ReadRfc822Settings(*s.setup);
    }
    auto task = [batch] {
        RunStore(batch);
        return true;
    };
    if (batch->services.writer) {
        batch->services.writer->RunTask(std::move(task), [batch](bool) {
            if (!batch->deferred) {
                FinishStore(batch);
            } else if (batch->waited && !batch->finished) {
                // Drain (the shutdown's) waits for the delivery's answer too.
                batch->services.writer->Hold();
                batch->held = true;
            }
        });
    } else {
        task();
        FinishStore(batch);
    }
}

}  // namespace qn::storing
