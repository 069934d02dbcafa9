// Owns the queue file writer: copies the message of an acknowledged SMTP
// work file into one queue file for one recipient, with the Received line in
// front, the control headers an incoming message may carry dropped, a few
// headers rewritten, the server's own queue control headers at the end of the
// header, and the list decorations (subject tag, thread number, To, Sender,
// Reply-To, unique Message-ID, header and footer text). Used by the storing
// of received messages (store_received.h). In two steps: the header block is
// decided on the loop (settings, lists, logs), the file is written from that
// on a worker (no engine state). Writes only a new file (a record or a temp
// beside the queue file): the caller links or commits it. Never deletes the
// work file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/header_field.h"
#include "foundation/local_domains.h"
#include "server/store/store_services.h"

namespace qn {

class Setup;
class TGroupList;
class ListFiles;
class DurableWriter;
class RemovalFlusherSlot;
class StoreHandover;
struct TranslationPacket;
struct PriorityMailPacket;
struct ExceptionPacket;

constexpr std::size_t kQueueLineMax = 4999;            // header lines are read in pieces this long
constexpr std::size_t kSubjectValueMax = 4999;
constexpr std::size_t kArchiveLabelBelow = 4080;
constexpr std::size_t kListTagBelow = 4980;
constexpr std::size_t kThreadNumberBelow = 4090;
constexpr std::size_t kContentTypeBelow = 255;
constexpr std::size_t kListTextReplaceMax = 500;       // $LISTNAME$ / $POSTER$ within a line
constexpr std::size_t kSessionFieldMax = 253;          // host and IP of the session
constexpr std::size_t kRemoteIpMax = 39;
constexpr int kListLoopPriority = 80;
inline constexpr std::string_view kArchiveLabel = "(Archive Copy) ";
inline constexpr std::string_view kNoSubject = "(No Subject)";

// What an inbound session knows of one acknowledged message. It is also the
// content of the message's envelope file (received_seal.h).
struct ReceivedMessage {
    std::string workFile;
    std::string sender;                    // envelope sender (MAIL FROM)
    std::vector<std::string> recipients;   // as accepted (or expanded forms when expanded)
    bool expanded = false;                 // recipients are already list-expanded
    std::string lastRecipient;
    bool esmtp = false;                    // the client greeted with EHLO
    std::string messageId;                 // made at DATA
    std::string rblWarning;
    std::string remoteHost;
    std::string remoteIp;
    std::string localDomain;               // the session's domain
    std::string protocol;                  // "with" of the Received line; empty: SMTP or ESMTP
    long socketHandle = 0;
    int sessionNumber = 0;
    // A sealed file's text as written: its length and check value, so that
    // the start-up recovery knows a whole file from one a crash cut short
    // (-1 / "": not recorded, the work-file form and older sealed files).
    std::int64_t textLength = -1;
    std::string textCheck;
    // A sealed file's own name as it was written (empty: not recorded). A
    // file the store empties and names again as a spare holds its last
    // message until that emptying is on disk; under another name that text
    // is no message.
    std::string sealedName;
    // Not part of the envelope: where the message text is. text: the whole
    // text in memory (the store then never reads workFile for it); else it
    // begins textOffset bytes into workFile.
    std::shared_ptr<const std::string> text;
    std::uint64_t textOffset = 0;
    // Stored again after a restart: queue files it made before may have
    // lost content that had not reached the disk.
    bool recovered = false;
};

// What the writers need from the running server. Null pointers: that part
// does nothing (no lists, no translation, no queue runs, ...).
struct QueueServices {
    const Setup* setup = nullptr;
    const LocalDomainSource* local = nullptr;   // which addresses are served here; null: none
    const TGroupList* lists = nullptr;
    const ListFiles* listFiles = nullptr;
    const TranslationPacket* translation = nullptr;
    const PriorityMailPacket* priority = nullptr;
    const ExceptionPacket* priorityExceptions = nullptr;
    DurableWriter* writer = nullptr;   // null: commits run inline (tools, tests)
    RemovalFlusherSlot* removals = nullptr;   // null: removals are synced at once
    StoreHandover* handover = nullptr; // the engine's store state (store_handover.h); null: none shared
    const AddressLookup* addresses = nullptr;
    QueueRuns* runs = nullptr;
    StoreNotices* notices = nullptr;
    ReceptionLog* log = nullptr;
    // A caller's own, used only within the call that is given them (a
    // store's later steps on the loop use the engine's parts alone).
    SessionLines* session = nullptr;
    QueueStaging* staging = nullptr;   // set: the copies are staged, not committed

    const LocalDomainSource& Local() const { return local ? *local : NoLocalDomains(); }
};

enum class ListKind { None, List, Routed, Moderated };

// One queue file to write.
struct QueueTarget {
    std::string queuePath;
    std::string recordPath;   // where the content goes (a new file); empty: a temp file beside queuePath
    std::string recipient;
    std::string returnAddress;
    bool archiveCopy = false;
    std::string listName;
    std::string listPoster;
    ListKind listKind = ListKind::None;
};

enum class QueueWrite {
    Ready,      // tempPath holds the complete queue file (not synced), to be committed to target.queuePath
    Failed,     // the work file or the temp file could not be opened or written
    ListLoop,   // list mail that already came through a list here: copied to the bad-message queue
};

// What the loop decided for one queue file: its header block, and how the
// body is copied after it.
struct QueueHead {
    std::string head;                   // the header block, its empty line included
    std::uint64_t bodyAt = 0;           // where the rest of the text begins (within the message text)
    std::vector<std::string> pending;   // lines read past that point and not yet used (last first)
    bool multipart = false;
    bool useHeader = false;             // list header and footer text
    bool useFooter = false;
    std::string delimiter;              // "--" and the multipart boundary
    std::string headerFile, footerFile, listName, listPoster;
};

// The loop's step: reads the message's header and renders the queue file's
// header block for target (logs the reception). ListLoop: copied to the
// bad-message queue instead; Failed: the text could not be read.
QueueWrite RenderQueueHead(const QueueServices& services, const ReceivedMessage& message, const QueueTarget& target,
                           QueueHead& head, std::string* badCopy = nullptr);
// A short queue file's text is kept in memory for its delivery: no more than
// a reader of the file takes in one read (kHeaderReadChunk).
inline constexpr std::size_t kKeptQueueTextMax = kHeaderReadChunk;

// The worker's step: creates path exclusively (0600) and writes the header
// block and the body into it; sync: fsynced before it is closed. A file that
// could not be written whole is removed. replace: path exists and is written
// again in place (same file, nothing removed). copy (when given) receives
// all the file holds once written, when that is no more than
// kKeptQueueTextMax, else is left empty. Touches no engine state.
bool WriteQueueBody(const ReceivedMessage& message, const QueueHead& head, const std::string& path, bool sync,
                    bool replace = false, std::string* copy = nullptr);

// The message text alone (from memory, or from the work file at its offset)
// into fd. False when it could not be read or written whole.
bool WriteMessageText(const ReceivedMessage& message, int fd);
// A copy of the message text under the new name destination (written whole
// and synced before it gets its name).
bool CopyMessageText(const ReceivedMessage& message, const std::string& destination);

// Both steps at once, into a new temp file beside the queue file (or
// target.recordPath when set).
QueueWrite WriteQueueFile(const QueueServices& services, const ReceivedMessage& message, const QueueTarget& target,
                          std::string& tempPath, std::string* badCopy = nullptr);

// The "Received:" line (folded in three, CR LF inside, none at the end),
// translated when translate is set and no exception begins it; raises the
// received counter and logs the reception.
std::string MakeReceivedHeader(const QueueServices& services, const ReceivedMessage& message,
                               std::string_view recipient, bool translate);

}  // namespace qn
