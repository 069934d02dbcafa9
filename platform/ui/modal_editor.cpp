/*
 * Runs a dialog for a derived editor: Open creates it, Wire needs it to attach the callbacks, and
 * Run answers 1 for IDOK and 0 otherwise.
 */
#include "platform/ui/modal_editor.h"

namespace plat::ui {

ModalEditor::~ModalEditor() = default;

int ModalEditor::Run() { return dialog_->RunModal() == IDOK ? 1 : 0; }

void ModalEditor::Open(const DialogTemplate& t, Widget* owner) { dialog_ = Tk().CreateDialog(t, owner); }

void ModalEditor::Wire() {
    dialog_->onCommand = [this](int id) {
        switch (id) {
        case IDOK:
            // A false from OnOk leaves the dialog open.
            if (OnOk()) dialog_->EndModal(IDOK);
            return true;
        case IDCANCEL:
            if (OnCancel()) dialog_->EndModal(IDCANCEL);
            return true;
        default: return OnCommand(id);
        }
    };
    dialog_->onCanClose = [this] { return OnCancel(); };
    dialog_->Center();
}

}  // namespace plat::ui
