// Owns the shuffle of an answered message into queue files: list expansion,
// priority, one file per recipient in the local, LAN-domain or remote queue,
// routed-list files with route slips, oversize list mail to the bad-message
// queue, archive copies. Used by the SMTP dialogue (through the engine), the
// start-up recovery (store_recovery.h) and mail collection. Deletes a work
// file only when every copy of it is safe on disk; never answers the SMTP
// client itself.
//
// Exactly once across a crash: each queue file's content is written to a
// record in its queue directory (".qn-store.<work file>.<n>", n numbering the
// recipients of the envelope) and hard-linked under its queue name. While the
// record holds that second link the queue file is not taken by any run
// (IsQueueFileStoring). Once the names are synced the records' content is
// synced too, but a local file's only when its mailbox copy is not already
// safe (delivery has the first go at it); then the work file and envelope go
// (synced), and the records last. A retry after a crash finds the linked
// records of the queue files already made and makes only the others; after a
// restart it also writes those files' content again, which may not have
// reached the disk. How local delivery takes a file before the store ends is
// in store_handover.h; the worker's order is in store_commit.cpp.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/store/queue_writer.h"

namespace qn {

inline constexpr std::string_view kStoreRecordPrefix = ".qn-store.";
constexpr std::size_t kStoreSubjectRead = 256;
constexpr std::size_t kStoreHeaderRead = 1024 * 1024;   // header block read for subject and priority
constexpr std::size_t kArchiveAddressMax = 256;
inline constexpr std::string_view kProcNowPrefix = "ProcNow@";
inline constexpr std::string_view kGetAddressPrefix = "GetAddress@";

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
// services.handover: the engine's; null (tools) gives the store one of its own.
bool StoreReceivedMessage(const QueueServices& services, ReceivedMessage message, StoreDone done = {});

// Only the archive copies of a message ([Special] KeepArchiveCopy), for a
// message that is stored elsewhere (mail collected for one account). Staging
// only: false, with nothing written, unless services.staging is set.
bool StoreArchiveCopies(const QueueServices& services, ReceivedMessage message, StoreDone done = {});

// The route slip text of one routed-list file (INI, CR LF).
std::string RouteSlipText(const std::string& host, bool ignoreRcptErrors, const std::vector<std::string>& local,
                          const std::vector<std::string>& remote);

}  // namespace qn
