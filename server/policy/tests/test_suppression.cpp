/*
 * Exercises sender suppression: building the sorted run-time list from a domain file, matching
 * senders against it, plain pattern files, the two options of a domain, and the page's save. The
 * first tests read checked-in data in place, while the fixture tests work on a copy because they
 * change or delete it. The page's way runs from loading patterns through adding to saving, and a
 * list loaded afterwards shows the effect.
 */
#include "server/policy/suppression.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "foundation/setup.h"
#include "platform/ini.h"

namespace {

namespace fs = std::filesystem;

const std::string kData = std::string(QN_SOURCE_DIR) + "/server/policy/tests/data/";
const std::vector<std::string> kDomains{"example.com", "second.test", "third.test"};

TEST(SuppressList, DomainAndAllDomainsPatterns) {
    const qn::SuppressList list = qn::SuppressList::Load(kData + "domains.dat", kDomains);
    struct Case { const char* domain; const char* address; bool suppressed; const char* why; };
    const Case cases[] = {
        {"example.com", "joe@spam.test", true, "domain pattern"},
        {"second.test", "joe@spam.test", false, "another domain's pattern does not apply"},
        {"example.com", "BAD.GUY@anywhere.test", true, "case is ignored"},
        {"second.test", "lower@case.test", true, "pattern typed in mixed case"},
        {"third.test", "a@everywhere.test", true, "All Domains applies to every domain"},
        {"unlisted.test", "a@everywhere.test", true, "...even one not in the domain list"},
        {"second.test", "hidden@gap.test", false, "a key after a gap is not read"},
        {"example.com", "exact*star@x.test", true, "'\\*' is a literal star"},
        {"example.com", "exactXstar@x.test", false, "'\\*' is a literal star"},
        {"example.com", "friend@ok.test", false, "no pattern"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(list.IsAddressSuppressed(c.domain, c.address), c.suppressed) << c.why;
    EXPECT_FALSE(qn::IsAddressSuppressed(nullptr, "example.com", "joe@spam.test"));
}

TEST(SuppressList, EntriesAreUpperCasedAndSorted) {
    const qn::SuppressList list = qn::SuppressList::Load(kData + "domains.dat", {"example.com"});
    // '*' sorts before the letters, so the "All Domains" entries come first. The backslash of an
    // escaped star stays in the entry, since the match needs it to take the star literally.
    EXPECT_EQ(list.Entries(), (std::vector<std::string>{"*,*@EVERYWHERE.TEST", "*,EXACT\\*STAR@X.TEST",
                                                        "EXAMPLE.COM,*@SPAM.TEST", "EXAMPLE.COM,BAD.GUY@*"}));
    EXPECT_TRUE(qn::SuppressList::Load(kData + "missing.dat", kDomains).Entries().empty());
}

TEST(PatternFile, CommentsAndEmptyLinesAreNoPatterns) {
    const std::string file = kData + "patterns.txt";
    EXPECT_TRUE(qn::IsAddressInFile(file, "x@BLOCKED.test"));
    EXPECT_TRUE(qn::IsAddressInFile(file, "someone@ab.test"));
    EXPECT_FALSE(qn::IsAddressInFile(file, "someone@abc.test"));
    EXPECT_FALSE(qn::IsAddressInFile(file, "x@commented.test"));
    EXPECT_FALSE(qn::IsAddressInFile(file, ""));
    // A missing file and a file without a match give the same answer, so a caller cannot tell them
    // apart.
    EXPECT_FALSE(qn::IsAddressInFile(kData + "missing.txt", "x@blocked.test"));
}

// A scratch application directory holding a copy of the domain file, with
// example.com as the primary domain.
class SuppressPage : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qn-suppress-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = std::string(tmpl) + "/";
        // The INI file is in place before Setup is built, and the domain file can be copied only
        // after Setup has supplied its path.
        std::ofstream(dir_ + "QUILLON.INI", std::ios::binary) << "[Domain]\r\nDomainName=Example.com\r\n";
        setup_ = std::make_unique<qn::Setup>(dir_, "Quillon test", qn::SetupHooks{}, qn::Setup::Start::AccessOnly);
        file_ = qn::DomainsFilePath(*setup_);
        fs::copy_file(kData + "domains.dat", file_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string dir_, file_;
    std::unique_ptr<qn::Setup> setup_;
};
using SuppressOptions = SuppressPage;

// The suite name is the fixture alias declared above, not the struct qn::SuppressOptions.
TEST_F(SuppressOptions, DefaultsAndYesNoReading) {
    struct Case { const char* domain; bool refuse; bool inform; };
    const Case cases[] = {
        {"example.com", false, true},   // "yes" in lower case counts
        {"SECOND.TEST", false, false},  // any value not beginning with Y is off
        {"third.test", true, false},    // no section: defaults
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qn::GetRefuseDuringSMTP(*setup_, c.domain), c.refuse) << c.domain;
        EXPECT_EQ(qn::GetInformSuppressedAddresses(*setup_, c.domain), c.inform) << c.domain;
    }
    fs::remove(file_);
    // The file held the opposite of both defaults for example.com, so these answers show that
    // nothing is remembered from the calls above.
    EXPECT_TRUE(qn::GetRefuseDuringSMTP(*setup_, "example.com"));
    EXPECT_FALSE(qn::GetInformSuppressedAddresses(*setup_, "example.com"));
}

TEST_F(SuppressOptions, RouterRebuildUsesTheDomainList) {
    // The list starts out filled, so the rebuild must replace its content and not add to it.
    qn::SuppressList list = qn::SuppressList::Load(kData + "domains.dat", {"other.test"});
    qn::LoadSuppressList(list, *setup_);
    EXPECT_TRUE(list.IsAddressSuppressed("example.com", "joe@spam.test"));
    EXPECT_TRUE(list.IsAddressSuppressed("second.test", "lower@case.test"));
    // Two patterns of example.com, one of second.test, whose second key lies behind a gap, and two
    // of "All Domains" make five; third.test has none.
    EXPECT_EQ(list.Entries().size(), 5u);
    fs::remove(file_);
    qn::LoadSuppressList(list, *setup_);
    EXPECT_TRUE(list.Entries().empty());
}

TEST_F(SuppressPage, SaveRenumbersFromZeroAndKeepsLongPatternsWhole) {
    std::vector<std::string> patterns = qn::LoadSuppressPatterns(file_, "example.com");
    EXPECT_EQ(qn::AddSuppressPattern(patterns, ""), qn::kMsgSuppressEmpty);
    EXPECT_EQ(qn::AddSuppressPattern(patterns, "*@SPAM.test"), 0);  // replaces, goes last
    // 90 characters and the 10 of "@long.test" make 100, under the limit of 127, so the pattern
    // must come back uncut.
    const std::string hundred = std::string(90, 'p') + "@long.test";
    EXPECT_EQ(qn::AddSuppressPattern(patterns, hundred), 0);
    ASSERT_EQ(patterns, (std::vector<std::string>{"bad.guy@*", "*@SPAM.test", hundred}));

    const std::vector<std::string> all = qn::SuppressDomainList(kDomains);
    // Every section in all is cleared, but only those with a node are written again, so
    // second.test loses Suppress0 without getting a new one. As the selected section it still
    // receives the two options.
    ASSERT_TRUE(qn::SaveSuppressEntries(file_, all, {{"example.com", patterns}, {"All Domains", {}}}, "second.test",
                                        {false, true}));
    EXPECT_EQ(qn::LoadSuppressPatterns(file_, "example.com"), patterns);
    EXPECT_TRUE(qn::LoadSuppressPatterns(file_, "All Domains").empty());
    // second.test had keys 0 and 2: clearing stops at the gap, so key 2 survives.
    EXPECT_TRUE(plat::IniFind(file_, "second.test", "Suppress2").has_value());
    EXPECT_FALSE(plat::IniFind(file_, "second.test", "Suppress0").has_value());
    EXPECT_FALSE(qn::GetRefuseDuringSMTP(*setup_, "second.test"));
    // This option was off in the copied file, so reading it as on proves the write.
    EXPECT_TRUE(qn::GetInformSuppressedAddresses(*setup_, "second.test"));

    const qn::SuppressList list = qn::SuppressList::Load(file_, kDomains);
    EXPECT_TRUE(list.IsAddressSuppressed("example.com", hundred));
    // The pattern that caught this address belonged to "All Domains", which was saved with an
    // empty list.
    EXPECT_FALSE(list.IsAddressSuppressed("example.com", "a@everywhere.test"));
}

TEST_F(SuppressPage, AllDomainsHasNoOptions) {
    // The key is planted first so that there is something to remove.
    plat::IniWriteString(file_, "All Domains", "RefuseDuringSMTP", "Yes");
    // Showing the options is not a pure read: for "All Domains" the call also changes the file.
    const qn::SuppressOptions shown = qn::ShowSuppressOptions(*setup_, "All Domains");
    EXPECT_FALSE(shown.refuseDuringSmtp);
    EXPECT_FALSE(shown.informSuppressedAddresses);
    EXPECT_FALSE(plat::IniFind(file_, "All Domains", "RefuseDuringSMTP").has_value());
    // An ordinary domain gets the values stored in the file, here the opposite of both defaults.
    const qn::SuppressOptions domain = qn::ShowSuppressOptions(*setup_, "example.com");
    EXPECT_FALSE(domain.refuseDuringSmtp);
    EXPECT_TRUE(domain.informSuppressedAddresses);
}

}  // namespace
