// The fsync worker pool: completions come back on the loop thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <optional>
#include <vector>

#include "platform/files.h"
#include "server/store/durable_writer.h"

namespace {


// Jobs that hold their worker until the test lets them go, and the order in
// which jobs began. Every wait is bounded, so a fault fails instead of hanging.
class Gate {
public:
    void Open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    bool Wait() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

class Starts {
public:
    void Add(const std::string& name) {
        {
            std::lock_guard lock(mutex_);
            names_.push_back(name);
        }
        cv_.notify_all();
    }
    // Waits until at least count jobs began; true when they did.
    bool WaitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return names_.size() >= count; });
    }
    std::vector<std::string> Names() {
        std::lock_guard lock(mutex_);
        return names_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> names_;
};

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

// An idle worker watches for work a moment before it sleeps: a job that
// comes while one watches, just as the watch ends, or once every worker
// sleeps, is taken all the same, one at a time or several at once.
TEST_F(DurableWriterTest, WorkIsTakenWhateverTheGapBeforeIt) {
    qn::DurableWriter writer(3);
    std::atomic<int> ran{0};
    const int gapsUs[] = {0, 50, 300, 480, 500, 520, 700, 3000};
    int submitted = 0;
    for (int round = 0; round < 40; ++round) {
        const int gap = gapsUs[round % std::size(gapsUs)];
        std::this_thread::sleep_for(std::chrono::microseconds(gap));
        const int burst = round % 3 == 0 ? 4 : 1;
        for (int i = 0; i < burst; ++i, ++submitted)
            writer.RunTask([&] {
                ran.fetch_add(1);
                return true;
            }, nullptr, round % 2 ? qn::DurableWriter::Urgency::Client : qn::DurableWriter::Urgency::Background);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (ran.load() < submitted && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        ASSERT_EQ(ran.load(), submitted) << "round " << round << ", gap " << gap << " us";
    }
    ASSERT_TRUE(writer.Drain(10000));
}

// The parts of one call run side by side; then runs once, after all of them,
// and only when every part succeeded.
TEST_F(DurableWriterTest, PartsRunTogetherAndThenRunsLast) {
    struct Case {
        int workers;
        bool failOne;
    } cases[] = {{4, false}, {4, true}, {0, false}, {0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.workers) + (c.failOne ? " fail" : " ok"));
        qn::DurableWriter writer(c.workers);
        std::atomic<int> started{0}, finished{0};
        std::atomic<bool> together{true};
        int thenRuns = 0, thenSawParts = -1;
        std::optional<bool> answer;
        std::vector<std::function<bool()>> parts;
        for (int i = 0; i < 3; ++i) {
            parts.emplace_back([&, i] {
                ++started;
                // With workers each part waits (bounded) until all three have started.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (c.workers > 0 && started < 3 && std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
                if (c.workers > 0 && started < 3) together = false;
                ++finished;
                return !(c.failOne && i == 1);
            });
        }
        writer.RunTasks(std::move(parts), [&] {
            ++thenRuns;
            thenSawParts = finished;
            return true;
        }, [&](bool ok) { answer = ok; });
        ASSERT_TRUE(writer.Drain(10000));
        EXPECT_TRUE(together);
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, !c.failOne);
        EXPECT_EQ(thenRuns, c.failOne ? 0 : 1);
        if (!c.failOne) {
            EXPECT_EQ(thenSawParts, 3);
        }
    }
}

// Every worker is busy with client work while background and then client jobs
// queue up. As the workers come free, the background gets its floor and no
// more; the clients take the rest, though they were queued later.
TEST_F(DurableWriterTest, ClientWorkGoesFirstAndBackgroundKeepsItsFloor) {
    using U = qn::DurableWriter::Urgency;
    struct Case {
        int workers, floor;
    } cases[] = {{4, 1}, {4, 2}, {3, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.workers) + " workers, floor " + std::to_string(c.floor));
        int answered = 0;
        {
            qn::DurableWriter writer(c.workers, c.floor);
            Gate first, second;
            Starts starts;
            auto done = [&](bool ok) { answered += ok ? 1 : 0; };
            for (int i = 0; i < c.workers; ++i)
                writer.RunTask([&] { starts.Add("hold"); return first.Wait(); }, done, U::Client);
            ASSERT_TRUE(starts.WaitFor(c.workers));
            for (const char* kind : {"B", "C"}) {
                for (int i = 0; i < c.workers; ++i) {
                    const std::string name = kind + std::to_string(i);
                    writer.RunTask([&, name] { starts.Add(name); return second.Wait(); }, done,
                                   *kind == 'C' ? U::Client : U::Background);
                }
            }
            first.Open();
            ASSERT_TRUE(starts.WaitFor(2 * c.workers));
            auto names = starts.Names();
            std::vector<std::string> began(names.begin() + c.workers, names.begin() + 2 * c.workers);
            std::sort(began.begin(), began.end());
            std::vector<std::string> expected;
            for (int i = 0; i < c.floor; ++i) expected.push_back("B" + std::to_string(i));
            for (int i = 0; i < c.workers - c.floor; ++i) expected.push_back("C" + std::to_string(i));
            EXPECT_EQ(began, expected);
            second.Open();
            ASSERT_TRUE(writer.Drain(20000));
            EXPECT_EQ(starts.Names().size(), static_cast<std::size_t>(3 * c.workers));
        }
        EXPECT_EQ(answered, 3 * c.workers);
    }
}

// Background work held to its floor takes every worker once the last client
// job ends (the idle workers are woken for it).
TEST_F(DurableWriterTest, BackgroundTakesEveryWorkerOnceNoClientWorkIsLeft) {
    using U = qn::DurableWriter::Urgency;
    constexpr int kWorkers = 4;
    qn::DurableWriter writer(kWorkers, 1);
    Gate client;
    Starts starts;
    std::atomic<int> background{0};
    std::atomic<bool> together{true};
    writer.RunTask([&] { starts.Add("client"); return client.Wait(); }, nullptr, U::Client);
    ASSERT_TRUE(starts.WaitFor(1));
    for (int i = 0; i < kWorkers; ++i) {
        writer.RunTask([&] {
            ++background;
            starts.Add("background");
            // Each waits (bounded) until all of them run side by side.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (background < kWorkers && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            if (background < kWorkers) together = false;
            return true;
        }, nullptr);
    }
    ASSERT_TRUE(starts.WaitFor(2));
    EXPECT_EQ(background.load(), 1);   // the floor, while the client job runs
    client.Open();
    ASSERT_TRUE(writer.Drain(30000));
    EXPECT_TRUE(together);
    EXPECT_EQ(background.load(), kWorkers);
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
