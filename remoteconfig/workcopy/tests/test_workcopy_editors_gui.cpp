// The client's editors on real windows (offscreen) over a scratch work copy:
// each opens from its pane command, writes its file in the work directory,
// and nothing else of the machine changes (no directory made, no file
// outside the work directory); the work-copy differences (Directories,
// Ports and DNS pages, IP cache, dial-up profiles, the scheduler's dial-up
// button, the Sweepbox storage directory) behave as the client's build
// must. Under Xvfb (QN_SCREENSHOTS) the pages that differ are pictured.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "editors/accounts/sweepbox_editor.h"
#include "editors/settings/domain_pages.h"
#include "editors/settings/ip_cache_editor.h"
#include "editors/settings/ras_settings.h"
#include "editors/settings/scheduler_editor.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/ui/tests/toolkit_fixture.h"
#include "remoteconfig/workcopy/work_copy.h"
#include "remoteconfig/workcopy/workcopy_editors.h"

namespace {

namespace fs = std::filesystem;
namespace ui = plat::ui;
using namespace plat::ui::script;

// The primary domain sheet: "Domain/ISP" and the nine pages after it.
enum SheetPage { kDomainIsp, kPrepost, kDequeue, kDirs, kArchive, kPorts, kDns, kTimers, kThreads, kUnknown };
// Control id of the domain name field on the first page of the sheet.
constexpr int kDomainNameId = 1301;

// The base setup for most tests. PopOut and MaxDNSLookupAttempts are absent, so values found for
// them later were written by the sheet. HostsFile and SmtpServer are here to show that saving
// leaves them alone.
constexpr const char* kIni =
    "[Domain]\r\nDomainName=d.test\r\nDnsServer=10.0.0.53\r\nUseInternalDnsServer=No\r\n"
    "[Directories]\r\nRaw=/srv/quillon/RAWFILES/\r\nLocalQ=/srv/quillon/LOCALQ/\r\nLogFiles=/srv/quillon/LOGS/\r\n"
    "[Files]\r\nHostsFile=/etc/hosts\r\n"
    "[Ports]\r\nSmtpIn=2525\r\n"
    "[Templates]\r\nRootMailPath=/srv/quillon/USERS/$DOMAIN$/$MAILBOX$/\r\n"
    "[Transfer]\r\nSmtpServer=Yes\r\n";

// Builds a scratch client directory with a work directory in it and runs editors there by command
// number. Tests write input with Work, call Open, drive the windows through Run, then compare
// files with Ini, Read or Outside.
class WorkCopyEditors : public ToolkitTest {
protected:
    void SetUp() override {
        ToolkitTest::SetUp();
        // The toolkit's own SetUp may skip the test. Nothing below may run then, and the empty
        // saved_ tells TearDown to leave the current directory alone.
        if (IsSkipped()) return;
        saved_ = fs::current_path();
        // The work directory comes from WorkCopyPaths, while Work and Outside spell it out as
        // client/QNCFGWRK. The two must stay the same.
        ctx_.paths = qn::WorkCopyPaths(dir_ + "client");
        fs::create_directories(ctx_.paths.WorkDir());
        Work("QUILLON.INI", kIni);
        // The callbacks only record, so a test can check which rename an editor asked for, as
        // "from>to".
        ctx_.renameDomain = [this](const std::string& from, const std::string& to) { renames_.push_back(from + ">" + to); };
        ctx_.rebuildTree = [this] { ++rebuilds_; };
    }
    void TearDown() override {
        // The store goes first, while the scratch directory and the toolkit are still in place.
        store_.reset();
        if (!saved_.empty()) fs::current_path(saved_);
        ToolkitTest::TearDown();
    }
    void Work(const std::string& name, const std::string& text) const { Write("client/QNCFGWRK/" + name, text); }
    std::string Ini(const char* section, const char* key, const char* file = "QUILLON.INI") const {
        return plat::IniGetString(ctx_.paths.WorkDirSlash() + file, section, key, "<none>");
    }
    // Opens the store as the pane does after a download.
    void Open() {
        // Reads the INI files as they are now, so a test that rewrites QUILLON.INI calls Open
        // again. The context holds a plain pointer into store_ and has to be set again each time
        // the store is replaced.
        store_ = qn::OpenWorkCopyStore(ctx_.paths);
        ctx_.setup = store_.get();
    }
    // Every entry of the scratch tree outside the work directory, with the
    // files' contents; and the directories inside it.
    std::map<std::string, std::string> Outside() const {
        // Taken before and after an edit and compared whole, this catches a file added, removed or
        // changed anywhere in the scratch tree.
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir_)) {
            const std::string rel = fs::relative(e.path(), dir_).string();
            // A prefix test. Files in the work directory are skipped because editors may write
            // them, but a directory there is recorded, so a newly made one shows up as a
            // difference.
            if (rel.rfind("client/QNCFGWRK/", 0) == 0) {
                if (e.is_directory()) out[rel] = "<dir inside the work directory>";
                continue;
            }
            out[rel] = e.is_directory() ? "<dir>" : plat::ReadFile(e.path().string()).value_or("");
        }
        return out;
    }
    // Runs one editor modally while the steps work its windows. The result is 1 after OK and 0
    // after a cancel or a refusal; -1 remains if the editor never returned.
    int Run(int command, std::vector<Step> steps) {
        int result = -1;
        EXPECT_TRUE(Drive([&] { result = qn::RunWorkCopyEditor(command, ctx_, nullptr); }, std::move(steps)));
        return result;
    }
    // Waits for a message box that contains the given text, then presses the button. Both lambdas
    // copy what they need, since the step runs after this function has returned.
    static Step Answer(const std::string& part, int button) {
        return {[part] { return BoxShows(part); }, [button] { ui::Tk().AnswerMessageBox(button); }};
    }
    // Null when no modal window is up or the active one is no property sheet, so steps can also
    // use it to ask which kind of window is open.
    static ui::PropertySheet* Sheet() { return dynamic_cast<ui::PropertySheet*>(ui::Tk().ActiveModal()); }
    static ui::Dialog* Modal() { return dynamic_cast<ui::Dialog*>(ui::Tk().ActiveModal()); }
    static Step WaitSheet() { return Wait([] { return Sheet() != nullptr; }); }
    static Step WaitDialog() { return Wait([] { return Modal() != nullptr; }); }
    // Sets the text and then reports the change to the page, in place of a user typing into the
    // field.
    static void Type(ui::Dialog& page, int id, const std::string& text) {
        page.SetText(id, text);
        page.NotifyChanged(id);
    }
    // An empty text means that no message box is waiting.
    static void NoBox() { EXPECT_EQ(ui::Tk().MessageBoxText(), ""); }

    fs::path saved_;
    qn::WorkCopyContext ctx_;
    std::unique_ptr<qn::Setup> store_;
    std::vector<std::string> renames_;
    int rebuilds_ = 0;
};

// Command numbers the pane hands to RunWorkCopyEditor, followed by some that must not be taken for
// editors, 0 among them.
TEST(WorkCopyCommands, EveryEditorCommandOfThePaneIsKnown) {
    for (int id : {300, 303, 342, 306, 309, 311, 312, 313, 326, 315, 314, 308, 317, 328, 305, 331, 330, 307})
        EXPECT_TRUE(qn::IsWorkCopyEditorCommand(id)) << id;
    for (int id : {321, 322, 341, 381, 0}) EXPECT_FALSE(qn::IsWorkCopyEditorCommand(id)) << id;
}

// Directories are checked for form only, ports are stored without a
// question or a bind, the DNS page has no hosts file; a new primary domain
// name reaches the pane's rename.
TEST_F(WorkCopyEditors, PrimaryDomainSheetTouchesNothingOfThisMachine) {
    Open();
    // Taken after Open, so the comparison at the end covers the editor's work alone.
    const auto before = Outside();
    // The steps run in order within one sheet: name, directories, ports, DNS, then OK. Selecting
    // another page makes the current one check its input, which is where the questions come up.
    const int result = Run(300, {
        WaitSheet(),
        Do([] {
            // The new name is questioned on leaving the page. Yes lets the sheet move on to the
            // directories.
            ui::Dialog& d = *Sheet()->Page(kDomainIsp);
            Type(d, kDomainNameId, "new.test");
            Sheet()->SelectPage(kDirs);
        }),
        Answer("You have changed the primary domain name.", ui::IDYES),
        Do([] {
            // An ASSERT in a step ends that step only; the steps after it still run.
            ASSERT_EQ(Sheet()->CurrentPage(), kDirs);
            ui::Dialog& dirs = *Sheet()->Page(kDirs);
            EXPECT_FALSE(dirs.HasControl(qn::kDirBrowseFirst));
            // The last part looks like a file name, so leaving the page is refused with a notice
            // and the sheet stays on the directories.
            Type(dirs, qn::kDirFirst + qn::kDirLogs, "/srv/quillon/server.log");
            Sheet()->SelectPage(kArchive);
        }),
        Answer("Please do not specify a filename when providing the log file path.", ui::IDOK),
        Do([] {
            EXPECT_EQ(Sheet()->CurrentPage(), kDirs);
            ui::Dialog& dirs = *Sheet()->Page(kDirs);
            // Typed without the final slash, which is added on saving. /nowhere does not exist
            // here and is still accepted, because the path belongs to the server's machine.
            Type(dirs, qn::kDirFirst + qn::kDirLogs, "/srv/quillon/LOGS");
            Type(dirs, qn::kDirFirst + qn::kDirLocalQ, "/nowhere/LOCALQ");
            Type(dirs, qn::kDirFirst + qn::kDirRaw, "");
            Sheet()->SelectPage(kPorts);
        }),
        Do([] {
            // Reaching the ports page without a box shows that the three directories passed, the
            // empty one included.
            NoBox();
            EXPECT_EQ(Sheet()->CurrentPage(), kPorts);
            ui::Dialog& ports = *Sheet()->Page(kPorts);
            EXPECT_FALSE(ports.HasControl(qn::kPortBindNow));
            Type(ports, qn::kPortSmtpIn, "2626");
            // An emptied port is saved as its default, 110, checked below.
            Type(ports, qn::kPortPopOut, "");
            Sheet()->SelectPage(kDns);
        }),
        Do([] {
            NoBox();   // nothing asked about binding
            EXPECT_EQ(Sheet()->CurrentPage(), kDns);
            ui::Dialog& dns = *Sheet()->Page(kDns);
            EXPECT_FALSE(dns.HasControl(qn::kDnsHosts));
            EXPECT_FALSE(dns.HasControl(qn::kDnsBrowse));
            // Comes from DnsServer in the [Domain] section of kIni.
            EXPECT_EQ(dns.Text(qn::kDnsPrimary), "10.0.0.53");
            Type(dns, qn::kDnsAttempts, "4");
            Sheet()->Click(ui::IDOK);
        }),
    });
    // The single OK on the DNS page saves the edits of the other pages too, as the values below
    // show.
    EXPECT_EQ(result, 1);
    EXPECT_EQ(Ini("Directories", "LocalQ"), "/nowhere/LOCALQ/");
    EXPECT_EQ(Ini("Directories", "LogFiles"), "/srv/quillon/LOGS/");
    EXPECT_EQ(Ini("Directories", "Raw"), "RAWFILES/");   // the server's own default, resolved there
    EXPECT_EQ(Ini("Ports", "SmtpIn"), "2626");
    EXPECT_EQ(Ini("Ports", "PopOut"), "110");
    EXPECT_EQ(Ini("Special", "MaxDNSLookupAttempts"), "4");
    // The DNS page has no hosts field here, so the server's value must survive the save.
    EXPECT_EQ(Ini("Files", "HostsFile"), "/etc/hosts");
    EXPECT_EQ(Ini("Transfer", "SmtpServer"), "Yes");
    // The rename is asked for exactly once, with old and new name.
    EXPECT_EQ(renames_, (std::vector<std::string>{"d.test>new.test"}));
    EXPECT_FALSE(fs::exists("/nowhere"));
    EXPECT_EQ(Outside(), before);
}

// Each editor opened by its command and closed with OK: the work copy
// changed (1), nothing outside the work directory did, no directory was made.
TEST_F(WorkCopyEditors, EveryEditorSavesIntoTheWorkDirectoryOnly) {
    // Gives the sweepbox editor, command 312, a file to read.
    Work("SWEEPBOX.INI", "[Sweepbox]\r\nUseSweepbox=No\r\n");
    Open();
    const auto before = Outside();
    using File = std::string (qn::Setup::*)() const;
    struct Case {
        int command;
        File file;            // written in the work directory on OK (null: only the INI files change)
        const char* answer;   // a notice OK brings up first
    };
    // The editors with a file named here must have it in the work directory after OK. No row has a
    // notice at present, so any box that came up would leave its editor waiting.
    const Case cases[] = {
        {342, &qn::Setup::GetFilesTransHeader, nullptr},
        {313, &qn::Setup::GetFilesRelay, nullptr},
        {315, &qn::Setup::GetFilesPriorityMail, nullptr},
        {314, &qn::Setup::GetFilesIpCache, nullptr},
        {308, &qn::Setup::GetFilesIpShield, nullptr},
        {317, nullptr, nullptr},
        {331, nullptr, nullptr},
        {326, nullptr, nullptr},
        {330, nullptr, nullptr},
        {309, nullptr, nullptr},
        {312, nullptr, nullptr},
        {328, nullptr, nullptr},
        {305, nullptr, nullptr},
        {311, nullptr, nullptr},
        {307, &qn::Setup::GetFilesAlias, nullptr},
        {303, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        std::vector<Step> steps = {
            Wait([] { return ui::Tk().ActiveModal() != nullptr; }),
            Do([] {
                // Some commands open a property sheet and others a plain dialog; both are closed
                // with OK.
                if (auto* s = Sheet()) s->Click(ui::IDOK);
                else Modal()->Click(ui::IDOK);
            }),
        };
        if (c.answer) steps.push_back(Answer(c.answer, ui::IDOK));
        const int result = Run(c.command, std::move(steps));
        // OK counts as a change even though no field was touched.
        EXPECT_EQ(result, 1);
        if (c.file) {
            // Calls the getter through its member pointer to learn the file's configured name. The
            // search ignores case because the name on disk may be spelled differently.
            const std::string name = (store_.get()->*c.file)();
            EXPECT_TRUE(plat::FindNoCase(ctx_.paths.WorkDir(), name)) << name;
        }
    }
    // Compared once after all editors, so a difference here does not tell which command caused it.
    EXPECT_EQ(Outside(), before);
}

// A work copy whose [Files] value leaves the work directory (as a hostile
// server's download may have it), or whose work file is a link to
// elsewhere: no editor opens, the reason is shown and logged, and nothing
// outside the work directory is created or changed.
TEST_F(WorkCopyEditors, NoEditorLeavesTheWorkDirectory) {
    // Lies beside the client directory. The absolute path and the links below both lead to this
    // file.
    Write("victim/target.dat", "precious\r\n");
    const std::string victim = dir_ + "victim/target.dat";
    struct Kind {
        const char* what;
        std::string value;   // the [Files] value ("" = a link named by the default)
        std::string shown;   // part of the message
    };
    // From client/QNCFGWRK, "../../escape.dat" ends up at the top of the scratch tree, so a file
    // written there would still be seen by Outside. The link kind sets no [Files] value and relies
    // on the default file name.
    const Kind kinds[] = {
        {"../ path", "../../escape.dat", "\"../../escape.dat\""},
        {"absolute path", victim, "\"" + victim + "\""},
        {"link", "", "is a link"},
    };
    struct Editor {
        int command;
        const char* key;
        const char* def;
    };
    // Pairs a command with one file it uses. A command with two files has two rows, so each file
    // is tried alone while the other is in order.
    const Editor editors[] = {
        {307, "Alias", "alias.dat"},          {313, "Relay", "relay.dat"},
        {315, "PriorityMail", "priority.dat"}, {315, "Exceptions", "excption.dat"},
        {308, "IpShield", "ipshield.dat"},    {314, "IpCache", "ipcache.dat"},
        {314, "NoCache", "nocache.dat"},      {342, "TransHeader", "translat.dat"},
        {342, "TransExcept", "trexcept.dat"}, {306, "AutoResponse", "autoresp.dat"},
        {303, "Domains", "domains.dat"},      {328, "Domains", "domains.dat"},
        {305, "IPScreen", "ipscreen.dat"},    {331, "SpamBlocker", "spamblck.dat"},
        {331, "SpamExceptions", "spamxcpt.dat"}, {300, "Gateways", "gateways.dat"},
    };
    const auto before = Outside();
    for (const Kind& k : kinds) {
        for (const Editor& e : editors) {
            SCOPED_TRACE(std::string(k.what) + " " + e.key + " " + std::to_string(e.command));
            // Each round starts with no open store and a fresh QUILLON.INI. Otherwise the value
            // set for the previous editor would still be there and could be the one refused.
            store_.reset();
            ctx_.setup = nullptr;
            Work("QUILLON.INI", kIni);
            const std::string link = ctx_.paths.WorkDirSlash() + e.def;
            if (k.value.empty()) {
                fs::create_symlink(victim, link);
            } else {
                ASSERT_TRUE(plat::IniWriteString(ctx_.paths.MainIni(), "Files", e.key, k.value));
            }
            std::vector<std::string> logged;
            // Refers to a vector that lives for one round only, which is why the callback is
            // cleared after the loops.
            ctx_.log = [&logged](const std::string& line) { logged.push_back(line); };
            bool shown = false;
            // Whatever comes up first: the refusal, or (wrongly) the editor.
            const Step answer = {[] { return !ui::Tk().MessageBoxText().empty() || Modal() || Sheet(); },
                                 [&] {
                                     // shown is true only if the refusal with the expected text
                                     // came up. An editor that opened instead is cancelled, so the
                                     // round fails its checks and does not hang.
                                     shown = BoxShows(k.shown);
                                     if (!ui::Tk().MessageBoxText().empty()) ui::Tk().AnswerMessageBox(ui::IDOK);
                                     else if (auto* sheet = Sheet()) sheet->Click(ui::IDCANCEL);
                                     else if (auto* d = Modal()) d->Click(ui::IDCANCEL);
                                 }};
            const int result = Run(e.command, {answer});
            EXPECT_EQ(result, 0);
            EXPECT_TRUE(shown);
            // One refusal gives exactly one log line, holding the same detail as the box.
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_NE(logged[0].find(k.shown), std::string::npos) << logged[0];
            if (k.value.empty()) {
                // The link must still be a link, not replaced by a file. Removing it deletes the
                // link and not its target, and frees the name for the next row that uses the same
                // default.
                EXPECT_TRUE(fs::is_symlink(link));
                fs::remove(link);
            } else {
                // For a bad value the log also names the [Files] key; the link kind has no such
                // key to report.
                EXPECT_NE(logged[0].find(e.key), std::string::npos) << logged[0];
            }
            // Checked in every round, so the trace names the editor and the kind at fault.
            EXPECT_EQ(Read("victim/target.dat"), "precious\r\n");
        }
    }
    ctx_.log = nullptr;
    EXPECT_EQ(Outside(), before);
}

TEST_F(WorkCopyEditors, CancelWritesNothing) {
    Open();
    // Both files are read after Open, so whatever opening writes is already part of the
    // comparison.
    const std::string ini = Read("client/QNCFGWRK/QUILLON.INI");
    const std::string aliases = Read("client/QNCFGWRK/" + store_->GetFilesAlias());
    struct Case {
        int command;
        // The alias editor asks before it closes, even with nothing edited; the domain sheet
        // closes at once.
        const char* question;   // asked before the edits are dropped
    } cases[] = {{300, nullptr}, {307, "Cancel editing the alias list?"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        std::vector<Step> steps = {Wait([] { return ui::Tk().ActiveModal() != nullptr; }), Do([] {
                                       if (auto* s = Sheet()) s->Click(ui::IDCANCEL);
                                       else Modal()->Click(ui::IDCANCEL);
                                   })};
        if (c.question) steps.push_back(Answer(c.question, ui::IDYES));
        // 0 tells the pane that the work copy is unchanged.
        EXPECT_EQ(Run(c.command, std::move(steps)), 0);
    }
    EXPECT_EQ(Read("client/QNCFGWRK/QUILLON.INI"), ini);
    EXPECT_EQ(Read("client/QNCFGWRK/" + store_->GetFilesAlias()), aliases);
}

// Settings of the cache stand in comment lines such as "; AutoCache = No". The first case has only
// ClearCache, so the box must fall back to checked.
TEST_F(WorkCopyEditors, IpCacheShowsAutomaticCachingWhenItsLineIsMissing) {
    struct Case {
        const char* file;
        bool checked;
    } cases[] = {
        {"; IP cache\r\n; ClearCache = No\r\nhost.test = 10.0.0.1\r\n", true},
        {"; AutoCache = No\r\n", false},
        {"; AutoCache = Yes\r\n", true},
    };
    // Opened once is enough: the editor reads the cache file each time it comes up, so rewriting
    // the file between rounds is seen.
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Work("IpCache.dat", c.file);
        bool shown = false;
        Run(314, {Wait([] { return FindDialog("IP Cache") != nullptr; }), Do([&] {
                      shown = FindDialog("IP Cache")->Checked(qn::kCacheAutoCheck);
                      FindDialog("IP Cache")->EndModal(ui::IDCANCEL);
                  })});
        EXPECT_EQ(shown, c.checked);
    }
}

// The dial-up logon page lists the server's profiles from [RasProfiles]
// and selects only the stored one, case included.
TEST_F(WorkCopyEditors, RasLogonPageOffersTheDownloadedProfiles) {
    // The list ends at the first empty profile: Profile2 is empty, so Late in Profile3 is not
    // offered. In the second case "home" differs from "Home" in case and nothing is selected; in
    // the third there are no profiles at all.
    struct Case {
        const char* ini;
        std::vector<std::string> listed;
        std::string shown;
    } cases[] = {
        {"[RAS]\r\nHostProfile=Home\r\nConnectFirst=Yes\r\n"
         "[RasProfiles]\r\nProfile0=Office\r\nProfile1=Home\r\nProfile2=\r\nProfile3=Late\r\nRasInstalled=Yes\r\n",
         {"Office", "Home"}, "Home"},
        {"[RAS]\r\nHostProfile=home\r\n[RasProfiles]\r\nProfile0=Home\r\n", {"Home"}, ""},
        {"[RAS]\r\nHostProfile=Gone\r\n", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        Work("QUILLON.INI", c.ini);
        Open();
        // Kept for comparison with the section after the save.
        const auto packed = plat::IniGetSection(ctx_.paths.MainIni(), "RasProfiles");
        std::vector<std::string> listed;
        std::string shown;
        const int result = Run(311, {WaitSheet(), Do([] { Sheet()->SelectPage(1); }), Do([&] {
                                         ui::Dialog& page = *Sheet()->Page(1);
                                         listed = page.List(qn::kRasProfile).items;
                                         shown = page.Text(qn::kRasProfile);
                                         Sheet()->Click(ui::IDOK);
                                     })});
        EXPECT_EQ(result, 1);
        EXPECT_EQ(listed, c.listed);
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(Ini("RAS", "HostProfile"), c.shown);
        // The client never changes what the server packed.
        EXPECT_EQ(plat::IniGetSection(ctx_.paths.MainIni(), "RasProfiles"), packed);
    }
}

// Whether the button works depends on RasInstalled in the downloaded INI, not on this machine.
// "yes" counts in lower case too, and a missing section means no.
TEST_F(WorkCopyEditors, SchedulerDialupButtonFollowsTheServersDialupLibrary) {
    struct Case {
        const char* installed;
        bool enabled;
    } cases[] = {{"[RasProfiles]\r\nRasInstalled=yes\r\n", true},
                 {"[RasProfiles]\r\nRasInstalled=No\r\n", false},
                 {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.installed);
        Work("QUILLON.INI", std::string(kIni) + c.installed);
        Open();
        // Starts as the wrong answer, so a step that never ran makes the check fail.
        bool enabled = !c.enabled;
        Run(309, {WaitDialog(), Do([&] {
                      enabled = Modal()->Enabled(qn::kSchedRasButton);
                      // Ends the dialog directly with the cancel result, without going through its
                      // Cancel button.
                      Modal()->EndModal(ui::IDCANCEL);
                  })});
        EXPECT_EQ(enabled, c.enabled);
    }
    // The button opens the client's dial-up sheet.
    Work("QUILLON.INI", std::string(kIni) + "[RasProfiles]\r\nRasInstalled=Yes\r\n");
    Open();
    bool opened = false;
    // The click opens the dial-up sheet on top of the scheduler. The steps cancel that sheet, wait
    // for the scheduler to be the active window again and close it too.
    Run(309, {WaitDialog(), Do([] { Modal()->Click(qn::kSchedRasButton); }), Do([&] {
                  // Sheet() is null if the button opened nothing; the test then fails without a
                  // crash.
                  opened = Sheet() && Sheet()->Caption() == "RAS Dialup Settings";
                  if (Sheet()) Sheet()->Click(ui::IDCANCEL);
              }),
              WaitDialog(), Do([] { Modal()->EndModal(ui::IDCANCEL); })});
    EXPECT_TRUE(opened);
}

// A storage directory of the server's machine is stored with its trailing
// '/' and neither asked about nor made here.
TEST_F(WorkCopyEditors, SweepboxStorageDirectoryIsStoredAsText) {
    Work("SWEEPBOX.INI", "[Sweepbox]\r\nUseSweepbox=Yes\r\n");
    Open();
    const auto before = Outside();
    // The storage settings are on page 6. The box is ticked and reported as changed before the
    // path is typed.
    const int result = Run(312, {WaitSheet(), Do([] { Sheet()->SelectPage(6); }), Do([] {
                                     ui::Dialog& page = *Sheet()->Page(6);
                                     page.SetChecked(qn::kSbSaveCheck, true);
                                     page.NotifyChanged(qn::kSbSaveCheck);
                                     Type(page, qn::kSbSavePathEdit, "/srv/quillon/copies");
                                     // The click must open nothing: the next line still needs the
                                     // sheet as the active window to press OK.
                                     page.Click(qn::kSbBrowseButton);   // no folder browser in the client
                                     Sheet()->Click(ui::IDOK);
                                 })});
    EXPECT_EQ(result, 1);
    // The path was typed without the slash at its end; saving adds it.
    EXPECT_EQ(Ini("Sweepbox", "SavePath", "SWEEPBOX.INI"), "/srv/quillon/copies/");
    EXPECT_FALSE(fs::exists("/srv/quillon/copies"));
    EXPECT_EQ(Outside(), before);
}

TEST_F(WorkCopyEditors, Screenshots) {
    // In an ordinary run the test stops here; the rest only produces pictures.
    QN_PICTURES_ONLY();
    const Album album("qnconfig-editors");
    Work("QUILLON.INI", std::string(kIni) +
                            "[RAS]\r\nHostProfile=Office\r\nConnectFirst=Yes\r\n"
                            "[RasProfiles]\r\nProfile0=Office\r\nProfile1=Home\r\nRasInstalled=Yes\r\n");
    Open();
    // Goes through the store rather than the INI text above, because the setter does the
    // scrambling.
    store_->SetRASLogonName("dialer");   // stored scrambled, as the server keeps it
    Work(store_->GetFilesAlias(), "postmaster@d.test = admin@d.test\r\nsales@d.test = anna@d.test\r\n"
                                  "*@old.test = archive@d.test\r\n");
    // Opens a sheet, takes the listed pages and cancels, so no sheet saves anything between
    // pictures.
    auto sheetShots = [&](int command, std::vector<PageShot> shots) {
        std::vector<Step> steps = {WaitSheet()};
        AddSteps(steps, PageShots(album, [] { return Sheet(); }, std::move(shots)));
        steps.push_back(Do([] { Sheet()->Click(ui::IDCANCEL); }));
        Run(command, std::move(steps));
    };
    // The three pages of this sheet that differ in the work copy.
    sheetShots(300, {{kDirs, "primary-domain-directories.png"},
                     {kPorts, "primary-domain-ports.png"},
                     {kDns, "primary-domain-dns.png"}});
    sheetShots(311, {{1, "ras-logon-profiles.png"}});
    std::vector<Step> steps = {WaitDialog()};
    AddSteps(steps, PaintThen([&] {
                 album.Take(*Modal(), "address-aliases.png");
                 // Ends the dialog directly; a click on Cancel would bring up the question about
                 // dropping the alias edits.
                 Modal()->EndModal(ui::IDCANCEL);
             }));
    Run(307, std::move(steps));
}

}  // namespace
