/*
 * Shows the dial-up settings as a sheet of four pages that share one context. SetupWindow fills a
 * page's controls from the Setup, KillActive puts unusable numbers right before the page is left,
 * and Apply writes the controls back. The first page holds the engine's main switch; the logon and
 * process pages read that switch from the Setup when they become active, so they follow the stored
 * value and not an unapplied tick. RasSheet owns the context and the pages, and has to drop the
 * sheet before them.
 */
#include "editors/settings/ras_settings.h"

#include <algorithm>
#include <cstdlib>

#include "editors/settings/list_edit.h"
#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "server/console/editors.h"
#include "platform/ini.h"
#include "server/schedule/dialup_engine.h"
#include "server/prepost/prepost.h"

namespace qn {
namespace {

namespace ui = plat::ui;

// atol stops at the first character that is not part of a number: "12x" gives 12, while an empty
// field or plain text gives 0. Tests for less than 1 therefore catch empty fields, and tests for
// less than 0 let them through.
long Num(const ui::Dialog& d, int id) { return std::atol(d.Text(id).c_str()); }

void Info(ui::Dialog* d, const std::string& text) {
    ui::Tk().MessageBox(d, text, ui::kInfoCaption, ui::MbOk | ui::MbInfo);
}

std::string Ini(const Setup& s, const SettingKey& k) { return s.GetKey(k, 256); }

}  // namespace

// ---------------------------------------------------------------- page 1

class RasSheet::SettingsPage : public ui::PropertyPage {
public:
    // Keeps a reference, not a copy, so the context has to outlive the page.
    explicit SettingsPage(const RasSettingsContext& c) : c_(c) {}
    ui::DialogTemplate Template() override {
        ui::DialogTemplate t;
        t.caption = "Dialup Settings";
        t.body = ui::Column({
            ui::Check(kRasConnectFirst, "&Enable RAS Dialup/Dialdown Engine"),
            ui::Check(kRasDialOnOutbound, "&Dialup Only If Remote Mail Is Waiting In Outbound Queue"),
            ui::Check(kRasInformPostmaster, "&Inform Postmaster When Dialup Attempts Fail"),
            ui::Form({ui::Field("Make This Many Attempts To Establish a Session:", ui::EditBuf(kRasRedial, 3, 50)),
                      ui::Field("After Dialing, Wait This Many Seconds For A Valid Connection:",
                                ui::EditBuf(kRasWaitConnect, 5, 50))}),
            ui::Radio(kRasKeepAlive, "&Once Established, Quillon Will Not Close the RAS Session"),
            ui::Row({ui::Radio(kRasTimedSession, "&Keep Sessions Alive For At Least"),
                     ui::EditBuf(kRasMinutesActive, 3, 50), ui::Label("Minutes (0 = Immediate Close)"), ui::Stretch()}),
            ui::Group(0, "Dial-up Service",
                      {ui::Radio(kRasNoService, "&No dial-up service"),
                       ui::Radio(kRasCommandService, "Run &commands to connect and hang up"),
                       ui::Form({ui::Field("Connect command:", ui::EditBuf(kRasConnectCommand, 256, 320)),
                                 ui::Field("Hang-up command:", ui::EditBuf(kRasHangupCommand, 256, 320))}),
                       ui::Label("", kRasServiceInUse)}),
            ui::Stretch(),
        });
        return t;
    }
    // Sets the controls first and calls Enable last, since Enable works from the boxes' state.
    void SetupWindow(ui::Dialog& d) override {
        const Setup& s = *c_.setup;
        d.SetChecked(kRasConnectFirst, s.GetYesNo(setting::kRASConnectFirst));
        d.SetChecked(kRasDialOnOutbound, s.GetYesNo(setting::kRASDialOnOutbound));
        d.SetChecked(kRasInformPostmaster, s.GetYesNo(setting::kRASInformPostmaster));
        d.SetText(kRasRedial, s.GetRedialAttempts());
        d.SetText(kRasWaitConnect, s.GetWaitForConnect());
        // The two session modes are separate stored switches and are shown as stored; OnCommand
        // makes them exclude each other once one is clicked.
        d.SetChecked(kRasKeepAlive, s.GetYesNo(setting::kRASKeepAlive));
        d.SetChecked(kRasTimedSession, s.GetYesNo(setting::kRASTimedSession));
        d.SetText(kRasMinutesActive, s.GetMinutesActive());
        // Any other stored name, or none, is shown as no dial-up service.
        const bool command = EqualsNoCase(Ini(s, setting::kRasBackend), kCommandBackendName);
        d.SetChecked(kRasCommandService, command);
        d.SetChecked(kRasNoService, !command);
        d.SetText(kRasConnectCommand, Ini(s, setting::kRasConnectCommand));
        d.SetText(kRasHangupCommand, Ini(s, setting::kRasHangupCommand));
        ShowInUse(d);
        Enable(d);
    }
    // The slots carry no control ids, so their order has to be that of the value-holding controls
    // in Template: three boxes, two numbers, the two session buttons, the minutes, the two service
    // buttons, the two commands. A control added there needs its slot at the same place here;
    // labels have none.
    std::vector<ui::TransferField> Transfer() override {
        return {&b_[0], &b_[1], &b_[2], &s_[0], &s_[1], &b_[3], &b_[4], &s_[2], &b_[5], &b_[6], &s_[3], &s_[4]};
    }
    bool OnCommand(ui::Dialog& d, int id) override {
        // The two session buttons sit in different rows, so the toolkit does not pair them.
        if (id == kRasKeepAlive || id == kRasTimedSession) {
            // Clears the partner and sets the clicked button, so a second click on the same button
            // leaves it on and one of the two is chosen after any click.
            d.SetChecked(id == kRasKeepAlive ? kRasTimedSession : kRasKeepAlive, false);
            d.SetChecked(id, true);
        }
        // Only these three controls change what else may be edited, so other clicks skip the
        // update.
        if (id == kRasConnectFirst || id == kRasNoService || id == kRasCommandService) Enable(d);
        if (Sheet()) Sheet()->SetChanged();
        return false;
    }
    void OnChange(ui::Dialog&, int) override {
        if (Sheet()) Sheet()->SetChanged();
    }
    // Corrects numbers without a message and refuses to leave only when the connect command is
    // missing. Attempts of "0" or an empty field become "1"; a wait of "-5" becomes "120", but "0"
    // stays. Negative minutes become "0" only while the timed session is chosen, because they have
    // no use otherwise.
    bool KillActive(ui::Dialog& d) override {
        if (d.Checked(kRasTimedSession) && Num(d, kRasMinutesActive) < 0) d.SetText(kRasMinutesActive, "0");
        if (Num(d, kRasWaitConnect) < 0) d.SetText(kRasWaitConnect, "120");
        if (Num(d, kRasRedial) <= 0) d.SetText(kRasRedial, "1");
        if (d.Checked(kRasCommandService)) {
            // The engine runs the connect command as an argument vector; without one there is nothing to run.
            if (SplitProgramLine(d.Text(kRasConnectCommand)).empty()) {
                Info(&d, "Connect command: the command backend needs a program to run to connect.\r\n\r\n"
                         "Click OK to continue");
                d.Focus(kRasConnectCommand);
                return false;
            }
        }
        return true;
    }
    void Apply(ui::Dialog& d) override {
        const Setup& s = *c_.setup;
        s.SetYesNo(setting::kRASConnectFirst, d.Checked(kRasConnectFirst));
        s.SetYesNo(setting::kRASDialOnOutbound, d.Checked(kRasDialOnOutbound));
        s.SetYesNo(setting::kRASInformPostmaster, d.Checked(kRasInformPostmaster));
        s.SetYesNo(setting::kRASKeepAlive, d.Checked(kRasKeepAlive));
        s.SetYesNo(setting::kRASTimedSession, d.Checked(kRasTimedSession));
        s.SetRedialAttempts(d.Text(kRasRedial));
        s.SetWaitForConnect(d.Text(kRasWaitConnect));
        s.SetMinutesActive(d.Text(kRasMinutesActive));
        // The two service buttons are stored as one name, which SetupWindow turns back into a
        // choice of button.
        s.SetKey(setting::kRasBackend, d.Checked(kRasCommandService) ? std::string(kCommandBackendName) : "None");
        s.SetKey(setting::kRasConnectCommand, TrimBlanks(d.Text(kRasConnectCommand)));
        s.SetKey(setting::kRasHangupCommand, TrimBlanks(d.Text(kRasHangupCommand)));
        // Comes after the writes because the line is worked out from the Setup, not from the
        // controls.
        ShowInUse(d);
    }

private:
    // Reports the stored service, so the text does not move while the user edits and changes only
    // after Apply. The command service counts as in use only if a connect command is stored as
    // well; the backend name alone still shows as no service.
    void ShowInUse(ui::Dialog& d) {
        const bool command = EqualsNoCase(Ini(*c_.setup, setting::kRasBackend), kCommandBackendName) &&
                             !SplitProgramLine(Ini(*c_.setup, setting::kRasConnectCommand)).empty();
        d.SetText(kRasServiceInUse, command ? "In use: the connect and hang-up commands"
                                            : "In use: no dial-up service");
    }
    // Works in two levels: the engine box governs the other controls, and the command fields also
    // need the command button chosen. The engine box itself is not in the list, since once
    // disabled it could not be ticked again.
    void Enable(ui::Dialog& d) {
        const bool on = d.Checked(kRasConnectFirst);
        for (int id : {kRasDialOnOutbound, kRasInformPostmaster, kRasRedial, kRasWaitConnect, kRasKeepAlive,
                       kRasTimedSession, kRasMinutesActive, kRasNoService, kRasCommandService})
            d.Enable(id, on);
        const bool command = on && d.Checked(kRasCommandService);
        d.Enable(kRasConnectCommand, command);
        d.Enable(kRasHangupCommand, command);
    }
    const RasSettingsContext& c_;
    // Buffers handed out by Transfer; which element belongs to which control is fixed by the order
    // there.
    bool b_[7] = {};
    std::string s_[5];
};

// ---------------------------------------------------------------- page 2

class RasSheet::LogonPage : public ui::PropertyPage {
public:
    explicit LogonPage(const RasSettingsContext& c) : c_(c) {}
    ui::DialogTemplate Template() override {
        ui::DialogTemplate t;
        t.caption = "ISP Logon Settings";
        t.body = ui::Column({
            ui::Form({ui::Field("Use This RAS Dialup Profile:", ui::ComboEdit(kRasProfile, 240)),
                      ui::Field("Logon Name:", ui::EditBuf(kRasLogonName, 256, 240)),
                      ui::Field("Logon Password:", ui::Password(kRasLogonPassword, 255))}),
            ui::Label("An empty password field keeps the stored password."),
            ui::Check(kRasMaximizeUse, "&Maximize Use Of This Connection Profile"),
            ui::Check(kRasUseAnySession, "Use Any Currently Active Dialup Session"),
            ui::Row({ui::Label("Use existing connection every"), ui::EditBuf(kRasMaximizeInterval, 5, 50),
                     ui::Label("minutes."), ui::Stretch()}),
            ui::Row({ui::Stretch(), ui::Button(kRasHangupNow, "&Hangup Now")}),
            ui::Stretch(),
        });
        return t;
    }
    // Follows the control order in Template: profile list, name, password, the two boxes, the
    // interval. The push button holds no value and has no slot.
    std::vector<ui::TransferField> Transfer() override {
        return {&profiles_, &s_[0], &s_[1], &b_[0], &b_[1], &s_[2]};
    }
    // With a phonebook, the list offers its entries and the stored profile is selected only if it
    // is still among them; otherwise the field is empty, and an Apply without a new choice stores
    // that empty name. Without a phonebook the stored name is the only entry offered, and it is
    // shown unchecked.
    void SetupWindow(ui::Dialog& d) override {
        const Setup& s = *c_.setup;
        ui::ListData profiles;
        const std::string profile = s.GetHostProfile();
        if (c_.phonebook) {
            bool listed = false;
            for (const std::string& entry : c_.phonebook()) {
                profiles.Add(entry);
                listed |= entry == profile;
            }
            d.SetList(kRasProfile, profiles);
            d.SetText(kRasProfile, listed ? profile : std::string());
        } else {
            if (!profile.empty()) profiles.Add(profile);
            d.SetList(kRasProfile, profiles);
            d.SetText(kRasProfile, profile);
        }
        d.SetText(kRasLogonName, s.GetRASLogonName());
        d.SetChecked(kRasMaximizeUse, s.GetYesNo(setting::kRASMaximizeUse));
        d.SetChecked(kRasUseAnySession, s.GetYesNo(setting::kRASUseAnyRasSession));
        d.SetText(kRasMaximizeInterval, s.GetMaximizeConnection());
        // Asked once, when the page is filled; without a connected callback the button stays
        // disabled.
        d.Enable(kRasHangupNow, c_.connected && c_.connected());
    }
    // Takes the engine switch from the Setup each time the page is shown, so a tick on the first
    // page counts here only after it has been applied. The hang-up button is not touched: an open
    // session can be closed with the engine off.
    void SetActive(ui::Dialog& d) override {
        const bool on = c_.setup->GetYesNo(setting::kRASConnectFirst);
        for (int id : {kRasProfile, kRasLogonName, kRasLogonPassword, kRasMaximizeUse, kRasUseAnySession,
                       kRasMaximizeInterval})
            d.Enable(id, on);
    }
    // Hanging up is an action and not a setting: it happens at once, returns before the sheet is
    // marked as changed, and Cancel does not undo it.
    bool OnCommand(ui::Dialog& d, int id) override {
        if (id == kRasHangupNow) {
            if (c_.hangUp) c_.hangUp();
            d.Enable(kRasHangupNow, false);
            return true;
        }
        if (Sheet()) Sheet()->SetChanged();
        return false;
    }
    void OnChange(ui::Dialog&, int) override {
        if (Sheet()) Sheet()->SetChanged();
    }
    // An empty field, "0" or plain text all become "10", so Apply gets an interval of at least one
    // minute.
    bool KillActive(ui::Dialog& d) override {
        if (Num(d, kRasMaximizeInterval) < 1) d.SetText(kRasMaximizeInterval, "10");
        return true;
    }
    void Apply(ui::Dialog& d) override {
        const Setup& s = *c_.setup;
        s.SetHostProfile(TrimBlanks(d.Text(kRasProfile)));
        s.SetRASLogonName(d.Text(kRasLogonName));
        if (!d.Text(kRasLogonPassword).empty()) s.SetRASLogonPassword(d.Text(kRasLogonPassword));
        // Emptied after the write, so the password does not stay in the control and a second Apply
        // does not store it again.
        d.SetText(kRasLogonPassword, "");
        s.SetYesNo(setting::kRASMaximizeUse, d.Checked(kRasMaximizeUse));
        s.SetYesNo(setting::kRASUseAnyRasSession, d.Checked(kRasUseAnySession));
        s.SetMaximizeConnection(d.Text(kRasMaximizeInterval));
        // Called last, when the new interval and both switches have been set.
        if (c_.maximizeChanged) c_.maximizeChanged();
    }

private:
    const RasSettingsContext& c_;
    ui::ListData profiles_;
    bool b_[2] = {};
    std::string s_[3];
};

// ---------------------------------------------------------------- page 3

class RasSheet::ProcessPage : public ui::PropertyPage {
public:
    explicit ProcessPage(const RasSettingsContext& c) : c_(c) {}
    ui::DialogTemplate Template() override {
        ui::DialogTemplate t;
        t.caption = "Post Connection";
        t.body = ui::Column({
            ui::Label("Once Connected, Run This Process:"),
            ui::Row({ui::EditBuf(kRasProcess, 256, 320), ui::Button(kRasBrowse, "&Browse")}),
            ui::Row({ui::Label("Pause Server For"), ui::EditBuf(kRasPause, 5, 50), ui::Label("Seconds (0 = infinite)"),
                     ui::Stretch()}),
            ui::Check(kRasForceTerminate, "&Force Process To Shutdown After Pause Interval Has Elapsed"),
            ui::Stretch(),
        });
        return t;
    }
    std::vector<ui::TransferField> Transfer() override { return {&s_[0], &s_[1], &b_}; }
    void SetupWindow(ui::Dialog& d) override {
        const Setup& s = *c_.setup;
        d.SetText(kRasProcess, s.GetRasProcess());
        d.SetText(kRasPause, s.GetRasWait());
        d.SetChecked(kRasForceTerminate, s.GetYesNo(setting::kRASForceTerminate));
    }
    // Follows the stored engine switch, as the logon page does, but includes the button, since
    // browsing only fills a field of this page.
    void SetActive(ui::Dialog& d) override {
        const bool on = c_.setup->GetYesNo(setting::kRASConnectFirst);
        for (int id : {kRasProcess, kRasPause, kRasForceTerminate, kRasBrowse}) d.Enable(id, on);
    }
    // A click on Browse is reported as handled and other clicks are not; either way the sheet is
    // marked as changed, even if the file dialog was cancelled.
    bool OnCommand(ui::Dialog& d, int id) override {
        if (id == kRasBrowse) {
            // The remote configuration client starts in its program directory.
            const std::string start = c_.setup->AppDir() + (c_.setup->IsWorkCopy() ? "../" : "");
            // A work copy starts one level above its own directory. The filter lets every file
            // through, since programs need no particular extension.
            if (auto chosen = ui::Tk().OpenFileName(&d, "Once Connected, Run This Process", {{"Programs", "*"}}, start))
                d.SetText(kRasProcess, *chosen);
        }
        if (Sheet()) Sheet()->SetChanged();
        return id == kRasBrowse;
    }
    void OnChange(ui::Dialog&, int) override {
        if (Sheet()) Sheet()->SetChanged();
    }
    // 0 means an infinite pause, so there is no end after which a process could be forced to stop,
    // and the box is cleared with it. An empty field or "-3" ends up as "0" too.
    bool KillActive(ui::Dialog& d) override {
        if (Num(d, kRasPause) < 1) {
            d.SetText(kRasPause, "0");
            d.SetChecked(kRasForceTerminate, false);
        }
        return true;
    }
    void Apply(ui::Dialog& d) override {
        const Setup& s = *c_.setup;
        s.SetRasProcess(TrimBlanks(d.Text(kRasProcess)));
        s.SetRasWait(d.Text(kRasPause));
        s.SetYesNo(setting::kRASForceTerminate, d.Checked(kRasForceTerminate));
    }

private:
    const RasSettingsContext& c_;
    std::string s_[2];
    bool b_ = false;
};

// ---------------------------------------------------------------- page 4

class RasSheet::LanPage : public ui::PropertyPage {
public:
    explicit LanPage(const RasSettingsContext& c) : c_(c) {}
    ui::DialogTemplate Template() override {
        ui::DialogTemplate t;
        t.caption = "LAN Domains";
        // Built apart from the column because its width has to be changed before it is placed in
        // the group.
        ui::Ctl list = ui::MultiList(kRasLanList, 180);
        list.width = 320;
        t.body = ui::Column({
            ui::Group(0, "These Domains Are On My Local LAN", {list}),
            ui::Form({ui::Field("New Local LAN Domain:", ui::EditBuf(kRasLanNew, 256, 220))}),
            ui::Row({ui::Stretch(), ui::Button(kRasLanAdd, "A&dd"), ui::Button(kRasLanRemove, "&Remove")}),
            ui::Check(kRasRelayMail, "Relay &Mail For These Domains?"),
            ui::Stretch(),
        });
        return t;
    }
    std::vector<ui::TransferField> Transfer() override { return {&list_, &s_, &b_}; }
    // This page has no SetActive of its own, so the local domains can be edited whether or not the
    // dial-up engine is on.
    void SetupWindow(ui::Dialog& d) override {
        ui::ListData list;
        list.items = c_.setup->LoadLanDomains();
        d.SetList(kRasLanList, list);
        d.SetChecked(kRasRelayMail, c_.setup->GetYesNo(setting::kLanDomainRelayMail));
    }
    // Add and Remove change only the list control; the domains reach the Setup in Apply.
    bool OnCommand(ui::Dialog& d, int id) override {
        if (id == kRasLanAdd) {
            std::string text = TrimBlanks(d.Text(kRasLanNew));
            // Trimmed first and cut afterwards, so leading blanks do not use up the 255
            // characters.
            if (text.size() > 255) text.resize(255);
            if (text.empty()) return true;
            ui::ListData list = d.List(kRasLanList);
            // The server's own domain, in any case, and an entry already listed in the same
            // spelling are dropped without a message. The field is cleared in both cases, as after
            // a successful add.
            if (!EqualsNoCase(text, c_.setup->GetDomainName()) &&
                std::find(list.items.begin(), list.items.end(), text) == list.items.end()) {
                list.items.push_back(text);
                list.selected.clear();
                d.SetList(kRasLanList, list);
            }
            d.SetText(kRasLanNew, "");
            return true;
        }
        if (id == kRasLanRemove) {
            RemoveSelectedLines(d, kRasLanList);
            return true;
        }
        return false;
    }
    // Passes the whole list, so domains removed on the page are removed from the stored list as
    // well.
    void Apply(ui::Dialog& d) override {
        c_.setup->SaveLanDomains(d.List(kRasLanList).items);
        c_.setup->SetYesNo(setting::kLanDomainRelayMail, d.Checked(kRasRelayMail));
    }

private:
    const RasSettingsContext& c_;
    ui::ListData list_;
    std::string s_;
    bool b_ = false;
};

// ---------------------------------------------------------------- sheet

RasSheet::RasSheet(RasSettingsContext context, ui::Widget* owner)
    : context_(std::move(context)),
      settings_(std::make_unique<SettingsPage>(context_)),
      logon_(std::make_unique<LogonPage>(context_)),
      process_(std::make_unique<ProcessPage>(context_)),
      lan_(std::make_unique<LanPage>(context_)) {
    // The sheet gets plain pointers while the unique_ptr members keep ownership. The pages were
    // built on the member context_ and not on the constructor's parameter, which has been moved
    // from and ends with this call.
    sheet_ = ui::Tk().CreatePropertySheet("RAS Dialup Settings",
                                          {settings_.get(), logon_.get(), process_.get(), lan_.get()}, owner, true);
    // No page opens or commits a change of its own; this call ties their Apply writes together.
    if (context_.setup) SaveSheetAsOneChange(*sheet_, *context_.setup, sheet_.get());
}

RasSheet::~RasSheet() {
    // Done by hand so that the sheet is gone while the pages it points to still exist, whatever
    // the order in which the members are declared.
    sheet_.reset();
}

int RasSheet::Run() { return sheet_->RunModal(); }

}  // namespace qn
