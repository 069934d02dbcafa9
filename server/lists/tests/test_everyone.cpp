// The Everyone lists: written from the accounts, the administrator's header kept.
#include "server/lists/everyone_list.h"
#include "server/lists/group_list.h"
#include "server/lists/tests/list_fixture.h"

namespace qn::list_test {
namespace {

// Builds the per-domain Everyone list files from a fixed set of accounts and reads them back
// through the list-file reader and, in the first test, the list directory. Of the five accounts
// only Ann and Cy belong in the d.com list: one is the server's own address, one carries the
// hidden flag and one is in e.org. The first test checks the default header and members of new
// lists; the second edits the file between rebuilds and checks that the header survives while the
// member lines follow the accounts.
std::vector<EveryoneAccount> Accounts() {
    return {
        {"ann@d.com", "Ann Able", "d.com", false},
        {"Quillon@d.com", "Quillon Server", "d.com", false},
        {"hid@d.com", "Hid Den", "D.COM", true},
        {"bob@e.org", "Bob Brown", "e.org", false},
        {"cy@d.com", "Cy Clone", "D.com", false},
    };
}

TEST_F(ListTest, NewEveryoneListHasTheDefaultHeaderAndTheDomainsAccounts) {
    ListFiles f(env_);
    TGroupList lists(f);
    lists.LoadLists();
    // Three names go in and 2 comes back: d.com and x.net are built, ALL DOMAINS is not counted as
    // a domain.
    EXPECT_EQ(BuildEveryoneLists(f, &lists, {"d.com", "ALL DOMAINS", "x.net"}, Accounts()), 2);
    const std::string text = Read("Everyone@d.com.grp");
    EXPECT_EQ(text.rfind("# Mailing List Definition Table\r\n", 0), 0u);
    // Cy's account spells its domain D.com and is still listed, so domains compare without regard
    // to case.
    EXPECT_NE(text.find("\r\n; Subscribe = N\r\n; Unsubscribe = N\r\n; AuthSubscribe = N\r\n; AuthUnsubscribe = N\r\n"
                        "; Private = Y\r\n; AllowExpn = N\r\n; CrackMessage = Y\r\n; ReplyAddress = Everyone@d.com\r\n"
                        "\r\nann@d.com (Ann Able)\r\ncy@d.com (Cy Clone)\r\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Quillon"), std::string::npos);
    EXPECT_EQ(text.find("hid@"), std::string::npos);
    // A domain without accounts: the header and no member.
    EXPECT_EQ(f.CountListMembers("Everyone@x.net"), 0);
    EXPECT_TRUE(f.GetListPrivate("Everyone@x.net"));
    EXPECT_GE(lists.FindList("everyone@d.com"), 0);
    bool ro = false;
    EXPECT_TRUE(f.IsListMember("Everyone@d.com", "cy@d.com", ro));
}

TEST_F(ListTest, RebuildKeepsTheAdministratorsHeaderAndFollowsTheAccounts) {
    ListFiles f(env_);
    auto accounts = Accounts();
    ASSERT_TRUE(BuildEveryoneList(f, nullptr, "d.com", accounts));
    // The administrator opens the list to everybody and adds a setting.
    std::string text = Read("Everyone@d.com.grp");
    const auto pos = text.find("; Private = Y");
    // The 13 characters replaced are exactly "; Private = Y", so the line end of the old line
    // stays and closes the inserted setting.
    text.replace(pos, 13, "; Private = N\r\n; MaxMessageSize = 50");
    Write("Everyone@d.com.grp", text);

    accounts.push_back({"dee@d.com", "Dee Dot", "d.com", false});   // an account is added
    ASSERT_TRUE(BuildEveryoneList(f, nullptr, "d.com", accounts));
    EXPECT_FALSE(f.GetListPrivate("Everyone@d.com"));
    EXPECT_EQ(f.GetListMaxMessageSize("Everyone@d.com"), 50);
    // Ann and Cy from before plus Dee make 3.
    EXPECT_EQ(f.CountListMembers("Everyone@d.com"), 3);

    accounts.erase(accounts.begin());   // ann is deleted
    ASSERT_TRUE(BuildEveryoneList(f, nullptr, "d.com", accounts));
    const std::string after = Read("Everyone@d.com.grp");
    EXPECT_NE(after.find("; Private = N\r\n; MaxMessageSize = 50\r\n"), std::string::npos);
    EXPECT_EQ(after.find("ann@d.com"), std::string::npos);
    EXPECT_NE(after.find("\r\n\r\ncy@d.com (Cy Clone)\r\ndee@d.com (Dee Dot)\r\n"), std::string::npos) << after;
    EXPECT_EQ(f.CountListMembers("Everyone@d.com"), 2);
}

}  // namespace
}  // namespace qn::list_test
