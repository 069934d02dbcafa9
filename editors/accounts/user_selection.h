// Owns the "User Selection" dialog: a list of chosen addresses built from the
// local accounts (the available list follows what is typed in the address
// box) or from complete addresses typed in. Used by the Sweepbox routing page
// to choose a rule's recipients. Never offers the system account and never
// changes an account.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ui.h"

namespace qn {

constexpr int kSelChosen = 3900, kSelAvailable = 3901, kSelRemoveButton = 3903, kSelAddSelected = 3902,
              kSelCount = 3904, kSelAddress = 3905, kSelAddButton = 3906;

class UserSelection {
public:
    // accounts: the local accounts' addresses.
    UserSelection(plat::ui::Widget* owner, std::vector<std::string> accounts);
    ~UserSelection();
    // Modal: the chosen addresses in the list's order after OK, empty after Cancel.
    std::vector<std::string> Run();
    plat::ui::Dialog& Dialog() { return *dialog_; }

    void CmAddAddress();
    void CmAddSelected();
    void CmRemoveSelected();

private:
    void LoadAccounts();
    void UpdateCount();
    std::vector<std::string> Chosen() const;
    void SetChosen(std::vector<std::string> chosen);

    std::vector<std::string> accounts_;
    std::unique_ptr<plat::ui::Dialog> dialog_;
};

}  // namespace qn
