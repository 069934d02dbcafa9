// The table editors over the running engine: each is opened from its
// console command, changed through its controls and confirmed, and then a
// real client on the loopback address meets the changed rule (python's
// smtplib, a bare socket, the remote-configuration test client).
#include "server/console/tests/console_gui_fixture.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <unistd.h>

#include "editors/settings/alias_editor.h"
#include "editors/settings/auto_response_editor.h"
#include "editors/settings/catalog_editor.h"
#include "editors/settings/ip_cache_editor.h"
#include "editors/settings/no_cache_editor.h"
#include "editors/settings/security_settings.h"
#include "editors/settings/ip_shield_editor.h"
#include "editors/settings/misc_options_editor.h"
#include "editors/settings/pop_before_send_editor.h"
#include "editors/settings/qnconfig_settings.h"
#include "editors/settings/priority_mail_editor.h"
#include "editors/settings/relay_editor.h"
#include "editors/settings/roundfetch_freq.h"
#include "editors/settings/scheduler_editor.h"
#include "editors/settings/settings_editors.h"
#include "editors/settings/spam_blocker_editor.h"
#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "editors/settings/security_settings.h"
#include "platform/ini.h"
#include "editors/settings/translation_editor.h"
#include "platform/process.h"
#include "server/router/router_hooks.h"
#include "server/console/menus.h"
#include "server/schedule/scheduler.h"
#include "server/sessions/ip_cache.h"
#include "server/console/console_commands.h"
#include "server/policy/relay_rules.h"

namespace qn_gui {
namespace {

// Concatenates the step lists in argument order. The whole list is built before Run plays the
// first step, so whatever a helper reads while building, such as smtpPort_ or a port pasted into a
// script, must already have its final value. Only the bodies of Do and Wait see later changes.
std::vector<Step> Join(std::vector<std::vector<Step>> parts) {
    std::vector<Step> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Fixture for tests that change a setting in an editor and then check the running server. Its
// helpers return step lists instead of acting at once. A test joins them into one sequence: wait
// for the server, talk to it, edit, confirm, talk again. Every client started this way reports
// through its own result file.
class SettingsEngine : public ConsoleGui {
protected:
    void SetUp() override {
        ConsoleGui::SetUp();
        qn::RegisterSettingsEditors();
    }

    // Runs a python client whose last act writes its findings to a file; the
    // steps end once it has, handing the findings to check.
    std::vector<Step> Client(const std::string& code, std::function<void(const std::string&)> check) {
        // The counter gives every client of a test its own file (client1.out, client2.out), so a
        // later client cannot be judged by an earlier one's findings. The name is fixed when the
        // steps are built, not when they run.
        const std::string out = appDir_ + "client" + std::to_string(++clients_) + ".out";
        // Starting and polling happen in separate steps that outlive this call, so the process
        // object is shared between their closures and lives as long as they do.
        auto proc = std::make_shared<plat::Process>();
        return {Do([proc, code, out] {
                    plat::ProcessOptions o;
                    o.out = plat::StdStream::Null;
                    // The script is prefixed with an assignment of OUT, which is how the Python
                    // code knows where to write. The path goes between single quotes, so it must
                    // hold neither a quote nor a backslash. The next step polls for the end of the
                    // process without blocking, and only then is the file read, so a half-written
                    // answer is not taken. A script that dies before writing yields "<no answer>".
                    ASSERT_TRUE(proc->Start({"/usr/bin/python3", "-c", "OUT = '" + out + "'\n" + code}, o));
                }),
                Wait([proc] { return proc->Wait(0); }),
                Do([out, check] { check(plat::ReadFile(out).value_or("<no answer>")); })};
    }
    // MAIL and RCPT codes ("250 550") of one SMTP dialogue, or "closed".
    std::vector<Step> Smtp(const std::string& from, const std::string& to,
                           std::function<void(const std::string&)> check) {
        // RCPT is sent only when MAIL got 250; otherwise its code is recorded as 0, so a sender
        // refused with 553 reads "553 0". No DATA follows, so no message enters the server. A
        // connection that ends before the greeting, or is refused outright, raises one of the two
        // caught exceptions and reads "closed".
        return Client("import smtplib\n"
                      "try:\n"
                      "    s = smtplib.SMTP('127.0.0.1', " + std::to_string(smtpPort_) + ", timeout=30)\n"
                      "    s.ehlo('client.test')\n"
                      "    m = s.mail('" + from + "')[0]\n"
                      "    r = s.rcpt('" + to + "')[0] if m == 250 else 0\n"
                      "    s.rset(); s.quit()\n"
                      "    res = '%d %d' % (m, r)\n"
                      "except (smtplib.SMTPServerDisconnected, ConnectionError):\n"
                      "    res = 'closed'\n"
                      "open(OUT, 'w').write(res)\n",
                      std::move(check));
    }
    // Opens the editor by its console command and waits for its window.
    std::vector<Step> Open(int command, const std::string& caption) {
        return {Do([this, command] { console_->OnCommand(command); }),
                Wait([caption] { return FindDialog(caption) != nullptr; })};
    }
    // Clicks OK and waits until no dialog with this caption is left. An editor that rejects its
    // input and stays open therefore holds the sequence here.
    static std::vector<Step> Confirm(const std::string& caption) {
        return {Do([caption] { FindDialog(caption)->Click(ui::IDOK); }),
                Wait([caption] { return FindDialog(caption) == nullptr; })};
    }
    // Looks the dialog up anew at each call and dereferences it unchecked, so it may be used only
    // after a step such as Open has waited for the window and before one that waits for its end.
    static ui::Dialog& Dlg(const std::string& caption) { return *FindDialog(caption); }
    // The security sheet's command opens it on its own page.
    std::vector<Step> OpenSecurity(int command, int page) {
        // Waiting for the sheet alone would not do: the following steps dereference the page
        // through SecurityPage, so the page must be the current one and its object must exist.
        return {Do([this, command] { console_->OnCommand(command); }), Wait([page] {
                    ui::PropertySheet* s = FindSheet(kSecurity);
                    return s && s->CurrentPage() == page && s->Page(page);
                })};
    }
    static ui::Dialog& SecurityPage(int page) { return *FindSheet(kSecurity)->Page(page); }
    static std::vector<Step> ConfirmSecurity() {
        return {Do([] { FindSheet(kSecurity)->Click(ui::IDOK); }),
                Wait([] { return FindSheet(kSecurity) == nullptr; })};
    }
    static constexpr const char* kSecurity = "Security Settings";

    int clients_ = 0;
};

// Both addresses lie outside d.test, so accepting the recipient means relaying. The same dialogue
// runs three times: without a rule, with the client's address listed, and after the entry was
// removed through the editor.
TEST_F(SettingsEngine, RelayRuleLetsAnOutsideSenderRelayAndItsRemovalRefusesItAgain) {
    WriteIni();
    Start();
    const std::string kRelay = "Relay Control";
    std::vector<std::string> answers;
    // Answers are appended as the steps run, so the position in the vector is the position of the
    // Smtp step in the list below.
    auto keep = [&answers](const std::string& a) { answers.push_back(a); };
    ASSERT_TRUE(Run(Join({
        {Wait([&] { return router_->SmtpRunning(); })},
        Smtp("bob@remote.test", "carol@far.test", keep),
        Open(qn::CM_RELAYCONTROL, kRelay),
        {Do([&] {
            // The pattern covers the client, which connects from 127.0.0.1.
            Dlg(kRelay).SetText(qn::kRelayNewIpEdit, "127.0.*.*");
            Dlg(kRelay).Click(qn::kRelayAddIpButton);
        })},
        Confirm(kRelay),
        Smtp("bob@remote.test", "carol@far.test", keep),
        Open(qn::CM_RELAYCONTROL, kRelay),
        {Do([&] {
            ui::ListData ips = Dlg(kRelay).List(qn::kRelayIpList);
            EXPECT_EQ(ips.items, std::vector<std::string>{"127.0.*.*"});
            // The list data is a local copy: marking row 0 has no effect on the dialog until
            // SetList writes the copy back, and the Remove button works on what is selected there.
            ips.selected = {0};
            Dlg(kRelay).SetList(qn::kRelayIpList, ips);
            Dlg(kRelay).Click(qn::kRelayRemoveIpButton);
        })},
        Confirm(kRelay),
        Smtp("bob@remote.test", "carol@far.test", keep),
    }), 120));
    // MAIL gets 250 in all three dialogues; the rule shows in the second number, the RCPT code,
    // which goes from 550 to 250 and back to 550.
    EXPECT_EQ(answers, (std::vector<std::string>{"250 550", "250 250", "250 550"}));
}

// The screen works on the client's address before any SMTP command, so the second dialogue must
// end without a greeting ("closed") instead of with a refusal code. The sender and recipient play
// no part in it.
TEST_F(SettingsEngine, AnAddressRefusedByTheScreenIsRefusedAtConnect) {
    WriteIni();
    Start();
    std::vector<std::string> answers;
    auto keep = [&answers](const std::string& a) { answers.push_back(a); };
    ASSERT_TRUE(Run(Join({
        {Wait([&] { return router_->SmtpRunning(); })},
        Smtp("bob@remote.test", "alice@d.test", keep),
        OpenSecurity(qn::CM_IPSCREENING, qn::kSecurityScreenPage),
        {Do([&] {
            ui::Dialog& d = SecurityPage(qn::kSecurityScreenPage);
            d.SetText(qn::kScreenRemoteEdit, "127.0.0.*");
            d.Click(qn::kScreenCanNotConnect);
            d.Click(qn::kScreenAddButton);
        })},
        ConfirmSecurity(),
        Smtp("bob@remote.test", "alice@d.test", keep),
    }), 120));
    // An ASSERT leaves the test when it fails, so the indexing below cannot run past the end if a
    // client step did not report.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_NE(answers[0], "closed");
    EXPECT_EQ(answers[1], "closed");
    // A connection can break for other reasons as well; the log line ties this one to the screen.
    EXPECT_NE(LogFile().find("IP screen settings will not allow this connection."), std::string::npos);
}

TEST_F(SettingsEngine, ASuppressedSenderIsRefused) {
    WriteIni();
    Start();
    std::vector<std::string> answers;
    auto keep = [&answers](const std::string& a) { answers.push_back(a); };
    ASSERT_TRUE(Run(Join({
        {Wait([&] { return router_->SmtpRunning(); })},
        Smtp("Bob@Spam.test", "alice@d.test", keep),
        OpenSecurity(qn::CM_ADDRESSSUPPRESSION, qn::kSecuritySuppressPage),
        {Do([&] {
            ui::Dialog& d = SecurityPage(qn::kSecuritySuppressPage);
            d.SetText(qn::kSuppressAddressEdit, "*@spam.test");
            d.Click(qn::kSuppressAddButton);
        })},
        ConfirmSecurity(),
        Smtp("Bob@Spam.test", "alice@d.test", keep),
        Smtp("carol@other.test", "alice@d.test", keep),
    }), 120));
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].substr(0, 3), "250");
    // MAIL itself is refused with 553, so RCPT was not sent and its place holds 0. The other two
    // answers are compared only up to the MAIL code, since this test adds no account for the
    // recipient.
    EXPECT_EQ(answers[1], "553 0");
    EXPECT_EQ(answers[2].substr(0, 3), "250");
}

TEST_F(SettingsEngine, AShieldedDomainIsRefusedFromAnotherAddress) {
    WriteIni();
    Start();
    const std::string kShield = "IP Shielding";
    std::vector<std::string> answers;
    auto keep = [&answers](const std::string& a) { answers.push_back(a); };
    ASSERT_TRUE(Run(Join({
        {Wait([&] { return router_->SmtpRunning(); })},
        Smtp("bob@partner.test", "alice@d.test", keep),
        Open(qn::CM_IPSHIELDING, kShield),
        {Do([&] {
            Dlg(kShield).SetText(qn::kShieldDomainEdit, "partner.test");
            Dlg(kShield).SetText(qn::kShieldIpEdit, "10.0.0.*");
            Dlg(kShield).Click(qn::kShieldAddButton);
        })},
        Confirm(kShield),
        Smtp("bob@partner.test", "alice@d.test", keep),
        Smtp("bob@other.test", "alice@d.test", keep),
    }), 120));
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].substr(0, 3), "250");
    // Only the class of the reply is required: any 5xx code counts as the refusal.
    EXPECT_EQ(answers[1].substr(0, 1), "5");
    EXPECT_EQ(answers[2].substr(0, 3), "250");
}

// The remote-configuration test client's logon: the PASS reply, or "closed"
// when the server hangs up before greeting.
std::string ConfigLogon(int port) {
    // The script borrows the ConfigClient module from the server's own end-to-end tests, so that
    // folder is put at the front of the import path. It is meant to be run through Client, which
    // defines OUT. A hang-up surfaces as EOFError or ConnectionError, and both become "closed".
    return "import sys\n"
           "sys.path.insert(0, '" + std::string(QN_SOURCE_DIR) + "/server/sessions/tests/e2e')\n"
           "from config_client import ConfigClient\n"
           "try:\n"
           "    c = ConfigClient(" + std::to_string(port) + ", timeout=30)\n"
           "    res = c.logon('boss', 'Boss1pass')\n"
           "    c.close()\n"
           "except (EOFError, ConnectionError):\n"
           "    res = 'closed'\n"
           "open(OUT, 'w').write(res)\n";
}

// The same logon is tried twice with only the address list changed in between, so the difference
// in the answers comes from the list and not from the name or password.
TEST_F(SettingsEngine, RemoteConfigurationLetsTheClientLogOnUntilItsAddressIsRemoved) {
    WriteIni();
    Start();
    const int port = std::stoi(plat::IniGetString(appDir_ + "QUILLON.INI", "Ports", "QNconfig", "0"));
    const std::string kConfig = "Remote Configuration";
    std::vector<std::string> answers;
    auto keep = [&answers](const std::string& a) { answers.push_back(a); };
    auto replaceList = [](const std::string& address) {
        ui::Dialog& d = Dlg("Remote Configuration");
        ui::ListData ips = d.List(qn::kCfgIpList);
        ips.selected.clear();
        for (int i = 0; i < static_cast<int>(ips.items.size()); ++i) ips.selected.push_back(i);
        d.SetList(qn::kCfgIpList, ips);
        d.Click(qn::kCfgRemoveButton);
        d.SetText(qn::kCfgNewIpEdit, address);
        d.Click(qn::kCfgAddButton);
    };
    // The service must be off at first, so that the later wait for ConfigRunning shows that
    // confirming the editor started it.
    EXPECT_FALSE(router_->ConfigRunning());
    ASSERT_TRUE(Run(Join({
        Open(qn::CM_REMOTECONFIG, kConfig),
        {Do([&] {
            ui::Dialog& d = Dlg(kConfig);
            EXPECT_EQ(d.List(qn::kCfgIpList).items, std::vector<std::string>{"*.*.*.*"});
            d.Click(qn::kCfgEnableCheck);
            d.SetText(qn::kCfgAdminEdit, "boss");
            d.SetText(qn::kCfgAdminPassword, "Boss1pass");
            d.SetText(qn::kCfgAdminRetype, "Boss1pass");
            d.SetText(qn::kCfgSuperEdit, "helper");
            d.SetText(qn::kCfgSuperPassword, "Help2pass");
            d.SetText(qn::kCfgSuperRetype, "Help2pass");
            replaceList("127.0.0.*");
        })},
        Confirm(kConfig),
        {Wait([&] { return router_->ConfigRunning(); })},
        Client(ConfigLogon(port), keep),
        Open(qn::CM_REMOTECONFIG, kConfig),
        {Do([&] { replaceList("10.0.0.1"); })},
        Confirm(kConfig),
        Client(ConfigLogon(port), keep),
    }), 120));
    EXPECT_EQ(answers, (std::vector<std::string>{"+OK <boss> authorized", "closed"}));
    // A stopped service would refuse the connection and give "closed" too. That it still runs, and
    // that the log names the unauthorized address, shows that the second logon failed because of
    // the list.
    EXPECT_TRUE(router_->ConfigRunning());
    EXPECT_NE(LogFile().find("Unauthorized IP attempting to connect to QNCONFIG port."), std::string::npos);
}

// ---------------------------------------------------------------- mail flow

// A receiving SMTP host (aiosmtpd) on a loopback port that keeps each
// message it is given as a file of its folder.
class Sink {
public:
    // The folder name must end in a slash, since file names are appended to it directly, and it is
    // pasted into a single-quoted Python string. The constructor returns as soon as the process is
    // started; the host accepts mail only once Ready reports true, so a test waits for that before
    // it lets the server send.
    explicit Sink(std::string dir) : dir_(std::move(dir)) {
        fs::create_directories(dir_);
        port_ = plat_test::FreeLoopbackPort();
        // Each message is written under a .tmp name and then renamed to .eml, so a reader that
        // looks only for .eml never meets a half-written one. The numbers are padded to three
        // digits, which makes name order the order of arrival up to 999. The "ready" file appears
        // after the controller has started. The loop ends on a "stop" file, or after 300 seconds
        // if nobody creates one.
        const std::string code =
            "import os, sys, time\n"
            "from aiosmtpd.controller import Controller\n"
            "d = '" + dir_ + "'\n"
            "class H:\n"
            "    n = 0\n"
            "    async def handle_DATA(self, server, session, env):\n"
            "        H.n += 1\n"
            "        p = os.path.join(d, 'm%03d' % H.n)\n"
            "        open(p + '.tmp', 'wb').write(env.content)\n"
            "        os.rename(p + '.tmp', p + '.eml')\n"
            "        return '250 stored'\n"
            "c = Controller(H(), hostname='127.0.0.1', port=" + std::to_string(port_) + ")\n"
            "c.start()\n"
            "open(os.path.join(d, 'ready'), 'w').close()\n"
            "end = time.time() + 300\n"
            "while time.time() < end and not os.path.exists(os.path.join(d, 'stop')): time.sleep(0.05)\n"
            "c.stop()\n";
        plat::ProcessOptions o;
        o.out = plat::StdStream::Null;
        started_ = proc_.Start({"/usr/bin/python3", "-c", code}, o);
    }
    // Creating the "stop" file asks the script to end by itself; it is killed only if it does not
    // do so within the wait. A Sink local to a test is destroyed before the fixture's TearDown, so
    // its folder under the application directory is still there for this file.
    ~Sink() {
        std::ofstream(dir_ + "stop") << "";
        if (started_ && !proc_.Wait(20000)) proc_.Kill();
    }
    bool Ready() const { return fs::exists(dir_ + "ready"); }
    std::uint16_t Port() const { return port_; }
    // Returns the contents of the finished messages, oldest first. A file that cannot be read
    // still counts, as an empty string.
    std::vector<std::string> Messages() const {
        std::vector<std::string> out;
        std::vector<fs::path> names;
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path().extension() == ".eml") names.push_back(e.path());
        // A directory iterator gives no particular order, so the names are sorted to restore the
        // order of arrival.
        std::sort(names.begin(), names.end());
        for (const auto& n : names) out.push_back(plat::ReadFile(n.string()).value_or(""));
        return out;
    }

private:
    std::string dir_;
    std::uint16_t port_ = 0;
    bool started_ = false;
    plat::Process proc_;
};

class MailFlow : public SettingsEngine {
protected:
    // The scheduler clock is set through a free function and not held by this fixture, so a test's
    // clock would otherwise stay in force for the tests that follow.
    void TearDown() override {
        qn::SetSchedulerClock({});
        SettingsEngine::TearDown();
    }
    // Loopback may relay; with a sink, every outgoing message goes to it.
    void Prepare(const Sink* sink = nullptr) {
        // The ini file must be written first, because the entries below are added to it. The tests
        // call Prepare before Start, so the server comes up with these settings.
        WriteIni();
        std::ofstream(appDir_ + "relay.dat") << "%127.0.0.1\r\n";
        const std::string ini = appDir_ + "QUILLON.INI";
        // The sink must have been constructed already, since its port is needed here. Without a
        // sink, mail for other domains has nowhere arranged to go, and the test looks at the queue
        // files instead.
        if (sink) {
            plat::IniWriteString(ini, "Domain", "SpoolAllMail", "Yes");
            plat::IniWriteString(ini, "Domain", "GatewayName", "127.0.0.1");
            plat::IniWriteString(ini, "Domain", "UseMXRecords", "No");
            plat::IniWriteString(ini, "Ports", "SmtpOut", std::to_string(sink->Port()));
        }
    }
    // Hands one message to the server with smtplib; the findings are "sent"
    // or the refusal.
    std::vector<Step> Send(const std::string& from, const std::string& to, const std::string& text) {
        // Turns the text into the inside of a single-quoted Python literal: a line end becomes the
        // four characters \r\n and a quote becomes \'. A raw line break would end the literal too
        // early. A backslash is passed through as it is, so the text must not contain one.
        std::string quoted;
        for (char c : text) {
            if (c == '\r') quoted += "\\r";
            else if (c == '\n') quoted += "\\n";
            else if (c == '\'') quoted += "\\'";
            else quoted += c;
        }
        // A refusal raises an exception in sendmail, whose text becomes the result, so a failed
        // expectation shows the server's reason. "sent" means only that the server took the
        // message; delivery happens later, which is why the tests then wait for files.
        return Client("import smtplib\n"
                      "try:\n"
                      "    s = smtplib.SMTP('127.0.0.1', " + std::to_string(smtpPort_) + ", timeout=30)\n"
                      "    s.sendmail('" + from + "', ['" + to + "'], '" + quoted + "')\n"
                      "    s.quit()\n"
                      "    res = 'sent'\n"
                      "except Exception as e:\n"
                      "    res = repr(e)\n"
                      "open(OUT, 'w').write(res)\n",
                      [](const std::string& r) { EXPECT_EQ(r, "sent"); });
    }
    // Lists the files of a folder under the application directory by extension, as sorted full
    // paths. Names are lowered before comparing, so "A1.MSG" matches ".msg"; the extension passed
    // in must therefore be lower case. A file named only ".msg" is left out, because the name must
    // be longer than the extension.
    std::vector<std::string> Files(const std::string& sub, const std::string& ext = ".msg") {
        std::vector<std::string> out;
        // With an error code the iterator does not throw for a folder that does not exist yet; the
        // result is then simply empty, which lets a Wait poll for a folder the server has still to
        // create.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(appDir_ + sub, ec)) {
            std::string name = e.path().filename().string();
            std::string lower = name;
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (lower.size() > ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0)
                out.push_back(e.path().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // The server may move or delete a file between the listing and this read. Such a file counts
    // as empty instead of failing the test.
    bool AnyHolds(const std::vector<std::string>& files, const std::string& part) {
        for (const std::string& f : files)
            if (plat::ReadFile(f).value_or("").find(part) != std::string::npos) return true;
        return false;
    }
    // Opening the stream creates the file, or empties an existing one, and the temporary closes it
    // at the end of the statement.
    void Touch(const std::string& name) { std::ofstream(appDir_ + name) << ""; }
    // Selects the row that starts with the prefix. If several do, the last one wins, and if none
    // does, the old selection stays, so the prefix must single out one row. NotifyChanged then
    // tells the dialog about the change, as the selection was set from code.
    static void Choose(ui::Dialog& d, int id, const std::string& prefix) {
        ui::ListData list = d.List(id);
        for (std::size_t i = 0; i < list.items.size(); ++i)
            if (list.items[i].rfind(prefix, 0) == 0) list.selected = {static_cast<int>(i)};
        d.SetList(id, list);
        d.NotifyChanged(id);
    }
};

// Covers two ways an alias comes about: one with full addresses added in the editor, and one
// already in the file as a bare name without a domain. Both messages must reach alice's mailbox.
TEST_F(MailFlow, AnAliasAddedInTheEditorDeliversToItsTargetAndSoDoesABareNameOfTheFile) {
    Prepare();
    // The file is written before Start and holds a comment and a bare name, so that saving from
    // the editor has something of the user's to preserve.
    std::ofstream(appDir_ + "alias.dat") << "# written by hand\r\ncrew = alice\r\n";
    Start();
    AddAccount(appDir_, "alice");
    const std::string kAliases = "Alias Editor";
    const std::string box = "USERS/d.test/alice/";
    ASSERT_TRUE(Run(Join({
        {Wait([&] { return router_->SmtpRunning(); })},
        Open(qn::CM_ADDRESSALIASES, kAliases),
        {Do([&] {
            Dlg(kAliases).SetText(qn::kAliasTextEdit, "team@d.test");
            Dlg(kAliases).SetText(qn::kAliasActualCombo, "alice@d.test");
            Dlg(kAliases).Click(qn::kAliasAddButton);
        })},
        Confirm(kAliases),
        Send("bob@remote.test", "team@d.test", "Subject: for the team\r\n\r\nHello team.\r\n"),
        Send("bob@remote.test", "crew@d.test", "Subject: for the crew\r\n\r\nHello crew.\r\n"),
        {Wait([&] { return AnyHolds(Files(box), "for the team") && AnyHolds(Files(box), "for the crew"); })},
    }), 120));
    // The whole file is compared: the comment and the bare "crew" line must survive unchanged and
    // in place, with the new alias appended after them.
    EXPECT_EQ(plat::ReadFile(appDir_ + "alias.dat").value_or(""),
              "# written by hand\r\ncrew = alice\r\nteam@d.test = alice@d.test\r\n");
}

// Both messages carry the header X-Urgency, but only one has the value the rule asks for. No sink
// is set up, so the mail can be examined in the remote queue.
TEST_F(MailFlow, PriorityRuleQueuesAMatchingMessageAheadOfNormalMail) {
    Prepare();
    Start();
    AddAccount(appDir_, "alice");
    const std::string kPriority = "Priority Mail";
    std::vector<std::string> queued;
    ASSERT_TRUE(Run(Join({
        {Wait([&] { return router_->SmtpRunning(); })},
        Open(qn::CM_PRIORITYMAIL, kPriority),
        {Do([&] {
            ui::Dialog& d = Dlg(kPriority);
            d.SetText(qn::kPriorityHeaderEdit, "X-Urgency");
            d.SetText(qn::kPriorityValueEdit, "now");
            // The click must leave substring matching off: "now or later" contains "now" and is
            // still expected to travel as normal mail. "NOW" has to match, so case does not count.
            d.Click(qn::kPrioritySubstringCheck);
            d.Click(qn::kPriorityAddButton);
        })},
        Confirm(kPriority),
        Send("alice@d.test", "bob@far.test", "X-Urgency: NOW\r\nSubject: urgent one\r\n\r\nQuick.\r\n"),
        Send("alice@d.test", "bob@far.test", "X-Urgency: now or later\r\nSubject: normal one\r\n\r\nSlow.\r\n"),
        {Wait([&] { return (queued = Files("REMOTEQ")).size() == 2; })},
    }), 120));
    // The queue file's name carries its priority after the two-letter prefix.
    for (const std::string& f : queued) {
        const std::string name = fs::path(f).filename().string();
        const bool urgent = AnyHolds({f}, "urgent one");
        // The two digits after the prefix are "10" for the message that met the rule and "50" for
        // the other.
        EXPECT_EQ(name.substr(2, 2), urgent ? "10" : "50") << name;
    }
    ASSERT_EQ(queued.size(), 2u);
    // Files returns sorted names, and with equal prefixes "10" comes before "50", so the urgent
    // message stands first although the order of arrival is not considered.
    EXPECT_TRUE(AnyHolds({queued[0]}, "urgent one")) << "priority mail sorts first";
}

TEST_F(MailFlow, ATranslatedHeaderArrivesTranslatedAndTheBodyDoesNot) {
    // The sink comes before Prepare, which needs its port, and before Start, so the outgoing
    // connection finds its target. The later steps wait until the message lies in REMOTEQ before
    // they touch PROCNOW.SEM; a run started sooner could find the queue empty.
    Sink sink(appDir_ + "sink/");
    Prepare(&sink);
    Start();
    AddAccount(appDir_, "alice");
    const std::string kTranslation = "Header Translation";
    std::vector<std::string> got;
    ASSERT_TRUE(Run(Join({
        {Wait([&] { return router_->SmtpRunning() && sink.Ready(); })},
        Open(qn::CM_HEADERTRANSLATION, kTranslation),
        {Do([&] {
            ui::Dialog& d = Dlg(kTranslation);
            d.SetText(qn::kTranslationOriginalEdit, "@d.test");
            d.SetText(qn::kTranslationNewEdit, "@public.test");
            d.Click(qn::kTranslationAddButton);
        })},
        Confirm(kTranslation),
        Send("alice@d.test", "bob@far.test",
             "From: Alice <alice@d.test>\r\nTo: bob@far.test\r\nSubject: status\r\n\r\nWrite to alice@d.test.\r\n"),
        {Wait([&] { return Files("REMOTEQ").size() == 1; }), Do([&] { Touch("PROCNOW.SEM"); }),
         Wait([&] { return !(got = sink.Messages()).empty(); })},
    }), 120));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("From: Alice <alice@public.test>"), std::string::npos) << got[0];
    EXPECT_EQ(got[0].find("From: Alice <alice@d.test>"), std::string::npos) << got[0];
    // The same address appears in the body on purpose; it must arrive as it was written.
    EXPECT_NE(got[0].find("Write to alice@d.test."), std::string::npos) << got[0];
}

TEST_F(MailFlow, AScheduledEntryRunsTheRemoteQueueAtItsTime) {
    // The scheduler's clock is the test's: 10:00 today, then 10:29 and 10:30.
    std::time_t real = std::time(nullptr);
    // The test takes today's date from the real clock and changes only the time of day, so weekday
    // and date stay consistent with each other.
    std::tm at{};
    localtime_r(&real, &at);
    // The lambda works on its own copy of the date, which leaves the outer tm_wday untouched for
    // the uses below. Setting tm_isdst to -1 makes mktime work out daylight saving time for the
    // chosen hour.
    auto clockAt = [at](int hour, int minute) mutable {
        at.tm_hour = hour;
        at.tm_min = minute;
        at.tm_sec = 0;
        at.tm_isdst = -1;
        return std::mktime(&at);
    };
    // The clock function given to the scheduler and the steps below share this one value, so
    // assigning to it moves the scheduler's time. It is set before Start, so the engine runs on
    // the test's time from the beginning.
    auto now = std::make_shared<std::time_t>(clockAt(10, 0));
    qn::SetSchedulerClock([now] { return *now; });
    const std::string today = qn::kWeekdayNames[at.tm_wday];

    Sink sink(appDir_ + "sink/");
    Prepare(&sink);
    Start();
    AddAccount(appDir_, "alice");
    const std::string kScheduler = "Send/Receive Scheduler";
    std::vector<std::string> got;
    ASSERT_TRUE(Run(Join({
        {Wait([&] { return router_->SmtpRunning() && sink.Ready(); })},
        Open(qn::CM_SCHEDULER, kScheduler),
        {Do([&] {
            ui::Dialog& d = Dlg(kScheduler);
            d.Click(qn::kSchedRouterWndCheck);   // the schedule decides
            // The weekday check boxes have descending ids from Sunday on, while tm_wday counts up
            // from Sunday as 0. On a Wednesday, tm_wday is 3 and the id is Sunday's less 3.
            d.Click(qn::kSchedSundayCheck - at.tm_wday);
            Choose(d, qn::kSchedHourCombo, "10");
            d.SetText(qn::kSchedMinuteCombo, "30");
            d.Click(qn::kSchedAddButton);
            EXPECT_EQ(d.List(qn::kSchedList).items, std::vector<std::string>{today + " at 10:30"});
        })},
        Confirm(kScheduler),
        Send("alice@d.test", "bob@far.test", "Subject: on schedule\r\n\r\nAt half past.\r\n"),
        {Wait([&] { return Files("REMOTEQ").size() == 1; }),
         Do([&, now] {
             *now = clockAt(10, 29);
             // The tick is called directly, so the test does not have to sit through real minutes.
             // At 10:29 it must leave the message in the queue and log no run.
             router_->Schedule()->MinuteTick();
             // Nothing is due yet: the message waits.
             EXPECT_EQ(Files("REMOTEQ").size(), 1u);
             EXPECT_EQ(LogFile().find("[SCHEDULER] Scheduled/actual mail run"), std::string::npos);
             *now = clockAt(10, 30);
             // Now the clock equals the entry's time, so this tick starts the run that brings the
             // message to the sink.
             router_->Schedule()->MinuteTick();
         }),
         Wait([&] { return !(got = sink.Messages()).empty(); })},
    }), 120));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("Subject: on schedule"), std::string::npos);
    // The log is flushed first, so that the line looked for next is in the file and not still in a
    // buffer.
    router_->Log().File()->Flush();
    // The line gives the scheduled time and the actual time; they are the same here because the
    // tick came at 10:30 on the test's clock.
    EXPECT_NE(LogFile().find("[SCHEDULER] Scheduled/actual mail run: " + today + " at 10:30/10:30"), std::string::npos);
    const std::string schedule = plat::ReadFile(appDir_ + "SCHEDULE.DAT").value_or("");
    // The click on the router window box must be saved as 0, and the one entry must be stored
    // under index 0.
    EXPECT_NE(schedule.find("RouterWnd=0\r\n"), std::string::npos) << schedule;
    EXPECT_NE(schedule.find("Time0=" + today + " at 10:30\r\n"), std::string::npos) << schedule;
}

// Two messages go to bob: a plain one that must be answered and one marked "Precedence: bulk" that
// must not. The answer travels back to alice through the local queue in more than one run, each
// requested by touching PROCLOC.SEM.
TEST_F(MailFlow, AnAutoResponderSetInTheEditorAnswersOnceAndNotBulkMail) {
    Prepare();
    // Sender and recipient are both accounts of this server, so answers to local senders must be
    // switched on, and this happens before Start.
    plat::IniWriteString(appDir_ + "QUILLON.INI", "AutoResp", "LocalResponse", "Yes");
    std::ofstream(appDir_ + "away.rsp") << "# bob is away\r\n%SetSubject%=Away: $SUBJECT$\r\nBob is away.\r\n";
    Start();
    AddAccount(appDir_, "alice");
    AddAccount(appDir_, "bob");
    const std::string kResponders = "Auto Responders";
    const std::string popPort = plat::IniGetString(appDir_ + "QUILLON.INI", "Ports", "PopIn", "");
    std::string subjects;
    ASSERT_TRUE(Run(Join({
        {Wait([&] { return router_->SmtpRunning(); })},
        Open(qn::CM_AUTORESPONDERS, kResponders),
        {Do([&] {
            ui::Dialog& d = Dlg(kResponders);
            Choose(d, qn::kRespAccountCombo, "bob@d.test");
            d.SetText(qn::kRespFileEdit, "away.rsp");
        })},
        Confirm(kResponders),
        Send("alice@d.test", "bob@d.test", "From: alice@d.test\r\nSubject: lunch\r\n\r\nAt noon?\r\n"),
        Send("alice@d.test", "bob@d.test", "From: alice@d.test\r\nPrecedence: bulk\r\nSubject: newsletter\r\n\r\nNews.\r\n"),
        // New accounts hold their welcome messages too.
        {Wait([&] {
             const auto box = Files("USERS/d.test/bob/");
             return AnyHolds(box, "Subject: lunch") && AnyHolds(box, "Subject: newsletter");
         }),
         // The answers are RAW files: the next runs turn them into mail.
         Do([&] { Touch("PROCLOC.SEM"); }),
         Wait([&] { return AnyHolds(Files("USERS/d.test/alice/"), "Away: lunch"); }),
         Do([&] { Touch("PROCLOC.SEM"); }),
         Wait([&] { return !fs::exists(appDir_ + "PROCLOC.SEM"); })},
        Client("import poplib, email\n"
               "b = poplib.POP3('127.0.0.1', " + popPort + ", timeout=30)\n"
               "b.user('alice'); b.pass_('secret1')\n"
               "subjects = []\n"
               "for n in range(1, len(b.list()[1]) + 1):\n"
               "    m = email.message_from_bytes(b'\\r\\n'.join(b.retr(n)[1]))\n"
               "    if m.get('Subject', '').startswith('Away'): subjects.append(m.get('Subject'))\n"
               "b.quit()\n"
               "open(OUT, 'w').write('|'.join(subjects))\n",
               [&](const std::string& r) { subjects = r; }),
    }), 120));
    // The client reads alice's whole mailbox by POP and joins every subject that starts with
    // "Away". A second answer to the same message, or one to the newsletter, would appear after a
    // "|". Before that, the last steps request one more queue run and wait until its semaphore
    // file is gone, so that a surplus answer has had its turn.
    EXPECT_EQ(subjects, "Away: lunch");
    // Only the bare name was typed into the editor, yet the full, resolved path is expected in the
    // file, hence the canonical form for the comparison.
    const std::string script = fs::canonical(appDir_ + "away.rsp").string();
    EXPECT_EQ(plat::IniGetString(appDir_ + "autoresp.dat", "bob@d.test", "MailBackFile", ""), script);
}

// Builds a catalog with one file in the editor, then asks for that file by mail and unpacks the
// answer from alice's mailbox. The request differs from the catalog on purpose: "sales" for
// "Sales", "SECRET" for "Secret" and "rep" for "report", so matching must ignore case and accept a
// shortened file name.
TEST_F(MailFlow, ACatalogMadeInTheEditorAnswersAMailedGetWithItsFile) {
    Prepare();
    fs::create_directories(appDir_ + "files");
    std::ofstream(appDir_ + "files/report.txt") << "quarterly figures 42\n";
    Start();
    AddAccount(appDir_, "alice");
    {
        // The server's own account, found by its full name, takes the command mail.
        const qn::UserDbApi& db = qn::UserDb();
        // The record is set to the library's defaults first and only then filled in. Each snprintf
        // is limited to the size of its field, so an overlong value is cut and still terminated.
        QN_UserRecord rec{};
        db.QN_InitUserInfo(&rec);
        const std::string dir = appDir_ + "USERS/d.test/Quillon/";
        fs::create_directories(dir);
        std::snprintf(rec.Mailbox, sizeof rec.Mailbox, "Quillon");
        std::snprintf(rec.Domain, sizeof rec.Domain, "d.test");
        std::snprintf(rec.FullName, sizeof rec.FullName, "Quillon");
        std::snprintf(rec.Password, sizeof rec.Password, "secret1");
        std::snprintf(rec.MailDir, sizeof rec.MailDir, "%s", dir.c_str());
        // Zero is the success result. Without this account the command mail would have no
        // recipient, so the test ends here if adding it fails.
        ASSERT_EQ(db.QN_AddUser(&rec, QN_ADD_NO_CHECKS), 0);
    }
    const std::string kCatalog = "Catalog Editor", kAddFile = "Add File To Catalog";
    const std::string report = appDir_ + "files/report.txt";
    // Stands in for the user's choice in the file dialog, so the Browse button gets this path at
    // once. The closure holds its own copy of the path.
    ui::Tk().fileDialogOverride = [report](const std::string&) { return std::optional<std::string>(report); };
    std::string found;
    ASSERT_TRUE(Run(Join({
        {Wait([&] { return router_->SmtpRunning(); })},
        Open(qn::CM_NEWCATALOG, kCatalog),
        {Do([&] { Dlg(kCatalog).Click(qn::kCatalogBrowseButton); }),
         Wait([&] { return FindDialog(kAddFile) != nullptr; }),
         Do([&] {
             Dlg(kAddFile).SetText(qn::kMagicNameEdit, "report");
             Dlg(kAddFile).Click(ui::IDOK);
         }),
         Wait([&] { return FindDialog(kAddFile) == nullptr; }),
         Do([&] {
             Dlg(kCatalog).SetText(qn::kCatalogNameEdit, "Sales");
             Dlg(kCatalog).SetText(qn::kCatalogPassEdit, "Secret");
         })},
        Confirm(kCatalog),
        Send("alice@d.test", "Quillon@d.test",
             "From: alice@d.test\r\nSubject: files please\r\n\r\nGet <sales, SECRET, rep>\r\n"),
        // The command mail, its RAW answer and that answer's delivery each
        // wait for a queue run.
        {Wait([&] {
            // This condition acts as well as tests: at each poll it requests another queue run,
            // but only after the previous request was taken. Several runs are needed, and how many
            // depends on when each piece of mail reaches its queue.
            if (!fs::exists(appDir_ + "PROCNOW.SEM")) Touch("PROCNOW.SEM");
            return AnyHolds(Files("USERS/d.test/alice/"), "Requested file: report.txt");
        })},
        Client("import email, glob\n"
               "res = ''\n"
               "for f in sorted(glob.glob('" + appDir_ + "USERS/d.test/alice/*')):\n"
               "    m = email.message_from_bytes(open(f, 'rb').read())\n"
               "    if m.get('Subject', '') != 'Requested file: report.txt': continue\n"
               "    res += m.get('To', '') + '|'\n"
               "    for part in m.walk():\n"
               "        if part.get_filename():\n"
               "            res += part.get_filename() + '|' + part.get_payload(decode=True).decode()\n"
               "open(OUT, 'w').write(res)\n",
               [&](const std::string& r) { found = r; }),
    }), 180));
    // The override belongs to the shared toolkit object, so it is taken back once the dialogs are
    // done.
    ui::Tk().fileDialogOverride = {};
    // The catalog's name became the file name. The password stands on the first line, followed by
    // the request name and the path, which is stored relative to the application directory.
    EXPECT_EQ(plat::ReadFile(appDir_ + "Sales.cat").value_or(""), "Secret\r\nreport, files/report.txt\r\n");
    EXPECT_NE(found.find("alice@d.test|"), std::string::npos) << found;
    // The attachment is decoded by the client, so this compares the original contents of the file,
    // not its encoding in the mail.
    EXPECT_NE(found.find("report.txt|quarterly figures 42\n"), std::string::npos) << found;
}

TEST_F(SettingsEngine, TheIpCacheNoCacheButtonEditsTheListTheLiveCacheFollows) {
    WriteIni();
    Start();
    const std::string kCache = "IP Cache", kNoCache = "NoCache Settings";
    // Asks the rule of the live cache, not the file. It gives false while there is no cache or no
    // rule is installed, which is why both are tested before the call.
    auto neverCached = [this](const std::string& host) {
        const qn::LiveIpCache* cache = router_->IpCache();
        return cache && cache->rules.noCache && cache->rules.noCache(host);
    };
    // Starts as true so that the later EXPECT_FALSE fails if the step that takes the real value
    // did not run.
    bool before = true;
    ASSERT_TRUE(Run(Join({
        {Wait([&] { return router_->SmtpRunning(); }), Do([&] { before = neverCached("never.test"); })},
        Open(qn::CM_IPCACHE, kCache),
        {Do([&] { Dlg(kCache).Click(qn::kCacheNoCacheButton); }),
         Wait([&] { return FindDialog(kNoCache) != nullptr; }),
         Do([&] {
             Dlg(kNoCache).SetText(qn::kNoCacheEntryEdit, "never.test");
             Dlg(kNoCache).Click(qn::kNoCacheAddButton);
         })},
        Confirm(kNoCache),
        Confirm(kCache),
    }), 120));
    EXPECT_FALSE(before);
    // The server was not restarted, so a true answer means the running cache picked up the edited
    // list.
    EXPECT_TRUE(neverCached("never.test"));
    // The name in the settings may differ in case from the file on disk, so the path is resolved
    // without regard to case before reading.
    EXPECT_NE(plat::ReadFile(plat::ResolveNoCase(appDir_ + router_->GetSetup().GetFilesNoCache())).value_or("").find(
                  "never.test"),
              std::string::npos);
}

// A python helper that serves one loopback socket and writes its port first.
class Peer {
public:
    // The script gets PORTFILE and OUT as its first two lines. It is expected to write its port,
    // followed by a line end, to the first file and its findings to the second. Both names are
    // built from the helper's name, so two helpers in one folder need different names.
    Peer(const std::string& dir, const std::string& name, const std::string& code) : portFile_(dir + name + ".port") {
        out = dir + name + ".out";
        plat::ProcessOptions o;
        o.out = plat::StdStream::Null;
        started_ = proc_.Start({"/usr/bin/python3", "-c",
                                "PORTFILE = '" + portFile_ + "'\nOUT = '" + out + "'\n" + code}, o);
    }
    ~Peer() {
        // Wait(0) only asks whether the helper has ended. One that is still serving is killed,
        // since it has no other signal to stop.
        if (started_ && !proc_.Wait(0)) proc_.Kill();
    }
    // Bounded: the helper starts in well under a second, the bound is generous.
    int Port() {
        // Up to 600 tries with a pause of 100 ms give a limit of one minute. A helper that could
        // not be started skips the loop, and both cases return 0, which the callers check for.
        for (int i = 0; started_ && i < 600; ++i) {
            // The line end marks the number as complete: if only "531" of "53124" were in the
            // file, it would be taken for a port without this check.
            if (auto text = plat::ReadFile(portFile_); text && !text->empty() && text->back() == '\n')
                return std::atoi(text->c_str());
            ::usleep(100 * 1000);
        }
        return 0;
    }
    // The POP script writes its findings just before it exits, so once this is true that file can
    // be read.
    bool Ended() { return proc_.Wait(0); }
    std::string out;

private:
    std::string portFile_;
    plat::Process proc_;
    bool started_ = false;
};

// The same dialogue runs before and after the threshold is raised above the free space. The disk
// settings are a dialog of their own, opened from the options dialog, so both have to be
// confirmed, the inner one first.
TEST_F(SettingsEngine, DiskThresholdAboveTheFreeSpaceRefusesNewMailWith452) {
    WriteIni();
    Start();
    const std::string kMisc = "Miscellaneous Options", kDisk = "Disk Space Monitoring";
    std::vector<std::string> answers;
    auto keep = [&answers](const std::string& a) { answers.push_back(a); };
    ASSERT_TRUE(Run(Join({
        {Wait([&] { return router_->SmtpRunning(); })},
        Smtp("bob@remote.test", "alice@d.test", keep),
        Open(qn::CM_MISCOPTIONS, kMisc),
        {Do([&] { Dlg(kMisc).Click(qn::kMiscDiskButton); }),
         Wait([&] { return FindDialog(kDisk) != nullptr; }),
         Do([&] {
             ui::Dialog& d = Dlg(kDisk);
             // A click toggles the box, so it is clicked only when the check is off.
             if (!d.Checked(qn::kDiskCheckCheck)) d.Click(qn::kDiskCheckCheck);
             // About a terabyte: more than the test machine has free.
             d.SetText(qn::kDiskWarnThresholdEdit, "999999999");
             d.Click(ui::IDOK);
         }),
         Wait([&] { return FindDialog(kDisk) == nullptr; })},
        Confirm(kMisc),
        Smtp("bob@remote.test", "alice@d.test", keep),
    }), 120));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].substr(0, 3), "250");
    // 452 is a temporary refusal and already answers MAIL, so RCPT was not sent and counts as 0.
    EXPECT_EQ(answers[1], "452 0");
    EXPECT_EQ(plat::IniGetString(appDir_ + "QUILLON.INI", "Disk", "LowDiskThreshold", ""), "999999999");
}

TEST_F(SettingsEngine, SpamBlockerEntryRefusesTheListedSender) {
    Peer dns(appDir_, "dns",
             "import socket, dnslib\n"
             "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
             "s.bind(('127.0.0.1', 0))\n"
             "open(PORTFILE, 'w').write('%d\\n' % s.getsockname()[1])\n"
             "s.settimeout(120)\n"
             "while True:\n"
             "    try:\n"
             "        data, peer = s.recvfrom(600)\n"
             "    except socket.timeout:\n"
             "        break\n"
             "    q = dnslib.DNSRecord.parse(data)\n"
             "    r = q.reply()\n"
             "    name = str(q.q.qname).rstrip('.').lower()\n"
             "    if name == '1.0.0.127.bl.test' and q.q.qtype == dnslib.QTYPE.A:\n"
             "        r.add_answer(dnslib.RR(q.q.qname, dnslib.QTYPE.A, rdata=dnslib.A('127.0.0.2'), ttl=60))\n"
             "    else:\n"
             "        r.header.rcode = dnslib.RCODE.NXDOMAIN\n"
             "    s.sendto(r.pack(), peer)\n");
    // Waits for the helper's port, which has to be known before the ini file can name it.
    const int port = dns.Port();
    ASSERT_GT(port, 0) << "no test DNS server (python3-dnslib)";
    WriteIni();
    const std::string ini = appDir_ + "QUILLON.INI";
    // Directs the server's look-ups to the helper instead of its own choice of DNS server. This
    // must be in the file before Start.
    plat::IniWriteString(ini, "Domain", "UseInternalDnsServer", "No");
    plat::IniWriteString(ini, "Domain", "DnsServer", "127.0.0.1");
    plat::IniWriteString(ini, "Ports", "Dns", std::to_string(port));
    Start();
    const std::string kSpam = "Spam Blocker", kExceptions = "Spam Blocker Exceptions";
    std::vector<std::string> answers;
    // Unlike Smtp, this keeps the text of the EHLO reply, because the configured message is part
    // of what is checked. The inner try covers a server that hangs up after refusing: the reply is
    // already recorded then, and a failing QUIT must not replace it with "closed". The vector is
    // captured by reference and must outlive the run.
    auto ehlo = [&](std::vector<std::string>& to) {
        return Client("import smtplib\n"
                      "try:\n"
                      "    s = smtplib.SMTP('127.0.0.1', " + std::to_string(smtpPort_) + ", timeout=60)\n"
                      "    c, m = s.ehlo('client.test')\n"
                      "    res = '%d %s' % (c, m.decode(errors='replace'))\n"
                      "    try:\n"
                      "        s.quit()\n"
                      "    except Exception:\n"
                      "        pass\n"
                      "except (smtplib.SMTPServerDisconnected, ConnectionError):\n"
                      "    res = 'closed'\n"
                      "open(OUT, 'w').write(res)\n",
                      [&to](const std::string& a) { to.push_back(a); });
    };
    ASSERT_TRUE(Run(Join({
        {Wait([&] { return router_->SmtpRunning(); })},
        ehlo(answers),
        Open(qn::CM_SPAMBLOCKER, kSpam),
        {Do([&] { Dlg(kSpam).Click(qn::kSpamEnableCheck); }),
         Wait([] { return BoxShows("WARNING:  Use of the Spam Blocker feature"); }),
         Do([] { ui::Tk().AnswerMessageBox(ui::IDOK); }),
         Do([&] {
             // These fields are filled only after the warning raised by the enable box has been
             // answered in the steps before.
             Dlg(kSpam).SetText(qn::kSpamNewHostEdit, "bl.test");
             Dlg(kSpam).SetText(qn::kSpamMessageEdit, "Listed at bl.test");
             Dlg(kSpam).Click(qn::kSpamAddButton);
             // The loopback address is exempt by default: that exception goes.
             Dlg(kSpam).Click(qn::kSpamExceptionsButton);
         }),
         Wait([&] { return FindDialog(kExceptions) != nullptr; }),
         Do([&] {
             ui::Dialog& x = Dlg(kExceptions);
             ui::ListData list = x.List(qn::kUnlessEntryList);
             list.selected.clear();
             // Collects the rows that start with "127.". As long as one of them stands, the test's
             // own client is exempt and the list would have no effect on it.
             for (std::size_t i = 0; i < list.items.size(); ++i)
                 if (list.items[i].rfind("127.", 0) == 0) list.selected.push_back(static_cast<int>(i));
             x.SetList(qn::kUnlessEntryList, list);
             x.Click(qn::kUnlessRemoveButton);
             x.Click(ui::IDOK);
         }),
         Wait([&] { return FindDialog(kExceptions) == nullptr; })},
        Confirm(kSpam),
        ehlo(answers),
    }), 180));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].substr(0, 3), "250") << answers[0];
    // The refusal is the reply to EHLO itself and carries the message entered in the dialog.
    EXPECT_EQ(answers[1].substr(0, 3), "550") << answers[1];
    EXPECT_NE(answers[1].find("Listed at bl.test"), std::string::npos) << answers[1];
}

TEST_F(SettingsEngine, PopBeforeSendLogsOnToTheConfiguredServerBeforeSending) {
    // A minimal POP server for one connection. It answers +OK to whatever it is sent and notes
    // each line, so the logon always succeeds and its commands can be read afterwards. It stops
    // after QUIT or after more than 20 lines, then writes the notes and exits; that exit is what
    // the test waits for.
    Peer pop(appDir_, "pop",
             "import socket\n"
             "l = socket.socket()\n"
             "l.bind(('127.0.0.1', 0))\n"
             "l.listen(1)\n"
             "l.settimeout(120)\n"
             "open(PORTFILE, 'w').write('%d\\n' % l.getsockname()[1])\n"
             "c, _ = l.accept()\n"
             "c.settimeout(60)\n"
             "f = c.makefile('rb')\n"
             "c.sendall(b'+OK ready\\r\\n')\n"
             "seen = []\n"
             "for raw in f:\n"
             "    line = raw.decode().strip()\n"
             "    seen.append(line)\n"
             "    c.sendall(b'+OK\\r\\n')\n"
             "    if line.upper().startswith('QUIT') or len(seen) > 20:\n"
             "        break\n"
             "open(OUT, 'w').write('\\n'.join(seen))\n");
    const int port = pop.Port();
    ASSERT_GT(port, 0);
    WriteIni();
    // Outgoing POP connections use the port from the ini file, so the helper's port is written
    // there before Start; the dialog supplies only the host.
    plat::IniWriteString(appDir_ + "QUILLON.INI", "Ports", "PopOut", std::to_string(port));
    Start();
    const std::string kPbs = "POP Before Send";
    ASSERT_TRUE(Run(Join({
        {Wait([&] { return router_->SmtpRunning(); })},
        Open(qn::CM_POPBEFORESEND, kPbs),
        {Do([&] {
            ui::Dialog& d = Dlg(kPbs);
            d.Click(qn::kPbsEnableCheck);
            d.SetText(qn::kPbsHostEdit, "127.0.0.1");
            d.SetText(qn::kPbsLogonEdit, "carol");
            d.SetText(qn::kPbsPasswordEdit, "Hush-42");
        })},
        Confirm(kPbs),
        // A remote cycle: the POP logon comes before any outbound session.
        {Do([&] { work_.ProcessRemoteQueue(*router_, router_->GetSetup().GetRemoteQ(), false, false, false); }),
         Wait([&] { return pop.Ended(); })},
    }), 180));
    const std::string seen = plat::ReadFile(pop.out).value_or("");
    EXPECT_NE(seen.find("USER carol"), std::string::npos) << seen;
    EXPECT_NE(seen.find("PASS Hush-42"), std::string::npos) << seen;
    // The password reaches the POP server as typed, but must not stand in that form in the ini
    // file.
    EXPECT_EQ(plat::ReadFile(appDir_ + "QUILLON.INI").value_or("").find("Hush-42"), std::string::npos);
}

// Runs six collection cycles after the dialog was set to every third one and records for each
// whether a session was started.
TEST_F(SettingsEngine, RoundfetchFrequencyDecidesWhichRemoteCycleCollects) {
    WriteIni();
    // The port is only reserved as a number; nothing is made to listen on it.
    plat::IniWriteString(appDir_ + "QUILLON.INI", "Ports", "PopOut", std::to_string(plat_test::FreeLoopbackPort()));
    Start();
    {
        const qn::UserDbApi& db = qn::UserDb();
        QN_UserRecord rec{};
        db.QN_InitUserInfo(&rec);
        const std::string dir = appDir_ + "USERS/d.test/alice/";
        fs::create_directories(dir);
        std::snprintf(rec.Mailbox, sizeof rec.Mailbox, "alice");
        std::snprintf(rec.Domain, sizeof rec.Domain, "d.test");
        std::snprintf(rec.FullName, sizeof rec.FullName, "Alice Example");
        std::snprintf(rec.Password, sizeof rec.Password, "secret1");
        std::snprintf(rec.MailDir, sizeof rec.MailDir, "%s", dir.c_str());
        rec.AllowAccess = 1;
        // The account needs its Roundfetch flag set, along with the mailbox line written below, to
        // give a cycle something to collect.
        rec.EnableRoundfetch = 1;
        ASSERT_EQ(db.QN_AddUser(&rec, QN_ADD_NO_CHECKS), 0);
    }
    // One remote mailbox for alice; its server's port is closed, so each session ends at once.
    std::ofstream(appDir_ + router_->GetSetup().GetFilesRoundfetch())
        << "alice@d.test, 127.0.0.1, alice, , Yes, No\r\n";
    const std::string kFreq = "Roundfetch Frequency";
    std::vector<int> started;
    // One cycle as two steps. It first waits until the counter is back at 0, so a session left
    // from the previous cycle is not counted again, and then starts a collection and notes the
    // counter right after it: 1 if a session was started, 0 if the cycle was passed over.
    auto cycle = [&] {
        return std::vector<Step>{
            Wait([] { return qn::Counters().RoundfetchSessionCount == 0; }),
            Do([&] {
                work_.StartCollection(*router_);
                started.push_back(qn::Counters().RoundfetchSessionCount);
            })};
    };
    ASSERT_TRUE(Run(Join({
        {Wait([&] { return router_->SmtpRunning(); }),
         // Switching it off shows nothing; the dialog comes with switching on.
         Do([&] {
             if (router_->RoundfetchRunning()) console_->OnCommand(qn::CM_TOGGLEROUNDFETCH);
             EXPECT_FALSE(router_->RoundfetchRunning());
             EXPECT_EQ(FindDialog(kFreq), nullptr);
         })},
        Open(qn::CM_TOGGLEROUNDFETCH, kFreq),
        {Do([&] {
            ui::Dialog& d = Dlg(kFreq);
            // The radio button selects the "sometimes" mode, and the number says how many cycles
            // make one collection: with 3, cycles 1 and 2 pass and cycle 3 collects, then the
            // count begins again.
            d.Click(qn::kFreqSometimesRadio);
            d.SetText(qn::kFreqEdit, "3");
        })},
        Confirm(kFreq),
        {Do([&] { EXPECT_TRUE(router_->RoundfetchRunning()); })},
        cycle(), cycle(), cycle(), cycle(), cycle(), cycle(),
        {Wait([] { return qn::Counters().RoundfetchSessionCount == 0; })},
    }), 60));
    // Every third cycle collects, counting from the dialog's OK.
    EXPECT_EQ(started, (std::vector<int>{0, 0, 1, 0, 0, 1}));
    EXPECT_EQ(plat::IniGetString(appDir_ + "QUILLON.INI", "Roundfetch", "Frequency", ""), "3");
}


// The settings editors stay open beside the console, one of each: a second
// command brings the open one back (what was typed is still there), other
// commands work meanwhile, and each ends by its own OK or Cancel.
TEST_F(SettingsEngine, TwoEditorsStayOpenBesideTheConsoleOneOfEach) {
    WriteIni();
    Start();
    const std::string kRelay = "Relay Control", kTranslation = "Header Translation";
    const qn::Setup& setup = router_->GetSetup();
    const std::string relayFile = qn::RelayFilePath(setup);
    const std::string tableFile = appDir_ + setup.GetFilesTransHeader();
    // Kept for the comparison at the end: the translation editor is cancelled, so the file must be
    // the same as it was here.
    const std::string tableBefore = plat::ReadFile(plat::ResolveNoCase(tableFile)).value_or("");
    // FindDialog returns a single window and could not reveal a duplicate, so this counts the
    // visible top-level windows with the caption.
    auto shown = [](const std::string& caption) {
        int n = 0;
        for (ui::Widget* w : ui::Tk().TopLevels())
            if (w->Caption() == caption && w->IsVisible()) ++n;
        return n;
    };
    // Held across several steps to show that the second command brings back the same object and
    // not a new one. It must not be used after the step that waits for the dialog to close.
    ui::Dialog* relay = nullptr;
    bool popBefore = false;
    ASSERT_TRUE(Run(Join({
        {Wait([&] { return router_->SmtpRunning(); })},
        Open(qn::CM_RELAYCONTROL, kRelay),
        Open(qn::CM_HEADERTRANSLATION, kTranslation),
        {Do([&] {
            // Neither holds the console in a modal loop.
            EXPECT_EQ(ui::Tk().ActiveModal(), nullptr);
            relay = FindDialog(kRelay);
            relay->SetText(qn::kRelayNewIpEdit, "127.0.*.*");
            relay->Click(qn::kRelayAddIpButton);
            ui::Dialog& t = Dlg(kTranslation);
            t.SetText(qn::kTranslationOriginalEdit, "X-Old");
            t.SetText(qn::kTranslationNewEdit, "X-New");
            t.Click(qn::kTranslationAddButton);
            console_->OnCommand(qn::CM_RELAYCONTROL);
         }),
         Do([&] {
            EXPECT_EQ(shown(kRelay), 1);
            EXPECT_EQ(FindDialog(kRelay), relay);
            EXPECT_EQ(relay->List(qn::kRelayIpList).items, std::vector<std::string>{"127.0.*.*"});
            EXPECT_EQ(ui::Tk().ActiveModal(), nullptr);
            popBefore = router_->PopRunning();
            // Toggling the POP service serves as the other command; the next step waits for its
            // state to differ from the one noted just before.
            console_->OnCommand(qn::CM_TOGGLEPOP);
         }),
         Wait([&] { return router_->PopRunning() != popBefore; }),
         Do([&] { relay->Click(ui::IDOK); }),
         Wait([&] { return FindDialog(kRelay) == nullptr; }),
         Do([&] {
            // OK in one editor saves that editor's file only; the unsaved entry of the other must
            // still be in its list.
            EXPECT_NE(plat::ReadFile(relayFile).value_or("").find("127.0.*.*"), std::string::npos);
            // The other one is still open and still holds its unsaved entry.
            EXPECT_EQ(shown(kTranslation), 1);
            Dlg(kTranslation).Click(ui::IDCANCEL);
         }),
         // Its question comes as it does modally: No keeps it open ...
         Wait([] { return BoxShows("Cancel editing the translation list?"); }),
         Do([] { ui::Tk().AnswerMessageBox(ui::IDNO); }),
         Wait([] { return ui::Tk().MessageBoxText().empty(); }),
         Do([&] {
            EXPECT_EQ(shown(kTranslation), 1);
            // After the answer No, the entry must still be there, not just the window.
            EXPECT_EQ(Dlg(kTranslation).List(qn::kTranslationList).items, std::vector<std::string>{"X-Old = X-New"});
            Dlg(kTranslation).Click(ui::IDCANCEL);
         }),
         // ... Yes ends it without saving.
         Wait([] { return BoxShows("Cancel editing the translation list?"); }),
         Do([] { ui::Tk().AnswerMessageBox(ui::IDYES); }),
         Wait([&] { return FindDialog(kTranslation) == nullptr; }),
         // Both closed editors are freed.
         Wait([&] { return console_->Tools()->kept.Count() == 0; })},
        // A closed editor is gone: the command opens a fresh one on the saved file.
        Open(qn::CM_RELAYCONTROL, kRelay),
        {Do([&] {
            EXPECT_EQ(shown(kRelay), 1);
            // Comes from the saved file now, because the earlier dialog object has been freed.
            EXPECT_EQ(Dlg(kRelay).List(qn::kRelayIpList).items, std::vector<std::string>{"127.0.*.*"});
            // Nothing was changed in this dialog, yet Cancel still asks, so the question has to be
            // answered here as well.
            Dlg(kRelay).Click(ui::IDCANCEL);
         }),
         Wait([] { return BoxShows("Cancel editing the relay settings?"); }),
         Do([] { ui::Tk().AnswerMessageBox(ui::IDYES); }),
         Wait([&] { return console_->Tools()->kept.Count() == 0; })},
    }), 120));
    // The translation entry was added in the dialog but cancelled, so the table on disk must be
    // unchanged.
    EXPECT_EQ(plat::ReadFile(plat::ResolveNoCase(tableFile)).value_or(""), tableBefore);
}

// The console with two settings editors open beside it.
TEST_F(SettingsEngine, Screenshots) {
    QN_PICTURES_ONLY();
    WriteIni();
    Start();
    // The splash window would otherwise lie over the windows being pictured.
    console_->CloseSplash();
    const Album album("kept-editors");
    const std::string kSpam = "Spam Blocker", kPop = "POP Before Send";
    ASSERT_TRUE(Run(Join({
        {Wait([&] { return router_->SmtpRunning(); })},
        Open(qn::CM_SPAMBLOCKER, kSpam),
        Open(qn::CM_POPBEFORESEND, kPop),
        {Do([&] {
            ui::Dialog& spam = Dlg(kSpam);
            ui::Dialog& pop = Dlg(kPop);
            const ui::Widget::Rect a = spam.Geometry(), b = pop.Geometry();
            // The wider of the two editors decides how much room the console has to leave.
            const int width = std::max(a.width, b.width);
            // The console on the left, the two editors in a column at its right.
            console_->Frame()->Move(0, 0);
            // Leaves a gap of 10 pixels: with a widest editor of 500, the console is 770 wide and
            // that editor starts at 780. The console is never made narrower than 480, even if the
            // windows then overlap.
            console_->Frame()->Resize(std::max(1270 - width, 480), 880);
            spam.Move(1280 - a.width, 0);
            // Places the second editor 8 pixels below the first, but no lower than lets it end at
            // 900. With heights of 400 and 300 it starts at 408; with 700 and 300 it starts at 600
            // and covers part of the first.
            pop.Move(1280 - b.width, std::min(a.height + 8, 900 - b.height));
            // The editor is already open, so the command brings this one back instead of opening
            // another.
            console_->OnCommand(qn::CM_SPAMBLOCKER);
         }),
         // A step of its own between moving and grabbing: the loop paints the windows in between.
         Do([] {}),
         Do([&] {
            EXPECT_TRUE(ui::Tk().GrabScreen(album.Path("console-with-two-editors.png")));
            // No value was changed in either editor, and the wait that follows expects both to
            // close without a question.
            Dlg(kSpam).Click(ui::IDCANCEL);
            Dlg(kPop).Click(ui::IDCANCEL);
         }),
         Wait([&] { return FindDialog(kSpam) == nullptr && FindDialog(kPop) == nullptr; })},
    }), 60));
    // file_size throws if the picture was not written, so a missing file fails the test as well as
    // one that is too small.
    EXPECT_GT(fs::file_size(album.Path("console-with-two-editors.png")), 2000u);
}

}  // namespace
}  // namespace qn_gui
