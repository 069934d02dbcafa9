// Owns the local delivery pass (DeliverLocalQueue): every message file of the
// local (or bad-message) queue goes through content filter, lock and header
// checks, suppression, the list kill file, gateways and route files, account
// lookup, quotas, auto-responders and forwarding into the account's mailbox,
// the bad-message queue, a notice or the next pass. Called by the mail run.
// Holds QLOCK.LCK in the local queue for the length of a pass; never deletes
// a queue file before its copy (mailbox, bad queue, notice attachment) is safe.
#pragma once

#include <string>

#include "server/router/delivery_services.h"

namespace qn {

inline constexpr std::string_view kQueueLockName = "QLOCK.LCK";
constexpr int kBadQueuePriority = 50;
constexpr std::size_t kFilterReportSize = 2048;

// One pass over dir (LocalQ or BadMessages). False when the queue lock was
// held by another pass (nothing done).
bool DeliverLocalQueue(const DeliveryServices& s, const std::string& dir, bool badQueueMode);

// Logs the content filter's report on path: a heading, one line per action, the group end.
void LogFilterReport(const DeliveryServices& s, const std::string& path, const std::string& report);

// Moves path to a new name in the bad-message queue (copy, then delete);
// the new name, or "" when the copy failed (the file then stays).
std::string MoveToBadQueue(const DeliveryServices& s, const std::string& path);

}  // namespace qn
