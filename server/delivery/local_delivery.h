// Owns the local delivery pass (DeliverLocalQueue): every message file of the
// local (or bad-message) queue goes through content filter, lock and header
// checks, suppression, the list kill file, gateways and route files, account
// lookup, quotas, auto-responders and forwarding into the account's mailbox,
// the bad-message queue, a notice or the next pass. Those checks are one
// ordered table (kDeliveryChecks in local_delivery.cpp); each lets the file
// go on or stops it there. Called by the mail run.
// Holds QLOCK.LCK in the local queue for the length of a pass; never deletes
// a queue file before its copy (mailbox, bad queue, notice attachment) is safe.
#pragma once

#include <string>
#include <vector>

#include "server/delivery/delivery_services.h"

namespace qn {

inline constexpr std::string_view kQueueLockName = "QLOCK.LCK";
// Where a queue's lock file rests between passes (a hidden name no listing matches).
inline constexpr std::string_view kQueueLockIdleName = ".qn-qlock.idle";
constexpr int kBadQueuePriority = 50;
constexpr std::size_t kFilterReportSize = 2048;

// Takes the queue lock of dir: QLOCK.LCK ("Locked"), only when no one holds
// it. Between passes the file rests under kQueueLockIdleName and is renamed
// into place and back: a pass runs for every stored message, and creating
// and deleting a file each time is dear on a busy disk. False when the lock
// is held or could not be made (errno tells which).
bool TakeQueueLock(const std::string& dir);
void ReleaseQueueLock(const std::string& dir);

// One pass over dir (LocalQ or BadMessages). False when the queue lock was
// held by another pass (nothing done).
bool DeliverLocalQueue(const DeliveryServices& s, const std::string& dir, bool badQueueMode);

// A pass over some files of the local queue only: those a store has just
// made, while it asks for them to be delivered (loop thread). The queue is
// not listed; the lock and each file's companions are looked up in the loop's
// kept listing of it. Every file goes through the same checks as in a full
// pass, the pre-process program and the LAN-domain queue included. When that
// listing shows another file waiting (none that a store holds or that is on
// its way to a mailbox), or the loop keeps none, it is a full pass instead.
// It ends within the turn and makes no lock file of its own (a later pass
// leaves the files it handed to a mailbox alone meanwhile).
// False when the queue lock was held or the pre-process program has the
// queue first (nothing done): a full pass is then wanted.
// lookForOthers false: the listing is not searched for other waiting files
// (its cost grows with the queue); the caller looks for them soon after.
bool DeliverLocalFiles(const DeliveryServices& s, const std::vector<std::string>& paths,
                       bool lookForOthers = true);

// Logs the content filter's report on path: a heading, one line per action, the group end.
void LogFilterReport(const DeliveryServices& s, const std::string& path, const std::string& report);

// Moves path to a new name in the bad-message queue (copy, then delete);
// the new name, or "" when the copy failed (the file then stays).
std::string MoveToBadQueue(const DeliveryServices& s, const std::string& path);

}  // namespace qn
