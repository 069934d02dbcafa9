// Batched directory syncs for removals: one sync per directory for every
// removal waiting there, started by a full batch, the delay, the minute tick's
// ask or the shutdown, and work handed over during the last flush still runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "server/store/removal_flusher.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class RemovalFlusherTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = (fs::temp_directory_path() / ("qn_rf_" + std::to_string(::getpid()))).string() + "/";
        fs::remove_all(dir_);
        for (auto d : {"a", "b"}) fs::create_directories(dir_ + d);
    }
    void TearDown() override {
        fs::remove_all(dir_);
    }
    // Polls, bounded, until done holds.
    static bool WaitFor(const std::function<bool()>& done) {
        for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
            if (done()) return true;
            std::this_thread::sleep_for(2ms);
        }
        return done();
    }
    std::string dir_;
};

TEST_F(RemovalFlusherTest, RemovalsOfOneDirectoryShareOneSync) {
    enum class Start { FullBatch, Delay, Asked, Shutdown };
    struct Case {
        const char* name;
        std::size_t batch;
        std::chrono::milliseconds delay;
        std::vector<std::string> dirs;   // one removal each, in this order
        Start start;
        std::size_t syncs;
    } cases[] = {
        {"a full batch starts the sync at once", 4, 1h, {"a", "a", "b", "a/"}, Start::FullBatch, 2},
        {"a partial batch waits for the delay", 64, 40ms, {"a", "b/", "a", "b", "a"}, Start::Delay, 2},
        {"the minute tick asks for it", 64, 1h, {"a", "a", "a"}, Start::Asked, 1},
        {"the shutdown syncs what waits", 64, 1h, {"b", "a", "b"}, Start::Shutdown, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto flusher = std::make_unique<qn::RemovalFlusher>(c.batch, c.delay);
        std::atomic<int> ran{0};
        const auto handed = std::chrono::steady_clock::now();
        std::atomic<long long> firstRanAfterMs{-1};
        for (std::size_t i = 0; i < c.dirs.size(); ++i) {
            // Nothing runs before its batch starts.
            if (c.start != Start::Delay) {
                EXPECT_EQ(ran.load(), 0);
            }
            flusher->AfterSync(dir_ + c.dirs[i], [&] {
                const auto ms =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - handed);
                long long none = -1;
                firstRanAfterMs.compare_exchange_strong(none, ms.count());
                ++ran;
            });
        }
        const int all = static_cast<int>(c.dirs.size());
        switch (c.start) {
        case Start::FullBatch:
        case Start::Delay:
            break;
        case Start::Asked:
            EXPECT_EQ(flusher->Waiting(), c.dirs.size());
            EXPECT_EQ(ran.load(), 0);
            flusher->FlushSoon();
            break;
        case Start::Shutdown:
            EXPECT_EQ(ran.load(), 0);
            flusher.reset();
            EXPECT_EQ(ran.load(), all);
            continue;
        }
        ASSERT_TRUE(WaitFor([&] { return ran.load() == all; }));
        EXPECT_EQ(flusher->Syncs(), c.syncs);
        EXPECT_EQ(flusher->Waiting(), 0u);
        if (c.start == Start::Delay) {
            EXPECT_GE(firstRanAfterMs.load(), c.delay.count());
        }
    }
}

// Work waits for no sync of its own when someone else's sync of its directory
// began after it was handed over; work with a shorter delay of its own
// brings its directory's sync forward, the rest of that directory included.
TEST_F(RemovalFlusherTest, SyncsMadeByOthersAndShortDelaysServeWaitingWork) {
    qn::RemovalFlusher flusher(64, 1h);
    std::atomic<int> shared{0};
    flusher.AfterSync(dir_ + "a", [&] { ++shared; });
    std::this_thread::sleep_for(2 * qn::kSharedSyncPoll);
    EXPECT_EQ(shared.load(), 0);
    ASSERT_TRUE(plat::SyncDir(dir_ + "a/"));   // a writer's own sync of that directory
    ASSERT_TRUE(WaitFor([&] { return shared.load() == 1; }));
    EXPECT_EQ(flusher.Syncs(), 0u);

    std::atomic<int> removals{0}, names{0}, failed{0};
    flusher.AfterSync(dir_ + "b", [&] { ++removals; });
    flusher.AfterSync(dir_ + "a", [&] { ++removals; });
    const auto handed = std::chrono::steady_clock::now();
    std::atomic<long long> namedAfterMs{-1};
    flusher.AfterSyncOk(dir_ + "b", [&](bool ok) {
        namedAfterMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - handed)
                           .count();
        if (!ok) ++failed;
        ++names;
    }, 30ms);
    ASSERT_TRUE(WaitFor([&] { return names.load() == 1; }));
    EXPECT_GE(namedAfterMs.load(), 30);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(removals.load(), 1);   // b's removal went with it; a's waits for its own delay
    EXPECT_EQ(flusher.Syncs(), 1u);
    EXPECT_EQ(flusher.Waiting(), 1u);

    // A sync that fails is answered as failed.
    flusher.AfterSyncOk(dir_ + "gone", [&](bool ok) {
        if (!ok) ++failed;
    }, 1ms);
    ASSERT_TRUE(WaitFor([&] { return failed.load() == 1; }));
}

// A removal's work may hand over another removal (the store lets go of a
// delivered queue file, whose removal then waits for its own directory): the
// last flush at shutdown runs that too. Without a flusher (no slot, or an
// empty one) the caller is told to sync itself.
TEST_F(RemovalFlusherTest, WorkHandedOverDuringTheLastFlushStillRuns) {
    qn::RemovalFlusherSlot slot;
    EXPECT_FALSE(qn::AfterRemovalSync(nullptr, dir_ + "a", [] { ADD_FAILURE() << "no slot: nothing is kept"; }));
    EXPECT_FALSE(qn::AfterRemovalSync(&slot, dir_ + "a", [] { ADD_FAILURE() << "no flusher: nothing is kept"; }));
    bool second = false;
    {
        qn::RemovalFlusher flusher(64, 1h);
        slot.Set(&flusher);
        ASSERT_TRUE(qn::AfterRemovalSync(&slot, dir_ + "a", [&] {
            EXPECT_TRUE(qn::AfterRemovalSync(&slot, dir_ + "b", [&] { second = true; }));
        }));
        EXPECT_FALSE(second);
    }
    EXPECT_TRUE(second);
    slot.Set(nullptr);
    EXPECT_FALSE(qn::AfterRemovalSync(&slot, dir_ + "a", [] {}));
}

}  // namespace
