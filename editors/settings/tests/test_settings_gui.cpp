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
#include "editors/settings/ip_screen_editor.h"
#include "platform/files.h"
#include "platform/ui/tests/toolkit_fixture.h"
#include "platform/window.h"


namespace {

namespace fs = std::filesystem;
namespace ui = plat::ui;
using namespace plat::ui::script;

constexpr const char* kAliasFixture =
    "# Alias Translation Table\r\n"
    "# sales goes to carol until the new hire starts\r\n"
    "sales@d.test = carol@d.test\r\n"
    "*@old.test = *@d.test\r\n"
    "info@d.test = dave@d.test\r\n";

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

    template <typename Editor>
    int Run(Editor& editor, std::vector<Step> steps, bool& finished) {
        return RunModal(editor, std::move(steps), finished);
    }

    int saved_ = 0;
};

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
                          EXPECT_EQ(d.Text(qn::kAliasTextEdit), "");
                          ui::ListData list = d.List(qn::kAliasEntryList);
                          list.selected = {0};   // sales goes
                          d.SetList(qn::kAliasEntryList, list);
                          d.Click(qn::kAliasRemoveButton);
                      }),
                      Do([&] { d.Click(ui::IDOK); })},
                     finished);
    EXPECT_TRUE(finished);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(saved_, 1);
    EXPECT_EQ(Read("alias.dat"), "# Alias Translation Table\r\n"
                                 "# sales goes to carol until the new hire starts\r\n"
                                 "*@old.test = *@d.test\r\n"
                                 "info@d.test = dave@d.test\r\n"
                                 "help_desk@d.test = dave@d.test\r\n");
}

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

TEST_F(SettingsGui, AliasEditorRefusesWhatTheEngineCannotUse) {
    Write("alias.dat", kAliasFixture);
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
        const std::string alias = c.alias, actual = c.actual, message = c.message;
        steps.push_back(Do([&d, alias, actual] {
            d.SetText(qn::kAliasTextEdit, alias);
            d.SetText(qn::kAliasActualCombo, actual);
            d.Click(qn::kAliasAddButton);
        }));
        steps.push_back(Wait([message] { return !ui::Tk().MessageBoxText().empty(); }));
        steps.push_back(Do([message, alias, actual] {
            EXPECT_TRUE(BoxShows(message)) << alias << " = " << actual << ": " << ui::Tk().MessageBoxText();
            ui::Tk().AnswerMessageBox(ui::IDOK);
        }));
    }
    // Cancel asks first; Yes closes and nothing is written.
    steps.push_back(Do([&d] { d.Click(ui::IDCANCEL); }));
    steps.push_back(Wait([] { return BoxShows("Cancel editing the alias list?"); }));
    steps.push_back(Do([] { ui::Tk().AnswerMessageBox(ui::IDYES); }));
    bool finished = false;
    EXPECT_EQ(Run(editor, std::move(steps), finished), 0);
    EXPECT_TRUE(finished);
    EXPECT_EQ(editor.Entries().size(), 3u);
    EXPECT_EQ(Read("alias.dat"), kAliasFixture);
    EXPECT_EQ(saved_, 0);
}

constexpr const char* kScreenFixture =
    "; screen rules\r\n"
    "[10.0.0.1]\r\nIPScreen0=10.0.0.*,Prevent\r\nIPScreenDefault=Allow\r\n"
    "[All IPs]\r\nIPScreen0=192.168.*.*,Allow\r\nIPScreenDefault=Allow\r\n";

TEST_F(SettingsGui, IpScreenEditorAddsARuleAndTheDefaultTheSessionsThenApply) {
    Write("ipscreen.dat", kScreenFixture);
    const std::string path = dir_ + "ipscreen.dat";
    qn::IpScreenEditor editor(path, {"10.0.0.1", "All IPs"}, nullptr);
    ui::Dialog& d = editor.Dialog();
    EXPECT_FALSE(d.Enabled(qn::kScreenUndefinedAllowed));   // "All IPs" is chosen first
    bool finished = false;
    std::vector<Step> steps = {
        // Refused patterns first: nothing is added.
        Do([&] {
            d.SetText(qn::kScreenRemoteEdit, "10.0.7");
            d.Click(qn::kScreenAddButton);
        }),
        Wait([] { return BoxShows("must be an IP address of the form aaa.bbb.ccc.ddd"); }),
        Do([] { ui::Tk().AnswerMessageBox(ui::IDOK); }),
        Do([&] {
            ui::ListData locals = d.List(qn::kScreenLocalCombo);
            locals.SelectText("10.0.0.1");
            d.SetList(qn::kScreenLocalCombo, locals);
            d.NotifyChanged(qn::kScreenLocalCombo);
            EXPECT_TRUE(d.Enabled(qn::kScreenUndefinedAllowed));
            EXPECT_TRUE(d.Checked(qn::kScreenUndefinedAllowed));
            d.SetText(qn::kScreenRemoteEdit, "172.16.0.9");
            d.Click(qn::kScreenCanConnect);
            d.Click(qn::kScreenAddButton);
            // The same pattern again replaces the rule.
            d.SetText(qn::kScreenRemoteEdit, "10.0.0.*");
            d.Click(qn::kScreenCanConnect);
            d.Click(qn::kScreenAddButton);
            d.Click(qn::kScreenUndefinedRefused);
        }),
        Do([&] { d.Click(ui::IDOK); }),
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

TEST_F(SettingsGui, IpScreenEditorCancelWritesNothing) {
    Write("ipscreen.dat", kScreenFixture);
    qn::IpScreenEditor editor(dir_ + "ipscreen.dat", {"10.0.0.1", "All IPs"}, nullptr);
    ui::Dialog& d = editor.Dialog();
    bool finished = false;
    std::vector<Step> steps = {Do([&] {
                                   d.SetText(qn::kScreenRemoteEdit, "1.2.3.4");
                                   d.Click(qn::kScreenAddButton);
                               }),
                               Do([&] { d.Click(ui::IDCANCEL); })};
    EXPECT_EQ(Run(editor, std::move(steps), finished), 0);
    EXPECT_TRUE(finished);
    EXPECT_EQ(Read("ipscreen.dat"), kScreenFixture);
}

TEST_F(SettingsGui, Screenshots) {
    if (!std::getenv("QN_SCREENSHOTS")) GTEST_SKIP() << "pictures are taken under Xvfb (QN_SCREENSHOTS)";
    const std::string shots = ShotDir("settings");
    auto grab = [](ui::Widget& w, const std::string& path) {
        ui::Tk().ProcessEvents();
        EXPECT_TRUE(w.Grab(path)) << path;
        if (auto* d = dynamic_cast<ui::Dialog*>(&w)) {
            for (const ui::TextFit& f : d->TextFits()) EXPECT_LE(f.needed, f.given) << "cut: " << f.text;
        }
    };
    Write("alias.dat", kAliasFixture);
    qn::AliasEditor aliases(AliasContext(), nullptr);
    bool finished = false;
    Run(aliases, {Do([&] { grab(aliases.Dialog(), shots + "alias-editor.png"); }),
                  Do([&] { aliases.Dialog().EndModal(ui::IDCANCEL); })},
        finished);
    EXPECT_TRUE(finished);
    Write("ipscreen.dat", kScreenFixture);
    qn::IpScreenEditor screen(dir_ + "ipscreen.dat", {"10.0.0.1", "All IPs"}, nullptr);
    Run(screen, {Do([&] { grab(screen.Dialog(), shots + "ip-screening.png"); }),
                 Do([&] { screen.Dialog().EndModal(ui::IDCANCEL); })},
        finished);
    EXPECT_TRUE(finished);
    WriteShotIndex("settings");
}

}  // namespace
