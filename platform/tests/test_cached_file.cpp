// The cache of small files read whole: another program's change is seen (at
// once off the loop, from the next turn on the loop), an unchanged file is not
// read again.
#include "platform/cached_file.h"
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/in_loop_turn.h"

namespace {

namespace fs = std::filesystem;

class CachedFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qn-cached-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/resolv.conf";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Written in place, as an editor or another program would.
    static void Put(const std::string& path, const std::string& text) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
    }
    // An old file: its modification time set back, its change time let fall
    // out of the window in which a read is not trusted.
    void PutOld(const std::string& text) {
        Put(path_, text);
        const timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
    }
    static std::string Show(const std::shared_ptr<const std::string>& text) { return text ? *text : "<none>"; }
    std::string At(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_, path_;
};

TEST_F(CachedFileTest, ChangesAreSeenFromTheNextTurn) {
    struct Case {
        const char* name;
        const char* before;   // nullptr: no file
        std::function<void(const std::string& path, const std::string& dir)> change;
        const char* after;
    };
    const Case cases[] = {
        {"rewritten in place, same size", "nameserver 10.0.0.1\n",
         [](const std::string& p, const std::string&) { Put(p, "nameserver 10.0.0.2\n"); }, "nameserver 10.0.0.2\n"},
        {"replaced by a rename", "nameserver 10.0.0.1\n",
         [](const std::string& p, const std::string& d) {
             Put(d + "/new", "nameserver 10.0.0.3\n");
             fs::rename(d + "/new", p);
         },
         "nameserver 10.0.0.3\n"},
        {"removed", "nameserver 10.0.0.1\n", [](const std::string& p, const std::string&) { fs::remove(p); },
         "<none>"},
        {"made where there was none", nullptr,
         [](const std::string& p, const std::string&) { Put(p, "nameserver 10.0.0.4\n"); }, "nameserver 10.0.0.4\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path_);
        if (c.before) PutOld(c.before);
        const std::string before = c.before ? c.before : "<none>";
        plat::CachedFile file(path_);
        std::string inTurn, nextTurn;
        plat_test::InLoopTurn([&] {
            EXPECT_EQ(Show(file.Text()), before);
            c.change(path_, dir_);
            inTurn = Show(file.Text());   // checked once per turn
        });
        plat_test::InLoopTurn([&] { nextTurn = Show(file.Text()); });
        EXPECT_EQ(inTurn, before);
        EXPECT_EQ(nextTurn, c.after);

        // Off the loop every call checks the file.
        fs::remove(path_);
        if (c.before) PutOld(c.before);
        plat::CachedFile offLoop(path_);
        EXPECT_EQ(Show(offLoop.Text()), before);
        c.change(path_, dir_);
        EXPECT_EQ(Show(offLoop.Text()), c.after);
    }
}

TEST_F(CachedFileTest, UnchangedFileIsNotReadAgain) {
    PutOld("nameserver 10.0.0.1\n");
    plat::CachedFile file(path_);
    const auto first = file.Text();
    plat_test::InLoopTurn([&] { EXPECT_EQ(file.Text(), first); });
    EXPECT_EQ(file.Text(), first);
    // Written again with the same text: a change all the same.
    Put(path_, "nameserver 10.0.0.1\n");
    const auto fresh = file.Text();
    EXPECT_NE(fresh, first);
    EXPECT_EQ(Show(fresh), "nameserver 10.0.0.1\n");
}

// A data file read through KeptFileText in a kept directory: another
// program's change is read from the next turn on (through another name of
// the file, within the kept text's age), this process's own replace at once,
// and a thread without a loop always reads the disk.
TEST_F(CachedFileTest, KeptTextIsReadAgainWhenItMust) {
    plat::TrustListingPerTurn(dir_);
    ASSERT_TRUE(fs::create_directory(At("Sub")));
    const std::string path = At("shield.dat");
    using plat_test::WriteInPlace;
    using Text = std::optional<std::string>;
    const std::vector<plat_test::ChangeStep<Text>> steps = {
        {"created", false, false, [&] { WriteInPlace(path, "one"); }, "one"},
        {"rewritten in place, same size", false, false, [&] { WriteInPlace(path, "two"); }, "two"},
        {"replaced by this process", true, false, [&] { ASSERT_TRUE(plat::AtomicReplace(path, "three", false)); }, "three"},
        {"renamed in", false, false,
         [&] {
             WriteInPlace(At("Sub/new"), "four");
             ASSERT_EQ(::rename(At("Sub/new").c_str(), path.c_str()), 0);
         },
         "four"},
        {"linked elsewhere", false, false, [&] { ASSERT_EQ(::link(path.c_str(), At("Sub/other").c_str()), 0); }, "four"},
        {"written through the other name", false, true, [&] { WriteInPlace(At("Sub/other"), "five!"); }, "five!"},
        {"removed", false, false, [&] { ASSERT_EQ(::unlink(path.c_str()), 0); }, std::nullopt},
        {"created in another case", false, false, [&] { WriteInPlace(At("SHIELD.DAT"), "six"); }, std::nullopt},
    };
    plat_test::ExpectEachChangeSeen<Text>(steps, [&]() -> Text {
        const std::shared_ptr<const std::string> text = plat::KeptFileText(path);
        return text ? Text(*text) : std::nullopt;
    });
}

}  // namespace
