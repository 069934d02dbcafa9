/*
 * Tests how queue file names are built from a number kept in HIWATER.MRK, and how new files are
 * created or committed under them. The fixture gives every test an empty directory; a test seeds
 * the counter or sibling files there, asks for a name, then compares the returned path and the
 * counter on disk. The code under test also keeps counters and a deferral switch in the process,
 * beyond a single call. Tests therefore use fresh directories, forget the counters explicitly, or
 * rely on teardown to switch deferral off again.
 */
#include "foundation/queue_names.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/ini.h"
#include "platform/tests/in_loop_turn.h"

namespace fs = std::filesystem;

namespace {

class QueueNames : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name go into the path, so runs at the same time do not share a
        // counter.
        dir_ = fs::path(::testing::TempDir()) /
               ("qn_names_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that died before TearDown may have left files under the same process id; old
        // siblings would shift the expected numbers.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Ends in a slash, so expected paths are plain concatenations such as d_ +
        // "qn50000000001.msg".
        d_ = dir_.string() + "/";
    }
    void TearDown() override {
        // Deferral holds for the whole process. Left on after a failed test, it would keep later
        // tests from seeing their counters on disk.
        qn::DeferQueueNameHints(false);
        fs::remove_all(dir_);
    }
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next call looks at the directory.
    void Touch(const std::string& name) { std::ofstream(d_ + name) << "x"; }
    // Truncates the file: other sections and keys are lost, so a test that needs them writes the
    // file itself.
    void SetCount(const std::string& value) {
        std::ofstream(d_ + "HIWATER.MRK") << "[Highest]\r\nCount=" << value << "\r\n";
    }
    // The default "missing" tells an absent counter apart from a stored 0.
    std::string Count() { return plat::IniGetString(d_ + "HIWATER.MRK", "Highest", "Count", "missing"); }
    fs::path dir_;
    std::string d_;
};

// A name is the prefix, two digits of priority and nine digits of number: 50 and 1 give
// qn50000000001. Without a counter file the first number is 1.
TEST_F(QueueNames, NumbersRiseFromTheCounterAndAreWrittenBack) {
    EXPECT_EQ(qn::MakeQueueFileName(d_, 50, "QN", ".msg"), d_ + "qn50000000001.msg");
    EXPECT_EQ(Count(), "1");
    EXPECT_EQ(qn::MakeQueueFileName(d_, 50, "QN", ".msg"), d_ + "qn50000000002.msg");
    // Priority and extension change here, yet the number goes on to 3: one counter serves the
    // whole directory.
    EXPECT_EQ(qn::MakeQueueFileName(d_, 10, "QN", ".raw"), d_ + "qn10000000003.raw");
    EXPECT_EQ(Count(), "3");
}

TEST_F(QueueNames, CounterIsKeptInHiwaterWithOtherSectionsUntouched) {
    std::ofstream(d_ + "HIWATER.MRK") << "[LastAccess]\r\nDate=x\r\n[Highest]\r\nCount=1233\r\nRetrieved=5\r\n";
    EXPECT_EQ(qn::MakeQueueFileName(d_, 50, "QN", ".msg"), d_ + "qn50000001234.msg");
    EXPECT_EQ(Count(), "1234");
    EXPECT_EQ(plat::IniGetString(d_ + "HIWATER.MRK", "Highest", "Retrieved", ""), "5");
    EXPECT_EQ(plat::IniGetString(d_ + "HIWATER.MRK", "LastAccess", "Date", ""), "x");
}

TEST_F(QueueNames, SkipsNumbersTakenInAnyForm) {
    // Each sibling holds number 7 as a message, route or lock file, or under the pn prefix, in
    // either case. With the counter at 6, the next name must therefore be 8.
    const char* siblings[] = {"qn50000000007.msg", "qn50000000007.rte", "qn50000000007.lck",
                              "pn50000000007.msg", "QN50000000007.LCK", "QN50000000007.MSG"};
    for (const char* sibling : siblings) {
        // A directory of its own per case: a name handed out once is never repeated.
        std::string sub = d_ + sibling + "_case/";
        fs::create_directories(sub);
        std::ofstream(sub + "HIWATER.MRK") << "[Highest]\r\nCount=6\r\n";
        std::ofstream(sub + sibling) << "x";
        EXPECT_EQ(qn::MakeQueueFileName(sub, 50, "QN", ".msg"), sub + "qn50000000008.msg") << sibling;
        // The counter stores the number handed out, 8, and not merely the old value plus one.
        EXPECT_EQ(plat::IniGetString(sub + "HIWATER.MRK", "Highest", "Count", ""), "8") << sibling;
    }
}

// On the loop the folder's listing is kept from name to name: a file another
// program drops in for a coming number is skipped from the next turn on, and
// a folder removed meanwhile gives no name.
TEST_F(QueueNames, OnTheLoopFilesDroppedInLaterAreSkipped) {
    struct Case { const char* sibling; const char* want; };
    // The first turn takes 7 from a counter of 6. The dropped file then holds 8, so the second
    // turn must give 9, except where the file's priority is 10 and 8 stays free.
    const Case cases[] = {
        {"qn50000000008.msg", "qn50000000009.msg"}, {"QN50000000008.RTE", "qn50000000009.msg"},
        {"pn50000000008.msg", "qn50000000009.msg"}, {"Qn50000000008.Lck", "qn50000000009.msg"},
        {"qn10000000008.msg", "qn50000000008.msg"},   // another priority: no companion
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sibling);
        const std::string sub = d_ + c.sibling + "_loop/";
        fs::create_directories(sub);
        std::ofstream(sub + "HIWATER.MRK") << "[Highest]\r\nCount=6\r\n";
        std::string first, second;
        plat_test::InLoopTurn([&] { first = qn::MakeQueueFileName(sub, 50, "QN", ".msg"); });
        // Dropped between two turns, not within one, because a kept listing need only notice the
        // file from the next turn on.
        std::ofstream(sub + c.sibling) << "x";
        plat_test::InLoopTurn([&] { second = qn::MakeQueueFileName(sub, 50, "QN", ".msg"); });
        EXPECT_EQ(first, sub + "qn50000000007.msg");
        EXPECT_EQ(second, sub + c.want);
        fs::remove_all(sub);
        // The variable still holds the previous name, so an empty result can only come from this
        // call.
        plat_test::InLoopTurn([&] { second = qn::MakeQueueFileName(sub, 50, "QN", ".msg"); });
        EXPECT_EQ(second, "");
    }
}

TEST_F(QueueNames, CounterFileIsFoundInAnyCase) {
    std::ofstream(d_ + "hiwater.mrk") << "[Highest]\r\nCount=41\r\n";
    EXPECT_EQ(qn::MakeQueueFileName(d_, 50, "QN", ".msg"), d_ + "qn50000000042.msg");
    EXPECT_EQ(plat::IniGetString(d_ + "hiwater.mrk", "Highest", "Count", ""), "42");
    // Needs a case-sensitive file system, where the two spellings are different files. A second
    // file here would mean two counters for one directory.
    EXPECT_FALSE(fs::exists(d_ + "HIWATER.MRK"));
}

TEST_F(QueueNames, UnrelatedNamesDoNotBlock) {
    // The next number is 7, which all three files below carry. None has the same priority, prefix
    // and extension family as the wanted name, so 7 is still given.
    SetCount("6");
    Touch("qn10000000007.msg");   // other priority
    Touch("qn50000000007.raw");   // other extension
    Touch("xn50000000007.msg");   // other prefix
    EXPECT_EQ(qn::MakeQueueFileName(d_, 50, "QN", ".msg"), d_ + "qn50000000007.msg");
}

// The number field has nine digits, so 999999999 is followed by 0, and 0 is a valid number in a
// name.
TEST_F(QueueNames, CounterWrapsAfterNineDigits) {
    SetCount("999999999");
    EXPECT_EQ(qn::MakeQueueFileName(d_, 50, "QN", ".msg"), d_ + "qn50000000000.msg");
    EXPECT_EQ(Count(), "0");
    SetCount("999999998");
    // Counting on from 999999998, both 999999999 and 0 are taken, so the search must cross the
    // wrap and stop at 1.
    Touch("qn50999999999.msg");
    Touch("qn50000000000.msg");
    EXPECT_EQ(qn::MakeQueueFileName(d_, 50, "QN", ".msg"), d_ + "qn50000000001.msg");
}

TEST_F(QueueNames, NameFormRules) {
    // The cases share one counter and must run in this order, as the expected numbers rise from 1
    // to 6. Priority 150 is held to 99 and 5 is padded to 05; the extension is lowercased, gets a
    // missing dot, and is cut to three letters, so ".longext" gives ".lon".
    struct Case { int priority; const char* prefix; const char* ext; const char* name; } cases[] = {
        {150, "QN", ".msg", "qn99000000001.msg"},
        {5, "QN", ".msg", "qn05000000002.msg"},
        {50, "QN", ".MSG", "qn50000000003.msg"},
        {50, "QN", "msg", "qn50000000004.msg"},
        {50, "SF", ".WRK", "sf50000000005.wrk"},
        {50, "QN", ".longext", "qn50000000006.lon"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qn::MakeQueueFileName(d_, c.priority, c.prefix, c.ext), d_ + c.name) << c.name;
}

TEST_F(QueueNames, ConfiguredDirectoryKeepsItsCase) {
    fs::path upper = dir_ / "LocalQ";
    fs::create_directories(upper);
    // The directory is passed without a trailing slash, which the result supplies. Only the file
    // name is lowercased; changing "LocalQ" would point to another directory.
    std::string name = qn::MakeQueueFileName(upper.string(), 50, "QN", ".MSG");
    EXPECT_EQ(name, upper.string() + "/qn50000000001.msg");
    EXPECT_TRUE(fs::exists(upper / "HIWATER.MRK"));
}

TEST_F(QueueNames, UnwritableCounterNeverRepeatsANameInThisProcess) {
    // A directory in the counter's place: it can be neither read nor written.
    fs::create_directories(dir_ / "HIWATER.MRK");
    // An unreadable counter counts as 0, so the first name has number 1.
    EXPECT_EQ(qn::MakeQueueFileName(d_, 50, "QN", ".msg"), d_ + "qn50000000001.msg");
    // The caller has not created the file yet; the name must still not repeat.
    EXPECT_EQ(qn::MakeQueueFileName(d_, 50, "QN", ".msg"), d_ + "qn50000000002.msg");
}

TEST_F(QueueNames, TwoProcessesCreatingAtOnceNeverCollide) {
    constexpr int kPerProcess = 150;
    // Runs in a child process and must end in _exit: returning would let the child carry on with
    // the test and its teardown, deleting the directory under its sibling.
    auto worker = [&]() {
        for (int i = 0; i < kPerProcess; ++i) {
            // Both start from the same counter: exclusive creation moves the later one on.
            auto f = qn::CreateQueueFile(d_, 50, "QN", ".msg");
            if (!f) _exit(1);
            ::close(f->fd);
        }
        _exit(0);
    };
    pid_t a = ::fork();
    if (a == 0) worker();
    pid_t b = ::fork();
    if (b == 0) worker();
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    int sa = 0, sb = 0;
    ::waitpid(a, &sa, 0);
    ::waitpid(b, &sb, 0);
    // Expectations inside a child would not reach this process, so the exit status carries the
    // result.
    EXPECT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
    EXPECT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0);
    int messages = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
        // Leaves out the counter file and anything else that is not a message.
        if (e.path().extension() != ".msg") continue;
        ++messages;
        // Read and write for the owner, and no other permission bit.
        EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    // 300 files for 300 successful creations: two creations sharing a name would leave fewer.
    EXPECT_EQ(messages, 2 * kPerProcess);
}

TEST_F(QueueNames, CommitNeverReplacesAFileTakenMeanwhile) {
    auto temp = [&](const std::string& text) {
        std::string path = d_ + ".work.tmp";
        std::ofstream(path) << text;
        return path;
    };
    // The name made earlier was taken by another writer before the commit.
    const std::string preferred = qn::MakeQueueFileName(d_, 50, "QN", ".msg");
    std::ofstream(preferred) << "theirs";
    // The preferred name is only a wish: the commit returns the path really used, which callers
    // must take from then on.
    const std::string used = qn::CommitNewQueueFile(temp("ours"), preferred, d_, 50, "QN", ".msg");
    ASSERT_FALSE(used.empty());
    EXPECT_NE(used, preferred);
    EXPECT_EQ(plat::ReadFile(preferred).value_or(""), "theirs");
    EXPECT_EQ(plat::ReadFile(used).value_or(""), "ours");
    // The work file is gone after the commit, as its content now lives under the returned name.
    EXPECT_FALSE(fs::exists(d_ + ".work.tmp"));
    // A free preferred name is used as it is.
    const std::string next = qn::MakeQueueFileName(d_, 50, "QN", ".msg");
    EXPECT_EQ(qn::CommitNewQueueFile(temp("more"), next, d_, 50, "QN", ".msg"), next);
}

TEST_F(QueueNames, DeferredCounterIsWrittenOnlyByTheFlush) {
    SetCount("10");
    qn::DeferQueueNameHints(true);
    EXPECT_EQ(qn::MakeQueueFileName(d_, 50, "QN", ".msg"), d_ + "qn50000000011.msg");
    EXPECT_EQ(qn::MakeQueueFileName(d_, 50, "QN", ".msg"), d_ + "qn50000000012.msg");
    // Names 11 and 12 are already out while the file still says 10; the flush then writes only the
    // latest value.
    EXPECT_EQ(Count(), "10");
    qn::FlushQueueNameHints();
    EXPECT_EQ(Count(), "12");
    // Nothing new: the flush writes nothing.
    fs::remove(d_ + "HIWATER.MRK");
    qn::FlushQueueNameHints();
    EXPECT_FALSE(fs::exists(d_ + "HIWATER.MRK"));
}

// Names in use keep their numbers from being handed out again, whatever the
// hint says; the counter never moves back, and names without a number pass.
TEST_F(QueueNames, NumbersInUseAreNotHandedOutAgain) {
    // next is the number expected after the names are taken into account: with hint 6 and numbers
    // 9, 30 and 12 in use it is 31; with hint 20 and only 9 in use it is 21.
    struct Case {
        const char* name;
        const char* hint;
        std::vector<std::string> names;
        unsigned long next;
    } cases[] = {
        {"a number above the hint", "6", {"qn50000000007.msg"}, 8},
        {"the highest of several, any spelling", "6", {"qn50000000009.msg", "QN50000000030.LCK", "qn10000000012.raw"}, 31},
        {"in a path", "6", {"/elsewhere/qn50000000040.msg"}, 41},
        {"below the counter", "20", {"qn50000000009.msg"}, 21},
        {"no number", "6", {"HIWATER.MRK", "LNDOMAIN", "qn5x.msg", "qn500000000a1.msg", ""}, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases use the same directory. Without this, the 41 reached by one case would outrank
        // the hint of the next.
        qn::ForgetQueueNameCounters();
        SetCount(c.hint);
        qn::KeepQueueNumbersAbove(d_, c.names);
        char want[32];
        std::snprintf(want, sizeof want, "qn50%09lu.msg", c.next);
        EXPECT_EQ(qn::MakeQueueFileName(d_, 50, "QN", ".msg"), d_ + want);
    }
    // Moved while the hints wait for the flush: written by it, like a name handed out.
    qn::ForgetQueueNameCounters();
    SetCount("6");
    qn::DeferQueueNameHints(true);
    // The directory comes without its slash here and must still reach the counter that belongs to
    // d_.
    qn::KeepQueueNumbersAbove(d_.substr(0, d_.size() - 1), {"qn50000000100.msg"});
    EXPECT_EQ(Count(), "6");
    qn::FlushQueueNameHints();
    EXPECT_EQ(Count(), "100");
}

TEST_F(QueueNames, CounterIsReadOnceAndKeptInMemory) {
    qn::DeferQueueNameHints(true);
    EXPECT_EQ(qn::MakeQueueFileName(d_, 50, "QN", ".msg"), d_ + "qn50000000001.msg");
    SetCount("500");   // another program's older hint: this process goes on from its own counter
    EXPECT_EQ(qn::MakeQueueFileName(d_, 50, "QN", ".msg"), d_ + "qn50000000002.msg");
    // Drops the counter in memory, so the next call reads 500 from the file and gives 501.
    qn::ForgetQueueNameCounters();
    EXPECT_EQ(qn::MakeQueueFileName(d_, 50, "QN", ".msg"), d_ + "qn50000000501.msg");
    fs::remove_all(dir_);
    EXPECT_EQ(qn::MakeQueueFileName(d_, 50, "QN", ".msg"), "");   // no directory, no name
}

// Only an empty sealed file is a spare: a filled one is a received message,
// and an empty file of another kind is no concern of the store's.
TEST_F(QueueNames, OnlyAnEmptySealedFileIsASpare) {
    std::ofstream(d_ + "qn50000000001.rcv");
    std::ofstream(d_ + "QN50000000002.RCV");
    std::ofstream(d_ + "qn50000000003.rcv") << "QN-Sealed-Message 1\r\n";
    std::ofstream(d_ + "qn50000000004.msg");
    std::ofstream(d_ + "qn50000000005.tmp");
    fs::create_directories(d_ + "folder.rcv");
    // The target is itself a spare, so a check that followed links would wrongly accept the link.
    fs::create_symlink(d_ + "qn50000000001.rcv", d_ + "link.rcv");
    struct Case {
        const char* name;
        bool spare;
    } cases[] = {{"qn50000000001.rcv", true}, {"QN50000000002.RCV", true}, {"qn50000000003.rcv", false},
                 {"qn50000000004.msg", false}, {"qn50000000005.tmp", false}, {"folder.rcv", false},
                 {"link.rcv", false},          {"missing.rcv", false},       {".rcv", false}};
    for (const Case& c : cases) EXPECT_EQ(qn::IsSpareReceivedFile(d_ + c.name), c.spare) << c.name;
}

}  // namespace
