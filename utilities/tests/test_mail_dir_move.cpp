// Moving a mail directory: the copy, the switch and what arrives meanwhile,
// refusals that leave everything in place, and finishing an interrupted move.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "utilities/mail_dir_move.h"
#include "utilities/tests/scratch_files.h"

namespace fs = std::filesystem;
using namespace qn::util;
using namespace qn::util::test;

namespace {



// Every file below dir (relative name -> content), hidden ones included.
std::map<std::string, std::string> Tree(const std::string& dir) {
    std::map<std::string, std::string> files;
    if (!fs::exists(dir)) return files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = ReadAll(e.path().string());
    return files;
}

const MoveTiming kQuick{200, 100, 5000, 20};

class MailDirMoveTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = MakeScratchDir("qn_movedir");
        ASSERT_FALSE(root_.empty());
        old_ = root_ + "old/d.test/bob/";
        new_ = root_ + "new/users/d.test/bob/";
        WriteAll(old_ + "QN00001.MSG", "one");
        WriteAll(old_ + "QN00002.MSG", "two");
        WriteAll(old_ + "HIWATER.MRK", "[Highest]\r\nCount=2\r\n");
        WriteAll(old_ + "Drafts.IMAP/QN00001.MSG", "draft");
        WriteAll(old_ + "QN00001.LCK", "");
        WriteAll(old_ + ".qn-delivery.L.x.dlv", "record");
        ::chmod((old_ + "QN00002.MSG").c_str(), 0640);
    }
    void TearDown() override { fs::remove_all(root_); }

    std::map<std::string, std::string> Messages() const {
        return {{"QN00001.MSG", "one"}, {"QN00002.MSG", "two"}, {"HIWATER.MRK", "[Highest]\r\nCount=2\r\n"},
                {"Drafts.IMAP/QN00001.MSG", "draft"}};
    }

    std::string root_, old_, new_;
};

TEST_F(MailDirMoveTest, CopiesSwitchesThenDeletes) {
    struct stat before {};
    ::stat((old_ + "QN00001.MSG").c_str(), &before);
    bool switched = false;
    const MoveResult r = MoveMailDir(old_, new_, [&] {
        // The copy is whole when the account switches; the old tree is still there.
        EXPECT_EQ(Tree(new_).count("QN00002.MSG"), 1u);
        EXPECT_TRUE(fs::exists(old_ + "QN00001.MSG"));
        return switched = true;
    }, kQuick);
    ASSERT_TRUE(r.moved) << r.why;
    EXPECT_TRUE(switched);
    EXPECT_EQ(Tree(new_), Messages()) << "locks, records and the move's own files stay behind";
    EXPECT_FALSE(fs::exists(old_));
    EXPECT_FALSE(fs::exists(root_ + "old/d.test/bob" + std::string(kRetiredSuffix)));
    EXPECT_EQ(fs::status(new_ + "QN00002.MSG").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    struct stat after {};
    ::stat((new_ + "QN00001.MSG").c_str(), &after);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << "a message keeps its date";
    for (const auto& e : fs::directory_iterator(root_ + "new/users/d.test"))
        EXPECT_EQ(e.path().filename(), "bob") << "no staging folder left";
}

TEST_F(MailDirMoveTest, MessagesArrivingAfterTheSwitchAreCarried) {
    const MoveResult r = MoveMailDir(old_, new_, [&] {
        // A delivery that looked the account up before the switch, one that
        // already uses the new place under the same number, a reader who
        // deletes a message in the new place, and the old counter moving on.
        WriteAll(old_ + "QN00003.MSG", "late");
        WriteAll(new_ + "QN00003.MSG", "first in new");
        fs::remove(new_ + "QN00001.MSG");
        WriteAll(old_ + "HIWATER.MRK", "[Highest]\r\nCount=3\r\n");
        WriteAll(old_ + "Drafts.IMAP/QN00002.MSG", "late draft");
        return true;
    }, kQuick);
    ASSERT_TRUE(r.moved) << r.why;
    auto expected = Messages();
    expected.erase("QN00001.MSG");
    expected["QN00003.MSG"] = "first in new";
    expected["QN00004.MSG"] = "late";
    expected["Drafts.IMAP/QN00002.MSG"] = "late draft";
    EXPECT_EQ(Tree(new_), expected);
    EXPECT_FALSE(fs::exists(old_));
}

TEST_F(MailDirMoveTest, RefusalsLeaveEverythingInPlace) {
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::function<std::string()> newDir;   // the scratch root changes from case to case
        bool switchAnswer;
        const char* why;
    };
    const Case cases[] = {
        {"the user list refuses", [] {}, [&] { return new_; }, false, "the user list did not take the new directory"},
        {"the new place holds files", [&] { WriteAll(new_ + "other", "x"); }, [&] { return new_; }, true,
         "the new directory exists and is not empty"},
        {"a reader holds the mailbox", [&] { WriteAll(old_ + "poplock.lck", "Locked"); }, [&] { return new_; }, true,
         "the mailbox is in use (poplock.lck)"},
        {"the new place lies inside the old", [] {}, [&] { return old_ + "sub/"; }, true,
         "one directory lies inside the other"},
        {"a relative path", [] {}, [] { return std::string("users/bob/"); }, true,
         "the directories must be absolute paths"},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        c.prepare();
        auto before = Tree(old_);
        int calls = 0;
        const MoveResult r = MoveMailDir(old_, c.newDir(), [&] {
            ++calls;
            return c.switchAnswer;
        }, kQuick);
        EXPECT_FALSE(r.moved) << c.what;
        EXPECT_EQ(r.why, c.why) << c.what;
        EXPECT_EQ(Tree(old_), before) << c.what << ": nothing taken from or left in the old place";
        EXPECT_EQ(calls, std::string(c.what) == "the user list refuses" ? 1 : 0) << c.what;
        if (std::string(c.what) != "the new place holds files") {
            EXPECT_FALSE(fs::exists(new_)) << c.what << ": the copy goes again";
        }
    }
}

TEST_F(MailDirMoveTest, EmptyNewPlaceAndMissingOldPlace) {
    fs::create_directories(new_);
    ASSERT_TRUE(MoveMailDir(old_, new_, [] { return true; }, kQuick).moved);
    EXPECT_EQ(Tree(new_), Messages());

    // An account that never had mail: its new directory is made, nothing is carried.
    const std::string carol = root_ + "new/users/d.test/carol/";
    ASSERT_TRUE(MoveMailDir(root_ + "old/d.test/carol/", carol, [] { return true; }, kQuick).moved);
    EXPECT_TRUE(fs::is_directory(carol));
    EXPECT_TRUE(Tree(carol).empty());
}

TEST_F(MailDirMoveTest, InterruptedRunsAreFinished) {
    // Stopped after the copy took the new name, before the switch: redone.
    WriteAll(new_ + std::string(kMoveMarkName), old_);
    WriteAll(new_ + "QN00001.MSG", "one");
    WriteAll(root_ + "new/users/d.test/" + std::string(kStagingPrefix) + "bob.AbCdEf/QN00001.MSG", "half");
    ASSERT_TRUE(MoveMailDir(old_, new_, [] { return true; }, kQuick).moved);
    EXPECT_EQ(Tree(new_), Messages());
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "new/users/d.test"), fs::directory_iterator()), 1);

    // Stopped after the switch: the old tree and its set-aside part still
    // hold a message each; the next run carries them and clears up.
    const std::string moreOld = root_ + "old/d.test/ann/";
    const std::string annNew = root_ + "new/users/d.test/ann/";
    WriteAll(annNew + "QN00001.MSG", "one");
    WriteAll(annNew + std::string(kMoveMarkName), moreOld);
    WriteAll(moreOld + "QN00001.MSG", "one");
    WriteAll(moreOld + "QN00002.MSG", "arrived late");
    WriteAll(moreOld + std::string(qn::kPopLockName), std::string(kMoveLockContent));
    WriteAll(root_ + "old/d.test/ann" + std::string(kRetiredSuffix) + "/QN00001.MSG", "also late");
    EXPECT_TRUE(FinishInterruptedMove(annNew, kQuick));
    EXPECT_EQ(Tree(annNew), (std::map<std::string, std::string>{
                                {"QN00001.MSG", "one"}, {"QN00002.MSG", "arrived late"}, {"QN00003.MSG", "also late"}}));
    EXPECT_FALSE(fs::exists(moreOld));
    EXPECT_FALSE(fs::exists(root_ + "old/d.test/ann" + std::string(kRetiredSuffix)));
    EXPECT_FALSE(FinishInterruptedMove(annNew, kQuick)) << "nothing left to finish";
}

}  // namespace
