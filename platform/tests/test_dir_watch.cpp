// The change count of a watched directory: every change a listing could see
// moves it, ignored names and reads do not, and a directory that went and came
// back never shows an old count.
#include "platform/dir_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;

class DirWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qn-dirwatch-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = std::string(tmpl) + "/";
        Put("a.msg", "first");
        Put("IGNORED.MRK", "marker");
    }
    void TearDown() override { fs::remove_all(dir_); }
    void Put(const std::string& name, const std::string& text) {
        std::ofstream(dir_ + name, std::ios::binary | std::ios::trunc) << text;
    }
    std::string dir_;
    plat::DirWatch watch_{[](std::string_view name) { return name == "IGNORED.MRK"; }};
};

TEST_F(DirWatchTest, EveryChangeAListingSeesMovesTheCount) {
    struct Case {
        const char* what;
        std::function<void(const std::string& dir)> change;
        bool moves;
    };
    auto put = [](const std::string& path, const char* text) { std::ofstream(path, std::ios::binary) << text; };
    const Case cases[] = {
        {"nothing", [](const std::string&) {}, false},
        {"a file is read", [](const std::string& d) { std::ifstream(d + "a.msg").get(); }, false},
        {"an ignored name is rewritten", [&](const std::string& d) { put(d + "IGNORED.MRK", "again"); }, false},
        {"a file is created", [&](const std::string& d) { put(d + "b.msg", "b"); }, true},
        {"a file is removed", [](const std::string& d) { fs::remove(d + "a.msg"); }, true},
        {"a file is renamed in", [&](const std::string& d) {
             put(d + ".tmp", "t");
             fs::rename(d + ".tmp", d + "c.msg");
         }, true},
        {"a file is rewritten", [&](const std::string& d) { put(d + "a.msg", "other"); }, true},
        {"a file is cut short without being closed",
         [](const std::string& d) { ASSERT_EQ(::truncate((d + "a.msg").c_str(), 1), 0); }, true},
        {"a file's time is set", [](const std::string& d) {
             struct timespec times[2] = {{0, UTIME_OMIT}, {1000000, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, (d + "a.msg").c_str(), times, 0), 0);
         }, true},
        {"a lock companion appears", [&](const std::string& d) { put(d + "a.LCK", ""); }, true},
    };
    plat::DirWatch& watch = watch_;
    for (const Case& c : cases) {
        auto before = watch.Count(dir_);
        ASSERT_TRUE(before) << c.what;
        c.change(dir_);
        auto after = watch.Count(dir_);
        ASSERT_TRUE(after) << c.what;
        EXPECT_EQ(*after != *before, c.moves) << c.what;
    }
}

// A caller's own change to named entries moves no count while it lasts;
// anyone else's change in that time still does, and afterwards all count.
TEST_F(DirWatchTest, OwnChangesMoveNoCount) {
    const auto start = watch_.Count(dir_);
    ASSERT_TRUE(start);
    watch_.BeginOwn(dir_, {"own.msg", "own.LCK"});
    Put("own.LCK", "");
    Put("own.msg", "mine");
    fs::remove(dir_ + "own.LCK");
    watch_.EndOwn(dir_);
    EXPECT_EQ(watch_.Count(dir_), start);
    watch_.BeginOwn(dir_, {"own.msg"});
    Put("other.msg", "theirs");
    watch_.EndOwn(dir_);
    const auto other = watch_.Count(dir_);
    EXPECT_NE(other, start);
    fs::remove(dir_ + "own.msg");   // no longer own
    EXPECT_NE(watch_.Count(dir_), other);
}

TEST_F(DirWatchTest, AFolderThatWentAndCameBackHasANewCount) {
    plat::DirWatch& watch = watch_;
    auto before = watch.Count(dir_);
    ASSERT_TRUE(before);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    Put("a.msg", "first");
    auto after = watch.Count(dir_);
    ASSERT_TRUE(after);
    EXPECT_NE(*after, *before);
    // A folder that cannot be watched has no count at all.
    EXPECT_FALSE(watch.Count(dir_ + "missing/"));
}

// Two users of one folder: each watch's rule decides for that watch alone.
TEST_F(DirWatchTest, EachWatchKeepsItsOwnRule) {
    plat::DirWatch everything;
    struct Case {
        const char* name;
        bool movesRuled;
    };
    const Case cases[] = {{"IGNORED.MRK", false}, {"a.msg", true}};
    for (const Case& c : cases) {
        auto ruled = watch_.Count(dir_);
        auto all = everything.Count(dir_);
        ASSERT_TRUE(ruled && all) << c.name;
        Put(c.name, "changed");
        EXPECT_EQ(*watch_.Count(dir_) != *ruled, c.movesRuled) << c.name;
        EXPECT_NE(*everything.Count(dir_), *all) << c.name;
    }
}

}  // namespace
