// Owns the "Priority Mail" dialog (3149): the rule fields (header, value,
// sub-string match), the rule list in file order, the feature switch, and
// the Exceptions button; on OK the priority-mail file (comment lines kept) and
// [PriorityMail] UsePriorityMail are written and the engine reloads both
// tables. The exception list is written when its own dialog ends with OK.
// Used by the console's Priority Mail command.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/modal_editor.h"
#include "platform/ui/ui.h"

namespace qn {

class Setup;

constexpr int kPriorityAddButton = 3100, kPriorityHeaderEdit = 3101, kPriorityValueEdit = 3102,
              kPriorityList = 3103, kPriorityUseCheck = 3104, kPriorityExceptionsButton = 3105,
              kPrioritySubstringCheck = 3106, kPriorityRemoveButton = 3107;

struct PriorityMailContext {
    std::string priorityFile;    // full paths
    std::string exceptionFile;
    const Setup* setup = nullptr;   // the switch and expert mode
    std::function<void()> saved;    // after the files were written: the engine reloads
};

class PriorityMailEditor : public plat::ui::ModalEditor {
public:
    PriorityMailEditor(PriorityMailContext context, plat::ui::Widget* owner);

    void CmAdd();
    void CmExceptions();
    bool CmOk();
    std::vector<std::string> Rules() const;

private:
    bool OnCommand(int id) override;
    bool OnOk() override { return CmOk(); }
    bool OnCancel() override;
    void EnableRules();

    PriorityMailContext context_;
};

}  // namespace qn
