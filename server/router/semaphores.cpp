/*
 * Walks the semaphore table once in row order, and asks for a mail run by leaving a file for a
 * later walk to find.
 */
#include "server/router/semaphores.h"

#include <cstdio>

#include "platform/files.h"
#include "server/sessions/session_kind.h"

namespace qn {

bool SemaphorePoller::Poll() {
    for (const SemaphoreRow& row : rows_) {
        std::optional<std::string> path = plat::FindNoCase(appDir_, row.name);
        if (!path || !plat::FileExistsAt(*path)) continue;
        // Comes before any deletion, so a refused file waits for the next poll.
        if (row.guard && !row.guard()) continue;
        if (row.deletion == SemaphoreRow::Delete::Before) std::remove(path->c_str());
        if (row.logId != 0 && log_) {
            log_(std::string(TableText(row.logId, row.logText)));
            log_("----------");
        }
        bool ok = row.action ? row.action() : true;
        if (ok && row.deletion == SemaphoreRow::Delete::OnSuccess) std::remove(path->c_str());
        if (row.stopsPoll) return false;
    }
    return true;
}

bool RequestQueueRun(const std::string& appDir) {
    if (plat::FindNoCase(appDir, kProcNowSem)) return true;
    // Creation also fails when someone else made the file meanwhile; the second look counts that
    // as success.
    return plat::CreateExclusive(appDir + std::string(kProcNowSem), kProcNowText) ||
           plat::FindNoCase(appDir, kProcNowSem).has_value();
}

}  // namespace qn
