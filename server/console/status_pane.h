// Owns what the console's status pane (`StatusWnd`) keeps for the editors
// and commands: the account entries ("%s (%s)": address and full name, at
// most [Special] MaxAccountsInListbox of them), the catalog names, and the
// start-up removal of every account's POPLOCK.LCK and IMAP.LCK files. Kept
// current from the user database's change notices. Used by the console's
// selection dialogs and commands. Never changes an account.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qn {

// "address (full name)".
std::string AccountEntry(const std::string& address, const std::string& fullName);
// Deletes dir's IMAP.LCK and those of its *.IMAP folders (not hidden, not
// beginning with '.'), recursively.
void RemoveImapLocks(const std::string& dir);

class StatusPane {
public:
    // Refills the account entries from the user database; with removeLocks
    // also deletes the mailbox lock files of every account.
    void LoadAccountList(bool removeLocks, int limit);
    // The catalog names from the application directory's *.cat files.
    void LoadCatalogList(const std::string& appDir);
    // A change notice of the user database (codes 1925..1931).
    void OnUserDbNotice(unsigned long code, long param, const std::function<void(const std::string&)>& log);

    const std::vector<std::string>& Accounts() const { return accounts_; }
    const std::vector<std::string>& Catalogs() const { return catalogs_; }
    void AddCatalog(const std::string& name);
    void RemoveCatalog(const std::string& name);
    int lastAccount = 0, lastList = 0, lastCatalog = 0, lastGateway = 0;

private:
    std::vector<std::string> accounts_;
    std::vector<std::string> catalogs_;
};

}  // namespace qn
