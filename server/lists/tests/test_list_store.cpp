// The list files' settings and membership, and the directory's expansion.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "foundation/codecs.h"
#include "server/lists/group_list.h"
#include "server/lists/list_file.h"

namespace {

// Checks how settings, membership, blocked senders and member expansion are read from .grp files
// in a scratch directory. A test writes its files, builds a ListFiles over the shared environment
// and, for lookup and expansion, a TGroupList on top of it, which has to run LoadLists before
// FindList can answer with an index. The environment takes aliases from a map the test fills and
// gathers log lines in a vector, so a test can steer the first and count the second.
class ListStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep tests that run at the same time out of each
        // other's directory.
        dir_ = std::filesystem::temp_directory_path() /
               ("qn_lists_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        env_.appDir = dir_.string() + "/";
        env_.primaryDomain = [] { return std::string("d.com"); };
        // An address without an entry resolves to itself; the map compares the key exactly, case
        // included.
        env_.resolveAlias = [this](std::string_view a) {
            auto it = aliases_.find(std::string(a));
            return it == aliases_.end() ? std::string(a) : it->second;
        };
        env_.log = [this](std::string_view line) { log_.emplace_back(line); };
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Binary mode keeps the line ends as given, and the temporary stream closes at the end of the
    // statement, so the file is complete before anything reads it.
    void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name, std::ios::binary) << text; }

    std::filesystem::path dir_;
    qn::ListEnvironment env_;
    std::map<std::string, std::string> aliases_;
    std::vector<std::string> log_;
};

TEST_F(ListStoreTest, SettingsReadTheHeaderOnlyWithTheirDefaults) {
    Write("a@d.com.grp", "# comment\n;private=y\n; UseListName = N\n; PrecedenceLevel = 100\n; RoutingLimit = 7\n"
                         "; Notifications-To = boss@d.com extra\n\n; InsertCaption = N\nbob@d.com\n");
    // Only this list sets CrackMessage = Y, and it is the only one in the table that is not
    // routed.
    Write("b@d.com.GRP", "; Private = No\n; PrecedenceLevel = 0\n; CrackMessage = Y\n\n");
    // An empty value, as in "Private =", gives the default, here false.
    Write("c@d.com.grp", "; PrecedenceLevel = -1\n; Private =\n\n");
    qn::ListFiles f(env_);
    struct Case { const char* list; bool priv; bool useName; bool caption; int precedence; bool routed; } cases[] = {
        {"a@d.com", true, false, true, 80, true},    // setting after the empty line not seen
        {"B@D.COM", false, true, true, 0, false},    // file found without regard to case
        {"c@d.com", false, true, true, 80, true},
        {"none@d.com", false, true, true, 80, true}, // missing file: defaults
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(f.GetListPrivate(c.list), c.priv);
        EXPECT_EQ(f.GetListUseListName(c.list), c.useName);
        EXPECT_EQ(f.GetListInsertCaption(c.list), c.caption);
        EXPECT_EQ(f.GetListPrecedenceLevel(c.list), c.precedence);
        EXPECT_EQ(f.IsListRouted(c.list), c.routed);
    }
    EXPECT_EQ(f.GetListRoutingLimit("a@d.com"), 7);
    // Only the first word of the value is taken, so "extra" is dropped; a list without the setting
    // answers "[trash]" instead of an empty string.
    EXPECT_EQ(f.GetListNotificationsTo("a@d.com"), "boss@d.com");
    EXPECT_EQ(f.GetListNotificationsTo("b@d.com"), "[trash]");
    // A list name that climbs out of the directory gets no path at all, so no later step can open
    // such a file.
    EXPECT_FALSE(f.PathOf("../etc/passwd").has_value());
}

TEST_F(ListStoreTest, PasswordIsStoredScrambled) {
    // The file holds the scrambled form, and the getter must turn it back into clear text.
    Write("p@d.com.grp", "; ListPassword = " + qn::ScrambleValue("secret") + "\n\n");
    qn::ListFiles f(env_);
    std::string pw;
    EXPECT_TRUE(f.GetListPassword("p@d.com", pw));
    EXPECT_EQ(pw, "secret");
}

TEST_F(ListStoreTest, Membership) {
    // One member line for each mark: of "!", "^" and "$" only "^" makes the member read-only, and
    // the "#" line is a comment. The table also expects the server's address and the notification
    // address to be members without a line, while the list's own address is none.
    Write("m@d.com.grp", "; Notifications-To = notes@d.com\n\n!dig@d.com\n^ro@d.com Read Only\n$post@d.com\n"
                         "*@friends.org\n# hidden@d.com\n");
    aliases_["nick@d.com"] = "dig@d.com";
    qn::ListFiles f(env_);
    struct Case { const char* address; bool member; bool readOnly; } cases[] = {
        {"Quillon@d.com", true, false}, {"notes@d.com", true, false}, {"m@d.com", false, false},
        {"dig@d.com", true, false},     {"nick@d.com", true, false},  {"ro@d.com", true, true},
        {"post@d.com", true, false},    {"x@FRIENDS.org", true, false}, {"hidden@d.com", false, false},
        {"other@d.com", false, false},
    };
    for (const auto& c : cases) {
        // Starting from the opposite value proves that the call sets the flag itself, also when it
        // answers false.
        bool ro = !c.readOnly;
        EXPECT_EQ(f.IsListMember("m@d.com", c.address, ro), c.member) << c.address;
        EXPECT_EQ(ro, c.readOnly) << c.address;
    }
    // Only the whole notification address counts, not one that begins with it.
    bool ro = false;
    EXPECT_FALSE(f.IsListMember("m@d.com", "notes@d.com.evil.org", ro));
}

TEST_F(ListStoreTest, SettingsOfSubscriptionNotesAndDigests) {
    Write("welcome.txt", "Hello\n");
    Write("arch.cat", "pw\n");
    Write("s@d.com.grp", "; SubscribeNote = Y\n; UnsubscribeNote = Y\n; MsgTooBigNote = N\n"
                         "; SendNotesTo = boss@d.com Boss\n; WelcomeFile = welcome.txt\n; HtmlDigests = Y\n"
                         "; Am = Y\n; Pm = N\n; Twelve = Y\n; Six = Y\n; Nine = N\n; ArchiveCatalog = arch\n"
                         "; ArchiveDigest = Y\n; MaxMessageCount = 10\n; MaxLineCount = 500\n"
                         "; SendStatusMessages = N\n; DefaultMode = read only\n; AutoPrune = Y\n\n");
    Write("n@d.com.grp", "; WelcomeFile = gone.txt\n; ArchiveCatalog = arch\n; DefaultMode =\n\n");
    qn::ListFiles f(env_);
    std::string v;
    EXPECT_TRUE(f.GetListSubscribeNoteTo("s@d.com", v));
    EXPECT_EQ(v, "boss@d.com");
    EXPECT_TRUE(f.GetListUnsubscribeNoteTo("s@d.com", v));
    EXPECT_EQ(v, "boss@d.com Boss");
    EXPECT_FALSE(f.GetListMsgTooBigNoteTo("s@d.com", v));
    EXPECT_TRUE(f.GetListWelcomeFile("s@d.com", v));
    EXPECT_FALSE(f.GetListWelcomeFile("n@d.com", v));
    EXPECT_TRUE(f.GetListHtmlDigests("s@d.com"));
    EXPECT_TRUE(f.GetListArchiveCatalog("s@d.com", v));
    EXPECT_FALSE(f.GetListArchiveCatalog("n@d.com", v));   // ArchiveDigest not set
    EXPECT_EQ(f.GetListMaxMessageCount("s@d.com"), 10);
    EXPECT_EQ(f.GetListMaxLineCount("s@d.com"), 500);
    EXPECT_FALSE(f.GetListSendStatusMessages("s@d.com"));
    EXPECT_TRUE(f.GetListSendStatusMessages("n@d.com"));
    EXPECT_EQ(f.GetListDefaultMode("s@d.com"), "read only");
    EXPECT_EQ(f.GetListDefaultMode("n@d.com"), "normal");
    EXPECT_TRUE(f.GetListAutoPrune("s@d.com"));
    // Digest hours: 0 (Twelve) and 6 (Six) before noon; nothing after noon (Pm off).
    for (int hour = 0; hour < 24; ++hour)
        EXPECT_EQ(f.IsListDigestHour("s@d.com", hour), hour == 0 || hour == 6) << hour;
}

TEST_F(ListStoreTest, SenderBlockedByMailerDaemonAndKillFile) {
    Write("kill.txt", "# spammers\n*@spam.net\n");
    Write("k@d.com.grp", "; KillFile = kill.txt\n\n");
    qn::ListFiles f(env_);
    // The kill file has no line for this sender; the MAILER-DAEMON name is blocked whatever the
    // domain.
    EXPECT_TRUE(f.IsListSenderBlocked("k@d.com", "MAILER-DAEMON@anywhere.org"));
    EXPECT_TRUE(f.IsListSenderBlocked("k@d.com", "bob@spam.net"));
    EXPECT_FALSE(f.IsListSenderBlocked("k@d.com", "bob@ok.net"));
}

TEST_F(ListStoreTest, ExpansionForms) {
    Write("r@d.com.grp", "; Notifications-To = x@d.com\n\nbob\n^ro@d.com\n$post@d.com\n*@d.com\nn@d.com\n");
    Write("n@d.com.grp", "; CrackMessage = Y\n; EnableDigest = Y\n\n!dig@e.com\nplain@e.com\nr@d.com\n");
    Write("f@d.com.grp", "; CrackMessage = Y\n; EnableDigest = Y\n; ForceDigestUse = Y\n\nx@e.com\n");
    qn::ListFiles f(env_);
    qn::TGroupList lists(f);
    EXPECT_EQ(lists.LoadLists(), 3);
    std::vector<std::string> out;
    ASSERT_TRUE(lists.ExpandMembers(lists.FindList("R@d.com"), out, false));
    // The nested list stands in its line's place; the cycle back to r stops, with a log line.
    EXPECT_EQ(out, (std::vector<std::string>{"{ROUTED-LIST:r@d.com}bob@d.com", "{ROUTED-LIST:r@d.com}ro@d.com",
                                             "{DIGEST_COPY:n@d.com:DIGEST}", "{LIST:n@d.com}plain@e.com"}));
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_NE(log_[0].find("<r@d.com>"), std::string::npos);
    out.clear();
    // With true as the last argument the choice turns round: the digest member is named and the
    // plain one is left out, but the DIGEST_COPY entry still comes first.
    lists.ExpandMembers(lists.FindList("n@d.com"), out, true);
    EXPECT_EQ(out, (std::vector<std::string>{"{DIGEST_COPY:n@d.com:DIGEST}", "{LIST:n@d.com}dig@e.com"}));
    out.clear();
    lists.ExpandMembers(lists.FindList("f@d.com"), out, false);
    EXPECT_EQ(out, (std::vector<std::string>{"{DIGEST_COPY:f@d.com:DIGEST}"}));
    std::filesystem::remove(dir_ / "f@d.com.grp");
    out.clear();
    // The directory was loaded while the file existed; once it is gone, expansion answers false
    // and adds nothing to the output.
    EXPECT_FALSE(lists.ExpandMembers(lists.FindList("f@d.com"), out, false));
    EXPECT_TRUE(out.empty());
}

TEST_F(ListStoreTest, FindListThroughAlias) {
    Write("team@d.com.grp", "\nbob@d.com\n");
    aliases_["crew@d.com"] = "team@d.com";
    qn::ListFiles f(env_);
    qn::TGroupList lists(f);
    lists.LoadLists();
    // The alias leads to the only list loaded, hence index 0; a member's address is not a list and
    // gives -1.
    EXPECT_EQ(lists.FindList("crew@d.com"), 0);
    EXPECT_EQ(lists.FindList("bob@d.com"), -1);
}

}  // namespace
