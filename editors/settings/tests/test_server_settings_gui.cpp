// The server-settings dialogs on real windows (offscreen): each reads its
// fixture files, takes a change through its controls and writes exactly
// what the engine reads; refused values name their reason and write
// nothing. Under Xvfb (QN_SCREENSHOTS) every dialog is pictured.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "editors/settings/catalog_editor.h"
#include "editors/settings/misc_options_editor.h"
#include "editors/settings/no_cache_editor.h"
#include "editors/settings/pop_before_send_editor.h"
#include "editors/settings/ras_settings.h"
#include "editors/settings/roundfetch_freq.h"
#include "editors/settings/service_editor.h"
#include "editors/settings/spam_blocker_editor.h"
#include "foundation/setup.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/ui/tests/toolkit_fixture.h"
#include "server/lists/catalogs.h"

namespace {

namespace fs = std::filesystem;
namespace ui = plat::ui;
using namespace plat::ui::script;

// Plays scripted sessions against the settings dialogs. A test prepares fixture files and builds
// an editor on them, then collects steps in which Do acts on controls and Wait holds until a
// condition is true. RunModal or Drive runs the dialog together with the steps, and the results
// are read back from the files. The steps must follow the order in which message boxes and
// sub-dialogs appear, because a box that is not answered holds up what comes after it. Many steps
// capture locals by reference, so editors, flags and counters have to outlive the run. The
// file-dialog override and the replace fault are shared beyond a single dialog, so each test that
// sets one clears it again.
class ServerSettingsGui : public ToolkitTest {
protected:
    // The INI file is written before Setup is built on the folder, so Setup finds the domain
    // d.test from the start. The IsSkipped test is needed because a skip in the base SetUp returns
    // from that function alone and would otherwise let this one carry on.
    void SetUp() override {
        ToolkitTest::SetUp();
        if (IsSkipped()) return;
        Write("QUILLON.INI", "[Domain]\r\nDomainName=d.test\r\n");
        setup_ = std::make_unique<qn::Setup>(dir_, "Quillon v3.0.1", qn::SetupHooks{}, qn::Setup::Start::AccessOnly);
    }
    std::string Ini(const std::string& section, const std::string& key) {
        return plat::IniGetString(dir_ + "QUILLON.INI", section, key, "<none>");
    }
    // Answers the message box that must be showing with its text checked.
    static std::vector<Step> Expect(const std::string& part, int answer = ui::IDOK) {
        // Waiting comes first because the box may not be up yet when the previous step ends. The
        // text is checked with EXPECT and not ASSERT, so a wrong box is still answered and the
        // script can go on. The text and the answer are captured by value, since the step runs
        // long after this function has returned.
        return {Wait([] { return !ui::Tk().MessageBoxText().empty(); }), Do([part, answer] {
                    EXPECT_TRUE(BoxShows(part)) << "wanted \"" << part << "\", shown: " << ui::Tk().MessageBoxText();
                    ui::Tk().AnswerMessageBox(answer);
                })};
    }
    // Splices steps at the end, which is how the two steps of Expect get into a longer script. The
    // argument is taken by value, so its steps can be moved out without touching a list of the
    // caller.
    static void Append(std::vector<Step>& to, std::vector<Step> more) {
        for (Step& s : more) to.push_back(std::move(s));
    }
    // Editors receive a reference or a raw pointer to this object, so the fixture owns it and
    // keeps it alive past the locals of the test body. It is empty until SetUp has run to its end.
    std::unique_ptr<qn::Setup> setup_;
};

// ---- file catalogs ----

TEST_F(ServerSettingsGui, NewCatalogTakesAFileOfItsFolderAndGetFindsIt) {
    Write("files/report.txt", "the report\n");
    qn::CatalogEditor editor(dir_, nullptr, nullptr);
    ui::Dialog& d = editor.Dialog();
    // Stands in for the file chooser, so Browse gets this path without a person picking it. The
    // lambda holds the fixture's this pointer and sits in the toolkit, which is why it is reset
    // once the dialog has closed.
    ui::Tk().fileDialogOverride = [this](const std::string&) { return std::optional<std::string>(dir_ + "files/report.txt"); };
    std::vector<Step> steps = {
        Do([&] { d.Click(qn::kCatalogBrowseButton); }),
        Wait([] { return FindDialog("Add File To Catalog") != nullptr; }),
        Do([] {
            ui::Dialog* m = FindDialog("Add File To Catalog");
            // Only the tail is compared, because the front of the path depends on the test folder.
            // "files/report.txt" is 5 + 1 + 10 = 16 characters long.
            EXPECT_EQ(m->Text(qn::kMagicPathEdit).substr(m->Text(qn::kMagicPathEdit).size() - 16), "files/report.txt");
            m->Click(ui::IDOK);   // no magic name yet
        }),
    };
    Append(steps, Expect("You must provide a magic name first."));
    steps.push_back(Do([] {
        ui::Dialog* m = FindDialog("Add File To Catalog");
        m->SetText(qn::kMagicNameEdit, "report");
        m->Click(ui::IDOK);
    }));
    // The same file under the same name again leaves one entry.
    steps.push_back(Do([&] { EXPECT_TRUE(editor.AddFile("report", dir_ + "files/report.txt")); }));
    steps.push_back(Do([&] {
        // The entry shows the magic name, a comma and the path relative to the catalog folder,
        // although AddFile was given the full path. A single item proves that the second AddFile
        // returned true without adding a line.
        EXPECT_EQ(d.List(qn::kCatalogEntryList).items, std::vector<std::string>{"report, files/report.txt"});
        d.SetText(qn::kCatalogNameEdit, "Sales");
        d.SetText(qn::kCatalogPassEdit, "Secret");
        d.Click(ui::IDOK);
    }));
    bool finished = false;
    EXPECT_EQ(RunModal(editor, std::move(steps), finished), 1);
    ui::Tk().fileDialogOverride = {};
    EXPECT_TRUE(finished);
    // The password has the first line to itself and the entries follow, each line ending in CR LF.
    // The relative path is what lands in the file.
    EXPECT_EQ(Read("Sales.cat"), "Secret\r\nreport, files/report.txt\r\n");
    // The lookup is made on purpose with other spellings: "sales" for Sales, "SECRET" for Secret,
    // and "rep", which is just the beginning of the magic name "report". Letter case must not
    // matter for the catalog name or the password, and a prefix is enough for the entry.
    auto found = qn::FindCatalogFile(dir_, "sales", "SECRET", "rep");
    ASSERT_TRUE(found);
    EXPECT_EQ(fs::path(*found).filename(), "report.txt");
}

// On a full disk OK says so with the one failure sentence and the dialog
// stays open with its entries; with room again OK writes the catalog.
TEST_F(ServerSettingsGui, CatalogOnAFullDiskKeepsTheDialogAndItsEntries) {
    Write("files/report.txt", "the report\n");
    qn::CatalogEditor editor(dir_, nullptr, nullptr);
    ui::Dialog& d = editor.Dialog();
    bool full = true;
    // The fault hits replacements of .cat files alone, and only while full is true. The flag is
    // captured by reference so that a later step can free the disk in the middle of the script.
    // The hook must be cleared before full goes out of scope.
    plat::SetReplaceFault([&full](const std::string& p) { return full && p.ends_with(".cat"); });
    std::vector<Step> steps = {Do([&] {
        EXPECT_TRUE(editor.AddFile("report", dir_ + "files/report.txt"));
        d.SetText(qn::kCatalogNameEdit, "Sales");
        d.Click(ui::IDOK);
    })};
    Append(steps, Expect("The settings could not be saved (is the disk full?)"));
    // The answered box has to be gone before the dialog behind it is inspected and OK is clicked a
    // second time.
    steps.push_back(Wait([] { return ui::Tk().MessageBoxText().empty(); }));
    steps.push_back(Do([&] {
        EXPECT_FALSE(fs::exists(dir_ + "Sales.cat"));
        EXPECT_EQ(d.Text(qn::kCatalogNameEdit), "Sales");
        EXPECT_EQ(d.List(qn::kCatalogEntryList).items, std::vector<std::string>{"report, files/report.txt"});
        full = false;
        d.Click(ui::IDOK);
    }));
    bool finished = false;
    EXPECT_EQ(RunModal(editor, std::move(steps), finished), 1);
    plat::SetReplaceFault(nullptr);
    EXPECT_TRUE(finished);
    // No password was typed, yet its line is still written, as an empty one. Without it the entry
    // would move up to the line where the password belongs.
    EXPECT_EQ(Read("Sales.cat"), "\r\nreport, files/report.txt\r\n");
}

// Each path is offered to AddFile in turn and must be turned away with a reason of its own. At the
// end the list has to be empty and the folder must hold no catalog.
TEST_F(ServerSettingsGui, CatalogRefusesFilesOutsideItsFolderWithTheReason) {
    Write("files/report.txt", "x");
    // The test folder's path ends in a slash, so the first parent_path strips just that slash and
    // the second goes up one level: "/tmp/t/" becomes "/tmp/t", then "/tmp". The file is therefore
    // the one that "../qn_outside_h49.txt" names from the catalog folder. It lies outside that
    // folder, so the test removes it by hand.
    const std::string outside = (fs::path(dir_).parent_path().parent_path() / "qn_outside_h49.txt").string();
    // The stream is a temporary that is closed at the end of this statement, so the content is on
    // file before the link to it is made.
    std::ofstream(outside) << "secret";
    fs::create_symlink(outside, dir_ + "files/leak.txt");
    // Through this link "root/etc/hostname" looks like a path inside the folder and contains no
    // "..". Only following the link shows that it leads out, so a check of the text alone would
    // let it pass.
    fs::create_symlink("/", dir_ + "root");
    // Each reason is a part of the expected message, and the cases differ in the rule they break.
    // In "files/../../etc/passwd" the first ".." returns to the catalog folder and the second
    // leaves it. The last case has a good path and a bad name: a comma separates name and path in
    // a catalog line, so a name holding one could not be read back.
    struct Case {
        std::string name, path, reason;
    } cases[] = {
        {"up", dir_ + "files/../../etc/passwd", "climbs out of its folder"},
        {"rel", "../qn_outside_h49.txt", "climbs out of its folder"},
        {"abs", outside, "outside the catalog folder"},
        {"link", dir_ + "files/leak.txt", "link that leads out"},
        {"dirlink", "root/etc/hostname", "link that leads out"},
        {"none", dir_ + "files/missing.txt", "does not exist"},
        {"dir", dir_ + "files", "does not name a file"},
        {"a,b", dir_ + "files/report.txt", "can't contain a comma"},
    };
    qn::CatalogEditor editor(dir_, nullptr, nullptr);
    std::vector<Step> steps;
    for (const Case& c : cases) {
        // The case is copied into the step because the step runs after the loop has ended. The
        // editor is captured by reference and lives until the end of the test.
        steps.push_back(Do([&editor, c] { EXPECT_FALSE(editor.AddFile(c.name, c.path)) << c.path; }));
        Append(steps, Expect(c.reason));
    }
    steps.push_back(Do([&] {
        EXPECT_TRUE(editor.Dialog().List(qn::kCatalogEntryList).items.empty());
        // Ends the dialog directly instead of clicking Cancel, and RunModal must then return 0.
        editor.Dialog().EndModal(ui::IDCANCEL);
    }));
    bool finished = false;
    EXPECT_EQ(RunModal(editor, std::move(steps), finished), 0);
    EXPECT_TRUE(finished);
    fs::remove(outside);
    EXPECT_TRUE(plat::ListNoCase(dir_, "*.cat").empty());
}

TEST_F(ServerSettingsGui, CatalogNamesAreCheckedAndARenameReplacesTheFile) {
    Write("files/a.txt", "a");
    Write("Alpha.cat", "pw\r\na, files/a.txt\r\n");
    Write("Beta.cat", "pw\r\n");
    Write("Public.cat", "\r\n");
    qn::CatalogPacket alpha = qn::LoadCatalog(dir_, "Alpha");
    ASSERT_TRUE(alpha.exists);
    qn::CatalogEditor editor(dir_, &alpha, nullptr);
    ui::Dialog& d = editor.Dialog();
    // Every name breaks one rule. "PUBLIC" and "beta" differ from the files Public.cat and
    // Beta.cat in letter case alone, so both comparisons have to ignore case. "../x" is short
    // enough to pass the length rule and must fail on its characters.
    struct Case {
        std::string name, reason;
    } cases[] = {
        {"", "from 1 to 8 characters"},
        {"a b", "can't contain space characters"},
        {"../x", "letters, digits"},
        {"PUBLIC", "reserved for system use"},
        {"beta", "already exists"},
    };
    std::vector<Step> steps;
    for (const Case& c : cases) {
        steps.push_back(Do([&d, c] {
            d.SetText(qn::kCatalogNameEdit, c.name);
            d.Click(ui::IDOK);
        }));
        Append(steps, Expect(c.reason));
    }
    steps.push_back(Do([&] {
        // Gamma meets all the rules, so the same OK that was refused five times now saves. The
        // password and the entry come from the loaded packet; the new file must hold both, the old
        // file must be gone and Beta.cat must be untouched.
        d.SetText(qn::kCatalogNameEdit, "Gamma");
        d.Click(ui::IDOK);
    }));
    bool finished = false;
    EXPECT_EQ(RunModal(editor, std::move(steps), finished), 1);
    EXPECT_TRUE(finished);
    EXPECT_EQ(Read("Gamma.cat"), "pw\r\na, files/a.txt\r\n");
    EXPECT_FALSE(fs::exists(dir_ + "Alpha.cat"));
    EXPECT_EQ(Read("Beta.cat"), "pw\r\n");

    // The public catalog keeps its name and password; Cancel asks first.
    qn::CatalogPacket pub = qn::LoadCatalog(dir_, "Public");
    qn::CatalogEditor publicEditor(dir_, &pub, nullptr);
    EXPECT_FALSE(publicEditor.Dialog().Enabled(qn::kCatalogNameEdit));
    EXPECT_FALSE(publicEditor.Dialog().Enabled(qn::kCatalogPassEdit));
    std::vector<Step> cancel = {Do([&] {
        // Gives Cancel a change to ask about. The path is already relative to the catalog folder
        // here, a form AddFile accepts as well as the full one.
        EXPECT_TRUE(publicEditor.AddFile("a", "files/a.txt"));
        publicEditor.Dialog().Click(ui::IDCANCEL);
    })};
    Append(cancel, Expect("Cancel editing this catalog?", ui::IDYES));
    EXPECT_EQ(RunModal(publicEditor, std::move(cancel), finished), 0);
    EXPECT_TRUE(finished);
    EXPECT_EQ(Read("Public.cat"), "\r\n");
}

// ---- spam blocker ----

TEST_F(ServerSettingsGui, SpamBlockerWritesHostsSwitchesAndExceptions) {
    Write("spamblck.dat", "# zones\r\n\r\nold.bl.test, Old list\r\n");
    Write("spamxcpt.dat", "# exceptions\r\n127.0.0.*\r\n192.168.*.*\r\n");
    int rebuilt = 0;
    // The callback counts how often the editor reports saved exceptions. It refers to a local
    // counter, which is declared before the editor and so outlives it.
    qn::SpamBlockerEditor editor(*setup_, nullptr, [&rebuilt] { ++rebuilt; });
    ui::Dialog& d = editor.Dialog();
    // The INI file has no SpamBlocker section yet, so the feature counts as off and the host list
    // is disabled until the check is clicked.
    EXPECT_FALSE(d.Enabled(qn::kSpamHostList));
    std::vector<Step> steps = {Do([&] { d.Click(qn::kSpamEnableCheck); })};
    Append(steps, Expect("WARNING:  Use of the Spam Blocker feature"));
    steps.push_back(Do([&] {
        EXPECT_TRUE(d.Enabled(qn::kSpamHostList));
        d.SetText(qn::kSpamNewHostEdit, "bad zone!");
        d.Click(qn::kSpamAddButton);
    }));
    Append(steps, Expect("may only hold letters, digits"));
    steps.push_back(Do([&] {
        // The same host is added three times. The repeated "Listed here" leaves one entry, but the
        // empty message makes a second one, so host and message together decide what is a
        // duplicate. The saved file has the empty message first although it was added last.
        for (const char* msg : {"Listed here", "Listed here", ""}) {
            d.SetText(qn::kSpamNewHostEdit, "bl.test");
            d.SetText(qn::kSpamMessageEdit, msg);
            d.Click(qn::kSpamAddButton);
        }
        EXPECT_EQ(d.Text(qn::kSpamNewHostEdit), "");
        ui::ListData list = d.List(qn::kSpamHostList);
        auto old = std::find(list.items.begin(), list.items.end(), "old.bl.test, Old list");
        ASSERT_NE(old, list.items.end());
        // The position is searched for instead of assumed, because the list need not keep the
        // order of the file. SetList then hands the selection back to the control, where Remove
        // finds it.
        list.selected = {static_cast<int>(old - list.items.begin())};
        d.SetList(qn::kSpamHostList, list);
        d.Click(qn::kSpamRemoveButton);
        d.Click(qn::kSpamExceptionsButton);
    }));
    steps.push_back(Wait([] { return FindDialog("Spam Blocker Exceptions") != nullptr; }));
    steps.push_back(Do([] {
        ui::Dialog* x = FindDialog("Spam Blocker Exceptions");
        // Three parts without a star are not an address and are refused. The later "10.1.2.*"
        // spells out the fourth part as a wildcard and is accepted.
        x->SetText(qn::kUnlessEntryEdit, "10.1.2");
        x->Click(qn::kUnlessAddButton);
    }));
    Append(steps, Expect("must be an IP address"));
    steps.push_back(Do([] {
        ui::Dialog* x = FindDialog("Spam Blocker Exceptions");
        ui::ListData list = x->List(qn::kUnlessEntryList);
        auto loop = std::find(list.items.begin(), list.items.end(), "127.0.0.*");
        ASSERT_NE(loop, list.items.end());
        list.selected = {static_cast<int>(loop - list.items.begin())};
        x->SetList(qn::kUnlessEntryList, list);
        x->Click(qn::kUnlessRemoveButton);
        x->SetText(qn::kUnlessEntryEdit, "10.1.2.*");
        x->Click(qn::kUnlessAddButton);
        x->Click(ui::IDOK);
    }));
    steps.push_back(Do([&] {
        // The exceptions dialog saves on its own OK, so the callback has already run once while
        // the outer dialog is still open and unsaved.
        EXPECT_EQ(rebuilt, 1);
        d.Click(ui::IDOK);
    }));
    bool finished = false;
    EXPECT_EQ(RunModal(editor, std::move(steps), finished), 1);
    EXPECT_TRUE(finished);
    // The file is written anew from the list, so the comment and the blank line of the fixture are
    // gone. An entry without a message keeps its comma and the space after it.
    EXPECT_EQ(Read("spamblck.dat"), "bl.test, \r\nbl.test, Listed here\r\n");
    EXPECT_EQ(Ini("SpamBlocker", "EnableSpamBlocker"), "Yes");
    // The script does not touch this switch; OK writes it along with the one that was changed.
    EXPECT_EQ(Ini("SpamBlocker", "WarnOnly"), "No");
    const std::string exceptions = Read("spamxcpt.dat");
    // Searching backwards from position 0 can match at position 0 alone, so this checks that the
    // file starts with the heading. The line feed in the searches below makes sure that an entry
    // begins its own line.
    EXPECT_EQ(exceptions.rfind("# Spam Blocker Exception Database", 0), 0u) << exceptions;
    EXPECT_NE(exceptions.find("\n10.1.2.*"), std::string::npos) << exceptions;
    EXPECT_NE(exceptions.find("\n192.168.*.*"), std::string::npos) << exceptions;
    EXPECT_EQ(exceptions.find("127.0.0.*"), std::string::npos) << exceptions;
}

// Two scopes of saving meet here: the exceptions dialog writes on its own OK, while the new host
// and the switch wait for the outer OK, which does not come. Cancel must drop these two and leave
// the saved exception in place.
TEST_F(ServerSettingsGui, SpamBlockerCancelKeepsOnlyTheSavedExceptions) {
    Write("spamblck.dat", "bl.test, Listed\r\n");
    Write("spamxcpt.dat", "127.0.0.*\r\n");
    qn::SpamBlockerEditor editor(*setup_, nullptr);
    ui::Dialog& d = editor.Dialog();
    std::vector<Step> steps = {
        Do([&] {
            // The check is set directly instead of clicked, so the script has no warning box to
            // answer here.
            d.SetChecked(qn::kSpamEnableCheck, true);
            d.SetText(qn::kSpamNewHostEdit, "more.test");
            d.Click(qn::kSpamAddButton);
            d.Click(qn::kSpamExceptionsButton);
        }),
        Wait([] { return FindDialog("Spam Blocker Exceptions") != nullptr; }),
        Do([] {
            ui::Dialog* x = FindDialog("Spam Blocker Exceptions");
            x->SetText(qn::kUnlessEntryEdit, "10.0.0.1");
            x->Click(qn::kUnlessAddButton);
            x->Click(ui::IDOK);
        }),
        Do([&] { d.Click(ui::IDCANCEL); }),
    };
    bool finished = false;
    EXPECT_EQ(RunModal(editor, std::move(steps), finished), 0);
    EXPECT_TRUE(finished);
    EXPECT_EQ(Read("spamblck.dat"), "bl.test, Listed\r\n");
    EXPECT_EQ(Ini("SpamBlocker", "EnableSpamBlocker"), "<none>");
    EXPECT_NE(Read("spamxcpt.dat").find("\n10.0.0.1"), std::string::npos);
}

// ---- POP before send ----

TEST_F(ServerSettingsGui, PopBeforeSendStoresCredentialsScrambledAndNeverShowsThePassword) {
    qn::PopBeforeSendEditor first(*setup_, nullptr);
    ui::Dialog& d = first.Dialog();
    EXPECT_FALSE(d.Enabled(qn::kPbsHostEdit));
    bool finished = false;
    // Without a password the feature is saved switched off, with what was typed.
    RunModal(first,
             {Do([&] {
                 d.Click(qn::kPbsEnableCheck);
                 EXPECT_TRUE(d.Enabled(qn::kPbsHostEdit));
                 d.SetText(qn::kPbsHostEdit, "pop.isp.test");
                 d.SetText(qn::kPbsLogonEdit, "carol");
                 d.Click(ui::IDOK);
             })},
             finished);
    EXPECT_TRUE(finished);
    EXPECT_EQ(Ini("POPBeforeSend", "POPBeforeSend"), "No");
    EXPECT_EQ(Ini("POPBeforeSend", "HostName"), "pop.isp.test");
    // Read through Setup, because the INI file holds the name in scrambled form and a plain look
    // at the key would not show "carol".
    EXPECT_EQ(setup_->GetPOPBeforeSendUserName(), "carol");

    // A second editor is built so that its fields come from what was stored and not from the first
    // dialog's controls.
    qn::PopBeforeSendEditor second(*setup_, nullptr);
    RunModal(second,
             {Do([&] {
                 ui::Dialog& e = second.Dialog();
                 EXPECT_EQ(e.Text(qn::kPbsLogonEdit), "carol");
                 // The feature was stored as off, so this click turns it on. In the third editor
                 // the same click turns it off, because by then it is stored as on.
                 e.Click(qn::kPbsEnableCheck);
                 e.SetText(qn::kPbsPasswordEdit, "Hush-42");
                 e.Click(ui::IDOK);
             })},
             finished);
    EXPECT_EQ(Ini("POPBeforeSend", "POPBeforeSend"), "Yes");
    EXPECT_EQ(setup_->GetPOPBeforeSendPassword(), "Hush-42");
    const std::string ini = Read("QUILLON.INI");
    EXPECT_EQ(ini.find("Hush-42"), std::string::npos) << ini;
    EXPECT_EQ(ini.find("carol"), std::string::npos) << ini;

    // The stored password is not shown; an empty field keeps it. Clearing the
    // box disables the fields and keeps what they hold.
    qn::PopBeforeSendEditor third(*setup_, nullptr);
    RunModal(third,
             {Do([&] {
                 ui::Dialog& e = third.Dialog();
                 EXPECT_EQ(e.Text(qn::kPbsPasswordEdit), "");
                 e.Click(qn::kPbsEnableCheck);
                 EXPECT_FALSE(e.Enabled(qn::kPbsLogonEdit));
                 // The field is disabled at this point, but its text still goes to the file on OK.
                 // Switching the feature off therefore does not lose the server's details.
                 e.SetText(qn::kPbsHostEdit, "pop2.isp.test");
                 e.Click(ui::IDOK);
             })},
             finished);
    EXPECT_EQ(Ini("POPBeforeSend", "POPBeforeSend"), "No");
    EXPECT_EQ(Ini("POPBeforeSend", "HostName"), "pop2.isp.test");
    EXPECT_EQ(setup_->GetPOPBeforeSendPassword(), "Hush-42");
    EXPECT_EQ(setup_->GetPOPBeforeSendUserName(), "carol");
}

// ---- miscellaneous options and disk space ----

TEST_F(ServerSettingsGui, MiscOptionsCorrectsLimitsRefusesTextAndSavesTheSwitches) {
    // The stored value says yes, but running as a service overrides it: the check must appear
    // cleared and disabled, and OK then writes "No" over the stored "Yes".
    setup_->SetYesNo("Special", "ProcessAtStartup", true);
    setup_->SetYesNo("Service", "RunAsService", true);
    int fontCalls = 0, countCalls = 0;
    bool counted = true;
    qn::MiscOptionsContext c;
    c.setup = setup_.get();
    c.runAsService = true;
    c.smallFontChanged = [&](bool) { ++fontCalls; };
    // Records the new state as well as the call. The flag starts out true, so finding it false
    // later proves that the callback passed on the cleared check.
    c.diskCheckChanged = [&](bool on) {
        ++countCalls;
        counted = on;
    };
    qn::MiscOptionsEditor editor(std::move(c), nullptr);
    ui::Dialog& d = editor.Dialog();
    EXPECT_FALSE(d.Checked(qn::kMiscProcessAtStartCheck));
    EXPECT_FALSE(d.Enabled(qn::kMiscProcessAtStartCheck));
    // Neither key is in the INI file, so these two are the choices a missing value leads to.
    EXPECT_TRUE(d.Checked(qn::kMiscSessionsHidden));
    EXPECT_TRUE(d.Checked(qn::kMiscStartDefault));
    std::vector<Step> steps = {Do([&] {
        d.Click(qn::kMiscSmallFontCheck);   // written at once
        EXPECT_EQ(Ini("Special", "UseSmallFont"), "Yes");
        d.Click(qn::kMiscCountWaitingCheck);
        d.Click(qn::kMiscSessionsMinimized);
        d.Click(qn::kMiscStartTray);
        // The second character is the letter O, not a zero. Text that is no number is refused by
        // the name of its field and keeps the dialog open, whereas the negative number in the next
        // step is quietly corrected to 0 and saved.
        d.SetText(qn::kMiscSmtpSizeEdit, "2O48");
        d.Click(ui::IDOK);
    })};
    Append(steps, Expect("\"Don't Accept SMTP Delivered Messages Larger Than\" must be a number"));
    steps.push_back(Do([&] {
        d.SetText(qn::kMiscSmtpSizeEdit, "2048");
        d.SetText(qn::kMiscCutoffEdit, "-5");
        d.Click(ui::IDOK);
    }));
    bool finished = false;
    EXPECT_EQ(RunModal(editor, std::move(steps), finished), 1);
    EXPECT_TRUE(finished);
    EXPECT_EQ(fontCalls, 1);
    EXPECT_EQ(countCalls, 1);
    EXPECT_FALSE(counted);
    // Some of these keys belong to controls the script leaves alone, such as ExpertMode,
    // FixMSIEBug and SaveStates. OK writes them too, with the values the dialog showed.
    struct Want {
        const char *section, *key, *value;
    } wants[] = {
        {"Special", "ExpertMode", "Yes"},       {"Special", "ProcessAtStartup", "No"},
        {"Special", "EnableDiskCheck", "No"},   {"Special", "MaxSmtpMessageSize", "2048"},
        {"Special", "EmergencyCutoff", "0"},    {"Domain", "StartSessions", "Minimized"},
        {"Domain", "StartQuillon", "SystemTray"}, {"Special", "FixMSIEBug", "Yes"},
        {"Startup", "SaveStates", "No"},
    };
    for (const Want& w : wants) EXPECT_EQ(Ini(w.section, w.key), w.value) << w.section << " " << w.key;
    // The limit is stored in units of 1000 bytes, not 1024: 2048 * 1000 = 2048000.
    EXPECT_EQ(setup_->GetMaxSmtpMessageSizeBytes(), 2048000);
}

TEST_F(ServerSettingsGui, DiskSpaceSavesAtOnceWithItsCorrectionsEvenWhenTheOuterDialogIsCancelled) {
    qn::MiscOptionsContext c;
    c.setup = setup_.get();
    qn::MiscOptionsEditor editor(std::move(c), nullptr);
    std::vector<Step> steps = {
        Do([&] { editor.Dialog().Click(qn::kMiscDiskButton); }),
        Wait([] { return FindDialog("Disk Space Monitoring") != nullptr; }),
        Do([] {
            ui::Dialog* d = FindDialog("Disk Space Monitoring");
            // The fields depend on each other in two stages. The main check opens the recipient,
            // and the shutdown threshold stays closed until the shutdown check is set as well.
            EXPECT_FALSE(d->Enabled(qn::kDiskWarnCheck));
            d->Click(qn::kDiskCheckCheck);
            EXPECT_TRUE(d->Enabled(qn::kDiskRecipientEdit));
            EXPECT_FALSE(d->Enabled(qn::kDiskShutdownThresholdEdit));
            d->Click(qn::kDiskShutdownCheck);
            EXPECT_TRUE(d->Enabled(qn::kDiskShutdownThresholdEdit));
            d->SetText(qn::kDiskRecipientEdit, "");
            // Both thresholds get values that cannot be used, and no box appears. The warning
            // threshold "0" is saved as 10000 and the empty shutdown threshold as 1000.
            d->SetText(qn::kDiskWarnThresholdEdit, "0");
            d->SetText(qn::kDiskShutdownThresholdEdit, "");
            d->Click(ui::IDOK);
        }),
        Do([&] { editor.Dialog().Click(ui::IDCANCEL); }),
    };
    // The outer dialog asks this even though the script changed none of its own fields.
    Append(steps, Expect("Cancel editing miscellaneous options?", ui::IDYES));
    bool finished = false;
    EXPECT_EQ(RunModal(editor, std::move(steps), finished), 0);
    EXPECT_TRUE(finished);
    EXPECT_EQ(Ini("Disk", "CheckForLowDisk"), "Yes");
    EXPECT_EQ(Ini("Disk", "SendLowDiskWarning"), "No");
    EXPECT_EQ(Ini("Disk", "LowDiskAutoShutdown"), "Yes");
    EXPECT_EQ(Ini("Disk", "LowDiskThreshold"), "10000");
    EXPECT_EQ(Ini("Disk", "AutoShutdownThreshold"), "1000");
    // A missing key shows that the outer dialog wrote nothing, while the Disk keys above were
    // saved by the inner OK.
    EXPECT_EQ(Ini("Special", "ExpertMode"), "<none>");
}

// ---- Roundfetch frequency ----

TEST_F(ServerSettingsGui, RoundfetchFrequencySavesTheChoiceAndReplacesANonPositiveCount) {
    // A count of zero or an empty field becomes 5. The last case picks "always", where the count
    // has no part in the choice, and still expects the typed 7 to be kept.
    struct Case {
        const char* typed;
        bool sometimes;
        const char* saved;
    } cases[] = {{"3", true, "3"}, {"0", true, "5"}, {"", true, "5"}, {"7", false, "7"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        qn::RoundfetchFreq dialog(*setup_, nullptr);
        ui::Dialog& d = dialog.Dialog();
        bool finished = false;
        EXPECT_EQ(RunModal(dialog, {Do([&] {
                                       d.Click(c.sometimes ? qn::kFreqSometimesRadio : qn::kFreqAlwaysRadio);
                                       d.SetText(qn::kFreqEdit, c.typed);
                                       d.Click(ui::IDOK);
                                   })},
                           finished),
                  1);
        // The choice is stored under two keys that must be opposites, so both are checked after
        // each save.
        EXPECT_EQ(Ini("Roundfetch", "SometimesCheck"), c.sometimes ? "Yes" : "No");
        EXPECT_EQ(Ini("Roundfetch", "AlwaysCheck"), c.sometimes ? "No" : "Yes");
        EXPECT_EQ(Ini("Roundfetch", "Frequency"), c.saved);
    }
    // Esc closes without saving; reopening shows what is stored.
    qn::RoundfetchFreq dialog(*setup_, nullptr);
    bool finished = false;
    EXPECT_EQ(RunModal(dialog, {Do([&] {
                                   EXPECT_TRUE(dialog.Dialog().Checked(qn::kFreqAlwaysRadio));
                                   EXPECT_EQ(dialog.Dialog().Text(qn::kFreqEdit), "7");
                                   dialog.Dialog().SetText(qn::kFreqEdit, "9");
                                   dialog.Dialog().Close();
                               })},
                       finished),
              0);
    EXPECT_EQ(Ini("Roundfetch", "Frequency"), "7");
}

// ---- service settings ----

class ServiceGui : public ServerSettingsGui {
protected:
    // Builds a context whose unit folder lies inside the test folder, so installing does not reach
    // the machine's own units. The systemd answer is copied into the lambda because the lambda is
    // called after this function has returned.
    qn::ServiceEditorContext Context(bool privateFolder, bool systemd) {
        qn::ServiceEditorContext c;
        c.setup = setup_.get();
        c.server = {"Quillon server", std::string(QN_BINARY_DIR) + "/apps/quillon", {"--app-dir", dir_}, ""};
        c.webServers = {{"Web mail server", "", {}, "TWStandard"}};
        c.unitFolder = dir_ + "units/";
        c.privateUnitFolder = privateFolder;
        c.systemdRunning = [systemd] { return systemd; };
        return c;
    }
};

TEST_F(ServiceGui, InstallsAndRemovesTheServerUnitInAPrivateFolder) {
    if (!fs::exists(std::string(QN_BINARY_DIR) + "/apps/quillon")) GTEST_SKIP() << "no server program";
    fs::create_directories(dir_ + "units");
    ::setenv("QUILLON_UNIT_DIR", (dir_ + "units/").c_str(), 1);
    // Stored before the editor is built, so that the editor loads it as the first dependency and
    // the installed unit names it. The key's spelling must match the one checked at the end.
    setup_->SetDependancy(1, "network-online.target");
    qn::ServiceEditor editor(Context(true, false), nullptr);
    ui::Dialog& d = editor.Dialog();
    EXPECT_EQ(d.Text(qn::kSvcInstallButton), "Install Service");
    std::vector<Step> steps = {Do([&] {
        // The service name becomes the unit's file name, so a slash would make it point into
        // another folder. The name is refused before anything is installed.
        d.SetText(qn::kSvcNameEdit, "mail/qn");
        d.Click(qn::kSvcInstallButton);
    })};
    Append(steps, Expect("can't contain / or \\"));
    steps.push_back(Do([&] {
        d.SetText(qn::kSvcNameEdit, "QuillonTest");
        d.Click(qn::kSvcManualRadio);
        d.Click(qn::kSvcInstallButton);
    }));
    Append(steps, Expect("installation successful"));
    steps.push_back(Do([&] {
        const std::string unit = Read("units/QuillonTest.service");
        EXPECT_NE(unit.find("Type=notify"), std::string::npos) << unit;
        EXPECT_NE(unit.find("network-online.target"), std::string::npos) << unit;
        EXPECT_FALSE(fs::exists(dir_ + "units/multi-user.target.wants/QuillonTest.service"));   // manual start
        // One button serves both directions, and its text tells which one is next. While the unit
        // is installed the name is locked, and the run-as-service switch is written at once
        // without waiting for OK.
        EXPECT_EQ(d.Text(qn::kSvcInstallButton), "Remove Service");
        EXPECT_FALSE(d.Enabled(qn::kSvcNameEdit));
        EXPECT_TRUE(d.Checked(qn::kSvcRunCheck));
        EXPECT_EQ(Ini("Service", "RunAsService"), "Yes");
        EXPECT_NE(d.Text(qn::kSvcAnswerEdit).find("Installed QuillonTest.service"), std::string::npos)
            << d.Text(qn::kSvcAnswerEdit);
        d.Click(qn::kSvcUnitStart);   // systemd does not read a private folder
        EXPECT_NE(d.Text(qn::kSvcAnswerEdit).find("was not started"), std::string::npos);
        // The button now means "Remove". Removing brings no message box, so its effects can be
        // checked within the same step.
        d.Click(qn::kSvcInstallButton);
        EXPECT_FALSE(fs::exists(dir_ + "units/QuillonTest.service"));
        EXPECT_NE(d.Text(qn::kSvcAnswerEdit).find("Removed QuillonTest.service"), std::string::npos);
        EXPECT_EQ(d.Text(qn::kSvcInstallButton), "Install Service");
        EXPECT_EQ(Ini("Service", "RunAsService"), "No");
        // The dependency is added after the unit has been removed, so it reaches the INI file
        // through OK. It takes number 2, behind the one stored before the dialog opened.
        d.SetText(qn::kSvcNewDependencyEdit, "other.service");
        d.Click(qn::kSvcAddButton);
        d.Click(ui::IDOK);
    }));
    bool finished = false;
    EXPECT_EQ(RunModal(editor, std::move(steps), finished), 1);
    ::unsetenv("QUILLON_UNIT_DIR");
    EXPECT_TRUE(finished);
    EXPECT_EQ(Ini("Service", "ServiceName"), "QuillonTest");
    EXPECT_EQ(Ini("Service", "Dependancy1"), "network-online.target");
    EXPECT_EQ(Ini("Service", "Dependancy2"), "other.service");
}

TEST_F(ServiceGui, WithoutSystemdItSaysSoAndChangesNothing) {
    // Neither a private folder nor a running systemd is available. The test before this one also
    // ran without systemd, but its private folder let the installation go ahead; here the refusal
    // must come before the folder or any key is written.
    qn::ServiceEditor editor(Context(false, false), nullptr);
    ui::Dialog& d = editor.Dialog();
    std::vector<Step> steps = {Do([&] { d.Click(qn::kSvcInstallButton); })};
    Append(steps, Expect("systemd is not running on this machine"));
    steps.push_back(Do([&] { d.Close(); }));
    bool finished = false;
    EXPECT_EQ(RunModal(editor, std::move(steps), finished), 0);
    EXPECT_TRUE(finished);
    EXPECT_FALSE(fs::exists(dir_ + "units"));
    EXPECT_EQ(Ini("Service", "RunAsService"), "<none>");
    EXPECT_EQ(Ini("Service", "ServiceName"), "<none>");
}

// ---- a disk that fills during a save ----

// The POP-before-send switch and its server are one change: a disk that
// fills while OK saves them says so, keeps the dialog open and the file as
// it was (never the switch on without its server); with room again OK saves
// them all.
TEST_F(ServerSettingsGui, PopBeforeSendOnAFullDiskSaysSoAndChangesNothing) {
    const std::string ini = dir_ + "QUILLON.INI";
    const std::string before = Read("QUILLON.INI");
    bool full = true;
    // The fault is limited to this one path, held as a copy inside the hook, while the flag is
    // shared so that a step can clear it later.
    plat::SetReplaceFault([&full, ini](const std::string& p) { return full && p == ini; });
    qn::PopBeforeSendEditor editor(*setup_, nullptr);
    ui::Dialog& d = editor.Dialog();
    std::vector<Step> steps = {Do([&] {
        d.Click(qn::kPbsEnableCheck);
        d.SetText(qn::kPbsHostEdit, "pop.isp.test");
        d.SetText(qn::kPbsLogonEdit, "carol");
        d.SetText(qn::kPbsPasswordEdit, "Hush-42");
        d.Click(ui::IDOK);
    })};
    Append(steps, Expect("The settings could not be saved"));
    steps.push_back(Do([&] {
        EXPECT_EQ(Read("QUILLON.INI"), before);
        // The failed save must also close the change it had opened. A change left open would mix
        // with whatever is saved next.
        EXPECT_FALSE(setup_->InChange());
        full = false;
        // Only the password is typed again. The host is checked after the second OK without being
        // retyped, so the dialog must have kept it through the failure.
        d.SetText(qn::kPbsPasswordEdit, "Hush-42");
        d.Click(ui::IDOK);
    }));
    bool finished = false;
    EXPECT_EQ(RunModal(editor, std::move(steps), finished), 1);
    plat::SetReplaceFault(nullptr);
    EXPECT_TRUE(finished);
    EXPECT_EQ(Ini("POPBeforeSend", "POPBeforeSend"), "Yes");
    EXPECT_EQ(Ini("POPBeforeSend", "HostName"), "pop.isp.test");
    EXPECT_EQ(setup_->GetPOPBeforeSendPassword(), "Hush-42");
}

// A sheet's pages go as one change too: the dial-up sheet on a full disk
// writes none of its keys, says so and stays open; Cancel then leaves the
// file as it was.
TEST_F(ServerSettingsGui, DialupSheetOnAFullDiskWritesNoneOfItsPages) {
    const std::string ini = dir_ + "QUILLON.INI";
    const std::string before = Read("QUILLON.INI");
    // There is no flag this time: the disk stays full until the dialog has closed, so Cancel runs
    // under the same fault.
    plat::SetReplaceFault([ini](const std::string& p) { return p == ini; });
    qn::RasSettingsContext c;
    c.setup = setup_.get();
    qn::RasSheet sheet(std::move(c), nullptr);
    ui::PropertySheet& s = sheet.Sheet();
    std::vector<Step> steps = {Do([&] {
        // Changes go to the first and the last page, so that a save which went page by page could
        // be told from one that takes the whole sheet together.
        s.Page(0)->SetText(qn::kRasRedial, "7");
        s.SelectPage(3);
        s.Page(3)->SetText(qn::kRasLanNew, "lan.test");
        s.Page(3)->Click(qn::kRasLanAdd);
        s.Click(ui::IDOK);
    })};
    Append(steps, Expect("The settings could not be saved"));
    steps.push_back(Do([&] {
        EXPECT_NE(ui::Tk().ActiveModal(), nullptr);   // the sheet stays
        s.Click(ui::IDCANCEL);
    }));
    // The sheet is run through its own Run inside Drive, which returns whether the script
    // finished. A result of 0 stands for Cancel, even after the failed OK.
    bool finished = Drive([&] { EXPECT_EQ(sheet.Run(), 0); }, std::move(steps));
    plat::SetReplaceFault(nullptr);
    EXPECT_TRUE(finished);
    EXPECT_EQ(Read("QUILLON.INI"), before);
    EXPECT_FALSE(setup_->InChange());
}

// ---- dial-up sheet ----

TEST_F(ServerSettingsGui, DialupSheetWritesTheCommandBackendAndCorrectsNumbers) {
    setup_->SetYesNo("RAS", "ConnectFirst", true);
    // Stored beforehand so that the test can show that the page leaves the field empty and that
    // saving the empty field does not erase it.
    setup_->SetRASLogonPassword("Dial-9");
    qn::RasSettingsContext c;
    c.setup = setup_.get();
    int timers = 0;
    c.maximizeChanged = [&timers] { ++timers; };
    qn::RasSheet sheet(std::move(c), nullptr);
    ui::PropertySheet& s = sheet.Sheet();
    std::vector<Step> steps = {
        Do([&] {
            ui::Dialog* p = s.Page(0);
            ASSERT_NE(p, nullptr);
            EXPECT_NE(p->Text(qn::kRasServiceInUse).find("no dial-up service"), std::string::npos);
            p->Click(qn::kRasCommandService);
            // Choosing the command backend makes a program compulsory, so the attempt to leave
            // this page is stopped by a message. The two bad numbers beside it raise no message
            // and are corrected in what is saved: 0 redials become 1 and a wait of -1 becomes 120.
            p->SetText(qn::kRasConnectCommand, "");
            p->SetText(qn::kRasRedial, "0");
            p->SetText(qn::kRasWaitConnect, "-1");
            s.SelectPage(1);
        }),
    };
    Append(steps, Expect("the command backend needs a program"));
    steps.push_back(Do([&] {
        ui::Dialog* p = s.Page(0);
        // The quotes hold a name with a space together as one argument. They must reach the INI
        // file unchanged, as the table at the end checks.
        p->SetText(qn::kRasConnectCommand, "/usr/bin/pon \"my isp\"");
        p->SetText(qn::kRasHangupCommand, "/usr/bin/poff");
        s.SelectPage(1);
    }));
    steps.push_back(Do([&] {
        ui::Dialog* p = s.Page(1);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(p->Enabled(qn::kRasLogonName));
        EXPECT_EQ(p->Text(qn::kRasLogonPassword), "");
        p->SetText(qn::kRasProfile, "isp");
        p->SetText(qn::kRasLogonName, "dialer");
        p->SetText(qn::kRasMaximizeInterval, "0");
        s.SelectPage(3);
    }));
    steps.push_back(Do([&] {
        ui::Dialog* p = s.Page(3);
        ASSERT_NE(p, nullptr);
        // Four additions leave two entries, and no message is shown. "D.TEST" is the primary
        // domain d.test in capitals and is not taken, and the second "lan.test" is already listed.
        for (const char* domain : {"lan.test", "D.TEST", "lan.test", "other.test"}) {
            p->SetText(qn::kRasLanNew, domain);
            p->Click(qn::kRasLanAdd);
        }
        EXPECT_EQ(p->List(qn::kRasLanList).items, (std::vector<std::string>{"lan.test", "other.test"}));
        s.Click(ui::IDOK);
    }));
    bool finished = Drive([&] { EXPECT_GT(sheet.Run(), 0); }, std::move(steps));
    EXPECT_TRUE(finished);
    // The saved numbers are the corrected ones, so the maximize interval of 0 appears as 10. The
    // domains are numbered from 0, beside a "Section" key that marks the list as present.
    struct Want {
        const char *section, *key, *value;
    } wants[] = {
        {"RAS", "Backend", "Command"},        {"RAS", "ConnectCommand", "/usr/bin/pon \"my isp\""},
        {"RAS", "HangupCommand", "/usr/bin/poff"}, {"RAS", "RedialAttempts", "1"},
        {"RAS", "WaitForConnect", "120"},     {"RAS", "HostProfile", "isp"},
        {"Timeouts", "MaximizeConnection", "10"}, {"LanDomain", "Section", "Present"},
        {"LanDomain", "Domain0", "lan.test"},  {"LanDomain", "Domain1", "other.test"},
    };
    for (const Want& w : wants) EXPECT_EQ(Ini(w.section, w.key), w.value) << w.section << " " << w.key;
    EXPECT_EQ(timers, 1);
    EXPECT_EQ(setup_->GetRASLogonName(), "dialer");
    EXPECT_EQ(setup_->GetRASLogonPassword(), "Dial-9");   // an empty field keeps it
    // The logon name is scrambled in the file just as the password is, so the plain text must not
    // be found anywhere in it.
    EXPECT_EQ(Read("QUILLON.INI").find("dialer"), std::string::npos);
}

// ---- no-cache list ----

TEST_F(ServerSettingsGui, NoCacheEditorTakesWholeTextsAndTheWriterPutsTheCommentBlockFirst) {
    Write("nocache.dat", "# hand comment\r\nnever.test\r\n");
    // The editor works on this table in memory, and its OK is checked by looking at the entries.
    // The file is written afterwards by a separate call.
    qn::UnlessPacket table("nocache.dat", dir_);
    qn::NoCacheEditor editor(table, nullptr);
    ui::Dialog& d = editor.Dialog();
    bool finished = false;
    EXPECT_EQ(RunModal(editor, {Do([&] {
                                   // The blanks around the first address are trimmed, which makes
                                   // the second text a duplicate. "Mixed.Test" keeps its capitals.
                                   for (const char* e : {" 10.1.2.3 ", "10.1.2.3", "Mixed.Test"}) {
                                       d.SetText(qn::kNoCacheEntryEdit, e);
                                       d.Click(qn::kNoCacheAddButton);
                                   }
                                   d.Click(ui::IDOK);
                               })},
                       finished),
              1);
    EXPECT_EQ(table.Entries(), (std::vector<std::string>{"10.1.2.3", "Mixed.Test", "never.test"}));
    ASSERT_TRUE(qn::WriteNoCacheFile(dir_ + "nocache.dat", table));
    const std::string file = Read("nocache.dat");
    EXPECT_EQ(file.rfind("# No-Cache Table", 0), 0u) << file;
    // The writer puts its own heading on top and does not carry over comments from the old file.
    EXPECT_EQ(file.find("hand comment"), std::string::npos);
    // Reading the file back into a new table shows that the heading is skipped and the entries
    // survive unchanged.
    EXPECT_EQ(qn::UnlessPacket("nocache.dat", dir_).Entries(), table.Entries());
}

// ---- pictures ----

TEST_F(ServerSettingsGui, Screenshots) {
    QN_PICTURES_ONLY();
    const Album album("server-settings");
    Write("files/report.txt", "x");
    // The second file is not created in the fixture. Loading lists the line all the same, and that
    // is enough for the picture.
    Write("Sales.cat", "pw\r\nreport, files/report.txt\r\nprices, files/prices-2026.txt\r\n");
    qn::CatalogPacket sales = qn::LoadCatalog(dir_, "Sales");
    qn::CatalogEditor catalog(dir_, &sales, nullptr);
    // Needed because the picture of the sub-dialog is reached through the Browse button, which
    // asks for a file first.
    ui::Tk().fileDialogOverride = [this](const std::string&) { return std::optional<std::string>(dir_ + "files/report.txt"); };
    Shoot(album, catalog, "catalog-editor.png", {},
          SubDialogShot(album, catalog.Dialog(), qn::kCatalogBrowseButton, "Add File To Catalog", "catalog-add-file.png"));
    ui::Tk().fileDialogOverride = {};

    Write("spamblck.dat", "bl.test, Refused: listed at bl.test\r\nzen.bl.test, \r\n");
    Write("spamxcpt.dat", "127.0.0.*\r\n192.168.*.*\r\n");
    // The settings are stored before each editor is built, so the dialogs come up switched on,
    // with their fields enabled in the picture.
    setup_->SetYesNo("SpamBlocker", "EnableSpamBlocker", true);
    qn::SpamBlockerEditor spam(*setup_, nullptr);
    Shoot(album, spam, "spam-blocker.png", {},
          SubDialogShot(album, spam.Dialog(), qn::kSpamExceptionsButton, "Spam Blocker Exceptions",
                        "spam-blocker-exceptions.png"));

    setup_->SetYesNo("POPBeforeSend", "POPBeforeSend", true);
    setup_->SetPOPBeforeSendHostName("pop.isp.test");
    setup_->SetPOPBeforeSendUserName("carol");
    ShootNew<qn::PopBeforeSendEditor>(album, "pop-before-send.png", *setup_, nullptr);
    qn::MiscOptionsContext misc;
    misc.setup = setup_.get();
    qn::MiscOptionsEditor options(std::move(misc), nullptr);
    Shoot(album, options, "misc-options.png", {},
          SubDialogShot(album, options.Dialog(), qn::kMiscDiskButton, "Disk Space Monitoring", "disk-space.png"));
    ShootNew<qn::RoundfetchFreq>(album, "roundfetch-frequency.png", *setup_, nullptr);

    qn::ServiceEditorContext sc;
    sc.setup = setup_.get();
    // The program paths are there for display; this test does not install anything.
    sc.server = {"Quillon server", "/usr/sbin/quillon", {}, ""};
    sc.webServers = {{"Web mail server", "/opt/quillon/TWStandard/TWStandard", {}, "TWStandard"},
                     {"Web configuration server", "", {}, "Helmsite"}};
    sc.unitFolder = dir_ + "units/";
    sc.privateUnitFolder = true;
    ShootNew<qn::ServiceEditor>(album, "service-settings.png", std::move(sc), nullptr);

    setup_->SetYesNo("RAS", "ConnectFirst", true);
    qn::RasSettingsContext rc;
    rc.setup = setup_.get();
    qn::RasSheet ras(std::move(rc), nullptr);
    // One name for each of the four pages, in page order: the LAN domains come last, on the page
    // that the tests above reach as number 3.
    ShootPages(album, ras,
               {"dialup-settings.png", "dialup-isp-logon.png", "dialup-post-connection.png", "dialup-lan-domains.png"});

    qn::UnlessPacket table;
    // This table has no file behind it, and its entries are filled in directly for the picture.
    table.Entries() = {"never.test", "10.1.2.3"};
    ShootNew<qn::NoCacheEditor>(album, "no-cache.png", table, nullptr);
}

}  // namespace
