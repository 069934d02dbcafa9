// Owns the shell every modal OK/Cancel editor shares: its window, the way
// OK, Cancel and the close box end it, centring, and the modal run. Used as
// the base of the settings and account editors, which keep only what
// differs: their controls, their own buttons, what OK saves and what Cancel
// asks. Never builds a control or saves anything itself.
//
// An editor builds its template, calls Open, fills its controls, sets any
// handler of its own (onChange, onKey ...) and calls Wire last, which
// centres the window as filled. Command numbers other than IDOK and IDCANCEL
// go to OnCommand.
#pragma once

#include <memory>

#include "platform/ui/ui.h"

namespace plat::ui {

class ModalEditor {
public:
    virtual ~ModalEditor();
    ModalEditor(const ModalEditor&) = delete;
    ModalEditor& operator=(const ModalEditor&) = delete;

    ::plat::ui::Dialog& Dialog() { return *dialog_; }
    // Modal: 1 when OK ended the editor, 0 when Cancel or the close box did.
    int Run();

protected:
    ModalEditor() = default;
    // Makes the window; the handlers come with Wire.
    void Open(const DialogTemplate& t, Widget* owner);
    // OK and Cancel, the close box and the editor's own commands; centres the window.
    void Wire();

    // The editor's own buttons and check boxes: true when handled.
    virtual bool OnCommand(int id) { return false; }
    // OK: true ends the editor (what it saves is saved); false keeps it open.
    virtual bool OnOk() { return true; }
    // Cancel or the close box: true lets the editor end.
    virtual bool OnCancel() { return true; }

    std::unique_ptr<::plat::ui::Dialog> dialog_;
};

}  // namespace plat::ui
