// Owns the "Spam Blocker" dialog: the engine's two switches of
// [SpamBlocker], the blacklist zones with the refusal text of each (the
// blacklist file, read by the SMTP sessions at every connection) and the
// "Spam Blocker Exceptions" sub-dialog for the addresses never looked up
// (saved when it closes with OK; the Router's live list is then rebuilt).
// Used by the console's Spam Blocker command.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/unless.h"
#include "platform/ui/modal_editor.h"
#include "platform/ui/ui.h"

namespace qn {

class Setup;

constexpr int kSpamEnableCheck = 301, kSpamWarnOnlyCheck = 302, kSpamHostList = 303, kSpamNewHostEdit = 304,
              kSpamMessageEdit = 305, kSpamLink1 = 306, kSpamLink2 = 307, kSpamAddButton = 310,
              kSpamRemoveButton = 311, kSpamExceptionsButton = 312;
constexpr int kUnlessEntryEdit = 401, kUnlessEntryList = 402, kUnlessAddButton = 403, kUnlessRemoveButton = 404;

// Why a blacklist zone can't be used ("" when it can): it is sent as a DNS name.
std::string BlacklistZoneProblem(const std::string& zone);

class SpamBlockerEditor : public plat::ui::ModalEditor {
public:
    // exceptionsSaved runs after the exception file was rewritten.
    SpamBlockerEditor(const Setup& setup, plat::ui::Widget* owner, std::function<void()> exceptionsSaved = {});

    void CmAdd();
    void CmExceptions();
    bool Save();

private:
    bool OnCommand(int id) override;
    bool OnOk() override { return Save(); }
    void EnableControls();

    const Setup& setup_;
    std::function<void()> exceptionsSaved_;
};

// The exception sub-dialog on a list of IP patterns ("*" wildcards); true on OK.
bool RunSpamExceptionsEditor(plat::ui::Widget* owner, UnlessPacket& list);

}  // namespace qn
