// Owns the server console's windows: the MDI main frame with its menu, tool
// bar and status bar, the router pane (status tree, log window, session list
// in four layouts), the session children, the tray icon, the splash window,
// and the console's command handlers. It is the engine's view (EngineView
// and SessionList) whether or not windows are open: headless it only keeps
// the model. Used by the server program's entry. Never touches the engine's
// state except through the Router's public operations and messages.
#pragma once

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/ui/ui.h"
#include "platform/window.h"
#include "server/console/console_model.h"
#include "server/console/status_pane.h"
#include "server/console/tool_window.h"

namespace qn {

class EditorHost;
class Router;
class SessionWindow;
class LogWindow;
class SmartTray;
class Splash;
class LogSettingsEditor;
struct ConsoleTools;

// Router pane controls.
constexpr int kPaneSplitterId = 1000;
constexpr int kToolTreeId = 1049;
constexpr int kLogWindowId = 1046;
constexpr int kSessionListId = 1045;
inline constexpr const char* kRouterPaneCaption = "Message Router";
constexpr double kRouterPaneShare = 0.75;
constexpr int kSplashCloseMs = 5000;
inline constexpr const char* kToolBarName = "Quillon";

// The pane arrangement of [WindowPositions] PaneLayout (1..4; others as 1).
struct PaneLayoutSplits {
    plat::ui::PaneSplit first, second;
};
PaneLayoutSplits PaneLayoutFor(int layout);

class Console : public ConsoleModel {
public:
    Console();
    ~Console() override;

    // Loads the toolkit and builds the windows before the engine exists;
    // false (why filled) leaves the console headless.
    bool Open(std::string& why, const std::string& modulePath = {});
    bool IsOpen() const { return frame_ != nullptr; }
    // After the Router's set-up: shows the frame, hooks the Router's
    // messages and the first-run sequence.
    void Attach(Router& router);
    // The toolkit's loop, driving the platform loop; answers the exit code.
    int Run();
    // Closes every window (after the Router is gone).
    void Close();

    // ---- EngineView ----
    void AddLogLine(const std::string& line) override;
    void SetLogRedraw(bool redraw) override;
    void SetServerStatus(int node, bool active) override;
    void SetQueueCount(int kind, long count) override;
    void SetSessionCount(int line, long value, long second) override;
    void SetAccountCount(int used) override;
    void SetStatusText(const std::string& text) override;
    void SetRouterCaption(const std::string& text) override;
    void SetStatusBar(const StatusBar& bar) override;
    void BuildTables(Router& router) override;
    std::vector<std::string> RepairFiles(const std::string& appDir) override;
    void StartFirstRun(Router& router) override;
    bool ConsoleMessage(Router& router, unsigned msg, unsigned long wParam, long lParam) override;
    void UserDbNotice(Router& router, unsigned long code, long param) override;
    // ---- SessionList ----
    void UpdateSession(plat::HWND window, const SessionEntryStruct& row, unsigned mask, int kind) override;
    void RemoveSession(const SessionEntryStruct& row) override;

    // ---- commands ----
    void OnCommand(int command);
    plat::ui::CommandState StateOf(int command);
    // Adds or replaces the handler of a command (and its state, when given).
    void RegisterCommand(int command, std::function<void()> handler,
                         std::function<plat::ui::CommandState()> state = {});
    bool CanClose();
    void CmTrayProperties();
    void CmExit();
    // Minimizing hides the console in the notification area: asked for
    // ([Special] UseSystemTray) and one is there.
    bool HidesInTray() const;
    void CmMinimize();
    void CmRestoreAll();
    void ApplyLayout();
    void ShowSession(plat::HWND session);
    void FirstRunSetup();
    // False when a lock password is set and the operator does not give it.
    std::function<bool()> checkUnlock;
    std::function<bool()> isLocked;
    // Cancel on the first-run domain sheet: the program ends (exit code 0).
    std::function<void()> firstRunCancelled = [] { std::_Exit(0); };
    // What the status tree shows of the two web servers.
    WebServerState webServers;
    // The queue index of the last WM_QUEUEMANAGER (its handler reads it).
    int queueIndex = 0;

    // ---- parts ----
    Router* TheRouterOf() const { return router_; }
    // What the editors get of the attached Router and of this console (null before Attach).
    EditorHost* Editors() const { return editors_.get(); }
    plat::ui::MainFrame* Frame() const { return frame_.get(); }
    plat::ui::MdiChild* RouterPane() const { return paneChild_; }
    // The router pane is maximized, or an editor opened over it maximized took
    // its place (it is maximized again when that one closes).
    bool RouterMaximized() const;
    plat::ui::Dialog* Pane() const { return pane_; }
    ToolWindow* Tree() const { return tree_.get(); }
    SessionWindow* SessionView() const { return sessions_.get(); }
    LogWindow* Log() const { return log_.get(); }
    SmartTray* Tray() const { return tray_.get(); }
    Splash* SplashWindow() const { return splash_.get(); }
    StatusPane& Status() { return status_; }
    ConsoleTools* Tools() const { return tools_.get(); }
    plat::ui::MdiChild* SessionChild(plat::HWND session) const;
    void CloseSplash();

private:
    class Timer;
    void BuildFrame();
    void BuildPane();
    void RegisterBaseCommands();
    void OpenHelp(const std::string& anchor);
    void RefreshSessionChild(plat::HWND window);
    plat::ui::MdiChild* MakeSessionChild(plat::HWND window, bool forShow);
    void ReportTrayCounts();
    void RefreshCountersSoon();

    Router* router_ = nullptr;
    std::unique_ptr<EditorHost> editors_;
    bool attached_ = false;   // Attach ran with the windows open
    std::unique_ptr<plat::ui::MainFrame> frame_;
    plat::ui::MdiChild* paneChild_ = nullptr;
    plat::ui::Dialog* pane_ = nullptr;
    std::unique_ptr<ToolWindow> tree_;
    std::unique_ptr<SessionWindow> sessions_;
    std::unique_ptr<LogWindow> log_;
    std::unique_ptr<SmartTray> tray_;
    std::unique_ptr<Splash> splash_;
    std::unique_ptr<Timer> timer_;
    std::unique_ptr<plat::ui::Dialog> about_;
    std::unique_ptr<LogSettingsEditor> logSettings_;
    std::unique_ptr<ConsoleTools> tools_;
    StatusPane status_;
    std::map<int, std::function<void()>> commands_;
    std::map<int, std::function<plat::ui::CommandState()>> states_;
    std::map<plat::HWND, plat::ui::MdiChild*> sessionChildren_;
    long previousWaiting_ = 0;
    bool countersPending_ = false;
};

// The editors' view of router, with console's panes (console_editor_host.cpp).
std::unique_ptr<EditorHost> MakeEditorHost(Router& router, Console& console);

}  // namespace qn
