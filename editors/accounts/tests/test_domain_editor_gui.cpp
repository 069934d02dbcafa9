// The secondary-domain dialog offscreen: the entry checks, Add with an
// empty address, OK writing address and binding, Replace with and without a
// new name, Remove stopping at the first No, Cancel, and with QN_SCREENSHOTS
// set its picture.
#include <gtest/gtest.h>

#include "editors/accounts/account_contexts.h"
#include "editors/accounts/domain_change.h"
#include "editors/accounts/domain_list_editor.h"
#include "foundation/setup.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "server/delivery/aliases.h"
#include "platform/ui/tests/toolkit_fixture.h"

namespace {

namespace ui = plat::ui;
using namespace plat::ui::script;

// The sections are not in name order and include the primary d.test, so a test can see both the
// sorting and the omission. a.test has no keys at all, which exercises the defaults, and Filter is
// a key the dialog has no column for.
constexpr const char* kDomains = "[d.test]\r\nIP=10.0.0.1\r\n[b.test]\r\nIP=10.0.0.2\r\nBind=Yes\r\nFilter=keep\r\n"
                                 "[a.test]\r\n";

// Runs the dialog on a small domain file with callbacks that only log. What the dialog asked for
// is then read from calls_, and what it saved is read from domains.dat.
class DomainEditorGui : public ToolkitTest {
protected:
    // Writes domains.dat anew on every call, so a test that calls it again starts from kDomains.
    // The callbacks capture this, so an editor built from the context must not outlive the
    // fixture.
    qn::DomainEditorContext Context() {
        Write("domains.dat", kDomains);
        qn::DomainEditorContext c;
        c.domainFile = dir_ + "domains.dat";
        c.primaryDomain = "d.test";
        c.domainNames = {"d.test", "b.test", "a.test"};
        // gw.test and lan.test count as in use although they are in neither the file nor
        // domainNames, so refusing them has to come from this callback and not from the list.
        c.inUse = [](const std::string& n) { return n == "d.test" || n == "gw.test" || n == "lan.test"; };
        c.added = [this](const std::string& d) {
            calls_.push_back("added " + d);
            return true;
        };
        c.rename = [this](const std::string& f, const std::string& t) {
            calls_.push_back("rename " + f + " " + t);
            return true;
        };
        c.remove = [this](const std::string& d) {
            calls_.push_back("remove " + d);
            return true;
        };
        return c;
    }
    static std::vector<std::string> Rows(qn::DomainListEditor& e) {
        std::vector<std::string> out;
        ui::ListView& v = *e.Dialog().ListViewOf(qn::kDomainListView);
        for (int r = 0; r < v.RowCount(); ++r) out.push_back(v.Cell(r, 0) + " " + v.Cell(r, 1) + " " + v.Cell(r, 2));
        return out;
    }
    // Sets all three entry fields, so nothing typed for an earlier case leaks into the next. It
    // clicks nothing; the caller chooses the button.
    static void Enter(ui::Dialog& d, const std::string& name, const std::string& ip, bool bind) {
        d.SetText(qn::kDomainNameEdit, name);
        d.SetText(qn::kDomainIpEdit, ip);
        d.SetChecked(qn::kDomainBindCheck, bind);
    }
    std::vector<std::string> calls_;
};

TEST_F(DomainEditorGui, AddRefusesNamesInUseAndBoundAddressesThenOkWritesTheFile) {
    struct Case {
        std::string name, ip;
        bool bind;
        std::string message;
    };
    const Case refused[] = {
        {"", "", false, "The domain name field doesn't contain a valid value."},
        {"d.test", "", false, "That domain name is already in use."},
        {"gw.test", "", false, "That domain name is already in use."},
        {"B.TEST", "", false, "That domain name is already a defined secondary domain."},
        {"c.test", "10.0.0.2", true, "That IP address is already bound to b.test."},
        {"x/../y", "", false, "can't contain blanks or the characters"},
    };
    qn::DomainListEditor editor(Context(), nullptr);
    ui::Dialog& d = editor.Dialog();
    EXPECT_EQ(Rows(editor), (std::vector<std::string>{"a.test 127.0.0.1 No", "b.test 10.0.0.2 Yes"}));
    std::vector<Step> steps;
    for (const Case& c : refused) {
        // The steps run later, inside RunModal, when this loop is over, so each holds its own copy
        // of the case.
        steps.push_back(Do([&d, c] {
            Enter(d, c.name, c.ip, c.bind);
            d.Click(qn::kDomainAddButton);
        }));
        // The box must be up before the next step can check its text and answer it.
        steps.push_back(Wait([] { return !ui::Tk().MessageBoxText().empty(); }));
        steps.push_back(Do([c] {
            EXPECT_TRUE(BoxShows(c.message)) << c.name << ": " << ui::Tk().MessageBoxText();
            ui::Tk().AnswerMessageBox(ui::IDOK);
        }));
    }
    steps.push_back(Do([&] {
        Enter(d, "C.Test", "10.0.0.2", false);   // sharing an address without binding is fine
        d.Click(qn::kDomainAddButton);
        Enter(d, "e.test", "", true);            // an empty address is the loopback, unbound
        d.Click(qn::kDomainAddButton);
        // A successful Add clears the name field; a failed one keeps what was typed, as the
        // full-disk test checks.
        EXPECT_EQ(d.Text(qn::kDomainNameEdit), "");
        d.Click(ui::IDOK);
    }));
    bool finished = false;
    EXPECT_EQ(RunModal(editor, std::move(steps), finished), 1);
    EXPECT_TRUE(finished);
    // None of the six refused entries shows up here, so the checks come before the added callback.
    // C.Test arrives in lower case.
    EXPECT_EQ(calls_, (std::vector<std::string>{"added c.test", "added e.test"}));
    const std::string file = dir_ + "domains.dat";
    EXPECT_EQ(plat::IniGetString(file, "c.test", "IP", ""), "10.0.0.2");
    EXPECT_EQ(plat::IniGetString(file, "c.test", "Bind", ""), "No");
    EXPECT_EQ(plat::IniGetString(file, "e.test", "IP", ""), "127.0.0.1");
    EXPECT_EQ(plat::IniGetString(file, "e.test", "Bind", ""), "No");
    EXPECT_EQ(plat::IniGetString(file, "b.test", "Filter", ""), "keep");   // other keys stay
    // a.test had no IP key; OK writes out the default its row showed.
    EXPECT_EQ(plat::IniGetString(file, "a.test", "IP", ""), "127.0.0.1");
}

// On a full disk Add and OK each say so with the one failure sentence and
// keep the dialog with its rows: a domain is listed only once its four
// system aliases are in the alias file, and OK writes the domain file or
// nothing.
TEST_F(DomainEditorGui, AddAndOkOnAFullDiskSayItAndKeepTheDialog) {
    Write("QUILLON.INI", "[Domain]\r\nDomainName=d.test\r\n");
    Write("domains.dat", kDomains);
    qn::Setup setup(dir_, "Quillon test", qn::SetupHooks{}, qn::Setup::Start::AccessOnly);
    int reloads = 0;
    // This context comes from the real setup, not from Context(), so Add really writes the alias
    // file and reloads counts the callback passed here.
    qn::DomainListEditor editor(qn::DomainListContextFor(setup, [&reloads] { ++reloads; }), nullptr);
    ui::Dialog& d = editor.Dialog();
    const std::string aliases = qn::AliasFilePath(setup), domains = dir_ + "domains.dat";
    // Names the one file whose replacement fails. The fault holds a reference to it, so assigning
    // to it between steps moves the failure: first the alias file, then the domain file, and after
    // clear() neither.
    std::string full = aliases;
    plat::SetReplaceFault([&full](const std::string& p) { return p == full; });
    auto failureBox = [] { return BoxShows("The settings could not be saved (is the disk full?)"); };
    auto boxGone = [] { return ui::Tk().MessageBoxText().empty(); };   // and the command that showed it returned
    bool finished = false;
    const int result = RunModal(
        editor,
        {Do([&] {
             Enter(d, "c.test", "", false);
             d.Click(qn::kDomainAddButton);
         }),
         Wait(failureBox),
         Do([] { ui::Tk().AnswerMessageBox(ui::IDOK); }),
         Wait(boxGone),
         Do([&] {
             // The alias file could not be written, so there is no new row, no alias file and no
             // reload.
             EXPECT_EQ(Rows(editor), (std::vector<std::string>{"a.test 127.0.0.1 No", "b.test 10.0.0.2 Yes"}));
             EXPECT_FALSE(plat::FileExistsAt(aliases));
             EXPECT_EQ(reloads, 0);
             EXPECT_EQ(d.Text(qn::kDomainNameEdit), "c.test");   // typed, kept
             // The alias file can now be written and the domain file cannot. Add is clicked
             // without typing again, since the fields kept their text, and succeeds with one
             // reload; the OK after it is the one that fails.
             full = domains;
             d.Click(qn::kDomainAddButton);
             EXPECT_EQ(reloads, 1);
             d.Click(ui::IDOK);
         }),
         Wait(failureBox),
         Do([] { ui::Tk().AnswerMessageBox(ui::IDOK); }),
         Wait(boxGone),
         Do([&] {
             // The failed OK left the old file exactly as it was. With the fault lifted, the same
             // open dialog can save on the next OK.
             EXPECT_EQ(Read("domains.dat"), kDomains);
             full.clear();
             d.Click(ui::IDOK);
         })},
        finished);
    // The fault refers to the local variable full, so it has to be taken out before this test
    // returns.
    plat::SetReplaceFault(nullptr);
    EXPECT_TRUE(finished);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(plat::IniGetString(domains, "c.test", "IP", ""), "127.0.0.1");
    const std::string written = Read("alias.dat");
    for (const std::string& line : qn::SystemAliasLines("c.test", "d.test"))
        EXPECT_NE(written.find(line), std::string::npos) << line;
}

TEST_F(DomainEditorGui, ReplaceAsksOnlyForANewNameAndCancelWritesNothing) {
    qn::DomainListEditor editor(Context(), nullptr);
    ui::Dialog& d = editor.Dialog();
    ui::ListView& v = *d.ListViewOf(qn::kDomainListView);
    bool finished = false;
    int result = RunModal(editor,
                          {Do([&] {
                               // Rows are sorted, so index 1 is b.test. Selecting it copies the
                               // row into the entry fields.
                               v.Select(1, true);   // b.test, bound
                               EXPECT_EQ(d.Text(qn::kDomainNameEdit), "b.test");
                               EXPECT_TRUE(d.Checked(qn::kDomainBindCheck));
                               // The same name with another address: no question, only the row.
                               d.SetText(qn::kDomainIpEdit, "10.0.0.9");
                               d.Click(qn::kDomainReplaceButton);
                               EXPECT_TRUE(calls_.empty());
                               d.SetText(qn::kDomainNameEdit, "z.test");
                               d.Click(qn::kDomainReplaceButton);
                           }),
                           Wait([] { return BoxShows("You have changed a secondary domain name."); }),
                           Do([] { ui::Tk().AnswerMessageBox(ui::IDNO); }),
                           Do([&] {
                               // Answering No renames nothing and leaves z.test in the field, so
                               // the second click asks the same question without any retyping.
                               EXPECT_TRUE(calls_.empty());
                               d.Click(qn::kDomainReplaceButton);
                           }),
                           Wait([] { return BoxShows("You have changed a secondary domain name."); }),
                           Do([] { ui::Tk().AnswerMessageBox(ui::IDYES); }),
                           Do([&] {
                               EXPECT_EQ(Rows(editor),
                                         (std::vector<std::string>{"a.test 127.0.0.1 No", "z.test 10.0.0.9 Yes"}));
                               d.Click(ui::IDCANCEL);
                           })},
                          finished);
    EXPECT_TRUE(finished);
    EXPECT_EQ(result, 0);
    // The rename is called as soon as Yes is given, and Cancel does not call anything to reverse
    // it. The address change lived only in the row, so the file still equals kDomains.
    EXPECT_EQ(calls_, (std::vector<std::string>{"rename b.test z.test"}));
    EXPECT_EQ(Read("domains.dat"), kDomains);
}

TEST_F(DomainEditorGui, RemoveStopsAtTheFirstNo) {
    qn::DomainListEditor editor(Context(), nullptr);
    ui::Dialog& d = editor.Dialog();
    ui::ListView& v = *d.ListViewOf(qn::kDomainListView);
    bool finished = false;
    RunModal(editor,
             {Do([&] {
                  // The second Select adds to the first, so one click on Remove has two domains to
                  // ask about, one box each in row order.
                  v.Select(0, true);
                  v.Select(1, true);
                  d.Click(qn::kDomainRemoveButton);
              }),
              Wait([] { return BoxShows("a.test") && BoxShows("Remove this domain?"); }),
              Do([] { ui::Tk().AnswerMessageBox(ui::IDYES); }),
              Wait([] { return BoxShows("b.test") && BoxShows("Remove this domain?"); }),
              Do([] { ui::Tk().AnswerMessageBox(ui::IDNO); }),
              Do([&] { d.Click(ui::IDOK); })},
             finished);
    EXPECT_TRUE(finished);
    // The Yes for a.test took effect before b.test was asked about, and the later No does not
    // bring it back.
    EXPECT_EQ(calls_, (std::vector<std::string>{"remove a.test"}));
    EXPECT_EQ(Rows(editor), (std::vector<std::string>{"b.test 10.0.0.2 Yes"}));
}

// A failed rename says whether every file is back or the next start still
// has to put some back; the row keeps its old name either way.
TEST_F(DomainEditorGui, FailedRenameSaysWhatItLeft) {
    // Both passes fail the rename; only the answer of pending differs, and it picks the sentence:
    // false gives "every file was left as it was", true gives "not every file could be put back
    // yet".
    for (bool pending : {false, true}) {
        qn::DomainEditorContext c = Context();
        c.rename = [](const std::string&, const std::string&) { return false; };
        c.pending = [pending] { return pending; };
        qn::DomainListEditor editor(std::move(c), nullptr);
        ui::Dialog& d = editor.Dialog();
        bool finished = false;
        const std::string said = pending ? "could not be renamed; not every file could be put back yet."
                                         : "could not be renamed; every file was left as it was.";
        RunModal(editor,
                 {Do([&] {
                      d.ListViewOf(qn::kDomainListView)->Select(0, true);
                      d.SetText(qn::kDomainNameEdit, "z.test");
                      d.Click(qn::kDomainReplaceButton);
                  }),
                  Wait([] { return BoxShows("You have changed a secondary domain name."); }),
                  Do([] { ui::Tk().AnswerMessageBox(ui::IDYES); }),
                  Wait([said] { return BoxShows(said); }),
                  Do([] { ui::Tk().AnswerMessageBox(ui::IDOK); }),
                  Do([&] {
                      // The field says z.test, but the row changes only after a rename that
                      // succeeded.
                      EXPECT_EQ(Rows(editor)[0], "a.test 127.0.0.1 No");
                      d.Click(ui::IDCANCEL);
                  })},
                 finished);
        EXPECT_TRUE(finished) << pending;
    }
}

TEST_F(DomainEditorGui, Screenshots) {
    QN_PICTURES_ONLY();
    qn::DomainListEditor editor(Context(), nullptr);
    // With b.test selected the entry fields are filled, so the picture shows them in use and not
    // blank.
    Shoot(Album("domain_editor"), editor, "secondary_domains.png",
          [&] { editor.Dialog().ListViewOf(qn::kDomainListView)->Select(1, true); });
}

}  // namespace
