/*
 * Shows and saves the settings of the web mail server, in its Standard or Pro installation, on a
 * one-page property sheet. The page reaches the machine through the functions in a context object,
 * which are called afresh whenever an answer is needed. Opening the page fills the controls from
 * the settings and from whichever ini file the Pro tick selects. On saving, checked texts are put
 * into the sheet's change, and the server is started or stopped only once the sheet's own write
 * has succeeded.
 */
#include "editors/settings/tidewell_page.h"

#include <memory>
#include <optional>

#include "editors/settings/list_edit.h"
#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "server/console/editors.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "server/webcontrol/web_servers.h"

namespace qn {

namespace ui = plat::ui;

namespace {

constexpr int kProSyncVersion = 203;      // below: no account synchronisation
constexpr int kProDomainsPortVersion = 210;

// An empty text counts as not numeric, and so do signs, spaces and decimal points: "45" passes,
// "-5" and "4.5" do not.
bool AllDigits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// Keeps the trailing slash, so a file name can be appended directly: "/tw/pro.ini" gives "/tw/".
// With no slash, rfind returns npos, npos + 1 wraps to 0 and the result is empty.
std::string Dir(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

}  // namespace

// The context holds a pointer to setup and lambdas that refer to servers, so both must outlive it
// and the page built from it.
TidewellContext SystemTidewellContext(const Setup& setup, const WebServers& servers) {
    TidewellContext c;
    c.setup = &setup;
    c.running = [&servers] { return servers.FindTidewellServer() != 0; };
    c.proIni = [&servers] { return servers.FindTidewellProIni(); };
    c.proLibraryVersion = [&servers] {
        const std::string ini = servers.FindTidewellProIni();
        // Version 0 stands for no Pro installation, which places it below every version threshold
        // tested on this page.
        return ini.empty() ? 0 : LibraryVersionNumber(Dir(ini) + kTidewellLibraryName, kTidewellVersionExport);
    };
    c.start = [&servers] { servers.StartTidewellServer(false); };
    c.stop = [&servers] { servers.StopTidewellServer(); };
    return c;
}

TidewellPage::TidewellPage(TidewellContext context) : context_(std::move(context)) {}

// Asking for Pro is only a preference: if no Pro ini is found, the path falls back to the Standard
// one under the application directory.
std::string TidewellPage::IniPath(bool pro) const {
    const std::string proIni = pro && context_.proIni ? context_.proIni() : "";
    if (!proIni.empty()) return proIni;
    return context_.setup->AppDir() + kTidewellStandardDir + kTidewellIniName;
}

ui::DialogTemplate TidewellPage::Template() {
    auto minutes = [](const char* label, int id) {
        return ui::Field(label, ui::Row({ui::Edit(id, 5, 60), ui::Label("Inactive Minutes"), ui::Stretch()}));
    };
    ui::DialogTemplate t;
    t.resource = 4849;
    t.caption = "Tidewell";
    t.body = ui::Column({
        ui::Check(kTwEnableCheck, "&Enable Tidewell Server"),
        ui::Form({ui::Field("&Run Tidewell Server Using This TCP Port",
                            ui::Row({ui::Edit(kTwPortEdit, 6, 80), ui::Stretch()})),
                  minutes("&Sessions Not Composing A Message Expire After", kTwExpireEdit),
                  minutes("S&essions Composing A Message Expire After", kTwComposeExpireEdit)}),
        ui::Group(kTwProGroup, "Tidewell Standard Server Properties",
                  {ui::Check(kTwUseProCheck, "&Use Tidewell Pro If It Is Installed On This Computer"),
                   ui::Check(kTwShutDownProCheck, "S&top && Start Tidewell Pro When Quillon Stops && Starts"),
                   ui::Check(kTwSyncCheck, "Auto&matically Synchronize Accounts Between Quillon and TW Pro"),
                   ui::Row({ui::Label("Allow Sync'ed Accounts To Add Up To"), ui::Edit(kTwSourcesEdit, 3, 50),
                            ui::Label("Additional Mail Sources"), ui::Stretch()})}),
        ui::Label("Tidewell lets your users read and send their mail with a web browser."),
        ui::Stretch(),
    });
    return t;
}

void TidewellPage::SetupWindow(ui::Dialog& page) {
    const Setup& s = *context_.setup;
    // Remembered as the state before editing; Saved compares the wish against it to decide whether
    // to start or stop anything. The enable box therefore shows whether the server runs, not a
    // stored setting.
    running_ = context_.running && context_.running();
    page.SetChecked(kTwEnableCheck, running_);
    page.SetChecked(kTwUseProCheck, s.GetYesNo(setting::kTWServerUseTidewellPro));
    page.SetChecked(kTwShutDownProCheck, s.GetYesNo(setting::kTWServerShutDownPro));
    page.SetChecked(kTwSyncCheck, s.GetYesNo(setting::kTWServerSyncAccounts));
    const bool proInstalled = context_.proIni && !context_.proIni().empty();
    // The switch itself is written on OK or Apply.
    if (proInstalled && !page.Checked(kTwUseProCheck) &&
        AskYes(page, "Tidewell Pro is installed on this computer.\r\n\r\nWould you like the Quillon GUI controls to "
                     "apply to Tidewell Pro rather than Tidewell Standard?"))
        page.SetChecked(kTwUseProCheck, true);
    // Comes last because it reads the Pro tick, which the question above may just have changed.
    ReadIni(page);
}

// Reloads the fields from the ini file of the selected edition, replacing whatever was typed in
// them. It runs when the page opens and again on each click of the Pro box.
void TidewellPage::ReadIni(ui::Dialog& page) {
    bool pro = page.Checked(kTwUseProCheck) && context_.proIni && !context_.proIni().empty();
    if (pro && context_.proLibraryVersion && context_.proLibraryVersion() < kProSyncVersion) {
        Tell(page, "Account syncronization and session communication between Quillon and Tidewell Pro requires an "
                   "updated Tidewell Pro installation.  Please run the 'Check for Upgrade' option in the Tidewell Pro "
                   "START menu group to upgrade your Tidewell Pro installation.\r\n\r\nClick OK to continue.");
        // An outdated Pro is treated as if it were not selected: version 202 shows the message,
        // then the Standard file is read.
        pro = false;
    }
    // Apply and EnableControls look at the tick again, so it has to agree with the file read here;
    // otherwise Standard values would be saved into the Pro ini.
    if (!pro) page.SetChecked(kTwUseProCheck, false);
    const std::string ini = IniPath(pro);
    std::string port = plat::IniGetString(ini, "WebServer", "Port", "3000");
    const int version = pro && context_.proLibraryVersion ? context_.proLibraryVersion() : 0;
    if (pro && version > kTidewellProDomainsVersion)
        port = plat::IniGetString(Dir(ini) + kTidewellProDomainsIni, "Default:Settings", "Port", "3000");
    page.SetText(kTwPortEdit, FileExists(ini) ? port.substr(0, 6) : "3000");
    page.SetText(kTwExpireEdit, plat::IniGetString(ini, "Session", "ExpireTime", "15").substr(0, 5));
    page.SetText(kTwComposeExpireEdit, plat::IniGetString(ini, "Session", "ComposeExpireTime", "45").substr(0, 5));
    page.SetText(kTwSourcesEdit, plat::IniGetString(ini, "Mailboxes", "MaxMailboxes", "0").substr(0, 3));
    page.SetText(kTwProGroup, pro ? "Tidewell Pro Server Properties" : "Tidewell Standard Server Properties");
    EnableControls(page);
}

// Derives what can be edited from the ticks alone, so it can be called after any change. The
// number of mail sources needs both Pro and synchronisation ticked.
void TidewellPage::EnableControls(ui::Dialog& page) {
    const bool on = page.Checked(kTwEnableCheck);
    const bool proInstalled = context_.proIni && !context_.proIni().empty();
    const bool pro = page.Checked(kTwUseProCheck);
    for (int id : {kTwPortEdit, kTwExpireEdit, kTwComposeExpireEdit}) page.Enable(id, on);
    page.Enable(kTwUseProCheck, on && proInstalled);
    page.Enable(kTwShutDownProCheck, pro);
    page.Enable(kTwSyncCheck, pro);
    page.Enable(kTwSourcesEdit, pro && page.Checked(kTwSyncCheck));
}

bool TidewellPage::OnCommand(ui::Dialog& page, int id) {
    if (id == kTwUseProCheck) {
        // The other edition has its own file, so the fields are read again and not merely enabled
        // or disabled.
        ReadIni(page);
        return true;
    }
    if (id == kTwEnableCheck || id == kTwSyncCheck) {
        EnableControls(page);
        return true;
    }
    return false;
}

bool TidewellPage::KillActive(ui::Dialog& page) {
    // Blank fields get their default before the checks below, so clearing the port yields 3000 and
    // not an error.
    auto fill = [&page](int id, const char* def) {
        if (page.Text(id).empty()) page.SetText(id, def);
    };
    fill(kTwPortEdit, "3000");
    fill(kTwExpireEdit, "15");
    fill(kTwComposeExpireEdit, "45");
    // A bad number of mail sources is replaced by 0 without a message, unlike the port and the
    // minutes, which hold the user on the page.
    if (!AllDigits(page.Text(kTwSourcesEdit))) page.SetText(kTwSourcesEdit, "0");
    // The server reads these as numbers: anything else is refused before a write.
    const std::string port = page.Text(kTwPortEdit);
    if (!AllDigits(port) || std::stol(port) < 1 || std::stol(port) > 65535) {
        Tell(page, "Run Tidewell Server Using This TCP Port: enter a port number from 1 to 65535.");
        page.Focus(kTwPortEdit);
        return false;
    }
    for (auto [id, field] : {std::pair{kTwExpireEdit, "Sessions Not Composing A Message Expire After"},
                             std::pair{kTwComposeExpireEdit, "Sessions Composing A Message Expire After"}}) {
        // Only digits are required, so 0 minutes is accepted.
        if (!AllDigits(page.Text(id))) {
            Tell(page, std::string(field) + ": enter a whole number of minutes.");
            page.Focus(id);
            return false;
        }
    }
    return true;
}

// Every key goes into the sheet's one change: QUILLON.INI and the web mail
// server's files are written whole or not at all.
void TidewellPage::Apply(ui::Dialog& page) {
    // The texts are written as they stand in the controls; their format is checked in KillActive,
    // not here.
    const Setup& s = *context_.setup;
    const bool pro = page.Checked(kTwUseProCheck), sync = page.Checked(kTwSyncCheck);
    s.SetYesNo(setting::kTWServerUseTidewellPro, pro);
    s.SetYesNo(setting::kTWServerShutDownPro, page.Checked(kTwShutDownProCheck));
    s.SetYesNo(setting::kTWServerSyncAccounts, sync);
    const std::string ini = IniPath(pro);
    // The value is optional so that the branch without synchronisation can pass nullopt for
    // QuillonAppDir in place of a text.
    auto set = [&s, &ini](const char* section, const char* key, std::optional<std::string_view> value) {
        s.SetKeyAt(ini, section, key, value);
    };
    if (sync) {
        std::string appDir = s.AppDir();
        // Drops a single trailing slash: "/srv/quillon/" is written as "/srv/quillon".
        if (!appDir.empty() && appDir.back() == '/') appDir.pop_back();
        const std::string host = s.GetDomainIp(true), port = s.GetPortsSmtpIn();
        set("Mailboxes", "SyncWithMailServer", "Yes");
        set("Directories", "QuillonAppDir", appDir);
        set("UserDefaults", "MailHost", host);
        set("SmtpClient", "Host", host);
        set("UserDefaults", "MailPort", port);
        set("SmtpClient", "Port", port);
    } else {
        set("Mailboxes", "SyncWithMailServer", "No");
        set("Directories", "QuillonAppDir", std::nullopt);
    }
    const int version = pro && context_.proLibraryVersion ? context_.proLibraryVersion() : 0;
    if (pro && version >= kProDomainsPortVersion)
        s.SetKeyAt(Dir(ini) + kTidewellProDomainsIni, "Default:Settings", "Port", page.Text(kTwPortEdit));
    else
        set("WebServer", "Port", page.Text(kTwPortEdit));
    set("Session", "ExpireTime", page.Text(kTwExpireEdit));
    set("Session", "ComposeExpireTime", page.Text(kTwComposeExpireEdit));
    set("Mailboxes", "MaxMailboxes", page.Text(kTwSourcesEdit));
    // Only noted here, because the port is not on disk yet; Saved acts on it after the write.
    wantRunning_ = page.Checked(kTwEnableCheck);
}

void TidewellPage::Saved() {
    // Started after the write, so that it listens on the port just set.
    if (wantRunning_ && !running_ && context_.start) context_.start();
    if (!wantRunning_ && running_ && context_.stop) context_.stop();
    // Makes the new state the baseline, so pressing Apply twice does not start or stop the server
    // a second time.
    running_ = wantRunning_;
}

int RunTidewellSheet(TidewellContext context, ui::Widget* owner) {
    // Taken before the context is moved into the page, after which the local context must not be
    // relied on.
    const Setup* setup = context.setup;
    TidewellPage page(std::move(context));
    std::unique_ptr<ui::PropertySheet> sheet =
        ui::Tk().CreatePropertySheet("Web Mail Server Settings", {&page}, owner, true);
    // Has to precede the wrapping below, which picks up the handler the sheet holds at that
    // moment.
    if (setup) SaveSheetAsOneChange(*sheet, *setup, sheet.get());
    // A save that failed leaves the server as it was.
    sheet->onApplied = [written = sheet->onApplied, &page] {
        if (written && !written()) return false;
        page.Saved();
        return true;
    };
    // Any positive result of the sheet becomes 1; zero and negative results become 0.
    return sheet->RunModal() > 0 ? 1 : 0;
}

}  // namespace qn
