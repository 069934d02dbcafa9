#include "server/router/store_received.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "foundation/dates.h"
#include "foundation/header_field.h"
#include "foundation/helpers.h"
#include "foundation/queue_names.h"
#include "foundation/route_file.h"
#include "foundation/setup.h"
#include "foundation/string_table.h"
#include "platform/files.h"
#include "platform/window.h"
#include "server/lists/group_list.h"
#include "server/lists/list_file.h"
#include "server/router/list_expansion.h"
#include "server/router/priority_mail.h"
#include "server/router/removal_flusher.h"

namespace qn {

namespace {

constexpr std::string_view kTooLargeText = "Message (%ld bytes) to large for %s (%ld max bytes)";
constexpr std::string_view kSentToBadText = "Message sent to bad message directory as <%s>.";
constexpr std::string_view kQueueFailedLog = "[SMTP] Queue file <%s> for <%s> could not be written; message kept as <%s>";
constexpr std::string_view kNotSyncedLog =
    "[SMTP] **ERROR** Queue files of <%s> could not be synced to disk; the message is kept and stored again at the next start";
constexpr std::string_view kGroupEnd = "----------";
constexpr int kNormalPriority = 50;
// The longest a store waits for delivery to answer for its local files
// before it syncs their content itself.
constexpr std::chrono::milliseconds kDeliveryWait{150};

std::string Clean(std::string_view v) {
    std::string s(v);
    s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n'; }), s.end());
    return s;
}

std::string Format(std::string_view fmt, std::initializer_list<FormatArg> args) {
    return FormatText(fmt, args.begin(), args.size());
}

bool Begins(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && EqualsNoCase(s.substr(0, p.size()), p);
}

long long FileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Work files whose message is sealed or being stored (loop thread only): the
// retry of acknowledged work files leaves them alone. A sealed message's text
// stays here until the store takes it, so the store reads no file for it.
struct Claim {
    std::shared_ptr<const std::string> text;
    bool sealing = false;   // its file does not exist until the seal answers
};
std::map<std::string, Claim>& Claims() {
    static std::map<std::string, Claim> claims;
    return claims;
}

// The header block of a message text (through its empty line).
std::string_view HeaderOf(const std::string& text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        if (nl == std::string::npos) break;
        const std::size_t length = nl - pos;
        if (length == 0 || (length == 1 && text[pos] == '\r')) return std::string_view(text).substr(0, nl + 1);
        pos = nl + 1;
    }
    return text;
}

// The message's header block (through its empty line), from memory or from
// the work file at the text's offset.
std::string HeaderText(const ReceivedMessage& m) {
    if (m.text) return std::string(HeaderOf(*m.text));
    std::ifstream in(m.workFile, std::ios::binary);
    if (in && m.textOffset > 0) in.seekg(static_cast<std::streamoff>(m.textOffset));
    std::string header, line;
    while (header.size() < kStoreHeaderRead && std::getline(in, line)) {
        header += line;
        header += '\n';
        if (line.empty() || line == "\r") break;
    }
    return header;
}

// A file holding the message text alone, for the readers that take a path
// (priority rules, digests): the work file itself, or for a sealed message a
// temp copy beside it, made on first use and removed with this.
class PlainText {
public:
    explicit PlainText(const ReceivedMessage& m) : m_(m) {}
    ~PlainText() {
        if (!temp_.empty()) ::unlink(temp_.c_str());
    }
    PlainText(const PlainText&) = delete;
    PlainText& operator=(const PlainText&) = delete;
    const std::string& Path() {
        if (!m_.text && m_.textOffset == 0) return m_.workFile;
        if (temp_.empty()) {
            if (auto temp = MakeDurableTemp(m_.workFile)) {
                temp_ = temp->path;
                WriteMessageText(m_, temp->fd);
                ::close(temp->fd);
            }
        }
        return temp_;
    }

private:
    const ReceivedMessage& m_;
    std::string temp_;
};

// Where a mailbox copy came from, noted with the copy itself (it is durable
// with the copy's content): the work file by name and identity (the inode
// numbers of it and of its envelope, which a rewrite of the recipient list
// replaces), the entry's number and a hash of the entry. A crash may leave such
// a copy while the queue file it was made from never reached the disk: the
// start-up repair finds the note, and the store made again from the work file
// passes that entry by instead of delivering it twice.
std::uint64_t EntryHash(std::string_view entry) {
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char ch : entry) h = (h ^ ch) * 1099511628211ULL;
    return h;
}

std::string WorkIdentity(const std::string& workFile) {
    struct stat st {};
    const unsigned long long work = ::stat(workFile.c_str(), &st) == 0 ? st.st_ino : 0;
    const unsigned long long envelope = ::stat(EnvelopePathFor(workFile).c_str(), &st) == 0 ? st.st_ino : 0;
    return plat::BaseOf(workFile) + " " + std::to_string(work) + " " + std::to_string(envelope);
}

std::string OriginNote(const std::string& identity, const std::string& key, const std::string& entry) {
    char hash[24];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(EntryHash(entry)));
    return identity + " " + key + " " + hash;
}

// The notes of copies a crash left, by work file name (loop thread).
std::map<std::string, std::vector<std::string>>& CopiesBeforeCrash() {
    static std::map<std::string, std::vector<std::string>> copies;
    return copies;
}

// The entry numbered key of workFile was delivered before a crash.
bool ServedBeforeCrash(const std::string& workFile, const std::string& key, const std::string& entry) {
    if (CopiesBeforeCrash().empty()) return false;
    auto it = CopiesBeforeCrash().find(plat::BaseOf(workFile));
    if (it == CopiesBeforeCrash().end()) return false;
    const std::string note = OriginNote(WorkIdentity(workFile), key, entry);
    return std::find(it->second.begin(), it->second.end(), note) != it->second.end();
}

// A store waiting for delivery to make or give up the copies of its local
// files before it syncs the content of those not delivered.
struct DeliveryWait {
    std::size_t left = 0;   // files delivery has not yet answered for
    bool over = false;      // resumed: every file answered, or the bound passed
    std::function<void(bool onLoop)> resume;
};

// Local queue files that the store still holds (their records), from their
// link on: whether their queue directory is synced yet, the mailbox links
// that wait for that sync, the removals that wait for the store to let go,
// and the store's wait for their copies. Workers and loop.
struct EarlyFile {
    bool synced = false;
    std::string origin;      // a copy noted with it needs no synced name (a file for one recipient)
    bool answered = false;   // delivered (a removal waits), or left by delivery for now
    std::vector<std::function<void(bool)>> linking;
    std::vector<std::function<void()>> removals;
    std::shared_ptr<DeliveryWait> wait;
};
struct EarlyFiles {
    std::mutex mutex;
    std::map<std::string, EarlyFile> files;
};
EarlyFiles& Early() {
    static EarlyFiles early;
    return early;
}

void EndDeliveryWait(const std::shared_ptr<DeliveryWait>& wait, bool onLoop) {
    std::function<void(bool)> resume;
    {
        std::lock_guard lock(Early().mutex);
        if (wait->over) return;
        wait->over = true;
        resume.swap(wait->resume);
    }
    if (resume) resume(onLoop);
}

// Delivery answered for queuePath: the store waiting for it resumes once it
// was the last. onLoop: the caller runs on the loop thread.
void AnswerEarly(const std::string& queuePath, bool onLoop) {
    std::shared_ptr<DeliveryWait> last;
    {
        std::lock_guard lock(Early().mutex);
        auto it = Early().files.find(queuePath);
        if (it == Early().files.end() || it->second.answered) return;
        it->second.answered = true;
        const auto& wait = it->second.wait;
        if (wait && !wait->over && --wait->left == 0) last = wait;
    }
    if (last) EndDeliveryWait(last, onLoop);
}

// Ends the waits whose bound has passed (loop thread). One timer serves them
// all: they are armed in the order they end.
class DeliveryBound : public plat::Window {
public:
    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) override {
        if (msg != plat::WM_TIMER || wParam != kTimerId) return plat::Window::WindowProc(msg, wParam, lParam);
        const auto now = std::chrono::steady_clock::now();
        while (!waits_.empty() && waits_.front().first <= now) {
            const auto wait = std::move(waits_.front().second);
            waits_.pop_front();
            EndDeliveryWait(wait, true);
        }
        Rearm(now);
        return 0;
    }
    void Arm(std::shared_ptr<DeliveryWait> wait) {
        const auto now = std::chrono::steady_clock::now();
        waits_.emplace_back(now + kDeliveryWait, std::move(wait));
        if (!armed_) Rearm(now);
    }

private:
    static constexpr unsigned kTimerId = 1;
    void Rearm(std::chrono::steady_clock::time_point now) {
        armed_ = !waits_.empty();
        if (!armed_) {
            plat::KillTimer(Handle(), kTimerId);
            return;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(waits_.front().first - now).count();
        plat::SetTimer(Handle(), kTimerId, static_cast<unsigned>(std::max<long long>(left, 1)));
    }
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::shared_ptr<DeliveryWait>>> waits_;
    bool armed_ = false;
};

void ArmDeliveryBound(std::shared_ptr<DeliveryWait> wait) {
    {
        std::lock_guard lock(Early().mutex);
        if (wait->over) return;   // answered before the loop came to it
    }
    static plat::HWND handle = 0;
    auto* bound = handle ? dynamic_cast<DeliveryBound*>(plat::WindowFromHandle(handle)) : nullptr;
    if (!bound) {
        auto made = std::make_unique<DeliveryBound>();
        if (!made->Create()) {
            EndDeliveryWait(wait, true);
            return;
        }
        handle = made->Handle();
        bound = made.get();
        plat::AdoptWindow(std::move(made));
    }
    bound->Arm(std::move(wait));
}

// Runs resume once delivery has answered for every file of paths, or once
// the bound has passed; answers false (resume dropped) when it already has.
bool WaitForDelivery(const std::vector<std::string>& paths, DurableWriter& writer,
                     std::function<void(bool onLoop)> resume) {
    auto wait = std::make_shared<DeliveryWait>();
    wait->resume = std::move(resume);
    {
        std::lock_guard lock(Early().mutex);
        for (const std::string& path : paths) {
            auto it = Early().files.find(path);
            if (it == Early().files.end() || it->second.answered) continue;
            it->second.wait = wait;
            ++wait->left;
        }
        if (wait->left == 0) return false;
    }
    writer.Post([wait] { ArmDeliveryBound(wait); });
    return true;
}

// The mailbox copy of queuePath is safe (its removal waits for the store).
bool IsQueueFileDelivered(const std::string& queuePath) {
    std::lock_guard lock(Early().mutex);
    auto it = Early().files.find(queuePath);
    return it != Early().files.end() && !it->second.removals.empty();
}

// Local files a pass took while the store held them (loop thread only).
std::set<std::string>& TakenEarly() {
    static std::set<std::string> taken;
    return taken;
}

// Passes over the local queue begun so far (loop thread only).
std::uint64_t gLocalPasses = 0;

// The record of one queue file of a work file: ".qn-store.<work file>.<key>"
// in the queue's directory.
std::string RecordPath(const std::string& dir, const std::string& workFile, const std::string& key) {
    return plat::JoinPath(dir, std::string(kStoreRecordPrefix) + plat::BaseOf(workFile) + "." + key);
}

bool LinkCount(const std::string& path, nlink_t& links) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    links = st.st_nlink;
    return true;
}

// One queue file of the message.
struct Commit {
    std::string record;      // where the worker writes its content (stage mode: the written temp)
    QueueHead head;          // the header block decided on the loop, and how the body follows
    std::string queuePath;   // the name made for it (empty: the worker makes one in dir)
    std::string dir;
    int priority = 0;
    bool archive = false;    // the name's first letter becomes 'P'
    std::string routeText;   // a route slip to write beside it (routed lists)
    std::string retryEntry;  // the envelope entry to keep when it fails ("" none: an archive copy)
    bool urgent = false;
    bool local = false;      // in the local queue: delivery may take it before the store ends
    bool done = false;       // linked by an earlier try: only the record is left to remove
    bool rewrite = false;    // done before a restart: its content is written again (head decided)
    bool ok = false;         // worker: the queue file is in place
    std::string key;         // one recipient's file: the envelope entry's number
    bool noted = false;      // worker: its name is left unsynced (its mailbox copy carries its origin)
};

// One message being stored.
struct Batch {
    QueueServices services;
    ReceivedMessage message;
    StoreDone done;
    std::vector<Commit> commits;
    std::vector<std::string> failed;   // entries to try again (expanded forms)
    bool rewriteEnvelope = false;      // the expanded recipient list must be on disk first
    bool askLocalRun = false;          // a local-queue run is wanted once local files are on disk
    bool askedEarly = false;           // asked for once they were (loop thread)
    bool keepClaim = false;            // queue files not surely on disk: held until a restart
    std::uint64_t passesAtAsk = 0;     // local passes begun before that ask
    bool deferred = false;             // the store ends elsewhere (a shared sync, a delivery's wait)
    std::vector<std::string> early;    // local files delivery may take before the store ends
    bool contentSynced = true;         // the content syncs made so far succeeded
    bool waited = false;               // it waits for delivery: the end comes from its answer
    bool held = false;                 // the writer counts that wait as pending (loop thread)
    bool finished = false;             // FinishStore has run (loop thread)
    StoreOutcome outcome;
};

void Log(const QueueServices& s, std::string_view text) {
    if (s.log) s.log(text);
}

void GroupEnd(const QueueServices& s) {
    if (s.setup && s.setup->GetYesNo("Logs", "DetailedLog", "No")) Log(s, kGroupEnd);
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
    for (const std::string& path : early) LetGoQueueFile(path);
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
// once that sync succeeded (AfterQueueNameSynced). Before that link a crash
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
        ok = ok && WriteQueueBody(b.message, c.head, c.record, false);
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
    const bool asked = b.askLocalRun && b.services.writer && b.services.requestLocalQueueRun;
    std::vector<std::string> early;
    std::string identity;
    for (Commit& c : b.commits) {
        if (!MayGoEarly(c)) continue;
        early.push_back(c.queuePath);
        c.noted = asked && !c.key.empty();
        if (c.noted && identity.empty()) identity = WorkIdentity(b.message.workFile);
        HoldQueueFileEarly(c.queuePath, c.noted ? OriginNote(identity, c.key, c.retryEntry) : std::string());
    }
    if (!early.empty() && asked) {
        b.services.writer->Post([batch, early] {
            batch->askedEarly = true;
            batch->passesAtAsk = gLocalPasses;
            if (batch->services.deliverStoredFiles) batch->services.deliverStoredFiles(early);
            else batch->services.requestLocalQueueRun();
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
        QueueNameSynced(c.queuePath, dirsSynced);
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
    if (asked && !b.early.empty() && contentSynced) {
        b.waited = b.deferred = WaitForDelivery(b.early, *b.services.writer, [batch](bool onLoop) {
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
        if (c.noted && !IsQueueFileDelivered(c.queuePath)) dirs.insert(c.dir);
    bool namesSynced = true;
    for (const std::string& dir : dirs) namesSynced = plat::SyncDir(dir) && namesSynced;
    for (const Commit& c : b.commits)
        if (c.noted && dirs.count(c.dir)) QueueNameSynced(c.queuePath, namesSynced);
    if (!namesSynced) return false;   // as a failed sync of the names in RunStore: the work file stays
    bool contentSynced = b.contentSynced;
    for (const Commit& c : b.commits)
        if (MayGoEarly(c) && !IsQueueFileDelivered(c.queuePath))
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
            ::unlink(b.message.workFile.c_str());
            ::unlink(envelope.c_str());
        } else {
            ::unlink(envelope.c_str());
            ::unlink(b.message.workFile.c_str());
        }
        // Until this removal is on disk only the records stand between a crash
        // and a second copy: they wait for a directory sync shared with other
        // stores, and the store ends there.
        const bool handed = b.services.writer && AfterRemovalSync(plat::DirOf(envelope), [batch] {
                                LetGo(*batch, batch->early);
                                batch->services.writer->Post([batch] { FinishStore(batch); });
                            });
        if (handed) return true;
        plat::SyncDir(plat::DirOf(envelope));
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
    else Claims().erase(b->message.workFile);
    if (urgent && s.requestQueueRun) s.requestQueueRun();
    // Asked once the files were on disk; asked again when a pass has begun
    // since and left some of them (it had to leave them for later). A run
    // asked for and not yet begun sees them anyway.
    bool untaken = false;
    for (const Commit& c : b->commits) {
        if (!c.ok || !c.local) continue;
        if (TakenEarly().erase(c.queuePath) == 0 && (c.done || plat::FileExistsAt(c.queuePath))) untaken = true;
    }
    const bool runPending = b->askedEarly && gLocalPasses == b->passesAtAsk;
    if (localQueued && untaken && !runPending && b->askLocalRun && s.requestLocalQueueRun) s.requestLocalQueueRun();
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
            s.stageFile(route->path, slip);
        }
        s.stageFile(c.record, c.queuePath);
        ++b->outcome.queued;
    }
    b->outcome.failed = static_cast<int>(b->failed.size());
    Claims().erase(b->message.workFile);
    if (b->done) b->done(b->outcome);
}

// Decides the content of one queue file in dir (t.queuePath: its name when
// already made); the worker writes it into its record. A record linked by an
// earlier try of this message means that queue file is already there: nothing
// is written again.
QueueWrite Prepare(const std::shared_ptr<Batch>& b, QueueTarget& t, const std::string& dir, const std::string& key,
                   Commit& c, std::string* badCopy = nullptr) {
    c.dir = plat::JoinPath(dir, "");
    c.queuePath = t.queuePath;
    std::string written;
    if (b->services.stageFile) {
        // The caller's own commit moves the temp into place: no record.
        const QueueWrite result = WriteQueueFile(b->services, b->message, t, written, badCopy);
        c.record = written;
        return result;
    }
    c.record = RecordPath(c.dir, b->message.workFile, key);
    nlink_t links = 0;
    // A message whose text came with its seal was never stored before.
    if (!b->message.text && LinkCount(c.record, links)) {
        if (links >= 2) {
            c.done = true;
            // After a restart its content may not have reached the disk: it
            // is written again (the runs leave it alone until the store ends).
            if (b->message.recovered && RenderQueueHead(b->services, b->message, t, c.head) == QueueWrite::Ready)
                c.rewrite = true;
            return QueueWrite::Ready;
        }
        ::unlink(c.record.c_str());   // written but never linked: written again
    }
    return RenderQueueHead(b->services, b->message, t, c.head, badCopy);
}

// The archive copies of a message ([Special] KeepArchiveCopy): one file per
// address of ArchiveRecipient, its name beginning with 'P' so that the
// content filter passes it by.
void QueueArchiveCopies(const std::shared_ptr<Batch>& batch, const std::string& sender, ListKind lastKind) {
    const QueueServices& s = batch->services;
    const ReceivedMessage& m = batch->message;
    if (!s.setup) return;
    const bool archiveList = lastKind == ListKind::None || s.setup->GetYesNo("Special", "ArchiveListMail", "Yes");
    const std::string archive = s.setup->GetArchiveRecipient();
    if (s.setup->GetYesNo("Special", "KeepArchiveCopy", "No") && archiveList && !archive.empty()) {
        std::size_t pos = 0;
        for (int item = 0; pos <= archive.size(); ++item) {
            auto comma = archive.find(',', pos);
            std::string address = archive.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            pos = comma == std::string::npos ? archive.size() + 1 : comma + 1;
            TrimSpace(address);
            if (address.empty()) continue;   // an empty item (trailing comma) names nobody
            if (address.find('@') == std::string::npos) address += "@" + m.localDomain;
            if (s.resolveAlias && address.size() < kArchiveAddressMax) address = s.resolveAlias(address);
            int kind = 0;
            const std::string dir = IsLocalDomain(address, kind, false) ? s.setup->GetLocalQ() : s.setup->GetRemoteQ();
            std::string name = MakeQueueFileName(dir, kNormalPriority, "QN", ".MSG");
            if (name.empty()) continue;
            name[name.rfind('/') + 1] = 'P';
            QueueTarget t;
            t.queuePath = name;
            t.recipient = address;
            t.returnAddress = sender;
            t.archiveCopy = true;
            Commit c;
            c.priority = kNormalPriority;
            c.archive = true;
            if (Prepare(batch, t, dir, "a" + std::to_string(item), c) == QueueWrite::Ready) {
                batch->commits.push_back(std::move(c));
            } else {
                ::unlink(c.record.c_str());
                Log(s, Format(kQueueFailedLog, {std::string_view(name), std::string_view(address),
                                                std::string_view(m.workFile)}));
            }
            GroupEnd(s);
        }
    }
}

// Commits the batch on the writer (or hands it to a staging caller).
void Run(const std::shared_ptr<Batch>& batch) {
    if (batch->services.stageFile) {
        StageStore(batch);
        return;
    }
    const QueueServices& s = batch->services;
    if (s.setup) {
        const std::string localQ = s.setup->GetLocalQ();
        for (Commit& c : batch->commits) c.local = c.dir == plat::JoinPath(localQ, "");
        batch->askLocalRun = s.setup->GetYesNo("Advanced", "ProcLQAfterSmtp", "Yes");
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

bool IsLocalOrGateway(const QueueServices& s, const std::string& address) {
    int kind = 0;
    if (IsLocalDomain(address, kind, false)) return true;
    return s.isGatewayDomain && s.isGatewayDomain(address);
}

std::string QueueDir(const QueueServices& s, const std::string& address, bool routed) {
    if (!s.setup) return {};
    if (!routed && IsLocalOrGateway(s, address)) return s.setup->GetLocalQ();
    if (!routed && IsLanDomain(address)) return s.setup->GetLanDomainQ();
    return s.setup->GetRemoteQ();
}

bool LessNoCase(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
}

// The routed list's files: one per group of at most the routing limit.
bool QueueListMessage(const std::shared_ptr<Batch>& batch, const QueueTarget& base, const std::string& retryEntry,
                      const std::string& key) {
    const QueueServices& s = batch->services;
    const std::string& list = base.listName;
    std::vector<std::string> members;
    if (s.lists) s.lists->ExpandMembers(s.lists->FindList(list), members, false);
    std::sort(members.begin(), members.end(), LessNoCase);
    const long limit = s.listFiles->GetListRoutingLimit(list);
    const int priority = s.listFiles->GetListPrecedenceLevel(list);
    std::string host;
    s.listFiles->GetListRemoteHost(list, host);
    const bool ignore = s.listFiles->GetListIgnoreRcptErrors(list);

    std::size_t index = 0;
    for (int group = 0; index < members.size(); ++group) {
        std::vector<std::string> local, remote;
        long count = 0;
        for (; index < members.size(); ++index) {
            std::string m = members[index];
            if (!DropThroughChar(m, '}') || m.empty()) continue;
            if (limit > 0 && count + 1 > limit) break;
            ++count;
            int kind = 0;
            (IsLocalDomain(m, kind, false) ? local : remote).push_back(m);
        }
        if (local.empty() && remote.empty()) break;
        QueueTarget target = base;
        target.queuePath = MakeQueueFileName(s.setup->GetRemoteQ(), priority, "QN", ".MSG");
        if (target.queuePath.empty()) return false;
        Commit c;
        c.priority = priority;
        c.retryEntry = retryEntry;
        c.routeText = RouteSlipText(host, ignore, local, remote);
        if (Prepare(batch, target, s.setup->GetRemoteQ(), key + "g" + std::to_string(group), c) != QueueWrite::Ready)
            return false;
        batch->commits.push_back(std::move(c));
        GroupEnd(s);
    }
    return true;
}

}  // namespace

std::string EnvelopePathFor(const std::string& workFile) { return ReplaceExtension(workFile, kEnvelopeExtension); }

std::string EnvelopeText(const ReceivedMessage& m) {
    std::string t;
    auto put = [&](std::string_view key, std::string_view value) {
        t += key;
        t += '=';
        t += Clean(value);
        t += "\r\n";
    };
    put("Sender", m.sender);
    for (const auto& r : m.recipients) put("Rcpt", r);
    put("Expanded", m.expanded ? "1" : "0");
    put("LastRecipient", m.lastRecipient);
    put("Esmtp", m.esmtp ? "1" : "0");
    put("MessageId", m.messageId);
    put("RblWarning", m.rblWarning);
    put("RemoteHost", m.remoteHost);
    put("RemoteIp", m.remoteIp);
    put("LocalDomain", m.localDomain);
    put("Socket", std::to_string(m.socketHandle));
    put("Session", std::to_string(m.sessionNumber));
    return t;
}

std::optional<ReceivedMessage> ParseEnvelope(std::string_view text, const std::string& workFile) {
    ReceivedMessage m;
    m.workFile = workFile;
    bool sender = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        std::string line(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "Sender") { m.sender = value; sender = true; }
        else if (key == "Rcpt") m.recipients.push_back(value);
        else if (key == "Expanded") m.expanded = value == "1";
        else if (key == "LastRecipient") m.lastRecipient = value;
        else if (key == "Esmtp") m.esmtp = value == "1";
        else if (key == "MessageId") m.messageId = value;
        else if (key == "RblWarning") m.rblWarning = value;
        else if (key == "RemoteHost") m.remoteHost = value;
        else if (key == "RemoteIp") m.remoteIp = value;
        else if (key == "LocalDomain") m.localDomain = value;
        else if (key == "Socket") m.socketHandle = DecimalToInt(value);
        else if (key == "Session") m.sessionNumber = DecimalToInt(value);
    }
    if (!sender) return std::nullopt;
    return m;
}

std::string RouteSlipText(const std::string& host, bool ignore, const std::vector<std::string>& local,
                          const std::vector<std::string>& remote) {
    std::string t = "[";
    t.append(kRouteHostSection).append("]\r\n");
    t += std::string(kRouteHostKey) + "=" + Clean(host) + "\r\n";
    t += std::string(kRouteIgnoreKey) + "=" + (ignore ? "Yes" : "No") + "\r\n";
    auto section = [&](std::string_view name, const std::vector<std::string>& list) {
        if (list.empty()) return;
        t += "\r\n[" + std::string(name) + "]\r\n";
        for (std::size_t i = 0; i < list.size(); ++i) t += "Rcpt" + std::to_string(i) + "=" + Clean(list[i]) + "\r\n";
    };
    section(kLocalRcptsSection, local);
    section(kRemoteRcptsSection, remote);
    return t;
}

std::string SealedPathFor(const std::string& workFile) { return ReplaceExtension(workFile, kSealedExtension); }

bool IsSealedFile(const std::string& path) {
    return path.size() > kSealedExtension.size() &&
           EqualsNoCase(std::string_view(path).substr(path.size() - kSealedExtension.size()), kSealedExtension);
}

std::optional<ReceivedMessage> ReadSealedMessage(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string head;
    std::size_t end = std::string::npos;
    char buffer[16 * 1024];
    while (end == std::string::npos && head.size() < kSealedEnvelopeMax) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        const std::size_t from = head.size() < 3 ? 0 : head.size() - 3;
        head.append(buffer, static_cast<std::size_t>(got));
        end = head.find("\r\n\r\n", from);
    }
    ::close(fd);
    const std::string mark = std::string(kSealedMark) + "\r\n";
    if (end == std::string::npos || head.compare(0, mark.size(), mark) != 0) return std::nullopt;
    auto m = ParseEnvelope(std::string_view(head).substr(mark.size(), end + 2 - mark.size()), path);
    if (m) m->textOffset = end + 4;
    return m;
}

void SealReceivedMessage(DurableWriter& writer, const ReceivedMessage& message, SealDone done,
                         std::shared_ptr<const std::string> messageText) {
    if (messageText) {
        // One file, one fsync: the envelope and the text go into a file that
        // is named only when it is on disk, then the directory is synced.
        struct Sealed {
            std::string work, sealed, envelope;
        };
        auto seal = std::make_shared<Sealed>();
        seal->work = message.workFile;
        seal->sealed = SealedPathFor(message.workFile);
        seal->envelope = std::string(kSealedMark) + "\r\n" + EnvelopeText(message) + "\r\n";
        auto task = [seal, messageText] {
            // A name another message already uses is never written over.
            if (plat::FileExistsAt(seal->work) || plat::FileExistsAt(EnvelopePathFor(seal->work))) return false;
            if (!plat::WriteNewFileSynced(seal->sealed, {seal->envelope, *messageText}, kDurableMailMode))
                return false;
            if (!plat::SyncDir(plat::DirOf(seal->sealed))) {
                // Not surely on disk: not answered, so it must not be stored either.
                ::unlink(seal->sealed.c_str());
                return false;
            }
            return true;
        };
        // Claimed from now on: a retry running before the answer leaves it to the session.
        Claims()[seal->sealed] = Claim{nullptr, true};
        writer.RunTask(std::move(task), [seal, messageText, done = std::move(done)](bool ok) {
            if (ok) {
                // The store takes the text from the claim instead of reading the file.
                Claims().erase(seal->work);
                Claims()[seal->sealed] = Claim{messageText, false};
            } else {
                Claims().erase(seal->sealed);
            }
            if (done) done(ok, ok ? seal->sealed : seal->work);
        }, DurableWriter::Urgency::Client);
        return;
    }
    // The work file fsynced and the envelope's temp written and fsynced run
    // at once; the rename and the directory fsync follow when both are on
    // disk. That directory fsync also makes the work file's entry durable.
    struct Seal {
        std::string work, envelope, text;
        std::optional<plat::TempFile> temp;
    };
    auto seal = std::make_shared<Seal>();
    seal->work = message.workFile;
    seal->envelope = EnvelopePathFor(message.workFile);
    seal->text = EnvelopeText(message);
    std::vector<std::function<bool()>> parts;
    parts.emplace_back([seal] { return plat::SyncPath(seal->work); });
    parts.emplace_back([seal] {
        seal->temp = MakeDurableTemp(seal->envelope);
        if (!seal->temp) return false;
        bool ok = plat::WriteAll(seal->temp->fd, seal->text) && plat::SyncFile(seal->temp->fd);
        ok = ::close(seal->temp->fd) == 0 && ok;
        return ok;
    });
    auto commit = [seal] {
        return ::rename(seal->temp->path.c_str(), seal->envelope.c_str()) == 0 && plat::SyncDir(plat::DirOf(seal->envelope));
    };
    writer.RunTasks(std::move(parts), std::move(commit), [seal, done = std::move(done)](bool ok) {
        // A temp the rename did not take (a part failed) goes.
        if (!ok && seal->temp) ::unlink(seal->temp->path.c_str());
        if (done) done(ok, seal->work);
    }, DurableWriter::Urgency::Client);
}

void ClaimReceivedMessage(const std::string& workFile) { Claims().emplace(workFile, Claim{}); }
void ReleaseReceivedMessage(const std::string& workFile) { Claims().erase(workFile); }

bool StoreReceivedMessage(const QueueServices& s, ReceivedMessage m, StoreDone done) {
    auto batch = std::make_shared<Batch>();
    batch->services = s;
    batch->done = std::move(done);
    const std::string envelope = EnvelopePathFor(m.workFile);
    if (!m.text) {
        auto claim = Claims().find(m.workFile);
        if (claim != Claims().end()) m.text = claim->second.text;
    }
    if (!m.text && m.textOffset == 0 && IsSealedFile(m.workFile)) {
        if (auto sealed = ReadSealedMessage(m.workFile)) m.textOffset = sealed->textOffset;
    }
    if (m.workFile.empty() || (!m.text && !plat::FileExistsAt(m.workFile))) {
        if (!m.workFile.empty()) {
            ::unlink(envelope.c_str());
            Claims().erase(m.workFile);
        }
        if (batch->done) batch->done(batch->outcome);
        return false;
    }
    Claims().emplace(m.workFile, Claim{});

    // Subject, and the sender the lists judge.
    std::string subject, sender = m.sender;
    std::istringstream header(HeaderText(m));
    ReadHeaderField(header, "Subject:", subject, false, kStoreSubjectRead);
    if (s.setup && s.setup->GetYesNo("Special", "AuthListViaFromHeader", "No")) {
        std::string from;
        if (ReadHeaderField(header, "From:", from, true, kStoreSubjectRead)) sender = from;
    }
    if (!m.expanded) {
        ListExpansionServices ls{s.lists, s.listFiles, s.resolveAlias, s.log, s.sendPrivateListNotice};
        std::vector<std::string> scratch;
        const std::vector<std::string> before = m.recipients;
        if (s.lists && s.listFiles) ExpandListRecipients(ls, sender, m.recipients, scratch, subject, false);
        m.expanded = true;
        // The records are numbered by the expanded list: a retry must see the same list.
        batch->rewriteEnvelope = m.recipients != before && !s.stageFile;
    }
    batch->message = m;
    if (m.recipients.empty() || !s.setup) {
        if (!s.stageFile) {
            ::unlink(m.workFile.c_str());
            ::unlink(envelope.c_str());
        }
        Claims().erase(m.workFile);
        if (batch->done) batch->done(batch->outcome);
        return false;
    }
    batch->outcome.handled = true;
    sender = m.sender;

    PlainText plain(batch->message);
    int priority = kNormalPriority;
    if (s.priority && s.priorityExceptions && s.priority->usePriorityMail && !s.priority->lines.empty()) {
        header.clear();
        header.seekg(0);
        priority = MessagePriority(header, *s.priority, *s.priorityExceptions);
    }
    const bool urgent = priority != kNormalPriority;
    const long long size =
        m.text ? static_cast<long long>(m.text->size()) : FileSize(m.workFile) - static_cast<long long>(m.textOffset);

    std::set<std::string> skippedLists;   // oversize or looping: that list only
    bool routedDone = false;
    ListKind lastKind = ListKind::None;
    for (std::size_t index = 0; index < m.recipients.size(); ++index) {
        const std::string& original = m.recipients[index];
        const std::string key = std::to_string(index);
        if (ServedBeforeCrash(m.workFile, key, original)) {
            if (s.setup) ::unlink(RecordPath(s.setup->GetLocalQ(), m.workFile, key).c_str());
            continue;
        }
        std::string entry = original;
        QueueTarget t;
        t.returnAddress = sender;
        if (HasFormPrefix(entry, kFormDigestCopy)) {
            if (s.addToDigest) s.addToDigest(entry, plain.Path());
            continue;
        }
        if (HasFormPrefix(entry, kFormModeratedList)) {
            std::string name = entry.substr(entry.find(':') + 1);
            name = name.substr(0, name.rfind(':') == std::string::npos ? 0 : name.rfind(':'));
            t.listName = name;
            auto second = entry.find(':', entry.find(':') + 1);
            auto close = entry.rfind('}');
            if (second != std::string::npos && close != std::string::npos && close > second)
                t.listPoster = entry.substr(second + 1, close - second - 1);
            t.listKind = ListKind::Moderated;
        } else if (HasFormPrefix(entry, kFormList) || HasFormPrefix(entry, kFormRoutedList)) {
            auto colon = entry.find(':');
            auto close = entry.rfind('}');
            t.listName = close != std::string::npos && close > colon ? entry.substr(colon + 1, close - colon - 1) : "";
            t.listKind = HasFormPrefix(entry, kFormList) ? ListKind::List : ListKind::Routed;
        }
        if (t.listKind != ListKind::None) {
            DropThroughChar(entry, '}');
            std::string reply;
            if (s.listFiles && s.listFiles->GetListReplyAddress(t.listName, reply)) t.returnAddress = reply;
        }
        lastKind = t.listKind;
        t.recipient = entry;

        if (t.listKind != ListKind::None && s.listFiles) {
            if (skippedLists.count(t.listName)) continue;
            const long long max = static_cast<long long>(s.listFiles->GetListMaxMessageSize(t.listName)) * 1000;
            if (max != 0 && size > max) {
                skippedLists.insert(t.listName);
                if (s.transcript)
                    s.transcript(Format(kTooLargeText, {size, std::string_view(t.listName), max}));
                const std::string bad = MakeQueueFileName(s.setup->GetBadMessages(), priority, "QN", ".MSG");
                if (!bad.empty()) CopyMessageText(m, bad);
                if (s.transcript) s.transcript(Format(kSentToBadText, {std::string_view(bad)}));
                std::string note;
                if (s.listFiles->GetListMsgTooBigNoteTo(t.listName, note) && s.sendListTooBigNotice)
                    s.sendListTooBigNotice(note, t.listName, bad, static_cast<long>(size), static_cast<long>(max));
                continue;
            }
        }

        const bool routed = t.listKind == ListKind::Routed;
        if (!routed && IsLocalOrGateway(s, entry)) {
            if (Begins(entry, kProcNowPrefix)) {
                if (s.requestQueueRun) s.requestQueueRun();
                continue;
            }
            if (Begins(entry, kGetAddressPrefix)) {
                std::string logon = subject, password = subject;
                CutAtLastChar(logon, ',');
                DropThroughChar(password, ',');
                TrimSpace(logon);
                TrimSpace(password);
                if (s.sendIpAddressReport) s.sendIpAddressReport(logon, password, sender);
                continue;
            }
        }
        if (routed) {
            if (routedDone) continue;
            routedDone = true;
            QueueTarget base = t;
            base.recipient = t.listName;
            if (!QueueListMessage(batch, base, original, key)) {
                Log(s, Format(kQueueFailedLog, {std::string_view(t.listName), std::string_view(original),
                                                std::string_view(m.workFile)}));
                batch->failed.push_back(original);
            }
            continue;
        }
        // The worker makes the name, unless the content names it (list
        // mail's Message-ID) or the caller commits it under it, or it is the
        // local queue while the loop keeps a listing of it (kept for the
        // local runs): then the checks for other spellings and companions are
        // answered without a look-up on the disk, and the worker only links.
        const std::string dir = QueueDir(s, entry, false);
        const bool nameHere = s.stageFile || t.listKind != ListKind::None ||
                              (dir == s.setup->GetLocalQ() && plat::ListedHasAnyNoCase(dir, {}).has_value());
        if (nameHere) t.queuePath = MakeQueueFileName(dir, priority, "QN", ".MSG");
        Commit c;
        c.priority = priority;
        c.retryEntry = original;
        c.key = key;
        c.urgent = urgent;
        std::string badCopy;
        QueueWrite result = dir.empty() || (nameHere && t.queuePath.empty()) ? QueueWrite::Failed
                                                                             : Prepare(batch, t, dir, key, c, &badCopy);
        if (result == QueueWrite::ListLoop) {
            skippedLists.insert(t.listName);
            continue;
        }
        if (result != QueueWrite::Ready) {
            Log(s, Format(kQueueFailedLog, {std::string_view(t.queuePath), std::string_view(original),
                                            std::string_view(m.workFile)}));
            ::unlink(c.record.c_str());
            batch->failed.push_back(original);
            continue;
        }
        batch->commits.push_back(std::move(c));
    }
    GroupEnd(s);

    QueueArchiveCopies(batch, sender, lastKind);
    Run(batch);
    return true;
}

bool StoreArchiveCopies(const QueueServices& s, ReceivedMessage m, StoreDone done) {
    if (!s.stageFile) {
        if (done) done({});
        return false;
    }
    auto batch = std::make_shared<Batch>();
    batch->services = s;
    batch->done = std::move(done);
    batch->message = std::move(m);
    batch->outcome.handled = true;
    QueueArchiveCopies(batch, batch->message.sender, ListKind::None);
    Run(batch);
    return true;
}

namespace {

// Removes an envelope whose message is gone (a store that ended between its
// last steps: its queue files are made) and the records that store left.
void DropStaleEnvelope(const QueueServices& s, const std::string& envelope) {
    ::unlink(envelope.c_str());
    if (!s.setup) return;
    for (const std::string& dir : {s.setup->GetLocalQ(), s.setup->GetRemoteQ(), s.setup->GetLanDomainQ()}) {
        for (std::string_view extension : {kWorkFileExtension, kSealedExtension}) {
            const std::string work = plat::BaseOf(ReplaceExtension(envelope, extension));
            for (const auto& record : plat::ListNoCase(dir, std::string(kStoreRecordPrefix) + work + ".*"))
                ::unlink(plat::JoinPath(dir, record).c_str());
        }
    }
}

// Every acknowledged message of inboundDir not claimed by a session or a
// store under way goes to the store: sealed files (an envelope beside one
// takes the place of its own) and work files with an envelope (the form of
// long messages and of older versions). Envelopes whose message is gone go.
int StoreAcknowledged(const QueueServices& s, const std::string& inboundDir, const StoreDone& done, bool recovered) {
    int count = 0;
    for (const auto& name : plat::ListNoCase(inboundDir, std::string("*").append(kSealedExtension))) {
        const std::string sealed = plat::JoinPath(inboundDir, name);
        if (Claims().count(sealed)) continue;
        auto m = ReadSealedMessage(sealed);
        if (!m) continue;   // never named before it was whole: not ours
        const std::string envelope = plat::ResolveNoCase(EnvelopePathFor(sealed));
        if (plat::FileExistsAt(envelope)) {
            auto text = plat::ReadFile(envelope);
            auto rewritten = text ? ParseEnvelope(*text, sealed) : std::nullopt;
            if (!rewritten) continue;
            rewritten->textOffset = m->textOffset;
            m = std::move(rewritten);
        }
        m->recovered = recovered;
        ++count;
        StoreReceivedMessage(s, std::move(*m), done);
    }
    const std::string pattern = std::string("*").append(kEnvelopeExtension);
    for (const auto& name : plat::ListNoCase(inboundDir, pattern)) {
        const std::string envelope = plat::JoinPath(inboundDir, name);
        const std::string sealed = plat::ResolveNoCase(SealedPathFor(envelope));
        if (plat::FileExistsAt(sealed)) continue;   // stored above (or held) with its sealed file
        const std::string work = plat::ResolveNoCase(ReplaceExtension(envelope, kWorkFileExtension));
        if (Claims().count(work)) continue;
        auto text = plat::ReadFile(envelope);
        std::optional<ReceivedMessage> m;
        if (text) m = ParseEnvelope(*text, work);
        if (!m || !plat::FileExistsAt(work)) {
            DropStaleEnvelope(s, envelope);
            continue;
        }
        m->recovered = recovered;
        ++count;
        StoreReceivedMessage(s, std::move(*m), done);
    }
    return count;
}

}  // namespace

int RecoverReceivedMessages(const QueueServices& s, const std::string& inboundDir, StoreDone done) {
    return StoreAcknowledged(s, inboundDir, done, true);
}

int RetryReceivedMessages(const QueueServices& s, const std::string& inboundDir, StoreDone done) {
    // A claim whose work file is gone belonged to a session that dropped its
    // message before the 250.
    for (auto it = Claims().begin(); it != Claims().end();) {
        if (it->second.sealing || plat::FileExistsAt(it->first)) ++it;
        else it = Claims().erase(it);
    }
    return StoreAcknowledged(s, inboundDir, done, false);
}

namespace {
// The message of workFile was answered and is not stored yet: its envelope is
// there, or it is a sealed file that is still there.
bool WaitsToBeStored(const std::string& workFile) {
    return plat::FileExistsAt(EnvelopePathFor(workFile)) || (IsSealedFile(workFile) && plat::FileExistsAt(workFile));
}
}  // namespace

int PurgeStoreRecords(const std::string& queueDir, const std::string& inboundDir) {
    int removed = 0;
    for (const auto& name : plat::ListNoCase(queueDir, std::string(kStoreRecordPrefix) + "*")) {
        // ".qn-store.<work file>.<key>": the work file's envelope decides.
        std::string work = name.substr(kStoreRecordPrefix.size());
        const auto keyDot = work.rfind('.');
        if (keyDot == std::string::npos) continue;
        work.resize(keyDot);
        if (WaitsToBeStored(plat::JoinPath(inboundDir, work))) continue;
        if (::unlink(plat::JoinPath(queueDir, name).c_str()) == 0) ++removed;
    }
    return removed;
}

std::string CopyOriginNote(const std::string& workFile, const std::string& key, const std::string& entry) {
    return OriginNote(WorkIdentity(workFile), key, entry);
}

bool NoteCopyMadeBeforeCrash(const std::string& note, const std::string& inboundDir) {
    const auto space = note.find(' ');
    if (space == std::string::npos || space == 0 || inboundDir.empty()) return false;
    if (note.find('/') != std::string::npos) return false;
    const std::string workFile = plat::JoinPath(inboundDir, note.substr(0, space));
    // The work file must still be waiting to be stored, as the same file.
    if (!WaitsToBeStored(workFile)) return false;
    const std::string identity = WorkIdentity(workFile);
    if (note.compare(0, identity.size() + 1, identity + " ") != 0) return false;
    auto& notes = CopiesBeforeCrash()[plat::BaseOf(workFile)];
    if (std::find(notes.begin(), notes.end(), note) == notes.end()) notes.push_back(note);
    return true;
}

bool IsQueueFileStoring(const std::string& queuePath) {
    struct stat st {};
    return ::lstat(queuePath.c_str(), &st) == 0 && st.st_nlink > 1;
}

bool IsQueueFileHeldEarly(const std::string& queuePath) {
    std::lock_guard lock(Early().mutex);
    return Early().files.count(queuePath) > 0;
}

void HoldQueueFileEarly(const std::string& queuePath, std::string origin) {
    std::lock_guard lock(Early().mutex);
    EarlyFile file;
    file.origin = std::move(origin);
    Early().files.emplace(queuePath, std::move(file));
}

std::string EarlyCopyOrigin(const std::string& queuePath) {
    std::lock_guard lock(Early().mutex);
    auto it = Early().files.find(queuePath);
    return it == Early().files.end() ? std::string() : it->second.origin;
}

void QueueNameSynced(const std::string& queuePath, bool ok) {
    std::vector<std::function<void(bool)>> linking;
    {
        std::lock_guard lock(Early().mutex);
        auto it = Early().files.find(queuePath);
        if (it == Early().files.end()) return;
        linking.swap(it->second.linking);
        if (ok) {
            it->second.synced = true;
        } else if (it->second.removals.empty()) {
            // Held until a retry lets go of it; no pass takes it meanwhile.
            Early().files.erase(it);
        }
    }
    for (auto& link : linking)
        if (link) link(ok);
}

bool AfterQueueNameSynced(const std::string& queuePath, std::function<void(bool synced)> link, bool noted) {
    bool waits = false, hurry = false;
    {
        std::lock_guard lock(Early().mutex);
        auto it = Early().files.find(queuePath);
        if (it != Early().files.end()) {
            if (it->second.synced || (noted && !it->second.origin.empty())) return true;
            it->second.linking.push_back(std::move(link));
            waits = true;
            hurry = !it->second.origin.empty();
        }
    }
    if (waits) {
        // The store syncs such a name only when its wait for the copy ends:
        // a copy that could not carry its note ends that wait now.
        if (hurry) AnswerEarly(queuePath, false);
        return false;
    }
    // Taken early from a store whose sync of the name failed since: held by
    // its record until a retry has made it safe, it is not linked now.
    if (IsQueueFileStoring(queuePath)) {
        if (link) link(false);
        return false;
    }
    return true;
}

void LetGoQueueFile(const std::string& queuePath) {
    std::vector<std::function<void()>> removals;
    {
        std::lock_guard lock(Early().mutex);
        auto it = Early().files.find(queuePath);
        if (it == Early().files.end()) return;
        removals.swap(it->second.removals);
        Early().files.erase(it);
    }
    for (auto& remove : removals)
        if (remove) remove();
}

bool IsQueueFileReadyEarly(const std::string& queuePath) {
    std::lock_guard lock(Early().mutex);
    auto it = Early().files.find(queuePath);
    return it != Early().files.end() && it->second.removals.empty();
}

void NoteQueueFileTakenEarly(const std::string& queuePath) { TakenEarly().insert(queuePath); }

void NoteLocalQueuePass() { ++gLocalPasses; }

void SettleQueueFile(const std::string& queuePath, std::function<void()> remove) {
    bool held = false;
    {
        std::lock_guard lock(Early().mutex);
        auto it = Early().files.find(queuePath);
        if (it != Early().files.end()) {
            it->second.removals.push_back(std::move(remove));
            held = true;
        }
    }
    if (!held) {
        if (remove) remove();
        return;
    }
    AnswerEarly(queuePath, false);
}

void NoteQueueFileLeft(const std::string& queuePath) { AnswerEarly(queuePath, true); }

}  // namespace qn
