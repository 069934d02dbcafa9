// Owns the storing of received messages: the envelope file that marks an
// acknowledged SMTP work file (written, with the work file fsynced, before
// the 250 goes out), the shuffle of an acknowledged message into queue files
// (list expansion, priority, one file per recipient in the local, LAN-domain
// or remote queue, routed-list files with route slips, oversize list mail to
// the bad-message queue, archive copies), and the retry of acknowledged work
// files at start-up and on the engine's runs. Used by the SMTP dialogue and
// the engine. Deletes a work file only when every copy of it is safe on disk;
// never answers the SMTP client itself.
//
// Exactly once across a crash: each queue file's content is written to a
// record in its queue directory (".qn-store.<work file>.<n>", n numbering the
// recipients of the envelope) and hard-linked under its queue name. While the
// record holds that second link the queue file is not taken by any run
// (IsQueueFileStoring). Once the names are synced the records' content is
// synced too, but a local file's only when its mailbox copy is not already
// safe (delivery has the first go at it); then the work file and envelope go
// (synced), and the records last. A retry after a crash finds the linked records of the queue
// files already made and makes only the others; after a restart it also
// writes those files' content again, which may not have reached the disk.
//
// A message the session held in memory is sealed into one file (envelope,
// then text: one fsync before the 250); a longer one, written to its work
// file as it arrived, gets an envelope file beside it. Both forms are stored
// and retried alike.
//
// A local queue file is held by its record from its link on: from then on
// local delivery may write its mailbox copy (IsQueueFileReadyEarly), but
// links it under its mailbox name only once the queue file's name is synced
// (AfterQueueNameSynced), and the queue file itself is removed only once the
// store has let go of it (SettleQueueFile), so a retry never sees a record
// whose queue file is gone. A file for one recipient is the exception: its
// copy carries a note of its origin (the work file and the entry), linked at
// once; the name is synced only when the copy is not safe by the time the
// store ends. After a crash the start-up repair hands such notes on
// (NoteCopyMadeBeforeCrash) and the store made again passes those entries by.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/router/durable_writer.h"
#include "server/router/queue_writer.h"

namespace qn {

inline constexpr std::string_view kEnvelopeExtension = ".env";
inline constexpr std::string_view kStoreRecordPrefix = ".qn-store.";
inline constexpr std::string_view kWorkFileExtension = ".tmp";
inline constexpr std::string_view kSealedExtension = ".rcv";
inline constexpr std::string_view kSealedMark = "QN-Sealed-Message 1";   // a sealed file's first line
constexpr std::size_t kSealedEnvelopeMax = 4 * 1024 * 1024;             // longest envelope read back
constexpr std::size_t kStoreSubjectRead = 256;
constexpr std::size_t kStoreHeaderRead = 1024 * 1024;   // header block read for subject and priority
constexpr std::size_t kArchiveAddressMax = 256;
inline constexpr std::string_view kProcNowPrefix = "ProcNow@";
inline constexpr std::string_view kGetAddressPrefix = "GetAddress@";

// The envelope file of a work file: the same name with ".env". Its presence
// means: the work file is complete, on disk and was answered with 250.
std::string EnvelopePathFor(const std::string& workFile);
std::string EnvelopeText(const ReceivedMessage& message);
std::optional<ReceivedMessage> ParseEnvelope(std::string_view text, const std::string& workFile);

// The sealed file of a work file: its name with ".rcv". It holds the mark
// line, the envelope, an empty line and the message text, and gets its name
// only once all of it is on disk: its presence means answered with 250. An
// envelope file beside it (the store's rewrite) takes the place of its own.
std::string SealedPathFor(const std::string& workFile);
bool IsSealedFile(const std::string& path);
// The envelope of a sealed file: workFile is path, textOffset where the text
// begins. nullopt: not a whole sealed file.
std::optional<ReceivedMessage> ReadSealedMessage(const std::string& path);

// After the end of data and before the 250. With text: writes the envelope
// and the text into a new sealed file (never over another message's files),
// fsyncs it, names it and fsyncs the directory. Without: fsyncs the work file
// (closed by the session) and writes its envelope beside it. done on the
// loop with the file that now holds the message: ok, send 250; not ok,
// answer with a temporary failure and drop the work file. The seal is the
// writer's client work: a session waits on it.
using SealDone = std::function<void(bool ok, const std::string& messageFile)>;
void SealReceivedMessage(DurableWriter& writer, const ReceivedMessage& message, SealDone done,
                         std::shared_ptr<const std::string> text = nullptr);

struct StoreOutcome {
    bool handled = false;   // false: nothing to do (no work file, no recipient left)
    int queued = 0;         // queue files now safe on disk
    int failed = 0;         // recipients kept in the envelope for a later retry
};
using StoreDone = std::function<void(const StoreOutcome&)>;

// Turns the acknowledged message into queue files. The store owns the work
// file and its envelope from here: it deletes both once every queue file is
// committed; when some recipient's file could not be written it keeps the
// work file and rewrites the envelope with those recipients only (the next
// start-up tries them again). done runs on the loop when all is settled.
// Answers false when there was nothing to do (done has then run).
bool StoreReceivedMessage(const QueueServices& services, ReceivedMessage message, StoreDone done = {});

// Only the archive copies of a message ([Special] KeepArchiveCopy), for a
// message that is stored elsewhere (mail collected for one account). Staging
// only: false, with nothing written, unless services.stageFile is set.
bool StoreArchiveCopies(const QueueServices& services, ReceivedMessage message, StoreDone done = {});

// Start-up: stores every sealed file of inboundDir and every work file that
// has an envelope, and deletes envelopes whose message is gone. Run before the purge of the
// inbound directory. Answers the number of messages handed to the store.
int RecoverReceivedMessages(const QueueServices& services, const std::string& inboundDir, StoreDone done = {});
// The same while the server runs (a mail run, the minute tick): a message a
// full disk kept in the inbound directory is stored once there is room.
// Work files a session or a store under way holds are left alone.
int RetryReceivedMessages(const QueueServices& services, const std::string& inboundDir, StoreDone done = {});

// The session's work file from its seal on (before the 250) until the store
// has it: the retry leaves it alone. The store releases it when done.
void ClaimReceivedMessage(const std::string& workFile);
void ReleaseReceivedMessage(const std::string& workFile);

// Start-up, before the recovery: removes the records of queueDir whose
// message is no longer in inboundDir (a store that had finished).
int PurgeStoreRecords(const std::string& queueDir, const std::string& inboundDir);

// The note a mailbox copy of workFile's entry numbered key carries.
std::string CopyOriginNote(const std::string& workFile, const std::string& key, const std::string& entry);
// Start-up repair (loop thread): a delivered copy carries the origin note
// of its queue file, which is not there (or no longer held by its record).
// True when the note's work file still waits in inboundDir to be stored:
// its store then passes the note's entry by, and the copy's record is to be
// kept until that store has ended.
bool NoteCopyMadeBeforeCrash(const std::string& note, const std::string& inboundDir);

// True while the store still holds queuePath (its record's second link).
bool IsQueueFileStoring(const std::string& queuePath);

// The store's worker: the local queue file queuePath is linked under its
// name (held by its record); delivery may take it from now on.
// origin: the note its mailbox copy carries ("" none: the copy waits for the name).
void HoldQueueFileEarly(const std::string& queuePath, std::string origin = {});
// The origin note given for queuePath while the store holds it, else "".
std::string EarlyCopyOrigin(const std::string& queuePath);
// The store's worker: the sync of queuePath's directory ended (ok: its name
// is on disk). Runs the mailbox links that waited for it, with ok; when it
// failed, no pass takes the file again before a retry has made it safe.
void QueueNameSynced(const std::string& queuePath, bool ok);
// True when queuePath's name is on disk (or no store holds it): the caller
// links its mailbox copy now, and link is dropped. Else false: link runs on
// the store's worker when the sync of its directory ends, with false when
// that failed (the copy must not be linked), or at once with false when it
// has failed already. noted: the copy carries the file's origin note, which
// takes the place of the synced name. Thread-safe.
bool AfterQueueNameSynced(const std::string& queuePath, std::function<void(bool synced)> link, bool noted = false);
// The store's worker: the store has let go of queuePath (its record is gone);
// the removals that waited for that run now.
void LetGoQueueFile(const std::string& queuePath);

// True while a store holds the local queue file queuePath, from its link
// until the store lets go of it: that store asks for its delivery itself.
// Thread-safe.
bool IsQueueFileHeldEarly(const std::string& queuePath);
// True while the store still holds the local queue file queuePath although
// it is whole, and nothing waits to remove it yet. Thread-safe.
bool IsQueueFileReadyEarly(const std::string& queuePath);
// Local delivery took queuePath while the store held it (loop thread): the
// store's own request for a local-queue run then leaves it out.
void NoteQueueFileTakenEarly(const std::string& queuePath);
// A pass over the local queue begins (loop thread). A store that asked for a
// run once its files were on disk asks again at its end only when a pass
// began since and left some of them.
void NoteLocalQueuePass();
// Runs remove (which deletes the delivered queue file) at once when the store
// no longer holds queuePath, else on the store's worker right after it has let
// go of it. Call it only once the mailbox copy is safe (its delivery record
// linked, the mail directory synced): the store then leaves the queue file's
// content unsynced. Worker threads (a store waiting for the copy may go on
// on the caller's thread).
void SettleQueueFile(const std::string& queuePath, std::function<void()> remove);
// Delivery leaves queuePath for now, or could not make its copy (loop
// thread): a store waiting for that copy syncs the file itself.
void NoteQueueFileLeft(const std::string& queuePath);

// The route slip text of one routed-list file (INI, CR LF).
std::string RouteSlipText(const std::string& host, bool ignoreRcptErrors, const std::vector<std::string>& local,
                          const std::vector<std::string>& remote);

}  // namespace qn
