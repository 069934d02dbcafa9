// Owns the "POP Before Send" dialog: whether the remote cycle logs on to a
// POP server before it starts the outbound SMTP sessions, and that server's
// host, logon and password ([POPBeforeSend]; logon and password stored
// scrambled by their accessors). The password is never shown: an empty
// field keeps the stored one. An incomplete setting is saved switched off.
// Used by the console's POP Before Send command.
#pragma once

#include <memory>

#include "platform/ui/modal_editor.h"
#include "platform/ui/ui.h"

namespace qn {

class Setup;

constexpr int kPbsEnableCheck = 501, kPbsHostEdit = 502, kPbsLogonEdit = 503, kPbsPasswordEdit = 504;

class PopBeforeSendEditor : public plat::ui::ModalEditor {
public:
    PopBeforeSendEditor(const Setup& setup, plat::ui::Widget* owner);
    bool Save();   // false: not written (told), the dialog stays

private:
    bool OnCommand(int id) override;
    bool OnOk() override { return Save(); }
    void EnableFields();
    const Setup& setup_;
};

}  // namespace qn
