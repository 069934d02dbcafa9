// The rule editor's windows driven as a user would: rules built with the
// wizard (every condition and action kind), every parameter form through its
// dialog and the file and back, the rule list's commands, refused input, and
// saving with the semaphore and the exit status of the program. Under Xvfb
// (QN_SCREENSHOTS) every window is pictured into screenshots/sifter/.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "filtereditor/sifter_dialogs.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/mutex.h"
#include "platform/ui/instance_presence.h"
#include "platform/ui/tests/toolkit_fixture.h"
#include "platform/window.h"


namespace {

namespace fs = std::filesystem;
namespace ui = plat::ui;
using namespace plat::ui::script;
using qn::RuleLink;

// The built program itself: the second-start test runs it, and the other tests pass its path where
// the program would pass its own.
const std::string kProgram = std::string(QN_BINARY_DIR) + "/filtereditor/sifter";

// Texts that the file must carry unchanged.
const std::string kOdd = "say \"hi\", pay $5 to Grüße";

// Each test works on a rule file in dir_ through ctx_. The helpers don't act at once: they return
// steps, which Append strings together and Drive plays while a dialog runs its own modal loop. A
// step therefore captures by value what it needs from its helper, and by reference only what
// outlives the run.
class SifterGui : public ToolkitTest {
protected:
    void SetUp() override {
        ToolkitTest::SetUp();
        // A skip or failure in the base class only returns to this function, so it has to stop
        // here itself before it uses what the base set up.
        if (IsSkipped() || HasFatalFailure()) return;
        ctx_.paths = qn::SifterPathsFrom(dir_ + "SIFTER.INI", kProgram);
        ctx_.domain = "d.test";
        plat::IniClearCache();
    }
    // Writes past the INI layer, so the layer must then forget what it holds of this file. Binary
    // mode keeps the CR LF ends exactly as given, which the tests rely on when they compare the
    // saved file with this text byte for byte.
    void WriteRules(const std::string& text) {
        std::ofstream(ctx_.paths.ruleFile, std::ios::binary | std::ios::trunc) << text;
        plat::IniForget(ctx_.paths.ruleFile);
        ctx_.paths = qn::SifterPathsFrom(dir_ + "SIFTER.INI", kProgram);
    }
    // The main dialog run with the steps; answers its result.
    int RunMain(std::vector<Step> steps) {
        // Stays -1 if the dialog never comes to return a result.
        int result = -1;
        Drive(
            [&] {
                // The dialog lives only inside this call. main_ points to it from just before Run
                // until just after, and is cleared before the dialog is destroyed, so scripts
                // start by waiting for main_ to be set.
                qn::RuleListDialog d(ctx_);
                main_ = &d;
                result = d.Run();
                main_ = nullptr;
            },
            std::move(steps));
        return result;
    }
    // The dialog running modally, while it shows. A dialog or message box
    // just ended stays the active one until its loop unwinds, and only then
    // does its caller go on (describe anew, fill a list); a step may run in
    // between on a loaded machine.
    static ui::Dialog* Modal() {
        // The cast gives null both when nothing is modal and when the modal widget is not a
        // Dialog. A dialog that is already hidden counts as none too, so callers must expect null.
        auto* d = dynamic_cast<ui::Dialog*>(ui::Tk().ActiveModal());
        return d && d->IsVisible() ? d : nullptr;
    }
    static bool Innermost(const ui::Dialog* d) {
        // An open message box is recognised by its text. Without that test a dialog with a box
        // over it could pass as ready, and the next click would reach it too early.
        return d && Modal() == d && ui::Tk().MessageBoxText().empty();
    }
    // Asks only that the dialog can be found, which suits one that is just opening. To go on in a
    // dialog after another one has closed over it, use WaitModal, which also demands that it is
    // innermost.
    static Step WaitFor(const std::string& caption) { return Wait([caption] { return FindDialog(caption) != nullptr; }); }
    // The dialog runs innermost again after a dialog or box it opened.
    static Step WaitModal(const std::string& caption) {
        return Wait([caption] { return Innermost(FindDialog(caption)); });
    }
    // Presses a link of the innermost dialog's pane once that dialog runs
    // with the pane. Pressing runs the dialog the link opens in a loop of its
    // own, so it is done once and never retried.
    static std::vector<Step> Press(int pane, std::string target) {
        // The dialog is recognised by owning the pane, not by its caption, so the same call serves
        // the wizard whether it is titled Create Rule or Modify Rule.
        return {Wait([pane] { return Innermost(Modal()) && Modal()->HasControl(pane); }),
                Do([pane, target] { EXPECT_TRUE(Modal()->ActivateLink(pane, target)) << target; })};
    }
    // Builds the text by which a pane knows one of its links. Condition and action are counted
    // from 0, and the one that does not apply is -1: Target(kLinkSearchText, 0, -1) is the search
    // text of the first condition.
    static std::string Target(int kind, int condition, int action) {
        RuleLink l;
        l.kind = kind;
        l.condition = condition;
        l.action = action;
        return l.Target();
    }
    // Ticks a line as a user would: the selection is extended, kept in ascending order, set back,
    // and the dialog is then told of the change so that it can react. The line must not be ticked
    // yet, because nothing here looks for duplicates.
    static void Tick(ui::Dialog& d, int id, int line) {
        ui::ListData l = d.List(id);
        l.selected.push_back(line);
        std::sort(l.selected.begin(), l.selected.end());
        d.SetList(id, l);
        d.NotifyChanged(id);
    }
    // The counterpart of Tick. A line that is not ticked leaves the selection as it is, but the
    // dialog is still notified.
    static void Untick(ui::Dialog& d, int id, int line) {
        ui::ListData l = d.List(id);
        l.selected.erase(std::remove(l.selected.begin(), l.selected.end(), line), l.selected.end());
        d.SetList(id, l);
        d.NotifyChanged(id);
    }
    // Clicks a link of the pane and fills the dialog it opens.
    static std::vector<Step> ViaLink(int pane, std::string target, std::string caption,
                                     std::function<void(ui::Dialog&)> fill) {
        // Yields four steps: the two of Press, the wait for the opened dialog, and the fill. The
        // fill has to close the dialog itself, or lead on to steps that do, since nothing is
        // clicked after it here.
        std::vector<Step> s = Press(pane, std::move(target));
        s.push_back(WaitFor(caption));
        s.push_back(Do([caption, fill] {
            ui::Dialog* d = FindDialog(caption);
            fill(*d);
        }));
        return s;
    }
    static void Append(std::vector<Step>& to, std::vector<Step> more) {
        for (Step& s : more) to.push_back(std::move(s));
    }
    // The search-text dialog: strings added one by one, then OK.
    // With several strings the options join them with "or".
    static std::function<void(ui::Dialog&)> Strings(std::vector<std::string> strings) {
        return [strings](ui::Dialog& d) {
            for (const std::string& s : strings) {
                d.SetText(qn::kIdSearchEntry, s);
                // The change of the entry is announced before Add is pressed, the order in which
                // typing and clicking would reach the dialog.
                d.NotifyChanged(qn::kIdSearchEntry);
                d.Click(qn::kIdSearchAdd);
            }
            // One string ends the dialog with OK. With more, the link opens the Options dialog
            // instead and the search dialog stays open beneath it; the caller has to supply the
            // steps that finish both, as NewRule does.
            if (strings.size() > 1) EXPECT_TRUE(d.ActivateLink(qn::kIdSearchPane, "opt:0"));
            else d.Click(ui::IDOK);
        };
    }
    // A new rule through the wizard: name, one condition kind with its
    // strings, one action kind and the fill of its dialog.
    std::vector<Step> NewRule(const std::string& name, int condLine, std::vector<std::string> strings, int actLine,
                              std::string actCaption, std::function<void(ui::Dialog&)> actFill, int linkKind) {
        // condLine and actLine are lines of the wizard's two lists, counted from 0. As one line of
        // each is ticked, the links that follow always concern condition 0 and action 0. The ticks
        // must come first, since they create the links that are pressed afterwards.
        std::vector<Step> s = {Do([this] { main_->Window().Click(qn::kIdNewRule); }), WaitFor("Create Rule"),
                               Do([name, condLine, actLine] {
                                   ui::Dialog* w = FindDialog("Create Rule");
                                   w->SetText(qn::kIdRuleName, name);
                                   w->NotifyChanged(qn::kIdRuleName);
                                   Tick(*w, qn::kIdConditionKinds, condLine);
                                   Tick(*w, qn::kIdActionKinds, actLine);
                               })};
        // Without strings no search dialog is opened. In the same way an empty actFill skips the
        // action's dialog, which suits actions without a parameter; their caption and linkKind are
        // then unused.
        if (!strings.empty())
            Append(s, ViaLink(qn::kIdWizardPane, Target(qn::kLinkSearchText, 0, -1), "Specify Search Text",
                              Strings(strings)));
        // Finishes what Strings began for several strings: choose "any" in Options, return to the
        // search dialog, and close that as well.
        if (strings.size() > 1) {
            s.push_back(WaitFor("Options"));
            s.push_back(Do([] {
                ui::Dialog* o = FindDialog("Options");
                o->Click(qn::kIdOptionsAny);
                o->Click(ui::IDOK);
            }));
            s.push_back(WaitModal("Specify Search Text"));
            s.push_back(Do([] {
                ui::Dialog* d = FindDialog("Specify Search Text");
                // After the choice of "any", each string after the first should stand on a line of
                // its own that begins with "or". With "add header" and kOdd that is the second
                // line.
                EXPECT_NE(d->Text(qn::kIdSearchPane).find("\nor '"), std::string::npos);
                d->Click(ui::IDOK);
            }));
        }
        if (actFill) Append(s, ViaLink(qn::kIdWizardPane, Target(linkKind, -1, 0), actCaption, actFill));
        // OK may only be clicked once the parameter dialogs are gone and the wizard is innermost
        // again.
        s.push_back(WaitModal("Create Rule"));
        s.push_back(Do([] { FindDialog("Create Rule")->Click(ui::IDOK); }));
        // The list takes the rule once the wizard's loop has unwound.
        s.push_back(Wait([this] { return Innermost(&main_->Window()); }));
        return s;
    }

    // Shared by the fixture and the dialogs: the paths settle which file is read and written, and
    // the domain appears in the sender that the note dialog proposes.
    qn::SifterContext ctx_;
    // Null except while RunMain has its dialog running.
    qn::RuleListDialog* main_ = nullptr;
};

// The rules the server's filter is shown acting on (the end-to-end test
// runs this one with QN_SIFTER_RULE_FILE and QN_SIFTER_COPY_TO).
TEST_F(SifterGui, WizardBuildsRulesThatAreSaved) {
    // All paths are derived anew from the given file, so that the semaphore checked below belongs
    // to that file and not to the one in dir_.
    if (const char* out = std::getenv("QN_SIFTER_RULE_FILE")) ctx_.paths = qn::SifterPathsFrom(out, kProgram);
    const char* copyEnv = std::getenv("QN_SIFTER_COPY_TO");
    const std::string copyTo = copyEnv ? copyEnv : "carol@d.test";
    // The steps of NewRule use main_ without testing it, so this wait has to come before the first
    // of them.
    std::vector<Step> steps = {Wait([this] { return main_ != nullptr; })};
    Append(steps, NewRule("Delete it", 2, {"delete me"}, 0, "", {}, 0));
    Append(steps, NewRule("To the bad folder", 10, {"badword"}, 2, "", {}, 0));
    Append(steps, NewRule("Header " + kOdd, 2, {"add header", kOdd}, 7, "Add Header",
                          [](ui::Dialog& d) {
                              // The blanks around the name and its colon are typed on purpose. The
                              // file is expected to hold just "X-Filtered", while the value with
                              // its quotes, comma and umlaut must come through unchanged.
                              d.SetText(qn::kIdField1, "  X-Filtered: ");
                              d.SetText(qn::kIdField2, kOdd);
                              d.Click(ui::IDOK);
                          },
                          qn::kLinkAddHeader));
    Append(steps, NewRule("Footer", 2, {"with footer"}, 6, "Add Footer",
                          [](ui::Dialog& d) {
                              // The text has two lines with content and then an empty one. Two
                              // items are expected, "-- " and kOdd: the trailing empty line is
                              // dropped, but the blank after the dashes stays.
                              d.SetText(qn::kIdField1, "-- \r\n" + kOdd + "\r\n\r\n");
                              d.Click(ui::IDOK);
                          },
                          qn::kLinkFooter));
    Append(steps, NewRule("Copy", 2, {"please copy"}, 5, "Copy Message To...",
                          [copyTo](ui::Dialog& d) {
                              // The address is typed into field 2 and taken into the list by
                              // button 2. OK comes last, once the address is in the list.
                              d.SetText(qn::kIdField2, copyTo);
                              d.Click(qn::kIdButton2);
                              d.Click(ui::IDOK);
                          },
                          qn::kLinkCopyTo));
    // Saving happens through OK of the main dialog; until then the new rules exist only in the
    // editor.
    steps.push_back(Do([this] { main_->Window().Click(ui::IDOK); }));
    ASSERT_EQ(RunMain(std::move(steps)), ui::IDOK);

    // Makes the check read what was really written to the disk and not what the INI layer may
    // still hold from the editor's own access.
    plat::IniClearCache();
    const qn::RuleFile f = qn::ReadRuleFile(ctx_.paths.ruleFile);
    // Stops the test on a wrong count, because the lines below index up to f.rules[4].
    ASSERT_EQ(f.rules.size(), 5u);
    EXPECT_TRUE(fs::exists(qn::SemaphorePath(ctx_.paths.ruleFile)));
    // The rules are expected in the order in which they were made, so the third one made, with the
    // header action, is at index 2.
    const qn::RuleClass& header = f.rules[2].rule;
    EXPECT_EQ(header.name, "Header " + kOdd);
    EXPECT_EQ(header.conditions[0].strings, (std::vector<std::string>{"add header", kOdd}));
    // This comes from the Options dialog, which the wizard visited because the rule has two
    // strings.
    EXPECT_TRUE(header.conditions[0].orFlag);
    EXPECT_EQ(header.actions[0].Items(), (std::vector<std::string>{"X-Filtered", kOdd}));
    EXPECT_EQ(f.rules[3].rule.actions[0].Items(), (std::vector<std::string>{"-- ", kOdd}));
    EXPECT_EQ(f.rules[4].rule.actions[0].Items(), (std::vector<std::string>{copyTo}));
    EXPECT_EQ(f.rules[0].rule.actions[0].code, qn::kActDelete);
    EXPECT_EQ(f.rules[1].rule.actions[0].code, qn::kActMoveToBad);
    // No step switched a rule on, so this checks that the wizard creates rules enabled.
    for (const qn::RuleNode& n : f.rules) EXPECT_TRUE(n.enabled);
}

// Every condition kind and action kind of the wizard adds what its line says.
TEST_F(SifterGui, EveryKindLineAddsItsConditionOrAction) {
    struct Cond {
        int line;
        const char* header;
        int op;
    } conds[] = {{0, "FROM", 0},  {1, "TO", 0},   {2, "SUBJECT", 0}, {3, "CC", 0},   {4, "REPLY-TO", 0},
                 {5, "", 0},      {9, "", 0},     {10, "BODY", 0},   {11, "BODY", 4}, {12, "BODY", 5},
                 {13, "BODY", 7}, {14, "BODY", 8}, {15, "BODY", 6}};
    // The action code expected for each of the 19 lines, by index. Several lines can share a code:
    // 7, 8 and 9 all give 4, so that a rule can add up to three headers, and likewise 10 to 12
    // give 5 and 13 to 15 give 9.
    const int acts[19] = {0, 2, 6, 7, 8, 1, 3, 4, 4, 4, 5, 5, 5, 9, 9, 9, 10, 11, 12};
    qn::RuleClass rule;
    std::vector<Step> steps = {WaitFor("Create Rule"), Do([&] {
                                   ui::Dialog* w = FindDialog("Create Rule");
                                   for (const Cond& c : conds) Tick(*w, qn::kIdConditionKinds, c.line);
                                   // The engine reads 14 actions: the 15th tick is refused with a message.
                                   for (int line = 0; line < 14; ++line) Tick(*w, qn::kIdActionKinds, line);
                               })};
    // The 15th tick has a step to itself because it raises a box. The steps after it wait for that
    // box and answer it, and only then is the tick undone.
    steps.push_back(Do([] {
        ui::Dialog* w = FindDialog("Create Rule");
        Tick(*w, qn::kIdActionKinds, 14);
    }));
    steps.push_back(Wait([] { return BoxShows("at most 14 actions"); }));
    steps.push_back(Do([] { ui::Tk().AnswerMessageBox(ui::IDOK); }));
    steps.push_back(WaitModal("Create Rule"));   // the refused tick is taken back after the box
    steps.push_back(Do([&] {
        ui::Dialog* w = FindDialog("Create Rule");
        // The description shows the placeholders and the numbered user-defined headers.
        const std::string text = w->Text(qn::kIdWizardPane);
        EXPECT_NE(text.find("If the userdef1: HEADER contains specific strings"), std::string::npos) << text;
        EXPECT_NE(text.find("userdef5:"), std::string::npos);
        EXPECT_NE(text.find("Add header 2 specify information"), std::string::npos);
        EXPECT_FALSE(w->List(qn::kIdActionKinds).selected.size() > 14);
        // Unticking the first condition moves the others forward; the actions 15..18 are tried on a second rule.
        Untick(*w, qn::kIdConditionKinds, 0);
        w->Click(ui::IDOK);
    }));
    steps.push_back(Wait([] { return BoxShows("incomplete information"); }));
    steps.push_back(Do([] {
        ui::Tk().AnswerMessageBox(ui::IDOK);
        FindDialog("Create Rule")->Click(ui::IDCANCEL);
    }));
    std::vector<Step> all = std::move(steps);
    // The wizard must work on a copy or hold its changes back: although 12 conditions and 14
    // actions were ticked at the end, rule has to come out of Cancel empty.
    Drive([&] { EXPECT_EQ(qn::RunRuleDialog(nullptr, ctx_, rule, true), ui::IDCANCEL); }, std::move(all));
    EXPECT_TRUE(rule.conditions.empty()) << "Cancel leaves the rule as it was";

    // The conditions and actions the kind lines add, checked on one rule each (OK refused: parameters missing).
    for (const Cond& c : conds) {
        SCOPED_TRACE(c.line);
        qn::RuleClass r;
        qn::RuleClass* seen = &r;
        Drive([&] { qn::RunRuleDialog(nullptr, ctx_, r, true); },
              {WaitFor("Create Rule"), Do([&, line = c.line] {
                   ui::Dialog* w = FindDialog("Create Rule");
                   Tick(*w, qn::kIdConditionKinds, line);
                   Tick(*w, qn::kIdActionKinds, 0);
                   w->SetText(qn::kIdRuleName, "x");
                   // Complete at once when no strings are needed.
                   if (c.op == 4 || c.op == 6 || c.op == 8) {
                       w->Click(ui::IDOK);
                   } else {
                       w->Click(ui::IDCANCEL);
                   }
               })});
        // The other lines were cancelled, so r is still empty for them and there is nothing to
        // compare.
        if (c.op == 4 || c.op == 6 || c.op == 8) {
            ASSERT_EQ(seen->conditions.size(), 1u);
            EXPECT_EQ(seen->conditions[0].header, c.header);
            EXPECT_EQ(seen->conditions[0].op, c.op);
        }
    }
    for (int line = 0; line < 19; ++line) {
        SCOPED_TRACE(line);
        qn::RuleClass r;
        Drive([&] { qn::RunRuleDialog(nullptr, ctx_, r, true); },
              {WaitFor("Create Rule"), Do([line] {
                   ui::Dialog* w = FindDialog("Create Rule");
                   Tick(*w, qn::kIdConditionKinds, 15);
                   Tick(*w, qn::kIdActionKinds, line);
                   w->SetText(qn::kIdRuleName, "x");
                   w->Click(ui::IDOK);
               }),
               Wait([] { return FindDialog("Create Rule") == nullptr || !ui::Tk().MessageBoxText().empty(); }),
               Do([] {
                   // One script serves both outcomes. The step before waits until the wizard is
                   // gone or a box is up; if a box is up, the rule was refused, and the wizard
                   // must be cancelled here or it would keep running.
                   if (!ui::Tk().MessageBoxText().empty()) {
                       ui::Tk().AnswerMessageBox(ui::IDOK);
                       FindDialog("Create Rule")->Click(ui::IDCANCEL);
                   }
               })});
        const bool needsParameter = qn::ActionTakesParameter(acts[line]);
        if (!needsParameter) {
            ASSERT_EQ(r.actions.size(), 1u);
            EXPECT_EQ(r.actions[0].code, acts[line]);
        } else {
            EXPECT_TRUE(r.actions.empty()) << "refused until the parameter is given";
        }
    }
}

// Every parameter form through its dialog, the file, and its dialog again.
TEST_F(SifterGui, EveryParameterFormComesBackThroughTheFile) {
    // One parameter form. The loop clicks the closing button itself, so fill and check only touch
    // the fields. items is what the file should give back after tidying: the footer's second line
    // ends in two blanks and is followed by an empty line, and both are expected to be gone.
    struct Case {
        int code;
        int link;
        std::string caption;
        std::function<void(ui::Dialog&)> fill;
        std::vector<std::string> items;
        std::function<void(ui::Dialog&)> check;   // on reopening
    };
    const std::string odd = kOdd;
    std::vector<Case> cases = {
        {qn::kActCopyTo, qn::kLinkCopyTo, "Copy Message To...",
         [](ui::Dialog& d) {
             // The second address holds a comma and double quotes, the very characters that
             // separate and enclose the items in the file, so a careless writer or reader would
             // split it into more than two items.
             for (const char* a : {"carol@d.test", "x,\"y\"@far.test"}) {
                 d.SetText(qn::kIdField2, a);
                 d.Click(qn::kIdButton2);
             }
         },
         {"carol@d.test", "x,\"y\"@far.test"},
         [](ui::Dialog& d) { EXPECT_EQ(d.List(qn::kIdField1).items.size(), 2u); }},
        {qn::kActAddFooter, qn::kLinkFooter, "Add Footer",
         [odd](ui::Dialog& d) { d.SetText(qn::kIdField1, odd + "\r\nsecond, \"line\"  \r\n\r\n"); },
         {odd, "second, \"line\""},
         [odd](ui::Dialog& d) { EXPECT_EQ(d.Text(qn::kIdField1), odd + "\nsecond, \"line\"\n"); }},
        {qn::kActAddHeader, qn::kLinkAddHeader, "Add Header",
         [odd](ui::Dialog& d) {
             // Typed with a leading blank, a colon and a trailing blank, while the expected item
             // is the bare name.
             d.SetText(qn::kIdField1, " X-Test: ");
             d.SetText(qn::kIdField2, odd);
         },
         {"X-Test", odd}, [odd](ui::Dialog& d) { EXPECT_EQ(d.Text(qn::kIdField2), odd); }},
        {qn::kActRemoveHeader, qn::kLinkRemoveHeader, "Remove Header",
         [](ui::Dialog& d) { d.SetText(qn::kIdField1, "X-Ünï:"); }, {"X-Ünï"},
         [](ui::Dialog& d) { EXPECT_EQ(d.Text(qn::kIdField1), "X-Ünï"); }},
        {qn::kActSkipRule, qn::kLinkSkipRules, "Skip Rules...", [](ui::Dialog& d) { d.SetText(qn::kIdField1, "3"); },
         {"3"}, [](ui::Dialog& d) { EXPECT_EQ(d.Text(qn::kIdField1), "1"); }},   // always opens with 1
        {qn::kActSendNote, qn::kLinkSendNote, "Send Note...",
         [odd](ui::Dialog& d) {
             // Sender and subject are filled in when the dialog opens, the sender's domain being
             // ctx_.domain. The sender is left as proposed and must then appear in the items.
             EXPECT_EQ(d.Text(qn::kIdField2), "Quillon@d.test");
             EXPECT_EQ(d.Text(qn::kIdField3), "Quillon Content-Filter Message");
             d.SetText(qn::kIdField1, "boss@d.test");
             d.SetText(qn::kIdField3, odd);
             d.SetText(qn::kIdField4, "line 1, \"a\"\r\n$SENDER$ wrote\r\n");
             // Asks for a copy of the message to be attached, which becomes the x-flag item. The
             // items hold the header lines first, then an empty one as the divider, then one item
             // for each line of the note's text.
             d.Click(qn::kIdField5);
         },
         {"to <boss@d.test>", "from <Quillon@d.test>", "subject <" + odd + ">",
          "x-flag=attach <$COPYOFMESSAGE$, MIME> -X", "", "line 1, \"a\"", "$SENDER$ wrote"},
         [odd](ui::Dialog& d) {
             EXPECT_EQ(d.Text(qn::kIdField3), odd);
             EXPECT_TRUE(d.Checked(qn::kIdField5));
             // The text is put together again from the items after the empty one. Each line ends
             // in a plain "\n", whereas it was typed with CR LF.
             EXPECT_EQ(d.Text(qn::kIdField4), "line 1, \"a\"\n$SENDER$ wrote\n");
         }},
        {qn::kActRunProcess, qn::kLinkRunProcess, "Run Process",
         [](ui::Dialog& d) {
             // The program's path contains a blank and so has to be quoted in the stored command
             // line. Each line of field 2 is one argument: the last one contains blanks and is
             // quoted too, the first two are not.
             d.SetText(qn::kIdField1, "/opt/my tools/scan");
             d.SetText(qn::kIdField2, "--file\r\n$MESSAGEFILENAME$\r\nwith blank, and ünï\r\n");
             // Becomes the first number of the item "5,0,1". The other two are the check boxes:
             // field 4 is left alone and gives 0, field 5 is clicked and gives 1.
             d.SetText(qn::kIdField3, "5");
             d.Click(qn::kIdField5);
         },
         {"5,0,1", "\"/opt/my tools/scan\" --file $MESSAGEFILENAME$ \"with blank, and ünï\""},
         [](ui::Dialog& d) {
             EXPECT_EQ(d.Text(qn::kIdField1), "/opt/my tools/scan");
             // The stored command line must be split back into one argument per line, with the
             // added quotes gone and the blanks inside the last argument kept.
             EXPECT_EQ(d.Text(qn::kIdField2), "--file\n$MESSAGEFILENAME$\nwith blank, and ünï\n");
             EXPECT_EQ(d.Text(qn::kIdField3), "5");
             EXPECT_FALSE(d.Checked(qn::kIdField4));
             EXPECT_TRUE(d.Checked(qn::kIdField5));
         }},
        {qn::kActSendToSms, qn::kLinkSms, "SMS",
         [](ui::Dialog& d) {
             // The blanks and the colon around the host name are expected to be trimmed, as with a
             // header name.
             d.SetText(qn::kIdField1, " sms.example.com: ");
             d.SetText(qn::kIdField2, "5551234@sms.example.com");
         },
         {"sms.example.com", "5551234@sms.example.com"},
         [](ui::Dialog& d) { EXPECT_EQ(d.Text(qn::kIdField1), "sms.example.com"); }},
    };
    // The way of each form: dialog, rule in memory, file, rule read back, dialog again. The first
    // dialog ends with OK so that the values reach the rule; the second is only looked at and
    // cancelled.
    for (Case& c : cases) {
        SCOPED_TRACE(c.caption);
        qn::RuleFile file;
        qn::RuleNode node;
        node.rule.name = "r";
        // A condition that applies to every message needs no strings, so the rule has a condition
        // without bringing in anything that could fail besides the action.
        node.rule.conditions.push_back({"BODY", false, {}, qn::kOpAllMessages, {}});
        qn::ActionClass a;
        a.code = c.code;
        node.rule.actions.push_back(a);
        file.rules.push_back(node);
        // Goes through the text form and back, the way a click on a pane's link would, so the
        // conversion is exercised too.
        RuleLink link = RuleLink::FromTarget(Target(c.link, -1, 0));
        // A reference into file, so that what the dialog stores in the rule is what WriteRuleFile
        // writes below.
        qn::RuleClass& rule = file.rules[0].rule;
        Drive([&] { EXPECT_EQ(qn::RunLinkDialog(nullptr, ctx_, rule, link), ui::IDOK); },
              {WaitFor(c.caption), Do([&] {
                   ui::Dialog* d = FindDialog(c.caption);
                   c.fill(*d);
                   d->Click(ui::IDOK);
               })});
        ASSERT_TRUE(qn::WriteRuleFile(ctx_.paths.ruleFile, file));
        qn::RuleFile back = qn::ReadRuleFile(ctx_.paths.ruleFile);
        ASSERT_EQ(back.rules.size(), 1u);
        // Compared before the dialog is opened again, so that a fault in the file can be told from
        // one in how the dialog shows the values.
        EXPECT_EQ(back.rules[0].rule.actions[0].Items(), c.items);
        Drive([&] { EXPECT_EQ(qn::RunLinkDialog(nullptr, ctx_, back.rules[0].rule, link), ui::IDCANCEL); },
              {WaitFor(c.caption), Do([&] {
                   ui::Dialog* d = FindDialog(c.caption);
                   c.check(*d);
                   d->Click(ui::IDCANCEL);
               })});
    }
}

// What the file cannot carry is refused in the dialog, naming the field.
TEST_F(SifterGui, InputTheFileCannotCarryIsRefused) {
    // message is a part of the text that the box must contain, not the whole of it.
    struct Case {
        int code, link;
        std::string caption;
        std::function<void(ui::Dialog&)> fill;
        std::string message;
    } cases[] = {
        {qn::kActAddHeader, qn::kLinkAddHeader, "Add Header",
         [](ui::Dialog& d) {
             d.SetText(qn::kIdField1, "X-A");
             // The items stand in the file as quoted strings with commas between them. A value
             // containing the sequence quote, comma, quote would read back as two items, so the
             // dialog has to refuse it.
             d.SetText(qn::kIdField2, "a\",\"b");
         },
         "Header Value"},
        {qn::kActAddHeader, qn::kLinkAddHeader, "Add Header", [](ui::Dialog& d) { d.SetText(qn::kIdField1, " "); },
         "Please Enter A Header Name!"},
        {qn::kActSendNote, qn::kLinkSendNote, "Send Note...", [](ui::Dialog& d) { d.SetText(qn::kIdField3, ""); },
         "Please Complete All Information!"},
        {qn::kActRunProcess, qn::kLinkRunProcess, "Run Process",
         [](ui::Dialog& d) {
             d.SetText(qn::kIdField1, "/bin/echo");
             // Quotes are what keeps an argument with blanks together in the stored command line,
             // so an argument may not contain any of its own.
             d.SetText(qn::kIdField2, "say \"hi\"");
         },
         "double quotes"},
        {qn::kActRunProcess, qn::kLinkRunProcess, "Run Process", [](ui::Dialog&) {}, "Please Enter A Program To Run!"},
        {qn::kActRemoveHeader, qn::kLinkRemoveHeader, "Remove Header", [](ui::Dialog& d) { d.SetText(qn::kIdField1, ""); },
         "Please Specify Header Name!"},
    };
    // OK raises the box and must leave the dialog open. The box is read and answered, and only the
    // final Cancel ends the dialog, which is why IDCANCEL is the expected result.
    for (Case& c : cases) {
        SCOPED_TRACE(c.message);
        qn::RuleClass rule;
        qn::ActionClass a;
        a.code = c.code;
        rule.actions.push_back(a);
        const RuleLink link = RuleLink::FromTarget(Target(c.link, -1, 0));
        Drive([&] { EXPECT_EQ(qn::RunLinkDialog(nullptr, ctx_, rule, link), ui::IDCANCEL); },
              {WaitFor(c.caption), Do([&] {
                   ui::Dialog* d = FindDialog(c.caption);
                   c.fill(*d);
                   d->Click(ui::IDOK);
               }),
               Wait([] { return !ui::Tk().MessageBoxText().empty(); }), Do([&] {
                   EXPECT_NE(ui::Tk().MessageBoxText().find(c.message), std::string::npos)
                       << ui::Tk().MessageBoxText();
                   ui::Tk().AnswerMessageBox(ui::IDOK);
               }),
               Do([&] { FindDialog(c.caption)->Click(ui::IDCANCEL); })});
        // The action was created without a parameter and must still have none, so a refused OK may
        // not store part of the input.
        EXPECT_FALSE(rule.actions[0].parameter) << "nothing reached the rule";
    }
}

// The rule list's commands, and Cancel writing nothing.
TEST_F(SifterGui, RuleListCommandsAndCancel) {
    // Must be written exactly as the editor itself writes, down to the order of the keys, the
    // blank lines and the CR LF ends, because a save without changes is compared with it byte for
    // byte at the end.
    const std::string text =
        "[ContentFilter]\r\nEnableAll=Yes\r\n"
        "\r\n[Rule001]\r\nRuleName=One\r\nEnable=Yes\r\nThisRuleCondition=ALL\r\nProcessQueue=BOTH\r\n"
        "Condition01=SUBJECT|contains|OR|a|b|\r\nCondition02=body|all message|AND|\r\nAction01=delete|\r\n"
        "\r\n[Rule002]\r\nRuleName=Two\r\nEnable=No\r\nThisRuleCondition=ALL\r\nProcessQueue=LOCAL\r\n"
        "\r\n[Rule003]\r\nRuleName=Three\r\nEnable=Yes\r\nThisRuleCondition=ALL\r\nProcessQueue=REMOTE\r\n";
    WriteRules(text);
    // Still null while the steps are being put together and set by the first one that runs, so the
    // later steps capture it by reference. It is valid only while the main dialog runs.
    ui::Dialog* m = nullptr;
    std::vector<Step> steps = {
        Wait([this] { return main_ != nullptr; }), Do([&] {
            m = &main_->Window();
            EXPECT_EQ(m->Text(qn::kIdRuleLabel), "Rule Description:  One (Enabled)");
            const std::string pane = m->Text(qn::kIdRulePane);
            // Shows how the file's words turn into text: BOTH becomes "LOCAL & REMOTE", the OR of
            // the first condition joins 'a' and 'b', and ALL makes the second condition begin with
            // "and".
            EXPECT_NE(pane.find("Apply this rule to messages in the LOCAL & REMOTE queue\n\nIf the SUBJECT HEADER "
                                "contains 'a' or 'b'\n   and If ALL MESSAGES\nThen Delete this message"),
                      std::string::npos)
                << pane;
            // The first rule is the current one at the start, so it can only move down.
            EXPECT_FALSE(m->Enabled(qn::kIdMoveUp));
            EXPECT_TRUE(m->Enabled(qn::kIdMoveDown));
            EXPECT_EQ(m->List(qn::kIdRuleList).selected, (std::vector<int>{0, 2}));
            // Three rules exist, so the next is proposed as number 4.
            EXPECT_EQ(main_->ProposedName(), "New Rule #4");
            // The copy goes directly below its original, at index 1, and becomes the current rule.
            // Move Down therefore moves the copy, past Two to index 2.
            m->Click(qn::kIdCopyRule);
            EXPECT_EQ(m->List(qn::kIdRuleList).items,
                      (std::vector<std::string>{"One", "Copy of One", "Two", "Three"}));
            m->Click(qn::kIdMoveDown);
            EXPECT_EQ(m->List(qn::kIdRuleList).items[2], "Copy of One");
        }),
        // The link between the two conditions opens the logic dialog.
        Do([&] { EXPECT_TRUE(m->ActivateLink(qn::kIdRulePane, Target(qn::kLinkLogic, 0, -1))); }),
        WaitFor("Condition Logic"), Do([] {
            ui::Dialog* d = FindDialog("Condition Logic");
            // Chooses "or" for the link between the conditions. It applies to the copy, which is
            // still the current rule, and the pane must then begin the second condition with "or".
            d->Click(qn::kIdField2);
            d->Click(ui::IDOK);
        }),
        Wait([&] { return Innermost(m); }), Do([&] {
            EXPECT_NE(m->Text(qn::kIdRulePane).find("   or If ALL MESSAGES"), std::string::npos);
            // Deleting asks first, so the box is awaited and answered by steps of their own.
            m->Click(qn::kIdDeleteRule);
        }),
        Wait([] { return BoxShows("Delete rule \"Copy of One\"?"); }),
        Do([&] {
            ui::Tk().AnswerMessageBox(ui::IDYES);
        }),
        Wait([&] { return Innermost(m); }), Do([&] {
            EXPECT_EQ(m->List(qn::kIdRuleList).items, (std::vector<std::string>{"One", "Two", "Three"}));
            m->Click(qn::kIdEngine);   // switched off
            EXPECT_FALSE(m->Enabled(qn::kIdNewRule));
            EXPECT_NE(m->Text(qn::kIdRulePane).find("All rules disabled"), std::string::npos);
            m->Click(ui::IDCANCEL);
        }),
    };
    EXPECT_EQ(RunMain(std::move(steps)), ui::IDCANCEL);
    // A missing file reads as an empty string here and so fails the comparison as well.
    EXPECT_EQ(plat::ReadFile(ctx_.paths.ruleFile).value_or(""), text) << "Cancel writes nothing";
    // No semaphore may appear, since it would tell the server of rules that were not saved.
    EXPECT_FALSE(fs::exists(qn::SemaphorePath(ctx_.paths.ruleFile)));

    // OK without a change writes the same file back and the semaphore.
    EXPECT_EQ(RunMain({Wait([this] { return main_ != nullptr; }), Do([this] { main_->Window().Click(ui::IDOK); })}),
              ui::IDOK);
    // Shows that reading and writing lose nothing for a file in the editor's own form.
    EXPECT_EQ(plat::ReadFile(ctx_.paths.ruleFile).value_or(""), text);
    EXPECT_TRUE(fs::exists(qn::SemaphorePath(ctx_.paths.ruleFile)));
}

// A file the editor cannot read entirely is saved only after a question, with a back-up.
TEST_F(SifterGui, APartlyReadFileIsKeptAsABackUp) {
    // Future is a key the editor does not know. A plain save would drop it without a word, so the
    // box has to name it, which it does in lower case.
    const std::string text = "[Rule001]\r\nEnable=Yes\r\nRuleName=a\r\nFuture=1\r\n";
    WriteRules(text);
    // Answering No goes back to the open dialog and not out of it, so a Cancel is still needed.
    // The file must be untouched afterwards, which also makes it the starting point for the second
    // run.
    EXPECT_EQ(RunMain({Wait([this] { return main_ != nullptr; }), Do([this] { main_->Window().Click(ui::IDOK); }),
                       Wait([] { return BoxShows("future is not read"); }),
                       Do([] { ui::Tk().AnswerMessageBox(ui::IDNO); }),
                       Do([this] { main_->Window().Click(ui::IDCANCEL); })}),
              ui::IDCANCEL);
    EXPECT_EQ(plat::ReadFile(ctx_.paths.ruleFile).value_or(""), text);
    EXPECT_EQ(RunMain({Wait([this] { return main_ != nullptr; }), Do([this] { main_->Window().Click(ui::IDOK); }),
                       Wait([] { return BoxShows("future is not read"); }),
                       Do([] { ui::Tk().AnswerMessageBox(ui::IDYES); })}),
              ui::IDOK);
    // The back-up holds the original bytes, unknown key included, while the newly written file no
    // longer has that key.
    EXPECT_EQ(plat::ReadFile(ctx_.paths.ruleFile + ".bak").value_or(""), text);
    EXPECT_EQ(plat::ReadFile(ctx_.paths.ruleFile).value_or("").find("Future"), std::string::npos);
}

// The program: paths from its command line, exit status 0 without a save.
TEST_F(SifterGui, CommandLineAndPaths) {
    WriteRules("");
    qn::SifterPaths p = qn::SifterPathsFrom(dir_ + "SIFTER.INI", "/opt/q/app/sifter");
    EXPECT_EQ(p.ruleFile, dir_ + "SIFTER.INI");
    EXPECT_EQ(p.mainIni, dir_ + "Quillon.ini");
    EXPECT_FALSE(p.workCopy);
    // The switch is accepted in lower case too, and must not end up as part of the file name.
    p = qn::SifterPathsFrom(dir_ + "SIFTER.INI /m", "/opt/q/app/sifter");
    EXPECT_TRUE(p.workCopy);
    EXPECT_EQ(p.ruleFile, dir_ + "SIFTER.INI");
    // Searching backwards from position 0 can only match at the very start, so this tests that the
    // path begins with the program's folder.
    EXPECT_EQ(p.userLibrary.rfind("/opt/q/app/", 0), 0u);
    p = qn::SifterPathsFrom("/no/such/dir/file.ini", "/opt/q/app/SIFTER.EXE");
    // When the folder of the given file does not exist, the rule file is looked for beside the
    // program and named after it, with the extension exchanged: SIFTER.EXE gives SIFTER.ini.
    EXPECT_EQ(p.ruleFile, "/opt/q/app/SIFTER.ini");
    // The semaphore's name is in capitals whatever the case of the rule file's name; only the
    // folder is taken from it.
    EXPECT_EQ(qn::SemaphorePath("/opt/q/app/sifter.ini"), "/opt/q/app/SIFTER.SEM");
}

// A second start of the program leaves the running editor in front and
// ends at once; the main window's own menu opens the About box.
TEST_F(SifterGui, SecondStartBringsTheEditorForwardAndTheWindowMenuOffersAbout) {
    WriteRules("");
    // The test plays the first editor. Folder and mutex name must be the same as those the program
    // uses in main, or the second start would not notice a running editor and would open its own
    // window.
    plat::NamedMutex single;
    ASSERT_TRUE(plat::MakeRuntimeFolder(ctx_.paths.ruleDir));
    ASSERT_TRUE(single.Create(plat::RuntimeFolder(ctx_.paths.ruleDir), "Quillon's Content Filter"));
    ASSERT_TRUE(single.Lock(0));
    // Made inside a step because it needs the running dialog's window, but declared out here so
    // that it stays registered through the steps that follow.
    std::unique_ptr<ui::InstancePresence> presence;
    // The step that sets this blocks until the started program has ended. The request to come
    // forward is handled by the loop, so a separate Wait follows for the window to return to
    // normal.
    int second = -1;
    std::string aboutText;
    EXPECT_EQ(RunMain({Wait([this] { return main_ != nullptr; }),
                       Do([&] {
                           presence = std::make_unique<ui::InstancePresence>(ctx_.paths.ruleDir, qn::kSifterWindowClass,
                                                                         qn::kSifterCaption, main_->Window());
                           ASSERT_TRUE(presence->Registered());
                           // Minimised first, so that the change to the normal state can only be
                           // the second start's doing.
                           main_->Window().Show(ui::ShowState::Minimized);
                       }),
                       Wait([this] { return main_->Window().State() == ui::ShowState::Minimized; }),
                       Do([&] { second = std::system(("'" + kProgram + "' '" + ctx_.paths.ruleFile + "'").c_str()); }),
                       Wait([this] { return main_->Window().State() == ui::ShowState::Normal; }),
                       Do([this] { main_->Window().onWindowMenu(-1, -1); }),
                       Wait([] { return !ui::Tk().PopupCommands().empty(); }),
                       Do([] {
                           // The window's own menu is expected to offer this one command.
                           EXPECT_EQ(ui::Tk().PopupCommands(), std::vector<int>{qn::kAboutCommand});
                           ui::Tk().ChoosePopup(qn::kAboutCommand);
                       }),
                       WaitFor("About Sifter"),
                       Do([&] {
                           // Gathers the texts of the whole box, so the test need not know which
                           // control shows the version. The bar keeps neighbouring texts from
                           // running together into a false match.
                           for (const ui::TextFit& f : FindDialog("About Sifter")->TextFits()) aboutText += f.text + "|";
                           FindDialog("About Sifter")->Click(ui::IDOK);
                       }),
                       Wait([] { return FindDialog("About Sifter") == nullptr; }),
                       Do([this] { main_->Window().Click(ui::IDCANCEL); })}),
              ui::IDCANCEL);
    presence.reset();
    // Status 0 means that the second start found the editor and left without an error.
    EXPECT_EQ(second, 0);
    EXPECT_NE(aboutText.find("Sifter Version 1.0"), std::string::npos) << aboutText;
    EXPECT_EQ(plat::ReadFile(ctx_.paths.ruleFile).value_or(""), "");
}

TEST_F(SifterGui, Screenshots) {
    QN_PICTURES_ONLY();
    const Album album("sifter");
    // The first rule is made to fit the links pressed below: condition 0 has search texts,
    // condition 1 a header of the user's own, and action 1 adds a header.
    WriteRules("[ContentFilter]\r\nEnableAll=Yes\r\n"
               "\r\n[Rule001]\r\nRuleName=Spam to the bad folder\r\nEnable=Yes\r\nThisRuleCondition=ANY\r\n"
               "ProcessQueue=BOTH\r\nCondition01=SUBJECT|contains|OR|cheap|free money|\r\n"
               "Condition02=X-Spam-Flag|is equal to|AND|YES|\r\nAction01=move to bad Msg|\r\n"
               "Action02=add header|\"X-Filtered\",\"spam\"\r\n"
               "\r\n[Rule002]\r\nRuleName=Disclaimer\r\nEnable=No\r\nThisRuleCondition=ALL\r\nProcessQueue=REMOTE\r\n"
               "Condition01=body|all message|AND|\r\nAction01=add footer|\"-- \",\"Sent through Quillon\"\r\n");
    // Filled as the pictures are taken, and captured by reference, so it has to outlive every
    // script below.
    std::vector<std::string> names;
    auto shot = [&](const std::string& name) {
        // Pending events are processed first, so that the picture shows the finished window. The
        // ASSERT leaves only this step, not the test.
        return Do([&names, &album, name] {
            ui::Tk().ProcessEvents();
            ui::Widget* w = ui::Tk().ActiveModal();
            ASSERT_NE(w, nullptr);
            EXPECT_TRUE(w->Grab(album.Path(name + ".png"))) << name;
            names.push_back(name);
        });
    };
    // Ends whichever dialog is innermost when the step runs, so copies of it can be used
    // throughout the scripts.
    auto close = Do([] { Modal()->Click(ui::IDCANCEL); });
    std::vector<Step> steps = {Wait([this] { return main_ != nullptr; }), shot("01-rule-list")};
    // The About box from the window's own menu.
    steps.push_back(Do([this] { main_->Window().onWindowMenu(-1, -1); }));
    steps.push_back(Wait([] { return !ui::Tk().PopupCommands().empty(); }));
    steps.push_back(Do([] { ui::Tk().ChoosePopup(qn::kAboutCommand); }));
    steps.push_back(WaitFor("About Sifter"));
    steps.push_back(shot("03-about"));
    steps.push_back(Do([] { FindDialog("About Sifter")->Click(ui::IDOK); }));
    steps.push_back(Wait([] { return FindDialog("About Sifter") == nullptr; }));
    // The wizard on the first rule, then every dialog of its links.
    steps.push_back(Do([this] { main_->Window().Click(qn::kIdEditRule); }));
    // Compares only the start of the caption, as further text may follow it.
    steps.push_back(Wait([] { return Modal() && Modal()->Caption().rfind("Modify Rule", 0) == 0; }));
    steps.push_back(shot("02-wizard-modify"));
    // condition and action are the indices within the rule being edited, with -1 for the one that
    // does not apply.
    struct Link {
        int kind, condition, action;
        const char* caption;
        const char* name;
    } links[] = {{qn::kLinkQueue, -1, -1, "Queue Information", "10-queue"},
                 {qn::kLinkLogic, 0, -1, "Condition Logic", "11-condition-logic"},
                 {qn::kLinkSearchText, 0, -1, "Specify Search Text", "12-search-text"},
                 {qn::kLinkUserHeader, 1, -1, "User Defined Header", "13-user-header"},
                 {qn::kLinkAddHeader, -1, 1, "Add Header", "14-add-header"}};
    for (const Link& l : links) {
        // Press itself waits until the wizard is innermost again, so the dialog closed at the end
        // of the previous round needs no wait of its own.
        Append(steps, Press(qn::kIdWizardPane, Target(l.kind, l.condition, l.action)));
        steps.push_back(WaitFor(l.caption));
        // The search dialog has a dialog of its own behind a link, so two are pictured and then
        // closed from the inside out.
        if (l.kind == qn::kLinkSearchText) {
            steps.push_back(shot(l.name));
            Append(steps, Press(qn::kIdSearchPane, "opt:0"));
            steps.push_back(WaitFor("Options"));
            steps.push_back(shot("12b-search-options"));
            steps.push_back(close);
            steps.push_back(WaitModal(l.caption));
            steps.push_back(close);
            continue;
        }
        steps.push_back(shot(l.name));
        steps.push_back(close);
    }
    steps.push_back(Wait([] { return Modal() && Modal()->Caption().rfind("Modify Rule", 0) == 0; }));
    steps.push_back(close);
    steps.push_back(Wait([this] { return Innermost(&main_->Window()); }));
    // A new rule: the wizard empty, then with a condition and an action of every dialog.
    steps.push_back(Do([this] { main_->Window().Click(qn::kIdNewRule); }));
    steps.push_back(WaitFor("Create Rule"));
    steps.push_back(shot("03-wizard-new"));
    steps.push_back(Do([] {
        ui::Dialog* w = FindDialog("Create Rule");
        for (int line : {6, 12, 13}) Tick(*w, qn::kIdConditionKinds, line);
        for (int line : {3, 5, 6, 10, 13, 17, 18}) Tick(*w, qn::kIdActionKinds, line);
    }));
    steps.push_back(shot("04-wizard-ticked"));
    struct Link2 {
        int kind, condition, action;
        const char* caption;
        const char* name;
    } more[] = {{qn::kLinkSize, 1, -1, "Message Size", "15-message-size"},
                {qn::kLinkFileName, 2, -1, "File Name", "16-file-name"},
                {qn::kLinkSkipRules, -1, 0, "Skip Rules...", "17-skip-rules"},
                {qn::kLinkCopyTo, -1, 1, "Copy Message To...", "18-copy-to"},
                {qn::kLinkFooter, -1, 2, "Add Footer", "19-add-footer"},
                {qn::kLinkRemoveHeader, -1, 3, "Remove Header", "20-remove-header"},
                {qn::kLinkSendNote, -1, 4, "Send Note...", "21-send-note"},
                {qn::kLinkRunProcess, -1, 5, "Run Process", "22-run-process"},
                {qn::kLinkSms, -1, 6, "SMS", "23-sms"}};
    for (const Link2& l : more) {
        Append(steps, Press(qn::kIdWizardPane, Target(l.kind, l.condition, l.action)));
        steps.push_back(WaitFor(l.caption));
        steps.push_back(shot(l.name));
        steps.push_back(close);
        steps.push_back(WaitModal("Create Rule"));
    }
    steps.push_back(close);
    // Cancelling keeps the rule file as it was; the run is made only for its pictures, so its
    // result is not looked at.
    steps.push_back(Do([this] { main_->Window().Click(ui::IDCANCEL); }));
    RunMain(std::move(steps));
    // The rename dialog, on its own.
    Drive([] { qn::RunRenameRuleDialog(nullptr, "Spam to the bad folder"); },
          {WaitFor("Rename Rule"), shot("24-rename"), close});
    // Checks on the disk that each picture reported as taken is really there.
    for (const std::string& n : names) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(fs::exists(album.Path(n + ".png")));
    }
}

}  // namespace
