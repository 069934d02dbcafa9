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

#include <cstdio>

#include "remoteconfig/tests/live_window_fixture.h"

namespace {

namespace ui = plat::ui;
namespace rc = qn::rc;
using qn::rc::testing::Env;
using qn::rc::testing::EnvNumber;
using ui::script::Do;
using ui::script::Step;
using ui::script::Wait;

class HostileServer : public rc::testing::LiveWindowTest {
protected:
    void SetUp() override { SetUpProgramDir("QN_HOSTILE_E2E", "tests/e2e/hostile_server_e2e.py"); }
};

TEST_F(HostileServer, SessionEndsWithAClearMessage) {
    rc::PaneOptions o;
    o.session.idleTimeoutMs = EnvNumber("QN_HOSTILE_IDLE_MS", 60000);
    o.session.sessionTimeoutMs = EnvNumber("QN_HOSTILE_SESSION_MS", 15 * 60 * 1000);
    if (const unsigned max = EnvNumber("QN_HOSTILE_MAX_DOWNLOAD", 0)) o.session.maxDownloadBytes = max;
    OpenApp(o);
    const std::string expected = Env("QN_HOSTILE_MESSAGE");
    const int editor = static_cast<int>(EnvNumber("QN_HOSTILE_EDITOR", 0));
    const bool download = expected.empty() || editor != 0;
    std::string shown;

    std::vector<Step> steps = Connect(Env("QN_HOSTILE_PORT"), "admin", "Not-The-Password");
    if (download) {
        for (Step& s : AcceptDownload()) steps.push_back(std::move(s));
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
