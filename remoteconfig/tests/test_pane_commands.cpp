// The configuration pane's account, list, gateway and catalog commands that
// need no sheet (the deletions, the Everyone lists, the primary domain's
// rename, the enablers) on a scratch work copy with the real user library in
// work-copy mode; and the pending account lines as the server's own package
// reader takes them.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/ini.h"
#include "remoteconfig/pane_commands.h"
#include "remoteconfig/workcopy/tests/work_lists_fixture.h"
#include "remoteconfig/workcopy/work_group_list.h"
#include "server/config/config_package.h"

namespace qn::rc {
namespace {

// The plain tests hand made-up contexts to the line builders, the selection reader and the
// enabler; the PaneCommands tests run the commands on files in a temporary directory. The
// fixture's context has callbacks that count or record instead of touching a window. A command's
// effect is therefore read from its return value, the work files, the pending_ lines and the
// counters. A test first writes its accounts and files, reloads lists_ where the list object has
// to know them, then selects an item, sets answer_ if the reply should be No, and runs the
// command.
TEST(PendingLines, TheServersReaderTakesEachLineAsMeant) {
    using K = PackageItem::Kind;
    // Add and delete lines are expected to give their address as name with no fields. A change
    // line leaves name empty and gives its five parts, split at the bars, as fields.
    struct Case {
        std::string line;
        K kind;
        std::string name;
        std::vector<std::string> fields;
    } cases[] = {
        {AddUserLine("carol@prim.test"), K::kAddUser, "carol@prim.test", {}},
        {DeleteUserLine("carol@prim.test"), K::kDeleteUser, "carol@prim.test", {}},
        {ChangeUserLine("carol@prim.test", "pw 1", "prim.test", "Carol Jones", "carol@sec.test"), K::kChangeUser, "",
         {"carol@prim.test", "pw 1", "prim.test", "Carol Jones", "carol@sec.test"}},
    };
    // The exact text is pinned apart from the round trip below: a builder and a reader that
    // changed together would still agree with each other there.
    EXPECT_EQ(cases[0].line, "+ADD USER carol@prim.test");
    EXPECT_EQ(cases[1].line, "+DELETE USER carol@prim.test");
    EXPECT_EQ(cases[2].line, "+CHANGE USER carol@prim.test|pw 1|prim.test|Carol Jones|carol@sec.test");
    // A field can never carry a second directive into the upload.
    EXPECT_EQ(ChangeUserLine("a@p.test", "pw", "p.test", "Eve\r\n+DELETE USER b@p.test", "a@p.test"),
              "+CHANGE USER a@p.test|pw|p.test|Eve  +DELETE USER b@p.test|a@p.test");
    // Each line-break character turns into one space, so the CR LF above leaves two and this lone
    // LF leaves one, and the whole text stays on a single line.
    EXPECT_EQ(AddUserLine("x@p.test\n+APPLY"), "+ADD USER x@p.test +APPLY");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::optional<PackageItem> item = ClassifyPackageLine(c.line);
        // An assertion that ends the test, because the item is dereferenced next and an empty
        // optional must not get that far.
        ASSERT_TRUE(item);
        EXPECT_EQ(item->kind, c.kind);
        EXPECT_EQ(item->name, c.name);
        EXPECT_EQ(item->fields, c.fields);
    }
}

// An account item shows the full name, a comma and the address. The address is what follows the
// first comma with the blanks around it trimmed, and text without a comma gives an empty address.
TEST(PaneSelection, AccountItemsGiveTheirAddress) {
    EXPECT_EQ(AccountItemAddress("Carol Jones,  carol@prim.test "), "carol@prim.test");
    EXPECT_EQ(AccountItemAddress("Jones, Carol, carol@prim.test"), "Carol, carol@prim.test");   // cut at the first comma
    EXPECT_EQ(AccountItemAddress("no comma"), "");
    PaneCommandContext ctx;
    ctx.hasSelection = true;
    ctx.selectedKind = tiGateway;
    // Longer than the 255 characters that GetSelectedItem hands out: 300 go in and the size check
    // below expects 255 back.
    ctx.selectedText = std::string(300, 'g');
    std::string text;
    // The caller names the kind it wants. With a gateway selected, a request for an account fails
    // even though there is a selection.
    EXPECT_FALSE(GetSelectedItem(ctx, tiAccount, text));
    ASSERT_TRUE(GetSelectedItem(ctx, tiGateway, text));
    EXPECT_EQ(text.size(), 255u);
}

// Each row changes one or more of access level, loaded state and selected kind. Level 2 gets the
// account commands and may edit a gateway, but may not make a list or gateway, nor delete a list
// or catalog. An edit or delete also needs its own kind selected: CM_DELETEACCOUNT with a gateway
// selected is off. The last row expects a bare 300 to be off even at level 1 with everything
// loaded.
TEST(PaneEnablers, FollowAccessLoadAndSelection) {
    struct Case {
        int command, access;
        bool loaded;
        // Zero stands for no selection in this table; the loop derives hasSelection from it.
        int kind;
        bool enabled;
    } cases[] = {
        {CM_NEWACCOUNT, 2, true, 0, true},           {CM_NEWACCOUNT, 1, false, 0, false},
        {CM_EDITACCOUNT, 2, true, tiAccount, true},  {CM_DELETEACCOUNT, 2, true, tiGateway, false},
        {CM_NEWLIST, 1, true, 0, true},              {CM_NEWLIST, 2, true, 0, false},
        {CM_EDITLIST, 1, true, tiMailingList, true}, {CM_DELETELIST, 2, true, tiMailingList, false},
        {CM_NEWGATEWAY, 2, true, 0, false},          {CM_EDITGATEWAY, 2, true, tiGateway, true},
        {CM_DELETEGATEWAY, 1, true, tiAccount, false}, {CM_NEWCATALOG, 1, true, 0, true},
        {CM_EDITCATALOG, 1, true, tiCatalog, true},  {CM_DELETECATALOG, 2, true, tiCatalog, false},
        {300, 1, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        PaneCommandContext ctx;
        ctx.accessLevel = c.access;
        ctx.loaded = c.loaded;
        ctx.hasSelection = c.kind != 0;
        ctx.selectedKind = c.kind;
        EXPECT_EQ(PaneCommandEnabled(c.command, ctx), c.enabled);
    }
}

// Gives each test its own work copy and list object. ctx_ borrows pointers to the members beside
// it, so once TearDown has reset lists_ its lists pointer is stale and no command may run any
// more.
class PaneCommands : public ::testing::Test, public testing::WorkListsFixture {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qn_pane_XXXXXX").string();
        // mkdtemp writes the final name over the X characters in place, which is why it gets the
        // string's own buffer and why tmpl names the real directory afterwards.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        // Set only after the directory exists: TearDown takes an empty root_ to mean that there is
        // nothing to remove.
        root_ = tmpl + "/";
        std::string why;
        // A skip here leaves SetUp at once and the test body does not run, but TearDown still
        // does, with lists_ null and the context unfilled.
        if (!SetUpWork(root_, why)) GTEST_SKIP() << why;
        // Needs the work directory, so it can be made only after SetUpWork has succeeded.
        lists_ = std::make_unique<WorkGroupList>(WorkDir());
        ctx_.setup = &WorkSetup();
        ctx_.lists = lists_.get();
        ctx_.pending = &pending_;
        ctx_.accessLevel = 1;
        ctx_.loaded = true;
        ctx_.setDirty = [this] { ++dirty_; };
        ctx_.buildTree = [this] { ++trees_; };
        ctx_.removeSelectedItem = [this] { ++removed_; };
        ctx_.inform = [this](const std::string& text) { told_.push_back(text); };
        // Keeps the question and replies with answer_, so a test plays the No button by setting
        // answer_ to false before the command.
        ctx_.ask = [this](const std::string& text) {
            asked_.push_back(text);
            return answer_;
        };
    }
    // Undoes SetUp in reverse: the list object goes before the work copy it was made on, and the
    // directory holding both goes last.
    void TearDown() override {
        lists_.reset();
        TearDownWork();
        if (!root_.empty()) std::filesystem::remove_all(root_);
    }
    void Select(int kind, const std::string& text) {
        ctx_.hasSelection = true;
        ctx_.selectedKind = kind;
        ctx_.selectedText = text;
    }
    std::string root_;
    std::unique_ptr<WorkGroupList> lists_;
    PaneCommandContext ctx_;
    std::vector<std::string> pending_, told_, asked_;
    bool answer_ = true;
    int dirty_ = 0, trees_ = 0, removed_ = 0;
};

TEST_F(PaneCommands, DeletingAnAccountQueuesItAndRebuildsItsEveryoneList) {
    AddAccount("Quillon", "prim.test", "Quillon Server");
    AddAccount("ann", "prim.test", "Ann Archer");
    AddAccount("bob", "prim.test", "Bob Baker");
    // The head line and both members are there from the start, so the comparison after the
    // deletion shows that the head stays and only ann's line goes.
    WriteWork("Everyone@prim.test.grp", "; Subscribe = N\r\n\r\nann@prim.test (Ann Archer)\r\nbob@prim.test (Bob Baker)\r\n");

    // The system account is refused; No keeps the account.
    Select(tiAccount, "Quillon Server, quillon@prim.test");
    // The account was added as "Quillon" and is selected in lower case, so the refusal can't
    // depend on the spelling. It comes before any question: asked_ later holds ann's question
    // alone.
    EXPECT_EQ(RunPaneCommand(CM_DELETEACCOUNT, ctx_, nullptr), 0);
    EXPECT_EQ(told_, (std::vector<std::string>{"You can't delete the Quillon system account.\r\n\r\nClick OK to continue"}));
    Select(tiAccount, "Ann Archer, ann@prim.test");
    answer_ = false;
    EXPECT_EQ(RunPaneCommand(CM_DELETEACCOUNT, ctx_, nullptr), 0);
    EXPECT_EQ(asked_, (std::vector<std::string>{"ann@prim.test, are you sure you want to delete this account?"}));
    EXPECT_TRUE(HasAccount("ann@prim.test"));
    EXPECT_TRUE(pending_.empty());
    EXPECT_EQ(dirty_, 0);

    answer_ = true;
    EXPECT_EQ(RunPaneCommand(CM_DELETEACCOUNT, ctx_, nullptr), 1);
    EXPECT_FALSE(HasAccount("ann@prim.test"));
    // The deletion takes effect in the work user list at once, and this line is what passes it on
    // with the upload.
    EXPECT_EQ(pending_, (std::vector<std::string>{"+DELETE USER ann@prim.test"}));
    EXPECT_EQ(dirty_, 1);
    EXPECT_EQ(removed_, 1);
    EXPECT_EQ(ReadWork("Everyone@prim.test.grp"), "; Subscribe = N\r\n\r\nbob@prim.test (Bob Baker)\r\n");
    // An account the library no longer knows changes nothing.
    EXPECT_EQ(RunPaneCommand(CM_DELETEACCOUNT, ctx_, nullptr), 0);
    // The selection still names ann, since removeSelectedItem merely counts here. The one pending
    // line is that of the run before, so the repeated command queued nothing.
    EXPECT_EQ(pending_.size(), 1u);
}

TEST_F(PaneCommands, EveryoneListsLeaveOutHiddenAndSystemAccounts) {
    AddAccount("Quillon", "sec.test", "Quillon Server");
    AddAccount("ann", "sec.test", "Ann Archer");
    // The last argument marks the account as hidden, which must keep it out of the list.
    AddAccount("hid", "sec.test", "Hidden Hal", true);
    // The domain's spelling differs from the one asked for: the match ignores case, and the member
    // line keeps the account's own spelling.
    AddAccount("bob", "SEC.TEST", "Bob Baker");
    AddAccount("dan", "prim.test", "Dan Dunn");
    BuildEveryoneLists(WorkSetup(), lists_.get(), "sec.test");
    const std::string made = ReadWork("Everyone@sec.test.grp");
    EXPECT_NE(made.find("; ReplyAddress = Everyone@sec.test\r\n"), std::string::npos);
    // The text searched for starts at the blank line that ends the head and runs through both
    // members, so it also proves that nothing stands before ann or between ann and bob.
    EXPECT_NE(made.find("\r\n\r\nann@sec.test (Ann Archer)\r\nbob@SEC.TEST (Bob Baker)\r\n"), std::string::npos) << made;
    // A new Everyone list is closed to outsiders: no subscriptions, members post only.
    EXPECT_NE(made.find("; Subscribe = N\r\n"), std::string::npos);
    EXPECT_NE(made.find("; Private = Y\r\n"), std::string::npos);
    EXPECT_EQ(made.find("hid@"), std::string::npos);
    EXPECT_EQ(made.find("Quillon@"), std::string::npos);
    // The list object learns of the new file during the build, with no LoadLists here, and finds
    // it whatever the case of the name.
    EXPECT_GE(lists_->FindList("everyone@sec.test"), 0);

    // An existing list keeps its head (the administrator's settings) and gets a fresh member part.
    WriteWork("Everyone@prim.test.grp", "; Subscribe = Y\r\n; Private = Y\r\n\r\nold@prim.test\r\n");
    BuildEveryoneLists(WorkSetup(), lists_.get(), "prim.test");
    EXPECT_EQ(ReadWork("Everyone@prim.test.grp"), "; Subscribe = Y\r\n; Private = Y\r\n\r\ndan@prim.test (Dan Dunn)\r\n");

    // ALL DOMAINS: every Everyone list is made afresh, a stale one goes.
    WriteWork("Everyone@gone.test.grp", "\r\n");
    // The stale file was written behind the list object's back; the reload makes it known before
    // the pass that has to drop it.
    lists_->LoadLists();
    BuildEveryoneLists(WorkSetup(), lists_.get(), "all domains");
    EXPECT_FALSE(WorkHas("Everyone@gone.test.grp"));
    EXPECT_EQ(lists_->FindList("Everyone@gone.test"), -1);
    // Unlike the single-domain call above, this pass also replaces the head: the list had no
    // ReplyAddress line before and has the standard one now.
    EXPECT_NE(ReadWork("Everyone@prim.test.grp").find("; ReplyAddress = Everyone@prim.test\r\n"), std::string::npos);
    // No account was added under other.test in this test, yet the domain gets its list.
    EXPECT_TRUE(WorkHas("Everyone@other.test.grp"));
    EXPECT_EQ(ReadWork("Everyone@sec.test.grp"), made);
}

TEST_F(PaneCommands, DeletingAListTakesItsFileAndTheAliasesToIt) {
    WriteWork("team@prim.test.grp", "; Subscribe = Y\r\n\r\nann@x.test\r\n");
    WriteWork("Everyone@prim.test.grp", "\r\n");
    // One alias points to the list and the other to a person, so the test sees both that the first
    // goes and that the second is left alone.
    WriteWork("alias.dat", "crew@prim.test = team@prim.test\r\nsales@prim.test = ann@x.test\r\n");
    lists_->LoadLists();
    Select(tiMailingList, "Everyone@prim.test");
    EXPECT_EQ(RunPaneCommand(CM_DELETELIST, ctx_, nullptr), 0);
    EXPECT_EQ(told_, (std::vector<std::string>{"You can't delete this group.\r\n\r\nClick OK to continue."}));
    EXPECT_TRUE(WorkHas("Everyone@prim.test.grp"));

    Select(tiMailingList, "team@prim.test");
    EXPECT_EQ(RunPaneCommand(CM_DELETELIST, ctx_, nullptr), 1);
    // Holds the team question alone, so the Everyone list was refused without asking.
    EXPECT_EQ(asked_, (std::vector<std::string>{"team@prim.test\r\n\r\nDelete this mailing list?"}));
    EXPECT_FALSE(WorkHas("team@prim.test.grp"));
    EXPECT_EQ(lists_->FindList("team@prim.test"), -1);
    const std::string aliases = ReadWork("alias.dat");
    EXPECT_EQ(aliases.find("crew@prim.test"), std::string::npos);
    EXPECT_NE(aliases.find("sales@prim.test = ann@x.test"), std::string::npos);
    EXPECT_EQ(dirty_, 1);
    EXPECT_EQ(removed_, 1);
    EXPECT_TRUE(pending_.empty()) << "list changes travel in the files, not as commands";
}

TEST_F(PaneCommands, DeletingGatewaysAndCatalogs) {
    WriteWork("gateways.dat", "[one]\r\nDirectory=/srv/one/\r\n[two]\r\nDirectory=/srv/two/\r\n");
    WriteWork("Books.cat", "\r\nguide, guide.txt\r\n");
    WriteWork("PUBLIC.CAT", "\r\n");
    Select(tiGateway, "one");
    answer_ = false;
    EXPECT_EQ(RunPaneCommand(CM_DELETEGATEWAY, ctx_, nullptr), 0);
    EXPECT_EQ(plat::IniSectionNames(WorkDir() + "gateways.dat"), (std::vector<std::string>{"one", "two"}));
    answer_ = true;
    EXPECT_EQ(RunPaneCommand(CM_DELETEGATEWAY, ctx_, nullptr), 1);
    EXPECT_EQ(plat::IniSectionNames(WorkDir() + "gateways.dat"), (std::vector<std::string>{"two"}));

    // The selection's spelling differs from the file's PUBLIC.CAT, and the refusal still applies.
    Select(tiCatalog, "Public");
    EXPECT_EQ(RunPaneCommand(CM_DELETECATALOG, ctx_, nullptr), 0);
    EXPECT_EQ(told_, (std::vector<std::string>{
                         "You can't delete the PUBLIC catalog.  You can empty it of files but you can't delete it."}));
    EXPECT_TRUE(WorkHas("PUBLIC.CAT"));
    // Selected in lower case while the file is Books.cat: the file is found without regard to
    // case, also where the file system tells the two apart.
    Select(tiCatalog, "books");
    EXPECT_EQ(RunPaneCommand(CM_DELETECATALOG, ctx_, nullptr), 1);
    EXPECT_FALSE(WorkHas("Books.cat"));
    EXPECT_EQ(asked_.back(), "books\r\n\r\nDelete this catalog?");
    // One gateway and one catalog were deleted; the No and the refusal add nothing to either
    // counter.
    EXPECT_EQ(dirty_, 2);
    EXPECT_EQ(removed_, 2);
}

TEST_F(PaneCommands, RenamingThePrimaryDomainMovesAccountsListsAndAliases) {
    AddAccount("ann", "prim.test", "Ann Archer");
    AddAccount("eve", "sec.test", "Eve East");
    WriteWork("team@prim.test.grp", "; Subscribe = Y\r\n\r\nann@prim.test\r\n");
    WriteWork("Everyone@PRIM.test.grp", "\r\n");
    WriteWork("team@newprim.test.grp", "stale\r\n");
    WriteWork("team@sec.test.grp", "\r\n");
    WriteWork("alias.dat", "sales@prim.test = ann@prim.test\r\n");
    ASSERT_TRUE(RenameDomain(ctx_, "prim.test", "newprim.test"));
    EXPECT_EQ(trees_, 1);
    EXPECT_TRUE(HasAccount("ann@newprim.test"));
    EXPECT_FALSE(HasAccount("ann@prim.test"));
    EXPECT_TRUE(HasAccount("eve@sec.test"));
    EXPECT_FALSE(WorkHas("team@prim.test.grp"));
    // The file is moved with its content as it stands: the name changes, the member line inside
    // does not.
    EXPECT_EQ(ReadWork("team@newprim.test.grp"), "; Subscribe = Y\r\n\r\nann@prim.test\r\n");
    EXPECT_TRUE(WorkHas("Everyone@newprim.test.grp"));
    EXPECT_TRUE(WorkHas("team@sec.test.grp"));
    EXPECT_NE(ReadWork("alias.dat").find("sales@newprim.test"), std::string::npos);
    // The work copy never names the server's mail folders as moved.
    EXPECT_FALSE(std::filesystem::exists("/srv/quillon/USERS/newprim.test"));
}

}  // namespace
}  // namespace qn::rc
