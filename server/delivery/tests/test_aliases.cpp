/*
 * Checks how mail addresses are turned into other addresses by an ordered alias table, and how
 * that table is read, edited, saved and renamed. The text of an alias file becomes a list of "left
 * = right" entries; Resolve walks it once from the top, and the other checks query or change the
 * same list. The plain tests build their table in memory or read the shared fixture without
 * writing to it. The AliasFile tests work in a temporary directory with its own settings file and
 * a copy of that fixture, because they write to disk and read the result back.
 */
#include "server/delivery/aliases.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "foundation/setup.h"
#include "platform/ini.h"

namespace {

namespace fs = std::filesystem;
using qn::AliasPacket;

// QN_SOURCE_DIR must be a string literal that the build supplies. The tests that save or rename
// work on a copy of this file, so the fixture itself keeps its content from test to test.
const std::string kFixture = std::string(QN_SOURCE_DIR) + "/server/delivery/tests/data/alias.dat";

AliasPacket Fixture() { return AliasPacket::Load(kFixture, "example.com", false); }

TEST(AliasResolve, ChainsFollowOnlyStarTargetsDownwards) {
    const AliasPacket table = Fixture();
    struct Case { const char* address; const char* resolved; const char* why; };
    const Case cases[] = {
        {"sales@example.com", "bob@example.com", "a plain target is final (no second hop to carol)"},
        {"SALES@Example.COM", "bob@example.com", "patterns ignore case"},
        {"joe@a.test", "joe@c.test", "'*' targets chain downwards"},
        {"sales-joe@a.test", "sales-joe@c.test", "'*' takes the whole mailbox, not the matched part"},
        {"POSTMASTER@abc.mail.com", "admin@example.com", "'?' and '*' in the pattern"},
        {"postmaster@ab.mail.com", "postmaster@ab.mail.com", "two characters before the first dot"},
        {"postmaster@abc.mail.org", "postmaster@abc.mail.org", "must end in .com"},
        {"a@b@a.test", "a@b@a.test", "two '@' are never changed"},
        {"nobody@x.test", "nobody@x.test", "no alias"},
        {"last@example.com", "final@example.com", "a last line without a line end is an entry"},
    };
    for (const Case& c : cases) EXPECT_EQ(table.Resolve(c.address), c.resolved) << c.why;
}

TEST(AliasResolve, BareNamesInTheFileAreAtThePrimaryDomain) {
    const AliasPacket table =
        AliasPacket::FromText("team = carol\r\nhelp = dave@x.test\r\n* = *@y.test\r\n", "x.test", false);
    struct Case { const char* address; const char* resolved; };
    const Case cases[] = {
        {"team@x.test", "carol@x.test"},
        {"TEAM@X.TEST", "carol@x.test"},
        {"help@x.test", "dave@x.test"},
        {"team@other.test", "team@y.test"},   // only the primary domain's team; the lone '*' still catches all
    };
    for (const Case& c : cases) EXPECT_EQ(table.Resolve(c.address), c.resolved) << c.address;
    EXPECT_TRUE(table.IsAlias("team"));
    EXPECT_TRUE(table.IsAliasOf("team@x.test", "carol"));
}

TEST(AliasResolve, OrderDecidesAndTargetsMustFit) {
    const AliasPacket reversed = AliasPacket::FromText("*@b.test = *@c.test\n*@a.test = *@b.test\n", "example.com", false);
    EXPECT_EQ(reversed.Resolve("joe@a.test"), "joe@b.test");

    const AliasPacket only = AliasPacket::FromText("sales-*@a.test = *@b.test\r\n", "example.com", false);
    EXPECT_EQ(only.Resolve("sales-joe@a.test"), "sales-joe@b.test");

    // Capacity counts the terminator: a 16-character target needs 17.
    const AliasPacket plain = AliasPacket::FromText("a@x.test = target@long.test\n", "x.test", false);
    EXPECT_EQ(plain.Resolve("a@x.test", 17), "target@long.test");
    EXPECT_EQ(plain.Resolve("a@x.test", 16), "a@x.test");
    // A '*' target that does not fit leaves the address, and the scan goes on.
    const AliasPacket star = AliasPacket::FromText("*@x.test = *@very-long-domain.test\n*@x.test = z@y.test\n", "x.test", false);
    EXPECT_EQ(star.Resolve("abc@x.test", 12), "z@y.test");
    // Over-long input is returned as it is.
    const std::string huge = std::string(300, 'a') + "@x.test";
    EXPECT_EQ(star.Resolve(huge), huge);
}

TEST(AliasLookup, IsAliasAndIsAliasOf) {
    const AliasPacket table = Fixture();
    EXPECT_TRUE(table.IsAlias("postmaster@xyz.foo.com"));
    EXPECT_TRUE(table.IsAlias("sales"));  // bare name: at the primary domain
    EXPECT_FALSE(table.IsAlias("nobody"));
    EXPECT_FALSE(table.IsAlias("broken line without equals"));
    EXPECT_TRUE(table.IsAliasOf("list@example.com", "BigList"));
    EXPECT_TRUE(table.IsAliasOf("old@example.com", "biglist@example.com"));
    EXPECT_FALSE(table.IsAliasOf("sales@example.com", "carol"));  // only the matching entry's target counts
    EXPECT_FALSE(table.IsAliasOf("list", "biglist"));             // the address is not completed
}

TEST(AliasLines, SidesSplitAtLastAndFirstEquals) {
    // The two sides overlap when a line has several '='. The left side runs up to the last one and
    // the right side starts after the first, both trimmed of blanks and tabs. With a single '='
    // the two rules give the usual split.
    const qn::AliasSides s = qn::SplitAliasLine(" a=b = c=d \t");
    EXPECT_EQ(s.left, "a=b = c");
    EXPECT_EQ(s.right, "b = c=d");
    EXPECT_TRUE(qn::SplitAliasLine("no equals here").left.empty());
}

class AliasFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into its argument, so this has to be a writable array and
        // not a literal.
        char tmpl[] = "/tmp/qn-alias-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = std::string(tmpl) + "/";
        // The settings file is in place before Setup is built on the directory. Its capitals let a
        // later test see that the primary domain is handed out in lower case.
        std::ofstream(dir_ + "QUILLON.INI", std::ios::binary) << "[Domain]\r\nDomainName=Example.COM\r\n";
        setup_ = std::make_unique<qn::Setup>(dir_, "Quillon test", qn::SetupHooks{}, qn::Setup::Start::AccessOnly);
        file_ = qn::AliasFilePath(*setup_);
        ini_ = setup_->MainIniPath();
        fs::copy_file(kFixture, file_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Slurp() {
        std::ifstream in(file_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string dir_, file_, ini_;
    std::unique_ptr<qn::Setup> setup_;
};

TEST_F(AliasFile, RemoveAliasesToKeepsTheOthersInOrder) {
    AliasPacket table = AliasPacket::Load(*setup_);
    EXPECT_EQ(table.PrimaryDomain(), "example.com");
    EXPECT_TRUE(table.IsAlias("sales"));
    const std::size_t before = table.Entries().size();
    ASSERT_TRUE(table.RemoveAliasesTo(file_, "BIGLIST@example.com"));
    EXPECT_EQ(table.Entries().size(), before - 2);
    EXPECT_FALSE(table.IsAlias("list@example.com"));
    // Reading the file again shows that the table in memory and the one on disk agree after the
    // removal.
    const AliasPacket reread = AliasPacket::Load(file_, "example.com", false);
    EXPECT_EQ(reread.Entries(), table.Entries());
    EXPECT_EQ(reread.Entries().front(), "Postmaster@???.*.com = admin@example.com");
    EXPECT_EQ(Slurp().rfind("# Alias Translation Table\r\n#\r\n# Note: Lines beginning with # are comments\r\n", 0), 0u);
}

TEST_F(AliasFile, SaveWritesHeaderEntriesAndFlag) {
    // The entries are deliberately not in alphabetical order: Save has to keep the order it was
    // given, since order decides how addresses resolve.
    AliasPacket table = AliasPacket::FromText("b@x.test = c@x.test\na@x.test = d@x.test\n", "x.test", true);
    ASSERT_TRUE(table.Save(file_, *setup_));
    const std::string text = Slurp();
    EXPECT_NE(text.find("# Note: Be sure to use complete email addresses!\r\n\r\nb@x.test = c@x.test\r\n"
                        "a@x.test = d@x.test\r\n"),
              std::string::npos);
    // The relay flag is stored in the main settings file, not in the alias file, so Save needs
    // both and Load takes it from Setup.
    EXPECT_EQ(plat::IniGetString(ini_, "Special", "RelayAliasedMail", ""), "Yes");
    EXPECT_TRUE(AliasPacket::Load(*setup_).RelayAliasedMail());
    // Resolution follows the order the table was given (the editor's sorted order).
    table.SetEntries({"*@x.test = *@y.test", "a@x.test = d@x.test"});
    EXPECT_EQ(table.Resolve("a@x.test"), "a@y.test");
}

TEST_F(AliasFile, RenameDomainIsTextualOnBothSides) {
    {
        std::ofstream(file_, std::ios::binary) << "# c\r\nA@Example.com = b@example.com.au\r\nx@other.test = y@other.test\r\n";
    }
    // The old name is replaced wherever it occurs in an entry, whatever its case, even inside a
    // longer domain: example.com.au becomes example.org.au.
    ASSERT_TRUE(qn::RenameAliasDomain(file_, "example.com", "example.org"));
    const AliasPacket table = AliasPacket::Load(file_, "example.org", false);
    EXPECT_EQ(table.Entries(),
              (std::vector<std::string>{"A@example.org = b@example.org.au", "x@other.test = y@other.test"}));
}

TEST(AliasEditor, AddChecksInOrder) {
    auto isAccount = [](std::string_view a) { return a == "taken@example.com"; };
    auto isList = [](std::string_view a) { return a == "list@example.com"; };
    struct Case { const char* alias; const char* actual; int result; };
    const Case cases[] = {
        {"", "x@example.com", qn::kMsgAliasBothValues},
        {"a@example.com", "", qn::kMsgAliasBothValues},
        {"XyZZy@example.com", "x@example.com", qn::kMsgAliasReserved},
        {"nobody", "x@example.com", qn::kMsgAliasNeedAt},
        {"a@example.com", "x", qn::kMsgAliasNeedAt},
        {"a@example.com", "x=y@example.com", qn::kMsgAliasNoEquals},
        {"A@Example.com", "a@example.com", qn::kMsgAliasPointless},
        {"a@example.com", "x?@example.com", qn::kMsgAliasNoQuestionMark},
        {"taken@example.com", "x@example.com", qn::kMsgAliasConflict},
        {"list@example.com", "x@example.com", qn::kMsgAliasConflict},
        {"SALES@example.com", "x@example.com", qn::kMsgAliasInUse},
        {"new one@example.com", "Joe@example.com (Joe Bloggs)", 0},
    };
    for (const Case& c : cases) {
        // Each row starts from a fresh table with one entry, so a rejected alias can be seen to
        // leave it untouched.
        AliasPacket table = AliasPacket::FromText("sales@example.com = bob@example.com\n", "example.com", false);
        EXPECT_EQ(table.AddAlias(c.alias, c.actual, isAccount, isList), c.result) << c.alias << " = " << c.actual;
        if (c.result == 0) {
            // The blank in the alias becomes '_' and the "(Joe Bloggs)" comment is dropped from
            // the target before the entry is stored.
            EXPECT_EQ(table.Entries().back(), "new_one@example.com = Joe@example.com");
            EXPECT_EQ(table.Resolve("new_one@example.com"), "Joe@example.com");
        } else {
            EXPECT_EQ(table.Entries().size(), 1u);
        }
    }
    // Inside quotes a blank is a legal part of the mailbox name, so it is not replaced.
    EXPECT_EQ(AliasPacket::NormaliseAliasText("\"a b\"@example.com"), "\"a b\"@example.com");
}

}  // namespace
