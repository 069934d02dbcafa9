// The semaphore poll: table order, names without regard to case, guards,
// deletion rules and the row that ends the poll.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "server/router/semaphores.h"

namespace fs = std::filesystem;
using qn::SemaphorePoller;
using qn::SemaphoreRow;

namespace {

// Each test works on real files in a directory of its own. Rows built by Row() record their names
// in acted_, so a test can check which actions ran and in what order.
class SemaphoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep concurrent runs apart. The remove_all that follows
        // clears what an earlier run with the same id may have left.
        dir_ = fs::temp_directory_path() / ("qn_sem_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        appDir_ = dir_.string() + "/";
    }
    void TearDown() override { fs::remove_all(dir_); }
    void Touch(const std::string& name) { std::ofstream(appDir_ + name) << "x"; }
    bool Exists(const std::string& name) { return fs::exists(appDir_ + name); }

    SemaphoreRow Row(std::string_view name, SemaphoreRow::Delete del = SemaphoreRow::Delete::Before) {
        SemaphoreRow r;
        r.name = name;
        r.logId = 0;
        r.deletion = del;
        // The action reads actionResult_ when it runs, not when the row is built, so DeletionRules
        // can set the result per case. The captured name is only a view, so callers must pass text
        // that outlives the row, as the literals here do.
        r.action = [this, name] { acted_.emplace_back(name); return actionResult_; };
        return r;
    }

    fs::path dir_;
    std::string appDir_;
    std::vector<std::string> acted_;
    std::vector<std::string> logged_;
    bool actionResult_ = true;
};

TEST_F(SemaphoreTest, NamesMatchWithoutRegardToCaseAndRunInTableOrder) {
    struct Case { const char* onDisk; };
    for (Case c : {Case{"PROCNOW.SEM"}, Case{"procnow.sem"}, Case{"ProcNow.Sem"}}) {
        acted_.clear();
        Touch(c.onDisk);
        // The second file also differs in case from its row, ALIAS.SEM. The expected list holds
        // the row spellings in table order.
        Touch("alias.SEM");
        SemaphorePoller poller(appDir_, {Row("PROCNOW.SEM"), Row("ALIAS.SEM")}, {});
        EXPECT_TRUE(poller.Poll());
        EXPECT_EQ(acted_, (std::vector<std::string>{"PROCNOW.SEM", "ALIAS.SEM"})) << c.onDisk;
        EXPECT_FALSE(Exists(c.onDisk)) << c.onDisk;
        EXPECT_FALSE(Exists("alias.SEM"));
    }
}

TEST_F(SemaphoreTest, AbsentFilesDoNothing) {
    SemaphorePoller poller(appDir_, {Row("PROCNOW.SEM")}, {});
    EXPECT_TRUE(poller.Poll());
    EXPECT_TRUE(acted_.empty());
}

TEST_F(SemaphoreTest, LogsTheTextThenTheGroupEnd) {
    Touch("PROCNOW.SEM");
    SemaphoreRow r = Row("PROCNOW.SEM");
    r.logId = 99999;   // not in the string table: the row's own text is used
    r.logText = "PROCNOW.SEM semaphore found - forcing queue run";
    SemaphorePoller poller(appDir_, {r}, [this](const std::string& l) { logged_.push_back(l); });
    poller.Poll();
    EXPECT_EQ(logged_, (std::vector<std::string>{"PROCNOW.SEM semaphore found - forcing queue run", "----------"}));
}

TEST_F(SemaphoreTest, GuardThatDoesNotHoldLeavesTheFile) {
    Touch("APPLYNOW.SEM");
    // The guard captures this flag by reference. Flipping it between two polls of the same poller
    // shows that the guard is asked again on each poll and that the file kept earlier still
    // triggers the action.
    bool sessionsActive = true;
    SemaphoreRow r = Row("APPLYNOW.SEM");
    r.guard = [&] { return !sessionsActive; };
    SemaphorePoller poller(appDir_, {r}, {});
    poller.Poll();
    EXPECT_TRUE(acted_.empty());
    EXPECT_TRUE(Exists("APPLYNOW.SEM"));
    sessionsActive = false;
    poller.Poll();
    EXPECT_EQ(acted_.size(), 1u);
    EXPECT_FALSE(Exists("APPLYNOW.SEM"));
}

TEST_F(SemaphoreTest, DeletionRules) {
    struct Case {
        SemaphoreRow::Delete rule;
        bool actionSucceeds;
        bool stays;
    };
    // Before removes the file even though the action fails, and Never keeps it even though the
    // action succeeds. Only OnSuccess depends on the result, so it appears with both.
    const Case cases[] = {
        {SemaphoreRow::Delete::Before, false, false},
        {SemaphoreRow::Delete::Never, true, true},
        {SemaphoreRow::Delete::OnSuccess, false, true},
        {SemaphoreRow::Delete::OnSuccess, true, false},
    };
    for (const Case& c : cases) {
        acted_.clear();
        Touch("HANGUPG.SEM");
        actionResult_ = c.actionSucceeds;
        SemaphorePoller poller(appDir_, {Row("HANGUPG.SEM", c.rule)}, {});
        poller.Poll();
        EXPECT_EQ(acted_.size(), 1u);
        EXPECT_EQ(Exists("HANGUPG.SEM"), c.stays) << static_cast<int>(c.rule) << " " << c.actionSucceeds;
        // The Never case and the failed OnSuccess case leave the file behind. For the others this
        // remove finds nothing and simply returns false.
        fs::remove(appDir_ + "HANGUPG.SEM");
    }
}

TEST_F(SemaphoreTest, StoppingRowEndsThePollAndLeavesLaterFiles) {
    Touch("EXITNOW.SEM");
    Touch("PROCNOW.SEM");
    SemaphoreRow exitRow = Row("EXITNOW.SEM");
    exitRow.stopsPoll = true;
    // The WATCHDOG.SEM row has no file, so it is passed over and does not show up in acted_.
    // PROCNOW.SEM has a file but stands after the stopping row, so it must survive for a later
    // poll.
    SemaphorePoller poller(appDir_, {Row("WATCHDOG.SEM"), exitRow, Row("PROCNOW.SEM")}, {});
    EXPECT_FALSE(poller.Poll());
    EXPECT_EQ(acted_, std::vector<std::string>{"EXITNOW.SEM"});
    EXPECT_FALSE(Exists("EXITNOW.SEM"));
    EXPECT_TRUE(Exists("PROCNOW.SEM"));
}

TEST_F(SemaphoreTest, RequestQueueRunNeverRewritesAnExistingFile) {
    ASSERT_TRUE(qn::RequestQueueRun(appDir_));
    EXPECT_EQ(plat::ReadFile(appDir_ + "PROCNOW.SEM").value_or(""), "Proc Now!");
    // A different text is put in place, so a second request that wrote the file again would show
    // up as "Proc Now!".
    std::ofstream(appDir_ + "PROCNOW.SEM") << "Process Now";
    ASSERT_TRUE(qn::RequestQueueRun(appDir_));
    EXPECT_EQ(plat::ReadFile(appDir_ + "PROCNOW.SEM").value_or(""), "Process Now");
    fs::remove(appDir_ + "PROCNOW.SEM");
    std::ofstream(appDir_ + "procnow.sem") << "";
    ASSERT_TRUE(qn::RequestQueueRun(appDir_));
    EXPECT_FALSE(Exists("PROCNOW.SEM"));   // the lower-case one already asks for the run
}

}  // namespace
