// The table editors on real windows (offscreen): each loads a fixture file,
// takes a change through its controls, and writes the file byte for byte on
// OK; Cancel writes nothing; a value the engine could not use is refused
// with a message. Under Xvfb (QN_SCREENSHOTS) every dialog is pictured.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "editors/settings/alias_editor.h"
#include "editors/settings/ip_cache_editor.h"
#include "editors/settings/ip_shield_editor.h"
#include "server/policy/ip_shield.h"
#include "editors/settings/qnconfig_settings.h"
#include "editors/settings/relay_editor.h"
#include "editors/settings/security_settings.h"
#include "foundation/codecs.h"
#include "foundation/setup.h"
#include "platform/files.h"
#include "platform/ui/tests/toolkit_fixture.h"
#include "platform/window.h"


namespace {

namespace fs = std::filesystem;
namespace ui = plat::ui;
using namespace plat::ui::script;

// Three entries and two notes, with CRLF ends like the files the tests compare against. The order
// is deliberately unsorted (sales, *@old, info), so a sort visibly moves lines, and the note about
// sales sits right above its entry, so removing that entry shows whether the note survives.
constexpr const char* kAliasFixture =
    "# Alias Translation Table\r\n"
    "# sales goes to carol until the new hire starts\r\n"
    "sales@d.test = carol@d.test\r\n"
    "*@old.test = *@d.test\r\n"
    "info@d.test = dave@d.test\r\n";

// Shared ground for the editor tests: contexts whose files lie in the scratch folder `dir_`, a
// counter for the save callbacks and one Setup. The contexts capture `this` or point at the Setup,
// so they must not outlive the fixture; the editors are locals of the test bodies and are gone
// before it is.
class SettingsGui : public ToolkitTest {
protected:
    qn::AliasEditorContext AliasContext() {
        qn::AliasEditorContext c;
        c.aliasFile = dir_ + "alias.dat";
        c.primaryDomain = "d.test";
        c.accounts = {"carol@d.test (Carol Chen)", "dave@d.test (Dave Dunn)"};
        c.isAccount = [](std::string_view a) { return a == "carol@d.test" || a == "dave@d.test"; };
        c.isList = [](std::string_view a) { return a == "staff@d.test"; };
        c.saved = [this] { ++saved_; };
        return c;
    }

    // Runs the dialog modally while the scripted steps work its controls, and hands back the
    // dialog's result. In these tests 1 means something was saved and 0 that nothing was. Callers
    // also check `finished`, because a result alone would not prove that the whole script ran.
    template <typename Editor>
    int Run(Editor& editor, std::vector<Step> steps, bool& finished) {
        return RunModal(editor, std::move(steps), finished);
    }

    // A Setup on the scratch folder (its QUILLON.INI) for the editors that keep switches there.
    qn::Setup& Settings() {
        if (!setup_) setup_ = std::make_unique<qn::Setup>(dir_, "Quillon test", qn::SetupHooks{}, qn::Setup::Start::AccessOnly);
        return *setup_;
    }

    // Both security pages over the scratch folder's domains.dat and ipscreen.dat.
    qn::SecuritySettingsContext Security() {
        qn::SecuritySettingsContext c;
        c.suppress.domainsFile = dir_ + "domains.dat";
        c.suppress.domains = {"d.test", "second.test"};
        c.suppress.setup = &Settings();
        // Only the suppression page gets a counting callback. Saving the screening page therefore
        // leaves `saved_` at 0, and the sheet tests use that to tell which page was written.
        c.suppress.saved = [this] { ++saved_; };
        c.ipScreenFile = dir_ + "ipscreen.dat";
        c.ipScreenLocals = {"10.0.0.1", "All IPs"};
        return c;
    }

    // Save callbacks received so far in this test. It goes up on a successful save, so 0 after
    // Cancel and 1 after a single OK are the values to expect.
    int saved_ = 0;
    // Null until `Settings()` is called. It owns the Setup that the contexts refer to by plain
    // pointer or reference.
    std::unique_ptr<qn::Setup> setup_;
};

// Adds one alias and removes another in a single run, then compares the whole file. The three
// entries become *@old, info and the new help_desk line at the end; both notes stay where they
// were, even the one about the removed sales entry.
TEST_F(SettingsGui, AliasEditorAddsRemovesAndKeepsCommentsAndOrder) {
    Write("alias.dat", kAliasFixture);
    qn::AliasEditor editor(AliasContext(), nullptr);
    ui::Dialog& d = editor.Dialog();
    EXPECT_EQ(editor.Entries(), (std::vector<std::string>{"sales@d.test = carol@d.test", "*@old.test = *@d.test",
                                                          "info@d.test = dave@d.test"}));
    bool finished = false;
    int result = Run(editor,
                     {Do([&] {
                          // A space becomes '_'; the combo's full name is cut off.
                          d.SetText(qn::kAliasTextEdit, "help desk@d.test");
                          d.SetText(qn::kAliasActualCombo, "dave@d.test (Dave Dunn)");
                          d.Click(qn::kAliasAddButton);
                          // The emptied field is the sign that the entry was taken and no message
                          // box stands in the way of the next click.
                          EXPECT_EQ(d.Text(qn::kAliasTextEdit), "");
                          // A selection is made by reading the list, setting `selected` and
                          // writing it back; changing only the local `list` would leave the
                          // control as it was and Remove would have nothing to work on.
                          ui::ListData list = d.List(qn::kAliasEntryList);
                          list.selected = {0};   // sales goes
                          d.SetList(qn::kAliasEntryList, list);
                          d.Click(qn::kAliasRemoveButton);
                      }),
                      Do([&] { d.Click(ui::IDOK); })},
                     finished);
    EXPECT_TRUE(finished);
    EXPECT_EQ(result, 1);
    // One OK, one callback, although two changes were made: the callback belongs to the save, not
    // to the single edit.
    EXPECT_EQ(saved_, 1);
    EXPECT_EQ(Read("alias.dat"), "# Alias Translation Table\r\n"
                                 "# sales goes to carol until the new hire starts\r\n"
                                 "*@old.test = *@d.test\r\n"
                                 "info@d.test = dave@d.test\r\n"
                                 "help_desk@d.test = dave@d.test\r\n");
}

// Sorting moves only the entries: sales, *@old, info becomes *@old, info, sales, since '*' comes
// before the letters. The two notes keep their place at the top and do not travel with the entry
// they describe.
TEST_F(SettingsGui, AliasEditorSortWritesTheSortedOrder) {
    Write("alias.dat", kAliasFixture);
    qn::AliasEditor editor(AliasContext(), nullptr);
    bool finished = false;
    Run(editor, {Do([&] { editor.Dialog().Click(qn::kAliasSortButton); }),
                 Do([&] { editor.Dialog().Click(ui::IDOK); })},
        finished);
    EXPECT_TRUE(finished);
    EXPECT_EQ(Read("alias.dat"), "# Alias Translation Table\r\n"
                                 "# sales goes to carol until the new hire starts\r\n"
                                 "*@old.test = *@d.test\r\n"
                                 "info@d.test = dave@d.test\r\n"
                                 "sales@d.test = carol@d.test\r\n");
}

// Tries the refusals one after another in the same open dialog, so it also shows that a refused
// entry leaves the editor usable. At the end the list must still hold its three entries and the
// file must be unchanged.
TEST_F(SettingsGui, AliasEditorRefusesWhatTheEngineCannotUse) {
    Write("alias.dat", kAliasFixture);
    // One attempt: what is typed into the two fields and a part of the message it must bring up.
    // Only a part is given, so wording around it can change without breaking the row.
    struct Case {
        std::string alias, actual, message;
    };
    const Case cases[] = {
        {"", "carol@d.test", "You must enter both values first."},
        {"x@d.test", "", "You must enter both values first."},
        {"XyZZy@d.test", "carol@d.test", "That name is reserved"},
        {"nobody", "carol@d.test", "must use complete email addresses"},
        {"x@d.test", "a=b@d.test", "Can't use '=' character."},
        {"carol@d.test", "Carol@D.test", "What would be the point"},
        {"x@d.test", "c?rol@d.test", "'?' wildcard in the 'Actual Address'"},
        {"dave@d.test", "carol@d.test", "The address dave@d.test has previously been defined."},
        {"staff@d.test", "carol@d.test", "The address staff@d.test has previously been defined."},
        {"SALES@d.test", "dave@d.test", "That alias is already in use."},
    };
    qn::AliasEditor editor(AliasContext(), nullptr);
    ui::Dialog& d = editor.Dialog();
    std::vector<Step> steps;
    for (const Case& c : cases) {
        // The steps run later, inside `Run`, when this loop is long over. Holding their own copies
        // of the strings keeps them independent of the loop variable.
        const std::string alias = c.alias, actual = c.actual, message = c.message;
        steps.push_back(Do([&d, alias, actual] {
            d.SetText(qn::kAliasTextEdit, alias);
            d.SetText(qn::kAliasActualCombo, actual);
            d.Click(qn::kAliasAddButton);
        }));
        // Waits for any text instead of the expected one. A wrong message then fails in the next
        // step, which prints what was really shown, where waiting for the right text would only
        // hang on.
        steps.push_back(Wait([message] { return !ui::Tk().MessageBoxText().empty(); }));
        steps.push_back(Do([message, alias, actual] {
            EXPECT_TRUE(BoxShows(message)) << alias << " = " << actual << ": " << ui::Tk().MessageBoxText();
            ui::Tk().AnswerMessageBox(ui::IDOK);
        }));
    }
    // Cancel asks first; Yes closes and nothing is written.
    steps.push_back(Do([&d] { d.Click(ui::IDCANCEL); }));
    // Here the exact question is awaited, since there is just one box that may come up and its
    // answer, Yes, has to go to that box.
    steps.push_back(Wait([] { return BoxShows("Cancel editing the alias list?"); }));
    steps.push_back(Do([] { ui::Tk().AnswerMessageBox(ui::IDYES); }));
    bool finished = false;
    EXPECT_EQ(Run(editor, std::move(steps), finished), 0);
    EXPECT_TRUE(finished);
    // Three is the fixture's count: none of the refused rows slipped into the list. The check is
    // made on the editor itself, as Cancel would hide such an entry from the file.
    EXPECT_EQ(editor.Entries().size(), 3u);
    EXPECT_EQ(Read("alias.dat"), kAliasFixture);
    EXPECT_EQ(saved_, 0);
}

constexpr const char* kScreenFixture =
    "; screen rules\r\n"
    "[10.0.0.1]\r\nIPScreen0=10.0.0.*,Prevent\r\nIPScreenDefault=Allow\r\n"
    "[All IPs]\r\nIPScreen0=192.168.*.*,Allow\r\nIPScreenDefault=Allow\r\n";

// Changes the rules of one local address through the page, then asks `CheckIpScreen` about the
// written file, so the editor and the check are held to the same reading of it. The refused
// "10.0.7" comes first and must leave no trace in the result.
TEST_F(SettingsGui, IpScreenEditorAddsARuleAndTheDefaultTheSessionsThenApply) {
    Write("ipscreen.dat", kScreenFixture);
    const std::string path = dir_ + "ipscreen.dat";
    qn::SecuritySettings editor(Security(), qn::kSecurityScreenPage, nullptr);
    // `Page` gives null for a page that has not been shown yet. Dereferencing at once is fine here
    // because the sheet opens on this very page.
    ui::Dialog& d = *editor.Page(qn::kSecurityScreenPage);
    EXPECT_FALSE(d.Enabled(qn::kScreenUndefinedAllowed));   // "All IPs" is chosen first
    bool finished = false;
    std::vector<Step> steps = {
        // Refused patterns first: nothing is added.
        Do([&] {
            // Three parts instead of four, so the pattern is turned down before it becomes a rule.
            d.SetText(qn::kScreenRemoteEdit, "10.0.7");
            d.Click(qn::kScreenAddButton);
        }),
        Wait([] { return BoxShows("must be an IP address of the form aaa.bbb.ccc.ddd"); }),
        Do([] { ui::Tk().AnswerMessageBox(ui::IDOK); }),
        Do([&] {
            ui::ListData locals = d.List(qn::kScreenLocalCombo);
            locals.SelectText("10.0.0.1");
            d.SetList(qn::kScreenLocalCombo, locals);
            // Setting the list does the picking, and this call reports it to the page. The two
            // checks below read controls that the page brings up to date for the new choice.
            d.NotifyChanged(qn::kScreenLocalCombo);
            EXPECT_TRUE(d.Enabled(qn::kScreenUndefinedAllowed));
            // Mirrors the fixture's IPScreenDefault=Allow for 10.0.0.1.
            EXPECT_TRUE(d.Checked(qn::kScreenUndefinedAllowed));
            d.SetText(qn::kScreenRemoteEdit, "172.16.0.9");
            d.Click(qn::kScreenCanConnect);
            d.Click(qn::kScreenAddButton);
            // The same pattern again replaces the rule.
            d.SetText(qn::kScreenRemoteEdit, "10.0.0.*");
            // The fixture prevents 10.0.0.*; allowing it here makes the replacement visible,
            // because a second rule beside the old one would leave a Prevent line in the file.
            d.Click(qn::kScreenCanConnect);
            d.Click(qn::kScreenAddButton);
            d.Click(qn::kScreenUndefinedRefused);
        }),
        Do([&] { editor.Sheet().Click(ui::IDOK); }),
    };
    EXPECT_EQ(Run(editor, std::move(steps), finished), 1);
    EXPECT_TRUE(finished);
    EXPECT_EQ(Read("ipscreen.dat"), "; screen rules\r\n"
                                    "[10.0.0.1]\r\nIPScreenDefault=Prevent\r\nIPScreen0=172.16.0.9,Allow\r\n"
                                    "IPScreen1=10.0.0.*,Allow\r\n"
                                    "[All IPs]\r\nIPScreenDefault=Allow\r\nIPScreen0=192.168.*.*,Allow\r\n");
    struct Case {
        const char* remote;
        bool allowed;
    };
    for (const Case& c : {Case{"172.16.0.9", true}, Case{"10.0.0.5", true}, Case{"192.168.1.1", true},
                          Case{"172.16.0.1", false}}) {
        SCOPED_TRACE(c.remote);
        EXPECT_EQ(qn::CheckIpScreen(path, "10.0.0.1", c.remote), c.allowed);
    }
}

// A rule is added but the sheet is cancelled, so result and file must both be as if nothing had
// happened. The sheet closes without a question, unlike the alias and relay editors; a Wait for a
// box here would never be satisfied.
TEST_F(SettingsGui, IpScreenEditorCancelWritesNothing) {
    Write("ipscreen.dat", kScreenFixture);
    qn::SecuritySettings editor(Security(), qn::kSecurityScreenPage, nullptr);
    ui::Dialog& d = *editor.Page(qn::kSecurityScreenPage);
    bool finished = false;
    std::vector<Step> steps = {Do([&] {
                                   d.SetText(qn::kScreenRemoteEdit, "1.2.3.4");
                                   d.Click(qn::kScreenAddButton);
                               }),
                               Do([&] { editor.Sheet().Click(ui::IDCANCEL); })};
    EXPECT_EQ(Run(editor, std::move(steps), finished), 0);
    EXPECT_TRUE(finished);
    EXPECT_EQ(Read("ipscreen.dat"), kScreenFixture);
}

// Domains stand bare and IP patterns carry a leading '%', which the editor uses to split the file
// into its two lists. The blank line and the notes are there to show that a save leaves them
// alone.
constexpr const char* kRelayFixture =
    "# trusted by contract\r\n"
    "partner.test\r\n"
    "\r\n"
    "# branch office\r\n"
    "%10.9.0.*\r\n";

// `setup` and `saved` are held by pointer and reference, so both must outlive the editor that
// receives this context. The file name is copied.
qn::RelayEditorContext RelayContext(qn::Setup& setup, const std::string& dir, int& saved) {
    qn::RelayEditorContext c;
    c.relayFile = dir + "relay.dat";
    c.setup = &setup;
    c.saved = [&saved] { ++saved; };
    return c;
}

// Works both lists and two switches in one run. Branch.test goes in behind partner.test. The new
// IP pattern has no IP line left to follow once %10.9.0.* is removed, so it lands behind
// Branch.test, above the blank line and the "branch office" note, which stay even though their
// entry is gone.
TEST_F(SettingsGui, RelayEditorEditsBothListsAndTheSwitches) {
    Write("relay.dat", kRelayFixture);
    Write("QUILLON.INI", "[Domain]\r\nRefuseToRelayMail=Yes\r\n[Special]\r\nVerifyLocalAccounts=Yes\r\n");
    qn::RelayEditor editor(RelayContext(Settings(), dir_, saved_), nullptr);
    ui::Dialog& d = editor.Dialog();
    EXPECT_EQ(d.List(qn::kRelayDomainList).items, std::vector<std::string>{"partner.test"});
    // The '%' is a mark of the file only: the list shows the pattern without it, and it is typed
    // without it too.
    EXPECT_EQ(d.List(qn::kRelayIpList).items, std::vector<std::string>{"10.9.0.*"});
    bool finished = false;
    std::vector<Step> steps = {
        Do([&] {
            d.SetText(qn::kRelayNewDomainEdit, "Branch.test");
            d.Click(qn::kRelayAddDomainButton);
            // An accepted entry empties its field; a pattern that is turned down stays there, as
            // the IP field shows further down.
            EXPECT_EQ(d.Text(qn::kRelayNewDomainEdit), "");
            d.SetText(qn::kRelayNewDomainEdit, "Branch.test");   // listed already: once
            d.Click(qn::kRelayAddDomainButton);
            // Two dots: left in the field without a word.
            d.SetText(qn::kRelayNewIpEdit, "10.1.*");
            d.Click(qn::kRelayAddIpButton);
            EXPECT_EQ(d.Text(qn::kRelayNewIpEdit), "10.1.*");
            EXPECT_EQ(d.List(qn::kRelayIpList).items.size(), 1u);
            // With three dots the pattern has its four parts and is accepted. The list then holds
            // 10.9.0.* at index 0 and this one at index 1.
            d.SetText(qn::kRelayNewIpEdit, "10.1.*.*");
            d.Click(qn::kRelayAddIpButton);
            ui::ListData ips = d.List(qn::kRelayIpList);
            // Index 0 is the fixture's 10.9.0.*, which is why only the new pattern appears in the
            // saved file.
            ips.selected = {0};
            d.SetList(qn::kRelayIpList, ips);
            d.Click(qn::kRelayRemoveIpButton);
            // Both clicks toggle. The first switches off what the settings file had as
            // VerifyLocalAccounts=Yes; the second switches on relaying of aliased mail, which the
            // file does not mention and which starts off.
            d.Click(qn::kRelayVerifyCheck);
            d.Click(qn::kRelayAliasedCheck);
        }),
        Do([&] { d.Click(ui::IDOK); }),
    };
    EXPECT_EQ(Run(editor, std::move(steps), finished), 1);
    EXPECT_TRUE(finished);
    EXPECT_EQ(saved_, 1);
    // New entries follow their neighbour in the lists; the notes stay.
    EXPECT_EQ(Read("relay.dat"), "# trusted by contract\r\n"
                                 "partner.test\r\n"
                                 "Branch.test\r\n"
                                 "%10.1.*.*\r\n"
                                 "\r\n"
                                 "# branch office\r\n");
    qn::RelayPacket live = qn::LoadRelayPacket(dir_ + "relay.dat", Settings());
    EXPECT_TRUE(live.refuseToRelay);
    EXPECT_FALSE(live.verifyLocalAccounts);
    EXPECT_TRUE(live.relayAliasedMail);
    EXPECT_TRUE(live.IsRelayTrustedIp("10.1.200.3"));
    EXPECT_FALSE(live.IsRelayTrustedIp("10.9.0.1"));
    EXPECT_TRUE(live.IsRelayTrustedDomain("x@branch.test", "y@elsewhere.test"));
}

// The list and the switches are saved together: when the settings file
// cannot take the switches (a full disk), the list is put back too, the
// editor says so and stays open.
TEST_F(SettingsGui, RelayEditorOnAFullDiskLeavesTheListAndTheSwitches) {
    Write("relay.dat", kRelayFixture);
    Write("QUILLON.INI", "[Domain]\r\nRefuseToRelayMail=Yes\r\n[Special]\r\nVerifyLocalAccounts=Yes\r\n");
    // Kept for a byte comparison after the failed save; the switches must not be written even in
    // part.
    const std::string ini = Read("QUILLON.INI");
    const std::string full = dir_ + "QUILLON.INI";
    // Replacing a file fails for this one path only. relay.dat can still be written, which is the
    // case that matters: the list could go through while the switches cannot, and would then have
    // to be put back. The hook holds its own copy of the path.
    plat::SetReplaceFault([full](const std::string& p) { return p == full; });
    qn::RelayEditor editor(RelayContext(Settings(), dir_, saved_), nullptr);
    ui::Dialog& d = editor.Dialog();
    std::vector<Step> steps = {
        Do([&] {
            // One change for relay.dat and one for QUILLON.INI, so a half-finished save would show
            // in one file or the other.
            d.SetText(qn::kRelayNewDomainEdit, "branch.test");
            d.Click(qn::kRelayAddDomainButton);
            d.Click(qn::kRelayVerifyCheck);
            d.Click(ui::IDOK);
        }),
        Wait([] { return !ui::Tk().MessageBoxText().empty(); }),
        Do([&] {
            EXPECT_TRUE(BoxShows("The settings could not be saved")) << ui::Tk().MessageBoxText();
            ui::Tk().AnswerMessageBox(ui::IDOK);
        }),
        Do([&] {
            // Checked while the dialog is still open and after the message was answered: by then
            // both files must be back to their old bytes.
            EXPECT_EQ(Read("relay.dat"), kRelayFixture);
            EXPECT_EQ(Read("QUILLON.INI"), ini);
            // With the fault gone, a second OK saves the edits that are still in the dialog.
            // Nothing is typed again, so the later checks also prove that the failed attempt did
            // not lose them.
            plat::SetReplaceFault(nullptr);
            d.Click(ui::IDOK);
        }),
    };
    bool finished = false;
    EXPECT_EQ(Run(editor, std::move(steps), finished), 1);
    // Cleared a second time for the case that the script stopped before its last step. The hook is
    // not tied to this fixture and would otherwise still be set for the tests that follow.
    plat::SetReplaceFault(nullptr);
    EXPECT_TRUE(finished);
    // The failed attempt must not have called back; only the second OK counts.
    EXPECT_EQ(saved_, 1);
    EXPECT_NE(Read("relay.dat").find("branch.test"), std::string::npos);
    EXPECT_FALSE(qn::LoadRelayPacket(dir_ + "relay.dat", Settings()).verifyLocalAccounts);
}

// Goes through entries that are refused with a message, then through text left behind in a "New"
// field on OK, and last through Cancel. Neither file may change at any point, so both are compared
// with their starting bytes at the end.
TEST_F(SettingsGui, RelayEditorRefusesWhatCanNeverMatchAndCancelWritesNothing) {
    Write("relay.dat", kRelayFixture);
    Write("QUILLON.INI", "[Domain]\r\nRefuseToRelayMail=Yes\r\n");
    const std::string ini = Read("QUILLON.INI");
    qn::RelayEditor editor(RelayContext(Settings(), dir_, saved_), nullptr);
    ui::Dialog& d = editor.Dialog();
    // `edit` and `button` choose the list under test, so IP patterns and domains can share one
    // loop.
    struct Case {
        int edit, button;
        std::string text, message;
    };
    // Each IP row has one bad part: 01 has a leading zero, x is no number or wildcard, 256 is
    // above 255, and the two dots in a row leave an empty part. A domain must not start with '%'
    // or '#', because in relay.dat those mark an IP pattern and a note, and the line would be read
    // back as something else.
    const Case cases[] = {
        {qn::kRelayNewIpEdit, qn::kRelayAddIpButton, "10.01.*.*", "leading zero"},
        {qn::kRelayNewIpEdit, qn::kRelayAddIpButton, "10.1.x.*", "\"x\" is neither"},
        {qn::kRelayNewIpEdit, qn::kRelayAddIpButton, "10.256.0.1", "too big"},
        {qn::kRelayNewIpEdit, qn::kRelayAddIpButton, "10..0.1", "\"\" is neither"},
        {qn::kRelayNewDomainEdit, qn::kRelayAddDomainButton, "%evil.test", "does not begin with '#' or '%'"},
        {qn::kRelayNewDomainEdit, qn::kRelayAddDomainButton, "two words", "has no blanks"},
    };
    std::vector<Step> steps;
    for (const Case& c : cases) {
        steps.push_back(Do([&d, c] {
            d.SetText(c.edit, c.text);
            d.Click(c.button);
        }));
        steps.push_back(Wait([] { return !ui::Tk().MessageBoxText().empty(); }));
        steps.push_back(Do([c] {
            EXPECT_TRUE(BoxShows(c.message)) << c.text << ": " << ui::Tk().MessageBoxText();
            // The refused text stays in its field. The next row for the same field overwrites it,
            // and the OK rounds below empty both fields before they begin.
            ui::Tk().AnswerMessageBox(ui::IDOK);
        }));
    }
    // OK does not drop what is left in a "New" field without a word.
    for (int edit : {qn::kRelayNewIpEdit, qn::kRelayNewDomainEdit}) {
        steps.push_back(Do([&d, edit] {
            // Both fields are emptied first so that the message can only be about the one under
            // test. OK would stop at any text left over from the refused rows.
            d.SetText(qn::kRelayNewIpEdit, "");
            d.SetText(qn::kRelayNewDomainEdit, "");
            d.SetText(edit, "1.2.3.999");
            d.Click(ui::IDOK);
        }));
        steps.push_back(Wait([] { return !ui::Tk().MessageBoxText().empty(); }));
        // OK was refused, so the dialog is still open and the field can be emptied for the next
        // round.
        steps.push_back(Do([&d, edit] {
            EXPECT_TRUE(BoxShows("\"1.2.3.999\" has not been added to the list.")) << ui::Tk().MessageBoxText();
            ui::Tk().AnswerMessageBox(ui::IDOK);
            d.SetText(edit, "");
        }));
    }
    steps.push_back(Do([&d] {
        // One entry in each list, as in the fixture: none of the refused texts was taken.
        EXPECT_EQ(d.List(qn::kRelayIpList).items.size(), 1u);
        EXPECT_EQ(d.List(qn::kRelayDomainList).items.size(), 1u);
        // Switching relaying on greys out the lists; Cancel asks first.
        d.Click(qn::kRelayRefuseCheck);
        // The domain list and the check of local accounts only matter while relaying is refused,
        // so they go grey. The switch for aliased mail stays usable either way.
        EXPECT_FALSE(d.Enabled(qn::kRelayDomainList));
        EXPECT_FALSE(d.Enabled(qn::kRelayVerifyCheck));
        EXPECT_TRUE(d.Enabled(qn::kRelayAliasedCheck));
        d.Click(ui::IDCANCEL);
    }));
    steps.push_back(Wait([] { return BoxShows("Cancel editing the relay settings?"); }));
    steps.push_back(Do([] { ui::Tk().AnswerMessageBox(ui::IDYES); }));
    bool finished = false;
    EXPECT_EQ(Run(editor, std::move(steps), finished), 0);
    EXPECT_TRUE(finished);
    EXPECT_EQ(saved_, 0);
    EXPECT_EQ(Read("relay.dat"), kRelayFixture);
    EXPECT_EQ(Read("QUILLON.INI"), ini);
}

// second.test has its own pattern and refuses during the session; "All Domains" has a pattern and
// an option that the page does not offer for it. d.test has no section at all, so only the
// site-wide patterns can apply to it.
constexpr const char* kDomainsFixture =
    "[second.test]\r\nSuppress0=*@spam.test\r\nRefuseDuringSMTP=Yes\r\n"
    "[All Domains]\r\nSuppress0=bulk@*\r\nRefuseDuringSMTP=No\r\n";

// Picks a domain as a user would: set the choice in the combo, then report the change so that the
// page loads that domain's patterns and options. `domain` must be one of the combo's entries; "All
// Domains" is one too.
void ChooseDomain(ui::Dialog& d, const std::string& domain) {
    ui::ListData domains = d.List(qn::kSuppressDomainCombo);
    domains.SelectText(domain);
    d.SetList(qn::kSuppressDomainCombo, domains);
    d.NotifyChanged(qn::kSuppressDomainCombo);
}

// Adds a pattern for the whole site, then changes patterns and options of second.test, and reads
// the file back with `SuppressList`. Patterns for both choices are saved by the one OK, so
// switching the combo must not lose what was entered before.
TEST_F(SettingsGui, SuppressEditorAddsPatternsAndTheChosenDomainsOptions) {
    Write("domains.dat", kDomainsFixture);
    Write("QUILLON.INI", "[Files]\r\nDomains=domains.dat\r\n");
    qn::SecuritySettings editor(Security(), qn::kSecuritySuppressPage, nullptr);
    ui::Dialog& d = *editor.Page(qn::kSecuritySuppressPage);
    // "All Domains" is chosen first: no options; its stale key stays until OK.
    EXPECT_FALSE(d.Enabled(qn::kSuppressRefuseCheck));
    EXPECT_FALSE(d.Checked(qn::kSuppressRefuseCheck));
    // Opening the page only reads, even though the file holds an option that a save can drop.
    EXPECT_EQ(Read("domains.dat"), kDomainsFixture);
    bool finished = false;
    std::vector<Step> steps = {
        Do([&] { d.Click(qn::kSuppressAddButton); }),
        Wait([] { return BoxShows("You must enter an address to add to the list first."); }),
        Do([] { ui::Tk().AnswerMessageBox(ui::IDOK); }),
        Do([&] {
            // Typed while "All Domains" is still chosen, so it lands in that section as Suppress1
            // behind bulk@*, in the case it was typed.
            d.SetText(qn::kSuppressAddressEdit, "*@Junk.test");
            d.Click(qn::kSuppressAddButton);
            EXPECT_EQ(d.Text(qn::kSuppressAddressEdit), "");
            // From here on the patterns and check boxes belong to second.test.
            ChooseDomain(d, "second.test");
            // Refusing during the session leaves nobody to inform.
            EXPECT_TRUE(d.Checked(qn::kSuppressRefuseCheck));
            EXPECT_FALSE(d.Enabled(qn::kSuppressInformCheck));
            // Unchecking refusal frees the inform box, so the order of these clicks matters:
            // before this one the inform box is disabled.
            d.Click(qn::kSuppressRefuseCheck);
            EXPECT_TRUE(d.Enabled(qn::kSuppressInformCheck));
            d.Click(qn::kSuppressInformCheck);
            // The same pattern in another case replaces the old one, last.
            d.SetText(qn::kSuppressAddressEdit, "x@one.test");
            d.Click(qn::kSuppressAddButton);
            d.SetText(qn::kSuppressAddressEdit, "*@SPAM.test");
            d.Click(qn::kSuppressAddButton);
        }),
        Do([&] { editor.Sheet().Click(ui::IDOK); }),
    };
    EXPECT_EQ(Run(editor, std::move(steps), finished), 1);
    EXPECT_TRUE(finished);
    EXPECT_EQ(saved_, 1);
    EXPECT_EQ(Read("domains.dat"),
              "[second.test]\r\nRefuseDuringSMTP=No\r\nSuppress0=x@one.test\r\nSuppress1=*@SPAM.test\r\n"
              "InformSuppressedAddresses=Yes\r\n"
              "[All Domains]\r\nRefuseDuringSMTP=No\r\nSuppress0=bulk@*\r\nSuppress1=*@Junk.test\r\n");
    const qn::SuppressList list = qn::SuppressList::Load(dir_ + "domains.dat", {"d.test", "second.test"});
    struct Case {
        const char *domain, *sender;
        bool suppressed;
    };
    for (const Case& c : {Case{"d.test", "a@junk.TEST", true}, Case{"second.test", "a@spam.test", true},
                          Case{"d.test", "a@spam.test", false}, Case{"d.test", "BULK@x.test", true}}) {
        SCOPED_TRACE(std::string(c.domain) + " " + c.sender);
        EXPECT_EQ(list.IsAddressSuppressed(c.domain, c.sender), c.suppressed);
    }
}

// Choosing a domain's (or local address's) node in the tree chooses it in the
// combo box too, so a pattern added next lands under that node, not under
// the whole site's.
TEST_F(SettingsGui, ATreeNodeChoosesItsEntryInTheComboAndTheNextPatternGoesThere) {
    Write("domains.dat", kDomainsFixture);
    Write("ipscreen.dat", kScreenFixture);
    Write("QUILLON.INI", "[Files]\r\nDomains=domains.dat\r\n");
    // Names the controls of one page together with the node to pick, the pattern to add, and the
    // file and section where it must turn up. Both pages then go through the same steps.
    struct Case {
        int page, tree, combo, edit, add;
        std::string node, pattern, file, section;
    };
    // Neither pattern occurs in the fixtures, so the first hit in the saved file is the one just
    // added.
    const Case cases[] = {
        {qn::kSecuritySuppressPage, qn::kSuppressTree, qn::kSuppressDomainCombo, qn::kSuppressAddressEdit,
         qn::kSuppressAddButton, "second.test", "*@new.test", "domains.dat", "second.test"},
        {qn::kSecurityScreenPage, qn::kScreenTree, qn::kScreenLocalCombo, qn::kScreenRemoteEdit, qn::kScreenAddButton,
         "10.0.0.1", "10.9.9.*", "ipscreen.dat", "10.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        qn::SecuritySettings editor(Security(), c.page, nullptr);
        ui::Dialog& d = *editor.Page(c.page);
        bool finished = false;
        std::vector<Step> steps = {
            Do([&] {
                ui::TreeView* tree = d.TreeViewOf(c.tree);
                // Children(0) gives the top of the tree, whose first item is the root; the domains
                // or local addresses hang below it. The node is found by its text, so the order of
                // the nodes does not matter.
                ui::TreeView::Item root = tree->Children(0).front();
                for (ui::TreeView::Item n : tree->Children(root))
                    if (tree->ItemText(n) == c.node) tree->Select(n);
                // The selection in the tree must already have moved the combo, without a change
                // reported by hand, because Add goes by the combo's choice.
                EXPECT_EQ(d.List(c.combo).SelectedText(), c.node);
                d.SetText(c.edit, c.pattern);
                d.Click(c.add);
            }),
            Do([&] { editor.Sheet().Click(ui::IDOK); }),
        };
        EXPECT_EQ(Run(editor, std::move(steps), finished), 1);
        EXPECT_TRUE(finished);
        const std::string text = Read(c.file);
        const std::size_t section = text.find("[" + c.section + "]"), added = text.find(c.pattern);
        // Must hold before the positions are compared: a pattern that was not found has the
        // largest possible position, and the next comparison would pass for the wrong reason.
        ASSERT_NE(added, std::string::npos) << text;
        // Together with the next check this places the pattern between its own section header and
        // the following '['. In a last section there is no further '[', and the search result, the
        // largest possible value, still lies behind the pattern.
        EXPECT_LT(section, added) << text;
        EXPECT_GT(text.find('[', section + 1), added) << text;   // in that section, not a later one
    }
}

// Goes from "All Domains" to another domain and back without any real edit. The site's
// RefuseDuringSMTP line may vanish only when OK saves the page; merely switching the combo, or
// cancelling, must leave the file alone.
TEST_F(SettingsGui, SuppressEditorDropsAllDomainsOptionsOnlyOnOk) {
    for (bool ok : {false, true}) {
        SCOPED_TRACE(ok ? "OK" : "Cancel");
        // Written anew in each round, so the OK round does not depend on what the Cancel round
        // left behind.
        Write("domains.dat", kDomainsFixture);
        Write("QUILLON.INI", "[Files]\r\nDomains=domains.dat\r\n");
        qn::SecuritySettings editor(Security(), qn::kSecuritySuppressPage, nullptr);
        ui::Dialog& d = *editor.Page(qn::kSecuritySuppressPage);
        bool finished = false;
        std::vector<Step> steps = {Do([&] {
                                       ChooseDomain(d, "second.test");
                                       ChooseDomain(d, "All Domains");
                                       // Checked while the dialog is open: an option dropped as
                                       // early as the switch of the combo would show here, before
                                       // OK or Cancel has a say.
                                       EXPECT_EQ(Read("domains.dat"), kDomainsFixture);
                                   }),
                                   Do([&editor, ok] { editor.Sheet().Click(ok ? ui::IDOK : ui::IDCANCEL); })};
        EXPECT_EQ(Run(editor, std::move(steps), finished), ok ? 1 : 0);
        EXPECT_TRUE(finished);
        // After OK the "All Domains" section keeps its pattern and loses the option. second.test
        // keeps all its values, but its option now stands before the pattern, as a save lays out a
        // section.
        EXPECT_EQ(Read("domains.dat"), ok ? "[second.test]\r\nRefuseDuringSMTP=Yes\r\nSuppress0=*@spam.test\r\n"
                                            "[All Domains]\r\nSuppress0=bulk@*\r\n"
                                          : kDomainsFixture);
    }
}

// Changes one page and merely looks at the other, then uses Apply twice. The first must write
// ipscreen.dat alone, the second nothing. A last edit on the suppression page is dropped by
// Cancel.
TEST_F(SettingsGui, SecuritySheetAppliesOnlyThePagesThatChanged) {
    Write("domains.dat", kDomainsFixture);
    Write("ipscreen.dat", kScreenFixture);
    // Differs from anything the open page would write, so the second Apply cannot save without
    // being noticed.
    const std::string hand = "; edited by hand\r\n[All IPs]\r\nIPScreen0=10.9.9.9,Prevent\r\n";
    qn::SecuritySettings sheet(Security(), qn::kSecurityScreenPage, nullptr);
    ui::PropertySheet& s = sheet.Sheet();
    EXPECT_EQ(s.CurrentPage(), qn::kSecurityScreenPage);
    // The page is built when it is first shown, which the null here and the non-null check after
    // `SelectPage` pin down. Code that uses `Page` has to select the page first.
    EXPECT_EQ(sheet.Page(qn::kSecuritySuppressPage), nullptr);
    std::vector<Step> steps = {
        Do([&] {
            ui::Dialog& d = *sheet.Page(qn::kSecurityScreenPage);
            d.SetText(qn::kScreenRemoteEdit, "10.1.1.1");
            d.Click(qn::kScreenCanNotConnect);
            d.Click(qn::kScreenAddButton);
            s.SelectPage(qn::kSecuritySuppressPage);   // shown, left as it was
            ASSERT_NE(sheet.Page(qn::kSecuritySuppressPage), nullptr);
            EXPECT_TRUE(s.Changed());
            s.Click(ui::IDAPPLY);
            // The fixture already has IPScreen0 under "All IPs", so the new rule gets number 1.
            EXPECT_NE(Read("ipscreen.dat").find("IPScreen1=10.1.1.1,Prevent"), std::string::npos);
            // A save would drop the stale "All Domains" option: the file is untouched.
            EXPECT_EQ(Read("domains.dat"), kDomainsFixture);
            // Only the suppression page reports its saves to this counter, so 0 confirms from
            // another side that it was not written.
            EXPECT_EQ(saved_, 0);
            // Nothing changed since: a second Apply leaves a hand edit alone.
            Write("ipscreen.dat", hand);
            s.Click(ui::IDAPPLY);
            // A page must stop counting as changed once Apply has saved it. If it did not, this
            // second Apply would overwrite the hand edit with the rules held by the dialog.
            EXPECT_EQ(Read("ipscreen.dat"), hand);
            ui::Dialog& p = *sheet.Page(qn::kSecuritySuppressPage);
            // Left unsaved on purpose: the earlier Apply makes the sheet return 1, yet Cancel must
            // still throw away what was changed after it.
            p.SetText(qn::kSuppressAddressEdit, "*@junk.test");
            p.Click(qn::kSuppressAddButton);
        }),
        Do([&] { s.Click(ui::IDCANCEL); }),
    };
    bool finished = false;
    EXPECT_EQ(Run(sheet, std::move(steps), finished), 1);   // applied before Cancel
    EXPECT_TRUE(finished);
    EXPECT_EQ(Read("ipscreen.dat"), hand);
    EXPECT_EQ(Read("domains.dat"), kDomainsFixture);
    EXPECT_EQ(saved_, 0);
}

// One page can be saved and the other cannot. The good page is written, the sheet stays open with
// the failing page in front, and after Cancel the result still reports the part that was saved.
TEST_F(SettingsGui, SecuritySheetStaysOpenOnThePageThatCouldNotBeWritten) {
    Write("domains.dat", kDomainsFixture);
    qn::SecuritySettingsContext context = Security();
    // The folder does not exist, so writing this file has to fail, while domains.dat next to it
    // can be written as usual.
    context.ipScreenFile = dir_ + "missing/ipscreen.dat";
    qn::SecuritySettings sheet(std::move(context), qn::kSecuritySuppressPage, nullptr);
    ui::PropertySheet& s = sheet.Sheet();
    std::vector<Step> steps = {
        Do([&] {
            ui::Dialog& p = *sheet.Page(qn::kSecuritySuppressPage);
            p.SetText(qn::kSuppressAddressEdit, "*@junk.test");
            p.Click(qn::kSuppressAddButton);
            // Needed before `Page` can be used for the screening page, which has not been built
            // until now.
            s.SelectPage(qn::kSecurityScreenPage);
            ui::Dialog& d = *sheet.Page(qn::kSecurityScreenPage);
            d.SetText(qn::kScreenRemoteEdit, "10.1.1.1");
            d.Click(qn::kScreenAddButton);
            // Goes back to the suppression page before OK, so that the later check of the current
            // page proves the sheet itself turned to the failing one.
            s.SelectPage(qn::kSecuritySuppressPage);
        }),
        Do([&] { s.Click(ui::IDOK); }),
        Wait([] { return BoxShows("could not be written; nothing was changed."); }),
        Do([] { ui::Tk().AnswerMessageBox(ui::IDOK); }),
        Do([&] {
            EXPECT_TRUE(s.IsVisible());
            // The message alone could leave the user in front of the wrong page; the sheet must
            // show the one that still needs attention.
            EXPECT_EQ(s.CurrentPage(), qn::kSecurityScreenPage);
            s.Click(ui::IDCANCEL);
        }),
    };
    bool finished = false;
    EXPECT_EQ(Run(sheet, std::move(steps), finished), 1);   // the suppression page was saved
    EXPECT_TRUE(finished);
    EXPECT_EQ(saved_, 1);
    EXPECT_NE(Read("domains.dat").find("*@junk.test"), std::string::npos);
    // A failed save must not create the folder on the way or leave anything in it.
    EXPECT_FALSE(fs::exists(dir_ + "missing"));
}

// Builds the settings as the program stores them, with names and passwords scrambled. `ips` is put
// behind the last line of [ConfigIP], so it must consist of whole lines, each with its CRLF, such
// as "Ip0=10.0.0.*\r\n".
std::string ConfigIni(const std::string& ips) {
    return "[QNconfig]\r\nEnableQNconfig=No\r\nEnableHelmsite=No\r\nAdminName=" + qn::ScrambleValue("boss") +
           "\r\nAdminPassword=" + qn::ScrambleValue("Old1pass") + "\r\nSupervisorName=" +
           qn::ScrambleValue("helper") + "\r\nSupervisorPassword=" + qn::ScrambleValue("Old2pass") +
           "\r\nBackupDir=\r\n[ConfigIP]\r\nSection=Present\r\n" + ips;
}

qn::QNconfigSettingsContext ConfigContext(qn::Setup& setup) {
    qn::QNconfigSettingsContext c;
    c.setup = &setup;
    c.primaryDomain = "d.test";
    c.isAccount = [](std::string_view a) { return a == "carol@d.test"; };
    c.isList = [](std::string_view a) { return a == "staff@d.test"; };
    c.isAlias = [](std::string_view n) { return n == "sales"; };
    return c;
}

// Follows one settings change through two interruptions, a mistyped password and a missing backup
// folder, to a single save. It checks the file byte for byte and also that the new password can be
// read back through the Setup.
TEST_F(SettingsGui, RemoteConfigurationWritesItsSettingsScrambledAndNeverShowsAPassword) {
    Write("QUILLON.INI", ConfigIni("Ip0=10.0.0.*\r\n"));
    qn::QNconfigSettings dialog(ConfigContext(Settings()), nullptr);
    ui::Dialog& d = dialog.Dialog();
    // The stored name is scrambled in the file but shown in clear; the password fields stay empty
    // even though passwords are stored.
    EXPECT_EQ(d.Text(qn::kCfgAdminEdit), "boss");
    EXPECT_EQ(d.Text(qn::kCfgAdminPassword), "");
    EXPECT_EQ(d.Text(qn::kCfgSuperPassword), "");
    // Without the web configuration program its box stays off; with both off nothing else can be edited.
    EXPECT_FALSE(d.Enabled(qn::kCfgHelmsiteCheck));
    EXPECT_FALSE(d.Enabled(qn::kCfgAdminEdit));
    // Not created here, so that OK has to ask about it first.
    const std::string backup = dir_ + "backup";
    bool finished = false;
    std::vector<Step> steps = {
        Do([&] {
            d.Click(qn::kCfgEnableCheck);
            // The first click must come before the edits: until remote configuration is enabled,
            // the name fields cannot be used.
            EXPECT_TRUE(d.Enabled(qn::kCfgAdminEdit));
            d.SetText(qn::kCfgNewIpEdit, "127.0.0.1");
            d.Click(qn::kCfgAddButton);
            d.SetText(qn::kCfgNewIpEdit, "127.0.0.1");   // once only
            d.Click(qn::kCfgAddButton);
            EXPECT_EQ(d.List(qn::kCfgIpList).items.size(), 2u);
            d.SetText(qn::kCfgAdminPassword, "New1pass");
            // Differs from the password in its last letter only. The first OK must stop at this
            // before it gets to the backup folder.
            d.SetText(qn::kCfgAdminRetype, "New1pasX");
            d.SetText(qn::kCfgBackupEdit, backup);
            d.Click(ui::IDOK);
        }),
        Wait([] { return BoxShows("The Administrator password and its re-typed copy differ"); }),
        Do([] { ui::Tk().AnswerMessageBox(ui::IDOK); }),
        Wait([] { return ui::Tk().MessageBoxText().empty(); }),
        Do([&] {
            EXPECT_EQ(d.Text(qn::kCfgAdminPassword), "");   // both typed again
            d.SetText(qn::kCfgAdminPassword, "New1pass");
            d.SetText(qn::kCfgAdminRetype, "New1pass");
            d.Click(ui::IDOK);
        }),
        Wait([] { return BoxShows("The backup directory doesn't exist."); }),
        Do([] { ui::Tk().AnswerMessageBox(ui::IDYES); }),
    };
    EXPECT_EQ(Run(dialog, std::move(steps), finished), 1);
    EXPECT_TRUE(finished);
    // Answering Yes creates the folder; the save then goes on without another click on OK.
    EXPECT_TRUE(fs::is_directory(backup));
    // The supervisor's password field stayed empty: the stored one is kept.
    const std::string expected = "[QNconfig]\r\nEnableQNconfig=Yes\r\nEnableHelmsite=No\r\nAdminName=" +
                                 qn::ScrambleValue("boss") + "\r\nAdminPassword=" + qn::ScrambleValue("New1pass") +
                                 "\r\nSupervisorName=" + qn::ScrambleValue("helper") + "\r\nSupervisorPassword=" +
                                 qn::ScrambleValue("Old2pass") + "\r\nBackupDir=" + backup +
                                 "/\r\n\r\n[ConfigIP]\r\nSection=Present\r\nIp0=10.0.0.*\r\nIp1=127.0.0.1\r\n";
    // The backup path is stored with a '/' at its end, a blank line now parts the two sections,
    // and the new address becomes Ip1 behind the kept Ip0.
    EXPECT_EQ(Read("QUILLON.INI"), expected);
    // The new password must not stand in the file in clear, while the next check gets it back in
    // clear from the Setup.
    EXPECT_EQ(Read("QUILLON.INI").find("New1pass"), std::string::npos);
    EXPECT_EQ(Settings().GetAdminPassword(), "New1pass");
}

// Runs through refused addresses and logon names with the dialog open all the time, then cancels.
// The address list and the settings file must both be as they were.
TEST_F(SettingsGui, RemoteConfigurationRefusesWhatTheListenerCouldNotUse) {
    Write("QUILLON.INI", ConfigIni("Ip0=10.0.0.*\r\n"));
    const std::string ini = Read("QUILLON.INI");
    qn::QNconfigSettings dialog(ConfigContext(Settings()), nullptr);
    ui::Dialog& d = dialog.Dialog();
    // `button` decides what a row tests: Add for the address in `newIp`, OK for the two logon
    // names.
    struct Case {
        std::string admin, super, newIp;
        int button;
        std::string message;
    };
    // BOSS equals boss when case is ignored, so the two logons would be the same. carol, staff and
    // sales are refused because `ConfigContext` knows them as an account, a list and an alias. The
    // OK rows leave `newIp` empty, so no unfinished address gets in their way.
    const Case cases[] = {
        {"boss", "helper", "10.1.2", qn::kCfgAddButton, "must be an IP address of the form aaa.bbb.ccc.ddd"},
        {"boss", "helper", "10.1.2.03", qn::kCfgAddButton, "leading zero"},
        {"boss", "helper", "10.1.*.300", qn::kCfgAddButton, "too big"},
        {"boss", "", "", ui::IDOK, "You must define a logon name and password for both"},
        {"boss", "BOSS", "", ui::IDOK, "logon names and passwords must be different"},
        {"carol", "helper", "", ui::IDOK, "potential security risk"},
        {"boss", "staff", "", ui::IDOK, "potential security risk"},
        {"sales", "helper", "", ui::IDOK, "potential security risk"},
    };
    // Comes before the rows because the fields are disabled while remote configuration is off, as
    // it is in this file.
    std::vector<Step> steps = {Do([&d] { d.Click(qn::kCfgEnableCheck); })};
    for (const Case& c : cases) {
        steps.push_back(Do([&d, c] {
            // Each row sets all three fields, so nothing typed by the row before can influence the
            // message.
            d.SetText(qn::kCfgAdminEdit, c.admin);
            d.SetText(qn::kCfgSuperEdit, c.super);
            d.SetText(qn::kCfgNewIpEdit, c.newIp);
            d.Click(c.button);
        }));
        steps.push_back(Wait([] { return !ui::Tk().MessageBoxText().empty(); }));
        steps.push_back(Do([c] {
            EXPECT_TRUE(BoxShows(c.message)) << c.admin << "/" << c.super << "/" << c.newIp << ": "
                                             << ui::Tk().MessageBoxText();
            ui::Tk().AnswerMessageBox(ui::IDOK);
        }));
    }
    steps.push_back(Do([&d] {
        EXPECT_EQ(d.List(qn::kCfgIpList).items, std::vector<std::string>{"10.0.0.*"});
        d.Click(ui::IDCANCEL);
    }));
    steps.push_back(Wait([] { return BoxShows("Cancel editing remote configuration settings?"); }));
    steps.push_back(Do([] { ui::Tk().AnswerMessageBox(ui::IDYES); }));
    bool finished = false;
    EXPECT_EQ(Run(dialog, std::move(steps), finished), 0);
    EXPECT_TRUE(finished);
    EXPECT_EQ(Read("QUILLON.INI"), ini);
}

// Each entry ties a domain to an address pattern, with a note above each. Removing the partner
// entry later shows that its note is kept.
constexpr const char* kShieldFixture =
    "# head office only\r\n"
    "d.test, 10.1.1.*\r\n"
    "# partners\r\n"
    "partner.test, 192.0.2.*\r\n";

// Refused entries come first, then real edits and the sender switches, with one bad number of
// minutes in between. At the end `CheckIpShield` reads the saved file to show that the entries
// have the meant effect.
TEST_F(SettingsGui, IpShieldEditorEditsEntriesAndTheSenderChecks) {
    Write("ipshield.dat", kShieldFixture);
    Write("QUILLON.INI", "[Special]\r\nValidateSender=Yes\r\nForcePopCheck=No\r\nPopCheckInterval=0\r\n");
    qn::IpShieldEditor editor(dir_ + "ipshield.dat", Settings(), nullptr);
    ui::Dialog& d = editor.Dialog();
    // Which controls are usable follows the switches: ValidateSender=Yes opens the forced check,
    // and ForcePopCheck=No keeps the minutes closed.
    EXPECT_TRUE(d.Enabled(qn::kShieldForceCheck));
    EXPECT_FALSE(d.Enabled(qn::kShieldMinutesEdit));
    struct Case {
        std::string domain, ip, message;
    };
    // "10.1" has too few parts, while 10.1.1.x has four but could match no address. Blanks and
    // commas are barred from the domain because the comma separates the two halves of an entry in
    // the file.
    const Case refused[] = {
        {"d.test", "", "You must enter an IP address of the form nnn.nnn.nnn.nnn."},
        {"d.test", "10.1", "must be an IP address of the form aaa.bbb.ccc.ddd"},
        {"d.test", "10.1.1.x", "can never match a client"},
        {"", "10.1.2.*", "Domain Name: \"\" cannot be used"},
        {"a,b.test", "10.1.2.*", "without blanks or commas"},
    };
    std::vector<Step> steps;
    for (const Case& c : refused) {
        steps.push_back(Do([&d, c] {
            d.SetText(qn::kShieldDomainEdit, c.domain);
            d.SetText(qn::kShieldIpEdit, c.ip);
            d.Click(qn::kShieldAddButton);
        }));
        steps.push_back(Wait([] { return !ui::Tk().MessageBoxText().empty(); }));
        steps.push_back(Do([c] {
            EXPECT_TRUE(BoxShows(c.message)) << c.domain << " " << c.ip << ": " << ui::Tk().MessageBoxText();
            ui::Tk().AnswerMessageBox(ui::IDOK);
        }));
    }
    steps.push_back(Do([&] {
        EXPECT_EQ(d.List(qn::kShieldList).items.size(), 2u);
        d.SetText(qn::kShieldDomainEdit, "d.test");
        d.SetText(qn::kShieldIpEdit, "172.16.*.5");
        d.Click(qn::kShieldAddButton);
        EXPECT_EQ(d.Text(qn::kShieldIpEdit), "");
        ui::ListData list = d.List(qn::kShieldList);
        // The new entry was added behind the fixture's two, so index 1 is still partner.test.
        list.selected = {1};   // the partners go
        d.SetList(qn::kShieldList, list);
        d.Click(qn::kShieldRemoveButton);
        d.Click(qn::kShieldForceCheck);
        EXPECT_TRUE(d.Enabled(qn::kShieldMinutesEdit));
        // Not a plain number, so OK must stop and save nothing, neither the minutes nor the
        // entries. The dialog stays open for the corrected value.
        d.SetText(qn::kShieldMinutesEdit, "1x");
        d.Click(ui::IDOK);
    }));
    steps.push_back(Wait([] { return BoxShows("Minutes: \"1x\" is not a number of minutes."); }));
    steps.push_back(Do([] { ui::Tk().AnswerMessageBox(ui::IDOK); }));
    steps.push_back(Do([&] {
        d.SetText(qn::kShieldMinutesEdit, "15");
        d.Click(ui::IDOK);
    }));
    bool finished = false;
    EXPECT_EQ(Run(editor, std::move(steps), finished), 1);
    EXPECT_TRUE(finished);
    // The new d.test line stands behind the other d.test line and above the "partners" note, not
    // at the end of the file.
    EXPECT_EQ(Read("ipshield.dat"), "# head office only\r\n"
                                    "d.test, 10.1.1.*\r\n"
                                    "d.test, 172.16.*.5\r\n"
                                    "# partners\r\n");
    EXPECT_EQ(Read("QUILLON.INI"), "[Special]\r\nValidateSender=Yes\r\nForcePopCheck=Yes\r\nPopCheckInterval=15\r\n");
    struct Check {
        const char *sender, *remote;
        bool allowed;
    };
    for (const Check& c : {Check{"a@d.test", "172.16.9.5", true}, Check{"a@d.test", "10.1.1.77", true},
                           Check{"a@d.test", "10.1.2.1", false}, Check{"a@partner.test", "10.9.9.9", true}}) {
        SCOPED_TRACE(std::string(c.sender) + " from " + c.remote);
        EXPECT_EQ(qn::CheckIpShield(dir_ + "ipshield.dat", c.sender, c.remote), c.allowed);
    }
}

// Cancel asks first and Yes drops the added entry. The forced check is closed here because
// ValidateSender is off.
TEST_F(SettingsGui, IpShieldEditorCancelWritesNothing) {
    Write("ipshield.dat", kShieldFixture);
    Write("QUILLON.INI", "[Special]\r\nValidateSender=No\r\n");
    qn::IpShieldEditor editor(dir_ + "ipshield.dat", Settings(), nullptr);
    ui::Dialog& d = editor.Dialog();
    EXPECT_FALSE(d.Enabled(qn::kShieldForceCheck));
    bool finished = false;
    std::vector<Step> steps = {Do([&] {
                                   d.SetText(qn::kShieldDomainEdit, "x.test");
                                   d.SetText(qn::kShieldIpEdit, "1.2.3.4");
                                   d.Click(qn::kShieldAddButton);
                                   d.Click(ui::IDCANCEL);
                               }),
                               Wait([] { return BoxShows("Cancel editing the IP Shield settings?"); }),
                               Do([] { ui::Tk().AnswerMessageBox(ui::IDYES); })};
    EXPECT_EQ(Run(editor, std::move(steps), finished), 0);
    EXPECT_TRUE(finished);
    EXPECT_EQ(Read("ipshield.dat"), kShieldFixture);
    EXPECT_EQ(Read("QUILLON.INI"), "[Special]\r\nValidateSender=No\r\n");
}

// The settings sit in lines that begin with ';', among the notes. MaxEntries = 3 with two entries
// leaves room for exactly one more, and the 5 minutes of the first entry would drop at once if the
// ageing ran.
constexpr const char* kCacheFixture =
    "# IP Cache Table\r\n"
    "; Version = 4\r\n"
    "; MaxEntries = 3\r\n"
    "; ClearCache = No\r\n"
    "; AutoCache = Yes\r\n"
    "\r\n"
    "mail.old.test = 192.0.2.1 for [5] more minutes.\r\n"
    "relay.far.test = 198.51.100.7 for [9999] more minutes.\r\n";

// What a save is expected to write: a fixed heading, then the settings, a blank line and the
// entries. The lines in `settings` must bring their own CRLF; the entries get theirs here.
std::string CacheFile(const std::string& settings, const std::vector<std::string>& entries) {
    std::string text = "# IP Cache Table\r\n"
                       "# Each entry reads: Domain Name = IP Number for [XX] more minutes.\r\n"
                       "# mail.example.com = 192.0.2.25 for [10] more minutes.\r\n"
                       "# relay.example.net = 198.51.100.7 for [7200] more minutes.\r\n" + settings + "\r\n";
    for (const std::string& e : entries) text += e + "\r\n";
    return text;
}

// The editor works beside a live cache that ages by the minute. The test checks the dialog's
// refusals, the limit on entries and the pause in the ageing, then that one OK brings file,
// settings and live cache to the same state.
TEST_F(SettingsGui, IpCacheEditorAddsAndRemovesEntriesAndHoldsTheAgeingWhileOpen) {
    Write("ipcache.dat", kCacheFixture);
    Write("QUILLON.INI", "[Timeouts]\r\nTimeToLive=30\r\n");
    const std::string path = dir_ + "ipcache.dat";
    // Declared before the editor, which holds a pointer to it, so that it is destroyed after the
    // editor.
    qn::LiveIpCache live{qn::IpCachePacket::Load(path), path, {}};
    qn::IpCacheEditor editor({&live, path, &Settings(), {}}, nullptr);
    ui::Dialog& d = editor.Dialog();
    // The lifetime comes from QUILLON.INI and the limit from the head of the cache file, so OK has
    // two files to write.
    EXPECT_EQ(d.Text(qn::kCacheTtlEdit), "30");
    EXPECT_EQ(d.Text(qn::kCacheMaxEdit), "3");
    struct Case {
        std::string host, ip, message;
    };
    // "192.0.2" lacks a part. The wildcard is refused too: the cache gives one address for a host,
    // so a pattern is no use here.
    const Case refused[] = {
        {"two words.test", "192.0.2.9", "Host Name: \"two words.test\" cannot be cached"},
        {"mx.far.test", "192.0.2", "IP Address: \"192.0.2\" is not an address"},
        {"mx.far.test", "192.0.2.*", "is not an address"},
    };
    std::vector<Step> steps;
    for (const Case& c : refused) {
        steps.push_back(Do([&d, c] {
            d.SetText(qn::kCacheHostEdit, c.host);
            d.SetText(qn::kCacheIpEdit, c.ip);
            d.Click(qn::kCacheAddButton);
        }));
        steps.push_back(Wait([] { return !ui::Tk().MessageBoxText().empty(); }));
        steps.push_back(Do([c] {
            EXPECT_TRUE(BoxShows(c.message)) << c.host << " " << c.ip << ": " << ui::Tk().MessageBoxText();
            ui::Tk().AnswerMessageBox(ui::IDOK);
        }));
    }
    steps.push_back(Do([&] {
        // The minute tick leaves the cache alone while the dialog is open.
        live.Age();
        // Still 5 minutes: a tick that went through would have changed the text of this entry.
        EXPECT_EQ(live.packet.entries.front(), "mail.old.test = 192.0.2.1 for [5] more minutes.");
        // The entry added next takes its minutes from this field, as the 9999 in the expected list
        // shows.
        d.SetText(qn::kCacheTtlEdit, "9999");
        d.SetText(qn::kCacheHostEdit, "mx.far.test");
        d.SetText(qn::kCacheIpEdit, "127.0.0.1");
        d.Click(qn::kCacheAddButton);
        // Full (3 of 3): Manual Add does nothing.
        d.SetText(qn::kCacheHostEdit, "mx2.far.test");
        d.SetText(qn::kCacheIpEdit, "127.0.0.2");
        d.Click(qn::kCacheAddButton);
        EXPECT_EQ(d.List(qn::kCacheList).items.size(), 3u);
        ui::ListData list = d.List(qn::kCacheList);
        list.selected = {0};
        d.SetList(qn::kCacheList, list);
        d.Click(qn::kCacheRemoveButton);
        // Sets the ClearCache switch in the file and nothing more: the entries are still expected
        // after OK.
        d.Click(qn::kCacheClearCheck);
        d.SetText(qn::kCacheTtlEdit, "0");   // becomes 60
        d.Click(ui::IDOK);
    }));
    bool finished = false;
    EXPECT_EQ(Run(editor, std::move(steps), finished), 1);
    EXPECT_TRUE(finished);
    // mail.old was removed, relay.far is unchanged and mx.far was added. It keeps the 9999 minutes
    // that stood in the field when it was added, although the field was set to 0 afterwards.
    const std::vector<std::string> entries = {"relay.far.test = 198.51.100.7 for [9999] more minutes.",
                                              "mx.far.test = 127.0.0.1 for [9999] more minutes."};
    EXPECT_EQ(Read("ipcache.dat"),
              CacheFile("; Version = 4\r\n; MaxEntries = 3\r\n; ClearCache = Yes\r\n; AutoCache = Yes\r\n", entries));
    EXPECT_EQ(Read("QUILLON.INI"), "[Timeouts]\r\nTimeToLive=60\r\n");
    // The live cache must get the same entries as the file, and the lookup below finds the host in
    // another case.
    EXPECT_EQ(live.packet.entries, entries);
    EXPECT_EQ(qn::FindInIpCache("MX.far.test", live.packet).value_or(""), "127.0.0.1");
    // Must be down again after the dialog is closed, or the minute tick would go on leaving the
    // cache alone.
    EXPECT_FALSE(live.editorOpen);
}

// Clear empties only the list in the dialog. Until OK the live cache keeps its entries, so Cancel
// has nothing to restore.
TEST_F(SettingsGui, IpCacheEditorClearWaitsForOkAndCancelKeepsEverything) {
    Write("ipcache.dat", kCacheFixture);
    const std::string path = dir_ + "ipcache.dat";
    qn::LiveIpCache live{qn::IpCachePacket::Load(path), path, {}};
    // A copy, taken before the editor exists, so later changes to the live cache cannot change
    // what it is compared with.
    const std::vector<std::string> before = live.packet.entries;
    qn::IpCacheEditor editor({&live, path, &Settings(), {}}, nullptr);
    ui::Dialog& d = editor.Dialog();
    bool finished = false;
    std::vector<Step> steps = {
        Do([&] { d.Click(qn::kCacheClearButton); }),
        Wait([] { return BoxShows("Remove all cached domains now?"); }),
        Do([] { ui::Tk().AnswerMessageBox(ui::IDYES); }),
        Wait([&] { return d.List(qn::kCacheList).items.empty(); }),
        Do([&] {
            // Nothing is left to clear, so the button goes grey, while the live entries are still
            // all there.
            EXPECT_FALSE(d.Enabled(qn::kCacheClearButton));
            EXPECT_EQ(live.packet.entries, before);
            d.Click(ui::IDCANCEL);
        }),
        Wait([] { return BoxShows("Cancel editing the IP Cache settings?"); }),
        Do([] { ui::Tk().AnswerMessageBox(ui::IDYES); }),
    };
    EXPECT_EQ(Run(editor, std::move(steps), finished), 0);
    EXPECT_TRUE(finished);
    EXPECT_EQ(live.packet.entries, before);
    EXPECT_EQ(Read("ipcache.dat"), kCacheFixture);
}

TEST_F(SettingsGui, Screenshots) {
    QN_PICTURES_ONLY();
    const Album album("settings");
    Write("alias.dat", kAliasFixture);
    // The arguments behind the file name go to the editor's constructor. The fixture file has to
    // be written first, because the editor loads it while it is being built.
    ShootNew<qn::AliasEditor>(album, "alias-editor.png", AliasContext(), nullptr);
    Write("relay.dat", kRelayFixture);
    ShootNew<qn::RelayEditor>(album, "relay-control.png", RelayContext(Settings(), dir_, saved_), nullptr);
    // Both pages of the security sheet, each with its tab in front.
    Write("domains.dat", kDomainsFixture);
    Write("ipscreen.dat", kScreenFixture);
    qn::SecuritySettings security(Security(), qn::kSecuritySuppressPage, nullptr);
    // One sheet is pictured twice, so it gets one file name for each page, suppression before
    // screening.
    ShootPages(album, security, {"security-address-suppression.png", "security-ip-screening.png"});
    Write("QUILLON.INI", ConfigIni("Ip0=10.0.0.*\r\nIp1=192.168.*.*\r\n"));
    qn::QNconfigSettings config(ConfigContext(Settings()), nullptr);
    // The click comes before the picture: ConfigIni has remote configuration off, and the dialog
    // would otherwise be shown with its fields disabled.
    Shoot(album, config, "remote-configuration.png", [&] { config.Dialog().Click(qn::kCfgEnableCheck); });
    Write("ipshield.dat", kShieldFixture);
    ShootNew<qn::IpShieldEditor>(album, "ip-shielding.png", dir_ + "ipshield.dat", Settings(), nullptr);
    Write("ipcache.dat", kCacheFixture);
    qn::LiveIpCache cachePacket{qn::IpCachePacket::Load(dir_ + "ipcache.dat"), dir_ + "ipcache.dat", {}};
    qn::IpCacheEditor cache({&cachePacket, dir_ + "ipcache.dat", &Settings(), [](ui::Widget*) {}}, nullptr);
    Shoot(album, cache, "ip-cache.png");
}

}  // namespace
