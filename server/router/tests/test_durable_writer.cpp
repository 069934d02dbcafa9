// The fsync worker pool: completions come back on the loop thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/files.h"
#include "server/router/durable_writer.h"

namespace {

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
    auto done = [&](bool ok) {
        EXPECT_EQ(std::this_thread::get_id(), loopThread);
        (ok ? okCount : failCount)++;
    };
    for (int i = 0; i < 20; ++i) {
        auto temp = qn::MakeDurableTemp(dir_ + "f" + std::to_string(i) + ".msg");
        ASSERT_TRUE(temp);
        ASSERT_EQ(::write(temp->fd, "hello", 5), 5);
        ::close(temp->fd);
        writer.CommitFile(temp->path, dir_ + "f" + std::to_string(i) + ".msg", done);
    }
    writer.WriteFile(dir_ + "w.env", "abc", done);
    writer.SyncFile(dir_ + "missing", done);
    writer.CommitFile(dir_ + ".gone.tmpABCDEF", dir_ + "no/such/dir/x", done);
    EXPECT_EQ(okCount + failCount, 0);   // nothing runs before the loop does
    ASSERT_TRUE(writer.Drain(10000));
    EXPECT_EQ(okCount, 21);
    EXPECT_EQ(failCount, 2);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(*plat::ReadFile(dir_ + "f" + std::to_string(i) + ".msg"), "hello");
    EXPECT_EQ(*plat::ReadFile(dir_ + "w.env"), "abc");
    EXPECT_TRUE(plat::ListNoCase(dir_, ".*").empty());   // no temp file left
}

TEST_F(DurableWriterTest, InlineModeAnswersBeforeReturning) {
    qn::DurableWriter writer(0);
    bool called = false;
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
    EXPECT_EQ(qn::PurgeDurableTemps(dir_), 1);
    EXPECT_EQ(plat::ListNoCase(dir_, "*").size(), 2u);
}

}  // namespace
