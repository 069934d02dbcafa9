// The remote-configuration dialogue driven with bytes on a scratch
// application directory: logons, the download, the upload with its checks,
// the refusals that reach the client, and what an applied upload changes.
#include "server/config/config_session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "server/config/config_apply.h"
#include "server/config/config_download.h"
#include "server/config/config_services.h"
#include "server/config/config_settings.h"
#include "server/policy/logon_guard.h"

namespace qn {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void Spit(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class ConfigSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qn_config_session_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = std::string(tmpl) + "/";
        setup_ = std::make_unique<qn::Setup>(dir_, "Quillon test", SetupHooks{}, qn::Setup::Start::AccessOnly);
        fs::create_directories(dir_ + "SMTPIN");
        fs::create_directories(dir_ + "BACKUP");
        Set("Directories", "SmtpInbound", dir_ + "SMTPIN/");
        Set("Domain", "DomainName", "d.test");
        Set("Templates", "RootMailPath", dir_ + "USERS/$DOMAIN$/$MAILBOX$/");
        Set("Templates", "Quota", "100");
        Set("Ports", "SmtpIn", "2525");
        Set("QNconfig", "BackupDir", dir_ + "BACKUP/");
        Set("Special", "SunOsCompatible", "No");
        setup_->SetAdminName("admin");
        setup_->SetAdminPassword("Adm1n-Pass");
        setup_->SetSupervisorName("super");
        setup_->SetSupervisorPassword("Sup-Pass");
        Spit(dir_ + "alias.dat", "sales@d.test=joe@d.test\r\n");
        Spit(dir_ + "SWEEPBOX.INI", "[Sweepbox]\r\nUseSweepbox=No\r\n");
        Spit(dir_ + "SCHEDULE.DAT", "[Settings]\r\nMinutesBetweenSessions=10\r\n");
        Spit(dir_ + "friends.grp", "a@d.test\r\n.\r\nb@d.test\r\n");
        Spit(dir_ + "welcome.mbf", "Hello\r\n.hidden\r\n");
    }
    void TearDown() override {
        session_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    void Set(const char* section, const char* key, const std::string& value) {
        plat::IniWriteString(setup_->MainIniPath(), section, key, value);
    }

    void Open() {
        ConfigSessionIo io;
        io.send = [this](std::string_view bytes) {
            sent_ += bytes;
            return true;
        };
        io.log = [this](std::string_view text) { transcript_.emplace_back(text); };
        io.sendFile = [this](const std::string& path) {
            sentFile_ = path;
            package_ = Slurp(path);
            return true;
        };
        io.endSession = [this] { ++ends_; };
        io.delay = delay_;
        session_ = std::make_unique<ConfigSession>(*setup_, std::move(io), "d.test", "192.0.2.9", &engine_);
        session_->Start();
    }
    std::string Say(std::string_view bytes) {
        sent_.clear();
        session_->Input(bytes);
        return sent_;
    }
    void LogOn(const char* user, const char* password) {
        Open();
        ASSERT_EQ(Say("VERS 3.0.1\r\n"), "+OK QNConfig v3.0.1 acceptable\r\n");
        Say(std::string("USER ") + user + "\r\n");
        ASSERT_EQ(Say(std::string("PASS ") + password + "\r\n"), std::string("+OK <") + user + "> authorized\r\n");
    }
    // Sends a whole upload (SIZE, SETF, the package and its end mark) and answers the last reply.
    std::string Upload(const std::string& package) {
        Say("SIZE " + std::to_string(package.size()) + "\r\n");
        std::string reply = Say("SETF\r\n");
        EXPECT_EQ(reply, "+OK Send file\r\n");
        return Say(package + "\r\n.\r\n");
    }
    bool InTranscript(std::string_view text) const {
        for (const auto& l : transcript_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // The session's own files left in the inbound directory (its numbering
    // file stays there by design).
    std::size_t InboundFiles() const {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(dir_ + "SMTPIN"))
            n += e.is_regular_file() && HasPrefixNoCase(e.path().filename().string(), kConfigFilePrefix) ? 1 : 0;
        return n;
    }

    std::string dir_;
    std::unique_ptr<qn::Setup> setup_;
    std::unique_ptr<ConfigSession> session_;
    std::string sent_, sentFile_, package_;
    std::vector<std::string> transcript_;
    // The engine as an upload reaches it: what it was asked is recorded.
    struct RecordingEngine final : ConfigPort {
        explicit RecordingEngine(std::vector<std::string>& calls) : calls(calls) {}
        ConfigServerStates ServerStates() const override { return {}; }
        std::vector<std::string> StatusLines() const override { return {"Accounts Used: 2", "Uptime: 0 hrs, 05 min"}; }
        std::string LastPopSession() const override { return {}; }
        std::string LastSmtpSession() const override { return {}; }
        std::string LastImapSession() const override { return {}; }
        void ReloadTables() override { calls.push_back("tables"); }
        void ReloadAccounts() override { calls.push_back("accounts"); }
        void AccountAdded(const QN_UserRecord&, bool) override {}
        void AccountDeleted(const QN_UserRecord&) override {}
        void AccountChanged(const QN_UserRecord&, const QN_UserRecord&) override {}
        void Toggle(ConfigToggle t) override { calls.push_back("toggle " + std::to_string(static_cast<int>(t))); }
        std::vector<std::string>& calls;
    };
    std::vector<std::string> calls_;
    RecordingEngine engine_{calls_};
    int ends_ = 0;
    std::function<void(int ms, std::function<void()> then)> delay_;   // a refused logon's wait
};

TEST_F(ConfigSessionTest, LogonNamesWithoutCasePasswordsExactly) {
    struct Case {
        const char* user;
        const char* password;
        int level;
    };
    const Case cases[] = {
        {"admin", "Adm1n-Pass", kAccessAdministrator},
        {"super", "Sup-Pass", kAccessSupervisor},
        {"admin", "adm1n-pass", kAccessNone},   // another case is another password
        {"ADMIN", "Adm1n-Pass", kAccessAdministrator},
        {"Super", "Sup-Pass", kAccessSupervisor},
        {"super", "SUP-PASS", kAccessNone},
        {"admin", "Sup-Pass", kAccessNone},     // the pairs never mix
        {"super", "", kAccessNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        EXPECT_EQ(AuthorizeConfigLogon(*setup_, c.user, c.password), c.level);
    }
}

TEST_F(ConfigSessionTest, RefusedLogonEndsTheSessionWithoutLoggingThePassword) {
    Open();
    EXPECT_EQ(sent_, "+OK d.test QNCONFIG interface ready\r\n");
    EXPECT_EQ(Say("USER admin\r\n"), "-ERR VERS command must occur first; QNConfig version too old?\r\n");
    EXPECT_EQ(Say("VERS 3.0.1\r\nUSER admin\r\n"), "+OK QNConfig v3.0.1 acceptable\r\n+OK <admin> got it\r\n");
    EXPECT_EQ(Say("PASS adm1n-pass\r\nGETF\r\n"), "-ERR access denied\r\n");
    EXPECT_EQ(ends_, 1);
    EXPECT_EQ(session_->CurrentMode(), ConfigSession::Mode::kEnded);
    EXPECT_TRUE(InTranscript("PASS ******"));
    EXPECT_TRUE(InTranscript("Logon refused for <admin> from [192.0.2.9]"));
    EXPECT_FALSE(InTranscript("adm1n-pass"));
}

// Guessing costs time: each refusal is answered at once and ends the
// session (nothing sent after it is run), and the address is refused for a
// while that grows with each failure; a right password clears the count.
TEST_F(ConfigSessionTest, RefusedLogonsEndAtOnceAndBarTheAddress) {
    ResetLogonGuard();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Open();
        Say("VERS 3.0.1\r\nUSER admin\r\n");
        ends_ = 0;
        EXPECT_EQ(Say("PASS wrong\r\nGETF\r\n"), "-ERR access denied\r\n");
        EXPECT_EQ(ends_, 1);
        EXPECT_TRUE(session_->DownloadPath().empty());
        EXPECT_GT(LogonBarLeftMs("192.0.2.9", LogonBarClockMs()), 0);
        EXPECT_EQ(LogonBarLeftMs("192.0.2.10", LogonBarClockMs()), 0);
    }
    const std::string admin = ConfigLogonAccount("admin");
    EXPECT_EQ(NoteLogonFailure("192.0.2.9", admin), 8 * kLogonDelayFirstMs);   // the three refusals counted
    LogOn("admin", "Adm1n-Pass");
    NoteLogonFailure("192.0.2.9", admin);
    EXPECT_EQ(NoteLogonFailure("192.0.2.9", admin), 2 * kLogonDelayFirstMs);   // counted afresh after the logon
    ResetLogonGuard();
}

// A password typed into the wrong field before the logon stays out of the
// transcript: only the verb, and a logon name only when it is one.
TEST_F(ConfigSessionTest, PasswordsInTheWrongFieldAreNotLogged) {
    Open();
    EXPECT_EQ(Say("VERS 3.0.1\r\nUSER admin:s3cretB\r\nFROB s3cretC\r\n"),
              "+OK QNConfig v3.0.1 acceptable\r\n+OK <admin:s3cretB> got it\r\n-ERR command unknown\r\n");
    EXPECT_TRUE(InTranscript("USER admi..."));
    EXPECT_TRUE(InTranscript("+OK <admi...> got it"));
    EXPECT_TRUE(InTranscript("FROB"));
    Open();
    Say("VERS s3cretA\r\n");
    EXPECT_TRUE(InTranscript("VERS"));
    EXPECT_FALSE(InTranscript("s3cret"));
}

TEST_F(ConfigSessionTest, WrongVersionEndsTheSession) {
    Open();
    EXPECT_EQ(Say("VERS 2.0\r\n"), "-ERR QNConfig v3.0.1 required\r\n");
    EXPECT_EQ(ends_, 1);
}

TEST_F(ConfigSessionTest, CommandsBeforeLogonAreDeniedAndTheSessionStays) {
    Open();
    EXPECT_EQ(Say("SIZE 10\r\nGETF\r\nSETF\r\nHELO\r\n"),
              "-ERR access denied\r\n-ERR access denied\r\n-ERR access denied\r\n-ERR command unknown\r\n");
    EXPECT_EQ(ends_, 0);
    EXPECT_TRUE(sentFile_.empty());
}

TEST_F(ConfigSessionTest, AFloodOfCommandsWritesABoundedTranscript) {
    Open();
    std::string flood;
    for (int i = 0; i < 3 * kConfigCommandsLogged; ++i) flood += "JUNK \x1b[2J" + std::to_string(i) + "\r\n";
    Say(flood);
    EXPECT_EQ(ends_, 0);
    // The greeting, the commands logged with their replies, and the line that says the rest are not.
    EXPECT_EQ(transcript_.size(), 2 * static_cast<std::size_t>(kConfigCommandsLogged) + 2);
    EXPECT_TRUE(InTranscript("Further commands of this session are not logged."));
    // Before the logon an unknown command shows only its verb: the rest may be a password.
    EXPECT_TRUE(InTranscript("JUNK"));
    EXPECT_FALSE(InTranscript("2J0"));
    EXPECT_FALSE(InTranscript("\x1b"));
}

TEST_F(ConfigSessionTest, SetfNeedsSize) {
    LogOn("admin", "Adm1n-Pass");
    EXPECT_EQ(Say("SETF\r\n"), "-ERR must send SIZE command first\r\n");
    EXPECT_EQ(Say("QUIT\r\n"), "+OK bye\r\n");
    EXPECT_EQ(ends_, 1);
}

TEST_F(ConfigSessionTest, AdministratorDownloadCarriesEveryFileAsItIs) {
    LogOn("admin", "Adm1n-Pass");
    EXPECT_EQ(Say("GETF\r\nQUIT\r\n"), "");   // no reply precedes the data; QUIT waits for it
    ASSERT_FALSE(sentFile_.empty());
    EXPECT_EQ(package_.rfind("+ACCESS ADMINISTRATOR\r\n+DISPLAY Status Report for Domain d.test\r\n", 0), 0u);
    EXPECT_NE(package_.find("+DISPLAY Accounts Used: 2\r\n"), std::string::npos);
    EXPECT_NE(package_.find("+DISPLAY Last Successful POP  Session: \r\n"), std::string::npos);
    EXPECT_NE(package_.find("+DISPLAY Free Space on SMTPIN Drive: "), std::string::npos);
    // The main INI as it is after the download's own additions.
    EXPECT_EQ(plat::IniGetString(setup_->MainIniPath(), "RasProfiles", "RasInstalled", ""), "No");
    EXPECT_EQ(plat::IniGetString(setup_->MainIniPath(), "Transfer", "EnableSmtpServer", ""), "No");
    const std::string ini = Slurp(setup_->MainIniPath());
    EXPECT_NE(package_.find("+FILE QUILLON.INI " + std::to_string(ini.size()) + "\r\n" + ini + "+CUT HERE\r\n"),
              std::string::npos);
    for (const char* name : {"SWEEPBOX.INI", "alias.dat", "SCHEDULE.DAT", "welcome.mbf"}) {
        const std::string text = Slurp(dir_ + name);
        EXPECT_NE(package_.find("+FILE " + std::string(name) + " " + std::to_string(text.size()) + "\r\n" + text +
                                "+CUT HERE\r\n"),
                  std::string::npos)
            << name;
    }
    // The framing stuffs a lone "." only; other lines beginning with one go as they are.
    EXPECT_NE(package_.find("+FILE friends.grp 23\r\na@d.test\r\n..\r\nb@d.test\r\n+CUT HERE\r\n"), std::string::npos);
    EXPECT_NE(package_.find("+FILE welcome.mbf 16\r\nHello\r\n.hidden\r\n+CUT HERE\r\n"), std::string::npos);
    EXPECT_EQ(package_.find("+FILE USERLIST.DAT"), std::string::npos);   // missing files are left out
    // Sent: the file goes, command mode again, the waiting QUIT is answered.
    sent_.clear();
    session_->SendComplete();
    EXPECT_FALSE(fs::exists(sentFile_));
    EXPECT_EQ(sent_, "+OK bye\r\n");
    EXPECT_FALSE(ConfigDates().lastDownload.empty());
}

TEST_F(ConfigSessionTest, SupervisorDownloadHasItsOwnMainIni) {
    Spit(dir_ + "domains.dat", "[other.test]\r\nIP=127.0.0.2\r\n");
    LogOn("super", "Sup-Pass");
    Say("GETF\r\n");
    ASSERT_FALSE(package_.empty());
    EXPECT_EQ(package_.rfind("+ACCESS SUPERVISOR\r\n+DOMAIN d.test\r\n", 0), 0u);
    const std::string ini = SupervisorIni(*setup_);
    EXPECT_EQ(ini.rfind("[Templates]\r\n", 0), 0u);
    EXPECT_NE(ini.find("Quota=100\r\n"), std::string::npos);
    EXPECT_NE(ini.find("[Domain]\r\nDomainName=d.test\r\n"), std::string::npos);
    EXPECT_EQ(ini.find("QNconfig"), std::string::npos);
    EXPECT_NE(package_.find("+FILE QUILLON.INI " + std::to_string(ini.size()) + "\r\n" + ini + "+CUT HERE\r\n"),
              std::string::npos);
    EXPECT_NE(package_.find("+FILE domains.dat "), std::string::npos);
    EXPECT_NE(package_.find("+FILE alias.dat "), std::string::npos);
    EXPECT_NE(package_.find("+FILE welcome.mbf "), std::string::npos);
    for (const char* absent : {"+DISPLAY", "SWEEPBOX.INI", "SCHEDULE.DAT", "friends.grp"})
        EXPECT_EQ(package_.find(absent), std::string::npos) << absent;
}

TEST_F(ConfigSessionTest, ConfiguredNameWithAPathIsNotDownloaded) {
    // A [Files] name that leaves the application directory must not make
    // the download read there.
    const std::string self = fs::path(dir_).parent_path().filename().string();
    Spit(dir_ + "secret.txt", "not for the package\r\n");
    Set("Files", "Alias", "../" + self + "/secret.txt");
    LogOn("super", "Sup-Pass");
    Say("GETF\r\n");
    ASSERT_FALSE(package_.empty());
    EXPECT_EQ(package_.find("secret"), std::string::npos);
}

TEST_F(ConfigSessionTest, UploadReplacesTheFileWithABackUp) {
    LogOn("admin", "Adm1n-Pass");
    const std::string package = "+FILE alias.dat 26\r\nsales@d.test=ann@d.test\r\n+CUT HERE\r\n+APPLY\r\n";
    // The mark split over reads changes nothing.
    Say("SIZE " + std::to_string(package.size()) + "\r\nSETF\r\n" + package.substr(0, 10));
    EXPECT_EQ(session_->CurrentMode(), ConfigSession::Mode::kReceiving);
    EXPECT_EQ(Say(package.substr(10) + "\r\n."), "");
    EXPECT_EQ(Say("\r\n"), "+OK file received and processed fine\r\n");
    EXPECT_EQ(Slurp(dir_ + "alias.dat"), "sales@d.test=ann@d.test\r\n");
    EXPECT_EQ(Slurp(dir_ + "BACKUP/alias.dat"), "sales@d.test=joe@d.test\r\n");
    EXPECT_EQ(calls_, (std::vector<std::string>{"tables", "accounts"}));
    EXPECT_EQ(Slurp(dir_ + "IMPUSERS.SEM"), "1");
    EXPECT_EQ(InboundFiles(), 0u);
    EXPECT_TRUE(InTranscript("Updating <" + dir_ + "alias.dat>"));
    EXPECT_FALSE(ConfigDates().lastUpdate.empty());
}

TEST_F(ConfigSessionTest, UploadOfAnotherSizeIsNotApplied) {
    LogOn("admin", "Adm1n-Pass");
    const std::string package = "+FILE alias.dat 5\r\nx=y\r\n+CUT HERE\r\n";
    for (long delta : {-1L, 1L}) {
        Say("SIZE " + std::to_string(static_cast<long>(package.size()) + delta) + "\r\n");
        Say("SETF\r\n");
        EXPECT_EQ(Say(package + "\r\n.\r\n"), "-ERR expected " + std::to_string(package.size() + delta) +
                                                  " bytes, received " + std::to_string(package.size()) +
                                                  " bytes\r\n");
    }
    EXPECT_EQ(Slurp(dir_ + "alias.dat"), "sales@d.test=joe@d.test\r\n");
    EXPECT_EQ(InboundFiles(), 0u);
    // The session goes on: the right size is applied.
    EXPECT_EQ(Upload(package), "+OK file received and processed fine\r\n");
    EXPECT_EQ(Slurp(dir_ + "alias.dat"), "x=y\r\n");
}

TEST_F(ConfigSessionTest, PipelinedCommandsAroundAnUpload) {
    LogOn("admin", "Adm1n-Pass");
    const std::string package = "+FILE alias.dat 5\r\nx=y\r\n+CUT HERE\r\n";
    EXPECT_EQ(Say("SIZE " + std::to_string(package.size()) + "\r\nSETF\r\n" + package + "\r\n.\r\nQUIT\r\n"),
              "+OK expecting " + std::to_string(package.size()) +
                  " bytes\r\n+OK Send file\r\n+OK file received and processed fine\r\n+OK bye\r\n");
}

// What the logon may not send is skipped without a reply of its own: the
// upload is answered as applied, and the log says what was skipped.
TEST_F(ConfigSessionTest, PartsTheLogonMayNotSendAreSkippedAndLogged) {
    LogOn("super", "Sup-Pass");
    const std::string package =
        "+FILE ../alias.dat 4\r\nevil\r\n+CUT HERE\r\n"
        "+FILE SCHEDULE.DAT 4\r\nevil\r\n+CUT HERE\r\n"
        "+FILE alias.dat 5\r\nx=y\r\n+CUT HERE\r\n"
        "+DELETE GRPS\r\n"
        "+TOGGLE_SMTPSERVER\r\n"
        "+TOGGLE_ROUNDFETCHSERVER\r\n";
    EXPECT_EQ(Upload(package), "+OK file received and processed fine\r\n");
    for (const char* skipped : {"+FILE ../alias.dat", "+FILE SCHEDULE.DAT", "+DELETE GRPS", "+TOGGLE_SMTPSERVER"})
        EXPECT_TRUE(InTranscript(std::string("Skipped: ") + skipped)) << skipped;
    // What the supervisor may do still happened.
    EXPECT_EQ(Slurp(dir_ + "alias.dat"), "x=y\r\n");
    EXPECT_TRUE(fs::exists(dir_ + "friends.grp"));
    EXPECT_EQ(Slurp(dir_ + "SCHEDULE.DAT"), "[Settings]\r\nMinutesBetweenSessions=10\r\n");
    EXPECT_FALSE(fs::exists(dir_ + "../alias.dat") && Slurp(dir_ + "../alias.dat") == "evil\r\n");
    EXPECT_EQ(calls_, (std::vector<std::string>{"toggle " + std::to_string(static_cast<int>(ConfigToggle::kRoundfetch))}));
}

TEST_F(ConfigSessionTest, SupervisorCannotChangeTheRemoteConfigurationSettings) {
    const std::string before = plat::IniGetString(setup_->MainIniPath(), "QNconfig", "AdminPassword", "");
    LogOn("super", "Sup-Pass");
    const std::string ini =
        "[Templates]\r\nQuota=250\r\n[Domain]\r\nDomainName=d.test\r\n"
        "[QNconfig]\r\nAdminPassword=plain-takeover\r\nBackupDir=/tmp/\r\n[ConfigIP]\r\nIp0=*\r\n";
    EXPECT_EQ(Upload("+FILE QUILLON.INI " + std::to_string(ini.size()) + "\r\n" + ini + "+CUT HERE\r\n"),
              "+OK file received and processed fine\r\n");
    EXPECT_TRUE(InTranscript("Skipped: +FILE QUILLON.INI [QNconfig]"));
    EXPECT_TRUE(InTranscript("Skipped: +FILE QUILLON.INI [ConfigIP]"));
    EXPECT_EQ(setup_->GetAdminPassword(), "Adm1n-Pass");
    EXPECT_EQ(plat::IniGetString(setup_->MainIniPath(), "QNconfig", "AdminPassword", ""), before);
    EXPECT_EQ(plat::IniGetString(setup_->MainIniPath(), "QNconfig", "BackupDir", ""), dir_ + "BACKUP/");
    EXPECT_FALSE(plat::IniFind(setup_->MainIniPath(), "ConfigIP", "Ip0"));
    // The rest of its file is taken, and nothing it did not send is lost.
    EXPECT_EQ(plat::IniGetString(setup_->MainIniPath(), "Templates", "Quota", ""), "250");
    EXPECT_EQ(plat::IniGetString(setup_->MainIniPath(), "Ports", "SmtpIn", ""), "2525");
    EXPECT_EQ(setup_->GetSupervisorPassword(), "Sup-Pass");

    // Its own download sent back unchanged is no attempt at anything.
    const std::string own = SupervisorIni(*setup_);
    EXPECT_EQ(Upload("+FILE QUILLON.INI " + std::to_string(own.size()) + "\r\n" + own + "+CUT HERE\r\n"),
              "+OK file received and processed fine\r\n");
    // The primary domain is not its to rename: every account of it, the web
    // administrator's too, would lose its mail.
    const std::string renamed = "[Domain]\r\nDomainName=evil.test\r\n";
    Upload("+FILE QUILLON.INI 1\r\n" + renamed + "+CUT HERE\r\n");
    EXPECT_TRUE(InTranscript("Skipped: +FILE QUILLON.INI [Domain]"));
    EXPECT_EQ(plat::IniGetString(setup_->MainIniPath(), "Domain", "DomainName", ""), "d.test");
}

// A client sends back its whole download, files it may not change included.
TEST_F(ConfigSessionTest, SupervisorsWholeDownloadSentBackIsApplied) {
    Spit(dir_ + "domains.dat", "[other.test]\r\nIP=127.0.0.2\r\n");
    LogOn("super", "Sup-Pass");
    Say("GETF\r\n");
    session_->SendComplete();
    ASSERT_FALSE(package_.empty());
    transcript_.clear();
    EXPECT_EQ(Upload(package_ + "+TOGGLE_SMTPSERVER\r\n+APPLY\r\n"), "+OK file received and processed fine\r\n");
    EXPECT_TRUE(InTranscript("Skipped: +FILE domains.dat"));
    EXPECT_TRUE(InTranscript("Skipped: +TOGGLE_SMTPSERVER"));
    EXPECT_EQ(Slurp(dir_ + "domains.dat"), "[other.test]\r\nIP=127.0.0.2\r\n");
}

// Nothing a supervisor sends may name a program, a path or a port: such keys
// keep the administrator's values, while the rest of each file is taken.
TEST_F(ConfigSessionTest, SupervisorCannotNameProgramsPathsOrPorts) {
    Set("Prepost", "LocalProcess", "");
    Set("Files", "Relay", "relay.dat");
    Spit(dir_ + "autoresp.dat", "[joe@d.test]\r\nRunProcess=/usr/bin/true\r\nMailBackFile=" + dir_ + "joe.rsp\r\n");
    const std::string mainBefore = Slurp(setup_->MainIniPath());
    LogOn("super", "Sup-Pass");
    const std::string ini =
        "[Templates]\r\nQuota=300\r\nRootMailPath=/etc/cron.d/\r\n[Domain]\r\nDomainName=d.test\r\nDnsServer=192.0.2.1\r\n"
        "[Prepost]\r\nLocalProcess=/bin/sh -c evil\r\n[RAS]\r\nRasProcess=/bin/evil\r\n"
        "[Directories]\r\nSmtpInbound=/tmp/\r\n[Ports]\r\nSmtpIn=26\r\n[Files]\r\nAlias=SIFTER.INI\r\n";
    const std::string responders =
        "[joe@d.test]\r\nRunProcess=/bin/evil\r\nMailBackFile=/etc/shadow\r\nJoinGroup=news\r\n"
        "[ann@d.test]\r\nRunProcess=/bin/evil2\r\nMailBackFile=" + dir_ + "ann.rsp\r\n";
    Upload("+FILE QUILLON.INI 1\r\n" + ini + "+CUT HERE\r\n+FILE autoresp.dat 1\r\n" + responders + "+CUT HERE\r\n");
    // The main INI took the template and nothing else.
    EXPECT_EQ(plat::IniGetString(setup_->MainIniPath(), "Templates", "Quota", ""), "300");
    plat::IniWriteString(setup_->MainIniPath(), "Templates", "Quota", "100");
    EXPECT_EQ(Slurp(setup_->MainIniPath()), mainBefore);
    // The responders: lists taken, programs and outside scripts not.
    const std::string file = dir_ + "autoresp.dat";
    EXPECT_EQ(plat::IniGetString(file, "joe@d.test", "JoinGroup", ""), "news");
    EXPECT_EQ(plat::IniGetString(file, "joe@d.test", "RunProcess", ""), "/usr/bin/true");
    EXPECT_EQ(plat::IniGetString(file, "joe@d.test", "MailBackFile", ""), dir_ + "joe.rsp");
    EXPECT_FALSE(plat::IniFind(file, "ann@d.test", "RunProcess"));
    EXPECT_EQ(plat::IniGetString(file, "ann@d.test", "MailBackFile", ""), dir_ + "ann.rsp");

    // A [Files] name the administrator set to one of its own files stays its own.
    Set("Files", "Alias", "SIFTER.INI");
    Spit(dir_ + "SIFTER.INI", "[Rules]\r\n");
    Upload("+FILE SIFTER.INI 1\r\n[Rule0]\r\nEnable=Yes\r\n+CUT HERE\r\n");
    EXPECT_EQ(Slurp(dir_ + "SIFTER.INI"), "[Rules]\r\n");
}

// An account list from a supervisor keeps mail directories inside the mail root.
TEST_F(ConfigSessionTest, SupervisorAccountListStaysInTheMailRoot) {
    auto record = [](const std::string& mailbox, const std::string& dir) {
        std::string line(235, ' ');
        line.replace(0, 6, "d.test");
        line.replace(45, mailbox.size(), mailbox);
        line.replace(105, dir.size(), dir);
        return line + "\r\n";
    };
    const std::string old = record("joe", "/srv/old/joe/");   // where the administrator put it
    Spit(dir_ + "USERLIST.DAT", old);
    LogOn("super", "Sup-Pass");
    const struct {
        std::string list;
        bool taken;
    } cases[] = {
        {old + record("ann", dir_ + "USERS/d.test/ann/"), true},
        {old + record("ann", "/etc/cron.d/"), false},
        {old + record("ann", dir_ + "USERS/../../etc/"), false},
        {record("joe", "/root/"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        Spit(dir_ + "USERLIST.DAT", old);
        Upload("+FILE USERLIST.DAT 1\r\n" + c.list + "+CUT HERE\r\n");
        EXPECT_EQ(Slurp(dir_ + "USERLIST.DAT"), c.taken ? c.list : old);
    }
}

// An account list is read by the user library's own record reader: a control
// character in any field (a CR would hide the rest of the mail directory from
// a line-based check) refuses the whole list, whoever sends it.
TEST_F(ConfigSessionTest, AccountListWithAControlCharacterIsRefused) {
    auto record = [](const std::string& mailbox, const std::string& dir, const std::string& name = "Ann") {
        std::string line(235, ' ');
        line.replace(0, 6, "d.test");
        line.replace(45, mailbox.size(), mailbox);
        line.replace(75, name.size(), name);
        line.replace(105, dir.size(), dir);
        line.replace(195, 4, "abcd");
        return line + "\r\n";
    };
    const std::string old = record("joe", dir_ + "USERS/d.test/joe/");
    const std::string ok = old + record("ann", dir_ + "USERS/d.test/ann/");
    const struct {
        const char* name;
        std::string list;
    } cases[] = {
        {"CR in the mail directory", old + record("ann", dir_ + "USERS/\r/../../../../srv/elsewhere/")},
        {"LF in the mail directory", old + record("ann", dir_ + "USERS/\n/../../srv/elsewhere/")},
        {"TAB in the mail directory", old + record("ann", dir_ + "USERS/\t/ann/")},
        {"NUL in the mail directory", old + record("ann", dir_ + "USERS/" + std::string(1, '\0') + "/ann/")},
        {"CR in the full name", old + record("ann", dir_ + "USERS/d.test/ann/", "An\rn")},
        {"a record cut short", old + record("ann", dir_ + "USERS/d.test/ann/").substr(0, 200)},
    };
    for (const char* user : {"super", "admin"}) {
        LogOn(user, EqualsNoCase(user, "admin") ? "Adm1n-Pass" : "Sup-Pass");
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(user) + ": " + c.name);
            Spit(dir_ + "USERLIST.DAT", old);
            const std::string package = "+FILE USERLIST.DAT " + std::to_string(c.list.size()) + "\r\n" + c.list;
            EXPECT_NE(Upload(package + "+CUT HERE\r\n"), "+OK file received and processed fine\r\n");
            EXPECT_EQ(Slurp(dir_ + "USERLIST.DAT"), old);
        }
        Spit(dir_ + "USERLIST.DAT", old);
        EXPECT_EQ(Upload("+FILE USERLIST.DAT 1\r\n" + ok + "+CUT HERE\r\n"), "+OK file received and processed fine\r\n");
        EXPECT_EQ(Slurp(dir_ + "USERLIST.DAT"), ok);
    }
}

// A supervisor's web access file takes every right but the web administrator
// letter, which stays as the administrator left it for each account.
TEST_F(ConfigSessionTest, SupervisorGrantsNoWebAdministratorAccess) {
    const std::string file = dir_ + "webacces.dat";
    Spit(file, "[_Default_]\r\nAccess=YYNNNYNYNNNNNNYN\r\n[boss@d.test]\r\nAccess=YYYNNNNNNNNNNNNN\r\n"
               "[chief@d.test]\r\nAccess=NYYNNNNNNNNNNNNN\r\n[head@d.test]\r\nAccess=YYYNNNNNNNNNNNNN\r\n");
    const std::string all = "YYYYYYYYYYYYYYYY";
    const std::string sent = "[_Default_]\r\nAccess=" + all + "\r\n[bob@d.test]\r\nAccess=" + all +
                             "\r\n[eve@d.test]\r\naccess = \"yyyy\"\r\n[boss@d.test]\r\nAccess=" + all +
                             "\r\n[HEAD@d.test]\r\nAccess=YY\r\n";
    LogOn("super", "Sup-Pass");
    EXPECT_EQ(Upload("+FILE webacces.dat 1\r\n" + sent + "+CUT HERE\r\n"), "+OK file received and processed fine\r\n");
    EXPECT_TRUE(InTranscript("Skipped: +FILE webacces.dat [bob@d.test] administrator access"));
    const struct {
        const char* section;
        const char* access;
    } cases[] = {
        {"_Default_", "YYNYYYYYYYYYYYYY"},
        {"bob@d.test", "YYNYYYYYYYYYYYYY"},
        {"eve@d.test", "yyNy"},
        {"boss@d.test", "YYYNNNNNNNNNNNNN"},   // a web administrator's letters stay as they were
        {"chief@d.test", "NYYNNNNNNNNNNNNN"},  // and so does a section left out
        {"head@d.test", "YYYNNNNNNNNNNNNN"},   // and one spelled otherwise
    };
    for (const auto& c : cases)
        EXPECT_EQ(plat::IniGetString(file, c.section, "Access", "", 17), c.access) << c.section;

    LogOn("admin", "Adm1n-Pass");
    Upload("+FILE webacces.dat 1\r\n" + sent + "+CUT HERE\r\n");
    EXPECT_EQ(plat::IniGetString(file, "bob@d.test", "Access", "", 17), all);
}

// A supervisor may not touch the account of a web administrator: with its
// password or address it could log on as one.
TEST_F(ConfigSessionTest, SupervisorLeavesWebAdministratorsAccountsAlone) {
    auto record = [this](const std::string& mailbox, const std::string& password) {
        std::string line(235, ' ');
        line.replace(0, 6, "d.test");
        line.replace(45, mailbox.size(), mailbox);
        line.replace(75, 4, "Name");
        const std::string dir = dir_ + "USERS/d.test/" + mailbox + "/";
        line.replace(105, dir.size(), dir);
        line.replace(195, password.size(), password);
        return line + "\r\n";
    };
    Spit(dir_ + "webacces.dat", "[_Default_]\r\nAccess=YYNNNYNYNNNNNNYN\r\n[Boss@D.test]\r\nAccess=YYYNNNNNNNNNNNNN\r\n");
    const std::string boss = record("boss", "bosspw"), ann = record("ann", "annpw");
    const std::string old = boss + ann;
    // Whatever the upload says of the web administrator, her stored record
    // stays (where the upload has it, else at the end) and the client is told.
    const struct {
        const char* name;
        std::string list;
        std::string after;
    } cases[] = {
        {"another account's password", boss + record("ann", "newpw"), boss + record("ann", "newpw")},
        {"the administrator's account removed", ann, ann + boss},
        {"the administrator's password", record("boss", "mine") + ann, old},
        {"another record given the administrator's address", ann + record("boss", "mine"), ann + boss},
        {"the administrator's address on a second record", old + record("BOSS", "mine"), old},
    };
    LogOn("super", "Sup-Pass");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Spit(dir_ + "USERLIST.DAT", old);
        const std::string reply = Upload("+FILE USERLIST.DAT 1\r\n" + c.list + "+CUT HERE\r\n");
        EXPECT_EQ(Slurp(dir_ + "USERLIST.DAT"), c.after);
        EXPECT_EQ(reply == "+OK file received and processed fine\r\n", c.list == c.after) << reply;
    }
    // Removed, then added back: the address still names a web administrator.
    Spit(dir_ + "USERLIST.DAT", ann);
    Upload("+FILE USERLIST.DAT 1\r\n" + ann + record("boss", "mine") + "+CUT HERE\r\n");
    EXPECT_EQ(Slurp(dir_ + "USERLIST.DAT"), ann);
}

// A response or mailbox format that names a file of the server is refused
// from a supervisor; the administrator's is taken.
TEST_F(ConfigSessionTest, SupervisorsResponseNamesNoFile) {
    const struct {
        const char* name;
        std::string text;
        bool taken;
    } cases[] = {
        {"EVIL.RSP", "%SetAttachment% = " + dir_ + "USERLIST.DAT\r\nThank you\r\n", false},
        {"other.rsp", "%setattachment%=/etc/hostname\r\n", false},
        {"inc.mbf", "$INCLUDE </etc/hostname>$\r\n$BODY$\r\n", false},
        {"away.rsp", "%SetSubject% = Away: $SUBJECT$\r\nBack on Monday.\r\n", true},
    };
    for (const char* user : {"super", "admin"}) {
        const bool admin = EqualsNoCase(user, "admin");
        LogOn(user, admin ? "Adm1n-Pass" : "Sup-Pass");
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(user) + ": " + c.name);
            fs::remove(dir_ + c.name);
            const std::string reply = Upload("+FILE " + std::string(c.name) + " 1\r\n" + c.text + "+CUT HERE\r\n");
            const bool taken = c.taken || admin;
            EXPECT_EQ(fs::exists(dir_ + c.name), taken);
            EXPECT_EQ(reply == "+OK file received and processed fine\r\n", taken) << reply;
        }
    }
    // The administrator's response sent back unchanged, as a client sends its whole download.
    const std::string own = "%SetAttachment% = " + dir_ + "ATTACH/prices.txt\r\nPrices attached.\r\n";
    Spit(dir_ + "prices.rsp", own);
    LogOn("super", "Sup-Pass");
    EXPECT_EQ(Upload("+FILE prices.rsp 1\r\n" + own + "+CUT HERE\r\n"), "+OK file received and processed fine\r\n");
    EXPECT_EQ(Slurp(dir_ + "prices.rsp"), own);
}

TEST_F(ConfigSessionTest, AdministratorReplacesTheWholeMainIni) {
    LogOn("admin", "Adm1n-Pass");
    const std::string ini = Slurp(setup_->MainIniPath()) + "[ConfigIP]\r\nSection=Present\r\nIp0=10.1.*.*\r\n";
    EXPECT_EQ(Upload("+FILE QUILLON.INI 1\r\n" + ini + "+CUT HERE\r\n"), "+OK file received and processed fine\r\n");
    EXPECT_TRUE(IsConfigIpAllowed(*setup_, "10.1.2.3"));
    EXPECT_FALSE(IsConfigIpAllowed(*setup_, "127.0.0.1"));
}

TEST_F(ConfigSessionTest, IncompleteFileOrLinkLeavesTheOldFile) {
    Spit(dir_ + "real.dat", "target\r\n");
    fs::create_symlink(dir_ + "real.dat", dir_ + "link.mbf");
    LogOn("admin", "Adm1n-Pass");
    const std::string reply = Upload("+FILE link.mbf 3\r\nnew\r\n+CUT HERE\r\n+FILE alias.dat 9\r\ncut short");
    EXPECT_NE(reply.find("+FILE link.mbf"), std::string::npos) << reply;
    EXPECT_NE(reply.find("+FILE alias.dat (incomplete)"), std::string::npos) << reply;
    EXPECT_EQ(Slurp(dir_ + "real.dat"), "target\r\n");
    EXPECT_TRUE(fs::is_symlink(dir_ + "link.mbf"));
    EXPECT_EQ(Slurp(dir_ + "alias.dat"), "sales@d.test=joe@d.test\r\n");
}

TEST_F(ConfigSessionTest, ConnectionLostMidUploadKeepsEverything) {
    LogOn("admin", "Adm1n-Pass");
    Say("SIZE 100\r\nSETF\r\n+FILE alias.dat 20\r\nsales@d.test=x");
    ASSERT_FALSE(session_->WorkPath().empty());
    EXPECT_TRUE(fs::exists(session_->WorkPath()));
    session_.reset();   // the window goes
    EXPECT_EQ(InboundFiles(), 0u);
    EXPECT_EQ(Slurp(dir_ + "alias.dat"), "sales@d.test=joe@d.test\r\n");
}

TEST_F(ConfigSessionTest, AdministratorDeletesGroupsWithBackUps) {
    LogOn("admin", "Adm1n-Pass");
    EXPECT_EQ(Upload("+DELETE GRPS\r\n+FILE new.GRP 5\r\nx@y\r\n+CUT HERE\r\n"),
              "+OK file received and processed fine\r\n");
    EXPECT_FALSE(fs::exists(dir_ + "friends.grp"));
    EXPECT_EQ(Slurp(dir_ + "BACKUP/friends.grp"), "a@d.test\r\n.\r\nb@d.test\r\n");
    EXPECT_EQ(Slurp(dir_ + "new.GRP"), "x@y\r\n");
}

TEST_F(ConfigSessionTest, RightsImport) {
    Spit(dir_ + "user1.ini", "[Helmsite]\r\nEditQuotas=Yes\r\n[Other]\r\nKeep=1\r\n");
    Spit(dir_ + "RIGHTS.DAT", "x,user1.ini,TW,IA,\r\n\r\n");
    EXPECT_TRUE(ImportRights(dir_, {}));
    EXPECT_EQ(plat::IniKeyNames(dir_ + "user1.ini", "Helmsite"),
              (std::vector<std::string>{"AccessTidewell", "IsAdministrator"}));
    EXPECT_EQ(plat::IniGetString(dir_ + "user1.ini", "Other", "Keep", ""), "1");
    EXPECT_FALSE(fs::exists(dir_ + "RIGHTS.DAT"));

    // A link in its place is not followed, and stays.
    Spit(dir_ + "elsewhere.dat", "x,user1.ini,EC,\r\n");
    fs::create_symlink(dir_ + "elsewhere.dat", dir_ + "RIGHTS.DAT");
    EXPECT_TRUE(ImportRights(dir_, {}));
    EXPECT_FALSE(plat::IniFind(dir_ + "user1.ini", "Helmsite", "EditEmailChanges"));
    EXPECT_TRUE(fs::is_symlink(dir_ + "RIGHTS.DAT"));

    // An INI that can't be written keeps the rights file for the next import.
    fs::remove(dir_ + "RIGHTS.DAT");
    Spit(dir_ + "RIGHTS.DAT", "x,nodir/user2.ini,TW,\r\n");
    EXPECT_FALSE(ImportRights(dir_, {}));
    EXPECT_TRUE(fs::exists(dir_ + "RIGHTS.DAT"));
}

TEST_F(ConfigSessionTest, AllowedAddressesFromTheSettings) {
    EXPECT_FALSE(IsConfigIpAllowed(*setup_, "127.0.0.1"));   // no list: nobody
    Set("ConfigIP", "Ip0", "192.168.*.*");
    Set("ConfigIP", "Ip2", "127.0.0.1");
    EXPECT_TRUE(IsConfigIpAllowed(*setup_, "192.168.7.20"));
    EXPECT_FALSE(IsConfigIpAllowed(*setup_, "10.0.0.1"));
    EXPECT_FALSE(IsConfigIpAllowed(*setup_, "127.0.0.1"));   // the list ended at the missing Ip1
    Set("ConfigIP", "Ip1", "*");
    EXPECT_TRUE(IsConfigIpAllowed(*setup_, "127.0.0.1"));
}

}  // namespace
}  // namespace qn
