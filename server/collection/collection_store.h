// Owns how a collected message becomes safe exactly once: its copies (queue
// files, a mailbox file, a saved copy) are written as temp files beside their
// final names; one commit step makes the temps durable, writes the message's
// journal (the final names and the message's id on the remote server) in the
// SMTP inbound directory, and moves every temp to its name. The journal is
// the point of no return: from then on the remote copy may be deleted, and a
// crash is completed at the next start-up, which moves the temps still there
// and records the id in its store, so the message is neither lost nor
// collected again. Also the stores of collected ids (the Sweepbox list file,
// an account's HIWATER.MRK section) and the duplicate list file. Used by the
// collection sessions (commit on a worker) and the engine's start-up (before
// any purge of temp files). Never deletes a journal whose moves are unfinished.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/string_collection.h"

namespace qn {

inline constexpr std::string_view kJournalExtension = ".col";
// Keys of a Roundfetch store: "%s.%s-Roundfetch-UIDL" (remote host, remote logon).
inline constexpr std::string_view kRoundfetchStoreSection = "%s.%s-Roundfetch-UIDL";

// Where the ids collected from one remote mailbox are kept.
struct UidlStoreRef {
    std::string path;      // the list file, or the account's HIWATER.MRK
    std::string section;   // empty: a list file; else the HIWATER.MRK section
    bool operator==(const UidlStoreRef&) const = default;
};
StringCollection LoadUidlStore(const UidlStoreRef& store);
// Rewrites the store durably with ids (a list file gets its comment header).
bool SaveUidlStore(const UidlStoreRef& store, const std::vector<std::string>& ids);
// Adds one id to the store on disk (load, add, save); true when it is there.
bool RecordUidl(const UidlStoreRef& store, const std::string& uidl);

// A copy written to a temp file, to be moved to its final name.
struct StagedFile {
    std::string temp;
    std::string final;
};

struct CollectionJournal {
    UidlStoreRef store;
    std::string uidl;                 // may be empty (a server without ids)
    std::vector<StagedFile> files;
};
std::string JournalText(const CollectionJournal& journal);
std::optional<CollectionJournal> ParseJournal(std::string_view text);
// The journal of a work file: its name with ".col".
std::string JournalPathFor(const std::string& workFile);

enum class CommitResult {
    kFailed,    // nothing was moved; the temps are gone and no journal stays
    kDone,      // every copy is at its name; the journal stays until the id is stored
    kPending,   // the journal is written but a move failed: the start-up finishes it
};
// The commit step (blocking: run it on a worker). Removes the temps on failure.
CommitResult CommitCollected(const std::string& journalPath, const CollectionJournal& journal);

// Start-up: completes every journal of inboundDir (moves left, id stored) and
// deletes it. Answers the number of journals completed.
int RecoverCollected(const std::string& inboundDir, const std::function<void(std::string_view)>& log);

// The duplicate list file ([Files] MessageID).
std::vector<std::string> LoadDuplicateFile(const std::string& path);
bool SaveDuplicateFile(const std::string& path, const std::vector<std::string>& values);

}  // namespace qn
