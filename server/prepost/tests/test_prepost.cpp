// The pre- and post-processing programs: the program line split into an
// argument vector, the skip on an empty queue, a program that cannot start,
// and the wait watched from the loop: the loop keeps serving other windows
// while a program runs, and one that outlives its wait is ended when asked.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/files.h"
#include "platform/window.h"
#include "server/prepost/prepost.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Stands for the other windows of the server: its count rises only if the loop keeps handing out
// timer messages while a program runs.
struct Ticker : plat::Window {
    int ticks = 0;
    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM w, plat::LPARAM l) override {
        if (msg == plat::WM_TIMER) ++ticks;
        return plat::Window::WindowProc(msg, w, l);
    }
};

class Prepost : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test processes running side by side out of each other's
        // files; a directory left under the same id is removed first.
        dir_ = fs::temp_directory_path() / ("qn_prepost_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Script(const std::string& name, const std::string& body) {
        const std::string path = (dir_ / name).string();
        // The temporary stream is closed at the end of this statement. That matters because a
        // script still open for writing can't be executed.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    // The runner sees its timer only while the loop turns, so a test has to pump for its callback
    // to come. The limit keeps a callback that never comes from hanging the test.
    bool Pump(const std::function<bool()>& done, int seconds) {
        const auto until = Clock::now() + std::chrono::seconds(seconds);
        while (!done() && Clock::now() < until) plat::MessageLoop::Current().RunOnce(20);
        return done();
    }
    bool Logged(std::string_view text) const {
        for (const auto& l : log_)
            if (l == text) return true;
        return false;
    }
    qn::PrepostRunner::LogFn Log() {
        // The text is copied into a string, since the runner may pass a view of a temporary. The
        // lambda refers to the fixture's log_, so runners made with it must not outlive the test.
        return [this](std::string_view l) { log_.emplace_back(l); };
    }

    fs::path dir_;
    std::vector<std::string> log_;
};

TEST(ProgramLine, ProgramIsTheTextBeforeTheFirstBlankAndTheRestArgumentsAsTheyAre) {
    struct Case {
        const char* line;
        std::vector<std::string> argv;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"/bin/prog", {"/bin/prog"}},
        {"/bin/prog  -a  b", {"/bin/prog", "-a", "b"}},
        {"pon provider; rm -rf /", {"pon", "provider;", "rm", "-rf", "/"}},   // nothing is interpreted
        {"/usr/bin/x $(id) `id` >out", {"/usr/bin/x", "$(id)", "`id`", ">out"}},
    };
    for (const Case& c : cases) EXPECT_EQ(qn::SplitProgramLine(c.line), c.argv) << c.line;
}

TEST_F(Prepost, NothingStartsForAnEmptyLineOrAnEmptyQueueWithTheSkipSetting) {
    qn::PrepostRunner runner(qn::PrepostKind::Local, Log());
    qn::PrepostSettings s;
    // A queue of 5 shows that the empty line alone is enough to refuse the start.
    EXPECT_FALSE(runner.Start(s, 5, [] {}));
    s.commandLine = Script("p.sh", "touch " + (dir_ / "ran").string());
    s.skipWhenQueueEmpty = true;
    EXPECT_FALSE(runner.Start(s, 0, [] {}));
    EXPECT_TRUE(log_.empty());
    // The dial-up runner ignores the skip setting.
    qn::PrepostRunner ras(qn::PrepostKind::RasPostDial, Log());
    bool done = false;
    // The same settings and empty queue that were just refused start here. The wait is 0, which
    // means the 3600 second limit, so the callback within 10 seconds comes from the program's own
    // end.
    ASSERT_TRUE(ras.Start(s, 0, [&] { done = true; }));
    EXPECT_TRUE(Pump([&] { return done; }, 10));
    EXPECT_TRUE(fs::exists(dir_ / "ran"));
    EXPECT_EQ(log_, (std::vector<std::string>{"[RASPOST] Post connection process in progress",
                                              "[RASPOST] Resuming normal server operations", "----------"}));
}

TEST_F(Prepost, AProgramThatCannotStartCostsOneLogLine) {
    qn::PrepostRunner runner(qn::PrepostKind::Remote, Log());
    qn::PrepostSettings s;
    s.commandLine = (dir_ / "missing").string() + " arg";
    EXPECT_FALSE(runner.Start(s, 1, [] {}));
    // The line names the whole command line with its argument, not just the program. No "Resuming"
    // line follows, because Finish is reached only after a successful start.
    EXPECT_EQ(log_, std::vector<std::string>{"[PREPOST] Prepost process <" + s.commandLine +
                                             "> can't be accessed/executed"});
}

TEST_F(Prepost, TheLoopRunsOnWhileAProgramOutlivesItsWaitAndIsEnded) {
    qn::PrepostRunner runner(qn::PrepostKind::Local, Log());
    Ticker ticker;
    ASSERT_TRUE(ticker.Create(0));
    plat::SetTimer(ticker.Handle(), 1, 50);
    const std::string pidFile = (dir_ / "pid").string();
    qn::PrepostSettings s;
    // The exec makes sleep take over the shell's process, so the id written to the file is that of
    // the process the runner kills. Without it the kill would hit the shell and leave sleep
    // running.
    s.commandLine = Script("forever.sh", "echo $$ > " + pidFile + "\nexec sleep 600");
    s.waitSeconds = 1;
    s.forceTerminate = true;
    bool done = false;
    const auto started = Clock::now();
    ASSERT_TRUE(runner.Start(s, 1, [&] { done = true; }));
    EXPECT_TRUE(runner.Running());
    EXPECT_TRUE(Pump([&] { return done; }, 20));
    // The wait is 1000 ms; the lower bound leaves 100 ms of slack.
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(900));
    // A 50 ms timer gives about 20 ticks in one second, so more than 5 holds on a slow machine
    // too, while a blocked loop would give next to none.
    EXPECT_GT(ticker.ticks, 5);   // other windows were served meanwhile
    EXPECT_FALSE(runner.Running());
    EXPECT_EQ(log_, (std::vector<std::string>{"[PREPOST] Prepost process in progress",
                                              "[PREPOST] Quillon forcing process to terminate",
                                              "[PREPOST] Resuming normal server operations", "----------"}));
    const std::string pid = plat::ReadFile(pidFile).value_or("");
    ASSERT_FALSE(pid.empty());
    // Signal 0 sends nothing and only tests whether the process exists. An ended child that nobody
    // has waited for still counts as existing, so this also shows that it was reaped. The newline
    // that echo wrote is ignored by stoi.
    EXPECT_NE(::kill(std::stoi(pid), 0), 0);   // gone
    plat::KillTimer(ticker.Handle(), 1);
    plat::DestroyWindow(ticker.Handle());
}

// A quoted program path may hold blanks; the quotes are not passed on.
TEST_F(Prepost, AQuotedProgramPathRunsWithItsArguments) {
    // The script is written with a file stream, which doesn't create missing directories.
    fs::create_directories(dir_ / "pre process");
    const std::string out = (dir_ / "args.txt").string();
    // printf repeats its format for each argument, so the bars show where one ends. If the quotes
    // didn't group, "two words" would arrive as two arguments and the file would hold three bars.
    const std::string program = Script("pre process/mark.sh", "printf '%s|' \"$@\" > '" + out + "'");
    qn::PrepostRunner runner(qn::PrepostKind::Local, Log());
    qn::PrepostSettings s;
    s.commandLine = "\"" + program + "\" first-arg \"two words\"";
    s.waitSeconds = 30;
    bool done = false;
    ASSERT_TRUE(runner.Start(s, 1, [&] { done = true; }));
    // Pumping for 60 seconds outlasts the 30 second wait, so the callback comes in time even if
    // the script is slow.
    EXPECT_TRUE(Pump([&] { return done; }, 60));
    EXPECT_EQ(plat::ReadFile(out).value_or(""), "first-arg|two words|");
}

TEST_F(Prepost, AProgramThatEndsBeforeItsWaitLetsThePassGoOnAtOnce) {
    qn::PrepostRunner runner(qn::PrepostKind::Local, Log());
    qn::PrepostSettings s;
    // The exit code 3 shows that a failing program releases the pass as well; the runner never
    // looks at the code.
    s.commandLine = Script("quick.sh", "exit 3");
    s.waitSeconds = 30;
    bool done = false;
    const auto started = Clock::now();
    ASSERT_TRUE(runner.Start(s, 1, [&] { done = true; }));
    // The refused call must leave the first run untouched: its callback still has to set done
    // below.
    EXPECT_FALSE(runner.Start(s, 1, [] {}));   // one at a time
    EXPECT_TRUE(Pump([&] { return done; }, 20));
    // Half the 30 second wait is the limit, so passing means that a poll noticed the program's end
    // and the deadline played no part.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(15));
    EXPECT_FALSE(Logged("[PREPOST] Quillon forcing process to terminate"));
}

}  // namespace
