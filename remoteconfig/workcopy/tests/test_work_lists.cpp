// The client's list directory and list-file operations on the work copy, and
// the removal of a secondary domain from it: the work user list through the
// real user library in work-copy mode, the list, alias and domains files of a
// scratch work directory.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/ini.h"
#include "remoteconfig/workcopy/domain_removal.h"
#include "remoteconfig/workcopy/tests/work_lists_fixture.h"
#include "remoteconfig/workcopy/work_group_list.h"

namespace qn::rc {
namespace {

// Each line ends in CRLF and the last one is blank, so a test can append member lines directly.
// Once the last member is removed, the file must equal this text exactly.
const std::string kHeader =
    "# Quillon mailing list\r\n"
    "; Subscribe = Y\r\n"
    "; Private = N\r\n"
    "\r\n";

// Gives each test its own scratch root and, through the shared fixture, a work copy inside it.
class WorkLists : public ::testing::Test, public testing::WorkListsFixture {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so it needs this writable string and leaves the
        // real name in it.
        std::string tmpl = (std::filesystem::temp_directory_path() / "qn_wlist_XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        // Set only once the directory exists, so TearDown never deletes by an empty path.
        root_ = tmpl + "/";
        std::string why;
        // gtest still calls TearDown after a skip, so TearDownWork also runs when SetUpWork has
        // returned false.
        if (!SetUpWork(root_, why)) GTEST_SKIP() << why;
    }
    void TearDown() override {
        TearDownWork();
        if (!root_.empty()) std::filesystem::remove_all(root_);
    }
    std::string root_;
};

// Covers lookup, membership and deletion on one loaded directory. Only list names ignore aliases;
// a member's address is resolved through them.
TEST_F(WorkLists, DirectoryFindsListsWithoutRegardToCaseButNeverThroughAnAlias) {
    WriteWork("Sales@prim.test.grp", kHeader + "bob@x.test (Bob)\r\n");
    WriteWork("team@sec.test.grp", kHeader);
    WriteWork("alias.dat", "team@prim.test = sales@prim.test\r\nbobby@prim.test = bob@x.test\r\n");
    WriteWork("notalist.txt", "");
    WorkGroupList lists(WorkDir());
    lists.LoadLists();
    // Names drop the .grp ending and keep the file's own case, while alias.dat and notalist.txt
    // are left out. FindList returns positions in this order, hence 0 for Sales and 1 for team.
    EXPECT_EQ(lists.Names(), (std::vector<std::string>{"Sales@prim.test", "team@sec.test"}));
    EXPECT_EQ(lists.FindList("SALES@PRIM.TEST"), 0);
    EXPECT_EQ(lists.FindList("Team@Sec.Test"), 1);
    EXPECT_EQ(lists.FindList("team@prim.test"), -1) << "an alias of a list is not the list";

    // Membership does go through the work alias file.
    bool readOnly = true;
    EXPECT_TRUE(IsListMember(WorkSetup(), "sales@prim.test", "bobby@prim.test", readOnly));
    EXPECT_FALSE(readOnly);
    EXPECT_FALSE(IsListMember(WorkSetup(), "sales@prim.test", "carol@x.test", readOnly));

    // Removes the file on disk and the loaded entry together: the FindList below gives -1 without
    // another LoadLists.
    EXPECT_TRUE(lists.DeleteList("sales@PRIM.test"));
    EXPECT_FALSE(WorkHas("Sales@prim.test.grp"));
    EXPECT_EQ(lists.FindList("sales@prim.test"), -1);
    EXPECT_TRUE(WorkHas("team@sec.test.grp"));
}

// Removal has to match the bare address in any case, whether the line starts with !, ^ or $ or has
// a name in parentheses after the address, and may cut out only that one line.
TEST_F(WorkLists, RemovingAMemberKeepsEveryOtherLineAsItWas) {
    // LF-only lines and a last line without its end are kept byte for byte.
    const std::string head = "# list of friends\n; Subscribe = Y\r\n; DefaultMode = Digest\r\n\r\n";
    struct Case {
        const char* member;   // as the line holds it
        const char* asked;    // the address asked for
    } cases[] = {
        {"!bob@x.test (Bob Digest)", "bob@x.test"},
        {"^BOB@X.TEST", "bob@x.test"},
        {"$bob@x.test", "Bob@X.test"},
        {"bob@x.test (Bob)", "bob@x.test"},
    };
    // The file is written anew for each case because the round before has removed its member.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        WriteWork("Friends@prim.test.grp", head + "carol@x.test\r\n" + c.member + "\r\ndave@x.test\n# the end");
        std::string list = "FRIENDS@prim.test";
        EXPECT_TRUE(RemoveListMember(WorkSetup(), list, c.asked));
        EXPECT_EQ(list, "Friends@prim.test") << "the file's own spelling comes back";
        // Only the member's line and its CRLF are gone. The LF ends in the header and after dave
        // stay, and no newline is added after "# the end".
        EXPECT_EQ(ReadWork("Friends@prim.test.grp"), head + "carol@x.test\r\ndave@x.test\n# the end");
        EXPECT_EQ(CountWork(".wrk"), 0);
        EXPECT_EQ(CountListMembers(WorkSetup(), "friends@prim.test"), 3);
    }
    // Not a member, or no such list: nothing written.
    std::string list = "Friends@prim.test";
    // carol is a member of Friends, so the second refusal below comes from the missing list alone.
    EXPECT_FALSE(RemoveListMember(WorkSetup(), list, "erin@x.test"));
    std::string missing = "nolist@prim.test";
    EXPECT_FALSE(RemoveListMember(WorkSetup(), missing, "carol@x.test"));
    std::string value;
    // The setting is read from the line "; DefaultMode = Digest", with list name and key both
    // asked for in lower case. It also shows that the header outlived the removals.
    EXPECT_TRUE(ReadListSetting(WorkSetup(), "friends@prim.test", "defaultmode", value));
    EXPECT_EQ(value, "Digest");
    EXPECT_EQ(CountWork(".wrk"), 0);
}

// The lists belong to three different domains, and no domain is passed in.
TEST_F(WorkLists, RemovingAMemberFromAllListsReachesListsOfEveryDomain) {
    WriteWork("a@prim.test.grp", kHeader + "bob@x.test\r\n");
    WriteWork("b@sec.test.grp", kHeader + "!bob@x.test\r\ncarol@x.test\r\n");
    WriteWork("c@other.test.grp", kHeader + "carol@x.test\r\n");
    // The result counts the lists that lost the member: a and b give 2. List c never held bob and
    // must come through unchanged.
    EXPECT_EQ(RemoveMemberFromAllLists(WorkSetup(), "BOB@x.test"), 2);
    EXPECT_EQ(ReadWork("a@prim.test.grp"), kHeader);
    EXPECT_EQ(ReadWork("b@sec.test.grp"), kHeader + "carol@x.test\r\n");
    EXPECT_EQ(ReadWork("c@other.test.grp"), kHeader + "carol@x.test\r\n");
}

// Removes a secondary domain that has accounts, lists, aliases and a section, next to like-named
// data of two other domains that has to stay.
TEST_F(WorkLists, RemovingADomainTakesItsAccountsListsAliasesAndSection) {
    AddAccount("ann", "sec.test", "Ann");
    AddAccount("ben", "sec.test", "Ben");
    // The domain is spelled in another case on purpose; this account must go with the other two.
    AddAccount("cat", "SEC.test", "Cat");
    AddAccount("dan", "prim.test", "Dan");
    AddAccount("eve", "other.test", "Eve");
    // Of these four members only dan lies outside sec.test, so a list that survives the removal
    // ends up as the header and dan's line.
    const std::string members = "ann@sec.test (Ann)\r\n!ben@sec.test\r\ndan@prim.test\r\n^cat@sec.test\r\n";
    WriteWork("team@sec.test.grp", kHeader + members);
    WriteWork("Everyone@sec.test.grp", kHeader + members);
    WriteWork("team@prim.test.grp", kHeader + members);
    WriteWork("team@other.test.grp", kHeader + "eve@other.test\r\n!ben@sec.test\r\n");
    WriteWork("alias.dat",
              "# aliases\r\nQuillon@sec.test = Quillon@prim.test\r\nlistserv@sec.test = Quillon@prim.test\r\n"
              "listserver@sec.test = Quillon@prim.test\r\nlist-serv@sec.test = Quillon@prim.test\r\n"
              "sales@sec.test = dan@prim.test\r\nQuillon@other.test = Quillon@prim.test\r\n");
    // Loaded before the removal, since RemoveDomainData is handed this object and has to keep it
    // in step with the disk.
    WorkGroupList lists(WorkDir());
    lists.LoadLists();
    ASSERT_EQ(lists.Count(), 4);

    std::vector<std::string> seen;
    // Neither start value can equal the number of accounts, so both checks below fail if begin or
    // step is never called.
    int range = -1, last = 0;
    RemovalProgress progress;
    progress.begin = [&](const std::string& text, int n) {
        seen.push_back(text);
        range = n;
    };
    progress.text = [&](const std::string& text) { seen.push_back(text); };
    progress.step = [&](int position) { last = position; };
    progress.end = [&] { seen.push_back("end"); };
    // Taken first because the removal lowers the count. Progress runs over all accounts of the
    // user library, not just the three that are deleted.
    const int accounts = UserDb().QN_UserCount();
    ASSERT_TRUE(RemoveDomainData(WorkSetup(), &lists, "Sec.Test", progress));

    // begin brings the accounts text, text then announces the lists, and end comes last, each once
    // and in this order.
    EXPECT_EQ(seen, (std::vector<std::string>{kRemovingAccountsText, kRemovingListsText, "end"}));
    EXPECT_EQ(range, accounts);
    EXPECT_EQ(last, accounts);
    for (const char* gone : {"ann@sec.test", "ben@sec.test", "cat@sec.test"}) EXPECT_FALSE(HasAccount(gone)) << gone;
    EXPECT_TRUE(HasAccount("dan@prim.test"));
    EXPECT_TRUE(HasAccount("eve@other.test"));
    // Lists of the domain go; the same list part under other domains stays, without the removed members.
    EXPECT_FALSE(WorkHas("team@sec.test.grp"));
    EXPECT_FALSE(WorkHas("Everyone@sec.test.grp"));
    EXPECT_EQ(ReadWork("team@prim.test.grp"), kHeader + "dan@prim.test\r\n");
    // eve stays and ben goes: members of the removed domain are taken out of lists in other
    // secondary domains too.
    EXPECT_EQ(ReadWork("team@other.test.grp"), kHeader + "eve@other.test\r\n");
    EXPECT_EQ(lists.Names(), (std::vector<std::string>{"team@other.test", "team@prim.test"}));
    EXPECT_EQ(CountWork(".wrk"), 0);
    const std::string aliases = ReadWork("alias.dat");
    for (const char* box : {"Quillon@sec.test", "listserv@sec.test", "listserver@sec.test", "list-serv@sec.test"})
        EXPECT_EQ(aliases.find(box), std::string::npos) << box;
    EXPECT_NE(aliases.find("sales@sec.test = dan@prim.test"), std::string::npos);
    EXPECT_NE(aliases.find("Quillon@other.test = Quillon@prim.test"), std::string::npos);
    // The section of sec.test is gone, and that of the other secondary domain is the only one
    // left.
    EXPECT_EQ(plat::IniSectionNames(WorkDir() + "domains.dat"), (std::vector<std::string>{"other.test"}));
    // Mail folders are the server's: nothing was made or removed here.
    EXPECT_FALSE(std::filesystem::exists("/srv/quillon/USERS/sec.test"));
}

// The primary domain is refused in any case, and so is an empty name. Both calls pass no list
// object and no callbacks, and the account must still be there afterwards.
TEST_F(WorkLists, ThePrimaryDomainIsNeverRemoved) {
    AddAccount("dan", "prim.test", "Dan");
    EXPECT_FALSE(RemoveDomainData(WorkSetup(), nullptr, "PRIM.test", {}));
    EXPECT_FALSE(RemoveDomainData(WorkSetup(), nullptr, "", {}));
    EXPECT_TRUE(HasAccount("dan@prim.test"));
}

}  // namespace
}  // namespace qn::rc
