// Owns the "IP Shielding" dialog (4599): the entries of ipshield.dat that tie
// sender domains to client addresses, and the three sender-verification
// switches. OK checks the minutes and writes the file (hand-written comment
// lines kept) and the switches; the sessions read both at every MAIL, so
// nothing is signalled. Cancel and the close box write nothing. Used by the
// console's IP Shielding command.
#pragma once

#include <memory>
#include <string>

#include "platform/ui/modal_editor.h"
#include "platform/ui/ui.h"

namespace qn {

class Setup;

constexpr int kShieldRemoveButton = 4500, kShieldAddButton = 4501, kShieldIpEdit = 4502, kShieldDomainEdit = 4503,
              kShieldList = 4504, kShieldValidateCheck = 4505, kShieldMinutesEdit = 4506, kShieldForceCheck = 4507;

class IpShieldEditor : public plat::ui::ModalEditor {
public:
    IpShieldEditor(std::string path, const Setup& setup, plat::ui::Widget* owner);

    void CmAdd();
    bool CmOk();

private:
    bool OnCommand(int id) override;
    bool OnOk() override { return CmOk(); }
    bool OnCancel() override;
    void EnableChecks();
    void Say(const std::string& text);

    std::string path_;
    const Setup& setup_;
};

}  // namespace qn
