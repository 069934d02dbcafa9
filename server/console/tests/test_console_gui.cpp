// The console's real windows over the real engine (offscreen): start-up
// with the engine, an SMTP message seen as a session row, in the log window
// and in the status tree's counters, the log settings dialog changing the
// log file, the first-run sequence on an empty application directory and
// Cancel there, a held session's window over the maximized router pane, the
// log window following its newest line, the status bar's counters following
// the session list and the help shown at once. With QN_SCREENSHOTS set
// (under Xvfb) it also writes PNG pictures of the windows into the build
// folder, with an index.html.
#include "server/console/tests/console_gui_fixture.h"

#include <chrono>
#include <ctime>
#include <optional>
#include <thread>

#include "foundation/userdb_api.h"
#include "platform/process.h"
#include "server/console/console_entry.h"
#include "server/console/first_run.h"
#include "server/console/log_window.h"
#include "server/console/menus.h"
#include "server/console/session_window.h"
#include "server/console/smart_tray.h"
#include "server/console/splash.h"
#include "server/console/tool_window.h"

namespace qn_gui {
namespace {

// smtplib holds the session open after RCPT until the go file appears.
std::vector<std::string> SmtpClient(int port, const std::string& ready, const std::string& go) {
    std::string code =
        "import smtplib, os, sys, time\n"
        "s = smtplib.SMTP('127.0.0.1', " + std::to_string(port) + ", timeout=60)\n"
        "s.ehlo('client.test')\n"
        "s.mail('bob@remote.test')\n"
        "s.rcpt('alice@d.test')\n"
        "open('" + ready + "', 'w').close()\n"
        "end = time.time() + 60\n"
        "while not os.path.exists('" + go + "') and time.time() < end: time.sleep(0.05)\n"
        "s.data('Subject: console test\\r\\n\\r\\nHello from the console test.\\r\\n')\n"
        "s.quit()\n";
    return {"/usr/bin/python3", "-c", code};
}

int RowOfType(qn::SessionWindow& w, const std::string& type) {
    for (int r = 0; r < w.View().RowCount(); ++r)
        if (w.View().Cell(r, 2) == type) return r;
    return -1;
}

bool AnyLine(qn::LogWindow& log, const std::string& part) {
    for (const std::string& line : log.AllLines())
        if (line.find(part) != std::string::npos) return true;
    return false;
}

TEST_F(ConsoleGui, StartsWithTheEngineAndShowsItsState) {
    WriteIni();
    Start();
    ASSERT_TRUE(Run({
        Wait([&] { return console_->Tree()->LineText(qn::kNodeSmtpServers) == "SMTP Server(s): Active"; }),
        Do([&] {
            ui::MainFrame* f = console_->Frame();
            EXPECT_TRUE(f->IsVisible());
            EXPECT_EQ(f->Caption().rfind("Brightfold Quillon for Linux", 0), 0u);
            EXPECT_EQ(console_->RouterPane()->Caption(), "Message Router - d.test [127.0.0.1]");
            EXPECT_EQ(f->GadgetText(1), "SMTP in/out: 0/0");
            qn::ToolWindow& t = *console_->Tree();
            EXPECT_EQ(t.LineText(qn::kNodeRemoteQueue), "Remote Queue: 0");
            EXPECT_EQ(t.LineText(qn::kNodeAccounts), "Accounts Used: 0");
            auto children = t.ServerChildren(qn::kNodeSmtpServers);
            ASSERT_EQ(children.size(), 4u);
            EXPECT_EQ(children[0], "d.test");
            EXPECT_EQ(children[1], "  Port: " + std::to_string(smtpPort_));
            EXPECT_EQ(t.LineText(qn::kNodeTidewellServer), "Tidewell: Not installed");
            EXPECT_TRUE(AnyLine(*console_->Log(), "[INIT] Ready using: d.test [127.0.0.1]"));
            // The window layouts rearrange the same three panes.
            console_->OnCommand(qn::CM_PANELAYOUT3);
            EXPECT_EQ(plat::IniGetString(appDir_ + "QUILLON.INI", "WindowPositions", "PaneLayout", ""), "3");
        }),
    }));
}

// An editor opened over the maximized router pane opens maximized in its
// place; closing it brings the pane back maximized.
TEST_F(ConsoleGui, AnEditorKeepsTheRouterPaneMaximized) {
    WriteIni();
    Start();
    ui::MdiChild* editor = nullptr;
    ASSERT_TRUE(Run({
        Wait([&] { return console_->RouterPane()->State() == ui::ShowState::Maximized; }),
        Do([&] { console_->OnCommand(qn::CM_OPENWELCOMEMSG); }),
        Wait([&] { return (editor = console_->Frame()->ActiveChild()) != console_->RouterPane(); }),
        Do([&] {
            EXPECT_EQ(editor->State(), ui::ShowState::Maximized);
            EXPECT_TRUE(console_->RouterMaximized());   // what is saved at the end
            editor->Close();
        }),
        Wait([&] { return console_->Frame()->ActiveChild() == console_->RouterPane(); }),
        Do([&] { ui::Tk().ProcessEvents(); }),
        Do([&] { EXPECT_EQ(console_->RouterPane()->State(), ui::ShowState::Maximized); }),
    }));
}

TEST_F(ConsoleGui, SmtpMessageShowsAsSessionRowInTheLogAndInTheCounters) {
    WriteIni();
    Start();
    AddAccount(appDir_, "alice");
    std::string ready = appDir_ + "client.ready", go = appDir_ + "client.go";
    plat::Process client;
    int rowsSeen = 0;
    ASSERT_TRUE(Run({
        Wait([&] { return router_->SmtpRunning(); }),
        Do([&] {
            plat::ProcessOptions o;
            o.out = plat::StdStream::Null;
            ASSERT_TRUE(client.Start(SmtpClient(smtpPort_, ready, go), o));
        }),
        Wait([&] { return fs::exists(ready); }),
        Wait([&] { return RowOfType(*console_->SessionView(), "SMTP Rcv") >= 0; }),
        Do([&] {
            qn::SessionWindow& s = *console_->SessionView();
            int row = RowOfType(s, "SMTP Rcv");
            rowsSeen = s.View().RowCount();
            EXPECT_EQ(s.View().Cell(row, 7), "127.0.0.1");
            EXPECT_EQ(s.View().StateImage(row), 1);
            EXPECT_NE(s.View().Data(row), 0u);
            std::ofstream(go) << "go";
        }),
        Wait([&] { return client.Wait(0); }),
        Wait([&] { return console_->SessionView()->View().RowCount() == 0; }),
        Wait([&] { return AnyLine(*console_->Log(), "alice@d.test"); }),
        // The five-second tick refreshes the counters.
        Wait([&] { return console_->Tree()->LineText(qn::kNodeReceived) == "SMTP/POP Rcvd: 1"; }),
    }, 90));
    EXPECT_EQ(rowsSeen, 1);
    EXPECT_EQ(client.ExitCode().value_or(-1), 0);
}

// Double-clicking a held SMTP session's row opens its window over the
// maximized router pane: the pane keeps its state and size, the session
// window gets its template's size or more and shows every label whole. The
// status bar counts the session as soon as its row is there.
TEST_F(ConsoleGui, HeldSmtpSessionWindowOpensOverTheMaximizedRouterPane) {
    WriteIni();
    Start();
    AddAccount(appDir_, "alice");
    std::string ready = appDir_ + "client.ready", go = appDir_ + "client.go";
    plat::Process client;
    ui::Widget::Rect pane;
    ASSERT_TRUE(Run({
        Wait([&] { return router_->SmtpRunning() && console_->RouterPane()->State() == ui::ShowState::Maximized; }),
        Do([&] {
            console_->Frame()->Resize(1100, 760);
            console_->CloseSplash();
            plat::ProcessOptions o;
            o.out = plat::StdStream::Null;
            ASSERT_TRUE(client.Start(SmtpClient(smtpPort_, ready, go), o));
        }),
        Wait([&] { return fs::exists(ready) && RowOfType(*console_->SessionView(), "SMTP Rcv") >= 0; }),
        Wait([&] { return console_->Frame()->GadgetText(1) == "SMTP in/out: 1/0"; }),
        Do([&] {
            ui::Tk().ProcessEvents();
            pane = console_->RouterPane()->Geometry();
            qn::SessionWindow& s = *console_->SessionView();
            int row = RowOfType(s, "SMTP Rcv");
            s.View().Select(row, true);
            ASSERT_TRUE(s.View().onActivate);
            s.View().onActivate(row);   // the double click
        }),
        Wait([&] { return console_->Frame()->ActiveChild() != console_->RouterPane(); }),
        Do([&] {
            for (int i = 0; i < 5; ++i) ui::Tk().ProcessEvents();
            ui::MdiChild* session = console_->Frame()->ActiveChild();
            EXPECT_NE(session->Caption().find("SMTP"), std::string::npos) << session->Caption();
            EXPECT_EQ(console_->RouterPane()->State(), ui::ShowState::Maximized);
            EXPECT_EQ(console_->RouterPane()->Geometry().width, pane.width);
            EXPECT_EQ(console_->RouterPane()->Geometry().height, pane.height);
            EXPECT_EQ(session->State(), ui::ShowState::Normal);
            EXPECT_GE(session->Client().Geometry().width, 360);
            EXPECT_GE(session->Client().Geometry().height, 200);
            for (const ui::TextFit& f : session->Client().TextFits())
                EXPECT_GE(f.given, f.needed) << "cut: " << f.text;
            if (plat::ui::script::TakingPictures()) {
                EXPECT_TRUE(console_->Frame()->Grab(Album().Path("session-over-router.png")));
            }
            std::ofstream(go) << "go";
        }),
        Wait([&] { return client.Wait(0); }),
        Wait([&] { return console_->SessionView()->View().RowCount() == 0; }),
        Wait([&] { return console_->Frame()->GadgetText(1) == "SMTP in/out: 0/0"; }),
        Do([&] { EXPECT_EQ(console_->RouterPane()->State(), ui::ShowState::Maximized); }),
    }, 90));
}

// While the view is at the end the newest line stays wholly in view, also
// when a long line brings the horizontal scroll bar; scrolled up, it stays.
TEST_F(ConsoleGui, LogWindowFollowsTheNewestLine) {
    WriteIni();
    Start();
    int shown = 0;
    ASSERT_TRUE(Run({
        Wait([&] { return console_->RouterPane()->State() == ui::ShowState::Maximized; }),
        Do([&] {
            console_->Frame()->Resize(900, 600);
            for (int i = 0; i < 5; ++i) ui::Tk().ProcessEvents();
            ui::ListBox& box = console_->Log()->Box();
            // The lines wait for the log window's next batch: shown here as its timer would.
            auto add = [&](const std::string& line) {
                console_->AddLogLine(line);
                console_->Log()->ShowWaitingLines();
            };
            EXPECT_FALSE(box.HorizontalScrollBarShown());   // nothing overflows yet
            for (int i = 0; i < 120; ++i) console_->AddLogLine("short line " + std::to_string(i));
            console_->Log()->ShowWaitingLines();
            ui::Tk().ProcessEvents();
            EXPECT_TRUE(box.LineFullyVisible(box.Count() - 1));
            add("a long line " + std::string(600, 'x'));
            for (int i = 0; i < 5; ++i) ui::Tk().ProcessEvents();
            EXPECT_TRUE(box.HorizontalScrollBarShown());
            EXPECT_TRUE(box.LineFullyVisible(box.Count() - 1));
            add("after the long line");
            for (int i = 0; i < 5; ++i) ui::Tk().ProcessEvents();
            EXPECT_TRUE(box.LineFullyVisible(box.Count() - 1));
            box.SetTopIndex(0);
            add("while scrolled up");
            ui::Tk().ProcessEvents();
            EXPECT_EQ(box.TopIndex(), 0);
            EXPECT_FALSE(box.LineFullyVisible(box.Count() - 1));
            shown = box.Count();
            console_->AddLogLine("shown by the batch timer");   // nobody reads the lines
        }),
        Wait([&] { return console_->Log()->AllLinesShown() > shown; }),
    }));
}

// With no browser named by the desktop the help opens at once in the
// program's own viewer; nothing reports a failure later.
TEST_F(ConsoleGui, HelpContentsOpensAtOnceWithoutABrowser) {
    WriteIni();
    Start();
    const std::string empty = appDir_ + "xdg";
    fs::create_directories(empty);
    const char* names[] = {"XDG_DATA_DIRS", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "BROWSER"};
    std::vector<std::optional<std::string>> saved;
    for (const char* name : names) {
        const char* v = std::getenv(name);
        saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
        if (std::string(name) == "BROWSER") ::unsetenv(name);
        else ::setenv(name, empty.c_str(), 1);
    }
    ASSERT_TRUE(Run({
        Do([&] {
            console_->OnCommand(qn::CM_HELPCONTENTS);
            EXPECT_NE(ui::Tk().PageShown().find("index.html"), std::string::npos) << ui::Tk().PageShown();
            EXPECT_EQ(ui::Tk().MessageBoxText(), "");
        }),
    }));
    for (std::size_t i = 0; i < saved.size(); ++i) {
        if (saved[i]) ::setenv(names[i], saved[i]->c_str(), 1);
        else ::unsetenv(names[i]);
    }
}

TEST_F(ConsoleGui, LogSettingsDialogChangesTheLogFile) {
    WriteIni();
    Start();
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char dated[32];
    std::strftime(dated, sizeof dated, "QN%Y%m%d.log", &local);
    ui::Dialog* editor = nullptr;
    ASSERT_TRUE(Run({
        Do([&] { console_->OnCommand(qn::CM_LOGFILE); }),
        Wait([&] { return (editor = FindDialog("Log File Settings")) != nullptr; }),
        Do([&] {
            EXPECT_TRUE(editor->Checked(3201));
            EXPECT_TRUE(editor->Enabled(3207));
            editor->Click(3204);                 // by date
            EXPECT_FALSE(editor->Enabled(3207));
            editor->SetText(3206, "");           // an empty size is refused
            editor->Click(ui::IDOK);             // a message box opens inside
        }),
        Wait([] { return BoxShows("maximum size"); }),
        Do([&] {
            ui::Tk().AnswerMessageBox(ui::IDOK);
        }),
        Wait([&] { return ui::Tk().MessageBoxText().empty(); }),
        Do([&] {
            ASSERT_NE(FindDialog("Log File Settings"), nullptr);   // still open
            editor->SetText(3206, "2000");
            editor->Click(3208);                 // summarized session logging
            editor->Click(ui::IDOK);
        }),
        Wait([&] { return FindDialog("Log File Settings") == nullptr; }),
        Do([&] { router_->WriteLog("probe line after the log settings changed"); }),
    }));
    const std::string ini = appDir_ + "QUILLON.INI";
    EXPECT_EQ(plat::IniGetString(ini, "Logs", "LogByDay", ""), "Yes");
    EXPECT_EQ(plat::IniGetString(ini, "Logs", "ServerLog", ""), "2000");
    EXPECT_EQ(plat::IniGetString(ini, "Logs", "SummarizedLog", ""), "Yes");
    EXPECT_EQ(plat::IniGetString(ini, "Logs", "DetailedLog", ""), "No");
    router_->Log().File()->Flush();
    std::string log = LogFile(dated);
    EXPECT_NE(log.find("START Event Log / "), std::string::npos);
    EXPECT_NE(log.find("probe line after the log settings changed"), std::string::npos);
    EXPECT_EQ(LogFile().find("probe line after the log settings changed"), std::string::npos);
}

// A command whose editor is kept open beside the console, in a program
// that has no such editor, says so instead of doing nothing.
TEST_F(ConsoleGui, AKeptEditorsCommandWithoutItsEditorSaysItIsNotAvailable) {
    WriteIni();
    Start();
    ASSERT_TRUE(Run({
        Do([&] { console_->OnCommand(qn::CM_SPAMBLOCKER); }),
        Wait([] { return BoxShows("The spam blocker editor is not available yet"); }),
        Do([] { ui::Tk().AnswerMessageBox(ui::IDOK); }),
    }));
}

TEST_F(ConsoleGui, FirstRunOnAnEmptyDirectoryWritesTheDomainSettings) {
    Start(false);
    ui::PropertySheet* sheet = nullptr;
    int boxes = 0;
    ASSERT_TRUE(Run({
        Wait([] { return BoxShows("Your domain settings and server setup information was missing"); }),
        Do([] { ui::Tk().AnswerMessageBox(ui::IDOK); }),
        Wait([&] { return (sheet = ModalSheet("Domain Configuration")) != nullptr; }),
        Do([&] {
            EXPECT_EQ(sheet->PageCount(), 10);
            ui::Dialog* page = sheet->Page(0);
            ASSERT_NE(page, nullptr);
            page->SetText(1301, "first.test");
            page->SetText(1303, "");
            page->Click(1308);   // direct delivery
            sheet->Click(ui::IDOK);   // the domain changed: a question comes
        }),
        Wait([] { return BoxShows("You have changed the primary domain name"); }),
        Do([] { ui::Tk().AnswerMessageBox(ui::IDYES); }),
        // Account defaults, the miscellaneous options and the closing text.
        Wait([] { return BoxShows("account template strings"); }),
        Do([&] { ++boxes; ui::Tk().AnswerMessageBox(ui::IDOK); }),
        Wait([] { return BoxShows("not available yet"); }),
        Do([&] { ++boxes; ui::Tk().AnswerMessageBox(ui::IDOK); }),
        Wait([] { return BoxShows("Next, please review"); }),
        Do([&] { ++boxes; ui::Tk().AnswerMessageBox(ui::IDOK); }),
        Wait([] { return BoxShows("not available yet"); }),
        Do([&] { ++boxes; ui::Tk().AnswerMessageBox(ui::IDOK); }),
        Wait([] { return BoxShows("Your setup is complete"); }),
        Do([&] { ++boxes; ui::Tk().AnswerMessageBox(ui::IDOK); }),
    }));
    EXPECT_EQ(boxes, 5);
    const std::string ini = appDir_ + "QUILLON.INI";
    EXPECT_EQ(plat::IniGetString(ini, "Domain", "DomainName", ""), "first.test");
    EXPECT_EQ(plat::IniGetString(ini, "Domain", "DomainIp", ""), "127.0.0.1");
    EXPECT_EQ(plat::IniGetString(ini, "Domain", "RequeueUndeliverables", ""), "Yes");
    EXPECT_EQ(plat::IniGetString(ini, "Domain", "SpoolAllMail", ""), "No");
}

// The program's desktop start on an empty folder, as the program runs it:
// the start writes its service key before the engine looks at the settings,
// and the set-up still comes, up to the domain sheet.
TEST_F(ConsoleGui, DesktopStartOnAnEmptyFolderRunsTheSetUp) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test again in a folder of its own: it reports here.
    // (the child inherits the name the parent chose and keeps it).
    if (!std::getenv("QN_FIRST_RUN_REPORT"))
        ::setenv("QN_FIRST_RUN_REPORT", (dir_.string() + "-first-run").c_str(), 1);
    const std::string report = std::getenv("QN_FIRST_RUN_REPORT");
    EXPECT_EXIT(
        {
            std::string why;
            if (!ui::LoadToolkit(kModule, why)) std::_Exit(4);   // the program's own lookup finds no module here
            // A start that never shows the set-up ends the child instead of hanging the test.
            std::thread([] {
                std::this_thread::sleep_for(std::chrono::minutes(3));
                std::_Exit(5);
            }).detach();
            const std::string to = report;
            const std::string app = appDir_;
            Script answer({Wait([] { return BoxShows("Your domain settings and server setup information"); }),
                           Do([] { ui::Tk().AnswerMessageBox(ui::IDOK); }),
                           Wait([] { return ModalSheet("Domain Configuration") != nullptr; }),
                           Do([to, app] {
                               std::ofstream(to) << app << "\n"
                                                 << plat::IniGetString(app + "QUILLON.INI", "Service",
                                                                       "StartedAsService", "")
                                                 << "\n";
                               ModalSheet("Domain Configuration")->Click(ui::IDCANCEL);
                           })},
                          120);
            const std::vector<const char*> argv({"quillon", "--app-dir", app.c_str()});
            qn::RunQuillon(static_cast<int>(argv.size()), argv.data());
            std::_Exit(3);   // Cancel on the sheet ends the program
        },
        ::testing::ExitedWithCode(0), "");
    ::unsetenv("QN_FIRST_RUN_REPORT");
    const std::string lines = plat::ReadFile(report).value_or("");
    fs::remove(report);
    const std::size_t end = lines.find('\n');
    ASSERT_NE(end, std::string::npos) << "the domain sheet was never reached";
    EXPECT_EQ(lines.substr(end + 1), "No\n");   // the desktop start had written its key before
    const std::string childDir = lines.substr(0, end);
    if (childDir.rfind(fs::temp_directory_path().string(), 0) == 0) fs::remove_all(childDir);
}

TEST_F(ConsoleGui, CancelOnTheFirstRunEndsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    cancelEndsProgram_ = true;
    EXPECT_EXIT(
        {
            Start(false);
            Run({
                Wait([] { return BoxShows("Your domain settings"); }),
                Do([] { ui::Tk().AnswerMessageBox(ui::IDOK); }),
                Wait([] { return ModalSheet("Domain Configuration") != nullptr; }),
                Do([] { ModalSheet("Domain Configuration")->Click(ui::IDCANCEL); }),
            });
            std::_Exit(3);   // the program should have ended at Cancel
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ConsoleGui, AMissingUserLibraryIsShownAndEndsTheProgramWithAFailure) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    WriteIni();
    fs::remove(appDir_ + "libqnuser.so");
    EXPECT_EXIT(
        {
            std::string shown;
            Script answer({Wait([] { return BoxShows("could not be loaded"); }),
                           Do([&] {
                               shown = ui::Tk().MessageBoxText();
                               ui::Tk().AnswerMessageBox(ui::IDOK);
                           })},
                          60);
            Start();
            std::_Exit(3);   // the start should have ended the program
        },
        ::testing::ExitedWithCode(EXIT_FAILURE), "QNUSER.DLL could not be loaded");
}

// The two web server switches, with a stand-in server installed one level
// above the application directory and without one.
class WebSwitches : public ConsoleGui {
protected:
    void SetUp() override {
        ConsoleGui::SetUp();
        if (IsSkipped()) return;
        // The servers live beside the application directory: it moves one level down.
        MoveAppDirDown();
        ::setenv("QUILLON_HOME", appDir_.c_str(), 1);   // where the stand-in registers its window
    }
    void TearDown() override {
        ConsoleGui::TearDown();   // the Router's end stops what still runs
        ::unsetenv("QUILLON_HOME");
        ::unsetenv("QN_FAKE_WEB_DELAY_MS");
    }
    int Starts(const char* where) {
        std::ifstream in(dir_ / (std::string(where) + ".pids"));
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }
    void Install() {
        for (const char* where : {"helmsite/helmsite", "TWStandard/TWStandard"}) {
            fs::create_directories(fs::path(dir_ / where).parent_path());
            fs::copy_file(QN_FAKE_WEB_SERVER, dir_ / where);
        }
    }
    // Neither server starts with the Router: the switches alone start them.
    void WriteSettings() { WriteIni("[QNconfig]\r\nEnableHelmsite=No\r\n[TWServer]\r\nEnableTWServer=No\r\n"); }
    bool Running(int command) { return console_->StateOf(command).checked; }
};

TEST_F(WebSwitches, StartAndStopAnInstalledServerAndTheTreeFollows) {
    Install();
    WriteSettings();
    Start();
    const std::string ini = appDir_ + "QUILLON.INI";
    qn::ToolWindow* tree = nullptr;
    ASSERT_TRUE(Run({
        Do([&] {
            tree = console_->Tree();
            for (int command : {qn::CM_TOGGLEHELMSITE, qn::CM_TOGGLETIDEWELL}) {
                EXPECT_TRUE(console_->StateOf(command).enabled) << command;
                EXPECT_FALSE(Running(command)) << command;
                console_->OnCommand(command);
            }
            EXPECT_EQ(tree->LineText(qn::kNodeHelmsiteServer), "Helmsite: Active");
            EXPECT_EQ(tree->LineText(qn::kNodeTidewellServer), "Tidewell Std: Active");
            EXPECT_EQ(plat::IniGetString(ini, "QNconfig", "EnableHelmsite", ""), "Yes");
        }),
        Wait([&] { return Running(qn::CM_TOGGLEHELMSITE) && Running(qn::CM_TOGGLETIDEWELL); }),
        Do([&] {
            EXPECT_TRUE(ui::Tk().MessageBoxText().empty());
            console_->OnCommand(qn::CM_TOGGLEHELMSITE);
            console_->OnCommand(qn::CM_TOGGLETIDEWELL);
            EXPECT_EQ(tree->LineText(qn::kNodeHelmsiteServer), "Helmsite: Inactive");
            EXPECT_EQ(tree->LineText(qn::kNodeTidewellServer), "Tidewell Std: Inactive");
            EXPECT_EQ(plat::IniGetString(ini, "QNconfig", "EnableHelmsite", ""), "No");
        }),
        Wait([&] { return !Running(qn::CM_TOGGLEHELMSITE) && !Running(qn::CM_TOGGLETIDEWELL); }),
        // The tree's own switch on the server's line does the same.
        Do([&] { tree->RunCommand(qn::CM_TREETOGGLE, qn::kNodeHelmsiteServer); }),
        Wait([&] { return Running(qn::CM_TOGGLEHELMSITE); }),
        Do([&] { tree->RunCommand(qn::CM_TREETOGGLE, qn::kNodeHelmsiteServer); }),
        Wait([&] { return !Running(qn::CM_TOGGLEHELMSITE); }),
    }));
    EXPECT_TRUE(fs::exists(dir_ / "helmsite/helmsite.closed"));
    EXPECT_TRUE(fs::exists(dir_ / "TWStandard/TWStandard.closed"));
}

// A server switched on shows its window a moment later; the start of the
// listeners (or a remote configuration change) meanwhile must not start a
// second one that no switch could stop.
TEST_F(WebSwitches, ASlowServerIsStartedOnce) {
    Install();
    WriteSettings();
    ::setenv("QN_FAKE_WEB_DELAY_MS", "1500", 1);
    Start();
    ASSERT_TRUE(Run({
        Do([&] {
            console_->OnCommand(qn::CM_TOGGLEHELMSITE);
            console_->OnCommand(qn::CM_TOGGLETIDEWELL);
            plat::SendMessage(router_->Handle(), qn::WM_STARTSERVERS);
            router_->ApplyRemoteConfigSettings();
            console_->OnCommand(qn::CM_TOGGLEHELMSITE);   // still starting: stays on
        }),
        Wait([&] { return Running(qn::CM_TOGGLEHELMSITE) && Running(qn::CM_TOGGLETIDEWELL); }),
        Do([&] {
            console_->OnCommand(qn::CM_TOGGLEHELMSITE);
            console_->OnCommand(qn::CM_TOGGLETIDEWELL);
        }),
        Wait([&] { return !Running(qn::CM_TOGGLEHELMSITE) && !Running(qn::CM_TOGGLETIDEWELL); }),
    }));
    EXPECT_EQ(Starts("helmsite/helmsite"), 1);
    EXPECT_EQ(Starts("TWStandard/TWStandard"), 1);
}

TEST_F(WebSwitches, ServersNotInstalledLeaveTheirSwitchesDisabledAndSilent) {
    WriteSettings();
    Start();
    qn::ToolWindow* tree = nullptr;
    ASSERT_TRUE(Run({
        // The tree's first full refresh comes with the listeners.
        Wait([&] { return (tree = console_->Tree())->LineText(qn::kNodeSmtpServers) == "SMTP Server(s): Active"; }),
        Do([&] {
            for (int command : {qn::CM_TOGGLEHELMSITE, qn::CM_TOGGLETIDEWELL}) {
                EXPECT_FALSE(console_->StateOf(command).enabled) << command;
                console_->OnCommand(command);   // as a stray tree or remote toggle would
                EXPECT_TRUE(ui::Tk().MessageBoxText().empty()) << ui::Tk().MessageBoxText();
                EXPECT_FALSE(Running(command));
            }
            EXPECT_EQ(tree->LineText(qn::kNodeHelmsiteServer), "Helmsite: Not installed");
            EXPECT_EQ(tree->LineText(qn::kNodeTidewellServer), "Tidewell: Not installed");
            EXPECT_EQ(plat::IniGetString(appDir_ + "QUILLON.INI", "QNconfig", "EnableHelmsite", ""), "No");
        }),
    }));
}

TEST_F(ConsoleGui, Screenshots) {
    QN_PICTURES_ONLY();
    WriteIni();
    Start();
    AddAccount(appDir_, "alice");
    const Album album;
    const std::string shots = album.Path("");
    std::string ready = appDir_ + "client.ready", go = appDir_ + "client.go";
    plat::Process client;
    ASSERT_TRUE(console_->SplashWindow() != nullptr);
    console_->SplashWindow()->SetText("Verifying setup and initializing network layer");
    EXPECT_TRUE(console_->SplashWindow()->Window().Grab(shots + "splash.png"));
    console_->CloseSplash();
    ASSERT_TRUE(Run({
        Wait([&] { return router_->SmtpRunning(); }),
        Do([&] {
            console_->Frame()->Resize(1180, 760);
            console_->Frame()->Move(10, 10);
            plat::ProcessOptions o;
            o.out = plat::StdStream::Null;
            ASSERT_TRUE(client.Start(SmtpClient(smtpPort_, ready, go), o));
        }),
        Wait([&] { return fs::exists(ready) && RowOfType(*console_->SessionView(), "SMTP Rcv") >= 0; }),
        Do([&] { router_->WriteLog("Screenshot: an inbound SMTP session is open"); }),
        Do([&] {
            ui::Tk().ProcessEvents();
            EXPECT_TRUE(console_->Frame()->Grab(shots + "main-frame.png"));
            std::ofstream(go) << "go";
        }),
        Wait([&] { return client.Wait(0); }),
        Do([&] { console_->Tray()->ShowMenu(400, 300); }),
        Wait([] { return !ui::Tk().PopupCommands().empty(); }),
        Do([&] {
            EXPECT_TRUE(ui::Tk().GrabPopup(shots + "tray-menu.png"));
            ui::Tk().ChoosePopup(0);
        }),
        // The account manager, the DNS lookup tool and an editor on a file.
        Do([&] { console_->OnCommand(qn::CM_ACCOUNTMANAGER); }),
        Wait([] { return FindDialog("Account Manager") != nullptr; }),
        Do([&] {
            ui::Tk().ProcessEvents();
            EXPECT_TRUE(FindDialog("Account Manager")->Grab(shots + "account-manager.png"));
            FindDialog("Account Manager")->Click(ui::IDOK);
            console_->OnCommand(qn::CM_DNSLOOKUP);
        }),
        Wait([] { return FindDialog("Lookup Host") != nullptr; }),
        Do([&] {
            ui::Dialog* tool = FindDialog("Lookup Host");
            tool->SetText(2154, "d.test");
            tool->SetText(2151, "d.test");
            tool->SetText(2152, "127.0.0.1");
            ui::ListData mx;
            mx.items = {"P=010 D=d.test MX=[mail.d.test]", "P=020 D=d.test MX=[backup.d.test]"};
            tool->SetList(2155, mx);
            ui::Tk().ProcessEvents();
            EXPECT_TRUE(tool->Grab(shots + "dns-lookup.png"));
            tool->Click(ui::IDOK);
            console_->OnCommand(qn::CM_OPENWELCOMEMSG);
        }),
        Wait([&] { return console_->Frame()->ActiveChild() != console_->RouterPane(); }),
        Do([&] {
            ui::Tk().ProcessEvents();
            EXPECT_TRUE(console_->Frame()->Grab(shots + "editor.png"));
        }),
        Do([&] {
            qn::RunDomainSheet(router_.get(), router_->GetSetup(), "Domain Configuration", console_->Frame(), {});
        }),
        Wait([] { return ModalSheet("Domain Configuration") != nullptr; }),
        Do([&] {
            ui::Tk().ProcessEvents();
            EXPECT_TRUE(ModalSheet("Domain Configuration")->Grab(shots + "first-run-sheet.png"));
            ModalSheet("Domain Configuration")->Click(ui::IDCANCEL);
        }),
    }, 90));
    for (const char* name : {"splash.png", "main-frame.png", "tray-menu.png", "first-run-sheet.png",
                             "account-manager.png", "dns-lookup.png", "editor.png"})
        EXPECT_GT(fs::file_size(shots + name), 2000u) << name;
    // With an icon theme installed the tool bar shows its icons, not the drawn fallbacks.
    if (fs::exists("/usr/share/icons/Adwaita/index.theme")) {
        EXPECT_NE(ui::Tk().IconTheme(), "");
    }
}

}  // namespace
}  // namespace qn_gui
