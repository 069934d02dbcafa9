// The remote configuration client's window against a running server: the
// driver half of tests/e2e/qnconfig_e2e.py, which starts the server (and the
// misbehaving peers) on loopback, runs these tests one by one and then checks
// the server. Each test skips unless the script set QN_QNCONFIG_E2E.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>

#include "editors/accounts/account_editor.h"
#include "editors/accounts/list_editor.h"
#include "editors/settings/alias_editor.h"
#include "editors/settings/misc_options_editor.h"
#include "remoteconfig/tests/live_window_fixture.h"

namespace {

namespace ui = plat::ui;
namespace rc = qn::rc;
using qn::rc::testing::Env;
using ui::script::BoxShows;
using ui::script::Do;
using ui::script::Step;
using ui::script::Wait;

// Each test joins lists of steps into one script, and Finish runs the window's loop until the
// script is through. The steps run long after the code that builds them, so checks on a state in
// mid-session sit inside a Do, and checks on the end state follow Finish. A Wait comes before a Do
// that needs a window or a session result. Download has to come first, since the editors work on
// what it brought; the edits follow, and Upload sends them. The finders above the fixture return
// null until the wanted window is the active modal one, which is what the Waits poll.
ui::Dialog* ModalDialog(const std::string& caption) {
    auto* d = dynamic_cast<ui::Dialog*>(ui::Tk().ActiveModal());
    return d && d->Caption().rfind(caption, 0) == 0 ? d : nullptr;
}

// Compares the start of the caption only, so a sheet that adds an account or list name after its
// title still matches.
ui::PropertySheet* ModalSheet(const std::string& captionStart) {
    auto* s = dynamic_cast<ui::PropertySheet*>(ui::Tk().ActiveModal());
    return s && s->Caption().rfind(captionStart, 0) == 0 ? s : nullptr;
}

// The page is selected before it is handed out, as a user would have to do. The index must be one
// of the sheet's pages: the pointer is dereferenced unchecked.
ui::Dialog& ShowPage(ui::PropertySheet& sheet, int index) {
    sheet.SelectPage(index);
    return *sheet.Page(index);
}

// Reports the change after setting the text, so that code on the page that reacts to an edit runs
// as it would for typed input.
void Type(ui::Dialog& page, int id, const std::string& text) {
    page.SetText(id, text);
    page.NotifyChanged(id);
}

class QnConfigE2e : public rc::testing::LiveWindowTest {
protected:
    void SetUp() override {
        SetUpProgramDir("QN_QNCONFIG_E2E", "tests/e2e/qnconfig_e2e.py");
        domain_ = Env("QN_E2E_DOMAIN");
    }
    // The idle limit is in milliseconds. A minute is the default; the silent peer's case shortens
    // it and the memory test lengthens it.
    void OpenApp(unsigned idleMs = 60000) {
        rc::PaneOptions o;
        o.session.idleTimeoutMs = idleMs;
        LiveWindowTest::OpenApp(o);
    }
    std::vector<Step> Download(const std::string& name, const std::string& password) {
        std::vector<Step> s = Connect(Env("QN_E2E_CONFIG_PORT"), name, password);
        for (Step& step : AcceptDownload()) s.push_back(std::move(step));
        return s;
    }
    // Asks for the update, answers the question and waits for the end. The mode is part of the
    // last condition because the finished download is a session too: without it, the Wait could be
    // met before the upload had begun.
    std::vector<Step> Upload() {
        return {Do([this] { app_->OnCommand(rc::CM_UPDATE); }),
                Wait([] { return BoxShows("Upload configuration changes now?"); }),
                Do([] { ui::Tk().AnswerMessageBox(ui::IDYES); }),
                Wait([this] { return Pane().Session() && Pane().Session()->Mode() == rc::smUpload && SessionDone(); })};
    }
    // An alias added in the work copy's alias editor.
    std::vector<Step> AddAlias(const std::string& alias, const std::string& account) {
        // The inner step copies both strings. It runs after this method has returned, when
        // references to the parameters would be dangling.
        return {Do([this] { app_->OnCommand(rc::CM_ADDRESSALIASES); }),
                Wait([] { return ModalDialog("Alias Editor") != nullptr; }), Do([=] {
                    ui::Dialog* d = ModalDialog("Alias Editor");
                    d->SetText(qn::kAliasTextEdit, alias);
                    d->SetText(qn::kAliasActualCombo, account);
                    d->Click(qn::kAliasAddButton);
                    d->Click(ui::IDOK);
                }),
                Wait([] { return ui::Tk().ActiveModal() == nullptr; })};
    }
    // The assertion leaves only this method when the script fails or runs out of time; the checks
    // after the call in the test still run, and the log is printed with the failure.
    void Finish(std::vector<Step> steps) {
        ASSERT_TRUE(Drive([this] { app_->Run(); }, std::move(steps), 180)) << LogText();
    }

    std::string domain_;
};

TEST_F(QnConfigE2e, AdministratorChangesAliasSettingAccountAndListAndUploads) {
    OpenApp();
    std::vector<Step> steps = Download(Env("QN_E2E_ADMIN_NAME"), Env("QN_E2E_ADMIN_PASS"));
    steps.push_back(Do([this] {
        EXPECT_EQ(Pane().Access(), rc::alAdministrator);
        EXPECT_FALSE(Pane().Dirty());
        EXPECT_TRUE(Pane().StateOf(rc::CM_MISCOPTIONS).enabled);
        // Searched for right after the logon, when the password has just been used.
        EXPECT_EQ(LogText().find(Env("QN_E2E_ADMIN_PASS")), std::string::npos) << "the password is never logged";
    }));
    for (Step& s : AddAlias("helpdesk@" + domain_, "joe@" + domain_)) steps.push_back(std::move(s));
    // The alias is the only edit so far, so it alone must have turned the clean state after the
    // download into a dirty one.
    steps.push_back(Do([this] {
        EXPECT_TRUE(Pane().Dirty());
        app_->OnCommand(rc::CM_MISCOPTIONS);
    }));
    steps.push_back(Wait([] { return ModalDialog("Miscellaneous Options") != nullptr; }));
    steps.push_back(Do([] {
        ui::Dialog* d = ModalDialog("Miscellaneous Options");
        d->SetText(qn::kMiscSmtpSizeEdit, "2048");
        d->Click(ui::IDOK);
    }));
    // The dialog must be gone before the next command starts, or the following Wait and Do would
    // meet the old one.
    steps.push_back(Wait([] { return ui::Tk().ActiveModal() == nullptr; }));
    steps.push_back(Do([this] { app_->OnCommand(rc::CM_NEWACCOUNT); }));
    steps.push_back(Wait([] { return ModalSheet("Account Editor") != nullptr; }));
    steps.push_back(Do([] {
        ui::PropertySheet& s = *ModalSheet("Account Editor");
        ui::Dialog& p = ShowPage(s, 0);
        Type(p, qn::kAcctFullName, "Nina Newbie");
        Type(p, qn::kAcctMailbox, "nina");
        Type(p, qn::kAcctPassword, "N1na-pass");
        s.Click(ui::IDOK);
    }));
    steps.push_back(Wait([] { return ui::Tk().ActiveModal() == nullptr; }));
    steps.push_back(Do([this] {
        // The new account shows under its domain; the list is chosen in the tree.
        ui::TreeView* tree = Pane().Tree();
        // Children(0) gives the top items, and the first of them is the primary domain. Folders
        // hang below it, and accounts and lists below those, hence the two nested loops.
        const ui::TreeView::Item primary = tree->Children(0)[0];
        bool newAccount = false;
        for (ui::TreeView::Item folder : tree->Children(primary)) {
            for (ui::TreeView::Item item : tree->Children(folder)) {
                const std::string text = tree->ItemText(item);
                if (text == "Nina Newbie, nina@" + domain_) newAccount = true;
                // CM_EDITLIST works on the selected item, so the list has to be chosen before the
                // command at the end of this step.
                if (text == "staff@" + domain_) tree->Select(item);
            }
        }
        EXPECT_TRUE(newAccount);
        // Also catches a missing staff list: nothing would have been selected, and the kind would
        // not be that of a mailing list.
        EXPECT_EQ(Pane().SelectedKind(), rc::tiMailingList);
        EXPECT_FALSE(Pane().PendingCommands().empty());
        app_->OnCommand(rc::CM_EDITLIST);
    }));
    steps.push_back(Wait([] { return ModalSheet("Mailing List Editor") != nullptr; }));
    steps.push_back(Do([this] {
        ui::PropertySheet& s = *ModalSheet("Mailing List Editor");
        ui::Dialog& m = ShowPage(s, 1);
        // The account made a few steps earlier goes into the list in the same upload, so the
        // server gets a new account and a list that names it together.
        m.SetText(qn::kListMemberCombo, "nina@" + domain_);
        m.Click(qn::kListAddButton);
        s.Click(ui::IDOK);
    }));
    steps.push_back(Wait([] { return ui::Tk().ActiveModal() == nullptr; }));
    for (Step& s : Upload()) steps.push_back(std::move(s));
    Finish(std::move(steps));
    EXPECT_TRUE(Pane().Session()->Succeeded()) << LogText();
    EXPECT_FALSE(Pane().Dirty());
    EXPECT_TRUE(Pane().PendingCommands().empty()) << "cleared after the server's +OK";
}

TEST_F(QnConfigE2e, SupervisorSeesAndChangesOnlyWhatItsRightsAllow) {
    OpenApp();
    std::vector<Step> steps = Download(Env("QN_E2E_SUPER_NAME"), Env("QN_E2E_SUPER_PASS"));
    steps.push_back(Do([this] {
        EXPECT_EQ(Pane().Access(), rc::alSupervisor);
        ui::TreeView* tree = Pane().Tree();
        std::vector<std::string> under;
        for (ui::TreeView::Item c : tree->Children(tree->Children(0)[0])) under.push_back(tree->ItemText(c));
        // The whole list is compared, order included, so a folder the supervisor should not see
        // fails the test as surely as a missing one.
        EXPECT_EQ(under, (std::vector<std::string>{"Auto responders", "Address aliases", "Accounts"}));
        for (int command : std::vector<int>{rc::CM_MISCOPTIONS, rc::CM_PRIMARYDOMAIN, rc::CM_TOGGLESMTP, rc::CM_NEWLIST})
            EXPECT_FALSE(Pane().StateOf(command).enabled) << command;
        EXPECT_TRUE(Pane().StateOf(rc::CM_ADDRESSALIASES).enabled);
        // A command the supervisor may not use does nothing, even from its key.
        app_->OnCommand(rc::CM_MISCOPTIONS);
        // OnCommand is called directly, whatever StateOf says about the command, so the absence of
        // a dialog shows that a disabled command is stopped on this path too.
        EXPECT_EQ(ui::Tk().ActiveModal(), nullptr);
    }));
    for (Step& s : AddAlias("frontdesk@" + domain_, "ann@" + domain_)) steps.push_back(std::move(s));
    for (Step& s : Upload()) steps.push_back(std::move(s));
    Finish(std::move(steps));
    EXPECT_TRUE(Pane().Session()->Succeeded()) << LogText();
}

// A peer that refuses, talks nonsense, drops the download or never answers:
// the log says what happened, nothing is loaded, and the window went on
// working the whole time (the script's own steps ran between the events).
TEST_F(QnConfigE2e, BadPeersEndTheSessionWithAClearMessage) {
    struct Case {
        const char* what;
        std::string port, name, password;
        // A peer that never answers ends only by this limit, so its row uses 3000 ms; the others
        // keep a minute and are expected to end for their own reasons.
        unsigned idleMs;
    };
    const std::vector<Case> cases = {
        {"wrong password", Env("QN_E2E_CONFIG_PORT"), Env("QN_E2E_ADMIN_NAME"), "not-the-password", 60000},
        {"garbage", Env("QN_E2E_GARBAGE_PORT"), "admin", "x", 60000},
        {"dropped download", Env("QN_E2E_DROP_PORT"), "admin", "x", 60000},
        {"silent", Env("QN_E2E_SILENT_PORT"), "admin", "x", 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new window, so the log, the session and the progress text checked below
        // belong to this peer alone. The reset at the end of the loop closes it.
        OpenApp(c.idleMs);
        std::vector<Step> steps = Connect(c.port, c.name, c.password);
        // The window's loop runs the session to its end: nothing blocks it.
        steps.push_back(Wait([&] { return SessionDone(); }));
        // Its message comes once the session's handlers have returned.
        std::string box;
        steps.push_back(Wait([] { return !ui::Tk().MessageBoxText().empty(); }));
        steps.push_back(Do([&box] {
            // Read before the answer, since answering closes the box. The step writes to a local
            // of this loop round, which is still alive because Finish runs the script before the
            // round ends.
            box = ui::Tk().MessageBoxText();
            ui::Tk().AnswerMessageBox(ui::IDOK);
        }));
        steps.push_back(Wait([] { return ui::Tk().ActiveModal() == nullptr; }));
        Finish(std::move(steps));
        EXPECT_FALSE(box.empty());
        // Only this case has a fixed wording to check, the server's own reply included; for the
        // other peers it is enough that a message came. The conversion to a string makes this a
        // comparison of text, not of pointers.
        if (std::string(c.what) == "wrong password") {
            EXPECT_NE(box.find("The server refused the logon: -ERR access denied"), std::string::npos) << box;
        }
        EXPECT_FALSE(Pane().Loaded());
        EXPECT_FALSE(Pane().Session()->Succeeded());
        EXPECT_EQ(Pane().ProgressText(), "") << "the progress window closes";
        const std::string log = LogText();
        std::printf("--- %s:\n%s", c.what, log.c_str());
        EXPECT_FALSE(log.empty());
        EXPECT_EQ(log.find(c.password), std::string::npos);
        EXPECT_TRUE(Pane().StateOf(rc::CM_CONNECT).enabled) << "a new attempt is possible";
        app_.reset();
    }
}

}  // namespace

namespace {

// On Linux ru_maxrss is the highest resident size the process has reached, in kilobytes. It never
// goes down, so the figure after the upload includes the download's peak, and anything run earlier
// in the same process counts as well.
long PeakKb() {
    struct rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// The window's half of bench/remoteconfig_memory_bench.py (skipped without
// it): a download of the site the bench made, then (when asked) an Update;
// the process's peak memory after each is printed for the bench to read.
TEST_F(QnConfigE2e, LargeSiteMemory) {
    if (Env("QN_BENCH_MEMORY").empty()) GTEST_SKIP() << "run by bench/remoteconfig_memory_bench.py";
    // Five minutes of idle time, so that a slow step on a large site is not taken for a dead peer.
    OpenApp(300000);
    std::vector<Step> steps = Download(Env("QN_E2E_ADMIN_NAME"), Env("QN_E2E_ADMIN_PASS"));
    steps.push_back(Do([this] {
        ui::TreeView* tree = Pane().Tree();
        std::size_t items = 0;
        // Counts each folder and the items in it, but not the top items. A domain with two folders
        // holding 3 and 0 items gives (1 + 3) + (1 + 0) = 5.
        for (ui::TreeView::Item root : tree->Children(0))
            for (ui::TreeView::Item folder : tree->Children(root)) items += 1 + tree->Children(folder).size();
        // Printed inside the step, before any upload step has run, so the peak is that of the
        // download alone.
        std::printf("bench tree-items=%zu peak-after-download-kb=%ld\n", items, PeakKb());
    }));
    if (!Env("QN_BENCH_UPLOAD").empty()) {
        for (Step& s : Upload()) steps.push_back(std::move(s));
        // Comes after the last Wait of Upload, so the session is over when the result and the peak
        // are read.
        steps.push_back(Do([this] {
            EXPECT_TRUE(Pane().Session()->Succeeded()) << LogText();
            std::printf("bench peak-after-upload-kb=%ld\n", PeakKb());
        }));
    }
    Finish(std::move(steps));
}

}  // namespace
