/*
 * Exercises qn::LogFile and qn::ServerLog on real files in a scratch directory and compares the
 * bytes that land there. The fixture owns the settings and the clock, and its log files are built
 * with callbacks that read both, so a test can change a setting or move the time between two calls
 * and the open log sees it. Some tests drive a LogFile directly, others attach one to a ServerLog
 * and watch a window sink beside the file. Lines may wait in a held block or a loop turn, so the
 * moment at which a test reads the file matters.
 */
#include "foundation/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Mon 2024-03-04 09:05:07 in UTC; the fixture pins TZ so names and stamps are known.
constexpr std::time_t kMonday = 1709543107;
// In seconds. The pinned zone has no summer time, so kMonday plus kDay is the same clock time on
// Tuesday.
constexpr std::time_t kDay = 86400;

class Log : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
        // Process id and test name together keep parallel runs and neighbouring tests out of each
        // other's logs.
        dir_ = fs::path(::testing::TempDir()) /
               ("qn_log_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // The trailing slash is needed: Read() and the expected names append the file name
        // directly to this string.
        settings_.dir = dir_.string() + "/";
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The callbacks capture the fixture and not copies of its fields, so later changes to
    // settings_ or now_ reach a log that is already open. The returned file must not outlive the
    // fixture.
    std::unique_ptr<qn::LogFile> MakeFile() {
        return std::make_unique<qn::LogFile>([this] { return settings_; }, "Quillon v3.0.1",
                                             [this] { return now_; });
    }
    // Binary mode keeps CR LF as it was written. A file that cannot be opened reads as an empty
    // string.
    std::string Read(const std::string& name) {
        std::ifstream in(settings_.dir + name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The bytes a fresh log starts with, including the empty line before START. Tests prepend this
    // to the lines they expect.
    static std::string Header() {
        std::string dashes(79, '-');
        return "\r\nSTART Event Log / Quillon v3.0.1\r\n" + dashes + "\r\n" +
               "Event Time/Date             Event Description\r\n" + dashes + "\r\n";
    }
    fs::path dir_;
    qn::LogFileSettings settings_;
    std::time_t now_ = kMonday;
};

TEST_F(Log, HeaderLinesAndCleanStopTrailer) {
    {
        // The inner block destroys the log before the file is read, because the shutdown trailer
        // is written only when the log goes away.
        qn::ServerLog log([this] { return now_; });
        log.AttachFile(MakeFile());
        log.WriteLog("Server started");
        log.WriteLog(qn::kLogGroupEnd);
    }
    std::string dashes(79, '-');
    EXPECT_EQ(Read("QUILLON.LOG"), Header() + "Mon 2024-03-04 09:05:07: Server started\r\n" +
                                       "Mon 2024-03-04 09:05:07: ----------\r\n" + dashes + "\r\n" +
                                       "Server Shutdown: Mon, 04 Mar 2024 09:05:07 +0000\r\n" + dashes +
                                       "\r\n\r\n\r\n");
}

TEST_F(Log, LineComposition) {
    std::vector<std::string> window;
    qn::ServerLog log([this] { return now_; });
    log.SetWindowSink([&](const std::string& line) { window.push_back(line); });
    log.WriteLog("before the file: held until it opens");
    log.WriteLog("before the file: window only", false);
    log.AttachFile(MakeFile());
    // In fileLine, nullptr marks the overlong text whose expected line is built in the loop, and
    // "" means that nothing reaches the file. The last text has an explicit length of 12 because
    // it contains a NUL; its control characters become '?' while the tab stays.
    struct Case { std::string text; bool toFile; bool stamped; const char* fileLine; } cases[] = {
        {std::string(300, 'x'), true, true, nullptr},
        {"ends in CR LF\r\n", true, true, "Mon 2024-03-04 09:05:07: ends in CR LF"},
        {"a\r\nb", true, true, "Mon 2024-03-04 09:05:07: a"},
        {"plain", true, false, "plain"},
        {"window only", false, true, ""},
        {"", true, false, ""},
        {std::string("a\x1b[31mb\0c\x7f\td", 12), true, false, "a?[31mb?c?\td"},
    };
    std::string expected = Header() + "Mon 2024-03-04 09:05:07: before the file: held until it opens\r\n";
    for (const Case& c : cases) {
        log.WriteLog(c.text, c.toFile, c.stamped);
        // The 300 characters are cut to 225, which with the 25-character stamp makes a line of 250
        // before its CR LF.
        if (c.fileLine == nullptr)
            expected += "Mon 2024-03-04 09:05:07: " + std::string(225, 'x') + "\r\n";
        else if (*c.fileLine)
            expected += std::string(c.fileLine) + "\r\n";
    }
    log.File()->Flush();
    EXPECT_EQ(Read("QUILLON.LOG"), expected);
    // Two early lines and seven cases: the window gets all nine, also the empty text and those
    // kept from the file. Index 6 is therefore the fifth case, "window only".
    ASSERT_EQ(window.size(), 9u);
    EXPECT_EQ(window[0], "Mon 2024-03-04 09:05:07: before the file: held until it opens");
    EXPECT_EQ(window[1], "Mon 2024-03-04 09:05:07: before the file: window only");
    EXPECT_EQ(window[6], "Mon 2024-03-04 09:05:07: window only");
}

// A line written while another is being composed (from the window's
// handling) gets its own room: both reach the window and the file whole.
TEST_F(Log, LineWrittenWhileOneIsComposed) {
    qn::ServerLog log([this] { return now_; });
    log.AttachFile(MakeFile());
    std::vector<std::string> window;
    log.SetWindowSink([&](const std::string& line) {
        // Only the first call may write from inside the sink; without this test "inner" would call
        // the sink again and recurse without end.
        const bool outer = window.empty();
        window.push_back(line);
        if (!outer) return;
        log.WriteLog("inner", true, false);
        window.push_back(line);   // the outer line as the window still holds it
    });
    log.WriteLog("outer", true, false);
    log.WriteLog("next", true, false);
    log.File()->Flush();
    EXPECT_EQ(window, (std::vector<std::string>{"outer", "inner", "outer", "next"}));
    // The window is served before the file, so the nested line is complete in the file before the
    // outer one is written.
    EXPECT_EQ(Read("QUILLON.LOG"), Header() + "inner\r\nouter\r\nnext\r\n");
}

TEST_F(Log, NamingChoices) {
    // byDay wins when both flags are set. With daily alone the name is the weekday, and Wednesday
    // is spelled with eight letters.
    struct Case { bool byDay; bool daily; std::time_t when; const char* name; } cases[] = {
        {false, false, kMonday, "QUILLON.LOG"},
        {true, false, kMonday, "QN20240304.log"},
        {true, true, kMonday, "QN20240304.log"},
        {false, true, kMonday, "Monday.log"},
        {false, true, kMonday + 2 * kDay, "Wednesdy.log"},
        {false, true, kMonday - kDay, "Sunday.log"},
    };
    for (const Case& c : cases) {
        settings_.byDay = c.byDay;
        settings_.daily = c.daily;
        EXPECT_EQ(qn::LogFileNameFor(settings_, c.when), settings_.dir + c.name) << c.name;
    }
    // An empty fixed name falls back to the default, not to the directory itself.
    settings_.byDay = settings_.daily = false;
    settings_.fileName = "";
    EXPECT_EQ(qn::LogFileNameFor(settings_, kMonday), settings_.dir + "QUILLON.LOG");
    EXPECT_EQ(qn::OldLogName("/l/QUILLON.LOG"), "/l/QUILLON.old");
    // Only a dot in the last path component counts as an extension; the one in "/l.d" stays and
    // ".old" is appended.
    EXPECT_EQ(qn::OldLogName("/l.d/server"), "/l.d/server.old");
}

TEST_F(Log, RollOverAtConfiguredSize) {
    settings_.sizeText = "0";   // the limit comes once the log is over it
    qn::ServerLog log([this] { return now_; });
    std::vector<std::string> window;
    log.SetWindowSink([&](const std::string& line) { window.push_back(line); });
    log.AttachFile(MakeFile());
    std::ofstream(settings_.dir + "QUILLON.old") << "an older roll-over";
    // Ten lines of 33 bytes and thirty of 34 make 1350 bytes. With the header that is over 1000
    // and under 2000, so the two limits tried below fall on either side of it.
    for (int i = 0; i < 40; ++i) log.WriteLog("line " + std::to_string(i));
    settings_.sizeText = "2";   // 2000 bytes
    log.File()->CheckSize();   // below: reopened, nothing renamed
    EXPECT_EQ(Read("QUILLON.old"), "an older roll-over");
    std::string full = Read("QUILLON.LOG");
    ASSERT_GE(full.size(), 1000u);
    settings_.sizeText = "1";   // 1000 bytes
    log.File()->CheckSize();
    // The earlier ".old" is replaced, and the rolled log carries no shutdown trailer, since it
    // equals what was read just before.
    EXPECT_EQ(Read("QUILLON.old"), full);
    EXPECT_EQ(Read("QUILLON.LOG"), Header());
    log.WriteLog("after");
    log.File()->Flush();
    EXPECT_EQ(Read("QUILLON.LOG"), Header() + "Mon 2024-03-04 09:05:07: after\r\n");
    EXPECT_TRUE(window.size() == 41u);   // no warning
}

// A flood between two minute checks never takes the log (nor its ".old")
// past the limit by more than the line that crossed it, held blocks included.
TEST_F(Log, LimitHoldsAsLinesAreWritten) {
    settings_.sizeText = "2";   // 2000 bytes
    qn::ServerLog log([this] { return now_; });
    log.AttachFile(MakeFile());
    const std::uintmax_t longest = 25 + qn::kLogTextMax + 2;   // stamp, text, CR LF
    int rolls = 0;
    std::uintmax_t last = 0;
    for (int i = 0; i < 400; ++i) {
        if (i % 50 == 10) log.File()->Hold(true);
        // 37 and 300 share no factor, so the lengths run through all values from 0 to 299 before
        // repeating, some of them above the text limit.
        log.WriteLog(std::string(static_cast<std::size_t>(i * 37 % 300), static_cast<char>('a' + i % 26)));
        if (i % 50 == 30) log.File()->Hold(false);
        std::uintmax_t size = fs::file_size(settings_.dir + "QUILLON.LOG");
        // A log smaller than at the previous step can only have been started anew, which counts as
        // one roll-over.
        rolls += size < last;
        last = size;
        ASSERT_LE(size, 2000 + longest) << i;
        if (fs::exists(settings_.dir + "QUILLON.old")) {
            ASSERT_LE(fs::file_size(settings_.dir + "QUILLON.old"), 2000 + longest);
        }
    }
    EXPECT_GT(rolls, 10);
    EXPECT_EQ(Read("QUILLON.LOG").rfind(Header(), 0), 0u);   // each new log starts with its header
}

TEST_F(Log, SizesThatDisableRollOver) {
    // Zero, empty, non-numeric and negative sizes all mean no limit. The 3000 bytes written below
    // would be over a limit of "1" or "2".
    for (const char* size : {"0", "", "abc", "-5"}) {
        settings_.sizeText = size;
        auto file = MakeFile();
        file->WriteLine(std::string(3000, 'y'));
        file->CheckSize();
        EXPECT_FALSE(fs::exists(settings_.dir + "QUILLON.old")) << size;
        file->WriteLine("still here");
        file->Flush();
        EXPECT_NE(Read("QUILLON.LOG").find("still here"), std::string::npos) << size;
    }
}

TEST_F(Log, FailedRollOverWarnsInTheWindowAndKeepsTheLog) {
    settings_.sizeText = "1";
    qn::ServerLog log([this] { return now_; });
    std::vector<std::string> window;
    log.SetWindowSink([&](const std::string& line) { window.push_back(line); });
    log.AttachFile(MakeFile());
    // Written through the LogFile and not the ServerLog, so this line does not show up in the
    // window and the count below covers the warning alone.
    log.File()->WriteLine(std::string(1200, 'z'));
    fs::create_directories(settings_.dir + "QUILLON.old/blocker");   // rename over a non-empty directory fails
    log.File()->CheckSize();
    ASSERT_EQ(window.size(), 2u);
    // Only the start is compared, as the error text after "err: " depends on the system.
    EXPECT_EQ(window[0].rfind("Mon 2024-03-04 09:05:07: Warning, could not create " + settings_.dir + "QUILLON.old, err: ", 0), 0u);
    EXPECT_EQ(window[1], "Mon 2024-03-04 09:05:07: ----------");
    EXPECT_NE(Read("QUILLON.LOG").find(std::string(1200, 'z')), std::string::npos);
}

TEST_F(Log, DailyNameSwitchOpensTheNewFileWithAHeader) {
    settings_.byDay = true;
    auto file = MakeFile();
    file->WriteLine("monday line");
    // False while the name still fits the clock; true means that another file was opened.
    EXPECT_FALSE(file->CheckNameChange());
    now_ += kDay;
    EXPECT_TRUE(file->CheckNameChange());
    file->WriteLine("tuesday line");
    file->Flush();
    EXPECT_EQ(Read("QN20240304.log"), Header() + "monday line\r\n");   // no trailer for yesterday
    EXPECT_EQ(Read("QN20240305.log"), Header() + "tuesday line\r\n");
    settings_.byDay = false;
    EXPECT_TRUE(file->CheckNameChange());
    EXPECT_EQ(file->Name(), settings_.dir + "QUILLON.LOG");
}

}  // namespace

#include <signal.h>
#include <sys/resource.h>

namespace {

// A disk that fills in the middle of a line (here: a file-size limit) leaves
// no torn line: the part written is cut off, later lines start clean.
TEST_F(Log, LineCutByAFullDiskIsNotLeftTorn) {
    qn::ServerLog log([this] { return now_; });
    log.AttachFile(MakeFile());
    log.WriteLog("first whole line");
    const auto size = fs::file_size(dir_ / "QUILLON.LOG");
    struct sigaction ignore {}, old {};
    // By default SIGXFSZ ends the process. When it is ignored, the write over the limit fails with
    // an error that the log can handle.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
    rlimit was {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    rlimit small = was;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise it again
    // afterwards.
    small.rlim_cur = size + 10;   // room for part of the next line only
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    log.WriteLog("this line does not fit on the disk");
    // The limit holds for the whole process, so it is lifted before anything else is written or
    // checked.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &was), 0);
    ::sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_EQ(fs::file_size(dir_ / "QUILLON.LOG"), size);
    log.WriteLog("room again");
    const std::string text = Read("QUILLON.LOG");
    EXPECT_NE(text.find("first whole line\r\nMon 2024-03-04 09:05:07: room again\r\n"), std::string::npos);
}

}  // namespace

// A line's own line end, and anything after its last CR, is not written
// twice: the file gives every line one CR LF.
TEST_F(Log, TextFromTheLastCarriageReturnOnIsLeftOut) {
    // Only the last CR cuts: "a\rb\rc" keeps its first one. The 5000 characters pass uncut, so the
    // length limit seen with ServerLog does not apply to WriteLine().
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "plain\r\n"},
        {"ended\r", "ended\r\n"},
        {"two\rparts", "two\r\n"},
        {"a\rb\rc", "a\rb\r\n"},
        {std::string(5000, 'L') + "\r\n", std::string(5000, 'L') + "\r\n"},
        {"\rall after", "\r\n"},
    };
    for (const auto& c : cases) {
        auto file = MakeFile();
        const std::string header = Read("QUILLON.LOG");
        file->WriteLine(c.in);
        EXPECT_EQ(Read("QUILLON.LOG").substr(header.size()), c.out) << c.in.substr(0, 20);
        // Closing adds the trailer, so the file is closed before it is removed and the next case
        // starts with a new log.
        file.reset();
        fs::remove(dir_ / "QUILLON.LOG");
    }
}

// A held block reaches the file at its end, in order, and a long one in parts.
TEST_F(Log, HeldBlockGoesOutWhole) {
    auto file = MakeFile();
    const std::string header = Read("QUILLON.LOG");
    file->Hold(true);
    file->WriteLine("one");
    file->Hold(true);   // nested
    file->WriteLine("two");
    // Holds are counted: this ends the inner one only, and nothing may be written until the outer
    // one ends too.
    file->Hold(false);
    EXPECT_EQ(Read("QUILLON.LOG"), header);
    file->Hold(false);
    EXPECT_EQ(Read("QUILLON.LOG"), header + "one\r\ntwo\r\n");

    const std::string line(1000, 'x');
    file->Hold(true);
    // One line more than kLogHeldMax / 1000 takes the block past the maximum, which forces a part
    // out while the hold is still on.
    for (std::size_t i = 0; i < qn::kLogHeldMax / line.size() + 1; ++i) file->WriteLine(line);
    EXPECT_GT(Read("QUILLON.LOG").size(), header.size() + 10);   // the first part is out
    file->WriteLine("last");
    file->Hold(false);
    const std::string all = Read("QUILLON.LOG");
    EXPECT_EQ(all.substr(all.size() - 6), "last\r\n");
    // The 10 bytes are "one" and "two" with their line ends, 1002 is a long line with CR LF, and 6
    // is "last".
    EXPECT_EQ(all.size(), header.size() + 10 + (qn::kLogHeldMax / line.size() + 1) * 1002 + 6);
}

#include "platform/tests/in_loop_turn.h"

namespace {

TEST_F(Log, LinesOfALoopTurnGoOutTogetherAtItsEndOrBeforeAReply) {
    auto file = MakeFile();
    file->HoldForTurns(true);
    const std::string header = Read("QUILLON.LOG");
    // Filled inside the turn and compared after it, so the file is seen as it stood at those
    // moments.
    std::string inTurn, beforeReply;
    plat_test::InLoopTurn([&] {
        file->WriteLine("one");
        file->WriteLine("two");
        inTurn = Read("QUILLON.LOG");
        qn::WriteHeldLogLines();   // a reply to a client is about to leave
        beforeReply = Read("QUILLON.LOG");
        file->WriteLine("three");
    });
    EXPECT_EQ(inTurn, header);
    EXPECT_EQ(beforeReply, header + "one\r\ntwo\r\n");
    EXPECT_EQ(Read("QUILLON.LOG"), header + "one\r\ntwo\r\nthree\r\n");
    file->WriteLine("outside");   // no turn: written at once
    EXPECT_EQ(Read("QUILLON.LOG"), header + "one\r\ntwo\r\nthree\r\noutside\r\n");
    // Closed inside a turn: what the turn held is written before the trailer.
    plat_test::InLoopTurn([&] {
        file->WriteLine("last");
        file.reset();
    });
    const std::string all = Read("QUILLON.LOG");
    // 17 is the length of "one", "two" and "three" with their line ends (5 + 5 + 7). The dashes
    // after "last" begin the trailer.
    EXPECT_EQ(all.find("outside\r\nlast\r\n---"), header.size() + 17);
}

}  // namespace
