// Owns the mail run (RunMailRun: RAW queue, system mailbox, local queue, and
// the remote cycle when the schedule ties it to the run), the listing of a
// queue directory into the sorted list outbound sessions take files from, and
// the queue counters the console and the scheduler read. Called by the
// Router's mail-run triggers. Everything runs on the loop thread; a run that
// finds a queue lock leaves that queue alone. The runs asked for by stored
// messages skip the RAW and LAN folders while they stay as a pass found them
// empty (quiet_folders.h); the timed run lists every folder.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/delivery/delivery_services.h"

namespace qn {

// Queue kinds by which counts are asked for.
enum QueueKind : int { kQueueRemote = 5, kQueueLocal = 6, kQueueRetry = 7, kQueueLan = 8, kQueueRaw = 9, kQueueBad = 10 };

// Sorted by lower-cased full path: sessions take *begin() and erase it.
using QueueList = std::set<std::string>;

enum class MailRunKind {
    Timed,      // timer countdown / process now: RAW, system mailbox, local queue, remote when tied
    LocalOnly,  // WM_PROCESSLOCALQ: RAW, system mailbox, local queue
    BadQueue,   // reprocess the bad-message queue
};

struct MailRunResult {
    int rawConverted = 0;
    int commandsProcessed = 0;
    bool localPassRan = false;
    bool localPassWanted = false;   // a run over stored files left files for a full pass
};

// stored: for a LocalOnly run asked for by a store, the local-queue files it
// made; only those are passed over (DeliverLocalFiles), first, and the rest of
// the run is the same. localPassRan is false when that pass could not run.
// lookForOthers: as DeliverLocalFiles's, for that pass.
MailRunResult RunMailRun(const DeliveryServices& s, MailRunKind kind,
                         const std::vector<std::string>* stored = nullptr, bool lookForOthers = true);

// Clears list and fills it with the deliverable message files of dir.
void ListQueueFiles(const std::string& dir, QueueList& list);
int CountQueue(const DeliveryServices& s, int kind);
int CountQueueFiles(const std::string& dir, std::string_view ext);

}  // namespace qn
