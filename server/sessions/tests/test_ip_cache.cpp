// The IP cache: what may be added, ageing, clearing and the file form.
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "server/sessions/ip_cache.h"

namespace qn {
namespace {

class IpCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory carries the name of the running test, so the tests of this fixture do not
        // find each other's cache file.
        dir_ = std::filesystem::temp_directory_path() /
               ("qn_ipc_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "ipcache.dat").string();
        packet_.autoCache = true;
        packet_.version = kIpCacheVersion;
        rules_.domainIp = "127.0.0.1";
        rules_.noCache = [](std::string_view t) { return t == "never.test" || t == "127.0.0.99"; };
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
    std::string path_;
    IpCachePacket packet_;
    IpCacheRules rules_;
};

TEST_F(IpCacheTest, AdditionsThatAreRefused) {
    // This entry has to get in first. It is what makes the later MX.test a duplicate, and it is
    // the single entry left at the end.
    ASSERT_TRUE(AddToIpCache("mx.test", "127.0.0.2", 10, packet_, rules_, path_));
    struct Case {
        const char* host;
        const char* address;
    } refused[] = {
        {"[127.0.0.3]", "127.0.0.3"}, {"own.test", "127.0.0.1"}, {"never.test", "127.0.0.4"},
        {"x.test", "127.0.0.99"},     {"", "127.0.0.5"},         {"y.test", ""},
        {"MX.test", "127.0.0.6"},   // already cached (any case)
    };
    // The rows are refused in turn for a host that is an address in brackets, our own domainIp, a
    // host and then an address barred by noCache, an empty host, an empty address, and a host
    // already held. A refusal must leave the entries as they were.
    for (const Case& c : refused) EXPECT_FALSE(AddToIpCache(c.host, c.address, 10, packet_, rules_, path_)) << c.host;
    EXPECT_EQ(packet_.entries.size(), 1u);
}

TEST_F(IpCacheTest, FullCacheDropsOldestAndAutomaticEntriesNeverBecomePermanent) {
    packet_.maxEntries = "2";
    AddToIpCache("a.test", "127.0.0.2", 5, packet_, rules_, path_);
    AddToIpCache("b.test", "127.0.0.3", 5, packet_, rules_, path_);
    // The third addition to a cache of two pushes out a.test, which stands at the front. Its 20000
    // minutes are cut to 9998, because 9999 is the mark of a permanent entry and an automatic one
    // must not reach it.
    AddToIpCache("c.test", "127.0.0.4", 20000, packet_, rules_, path_);
    ASSERT_EQ(packet_.entries.size(), 2u);
    EXPECT_FALSE(FindInIpCache("a.test", packet_));
    EXPECT_EQ(packet_.entries[1], "c.test = 127.0.0.4 for [9998] more minutes.");
    // The file holds what the packet holds.
    IpCachePacket loaded = IpCachePacket::Load(path_);
    EXPECT_EQ(loaded.entries, packet_.entries);
    EXPECT_EQ(loaded.version, kIpCacheVersion);
    EXPECT_TRUE(loaded.autoCache);
    EXPECT_EQ(loaded.maxEntries, "2");
}

TEST_F(IpCacheTest, AgeingCountsDownKeepsPermanentAndDropsMalformed) {
    packet_.entries = {"one.test = 127.0.0.2 for [1] more minutes.",
                       "two.test = 127.0.0.3 for [2] more minutes.",
                       "perm.test = 127.0.0.4 for [9999] more minutes.",
                       "broken.test = 127.0.0.5 for more minutes."};
    SaveIpCache(path_, packet_);
    // One call takes a minute off: [2] becomes [1], and [1] runs out and is dropped. [9999] is not
    // counted down, and the line without a number in brackets is removed, as its remaining time
    // cannot be read.
    AgeIpCache(packet_, path_);
    EXPECT_EQ(packet_.entries, (std::vector<std::string>{"two.test = 127.0.0.3 for [1] more minutes.",
                                                         "perm.test = 127.0.0.4 for [9999] more minutes."}));
    EXPECT_EQ(FindInIpCache("PERM.test", packet_), "127.0.0.4");
    // Clearing takes out the entries that are counted down and leaves the one marked 9999.
    ClearIpCache(packet_);
    EXPECT_EQ(packet_.entries, (std::vector<std::string>{"perm.test = 127.0.0.4 for [9999] more minutes."}));
}

TEST_F(IpCacheTest, RewritesOnAWorkerLandInTheOrderAsked) {
    // The minute's ageing and a lookup's addition queued on a writer that runs them late, the later first.
    std::vector<std::function<void()>> queued;
    // The jobs are kept instead of run, so the test picks their order. The lambda refers to the
    // local vector, which is why the writer is reset before the test ends.
    SetIpCacheWriter([&](std::function<void()> job) { queued.push_back(std::move(job)); });
    packet_.entries = {"old.test = 127.0.0.2 for [3] more minutes."};
    // This save writes in place although a writer is set: just the ageing and the addition are
    // queued, which makes two jobs, and the file shows [3] until they run.
    SaveIpCache(path_, packet_);
    AgeIpCache(packet_, path_);
    ASSERT_TRUE(AddToIpCache("new.test", "127.0.0.3", 10, packet_, rules_, path_));
    SetIpCacheWriter({});
    ASSERT_EQ(queued.size(), 2u);
    // Nothing written yet; the packet holds the aged entries at once.
    EXPECT_EQ(IpCachePacket::Load(path_).entries, (std::vector<std::string>{"old.test = 127.0.0.2 for [3] more minutes."}));
    EXPECT_EQ(packet_.entries[0], "old.test = 127.0.0.2 for [2] more minutes.");
    // The addition's job goes first and writes both the aged entry and the new one. The ageing job
    // was asked for earlier, so when it runs afterwards it has to leave the newer file alone.
    queued[1]();
    queued[0]();   // ran late: must not bring back the state before the addition
    EXPECT_EQ(IpCachePacket::Load(path_).entries, packet_.entries);
    // A save made in place after them is not undone either.
    packet_.entries.clear();
    SaveIpCache(path_, packet_);
    EXPECT_TRUE(IpCachePacket::Load(path_).entries.empty());
}

TEST_F(IpCacheTest, MissingFileGivesDefaults) {
    // A missing file is no error. The version of 0 differs from the kIpCacheVersion that a saved
    // packet loads with in the test above.
    IpCachePacket p = IpCachePacket::Load((dir_ / "none.dat").string());
    EXPECT_EQ(p.maxEntries, "50");
    EXPECT_FALSE(p.autoCache);
    EXPECT_FALSE(p.clearCache);
    EXPECT_EQ(p.version, 0);
    EXPECT_TRUE(p.entries.empty());
}

}  // namespace
}  // namespace qn
