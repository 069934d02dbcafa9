// Owns the account editor's Roundfetch page: the account's remote POP
// mailboxes from the Roundfetch file as list rows (the password column holds
// the scrambled form; the clear password never leaves the password edit),
// Add, Replace, Remove and Enable, the collection limits of the record, and
// the rewrite of the file after the account was stored. Used by the account
// editor. Never writes the file for a new account or after Cancel.
#pragma once

#include <string>
#include <vector>

#include "editors/accounts/account_pages.h"

namespace qn {

constexpr int kRfEnable = 1421, kRfServer = 1425, kRfLogon = 1402, kRfPassword = 1405, kRfDeleteAfter = 1433,
              kRfSizeLimit = 1434, kRfEntryEnabled = 1428, kRfLeaveCopy = 1426, kRfList = 1427, kRfRemove = 1422,
              kRfToggle = 1430, kRfAdd = 1423, kRfReplace = 1432;

class AccountRoundfetch : public AccountPageBase {
public:
    AccountRoundfetch(AccountEditor& editor, int index);
    plat::ui::DialogTemplate Template() override;
    std::vector<plat::ui::TransferField> Transfer() override;
    void SetupWindow(plat::ui::Dialog& page) override;
    void SetActive(plat::ui::Dialog& page) override;
    bool OnCommand(plat::ui::Dialog& page, int id) override;

    // Rewrites the Roundfetch file with this account's rows under the
    // record's address (the address as opened counts as the account's too,
    // so a renamed account's entries end up once). Nothing for a new account
    // or a page never shown.
    void Save();

private:
    void Get() override;
    void FromRecord() override;
    int Prepare(plat::ui::Dialog& page) override;
    void LoadEntries(plat::ui::Dialog& page);
    void EnableControls(plat::ui::Dialog& page);
    void CmAdd(plat::ui::Dialog& page);
    void CmReplace(plat::ui::Dialog& page);
    void CmRemove(plat::ui::Dialog& page);
    void CmEnable(plat::ui::Dialog& page);
    void ItemChanged(plat::ui::Dialog& page, int row);
    // The row of the entry fields; empty (with the reason shown) when they cannot make an entry.
    std::vector<std::string> RowFromFields(plat::ui::Dialog& page);

    std::string server_, logon_, password_, deleteAfter_, sizeLimit_;
    bool enable_ = false, entryEnabled_ = true, leaveCopy_ = false;
    plat::ui::Dialog* page_ = nullptr;
};

}  // namespace qn
