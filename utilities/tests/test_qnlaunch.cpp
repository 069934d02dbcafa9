// The launcher: its command line and settings, the refresh semaphore, the
// stop sequence against stand-in windows of the server and the web servers,
// and the service manager and server program it starts (stand-in scripts).
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/app.h"
#include "platform/window.h"
#include "platform/xwindow.h"
#include "utilities/qnlaunch.h"
#include "utilities/tests/scratch_files.h"

namespace fs = std::filesystem;
using namespace qn::util;
using namespace qn::util::test;

namespace {


// The stream is a temporary and closes at the end of its statement, so the script is complete
// before it is made executable and run.
void WriteScript(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
}

// The word is looked for inside the first argument only, in any letter case. Refresh wins over
// stop, as "stop-and-refresh" shows, and anything unknown starts the server: {"go", "stop"} is a
// start because "go" comes first.
TEST(QNLaunchCommandLine, Action) {
    const struct {
        std::vector<std::string> args;
        LaunchAction action;
    } cases[] = {
        {{}, LaunchAction::Start},
        {{"REFRESH"}, LaunchAction::Refresh},
        {{"-refreshnow"}, LaunchAction::Refresh},
        {{"stop-and-refresh"}, LaunchAction::Refresh},
        {{"Stop"}, LaunchAction::Stop},
        {{"/STOP"}, LaunchAction::Stop},
        {{"go", "stop"}, LaunchAction::Start},
        {{"halt"}, LaunchAction::Start},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseLaunchAction(c.args), c.action) << (c.args.empty() ? "(none)" : c.args[0]);
}

class QNLaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = MakeScratchDir("qn_qnlaunch");
        ASSERT_FALSE(app_.empty());
    }
    void TearDown() override {
        // The thread goes first: it uses the fixture's members, and destroying a std::thread that
        // is still joinable ends the program.
        StopDesktop();
        fs::remove_all(app_);
        // app_ ends in '/', so parent_path only takes that off: "/tmp/x/" gives "/tmp/x.run", a
        // path beside the scratch folder that the line above does not remove.
        fs::remove_all(fs::path(app_).parent_path().string() + ".run");
    }

    // Opening the stream empties the file, so no setting carries over from an earlier case.
    void Ini(const std::string& text) { std::ofstream(app_ + "QUILLON.INI") << text; }

    // Stand-in top-level windows on a thread of their own: each logs what it
    // gets; the server's obeys the shutdown command when asked to, every one
    // closes on WM_CLOSE.
    struct Spec {
        // The name only labels log lines; className and title are what the window is registered
        // under.
        std::string name, className, title;
        bool obeysShutdown = true;
    };
    class Fake : public plat::Window {
    public:
        Fake(QNLaunchTest* t, Spec s) : t_(t), s_(std::move(s)) {}
        plat::LRESULT WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) override {
            if (msg == qn::kMainWindowCommand) {
                // Logged before the window closes, so the entry is there by the time the launcher
                // can notice that the window has gone.
                t_->Log(s_.name + " command " + std::to_string(wParam));
                if (s_.obeysShutdown && wParam == qn::kShutdownCommand) Close();
                return 0;
            }
            if (msg == plat::WM_CLOSE) {
                t_->Log(s_.name + " close");
                Close();
                return 0;
            }
            return plat::Window::WindowProc(msg, wParam, lParam);
        }
        // The handle is released while the window still exists, then the window is destroyed.
        // Nothing is logged here, so closing leftovers at the end of a test adds no entries.
        void Close() {
            plat::ReleaseCrossHandle(Handle());
            plat::DestroyWindow(Handle());
        }
        // Not owned. The fixture outlives the window because TearDown joins the thread that holds
        // it.
        QNLaunchTest* t_;
        Spec s_;
    };

    // Returns only once every window is registered, so a stop sequence begun afterwards can find
    // them all. The windows are created on the new thread because its loop handles their messages.
    void StartDesktop(std::vector<Spec> specs) {
        std::promise<void> ready;
        auto up = ready.get_future();
        // ready is captured by reference, which works because this function waits on it before
        // returning; specs is copied, since the thread goes on after that.
        desktop_ = std::thread([this, specs, &ready] {
            plat::MessageLoop loop;
            std::vector<std::unique_ptr<Fake>> windows;
            for (const Spec& s : specs) {
                windows.push_back(std::make_unique<Fake>(this, s));
                windows.back()->Create();
                plat::RegisterTopLevelWindow(app_, windows.back()->Handle(), s.className, s.title);
            }
            ready.set_value();
            while (!stop_) loop.RunOnce(20);
            // Windows the launcher left open are closed here, on their own thread; those already
            // closed have no handle and are passed over.
            for (auto& w : windows)
                if (w->Handle()) w->Close();
        });
        up.wait();
    }
    // May be called twice, by a test and again by TearDown, because joinable() is false after the
    // first join. It leaves stop_ set, so a test that starts another desktop must reset the flag
    // first.
    void StopDesktop() {
        stop_ = true;
        if (desktop_.joinable()) desktop_.join();
    }
    void Log(const std::string& line) {
        std::lock_guard<std::mutex> l(m_);
        log_.push_back(line);
    }
    // Hands back a copy made under the lock, as the desktop thread may still be adding lines.
    std::vector<std::string> Logged() {
        std::lock_guard<std::mutex> l(m_);
        return log_;
    }

    std::string app_;
    std::thread desktop_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<std::string> log_;
};

const LaunchTiming kQuick{5000, 400, 5000, 10};

TEST_F(QNLaunchTest, Settings) {
    // Between them the cases accept "yes", "1", "True" and "t" as on, and "No" and "0" as off. A
    // missing key means off, and a missing service name gives "Quillon".
    const struct {
        const char* ini;
        bool service, pro, shutdownPro;
        const char* name;
    } cases[] = {
        {"", false, false, false, "Quillon"},
        {"[Service]\nStartedAsService=yes\nServiceName=Mail Hub\n", true, false, false, "Mail Hub"},
        {"[Service]\nStartedAsService=1\n[TWServer]\nUseTidewellPro=True\nShutdownPro=t\n", true, true, true,
         "Quillon"},
        {"[Service]\nStartedAsService=No\n[TWServer]\nUseTidewellPro=yes\nShutdownPro=0\n", false, true, false,
         "Quillon"},
    };
    for (const auto& c : cases) {
        Ini(c.ini);
        const LaunchSettings s = ReadLaunchSettings(app_ + "QUILLON.INI");
        EXPECT_EQ(s.asService, c.service) << c.ini;
        EXPECT_EQ(s.usePro, c.pro) << c.ini;
        EXPECT_EQ(s.shutdownPro, c.shutdownPro) << c.ini;
        EXPECT_EQ(s.serviceName, c.name) << c.ini;
    }
}

TEST_F(QNLaunchTest, RefreshOnlyWhenNoSemaphoreWaits) {
    EXPECT_EQ(QNLaunchMain({"Refresh"}, app_), 0);
    EXPECT_TRUE(fs::exists(app_ + "RebootQN.sem"));
    EXPECT_FALSE(RefreshServer(app_)) << "a second refresh before the server took the first";
    fs::remove(app_ + "RebootQN.sem");
    // The waiting file differs in letter case and content from the one the launcher makes. The
    // checks below show that it is neither rewritten nor joined by a second file.
    std::ofstream(app_ + "REBOOTQN.SEM") << " \r\n";
    EXPECT_FALSE(RefreshServer(app_)) << "found in any case";
    EXPECT_EQ(ReadAll(app_ + "REBOOTQN.SEM"), " \r\n");
    EXPECT_FALSE(fs::exists(app_ + "RebootQN.sem"));
}

TEST_F(QNLaunchTest, StopShutsTheServerThenClosesTheWebServers) {
    const std::string serverClass(qn::kMainWindowClass), title(qn::kMainWindowTitle);
    struct Case {
        const char* what;
        bool pro, shutdownPro, obeys;
        std::vector<std::string> log;
    };
    // The server is always asked first and the web servers follow. The Pro window is closed only
    // when both pro and shutdownPro are set; otherwise the Standard one is. A server that ignores
    // command 938, which is kShutdownCommand, gets a close message as well before the sequence
    // goes on.
    const Case cases[] = {
        {"program", false, false, true, {"server command 938", "standard close", "helmsite close"}},
        {"Pro edition closed", true, true, true, {"server command 938", "pro close", "helmsite close"}},
        {"Pro edition kept", true, false, true, {"server command 938", "standard close", "helmsite close"}},
        {"server ignores the command", false, false, false,
         {"server command 938", "server close", "standard close", "helmsite close"}},
    };
    for (const Case& c : cases) {
        // The previous round's StopDesktop left the flag set; without this reset the new thread
        // would leave its loop at once.
        stop_ = false;
        log_.clear();
        StartDesktop({{"server", serverClass, title, c.obeys},
                      {"other", "Other_Window", title},
                      {"standard", "Gantrel", "Tidewell Standard"},
                      {"pro", "Gantrel", "Tidewell Pro"},
                      {"helmsite", "Gantrel", "Helmsite"}});
        LaunchSettings s;
        s.usePro = c.pro;
        s.shutdownPro = c.shutdownPro;
        StopServer(app_, s, kQuick);
        EXPECT_EQ(Logged(), c.log) << c.what;
        StopDesktop();
    }
}

TEST_F(QNLaunchTest, OnlyTheFirstServerWindowIsAsked) {
    const std::string serverClass(qn::kMainWindowClass);
    StartDesktop({{"first", serverClass, "Brightfold Quillon one"}, {"second", serverClass, "Brightfold Quillon two"}});
    StopServer(app_, LaunchSettings{}, kQuick);
    const auto log = Logged();
    // One entry for two windows means the other got neither a command nor a close. Which of them
    // is found first is left open.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0] == "first command 938" || log[0] == "second command 938") << log[0];
}

TEST_F(QNLaunchTest, ServiceModeGoesThroughTheServiceManager) {
    const std::string bin = app_ + "bin/";
    fs::create_directories(bin);
    // Appends, so the start and the stop below leave one line each, in order.
    WriteScript(bin + "systemctl", "echo \"$@\" >> " + app_ + "systemctl.txt");
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin + ":" + path).c_str(), 1);
    Ini("[Service]\nStartedAsService=Yes\nServiceName=Mail Hub\n");
    // A server window and a web server window are open throughout, so an empty log proves that
    // service mode leaves the stopping to the service manager.
    StartDesktop({{"server", std::string(qn::kMainWindowClass), std::string(qn::kMainWindowTitle)},
                  {"helmsite", "Gantrel", "Helmsite"}});
    EXPECT_EQ(QNLaunchMain({}, app_, kQuick), 0);
    EXPECT_EQ(QNLaunchMain({"stop"}, app_, kQuick), 0);
    ::setenv("PATH", path.c_str(), 1);
    // The blank in the service name has to arrive as \x20, the escaped form used in systemd unit
    // names.
    EXPECT_EQ(ReadAll(app_ + "systemctl.txt"), "start Mail\\x20Hub.service\nstop Mail\\x20Hub.service\n");
    EXPECT_TRUE(Logged().empty()) << "no window is touched";
}

TEST_F(QNLaunchTest, ProgramModeStartsTheServerProgram) {
    WriteScript(app_ + "quillon", "echo \"$@\" > " + app_ + "started.txt");
    EXPECT_EQ(QNLaunchMain({"start"}, app_, kQuick), 0);
    EXPECT_EQ(ReadAll(app_ + "started.txt"), "--app-dir " + app_ + "\n");
    fs::remove(app_ + "quillon");
    EXPECT_EQ(QNLaunchMain({}, app_, kQuick), 0) << "nothing to start is no error";
}

}  // namespace
