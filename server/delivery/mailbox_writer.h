// Owns the last step of local delivery: rendering a queued message through
// the account's mailbox format, pulling attachments out when the account asks
// for it, and storing the result in the account's mail directory under a
// fresh HIWATER.MRK number, enciphered for accounts that ask for it; and the
// start-up repair of mail directories a crash left mid-delivery. Used by
// local delivery and the engine's start-up. Never deletes a queue file before
// its mailbox copy is whole and on disk.
//
// How a copy is stored exactly once: the rendered message goes into a record
// file named after the queue file (".qn-delivery.<queue>.<queue file>.dlv", in the
// mail directory's ".qn-delivery/" folder), written and fsynced; it is then
// hard-linked to a fresh mailbox name (so the message appears whole, at once),
// the mail directory is fsynced (by a sync shared with later copies; the queue
// file stays until then) and the record's folder after it, the queue file
// deleted (its directory fsynced) and the record last; a queue file the store
// still holds is deleted only once it lets go. The records keep a folder of
// their own so that a reader watching the mail directory sees one new name a
// copy, and the directory's index is not rewritten for each record.
// A record with a second link means "delivered": after a crash the start-up
// deletes its queue file instead of delivering it again; a record without one
// was never delivered and goes. A copy of a file the store still holds is
// linked once that file's name is on disk, or at once when the record carries
// the file's origin note (see store_handover.h). With a shared DurableWriter all of that file
// work runs on its workers and the outcome comes back to the loop, where
// failures are logged and the account's program is started.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "server/delivery/delivery_services.h"

namespace qn {

class Rfc822;
class StoreHandover;

constexpr int kMailboxPriority = 50;
inline constexpr std::string_view kDeliveryRecordPrefix = ".qn-delivery.";
// The records' folder inside a mail directory. Records an older version left
// beside the copies are still settled by the start-up repair.
inline constexpr std::string_view kDeliveryRecordFolder = ".qn-delivery/";
// Never a message file's extension: readers that list by extension skip it.
inline constexpr std::string_view kDeliveryRecordExtension = ".dlv";
// The record's note naming the work file and entry its queue file came from.
inline constexpr std::string_view kOriginNote = "origin";
// The queue a record names: the local queue or the bad-message queue.
constexpr char kRecordLocalQueue = 'L';
constexpr char kRecordBadQueue = 'B';

// What the mailbox writer keeps between copies, on the loop: the queue files
// with a copy under way, the workers' settings views, the kept listings of
// mail folders and the accounts' mailbox formats. The engine keeps one for
// its life (DeliveryServices::mailboxes); loop thread only.
struct MailboxWriterState {
    MailboxWriterState();
    ~MailboxWriterState();

    std::set<std::string> inFlight;
    std::map<std::string, std::unique_ptr<Setup>> views;   // by application directory
    struct ListedMailDir {
        std::chrono::steady_clock::time_point lastUse;
        std::chrono::steady_clock::time_point unlistedUntil;   // too big to keep listed, or not there
    };
    struct ListedMailDirs {
        std::map<std::string, ListedMailDir> dirs;
        std::chrono::steady_clock::time_point second;
        int newInSecond = 0;
    } listed;
    struct KeptFormats {
        std::shared_ptr<const std::string> ini, formats;
        std::string formatsPath;
        std::map<std::string, std::string> byAccount;
    } formats;
};

// The outcome, for callers and tests; failures are also logged.
struct MailboxWriteResult {
    bool delivered = false;    // on disk and the queue file deleted
    bool pending = false;      // handed to the shared durable writer; its completion finishes the job
    std::string mailboxFile;   // the name used in the mail directory (known once delivered)
};

// Writes message (whose file is the queue file queuePath) into the mailbox of
// account index. On success the queue file is deleted. The message goes with
// the copy's work.
MailboxWriteResult WriteToMailbox(const DeliveryServices& s, Rfc822 message, int accountIndex,
                                  const std::string& accountAddress, const std::string& queuePath);

// The record of a copy of queueFile (of the local queue, kRecordLocalQueue,
// or the bad-message queue) into mailDir (ending in '/').
std::string DeliveryRecordPath(const std::string& mailDir, char queueKind, const std::string& queueFile);

// True while a mailbox copy of queuePath is being made: a pass leaves the
// queue file alone meanwhile.
bool MailboxWriteInFlight(const DeliveryServices& s, const std::string& queuePath);

// What the start-up repair of one mail directory did.
struct MailDirRepair {
    int finished = 0;     // delivered before the crash: queue file deleted now
    int waiting = 0;      // delivered, but the store's retry still holds the queue file or is to pass the
                          // copy's entry by: repair again after it
    int undone = 0;       // never delivered: record removed, the queue file is delivered again
    int locksRemoved = 0; // stale ".LCK" companions of message files
    int tempsRemoved = 0; // leftover temp files of the writers
};
// Start-up, before any delivery: settles every delivery record of mailDir
// (in its records' folder, or beside the copies) against the queues, removes
// lock companions of message files (not the readers' own POPLOCK.LCK and
// IMAP.LCK) and the writers' temp files.
// inboundDir: where the work files of stores a crash cut short wait (copies
// noted with their origin are kept for them, handed on to handover; "" or
// no handover: none). removals: the engine's flusher of the settled queue
// files' records (null: each removal is synced at once).
MailDirRepair RepairMailDir(const std::string& mailDir, const std::string& localQ, const std::string& badQ,
                            StoreHandover* handover = nullptr, const std::string& inboundDir = {},
                            RemovalFlusherSlot* removals = nullptr);

}  // namespace qn
