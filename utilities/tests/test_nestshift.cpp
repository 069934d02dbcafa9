// Nestshift on a scratch installation: address-book lines, the user list
// it reads, the books it writes in both modes and the folders it moves.
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "utilities/nestshift.h"
#include "utilities/tests/scratch_files.h"

namespace fs = std::filesystem;
using namespace qn::util;
using namespace qn::util::test;

namespace {





// The first two comma fields are dropped, the third and fourth become name and address, and the
// rest is the note. Blanks around a field go, and so do commas inside the note, which is why "note
// one, note two" comes out as "note onenote two". With only two fields the result is empty; with a
// name but no address it ends after one tab.
TEST(NestshiftLines, AddressFields) {
    const struct {
        const char* line;
        const char* converted;
    } cases[] = {
        {"Global,7,Ann Lee,ann@x.test,met at work", "Ann Lee\tann@x.test\tmet at work"},
        {"Global,7,Ann Lee,ann@x.test,note one, note two", "Ann Lee\tann@x.test\tnote onenote two"},
        {"Global,7", ""},
        {"bob,1, Ann Lee ", "Ann Lee\t"},
        {"bob,1,  Ann  ,  ann@x.test  ", "Ann\tann@x.test\t"},
        {"bob,1,,ann@x.test,", "\tann@x.test\t"},
    };
    for (const auto& c : cases) EXPECT_EQ(ConvertAddressFields(c.line), c.converted) << c.line;
}

TEST(NestshiftLines, UserListEntries) {
    const std::string longBox = "averyveryverylongmailboxname";   // 28 characters: the key is the first 20
    // The two whole records end differently on purpose, one with CR LF and one with LF alone, and
    // both must load.
    const std::string list = UserRecord("bob", "/m/bob") + "\r\n" + UserRecord(longBox, "/m/long/") + "\n" +
                             UserRecord("cut", "/m/cut/");   // no line end: not a whole record
    const std::vector<UserListEntry> e = LoadUserListEntries(list);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].mailbox, "bob");
    EXPECT_EQ(e[0].mailDir, "/m/bob/") << "a '/' is added";
    EXPECT_EQ(e[1].lookupKey, longBox.substr(0, 20));
    EXPECT_EQ(FindUserListEntry(e, "BOB"), 0);
    EXPECT_EQ(FindUserListEntry(e, longBox.substr(0, 20)), 1);
    // Lookup ignores case but compares the whole argument with the stored key, so the full
    // 28-character name finds nothing. A caller has to cut a long name to 20 characters first.
    EXPECT_EQ(FindUserListEntry(e, longBox), -1);
    EXPECT_EQ(FindUserListEntry(e, "cut"), -1);
}

// Builds a small installation for each test. The Netpouch folder's ini file points to App, App
// holds the user list, and the list gives the mail directories of bob and ann. TWStandard stands
// beside App and receives the global address book.
class NestshiftTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = MakeScratchDir("qn_nestshift");
        ASSERT_FALSE(root_.empty());
        app_ = root_ + "App/";
        np_ = root_ + "Netpouch/";
        bob_ = root_ + "mail/bob/";
        ann_ = root_ + "mail/ann/";
        // Only App and TWStandard are made by hand; WriteAll makes the other folders on its way.
        // The mail directory of ann is never made, so she stands for an account without one.
        fs::create_directories(app_);
        fs::create_directories(root_ + "TWStandard");
        // The path is written without a '/' at its end, so the program has to cope with that form.
        WriteAll(np_ + "Netpouch.ini", "[Directories]\r\nQuillonApp=" + root_ + "App\r\n");
        WriteAll(app_ + "USERLIST.DAT", UserRecord("bob", bob_) + "\r\n" + UserRecord("ann", ann_) + "\r\n");
        // The book mixes lines to skip (a remark, an empty line, an owner missing from the user
        // list) with owners in other letter cases and with blanks around them. Two global and two
        // personal lines should survive.
        WriteAll(np_ + "AddrBook.dat",
                 "# old book\r\n"
                 "\r\n"
                 "Global,1,Shop,shop@x.test,open late\r\n"
                 "GLOBAL,2,Bank,bank@x.test\r\n"
                 "bob,3,Ann,ann@d.test,sister\r\n"
                 "  BOB ,4,Carl,carl@x.test\r\n"
                 "nobody,5,Lost,lost@x.test\r\n");
        // An existing book for bob shows whether a run replaces or appends, and in the refusal
        // test whether anything was written at all.
        WriteAll(bob_ + "TW/AddrBook.txt", "earlier line\r\n");
    }
    void TearDown() override { fs::remove_all(root_); }

    // Clears the output first, so checks after a second run see only that run's messages.
    int Run(const std::vector<std::string>& args) {
        out_.str("");
        return NestshiftMain(args, out_);
    }

    std::string root_, app_, np_, bob_, ann_;
    std::ostringstream out_;
};

TEST_F(NestshiftTest, ConvertsBooksAndReplacesOrAppends) {
    // The directory is given without its '/', yet the output below must show it with one; the
    // second run passes np_, which has it already.
    ASSERT_EQ(Run({root_ + "Netpouch"}), 0) << out_.str();
    const std::string global = "Shop\tshop@x.test\topen late\r\nBank\tbank@x.test\t\r\n";
    const std::string bobs = "Ann\tann@d.test\tsister\r\nCarl\tcarl@x.test\t\r\n";
    EXPECT_EQ(ReadAll(root_ + "TWStandard/AddrBook.txt"), global);
    EXPECT_EQ(ReadAll(bob_ + "TW/AddrBook.txt"), bobs) << "the first line replaces the old book";
    EXPECT_FALSE(fs::exists(ann_ + "TW/AddrBook.txt"));
    // Compares the complete output. The line for "nobody" appears in neither count, so five
    // address lines give 2 and 2, while the last figure counts the user list's own two records.
    EXPECT_EQ(out_.str(), "Initializing...done\nLoading user list file...done\nProcessing " + np_ +
                              "ADDRBOOK.DAT...done\n\n2 records converted to global address book\n"
                              "2 records converted to personal user address book\n\n"
                              "Converting folders...\n\n\n\n\n\n2 records processed in user list\n\n-end-\n");

    // The books already hold the first run's lines, so appending the same input must give each
    // text exactly twice. The option is accepted in lower case.
    ASSERT_EQ(Run({np_, "/a"}), 0) << out_.str();
    EXPECT_EQ(ReadAll(root_ + "TWStandard/AddrBook.txt"), global + global);
    EXPECT_EQ(ReadAll(bob_ + "TW/AddrBook.txt"), bobs + bobs) << "with /A every line is appended";
}

TEST_F(NestshiftTest, MovesFoldersWithoutOverwritingMessages) {
    // There is no TW/work yet, so this folder can move as a whole and its messages keep their
    // numbers. The inbox below has a counterpart and must be merged message by message.
    WriteAll(bob_ + "work.np/QN00001.MSG", "work 1");
    WriteAll(bob_ + "work.np/QN00002.MSG", "work 2");
    WriteAll(bob_ + "inbox.np/A.MSG", "old a");
    WriteAll(bob_ + "inbox.np/b.msg", "old b");
    WriteAll(bob_ + "inbox.np/HIWATER.MRK", "[Highest]\r\nCount=2\r\n");
    WriteAll(bob_ + "inbox.np/notes.txt", "not a message");
    // The new inbox exists already; its counter lags behind one of its messages.
    WriteAll(bob_ + "TW/inbox/HIWATER.MRK", "[Highest]\r\nCount=7\r\n");
    // The counter says 7, which would make 8 the next number, but 8 is taken. The two old messages
    // therefore become 9 and 10, and the counter must end at 10.
    WriteAll(bob_ + "TW/inbox/QN00008.MSG", "newer");
    // A name ending in ".np" is not enough; a plain file must stay where it is.
    WriteAll(bob_ + "plain.np", "a file, not a folder");
    ASSERT_EQ(Run({np_}), 0) << out_.str();

    EXPECT_EQ(ReadAll(bob_ + "TW/work/QN00001.MSG"), "work 1") << "a folder moves whole";
    EXPECT_FALSE(fs::exists(bob_ + "work.np"));
    EXPECT_EQ(ReadAll(bob_ + "TW/inbox/QN00008.MSG"), "newer") << "never written over";
    EXPECT_EQ(ReadAll(bob_ + "TW/inbox/QN00009.MSG"), "old a");
    EXPECT_EQ(ReadAll(bob_ + "TW/inbox/QN00010.MSG"), "old b");
    EXPECT_NE(ReadAll(bob_ + "TW/inbox/HIWATER.MRK").find("Count=10"), std::string::npos);
    EXPECT_EQ(ReadAll(bob_ + "inbox.np/notes.txt"), "not a message") << "what is left stays";
    EXPECT_FALSE(fs::exists(bob_ + "inbox.np/HIWATER.MRK"));
    EXPECT_TRUE(fs::is_regular_file(bob_ + "plain.np"));
    EXPECT_TRUE(fs::is_directory(ann_ + "TW") == false) << "an account without a mail directory is left alone";
}

TEST_F(NestshiftTest, RefusesBeforeConverting) {
    struct Case {
        const char* what;
        std::function<void()> damage;
        std::vector<std::string> args;
        std::string says;
    };
    // The lambdas reach the paths through the fixture, so they see the values of the current
    // round. Plain strings would freeze the first root, hence "<np>" and "<root>".
    const Case cases[] = {
        {"no arguments", [] {}, {}, "\tUSAGE: Nestshift NetpouchDirectory [Options]\n\n"},
        {"three arguments", [] {}, {"a", "b", "c"}, "--Options--\n\n"},
        {"no application path", [&] { WriteAll(np_ + "Netpouch.ini", "[Directories]\r\n"); }, {"<np>"},
         "\nERROR!  Could not find Quillon's application path!\n\n"},
        {"no address book", [&] { fs::remove(np_ + "AddrBook.dat"); }, {"<np>"},
         "\nERROR!  Could not open input file!\n\nProgram Aborted!\n"},
        {"no web mail folder", [&] { fs::remove_all(root_ + "TWStandard"); }, {"<np>"},
         "\nError!  Could not open <root>TWSTANDARD/AddrBook.txt!\n\nProgram Aborted!\n"},
    };
    for (const Case& c : cases) {
        // The framework has already run SetUp once, so that tree is removed before a new one is
        // built; each case then starts undamaged.
        TearDown();
        SetUp();   // a new scratch root: the table names it through placeholders
        c.damage();
        std::vector<std::string> args = c.args;
        for (std::string& a : args)
            if (a == "<np>") a = np_;
        std::string says = c.says;
        if (auto at = says.find("<root>"); at != std::string::npos) says.replace(at, 6, root_);
        EXPECT_EQ(Run(args), -1) << c.what;
        EXPECT_NE(out_.str().find(says), std::string::npos) << c.what << ": " << out_.str();
        // The old book must be untouched after every refusal, which shows that the run stopped
        // before writing any personal line.
        EXPECT_EQ(ReadAll(bob_ + "TW/AddrBook.txt"), "earlier line\r\n") << c.what;
    }
}

}  // namespace
