// The mailing-list editor's sheet offscreen: a new list written in the save
// order with its members after the empty line, an existing file read and
// written back (member tails, modes, "[trash]", the scrambled password, the
// last To: choice), renaming, the checks of the pages, Cancel, and with
// QN_SCREENSHOTS set a picture of every page.
#include <gtest/gtest.h>

#include <filesystem>

#include "editors/accounts/list_editor.h"
#include "foundation/codecs.h"
#include "platform/ui/tests/toolkit_fixture.h"

namespace {

namespace ui = plat::ui;
using namespace plat::ui::script;

// The editor reaches the outside through callbacks, and the fixture replaces each with a fake that
// records its call. The store fake also writes the file, so that a test can read back what was
// saved.
class ListEditorGui : public ToolkitTest {
protected:
    qn::ListEditorContext Context() {
        qn::ListEditorContext c;
        c.appDir = dir_;
        c.primaryDomain = "d.test";
        c.domains = {"d.test", "other.test"};
        // Entries carry a display name after the address. Members are picked in this form but
        // saved as the bare address.
        c.accounts = {"carol@d.test (Carol Chen)", "dave@d.test (Dave Dunn)"};
        c.gatewayName = "smart.d.test";
        c.confTimeToLive = "7200";
        c.setConfTimeToLive = [this](const std::string& v) { ttl_ = v; };
        // These three compare whole addresses. The name checks below type just "carol", "taken" or
        // "alias", and the clash appears once the list's domain d.test is added.
        c.isAccount = [](std::string_view a) { return a == "carol@d.test"; };
        c.isList = [](std::string_view a) { return a == "taken@d.test"; };
        c.isAlias = [](std::string_view a) { return a == "alias@d.test"; };
        c.sendWelcome = [this](const std::string& m, const std::string& l) { welcomes_.push_back(m + " " + l); };
        // An empty from means the list had no file yet. The old file is removed before the new one
        // is written, because from and to are equal when the name did not change; the other order
        // would delete what was just saved.
        c.store = [this](const std::string& from, const std::string& to, const std::string& text) {
            // Fails before anything is recorded or touched, so the old list file survives and
            // stored_ counts successful saves.
            if (full_) return false;
            stored_.push_back(from + " -> " + to);
            if (!from.empty()) std::filesystem::remove(dir_ + from + ".grp");
            Write(to + ".grp", text);
            return true;
        };
        c.editFile = [this](const std::string& path) { edited_.push_back(path); };
        return c;
    }
    ui::Dialog& Page(qn::ListEditor& e, int index) {
        e.Sheet().SelectPage(index);
        return *e.Sheet().Page(index);
    }
    std::string ttl_;
    // Each entry is one call flattened to text, in call order: "member list" for a welcome, "from
    // -> to" for a save, the path for a file handed to the text editor.
    std::vector<std::string> welcomes_, stored_, edited_;
    bool full_ = false;   // the list file cannot be written
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(ListEditorGui, NewListIsWrittenInTheSaveOrderWithItsMembersLast) {
    // The file exists before its name is typed on the support files page, and that is what makes
    // its button offer editing there instead of creating.
    Write("staff.head", "-- header --\r\n");
    qn::ListEditor editor(Context(), "", nullptr);
    bool finished = false;
    // The whole script is a single step because no box is expected; one that appeared would have
    // nobody to answer it.
    int result = RunModal(editor,
                          {Do([&] {
                               ui::Dialog& o = Page(editor, 0);
                               EXPECT_EQ(o.List(qn::kListDomainCombo).SelectedText(), "d.test");
                               o.SetText(qn::kListNameEdit, "staff");
                               o.NotifyChanged(qn::kListNameEdit);
                               EXPECT_EQ(o.Text(qn::kListCaptionCheck), "Include \"staff List Member\" In TO: Field");
                               ui::Dialog& m = Page(editor, 1);
                               m.SetText(qn::kListMemberCombo, "dave@d.test (Dave Dunn)");
                               m.Click(qn::kListAddButton);
                               // The radio sets the mode of the member added next. Dave went in
                               // before as normal and Erin follows as digest, which the file marks
                               // with a leading exclamation mark.
                               m.Click(qn::kListDigestRadio);
                               m.SetText(qn::kListMemberCombo, "erin@x.test");
                               m.Click(qn::kListAddButton);
                               // A wildcard is always post only.
                               m.SetText(qn::kListMemberCombo, "*@y.test");
                               m.Click(qn::kListAddButton);
                               EXPECT_TRUE(m.Checked(qn::kListPostOnlyRadio));
                               // Differs from the first member in case alone, so duplicates must
                               // be found without regard to case. Four clicks on Add end in three
                               // rows, and no box is shown.
                               m.SetText(qn::kListMemberCombo, "DAVE@d.test");   // already there: nothing
                               m.Click(qn::kListAddButton);
                               EXPECT_EQ(m.ListViewOf(qn::kListMemberView)->RowCount(), 3);
                               EXPECT_EQ(m.Text(qn::kListCountLabel), "3 members");
                               ui::Dialog& s = Page(editor, 4);
                               s.SetText(qn::kListHeaderEdit, dir_ + "staff.head");
                               s.NotifyChanged(qn::kListHeaderEdit);
                               // The label follows the disk: the header file named above exists,
                               // the footer field is empty.
                               EXPECT_EQ(s.Text(qn::kListHeaderEditButton), "Ed&it");
                               EXPECT_EQ(s.Text(qn::kListFooterEditButton), "Crea&te");
                               ui::Dialog& d = Page(editor, 7);
                               // A digest needs an hour as well as its half of the day. Nine and
                               // Am together pass the check; Am alone is refused in the table of
                               // cases further down.
                               d.Click(qn::kListDigestCheck);
                               d.Click(qn::kListNineCheck);
                               d.Click(qn::kListAmCheck);
                               ui::Dialog& sec = Page(editor, 6);
                               sec.SetText(qn::kListPasswordEdit, "list secret");
                               editor.Sheet().Click(ui::IDOK);
                           })},
                          finished);
    EXPECT_TRUE(finished);
    EXPECT_EQ(result, 1);
    // The empty old name shows as the space before the arrow, which marks a list that had no file.
    EXPECT_EQ(stored_, (std::vector<std::string>{" -> staff@d.test"}));
    // Members of a list that had no file get their welcome once it exists.
    EXPECT_EQ(welcomes_, (std::vector<std::string>{"dave@d.test staff@d.test", "erin@x.test staff@d.test",
                                                   "*@y.test staff@d.test"}));
    // No step edits this value. It is handed back through its setter on saving just as the context
    // supplied it.
    EXPECT_EQ(ttl_, "7200");
    const std::string file = Read("staff@d.test.grp");
    // Searching backwards from position 0 can match at the very start alone, so this tests for a
    // prefix.
    EXPECT_EQ(file.rfind("# Mailing List Definition Table\r\n#\r\n", 0), 0u) << file;
    // Compared as one unbroken block, so a moved, missing or extra line fails. The header file has
    // its line while the unset footer has none, RemoteHost comes from the context's gateway name,
    // and the password is expected in the scrambled form. The empty line at the end separates
    // settings from members.
    const std::string settings =
        "; Private = N\r\n; AllowExpn = Y\r\n; ListNameInSubject = Y\r\n; ThreadNumbersInSubject = Y\r\n"
        "; UseMemberNames = Y\r\n; UseListName = N\r\n; UseStandardName = N\r\n; InsertCaption = Y\r\n"
        "; MaxMessageSize = 0\r\n; PrecedenceLevel = 80\r\n"
        "; Subscribe = Y\r\n; AuthSubscribe = N\r\n; AuthAutoSubscribe = N\r\n; Unsubscribe = Y\r\n"
        "; AuthUnsubscribe = N\r\n; AuthAutoUnsubscribe = N\r\n"
        "; CrackMessage = Y\r\n; RoutingLimit = 0\r\n; ForceUniqueId = Y\r\n; RemoteHost = smart.d.test\r\n"
        "; IgnoreRcptErrors = N\r\n"
        "; UseHeader = " + dir_ + "staff.head\r\n"
        "; Notifications-To = [trash]\r\n; SubscribeNote = N\r\n; UnsubscribeNote = N\r\n; MsgTooBigNote = N\r\n"
        "; InformNonMember = N\r\n; SendStatusMessages = Y\r\n"
        "; PasswordPost = N\r\n; ListPassword = " + qn::ScrambleValue("list secret") + "\r\n; MaxMembers = 0\r\n"
        "; EnableDigest = Y\r\n; ForceDigestUse = N\r\n; HtmlDigests = N\r\n; ArchiveDigest = N\r\n"
        "; DigestMbf = DIGEST\r\n; Nine = Y\r\n; Twelve = N\r\n; Three = N\r\n; Six = N\r\n; Am = Y\r\n; Pm = N\r\n"
        "; MaxMessageCount = 0\r\n; MaxLineCount = 0\r\n"
        "; AutoPrune = N\r\n; DefaultMode = Normal\r\n\r\n";
    // Has to stop the test on failure: the line below adds to the position found, and a failed
    // search would give a meaningless offset.
    ASSERT_TRUE(Has(file, settings)) << file;
    const std::string members = file.substr(file.find(settings) + settings.size());
    // An exact comparison of all that follows the empty line, in the order of adding. The mode is
    // one leading character: none for normal, ! for digest, $ for post only.
    EXPECT_EQ(members, "dave@d.test\r\n!erin@x.test\r\n$*@y.test\r\n");
}

TEST_F(ListEditorGui, ExistingListReadsBackAndSavesItsOwnValues) {
    // The input is untidy on purpose: Yes beside Y, two To: choices both switched on, a mode in
    // mixed case, an unknown key, a display name after a member and a member called Quillon.
    Write("team@d.test.grp", "# old comment\r\n"
                             "; UseMemberNames = Y\r\n"
                             "; UseListName = Yes\r\n"
                             "; Notifications-To = [trash]\r\n"
                             "; ListPassword = " + qn::ScrambleValue("pw1") + "\r\n"
                             "; PasswordPost = Y\r\n"
                             "; DefaultMode = Read Only\r\n"
                             "; Unknown = kept nowhere\r\n"
                             "\r\n"
                             "alice@d.test (Alice Example)\r\n"
                             "!bob@d.test\r\n"
                             "Quillon@d.test\r\n");
    qn::ListEditor editor(Context(), "team@d.test", nullptr);
    bool finished = false;
    RunModal(editor,
             {Do([&] {
                  ui::Dialog& o = Page(editor, 0);
                  EXPECT_TRUE(o.Checked(qn::kListToListRadio));   // the later Yes
                  EXPECT_FALSE(o.Checked(qn::kListToMemberRadio));
                  ui::Dialog& m = Page(editor, 1);
                  ui::ListView& v = *m.ListViewOf(qn::kListMemberView);
                  // Three member lines but two rows: the Quillon address is not shown as a member.
                  // The ASSERT guards the cell reads below.
                  ASSERT_EQ(v.RowCount(), 2);
                  EXPECT_EQ(v.Cell(0, 0), "alice@d.test");
                  // Column 0 holds the bare address and column 1 the mode, decoded here from the
                  // leading exclamation mark.
                  EXPECT_EQ(v.Cell(1, 1), "Digest");
                  // Comes from DefaultMode = Read Only. Nothing changes it before the Add below,
                  // so the new member is saved with the ^ of read only.
                  EXPECT_TRUE(m.Checked(qn::kListReadOnlyRadio));
                  ui::Dialog& sec = Page(editor, 6);
                  EXPECT_EQ(sec.Text(qn::kListPasswordEdit), "");   // never shown
                  // The field is empty but the list has a password, and its presence is what
                  // enables this box. A maintainer must not tie the box to the field's text.
                  EXPECT_TRUE(sec.Enabled(qn::kListPasswordPostCheck));
                  // Adding to a list that has its file sends the welcome at once.
                  m.SetText(qn::kListMemberCombo, "new@d.test");
                  m.Click(qn::kListAddButton);
                  // Checked before OK is clicked. A list without a file holds its welcomes back
                  // until the first save instead.
                  EXPECT_EQ(welcomes_, (std::vector<std::string>{"new@d.test team@d.test"}));
                  editor.Sheet().Click(ui::IDOK);
              })},
             finished);
    EXPECT_TRUE(finished);
    const std::string file = Read("team@d.test.grp");
    // Values come back in the editor's own form: Yes turns into Y, the mode is in lower case, and
    // the To: choice that lost is written as N so that the file no longer contradicts itself.
    for (const char* line : {"; UseListName = Y\r\n", "; UseMemberNames = N\r\n", "; Notifications-To = [trash]\r\n",
                             "; PasswordPost = Y\r\n", "; DefaultMode = read only\r\n"})
        EXPECT_TRUE(Has(file, line)) << line << file;
    // Left untouched, the empty password field means "keep": the stored value is written again and
    // not cleared.
    EXPECT_TRUE(Has(file, "; ListPassword = " + qn::ScrambleValue("pw1") + "\r\n")) << file;
    // The file is rebuilt from the settings the editor knows, so comments and unknown keys do not
    // survive a save.
    EXPECT_FALSE(Has(file, "old comment"));
    EXPECT_FALSE(Has(file, "Unknown"));
    // The doubled line end anchors the match at the start of the member part. Alice has lost her
    // display name, and no Quillon line stands between the others.
    EXPECT_TRUE(Has(file, "\r\n\r\nalice@d.test\r\n!bob@d.test\r\n^new@d.test\r\n")) << file;
}

// A list file that cannot be written is told with the one failure sentence
// and the sheet stays open with what was typed; with room again OK saves it.
TEST_F(ListEditorGui, OkOnAFullDiskKeepsTheSheetAndItsEdits) {
    const std::string before = "; Private = Y\r\n\r\nalice@d.test\r\n";
    Write("team@d.test.grp", before);
    qn::ListEditor editor(Context(), "team@d.test", nullptr);
    // Set before the sheet opens, so the first OK meets the failure; the step after the box clears
    // it.
    full_ = true;
    bool finished = false;
    const int result = RunModal(
        editor,
        {Do([&] {
             ui::Dialog& m = Page(editor, 1);
             m.SetText(qn::kListMemberCombo, "new@d.test");
             m.Click(qn::kListAddButton);
             editor.Sheet().Click(ui::IDOK);
         }),
         Wait([] { return BoxShows("The settings could not be saved (is the disk full?)"); }),
         Do([] { ui::Tk().AnswerMessageBox(ui::IDOK); }),
         Wait([] { return ui::Tk().MessageBoxText().empty(); }),   // the failed OK has returned
         Do([&] {
             EXPECT_EQ(Read("team@d.test.grp"), before);
             // Alice and the member just added. The failed save must neither reload the list from
             // disk nor drop the new row.
             EXPECT_EQ(editor.Sheet().Page(1)->ListViewOf(qn::kListMemberView)->RowCount(), 2);
             full_ = false;
             editor.Sheet().Click(ui::IDOK);
         })},
        finished);
    EXPECT_TRUE(finished);
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(Has(Read("team@d.test.grp"), "new@d.test")) << Read("team@d.test.grp");
}

TEST_F(ListEditorGui, RenamingMovesTheListAndCancelWritesNothing) {
    // The Private setting and one member are there to show, after the rename, that the content
    // moved along with the name.
    Write("team@d.test.grp", "; Private = Y\r\n\r\nalice@d.test\r\n");
    {
        // The cancelled editor lives in its own block and is gone before the second one opens the
        // same file.
        qn::ListEditor editor(Context(), "team@d.test", nullptr);
        bool finished = false;
        EXPECT_EQ(RunModal(editor,
                           {Do([&] {
                               // No change notice is sent here, and the second editor does the
                               // same, so OK has to take the name from the field itself.
                               Page(editor, 0).SetText(qn::kListNameEdit, "crew");
                               editor.Sheet().Click(ui::IDCANCEL);
                           })},
                           finished),
                  0);
        EXPECT_TRUE(stored_.empty());
    }
    qn::ListEditor editor(Context(), "team@d.test", nullptr);
    bool finished = false;
    RunModal(editor,
             {Do([&] {
                 ui::Dialog& o = Page(editor, 0);
                 o.SetText(qn::kListNameEdit, "crew");
                 // A copy of the combo's data: choosing the domain in it has no effect on the page
                 // until SetList puts it back.
                 ui::ListData d = o.List(qn::kListDomainCombo);
                 d.SelectText("other.test");
                 o.SetList(qn::kListDomainCombo, d);
                 editor.Sheet().Click(ui::IDOK);
             })},
             finished);
    // One save under both changes, the name and the domain. The old file goes because the store
    // callback is told where the list came from.
    EXPECT_EQ(stored_, (std::vector<std::string>{"team@d.test -> crew@other.test"}));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "team@d.test.grp"));
    const std::string file = Read("crew@other.test.grp");
    EXPECT_TRUE(Has(file, "; Private = Y\r\n"));
    EXPECT_TRUE(Has(file, "\r\n\r\nalice@d.test\r\n"));
}

// Each case: a page, what is typed there, the message the check shows.
TEST_F(ListEditorGui, ChecksRefuseWhatTheEngineCannotUse) {
    struct Case {
        int page;
        // The page is passed in by the step, so a case can click and type on it without knowing
        // the editor.
        std::function<void(ui::Dialog&)> set;
        std::string message;
    };
    // Builds a case's action from a name. The inner lambda keeps its own copy, since the parameter
    // is gone by the time the action runs.
    auto name = [](std::string n) { return [n](ui::Dialog& p) { p.SetText(qn::kListNameEdit, n); }; };
    const std::vector<Case> cases = {
        {0, name(""), "You must supply a name for this mailing list."},
        {0, name("my list"), "can't contain space characters"},
        {0, name("../etc"), "can't contain the characters"},
        {0, name("ProcNow"), "reserved for Quillon"},
        {0, name("carol"), "conflicts with an account"},
        {0, name("taken"), "conflicts with another mailing list"},
        {0, name("alias"), "conflicts with an account or mailing list alias"},
        {0, [](ui::Dialog& p) { p.SetText(qn::kListMaxSizeEdit, "1x"); }, "maximum message size must be a whole"},
        {0, [](ui::Dialog& p) { p.SetText(qn::kListReplyCombo, "nobody"); }, "Please use a complete email address."},
        {2, [](ui::Dialog& p) { p.Click(qn::kListRouteRadio), p.SetText(qn::kListHostEdit, ""); },
         "You must supply a host name"},
        {4, [this](ui::Dialog& p) { p.SetText(qn::kListWelcomeEdit, dir_ + "missing.wel"); },
         "The welcome file you have specified doesn't exist"},
        {4, [this](ui::Dialog& p) { p.SetText(qn::kListFooterEdit, dir_ + "missing.ftr"); },
         "header/footer information cannot be accessed"},
        {5, [](ui::Dialog& p) { p.SetText(qn::kListNotesToCombo, "admin"); }, "Please use a complete email address."},
        {6, [](ui::Dialog& p) { p.Click(qn::kListModeratedCheck); }, "you must enter the email address of the moderator"},
        {6, [](ui::Dialog& p) { p.Click(qn::kListModeratedCheck), p.SetText(qn::kListModeratorCombo, "Team@d.test"); },
         "The moderator can't be the list itself."},
        {7, [](ui::Dialog& p) { p.Click(qn::kListDigestCheck), p.Click(qn::kListAmCheck); },
         "You must select at least one delivery hour"},
    };
    // File and editor are new for each case, so a field spoiled by one cannot set off the message
    // expected by the next.
    for (const Case& c : cases) {
        Write("team@d.test.grp", "\r\nalice@d.test\r\n");
        qn::ListEditor editor(Context(), "team@d.test", nullptr);
        bool finished = false;
        int result = RunModal(editor,
                              {Do([&] {
                                   c.set(Page(editor, c.page));
                                   editor.Sheet().Click(ui::IDOK);
                               }),
                               Wait([] { return !ui::Tk().MessageBoxText().empty(); }),
                               Do([&] {
                                   EXPECT_TRUE(BoxShows(c.message)) << ui::Tk().MessageBoxText();
                                   ui::Tk().AnswerMessageBox(ui::IDOK);
                               }),
                               Do([&] {
                                   // After the box is answered the sheet must still be open on the
                                   // page that holds the bad value, ready for correction.
                                   EXPECT_EQ(editor.Sheet().CurrentPage(), c.page) << c.message;
                                   editor.Sheet().Click(ui::IDCANCEL);
                               })},
                              finished);
        EXPECT_TRUE(finished) << c.message;
        EXPECT_EQ(result, 0) << c.message;
        // stored_ lasts for the whole test, so this also confirms that no earlier case saved
        // anything.
        EXPECT_TRUE(stored_.empty()) << c.message;
        EXPECT_EQ(Read("team@d.test.grp"), "\r\nalice@d.test\r\n");
    }
}

TEST_F(ListEditorGui, MembersPageRulesAndTheEveryoneList) {
    // Subscribe is on in the file although this list does not allow it, so the test can tell a
    // forced value from one merely read.
    Write("Everyone@d.test.grp", "; Subscribe = Y\r\n\r\nalice@d.test\r\n");
    qn::ListEditor editor(Context(), "Everyone@d.test", nullptr);
    bool finished = false;
    RunModal(editor,
             {Do([&] {
                 // The Everyone list is recognised by its name, so the name is locked; adding
                 // members by hand is locked on the next page as well.
                 EXPECT_FALSE(Page(editor, 0).Enabled(qn::kListNameEdit));
                 ui::Dialog& m = Page(editor, 1);
                 EXPECT_FALSE(m.Enabled(qn::kListAddButton));
                 EXPECT_FALSE(m.Enabled(qn::kListMemberCombo));
                 ui::Dialog& s = Page(editor, 3);
                 // Shown as off in spite of the file, and disabled so that it cannot be switched
                 // back on.
                 EXPECT_FALSE(s.Checked(qn::kListSubscribeCheck));
                 EXPECT_FALSE(s.Enabled(qn::kListSubscribeCheck));
                 editor.Sheet().Click(ui::IDOK);
             })},
             finished);
    const std::string file = Read("Everyone@d.test.grp");
    // Saving without any edit corrects the file from Y to N, while the member line is carried over
    // unchanged.
    EXPECT_TRUE(Has(file, "; Subscribe = N\r\n")) << file;
    EXPECT_TRUE(Has(file, "\r\n\r\nalice@d.test\r\n"));
}

TEST_F(ListEditorGui, SupportFileEditCreatesItsTemplate) {
    Write("team@d.test.grp", "\r\n");
    qn::ListEditor editor(Context(), "team@d.test", nullptr);
    // Answers the file dialog with a fixed path instead of showing it. The list names no header
    // file yet, so the button has to ask where to put one.
    ui::Tk().fileDialogOverride = [this](const std::string&) { return std::optional<std::string>(dir_ + "t.ftr"); };
    bool finished = false;
    RunModal(editor,
             {Do([&] {
                 Page(editor, 4).Click(qn::kListHeaderEditButton);
                 // The template is written when the button is clicked and is not part of the
                 // list's own save, so it stays on disk after Cancel.
                 editor.Sheet().Click(ui::IDCANCEL);
             })},
             finished);
    // The override belongs to the shared toolkit and holds this, so it has to be cleared before
    // the fixture goes away.
    ui::Tk().fileDialogOverride = nullptr;
    // The chosen path is passed on to the text editor callback once, after the dialog.
    EXPECT_EQ(edited_, (std::vector<std::string>{dir_ + "t.ftr"}));
    const std::string head = Read("t.ftr");
    // Takes the first line alone. It starts with the list's name without its domain: the 6
    // characters of --team and 63 dashes make a rule of 69.
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "--team" + std::string(63, '-'));
    EXPECT_TRUE(Has(head, "--POWERED BY QUILLON!"));
}

TEST_F(ListEditorGui, Screenshots) {
    QN_PICTURES_ONLY();
    // A moderator and members in two modes give the security and member pages something to show.
    Write("team@d.test.grp", "; Moderated = Y\r\n; Moderator = carol@d.test\r\n\r\nalice@d.test\r\n!bob@d.test\r\n");
    Write("public.cat", "");
    Write("digest.mbf", "");
    qn::ListEditor editor(Context(), "team@d.test", nullptr);
    ShootPages(Album("list_editor"), editor);
}

}  // namespace
