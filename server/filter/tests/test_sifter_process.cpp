// The "run process" action: an argument vector whose message values stay
// whole arguments, the message held until the program returns, the bounded
// wait that ends a program which never does, and the loop running meanwhile.
#include <chrono>
#include <csignal>

#include "platform/window.h"
#include "server/filter/sifter_run.h"
#include "server/filter/tests/sifter_fixture.h"

namespace {

using sifter_test::SifterFixture;
namespace fs = std::filesystem;

class SifterProcess : public SifterFixture {
protected:
    // The base SetUp has to come first, because the two callbacks are added to the environment it
    // prepares. They record what a held run hands over when it ends, and supply the wait.
    void SetUp() override {
        SifterFixture::SetUp();
        env_.heldDone = [this](const std::string& path, const std::string& report) {
            donePath_ = path;
            doneReport_ = report;
        };
        // The member is read at the time of the call, so a test can still change waitSeconds_
        // after SetUp.
        env_.processWaitSeconds = [this] { return waitSeconds_; };
    }
    // Runs the loop until pred holds or the bound passes; answers pred().
    template <typename Pred>
    bool LoopUntil(Pred pred, int seconds = 30) {
        // The bound uses the steady clock, so a change of the system time cannot shorten or
        // prolong the wait.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!pred() && std::chrono::steady_clock::now() < end) plat::MessageLoop::Current().RunOnce(50);
        // The condition is asked once more after the loop, so one that comes true in the last
        // round still counts.
        return pred();
    }
    std::string Script(const std::string& name, const std::string& body) {
        Write(name, "#!/bin/sh\n" + body);
        fs::permissions(dir_ / name, fs::perms::owner_all);
        return app_ + name;
    }

    int waitSeconds_ = 30;
    std::string donePath_, doneReport_;
};

// Quotes group text without ending an argument, so x"y z" becomes the single argument "xy z". An
// empty pair of quotes is kept as an empty argument, while an empty line gives no arguments.
TEST(SifterCommandLine, SplitsAtBlanksWithQuotesGrouping) {
    struct Case {
        const char* line;
        std::vector<std::string> args;
    } cases[] = {
        {"/bin/prog a b", {"/bin/prog", "a", "b"}},
        {"  /bin/prog   a\t b  ", {"/bin/prog", "a", "b"}},
        {"\"/opt/my prog/run\" \"two words\" x\"y z\"", {"/opt/my prog/run", "two words", "xy z"}},
        {"prog \"\"", {"prog", ""}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(qn::SplitCommandLine(c.line), c.args);
    }
}

TEST_F(SifterProcess, MessageValuesStayWholeArgumentsAndTheMessageIsHeld) {
    const std::string args = app_ + "args.txt";
    // The list is written under a temporary name and then renamed, so args.txt is complete once it
    // exists. The sleep keeps the program running long enough for the checks on the held message
    // below.
    const std::string script = Script("record.sh", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > " + args +
                                                       ".tmp\nsleep 1\nmv " + args + ".tmp " + args + "\n");
    Rules("[Rule001]\r\nEnable=Yes\r\nRuleName=script\r\n"
          "Action01=run process|\"5,0,1\",\"" + script + " --from $SENDER$ $SUBJECT$ $NOSUCH$\"\r\n"
          "Action02=add header|\"X-After\",\"yes\"\r\n");
    // Sender and subject contain blanks, quotes, a variable, a pipe and backquotes. Each must
    // arrive as one unchanged argument, which also shows that no shell has interpreted it.
    std::string path = Message("qn50000000001.msg",
                               "From: <\"we ird; \\\"x\\\" $HOME|ls\"@remote.test>\r\nSubject: two words; `id`\r\n"
                               "\r\nbody\r\n");
    std::string report;
    EXPECT_EQ(Filter(path, report), qn::kSifterHeld);
    EXPECT_EQ(report, "> R:1, process called\n");
    // Held: the lock companion keeps delivery away, and the entry point does not filter it twice.
    EXPECT_TRUE(fs::exists(dir_ / "LOCALQ/qn50000000001.LCK"));
    EXPECT_TRUE(qn::IsHeldByFilter(path));
    std::string again = path;
    EXPECT_EQ(Filter(again, report), qn::kSifterHeld);

    ASSERT_TRUE(LoopUntil([&] { return !donePath_.empty(); }));
    // The unknown macro yields an empty argument and not a missing one, so the positions of the
    // arguments do not shift.
    EXPECT_EQ(Read(args), "[--from]\n[\"we ird; \\\"x\\\" $HOME|ls\"@remote.test]\n[two words; `id`]\n[]\n");
    EXPECT_EQ(donePath_, app_ + "LOCALQ/pn50000000001.msg");
    // This report covers the actions after the program only; "process called" was already handed
    // back by the first call.
    EXPECT_EQ(doneReport_, "> R:1, header added\n");
    EXPECT_NE(Read(donePath_).find("X-After: yes\r\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "LOCALQ/qn50000000001.LCK"));
    EXPECT_FALSE(qn::IsHeldByFilter(path));
}

TEST_F(SifterProcess, AProgramThatNeverEndsIsEndedAfterTheSettingsWait) {
    waitSeconds_ = 1;
    const std::string pidFile = app_ + "pid.txt";
    // The exec replaces the shell and keeps its process number, so the number in the file is that
    // of the sleeping program itself.
    const std::string script = Script("forever.sh", "echo $$ > " + pidFile + "\nexec sleep 1000\n");
    Rules("[Rule001]\r\nEnable=Yes\r\nAction01=run process|\"" + script + "\"\r\n");
    std::string path = Message("qn50000000001.msg", "From: a@remote.test\r\n\r\nbody\r\n");
    std::string report;
    EXPECT_EQ(Filter(path, report), qn::kSifterHeld);

    // The loop keeps serving its timers while the program runs.
    struct Ticker : plat::Window {
        int ticks = 0;
        plat::LRESULT WindowProc(unsigned msg, plat::WPARAM w, plat::LPARAM l) override {
            if (msg == plat::WM_TIMER) ++ticks;
            return plat::Window::WindowProc(msg, w, l);
        }
    } ticker;
    ASSERT_TRUE(ticker.Create());
    plat::SetTimer(ticker.Handle(), 1, 50);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(LoopUntil([&] { return fs::exists(dir_ / "LOCALQ/pn50000000001.msg"); }));
    // The bound of 900 ms sits a little under the one-second wait to allow for timer inaccuracy,
    // and still shows that the message was not released early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    // A 50 ms timer fires about 20 times in the one-second wait, so more than 5 ticks cannot be
    // reached if the loop is blocked meanwhile.
    EXPECT_GT(ticker.ticks, 5);
    plat::DestroyWindow(ticker.Handle());
    const pid_t pid = std::stoi(Read(pidFile));
    // Signal 0 delivers nothing and only asks whether the process exists. An ended child that
    // nobody has waited for still exists, so the filter must also collect it while the loop runs.
    EXPECT_TRUE(LoopUntil([&] { return ::kill(pid, 0) != 0; }, 10));   // ended, not left running
    EXPECT_FALSE(fs::exists(dir_ / "LOCALQ/qn50000000001.LCK"));
}

TEST_F(SifterProcess, OwnWaitWithoutTerminateReleasesTheMessageAndLeavesTheProgram) {
    const std::string pidFile = app_ + "pid.txt";
    const std::string script = Script("slow.sh", "echo $$ > " + pidFile + "\nexec sleep 1000\n");
    // The first number is the action's own wait of 0.3 seconds, used in place of the 30 seconds
    // from the settings.
    Rules("[Rule001]\r\nEnable=Yes\r\nAction01=run process|\"0.3,0,0\",\"" + script + "\"\r\n");
    std::string path = Message("qn50000000001.msg", "From: a@remote.test\r\n\r\nbody\r\n");
    std::string report;
    EXPECT_EQ(Filter(path, report), qn::kSifterHeld);
    ASSERT_TRUE(LoopUntil([&] { return fs::exists(dir_ / "LOCALQ/pn50000000001.msg"); }));
    // The message may be released before the script has written its number, so the file is waited
    // for separately.
    ASSERT_TRUE(LoopUntil([&] { return fs::exists(pidFile); }, 10));
    const pid_t pid = std::stoi(Read(pidFile));
    EXPECT_EQ(::kill(pid, 0), 0);   // still running: no terminate flag
    ::kill(pid, SIGKILL);
}

TEST_F(SifterProcess, AProgramThatCannotStartIsReportedAndTheRunGoesOn) {
    Rules("[Rule001]\r\nEnable=Yes\r\nAction01=run process|\"" + app_ +
          "missing-program $SENDER$\"\r\nAction02=add header|\"X-After\",\"yes\"\r\n");
    std::string path = Message("qn50000000001.msg", "From: a@remote.test\r\n\r\nbody\r\n");
    std::string report;
    // No program is running, so the message is not held. The rest of the rule runs within this
    // same call, and the result is that of a normal run.
    EXPECT_EQ(Filter(path, report), qn::kSifterFiltered);
    // The first 22 characters are exactly the "process called" line with its line end, so the
    // failure is reported after it and does not replace it.
    EXPECT_EQ(report.substr(0, 22), "> R:1, process called\n");
    EXPECT_NE(report.find("could not be started"), std::string::npos);
    EXPECT_NE(report.find("> R:1, header added\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "LOCALQ/qn50000000001.LCK"));
}

TEST_F(SifterProcess, AMessageDeletedByTheProgramEndsTheRun) {
    const std::string script = Script("eat.sh", "rm -f \"$1\"\n");
    Rules("[Rule001]\r\nEnable=Yes\r\nAction01=run process|\"" + script +
          " $MESSAGEFILENAME$\"\r\nAction02=add header|\"X-After\",\"yes\"\r\n");
    std::string path = Message("qn50000000001.msg", "From: a@remote.test\r\n\r\nbody\r\n");
    std::string report;
    EXPECT_EQ(Filter(path, report), qn::kSifterHeld);
    // The wait is on the hold itself and not on the recorded path, since the message is gone and
    // there may be no new name to hand over.
    ASSERT_TRUE(LoopUntil([&] { return !qn::IsHeldByFilter(path); }));
    // An empty queue shows that the lock file was removed too, and that the later action did not
    // create the message again.
    EXPECT_TRUE(Files("LOCALQ").empty());
    EXPECT_EQ(doneReport_, "");
}

}  // namespace
