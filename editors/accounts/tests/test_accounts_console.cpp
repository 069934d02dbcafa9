// The list and domain editors opened from the console's commands over the
// real engine: what they save is in force for the next message, checked by
// a real SMTP client (python smtplib) and the mail that reaches the
// accounts' mail folders.
#include "server/console/tests/console_gui_fixture.h"

#include <algorithm>
#include <map>

#include "editors/accounts/account_editors.h"
#include "editors/accounts/domain_change.h"
#include "editors/accounts/domain_list_editor.h"
#include "editors/accounts/gateway_editor.h"
#include "editors/accounts/list_editor.h"
#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "platform/process.h"
#include "server/console/menus.h"
#include "server/lists/group_list.h"
#include "server/router/list_services.h"

namespace qn_gui {
namespace {

void AddAccount(const std::string& appDir, const std::string& mailbox, const std::string& domain = "d.test") {
    const qn::UserDbApi& db = qn::UserDb();
    QN_UserRecord rec{};
    db.QN_InitUserInfo(&rec);
    std::string dir = appDir + "USERS/" + domain + "/" + mailbox + "/";
    fs::create_directories(dir);
    std::snprintf(rec.Mailbox, sizeof rec.Mailbox, "%s", mailbox.c_str());
    std::snprintf(rec.Domain, sizeof rec.Domain, "%s", domain.c_str());
    std::snprintf(rec.FullName, sizeof rec.FullName, "%s Example", mailbox.c_str());
    std::snprintf(rec.Password, sizeof rec.Password, "secret1");
    std::snprintf(rec.MailDir, sizeof rec.MailDir, "%s", dir.c_str());
    // snprintf cuts each text to the size of its field, so the names used here have to fit or
    // later lookups by address would miss.
    rec.AllowAccess = 1;
    // A failed ASSERT returns from this helper only, not from the test that called it; the failure
    // is still recorded, but the test runs on.
    ASSERT_EQ(db.QN_AddUser(&rec, QN_ADD_NO_CHECKS), 0);
}

// The texts of the messages in a mail folder.
std::vector<std::string> Messages(const std::string& dir) {
    std::vector<std::string> out;
    // A missing folder counts as an empty one. Conditions poll folders that may not exist until
    // the first delivery, and directory_iterator would throw on them.
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string ext = e.path().extension().string();
        // Files with another extension are passed over, and one that can't be read counts as an
        // empty text, so a polled condition simply doesn't match it and looks again.
        if (e.is_regular_file() && (ext == ".msg" || ext == ".MSG")) out.push_back(plat::ReadFile(e.path()).value_or(""));
    }
    return out;
}

// smtplib sends one message; the exit code tells whether every recipient was taken.
std::vector<std::string> SendMail(int port, const std::string& to, const std::string& subject) {
    // Both arguments are pasted into single-quoted Python literals, so neither may hold a quote or
    // a backslash. The doubled backslashes leave \r\n for Python to turn into line ends. The
    // script exits with 0 when the message was taken and 3 when its one recipient was refused; any
    // other exception ends Python with a different non-zero code.
    std::string code =
        "import smtplib, sys\n"
        "s = smtplib.SMTP('127.0.0.1', " + std::to_string(port) + ", timeout=60)\n"
        "s.ehlo('client.test')\n"
        "try:\n"
        "    s.sendmail('poster@remote.test', ['" + to + "'], 'Subject: " + subject +
        "\\r\\n\\r\\nHello list.\\r\\n')\n"
        "except smtplib.SMTPRecipientsRefused:\n"
        "    sys.exit(3)\n"
        "s.quit()\n";
    return {"/usr/bin/python3", "-c", code};
}

// The messages of a mail folder that hold part.
std::vector<std::string> Holding(const std::string& dir, const std::string& part) {
    std::vector<std::string> out;
    // The whole stored text is searched, headers as well as body, which is how a header line such
    // as kListTag can be matched. Messages returns a fresh vector, so its strings can be moved
    // out.
    for (std::string& m : Messages(dir))
        if (m.find(part) != std::string::npos) out.push_back(std::move(m));
    return out;
}

// Fixture for all the tests below. A typical test writes the settings, starts the engine, hands
// Run a list of steps that drive the windows and the mail client, and then checks exit codes, mail
// folders and the files in appDir_.
class AccountsConsole : public ConsoleGui {
protected:
    // This hides the base class's static function of the same name, so the base setup has to be
    // called by hand, and comes first. Registering the editors here does it once for the whole
    // suite.
    static void SetUpTestSuite() {
        ConsoleGui::SetUpTestSuite();
        qn::RegisterAccountEditors();
    }
    // The tests call this before Start(). The first-run test leaves it out on purpose and starts
    // with Start(false), because it needs the setup to be missing.
    void WriteSettings() {
        WriteIni("[Advanced]\r\nProcLQAfterSmtp=Yes\r\n[Special]\r\nVerifyLocalAccounts=Yes\r\n");
    }
    // Has to give the same layout as AddAccount, or the checks would look in a folder that no
    // account uses. After a domain rename the old domain is still passed here, since the accounts
    // keep their folders.
    std::string MailDir(const std::string& mailbox, const std::string& domain = "d.test") {
        return appDir_ + "USERS/" + domain + "/" + mailbox + "/";
    }
    // Sends through a real client, then forces mail runs until cond holds.
    Step Send(plat::Process& client, const std::string& to, const std::string& subject) {
        // The step runs later, inside Run, so the address and subject are copied into it. The
        // client is held by reference and must outlive Run. The step only starts the process; a
        // following step waits for it with client.Wait(0).
        return Do([this, &client, to, subject] {
            plat::ProcessOptions o;
            o.out = plat::StdStream::Null;
            ASSERT_TRUE(client.Start(SendMail(smtpPort_, to, subject), o));
        });
    }
    Step Until(std::function<bool()> cond) {
        return Wait([this, cond] {
            // The file is made again at every poll, so a mail run that came too early for the
            // message is followed by another. The temporary stream closes at the end of the
            // statement, before cond looks at the folders.
            std::ofstream(appDir_ + "PROCNOW.SEM") << "";
            return cond();
        });
    }
};

// Tells a copy sent through the list from the welcome message, which lands in the same mail
// folder.
constexpr const char* kListTag = "X-QNMailing-List: staff@d.test";
// Must stay equal to the text the test writes to staff.wel, since delivered welcomes are
// recognised by it.
constexpr const char* kWelcome = "Welcome to the staff list.";

// Builds a list with two ordinary members, alice and bob, and one digest member, carol, then
// follows one post through both ways of delivery and finally checks the saved list file.
TEST_F(AccountsConsole, ListMadeInTheEditorReceivesMailAndSendsItsDigest) {
    WriteSettings();
    Start();
    for (const char* who : {"alice", "bob", "carol"}) AddAccount(appDir_, who);
    std::ofstream(appDir_ + "staff.head") << "-- staff header line --\r\n";
    std::ofstream(appDir_ + "staff.foot") << "-- staff footer line --\r\n";
    std::ofstream(appDir_ + "staff.wel") << "Welcome to the staff list.\r\n";
    // Filled in by a Wait step and used by the steps after it, so the lambdas capture it by
    // reference; it is still null while the step list is being built.
    ui::PropertySheet* sheet = nullptr;
    plat::Process first, second;
    auto page = [&](int i) -> ui::Dialog& {
        sheet->SelectPage(i);
        return *sheet->Page(i);
    };
    ASSERT_TRUE(Run({
        Wait([&] { return router_->SmtpRunning(); }),
        Do([&] { console_->OnCommand(qn::CM_NEWLIST); }),
        Wait([&] { return (sheet = ModalSheet("Mailing List Editor - ")) != nullptr; }),
        Do([&] {
            page(0).SetText(qn::kListNameEdit, "staff");
            ui::Dialog& m = page(1);
            // Members are entered in two forms, with and without a name in brackets. The saved
            // file must hold the bare address for both, as the last check of this test shows.
            for (const char* who : {"alice@d.test (alice Example)", "bob@d.test"}) {
                m.SetText(qn::kListMemberCombo, who);
                m.Click(qn::kListAddButton);
            }
            m.Click(qn::kListDigestRadio);
            m.SetText(qn::kListMemberCombo, "carol@d.test");
            m.Click(qn::kListAddButton);
            ui::Dialog& s = page(4);
            s.SetText(qn::kListWelcomeEdit, appDir_ + "staff.wel");
            s.SetText(qn::kListHeaderEdit, appDir_ + "staff.head");
            s.SetText(qn::kListFooterEdit, appDir_ + "staff.foot");
            ui::Dialog& d = page(7);
            for (int id : {qn::kListDigestCheck, qn::kListNineCheck, qn::kListAmCheck}) d.Click(id);
            sheet->Click(ui::IDOK);
        }),
        Wait([&] { return ModalSheet("Mailing List Editor - ") == nullptr; }),
        Send(first, "staff@d.test", "Monday plans"),
        Wait([&] { return first.Wait(0); }),
        Until([&] {
            // carol is awaited by her welcome and not by the post, which is held back for her.
            // Once alice and bob have their list copies the post has been expanded, so the next
            // step can tell a held copy from a post not yet handled.
            return !Holding(MailDir("alice"), kListTag).empty() && !Holding(MailDir("bob"), kListTag).empty() &&
                   !Holding(MailDir("carol"), kWelcome).empty();
        }),
        // The digest member's copy waits for the digest run.
        Do([&] { EXPECT_TRUE(Holding(MailDir("carol"), "Monday plans").empty()); }),
        Do([&] { std::ofstream(appDir_ + "PROCDIG.SEM") << ""; }),
        Until([&] { return !Holding(MailDir("carol"), "Monday plans").empty(); }),
    }, 180));
    // A process without an exit code yields -1, so it fails the check instead of passing as 0.
    EXPECT_EQ(first.ExitCode().value_or(-1), 0);
    for (const char* who : {"alice", "bob"}) {
        auto got = Holding(MailDir(who), kListTag);
        // ASSERT and not EXPECT, because the lines below read got[0]. A size of 1 also shows that
        // repeated mail runs didn't deliver the post twice.
        ASSERT_EQ(got.size(), 1u) << who;
        EXPECT_EQ(Holding(MailDir(who), kWelcome).size(), 1u) << who;
        EXPECT_NE(got[0].find("Monday plans"), std::string::npos) << got[0];
        EXPECT_NE(got[0].find("-- staff header line --"), std::string::npos) << got[0];
        EXPECT_NE(got[0].find("-- staff footer line --"), std::string::npos) << got[0];
    }
    EXPECT_EQ(Holding(MailDir("carol"), kWelcome).size(), 1u);
    auto digest = Holding(MailDir("carol"), "Monday plans");
    ASSERT_EQ(digest.size(), 1u);
    EXPECT_NE(digest[0].find("Monday plans"), std::string::npos) << digest[0];
    const std::string file = plat::ReadFile(appDir_ + "staff@d.test.grp").value_or("");
    // The blank line ends the header part of the list file. After it come the members in the order
    // they were added, one to a line, with "!" before the digest member.
    EXPECT_NE(file.find("\r\n\r\nalice@d.test\r\nbob@d.test\r\n!carol@d.test\r\n"), std::string::npos) << file;
}

TEST_F(AccountsConsole, GatewayMadeInTheEditorKeepsItsMail) {
    WriteSettings();
    Start();
    ui::PropertySheet* sheet = nullptr;
    plat::Process client;
    const std::string store = appDir_ + "GWSTORE/";
    ASSERT_TRUE(Run({
        Wait([&] { return router_->SmtpRunning(); }),
        Do([&] { console_->OnCommand(qn::CM_NEWGATEWAY); }),
        Wait([&] { return (sheet = ModalSheet("Gateway Editor")) != nullptr; }),
        Do([&] {
            sheet->SelectPage(0);
            ui::Dialog& s = *sheet->Page(0);
            s.SetText(qn::kGwNameEdit, "gw.test");
            s.NotifyChanged(qn::kGwNameEdit);
            // This folder doesn't exist yet, so OK brings up the question that the next steps wait
            // for and answer with Yes. Only then can the sheet close.
            s.SetText(qn::kGwDirEdit, store);
            sheet->Click(ui::IDOK);
        }),
        Wait([] { return BoxShows("The message storage directory doesn't exist."); }),
        Do([] { ui::Tk().AnswerMessageBox(ui::IDYES); }),
        Wait([&] { return ModalSheet("Gateway Editor - gw.test") == nullptr; }),
        Send(client, "bob@gw.test", "For the gateway"),
        Wait([&] { return client.Wait(0); }),
        Until([&] { return !Holding(store, "For the gateway").empty(); }),
    }, 180));
    EXPECT_EQ(client.ExitCode().value_or(-1), 0);
    // Nothing in the test creates this subfolder, so it must come from the editor or the engine,
    // along with the store itself.
    EXPECT_TRUE(fs::is_directory(store + "FILES"));
}

// The POP access account over the real user library: a renamed gateway's
// account is renamed with it and updated afterwards, one a rename left
// behind is found by its folder, and a clash is said in the library's words.
TEST_F(AccountsConsole, GatewayAccountFollowsItsGateway) {
    WriteSettings();
    Start();
    const qn::UserDbApi& db = qn::UserDb();
    qn::GatewayAccountRequest r;
    // GatewayAccountName puts "Gateway for " before the domain, so this is the "Gateway for
    // gw.test" that the rename below spells out. The request r is reused with the same mailbox and
    // folder until the clash at the end.
    r.fullName = qn::GatewayAccountName("gw.test");
    r.mailbox = "gwbox";
    r.password = "secret1";
    r.mailDir = appDir_ + "GWSTORE/";
    r.format = "RFC822";
    qn::GatewayAccountResult made = qn::GatewayAccount(*console_->Editors(), r);
    ASSERT_EQ(made.error, 0) << made.errorText;
    EXPECT_TRUE(made.created);
    ASSERT_TRUE(qn::RenameGatewayAccount("d.test", "Gateway for gw.test", "Gateway for gw2.test"));
    EXPECT_GE(db.QN_GetByFullName("Gateway for gw2.test", "d.test"), 0);
    EXPECT_TRUE(qn::RenameGatewayAccount("d.test", "Gateway for none.test", "Gateway for x.test"));   // none: fine
    // The account was renamed just above, so this name finds it and the request changes the
    // password of the existing record; created must therefore be false.
    r.fullName = qn::GatewayAccountName("gw2.test");
    r.password = "secret2";
    qn::GatewayAccountResult updated = qn::GatewayAccount(*console_->Editors(), r);
    EXPECT_EQ(updated.error, 0) << updated.errorText;
    EXPECT_FALSE(updated.created);
    // A name that lost track of the account (renamed before the account was carried along).
    r.fullName = qn::GatewayAccountName("gw3.test");
    updated = qn::GatewayAccount(*console_->Editors(), r);
    EXPECT_EQ(updated.error, 0) << updated.errorText;
    EXPECT_FALSE(updated.created);
    const int index = db.QN_GetByFullName("Gateway for gw3.test", "d.test");
    ASSERT_GE(index, 0);
    // Looking up by the new full name and by the unchanged address must give the same index, which
    // shows that the record was renamed and no second one added.
    EXPECT_EQ(db.QN_GetByEmail("gwbox@d.test"), index);
    AddAccount(appDir_, "carol");
    // Neither this name nor the new folder belongs to an existing account, so the request has to
    // add one, and the library refuses because carol already holds the mailbox.
    r.fullName = qn::GatewayAccountName("other.test");
    r.mailbox = "carol";
    r.mailDir = appDir_ + "OTHERSTORE/";
    qn::GatewayAccountResult clash = qn::GatewayAccount(*console_->Editors(), r);
    EXPECT_NE(clash.error, 0);
    EXPECT_EQ(clash.errorText, "Mailbox and/or real name is already in use.");
}

// Only opens and cancels the sheet; no mail is sent, so there is no wait for SMTP. The sheet is
// looked up with FindSheet, where the list and gateway editors are found with ModalSheet.
TEST_F(AccountsConsole, SweepboxCommandOpensTheSheet) {
    WriteSettings();
    Start();
    ui::PropertySheet* sheet = nullptr;
    ASSERT_TRUE(Run({
        Do([&] { console_->OnCommand(qn::CM_SWEEPBOX); }),
        Wait([&] { return (sheet = FindSheet("Sweepbox Mail Collection")) != nullptr; }),
        Do([&] {
            EXPECT_EQ(sheet->PageCount(), 7);
            sheet->Click(ui::IDCANCEL);
        }),
        Wait([&] { return FindSheet("Sweepbox Mail Collection") == nullptr; }),
    }, 120));
}

// Adds a domain, proves it with a delivered message, renames it, and then sends to both names
// without restarting the engine, so the refusal and the delivery show that the change is in force
// at once.
TEST_F(AccountsConsole, SecondaryDomainAddedThenRenamedInTheEditor) {
    WriteSettings();
    Start();
    ui::Dialog* d = nullptr;
    plat::Process first, old, renamed;
    auto open = [&] { console_->OnCommand(qn::CM_SECONDARYDOMAINS); };
    ASSERT_TRUE(Run({
        Wait([&] { return router_->SmtpRunning(); }),
        Do(open),
        Wait([&] { return (d = FindDialog("Secondary Domains")) != nullptr; }),
        Do([&] {
            // Typed in mixed case on purpose: the account, the list file and the mail below all
            // use "second.test" and must still match.
            d->SetText(qn::kDomainNameEdit, "Second.Test");
            d->Click(qn::kDomainAddButton);
            d->Click(ui::IDOK);
        }),
        Wait([&] { return FindDialog("Secondary Domains") == nullptr; }),
        Do([&] {
            AddAccount(appDir_, "bob", "second.test");
            std::ofstream(appDir_ + "staff@second.test.grp") << "; CrackMessage = Y\r\n\r\nbob@second.test\r\n";
        }),
        Send(first, "bob@second.test", "to the second domain"),
        Wait([&] { return first.Wait(0); }),
        Until([&] { return !Holding(MailDir("bob", "second.test"), "to the second domain").empty(); }),
        Do(open),
        Wait([&] { return (d = FindDialog("Secondary Domains")) != nullptr; }),
        Do([&] {
            // The dialog was opened anew, so d was fetched again by the step before. Row 0 is the
            // one secondary domain added earlier, and Replace acts on the selected row.
            d->ListViewOf(qn::kDomainListView)->Select(0, true);
            d->SetText(qn::kDomainNameEdit, "third.test");
            d->Click(qn::kDomainReplaceButton);
        }),
        Wait([] { return BoxShows("You have changed a secondary domain name."); }),
        Do([] { ui::Tk().AnswerMessageBox(ui::IDYES); }),
        Do([&] { d->Click(ui::IDOK); }),
        Wait([&] { return FindDialog("Secondary Domains") == nullptr; }),
        Send(old, "bob@second.test", "to the old name"),
        Wait([&] { return old.Wait(0); }),
        Send(renamed, "bob@third.test", "to the new name"),
        Wait([&] { return renamed.Wait(0); }),
        Until([&] { return !Holding(MailDir("bob", "second.test"), "to the new name").empty(); }),
    }, 180));
    EXPECT_EQ(first.ExitCode().value_or(-1), 0);
    EXPECT_EQ(old.ExitCode().value_or(-1), 3);   // refused
    EXPECT_EQ(renamed.ExitCode().value_or(-1), 0);
    EXPECT_TRUE(Holding(MailDir("bob", "second.test"), "to the old name").empty());
    const std::string domains = plat::ReadFile(appDir_ + "domains.dat").value_or("");
    EXPECT_NE(domains.find("[third.test]"), std::string::npos) << domains;
    EXPECT_EQ(domains.find("second.test"), std::string::npos) << domains;
    EXPECT_TRUE(fs::exists(appDir_ + "staff@third.test.grp"));
    EXPECT_FALSE(fs::exists(appDir_ + "staff@second.test.grp"));
    const std::string aliases = plat::ReadFile(appDir_ + "alias.dat").value_or("");
    // The test never writes this alias, so the editor has to supply it for the new name. It points
    // to the system account in the primary domain, d.test.
    EXPECT_NE(aliases.find("listserv@third.test = Quillon@d.test"), std::string::npos) << aliases;
    EXPECT_GE(qn::UserDb().QN_GetByEmail("bob@third.test"), 0);
    // A journal folder left behind would mean an unfinished change, which RecoverDomainChange
    // would roll back later.
    EXPECT_FALSE(fs::exists(appDir_ + std::string(qn::kDomainJournalDir)));
}

// A new name typed on the primary domain's sheet moves its accounts, lists
// and aliases with it: mail to the new name is delivered, the old one refused.
TEST_F(AccountsConsole, PrimaryDomainRenamedOnItsSheetMovesItsAccounts) {
    WriteSettings();
    Start();
    AddAccount(appDir_, "carol");
    std::ofstream(appDir_ + "staff@d.test.grp") << "; CrackMessage = Y\r\n\r\ncarol@d.test\r\n";
    std::ofstream(appDir_ + "alias.dat") << "# kept\r\nhelp@d.test = carol@d.test\r\n";
    // The alias file was written behind the running engine's back, so the router has to be told to
    // read it again.
    router_->RebuildAliases();
    ui::PropertySheet* sheet = nullptr;
    plat::Process old, renamed;
    ASSERT_TRUE(Run({
        Wait([&] { return router_->SmtpRunning(); }),
        Do([&] { console_->OnCommand(qn::CM_PRIMARYDOMAIN); }),
        Wait([&] { return (sheet = ModalSheet("Primary Domain Configuration")) != nullptr; }),
        Do([&] {
            sheet->Page(0)->SetText(1301, "moved.test");
            sheet->Click(ui::IDOK);
        }),
        Wait([] { return BoxShows("You have changed the primary domain name"); }),
        Do([] { ui::Tk().AnswerMessageBox(ui::IDYES); }),
        Wait([&] { return ModalSheet("Primary Domain Configuration") == nullptr; }),
        Send(old, "carol@d.test", "to the old name"),
        Wait([&] { return old.Wait(0); }),
        Send(renamed, "help@moved.test", "to the new name"),
        Wait([&] { return renamed.Wait(0); }),
        Until([&] { return !Holding(MailDir("carol"), "to the new name").empty(); }),
    }, 180));
    EXPECT_EQ(old.ExitCode().value_or(-1), 3);   // refused
    EXPECT_EQ(renamed.ExitCode().value_or(-1), 0);
    // Read from the running router's setup and not from a file, so the new name must have reached
    // the live settings without a restart.
    EXPECT_EQ(router_->GetSetup().GetDomainName(), "moved.test");
    // The record now answers to the new address only, yet the message was awaited in
    // USERS/d.test/carol/, because the mail folder stays where it was.
    EXPECT_GE(qn::UserDb().QN_GetByEmail("carol@moved.test"), 0);
    EXPECT_LT(qn::UserDb().QN_GetByEmail("carol@d.test"), 0);
    EXPECT_TRUE(fs::exists(appDir_ + "staff@moved.test.grp"));
    EXPECT_FALSE(fs::exists(appDir_ + "staff@d.test.grp"));
    const std::string aliases = plat::ReadFile(appDir_ + "alias.dat").value_or("");
    EXPECT_NE(aliases.find("\r\nhelp@moved.test = carol@moved.test\r\n"), std::string::npos) << aliases;
    EXPECT_EQ(aliases.find("@d.test"), std::string::npos) << aliases;
    EXPECT_FALSE(fs::exists(appDir_ + std::string(qn::kDomainJournalDir)));
}

// The first run's domain sheet renames as the primary-domain command does:
// the system account, the list-server aliases and the Everyone list follow
// the typed name, the library makes no second system account, and the
// list server is answered under the new name.
TEST_F(AccountsConsole, FirstRunDomainChangeRenamesTheServersFiles) {
    // Without the settings the console walks through its first-run windows. SMTP is therefore
    // awaited near the end of the steps, after the setup is complete, and not at the start as in
    // the other tests.
    Start(false);
    const std::string before = router_->GetSetup().GetDomainName();
    // An empty name would spoil the checks below: find("") returns 0 and never npos, so "the old
    // name is gone" could not hold.
    ASSERT_FALSE(before.empty());
    // Gives the old domain an ordinary account besides the system one, so the rename has something
    // to carry over and the Everyone list has a member to show.
    AddAccount(appDir_, "carol", before);
    ui::PropertySheet* sheet = nullptr;
    plat::Process listserv;
    ASSERT_TRUE(Run({
        Wait([] { return BoxShows("Your domain settings and server setup information was missing"); }),
        Do([] { ui::Tk().AnswerMessageBox(ui::IDOK); }),
        Wait([&] { return (sheet = ModalSheet("Domain Configuration")) != nullptr; }),
        Do([&] {
            sheet->Page(0)->SetText(1301, "gui.test");
            sheet->Page(0)->Click(1308);   // direct delivery
            sheet->Click(ui::IDOK);
        }),
        Wait([] { return BoxShows("You have changed the primary domain name"); }),
        Do([] { ui::Tk().AnswerMessageBox(ui::IDYES); }),
        Wait([] { return BoxShows("account template strings"); }),
        Do([] { ui::Tk().AnswerMessageBox(ui::IDOK); }),
        Wait([] { return ModalSheet("New Account Defaults") != nullptr; }),
        Do([] { ModalSheet("New Account Defaults")->Click(ui::IDCANCEL); }),
        Wait([] { return BoxShows("Next, please review"); }),
        Do([] { ui::Tk().AnswerMessageBox(ui::IDOK); }),
        Wait([] { return BoxShows("not available yet"); }),
        Do([] { ui::Tk().AnswerMessageBox(ui::IDOK); }),
        Wait([] { return BoxShows("Your setup is complete"); }),
        Do([] { ui::Tk().AnswerMessageBox(ui::IDOK); }),
        Wait([&] { return router_->SmtpRunning(); }),
        Send(listserv, "listserv@gui.test", "help"),
        Wait([&] { return listserv.Wait(0); }),
    }, 180));
    EXPECT_EQ(listserv.ExitCode().value_or(-1), 0);   // taken, not 550
    const qn::UserDbApi& db = qn::UserDb();
    // Reloads the user list before counting, so that a second system account in the stored data
    // would show up as a count of 3.
    db.QN_ReloadUsers();
    EXPECT_EQ(db.QN_UserCount(), 2);   // the system account and carol, each once
    EXPECT_GE(db.QN_GetByEmail("Quillon@gui.test"), 0);
    EXPECT_LT(db.QN_GetByEmail(("Quillon@" + before).c_str()), 0);
    EXPECT_GE(db.QN_GetByEmail("carol@gui.test"), 0);
    const std::string aliases = plat::ReadFile(appDir_ + "alias.dat").value_or("");
    EXPECT_NE(aliases.find("listserv@gui.test = Quillon@gui.test"), std::string::npos) << aliases;
    EXPECT_EQ(aliases.find(before), std::string::npos) << aliases;
    // Looked up without regard to case, since the name on disk may be spelled differently and an
    // exact path would miss it on a case-sensitive file system.
    const auto everyone = plat::FindNoCase(appDir_, "Everyone@gui.test.grp");
    ASSERT_TRUE(everyone.has_value());
    EXPECT_NE(plat::ReadFile(*everyone).value_or("").find("carol@gui.test"), std::string::npos);
    for (const auto& e : fs::directory_iterator(appDir_))   // the Everyone list among them
        if (e.path().extension() == ".grp") {
            EXPECT_EQ(e.path().filename().string().find(before), std::string::npos);
        }
    EXPECT_FALSE(fs::exists(appDir_ + std::string(qn::kDomainJournalDir)));
}

// Every top-level file of the application folder, by name.
std::map<std::string, std::string> Snapshot(const std::string& appDir) {
    // A map keyed by name makes two snapshots comparable with == whatever order the directory is
    // listed in. Folders are skipped, so mail folders are not compared. A new, missing or altered
    // file makes the maps differ.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(appDir))
        if (e.is_regular_file()) out[e.path().filename().string()] = plat::ReadFile(e.path()).value_or("");
    return out;
}

// A crash at each step of a rename or a removal leaves, after the next
// start's repair, every file exactly as it was; the finished change is whole.
// A secondary domain second.test with two accounts, a list, aliases and an
// auto-responder that joins its list.
void MakeSecondDomain(const std::string& appDir) {
    std::ofstream(appDir + "domains.dat") << "[second.test]\r\nIP=127.0.0.1\r\nBind=No\r\n";
    std::ofstream(appDir + "alias.dat") << "# aliases\r\n"
                                         << "listserv@second.test = Quillon@d.test\r\n"
                                         << "help@second.test = bob@second.test\r\n";
    // The section belongs to an account of the primary domain but names a list of the second one,
    // so a domain change has to follow references that lie outside the domain itself.
    std::ofstream(appDir + "autoresp.dat") << "[alice@d.test]\r\nJoinGroup=staff@second.test\r\n";
    std::ofstream(appDir + "staff@second.test.grp") << "\r\nbob@second.test\r\n";
    std::ofstream(appDir + "team@d.test.grp") << "\r\nbob@second.test\r\nalice@d.test\r\n";
    AddAccount(appDir, "alice");
    AddAccount(appDir, "bob", "second.test");
    AddAccount(appDir, "carol", "second.test");
}

TEST_F(AccountsConsole, InterruptedDomainChangeIsUndoneAtTheNextStart) {
    WriteSettings();
    Start();
    MakeSecondDomain(appDir_);
    // Taken once, after every file is in place. Each case below must restore this state, which
    // also makes it the starting point of the next case.
    const auto before = Snapshot(appDir_);
    qn::DomainChangeServices s;
    s.setup = &router_->GetSetup();
    const qn::UserDbApi& db = qn::UserDb();
    struct Case {
        bool rename;
        const char* step;
    };
    // The step names differ between the two operations: a rename stops at "list", a removal at
    // "lists". A name that never comes up would let the change finish, and the EXPECT_FALSE below
    // would report it.
    for (Case c : {Case{true, "account"}, Case{true, "section"}, Case{true, "aliases"}, Case{true, "list"},
                   Case{false, "account"}, Case{false, "lists"}, Case{false, "aliases"}}) {
        const std::string step = c.step;
        // Returning false at the named step stops the change there and leaves the files as they
        // are, without a rollback, just as a crash would.
        s.proceed = [step](std::string_view at) { return at != step; };
        EXPECT_FALSE(c.rename ? qn::RenameDomain(s, "second.test", "third.test") : qn::RemoveDomain(s, "second.test"));
        // Without this check a crash before the first write would pass unnoticed, and the recovery
        // would have nothing to prove.
        EXPECT_NE(Snapshot(appDir_), before) << step;   // the crash left a half-done change
        EXPECT_EQ(qn::RecoverDomainChange(appDir_), qn::DomainRecovery::Undone) << step;
        EXPECT_EQ(Snapshot(appDir_), before) << (c.rename ? "rename at " : "removal at ") << step;
        // Recovery is given only the folder and puts files back, so the user library has to read
        // them again before a lookup means anything.
        db.QN_ReloadUsers();
        EXPECT_GE(db.QN_GetByEmail("carol@second.test"), 0) << step;
    }
    // With no callback nothing stops the change, so it runs to its end on the files the last
    // recovery restored.
    s.proceed = nullptr;
    ASSERT_TRUE(qn::RenameDomain(s, "second.test", "third.test"));
    EXPECT_GE(db.QN_GetByEmail("bob@third.test"), 0);
    EXPECT_LT(db.QN_GetByEmail("bob@second.test"), 0);
    EXPECT_TRUE(fs::exists(appDir_ + "staff@third.test.grp"));
    EXPECT_NE(plat::ReadFile(appDir_ + "alias.dat").value_or("").find("help@third.test = bob@third.test"),
              std::string::npos);
    ASSERT_TRUE(qn::RemoveDomain(s, "third.test"));
    EXPECT_LT(db.QN_GetByEmail("carol@third.test"), 0);
    EXPECT_GE(db.QN_GetByEmail("alice@d.test"), 0);
    EXPECT_FALSE(fs::exists(appDir_ + "staff@third.test.grp"));
    EXPECT_TRUE(fs::exists(appDir_ + "team@d.test.grp"));
    EXPECT_EQ(plat::ReadFile(appDir_ + "domains.dat").value_or("").find("third.test"), std::string::npos);
    // Both paths are checked because a rename leaves the folder under the old domain: after
    // second.test became third.test, carol's mail could still lie in USERS/second.test/.
    EXPECT_FALSE(fs::exists(MailDir("carol", "third.test")) || fs::exists(MailDir("carol", "second.test")));
    EXPECT_FALSE(fs::exists(appDir_ + std::string(qn::kDomainJournalDir)));
}

// The Everyone list moves with a renamed domain and goes with a removed one;
// the account notices that arrive afterwards do not bring the old one back.
TEST_F(AccountsConsole, EveryoneListFollowsTheDomainChange) {
    WriteSettings();
    Start();
    MakeSecondDomain(appDir_);
    qn::RouterLists& lists = router_->Lists();
    lists.RebuildEveryone("second.test");
    ASSERT_TRUE(fs::exists(appDir_ + "Everyone@second.test.grp"));
    qn::DomainChangeServices s;
    s.setup = &router_->GetSetup();
    // Tells whether the list directory still knows a list of this name. It reloads first, so the
    // answer reflects the files now on disk, and compares without regard to case.
    auto offered = [&lists](const std::string& name) {
        lists.Mailing().directory->LoadLists();
        const auto& names = lists.Mailing().directory->Names();
        return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return qn::EqualsNoCase(n, name); });
    };
    ASSERT_TRUE(qn::RenameDomain(s, "second.test", "third.test"));
    // Plays the late account notices: one for the old name, one for the new and one for all
    // domains. The old name must produce nothing, while the new one must have its list.
    for (const char* late : {"second.test", "third.test", "ALL DOMAINS"}) lists.RebuildEveryone(late);
    EXPECT_FALSE(fs::exists(appDir_ + "Everyone@second.test.grp"));
    EXPECT_FALSE(offered("Everyone@second.test"));
    EXPECT_TRUE(fs::exists(appDir_ + "Everyone@third.test.grp"));
    EXPECT_NE(plat::ReadFile(appDir_ + "Everyone@third.test.grp").value_or("").find("carol@third.test"),
              std::string::npos);
    ASSERT_TRUE(qn::RemoveDomain(s, "third.test"));
    for (const char* late : {"third.test", "ALL DOMAINS"}) lists.RebuildEveryone(late);
    EXPECT_FALSE(fs::exists(appDir_ + "Everyone@third.test.grp"));
    EXPECT_FALSE(offered("Everyone@third.test"));
    EXPECT_TRUE(fs::exists(appDir_ + "Everyone@d.test.grp"));   // the primary domain's stays
}

// A disk that fills during a change, or while it is undone: a file that
// cannot be put back keeps the journal, nothing reports the change undone,
// and once there is room the next recovery puts every file back.
TEST_F(AccountsConsole, DomainChangeOnAFullDiskKeepsItsJournalUntilEveryFileIsBack) {
    WriteSettings();
    Start();
    MakeSecondDomain(appDir_);
    const auto before = Snapshot(appDir_);
    qn::DomainChangeServices s;
    s.setup = &router_->GetSetup();
    struct Case {
        bool rename;
        const char* crashAt;    // "" : no crash, the full disk stops the change
        const char* fullFile;   // its writes fail
        int failures;           // writes of it that fail (-1: until there is room)
    };
    // Every case ends with the files back as they were, so the next can start from the same state.
    // The failing file is matched by its full path; writes to all others go through.
    const Case cases[] = {
        {true, "aliases", "domains.dat", -1},   // recovery on a full disk
        {false, "lists", "alias.dat", -1},
        {true, "", "alias.dat", -1},            // the change and its rollback fail
        {false, "", "domains.dat", -1},
        {true, "", "autoresp.dat", -1},
        {true, "", "autoresp.dat", 1},          // only the change's write fails
        {false, "", "domains.dat", 1},
    };
    const std::string journal = appDir_ + std::string(qn::kDomainJournalDir);
    for (const Case& c : cases) {
        const std::string what = std::string(c.rename ? "rename" : "removal") + " at '" + c.crashAt + "' with " +
                                 c.fullFile + " full " + std::to_string(c.failures);
        // The hook counts this down by reference. With 1, the first write fails and sets it to 0,
        // so the rollback's write of the same file succeeds. With -1 it never changes and every
        // write fails until the test sets it to 0.
        int left = c.failures;
        const bool crash = c.crashAt[0] != 0;
        bool on = !crash;   // after a crash the disk fills before the next start
        const std::string full = appDir_ + c.fullFile;
        // The hook is global and refers to left and on, which live for one round of the loop, so
        // it has to be removed before the round ends. That is why the checks up to that point are
        // EXPECT: an ASSERT would return with the hook still set.
        plat::SetReplaceFault([&left, &on, full](const std::string& p) {
            if (!on || p != full || left == 0) return false;
            if (left > 0) --left;
            return true;
        });
        const std::string crashAt = c.crashAt;
        // At any other step the left side is true and on stays untouched. At the crash step the
        // assignment turns the fault on and the negation gives false, which stops the change. With
        // an empty crashAt no step name matches, so only a failing write can stop it.
        s.proceed = [crashAt, &on](std::string_view at) { return at != crashAt || !(on = true); };
        EXPECT_FALSE(c.rename ? qn::RenameDomain(s, "second.test", "third.test") : qn::RemoveDomain(s, "second.test"))
            << what;
        // Only the change's own write failed, so its rollback could restore everything and drop
        // the journal by itself; no recovery is needed.
        if (c.failures > 0) {
            EXPECT_FALSE(fs::exists(journal)) << what;
            EXPECT_FALSE(qn::DomainChangePending(appDir_)) << what;
        } else {
            EXPECT_TRUE(qn::DomainChangePending(appDir_)) << what;
            EXPECT_EQ(qn::RecoverDomainChange(appDir_), qn::DomainRecovery::Failed) << what;
            EXPECT_TRUE(qn::DomainChangePending(appDir_)) << what;
            // Checked only after a crash. Without one, the rollback has already run, and the file
            // that refused the write may never have changed, so the folder can look untouched
            // although the journal is still there.
            if (crash) {
                EXPECT_NE(Snapshot(appDir_), before) << what;
            }
            // Another change waits: it never writes over the kept copies.
            s.proceed = nullptr;
            EXPECT_FALSE(qn::RenameDomain(s, "second.test", "fourth.test")) << what;
            EXPECT_TRUE(qn::DomainChangePending(appDir_)) << what;
            // The hook stays installed but lets every write through from here on, because it reads
            // this variable.
            left = 0;   // room again
            EXPECT_EQ(qn::RecoverDomainChange(appDir_), qn::DomainRecovery::Undone) << what;
        }
        plat::SetReplaceFault(nullptr);
        EXPECT_FALSE(fs::exists(journal)) << what;
        // Compares contents as well as names, so a file restored only in part, or a new one left
        // behind, would fail here.
        EXPECT_EQ(Snapshot(appDir_), before) << what;
        qn::UserDb().QN_ReloadUsers();
        EXPECT_GE(qn::UserDb().QN_GetByEmail("carol@second.test"), 0) << what;
    }
    // The last case has a failure count of 1 and so skips the branch that clears this callback. It
    // still refers to a variable of the finished loop and must be dropped before the next change.
    s.proceed = nullptr;
    ASSERT_TRUE(qn::RenameDomain(s, "second.test", "third.test"));
    EXPECT_EQ(plat::IniGetString(appDir_ + "autoresp.dat", "alice@d.test", "JoinGroup", ""), "staff@third.test");
}

}  // namespace
}  // namespace qn_gui
