// Owns the account manager (`AccountListEditor`, dialog 5049): the accounts
// of the user database in a list view, filtered by domain and by a wildcard
// on the mailbox or real name, a page at a time, with the account commands
// (new, edit, delete, import, account defaults) run on the chosen rows.
// Used by the console's "Account Manager..." command. Never changes an
// account itself: every change goes through the console's account commands.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/ui.h"

namespace qn {

class Setup;

constexpr int kAccountManagerMinPage = 100;

struct AccountListPacket {
    plat::ui::ListData domain;   // 5005
    plat::ui::ListData match;    // 5011
    plat::ui::ListData field;    // 5012
    std::string pattern = "*";   // 5013
    explicit AccountListPacket(const Setup& setup);
    std::vector<plat::ui::TransferField> Fields();
};

// What the manager runs for its buttons (the console's account commands).
struct AccountCommands {
    std::function<void()> newAccount;
    // Edits the account of this address; true when it was saved.
    std::function<bool(const std::string& address)> editAccount;
    // Deletes the account (asking as the delete command does); ask and stop
    // are the command's flags. True when it was deleted.
    std::function<bool(const std::string& address, bool& ask, bool& stop)> deleteAccount;
    std::function<void()> importTextFile;
    std::function<void()> accountDefaults;
};

class AccountListEditor {
public:
    // ascending: the sort direction, one for the whole run (its owner keeps
    // it between managers); flipped before every sort.
    AccountListEditor(const Setup& setup, plat::ui::Widget* owner, AccountCommands commands, bool& ascending);
    plat::ui::Dialog& Window() { return *dialog_; }
    void LoadList();
    void CmDelete();
    void SortByColumn(int column);
    std::function<void()> onClosed;

private:
    void EnableControls();
    void SetCaption();

    const Setup& setup_;
    AccountCommands commands_;
    bool& ascending_;
    AccountListPacket packet_;
    std::unique_ptr<plat::ui::Dialog> dialog_;
    int start_ = 0;
    int pageSize_ = 500;
    bool deleting_ = false;
};

}  // namespace qn
