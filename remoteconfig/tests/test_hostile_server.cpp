// The remote configuration client's window against a server that misbehaves
// on purpose: the driver half of tests/e2e/hostile_server_e2e.py, which
// serves one scripted peer per case on loopback, runs this test once per
// case (so the script can measure the process's memory) and checks what the
// peer saw. Skips unless the script set QN_HOSTILE_E2E.
//
// Environment: QN_HOSTILE_PORT (the peer), QN_HOSTILE_MESSAGE (part of the
// message box that must end the session; empty: the download must succeed),
// QN_HOSTILE_IDLE_MS, QN_HOSTILE_SESSION_MS, QN_HOSTILE_MAX_DOWNLOAD (the
// session's bounds), QN_HOSTILE_EDITOR (a pane command to run after the
// download; QN_HOSTILE_MESSAGE then names its refusal).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/registry.h"
#include "platform/ui/tests/toolkit_fixture.h"
#include "remoteconfig/logon_dialogs.h"
#include "remoteconfig/remote_config_app.h"

namespace {

namespace ui = plat::ui;
namespace rc = qn::rc;
using ui::script::BoxShows;
using ui::script::Do;
using ui::script::FindDialog;
using ui::script::Step;
using ui::script::Wait;

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

unsigned EnvNumber(const char* name, unsigned def) {
    const std::string v = Env(name);
    return v.empty() ? def : static_cast<unsigned>(std::stoul(v));
}

class HostileServer : public ui::script::ToolkitTest {
protected:
    void SetUp() override {
        if (Env("QN_HOSTILE_E2E").empty()) GTEST_SKIP() << "run by tests/e2e/hostile_server_e2e.py";
        ToolkitTest::SetUp();
        if (dir_.empty()) return;
        ::setenv(plat::kRegistryEnv, (dir_ + "registry.ini").c_str(), 1);
        ::mkdir((dir_ + "QNCFGWRK").c_str(), 0755);
        std::filesystem::copy_file(std::string(QN_BINARY_DIR) + "/userdb/libqnuser.so", dir_ + "libqnuser.so");
    }
    void TearDown() override {
        app_.reset();
        ToolkitTest::TearDown();
    }
    rc::ConfigPaneWnd& Pane() { return *app_->Pane(); }
    std::string LogText() {
        std::string all;
        ui::ListBox* log = Pane().Log();
        for (int i = 0; log && i < log->Count(); ++i) all += log->Line(i) + "\n";
        return all;
    }

    std::unique_ptr<rc::RemoteConfigApp> app_;
};

TEST_F(HostileServer, SessionEndsWithAClearMessage) {
    rc::PaneOptions o;
    o.programDir = dir_;
    o.splash = false;
    o.session.idleTimeoutMs = EnvNumber("QN_HOSTILE_IDLE_MS", 60000);
    o.session.sessionTimeoutMs = EnvNumber("QN_HOSTILE_SESSION_MS", 15 * 60 * 1000);
    if (const unsigned max = EnvNumber("QN_HOSTILE_MAX_DOWNLOAD", 0)) o.session.maxDownloadBytes = max;
    app_ = std::make_unique<rc::RemoteConfigApp>(o);
    app_->InitMainWindow();
    const std::string expected = Env("QN_HOSTILE_MESSAGE");
    const int editor = static_cast<int>(EnvNumber("QN_HOSTILE_EDITOR", 0));
    const bool download = expected.empty() || editor != 0;
    std::string shown;

    std::vector<Step> steps = {
        Do([this] { app_->OnCommand(rc::CM_CONNECT); }),
        Wait([] { return FindDialog(rc::kLogonCaption) != nullptr; }),
        Do([] {
            ui::Dialog* d = FindDialog(rc::kLogonCaption);
            d->SetText(rc::kLogonHost, "127.0.0.1");
            d->SetText(rc::kLogonPort, Env("QN_HOSTILE_PORT"));
            d->SetText(rc::kLogonName, "admin");
            d->SetText(rc::kLogonPassword, "Not-The-Password");
            d->Click(ui::IDOK);
        }),
    };
    if (download) {
        steps.push_back(Wait([] { return FindDialog(rc::kWarningCaption) != nullptr; }));
        steps.push_back(Do([] { FindDialog(rc::kWarningCaption)->Click(ui::IDOK); }));
        steps.push_back(Wait([this] { return Pane().Loaded(); }));
    }
    if (editor != 0) steps.push_back(Do([this, editor] { app_->OnCommand(editor); }));
    if (!expected.empty()) {
        // The box comes once the session's handlers have returned.
        steps.push_back(Wait([] { return !ui::Tk().MessageBoxText().empty(); }));
        steps.push_back(Do([&shown] {
            shown = ui::Tk().MessageBoxText();
            ui::Tk().AnswerMessageBox(ui::IDOK);
        }));
    }
    steps.push_back(Wait([this] { return Pane().Session() && Pane().Session()->Finished(); }));
    // The window goes on working: a later turn of the loop still runs steps.
    steps.push_back(Wait([] { return ui::Tk().ActiveModal() == nullptr; }));
    ASSERT_TRUE(Drive([this] { app_->Run(); }, std::move(steps), 300)) << LogText();

    const std::string log = LogText();
    std::printf("--- log:\n%s--- box: %s\n", log.c_str(), shown.c_str());
    EXPECT_EQ(Pane().ProgressText(), "") << "the progress window closes";
    EXPECT_EQ(log.find("Not-The-Password"), std::string::npos);
    if (expected.empty()) {
        EXPECT_TRUE(Pane().Session()->Succeeded()) << log;
    } else {
        EXPECT_NE(shown.find(expected), std::string::npos) << shown;
        EXPECT_NE(log.find(expected), std::string::npos) << "the message is logged too";
    }
    if (!download) {
        EXPECT_FALSE(Pane().Loaded());
        EXPECT_TRUE(Pane().StateOf(rc::CM_CONNECT).enabled) << "a new attempt is possible";
    }
}

}  // namespace
