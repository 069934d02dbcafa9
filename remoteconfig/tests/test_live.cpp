// The configuration session against the real server, started on loopback by
// tests/e2e/client_e2e.py, which passes its port, application directory and
// logons in the environment (skipped without them): the administrator's and
// the supervisor's download into the work directory byte for byte (dot
// lines among them), the
// upload of an unchanged work copy that leaves every server file as it was,
// and a wrong password that leaves the previous work copy alone.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/window.h"
#include "remoteconfig/config_client.h"
#include "remoteconfig/host_ini.h"
#include "remoteconfig/work_directory.h"

namespace qn::rc {
namespace {

namespace fs = std::filesystem;

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Pane : public SessionPane {
public:
    std::vector<std::string> log, messages;
    int access = alNone;
    bool dirty = true;
    std::vector<std::string> pending;
    LogonInfoSettings logon;
    void LogLine(const std::string& text) override { log.push_back(text); }
    int GetAccessLevel() const override { return access; }
    void SetAccessLevel(int level) override { access = level; }
    void ClearDirty() override { dirty = false; }
    std::vector<std::string>& PendingCommands() override { return pending; }
    bool AskLogon(LogonInfoSettings& record) override {
        record = logon;
        return true;
    }
    void ShowProgress(const std::string&) override {}
    void CloseProgress() override {}
    void ShowMessage(const std::string&, const std::string& text) override { messages.push_back(text); }
    void PackageReceived() override {}
    std::string AllLog() const {
        std::string all;
        for (const std::string& l : log) all += l + "\n";
        return all;
    }
};

class LiveSession : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = Env("QN_LIVE_PORT");
        app_ = Env("QN_LIVE_APP");
        if (port_.empty() || app_.empty()) GTEST_SKIP() << "runs under tests/e2e/client_e2e.py";
        char tmpl[] = "/tmp/qn_rc_live_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = std::string(tmpl) + "/";
        work_ = WorkDirectory(root_);
        ASSERT_TRUE(EnsureWorkDirectory(work_));
    }
    void TearDown() override {
        if (root_.empty()) return;
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    static std::pair<std::string, std::string> Logon(const char* var) {
        const std::string v = Env(var);
        return {v.substr(0, v.find(':')), v.substr(v.find(':') + 1)};
    }
    // One session to its end. The server takes one configuration session at
    // a time: one that closes before its greeting (the previous still
    // ending) is tried again.
    bool Run(Pane& pane, SessionMode mode, const char* who) {
        const auto [name, password] = Logon(who);
        pane.logon = {false, "127.0.0.1", name, password, port_};
        for (int attempt = 0; attempt < 40; ++attempt) {
            pane.log.clear();
            pane.messages.clear();
            SessionOptions o;
            o.programDir = root_;
            o.workDir = work_;
            o.userLibrary = false;
            ConfigClientWnd session(pane, mode, o);
            session.StartSession();
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
            while (!session.Finished() && std::chrono::steady_clock::now() < until)
                plat::MessageLoop::Current().RunOnce(50);
            EXPECT_TRUE(session.Finished()) << pane.AllLog();
            // A failure's message comes once the session's handlers have returned.
            for (int i = 0; i < 5; ++i) plat::MessageLoop::Current().RunOnce(10);
            bool greeted = false;
            for (const std::string& l : pane.log) greeted = greeted || l.find("QNCONFIG interface ready") != std::string::npos;
            if (greeted || session.Succeeded()) return session.Succeeded();
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return false;
    }
    // Every file of the work copy but the client's own, by name.
    std::map<std::string, std::string> WorkCopy() const {
        std::map<std::string, std::string> files;
        for (const auto& e : fs::directory_iterator(work_)) {
            const std::string name = e.path().filename().string();
            if (name != kHostIniFile) files[name] = Slurp(e.path().string());
        }
        return files;
    }
    std::string ServerFile(const std::string& name) const {
        std::optional<std::string> path = plat::FindNoCase(app_, name);
        return path ? Slurp(*path) : std::string("(missing)");
    }
    std::map<std::string, std::string> ServerFiles(const std::map<std::string, std::string>& names) const {
        std::map<std::string, std::string> files;
        for (const auto& [name, text] : names) files[name] = ServerFile(name);
        return files;
    }

    std::string port_, app_, root_, work_;
};

TEST_F(LiveSession, AdministratorRoundTripLeavesEveryFileAsItWas) {
    Pane pane;
    ASSERT_TRUE(Run(pane, smDownload, "QN_LIVE_ADMIN")) << pane.AllLog();
    EXPECT_EQ(pane.access, alAdministrator);
    EXPECT_TRUE(pane.messages.empty());
    const std::map<std::string, std::string> work = WorkCopy();
    for (const char* name : {"QUILLON.INI", "USERLIST.DAT", "alias.dat", "friends.GRP", "relay.dat", "priority.dat",
                             "fwunless.dat", "notice.mbf", "dlunless.dat", "excption.dat"})
        EXPECT_TRUE(work.count(name)) << name;
    // Byte for byte, the LF-only file, the file without a last line end and
    // the 3000-character line among them.
    const std::map<std::string, std::string> before = ServerFiles(work);
    for (const auto& [name, text] : work) EXPECT_TRUE(text == before.at(name)) << name << " differs";
    EXPECT_EQ(work.at("relay.dat").find('\r'), std::string::npos);
    EXPECT_NE(work.at("priority.dat").back(), '\n');
    EXPECT_NE(work.at("fwunless.dat").find(std::string(3000, 'x')), std::string::npos);
    // Lines of 999, 1,000, 1,001, 2,000 and 2,500 characters in all 120 orders.
    for (int n = 0; n < 120; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "lines-%03d.mbf", n);
        EXPECT_TRUE(work.count(name)) << name;
    }

    pane.pending.clear();
    ASSERT_TRUE(Run(pane, smUpload, "QN_LIVE_ADMIN")) << pane.AllLog();
    EXPECT_TRUE(pane.messages.empty()) << pane.AllLog();
    const std::map<std::string, std::string> after = ServerFiles(work);
    for (const auto& [name, text] : before) EXPECT_TRUE(text == after.at(name)) << name << " changed by the upload";
}

TEST_F(LiveSession, SupervisorRoundTripLeavesEveryFileAsItWas) {
    Pane pane;
    ASSERT_TRUE(Run(pane, smDownload, "QN_LIVE_SUPER")) << pane.AllLog();
    EXPECT_EQ(pane.access, alSupervisor);
    const std::map<std::string, std::string> work = WorkCopy();
    EXPECT_FALSE(work.count("SWEEPBOX.INI"));
    EXPECT_FALSE(work.count("relay.dat"));
    EXPECT_TRUE(work.count("alias.dat"));
    std::map<std::string, std::string> theirs = work;
    theirs.erase("QUILLON.INI");   // a supervisor gets a main INI made for it
    const std::map<std::string, std::string> before = ServerFiles(theirs);
    for (const auto& [name, text] : theirs) {
        // A supervisor's account list comes with every password withheld.
        if (name == "USERLIST.DAT") {
            EXPECT_NE(text.find("\\\\withheld"), std::string::npos);
            EXPECT_TRUE(text != before.at(name));
            continue;
        }
        EXPECT_TRUE(text == before.at(name)) << name << " differs";
    }
    const std::string mainIni = ServerFile("QUILLON.INI");

    ASSERT_TRUE(Run(pane, smUpload, "QN_LIVE_SUPER")) << pane.AllLog();
    EXPECT_TRUE(pane.messages.empty()) << pane.AllLog();
    const std::map<std::string, std::string> after = ServerFiles(theirs);
    for (const auto& [name, text] : before) EXPECT_TRUE(text == after.at(name)) << name << " changed by the upload";
    EXPECT_TRUE(ServerFile("QUILLON.INI") == mainIni);
}

// Each editor the client offers, by the work files its OK writes: an edit
// of each, Update, and the server's file holding it byte for byte. Files no
// upload of the level carries are named on screen and keep the work copy
// marked changed.
TEST_F(LiveSession, EveryEditorsFilesReachTheServer) {
    struct Editor {
        const char* name;
        std::vector<std::string> files;
        bool supervisor;   // offered to a supervisor too
    };
    const Editor editors[] = {
        {"Primary domain", {"QUILLON.INI"}, false},
        {"Secondary domains", {"domains.dat"}, false},
        {"Address suppression", {"domains.dat"}, false},
        {"IP screening", {"ipscreen.dat"}, false},
        {"IP shielding", {"ipshield.dat"}, false},
        {"Spam blocker", {"spamblck.dat", "spamxcpt.dat"}, false},
        {"Relay control", {"relay.dat"}, false},
        {"POP before send", {"QUILLON.INI"}, false},
        {"Header translation", {"translat.dat", "trexcept.dat"}, false},
        {"IP cache", {"ipcache.dat", "nocache.dat"}, false},
        {"Scheduler", {"SCHEDULE.DAT"}, false},
        {"RAS dialup", {"QUILLON.INI"}, false},
        {"Sweepbox", {"SWEEPBOX.INI", "dlunless.dat", "fwunless.dat", "dvunless.dat"}, false},
        {"Content filter", {"SIFTER.INI"}, false},
        {"Priority mail", {"priority.dat", "excption.dat"}, false},
        {"Miscellaneous options", {"QUILLON.INI"}, false},
        {"New account defaults", {"QUILLON.INI", "webacces.dat"}, false},
        {"Gateways", {"gateways.dat"}, false},
        {"Mailing lists", {"friends.GRP"}, false},
        {"Catalogs", {"staff.cat"}, false},
        {"Address aliases", {"alias.dat"}, true},
        {"Auto responders", {"autoresp.dat", "away.rsp"}, true},
        {"Accounts", {"forward.dat", "formats.dat", "roundfetch.dat", "webacces.dat"}, true},
    };
    for (const char* who : {"QN_LIVE_ADMIN", "QN_LIVE_SUPER"}) {
        const bool administrator = std::string(who) == "QN_LIVE_ADMIN";
        Pane pane;
        ASSERT_TRUE(Run(pane, smDownload, who)) << pane.AllLog();
        for (const Editor& e : editors) {
            if (!administrator && !e.supervisor) continue;
            SCOPED_TRACE(std::string(who) + ": " + e.name);
            std::map<std::string, std::string> edited, marks;
            for (const std::string& name : e.files) {
                const std::optional<std::string> found = plat::FindNoCase(work_, name);
                const std::string path = found ? *found : work_ + name;
                // The server rebuilds these two from a supervisor section by section: the change is a section.
                const bool sections = name == "autoresp.dat" || name == "webacces.dat";
                const std::string mark =
                    sections ? "[changed-" + std::to_string(&e - editors) + (administrator ? "a" : "s") +
                                   "@d.test]\r\nNote=changed\r\n"
                             : std::string("; changed in ") + e.name + (administrator ? " (a)" : " (s)") + "\r\n";
                // In the file's own line ends (the LF-only file stays so).
                std::string text = Slurp(path);
                const bool lf = !text.empty() && text.find("\r\n") == std::string::npos;
                if (!text.empty() && text.back() != '\n') text += lf ? "\n" : "\r\n";
                text += lf ? std::regex_replace(mark, std::regex("\r\n"), "\n") : mark;
                std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
                edited[plat::BaseOf(path)] = text;
                if (sections) marks[plat::BaseOf(path)] = mark;
            }
            pane.dirty = true;
            ASSERT_TRUE(Run(pane, smUpload, who)) << pane.AllLog();
            EXPECT_TRUE(pane.messages.empty()) << pane.AllLog();
            EXPECT_FALSE(pane.dirty);
            for (const auto& [name, text] : edited) {
                if (marks.count(name)) EXPECT_NE(ServerFile(name).find(marks[name]), std::string::npos) << name;
                else EXPECT_TRUE(ServerFile(name) == text) << name << ": " << ServerFile(name).substr(0, 200);
            }
        }
        // A change no upload of this level carries is said, and kept.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string unsent = administrator ? "mxcache.dat" : "domains.dat";
        const std::string before = ServerFile(unsent);
        std::ofstream(work_ + unsent, std::ios::binary | std::ios::app) << "; not for the server\r\n";
        pane.dirty = true;
        ASSERT_TRUE(Run(pane, smUpload, who)) << pane.AllLog();
        ASSERT_EQ(pane.messages.size(), 1u) << pane.AllLog();
        EXPECT_NE(pane.messages[0].find("The changes to " + unsent + " cannot be sent"), std::string::npos)
            << pane.messages[0];
        EXPECT_TRUE(pane.dirty);
        EXPECT_TRUE(ServerFile(unsent) == before);
    }
}

TEST_F(LiveSession, WrongPasswordLeavesThePreviousWorkCopy) {
    Pane pane;
    ASSERT_TRUE(Run(pane, smDownload, "QN_LIVE_ADMIN")) << pane.AllLog();
    const std::map<std::string, std::string> work = WorkCopy();
    setenv("QN_LIVE_WRONG", (Logon("QN_LIVE_ADMIN").first + ":not-the-password").c_str(), 1);
    EXPECT_FALSE(Run(pane, smDownload, "QN_LIVE_WRONG"));
    ASSERT_EQ(pane.messages.size(), 1u) << pane.AllLog();
    EXPECT_NE(pane.messages[0].find("-ERR access denied"), std::string::npos) << pane.messages[0];
    EXPECT_TRUE(WorkCopy() == work);
    for (const std::string& l : pane.log) EXPECT_EQ(l.find("not-the-password"), std::string::npos) << l;
}

}  // namespace
}  // namespace qn::rc
