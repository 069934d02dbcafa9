/*
 * Loads the switch, host and logon into a dialog and writes them back as one change. The stored
 * password isn't put into its field; an empty field on saving means that it stays. Save turns the
 * switch off when the host, logon or password is lacking, rather than refusing the input.
 */
#include "editors/settings/pop_before_send_editor.h"

#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "server/console/editors.h"

namespace qn {
namespace {
namespace ui = plat::ui;
}  // namespace

PopBeforeSendEditor::PopBeforeSendEditor(const Setup& setup, ui::Widget* owner) : setup_(setup) {
    ui::DialogTemplate t;
    t.caption = "POP Before Send";
    ui::Ctl text = ui::Label(
        "In order to combat SPAM, some ISPs are requiring their customers to log on to a POP mailbox before they can "
        "send any email.  In this way the ISP is assured that it is accepting messages only from it's own "
        "customers.  If your ISP is requiring you to do this, you can configure Quillon to perform this POP check "
        "for you.");
    text.width = 420;
    text.height = 80;
    t.body = ui::Column({
        text,
        ui::Check(kPbsEnableCheck, "&Perform A POP Check Before Sending Waiting Mail"),
        ui::Form({ui::Field("&Host Name or IP Address:", ui::EditBuf(kPbsHostEdit, 256, 240)),
                  ui::Field("POP &Logon:", ui::EditBuf(kPbsLogonEdit, 256, 240)),
                  ui::Field("POP Pass&word:", ui::Password(kPbsPasswordEdit, 255))}),
        ui::Label("An empty password field keeps the stored password."),
        ui::Row({ui::Stretch(), ui::DefButton(ui::IDOK, "&OK"), ui::Button(ui::IDCANCEL, "&Cancel")}),
    });
    Open(t, owner);
    dialog_->SetChecked(kPbsEnableCheck, setup_.GetYesNo(setting::kPOPBeforeSendPOPBeforeSend));
    dialog_->SetText(kPbsHostEdit, setup_.GetPOPBeforeSendHostName());
    dialog_->SetText(kPbsLogonEdit, setup_.GetPOPBeforeSendUserName());
    // Follows the loading of the check box, whose state it reads.
    EnableFields();
    Wire();
}

bool PopBeforeSendEditor::OnCommand(int id) {
    if (id != kPbsEnableCheck) return false;
    EnableFields();
    return true;
}

// Disabled fields keep their text and Save still reads them, so switching the check off doesn't
// lose the host or logon.
void PopBeforeSendEditor::EnableFields() {
    const bool on = dialog_->Checked(kPbsEnableCheck);
    for (int id : {kPbsHostEdit, kPbsLogonEdit, kPbsPasswordEdit}) dialog_->Enable(id, on);
}

bool PopBeforeSendEditor::Save() {
    const std::string host = TrimBlanks(dialog_->Text(kPbsHostEdit));
    // Unlike the host, the logon and password are taken as typed, blanks included.
    const std::string logon = dialog_->Text(kPbsLogonEdit);
    const std::string typed = dialog_->Text(kPbsPasswordEdit);
    // The password that will be in force after saving, used for the test below: an empty field
    // with a stored password still counts as having one.
    const std::string password = typed.empty() ? setup_.GetPOPBeforeSendPassword() : typed;
    // The remote cycle can't log on without all three.
    if (host.empty() || logon.empty() || password.empty()) dialog_->SetChecked(kPbsEnableCheck, false);
    // One change: a disk that fills halfway must not leave the switch on without its server.
    setup_.BeginChange();
    // Reads the box again because the test above may have just cleared it: a host without a logon
    // is stored with the switch off.
    setup_.SetYesNo(setting::kPOPBeforeSendPOPBeforeSend, dialog_->Checked(kPbsEnableCheck));
    setup_.SetPOPBeforeSendHostName(host);
    setup_.SetPOPBeforeSendUserName(logon);
    // An empty field skips the write, so a stored password can be replaced here but not cleared.
    if (!typed.empty()) setup_.SetPOPBeforeSendPassword(typed);
    return CommitSettingsChange(setup_, dialog_.get());
}

}  // namespace qn
