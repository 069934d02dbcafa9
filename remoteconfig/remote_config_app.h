// Owns `RemoteConfigApp`, the remote configuration client's application: its
// main frame titled "QNConfig - Quillon Remote Configuration Client" with menu
// 120, the tool bar (its layout kept in the registry file), the status bar,
// the configuration pane as the frame's one client, and the application's
// own commands (help, About, exit). Used by the program's entry point and by
// the window tests.
#pragma once

#include <memory>
#include <string>

#include "platform/ui/ui.h"
#include "remoteconfig/config_pane.h"
#include "remoteconfig/my_setup.h"

namespace qn::rc {

inline constexpr const char* kAppTitle = "QNConfig - Quillon Remote Configuration Client";
inline constexpr const char* kToolBarName = "QNConfig";
inline constexpr const char* kVersion = "3.0.1";

class RemoteConfigApp {
public:
    // options.programDir names the program directory (ends with '/');
    // QNCONFIG.INI there is the application's MySetup.
    explicit RemoteConfigApp(PaneOptions options);
    ~RemoteConfigApp();

    // The toolkit is loaded: builds the frame, the tool bar, the status bar
    // and the pane, and shows them.
    void InitMainWindow();
    // Runs until the main window closes; the exit code.
    int Run();

    plat::ui::MainFrame* Frame() const { return frame_.get(); }
    ConfigPaneWnd* Pane() const { return pane_.get(); }
    MySetup& Settings() { return *setup_; }
    void OnCommand(int command);
    plat::ui::CommandState StateOf(int command) const;
    // The frame is asked to close: the pane's question, then the tool-bar layout is kept.
    bool CanClose();
    // The help page the View help command shows.
    std::string HelpPath() const;

private:
    PaneOptions options_;
    std::unique_ptr<MySetup> setup_;
    std::unique_ptr<plat::ui::MainFrame> frame_;
    std::unique_ptr<ConfigPaneWnd> pane_;
    std::unique_ptr<plat::ui::Dialog> about_;
};

}  // namespace qn::rc
