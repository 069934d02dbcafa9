// Test support for the remote configuration client's window against peers a
// script started on loopback (the driver halves of tests/e2e/qnconfig_e2e.py
// and hostile_server_e2e.py): the program directory as installed, the logon
// dialog filled in, the pane's log as text.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/ui/tests/toolkit_fixture.h"
#include "remoteconfig/logon_dialogs.h"
#include "remoteconfig/remote_config_app.h"

namespace qn::rc::testing {

inline std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

inline unsigned EnvNumber(const char* name, unsigned def) {
    const std::string v = Env(name);
    return v.empty() ? def : static_cast<unsigned>(std::stoul(v));
}

class LiveWindowTest : public plat::ui::script::ToolkitTest {
protected:
    // Skips unless the driving script set gate; else a program directory of
    // its own: the registry file, the work-copy folder and the user library,
    // which is loaded from the program directory.
    void SetUpProgramDir(const char* gate, const char* script) {
        if (Env(gate).empty()) GTEST_SKIP() << "run by " << script;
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
    // The window on the program directory; programDir and splash are set here.
    void OpenApp(PaneOptions o) {
        o.programDir = dir_;
        o.splash = false;
        app_ = std::make_unique<RemoteConfigApp>(o);
        app_->InitMainWindow();
    }
    ConfigPaneWnd& Pane() { return *app_->Pane(); }
    bool SessionDone() { return Pane().Session() && Pane().Session()->Finished(); }
    std::string LogText() {
        std::string all;
        plat::ui::ListBox* log = Pane().Log();
        for (int i = 0; log && i < log->Count(); ++i) all += log->Line(i) + "\n";
        return all;
    }
    // Connect: the logon dialog filled with these values and confirmed.
    std::vector<plat::ui::script::Step> Connect(const std::string& port, const std::string& name,
                                                const std::string& password) {
        namespace ui = plat::ui;
        using ui::script::FindDialog;
        return {ui::script::Do([this] { app_->OnCommand(CM_CONNECT); }),
                ui::script::Wait([] { return FindDialog(kLogonCaption) != nullptr; }), ui::script::Do([=] {
                    ui::Dialog* d = FindDialog(kLogonCaption);
                    d->SetText(kLogonHost, "127.0.0.1");
                    d->SetText(kLogonPort, port);
                    d->SetText(kLogonName, name);
                    d->SetText(kLogonPassword, password);
                    d->Click(ui::IDOK);
                })};
    }
    // After Connect: the warning that follows the download answered, the copy loaded.
    std::vector<plat::ui::script::Step> AcceptDownload() {
        namespace ui = plat::ui;
        using ui::script::FindDialog;
        return {ui::script::Wait([] { return FindDialog(kWarningCaption) != nullptr; }),
                ui::script::Do([] { FindDialog(kWarningCaption)->Click(ui::IDOK); }),
                ui::script::Wait([this] { return Pane().Loaded(); })};
    }

    std::unique_ptr<RemoteConfigApp> app_;
};

}  // namespace qn::rc::testing
