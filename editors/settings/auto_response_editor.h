// Owns the "Auto Responders" dialog (1849): per account the response script
// mailed back, the excluded senders, the program started for each stored
// message, and the mailing lists a sender is added to or removed from; OK
// and Apply write the account's two sections of the auto-responder file.
// The engine reads that file at every delivery, so nothing is signalled.
// Used by the console's Auto Responders command. Never names a response
// script outside the application directory, and never writes before OK or
// Apply (Remove included).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/modal_editor.h"
#include "platform/ui/ui.h"

namespace qn {

class Setup;

constexpr int kRespProcessEdit = 1800, kRespPassCheck = 1801, kRespBrowseFile = 1802, kRespBrowseProcess = 1803,
              kRespFileEdit = 1804, kRespAccountCombo = 1805, kRespRemoveButton = 1806, kRespApplyButton = 1807,
              kRespRemoveListCombo = 1808, kRespNewExcludeEdit = 1809, kRespAddExclude = 1810,
              kRespDelExclude = 1811, kRespExcludeList = 1812, kRespJoinListCombo = 1813;

struct AutoResponseContext {
    std::string appDir;                  // response scripts must lie inside it
    std::string file;                    // the auto-responder file (full path)
    std::vector<std::string> accounts;   // "address (Full Name)"
    std::vector<std::string> lists;      // mailing-list addresses
    std::function<bool(std::string_view address)> forwardsWithoutCopy;
    const Setup* setup = nullptr;        // expert mode
    // The remote configuration client's copy: a script names a file of the
    // server's machine, refused only for a ".." (the engine confines it).
    bool workCopy = false;
};

class AutoResponseEditor : public plat::ui::ModalEditor {
public:
    AutoResponseEditor(AutoResponseContext context, plat::ui::Widget* owner);
    // 1 when something was saved (OK, or Apply before Cancel).
    int Run();

    void LoadAccount();
    void CmAddExclude();
    void CmRemove();
    bool Save();   // false when a field was refused (nothing written)
    std::string Account() const;

private:
    bool OnCommand(int id) override;
    bool OnOk() override { return Save(); }
    bool OnCancel() override;
    void Browse(int edit, const std::vector<plat::ui::FileFilter>& filters);

    AutoResponseContext context_;
    bool removed_ = false;   // Remove pressed: the sections go on the next save
    bool saved_ = false;
};

}  // namespace qn
