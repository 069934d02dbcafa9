// Owns the "Remote Configuration" dialog (1392): the two remote-configuration
// engines' switches, the administrator's and the supervisor's logons for the
// configuration port, the client addresses allowed to connect, and the
// back-up directory. Passwords are never shown: each is typed twice, and an
// empty field keeps the stored one; the settings store keeps them scrambled.
// OK checks everything first and writes only then; Cancel and the close box
// write nothing. Used by the console's Remote Configuration command, which
// then opens or closes the listener.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/ui/modal_editor.h"
#include "platform/ui/ui.h"

namespace qn {

class Setup;

constexpr int kCfgAddButton = 1244, kCfgNewIpEdit = 1245, kCfgRemoveButton = 1246, kCfgIpList = 1247,
              kCfgEnableCheck = 1251, kCfgBackupEdit = 1268, kCfgAdminEdit = 1269, kCfgAdminPassword = 1270,
              kCfgSuperEdit = 1271, kCfgSuperPassword = 1272, kCfgAdminRetype = 1273, kCfgSuperRetype = 1274,
              kCfgHelmsiteCheck = 1296, kCfgBrowseButton = 4308;

struct QNconfigSettingsContext {
    const Setup* setup = nullptr;
    std::string primaryDomain;
    bool helmsiteInstalled = false;
    // A logon name must not be a mailbox, list or alias of the primary domain.
    std::function<bool(std::string_view address)> isAccount, isList;
    std::function<bool(std::string_view name)> isAlias;
};

class QNconfigSettings : public plat::ui::ModalEditor {
public:
    QNconfigSettings(QNconfigSettingsContext context, plat::ui::Widget* owner);

    void CheckHelmsiteProgram();
    void CmAdd();
    void CmBrowse();
    bool Validate();
    bool Save();

private:
    bool OnCommand(int id) override;
    bool OnOk() override { return Validate() && Save(); }
    bool OnCancel() override;
    void Say(const std::string& text);
    bool Ask(const std::string& text, std::string_view caption);
    // The password a logon would have after OK: the typed one, else the stored one.
    std::string Password(int edit, const std::string& stored) const;

    QNconfigSettingsContext context_;
    std::string adminPassword_, superPassword_;   // as stored, never shown
};

}  // namespace qn
