/*
 * Runs one pass over the RAW directory and converts the files waiting there. ConvertRawQueue first
 * lets LockFolderWithWork decide whether there is work and take the lock, then gives each file to
 * ConvertRawFile, which makes a RawMessage for it. The lock is held until the loop ends and is
 * removed by ConvertRawQueue itself.
 */
#include "server/queue/raw_queue.h"

#include <cstdio>

#include "foundation/dates.h"
#include "foundation/helpers.h"
#include "foundation/log.h"
#include "foundation/setup.h"
#include "platform/files.h"
#include "server/delivery/delivery_texts.h"
#include "server/delivery/local_delivery.h"
#include "server/queue/quiet_folders.h"
#include "server/queue/raw_message.h"

namespace qn {

int MailProcessor::ConvertRawQueue() {
    if (!s_.setup) return 0;
    const int limit = s_.setup->GetRawConversionLimitInt();
    const std::string dir = s_.setup->GetRaw();
    const std::string lock = plat::JoinPath(dir, kQueueLockName);
    // Every run asks: a folder found without work is passed over until it changes.
    const QuietFolderCheck quiet(dir);
    // The quiet check comes first, so an unchanged folder is neither listed nor locked.
    if (quiet.Unchanged() || !LockFolderWithWork(quiet, dir, "*.RAW", kQueueLockName)) {
        if (s_.ui) s_.ui->Status("");
        return 0;
    }
    if (s_.ui) s_.ui->Status(std::string(texts::k10114));
    int count = 0;
    for (const std::string& name : plat::ListNoCase(dir, "*.RAW")) {
        const std::string path = plat::JoinPath(dir, name);
        // The listing may be out of date by the time its later names are reached.
        if (!plat::FileExistsAt(path)) continue;
        if (ConvertRawFile(path)) ++count;
        // Only converted files count: with a limit of 10, three failures still leave room for ten
        // conversions.
        if (limit > 0 && count >= limit) break;
    }
    std::remove(lock.c_str());
    if (s_.ui) s_.ui->Status("");
    return count;
}

bool MailProcessor::LockFolderWithWork(const QuietFolderCheck& quiet, const std::string& dir, std::string_view pattern,
                                       std::string_view lockName) {
    const plat::DirNames names(dir);
    if (names.Matching(pattern).empty()) {
        quiet.NoteNothingToDo();
        return false;
    }
    // The listing spares a creation attempt when the lock is already visible; the exclusive
    // creation settles the case where another holder makes it after the listing.
    return !names.Has(lockName) && plat::CreateExclusive(plat::JoinPath(dir, lockName), kLockFileText, 0600);
}

bool MailProcessor::ConvertRawFile(const std::string& path) {
    RawMessage raw(s_, path);
    const bool ok = raw.ConvertFile();
    if (!ok) {
        s_.Log(texts::Say(texts::k7715, path));
        s_.Log(kLogGroupEnd);
    }
    return ok;
}

}  // namespace qn
