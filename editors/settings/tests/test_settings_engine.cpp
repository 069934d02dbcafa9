// The table editors over the running engine: each is opened from its
// console command, changed through its controls and confirmed, and then a
// real client on the loopback address meets the changed rule (python's
// smtplib, a bare socket, the remote-configuration test client).
#include "server/console/tests/console_gui_fixture.h"

#include "editors/settings/ip_screen_editor.h"
#include "editors/settings/ip_shield_editor.h"
#include "editors/settings/qnconfig_settings.h"
#include "editors/settings/relay_editor.h"
#include "editors/settings/settings_editors.h"
#include "editors/settings/suppress_editor.h"
#include "platform/ini.h"
#include "platform/process.h"
#include "server/console/menus.h"

namespace qn_gui {
namespace {

std::vector<Step> Join(std::vector<std::vector<Step>> parts) {
    std::vector<Step> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

class SettingsEngine : public ConsoleGui {
protected:
    void SetUp() override {
        ConsoleGui::SetUp();
        qn::RegisterSettingsEditors();
    }

    // Runs a python client whose last act writes its findings to a file; the
    // steps end once it has, handing the findings to check.
    std::vector<Step> Client(const std::string& code, std::function<void(const std::string&)> check) {
        const std::string out = appDir_ + "client" + std::to_string(++clients_) + ".out";
        auto proc = std::make_shared<plat::Process>();
        return {Do([proc, code, out] {
                    plat::ProcessOptions o;
                    o.out = plat::StdStream::Null;
                    ASSERT_TRUE(proc->Start({"/usr/bin/python3", "-c", "OUT = '" + out + "'\n" + code}, o));
                }),
                Wait([proc] { return proc->Wait(0); }),
                Do([out, check] { check(plat::ReadFile(out).value_or("<no answer>")); })};
    }
    // MAIL and RCPT codes ("250 550") of one SMTP dialogue, or "closed".
    std::vector<Step> Smtp(const std::string& from, const std::string& to,
                           std::function<void(const std::string&)> check) {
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
    static std::vector<Step> Confirm(const std::string& caption) {
        return {Do([caption] { FindDialog(caption)->Click(ui::IDOK); }),
                Wait([caption] { return FindDialog(caption) == nullptr; })};
    }
    static ui::Dialog& Dlg(const std::string& caption) { return *FindDialog(caption); }

    int clients_ = 0;
};

TEST_F(SettingsEngine, RelayRuleLetsAnOutsideSenderRelayAndItsRemovalRefusesItAgain) {
    WriteIni();
    Start();
    const std::string kRelay = "Relay Control";
    std::vector<std::string> answers;
    auto keep = [&answers](const std::string& a) { answers.push_back(a); };
    ASSERT_TRUE(Run(Join({
        {Wait([&] { return router_->SmtpRunning(); })},
        Smtp("bob@remote.test", "carol@far.test", keep),
        Open(qn::CM_RELAYCONTROL, kRelay),
        {Do([&] {
            Dlg(kRelay).SetText(qn::kRelayNewIpEdit, "127.0.*.*");
            Dlg(kRelay).Click(qn::kRelayAddIpButton);
        })},
        Confirm(kRelay),
        Smtp("bob@remote.test", "carol@far.test", keep),
        Open(qn::CM_RELAYCONTROL, kRelay),
        {Do([&] {
            ui::ListData ips = Dlg(kRelay).List(qn::kRelayIpList);
            EXPECT_EQ(ips.items, std::vector<std::string>{"127.0.*.*"});
            ips.selected = {0};
            Dlg(kRelay).SetList(qn::kRelayIpList, ips);
            Dlg(kRelay).Click(qn::kRelayRemoveIpButton);
        })},
        Confirm(kRelay),
        Smtp("bob@remote.test", "carol@far.test", keep),
    }), 120));
    EXPECT_EQ(answers, (std::vector<std::string>{"250 550", "250 250", "250 550"}));
}

TEST_F(SettingsEngine, AnAddressRefusedByTheScreenIsRefusedAtConnect) {
    WriteIni();
    Start();
    const std::string kScreen = "IP Screening";
    std::vector<std::string> answers;
    auto keep = [&answers](const std::string& a) { answers.push_back(a); };
    ASSERT_TRUE(Run(Join({
        {Wait([&] { return router_->SmtpRunning(); })},
        Smtp("bob@remote.test", "alice@d.test", keep),
        Open(qn::CM_IPSCREENING, kScreen),
        {Do([&] {
            Dlg(kScreen).SetText(qn::kScreenRemoteEdit, "127.0.0.*");
            Dlg(kScreen).Click(qn::kScreenCanNotConnect);
            Dlg(kScreen).Click(qn::kScreenAddButton);
        })},
        Confirm(kScreen),
        Smtp("bob@remote.test", "alice@d.test", keep),
    }), 120));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_NE(answers[0], "closed");
    EXPECT_EQ(answers[1], "closed");
    EXPECT_NE(LogFile().find("IP screen settings will not allow this connection."), std::string::npos);
}

TEST_F(SettingsEngine, ASuppressedSenderIsRefused) {
    WriteIni();
    Start();
    const std::string kSuppress = "Address Suppression";
    std::vector<std::string> answers;
    auto keep = [&answers](const std::string& a) { answers.push_back(a); };
    ASSERT_TRUE(Run(Join({
        {Wait([&] { return router_->SmtpRunning(); })},
        Smtp("Bob@Spam.test", "alice@d.test", keep),
        Open(qn::CM_ADDRESSSUPPRESSION, kSuppress),
        {Do([&] {
            Dlg(kSuppress).SetText(qn::kSuppressAddressEdit, "*@spam.test");
            Dlg(kSuppress).Click(qn::kSuppressAddButton);
        })},
        Confirm(kSuppress),
        Smtp("Bob@Spam.test", "alice@d.test", keep),
        Smtp("carol@other.test", "alice@d.test", keep),
    }), 120));
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].substr(0, 3), "250");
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
    EXPECT_EQ(answers[1].substr(0, 1), "5");
    EXPECT_EQ(answers[2].substr(0, 3), "250");
}

// The remote-configuration test client's logon: the PASS reply, or "closed"
// when the server hangs up before greeting.
std::string ConfigLogon(int port) {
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
    EXPECT_TRUE(router_->ConfigRunning());
    EXPECT_NE(LogFile().find("Unauthorized IP attempting to connect to QNCONFIG port."), std::string::npos);
}

}  // namespace
}  // namespace qn_gui
