// Owns the "Exceptions To Priority Mail" dialog (3199): Header and Value
// fields, Add (the default button), Remove, and the "Header = Value" list in
// file order, over a copy of the entries. The priority-mail editor opens it
// and writes the exception file on its own OK. Never writes a file itself.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/modal_editor.h"
#include "platform/ui/ui.h"

namespace qn {

class Setup;

constexpr int kExceptionHeaderEdit = 3190, kExceptionValueEdit = 3191, kExceptionAddButton = 3192,
              kExceptionRemoveButton = 3193, kExceptionList = 3194;

class ExceptionEditor : public plat::ui::ModalEditor {
public:
    ExceptionEditor(std::vector<std::string> entries, const Setup* setup, plat::ui::Widget* owner);
    std::vector<std::string> Entries() const;
    void CmAdd();

private:
    bool OnCommand(int id) override;
    bool OnCancel() override;
    const Setup* setup_;
};

}  // namespace qn
