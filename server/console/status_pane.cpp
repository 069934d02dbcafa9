/*
 * Holds two lists of strings, account entries and catalog names, and keeps them in step with their
 * sources. LoadAccountList rebuilds the account list from the user library; afterwards
 * OnUserDbNotice edits single entries, which it finds by their text, so both build that text with
 * AccountEntry. Catalog names stay sorted and are compared without regard to ASCII case. Without a
 * loaded user library a notice changes nothing, while a load leaves the account list empty.
 */
#include "server/console/status_pane.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "foundation/helpers.h"
#include "foundation/mailbox_locks.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"

namespace qn {
namespace {


// Changes only A to Z and leaves other bytes alone, so the result does not depend on the locale.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string WithSlash(std::string dir) {
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir;
}

}  // namespace

std::string AccountEntry(const std::string& address, const std::string& fullName) {
    return address + " (" + fullName + ")";
}

// Clears this folder's own locks before going down into its subfolders. The result of each removal
// is ignored, so a lock that cannot be deleted does not stop the walk.
void RemoveImapLocks(const std::string& dirIn) {
    std::string dir = WithSlash(dirIn);
    for (const std::string& name : plat::ListNoCase(dir, kImapLockName)) std::remove((dir + name).c_str());
    for (const std::string& name : plat::ListNoCase(dir, "*.IMAP")) {
        if (name.empty() || name[0] == '.') continue;
        struct stat st{};
        std::string path = dir + name;
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) RemoveImapLocks(path + "/");
    }
}

void StatusPane::LoadAccountList(bool removeLocks, int limit) {
    accounts_.clear();
    if (!IsUserLibraryLoaded()) return;
    const UserDbApi& db = UserDb();
    char email[QN_EMAIL_SIZE], name[QN_FULLNAME_SIZE], dir[QN_MAILDIR_SIZE];
    int count = 0;
    for (int i = db.QN_GetFirstUser(); i != -1; i = db.QN_GetNextUser(i)) {
        ++count;
        // A limit of 0 means no limit. The loop still visits the accounts beyond it, because their
        // lock files must go too.
        if (limit == 0 || count <= limit) {
            db.QN_GetEmail(i, email);
            db.QN_GetFullName(i, name);
            accounts_.push_back(AccountEntry(email, name));
        }
        if (removeLocks) {
            db.QN_GetMailDir(i, dir);
            std::string mailDir = WithSlash(dir);
            // An empty mail directory stays empty and "/" has length 1; both are skipped, so no
            // locks are searched for in the working directory or the root.
            if (mailDir.size() > 1) {
                for (const std::string& lock : plat::ListNoCase(mailDir, kPopLockName))
                    std::remove((mailDir + lock).c_str());
                RemoveImapLocks(mailDir);
            }
        }
    }
}

void StatusPane::LoadCatalogList(const std::string& appDir) {
    catalogs_.clear();
    for (const std::string& file : plat::ListNoCase(appDir, "*.cat")) {
        std::string base = file;
        // Cuts at the last dot only: "sales.eu.cat" gives "sales.eu".
        if (auto dot = base.rfind('.'); dot != std::string::npos) base.resize(dot);
        ProperCase(base);
        catalogs_.push_back(base);
    }
    std::sort(catalogs_.begin(), catalogs_.end(), [](const std::string& a, const std::string& b) {
        return Lower(a) < Lower(b);
    });
}

void StatusPane::AddCatalog(const std::string& name) {
    // Dropping a name that differs only in case keeps the list free of duplicates and lets the new
    // spelling win.
    RemoveCatalog(name);
    catalogs_.push_back(name);
    std::sort(catalogs_.begin(), catalogs_.end(), [](const std::string& a, const std::string& b) {
        return Lower(a) < Lower(b);
    });
}

void StatusPane::RemoveCatalog(const std::string& name) {
    auto it = std::find_if(catalogs_.begin(), catalogs_.end(),
                           [&](const std::string& c) { return Lower(c) == Lower(name); });
    if (it != catalogs_.end()) catalogs_.erase(it);
}

void StatusPane::OnUserDbNotice(unsigned long code, long param,
                                const std::function<void(const std::string&)>& log) {
    if (!IsUserLibraryLoaded() || code == 1928) return;
    const UserDbApi& db = UserDb();
    QN_UserRecord* rec = db.QN_GetSharedUserInfo();
    if (!rec) return;
    std::string email = rec->Email, name = rec->FullName;
    switch (code) {
    case 1925: {
        std::string entry = AccountEntry(email, name);
        if (std::find(accounts_.begin(), accounts_.end(), entry) == accounts_.end()) accounts_.push_back(entry);
        break;
    }
    case 1926: {
        std::string prefix = Lower(email + " (");
        auto it = std::find_if(accounts_.begin(), accounts_.end(),
                               [&](const std::string& e) { return Lower(e).rfind(prefix, 0) == 0; });
        if (it != accounts_.end()) accounts_.erase(it);
        break;
    }
    case 1927: {
        std::string oldEntry = AccountEntry(email, name);
        int idx = db.QN_GetByEmail(rec->Reserved);   // the new address
        // With the new address not in the database, the list and `lastAccount` both stay as they
        // were.
        if (idx < 0) break;
        QN_UserRecord fresh{};
        db.QN_GetUserInfo(idx, &fresh);
        auto it = std::find(accounts_.begin(), accounts_.end(), oldEntry);
        // The entry is replaced in place, so this index stays valid for the new text; -1 says that
        // the old entry was not listed, for example because the limit left it out.
        lastAccount = it == accounts_.end() ? -1 : static_cast<int>(it - accounts_.begin());
        if (it != accounts_.end()) *it = AccountEntry(fresh.Email, fresh.FullName);
        break;
    }
    // This notice and the two below only write to the log; the list is not touched.
    case 1929: if (log) { log("Adding " + email + ", " + name + " via semaphore file."); log("----------"); } break;
    case 1930: if (log) { log("Deleting " + email + ", " + name + " via semaphore file."); log("----------"); } break;
    case 1931: if (log) { log("Editing " + email + ", " + name + " via semaphore file."); log("----------"); } break;
    default: break;
    }
    (void)param;
}

}  // namespace qn
