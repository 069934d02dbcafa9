/*
 * Two modal dialogs that load settings into their controls and write them back on OK as one
 * change, opened by BeginChange and ended by CommitSettingsChange. Each constructor builds a
 * template, opens it, fills the controls and calls Wire last. The check boxes of the larger dialog
 * come from one table, whose row number ties label, control id and setting together when the boxes
 * are made, loaded and saved. Its OK runs Check, which can refuse, and then Save, while the disk
 * space dialog mends bad input and goes on. The small-font box and the disk space dialog store
 * their values on their own, so cancelling the larger dialog doesn't undo them.
 */
#include "editors/settings/misc_options_editor.h"

#include <cstdlib>

#include "editors/settings/list_edit.h"
#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "server/console/editors.h"

namespace qn {
namespace {

namespace ui = plat::ui;

// One check box of the table below. The row number is also the offset from kMiscFirstCheck: row 5
// is id 606 (kMiscCountWaitingCheck), row 7 is 608 (kMiscSmallFontCheck) and row 11 is 612
// (kMiscProcessAtStartCheck). Inserting or moving a row therefore means changing those constants
// too. flag is a reference, so the keys must live as long as the table.
struct Switch {
    const char* label;
    const SettingKey& flag;
};

// In the dialog's order; ids kMiscFirstCheck + index. ExpertMode has its own accessor.
const Switch kSwitches[] = {
    {"Suppress Confirmations When Closing Dialogs", setting::kExpertMode},
    {"&Force \"Date:\" Header In All Messages", setting::kSpecialForceDate},
    {"Force \"&Reply-To:\" Header In All Messages", setting::kSpecialForceReplyTo},
    {"Force \"&Message-ID:\" Header In All Messages", setting::kSpecialForceMessageId},
    {"&Allow For SUN OS Compatibility (strip NULLs, LF.LF marks end of message)", setting::kSpecialSunOsCompatible},
    {"Enable Disk Checking For &Waiting Message Counts", setting::kSpecialEnableDiskCheck},
    {"Auto Responders Are Tri&ggered By Local As Well As Remote Mail Traffic", setting::kAutoRespLocalResponse},
    {"&Use Small Display Font On Router && Session Windows", setting::kSpecialUseSmallFont},
    {"Honor Re&quests For Account Information", setting::kSpecialSendUserList},
    {"Honor \"Return-Receipt-&To:\" Headers", setting::kSpecialHonorConfirm},
    {"Strip &X-Type Headers From Local Messages", setting::kSpecialStripXHeaders},
    {"&Process/Check For Mail When Server Is First Loaded", setting::kSpecialProcessAtStartup},
    {"Fix MS Internet Mail Build 1160+ Bug (see DOC)", setting::kSpecialFixMSIEBug},
    {"Fix MS Outlook Missing \"From:\" Field Bug (see DOC)", setting::kSpecialFixOutlookBug},
    {"&SMTP System Uses ESMTP Whenever Possible", setting::kSpecialESmtpAllowed},
    {"&Delete Messages From Account's Mailbox Even When POP Sessions Do Not Complete Properly",
     setting::kSpecialActivePopDelete},
    {"Hide Local IPs When Processing Messages", setting::kSpecialMaskIpAddresses},
    {"Use Strict Quotas (count sub-dirs and hidden files)", setting::kSpecialStrictQuotas},
    {"POP/IMAP/TW Passwords Are Case Sensitive", setting::kSpecialCaseSensitivePasswords},
    {"Honor VRFY ESMTP Commands", setting::kSpecialAllowVRFY},
    {"Authenticate List Posters Using \"From:\" Header", setting::kSpecialAuthListViaFromHeader},
    {"Remember States of SMTP/POP/IMAP Servers Across Server Reboots", setting::kStartupSaveStates},
};
// 22 rows give the ids 601 to 622. The radio buttons start at 630, so at most seven more rows fit
// before the ids collide.
constexpr int kSwitchCount = static_cast<int>(std::size(kSwitches));

void Info(ui::Dialog* d, const std::string& text) {
    ui::Tk().MessageBox(d, text, ui::kInfoCaption, ui::MbOk | ui::MbInfo);
}

// An optional sign, then digits only.
bool IsNumber(const std::string& text) {
    // Steps over one leading sign. An empty text or a sign alone then has no digit left and is
    // refused, "-5" passes, and "1.5" or "10 KB" fails at the first character that isn't a digit.
    std::size_t i = text.empty() || (text[0] != '-' && text[0] != '+') ? 0 : 1;
    if (i >= text.size()) return false;
    for (; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// A label with a fixed size, for a text too long for one line of the dialog.
ui::Ctl Wrapped(const char* text, int width, int height) {
    ui::Ctl c = ui::Label(text);
    c.width = width;
    c.height = height;
    return c;
}

}  // namespace

// ---------------------------------------------------------------- disk space

DiskSpaceEditor::DiskSpaceEditor(const Setup& setup, ui::Widget* owner) : setup_(setup) {
    ui::DialogTemplate t;
    t.caption = "Disk Space Monitoring";
    t.body = ui::Column({
        Wrapped("When this switch is active Quillon will monitor the free disk space available on the drive where "
                "QUILLON.EXE is located. ",
                420, 36),
        ui::Check(kDiskCheckCheck, "&Enable Disk Space Checking Engine"),
        ui::Row({ui::Check(kDiskWarnCheck, "&Send Warning To"), ui::EditBuf(kDiskRecipientEdit, 256, 220)}),
        ui::Row({ui::Label("When Free Disk Space Falls Below"), ui::EditBuf(kDiskWarnThresholdEdit, 10, 80),
                 ui::Label("KB"), ui::Stretch()}),
        ui::Check(kDiskShutdownCheck, "&Quillon Will Automatically Disable TCP/IP Services If Free Disk"),
        ui::Row({ui::Label("Space Falls Below"), ui::EditBuf(kDiskShutdownThresholdEdit, 10, 80), ui::Label("KB"),
                 ui::Stretch()}),
        ui::Row({ui::Stretch(), ui::DefButton(ui::IDOK, "&OK"), ui::Button(ui::IDCANCEL, "&Cancel")}),
    });
    Open(t, owner);
    ui::Dialog& d = *dialog_;
    d.SetChecked(kDiskCheckCheck, setup_.GetYesNo(setting::kDiskCheckForLowDisk));
    d.SetChecked(kDiskWarnCheck, setup_.GetYesNo(setting::kDiskSendLowDiskWarning));
    d.SetChecked(kDiskShutdownCheck, setup_.GetYesNo(setting::kDiskLowDiskAutoShutdown));
    d.SetText(kDiskRecipientEdit, setup_.GetSendWarningTo());
    d.SetText(kDiskWarnThresholdEdit, setup_.GetLowDiskThreshold());
    d.SetText(kDiskShutdownThresholdEdit, setup_.GetAutoShutdownThreshold());
    // Reads the boxes, so it has to follow the SetChecked calls above.
    EnableControls();
    Wire();
}

bool DiskSpaceEditor::OnCommand(int id) {
    switch (id) {
    // Each of the three boxes governs other controls, so a click on one works out the whole set
    // again.
    case kDiskCheckCheck:
    case kDiskWarnCheck:
    case kDiskShutdownCheck: EnableControls(); return true;
    default: return false;
    }
}

// Check has no way to refuse, so only a write that fails keeps the dialog open.
bool DiskSpaceEditor::OnOk() {
    Check();
    return Save();
}

bool DiskSpaceEditor::OnCancel() {
    return ConfirmCancelEdit(*dialog_, &setup_, "Cancel editing the disk space settings?\r\n\r\nAre you sure?");
}

// Two levels: the first box governs the other two, and each of those governs its own fields, so a
// field is enabled only while both boxes above it are checked. Disabling clears nothing, so
// switching the first box off and on again brings back the earlier choices.
void DiskSpaceEditor::EnableControls() {
    ui::Dialog& d = *dialog_;
    const bool on = d.Checked(kDiskCheckCheck);
    d.Enable(kDiskWarnCheck, on);
    d.Enable(kDiskShutdownCheck, on);
    d.Enable(kDiskRecipientEdit, on && d.Checked(kDiskWarnCheck));
    d.Enable(kDiskWarnThresholdEdit, on && d.Checked(kDiskWarnCheck));
    d.Enable(kDiskShutdownThresholdEdit, on && d.Checked(kDiskShutdownCheck));
}

// Must run before Save, which stores the controls as they stand. It mends values in the controls
// themselves, including disabled ones.
void DiskSpaceEditor::Check() {
    ui::Dialog& d = *dialog_;
    // atol gives 0 for an empty text or one without a leading number, so "", "abc", "0" and "-5"
    // all fall below 1 and become the default.
    if (std::atol(d.Text(kDiskWarnThresholdEdit).c_str()) < 1) d.SetText(kDiskWarnThresholdEdit, "10000");
    if (std::atol(d.Text(kDiskShutdownThresholdEdit).c_str()) < 1) d.SetText(kDiskShutdownThresholdEdit, "1000");
    // A warning without a recipient can't be sent, so a blank recipient switches the warning off
    // and leaves the other two switches as chosen.
    if (d.Checked(kDiskWarnCheck) && TrimBlanks(d.Text(kDiskRecipientEdit)).empty()) d.SetChecked(kDiskWarnCheck, false);
}

bool DiskSpaceEditor::Save() {
    setup_.BeginChange();
    ui::Dialog& d = *dialog_;
    setup_.SetYesNo(setting::kDiskCheckForLowDisk, d.Checked(kDiskCheckCheck));
    setup_.SetYesNo(setting::kDiskSendLowDiskWarning, d.Checked(kDiskWarnCheck));
    setup_.SetYesNo(setting::kDiskLowDiskAutoShutdown, d.Checked(kDiskShutdownCheck));
    // Check judged the trimmed recipient but left the field alone, so the blanks come off here.
    setup_.SetSendWarningTo(TrimBlanks(d.Text(kDiskRecipientEdit)));
    setup_.SetLowDiskThreshold(TrimBlanks(d.Text(kDiskWarnThresholdEdit)));
    setup_.SetAutoShutdownThreshold(TrimBlanks(d.Text(kDiskShutdownThresholdEdit)));
    return CommitSettingsChange(setup_, dialog_.get());
}

// ---------------------------------------------------------------- miscellaneous

MiscOptionsEditor::MiscOptionsEditor(MiscOptionsContext context, ui::Widget* owner) : context_(std::move(context)) {
    // The context must carry a setup: the member's default is null and it is dereferenced without
    // a test here, in OnCommand and in Save. It is taken from context_ because the parameter has
    // been moved from.
    const Setup& setup = *context_.setup;
    // Rows 0 to 10 go to the left column and rows 11 to 21 to the right, eleven each. The split
    // affects the layout only, as the ids follow the row number.
    std::vector<ui::Ctl> left, right;
    for (int i = 0; i < kSwitchCount; ++i)
        (i < 11 ? left : right).push_back(ui::Check(kMiscFirstCheck + i, kSwitches[i].label));
    ui::DialogTemplate t;
    t.caption = "Miscellaneous Options";
    t.body = ui::Column({
        ui::Row({ui::Column(left), ui::Column(right)}),
        ui::Row({ui::Group(0, "Create Session Windows...",
                           {ui::Radio(kMiscSessionsNormal, "In A Default Wi&ndow"),
                            ui::Radio(kMiscSessionsMinimized, "In A &Minimized Window"),
                            ui::Radio(kMiscSessionsHidden, "In A &Hidden Window")}),
                 ui::Group(0, "Start Quillon...",
                           {ui::Radio(kMiscStartTray, "In The System Tray"),
                            ui::Radio(kMiscStartMaximized, "In A Maximized Window"),
                            ui::Radio(kMiscStartDefault, "In A Default Window")}),
                 ui::Column({ui::Row({ui::Label("Don't Accept SMTP Delivered Messages Larger Than"),
                                      ui::EditBuf(kMiscSmtpSizeEdit, 10, 80), ui::Label("KB (0 = no limitation)")}),
                             ui::Row({ui::Label("Kill The Socket Connection If Transmission Of Data Exceeds"),
                                      ui::EditBuf(kMiscCutoffEdit, 10, 80), ui::Label("KB (0 = no limitation)")}),
                             ui::Row({ui::Stretch(), ui::Button(kMiscDiskButton, "&Low Disk Space Settings")}),
                             ui::Stretch()})}),
        ui::Row({ui::Stretch(), ui::DefButton(ui::IDOK, "&OK"), ui::Button(ui::IDCANCEL, "&Cancel")}),
    });
    Open(t, owner);
    ui::Dialog& d = *dialog_;
    for (int i = 0; i < kSwitchCount; ++i) {
        const Switch& s = kSwitches[i];
        // Row 0 goes through the accessor here and in Save, so neither loop uses the key stored in
        // that row.
        d.SetChecked(kMiscFirstCheck + i,
                     i == 0 ? setup.GetExpertMode() : setup.GetYesNo(s.flag));
    }
    // The default window is the fallback: a stored value other than 2 or 3 selects it, so exactly
    // one button is checked whatever the settings hold. Save then writes 1, so a stored 7 becomes
    // 1 on OK.
    const int sessions = setup.GetStartSessions();
    d.SetChecked(kMiscSessionsNormal, sessions != 2 && sessions != 3);
    d.SetChecked(kMiscSessionsMinimized, sessions == 2);
    d.SetChecked(kMiscSessionsHidden, sessions == 3);
    const int start = setup.GetStartQuillon();
    d.SetChecked(kMiscStartTray, start == Setup::kStartSystemTray);
    d.SetChecked(kMiscStartMaximized, start == Setup::kStartMaximized);
    // The fallback again: a value that is neither of the two named ones shows as the default
    // window.
    d.SetChecked(kMiscStartDefault, start != Setup::kStartSystemTray && start != Setup::kStartMaximized);
    d.SetText(kMiscSmtpSizeEdit, setup.GetMaxSmtpMessageSize());
    d.SetText(kMiscCutoffEdit, setup.GetEmergencyCutoff());
    // As a service the box shows unchecked and disabled whatever is stored. Save reads it like the
    // other boxes, so OK also stores the switch as off.
    if (context_.runAsService) {
        d.SetChecked(kMiscProcessAtStartCheck, false);
        d.Enable(kMiscProcessAtStartCheck, false);
    }
    Wire();
}

bool MiscOptionsEditor::OnCommand(int id) {
    const Setup& s = *context_.setup;
    switch (id) {
    case kMiscSmallFontCheck: {
        // Takes effect at once, whatever the dialog's end.
        const bool small = dialog_->Checked(kMiscSmallFontCheck);
        // Stored apart from the change that Save makes, so Cancel doesn't bring the old value
        // back. OK writes the box's state once more with the rest.
        s.SetYesNo(setting::kSpecialUseSmallFont, small);
        // The callback is optional, and calling an empty std::function would throw.
        if (context_.smallFontChanged) context_.smallFontChanged(small);
        return true;
    }
    case kMiscDiskButton: {
        // Runs on top of this dialog and saves on its own OK. Its result isn't needed, since no
        // control here shows a value it edits.
        DiskSpaceEditor disk(s, dialog_.get());
        disk.Run();
        return true;
    }
    default: return false;
    }
}

bool MiscOptionsEditor::OnCancel() {
    return ConfirmCancelEdit(*dialog_, context_.setup, "Cancel editing miscellaneous options?\r\n\r\nAre you sure?");
}

// Brings both limits into the form Save stores. False means that a text was refused, the user was
// told and nothing was written; the first bad field ends the check, so one message appears at a
// time.
bool MiscOptionsEditor::Check() {
    ui::Dialog& d = *dialog_;
    if (context_.runAsService) d.SetChecked(kMiscProcessAtStartCheck, false);
    // field repeats the label from the constructor's template so that the message can name the
    // edit box; change both together.
    struct Limit {
        int id;
        const char* field;
    };
    for (Limit l : {Limit{kMiscSmtpSizeEdit, "Don't Accept SMTP Delivered Messages Larger Than"},
                    Limit{kMiscCutoffEdit, "Kill The Socket Connection If Transmission Of Data Exceeds"}}) {
        std::string text = TrimBlanks(d.Text(l.id));
        // A blank limit counts as 0, which the label explains as no limitation.
        if (text.empty()) text = "0";
        // The engine reads a number of thousands of bytes; anything else would mean no limit.
        if (!IsNumber(text)) {
            Info(dialog_.get(), std::string("\"") + l.field + "\" must be a number of KB (0 = no limitation), not \"" +
                                    text + "\".\r\n\r\nClick OK to continue");
            d.Focus(l.id);
            return false;
        }
        // A negative number also ends as no limitation: "-5" passes IsNumber and is stored as "0".
        if (std::atol(text.c_str()) < 0) text = "0";
        // Save reads the controls, so the trimmed or replaced text has to go back into the field.
        d.SetText(l.id, text);
    }
    return true;
}

// Relies on Check having run, because it takes both limits from their fields without looking at
// them again.
bool MiscOptionsEditor::Save() {
    ui::Dialog& d = *dialog_;
    const Setup& setup = *context_.setup;
    setup.BeginChange();
    for (int i = 0; i < kSwitchCount; ++i) {
        const Switch& s = kSwitches[i];
        const bool on = d.Checked(kMiscFirstCheck + i);
        if (i == 0) setup.SetExpertMode(on);
        else setup.SetYesNo(s.flag, on);
    }
    const bool counted = d.Checked(kMiscCountWaitingCheck);
    // With neither the minimized nor the hidden button checked, 1 is stored, the value the
    // constructor shows as the default window.
    setup.SetStartSessions(d.Checked(kMiscSessionsMinimized) ? 2 : d.Checked(kMiscSessionsHidden) ? 3 : 1);
    setup.SetStartQuillon(d.Checked(kMiscStartTray)        ? Setup::kStartSystemTray
                          : d.Checked(kMiscStartMaximized) ? Setup::kStartMaximized
                                                           : Setup::kStartDefault);
    setup.SetMaxSmtpMessageSize(d.Text(kMiscSmtpSizeEdit));
    setup.SetEmergencyCutoff(d.Text(kMiscCutoffEdit));
    // A failed write returns before the callback, so the console's waiting-message counts don't
    // follow a switch that wasn't stored.
    if (!CommitSettingsChange(setup, dialog_.get())) return false;
    if (context_.diskCheckChanged) context_.diskCheckChanged(counted);
    return true;
}

}  // namespace qn
