// The remote configuration client's windows offscreen: the frame's menu,
// tool bar and its kept layout, the logon and warning dialogs, the pane's
// tree of a downloaded work copy for an administrator and a supervisor, the
// command enablers and check marks, the double-click table, the questions
// before unsent changes are lost, the editors' effect on the changed flag
// and the content-filter program; pictures under Xvfb.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "platform/files.h"
#include "platform/ini.h"
#include "platform/registry.h"
#include "platform/ui/tests/toolkit_fixture.h"
#include "remoteconfig/host_ini.h"
#include "remoteconfig/logon_dialogs.h"
#include "remoteconfig/remote_config_app.h"

namespace {

namespace ui = plat::ui;
namespace rc = qn::rc;
using ui::script::BoxShows;
using ui::script::Do;
using ui::script::FindDialog;
using ui::script::Wait;

// The server switches alternate between Yes and No, so a check mark read from the wrong key shows
// up in the administrator test. The double-click test searches for the text "RasInstalled=No" here
// and replaces it, so that spelling has to stay.
constexpr const char* kMainIni =
    "[Domain]\r\nDomainName=example.test\r\n"
    "[Files]\r\nDomains=domains.dat\r\nGateways=gateways.dat\r\n"
    "[Transfer]\r\nEnableSmtpServer=Yes\r\nEnablePopServer=No\r\nEnableImapServer=Yes\r\n"
    "EnableRoundfetchServer=No\r\nEnableHelmsiteServer=Yes\r\nEnableTidewellServer=No\r\n"
    "[RasProfiles]\r\nRasInstalled=No\r\n";

// Points the registry at a file in the test's directory and drives one client instance there. The
// client is created by OpenApp and not by SetUp, so a test can lay out files first, and can
// restart the program by resetting app_ and calling OpenApp again.
class QnConfig : public ui::script::ToolkitTest {
protected:
    void SetUp() override {
        ToolkitTest::SetUp();
        // With an empty dir_ the paths below would be relative, and the registry file and work
        // directory would land in the current directory.
        if (dir_.empty()) return;
        ::setenv(plat::kRegistryEnv, (dir_ + "registry.ini").c_str(), 1);
        ::mkdir((dir_ + "QNCFGWRK").c_str(), 0755);
    }
    void TearDown() override {
        // The client goes first, while the toolkit is still up and the registry variable still
        // points at the test's file. Left to the member's destructor, it would be destroyed only
        // after ToolkitTest::TearDown.
        app_.reset();
        ::unsetenv(plat::kRegistryEnv);
        ToolkitTest::TearDown();
    }
    // A work copy as a download leaves it: two domains, a gateway, a
    // catalog and lists of both domains.
    void WriteWorkCopy(const std::string& mainIni = kMainIni) {
        // This file names domains.dat and gateways.dat, so the two names written below must match
        // its [Files] section.
        Write("QNCFGWRK/QUILLON.INI", mainIni);
        Write("QNCFGWRK/domains.dat", "[example.test]\r\nIP=127.0.0.1\r\n[second.test]\r\nIP=127.0.0.1\r\n");
        // The gateways are deliberately not in alphabetical order: the tree is expected to list
        // them as the file does, uucp-gw before fax-gw.
        Write("QNCFGWRK/gateways.dat", "[uucp-gw]\r\nDomain=uucp.test\r\n[fax-gw]\r\nDomain=fax.test\r\n");
        // The tree shows the file's name without its extension, so PRICES.CAT appears as PRICES.
        Write("QNCFGWRK/PRICES.CAT", "File=prices.txt\r\n");
        // The part after the @ in the file name decides the domain a list appears under: this one
        // belongs to example.test, the next to second.test.
        Write("QNCFGWRK/staff@example.test.grp", "ann@example.test\r\n");
        Write("QNCFGWRK/club@second.test.grp", "bob@second.test\r\n");
        // The Sweepbox switch is read from its own file, unlike the other server switches, which
        // are in QUILLON.INI.
        Write("QNCFGWRK/SWEEPBOX.INI", "[Sweepbox]\r\nUseSweepbox=Yes\r\n");
    }
    // Starts the client on dir_. Without an argument, editors are replaced by a recorder that
    // notes the command in opened_ and answers editorResult_. The recorder reads editorResult_ at
    // each call, so a test may change it after opening. With an editor given, opened_ is not
    // filled.
    void OpenApp(std::function<int(int, const qn::WorkCopyContext&, ui::Widget*)> editor = {}) {
        rc::PaneOptions o;
        o.programDir = dir_;
        o.splash = false;
        o.session.userLibrary = false;
        o.runEditor = editor ? editor : [this](int command, const qn::WorkCopyContext&, ui::Widget*) {
            opened_.push_back(command);
            return editorResult_;
        };
        // The new client is built before the assignment destroys an old one. Tests that restart
        // therefore reset app_ first, so that two clients never exist side by side.
        app_ = std::make_unique<rc::RemoteConfigApp>(o);
        app_->InitMainWindow();
        // The warning after a download has a test of its own.
        app_->Settings().SetDownloadWarning(false);
    }
    // Valid only after OpenApp, as both pointers are dereferenced unchecked.
    rc::ConfigPaneWnd& Pane() { return *app_->Pane(); }
    // As the end of a download does it.
    void Downloaded(int access) {
        // The level is set before the package is handled, because the tree shown after a load
        // differs between administrator and supervisor. Calling Downloaded again reloads the work
        // copy from disk and clears the changed flag.
        Pane().SetAccessLevel(access);
        Pane().EvPackageReceived();
    }
    // Text of each child of item, in order.
    std::vector<std::string> Texts(ui::TreeView::Item item) {
        // Item 0 stands for the invisible root, so Texts(0) lists the domains.
        std::vector<std::string> out;
        for (ui::TreeView::Item c : Pane().Tree()->Children(item)) out.push_back(Pane().Tree()->ItemText(c));
        return out;
    }
    // Looks at direct children only and wants the exact text. The 0 for "not found" is also the
    // root's handle, so Texts(Find(...)) with a wrong name lists the domains instead of nothing.
    ui::TreeView::Item Find(ui::TreeView::Item parent, const std::string& text) {
        for (ui::TreeView::Item c : Pane().Tree()->Children(parent))
            if (Pane().Tree()->ItemText(c) == text) return c;
        return 0;
    }

    std::unique_ptr<rc::RemoteConfigApp> app_;
    // Commands whose editor was opened, in order, as noted by OpenApp's recorder.
    std::vector<int> opened_;
    // The recorder's answer: 1 is an editor that saved, 0 one that was cancelled.
    int editorResult_ = 1;
};

// Checks the frame without any work copy, then arranges a short tool bar, closes and restarts the
// client on the same directory to see that the layout was stored.
TEST_F(QnConfig, FrameHasTheMenuAcceleratorsAndToolBarAndKeepsTheLayoutTheUserArranged) {
    OpenApp();
    EXPECT_EQ(app_->Frame()->Caption(), "QNConfig - Quillon Remote Configuration Client");
    const std::vector<int> layout = app_->Frame()->ToolBarLayout();
    EXPECT_EQ(layout.size(), 33u);
    // A 0 in the layout is a separator, so 33 entries with 7 separators leave 26 buttons.
    EXPECT_EQ(std::count(layout.begin(), layout.end(), 0), 7);
    EXPECT_EQ(layout.front(), rc::CM_CONNECT);
    EXPECT_EQ(layout.back(), rc::CM_HELPCONTENTS);
    // Every accelerator of the table shows in its command's caption.
    std::map<int, std::string> keys;
    // Goes through submenus by calling itself, which is why it is a std::function and not a plain
    // lambda. Captions without a tab, such as those of items with no accelerator, are passed over,
    // but their children are still visited.
    std::function<void(const std::vector<ui::MenuItem>&)> walk = [&](const std::vector<ui::MenuItem>& items) {
        for (const ui::MenuItem& m : items) {
            walk(m.items);
            const std::size_t tab = m.text.find('\t');
            // The accelerator is what follows the tab: a caption ending in a tab and "F2" gives
            // "F2" for its command.
            if (tab != std::string::npos) keys[m.command] = m.text.substr(tab + 1);
        }
    };
    walk(rc::MainMenu());
    // Comparing whole maps also fails on an accelerator that was added or moved, not just on a
    // missing one. The commands are written as numbers so that a changed constant is noticed too.
    const std::map<int, std::string> expected = {
        {317, "Alt+O"},   {390, "Alt+B"},   {391, "Alt+K"},    {392, "Alt+V"},   {381, "Alt+N"},  {382, "Alt+E"},
        {383, "Alt+D"},   {400, "Ctrl+N"},  {401, "Ctrl+E"},   {402, "Ctrl+D"},  {331, "Alt+P"},  {313, "Alt+F1"},
        {300, "F2"},      {303, "Alt+F2"},  {410, "Ctrl+F2"},  {315, "Alt+F3"},  {411, "Ctrl+F3"}, {307, "F3"},
        {328, "F4"},      {412, "Ctrl+F4"}, {314, "Alt+F5"},   {341, "Ctrl+F5"}, {309, "F6"},     {342, "Alt+F6"},
        {326, "Ctrl+F6"}, {311, "F7"},      {305, "Ctrl+F7"},  {312, "F8"},      {308, "Ctrl+F8"}, {423, "F9"},
        {424, "Ctrl+F9"}, {330, "Alt+F10"}, {427, "Ctrl+F10"}, {306, "Alt+X"}};
    EXPECT_EQ(keys, expected);
    // Every button has a tip; the frame's own commands are always there.
    for (const auto& b : rc::ToolBarButtons()) EXPECT_FALSE(b.tip.empty()) << b.command;
    EXPECT_TRUE(app_->StateOf(rc::CM_ABOUT).enabled);
    EXPECT_TRUE(app_->StateOf(rc::CM_HELPCONTENTS).enabled);

    // A layout the user arranged is kept at the close and comes back.
    app_->Frame()->SetToolBar(rc::kToolBarName, rc::ToolBarButtons(), {rc::CM_CONNECT, 0, rc::CM_UPDATE});
    // Together with the reset this stands for leaving the program. Nothing is loaded, so CanClose
    // has no question to ask and can be called without a script to answer it.
    EXPECT_TRUE(app_->CanClose());
    app_.reset();
    OpenApp();
    EXPECT_EQ(app_->Frame()->ToolBarLayout(), (std::vector<int>{rc::CM_CONNECT, 0, rc::CM_UPDATE}));
    // The client also records its program directory in the registry. A missing value becomes an
    // empty string and fails the comparison.
    EXPECT_EQ(plat::RegistryGet(std::string(rc::kRegistryKey) + "\\RootPath", "QNConfig").value_or(""), dir_);
}

// Runs the dialog twice against the same settings file, without a client: first on a fresh
// installation with saving on, then with stored values and saving off.
TEST_F(QnConfig, LogonDialogOffersTheSavedLogonAndForgetsItWhenSavingIsOff) {
    rc::MySetup setup(dir_ + "QNCONFIG.INI");
    // A fresh installation: port 3002, no host, "Save These Settings" checked.
    rc::LogonInfoSettings logon;
    logon.host = setup.GetRemoteHost();
    logon.port = setup.GetPort();
    EXPECT_EQ(logon.port, "3002");
    std::map<int, std::string> shown;
    bool savedShown = false;
    bool finished = false;
    // RunLogonInfo stays inside its modal dialog until it is answered, so the call is handed to
    // Drive together with the steps that wait for the dialog and operate it. What the steps read
    // goes into locals and is checked after the dialog has gone.
    finished = Drive(
        [&] { EXPECT_TRUE(rc::RunLogonInfo(logon, &setup, nullptr)); },
        {Wait([] { return FindDialog(rc::kLogonCaption) != nullptr; }), Do([&] {
             ui::Dialog* d = FindDialog(rc::kLogonCaption);
             for (int id : {rc::kLogonHost, rc::kLogonName, rc::kLogonPassword, rc::kLogonPort})
                 shown[id] = d->Text(id);
             savedShown = d->Checked(rc::kLogonSave);
             // A text needing more room than its control gives would be cut off on screen.
             for (const ui::TextFit& f : d->TextFits()) EXPECT_GE(f.given, f.needed) << f.text;
             // The blanks around the host are typed on purpose: the dialog must hand back the
             // value without them.
             d->SetText(rc::kLogonHost, " 127.0.0.1 ");
             d->SetText(rc::kLogonName, "admin");
             d->SetText(rc::kLogonPassword, "s3cret");
             d->Click(ui::IDOK);
         })});
    EXPECT_TRUE(finished);
    EXPECT_EQ(shown[rc::kLogonHost], "");
    EXPECT_EQ(shown[rc::kLogonPort], "3002");
    EXPECT_TRUE(savedShown);
    EXPECT_EQ(logon.host, "127.0.0.1");
    EXPECT_EQ(logon.name, "admin");
    EXPECT_EQ(logon.password, "s3cret");
    EXPECT_TRUE(logon.save);

    // Saved values from before; with the box off they leave QNCONFIG.INI,
    // the port stays, and the session still gets what was typed.
    setup.SetRemoteHost("old.example.test");
    setup.SetLogonName("olduser");
    setup.SetLogonPassword("oldpass");
    setup.SetPort("3003");
    // The file must not contain the password as typed, yet it has to be recoverable: the second
    // dialog below shows "oldpass" again.
    EXPECT_EQ(Read("QNCONFIG.INI").find("oldpass"), std::string::npos) << "never in the clear";
    // Emptied so that nothing left from the first run can pass for a stored value.
    logon = {};
    logon.host = setup.GetRemoteHost();
    logon.name = setup.GetLogonName();
    logon.password = setup.GetLogonPassword();
    logon.port = setup.GetPort();
    finished = Drive([&] { EXPECT_TRUE(rc::RunLogonInfo(logon, &setup, nullptr)); },
                     {Wait([] { return FindDialog(rc::kLogonCaption) != nullptr; }), Do([&] {
                          ui::Dialog* d = FindDialog(rc::kLogonCaption);
                          EXPECT_EQ(d->Text(rc::kLogonPassword), "oldpass");
                          // Clearing the box affects only what is stored. Host, name and password
                          // are wiped from the settings, while logon still receives them for this
                          // session.
                          d->SetChecked(rc::kLogonSave, false);
                          d->SetText(rc::kLogonName, "newuser");
                          d->Click(ui::IDOK);
                      })});
    EXPECT_TRUE(finished);
    EXPECT_FALSE(logon.save);
    EXPECT_EQ(logon.name, "newuser");
    // The password was not retyped, so it comes from the prefilled field although its stored copy
    // is wiped by the same OK.
    EXPECT_EQ(logon.password, "oldpass");
    EXPECT_EQ(setup.GetRemoteHost(), "");
    EXPECT_EQ(setup.GetLogonName(), "");
    EXPECT_EQ(setup.GetLogonPassword(), "");
    EXPECT_EQ(setup.GetPort(), "3003");
}

// Each case types one bad value, waits for a message naming the field, confirms it, checks that
// the dialog is still there and then cancels.
TEST_F(QnConfig, LogonDialogRefusesValuesNoSessionCouldUseAndCancelChangesNothing) {
    struct Case {
        // The third member is the label the message box must mention, so a refusal for the wrong
        // reason fails.
        std::string host, port, field;
    };
    // A host of blanks counts as empty. The ports cover empty, not entirely numeric, and both
    // neighbours of the valid range 1 to 65535, which are 0 and 65536.
    const std::vector<Case> cases = {
        {"", "3002", "Server Name or IP Address"},
        {"   ", "3002", "Server Name or IP Address"},
        {"127.0.0.1", "", "Use This Port"},
        {"127.0.0.1", "30x2", "Use This Port"},
        {"127.0.0.1", "0", "Use This Port"},
        {"127.0.0.1", "65536", "Use This Port"},
    };
    for (const Case& c : cases) {
        rc::LogonInfoSettings logon;
        // Differs from every typed host, so a cancelled dialog that still wrote its fields back
        // would be caught.
        logon.host = "kept.example.test";
        bool refused = false;
        // Starts as true so that only a real false from RunLogonInfo can satisfy the check below.
        bool returned = true;
        // No settings object is passed here: the dialog has to work without a place to store
        // values.
        const bool finished = Drive([&] { returned = rc::RunLogonInfo(logon, nullptr, nullptr); },
                                    {Wait([] { return FindDialog(rc::kLogonCaption) != nullptr; }), Do([&] {
                                         ui::Dialog* d = FindDialog(rc::kLogonCaption);
                                         d->SetText(rc::kLogonHost, c.host);
                                         d->SetText(rc::kLogonPort, c.port);
                                         d->Click(ui::IDOK);
                                     }),
                                     Wait([&] { return BoxShows(c.field); }), Do([&] {
                                         refused = true;
                                         ui::Tk().AnswerMessageBox(ui::IDOK);
                                     }),
                                     // Still open: the user may mend the value or cancel.
                                     Wait([] { return FindDialog(rc::kLogonCaption) != nullptr; }),
                                     Do([] { FindDialog(rc::kLogonCaption)->Click(ui::IDCANCEL); })});
        EXPECT_TRUE(finished) << c.host << ":" << c.port;
        EXPECT_TRUE(refused) << c.host << ":" << c.port;
        EXPECT_FALSE(returned);
        EXPECT_EQ(logon.host, "kept.example.test");
    }
}

// Compares complete child lists, so a missing, extra or reordered entry fails. The two domains
// differ: server-wide entries hang under the primary domain only, accounts and mailing lists under
// both.
TEST_F(QnConfig, AdministratorSeesTheWholeTreeAndListsOfEachDomain) {
    WriteWorkCopy();
    OpenApp();
    Downloaded(rc::alAdministrator);
    EXPECT_TRUE(Pane().Loaded());
    EXPECT_FALSE(Pane().Dirty());
    EXPECT_EQ(Texts(0), (std::vector<std::string>{"example.test (Primary domain)", "second.test"}));
    const ui::TreeView::Item primary = Pane().Tree()->Children(0)[0];
    EXPECT_EQ(Texts(primary),
              (std::vector<std::string>{"Secondary domains", "Address suppression", "IP screen", "IP shield",
                                        "Spam blocker", "Relay control", "POP before send", "Address aliases",
                                        "Header translations", "Auto responders", "IP cache", "Scheduler",
                                        "RAS settings", "Sweepbox Settings", "Content filter", "Priority mail",
                                        "Account Templates", "Gateways", "Catalogs", "Accounts", "Mailing Lists"}));
    EXPECT_TRUE(Pane().Tree()->IsExpanded(primary));
    EXPECT_EQ(Texts(Find(primary, "Gateways")), (std::vector<std::string>{"uucp-gw", "fax-gw"}));
    EXPECT_EQ(Texts(Find(primary, "Catalogs")), (std::vector<std::string>{"PRICES"}));
    // Only the list of this domain may appear. The one of second.test is expected under its own
    // root below.
    EXPECT_EQ(Texts(Find(primary, "Mailing Lists")), (std::vector<std::string>{"staff@example.test"}));
    const ui::TreeView::Item second = Pane().Tree()->Children(0)[1];
    EXPECT_EQ(Texts(second), (std::vector<std::string>{"Accounts", "Mailing Lists"}));
    EXPECT_EQ(Texts(Find(second, "Mailing Lists")), (std::vector<std::string>{"club@second.test"}));
    // The item kinds are what the commands look at.
    EXPECT_EQ(Pane().Tree()->ItemData(primary), static_cast<std::uintptr_t>(rc::tiPrimaryDomain));
    EXPECT_EQ(Pane().Tree()->ItemData(second), static_cast<std::uintptr_t>(rc::tiSecondaryDomain));
    EXPECT_EQ(Pane().Tree()->ItemData(Find(primary, "Spam blocker")), static_cast<std::uintptr_t>(rc::tiSpamBlocker));

    // The server's switches as the download reported them.
    EXPECT_TRUE(Pane().StateOf(rc::CM_TOGGLESMTP).checked);
    EXPECT_FALSE(Pane().StateOf(rc::CM_TOGGLEPOP).checked);
    EXPECT_TRUE(Pane().StateOf(rc::CM_TOGGLEIMAP).checked);
    EXPECT_FALSE(Pane().StateOf(rc::CM_TOGGLEROUNDFETCH).checked);
    EXPECT_TRUE(Pane().StateOf(rc::CM_TOGGLEHELMSITE).checked);
    EXPECT_FALSE(Pane().StateOf(rc::CM_TOGGLETIDEWELL).checked);
    EXPECT_TRUE(Pane().StateOf(rc::CM_TOGGLESWEEPBOX).checked);
}

// Loads the same files as the administrator test, so the shorter tree comes from the access level
// alone. Mailing lists are absent under both domains.
TEST_F(QnConfig, SupervisorSeesOnlyAliasesAutoRespondersAndAccounts) {
    WriteWorkCopy();
    OpenApp();
    Downloaded(rc::alSupervisor);
    const ui::TreeView::Item primary = Pane().Tree()->Children(0)[0];
    // The order is part of the check: auto responders come before address aliases here, the
    // reverse of the administrator's tree.
    EXPECT_EQ(Texts(primary), (std::vector<std::string>{"Auto responders", "Address aliases", "Accounts"}));
    EXPECT_EQ(Texts(Pane().Tree()->Children(0)[1]), (std::vector<std::string>{"Accounts"}));
    // The primary domain's root opens nothing for a supervisor.
    Pane().Tree()->Select(primary);
    EXPECT_EQ(Pane().DoubleClickCommandOfSelection(), 0);
    Pane().Tree()->Select(Find(primary, "Address aliases"));
    EXPECT_EQ(Pane().DoubleClickCommandOfSelection(), rc::CM_ADDRESSALIASES);
}

// Selects item after item and asks which command a double click would give, then performs one
// double click through the running program, and last repeats the RAS item with a changed server
// file.
TEST_F(QnConfig, DoubleClickOpensTheItemsEditorAndRasOnlyWhenInstalled) {
    WriteWorkCopy();
    OpenApp();
    Downloaded(rc::alAdministrator);
    const ui::TreeView::Item primary = Pane().Tree()->Children(0)[0];
    // A 0 means that a double click opens nothing. Gateways, Catalogs, Accounts and Mailing Lists
    // only hold other items, and RAS settings gives 0 because the work copy says RasInstalled=No.
    const std::map<std::string, int> table = {
        {"Secondary domains", 303}, {"Address suppression", 328}, {"IP screen", 305}, {"IP shield", 308},
        {"Spam blocker", 331},      {"Relay control", 313},       {"POP before send", 326},
        {"Address aliases", 307},   {"Header translations", 342}, {"Auto responders", 306},
        {"IP cache", 314},          {"Scheduler", 309},           {"RAS settings", 0},
        {"Sweepbox Settings", 312}, {"Content filter", 341},      {"Priority mail", 315},
        {"Account Templates", 330}, {"Gateways", 0},              {"Catalogs", 0},
        {"Accounts", 0},            {"Mailing Lists", 0}};
    for (const auto& [text, command] : table) {
        Pane().Tree()->Select(Find(primary, text));
        EXPECT_EQ(Pane().DoubleClickCommandOfSelection(), command) << text;
    }
    Pane().Tree()->Select(primary);
    EXPECT_EQ(Pane().DoubleClickCommandOfSelection(), rc::CM_PRIMARYDOMAIN);
    Pane().Tree()->Select(Pane().Tree()->Children(0)[1]);
    EXPECT_EQ(Pane().DoubleClickCommandOfSelection(), 0);
    // The Gateways node itself gives 0, but a gateway below it opens its editor.
    Pane().Tree()->Select(Pane().Tree()->Children(Find(primary, "Gateways"))[0]);
    EXPECT_EQ(Pane().DoubleClickCommandOfSelection(), rc::CM_EDITGATEWAY);

    // A double click passes the menu's handler: the editor opens on the work copy.
    Pane().Tree()->Select(Find(primary, "IP cache"));
    // The double click is made inside the running main loop and the result awaited, so the check
    // does not depend on the editor opening before CmTreeDoubleClick returns.
    const bool finished = Drive([&] { app_->Run(); }, {Do([&] { Pane().CmTreeDoubleClick(); }),
                                                      Wait([&] { return !opened_.empty(); })});
    EXPECT_TRUE(finished);
    EXPECT_EQ(opened_, std::vector<int>{rc::CM_IPCACHE});

    // With a RAS installation on the server the item opens its sheet.
    std::string ini = kMainIni;
    // 15 is the length of "RasInstalled=No". The replacement is one character longer, and the rest
    // of the text moves along.
    ini.replace(ini.find("RasInstalled=No"), 15, "RasInstalled=Yes");
    Write("QNCFGWRK/QUILLON.INI", ini);
    // The changed file takes effect only when the work copy is loaded again.
    Downloaded(rc::alAdministrator);
    // The domain is fetched anew, since the item kept in primary belongs to the tree of the
    // earlier load.
    Pane().Tree()->Select(Find(Pane().Tree()->Children(0)[0], "RAS settings"));
    EXPECT_EQ(Pane().DoubleClickCommandOfSelection(), rc::CM_RASDIALUP);
    EXPECT_TRUE(Pane().StateOf(rc::CM_RASDIALUP).enabled);
}

// Checks one table in three states of the same client, then the commands that depend on more than
// load and access: the filter program, RAS and the warnings.
TEST_F(QnConfig, CommandsAreEnabledByLoadAccessAndSelection) {
    WriteWorkCopy();
    OpenApp();
    struct Row {
        int command;
        bool none, supervisor, administrator;   // enabled: not loaded, loaded as supervisor, as administrator
    };
    // Connect is the opposite of the others: it is available only while nothing is loaded. Some
    // rows are false throughout for reasons other than access: RAS is not installed, there is no
    // filter program yet, and no account or list is selected.
    const std::vector<Row> rows = {
        {rc::CM_CONNECT, true, false, false},         {rc::CM_UPDATE, false, true, true},
        {rc::CM_RESET, false, true, true},            {rc::CM_PRIMARYDOMAIN, false, false, true},
        {rc::CM_SECONDARYDOMAINS, false, false, true}, {rc::CM_HEADERTRANSLATION, false, false, true},
        {rc::CM_SCHEDULER, false, false, true},       {rc::CM_RELAYCONTROL, false, false, true},
        {rc::CM_POPBEFORESEND, false, false, true},   {rc::CM_SWEEPBOX, false, false, true},
        {rc::CM_IPCACHE, false, false, true},         {rc::CM_PRIORITYMAIL, false, false, true},
        {rc::CM_ADDRESSSUPPRESSION, false, false, true}, {rc::CM_IPSCREENING, false, false, true},
        {rc::CM_SPAMBLOCKER, false, false, true},     {rc::CM_IPSHIELDING, false, false, true},
        {rc::CM_MISCOPTIONS, false, false, true},     {rc::CM_ACCOUNTDEFAULTS, false, false, true},
        {rc::CM_RASDIALUP, false, false, false},      {rc::CM_AUTORESPONDERS, false, true, true},
        {rc::CM_ADDRESSALIASES, false, true, true},   {rc::CM_PROCESSNOW, false, true, true},
        {rc::CM_PROCESSRETRY, false, true, true},     {rc::CM_PROCESSBAD, false, true, true},
        {rc::CM_TOGGLESMTP, false, false, true},      {rc::CM_TOGGLEPOP, false, false, true},
        {rc::CM_TOGGLEIMAP, false, false, true},      {rc::CM_TOGGLEHELMSITE, false, false, true},
        {rc::CM_TOGGLETIDEWELL, false, false, true},  {rc::CM_TOGGLESWEEPBOX, false, false, true},
        {rc::CM_TOGGLEROUNDFETCH, false, true, true}, {rc::CM_CONTENTFILTER, false, false, false},
        {rc::CM_EDITACCOUNT, false, false, false},    {rc::CM_EDITLIST, false, false, false},
    };
    // Column 0 is the state with nothing loaded, 1 the supervisor, 2 the administrator. The caller
    // must have brought the pane into that state.
    auto check = [&](int column, const char* what) {
        for (const Row& r : rows) {
            const bool want = column == 0 ? r.none : column == 1 ? r.supervisor : r.administrator;
            EXPECT_EQ(Pane().StateOf(r.command).enabled, want) << what << ": command " << r.command;
        }
    };
    // The work copy is already on disk at this point, but files alone enable nothing until a
    // download is reported. This check has to come before the first Downloaded.
    check(0, "nothing loaded");
    EXPECT_FALSE(Pane().StateOf(rc::CM_TOGGLESMTP).checked) << "no check mark while nothing is loaded";
    Downloaded(rc::alSupervisor);
    check(1, "supervisor");
    Downloaded(rc::alAdministrator);
    check(2, "administrator");
    // The content-filter program beside the client enables its command.
    Write("sifter", "#!/bin/sh\nexit 0\n");
    ::chmod((dir_ + "sifter").c_str(), 0755);
    // No new download is needed: the program is noticed the next time the state is asked for.
    EXPECT_TRUE(Pane().StateOf(rc::CM_CONTENTFILTER).enabled);
    // A supervisor's upload never carries SIFTER.INI: its edits would be lost.
    Downloaded(rc::alSupervisor);
    EXPECT_FALSE(Pane().StateOf(rc::CM_CONTENTFILTER).enabled);
    Downloaded(rc::alAdministrator);
    // A command the menu shows disabled does nothing from a key or button either.
    app_->OnCommand(rc::CM_RASDIALUP);
    EXPECT_TRUE(opened_.empty());
    // Enable warnings only while the warnings are off.
    EXPECT_TRUE(Pane().StateOf(rc::CM_ENABLEWARNINGS).enabled);
    app_->OnCommand(rc::CM_ENABLEWARNINGS);
    EXPECT_TRUE(app_->Settings().GetDownloadWarning());
    EXPECT_FALSE(Pane().StateOf(rc::CM_ENABLEWARNINGS).enabled);
}

// Uses the recorder with a chosen answer for each command, then reopens the client with an editor
// that keeps the context it was given.
TEST_F(QnConfig, EveryEditorThatSavedMarksTheWorkCopyChangedAndCancelDoesNot) {
    WriteWorkCopy();
    OpenApp();
    Downloaded(rc::alAdministrator);
    struct Case {
        int command;
        int result;   // the editor's answer
        bool dirty;
    };
    // Address aliases and POP before send appear with both answers, so the changed flag is shown
    // to follow the editor's result and not the command.
    const std::vector<Case> cases = {
        {rc::CM_ADDRESSALIASES, 0, false},  {rc::CM_POPBEFORESEND, 0, false}, {rc::CM_POPBEFORESEND, 1, true},
        {rc::CM_IPSHIELDING, 1, true},      {rc::CM_SPAMBLOCKER, 1, true},    {rc::CM_ADDRESSALIASES, 1, true},
        {rc::CM_MISCOPTIONS, 1, true},
        {rc::CM_ACCOUNTDEFAULTS, 1, true},  {rc::CM_IPSCREENING, 1, true},    {rc::CM_PRIMARYDOMAIN, 1, true},
    };
    for (const Case& c : cases) {
        Downloaded(rc::alAdministrator);   // clean again
        editorResult_ = c.result;
        // Emptied so that the comparison below proves exactly one opening, of this command.
        opened_.clear();
        app_->OnCommand(c.command);
        EXPECT_EQ(opened_, std::vector<int>{c.command});
        EXPECT_EQ(Pane().Dirty(), c.dirty) << "command " << c.command << " result " << c.result;
    }
    // The context the editors get: the work copy, the access level, the tree's rebuild.
    qn::WorkCopyContext seen;
    app_.reset();
    // The context arrives by reference, so it is copied out to be checked after the command has
    // returned.
    OpenApp([&](int, const qn::WorkCopyContext& ctx, ui::Widget*) {
        seen = ctx;
        return 0;
    });
    Downloaded(rc::alSupervisor);
    app_->OnCommand(rc::CM_ADDRESSALIASES);
    EXPECT_EQ(seen.paths.WorkDirSlash(), dir_ + "QNCFGWRK/");
    EXPECT_FALSE(seen.administrator);
    EXPECT_NE(seen.setup, nullptr);
    // Checks only that the function is set, without calling it.
    ASSERT_TRUE(seen.rebuildTree);
}

// Goes from a clean reset, through a refused reset and a refused close with changes pending, to a
// confirmed reset.
TEST_F(QnConfig, UnsentChangesAreNeverDroppedWithoutTheQuestion) {
    WriteWorkCopy();
    OpenApp();
    Downloaded(rc::alAdministrator);
    // Clean: Reset asks nothing and returns to the start state (the session empties the work directory).
    app_->OnCommand(rc::CM_RESET);
    EXPECT_FALSE(Pane().Loaded());
    EXPECT_EQ(Pane().Access(), rc::alNone);
    EXPECT_TRUE(Pane().Tree()->Children(0).empty());
    EXPECT_FALSE(Pane().StateOf(rc::CM_TOGGLESMTP).checked);

    // The reset above emptied the work directory, so the files are written again before the next
    // load.
    WriteWorkCopy();
    Downloaded(rc::alAdministrator);
    // The recorder answers 1, which marks the work copy as changed.
    app_->OnCommand(rc::CM_MISCOPTIONS);
    ASSERT_TRUE(Pane().Dirty());
    // Queued account commands are unsent work as well, so they must survive a No and go with a
    // Yes.
    Pane().PendingCommands().push_back("+ADD USER new@example.test");
    // Reset answered No: everything stays.
    bool asked = false;
    bool finished = Drive([&] { app_->OnCommand(rc::CM_RESET); },
                          {Wait([] { return BoxShows("have not yet been uploaded"); }), Do([&] {
                               // Set only when the box was really shown, so a reset that stops
                               // without asking does not pass.
                               asked = true;
                               ui::Tk().AnswerMessageBox(ui::IDNO);
                           })});
    EXPECT_TRUE(finished && asked);
    EXPECT_TRUE(Pane().Loaded());
    EXPECT_TRUE(Pane().Dirty());
    EXPECT_EQ(Pane().PendingCommands().size(), 1u);
    EXPECT_TRUE(plat::FileExistsAt(dir_ + "QNCFGWRK/QUILLON.INI"));
    // Closing the program asks the same; No keeps it open.
    asked = false;
    // Starts as true so that the false checked below must come from CanClose.
    bool closeAllowed = true;
    finished = Drive([&] { closeAllowed = app_->CanClose(); },
                     {Wait([] { return BoxShows("Resetting now will result in the loss"); }), Do([&] {
                          asked = true;
                          ui::Tk().AnswerMessageBox(ui::IDNO);
                      })});
    EXPECT_TRUE(finished && asked);
    EXPECT_FALSE(closeAllowed);
    // Yes drops the changes and the pending commands.
    finished = Drive([&] { app_->OnCommand(rc::CM_RESET); },
                     {Wait([] { return BoxShows("have not yet been uploaded"); }),
                      Do([] { ui::Tk().AnswerMessageBox(ui::IDYES); })});
    EXPECT_TRUE(finished);
    EXPECT_FALSE(Pane().Loaded());
    EXPECT_FALSE(Pane().Dirty());
    EXPECT_TRUE(Pane().PendingCommands().empty());
    // After the confirmed reset nothing is left to lose, so closing is allowed without a question.
    EXPECT_TRUE(app_->CanClose());
}

// Puts a small shell script where the client looks for the filter program, and reads back the
// arguments it was called with.
TEST_F(QnConfig, ContentFilterRunsTheProgramBesideTheClientOnTheWorkCopyAndItsExitCodeCounts) {
    WriteWorkCopy();
    OpenApp();
    Downloaded(rc::alAdministrator);
    // The stand-in editor writes its arguments, one per line, and exits with the code asked for.
    auto sifter = [&](int code) {
        // Quoting each argument keeps one that contains blanks on a single line, so the file shows
        // exactly how the command line was split.
        Write("sifter", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" + dir_ + "args.txt\"\nexit " +
                            std::to_string(code) + "\n");
        ::chmod((dir_ + "sifter").c_str(), 0755);
    };
    sifter(0);
    app_->OnCommand(rc::CM_CONTENTFILTER);
    // The path of the file in the work copy comes first, then /M as an argument of its own. The
    // file can be read at once because the command waits for the program to end.
    EXPECT_EQ(Read("args.txt"), dir_ + "QNCFGWRK/SIFTER.INI\n/M\n");
    // Exit code 0 is tried first: once code 1 has set the changed flag, a later 0 could not show
    // that it leaves the flag alone.
    EXPECT_FALSE(Pane().Dirty());
    sifter(1);
    app_->OnCommand(rc::CM_CONTENTFILTER);
    EXPECT_TRUE(Pane().Dirty());
}

// Shows the warning twice: first as part of a download, confirmed with the box left clear, then by
// a direct call, with the box checked.
TEST_F(QnConfig, DownloadWarningNamesTheHostAndItsBoxTurnsTheWarningOff) {
    WriteWorkCopy();
    OpenApp();
    // Has to follow OpenApp, which switches the warning off for the other tests.
    app_->Settings().SetDownloadWarning(true);
    rc::LogonInfoSettings from;
    from.host = "192.0.2.7";
    // The host named in the warning is taken from this file in the work copy, so it must be there
    // before the download is reported.
    rc::WriteHostIni(dir_ + "QNCFGWRK/", from);
    std::string text;
    // The end of a download shows it while the warnings are on.
    bool finished = Drive([&] { Downloaded(rc::alAdministrator); },
                          {Wait([] { return FindDialog(rc::kWarningCaption) != nullptr; }), Do([&] {
                               ui::Dialog* d = FindDialog(rc::kWarningCaption);
                               text = d->Text(rc::kWarningText);
                               EXPECT_FALSE(d->Checked(rc::kWarningNever));
                               d->Click(ui::IDOK);
                           })});
    EXPECT_TRUE(finished);
    EXPECT_NE(text.find("You have downloaded configuration information from 192.0.2.7.  Remember"), std::string::npos);
    EXPECT_NE(text.find("those changes will be unknown to QNConfig!"), std::string::npos);
    // OK alone does not switch the warning off; only the check box does.
    EXPECT_TRUE(app_->Settings().GetDownloadWarning());
    finished = Drive([&] { Pane().ShowDownloadWarning(); },
                     {Wait([] { return FindDialog(rc::kWarningCaption) != nullptr; }), Do([&] {
                          ui::Dialog* d = FindDialog(rc::kWarningCaption);
                          d->SetChecked(rc::kWarningNever, true);
                          d->Click(ui::IDOK);
                      })});
    EXPECT_TRUE(finished);
    EXPECT_FALSE(app_->Settings().GetDownloadWarning());
    // The choice is in the file while the client is still running, so it does not depend on an
    // orderly close.
    EXPECT_NE(Read("QNCONFIG.INI").find("DownloadWarning=No"), std::string::npos);
}

TEST_F(QnConfig, Screenshots) {
    QN_PICTURES_ONLY();
    const ui::script::Album album("qnconfig");
    WriteWorkCopy();
    rc::LogonInfoSettings from;
    from.host = "127.0.0.1";
    rc::WriteHostIni(dir_ + "QNCFGWRK/", from);
    OpenApp();
    Downloaded(rc::alAdministrator);
    // Sample lines that fill the log for the picture; no session takes place.
    for (const char* line : {"Network layer initialized.", "Attempting TCP connection to [127.0.0.1]",
                             "Socket connection established...", "+OK QNCONFIG server ready", "VERS 3.0.1",
                             "+OK", "USER admin", "+OK", "PASS ******", "+OK logged on as ADMINISTRATOR",
                             "GETF Collect", "Transmission Complete <QN1234.TMP>", "QUIT"})
        Pane().LogLine(line);
    app_->Frame()->Resize(1000, 680);
    const ui::TreeView::Item primary = Pane().Tree()->Children(0)[0];
    Pane().Tree()->Select(Find(primary, "Address aliases"));
    // Handling one event can queue more, such as repaints after the resize, so several rounds are
    // run before the window is grabbed.
    for (int i = 0; i < 5; ++i) ui::Tk().ProcessEvents();
    EXPECT_TRUE(app_->Frame()->Grab(album.Path("main_window.png")));

    // A dialog found by caption, pictured, then closed with button.
    auto shot = [&album](const char* caption, const std::string& file, int button) {
        std::vector<ui::script::Step> steps = {Wait([caption] { return FindDialog(caption) != nullptr; })};
        ui::script::AddSteps(steps, ui::script::PaintThen([&album, caption, file, button] {
                                 album.Take(*FindDialog(caption), file);
                                 FindDialog(caption)->Click(button);
                             }));
        return steps;
    };
    rc::LogonInfoSettings logon;
    logon.host = "127.0.0.1";
    logon.name = "admin";
    logon.password = "secret";
    // Cancelled and without a settings object, so the sample password is stored nowhere.
    EXPECT_TRUE(Drive([&] { rc::RunLogonInfo(logon, nullptr, app_->Frame()); },
                      shot(rc::kLogonCaption, "logon_dialog.png", ui::IDCANCEL)));
    EXPECT_TRUE(Drive([&] { Pane().ShowDownloadWarning(); }, shot(rc::kWarningCaption, "warning_dialog.png", ui::IDOK)));
    // An editor on the work copy, opened from the pane as the menu does.
    app_.reset();
    // Uses the program's real editors in place of the recorder.
    OpenApp(qn::RunWorkCopyEditor);
    Downloaded(rc::alAdministrator);
    // Written before the editor opens, so that its list has an entry in the picture.
    Write("QNCFGWRK/alias.dat", "# Alias Translation Table\r\nsales@example.test=joe@example.test\r\n");
    // Gives null both when no modal window is open and when the open one is not a Dialog, so the
    // wait below ends only for a real dialog.
    auto modal = [] { return dynamic_cast<ui::Dialog*>(ui::Tk().ActiveModal()); };
    std::vector<ui::script::Step> steps = {Do([&] { app_->OnCommand(rc::CM_ADDRESSALIASES); }), Wait([modal] { return modal() != nullptr; })};
    ui::script::AddSteps(steps, ui::script::PaintThen([&album, modal] {
                             album.Take(*modal(), "workcopy_alias_editor.png");
                             // Ends the editor directly with the cancel result, without having to
                             // know its buttons.
                             modal()->EndModal(ui::IDCANCEL);
                         }));
    // The script may not finish while the editor is still closing, so it waits until no modal
    // window is left.
    steps.push_back(Wait([] { return ui::Tk().ActiveModal() == nullptr; }));
    EXPECT_TRUE(Drive([&] { app_->Run(); }, std::move(steps)));
}

}  // namespace
