// The console's commands and tools on the real windows (offscreen): a
// support file opened, edited and saved in the editor; the editor and the
// log window printed into PDF files; the console lock with right, wrong and
// empty passwords; accounts added through the account manager's import and
// deleted there, as POP3 logons see them; the DNS lookup tool against a
// small DNS server, and a lookup that never answers.
#include "server/console/tests/console_gui_fixture.h"

#include "foundation/codecs.h"
#include "platform/process.h"
#include "server/console/console_commands.h"
#include "server/console/editor_window.h"
#include "server/console/log_window.h"
#include "server/console/lookup_editor.h"
#include "server/console/menus.h"

namespace qn_gui {
namespace {

// Converts the PDF to a text file beside it and returns that text. A failed conversion gives an
// empty string, which then fails the caller's search. The path goes to the shell in single quotes,
// so it must not contain one.
std::string PdfText(const std::string& pdf) {
    std::string txt = pdf + ".txt";
    if (std::system(("pdftotext -layout '" + pdf + "' '" + txt + "'").c_str()) != 0) return {};
    return plat::ReadFile(txt).value_or("");
}

// Searches the lines held by the log window, not the log file, so a hit shows that the text has
// reached the console.
bool AnyLogLineIn(qn::Console& c, const std::string& part) {
    for (const std::string& line : c.Log()->AllLines())
        if (line.find(part) != std::string::npos) return true;
    return false;
}

// `command -v` looks the program up without running it; tests use the answer to skip what needs
// it.
bool HavePdfToText() { return std::system("command -v pdftotext >/dev/null 2>&1") == 0; }

// A POP3 logon with poplib, run beside the console's loop (the server
// answers on that loop): exit code 0 when accepted, 1 when refused.
bool StartPopLogon(plat::Process& p, int port, const std::string& user, const std::string& password) {
    // The child's output is discarded, so its exit code is the whole result.
    plat::ProcessOptions o;
    o.out = plat::StdStream::Null;
    o.err = plat::StdStream::Null;
    std::string code = "import poplib, sys\n"
                       "p = poplib.POP3('127.0.0.1', " + std::to_string(port) + ", timeout=30)\n"
                       "p.user('" + user + "')\n"
                       "try:\n"
                       "    p.pass_('" + password + "')\n"
                       "except poplib.error_proto:\n"
                       "    sys.exit(1)\n"
                       "p.quit()\n";
    return p.Start({"/usr/bin/python3", "-c", code}, o);
}

// Returns null when nothing is modal, when the modal window is of another type, or when its
// caption differs. That lets Wait steps call it again and again until the right dialog is up.
ui::Dialog* ModalDialog(const std::string& caption) {
    auto* d = dynamic_cast<ui::Dialog*>(ui::Tk().ActiveModal());
    return d && d->Caption() == caption ? d : nullptr;
}

// Answers the modal password question with text and OK.
std::vector<Step> Answer(const std::string& caption, const std::string& text) {
    // The steps run long after this function has returned, so they capture caption and text by
    // value. The dialog is looked up again in the second step because no pointer is passed between
    // steps.
    return {Wait([caption] { return ModalDialog(caption) != nullptr; }),
            Do([caption, text] {
                ui::Dialog* d = ModalDialog(caption);
                d->SetText(3501, text);
                d->Click(ui::IDOK);
            })};
}

// Flattens the groups in order, so that the pairs made by Answer can stand between hand-written
// steps in one script.
std::vector<Step> Join(std::vector<std::vector<Step>> parts) {
    std::vector<Step> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Follows one support file through the editor: opened by a menu command, changed, saved and
// printed. The file on disk and the text of the PDF are then checked after the loop has ended.
TEST_F(ConsoleGui, EditorOpensSavesAndPrintsASupportFile) {
    WriteIni();
    Start();
    std::string pdf = appDir_ + "editor.pdf";
    // Gives the print command a file to write to, so no dialog has to be answered.
    ui::Tk().printTargetOverride = [pdf](const std::string&) { return std::optional<std::string>(pdf); };
    qn::EditWnd* editor = nullptr;
    ASSERT_TRUE(Run({
        Do([&] { console_->OnCommand(qn::CM_OPENWELCOMEMSG); }),
        Wait([&] { return !console_->Tools()->editors.empty(); }),
        Do([&] {
            editor = console_->Tools()->editors.back().get();
            EXPECT_EQ(editor->Path(), appDir_ + "welcome.dat");
            EXPECT_NE(editor->Text().find("Welcome $USERNAME$!"), std::string::npos);
            // The editor holds bare line feeds while the file uses CR LF. This check and the
            // "\r\n" searches after the run cover the conversion in both directions.
            EXPECT_EQ(editor->Text().find('\r'), std::string::npos);
            editor->SetText(editor->Text() + "Edited by the console test.\n");
            // The save and print commands name no window. The editor is brought to the top to
            // receive them, just as the log test does with the router pane.
            editor->Child().BringToTop();
            console_->OnCommand(qn::CM_FILESAVE);
            console_->OnCommand(qn::CM_FILEPRINT);
        }),
    }));
    std::string saved = plat::ReadFile(appDir_ + "welcome.dat").value_or("");
    EXPECT_NE(saved.find("Edited by the console test.\r\n"), std::string::npos);
    EXPECT_NE(saved.find("Welcome $USERNAME$!\r\n"), std::string::npos);
    // The checks of the saved file come first, so they still run on a machine without pdftotext.
    if (!HavePdfToText()) GTEST_SKIP() << "no pdftotext";
    std::string text = PdfText(pdf);
    EXPECT_NE(text.find("Welcome $USERNAME$!"), std::string::npos) << text;
    EXPECT_NE(text.find("Edited by the console test."), std::string::npos);
    ui::Tk().printTargetOverride = nullptr;
}

TEST_F(ConsoleGui, LogWindowPrintsIntoAPdf) {
    // Every result of this test is read from the PDF, so it is skipped before any window is
    // opened.
    if (!HavePdfToText()) GTEST_SKIP() << "no pdftotext";
    WriteIni();
    Start();
    std::string pdf = appDir_ + "log.pdf";
    ui::Tk().printTargetOverride = [pdf](const std::string&) { return std::optional<std::string>(pdf); };
    ASSERT_TRUE(Run({
        Wait([&] { return router_->SmtpRunning(); }),
        Do([&] {
            router_->WriteLog("A line for the printed log");
            console_->RouterPane()->BringToTop();
            console_->OnCommand(qn::CM_FILEPRINT);
        }),
    }));
    ui::Tk().printTargetOverride = nullptr;
    std::string text = PdfText(pdf);
    EXPECT_NE(text.find("A line for the printed log"), std::string::npos) << text;
    // The domain and address are the DomainName and DomainIp that WriteIni put into the ini file.
    EXPECT_NE(text.find("[INIT] Ready using: d.test [127.0.0.1]"), std::string::npos);
}

// Goes through a whole lock cycle: an empty answer refused, the password given twice, two failed
// unlocks and one that succeeds. Setting and asking use different captions, which is how the steps
// tell the dialogs apart.
TEST_F(ConsoleGui, LockAsksTwiceAndUnlocksOnlyWithTheExactPassword) {
    WriteIni();
    Start();
    const std::string ini = appDir_ + "QUILLON.INI";
    // Each flag starts as the opposite of what is expected, so a step that never stored its result
    // fails the test.
    bool unlockedWrong = true, unlockedCase = true, unlockedRight = false;
    ASSERT_TRUE(Run(Join({
        {Do([&] { console_->OnCommand(qn::CM_LOCKSERVER); })},
        // An empty answer is refused in the dialog.
        {Wait([] { return ModalDialog("Lock Quillon GUI") != nullptr; }),
         Do([] { ModalDialog("Lock Quillon GUI")->Click(ui::IDOK); }),
         Wait([] { return BoxShows("You must provide an answer first."); }),
         Do([] { ui::Tk().AnswerMessageBox(ui::IDOK); })},
        Answer("Lock Quillon GUI", "Secret9"),
        Answer("Lock Quillon GUI", "Secret9"),
        {Wait([&] { return console_->isLocked(); }),
         Do([&] {
             // The stored value must be there, must not contain the password as typed, and must
             // give it back through UnscrambleValue.
             std::string stored = plat::IniGetString(ini, "Special", "LockPassword", "");
             EXPECT_FALSE(stored.empty());
             EXPECT_EQ(stored.find("Secret9"), std::string::npos);
             EXPECT_EQ(qn::UnscrambleValue(stored), "Secret9");
             // checkUnlock returns only after its modal dialog is answered. The Answer steps that
             // follow run inside that call, and the flag is set when it ends; the next step
             // therefore waits for the dialog to be gone.
             unlockedWrong = console_->checkUnlock();
         })},
        Answer("Unlock Quillon", "wrong"),
        {Wait([&] { return ModalDialog("Unlock Quillon") == nullptr; }),
         Do([&] { unlockedCase = console_->checkUnlock(); })},
        Answer("Unlock Quillon", "secret9"),
        {Wait([&] { return ModalDialog("Unlock Quillon") == nullptr; }),
         Do([&] { unlockedRight = console_->checkUnlock(); })},
        Answer("Unlock Quillon", "Secret9"),
        {Wait([&] { return !console_->isLocked(); })},
    })));
    EXPECT_FALSE(unlockedWrong);
    EXPECT_FALSE(unlockedCase);
    EXPECT_TRUE(unlockedRight);
    // Getting the default "none" back shows that unlocking removed the key from the ini file.
    EXPECT_EQ(plat::IniGetString(ini, "Special", "LockPassword", "none"), "none");
}

// Takes one account through its life: imported from a text file, accepted by a real POP3 logon,
// deleted, then refused with the same mailbox and password.
TEST_F(ConsoleGui, AccountManagerImportsAndDeletesAccountsThatPop3Sees) {
    // The test needs to know the port for its logons, so it picks one itself and replaces the
    // PopIn value from WriteIni. This has to happen before Start, which opens the listeners.
    int popPort = plat_test::FreeLoopbackPort();
    WriteIni();
    plat::IniWriteString(appDir_ + "QUILLON.INI", "Ports", "PopIn", std::to_string(popPort));
    // The import file holds just a name, so the account's password comes from this template; the
    // logons below use it.
    plat::IniWriteString(appDir_ + "QUILLON.INI", "Templates", "PopPassword", "carolpw1");
    std::string importFile = appDir_ + "people.imp";
    std::ofstream(importFile) << "Carol Tester\r\n";
    Start();
    // Answers the import's file question with the prepared file, so no file chooser has to be
    // driven.
    ui::Tk().fileDialogOverride = [importFile](const std::string&) { return std::optional<std::string>(importFile); };
    ui::Dialog* manager = nullptr;
    std::string mailbox;
    int before = -1;
    // Both processes are started in one step and polled in a later one, so they live outside the
    // steps.
    plat::Process logonBefore, logonAfter;
    // Finds an account by its full name in column 2 and returns -1 when it is not listed. The
    // lambda reads `manager` when called, so it may be used only after the step that finds the
    // dialog.
    auto rowOf = [&](const std::string& name) {
        ui::ListView& v = *manager->ListViewOf(5004);
        for (int r = 0; r < v.RowCount(); ++r)
            if (v.Cell(r, 2) == name) return r;
        return -1;
    };
    // The script gets 120 seconds instead of the usual 60, as each of the two logons may wait up
    // to 30 seconds on its socket.
    ASSERT_TRUE(Run({
        Wait([&] { return router_->PopRunning(); }),
        Do([&] { console_->OnCommand(qn::CM_ACCOUNTMANAGER); }),
        Wait([&] { return (manager = FindDialog("Account Manager")) != nullptr; }),
        Do([&] {
            // Later counts are compared with this number, so accounts that exist from the start do
            // not matter.
            before = manager->ListViewOf(5004)->RowCount();   // the server's own account
            EXPECT_EQ(rowOf("Carol Tester"), -1);
            manager->Click(5009);   // Import: the domain chooser, then the summary
        }),
        Wait([] { return ModalDialog("Available Domains") != nullptr; }),
        Do([] { ModalDialog("Available Domains")->Click(ui::IDOK); }),
        Wait([] { return BoxShows("Import complete"); }),
        Do([&] {
            // The text is fetched before the box is answered, because the answer closes it.
            std::string box = ui::Tk().MessageBoxText();
            ui::Tk().AnswerMessageBox(ui::IDOK);
            // A failed ASSERT in a step leaves only that step's lambda, not the test body.
            ASSERT_NE(box.find("Import complete - 1 accounts added, 0 failed attempts."), std::string::npos)
                << box << plat::ReadFile(appDir_ + "TXIMPORT.LOG").value_or("");
        }),
        Wait([&] { return manager->ListViewOf(5004)->RowCount() == before + 1; }),
        Do([&] {
            ui::ListView& v = *manager->ListViewOf(5004);
            int row = rowOf("Carol Tester");
            ASSERT_GE(row, 0);
            EXPECT_EQ(v.Cell(row, 0), "d.test");
            // The import chose the mailbox name, so it is read from the list and kept for both
            // logons.
            mailbox = v.Cell(row, 1);
            EXPECT_NE(manager->Text(5008).find(std::to_string(before + 1) + " displayed"), std::string::npos)
                << manager->Text(5008);
            // The logon is only started here. The server answers on the same loop that runs this
            // step, so waiting here would hold up the reply; the next step polls with Wait(0)
            // instead.
            ASSERT_TRUE(StartPopLogon(logonBefore, popPort, mailbox, "carolpw1"));
        }),
        Wait([&] { return logonBefore.Wait(0); }),
        Do([&] {
            ui::ListView& v = *manager->ListViewOf(5004);
            int row = rowOf("Carol Tester");
            // Delete works on the selection, so the other rows are deselected explicitly and just
            // the imported account is left.
            for (int r = 0; r < v.RowCount(); ++r) v.Select(r, r == row);
            manager->Click(5000);   // Delete: the confirmation comes
        }),
        Wait([] { return ModalDialog("Please Confirm") != nullptr; }),
        Do([] { ModalDialog("Please Confirm")->Click(ui::IDYES); }),
        Wait([&] { return manager->ListViewOf(5004)->RowCount() == before; }),
        Do([&] {
            EXPECT_EQ(rowOf("Carol Tester"), -1);
            // The mailbox and password are the ones accepted before, so the different result comes
            // from the deletion.
            ASSERT_TRUE(StartPopLogon(logonAfter, popPort, mailbox, "carolpw1"));
        }),
        Wait([&] { return logonAfter.Wait(0); }),
        Do([&] { manager->Click(ui::IDOK); }),
    }, 120));
    ui::Tk().fileDialogOverride = nullptr;
    EXPECT_FALSE(mailbox.empty());
    // A process without an exit code gives -1, which matches neither expected value.
    EXPECT_EQ(logonBefore.ExitCode().value_or(-1), 0);
    EXPECT_EQ(logonAfter.ExitCode().value_or(-1), 1);
    std::string log = plat::ReadFile(appDir_ + "TXIMPORT.LOG").value_or("");
    // The import log writes the name in capitals, unlike the account list.
    EXPECT_NE(log.find("   Importing Account: CAROL TESTER"), std::string::npos) << log;
    EXPECT_NE(log.find("   Import SUCCESSFUL."), std::string::npos);
    // The password appears as stars, and the next search makes sure that it is nowhere in the log
    // as plain text.
    EXPECT_NE(log.find("   POP Password   : ******"), std::string::npos);
    EXPECT_EQ(log.find("carolpw1"), std::string::npos);
}

// Runs two lookups against local UDP ports: one that is answered, and one that stays open until
// the user cancels it. The second shows that the console's loop keeps going in the meantime.
TEST_F(ConsoleGui, DnsLookupAsksTheServersDnsServerWithoutBlocking) {
    // The DNS server of the outbound tests, answering from a small table.
    std::string portFile = appDir_ + "dns.port";
    // The helper writes its port to a file once the server object exists, then sleeps for 90
    // seconds so that the server stays up during the script.
    std::string code =
        "import sys, time\n"
        "sys.path.insert(0, '" + std::string(QN_SOURCE_DIR) + "/server/sessions/tests/e2e')\n"
        "import outbound_e2e as o\n"
        "d = o.Dns({('mx.test', 'MX'): [('mail1.mx.test', 10), ('mail2.mx.test', 20)],\n"
        "           ('mx.test', 'A'): [('192.0.2.7', 0)]})\n"
        "open('" + portFile + "', 'w').write(str(d.port))\n"
        "time.sleep(90)\n";
    plat::Process dns;
    plat::ProcessOptions o;
    o.out = plat::StdStream::Null;
    ASSERT_TRUE(dns.Start({"/usr/bin/python3", "-c", code}, o));
    // Waits at most 200 * 50 ms = 10 seconds for the port file.
    for (int i = 0; i < 200 && !fs::exists(portFile); ++i) ::usleep(50000);
    std::string port = plat::ReadFile(portFile).value_or("");
    // No port means that the helper could not start its server, so the test is skipped rather than
    // failed.
    if (port.empty()) {
        dns.Kill();
        GTEST_SKIP() << "no test DNS server (python3-dnslib)";
    }
    // A port where nothing answers, for the lookup that never ends by itself.
    plat::Socket silent;
    // The socket is bound but never read. Queries to it are taken in by the system and get neither
    // a reply nor a "port unreachable" error, so the lookup stays pending. It must stay open until
    // the script ends.
    silent.Create(plat::SocketType::Datagram, 0);
    silent.Bind("127.0.0.1", 0);
    WriteIni();
    // Points the server at the helper before Start, so the first lookup already goes there.
    plat::IniWriteString(appDir_ + "QUILLON.INI", "Ports", "Dns", port);
    plat::IniWriteString(appDir_ + "QUILLON.INI", "Domain", "DnsServer", "127.0.0.1");
    Start();
    ui::Dialog* tool = nullptr;
    ASSERT_TRUE(Run({
        Do([&] { console_->OnCommand(qn::CM_DNSLOOKUP); }),
        Wait([&] { return (tool = FindDialog("Lookup Host")) != nullptr; }),
        Do([&] {
            // Control 2154 takes the name to look up and 2150 starts the lookup.
            tool->SetText(2154, "mx.test");
            tool->Click(2150);
        }),
        Wait([&] { return tool->Text(2152) == "192.0.2.7" && tool->List(2155).items.size() == 2; }),
        Do([&] {
            EXPECT_EQ(tool->Text(2151), "mx.test");
            // The preference is padded to three digits, so 10 appears as 010 and 20 as 020.
            EXPECT_EQ(tool->List(2155).items[0], "P=010 D=mx.test MX=[mail1.mx.test]");
            EXPECT_EQ(tool->List(2155).items[1], "P=020 D=mx.test MX=[mail2.mx.test]");
            // Now a server that never answers: the console goes on meanwhile.
            plat::IniWriteString(appDir_ + "QUILLON.INI", "Ports", "Dns", std::to_string(silent.LocalPort()));
            // The port was changed while the console was running, so this step relies on the tool
            // reading the ini file again for each lookup.
            tool->SetText(2154, "slow.test");
            tool->Click(2150);
            EXPECT_TRUE(console_->Tools()->lookup->Pending());
            // The start button is disabled while a lookup is pending, so a second one cannot be
            // started from it.
            EXPECT_FALSE(tool->Enabled(2150));
            router_->WriteLog("the console runs while the lookup waits");
        }),
        Wait([&] { return AnyLogLineIn(*console_, "the console runs while the lookup waits"); }),
        Do([&] { tool->Click(ui::IDOK); }),   // closing asks first
        Wait([] { return BoxShows("cancel a pending host resolution"); }),
        Do([] { ui::Tk().AnswerMessageBox(ui::IDYES); }),
        Wait([&] { return FindDialog("Lookup Host") == nullptr; }),
    }));
    // The helper would otherwise go on sleeping after the test.
    dns.Kill();
}

}  // namespace
}  // namespace qn_gui
