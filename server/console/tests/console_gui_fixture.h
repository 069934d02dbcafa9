// The console's real windows on a scratch application directory, with the
// real Router, driven by a script of steps (platform/ui/tests/ui_script.h)
// while the console's loop (and any modal dialog inside it) runs.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/app.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/socket.h"
#include "platform/ui/tests/toolkit_fixture.h"
#include "platform/ui/ui.h"
#include "platform/window.h"
#include "server/console/console_entry.h"
#include "server/console/console_view.h"
#include "server/engine/engine_assembly.h"
#include "server/engine/engine_table.h"
#include "server/router/router.h"
#include "server/sessions/session_kind.h"
#include "platform/tests/free_port.h"


namespace qn_gui {

namespace fs = std::filesystem;
namespace ui = plat::ui;

inline const std::string kModule = std::string(QN_BINARY_DIR) + "/apps/libqnui.so";

// An account mailbox@domain (password "secret1") with its mail directory;
// the Router must be open (it binds the user library).
inline void AddAccount(const std::string& appDir, const std::string& mailbox, const std::string& domain = "d.test") {
    const qn::UserDbApi& db = qn::UserDb();
    QN_UserRecord rec{};
    db.QN_InitUserInfo(&rec);
    std::string dir = appDir + "USERS/" + domain + "/" + mailbox + "/";
    fs::create_directories(dir);
    std::snprintf(rec.Mailbox, sizeof rec.Mailbox, "%s", mailbox.c_str());
    std::snprintf(rec.Domain, sizeof rec.Domain, "%s", domain.c_str());
    std::snprintf(rec.FullName, sizeof rec.FullName, "Alice Example");
    std::snprintf(rec.Password, sizeof rec.Password, "secret1");
    std::snprintf(rec.MailDir, sizeof rec.MailDir, "%s", dir.c_str());
    rec.AllowAccess = 1;
    ASSERT_EQ(db.QN_AddUser(&rec, QN_ADD_NO_CHECKS), 0);
}

using plat::ui::script::AddSteps;
using plat::ui::script::Album;
using plat::ui::script::BoxShows;
using plat::ui::script::Do;
using plat::ui::script::FindDialog;
using plat::ui::script::FindSheet;
using plat::ui::script::PaintThen;
using plat::ui::script::Script;
using plat::ui::script::SheetPageShots;
using plat::ui::script::Step;
using plat::ui::script::Wait;

inline ui::PropertySheet* ModalSheet(const std::string& caption) {
    auto* s = dynamic_cast<ui::PropertySheet*>(ui::Tk().ActiveModal());
    return s && s->Caption() == caption ? s : nullptr;
}

class ConsoleGui : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("XDG_RUNTIME_DIR", fs::temp_directory_path().c_str(), 0);
    }
    void SetUp() override {
        if (!fs::exists(kModule)) GTEST_SKIP() << "no toolkit module";
        // Short and fresh: account paths must fit the user record's mail directory field.
        std::string tmpl = (fs::temp_directory_path() / "qn_gui_XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        appDir_ = dir_.string() + "/";
        fs::create_symlink(std::string(QN_BINARY_DIR) + "/userdb/libqnuser.so", appDir_ + "libqnuser.so");
        qn::StartupState& s = qn::Startup();
        s.AppDir = appDir_;
        s.MainIniPath = appDir_ + "QUILLON.INI";
        s.SweepboxIniPath = appDir_ + "SWEEPBOX.INI";
        s.MainWindowHidden = false;
        s.NoExitQuestion = true;
        s.AsService = false;
        qn::Counters() = {};
        qn::AssembleEngine();
        smtpPort_ = plat_test::FreeLoopbackPort();
    }
    void TearDown() override {
        router_.reset();
        console_.reset();
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    // The application directory one level down, for programs installed beside it (the web servers).
    void MoveAppDirDown() {
        appDir_ = dir_.string() + "/app/";
        fs::create_directories(appDir_);
        fs::create_symlink(std::string(QN_BINARY_DIR) + "/userdb/libqnuser.so", appDir_ + "libqnuser.so");
        qn::StartupState& s = qn::Startup();
        s.AppDir = appDir_;
        s.MainIniPath = appDir_ + "QUILLON.INI";
        s.SweepboxIniPath = appDir_ + "SWEEPBOX.INI";
    }
    void WriteIni(const std::string& extra = {}) {
        std::ofstream(appDir_ + "QUILLON.INI")
            << "[Domain]\r\nDomainName=d.test\r\nDomainIp=127.0.0.1\r\nBindToIp=Yes\r\nTimerInterval=60\r\n"
            << "[Ports]\r\nSmtpIn=" << smtpPort_ << "\r\nPopIn=" << plat_test::FreeLoopbackPort()
            << "\r\nImapIn=" << plat_test::FreeLoopbackPort() << "\r\nQNconfig=" << plat_test::FreeLoopbackPort()
            << "\r\n"
            << "[Templates]\r\nRootMailPath=" << appDir_ << "USERS/$DOMAIN$/$MAILBOX$/\r\n" << extra;
    }
    // The console's windows, then the Router under them, as the program does.
    void Start(bool keepPorts = true) {
        console_ = std::make_unique<qn::Console>();
        // The program ends when the first-run sheet is cancelled; here that would end the test program with 0
        // and hide every failure: it is a failure, and the loop ends.
        if (!cancelEndsProgram_)
            console_->firstRunCancelled = [] {
                ADD_FAILURE() << "the first-run domain sheet was cancelled";
                plat::PostQuitMessage(0);
            };
        std::string why;
        ASSERT_TRUE(console_->Open(why, kModule)) << why;
        router_ = std::make_unique<qn::Router>(appDir_, "Quillon v3.0.1", console_.get(), &work_);
        ASSERT_TRUE(router_->Open(0));
        if (!keepPorts) {
            // A first start wrote the default ports: free ones, before the listeners open.
            const std::string ini = appDir_ + "QUILLON.INI";
            plat::IniWriteString(ini, "Ports", "SmtpIn", std::to_string(smtpPort_));
            for (const char* key : {"PopIn", "ImapIn", "QNconfig"})
                plat::IniWriteString(ini, "Ports", key, std::to_string(plat_test::FreeLoopbackPort()));
        }
        console_->Attach(*router_);
    }
    // Runs the console's loop with the script; true when every step ran.
    bool Run(std::vector<Step> steps, int seconds = 60) {
        Script script(std::move(steps), seconds);
        console_->Run();
        EXPECT_FALSE(script.TimedOut()) << "stopped at step " << script.Reached();
        return script.Finished() && !script.TimedOut();
    }
    std::string LogFile(const std::string& name = "QUILLON.LOG") {
        return plat::ReadFile(appDir_ + "LOGS/" + name).value_or("");
    }
    fs::path dir_;
    std::string appDir_;
    bool cancelEndsProgram_ = false;   // a test of that ending keeps the program's own
    std::uint16_t smtpPort_ = 0;
    std::unique_ptr<qn::Console> console_;
    qn::EngineTable work_;   // outlives the Router that runs it
    std::unique_ptr<qn::Router> router_;
};

}  // namespace qn_gui
