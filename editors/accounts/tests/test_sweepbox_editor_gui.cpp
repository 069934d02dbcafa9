// The Sweepbox sheet offscreen over a real SWEEPBOX.INI: the pages' rules,
// the routing rules made, renumbered and removed and read back by the
// collection's matcher, the logon stored scrambled and never shown, Cancel,
// and with QN_SCREENSHOTS a picture of every page.
// With QN_SWEEPBOX_APP set, SweepboxEditorGui.DriveForCollection sets up a
// running server's collection through the sheet (sweepbox_rules_e2e.py).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "editors/accounts/sweepbox_editor.h"
#include "editors/accounts/user_selection.h"
#include "foundation/codecs.h"
#include "foundation/setup.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/ui/tests/toolkit_fixture.h"
#include "server/collection/sweepbox_settings.h"

namespace {

namespace ui = plat::ui;
using namespace plat::ui::script;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Shares one settings object, a queue of user choices and a log of save notices among the tests.
// Each test builds its script of steps first; RunModal then opens the sheet and plays them, so
// whatever the steps capture by reference has to live until RunModal returns.
class SweepboxEditorGui : public ToolkitTest {
protected:
    // The Setup is made on the first call and kept, so dir counts only then and is ignored later.
    // The sheet and the checks after it thus work on the same object.
    qn::Setup& Settings(const std::string& dir = "") {
        if (!setup_)
            setup_ = std::make_unique<qn::Setup>(dir.empty() ? dir_ : dir, "Quillon test", qn::SetupHooks{},
                                                 qn::Setup::Start::AccessOnly);
        return *setup_;
    }
    // The callbacks hold the fixture, not the local context, so they stay valid when the context
    // is copied or moved into an editor.
    qn::SweepboxEditorContext Context() {
        qn::SweepboxEditorContext c;
        c.setup = &Settings();
        c.accounts = {"alice@a.test", "bob@a.test", "Quillon@a.test"};
        // Hands out the prepared answers front first. With the queue empty it returns nullopt; an
        // empty vector in the queue is a different answer, a selection with no names in it.
        c.chooseUsers = [this]() -> std::optional<std::vector<std::string>> {
            if (choices_.empty()) return std::nullopt;
            auto next = choices_.front();
            choices_.erase(choices_.begin());
            return next;
        };
        c.saved = [this](bool on) { saved_.push_back(on); };
        return c;
    }
    // Selecting comes before fetching, and tests that go to Sheet().Page(n) directly do so after
    // this has shown that page. The page asked for is returned even if the current one refuses to
    // be left, so CurrentPage is what tells where the sheet really is.
    ui::Dialog& Page(qn::SweepboxEditor& e, int index) {
        e.Sheet().SelectPage(index);
        return *e.Sheet().Page(index);
    }
    // Fills the rule controls and presses Add last. A null action leaves the list with nothing
    // selected. When Add is expected to open a message box or the user selection, this must be the
    // last call of its step, because the answer comes from a later step.
    static void AddRule(ui::Dialog& r, const char* action, int op, const std::string& value) {
        ui::ListData actions = r.List(qn::kSbActionsList);
        // A default action is already selected when the page opens, so it has to be cleared for
        // the "no action" case. The change is made on a copy of the list data and takes effect
        // with SetList.
        actions.selected.clear();
        if (action) actions.SelectText(action);
        r.SetList(qn::kSbActionsList, actions);
        r.Click(op);
        r.SetText(qn::kSbValueEdit, value);
        r.Click(qn::kSbAddRuleButton);
    }
    // Two steps: wait until a message box has text, then check its wording and press the button.
    // The arguments are captured by value because the steps run long after this function has
    // returned.
    static std::vector<Step> Answer(const std::string& part, int button = ui::IDOK) {
        return {Wait([] { return !ui::Tk().MessageBoxText().empty(); }), Do([part, button] {
                    EXPECT_TRUE(BoxShows(part)) << ui::Tk().MessageBoxText();
                    ui::Tk().AnswerMessageBox(button);
                })};
    }
    static void Append(std::vector<Step>& to, std::vector<Step> more) {
        for (Step& s : more) to.push_back(std::move(s));
    }
    std::string Ini() const { return Read("SWEEPBOX.INI"); }

    std::unique_ptr<qn::Setup> setup_;
    // Answers for chooseUsers, used up from the front.
    std::vector<std::vector<std::string>> choices_;
    // One entry per call of the saved callback, holding the flag it was given. It stays empty when
    // nothing was written.
    std::vector<bool> saved_;
};

TEST_F(SweepboxEditorGui, RoutingRulesAreWrittenAndMatchedByTheCollection) {
    // A rule carries its number twice, in the key and in brackets, so removing Rule0 must turn
    // "Rule1=[1]" into "Rule0=[0]". In these texts RT=2 goes with "don't deliver" and RT=1 with
    // "send message to".
    Write("SWEEPBOX.INI", "[Sweepbox]\r\nUseSweepbox=Yes\r\nHostName=pop.far.test\r\nUserName=" +
                              qn::ScrambleValue("sweep") + "\r\nPassword=" + qn::ScrambleValue("popsecret1") +
                              "\r\n[MailRouting]\r\nSection=Present\r\nRule0=[0] (RT=2) if address <contains> \"SPAM\" "
                              "then don't deliver message to that address.\r\n"
                              "Rule1=[1] (RT=2) if address <contains> \"junk\" then don't deliver message to that "
                              "address.\r\n");
    // Two answers for the two adds that pass the checks: first nobody, then two users. The three
    // refused adds before them must not ask for users, or the answers would be used up too early.
    choices_ = {{}, {"bob@a.test", "carol@far.test"}};
    qn::SweepboxEditor editor(Context(), nullptr);
    // Set in the first step and used by the later ones, so it lives outside the lambdas.
    ui::Dialog* r = nullptr;
    std::vector<Step> steps = {Do([&] {
        r = &Page(editor, 4);
        EXPECT_TRUE(r->Enabled(qn::kSbAddRuleButton));
        EXPECT_EQ(r->List(qn::kSbActionsList).SelectedText(), qn::kSbDontDeliver);
        AddRule(*r, qn::kSbSendTo, qn::kSbEqualRadio, "");
    })};
    Append(steps, Answer("You must supply a text string to compare to the address."));
    // The text is valid this time, so the missing action is what gets reported.
    steps.push_back(Do([&] { AddRule(*r, nullptr, qn::kSbEqualRadio, "team@a.test"); }));
    Append(steps, Answer("You must select an action to be performed."));
    // The value is stored between quotes in a one-line rule text, and '>' closes the comparison
    // there.
    steps.push_back(Do([&] { AddRule(*r, qn::kSbSendTo, qn::kSbEqualRadio, "a>b"); }));
    Append(steps, Answer("cannot hold blanks, '\"' or '>'"));
    steps.push_back(Do([&] {
        AddRule(*r, qn::kSbSendTo, qn::kSbEqualRadio, "team@a.test");   // selection cancelled: nothing
        EXPECT_EQ(r->List(qn::kSbRulesList).items.size(), 2u);
        ui::ListData rules = r->List(qn::kSbRulesList);
        rules.selected = {0};   // the SPAM rule goes
        r->SetList(qn::kSbRulesList, rules);
        r->Click(qn::kSbRemoveRuleButton);
        // The same rule again, now with the second answer. The junk rule has moved up to number 0
        // after the removal, so the new one becomes number 1.
        AddRule(*r, qn::kSbSendTo, qn::kSbEqualRadio, "team@a.test");
        EXPECT_EQ(r->List(qn::kSbRulesList).items,
                  (std::vector<std::string>{"[0] (RT=2) if address <contains> \"junk\" then don't deliver message "
                                            "to that address.",
                                            "[1] (RT=1) if address <is equal to> \"team@a.test\" then send message "
                                            "to {bob@a.test, carol@far.test}."}));
        editor.Sheet().Click(ui::IDOK);
    }));
    bool finished = false;
    // RunModal gives 1 when OK closed the sheet and 0 after Cancel.
    EXPECT_EQ(RunModal(editor, std::move(steps), finished), 1);
    EXPECT_TRUE(finished);
    // Checks the file itself: the surviving rule has the new number in both its key and its
    // brackets.
    EXPECT_TRUE(Has(Ini(), "[MailRouting]\r\nSection=Present\r\nRule0=[0] (RT=2)")) << Ini();
    std::string target;
    int rule = 0;
    qn::Setup& s = Settings();
    EXPECT_EQ(qn::MatchSweepboxRoute(s, "TEAM@a.test", target, qn::kRouteTargetCapacity, rule), qn::kRouteRedirect);
    EXPECT_EQ(target, "bob@a.test, carol@far.test");
    EXPECT_EQ(rule, 1);
    EXPECT_EQ(qn::MatchSweepboxRoute(s, "junkmail@a.test", target, qn::kRouteTargetCapacity, rule), qn::kRouteRemove);
    // The rule for SPAM was removed, and neither remaining rule fits this address.
    EXPECT_EQ(qn::MatchSweepboxRoute(s, "spam@a.test", target, qn::kRouteTargetCapacity, rule), qn::kRouteNone);
    // The pages that were not shown wrote nothing; the logon is untouched.
    EXPECT_EQ(s.GetSweepboxPassword(), "popsecret1");
    // Exactly one notice, with the engine on as the file had it.
    EXPECT_EQ(saved_, std::vector<bool>{true});
}

// On a full disk OK says so with the one failure sentence and the sheet
// stays open with what was typed; with room again OK writes it.
TEST_F(SweepboxEditorGui, OkOnAFullDiskKeepsTheSheetAndItsEdits) {
    const std::string before = "[Sweepbox]\r\nUseSweepbox=No\r\nHostName=pop.far.test\r\n";
    Write("SWEEPBOX.INI", before);
    qn::SweepboxEditor editor(Context(), nullptr);
    bool full = true;
    // Makes replacing SWEEPBOX.INI fail while full is true and leaves other files alone. The flag
    // is captured by reference so that a later step can make room again; the path is copied.
    plat::SetReplaceFault([&full, file = dir_ + "SWEEPBOX.INI"](const std::string& p) { return full && p == file; });
    std::vector<Step> steps = {Do([&] {
        Page(editor, 0).SetText(qn::kSbHostEdit, "pop2.far.test");
        editor.Sheet().Click(ui::IDOK);
    })};
    Append(steps, Answer("The settings could not be saved (is the disk full?)"));
    // OK is still inside its message box when the answer is given. The checks wait until the box
    // is gone.
    steps.push_back(Wait([] { return ui::Tk().MessageBoxText().empty(); }));
    steps.push_back(Do([&] {
        // The failed save left the old file whole, the typed host is still in the field, and no
        // notice went out.
        EXPECT_EQ(Ini(), before);
        EXPECT_EQ(editor.Sheet().Page(0)->Text(qn::kSbHostEdit), "pop2.far.test");
        EXPECT_TRUE(saved_.empty());
        full = false;
        editor.Sheet().Click(ui::IDOK);
    }));
    bool finished = false;
    EXPECT_EQ(RunModal(editor, std::move(steps), finished), 1);
    // The hook refers to the local flag, so it is taken out before the test ends.
    plat::SetReplaceFault(nullptr);
    EXPECT_TRUE(finished);
    EXPECT_EQ(Settings().GetSweepboxHostName(), "pop2.far.test");
}

// Leaving the account page is what checks it: a missing password switches the engine off quietly,
// a negative count becomes 0, and a size that is no number brings up a message box.
TEST_F(SweepboxEditorGui, AccountPageKeepsThePasswordHiddenAndSwitchesTheEngineOff) {
    Write("SWEEPBOX.INI", "[Sweepbox]\r\nUseSweepbox=No\r\n");
    qn::SweepboxEditor editor(Context(), nullptr);
    ui::Dialog* a = nullptr;
    std::vector<Step> steps = {Do([&] {
        a = &Page(editor, 0);
        EXPECT_FALSE(a->Enabled(qn::kSbHostEdit));
        // Engine off: the other pages open disabled.
        EXPECT_FALSE(Page(editor, 1).Enabled(qn::kSbHeaderList));
        a = &Page(editor, 0);
        a->Click(qn::kSbEnableCheck);
        EXPECT_TRUE(a->Enabled(qn::kSbHostEdit));
        EXPECT_FALSE(a->Enabled(qn::kSbCountEdit));   // only with mail left on the server
        a->Click(qn::kSbLeaveMailCheck);
        EXPECT_TRUE(a->Enabled(qn::kSbCountEdit));
        EXPECT_FALSE(a->Enabled(qn::kSbWarnLargeCheck));   // size 0: no large messages
        a->SetText(qn::kSbSizeEdit, "500");
        // Tells the page that the size changed, which is when it works out again whether the large
        // message warning applies.
        a->NotifyChanged(qn::kSbSizeEdit);
        EXPECT_TRUE(a->Enabled(qn::kSbWarnLargeCheck));
        a->SetText(qn::kSbHostEdit, "127.0.0.1");
        a->SetText(qn::kSbUserEdit, "sweep");
        // A negative count is not refused: it reads "0" once the page has been left, and
        // MaxUIDLCount=0 is what reaches the file.
        a->SetText(qn::kSbCountEdit, "-5");
        // No password stored or typed: the engine goes off when the page is left.
        ui::Dialog& p = Page(editor, 1);
        EXPECT_FALSE(p.Enabled(qn::kSbHeaderList));
        a = &Page(editor, 0);
        EXPECT_FALSE(a->Checked(qn::kSbEnableCheck));
        EXPECT_EQ(a->Text(qn::kSbCountEdit), "0");
        // The engine was switched off on leaving, so this click turns it on again; the password
        // typed next lets it stay on.
        a->Click(qn::kSbEnableCheck);
        a->SetText(qn::kSbPasswordEdit, "popsecret1");
        a->SetText(qn::kSbSizeEdit, "big");
        editor.Sheet().SelectPage(1);
    })};
    Append(steps, Answer("The size limit must be a whole number."));
    steps.push_back(Do([&] {
        // A valid size lets the page be left this time.
        a->SetText(qn::kSbSizeEdit, "500");
        ui::Dialog& p = Page(editor, 1);
        EXPECT_TRUE(p.Enabled(qn::kSbHeaderList));
        // Header names are stored in upper case with a colon, so this one comes back as
        // "RESENT-TO:". That is also why the file is searched for "RECEIVED:" further down.
        p.SetText(qn::kSbNewHeaderCombo, "resent-to");
        p.Click(qn::kSbAddHeaderButton);
        p.SetText(qn::kSbNewHeaderCombo, "Received");   // never parsed for recipients
        p.Click(qn::kSbAddHeaderButton);
        editor.Sheet().Click(ui::IDOK);
    }));
    bool finished = false;
    EXPECT_EQ(RunModal(editor, std::move(steps), finished), 1);
    EXPECT_TRUE(finished);
    const std::string ini = Ini();
    // Neither the password nor the user name may stand in the file as typed, while the getters
    // must still give back the plain values.
    EXPECT_FALSE(Has(ini, "popsecret1")) << ini;
    EXPECT_FALSE(Has(ini, "UserName=sweep")) << ini;
    qn::Setup& s = Settings();
    EXPECT_EQ(s.GetSweepboxPassword(), "popsecret1");
    EXPECT_EQ(s.GetSweepboxUserName(), "sweep");
    // The default passed is "No", so true can come only from a Yes in the file.
    EXPECT_TRUE(s.GetYesNoInFile("Sweepbox", "UseSweepbox", "No", "SWEEPBOX.INI"));
    EXPECT_TRUE(Has(ini, "MaxUIDLCount=0\r\n")) << ini;
    EXPECT_TRUE(Has(ini, "MaxMessageSize=500\r\n")) << ini;
    EXPECT_EQ(s.LoadParseHeaders().back(), "RESENT-TO:");
    EXPECT_FALSE(Has(ini, "RECEIVED:")) << ini;

    // Opened again the password field is empty; leaving it so keeps the stored one.
    qn::SweepboxEditor again(Context(), nullptr);
    steps = {Do([&] {
        ui::Dialog& a2 = Page(again, 0);
        EXPECT_EQ(a2.Text(qn::kSbPasswordEdit), "");
        EXPECT_TRUE(a2.Checked(qn::kSbEnableCheck));
        // Leaves the account page with its password field empty. Earlier that switched the engine
        // off; now a stored password exists, so the engine must stay on.
        Page(again, 1);
        again.Sheet().Click(ui::IDOK);
    })};
    EXPECT_EQ(RunModal(again, std::move(steps), finished), 1);
    EXPECT_EQ(s.GetSweepboxPassword(), "popsecret1");
    EXPECT_TRUE(s.GetYesNoInFile("Sweepbox", "UseSweepbox", "No", "SWEEPBOX.INI"));
}

TEST_F(SweepboxEditorGui, PageRulesAndCancelWritesNothing) {
    // The comment line and the order of the keys matter here: after Cancel the file must equal
    // this text byte for byte. The engine is on with a full logon.
    const std::string fixture = "; collection settings\r\n[Sweepbox]\r\nUseSweepbox=Yes\r\nHostName=pop.far.test\r\n"
                                "UserName=" + qn::ScrambleValue("sweep") + "\r\nPassword=" +
                                qn::ScrambleValue("popsecret1") + "\r\nStripFromLeft=Yes\r\n";
    Write("SWEEPBOX.INI", fixture);
    qn::SweepboxEditor editor(Context(), nullptr);
    std::vector<Step> steps = {Do([&] {
        ui::Dialog& pr = Page(editor, 3);
        EXPECT_TRUE(pr.Checked(qn::kSbStripLeftCheck));
        pr.Click(qn::kSbStripMiddleCheck);   // anywhere clears and disables left and right
        EXPECT_FALSE(pr.Checked(qn::kSbStripLeftCheck));
        EXPECT_FALSE(pr.Enabled(qn::kSbStripLeftCheck));
        // Turning the middle option off enables the left one again but does not bring back its
        // tick.
        pr.Click(qn::kSbStripMiddleCheck);
        EXPECT_TRUE(pr.Enabled(qn::kSbStripLeftCheck));
        EXPECT_FALSE(pr.Checked(qn::kSbStripLeftCheck));
        EXPECT_FALSE(pr.Enabled(qn::kSbReplaceEdit));
        ui::Dialog& nm = Page(editor, 2);
        EXPECT_FALSE(nm.Enabled(qn::kSbTriggerCheck));
        // The trigger has two stages: the real name option enables its check box, and the edit
        // field still stays disabled.
        nm.Click(qn::kSbRealNameCheck);
        EXPECT_TRUE(nm.Enabled(qn::kSbTriggerCheck));
        EXPECT_FALSE(nm.Enabled(qn::kSbTriggerEdit));
        ui::Dialog& pa = Page(editor, 1);
        pa.SetText(qn::kSbDedupeCombo, "");
        editor.Sheet().SelectPage(2);   // dedupe on without a header: "Message-ID" back, the page stays once
        EXPECT_EQ(editor.Sheet().CurrentPage(), 1);
        EXPECT_EQ(pa.Text(qn::kSbDedupeCombo), "Message-ID");
        // Page 1 can be left now because the header was put back. Ticking the extra copies without
        // a directory then keeps this page from being left quietly.
        Page(editor, 6).Click(qn::kSbSaveCheck);
        editor.Sheet().SelectPage(5);
    })};
    Append(steps, Answer("You must name the directory for the extra copies."));
    steps.push_back(Do([&] {
        // The three tries go through the path checks in turn: empty, not a full path, then a full
        // path that doesn't exist.
        editor.Sheet().Page(6)->SetText(qn::kSbSavePathEdit, "relative/dir");
        editor.Sheet().SelectPage(5);
    }));
    Append(steps, Answer("must be a full path"));
    steps.push_back(Do([&] {
        editor.Sheet().Page(6)->SetText(qn::kSbSavePathEdit, dir_ + "COPIES");
        editor.Sheet().SelectPage(5);
    }));
    Append(steps, Answer("The security storage directory doesn't exist.", ui::IDYES));
    steps.push_back(Do([&] {
        // Yes creates the directory at once, while the sheet is still open, so the Cancel that
        // follows does not undo it.
        EXPECT_TRUE(std::filesystem::is_directory(dir_ + "COPIES"));
        editor.Sheet().Click(ui::IDCANCEL);
    }));
    bool finished = false;
    EXPECT_EQ(RunModal(editor, std::move(steps), finished), 0);
    EXPECT_TRUE(finished);
    EXPECT_EQ(Ini(), fixture);
    EXPECT_TRUE(saved_.empty());
}

// Run by sweepbox_rules_e2e.py against a running server's application
// directory: the whole collection set up through the sheet, the rule's
// recipient chosen in the real user selection dialog.
TEST_F(SweepboxEditorGui, DriveForCollection) {
    const char* app = std::getenv("QN_SWEEPBOX_APP");
    if (!app) GTEST_SKIP() << "QN_SWEEPBOX_APP not set";
    qn::SweepboxEditorContext c;
    // The first Settings call of this test, so the server's directory is the one that counts.
    // chooseUsers is left unset, which is why the real selection dialog opens.
    c.setup = &Settings(app);
    c.accounts = {"alice@a.test", "bob@a.test"};
    qn::SweepboxEditor editor(std::move(c), nullptr);
    std::vector<Step> steps = {Do([&] {
        ui::Dialog& a = Page(editor, 0);
        // A click toggles, so this expects the engine to be off in the directory it is given.
        a.Click(qn::kSbEnableCheck);
        a.SetText(qn::kSbHostEdit, "127.0.0.1");
        a.SetText(qn::kSbUserEdit, "sweep");
        a.SetText(qn::kSbPasswordEdit, std::getenv("QN_SWEEPBOX_PASSWORD"));
        ui::Dialog& p = Page(editor, 1);
        p.Click(qn::kSbDefaultHeadersButton);
        ui::Dialog& r = Page(editor, 4);
        AddRule(r, qn::kSbSendTo, qn::kSbEqualRadio, "team@a.test");   // opens the user selection
    }),
                               Wait([] { return FindDialog("User Selection") != nullptr; }), Do([] {
                                   // The dialog is looked up again by its title, since it is a
                                   // window of its own and not a page of the sheet.
                                   ui::Dialog& d = *FindDialog("User Selection");
                                   ui::ListData a = d.List(qn::kSelAvailable);
                                   a.SelectText("bob@a.test");
                                   d.SetList(qn::kSelAvailable, a);
                                   d.Click(qn::kSelAddSelected);
                                   d.Click(ui::IDOK);
                               }),
                               Do([&] {
                                   // The rule is in the list only after the dialog was closed with
                                   // OK. One item also means that there were no rules at the
                                   // start.
                                   EXPECT_EQ(editor.Sheet().Page(4)->List(qn::kSbRulesList).items.size(), 1u);
                                   editor.Sheet().Click(ui::IDOK);
                               })};
    bool finished = false;
    EXPECT_EQ(RunModal(editor, std::move(steps), finished), 1);
    EXPECT_TRUE(finished);
}

TEST_F(SweepboxEditorGui, Screenshots) {
    QN_PICTURES_ONLY();
    // The engine is on with a complete logon, and headers and rules are stored, so that the pages
    // have something to show in the pictures.
    Write("SWEEPBOX.INI", "[Sweepbox]\r\nUseSweepbox=Yes\r\nHostName=pop.far.test\r\nUserName=" +
                              qn::ScrambleValue("sweep") + "\r\nPassword=" + qn::ScrambleValue("popsecret1") +
                              "\r\n[ParseHeaders]\r\nSection=Present\r\nHdr0=X-RCPT-TO:\r\nHdr1=TO:\r\nHdr2=CC:\r\n"
                              "[MailRouting]\r\nSection=Present\r\nRule0=[0] (RT=1) if address <is equal to> "
                              "\"team@a.test\" then send message to {bob@a.test, carol@a.test}.\r\n"
                              "Rule1=[1] (RT=2) if address <contains> \"spam\" then don't deliver message to that "
                              "address.\r\n");
    qn::SweepboxEditor editor(Context(), nullptr);
    ShootPages(Album("sweepbox_settings"), editor);
}

}  // namespace
