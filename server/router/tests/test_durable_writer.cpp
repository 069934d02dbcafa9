// The fsync worker pool: completions come back on the loop thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "platform/files.h"
#include "server/router/durable_writer.h"

namespace {

// Gives each test an empty directory named after the process id, so that test processes running at
// once do not share files. It is cleared before use as well, because an earlier process may have
// had the same id.
class DurableWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = (std::filesystem::temp_directory_path() / ("qn_dw_" + std::to_string(::getpid()))).string() + "/";
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

TEST_F(DurableWriterTest, JobsCompleteOnTheLoopThread) {
    qn::DurableWriter writer(4);
    const auto loopThread = std::this_thread::get_id();
    int okCount = 0, failCount = 0;
    // Plain ints are enough here, since every completion is expected on the loop thread; the check
    // inside proves it for each one.
    auto done = [&](bool ok) {
        EXPECT_EQ(std::this_thread::get_id(), loopThread);
        (ok ? okCount : failCount)++;
    };
    for (int i = 0; i < 20; ++i) {
        auto temp = qn::MakeDurableTemp(dir_ + "f" + std::to_string(i) + ".msg");
        ASSERT_TRUE(temp);
        ASSERT_EQ(::write(temp->fd, "hello", 5), 5);
        ::close(temp->fd);
        // The descriptor is already closed, so the commit works from the path alone and moves the
        // temp file to its final name.
        writer.CommitFile(temp->path, dir_ + "f" + std::to_string(i) + ".msg", done);
    }
    writer.WriteFile(dir_ + "w.env", "abc", done);
    // This file and the temp file of the next call do not exist. Both jobs must still report back,
    // with false, or the totals below would not add up.
    writer.SyncFile(dir_ + "missing", done);
    writer.CommitFile(dir_ + ".gone.tmpABCDEF", dir_ + "no/such/dir/x", done);
    EXPECT_EQ(okCount + failCount, 0);   // nothing runs before the loop does
    ASSERT_TRUE(writer.Drain(10000));
    // 20 commits and one WriteFile succeed, which makes 21; the missing file and the missing temp
    // file are the 2 failures.
    EXPECT_EQ(okCount, 21);
    EXPECT_EQ(failCount, 2);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(*plat::ReadFile(dir_ + "f" + std::to_string(i) + ".msg"), "hello");
    EXPECT_EQ(*plat::ReadFile(dir_ + "w.env"), "abc");
    EXPECT_TRUE(plat::ListNoCase(dir_, ".*").empty());   // no temp file left
}

// The parts of one call run side by side; then runs once, after all of them,
// and only when every part succeeded.
TEST_F(DurableWriterTest, PartsRunTogetherAndThenRunsLast) {
    // Each pair is run with four workers and with none, once with all parts succeeding and once
    // with one failing.
    struct Case {
        int workers;
        bool failOne;
    } cases[] = {{4, false}, {4, true}, {0, false}, {0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.workers) + (c.failOne ? " fail" : " ok"));
        qn::DurableWriter writer(c.workers);
        // Atomic because with workers the parts change these from several threads at once.
        std::atomic<int> started{0}, finished{0};
        std::atomic<bool> together{true};
        int thenRuns = 0, thenSawParts = -1;
        std::optional<bool> answer;
        std::vector<std::function<bool()>> parts;
        for (int i = 0; i < 3; ++i) {
            // The index is copied, as the loop variable is gone by the time a worker runs the
            // part; the rest is taken by reference and outlives the Drain below.
            parts.emplace_back([&, i] {
                ++started;
                // With workers each part waits (bounded) until all three have started.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                // With no workers the parts run one after another, so waiting for the others could
                // only use up the whole ten seconds.
                while (c.workers > 0 && started < 3 && std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
                if (c.workers > 0 && started < 3) together = false;
                ++finished;
                // With failOne set, only the middle part, i == 1, answers false.
                return !(c.failOne && i == 1);
            });
        }
        writer.RunTasks(std::move(parts), [&] {
            ++thenRuns;
            // Reads how many parts had finished at this moment: 3 proves the order, and -1 would
            // mean this step never ran.
            thenSawParts = finished;
            return true;
        }, [&](bool ok) { answer = ok; });
        ASSERT_TRUE(writer.Drain(10000));
        EXPECT_TRUE(together);
        // An empty optional means the completion was never called, which is different from a call
        // with false.
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, !c.failOne);
        EXPECT_EQ(thenRuns, c.failOne ? 0 : 1);
        if (!c.failOne) {
            EXPECT_EQ(thenSawParts, 3);
        }
    }
}

TEST_F(DurableWriterTest, InlineModeAnswersBeforeReturning) {
    qn::DurableWriter writer(0);
    bool called = false;
    // Zero workers means the job and its completion run inside the call, so no Drain is needed and
    // nothing stays pending.
    writer.WriteFile(dir_ + "x", "1", [&](bool ok) { called = ok; });
    EXPECT_TRUE(called);
    EXPECT_EQ(writer.Pending(), 0u);
}

TEST_F(DurableWriterTest, PurgeRemovesOnlyLeftoverTemps) {
    auto temp = qn::MakeDurableTemp(dir_ + "qn50000000001.msg");
    ASSERT_TRUE(temp);
    ::close(temp->fd);
    std::ofstream(dir_ + "qn50000000002.tmp") << "work";
    std::ofstream(dir_ + "qn50000000003.msg") << "queued";
    // Only the file made by MakeDurableTemp goes. An ordinary .tmp work file and a queued .msg do
    // not match and are the two that remain.
    EXPECT_EQ(qn::PurgeDurableTemps(dir_), 1);
    EXPECT_EQ(plat::ListNoCase(dir_, "*").size(), 2u);
}

}  // namespace
