// The console's commands that start programs, leave, hide and delete, over
// the real engine (offscreen): a program that fails to start or ends with a
// failure is told with what it said; tray Exit runs the whole shutdown;
// Minimize without a notification area leaves the console reachable; a
// delete on a full disk says so; the log's Print/Copy writes into the
// temporary folder and tells an opener that is missing or failed; a router
// pane left normal-sized starts at its share of the placed frame. With
// QN_SCREENSHOTS set (under Xvfb) the About box and the account manager are
// pictured.
#include "server/console/tests/console_gui_fixture.h"

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <optional>

#include "foundation/log.h"
#include "server/console/console_commands.h"
#include "server/console/desktop.h"
#include "server/console/log_window.h"
#include "server/console/menus.h"
#include "server/console/smart_tray.h"

namespace qn_gui {
namespace {

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
private:
    const char* name_;
    std::optional<std::string> old_;
};

std::vector<std::string> FilesStartingWith(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
    return out;
}

class ConsoleTools : public ConsoleGui {};

// The real content filter editor without the window module beside it (as
// "make run" once installed it), and programs that are missing: each command
// says what happened, naming the program by its Linux name and place.
TEST_F(ConsoleTools, ProgramsTheConsoleStartsSayWhyTheyDidNotRun) {
    WriteIni();
    Start();
    fs::copy_file(QN_SIFTER, appDir_ + "sifter");
    // The sanitizer's leak report would be the program's last words instead of its own.
    ScopedEnv quiet("ASAN_OPTIONS", "detect_leaks=0");
    struct Case {
        int command;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {qn::CM_CONTENTFILTER,
         {"The content filter editor (" + appDir_ + "sifter) ended with status 2", "libqnui.so"}},
        {qn::CM_QUEUEMANAGER, {"The queue and statistics manager (qnstats) is missing", appDir_}},
        {qn::CM_IMPORTOUTSIDE, {"(tallyhop) is missing", appDir_, "It is not part of Quillon"}},
    };
    std::vector<std::string> shown(std::size(cases));
    std::vector<Step> steps;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        steps.push_back(Do([&, i] { console_->OnCommand(cases[i].command); }));
        steps.push_back(Wait([] { return !ui::Tk().MessageBoxText().empty(); }));
        steps.push_back(Do([&, i] {
            shown[i] = ui::Tk().MessageBoxText();
            ui::Tk().AnswerMessageBox(ui::IDOK);
        }));
        steps.push_back(Wait([] { return ui::Tk().MessageBoxText().empty(); }));
    }
    ASSERT_TRUE(Run(std::move(steps)));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        for (const std::string& part : cases[i].said) EXPECT_NE(shown[i].find(part), std::string::npos) << shown[i];
        for (const char* windows : {".EXE", "\\app\\"}) EXPECT_EQ(shown[i].find(windows), std::string::npos) << shown[i];
    }
}

// Exit on the tray menu runs the shutdown File > Terminate runs: the web
// servers the Router started are stopped and the log gets its trailer. In
// a process of its own: the program's end is the test.
TEST_F(ConsoleTools, TrayExitRunsTheWholeShutdown) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MoveAppDirDown();
    ScopedEnv home("QUILLON_HOME", appDir_.c_str());
    fs::create_directories(dir_ / "helmsite");
    fs::copy_file(QN_FAKE_WEB_SERVER, dir_ / "helmsite/helmsite");
    WriteIni("[QNconfig]\r\nEnableHelmsite=Yes\r\n[TWServer]\r\nEnableTWServer=No\r\n");
    EXPECT_EXIT(
        {
            Start();
            const bool ran = Run({
                Wait([&] { return console_->StateOf(qn::CM_TOGGLEHELMSITE).checked; }),
                Do([&] { console_->Tray()->ShowMenu(10, 10); }),
                Wait([] { return !ui::Tk().PopupCommands().empty(); }),
                Do([] { ui::Tk().ChoosePopup(qn::CM_TRAYEXIT); }),
            });
            // The program's own order after its loop: the engine, then the windows.
            router_.reset();
            console_->Close();
            const bool stopped = fs::exists(dir_ / "helmsite/helmsite.closed");
            const bool trailer = LogFile().find(qn::kLogTrailerStart) != std::string::npos;
            std::fprintf(stderr, "ran %d stopped %d trailer %d\n", ran, stopped, trailer);
            std::_Exit(ran && stopped && trailer ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "ran 1 stopped 1 trailer 1");
}

// Without a notification area Minimize to tray minimizes: the console stays
// on the desktop's task list instead of hiding for good.
TEST_F(ConsoleTools, MinimizeWithoutANotificationAreaLeavesTheConsoleReachable) {
    WriteIni();
    Start();
    qn::Startup().UseTray = true;
    ASSERT_FALSE(ui::Tk().TrayAvailable());   // offscreen: no notification area
    ASSERT_TRUE(Run({
        Do([&] { console_->OnCommand(qn::CM_MINIMIZE); }),
        Do([&] {
            EXPECT_NE(console_->Frame()->State(), ui::ShowState::Hidden);
            EXPECT_FALSE(console_->HidesInTray());
            console_->OnCommand(qn::CM_TRAYPROPERTIES);   // the tray's Properties, or a second start
            EXPECT_TRUE(console_->Frame()->IsVisible());
        }),
    }));
}

// A delete that cannot write the account file says so and keeps the account.
TEST_F(ConsoleTools, DeleteAccountOnAFullDiskSaysSoAndKeepsTheAccount) {
    WriteIni();
    Start();
    AddAccount(appDir_, "alice");
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct sigaction ignore {}, was {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &was), 0);
    bool deleted = true;
    std::string shown;
    ASSERT_TRUE(Run({
        Do([&] {
            struct rlimit small = old;
            small.rlim_cur = 64;   // the account file, one record shorter, no longer fits
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
            bool ask = false, stop = false;
            deleted = qn::ConfirmDeleteAccount(*console_, "alice@d.test", ask, stop);
            ::setrlimit(RLIMIT_FSIZE, &old);
        }),
        Wait([] { return !ui::Tk().MessageBoxText().empty(); }),
        Do([&] {
            ::setrlimit(RLIMIT_FSIZE, &old);
            shown = ui::Tk().MessageBoxText();
            ui::Tk().AnswerMessageBox(ui::IDOK);
        }),
        Wait([&] { return !deleted; }),
    }));
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::sigaction(SIGXFSZ, &was, nullptr);
    EXPECT_NE(shown.find("alice@d.test could not be deleted (is the disk full?)"), std::string::npos) << shown;
    qn::UserDb().QN_ReloadUsers();
    EXPECT_GE(qn::UserDb().QN_GetByEmail("alice@d.test"), 0);
}

// Print/Copy writes its copy into the temporary folder, never the
// application directory, and tells an opener that is missing or failed.
TEST_F(ConsoleTools, LogPrintCopyUsesTheTemporaryFolderAndTellsAFailedOpener) {
    WriteIni();
    Start();
    const std::string temp = dir_.string() + "/tmp/";
    fs::create_directories(temp);
    ScopedEnv tmpdir("TMPDIR", temp.c_str());
    ScopedEnv editor("EDITOR", nullptr);
    ScopedEnv visual("VISUAL", nullptr);
    struct Case {
        const char* visual;
        const char* said;   // "" : no box
    };
    const Case cases[] = {
        {"/nonexistent/editor", "/nonexistent/editor could not be started"},
        {"false", "false could not show the selected lines"},
        {"true", ""},
    };
    std::vector<std::string> shown(std::size(cases)), kept(std::size(cases));
    std::vector<Step> steps;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case c = cases[i];
        steps.push_back(Do([&, c] {
            ::setenv("VISUAL", c.visual, 1);
            for (const std::string& f : FilesStartingWith(temp, qn::kPrintCopyPrefix)) fs::remove(f);
            router_->WriteLog("a line to copy");
            console_->Log()->CmSelectAll();
            console_->Log()->CmPrintCopy();
        }));
        // The opener that starts has ended, told or not, well within this.
        const auto until = std::make_shared<std::chrono::steady_clock::time_point>();
        steps.push_back(Do([until] { *until = std::chrono::steady_clock::now() + std::chrono::seconds(2); }));
        steps.push_back(Wait([c, until] {
            return !ui::Tk().MessageBoxText().empty() || (*c.said == 0 && std::chrono::steady_clock::now() > *until);
        }));
        steps.push_back(Do([&, i] {
            shown[i] = ui::Tk().MessageBoxText();
            if (!shown[i].empty()) ui::Tk().AnswerMessageBox(ui::IDOK);
            kept[i] = std::to_string(FilesStartingWith(temp, qn::kPrintCopyPrefix).size()) + " " +
                      std::to_string(FilesStartingWith(appDir_, qn::kPrintCopyPrefix).size());
        }));
        steps.push_back(Wait([] { return ui::Tk().MessageBoxText().empty(); }));
    }
    ASSERT_TRUE(Run(std::move(steps)));
    ::unsetenv("VISUAL");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        if (*c.said) EXPECT_NE(shown[i].find(c.said), std::string::npos) << shown[i];
        else EXPECT_EQ(shown[i], "");
        // Kept in the temporary folder for the editor only when one could start; never in the application directory.
        EXPECT_EQ(kept[i], *c.visual == '/' ? "0 0" : "1 0") << c.visual;
    }
}

// A router pane left normal-sized by an earlier session (Tile) starts at
// its share of the frame as placed, with its tree readable.
TEST_F(ConsoleTools, ANormalSizedRouterPaneStartsAtItsShareOfThePlacedFrame) {
    WriteIni("[WindowPositions]\r\nMainWindowLeft=0\r\nMainWindowTop=0\r\nMainWindowRight=1100\r\n"
             "MainWindowBottom=760\r\nMaximizeRouter=No\r\n");
    Start();
    ASSERT_TRUE(Run({Do([&] {
        ui::Tk().ProcessEvents();
        const ui::Widget::Rect area = console_->Frame()->ClientArea();
        const ui::Widget::Rect pane = console_->RouterPane()->Geometry();
        EXPECT_NE(console_->RouterPane()->State(), ui::ShowState::Maximized);
        EXPECT_GE(pane.width, static_cast<int>(area.width * qn::kRouterPaneShare) - 2) << area.width;
        EXPECT_GE(pane.height, static_cast<int>(area.height * qn::kRouterPaneShare) - 2) << area.height;
        EXPECT_GT(area.width, 800);
    })}));
}

TEST_F(ConsoleTools, Screenshots) {
    QN_PICTURES_ONLY();
    WriteIni();
    Start();
    AddAccount(appDir_, "alice");
    // A domain name longer than the first run's default shows whole in its column.
    AddAccount(appDir_, "bob", "mail.unconfigured.invalid");
    const Album album("console-tools");
    const std::string shots = album.Path("");
    ASSERT_TRUE(Run({
        Do([&] { console_->OnCommand(qn::CM_ABOUT); }),
        Wait([] { return FindDialog("About Quillon") != nullptr; }),
        Do([&] {
            ui::Tk().ProcessEvents();
            ui::Dialog* about = FindDialog("About Quillon");
            for (const ui::TextFit& f : about->TextFits()) EXPECT_LE(f.needed, f.given) << f.text;
            EXPECT_GE(about->Geometry().width, 320);   // its caption beside the title bar's buttons
            EXPECT_TRUE(about->Grab(shots + "about.png"));
            about->Click(ui::IDOK);
            console_->OnCommand(qn::CM_ACCOUNTMANAGER);
        }),
        Wait([] { return FindDialog("Account Manager") != nullptr; }),
        Do([&] {
            ui::Tk().ProcessEvents();
            EXPECT_TRUE(FindDialog("Account Manager")->Grab(shots + "account-manager.png"));
            FindDialog("Account Manager")->Click(ui::IDOK);
        }),
    }));
}

}  // namespace
}  // namespace qn_gui
