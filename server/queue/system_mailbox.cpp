// The system-mailbox half of MailProcessor: command mail to the server's own account.
#include <cstdio>

#include "foundation/dates.h"
#include "foundation/helpers.h"
#include "foundation/mailbox_locks.h"
#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "server/delivery/delivery_texts.h"
#include "server/queue/quiet_folders.h"
#include "server/queue/raw_queue.h"

namespace qn {

// Runs the commands mailed to the server's own account and returns how many messages were handled
// successfully. It finds the account's mail directory, locks it as a POP session would, and gives
// each message to ProcessControlMessage. A missing setup, account or directory simply means 0.
int MailProcessor::ProcessSystemMailbox() {
    const UserDbApi& db = UserDb();
    if (!s_.setup || !db.QN_GetByFullName) return 0;
    const std::string domain = s_.setup->GetDomainName();
    const int idx = db.QN_GetByFullName(std::string(kSystemAccountName).c_str(), domain.c_str());
    if (idx < 0) return 0;
    char dirBuf[QN_MAILDIR_SIZE] = {};
    db.QN_GetMailDir(idx, dirBuf);
    const std::string dir = dirBuf;
    if (dir.empty() || !DirExists(dir)) return 0;
    const std::string lock = plat::JoinPath(dir, kPopLockName);
    // As the RAW pass. A linked folder is never read, so never found quiet.
    const QuietFolderCheck quiet(dir);
    // The quiet test comes first to spare idle passes the listing, and locking comes last, so the
    // early exit holds no lock.
    if (quiet.Unchanged() || plat::IsLinkAt(dir) || !LockFolderWithWork(quiet, dir, "*.MSG", kPopLockName)) {
        if (s_.ui) s_.ui->Status("");
        return 0;
    }
    if (s_.ui) s_.ui->Status(std::string(texts::k10113));
    int count = 0;
    for (const std::string& name : plat::ListNoCase(dir, "*.MSG")) {
        const std::string path = plat::JoinPath(dir, name);
        if (!plat::FileExistsAt(path)) continue;
        if (ProcessControlMessage(path)) ++count;
    }
    std::remove(lock.c_str());
    if (s_.ui) s_.ui->Status("");
    return count;
}

bool MailProcessor::ProcessControlMessage(const std::string& path) {
    const bool result = s_.mailCommands ? s_.mailCommands->ProcessMailCommands(path) : false;
    // Removed whatever the outcome, even without a command handler, so a failing message is not
    // tried again.
    std::remove(path.c_str());
    return result;
}

}  // namespace qn
