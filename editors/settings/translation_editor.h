// Owns the "Header Translation" dialog (5149): the "original = new" pairs in
// table order with Add (the engine's checks and messages), Remove, and the
// Exceptions list of header names; on OK the translation file is written
// (comment lines kept) and the engine rebuilds its live table. The exception
// list is written when its own dialog ends with OK. Used by the console's
// Header Translation command.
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

constexpr int kTranslationRemoveButton = 5100, kTranslationList = 5101, kTranslationAddButton = 5102,
              kTranslationNewEdit = 5103, kTranslationOriginalEdit = 5104, kTranslationExceptionsButton = 5105;

struct TranslationContext {
    std::string tableFile;    // full paths
    std::string exceptFile;
    const Setup* setup = nullptr;
    std::function<void()> saved;   // after the files were written: the engine reloads
};

class TranslationEditor : public plat::ui::ModalEditor {
public:
    TranslationEditor(TranslationContext context, plat::ui::Widget* owner);

    void CmAdd();
    void CmExceptions();
    bool CmOk();
    std::vector<std::string> Entries() const;

private:
    bool OnCommand(int id) override;
    bool OnOk() override { return CmOk(); }
    bool OnCancel() override;
    TranslationContext context_;
};

}  // namespace qn
