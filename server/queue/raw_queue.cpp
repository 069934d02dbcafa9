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
    // Nothing to convert: the lock file is not made only to be removed again
    // (every run asks; file creation is dear on a busy disk), and a folder
    // found empty is not listed again until one of its entries changes.
    const QuietFolderCheck quiet(dir);
    bool idle = quiet.Unchanged();
    if (!idle) {
        const plat::DirNames names(dir);
        if (names.Matching("*.RAW").empty()) {
            quiet.NoteNothingToDo();
            idle = true;
        } else {
            idle = names.Has(kQueueLockName) || !plat::CreateExclusive(lock, kLockFileText, 0600);
        }
    }
    if (idle) {
        if (s_.ui) s_.ui->Status("");
        return 0;
    }
    if (s_.ui) s_.ui->Status(std::string(texts::k10114));
    int count = 0;
    for (const std::string& name : plat::ListNoCase(dir, "*.RAW")) {
        const std::string path = plat::JoinPath(dir, name);
        if (!plat::FileExistsAt(path)) continue;
        if (ConvertRawFile(path)) ++count;
        if (limit > 0 && count >= limit) break;
    }
    std::remove(lock.c_str());
    if (s_.ui) s_.ui->Status("");
    return count;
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
