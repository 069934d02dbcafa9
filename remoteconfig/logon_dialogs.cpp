/*
 * Builds two modal dialogs from templates and turns the way each closes into a result. The logon
 * dialog loads the caller's record into its controls; its OK handler copies them into a temporary
 * record, checks that with LogonProblem and writes the caller's record only when the check passes,
 * while a failed check keeps the dialog open. The warning dialog has nothing to validate and just
 * captures its check box. In both, the handler must be set before RunModal and refers to variables
 * that live until RunModal returns.
 */
#include "remoteconfig/logon_dialogs.h"

#include <cctype>

#include "remoteconfig/my_setup.h"

namespace qn::rc {
namespace ui = plat::ui;
namespace {

constexpr int kFieldBuffer = 256;   // 255 characters
constexpr int kPortBuffer = 11;     // 10 characters

ui::DialogTemplate LogonTemplate() {
    ui::DialogTemplate t;
    t.resource = 1129;
    t.caption = kLogonCaption;
    t.body = ui::Column({
        ui::Group(0, "Server Information",
                  {ui::Form({ui::Field("&Server Name or IP Address:", ui::EditBuf(kLogonHost, kFieldBuffer, 220)),
                             ui::Field("Administrator &Name:", ui::EditBuf(kLogonName, kFieldBuffer, 220)),
                             ui::Field("Administrator &Password:", ui::Password(kLogonPassword, kFieldBuffer - 1)),
                             ui::Field("Use This P&ort:", ui::EditBuf(kLogonPort, kPortBuffer, 80))}),
                   ui::Check(kLogonSave, "Sa&ve These Settings")}),
        ui::Row({ui::Stretch(), ui::DefButton(ui::IDOK, "OK"), ui::Button(ui::IDCANCEL, "Cancel")}),
    });
    return t;
}

}  // namespace

// Tests the host before the port and reports the first problem alone; name and password are not
// tested. RunLogonInfo picks the control to focus from the start of the message, so the port text
// must keep its "Use This Port" prefix.
std::string LogonProblem(const LogonInfoSettings& logon) {
    bool blank = true;
    for (char c : logon.host)
        if (!std::isspace(static_cast<unsigned char>(c))) blank = false;
    if (blank) return "Server Name or IP Address: enter the name or address of the server.";
    // At most five digits reach std::stol, so it can neither overflow nor throw. "80a" and ""
    // become 0 and fail the range test below, as does "70000", which is all digits but above
    // 65535.
    bool digits = !logon.port.empty() && logon.port.size() <= 5;
    for (char c : logon.port)
        if (!std::isdigit(static_cast<unsigned char>(c))) digits = false;
    const long port = digits ? std::stol(logon.port) : 0;
    if (port < 1 || port > 65535) return "Use This Port: enter a port number from 1 to 65535.";
    return {};
}

bool RunLogonInfo(LogonInfoSettings& logon, MySetup* setup, ui::Widget* owner) {
    auto d = ui::Tk().CreateDialog(LogonTemplate(), owner);
    d->SetText(kLogonHost, logon.host);
    d->SetText(kLogonName, logon.name);
    d->SetText(kLogonPassword, logon.password);
    d->SetText(kLogonPort, logon.port);
    d->SetChecked(kLogonSave, logon.save);
    d->Focus(logon.host.empty() ? kLogonHost : kLogonPassword);
    ui::Dialog* dialog = d.get();
    d->onCommand = [dialog, &logon, setup](int id) {
        if (id != ui::IDOK) return false;
        LogonInfoSettings typed;
        typed.save = dialog->Checked(kLogonSave);
        typed.host = dialog->Text(kLogonHost);
        typed.name = dialog->Text(kLogonName);
        typed.password = dialog->Text(kLogonPassword);
        typed.port = dialog->Text(kLogonPort);
        // Surrounding blanks are typing slips; the server's name never holds one.
        auto trim = [](std::string& s) {
            while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
            std::size_t i = 0;
            while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
            s.erase(0, i);
        };
        // Name and password keep their blanks, since these could be part of the real value.
        trim(typed.host);
        trim(typed.port);
        const std::string problem = LogonProblem(typed);
        if (!problem.empty()) {
            ui::Tk().MessageBox(dialog, problem, ui::kInfoCaption, ui::MbOk | ui::MbWarning);
            dialog->Focus(problem.rfind("Use This Port", 0) == 0 ? kLogonPort : kLogonHost);
            return true;
        }
        logon = typed;
        if (!logon.save && setup) setup->ForgetLogon();
        dialog->EndModal(ui::IDOK);
        return true;
    };
    d->Center();
    return d->RunModal() == ui::IDOK;
}

int RunWarningDialog(const std::string& text, ui::Widget* owner) {
    ui::DialogTemplate t;
    t.resource = 3842;
    t.caption = kWarningCaption;
    ui::Ctl label = ui::Label(text, kWarningText);
    label.width = 380;
    t.body = ui::Column({
        ui::Group(0, "Important Information!", {label, ui::Check(kWarningNever, "&Don't ever show me this screen again!")}),
        ui::Row({ui::Stretch(), ui::DefButton(ui::IDOK, "OK"), ui::Stretch()}),
    });
    auto d = ui::Tk().CreateDialog(t, owner);
    d->SetChecked(kWarningNever, false);
    ui::Dialog* dialog = d.get();
    bool never = false;
    // The box is read here, while the dialog is still open. Returning false leaves the closing
    // itself to the dialog.
    d->onCommand = [dialog, &never](int id) {
        if (id == ui::IDOK) never = dialog->Checked(kWarningNever);
        return false;
    };
    d->Center();
    const int result = d->RunModal();
    if (result != ui::IDOK) return -1;
    return never ? 1 : 0;
}

}  // namespace qn::rc
