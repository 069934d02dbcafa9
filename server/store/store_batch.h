// The store's own: one message being stored and its queue files, shared by
// the files that decide them (store_received.cpp) and commit them
// (store_commit.cpp). Nothing outside the store includes this.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/string_table.h"
#include "server/store/queue_writer.h"
#include "server/store/store_handover.h"
#include "server/store/store_received.h"

namespace qn::storing {

inline constexpr std::string_view kQueueFailedLog =
    "[SMTP] Queue file <%s> for <%s> could not be written; message kept as <%s>";
constexpr int kNormalPriority = 50;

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
    std::shared_ptr<const std::string> text;   // worker: a local file's text as written, when short
};

// One message being stored.
struct Batch {
    QueueServices services;
    StoreHandover* handover = nullptr;   // the engine's, or own's
    std::shared_ptr<StoreHandover> own;  // a caller without an engine (tools)
    ReceivedMessage message;
    StoreDone done;
    std::vector<Commit> commits;
    std::vector<std::string> failed;   // entries to try again (expanded forms)
    bool rewriteEnvelope = false;      // the expanded recipient list must be on disk first
    bool askLocalRun = false;          // a local-queue run is wanted once local files are on disk
    // What parsing a local file's header reads of the settings (read on the
    // loop): with it, the worker parses the header of the file it hands to
    // delivery, so that delivery does not parse it on the loop.
    std::optional<Rfc822Settings> headerSettings;
    bool askedEarly = false;           // asked for once they were (loop thread)
    bool keepClaim = false;            // queue files not surely on disk: held until a restart
    std::uint64_t passesAtAsk = 0;     // local passes begun before that ask
    bool deferred = false;             // the store ends elsewhere (a shared sync, a delivery's wait)
    std::vector<std::string> early;    // local files delivery may take before the store ends
    bool contentSynced = true;         // the content syncs made so far succeeded
    bool waited = false;               // it waits for delivery: the end comes from its answer
    bool held = false;                 // the writer counts that wait as pending (loop thread)
    bool finished = false;             // FinishStore has run (loop thread)
    std::string recycled;              // the sealed file emptied and named again as a spare
    bool recycledNamed = false;        // that name is on disk (the directory sync after it succeeded)
    StoreOutcome outcome;
};

// A value as one line (an envelope or route slip line).
std::string Clean(std::string_view v);
std::string Format(std::string_view fmt, std::initializer_list<FormatArg> args);
void Log(const QueueServices& s, std::string_view text);
void GroupEnd(const QueueServices& s);

// Commits the batch on the writer (or hands it to a staging caller).
void Run(const std::shared_ptr<Batch>& batch);

}  // namespace qn::storing
