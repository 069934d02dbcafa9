// The configuration pane's account and list commands with their sheets
// offscreen on a scratch work copy (the real user library in work-copy mode):
// a new account lands in the work user list and is queued for the upload,
// changed and deleted again in that order; a member added on a list's page
// lands in the work list file; a routed list without a foreign member is
// switched to cracked delivery.

#include "platform/ui/tests/toolkit_fixture.h"

#include <memory>
#include <string>
#include <vector>

#include "editors/accounts/gateway_editor.h"
#include "editors/settings/catalog_editor.h"
#include "platform/ini.h"
#include "remoteconfig/pane_commands.h"
#include "remoteconfig/tests/pane_command_steps.h"
#include "remoteconfig/workcopy/tests/work_lists_fixture.h"
#include "remoteconfig/workcopy/work_group_list.h"

namespace qn::rc {
namespace {

namespace ui = plat::ui;
using namespace plat::ui::script;
using testing::ModalSheet;
using testing::ShowSheetPage;

// Runs commands whose sheets are modal, so RunPaneCommand returns only when the sheet has closed.
// Drive takes that blocking call together with a list of steps: a Wait holds until the sheet is
// up, and a Do then fills it in and presses a button. Two tests start the command from their steps
// under RunLoop instead, and the others call it directly inside Drive. Results are read after
// Drive has returned, from the return value, the work files, pending_ and what the context's
// callbacks recorded.
class PaneCommandsGui : public ToolkitTest, public testing::WorkListsFixture {
protected:
    void SetUp() override {
        ToolkitTest::SetUp();
        // A skip in the base SetUp returns only from that function. Without this check the work
        // copy would be set up for a test that is not going to run.
        if (IsSkipped()) return;
        std::string why;
        if (!SetUpWork(dir_, why)) GTEST_SKIP() << why;
        lists_ = std::make_unique<WorkGroupList>(WorkDir());
        ctx_.setup = &WorkSetup();
        ctx_.lists = lists_.get();
        ctx_.pending = &pending_;
        ctx_.accessLevel = 1;
        ctx_.loaded = true;
        ctx_.setDirty = [this] { ++dirty_; };
        ctx_.buildTree = [this] { ++trees_; };
        // Records the new text without changing the selection in ctx_, so a test that goes on with
        // a renamed item has to call Select itself.
        ctx_.setSelectedText = [this](const std::string& text) { renamed_.push_back(text); };
        ctx_.removeSelectedItem = [this] { ++removed_; };
        ctx_.inform = [this](const std::string& text) { told_.push_back(text); };
        // Each question gets a Yes and is not recorded, so these tests can't tell from the context
        // whether one was asked.
        ctx_.ask = [](const std::string&) { return true; };
    }
    // The reverse of SetUp: the list object, then the work copy, and the toolkit's own directory
    // and state last.
    void TearDown() override {
        lists_.reset();
        TearDownWork();
        ToolkitTest::TearDown();
    }
    void Select(int kind, const std::string& text) {
        ctx_.hasSelection = true;
        ctx_.selectedKind = kind;
        ctx_.selectedText = text;
    }
    // The program's loop: the steps start the command from a timer, as the pane's menu would.
    static void RunLoop() { plat::MessageLoop::Current().Run(); }
    std::unique_ptr<WorkGroupList> lists_;
    PaneCommandContext ctx_;
    std::vector<std::string> pending_, told_, renamed_;
    int dirty_ = 0, trees_ = 0, removed_ = 0;
};

TEST_F(PaneCommandsGui, AnAccountAddedChangedAndDeletedIsQueuedInThatOrder) {
    AddAccount("dan", "prim.test", "Dan Dunn");
    // The start value -1 is neither of the results 0 and 1, so a command that was never run shows
    // up. The steps share ownership of the number they write to.
    auto added = std::make_shared<int>(-1), changed = std::make_shared<int>(-1);
    ASSERT_TRUE(Drive(RunLoop, testing::NewAccountSteps(ctx_, nullptr, "Carol Jones", "carol", "pw4321", added)));
    EXPECT_EQ(*added, 1);
    EXPECT_TRUE(HasAccount("carol@prim.test"));
    EXPECT_EQ(pending_, (std::vector<std::string>{"+ADD USER carol@prim.test"}));
    EXPECT_EQ(dirty_, 1);
    EXPECT_EQ(trees_, 1);
    // No Everyone list was written in this test: adding the account made the file, and the next
    // check finds it in the list object as well.
    EXPECT_NE(ReadWork("Everyone@prim.test.grp").find("carol@prim.test (Carol Jones)\r\n"), std::string::npos);
    EXPECT_TRUE(lists_->FindList("Everyone@prim.test") >= 0);
    // The mail folder is the server's to make when the upload carries the account.
    QN_UserRecord rec{};
    UserDb().QN_GetUserInfo(UserDb().QN_GetByEmail("carol@prim.test"), &rec);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(std::string(rec.MailDir).rfind("/srv/quillon/USERS/", 0), 0u) << rec.MailDir;
    EXPECT_FALSE(std::filesystem::exists(rec.MailDir));

    // Only the full name changes: the selected item follows, the tree stays.
    Select(tiAccount, "Carol Jones, carol@prim.test");
    // The lambdas may refer to locals here because Drive does not return before the command and
    // its steps are done.
    ASSERT_TRUE(Drive([&] { *changed = RunPaneCommand(CM_EDITACCOUNT, ctx_, nullptr); },
                      {Wait([] { return ModalSheet("Account Editor") != nullptr; }),
                       Do([] {
                           // Looked up again when the step runs: the sheet does not exist yet
                           // while the list of steps is being built.
                           ui::PropertySheet& s = *ModalSheet("Account Editor");
                           testing::TypeInto(ShowSheetPage(s, 0), kAcctFullName, "Carol Smith");
                           s.Click(ui::IDOK);
                       })}));
    EXPECT_EQ(*changed, 1);
    EXPECT_EQ(renamed_, (std::vector<std::string>{"Carol Smith, carol@prim.test"}));
    EXPECT_EQ(trees_, 1);
    ASSERT_EQ(pending_.size(), 2u);
    EXPECT_EQ(pending_[1], "+CHANGE USER carol@prim.test|pw4321|prim.test|Carol Jones|carol@prim.test");

    // Cancel changes nothing.
    ASSERT_TRUE(Drive([&] { *changed = RunPaneCommand(CM_EDITACCOUNT, ctx_, nullptr); },
                      {Wait([] { return ModalSheet("Account Editor") != nullptr; }),
                       Do([] { ModalSheet("Account Editor")->Click(ui::IDCANCEL); })}));
    EXPECT_EQ(*changed, 0);
    // Still the add and the first change. The cancelled sheet queued no line of its own.
    EXPECT_EQ(pending_.size(), 2u);

    Select(tiAccount, "Carol Smith, carol@prim.test");
    // Called without Drive, since a deletion opens no sheet and its question is answered by the
    // ask callback.
    EXPECT_EQ(RunPaneCommand(CM_DELETEACCOUNT, ctx_, nullptr), 1);
    EXPECT_EQ(pending_.back(), "+DELETE USER carol@prim.test");
    EXPECT_EQ(pending_.size(), 3u);
    EXPECT_FALSE(HasAccount("carol@prim.test"));
}

TEST_F(PaneCommandsGui, AMemberAddedOnTheListsPageLandsInTheWorkListFile) {
    // Holds a comment line, a setting and a member before the edit, so the page has an existing
    // list to load and write back.
    WriteWork("team@prim.test.grp", "# team\r\n; Subscribe = Y\r\n\r\nann@x.test\r\n");
    lists_->LoadLists();
    Select(tiMailingList, "team@prim.test");
    auto result = std::make_shared<int>(-1);
    ASSERT_TRUE(Drive(RunLoop, testing::AddListMemberSteps(ctx_, nullptr, "zed@x.test", result)));
    EXPECT_EQ(*result, 1);
    const std::string text = ReadWork("team@prim.test.grp");
    // The line breaks on both sides are part of the search, so the address must stand on a line of
    // its own and not inside a longer one.
    EXPECT_NE(text.find("\r\nann@x.test\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nzed@x.test\r\n"), std::string::npos) << text;
    EXPECT_EQ(dirty_, 1);
    EXPECT_EQ(trees_, 1);
    EXPECT_TRUE(told_.empty());
}

TEST_F(PaneCommandsGui, ARoutedListOfPrimaryDomainMembersIsCrackedInstead) {
    auto result = std::make_shared<int>(-1);
    ASSERT_TRUE(Drive([&] { *result = RunPaneCommand(CM_NEWLIST, ctx_, nullptr); },
                      {Wait([] { return ModalSheet("Mailing List Editor") != nullptr; }),
                       Do([] {
                           ui::PropertySheet& s = *ModalSheet("Mailing List Editor");
                           testing::TypeInto(ShowSheetPage(s, 0), kListNameEdit, "local");
                           ui::Dialog& m = ShowSheetPage(s, 1);
                           m.SetText(kListMemberCombo, "dan@prim.test");
                           m.Click(kListAddButton);
                           // Written with capitals on purpose: the domain is compared without
                           // regard to case, so this member is not foreign either.
                           m.SetText(kListMemberCombo, "eve@PRIM.test");
                           m.Click(kListAddButton);
                           ui::Dialog& r = ShowSheetPage(s, 2);
                           r.Click(kListRouteRadio);
                           // A host is filled in so that the later search for RemoteHost shows the
                           // routing was dropped on saving, not merely left empty.
                           testing::TypeInto(r, kListHostEdit, "smart.prim.test");
                           s.Click(ui::IDOK);
                       })}));
    EXPECT_EQ(*result, 1);
    // Ends the test when there is no message, since the next check reads told_[0].
    ASSERT_EQ(told_.size(), 1u);
    EXPECT_EQ(told_[0].rfind("You can't use the Routed Delivery options unless the list contains at least one foreign "
                             "member",
                             0),
              0u);
    // Only "local" was typed as the name; the primary domain was added to it.
    const std::string text = ReadWork("local@prim.test.grp");
    EXPECT_NE(text.find("; CrackMessage = Y\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("RemoteHost"), std::string::npos) << text;
    EXPECT_GE(lists_->FindList("local@prim.test"), 0);
    EXPECT_EQ(trees_, 1);
    EXPECT_TRUE(pending_.empty());
}

TEST_F(PaneCommandsGui, AGatewayStoreOnTheServerIsSavedWithoutAnyQuestion) {
    ctx_.hasSelection = false;
    auto result = std::make_shared<int>(-1);
    // A path on the server, not on the machine running the test. The last checks want it stored as
    // typed and no such folder made here.
    const std::string store = "/srv/quillon-work-test/gw-store/";
    ASSERT_TRUE(Drive([&] { *result = RunPaneCommand(CM_NEWGATEWAY, ctx_, nullptr); },
                      {Wait([] { return ModalSheet("Gateway Editor") != nullptr; }),
                       Do([store] {
                           ui::PropertySheet& s = *ModalSheet("Gateway Editor");
                           ui::Dialog& p = ShowSheetPage(s, 0);
                           testing::TypeInto(p, kGwNameEdit, "gw.test");
                           testing::TypeInto(p, kGwDirEdit, store);
                           // Leaving the page would ask to create a missing folder on the server.
                           s.SelectPage(1);
                           s.Click(ui::IDOK);
                       })}));
    EXPECT_EQ(*result, 1);
    EXPECT_EQ(plat::IniSectionNames(WorkDir() + "gateways.dat"), (std::vector<std::string>{"gw.test"}));
    EXPECT_NE(ReadWork("gateways.dat").find(store), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(store));
    EXPECT_EQ(dirty_, 1);
    EXPECT_EQ(trees_, 1);
}

TEST_F(PaneCommandsGui, ANewCatalogWithoutEntriesIsNotKept) {
    ctx_.hasSelection = false;
    auto result = std::make_shared<int>(-1);
    // Finds the catalog's plain dialog. A property sheet can pass the first cast too, so the
    // second one rules it out, and null tells the Wait to go on waiting.
    auto catalog = [] {
        auto* d = dynamic_cast<ui::Dialog*>(ui::Tk().ActiveModal());
        return d && dynamic_cast<ui::PropertySheet*>(d) == nullptr ? d : nullptr;
    };
    ASSERT_TRUE(Drive([&] { *result = RunPaneCommand(CM_NEWCATALOG, ctx_, nullptr); },
                      {Wait([&] { return catalog() != nullptr; }),
                       Do([&] {
                           testing::TypeInto(*catalog(), kCatalogNameEdit, "Books");
                           catalog()->Click(ui::IDOK);
                       })}));
    // The command still reports 1 and marks the work copy dirty, but with no entries there is no
    // catalog file, and so the tree is not rebuilt.
    EXPECT_EQ(*result, 1);
    EXPECT_EQ(CountWork(".cat"), 0);
    EXPECT_EQ(dirty_, 1);
    EXPECT_EQ(trees_, 0);
}

}  // namespace
}  // namespace qn::rc
