// The priority-mail, header-translation, exception-list, auto-responder,
// scheduler and web mail editors on real windows (offscreen): each loads a
// fixture, takes a change through its controls, writes its files byte for
// byte on OK (comment lines kept), writes nothing before OK, and the
// engine's own readers then act on what was written. Under Xvfb
// (QN_SCREENSHOTS) every dialog is pictured.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>

#include "editors/settings/alias_editor.h"
#include "editors/settings/auto_response_editor.h"
#include "editors/settings/exception_editor.h"
#include "editors/settings/priority_mail_editor.h"
#include "editors/settings/scheduler_editor.h"
#include "editors/settings/tidewell_page.h"
#include "editors/settings/translation_editor.h"
#include "editors/settings/unless_editor.h"
#include "foundation/setup.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/ui/tests/toolkit_fixture.h"
#include "server/store/header_translation.h"
#include "server/store/priority_mail.h"
#include "server/schedule/scheduler.h"
#include "server/webcontrol/web_servers.h"

namespace {

namespace ui = plat::ui;
using namespace plat::ui::script;

// Shared base for the tests of the settings editors. A test writes its files into dir_, builds an
// editor on them, queues a list of Wait and Do steps, and then lets RunModal or Drive work through
// that list while the dialog is open. Whatever a step captures by reference therefore has to
// outlive the modal run, and the results are checked after it returns. The helpers build such
// steps; setup_ and saved_ are what the editors' contexts refer to.
class TableEditorsGui : public ToolkitTest {
protected:
    void SetUp() override {
        ToolkitTest::SetUp();
        // A skip in the base SetUp only ends that function, so it has to be asked for here;
        // otherwise the files and the setup object would still be made for a test that will not
        // run.
        if (IsSkipped()) return;
        Write("QUILLON.INI", "; site settings\r\n[Domain]\r\nDomainName=d.test\r\n");
        setup_ = std::make_unique<qn::Setup>(dir_, "Quillon test", qn::SetupHooks{}, qn::Setup::Start::AccessOnly);
    }
    // Answers the next message box that shows part with answer.
    static std::vector<Step> Answer(const std::string& part, int answer = ui::IDOK) {
        // Gives two steps: wait until some message box has text, then check that text and answer
        // it. The check is an EXPECT, so a box with the wrong wording is still answered and the
        // queue can go on to the next step instead of leaving the box open.
        return {Wait([] { return !ui::Tk().MessageBoxText().empty(); }),
                Do([part, answer] {
                    EXPECT_TRUE(BoxShows(part)) << ui::Tk().MessageBoxText();
                    ui::Tk().AnswerMessageBox(answer);
                })};
    }
    // Moves the steps to the end of the queue in their order. Taking more by value lets the result
    // of Answer be passed straight in.
    static void Append(std::vector<Step>& to, std::vector<Step> more) {
        for (Step& s : more) to.push_back(std::move(s));
    }
    // Replaces the selection and keeps the items, by reading the list's data, changing it and
    // setting it back. Rows count from zero, so {0} means the first line.
    static void Select(ui::Dialog& d, int id, std::vector<int> rows) {
        ui::ListData list = d.List(id);
        list.selected = std::move(rows);
        d.SetList(id, list);
    }
    // The contexts hold a plain pointer to this object. Editors are made inside the test bodies
    // and so are gone before the fixture releases it.
    std::unique_ptr<qn::Setup> setup_;
    // Counts the calls of the saved callback that a context carries. A test with a nested
    // exception list expects 1 after that list's own OK and 2 after the outer dialog's OK.
    int saved_ = 0;
};

// ---------------------------------------------------------------- priority mail

constexpr const char* kPriorityFixture =
    "# Priority Mail Header Table\r\n"
    "# our pager gateway marks its mail\r\n"
    "X-Pager = page\r\n"
    "X-MSMail-Priority = High\r\n";

// Builds a small mail around the header lines under test. The argument may hold more than one line
// if they are parted by CRLF; the fixed Subject and the blank line that ends the header follow it.
// A case that brings its own Subject thus yields a message with two of them, its own first.
std::istringstream Message(const std::string& header) {
    return std::istringstream(header + "\r\nSubject: t\r\n\r\nbody\r\n");
}

// Follows one run through refusals, two accepted rules, a duplicate, a removal and the nested
// exception list. It shows that the two files are saved at different moments, and then feeds what
// was written to the engine's matching.
TEST_F(TableEditorsGui, PriorityMailEditorWritesRulesOnOkAndExceptionsOnTheirOwnOk) {
    Write("priority.dat", kPriorityFixture);
    qn::PriorityMailContext c{dir_ + "priority.dat", dir_ + "excption.dat", setup_.get(), [this] { ++saved_; }};
    qn::PriorityMailEditor editor(std::move(c), nullptr);
    ui::Dialog& d = editor.Dialog();
    EXPECT_TRUE(d.Checked(qn::kPriorityUseCheck));
    EXPECT_TRUE(d.Checked(qn::kPrioritySubstringCheck));
    // Filled in by the Wait step that finds the nested dialog and used by the steps after it. It
    // must not be used once that dialog has closed.
    ui::Dialog* ex = nullptr;
    // Nothing here runs until RunModal gets the queue. A click that raises a message box is the
    // last statement of its Do step, because the box is dealt with by the Answer steps queued
    // next.
    std::vector<Step> steps = {Do([&] {
        d.Click(qn::kPriorityUseCheck);   // the rule controls follow the switch
        EXPECT_FALSE(d.Enabled(qn::kPriorityHeaderEdit));
        EXPECT_FALSE(d.Enabled(qn::kPriorityList));
        d.Click(qn::kPriorityUseCheck);
        EXPECT_TRUE(d.Enabled(qn::kPriorityHeaderEdit));
        d.SetText(qn::kPriorityHeaderEdit, "X Urgency");
        d.SetText(qn::kPriorityValueEdit, "now");
        d.Click(qn::kPriorityAddButton);
    })};
    Append(steps, Answer("Header: a header name cannot hold a blank"));
    // The refused header is typed again without its blank, so that this time it is the value that
    // fails: "now, really" holds the comma that the file uses to set off the sub-string mark.
    steps.push_back(Do([&] {
        d.SetText(qn::kPriorityHeaderEdit, "X-Urgency");
        d.SetText(qn::kPriorityValueEdit, "now, really");
        d.Click(qn::kPriorityAddButton);
    }));
    Append(steps, Answer("Value: a value cannot hold '=' or ','"));
    steps.push_back(Do([&] {
        d.SetText(qn::kPriorityHeaderEdit, "X-Urgency:");   // the colon goes
        d.SetText(qn::kPriorityValueEdit, "now");
        // The check box starts out on, as asserted above, so this click turns it off for
        // X-Urgency, and the click before the Subject rule turns it on again. One rule of each
        // kind ends up in the file: "now" as a whole value, "URGENT" as a sub-string.
        d.Click(qn::kPrioritySubstringCheck);
        d.Click(qn::kPriorityAddButton);
        EXPECT_EQ(d.Text(qn::kPriorityHeaderEdit), "");
        d.SetText(qn::kPriorityHeaderEdit, "Subject");
        d.SetText(qn::kPriorityValueEdit, "URGENT");
        d.Click(qn::kPrioritySubstringCheck);
        d.Click(qn::kPriorityAddButton);
        d.SetText(qn::kPriorityHeaderEdit, "Subject");   // the same line twice stays one
        d.SetText(qn::kPriorityValueEdit, "URGENT");
        d.Click(qn::kPriorityAddButton);
        // The list shows rules and not the file's comment lines, so row 0 is X-Pager although two
        // comment lines stand before it in the file.
        Select(d, qn::kPriorityList, {0});   // the pager rule goes
        d.Click(qn::kPriorityRemoveButton);
        d.Click(qn::kPriorityExceptionsButton);
    }));
    // The exception dialog runs on top of the rules dialog. Its controls can be reached once it
    // has been found, so the pointer is taken in the same condition that waits for it.
    steps.push_back(Wait([&] { return (ex = FindDialog("Exceptions To Priority Mail")) != nullptr; }));
    steps.push_back(Do([&] {
        ex->SetText(qn::kExceptionHeaderEdit, "From:");
        ex->SetText(qn::kExceptionValueEdit, "robot@d.test");
        ex->Click(qn::kExceptionAddButton);
        ex->Click(ui::IDOK);
    }));
    steps.push_back(Wait([] { return FindDialog("Exceptions To Priority Mail") == nullptr; }));
    // The exception list's OK wrote its file and reloaded the engine; the rules wait for this dialog's OK.
    steps.push_back(Do([&] {
        EXPECT_EQ(Read("priority.dat"), kPriorityFixture);
        EXPECT_EQ(qn::ExceptionPacket::Load(dir_ + "excption.dat").lines,
                  std::vector<std::string>{"From = robot@d.test"});
        // One call so far, from the exception list's OK; the rules dialog has not saved yet.
        EXPECT_EQ(saved_, 1);
        d.Click(ui::IDOK);
    }));
    // RunModal reports through this flag as well as through its result, which is 1 for a dialog
    // closed with OK and 0 for one that was cancelled. Both are checked.
    bool finished = false;
    EXPECT_EQ(RunModal(editor, std::move(steps), finished), 1);
    EXPECT_TRUE(finished);
    EXPECT_EQ(saved_, 2);
    // Kept lines stay where they were and new rules follow in the order they were added. The colon
    // typed after X-Urgency is gone, Subject appears once although it was added twice, and only
    // the rule added with the box checked carries the sub-string mark.
    EXPECT_EQ(Read("priority.dat"), "# Priority Mail Header Table\r\n"
                                    "# our pager gateway marks its mail\r\n"
                                    "X-MSMail-Priority = High\r\n"
                                    "X-Urgency = now\r\n"
                                    "Subject = URGENT, (Sub-string match)\r\n");
    // A new exception file starts with the engine's comment block.
    const std::string exceptions = Read("excption.dat");
    // rfind with position 0 can match at the very start and nowhere else, so this asks whether the
    // text begins with the comment block. The whole text is printed if it does not.
    EXPECT_EQ(exceptions.rfind("# Priority Mail Exception Table\r\n#\r\n", 0), 0u) << exceptions;
    EXPECT_EQ(qn::ExceptionPacket::Load(dir_ + "excption.dat").lines, std::vector<std::string>{"From = robot@d.test"});
    // The switch was clicked off and on again before the rules were entered, so it is saved as on.
    EXPECT_EQ(plat::IniGetString(dir_ + "QUILLON.INI", "PriorityMail", "UsePriorityMail", ""), "Yes");

    // What the engine makes of the files.
    const qn::PriorityMailPacket rules = qn::PriorityMailPacket::Load(*setup_);
    const qn::ExceptionPacket vetoes = qn::ExceptionPacket::Load(dir_ + "excption.dat");
    struct Case {
        std::string header;
        int priority;
    };
    // A message that a rule matches gets 10 and any other gets 50. "NOW" matches the rule "now"
    // because case does not count, and "this is urgent" contains URGENT. The last case does match
    // X-Urgency, but its From line is on the exception list, which wins and brings it back to 50.
    const Case cases[] = {
        {"X-Urgency: NOW", 10},
        {"X-Urgency: now please", 50},   // whole value without the sub-string mark
        {"Subject: this is urgent", 10},
        {"X-Pager: page", 50},           // removed
        {"X-Urgency: now\r\nFrom: robot@d.test", 50},
    };
    for (const Case& k : cases) {
        // Each case reads from a stream of its own, so no read position carries over from the case
        // before.
        std::istringstream m = Message(k.header);
        EXPECT_EQ(qn::MessagePriority(m, rules, vetoes), k.priority) << k.header;
    }
}

// The opposite ending to the test above: the nested list is confirmed and the outer dialog
// cancelled. What the inner OK wrote has to stay, while the rules file and the switch in the INI
// file keep their old state.
TEST_F(TableEditorsGui, PriorityMailCancelKeepsOnlyTheExceptionsTheirOwnOkSaved) {
    Write("priority.dat", kPriorityFixture);
    qn::PriorityMailContext c{dir_ + "priority.dat", dir_ + "excption.dat", setup_.get(), [this] { ++saved_; }};
    qn::PriorityMailEditor editor(std::move(c), nullptr);
    ui::Dialog& d = editor.Dialog();
    ui::Dialog* ex = nullptr;
    std::vector<Step> steps = {
        Do([&] {
            // Turns the switch off, which gives the outer dialog a change that Cancel can throw
            // away.
            d.Click(qn::kPriorityUseCheck);
            d.Click(qn::kPriorityExceptionsButton);
        }),
        Wait([&] { return (ex = FindDialog("Exceptions To Priority Mail")) != nullptr; }),
        Do([&] {
            ex->SetText(qn::kExceptionHeaderEdit, "From");
            ex->SetText(qn::kExceptionValueEdit, "robot@d.test");
            ex->Click(qn::kExceptionAddButton);
            ex->Click(ui::IDOK);
        }),
        Wait([] { return FindDialog("Exceptions To Priority Mail") == nullptr; }),
        Do([&] { d.Click(ui::IDCANCEL); }),
    };
    // With a change pending, Cancel asks first. Yes closes the dialog with result 0.
    Append(steps, Answer("Cancel editing the priority mail settings?", ui::IDYES));
    bool finished = false;
    EXPECT_EQ(RunModal(editor, std::move(steps), finished), 0);
    EXPECT_TRUE(finished);
    EXPECT_EQ(saved_, 1);
    EXPECT_EQ(Read("priority.dat"), kPriorityFixture);
    EXPECT_EQ(qn::ExceptionPacket::Load(dir_ + "excption.dat").lines, std::vector<std::string>{"From = robot@d.test"});
    // The default is a word that the editor does not store, so getting it back shows that the key
    // is absent and not merely empty or "No".
    EXPECT_EQ(plat::IniGetString(dir_ + "QUILLON.INI", "PriorityMail", "UsePriorityMail", "unset"), "unset");
}

// ---------------------------------------------------------------- header translation

constexpr const char* kTranslationFixture =
    "# Header Translation Table\r\n"
    "# the lab's hosts answer as the company\r\n"
    "@lab.d.test = @d.test\r\n";
// Its comment line starts with ';' where the translation table uses '#', so between them the two
// fixtures check that both kinds of comment line survive a save.
constexpr const char* kTransExceptFixture = "; keep the trace\r\nRECEIVED:\r\n";

// Runs through every refusal first, then makes one good entry in each of the two lists, and
// finally translates a header with the saved files. As with priority mail, the exception list is
// written by its own OK, ahead of the table.
TEST_F(TableEditorsGui, TranslationEditorChecksAddsAndKeepsComments) {
    Write("translat.dat", kTranslationFixture);
    Write("trexcept.dat", kTransExceptFixture);
    qn::TranslationContext c{dir_ + "translat.dat", dir_ + "trexcept.dat", setup_.get(), [this] { ++saved_; }};
    qn::TranslationEditor editor(std::move(c), nullptr);
    ui::Dialog& d = editor.Dialog();
    EXPECT_EQ(editor.Entries(), std::vector<std::string>{"@lab.d.test = @d.test"});
    // One pair of texts that the Add button must turn down, with a part of the message expected
    // for it.
    struct Refusal {
        std::string original, replacement, message;
    };
    // The last two rows show that comparisons ignore case: "Intra.D.Test" to "intra.d.test" would
    // change nothing, and "@LAB.d.test" is the same text as the fixture's "@lab.d.test". Each row
    // sets both fields, so what a refused row leaves behind does not affect the next one.
    const Refusal refusals[] = {
        {"", "x", "You must enter an both original and new header text."},
        {"x", "", "You must enter an both original and new header text."},
        {"a=b", "c", "Can't use '=' character"},
        {"a", "c=d", "Can't use '=' character"},
        {"Intra.D.Test", "intra.d.test", "What would be the point"},
        {"@LAB.d.test", "@x.test", "That bit of existing text is already being translated."},
    };
    std::vector<Step> steps;
    for (const Refusal& r : refusals) {
        // The row is copied into the step because the step runs long after this loop has moved on;
        // the dialog lives through the whole run and is captured by reference.
        steps.push_back(Do([&d, r] {
            d.SetText(qn::kTranslationOriginalEdit, r.original);
            d.SetText(qn::kTranslationNewEdit, r.replacement);
            d.Click(qn::kTranslationAddButton);
        }));
        Append(steps, Answer(r.message));
    }
    ui::Dialog* ex = nullptr;
    steps.push_back(Do([&] {
        d.SetText(qn::kTranslationOriginalEdit, "intra.d.test");
        d.SetText(qn::kTranslationNewEdit, "Mail.D.Test");
        d.Click(qn::kTranslationAddButton);
        // An accepted pair empties the field, which tells it apart from a refusal without a look
        // at the list.
        EXPECT_EQ(d.Text(qn::kTranslationOriginalEdit), "");
        d.Click(qn::kTranslationExceptionsButton);
    }));
    steps.push_back(Wait([&] { return (ex = FindDialog("Header Translation Exceptions")) != nullptr; }));
    // Add is pressed while the entry is still empty, which must bring up a message and not put a
    // blank line in the list.
    steps.push_back(Do([&] { ex->Click(qn::kUnlessAddButton); }));
    Append(steps, Answer("You must enter an address to add to the list first."));
    steps.push_back(Do([&] {
        ex->SetText(qn::kUnlessEntryEdit, "x-mailer");
        ex->Click(qn::kUnlessAddButton);
        // The entry is brought into the form of the existing ones: "x-mailer" becomes "X-MAILER:",
        // in capitals and with the colon added.
        EXPECT_EQ(ex->List(qn::kUnlessList).items, (std::vector<std::string>{"RECEIVED:", "X-MAILER:"}));
        ex->Click(ui::IDOK);
    }));
    steps.push_back(Wait([] { return FindDialog("Header Translation Exceptions") == nullptr; }));
    steps.push_back(Do([&] {
        // The exception list's own OK wrote it; the table waits for this dialog's OK.
        EXPECT_EQ(Read("trexcept.dat"), "; keep the trace\r\nRECEIVED:\r\nX-MAILER:\r\n");
        EXPECT_EQ(Read("translat.dat"), kTranslationFixture);
        d.Click(ui::IDOK);
    }));
    bool finished = false;
    EXPECT_EQ(RunModal(editor, std::move(steps), finished), 1);
    EXPECT_TRUE(finished);
    EXPECT_EQ(saved_, 2);
    // The new pair goes after the existing one, and its replacement keeps the capitals it was
    // typed with.
    EXPECT_EQ(Read("translat.dat"), "# Header Translation Table\r\n"
                                    "# the lab's hosts answer as the company\r\n"
                                    "@lab.d.test = @d.test\r\n"
                                    "intra.d.test = Mail.D.Test\r\n");
    EXPECT_EQ(Read("trexcept.dat"), "; keep the trace\r\nRECEIVED:\r\nX-MAILER:\r\n");

    const qn::TranslationPacket table(dir_ + "translat.dat", dir_ + "trexcept.dat");
    // Four lines, two outcomes. In From, "@LAB.d.test" is found despite its capitals and becomes
    // "@d.test"; in Message-ID, "intra.d.test" becomes "Mail.D.Test". X-Mailer and Received hold
    // the same host name but are on the exception list, so they come through unchanged.
    EXPECT_EQ(table.TranslateText("From: joe@LAB.d.test\r\nX-Mailer: intra.d.test\r\nReceived: from intra.d.test\r\n"
                                  "Message-ID: <1@intra.d.test>\r\n"),
              "From: joe@d.test\r\nX-Mailer: intra.d.test\r\nReceived: from intra.d.test\r\n"
              "Message-ID: <1@Mail.D.Test>\r\n");
}

// Runs the same entry through EditUnlessFile twice: on a file with a hand-written comment, which
// must stay, and with no file at all, where the new one must begin with the standard comment
// block.
TEST_F(TableEditorsGui, ExceptionListFileKeepsCommentsAndStartsNewFilesWithTheHeader) {
    qn::UnlessDialog kind;
    kind.caption = "Unless...";
    kind.field = "&Address:";
    kind.listTitle = "Addresses";
    for (bool fresh : {false, true}) {
        SCOPED_TRACE(fresh ? "new file" : "fixture");
        // The first pass leaves its file behind, so the second has to delete it to really start
        // from nothing.
        if (fresh) std::filesystem::remove(dir_ + "dlunless.dat");
        else Write("dlunless.dat", "# hand note\r\nboss@*\r\n");
        // Starts at a value that is neither the 1 of OK nor the 0 of Cancel, so a call that never
        // came back with a result shows up in the check.
        int result = -1;
        ui::Dialog* e = nullptr;
        // The call blocks until its dialog closes, so it goes to Drive as the body while the steps
        // find the dialog by its caption and work it.
        bool ran = Drive([&] { result = qn::EditUnlessFile(dir_ + "dlunless.dat", 9120, 9124, kind, setup_.get(), nullptr); },
                         {Wait([&] { return (e = FindDialog("Unless...")) != nullptr; }),
                          Do([&] {
                              e->SetText(qn::kUnlessEntryEdit, "*@spam.test");
                              e->Click(qn::kUnlessAddButton);
                              e->Click(ui::IDOK);
                          })});
        EXPECT_TRUE(ran);
        EXPECT_EQ(result, 1);
        const std::string text = Read("dlunless.dat");
        if (!fresh) {
            EXPECT_EQ(text, "# hand note\r\nboss@*\r\n*@spam.test\r\n");
        } else {
            EXPECT_EQ(text.rfind("# Exception Table\r\n#\r\n", 0), 0u) << text;
            // Reading the new file back gives one entry, so the lines of the comment block are not
            // taken for addresses.
            EXPECT_EQ(qn::UnlessPacket("dlunless.dat", dir_).Entries(), std::vector<std::string>{"*@spam.test"});
        }
    }
}

// ---------------------------------------------------------------- scheduler

constexpr const char* kScheduleFixture =
    "; dial-out times agreed with the provider\r\n"
    "[Settings]\r\nRouterWnd=1\r\nSimpleSchedule=0\r\nMinutesBetweenSessions=10\r\nMoreThan=0\r\n"
    "MessageCount=0\r\nOlderThan=0\r\nMinutesOld=15\r\n"
    "[Schedule]\r\nTime0=Monday at 08:30\r\n";

// Builds a date in a fixed week, with weekday 0 for Sunday up to 6 for Saturday. tm_year counts
// from 1900 and tm_mon from zero, so 126 and 11 are December 2026. Day(3, 9, 15) is thus Wednesday
// the 16th at 09:15, with the date and tm_wday in agreement.
std::tm Day(int weekday, int hour, int minute) {
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = 13 + weekday;   // 13 Dec 2026 is a Sunday
    t.tm_wday = weekday;
    t.tm_hour = hour;
    t.tm_min = minute;
    return t;
}

class SchedulerGui : public TableEditorsGui {
protected:
    // The clock is fixed at Monday 07:00, so the test does not depend on when it runs. The
    // callback is handed the mail run interval, which is kept for the test to compare.
    qn::SchedulerContext Context() {
        return {dir_, dir_ + "QUILLON.INI", setup_.get(), Day(1, 7, 0), [this](int interval) {
                    ++saved_;
                    interval_ = interval;
                }};
    }
    // Selects a line by its text and leaves the items alone. It sends no change notice; a test
    // whose dialog has to react to a new selection calls NotifyChanged itself.
    static void Choose(ui::Dialog& d, int id, const std::string& text) {
        ui::ListData list = d.List(id);
        list.SelectText(text);
        d.SetList(id, list);
    }
    // The interval from the latest save, or 0 if there has been none.
    int interval_ = 0;
};

// A double click removes the line it lands on and no other selected line,
// as Remove does after the click selected it.
TEST_F(TableEditorsGui, ADoubleClickRemovesTheLineInEveryTableEditor) {
    // Every list under test is given exactly two lines. The priority fixture already has two
    // rules, while the translation fixture has one and gets a second appended.
    Write("priority.dat", kPriorityFixture);
    Write("translat.dat", std::string(kTranslationFixture) + "intra.d.test = mail.d.test\r\n");
    // RouterWnd=0 matters here: with 1, as in the usual fixture, the schedule list would be
    // disabled.
    Write("SCHEDULE.DAT", "[Settings]\r\nRouterWnd=0\r\nSimpleSchedule=0\r\n"
                          "[Schedule]\r\nTime0=Monday at 08:30\r\nTime1=Tuesday at 09:00\r\n");
    Write("alias.dat", "# aliases\r\nsales@d.test = ann@d.test\r\ninfo@d.test = bob@d.test\r\n");
    struct Case {
        const char* name;
        int list;
        // Opens one editor, points the argument at its dialog and returns the owner. The editors
        // are of different types, and shared_ptr<void> can hold any of them while still destroying
        // it as what it really is.
        std::function<std::shared_ptr<void>(ui::Dialog*&)> open;
    };
    // The dialog's address is taken before the pointer is moved away; after the move, editor would
    // be empty and could not be asked for it.
    auto hold = [](auto editor, ui::Dialog*& d) {
        d = &editor->Dialog();
        return std::shared_ptr<void>(std::move(editor));
    };
    const Case cases[] = {
        {"exception list", qn::kUnlessList,
         [&](ui::Dialog*& d) {
             return hold(std::make_shared<qn::UnlessEditor>(qn::TranslationExceptionsDialog(),
                                                            std::vector<std::string>{"RECEIVED:", "X-MAILER:"},
                                                            setup_.get(), nullptr),
                         d);
         }},
        {"priority mail", qn::kPriorityList,
         [&](ui::Dialog*& d) {
             return hold(std::make_shared<qn::PriorityMailEditor>(
                             qn::PriorityMailContext{dir_ + "priority.dat", dir_ + "excption.dat", setup_.get(), [] {}},
                             nullptr),
                         d);
         }},
        {"translation", qn::kTranslationList,
         [&](ui::Dialog*& d) {
             return hold(std::make_shared<qn::TranslationEditor>(
                             qn::TranslationContext{dir_ + "translat.dat", dir_ + "trexcept.dat", setup_.get(), [] {}},
                             nullptr),
                         d);
         }},
        {"aliases", qn::kAliasEntryList,
         [&](ui::Dialog*& d) {
             return hold(std::make_shared<qn::AliasEditor>(
                             qn::AliasEditorContext{dir_ + "alias.dat", "d.test", setup_.get(), {}, {}, {}, [] {}}, nullptr),
                         d);
         }},
        {"scheduler", qn::kSchedList,
         [&](ui::Dialog*& d) {
             return hold(std::make_shared<qn::SchedulerEditor>(
                             qn::SchedulerContext{dir_, dir_ + "QUILLON.INI", setup_.get(), Day(1, 7, 0), [](int) {}},
                             nullptr),
                         d);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui::Dialog* d = nullptr;
        // Has to stay alive to the end of the pass, since the dialog and the list box used below
        // belong to it.
        std::shared_ptr<void> editor = c.open(d);
        ui::ListBox* box = d->ListBoxOf(c.list);
        ASSERT_NE(box, nullptr);
        std::vector<std::string> lines = d->List(c.list).items;
        // An ASSERT, because lines[0] is read below and the second line is the one to be
        // activated.
        ASSERT_EQ(lines.size(), 2u);
        // Both lines are selected, then the second is activated as a double click would do it.
        // Exactly the first must be left: removing the whole selection would empty the list, and
        // removing the wrong line would leave the second.
        box->SelectAll();
        EXPECT_TRUE(box->Activate(1));
        EXPECT_EQ(d->List(c.list).items, std::vector<std::string>{lines[0]});
    }
}

// A minute typed is the minute kept: the list of minutes never completes it
// into another one, so a one-digit entry is refused rather than stored wrong.
TEST_F(SchedulerGui, TypedMinuteIsNotCompletedFromTheList) {
    Write("SCHEDULE.DAT", kScheduleFixture);
    qn::SchedulerEditor editor(Context(), nullptr);
    ui::Dialog& d = editor.Dialog();
    std::vector<Step> steps = {Do([&] {
        d.Click(qn::kSchedRouterWndCheck);
        Choose(d, qn::kSchedHourCombo, "09");
        // SetText merely empties the field, while TypeText enters the text the way a user would,
        // which is where a list could complete it, "1" into "10" for instance. "05" covers an
        // entry that is already two digits long.
        for (const char* typed : {"1", "5", "05"}) {
            d.SetText(qn::kSchedMinuteCombo, "");
            d.TypeText(qn::kSchedMinuteCombo, typed);
            EXPECT_EQ(d.Text(qn::kSchedMinuteCombo), typed);
        }
        d.SetText(qn::kSchedMinuteCombo, "");
        d.TypeText(qn::kSchedMinuteCombo, "5");
        d.Click(qn::kSchedAddButton);
    })};
    Append(steps, Answer("Minute entries must be two characters long."));
    steps.push_back(Do([&] {
        // The refused minute added nothing, so the fixture's entry is still the only one.
        EXPECT_EQ(editor.Entries(), (std::vector<std::string>{"Monday at 08:30"}));
        d.Click(ui::IDCANCEL);
    }));
    Append(steps, Answer("Cancel editing the scheduler?", ui::IDYES));
    bool finished = false;
    EXPECT_EQ(RunModal(editor, std::move(steps), finished), 0);
    EXPECT_TRUE(finished);
    EXPECT_EQ(Read("SCHEDULE.DAT"), kScheduleFixture);
}

// Takes the scheduler from a fixture whose schedule is switched off to a saved one with two
// entries, with each wrong number refused on the way. The results are then checked in both files,
// in the callback and in the engine's own timing.
TEST_F(SchedulerGui, AddsEntriesChecksNumbersAndWritesOnOk) {
    Write("SCHEDULE.DAT", kScheduleFixture);
    qn::SchedulerEditor editor(Context(), nullptr);
    ui::Dialog& d = editor.Dialog();
    EXPECT_TRUE(d.Checked(qn::kSchedRouterWndCheck));
    EXPECT_FALSE(d.Enabled(qn::kSchedList));   // the mail run decides: no schedule
    std::vector<Step> steps = {Do([&] {
        d.Click(qn::kSchedRouterWndCheck);
        EXPECT_TRUE(d.Enabled(qn::kSchedList));
        EXPECT_FALSE(d.Enabled(qn::kSchedCountEdit));
        // Set without a change notice, and still the value that OK saves: 30 arrives both in the
        // callback and in the main INI file.
        d.SetValue(qn::kSchedIntervalSlider, 30);
        d.Click(qn::kSchedSundayCheck - 3);   // Wednesday
        Choose(d, qn::kSchedHourCombo, "09");
        d.SetText(qn::kSchedMinuteCombo, "7");
        d.Click(qn::kSchedAddButton);
    })};
    Append(steps, Answer("Minute entries must be two characters long."));
    steps.push_back(Do([&] {
        // Two characters long, so it passes the length check that stopped "7" and is stopped by
        // the range check instead.
        d.SetText(qn::kSchedMinuteCombo, "75");
        d.Click(qn::kSchedAddButton);
    }));
    Append(steps, Answer("Please enter a value between 0 and 59"));
    steps.push_back(Do([&] {
        d.SetText(qn::kSchedMinuteCombo, "15");
        d.Click(qn::kSchedAddButton);
        d.Click(qn::kSchedAddButton);   // the same entry stays one
        EXPECT_EQ(editor.Entries(), (std::vector<std::string>{"Monday at 08:30", "Wednesday at 09:15"}));
        d.Click(qn::kSchedMoreCheck);
        EXPECT_TRUE(d.Enabled(qn::kSchedCountEdit));
        // The number must be clean to its end: "5x" is refused and not read as 5. It is OK that
        // checks this field, so the dialog stays open and is confirmed again below.
        d.SetText(qn::kSchedCountEdit, "5x");
        d.Click(ui::IDOK);
    }));
    Append(steps, Answer("Messages Waiting: enter a whole number"));
    steps.push_back(Do([&] {
        EXPECT_EQ(Read("SCHEDULE.DAT"), kScheduleFixture);   // refused: nothing written
        d.SetText(qn::kSchedCountEdit, "5");
        d.Click(ui::IDOK);
    }));
    bool finished = false;
    EXPECT_EQ(RunModal(editor, std::move(steps), finished), 1);
    EXPECT_TRUE(finished);
    EXPECT_EQ(saved_, 1);
    EXPECT_EQ(interval_, 30);
    // MoreThan and MessageCount follow the controls, and the entries are numbered from Time0 with
    // no gap. MinutesBetweenSessions is still 10, since the slider's value goes to the main INI
    // file and not into this one.
    EXPECT_EQ(Read("SCHEDULE.DAT"),
              "; dial-out times agreed with the provider\r\n"
              "[Settings]\r\nRouterWnd=0\r\nSimpleSchedule=0\r\nMinutesBetweenSessions=10\r\nMoreThan=1\r\n"
              "MessageCount=5\r\nOlderThan=0\r\nMinutesOld=15\r\n"
              "\r\n[Schedule]\r\nTime0=Monday at 08:30\r\nTime1=Wednesday at 09:15\r\n");
    EXPECT_EQ(plat::IniGetString(dir_ + "QUILLON.INI", "Domain", "TimerInterval", ""), "30");
    EXPECT_EQ(plat::IniGetString(dir_ + "QUILLON.INI", "Advanced", "ProcLQAfterSmtp", ""), "Yes");

    // The engine's packet fires the new entry at its time, once.
    qn::SchedulerPacket p = qn::SchedulerPacket::Load(dir_, dir_ + "QUILLON.INI", Day(3, 9, 0));
    // The packet wants somewhere to report to; the test has no use for the text and drops it.
    auto log = [](std::string_view) {};
    // One packet is asked minute by minute in rising order. At 09:14 the entry is not due, at
    // 09:15 it fires, and at 09:16 it must not fire a second time.
    EXPECT_FALSE(p.IsScheduledTime(Day(3, 9, 14), log));
    EXPECT_TRUE(p.IsScheduledTime(Day(3, 9, 15), log));
    EXPECT_FALSE(p.IsScheduledTime(Day(3, 9, 16), log));
}

// Simple scheduling cannot be saved with an empty list, so OK offers to fill it. The test answers
// No once, which must leave everything as it was, and then Yes.
TEST_F(SchedulerGui, SimpleSchedulingWithoutEntriesOffersTheDefaults) {
    Write("SCHEDULE.DAT", kScheduleFixture);
    qn::SchedulerEditor editor(Context(), nullptr);
    ui::Dialog& d = editor.Dialog();
    std::vector<Step> steps = {Do([&] {
        d.Click(qn::kSchedRouterWndCheck);
        // Simple scheduling is switched on after the router check is off, the state in which the
        // schedule's controls can be used.
        d.Click(qn::kSchedSimpleCheck);
        d.SetText(qn::kSchedSimpleMinutesEdit, "0");   // corrected to 10
        d.Click(qn::kSchedClearButton);
    })};
    Append(steps, Answer("Are you sure you want to remove all schedule entries?", ui::IDYES));
    steps.push_back(Do([&] { d.Click(ui::IDOK); }));
    Append(steps, Answer("Would you like Quillon to setup a default series", ui::IDNO));
    steps.push_back(Do([&] {
        EXPECT_EQ(Read("SCHEDULE.DAT"), kScheduleFixture);   // No keeps the dialog open, unwritten
        EXPECT_EQ(d.Text(qn::kSchedSimpleMinutesEdit), "10");
        d.Click(ui::IDOK);
    }));
    // The second OK asks the same question again. Yes is followed by one more box that tells what
    // was entered, and then the dialog closes.
    Append(steps, Answer("Would you like Quillon to setup a default series", ui::IDYES));
    Append(steps, Answer("Quillon has entered a trigger time for each day of the week."));
    bool finished = false;
    EXPECT_EQ(RunModal(editor, std::move(steps), finished), 1);
    EXPECT_TRUE(finished);
    const qn::SchedulerPacket p = qn::SchedulerPacket::Load(dir_, dir_ + "QUILLON.INI", Day(1, 7, 0));
    EXPECT_TRUE(p.simpleSchedule);
    EXPECT_EQ(p.minutesBetweenSessions, "10");
    // One default entry for each day of the week. The fixture's Monday entry was cleared, so it
    // does not add an eighth.
    EXPECT_EQ(p.entries.size(), 7u);
    EXPECT_NE(std::find(p.entries.begin(), p.entries.end(), "Sunday at 01:00"), p.entries.end());
}

TEST_F(SchedulerGui, CancelWritesNothingNotEvenTheSlider) {
    Write("SCHEDULE.DAT", kScheduleFixture);
    // Replaces the fixture's INI file before the editor is built, so that the slider starts from a
    // known 5 and the file can be compared byte for byte at the end.
    Write("QUILLON.INI", "[Domain]\r\nTimerInterval=5\r\n");
    qn::SchedulerEditor editor(Context(), nullptr);
    ui::Dialog& d = editor.Dialog();
    EXPECT_EQ(d.Value(qn::kSchedIntervalSlider), 5);
    EXPECT_EQ(d.Text(qn::kSchedIntervalGroup), "Mail Run Interval - 5 min");
    std::vector<Step> steps = {Do([&] {
        d.SetValue(qn::kSchedIntervalSlider, 40);
        // Setting the value from code leaves the caption to this notice, which stands in for a
        // user dragging the slider.
        d.NotifyChanged(qn::kSchedIntervalSlider);
        EXPECT_EQ(d.Text(qn::kSchedIntervalGroup), "Mail Run Interval - 40 min");
        d.Click(qn::kSchedRouterWndCheck);
        d.Click(ui::IDCANCEL);
    })};
    Append(steps, Answer("Cancel editing the scheduler?", ui::IDYES));
    bool finished = false;
    EXPECT_EQ(RunModal(editor, std::move(steps), finished), 0);
    EXPECT_TRUE(finished);
    EXPECT_EQ(saved_, 0);
    EXPECT_EQ(Read("SCHEDULE.DAT"), kScheduleFixture);
    EXPECT_EQ(Read("QUILLON.INI"), "[Domain]\r\nTimerInterval=5\r\n");
}

// ---------------------------------------------------------------- auto-responders

class AutoResponseGui : public TableEditorsGui {
protected:
    // An account reads "address (name)", and the address alone serves as the section name in the
    // file. The order counts: alice is index 0 and is shown first, bob is index 1. She is also the
    // one reported as forwarding without a copy, which is what brings up the message when the
    // editor opens.
    qn::AutoResponseContext Context() {
        qn::AutoResponseContext c;
        c.appDir = dir_;
        c.file = dir_ + "autoresp.dat";
        c.accounts = {"alice@d.test (Alice Ames)", "bob@d.test (Bob Burns)"};
        c.lists = {"Staff@d.test", "Visitors@d.test"};
        c.forwardsWithoutCopy = [](std::string_view a) { return a == "alice@d.test"; };
        c.setup = setup_.get();
        return c;
    }
};

// Removes the first account's responder and applies that, then sets up the second account, first
// with a script that must be refused and then with a good one. The final file shows the outcome of
// both.
TEST_F(AutoResponseGui, SetsOneAccountRemovesAnotherAndRefusesScriptsOutsideTheAppDir) {
    Write("vacation.rsp", "Subject: away\r\n\r\nBack soon.\r\n");
    // The editor stores the script's full path, so the expected text needs it with links resolved.
    // canonical fails for a missing file, which is why the script is written first.
    const std::string script = std::filesystem::canonical(dir_ + "vacation.rsp").string();
    const std::string fixture = "; answering machine\r\n"
                                "[alice@d.test]\r\nMailBackFile=" + script + "\r\nRunProcess=\r\n"
                                "JoinGroup=Visitors@d.test\r\nPassMessage=No\r\n"
                                "[alice@d.test-Exclude]\r\nSection=Present\r\nExclude0=boss@d.test\r\n";
    Write("autoresp.dat", fixture);
    // Set inside Drive's body, since the editor is built there with the steps already in place to
    // answer the box it raises on opening. It is still null while the steps are being queued, so
    // each step asks for the dialog when it runs.
    qn::AutoResponseEditor* editor = nullptr;
    std::vector<Step> steps;
    // Alice forwards without a copy: the program gets no message, and she is told.
    Append(steps, Answer("does not work on account's which are forwarding mail"));
    steps.push_back(Do([&] {
        ui::Dialog& d = editor->Dialog();
        EXPECT_EQ(d.Text(qn::kRespFileEdit), script);
        EXPECT_EQ(d.List(qn::kRespJoinListCombo).SelectedText(), "Visitors@d.test");
        EXPECT_EQ(d.List(qn::kRespExcludeList).items, std::vector<std::string>{"boss@d.test"});
        EXPECT_FALSE(d.Enabled(qn::kRespPassCheck));
        d.Click(qn::kRespRemoveButton);
    }));
    Append(steps, Answer("Remove any auto responder", ui::IDYES));
    steps.push_back(Do([&] {
        EXPECT_EQ(Read("autoresp.dat"), fixture);   // waits for OK or Apply
        ui::Dialog& d = editor->Dialog();
        d.Click(qn::kRespApplyButton);
    }));
    Append(steps, Answer("Auto responder installed."));
    steps.push_back(Do([&] {
        ui::Dialog& d = editor->Dialog();
        ui::ListData accounts = d.List(qn::kRespAccountCombo);
        // Index 1 is bob. The selection is set in the list's data first, and the notice that
        // follows makes the editor load his settings in place of alice's.
        accounts.SelectIndex(1);
        d.SetList(qn::kRespAccountCombo, accounts);
        d.NotifyChanged(qn::kRespAccountCombo);
        EXPECT_TRUE(d.Enabled(qn::kRespPassCheck));
        // Bob has no section in the file yet, so his fields must be empty and not show what alice
        // had.
        EXPECT_EQ(d.Text(qn::kRespFileEdit), "");
        // A path outside the application directory, which OK must refuse with the dialog left
        // open.
        d.SetText(qn::kRespFileEdit, "/etc/hosts");
        d.Click(ui::IDOK);
    }));
    Append(steps, Answer("Mail Back This File: the response script must be an existing file inside"));
    steps.push_back(Do([&] {
        ui::Dialog& d = editor->Dialog();
        // A bare name is looked up in the application directory; the file then holds the same full
        // path that the fixture used.
        d.SetText(qn::kRespFileEdit, "vacation.rsp");
        // Three adds make two lines: the repeated "mailer@*" is dropped. They are saved in sorted
        // order, so "*@lists.test" becomes Exclude0 although it was entered second.
        for (const char* p : {"mailer@*", "*@lists.test", "mailer@*"}) {
            d.SetText(qn::kRespNewExcludeEdit, p);
            d.Click(qn::kRespAddExclude);
        }
        ui::ListData join = d.List(qn::kRespJoinListCombo);
        join.SelectText("Staff@d.test");
        d.SetList(qn::kRespJoinListCombo, join);
        d.Click(ui::IDOK);
    }));
    int result = -1;
    bool ran = Drive(
        [&] {
            // Built on the stack of the body, so the dialog lasts exactly as long as this call,
            // and every step that uses the pointer runs before Run returns.
            qn::AutoResponseEditor e(Context(), nullptr);
            editor = &e;
            result = e.Run();
        },
        std::move(steps));
    EXPECT_TRUE(ran);
    EXPECT_EQ(result, 1);
    // Alice's sections are gone; no list chosen for removal: no RemoveFrom key.
    EXPECT_EQ(Read("autoresp.dat"), "; answering machine\r\n"
                                    "\r\n[bob@d.test]\r\nMailBackFile=" + script + "\r\nRunProcess=\r\n"
                                    "JoinGroup=Staff@d.test\r\nPassMessage=No\r\n"
                                    "\r\n[bob@d.test-Exclude]\r\nSection=Present\r\nExclude0=*@lists.test\r\n"
                                    "Exclude1=mailer@*\r\n");
}

// ---------------------------------------------------------------- web mail page

class TidewellGui : public TableEditorsGui {
protected:
    // Gives the page a setup of its own in the app subdirectory, next to the web mail server's
    // TWStandard directory. Its address and SMTP port are the values expected later in the web
    // mail server's file.
    void SetUp() override {
        TableEditorsGui::SetUp();
        if (IsSkipped()) return;
        Write("app/QUILLON.INI", "[Domain]\r\nDomainName=d.test\r\nDomainIp=127.0.0.1\r\n[Ports]\r\nSmtpIn=2525\r\n");
        app_ = std::make_unique<qn::Setup>(dir_ + "app/", "Quillon test", qn::SetupHooks{}, qn::Setup::Start::AccessOnly);
    }
    // Stands in for the machine: the web mail server is not running and there is no Pro edition,
    // neither an INI path nor a library version. Start and stop merely count, so no process is
    // launched.
    qn::TidewellContext Context() {
        qn::TidewellContext c;
        c.setup = app_.get();
        c.running = [] { return false; };
        c.proIni = [] { return std::string(); };
        c.proLibraryVersion = [] { return 0; };
        c.start = [this] { ++started_; };
        c.stop = [this] { ++stopped_; };
        return c;
    }
    // Null while the front modal window is something else, such as a message box, or when there is
    // none. Steps that wait for the sheet test for that before asking it for a page.
    static ui::PropertySheet* Sheet() { return dynamic_cast<ui::PropertySheet*>(ui::Tk().ActiveModal()); }
    std::unique_ptr<qn::Setup> app_;
    int started_ = 0, stopped_ = 0;
};

constexpr const char* kTidewellIni =
    "; web mail server\r\n[WebServer]\r\nPort=3000\r\n[Session]\r\nExpireTime=15\r\nComposeExpireTime=45\r\n";

// First tries a port that must be refused, then saves a good one and checks every line the page
// writes. A server that was not running is started once and not stopped.
TEST_F(TidewellGui, PageChecksThePortWritesBothIniFilesAndStartsTheServerOnOk) {
    Write("TWStandard/Tidewell.ini", kTidewellIni);
    ui::Dialog* page = nullptr;
    std::vector<Step> steps = {
        Wait([&] { return Sheet() && (page = Sheet()->Page(0)) != nullptr; }),
        Do([&] {
            EXPECT_FALSE(page->Checked(qn::kTwEnableCheck));
            EXPECT_FALSE(page->Enabled(qn::kTwPortEdit));
            EXPECT_FALSE(page->Enabled(qn::kTwUseProCheck));   // no Pro edition installed
            EXPECT_EQ(page->Text(qn::kTwPortEdit), "3000");
            EXPECT_EQ(page->Text(qn::kTwProGroup), "Tidewell Standard Server Properties");
            page->Click(qn::kTwEnableCheck);
            EXPECT_TRUE(page->Enabled(qn::kTwPortEdit));
            // All digits, so what fails is the range: 80800 is above 65535.
            page->SetText(qn::kTwPortEdit, "80800");
            // OK belongs to the sheet and not to the page, so the click goes there.
            Sheet()->Click(ui::IDOK);
        }),
    };
    Append(steps, Answer("Run Tidewell Server Using This TCP Port: enter a port number from 1 to 65535."));
    steps.push_back(Do([&] {
        EXPECT_EQ(Read("TWStandard/Tidewell.ini"), kTidewellIni);   // refused: nothing written
        EXPECT_EQ(started_, 0);
        page->SetText(qn::kTwPortEdit, "8080");
        page->SetText(qn::kTwComposeExpireEdit, "");   // back to its default
        page->SetText(qn::kTwExpireEdit, "20");
        Sheet()->Click(ui::IDOK);
    }));
    int result = -1;
    EXPECT_TRUE(Drive([&] { result = qn::RunTidewellSheet(Context(), nullptr); }, std::move(steps)));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(started_, 1);
    EXPECT_EQ(stopped_, 0);
    // Existing keys change in place, under the comment line that was there, and missing sections
    // are added after them. Both hosts are the DomainIp and both mail ports the SmtpIn value,
    // 2525, from the application's INI file. The application directory is written without its
    // closing slash.
    EXPECT_EQ(Read("TWStandard/Tidewell.ini"), "; web mail server\r\n"
                                               "[WebServer]\r\nPort=8080\r\n"
                                               "[Session]\r\nExpireTime=20\r\nComposeExpireTime=45\r\n"
                                               "\r\n[Mailboxes]\r\nSyncWithMailServer=Yes\r\nMaxMailboxes=0\r\n"
                                               "\r\n[Directories]\r\nQuillonAppDir=" + dir_ + "app\r\n"
                                               "\r\n[UserDefaults]\r\nMailHost=127.0.0.1\r\nMailPort=2525\r\n"
                                               "\r\n[SmtpClient]\r\nHost=127.0.0.1\r\nPort=2525\r\n");
    const std::string ini = dir_ + "app/QUILLON.INI";
    EXPECT_EQ(plat::IniGetString(ini, "TWServer", "UseTidewellPro", ""), "No");
    EXPECT_EQ(plat::IniGetString(ini, "TWServer", "SyncAccounts", ""), "Yes");
    // The engine's reader finds the new port.
    qn::WebServers servers(*app_, [](std::string_view) {});
    EXPECT_EQ(servers.GetTidewellPort(false), "8080");
}

// The web mail server's INI and QUILLON.INI are one change: on a full disk
// OK writes neither, says so, keeps the sheet and leaves the server alone;
// with room again OK writes both and only then starts it.
TEST_F(TidewellGui, OkOnAFullDiskWritesNeitherFileAndStartsNothing) {
    Write("TWStandard/Tidewell.ini", kTidewellIni);
    const std::string main = Read("app/QUILLON.INI");
    bool full = true;
    // Fails the replacement of one of the two files while full is true. The main INI file could
    // still be written, so finding it unchanged as well proves that the two are saved together or
    // not at all. The flag is captured by reference, which lets a later step make room again.
    plat::SetReplaceFault([&full](const std::string& p) { return full && p.ends_with("Tidewell.ini"); });
    ui::Dialog* page = nullptr;
    std::vector<Step> steps = {
        Wait([&] { return Sheet() && (page = Sheet()->Page(0)) != nullptr; }),
        Do([&] {
            page->Click(qn::kTwEnableCheck);
            page->SetText(qn::kTwPortEdit, "8082");
            Sheet()->Click(ui::IDOK);
        }),
    };
    Append(steps, Answer("The settings could not be saved (is the disk full?)"));
    // As long as the box is up, it and not the sheet is the front modal window, and Sheet() would
    // give null in the next step.
    steps.push_back(Wait([] { return ui::Tk().MessageBoxText().empty(); }));
    steps.push_back(Do([&] {
        // A failed ASSERT leaves this step at once, so the page is not touched if the sheet has
        // gone.
        ASSERT_NE(Sheet(), nullptr);   // still open, with what was typed
        EXPECT_EQ(page->Text(qn::kTwPortEdit), "8082");
        EXPECT_EQ(Read("TWStandard/Tidewell.ini"), kTidewellIni);
        EXPECT_EQ(Read("app/QUILLON.INI"), main);
        EXPECT_EQ(started_, 0);
        full = false;
        Sheet()->Click(ui::IDOK);
    }));
    int result = -1;
    EXPECT_TRUE(Drive([&] { result = qn::RunTidewellSheet(Context(), nullptr); }, std::move(steps)));
    // The hook is global and refers to a local variable of this test, so it has to be removed
    // before the test ends, or later saves would call it.
    plat::SetReplaceFault(nullptr);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(started_, 1);
    EXPECT_EQ(plat::IniGetString(dir_ + "TWStandard/Tidewell.ini", "WebServer", "Port", ""), "8082");
    EXPECT_EQ(plat::IniGetString(dir_ + "app/QUILLON.INI", "TWServer", "SyncAccounts", ""), "Yes");
}

// A changed switch and port followed by Cancel: result 0, no start, and both files the same to the
// byte.
TEST_F(TidewellGui, CancelWritesNothing) {
    Write("TWStandard/Tidewell.ini", kTidewellIni);
    ui::Dialog* page = nullptr;
    std::vector<Step> steps = {
        Wait([&] { return Sheet() && (page = Sheet()->Page(0)) != nullptr; }),
        Do([&] {
            page->Click(qn::kTwEnableCheck);
            page->SetText(qn::kTwPortEdit, "8081");
            Sheet()->Click(ui::IDCANCEL);
        }),
    };
    int result = -1;
    EXPECT_TRUE(Drive([&] { result = qn::RunTidewellSheet(Context(), nullptr); }, std::move(steps)));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(started_, 0);
    EXPECT_EQ(Read("TWStandard/Tidewell.ini"), kTidewellIni);
    EXPECT_EQ(Read("app/QUILLON.INI"), "[Domain]\r\nDomainName=d.test\r\nDomainIp=127.0.0.1\r\n[Ports]\r\nSmtpIn=2525\r\n");
}

// ---------------------------------------------------------------- pictures

TEST_F(TidewellGui, Screenshots) {
    QN_PICTURES_ONLY();
    const Album album("settings");
    // Each editor on a fixture, pictured, then closed without a write.
    Write("priority.dat", kPriorityFixture);
    ShootNew<qn::PriorityMailEditor>(album, "priority-mail.png",
                                     qn::PriorityMailContext{dir_ + "priority.dat", dir_ + "excption.dat", setup_.get(), {}},
                                     nullptr);
    ShootNew<qn::ExceptionEditor>(album, "priority-exceptions.png", std::vector<std::string>{"From = robot@d.test"},
                                  setup_.get(), nullptr);
    // Enough pairs to fill the first of the list's two columns.
    std::string pairs = kTranslationFixture;
    // Fourteen pairs on top of the fixture's one make fifteen lines, from host1 to host14.
    for (int i = 1; i <= 14; ++i) pairs += "host" + std::to_string(i) + ".lab.d.test = mail" + std::to_string(i) + ".d.test\r\n";
    Write("translat.dat", pairs);
    ShootNew<qn::TranslationEditor>(album, "header-translation.png",
                                    qn::TranslationContext{dir_ + "translat.dat", dir_ + "trexcept.dat", setup_.get(), {}},
                                    nullptr);
    ShootNew<qn::UnlessEditor>(album, "translation-exceptions.png", qn::TranslationExceptionsDialog(),
                               std::vector<std::string>{"RECEIVED:", "X-MAILER:"}, setup_.get(), nullptr);
    Write("SCHEDULE.DAT", kScheduleFixture);
    ShootNew<qn::SchedulerEditor>(album, "scheduler.png",
                                  qn::SchedulerContext{dir_, dir_ + "QUILLON.INI", setup_.get(), Day(1, 7, 0), {}}, nullptr);
    Write("vacation.rsp", "Back soon.\r\n");
    Write("autoresp.dat", "[bob@d.test]\r\nMailBackFile=" + dir_ + "vacation.rsp\r\n[bob@d.test-Exclude]\r\n"
                          "Section=Present\r\nExclude0=mailer@*\r\n");
    qn::AutoResponseContext c;
    c.appDir = dir_;
    c.file = dir_ + "autoresp.dat";
    c.accounts = {"bob@d.test (Bob Burns)"};
    c.lists = {"Staff@d.test"};
    c.setup = setup_.get();
    ShootNew<qn::AutoResponseEditor>(album, "auto-responders.png", c, nullptr);
    Write("TWStandard/Tidewell.ini", kTidewellIni);
    // The web mail page belongs to a property sheet, so it is pictured through queued steps: wait
    // for the page, take the shot, then cancel. Nothing is changed before Cancel.
    std::vector<Step> steps = {Wait([] { return Sheet() && Sheet()->Page(0); })};
    AddSteps(steps, SheetPageShots(album, [] { return Sheet(); }, {"web-mail-settings.png"}));
    steps.push_back(Do([] { Sheet()->Click(ui::IDCANCEL); }));
    EXPECT_TRUE(Drive([&] { qn::RunTidewellSheet(Context(), nullptr); }, std::move(steps)));
}

}  // namespace
