// Rollfix on scratch folders: which lines stay, the files it leaves, its
// messages and its command line.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "utilities/rollfix.h"
#include "utilities/tests/scratch_files.h"

namespace fs = std::filesystem;
using qn::util::RollfixCheckLine;
using qn::util::RollfixMain;
using qn::util::RollfixTrimLine;
using namespace qn::util::test;

namespace {

// Builds a well-formed record in which the mail directory follows from the mailbox, so "bob" gets
// "/mail/bob/".
std::string RollRecord(const std::string& mailbox) { return UserRecord(mailbox, "/mail/" + mailbox + "/", "Full Name"); }



// Gives each test its own folder and a buffer for the messages. Tests write a list into dir_, call
// Run, then compare the files left there and the text in out_.
class RollfixTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = MakeScratchDir("qn_rollfix");
        // File names are appended straight to dir_, so with an empty one the tests would write
        // into the current directory. A fatal failure here skips the test body.
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { fs::remove_all(dir_); }

    void Write(const std::string& name, const std::string& content) { WriteAll(dir_ + name, content); }
    std::string Read(const std::string& name) { return ReadAll(dir_ + name); }
    // The buffer is emptied first, so out_ holds the messages of the latest run alone. Without
    // appDir the scratch folder stands in for the program's own folder, which is why Run({}) works
    // on dir_.
    int Run(const std::vector<std::string>& args, const std::string& appDir = {}) {
        out_.str("");
        return RollfixMain(args, appDir.empty() ? dir_ : appDir, out_);
    }

    std::string dir_;
    std::ostringstream out_;
};

TEST(RollfixLine, RecordChecks) {
    const std::string good = RollRecord("bob");
    // The offsets in the table below count from the start of a 235-character record, so they mean
    // nothing if this length changes.
    ASSERT_EQ(good.size(), 235u);
    struct Case {
        const char* what;
        std::size_t blankAt;   // npos: none
        char put;
        bool ok;
    };
    constexpr std::size_t none = std::string::npos;
    // Each case overwrites one character of a good record. A blank at the first position of a
    // required field is enough to fail it, whatever follows in that field, while a blank at 215
    // changes nothing.
    const Case cases[] = {
        {"good record", none, 0, true},          {"no domain", 0, ' ', false},
        {"no mailbox", 45, ' ', false},          {"no full name", 75, ' ', false},
        {"no mail directory", 105, ' ', false},  {"no password", 195, ' ', false},
        {"count not a number", 225, 'x', false}, {"disk not a number", 229, ' ', false},
        {"flags are not checked", 215, ' ', true},
    };
    for (const Case& c : cases) {
        std::string line = good;
        if (c.blankAt != none) line[c.blankAt] = c.put;
        EXPECT_EQ(RollfixCheckLine(line), c.ok) << c.what;
    }
    // The length must match exactly: 234 and 236 characters both fail, even though the 236 begin
    // with a good record.
    EXPECT_FALSE(RollfixCheckLine(good.substr(0, 234))) << "one short";
    EXPECT_FALSE(RollfixCheckLine(good + "x")) << "one long";
    EXPECT_EQ(RollfixTrimLine("  a b\t "), "a b\t") << "only code 32 is trimmed";
    EXPECT_EQ(RollfixTrimLine("   "), "");
}

TEST_F(RollfixTest, RepairsTheListAndKeepsTheOldOne) {
    const std::string a = RollRecord("alice"), b = RollRecord("bob"), c = RollRecord("carol");
    std::string noMailbox = RollRecord("x");
    noMailbox.replace(45, 30, std::string(30, ' '));
    // Eight lines, two of them empty. Empty lines are dropped without being counted, which leaves
    // the 6 processed records expected below: alice, bob and carol stay, and the other three are
    // moved.
    const std::string original = a + "\r\n" + "\r\n" + b + " \r\n" +   // 236 characters: trimmed and kept
                                 noMailbox + "\r\n" + "  junk line  \r\n" + "\n" + c + "\n" +
                                 c.substr(0, 100);                       // cut off by a crash
    Write("USERLIST.DAT", original);
    Write("USERLIST.OLD", "an older back-up\r\n");
    ASSERT_EQ(Run({}), 0) << out_.str();

    EXPECT_EQ(Read("USERLIST.DAT"), a + "\r\n" + b + "\r\n" + c + "\r\n");
    // Rejected lines are also written trimmed and with CR LF, whatever their ending was. The
    // cut-off record is trimmed in the expected text too, because it may end in padding blanks.
    EXPECT_EQ(Read("USERLIST.BAD"), noMailbox + "\r\njunk line\r\n" + RollfixTrimLine(c.substr(0, 100)) + "\r\n");
    // The earlier back-up is replaced, and the new one holds the bytes from before any trimming or
    // dropping.
    EXPECT_EQ(Read("USERLIST.OLD"), original) << "the whole list as it was";
    EXPECT_EQ(out_.str(), "\nCreating " + dir_ + "USERLIST.OLD\nProcessing " + dir_ +
                              "USERLIST.DAT\n\n6 records processed, 3 records moved to USERLIST.BAD\n\n-end-\n");
    // Moved records still carry their password column, so the file must not be readable by other
    // users.
    EXPECT_EQ(fs::status(dir_ + "USERLIST.BAD").permissions() & fs::perms::others_read, fs::perms::none);
}

TEST_F(RollfixTest, ProgressEveryFiftyLines) {
    std::string list;
    for (int i = 0; i < 100; ++i) list += RollRecord("user" + std::to_string(i)) + "\r\n";
    Write("USERLIST.DAT", list);
    ASSERT_EQ(Run({}), 0);
    const std::string out = out_.str();
    // The line for 100 appears twice: once as progress at the second fifty, once as the closing
    // total. The list of 6 in the test above reaches no fiftieth line and so prints the total
    // alone.
    EXPECT_NE(out.find("\n50 records processed, 0 records moved to USERLIST.BAD\n100 records processed, 0 records "
                       "moved to USERLIST.BAD\n100 records processed, 0 records moved to USERLIST.BAD\n\n-end-\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(Read("USERLIST.DAT"), list);
    EXPECT_EQ(Read("USERLIST.BAD"), "");
}

TEST_F(RollfixTest, MissingListLeavesTheBackUpAlone) {
    Write("USERLIST.OLD", "the only copy\r\n");
    // The list has to be found before anything is renamed or created. Otherwise a run without a
    // list would destroy the one remaining copy in USERLIST.OLD.
    EXPECT_EQ(Run({}), -1);
    EXPECT_NE(out_.str().find("\nERROR!  Could Not Find 'UserList.Dat'!\n\nProgram Aborted!\n"), std::string::npos);
    EXPECT_EQ(Read("USERLIST.OLD"), "the only copy\r\n");
    EXPECT_FALSE(fs::exists(dir_ + "USERLIST.DAT"));
    EXPECT_FALSE(fs::exists(dir_ + "USERLIST.BAD"));
}

TEST_F(RollfixTest, ListFoundInAnyCase) {
    Write("userlist.dat", RollRecord("bob") + "\r\nshort\r\n");
    ASSERT_EQ(Run({}), 0) << out_.str();
    EXPECT_EQ(Read("userlist.dat"), RollRecord("bob") + "\r\n");
    // This holds on a file system that tells upper from lower case; there, a second file under the
    // fixed name would show up here.
    EXPECT_FALSE(fs::exists(dir_ + "USERLIST.DAT")) << "the list keeps its own spelling";
    EXPECT_EQ(Read("USERLIST.BAD"), "short\r\n");
}

TEST_F(RollfixTest, CommandLine) {
    const std::string other = dir_ + "other/";
    fs::create_directory(other);
    // The temporary stream is closed at the end of the statement, so the record is on disk before
    // the first run.
    std::ofstream(other + "USERLIST.DAT") << RollRecord("bob") << "\r\n";
    Write("USERLIST.DAT", RollRecord("alice") + "\r\n");
    struct Case {
        std::vector<std::string> args;
        int result;
        std::string repaired;   // folder whose USERLIST.OLD appears; "" for none
        std::string says;
    };
    // An unknown switch such as "/x" is no error and leads to the program's own folder, even when
    // a path came before it. A path works with or without its final slash, and the messages show
    // it with one.
    const Case cases[] = {
        {{"/?"}, -1, "", "USAGE: Rollfix [optional path to USERLIST.DAT directory]\n"},
        {{"-?"}, -1, "", "This program removes bad records from Quillon's USERLIST.DAT file \n"},
        {{"/x"}, 0, dir_, "-end-"},
        {{other}, 0, other, "Processing " + other + "USERLIST.DAT"},
        {{dir_ + "other"}, 0, other, "Processing " + other + "USERLIST.DAT"},
        {{other, "/x"}, 0, dir_, "Processing " + dir_ + "USERLIST.DAT"},
        {{dir_ + "missing"}, -1, "", "\nERROR!  Could Not Get Working Directory!\n\n"},
    };
    for (const Case& c : cases) {
        // Both back-ups are removed before each run, so the one that exists afterwards tells which
        // folder this run repaired. An empty repaired matches neither folder, so then neither may
        // appear.
        fs::remove(dir_ + "USERLIST.OLD");
        fs::remove(other + "USERLIST.OLD");
        EXPECT_EQ(Run(c.args), c.result) << c.args[0];
        EXPECT_NE(out_.str().find(c.says), std::string::npos) << c.args[0] << ": " << out_.str();
        EXPECT_EQ(fs::exists(dir_ + "USERLIST.OLD"), c.repaired == dir_) << c.args[0];
        EXPECT_EQ(fs::exists(other + "USERLIST.OLD"), c.repaired == other) << c.args[0];
    }
}

}  // namespace
