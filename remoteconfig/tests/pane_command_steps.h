// Test support for the configuration pane's account and list commands
// offscreen: script steps that run a command through RunPaneCommand and fill
// the sheet it opens (a new account's Account page; a member added on a
// list's Members page), then press OK and wait for the sheet to close. Used by
// the pane-command tests and the client's end-to-end test. Needs the toolkit
// fixture's Drive() around the steps.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "editors/accounts/account_editor.h"
#include "editors/accounts/list_editor.h"
#include "platform/ui/tests/ui_script.h"
#include "platform/ui/ui.h"
#include "remoteconfig/pane_commands.h"

namespace qn::rc::testing {

// The modal property sheet whose caption begins with prefix, or nullptr.
inline plat::ui::PropertySheet* ModalSheet(const std::string& prefix) {
    auto* s = dynamic_cast<plat::ui::PropertySheet*>(plat::ui::Tk().ActiveModal());
    return s && s->Caption().rfind(prefix, 0) == 0 ? s : nullptr;
}

inline plat::ui::Dialog& ShowSheetPage(plat::ui::PropertySheet& sheet, int index) {
    sheet.SelectPage(index);
    return *sheet.Page(index);
}

inline void TypeInto(plat::ui::Dialog& page, int id, const std::string& text) {
    page.SetText(id, text);
    page.NotifyChanged(id);
}

// Steps that run command 381 (New account) on ctx and create the account
// mailbox@<primary domain> with the full name and password; result gets the
// command's answer (1: created and queued).
inline std::vector<plat::ui::script::Step> NewAccountSteps(PaneCommandContext& ctx, plat::ui::Widget* owner,
                                                            std::string fullName, std::string mailbox,
                                                            std::string password, std::shared_ptr<int> result) {
    using namespace plat::ui::script;
    return {
        Do([&ctx, owner, result] { *result = RunPaneCommand(CM_NEWACCOUNT, ctx, owner); }),
        Wait([] { return ModalSheet("Account Editor") != nullptr; }),
        Do([fullName, mailbox, password] {
            plat::ui::PropertySheet& s = *ModalSheet("Account Editor");
            plat::ui::Dialog& p = ShowSheetPage(s, 0);
            TypeInto(p, kAcctFullName, fullName);
            TypeInto(p, kAcctMailbox, mailbox);
            TypeInto(p, kAcctPassword, password);
            s.Click(plat::ui::IDOK);
        }),
        Wait([] { return ModalSheet("Account Editor") == nullptr; }),
    };
}

// Steps that run command 401 (Edit list) on the list selected in ctx and add
// member on its Members page; result gets the command's answer (1: written).
inline std::vector<plat::ui::script::Step> AddListMemberSteps(PaneCommandContext& ctx, plat::ui::Widget* owner,
                                                               std::string member, std::shared_ptr<int> result) {
    using namespace plat::ui::script;
    return {
        Do([&ctx, owner, result] { *result = RunPaneCommand(CM_EDITLIST, ctx, owner); }),
        Wait([] { return ModalSheet("Mailing List Editor") != nullptr; }),
        Do([member] {
            plat::ui::PropertySheet& s = *ModalSheet("Mailing List Editor");
            plat::ui::Dialog& m = ShowSheetPage(s, 1);
            m.SetText(kListMemberCombo, member);
            m.Click(kListAddButton);
            s.Click(plat::ui::IDOK);
        }),
        Wait([] { return ModalSheet("Mailing List Editor") == nullptr; }),
    };
}

}  // namespace qn::rc::testing
