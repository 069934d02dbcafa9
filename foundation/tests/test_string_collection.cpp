/*
 * Exercises a list of unique strings that is edited in memory and stored either as a text file or
 * as numbered keys in an INI section. The persistence tests write raw bytes, load them through the
 * collection, save new strings, then check the bytes, the keys or a fresh load. A loaded
 * collection remembers the file it came from, which is why the save calls take the new strings but
 * no path. The tests share a fixture that supplies an empty directory for each test.
 */
#include "foundation/string_collection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/ini.h"

namespace fs = std::filesystem;

namespace {

class Collection : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id separates parallel runs and the test name separates tests. Removing the
        // directory first clears what an interrupted run with the same id may have left.
        dir_ = fs::path(::testing::TempDir()) /
               ("qn_coll_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // The trailing slash is required because file names are appended to this string directly.
        d_ = dir_.string() + "/";
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Reads in binary so that line endings are compared byte for byte. A file that cannot be
    // opened gives an empty string.
    std::string Read(const std::string& name) {
        std::ifstream in(d_ + name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path dir_;
    std::string d_;
};

TEST_F(Collection, SetSemantics) {
    qn::StringCollection c;
    c.Add("uid1");
    c.Add("uid1");
    c.Add("UID1");
    c.Add("uid2");
    // The repeated "uid1" is dropped, while "UID1" stays because comparison is case-sensitive. The
    // order of insertion is kept.
    EXPECT_EQ(c.Strings(), (std::vector<std::string>{"uid1", "UID1", "uid2"}));
    EXPECT_TRUE(c.Contains("UID1"));
    EXPECT_FALSE(c.Contains("Uid1"));
    c.Remove("UID1");
    // Two entries remain here, so -1 and 7 are both out of range and must leave the list alone.
    c.RemoveAt(-1);
    c.RemoveAt(7);
    EXPECT_EQ(c.Strings(), (std::vector<std::string>{"uid1", "uid2"}));
    c.RemoveAt(0);
    EXPECT_EQ(c.Strings(), (std::vector<std::string>{"uid2"}));
}

TEST_F(Collection, RetainOnly) {
    qn::StringCollection c;
    for (const char* s : {"a", "b", "c", "d"}) c.Add(s);
    // The result keeps the collection's own order, b before d, and "x" is not added because it was
    // not there before.
    c.RetainOnly({"d", "b", "x"});
    EXPECT_EQ(c.Strings(), (std::vector<std::string>{"b", "d"}));
    c.RetainOnly({});
    EXPECT_TRUE(c.Strings().empty());
}

TEST_F(Collection, TextFileLoadSkipsCommentsBlanksAndDuplicates) {
    std::ofstream(d_ + "uidl.dat", std::ios::binary)
        << "# comment\r\n; other comment\r\n\r\na\r\nb\na\r\n" << std::string(300, 'L') << "\r\nlast";
    auto c = qn::StringCollection::LoadLines("uidl.dat", d_);
    // Both "\r\n" and "\n" end a line, the second "a" is dropped, 300 characters are cut to 255,
    // and the last line counts without a line ending.
    EXPECT_EQ(c.Strings(), (std::vector<std::string>{"a", "b", std::string(255, 'L'), "last"}));
    EXPECT_TRUE(qn::StringCollection::LoadLines("missing.dat", d_).Strings().empty());
}

TEST_F(Collection, TextFileSaveWritesHeaderThenLines) {
    std::ofstream(d_ + "uidl.dat") << "# hand-written comment\r\nold\r\n";
    auto c = qn::StringCollection::LoadLines("uidl.dat", d_);
    ASSERT_TRUE(c.SaveLines({"x1", "x2"}));
    // The hand-written comment and "old" both vanish: saving replaces the whole file instead of
    // merging into it.
    EXPECT_EQ(Read("uidl.dat"),
              "# This file contains string values used by Quillon.  You can add or remove\r\n"
              "# strings from this file with a text editor if needed.\r\n"
              "#\r\n"
              "# Lines beginning with # are considered comments.\r\n\r\n"
              "x1\r\nx2\r\n");
    EXPECT_EQ(qn::StringCollection::LoadLines("uidl.dat", d_).Strings(), (std::vector<std::string>{"x1", "x2"}));
}

// List files may hold tokens (pending confirmations) or credentials: once
// written they are private, whatever mode they had.
TEST_F(Collection, WrittenListFilesArePrivate) {
    std::ofstream(d_ + "authlst.dat") << "old\r\n";
    // The mode is set explicitly so that the umask cannot have made the file private already,
    // which would let the test pass for nothing.
    ASSERT_EQ(::chmod((d_ + "authlst.dat").c_str(), 0644), 0);
    ASSERT_TRUE(qn::WriteListFile(d_ + "authlst.dat", 0, 0, {"AUTH-SUB token [60]"}));
    ASSERT_TRUE(qn::WriteListFile(d_ + "new.dat", 0, 0, {"x"}));
    for (const char* name : {"authlst.dat", "new.dat"})
        EXPECT_EQ(fs::status(d_ + name).permissions(), fs::perms::owner_read | fs::perms::owner_write) << name;
}

TEST_F(Collection, IniListStopsAtFirstGapAndSaveLeavesExactlyTheNewKeys) {
    std::ofstream(d_ + "HIWATER.MRK")
        << "[Highest]\r\nCount=12\r\n[Roundfetch]\r\n0=u0\r\n1=u1\r\n2=u2\r\n3=u3\r\n4=u4\r\n6=after-gap\r\n";
    auto c = qn::StringCollection::LoadIniList(d_ + "HIWATER.MRK", "Roundfetch");
    // Key 5 is absent, so loading ends after u4 and the value under key 6 is not picked up.
    EXPECT_EQ(c.Strings(), (std::vector<std::string>{"u0", "u1", "u2", "u3", "u4"}));
    ASSERT_TRUE(c.SaveIniList({"n0", "n1", "n2"}, "Roundfetch"));
    // Saving three strings must also delete the old keys 3, 4 and 6, including the one that
    // loading did not reach. Otherwise stale values could join the list again once it grew.
    EXPECT_EQ(plat::IniKeyNames(d_ + "HIWATER.MRK", "Roundfetch"), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(plat::IniGetString(d_ + "HIWATER.MRK", "Roundfetch", "2", ""), "n2");
    EXPECT_EQ(plat::IniGetString(d_ + "HIWATER.MRK", "Highest", "Count", ""), "12");
    ASSERT_TRUE(c.SaveIniList({}, "Roundfetch"));
    EXPECT_TRUE(qn::StringCollection::LoadIniList(d_ + "HIWATER.MRK", "Roundfetch").Strings().empty());
}

}  // namespace
