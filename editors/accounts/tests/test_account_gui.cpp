// The account editors on the real console and the real engine (offscreen):
// accounts created and changed through the sheet's controls, checked through
// the user library and through real clients on loopback (python poplib and
// smtplib, an aiosmtpd sink); the refusals that keep the sheet open; the
// Roundfetch page's file. With QN_SCREENSHOTS set (under Xvfb) it writes a
// picture of every page and dialog.
#include "server/console/tests/console_gui_fixture.h"

#include <cstdio>
#include <optional>

#include "editors/accounts/account_defaults.h"
#include "editors/accounts/account_editor.h"
#include "editors/accounts/account_editors.h"
#include "editors/accounts/account_roundfetch.h"
#include "editors/accounts/user_selection.h"
#include "editors/settings/tests/round_trip.h"
#include "foundation/codecs.h"
#include "foundation/userdb_api.h"
#include "platform/process.h"
#include "server/console/editors.h"
#include "server/console/menus.h"

namespace qn_gui {
namespace {

const qn::UserDbApi& Db() { return qn::UserDb(); }

// Writes the account straight into the user library, past the editor and its checks, with the mail
// directory already made. The tests call it after Start. A failed ASSERT in here ends just this
// helper, so the test goes on and fails again where it looks for the account.
void AddAccount(const std::string& appDir, const std::string& mailbox, const std::string& name = "Alice Example") {
    QN_UserRecord rec{};
    // The library's own defaults go in first and the lines below overwrite what the tests depend
    // on; the other way round would lose the mailbox and the password.
    Db().QN_InitUserInfo(&rec);
    std::string dir = appDir + "USERS/d.test/" + mailbox + "/";
    fs::create_directories(dir);
    std::snprintf(rec.Mailbox, sizeof rec.Mailbox, "%s", mailbox.c_str());
    std::snprintf(rec.Domain, sizeof rec.Domain, "d.test");
    std::snprintf(rec.FullName, sizeof rec.FullName, "%s", name.c_str());
    std::snprintf(rec.Password, sizeof rec.Password, "secret1");
    std::snprintf(rec.MailDir, sizeof rec.MailDir, "%s", dir.c_str());
    rec.AllowAccess = 1;
    ASSERT_EQ(Db().QN_AddUser(&rec, QN_ADD_NO_CHECKS), 0);
}

// Reads the record afresh from the library, so it shows what was stored and not what a sheet
// holds. For an unknown address it records a failure and returns a zeroed record, whose empty
// strings and zero numbers then fail the caller's comparisons too, without a crash.
QN_UserRecord Account(const std::string& address) {
    QN_UserRecord rec{};
    int idx = Db().QN_GetByEmail(address.c_str());
    EXPECT_GE(idx, 0) << address;
    if (idx >= 0) Db().QN_GetUserInfo(idx, &rec);
    return rec;
}

// Answers the account sheet when it is the active modal window, otherwise null. The cast rejects
// modal windows of another kind. The caption is compared at its start alone, because the account's
// name follows it, as in "Account Editor - Carol Jones". The steps use the null answer as the sign
// that the sheet has closed.
ui::PropertySheet* EditorSheet() {
    auto* s = dynamic_cast<ui::PropertySheet*>(ui::Tk().ActiveModal());
    return s && s->Caption().rfind("Account Editor", 0) == 0 ? s : nullptr;
}

// Shows page index of the sheet and answers its window.
ui::Dialog& ShowPage(ui::PropertySheet& sheet, int index) {
    sheet.SelectPage(index);
    return *sheet.Page(index);
}

// Sets the text and then reports the change, so that the page reacts as it does to a user's
// typing. The mailbox template, for one, is filled in when the full name changes. The report goes
// out even when the text is the same as before.
void Type(ui::Dialog& page, int id, const std::string& text) {
    page.SetText(id, text);
    page.NotifyChanged(id);
}

// Clicks only when the box differs from the wanted state, because a click toggles. The page's
// click handling therefore runs on a real change, and a box that already stands right gets no
// event.
void Tick(ui::Dialog& page, int id, bool on) {
    if (page.Checked(id) != on) page.Click(id);
}

// The code goes to the interpreter as one argument and not through a shell, so the quotes and line
// breaks in the scripts need no shell escaping.
std::vector<std::string> Python(const std::string& code) { return {"/usr/bin/python3", "-c", code}; }

// Exit 0 when the logon works, 3 when the server refuses it.
std::string PopLogon(int port, const std::string& user, const std::string& password) {
    // The connection is opened outside the try block, so a server that can't be reached ends the
    // script with Python's ordinary exit code 1 and isn't mistaken for a refused logon, which
    // gives 3. User and password go into single-quoted literals unescaped, so they must hold no
    // quote or backslash.
    return "import poplib, sys\n"
           "p = poplib.POP3('127.0.0.1', " + std::to_string(port) + ", timeout=60)\n"
           "try:\n"
           "    p.user('" + user + "'); p.pass_('" + password + "')\n"
           "except poplib.error_proto:\n"
           "    sys.exit(3)\n"
           "p.quit()\n";
}

std::string SendMail(int port, const std::string& to, int count, int bodyBytes = 100) {
    // Opens a new connection for each message and numbers the subjects n0, n1 and so on. In Python
    // "%" binds tighter than "+", so the number is formatted into the header literal before the
    // body is joined on; a percent sign in the address would upset that. A refusal by the server
    // raises an exception, which makes the exit code 1.
    return "import smtplib\n"
           "for i in range(" + std::to_string(count) + "):\n"
           "    s = smtplib.SMTP('127.0.0.1', " + std::to_string(port) + ", timeout=60)\n"
           "    s.sendmail('bob@remote.test', ['" + to + "'], 'From: bob@remote.test\\r\\nTo: " + to + "\\r\\nSubject: n%d\\r\\n\\r\\n' % i + 'x' * " +
           std::to_string(bodyBytes) + " + '\\r\\n')\n"
           "    s.quit()\n";
}

// Counts the messages directly in the directory and doesn't descend into subdirectories.
int MessageFiles(const std::string& dir) {
    int n = 0;
    std::error_code ec;
    // The error code overload yields an empty range when the directory can't be opened, so a
    // mailbox without a directory counts as 0 and doesn't throw.
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ".msg" || e.path().extension() == ".MSG") ++n;
    return n;
}

class AccountGui : public ConsoleGui {
protected:
    void SetUp() override {
        ConsoleGui::SetUp();
        // A skip in the base SetUp returns from that function alone. Without this test the
        // registration would still run on a console that was not set up.
        if (IsSkipped()) return;
        qn::RegisterAccountEditors();
    }
    // Read from the file at the moment of the call, 0 when the key is absent. The tests call it
    // while they build their steps, so WriteIni has to come first.
    int PopPort() { return static_cast<int>(plat::IniGetInt(appDir_ + "QUILLON.INI", "Ports", "PopIn", 0)); }
    // Steps that open the editor on address, let fill change it, press OK and wait for the sheet to go.
    std::vector<Step> Edit(const std::string& address, std::function<void(ui::PropertySheet&)> fill) {
        // The sheet is fetched again inside the step and not captured, because it doesn't exist
        // yet when the steps are built. If OK is refused the sheet stays up, and the last wait
        // can't be met, so this helper suits changes that are expected to succeed.
        return {
            Do([this, address] {
                qn::OpenEditor({console_->Editors(), "AccountEditor", "account editor", address, console_->Frame(), false});
            }),
            Wait([] { return EditorSheet() != nullptr; }),
            Do([fill] {
                ui::PropertySheet& s = *EditorSheet();
                fill(s);
                s.Click(ui::IDOK);
            }),
            Wait([] { return EditorSheet() == nullptr; }),
        };
    }
    // Steps that run a python client and keep its exit code.
    std::vector<Step> Client(std::string code, std::optional<int>& exitCode) {
        // Both steps share the process through the pointer, because it has to outlive the step
        // that starts it and the steps themselves are copied around. The exit code is written
        // through a reference, so the caller's variable must live until Run has returned.
        auto p = std::make_shared<plat::Process>();
        return {
            Do([p, code] {
                plat::ProcessOptions o;
                o.out = plat::StdStream::Null;
                ASSERT_TRUE(p->Start(Python(code), o));
            }),
            Wait([p, &exitCode] {
                // Polls with a zero timeout instead of blocking, so the event loop keeps turning
                // while the client talks to the server.
                if (!p->Wait(0)) return false;
                exitCode = p->ExitCode();
                return true;
            }),
        };
    }
    // Flattens the groups in the order given. This lets a test mix loose steps with the groups
    // made by Edit and Client.
    static std::vector<Step> Join(std::vector<std::vector<Step>> parts) {
        std::vector<Step> all;
        for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    }
};

// Creates an account by the console's own command and proves it with a logon from a real client,
// so the name template, the stored record and the POP3 server are covered in one pass.
TEST_F(AccountGui, NewAccountFromTheConsoleLogsOnByPop3) {
    WriteIni();
    Start();
    std::optional<int> logon;
    std::string caption, templated;
    ASSERT_TRUE(Run(Join({
        {Wait([&] { return router_->PopRunning(); }),
         Do([&] { console_->OnCommand(qn::CM_NEWACCOUNT); }),
         Wait([] { return EditorSheet() != nullptr; }),
         Do([&] {
             ui::PropertySheet& s = *EditorSheet();
             ui::Dialog& p = ShowPage(s, 0);
             // Typing the name fills the mailbox from the template: "Carol Jones" gives "CJones".
             // The result is read before anything is typed into the mailbox.
             Type(p, qn::kAcctFullName, "Carol Jones");
             caption = s.Caption();
             templated = p.Text(qn::kAcctMailbox);
             // A typed mailbox is replaced when the name changes again.
             Type(p, qn::kAcctMailbox, "typed");
             // The same name again still counts as a change, since Type reports it regardless, and
             // the template overwrites "typed" with "CJones". The mailbox that is really wanted
             // must therefore be typed after the name.
             Type(p, qn::kAcctFullName, "Carol Jones");
             EXPECT_EQ(p.Text(qn::kAcctMailbox), templated);
             Type(p, qn::kAcctMailbox, "carol");
             Type(p, qn::kAcctPassword, "pw4321");
             // The new account's Web page starts from the defaults.
             ui::Dialog& web = ShowPage(s, 5);
             EXPECT_TRUE(web.Checked(qn::kAcctWebBoxes[0]));
             EXPECT_FALSE(web.Checked(qn::kAcctWebBoxes[2]));
             s.Click(ui::IDOK);
         }),
         Wait([] { return EditorSheet() == nullptr; })},
        Client(PopLogon(PopPort(), "carol@d.test", "pw4321"), logon),
    })));
    EXPECT_EQ(caption, "Account Editor - Carol Jones");
    EXPECT_EQ(templated, "CJones");
    QN_UserRecord rec = Account("carol@d.test");
    EXPECT_STREQ(rec.FullName, "Carol Jones");
    // The optional stays empty if the client never finished, and an empty optional is not equal to
    // 0, so this also fails when no logon took place.
    EXPECT_EQ(logon, 0);
}

// Every page of the editor keeps what it is given: each control gets a value
// unlike the one it shows, OK stores the account, and the editor opened
// again shows every value (see round_trip.h).
TEST_F(AccountGui, EveryPageKeepsWhatItIsGiven) {
    WriteIni();
    Start();
    AddAccount(appDir_, "alice");
    // Lies below the same USERS directory as the account's mailbox. A directory outside the root
    // mail path would bring up a question, and no step of this test answers one.
    fs::create_directories(appDir_ + "USERS/d.test/elsewhere/");
    std::map<int, roundtrip::Rules> rules = {
        {0, roundtrip::Rules()
                .Unshown(qn::kAcctPassword, "pw9876")   // a stored password is never shown
                .Keep({qn::kAcctMailbox, qn::kAcctDomain})},   // another mailbox is another account
        {1, roundtrip::Rules().Give({{qn::kAcctMailDir, appDir_ + "USERS/d.test/elsewhere/"}})},
        {6, roundtrip::Rules()
                // Collection is off while the account has no entry: one is added, with it on for a moment.
                .Before([](ui::Dialog& d) {
                    // Click toggles, so the second click on this box further down switches
                    // collection off again. The page is then as it opened except for the one added
                    // row.
                    d.Click(qn::kRfEnable);
                    d.SetText(qn::kRfServer, "pop.far.test");
                    d.SetText(qn::kRfLogon, "far");
                    d.SetText(qn::kRfPassword, "farsecret");
                    d.Click(qn::kRfAdd);
                    d.Click(qn::kRfEnable);
                })
                // What "Add" puts into the list.
                .Keep({qn::kRfServer, qn::kRfLogon, qn::kRfPassword, qn::kRfDeleteAfter, qn::kRfSizeLimit,
                       qn::kRfEntryEnabled, qn::kRfLeaveCopy})},
    };
    // A page without an entry in the map gets plain rules, which means no exceptions for its
    // controls.
    auto rulesOf = [&rules](int page) { return rules.count(page) ? rules.at(page) : roundtrip::Rules(); };
    std::map<int, roundtrip::Values> given;
    auto open = [this] {
        return Do([this] {
            qn::OpenEditor({console_->Editors(), "AccountEditor", "account editor", "alice@d.test", console_->Frame(), false});
        });
    };
    // Walks the sheet by its own page count, so a page added to the editor later is covered
    // without a change here. The sheet is looked up at each call, because the reopened editor is a
    // different object.
    auto each = [](const std::function<void(int, ui::Dialog&)>& act) {
        ui::PropertySheet& s = *EditorSheet();
        for (int i = 0; i < s.PageCount(); ++i) act(i, ShowPage(s, i));
    };
    ASSERT_TRUE(Run({
        open(),
        Wait([] { return EditorSheet() != nullptr; }),
        Do([&] {
            each([&](int i, ui::Dialog& page) {
                std::vector<int> stuck;
                // Controls that could not be moved off their shown value are collected here. They
                // must fail the test, because a control that kept its old value would pass the
                // later comparison without proving that anything was stored.
                roundtrip::Change(page, rulesOf(i), &stuck);
                EXPECT_TRUE(stuck.empty()) << "page " << i << ": control " << (stuck.empty() ? 0 : stuck.front())
                                           << " took no other value";
                // Taken after the change and before OK, so it holds what the page made of the
                // input, and that is what the reopened page has to show.
                given[i] = roundtrip::Snapshot(page);
            });
            EditorSheet()->Click(ui::IDOK);
        }),
        Wait([] { return EditorSheet() == nullptr; }),
        open(),
        Wait([] { return EditorSheet() != nullptr; }),
        Do([&] {
            each([&](int i, ui::Dialog& page) {
                roundtrip::Compare(given[i], page, rulesOf(i), "page " + std::to_string(i));
            });
            EditorSheet()->Click(ui::IDCANCEL);
        }),
        Wait([] { return EditorSheet() == nullptr; }),
    }));
    // The reopened page leaves the password edit empty, so the new password can be verified in the
    // stored record alone.
    EXPECT_STREQ(Account("alice@d.test").Password, "pw9876");
}

// Logs on with the same password before and after the change. The first success shows that account
// and server work, so the later refusal can be put down to the cleared box.
TEST_F(AccountGui, ClearingAllowAccessRefusesThePop3Logon) {
    WriteIni();
    Start();
    AddAccount(appDir_, "alice");
    std::optional<int> before, after;
    ASSERT_TRUE(Run(Join({
        {Wait([&] { return router_->PopRunning(); })},
        Client(PopLogon(PopPort(), "alice@d.test", "secret1"), before),
        Edit("alice@d.test",
             [](ui::PropertySheet& s) {
                 ui::Dialog& p = ShowPage(s, 0);
                 EXPECT_EQ(p.Text(qn::kAcctPassword), "") << "a stored password is never shown";
                 Tick(p, qn::kAcctAllowAccess, false);
             }),
        Client(PopLogon(PopPort(), "alice@d.test", "secret1"), after),
    })));
    EXPECT_EQ(before, 0);
    // 3 stands for the server's refusal of the logon; a client that failed to connect would have
    // ended with 1.
    EXPECT_EQ(after, 3);
    // The empty password edit kept the password.
    EXPECT_STREQ(Account("alice@d.test").Password, "secret1");
}

// Limits the account to one message and sends two. The quota acts at delivery, after the SMTP
// server has taken the mail, so the test waits for the log entry and not for an error in the
// client.
TEST_F(AccountGui, QuotaRefusesTheMessageOverIt) {
    WriteIni();
    Start();
    AddAccount(appDir_, "alice");
    std::optional<int> sent;
    ASSERT_TRUE(Run(Join({
        {Wait([&] { return router_->SmtpRunning(); })},
        Edit("alice@d.test",
             [](ui::PropertySheet& s) {
                 ui::Dialog& p = ShowPage(s, 4);
                 Tick(p, qn::kAcctApplyQuotas, true);
                 Type(p, qn::kAcctMaxCount, "1");
                 Type(p, qn::kAcctMaxDisk, "12");
             }),
        Client(SendMail(smtpPort_, "alice@d.test", 2), sent),
        {Wait([&] { return LogFile().find("exceeds account's max message limit") != std::string::npos; })},
    }), 120));
    // Both messages were accepted over SMTP: a refusal would have raised an exception in the
    // script and given 1.
    EXPECT_EQ(sent, 0);
    QN_UserRecord rec = Account("alice@d.test");
    EXPECT_TRUE(rec.ApplyQuotas);
    EXPECT_EQ(static_cast<int>(rec.MaxMessageCount), 1);
    // The page takes the disk limit in units of 1000 bytes, not 1024, so the typed "12" is stored
    // as 12000.
    EXPECT_EQ(static_cast<int>(rec.MaxDiskSpace), 12000);
    // The first message fits within the limit of one and is delivered; the second finds the
    // mailbox full.
    EXPECT_EQ(MessageFiles(appDir_ + "USERS/d.test/alice/"), 1);
    // On failure the log and the file tree are printed, because they show where the messages ended
    // up.
    if (HasFailure()) {
        std::fprintf(stderr, "%s\n", LogFile().c_str());
        for (const auto& e : fs::recursive_directory_iterator(appDir_)) std::fprintf(stderr, "%s\n", e.path().c_str());
    }
}

// Looks at the stored values through the library's forwarding calls and sends no mail. It also
// covers the enabling of the address field by the forwarding box.
TEST_F(AccountGui, ForwardingPageStoresTheForwardingInfo) {
    WriteIni();
    Start();
    AddAccount(appDir_, "alice");
    ASSERT_TRUE(Run(Edit("alice@d.test", [](ui::PropertySheet& s) {
        ui::Dialog& p = ShowPage(s, 2);
        EXPECT_FALSE(p.Enabled(qn::kAcctFwdAddress));
        Tick(p, qn::kAcctIsForwarding, true);
        EXPECT_TRUE(p.Enabled(qn::kAcctFwdAddress));
        Type(p, qn::kAcctFwdAddress, " far@remote.test,");
        Type(p, qn::kAcctFwdServer, "127.0.0.1");
        Type(p, qn::kAcctFwdPort, "2525");
        Tick(p, qn::kAcctKeepCopy, false);
    })));
    int idx = Db().QN_GetByEmail("alice@d.test");
    // The library writes into these buffers, so they take their sizes from its own constants. They
    // start out zeroed, which makes an unwritten one compare as an empty string.
    char address[QN_FWD_ADDRESS_SIZE] = {}, server[QN_FWD_SERVER_SIZE] = {}, sendAs[QN_FWD_SENDAS_SIZE] = {},
         port[QN_FWD_PORT_SIZE] = {};
    Db().QN_GetForwardingInfo(idx, address, server, sendAs, port);
    EXPECT_TRUE(Db().QN_GetIsForwarding(idx));
    EXPECT_FALSE(Db().QN_GetKeepForwardedMail(idx));
    EXPECT_STREQ(address, "far@remote.test");   // trimmed, trailing comma gone
    EXPECT_STREQ(server, "127.0.0.1");
    EXPECT_STREQ(port, "2525");
}

// The engine takes up what the Forwarding page stored: the next message for
// the account goes to the given host and port (an aiosmtpd sink on loopback).
TEST_F(AccountGui, ForwardingDeliversToATestSmtpServer) {
    WriteIni();
    Start();
    AddAccount(appDir_, "alice");
    // The port has to be known before the script is put together, since the script and the
    // Forwarding page must name the same one.
    std::uint16_t sinkPort = plat_test::FreeLoopbackPort();
    // The two files are signals between the script and the test. The script creates "sink.up" once
    // it is listening. It writes the recipients to a ".part" file and renames that, so "sink.txt"
    // is complete as soon as it exists.
    std::string got = appDir_ + "sink.txt", up = appDir_ + "sink.up";
    // The script stops by itself once the recipients are written, or after 200 seconds at the
    // latest, so a failed test leaves no server running for good.
    plat::Process sink;
    std::string code =
        "import time, os\n"
        "from aiosmtpd.controller import Controller\n"
        "class H:\n"
        "    async def handle_DATA(self, server, session, env):\n"
        "        open('" + got + ".part', 'a').write(' '.join(env.rcpt_tos) + '\\n')\n"
        "        os.rename('" + got + ".part', '" + got + "')\n"
        "        return '250 stored'\n"
        "c = Controller(H(), hostname='127.0.0.1', port=" + std::to_string(sinkPort) + ")\n"
        "c.start()\n"
        "open('" + up + "', 'w').close()\n"
        "end = time.time() + 200\n"
        "while time.time() < end and not os.path.exists('" + got + "'): time.sleep(0.1)\n"
        "c.stop()\n";
    std::optional<int> sent;
    ASSERT_TRUE(Run(Join({
        {Do([&] {
             plat::ProcessOptions o;
             o.out = plat::StdStream::Null;
             ASSERT_TRUE(sink.Start(Python(code), o));
         }),
         Wait([&] { return fs::exists(up) && router_->SmtpRunning(); })},
        Edit("alice@d.test",
             [sinkPort](ui::PropertySheet& s) {
                 ui::Dialog& p = ShowPage(s, 2);
                 Tick(p, qn::kAcctIsForwarding, true);
                 Type(p, qn::kAcctFwdAddress, "far@remote.test");
                 Type(p, qn::kAcctFwdServer, "127.0.0.1");
                 Type(p, qn::kAcctFwdPort, std::to_string(sinkPort));
                 Tick(p, qn::kAcctKeepCopy, false);
             }),
        Client(SendMail(smtpPort_, "alice@d.test", 1), sent),
        // The remote cycle runs on the scheduler's interval; start one now, until the sink has it.
        {Wait([&, tick = 0]() mutable {
            // Comes before the counter, so no further cycle is started once the message has
            // arrived.
            if (fs::exists(got)) return true;
            // Starts a cycle at the first poll and then at each fiftieth, that is at ticks 0, 50
            // and 100. The repeats are needed because the message may not be queued yet when the
            // first cycle runs.
            if (tick++ % 50 == 0) router_->EvProcessRemoteQueue(true, true);
            return false;
        })},
    }), 180));
    sink.Wait(30000);
    EXPECT_EQ(sent, 0);
    // The envelope names the forwarding address alone, so the mail was redirected and alice's own
    // address was not carried along. A file that can't be read gives an empty string and fails
    // here.
    EXPECT_EQ(plat::ReadFile(got).value_or(""), "far@remote.test\n");
}

// Entries added on the Roundfetch page are collected by the engine's
// collection client from a POP3 server on loopback into the account.
TEST_F(AccountGui, RoundfetchEntriesAreCollectedFromASecondServer) {
    std::uint16_t popOut = plat_test::FreeLoopbackPort();
    WriteIni();
    // The page's entry takes a server name and no port, so the collection port is set here. It has
    // to be written after WriteIni and before Start, so that it's in place when the engine comes
    // up.
    plat::IniWriteString(appDir_ + "QUILLON.INI", "Ports", "PopOut", std::to_string(popOut));
    Start();
    AddAccount(appDir_, "alice");
    // "pop.up" tells that the server is listening. "pop.served" is created when the client says
    // QUIT, so it marks a whole session and not just a fetched message.
    std::string up = appDir_ + "pop.up", served = appDir_ + "pop.served";
    // This server accepts a single connection and then ends, so the collection has to succeed in
    // its first session.
    plat::Process remote;
    // One mailbox of one message, for logon "box" with password "popsecret1".
    std::string code =
        "import socket, time, os\n"
        "msg = b'From: far@remote.test\\r\\nTo: box@remote.test\\r\\nSubject: collected here\\r\\n\\r\\nHello.\\r\\n'\n"
        "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "s.bind(('127.0.0.1', " + std::to_string(popOut) + ")); s.listen(4); s.settimeout(200)\n"
        "open('" + up + "', 'w').close()\n"
        "c, _ = s.accept(); c.settimeout(60); f = c.makefile('rb')\n"
        "def say(t): c.sendall(t + b'\\r\\n')\n"
        "say(b'+OK ready'); ok = False\n"
        "for line in f:\n"
        "    w = line.strip().split(b' ')\n"
        "    cmd = w[0].upper()\n"
        "    if cmd == b'USER': say(b'+OK')\n"
        "    elif cmd == b'PASS':\n"
        "        ok = w[1:] == [b'popsecret1']; say(b'+OK' if ok else b'-ERR bad')\n"
        "    elif not ok: say(b'-ERR')\n"
        "    elif cmd == b'STAT': say(b'+OK 1 %d' % len(msg))\n"
        "    elif cmd == b'UIDL': say(b'+OK'); say(b'1 uid-1'); say(b'.')\n"
        "    elif cmd == b'LIST': say(b'+OK 1 %d' % len(msg) if len(w) > 1 else b'+OK\\r\\n1 %d\\r\\n.' % len(msg))\n"
        "    elif cmd == b'RETR': say(b'+OK'); c.sendall(msg + b'.\\r\\n')\n"
        "    elif cmd == b'DELE': say(b'+OK')\n"
        "    elif cmd == b'NOOP': say(b'+OK')\n"
        "    elif cmd == b'QUIT':\n"
        "        say(b'+OK bye'); open('" + served + "', 'w').close(); break\n"
        "    else: say(b'-ERR')\n";
    const std::string box = appDir_ + "USERS/d.test/alice/";
    ASSERT_TRUE(Run(Join({
        {Do([&] {
             plat::ProcessOptions o;
             o.out = plat::StdStream::Null;
             ASSERT_TRUE(remote.Start(Python(code), o));
         }),
         Wait([&] { return fs::exists(up); })},
        Edit("alice@d.test",
             [](ui::PropertySheet& s) {
                 ui::Dialog& p = ShowPage(s, 6);
                 Tick(p, qn::kRfEnable, true);
                 Type(p, qn::kRfServer, "127.0.0.1");
                 Type(p, qn::kRfLogon, "box");
                 Type(p, qn::kRfPassword, "popsecret1");
                 // Add turns the typed fields into a row of the list, and the rows are what OK
                 // stores. Without this click the three values would stay mere text in the edits.
                 p.Click(qn::kRfAdd);
             }),
        {Wait([&, tick = 0]() mutable {
            // Both signs are needed: the message file shows the delivery, and the served file
            // shows that the client ended its session properly. The two can appear in either
            // order.
            if (MessageFiles(box) >= 1 && fs::exists(served)) return true;
            // No new cycle starts after the session is over, because the server would be gone and
            // the attempt could do no more than fail. From then on the loop just waits for the
            // delivery.
            if (tick++ % 50 == 0 && !fs::exists(served)) router_->EvProcessRemoteQueue(true, true);
            return false;
        })},
    }), 180));
    remote.Wait(30000);
    bool found = false;
    // The message's file name isn't known beforehand, so the files are searched for the subject
    // line. Once it's found, the short circuit saves reading the rest.
    for (const auto& e : fs::directory_iterator(box))
        found = found || plat::ReadFile(e.path().string()).value_or("").find("Subject: collected here") != std::string::npos;
    EXPECT_TRUE(found);
    // The log must not show the collection password in the clear.
    EXPECT_EQ(LogFile().find("popsecret1"), std::string::npos);
}

// Sets three boxes and follows them into two places: the bits of the user record and the letters
// in webacces.dat. The two must agree, or the account's rights would depend on which one is read.
TEST_F(AccountGui, WebBoxesBecomeTheAccountsWebRights) {
    WriteIni();
    Start();
    AddAccount(appDir_, "alice");
    ASSERT_TRUE(Run(Join({
        Edit("alice@d.test",
             [](ui::PropertySheet& s) {
                 ui::Dialog& p = ShowPage(s, 5);
                 // Clears the boxes first, so the expected bits and letters don't depend on the
                 // defaults a new account happens to get.
                 for (int id : qn::kAcctWebBoxes) Tick(p, id, false);
                 Tick(p, qn::kAcctWebBoxes[1], true);    // modify own settings
                 Tick(p, qn::kAcctWebBoxes[2], true);    // administrator
                 Tick(p, qn::kAcctWebBoxes[11], true);   // quotas
             }),
    })));
    const std::uint32_t bits = Account("alice@d.test").HelmsiteBits;
    EXPECT_EQ(bits, static_cast<std::uint32_t>(QN_HB_ACCESS_HELMSITE | QN_HB_IS_ADMINISTRATOR | QN_HB_EDIT_QUOTAS));
    // The letters the web pages read (letter 5 has no box).
    EXPECT_EQ(plat::IniGetString(appDir_ + "webacces.dat", "alice@d.test", "Access", ""), "NYYNNNNNNNNNYNNN");
}

// Values the engine could not use, and addresses already taken, are refused
// with a message that names them; the sheet stays open and nothing is stored.
TEST_F(AccountGui, RefusalsKeepTheSheetOpenAndStoreNothing) {
    WriteIni();
    Start();
    AddAccount(appDir_, "alice");
    AddAccount(appDir_, "bob", "Bob Example");
    fs::create_directories(appDir_ + "elsewhere");
    // A plain file where a directory would have to be. "USERS/afile/sub/" can't be created below
    // it, and that brings up the refusal in the list of cases.
    std::ofstream(appDir_ + "USERS/afile") << "x";
    // The page to show, the control to type into, the bad value and a piece of the message
    // expected for it.
    struct Case {
        int page, id;
        std::string value, message;
    };
    // The values differ in why they fail: an address in use, a blank, a path in the mailbox name,
    // a directory that can't be made, a relative path, a port above 65535 and a number with a
    // letter in it. For the numeric fields the message has to name the field.
    const std::vector<Case> cases = {
        {0, qn::kAcctMailbox, "bob", "Mailbox and/or real name is already in use."},
        {0, qn::kAcctMailbox, "a b", "Mailbox value is missing or invalid."},
        {0, qn::kAcctMailbox, "../evil", "Mailbox value is missing or invalid."},
        {1, qn::kAcctMailDir, appDir_ + "USERS/afile/sub/", "The mail directory could not be created."},
        {1, qn::kAcctMailDir, "relative/dir/", "must be a full path"},
        {2, qn::kAcctFwdPort, "99999", "Use This TCP Port"},
        {4, qn::kAcctMaxCount, "12x", "Maximum Number Of Messages"},
    };
    std::vector<Step> steps;
    // Each case opens a sheet of its own and cancels it, so a refused value can't carry over into
    // the next one. The steps run after this loop has ended, which is why they capture the case by
    // value.
    for (const Case& c : cases) {
        steps.push_back(Do([this] { qn::OpenEditor({console_->Editors(), "AccountEditor", "account editor", "alice@d.test", console_->Frame(), false}); }));
        steps.push_back(Wait([] { return EditorSheet() != nullptr; }));
        steps.push_back(Do([c] {
            ui::PropertySheet& s = *EditorSheet();
            ui::Dialog& p = ShowPage(s, c.page);
            // Forwarding and quotas are switched on first, so that the bad port or count belongs
            // to a feature in use.
            if (c.page == 2) Tick(p, qn::kAcctIsForwarding, true);
            if (c.page == 4) Tick(p, qn::kAcctApplyQuotas, true);
            Type(p, c.id, c.value);
            s.Click(ui::IDOK);
        }));
        steps.push_back(Wait([] { return !ui::Tk().MessageBoxText().empty(); }));
        steps.push_back(Do([c] {
            EXPECT_TRUE(BoxShows(c.message)) << c.value << ": " << ui::Tk().MessageBoxText();
            ui::Tk().AnswerMessageBox(ui::IDOK);
        }));
        // A step of its own after the answer, so that the message box can close before the sheet
        // is looked up as the active modal window.
        steps.push_back(Do([c] {
            ui::PropertySheet* s = EditorSheet();
            // ASSERT leaves the step here if the sheet has closed, before the lines below would
            // use a null pointer.
            ASSERT_NE(s, nullptr) << c.value;
            EXPECT_EQ(s->CurrentPage(), c.page);
            s->Click(ui::IDCANCEL);
        }));
        steps.push_back(Wait([] { return EditorSheet() == nullptr; }));
    }
    // A mail directory outside the root mail path needs a second yes.
    steps.push_back(Do([this] { qn::OpenEditor({console_->Editors(), "AccountEditor", "account editor", "alice@d.test", console_->Frame(), false}); }));
    steps.push_back(Wait([] { return EditorSheet() != nullptr; }));
    steps.push_back(Do([this] {
        ui::PropertySheet& s = *EditorSheet();
        // "elsewhere" exists but "alice" below it doesn't, so a yes to the question also has to
        // create the directory.
        Type(ShowPage(s, 1), qn::kAcctMailDir, appDir_ + "elsewhere/alice/");
        s.Click(ui::IDOK);
    }));
    steps.push_back(Wait([] { return BoxShows("lies outside the root mail path"); }));
    steps.push_back(Do([] { ui::Tk().AnswerMessageBox(ui::IDYES); }));
    steps.push_back(Wait([] { return EditorSheet() == nullptr; }));
    ASSERT_TRUE(Run(std::move(steps), 120));
    QN_UserRecord rec = Account("alice@d.test");
    // The refused cases left nothing behind: the count is still 9999 in spite of the typed "12x",
    // and forwarding is off although its box was ticked before the bad port was refused.
    EXPECT_EQ(static_cast<int>(rec.MaxMessageCount), 9999);
    EXPECT_FALSE(rec.IsForwarding);
    EXPECT_EQ(std::string(rec.MailDir), appDir_ + "elsewhere/alice/");
    // Accepting the new mail directory also creates the FILES directory inside it.
    EXPECT_TRUE(fs::is_directory(appDir_ + "elsewhere/alice/FILES"));
    EXPECT_GE(Db().QN_GetByEmail("bob@d.test"), 0);
}

// An address taken after the Account page was left is refused at OK and the
// sheet stays open with what was typed; a rename writes over the account as
// opened.
TEST_F(AccountGui, FailedAddKeepsTheSheetAndRenameWritesOverTheOpenedAccount) {
    WriteIni();
    Start();
    AddAccount(appDir_, "alice");
    ASSERT_TRUE(Run({
        Do([&] { console_->OnCommand(qn::CM_NEWACCOUNT); }),
        Wait([] { return EditorSheet() != nullptr; }),
        Do([&] {
            ui::PropertySheet& s = *EditorSheet();
            ui::Dialog& p = ShowPage(s, 0);
            Type(p, qn::kAcctFullName, "Dave Smith");
            Type(p, qn::kAcctMailbox, "dave");
            Type(p, qn::kAcctPassword, "pw1");
            // Leaving the Account page runs while "dave" is still free, so the address passes at
            // that point.
            ShowPage(s, 3);
            // Takes the address behind the sheet's back. A result remembered from leaving the page
            // would now be out of date, so OK has to find the conflict by itself.
            AddAccount(appDir_, "dave", "Other Dave");
            s.Click(ui::IDOK);
        }),
        Wait([] { return !ui::Tk().MessageBoxText().empty(); }),
        Do([] {
            EXPECT_TRUE(BoxShows("Mailbox and/or real name is already in use.")) << ui::Tk().MessageBoxText();
            ui::Tk().AnswerMessageBox(ui::IDOK);
        }),
        Do([] {
            ui::PropertySheet* s = EditorSheet();
            ASSERT_NE(s, nullptr);
            ui::Dialog& p = ShowPage(*s, 0);
            EXPECT_EQ(p.Text(qn::kAcctFullName), "Dave Smith");
            s->Click(ui::IDCANCEL);
        }),
        Wait([] { return EditorSheet() == nullptr; }),
        Do([this] { qn::OpenEditor({console_->Editors(), "AccountEditor", "account editor", "alice@d.test", console_->Frame(), false}); }),
        Wait([] { return EditorSheet() != nullptr; }),
        Do([] {
            ui::PropertySheet& s = *EditorSheet();
            Type(ShowPage(s, 0), qn::kAcctMailbox, "alicia");
            s.Click(ui::IDOK);
        }),
        Wait([] { return EditorSheet() == nullptr; }),
    }));
    // The account that got the address first is untouched by the refused add.
    EXPECT_STREQ(Account("dave@d.test").FullName, "Other Dave");
    // A negative index means that the address is unknown. Together with the next line this shows a
    // rename and not a copy: the old address is gone, and the full name lives on under the new
    // one.
    EXPECT_LT(Db().QN_GetByEmail("alice@d.test"), 0);
    EXPECT_STREQ(Account("alicia@d.test").FullName, "Alice Example");
}

// Opens the editor on a system account and finds the fields locked that would change its address,
// storage, forwarding, quotas or web rights. It leaves by Cancel and stores nothing.
TEST_F(AccountGui, SystemAccountPagesAreLocked) {
    WriteIni();
    Start();
    std::string system;
    // Finds the account by asking the library and not by a fixed address. A negative index ends
    // the walk, and if several accounts qualify the last one is used.
    for (int i = Db().QN_GetFirstUser(); i >= 0; i = Db().QN_GetNextUser(i)) {
        char email[QN_EMAIL_SIZE] = {};
        Db().QN_GetEmail(i, email);
        if (qn::IsSystemAccount(email)) system = email;
    }
    // Without a system account the editor would be opened on an empty address, so the test stops
    // here.
    ASSERT_FALSE(system.empty());
    ASSERT_TRUE(Run({
        Do([&] { qn::OpenEditor({console_->Editors(), "AccountEditor", "account editor", system, console_->Frame(), false}); }),
        Wait([] { return EditorSheet() != nullptr; }),
        Do([] {
            ui::PropertySheet& s = *EditorSheet();
            ui::Dialog& a = ShowPage(s, 0);
            EXPECT_FALSE(a.Enabled(qn::kAcctMailbox));
            EXPECT_FALSE(a.Enabled(qn::kAcctDomain));
            EXPECT_FALSE(ShowPage(s, 1).Enabled(qn::kAcctFormat));
            EXPECT_FALSE(ShowPage(s, 2).Enabled(qn::kAcctIsForwarding));
            ui::Dialog& o = ShowPage(s, 3);
            EXPECT_TRUE(o.Checked(qn::kAcctHide));
            EXPECT_FALSE(o.Enabled(qn::kAcctEncrypt));
            ui::Dialog& q = ShowPage(s, 4);
            EXPECT_EQ(q.Text(qn::kAcctMaxDisk), "999999");
            EXPECT_FALSE(q.Enabled(qn::kAcctApplyQuotas));
            EXPECT_FALSE(ShowPage(s, 5).Enabled(qn::kAcctApplyDefaults));
            s.Click(ui::IDCANCEL);
        }),
        Wait([] { return EditorSheet() == nullptr; }),
    }));
}

// Rows added on the Roundfetch page are written under the account, after the
// other accounts' entries, with the password scrambled; Cancel writes nothing.
TEST_F(AccountGui, RoundfetchRowsAreSavedScrambledAfterOtherAccounts) {
    WriteIni();
    Start();
    AddAccount(appDir_, "alice");
    const std::string file = appDir_ + "roundfetch.dat";
    // Two rows with different parts to play: zed's belongs to another account and must survive,
    // while ALICE's is alice's own in other letters and must be found regardless of case. The
    // comment line tests that the file is rewritten with its own heading.
    std::ofstream(file) << "# old comment\r\nzed@d.test, h0, u0, " << qn::ScrambleValue("p0") << ", Yes, Yes\r\n"
                        << "ALICE@d.test, old.test, olduser, " << qn::ScrambleValue("oldpw") << ", Yes, No\r\n";
    // The return type is spelled out because a lambda would otherwise deduce a value and try to
    // copy the page.
    auto rowsPage = [](ui::PropertySheet& s) -> ui::Dialog& { return ShowPage(s, 6); };
    ASSERT_TRUE(Run(Join({
        // Cancel after adding a row writes nothing.
        {Do([this] { qn::OpenEditor({console_->Editors(), "AccountEditor", "account editor", "alice@d.test", console_->Frame(), false}); }),
         Wait([] { return EditorSheet() != nullptr; }),
         Do([&] {
             ui::Dialog& p = rowsPage(*EditorSheet());
             // Just the ALICE row is listed: the address is matched without regard to case, and
             // zed's row isn't shown.
             EXPECT_EQ(p.ListViewOf(qn::kRfList)->RowCount(), 1);
             Tick(p, qn::kRfEnable, true);
             Type(p, qn::kRfServer, "x.test");
             Type(p, qn::kRfLogon, "x");
             Type(p, qn::kRfPassword, "xpw");
             p.Click(qn::kRfAdd);
             EditorSheet()->Click(ui::IDCANCEL);
         }),
         Wait([] { return EditorSheet() == nullptr; })},
        Edit("alice@d.test",
             [&](ui::PropertySheet& s) {
                 ui::Dialog& p = rowsPage(s);
                 ui::ListView& list = *p.ListViewOf(qn::kRfList);
                 // The stored rows don't switch collection on by themselves. The account's own
                 // switch is still off, and Add stays disabled until it's ticked.
                 EXPECT_FALSE(p.Enabled(qn::kRfAdd));
                 Tick(p, qn::kRfEnable, true);
                 EXPECT_TRUE(p.Enabled(qn::kRfAdd));
                 // Selecting a row brings its clear password back into the (hidden) edit.
                 list.Select(0, true);
                 EXPECT_EQ(p.Text(qn::kRfPassword), "oldpw");
                 EXPECT_EQ(p.Text(qn::kRfServer), "old.test");
                 // Changes the server alone. The logon and password come from the selected row, so
                 // Replace has to yield "new.test, olduser, oldpw".
                 Type(p, qn::kRfServer, "new.test");
                 p.Click(qn::kRfReplace);
                 // Drops the selection, so the values typed next are meant for a new row and not
                 // for the replaced one.
                 list.Select(0, false);
                 Type(p, qn::kRfServer, "pop.test");
                 Type(p, qn::kRfLogon, "al");
                 Type(p, qn::kRfPassword, "pw2");
                 // The box and the stored field have opposite senses: with a copy left on the
                 // server, the last column of the row and the last field of the line read "No".
                 Tick(p, qn::kRfLeaveCopy, true);
                 p.Click(qn::kRfAdd);
                 Type(p, qn::kRfLogon, "");
                 p.Click(qn::kRfAdd);   // an empty field adds nothing
                 EXPECT_EQ(list.RowCount(), 2);
                 EXPECT_EQ(list.Cell(1, 3), "Yes");
                 EXPECT_EQ(list.Cell(1, 4), "No");
                 Type(p, qn::kRfDeleteAfter, "50");
             }),
    })));
    // Read after both sheets have closed, so one look at the file covers the cancelled row and the
    // saved ones.
    std::string text = plat::ReadFile(file).value_or("");
    EXPECT_EQ(text.find("# old comment"), std::string::npos);
    EXPECT_NE(text.find("# Roundfetch Settings\r\n"), std::string::npos);
    // The expected lines are built with ScrambleValue, which works because it gives the same text
    // for the same input. The address appears in the account's own spelling, although the file had
    // it in capitals.
    std::size_t zed = text.find("zed@d.test, h0"), first = text.find("alice@d.test, new.test, olduser, " +
                                                                     qn::ScrambleValue("oldpw") + ", Yes, No\r\n");
    std::size_t second = text.find("alice@d.test, pop.test, al, " + qn::ScrambleValue("pw2") + ", Yes, No\r\n");
    // The three positions are tested against npos before they are compared. npos is the largest
    // value, so a lost line could otherwise pass for one that comes last.
    EXPECT_NE(zed, std::string::npos);
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_NE(second, std::string::npos) << text;
    EXPECT_TRUE(zed < first && first < second);
    EXPECT_EQ(text.find("pw2,"), std::string::npos);
    // The row added before Cancel has left no trace. None of the other server names contains
    // "x.test", so a hit could come from that row alone.
    EXPECT_EQ(text.find("x.test"), std::string::npos);
    EXPECT_EQ(text.find("ALICE@"), std::string::npos);
    // "Delete after" isn't part of the rows: it goes into the user record, as does the switch for
    // collection.
    EXPECT_EQ(static_cast<int>(Account("alice@d.test").MaxUIDLCount), 50);
    EXPECT_TRUE(Account("alice@d.test").EnableRoundfetch);
}

// Kept open beside the console: not modal.
ui::PropertySheet* DefaultsSheet() { return plat::ui::script::FindSheet("New Account Defaults"); }

// Saved defaults shape the next account the editor creates; a template that
// holds its own macro is refused and nothing is saved until it is fixed.
TEST_F(AccountGui, DefaultsAreAppliedToTheNextNewAccount) {
    WriteIni();
    Start();
    const std::string ini = appDir_ + "QUILLON.INI";
    ASSERT_TRUE(Run({
        Do([&] { console_->OnCommand(qn::CM_ACCOUNTDEFAULTS); }),
        Wait([] { return DefaultsSheet() != nullptr; }),
        Do([] {
            ui::PropertySheet& s = *DefaultsSheet();
            ui::Dialog& p = ShowPage(s, 0);
            EXPECT_TRUE(p.Checked(qn::kDefAllowAccess));   // a missing key reads as Yes
            EXPECT_FALSE(p.Checked(qn::kDefAutoDecode));
            Type(p, qn::kDefMailbox, "$MAILBOX$x");
            s.Click(ui::IDOK);
        }),
        Wait([] { return BoxShows("You can't use the $MAILBOX$ macro in the Mailbox template."); }),
        Do([] { ui::Tk().AnswerMessageBox(ui::IDOK); }),
        Do([&] {
            // The refused OK wrote nothing, so the template in the file is still free of the
            // macro. The sheet has stayed open, and the next lines correct the same field.
            EXPECT_EQ(plat::IniGetString(ini, "Templates", "MailboxName", "").find("$MAILBOX$"), std::string::npos);
            ui::PropertySheet& s = *DefaultsSheet();
            ui::Dialog& p = ShowPage(s, 0);
            Type(p, qn::kDefMailbox, "$mailbox$$USERLASTNAME$");   // the macro in small letters passes the check
            Tick(p, qn::kDefAllowAccess, false);
            Tick(p, qn::kDefApplyQuotas, true);
            Type(p, qn::kDefMaxCount, "5");
            ui::Dialog& w = ShowPage(s, 1);
            // The library wrote its defaults at start.
            EXPECT_TRUE(w.Checked(qn::kDefWebBoxes[0]));
            EXPECT_TRUE(w.Checked(qn::kDefWebBoxes[5]));
            // Starts from no rights at all, so the one box ticked next accounts for the whole
            // expected string.
            for (int id : qn::kDefWebBoxes) Tick(w, id, false);
            Tick(w, qn::kDefWebBoxes[10], true);   // quotas, letter 13
            s.Click(ui::IDOK);
        }),
        Wait([] { return DefaultsSheet() == nullptr; }),
        Do([&] { console_->OnCommand(qn::CM_NEWACCOUNT); }),
        Wait([] { return EditorSheet() != nullptr; }),
        Do([] {
            ui::PropertySheet& s = *EditorSheet();
            ui::Dialog& p = ShowPage(s, 0);
            EXPECT_FALSE(p.Checked(qn::kAcctAllowAccess));
            Type(p, qn::kAcctFullName, "Erin Moss");
            // "Erin Moss" gives "Moss": the last-name macro supplies it, and the lower-case
            // mailbox macro adds nothing.
            EXPECT_EQ(p.Text(qn::kAcctMailbox), "Moss");   // the expansion ignores case
            Type(p, qn::kAcctMailbox, "erin");
            Type(p, qn::kAcctPassword, "pw77");
            // The saved quota shows up on the new account's page, so the defaults are filled in
            // when the sheet opens and can still be changed there.
            EXPECT_EQ(ShowPage(s, 4).Text(qn::kAcctMaxCount), "5");
            s.Click(ui::IDOK);
        }),
        Wait([] { return EditorSheet() == nullptr; }),
    }));
    // The defaults page has no box for the administrator letter 3 nor for letter 5. From box 3 on,
    // a box's letter is therefore its index plus 3, and box 10 gives the single Y at letter 13.
    EXPECT_EQ(plat::IniGetString(appDir_ + "webacces.dat", "_Default_", "Access", ""), "NNNNNNNNNNNNYNNN");
    EXPECT_EQ(plat::IniGetString(ini, "Templates", "AllowAccess", ""), "No");
    QN_UserRecord rec = Account("erin@d.test");
    EXPECT_FALSE(rec.AllowAccess);
    EXPECT_TRUE(rec.ApplyQuotas);
    EXPECT_EQ(static_cast<int>(rec.MaxMessageCount), 5);
    // The new account's bits hold exactly the one default right, so the library's built-in
    // defaults were replaced and not added to.
    EXPECT_EQ(static_cast<std::uint32_t>(rec.HelmsiteBits), static_cast<std::uint32_t>(QN_HB_EDIT_QUOTAS));
}

// "Apply These Defaults To All Accounts Now" gives every account the boxes'
// rights at once; an administrator keeps that right.
// A right reads the same on the account's Web page and on the defaults'
// page, box for box (the defaults page has no administrator box).
TEST_F(AccountGui, WebRightsReadTheSameForTheAccountAndTheDefaults) {
    WriteIni();
    Start();
    AddAccount(appDir_, "alice");
    std::vector<std::string> account, defaults;
    std::vector<Step> steps = Edit("alice@d.test", [&account](ui::PropertySheet& s) {
        ui::Dialog& p = ShowPage(s, 5);
        // Gathers the labels and not the states. Of the 15 boxes the administrator's is left out,
        // as the defaults page has none, which leaves 14 in the same order as over there.
        for (int i = 0; i < 15; ++i)
            if (i != qn::kWebAdminRight) account.push_back(p.Text(qn::kAcctWebBoxes[i]));
    });
    steps.push_back(Do([&] { console_->OnCommand(qn::CM_ACCOUNTDEFAULTS); }));
    steps.push_back(Wait([] { return DefaultsSheet() != nullptr; }));
    steps.push_back(Do([&defaults] {
        ui::PropertySheet& s = *DefaultsSheet();
        ui::Dialog& w = ShowPage(s, 1);
        for (int id : qn::kDefWebBoxes) defaults.push_back(w.Text(id));
        s.Click(ui::IDCANCEL);
    }));
    steps.push_back(Wait([] { return DefaultsSheet() == nullptr; }));
    ASSERT_TRUE(Run(std::move(steps)));
    ASSERT_EQ(account.size(), 14u);
    EXPECT_EQ(account, defaults);
    // Equal lists alone could both be wrong in the same way, so one label is pinned to its text.
    // The "&" marks the keyboard shortcut in it.
    EXPECT_EQ(account[1], "A&ccount Can Modify Its Own Settings Via Helmsite");
}

// Applies the boxes to the existing accounts without saving them as defaults: the sheet is left by
// Cancel. Two accounts are needed, an ordinary one and an administrator, because the
// administrator's right is treated apart from the rest.
TEST_F(AccountGui, DefaultsApplyToAllAccounts) {
    WriteIni();
    Start();
    AddAccount(appDir_, "alice");
    AddAccount(appDir_, "root", "Root Admin");
    int admin = Db().QN_GetByEmail("root@d.test");
    // Gives root the administrator right and nothing else, so the password right found at the end
    // can only have come from the defaults.
    Db().QN_SetHelmsiteBits(admin, QN_HB_IS_ADMINISTRATOR);
    ASSERT_TRUE(Run({
        Do([&] { console_->OnCommand(qn::CM_ACCOUNTDEFAULTS); }),
        Wait([] { return DefaultsSheet() != nullptr; }),
        Do([] {
            ui::Dialog& w = ShowPage(*DefaultsSheet(), 1);
            for (int id : qn::kDefWebBoxes) Tick(w, id, false);
            Tick(w, qn::kDefWebBoxes[3], true);   // password, letter 6
            w.Click(qn::kDefApplyToAll);
        }),
        Wait([] { return BoxShows("Apply the defaults to all accounts now?"); }),
        Do([] { ui::Tk().AnswerMessageBox(ui::IDYES); }),
        Do([] { DefaultsSheet()->Click(ui::IDCANCEL); }),
        Wait([] { return DefaultsSheet() == nullptr; }),
    }));
    EXPECT_EQ(static_cast<std::uint32_t>(Account("alice@d.test").HelmsiteBits),
              static_cast<std::uint32_t>(QN_HB_EDIT_POP_PASSWORD));
    // The new right is joined to the administrator right. For the other accounts the result is
    // just what the boxes say, which is why alice ends up with a single bit.
    EXPECT_EQ(static_cast<std::uint32_t>(Account("root@d.test").HelmsiteBits),
              static_cast<std::uint32_t>(QN_HB_EDIT_POP_PASSWORD | QN_HB_IS_ADMINISTRATOR));
    // Cancel leaves the saved defaults as they were.
    EXPECT_NE(plat::IniGetString(appDir_ + "webacces.dat", "_Default_", "Access", ""), "NNNNNYNNNNNNNNNN");
}

TEST_F(AccountGui, UserSelectionFiltersAsTypedAndReturnsTheChosen) {
    WriteIni();
    Start();
    // "cancelled" starts out with an entry, so an empty list at the end shows that Run returned
    // one and not that it was never assigned.
    std::vector<std::string> result, cancelled = {"x"};
    auto Sel = [] { return FindDialog("User Selection"); };
    ASSERT_TRUE(Run({
        Do([&] {
            qn::UserSelection d(console_->Frame(),
                                {"alice@d.test", "bob@d.test", "Quillon@d.test", "alfred@d.test", "carol@d.test"});
            EXPECT_EQ(d.Dialog().List(qn::kSelAvailable).items.size(), 4u);   // no system account
            // The filter ignores case and answers in sorted order: "AL" leaves alfred before
            // alice, although alice was passed in first.
            d.Dialog().SetText(qn::kSelAddress, "AL");
            d.Dialog().NotifyChanged(qn::kSelAddress);
            EXPECT_EQ(d.Dialog().List(qn::kSelAvailable).items,
                      (std::vector<std::string>{"alfred@d.test", "alice@d.test"}));
            d.Dialog().SetText(qn::kSelAddress, "");
            d.Dialog().NotifyChanged(qn::kSelAddress);
            // Run returns when the dialog closes, so this step is still under way while the
            // following ones work the dialog. The selection object lives on this step's stack for
            // that whole time.
            result = d.Run();
        }),
        Wait([&] { return Sel() != nullptr; }),
        Do([&] {
            ui::Dialog& d = *Sel();
            d.SetText(qn::kSelAddress, "bare");
            d.Click(qn::kSelAddButton);
        }),
        Wait([] { return BoxShows("Please use a complete email address."); }),
        Do([&] {
            ui::Tk().AnswerMessageBox(ui::IDOK);
            ui::Dialog& d = *Sel();
            EXPECT_EQ(d.Text(qn::kSelAddress), "bare");
            d.SetText(qn::kSelAddress, "x@other.test and more");
            d.Click(qn::kSelAddButton);
            d.SetText(qn::kSelAddress, "X@OTHER.test");   // already chosen, in other letters
            d.Click(qn::kSelAddButton);
            // A duplicate is dropped silently: there's no message, and the field is emptied as
            // after a successful add.
            EXPECT_EQ(d.Text(qn::kSelAddress), "");
            ui::ListData avail = d.List(qn::kSelAvailable);
            avail.selected = {0, 2};   // alfred, bob
            d.SetList(qn::kSelAvailable, avail);
            d.Click(qn::kSelAddSelected);
            EXPECT_EQ(d.Text(qn::kSelCount), "3");
            EXPECT_EQ(d.List(qn::kSelAvailable).items, (std::vector<std::string>{"alice@d.test", "carol@d.test"}));
            ui::ListData chosen = d.List(qn::kSelChosen);
            chosen.selected = {1};   // bob goes back
            d.SetList(qn::kSelChosen, chosen);
            d.Click(qn::kSelRemoveButton);
            EXPECT_EQ(d.Text(qn::kSelCount), "2");
            EXPECT_EQ(d.List(qn::kSelAvailable).items.size(), 3u);
            d.Click(ui::IDOK);
        }),
        Do([&] {
            qn::UserSelection d(console_->Frame(), {"alice@d.test"});
            cancelled = d.Run();
        }),
        Wait([&] { return Sel() != nullptr; }),
        Do([&] { Sel()->Click(ui::IDCANCEL); }),
    }));
    EXPECT_EQ(result, (std::vector<std::string>{"alfred@d.test", "x@other.test"}));
    EXPECT_TRUE(cancelled.empty());
}

// A double click moves the entry it lands on, whatever else was selected.
TEST_F(AccountGui, UserSelectionMovesADoubleClickedEntry) {
    WriteIni();
    Start();
    std::vector<std::string> result;
    auto Sel = [] { return FindDialog("User Selection"); };
    ASSERT_TRUE(Run({
        Do([&] {
            qn::UserSelection d(console_->Frame(), {"alice@d.test", "bob@d.test", "carol@d.test"});
            result = d.Run();
        }),
        Wait([&] { return Sel() != nullptr; }),
        Do([&] {
            ui::Dialog& d = *Sel();
            ui::ListBox* available = d.ListBoxOf(qn::kSelAvailable);
            // With the whole list selected, a double click that moved the selection instead of its
            // target would take three entries and fail the count below.
            available->SelectAll();
            // The positions shift after each move: once bob has gone the list is alice and carol,
            // so index 0 is alice.
            EXPECT_TRUE(available->Activate(1));   // bob alone
            EXPECT_TRUE(available->Activate(0));   // alice
            EXPECT_EQ(d.Text(qn::kSelCount), "2");
            EXPECT_EQ(d.List(qn::kSelAvailable).items, std::vector<std::string>{"carol@d.test"});
            // The chosen list reads alice, bob, so index 1 is bob, and he returns to his sorted
            // place ahead of carol.
            EXPECT_TRUE(d.ListBoxOf(qn::kSelChosen)->Activate(1));   // bob goes back
            EXPECT_EQ(d.Text(qn::kSelCount), "1");
            EXPECT_EQ(d.List(qn::kSelAvailable).items, (std::vector<std::string>{"bob@d.test", "carol@d.test"}));
            d.Click(ui::IDOK);
        }),
    }));
    EXPECT_EQ(result, std::vector<std::string>{"alice@d.test"});
}

// Goes through the sheets and the selection dialog to take their pictures. Each window is closed
// by Cancel before the next one opens, so nothing is saved on the way.
TEST_F(AccountGui, Screenshots) {
    QN_PICTURES_ONLY();
    WriteIni();
    Start();
    AddAccount(appDir_, "alice");
    // One row and the switch turned on below give the Roundfetch page something to show, with its
    // controls enabled.
    std::ofstream(appDir_ + "roundfetch.dat") << "alice@d.test, pop.example.net, alice99, "
                                              << qn::ScrambleValue("secret") << ", Yes, No\r\n";
    int idx = Db().QN_GetByEmail("alice@d.test");
    Db().QN_SetEnableRoundfetch(idx, true);
    // Declared ahead of the steps, because they refer to it and it has to last until Run is done.
    const Album album("account-editors");
    auto Sel = [] { return FindDialog("User Selection"); };
    std::vector<Step> steps = {
        Do([&] { qn::OpenEditor({console_->Editors(), "AccountEditor", "account editor", "alice@d.test", console_->Frame(), false}); }),
        Wait([] { return EditorSheet() != nullptr; }),
        Do([] { Tick(ShowPage(*EditorSheet(), 2), qn::kAcctIsForwarding, true); }),
    };
    // The names stand in page order, one for each of the pages 0 to 6, so a page added to the
    // sheet needs a name at its place here.
    AddSteps(steps, SheetPageShots(album, EditorSheet,
                                   {"account-editor-1-account.png", "account-editor-2-mailbox.png",
                                    "account-editor-3-forwarding.png", "account-editor-4-options.png",
                                    "account-editor-5-quotas.png", "account-editor-6-web.png",
                                    "account-editor-7-roundfetch.png"}));
    AddSteps(steps, {Do([] { EditorSheet()->Click(ui::IDCANCEL); }),
                     Wait([] { return EditorSheet() == nullptr; }),
                     Do([&] { console_->OnCommand(qn::CM_ACCOUNTDEFAULTS); }),
                     Wait([] { return DefaultsSheet() != nullptr; })});
    AddSteps(steps, SheetPageShots(album, DefaultsSheet, {"defaults-1-account.png", "defaults-2-web.png"}));
    AddSteps(steps, {Do([] { DefaultsSheet()->Click(ui::IDCANCEL); }),
                     Wait([] { return DefaultsSheet() == nullptr; }),
                     Do([&] {
                         qn::UserSelection d(console_->Frame(), {"alice@d.test", "bob@d.test", "carol@d.test"});
                         // Stays in this step until the dialog is cancelled at the end of the
                         // test. The chosen addresses are of no interest here and are dropped.
                         d.Run();
                     }),
                     Wait([&] { return Sel() != nullptr; }),
                     Do([&] {
                         Sel()->SetText(qn::kSelAddress, "x@other.test");
                         Sel()->Click(qn::kSelAddButton);
                     })});
    AddSteps(steps, PaintThen([&] {
                 album.Take(*Sel(), "user-selection.png");
                 Sel()->Click(ui::IDCANCEL);
             }));
    ASSERT_TRUE(Run(std::move(steps)));
}

}  // namespace
}  // namespace qn_gui
