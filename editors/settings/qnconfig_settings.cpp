/*
 * Lets the user set who may log on for remote configuration, from which addresses, and where
 * back-ups go. The constructor copies the stored settings into the controls, but keeps the two
 * passwords in members. OK runs Validate and, only if that succeeds, Save; Save reads the controls
 * again, so it relies on the checks and on the corrections Validate has made in them. The two
 * engine boxes decide through CheckHelmsiteProgram which of the other controls can be used.
 */
#include "editors/settings/qnconfig_settings.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "editors/settings/address_patterns.h"
#include "editors/settings/list_edit.h"
#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "server/console/editors.h"
#include "platform/ini.h"
#include "server/sessions/session_kind.h"

namespace qn {
namespace {

namespace ui = plat::ui;
constexpr int kLogonField = 60;

}  // namespace

// The context must carry a Setup: it is dereferenced at once here and again in Save without a
// test.
QNconfigSettings::QNconfigSettings(QNconfigSettingsContext context, ui::Widget* owner) : context_(std::move(context)) {
    const Setup& s = *context_.setup;
    ui::DialogTemplate t;
    t.resource = 1392;
    t.caption = "Remote Configuration";
    t.body = ui::Column({
        ui::Group(0, "Remote Configuration Engines",
                  {ui::Check(kCfgEnableCheck, "Enable &QNConfig Remote Configuration Engine"),
                   ui::Check(kCfgHelmsiteCheck, "Enable &Helmsite Remote Configuration Engine")}),
        ui::Group(0, "QNConfig Security Issues (these do not apply to Helmsite)",
                  {ui::Form({ui::Field("Ad&ministrator:", ui::EditBuf(kCfgAdminEdit, kLogonField, 220)),
                             ui::Field("&Password:", ui::Password(kCfgAdminPassword, ui::CharsOf(kLogonField))),
                             ui::Field("Re-&type Password:", ui::Password(kCfgAdminRetype, ui::CharsOf(kLogonField))),
                             ui::Field("&Supervisor:", ui::EditBuf(kCfgSuperEdit, kLogonField, 220)),
                             ui::Field("Passwor&d:", ui::Password(kCfgSuperPassword, ui::CharsOf(kLogonField))),
                             ui::Field("Re-t&ype Password:", ui::Password(kCfgSuperRetype, ui::CharsOf(kLogonField)))}),
                   ui::Label("A password left empty keeps the one stored."),
                   ui::Label("Only Allow Connections From These IP's:"),
                   ui::MultiList(kCfgIpList, 120, true),
                   ui::Form({ui::Field("New IP Address:", ui::EditBuf(kCfgNewIpEdit, 30, 220))}),
                   ui::Row({ui::Label("Wildcards of the form 192.168.0.* or 204.168.*.* can be used."), ui::Stretch(),
                            ui::DefButton(kCfgAddButton, "&Add"), ui::Button(kCfgRemoveButton, "&Remove")})}),
        ui::Group(0, "QNConfig Backup Directory",
                  {ui::Row({ui::EditBuf(kCfgBackupEdit, 260, 360), ui::Button(kCfgBrowseButton, "&Browse")}),
                   ui::Label("Before updating, Quillon will backup its existing configuration files and place "
                             "them in this directory.")}),
        ui::Row({ui::Stretch(), ui::Button(ui::IDOK, "&OK"), ui::Button(ui::IDCANCEL, "&Cancel")}),
    });
    Open(t, owner);
    dialog_->SetChecked(kCfgEnableCheck, s.GetYesNo(setting::kQNconfigEnableQNconfig));
    dialog_->SetChecked(kCfgHelmsiteCheck, s.GetYesNo(setting::kQNconfigEnableHelmsite));
    dialog_->SetText(kCfgAdminEdit, s.GetAdminName());
    dialog_->SetText(kCfgSuperEdit, s.GetSupervisorName());
    // Held here instead of in the password fields, so that Validate can tell whether a password
    // exists and whether the two differ without putting either on screen.
    adminPassword_ = s.GetAdminPassword();
    superPassword_ = s.GetSupervisorPassword();
    ui::ListData ips;
    ips.items = s.LoadConfigIP();
    dialog_->SetList(kCfgIpList, ips);
    // As stored, even when the directory has gone since.
    dialog_->SetText(kCfgBackupEdit, ReadSetting(s.MainIniPath(), setting::kBackupDir));
    // Reads both engine boxes, so they have to be set before this call.
    CheckHelmsiteProgram();
    Wire();
}

bool QNconfigSettings::OnCommand(int id) {
    switch (id) {
    case kCfgEnableCheck:
    case kCfgHelmsiteCheck: CheckHelmsiteProgram(); return true;
    case kCfgAddButton: CmAdd(); return true;
    case kCfgRemoveButton: RemoveSelectedLines(*dialog_, kCfgIpList); return true;
    case kCfgBrowseButton: CmBrowse(); return true;
    default: return false;
    }
}

void QNconfigSettings::Say(const std::string& text) {
    ui::Tk().MessageBox(dialog_.get(), text, ui::kInfoCaption, ui::MbOk | ui::MbInfo);
}

// Only a Yes counts as agreement; any other way of ending the box is a no.
bool QNconfigSettings::Ask(const std::string& text, std::string_view caption) {
    return ui::Tk().MessageBox(dialog_.get(), text, caption, ui::MbYesNo | ui::MbQuestion) == ui::IDYES;
}

// Runs at start and after a click on either engine box. If Helmsite is not installed its box is
// cleared as well as disabled, so the next Save stores that switch as off even if it was on
// before. One ticked engine is enough to enable the fields.
void QNconfigSettings::CheckHelmsiteProgram() {
    if (!context_.helmsiteInstalled) {
        dialog_->SetChecked(kCfgHelmsiteCheck, false);
        dialog_->Enable(kCfgHelmsiteCheck, false);
    }
    const bool on = dialog_->Checked(kCfgEnableCheck) || dialog_->Checked(kCfgHelmsiteCheck);
    // Disabling does not empty the controls: Validate still checks most of them and Save still
    // writes them when both engines are off.
    for (int id : {kCfgAdminEdit, kCfgAdminPassword, kCfgAdminRetype, kCfgSuperEdit, kCfgSuperPassword,
                   kCfgSuperRetype, kCfgIpList, kCfgNewIpEdit, kCfgBackupEdit, kCfgRemoveButton, kCfgAddButton,
                   kCfgBrowseButton})
        dialog_->Enable(id, on);
}

// Checks in two steps. "192.168.*" has two dots and gets the general message about the form; an
// entry with three dots, such as "192.168.0.*", goes on to OctetPatternProblem, which returns an
// empty string for a usable pattern or else the reason shown to the user.
void QNconfigSettings::CmAdd() {
    const std::string address = dialog_->Text(kCfgNewIpEdit);
    if (std::count(address.begin(), address.end(), '.') != 3) {
        Say(std::string(TableText(8166, "The entry in the New Ip Address control must be an IP address of the form "
                                        "aaa.bbb.ccc.ddd.  Wildcards are accepted:\r\n\r\n255.255.255.*\r\n"
                                        "192.168.*.*\r\n\r\nClick OK to continue.")));
        return;
    }
    // The listener compares part by part as text: such an entry would let nobody in.
    if (std::string why = OctetPatternProblem(address); !why.empty()) {
        Say("New IP Address: \"" + address + "\" can never match a client: " + why + ".\r\n\r\nClick OK to continue");
        return;
    }
    ui::ListData list = dialog_->List(kCfgIpList);
    // A repeated address is not an error: the list stays as it is and the field is cleared all the
    // same.
    if (std::find(list.items.begin(), list.items.end(), address) == list.items.end()) {
        list.items.push_back(address);
        // The old selection is dropped so that a following Remove does not take lines picked
        // before the add.
        list.selected.clear();
        dialog_->SetList(kCfgIpList, list);
    }
    dialog_->SetText(kCfgNewIpEdit, "");
    dialog_->Focus(kCfgNewIpEdit);
}

// Starts in the directory now in the field; if the user cancels, no value comes back and the field
// stays untouched.
void QNconfigSettings::CmBrowse() {
    if (std::optional<std::string> dir =
            ui::Tk().FolderName(dialog_.get(), "Select Backup Directory", dialog_->Text(kCfgBackupEdit)))
        dialog_->SetText(kCfgBackupEdit, *dir);
}

// An empty result means that nothing was typed and nothing is stored, which Validate refuses while
// QNConfig is enabled.
std::string QNconfigSettings::Password(int edit, const std::string& stored) const {
    std::string typed = dialog_->Text(edit);
    return typed.empty() ? stored : typed;
}

// Returns false at the first failed check, after telling the user. It also changes things on the
// way: it may add a list entry, end the directory with a slash, clear mistyped passwords or create
// the directory. Those changes stay even if a later check fails or the user then cancels the
// dialog.
bool QNconfigSettings::Validate() {
    ui::ListData list = dialog_->List(kCfgIpList);
    // An empty list is replaced by one entry with four wildcards, so removing every address means
    // that clients are not limited by address, not that they are all shut out.
    if (list.items.empty()) {
        list.items.push_back("*.*.*.*");
        dialog_->SetList(kCfgIpList, list);
    }
    // A password typed once only might hold a slip nobody could log on with.
    struct Pair {
        int password, retype;
        const char* who;
    };
    for (const Pair& p : {Pair{kCfgAdminPassword, kCfgAdminRetype, "Administrator"},
                          Pair{kCfgSuperPassword, kCfgSuperRetype, "Supervisor"}}) {
        // Checked with the engines off too, since Save stores whatever was typed. Two empty fields
        // are equal and pass, which is how the stored password is kept.
        if (dialog_->Text(p.password) != dialog_->Text(p.retype)) {
            Say(std::string("The ") + p.who + " password and its re-typed copy differ; type both again."
                "\r\n\r\nClick OK to continue");
            dialog_->SetText(p.password, "");
            dialog_->SetText(p.retype, "");
            dialog_->Focus(p.password);
            return false;
        }
    }
    const std::string admin = dialog_->Text(kCfgAdminEdit), super = dialog_->Text(kCfgSuperEdit);
    const std::string adminPassword = Password(kCfgAdminPassword, adminPassword_);
    const std::string superPassword = Password(kCfgSuperPassword, superPassword_);
    // Tied to the QNConfig box alone, because these logons do not apply to Helmsite: with only
    // Helmsite ticked, names and passwords may stay empty.
    if (dialog_->Checked(kCfgEnableCheck)) {
        if (admin.empty() || adminPassword.empty() || super.empty() || superPassword.empty()) {
            Say(std::string(TableText(8167, "You must define a logon name and password for both an Administrator "
                                            "and a Supervisor in order to use this feature.\r\n\r\nClick OK to "
                                            "continue")));
            return false;
        }
        // One match, of the names or of the passwords, is enough to refuse. Case is ignored in
        // both, so "Secret" and "secret" count as the same password.
        if (EqualsNoCase(admin, super) || EqualsNoCase(adminPassword, superPassword)) {
            Say(std::string(TableText(8168, "The Administrator and Supervisor logon names and passwords must be "
                                            "different.\r\n\r\nClick OK to continue")));
            return false;
        }
    }
    // Done whether or not an engine is enabled. Mailboxes and lists are looked up by full address
    // and aliases by the bare name: for "admin" the first two get "admin@" plus the primary
    // domain. A callback that was not supplied counts as no clash.
    for (const std::string& name : {admin, super}) {
        if (name.empty()) continue;
        const std::string address = name + "@" + context_.primaryDomain;
        if ((context_.isAccount && context_.isAccount(address)) || (context_.isList && context_.isList(address)) ||
            (context_.isAlias && context_.isAlias(name))) {
            Say(std::string(TableText(8203, "There is a mailbox, alias, or mailing list already present on this "
                                            "system that is using the administrator and/or supervisor name you "
                                            "have entered.  This is a potential security risk.  Please pick a "
                                            "different logon name.\r\n\r\nClick OK to continue")));
            return false;
        }
    }
    std::string dir = dialog_->Text(kCfgBackupEdit);
    if (!dir.empty()) {
        // "/var/backup" becomes "/var/backup/", and the field is updated because Save takes its
        // text from there.
        if (dir.back() != '/') dir += '/';
        dialog_->SetText(kCfgBackupEdit, dir);
        // The error_code overloads keep a file system error from being thrown; it then shows up as
        // "not a directory".
        std::error_code ec;
        if (!std::filesystem::is_directory(dir, ec) &&
            Ask(std::string(TableText(8169, "The backup directory doesn't exist.\r\n\r\nCreate it now?")),
                ui::kQuestionCaption)) {
            // Success is judged by looking for the directory again, not by ec. Only a Yes to
            // "Respecify?" keeps the dialog open; declining to create the directory, or to
            // respecify it, lets the missing path be saved.
            std::filesystem::create_directories(dir, ec);
            if (!std::filesystem::is_directory(dir, ec) &&
                Ask(std::string(TableText(8153, "Directory couldn't be created!\r\nRespecify?")), ui::kQuestionCaption))
                return false;
        }
    }
    return true;
}

// Expects Validate to have succeeded. The setters between BeginChange and CommitSettingsChange
// belong to one change, so a new setting must be written between the two. The commit's result is
// returned through OnOk, and a false keeps the dialog open.
bool QNconfigSettings::Save() {
    const Setup& s = *context_.setup;
    const std::vector<std::string> ips = dialog_->List(kCfgIpList).items;
    s.BeginChange();
    s.SaveConfigIP(&ips);
    s.SetYesNo(setting::kQNconfigEnableQNconfig, dialog_->Checked(kCfgEnableCheck));
    s.SetYesNo(setting::kQNconfigEnableHelmsite, dialog_->Checked(kCfgHelmsiteCheck));
    s.SetAdminName(dialog_->Text(kCfgAdminEdit));
    s.SetSupervisorName(dialog_->Text(kCfgSuperEdit));
    // The store scrambles them; an empty field keeps what is stored.
    if (!dialog_->Text(kCfgAdminPassword).empty()) s.SetAdminPassword(dialog_->Text(kCfgAdminPassword));
    if (!dialog_->Text(kCfgSuperPassword).empty()) s.SetSupervisorPassword(dialog_->Text(kCfgSuperPassword));
    s.SetBackupDir(dialog_->Text(kCfgBackupEdit));
    return CommitSettingsChange(s, dialog_.get());
}

bool QNconfigSettings::OnCancel() {
    return ConfirmCancelEdit(*dialog_, context_.setup,
                             TableText(8170, "Cancel editing remote configuration settings?\r\n\r\nAre you sure?"));
}

}  // namespace qn
